// The host side's own records and codes of the MCC library: its error and
// event names, its local event queue. What it shares with the adapter (the
// channel table entry, connect states, notifications, event words, replies)
// is usb2exi/MccFirmware.h.
#ifndef MCCHOST_MCCTYPES_H
#define MCCHOST_MCCTYPES_H

#include <cstdint>

#include "portvane/portvane.h"
#include "usb2exi/MccFirmware.h"

namespace mcc {

inline constexpr int kChannelCount = usb2exi::kMccChannelCount;
inline constexpr uint32_t kBlockSize = usb2exi::kMccBlockSize;
static_assert(kBlockSize == MCC_BLOCK_SIZE);
// The largest window a channel can have: 255 blocks of the adapter's memory.
inline constexpr uint64_t kLargestWindow = 255ull * kBlockSize;

// MccError: status values of the adapter object and last errors of the
// library, the public MCC_ERR_* values under the names the adapter uses.
enum MccError : int32_t {
    MCC_ERROR_NONE = MCC_ERR_NONE,
    MCC_ERROR_NO_SESSION = MCC_ERR_NO_SESSION,
    MCC_ERROR_TIMEOUT = MCC_ERR_TIMEOUT,
    MCC_ERROR_INIT_FAILED = MCC_ERR_INIT_FAILED,
    MCC_ERROR_SHORT_READ = MCC_ERR_SHORT_READ,
    MCC_ERROR_PARAMETER = MCC_ERR_PARAMETER,
    MCC_ERROR_CHANNEL = MCC_ERR_CHANNEL,
    MCC_ERROR_SIZE = MCC_ERR_SIZE,
    MCC_ERROR_OFFSET = MCC_ERR_OFFSET,
    MCC_ERROR_NOT_OPEN = MCC_ERR_NOT_OPEN,
    MCC_ERROR_LOCKED = MCC_ERR_LOCKED,
    MCC_ERROR_ASYNC_PENDING = MCC_ERR_ASYNC_PENDING,
    MCC_ERROR_PROGRAM_GONE = MCC_ERR_PROGRAM_GONE,
    MCC_ERROR_REQUEST = MCC_ERR_REQUEST,
};

// MccChannelEvent bits: the public MCC_CHANNEL_EVENT_* values.
enum MccChannelEvent : uint32_t {
    MCC_EVENT_CONNECTED = MCC_CHANNEL_EVENT_CONNECTED,
    MCC_EVENT_DISCONNECTED = MCC_CHANNEL_EVENT_DISCONNECTED,
    MCC_EVENT_LOCKED = MCC_CHANNEL_EVENT_LOCKED,
    MCC_EVENT_UNLOCKED = MCC_CHANNEL_EVENT_UNLOCKED,
    MCC_EVENT_READ_DONE = MCC_CHANNEL_EVENT_READ_DONE,
    MCC_EVENT_WRITE_DONE = MCC_CHANNEL_EVENT_WRITE_DONE,
    MCC_EVENT_HOST_READ_DONE = MCC_CHANNEL_EVENT_HOST_READ_DONE,
    MCC_EVENT_HOST_WRITE_DONE = MCC_CHANNEL_EVENT_HOST_WRITE_DONE,
    MCC_EVENT_USER_NOTIFY = MCC_CHANNEL_EVENT_USER_NOTIFY,
};

// One entry of the local event queue.
struct MccEvent {
    uint8_t group;     // 0: (channel, event, value); other: (channel, USER_NOTIFY, value)
    int32_t channel;
    int32_t event;
    int32_t value;     // group 0: 0, or an asynchronous transfer's status
};

using MccChannelCallback = void (*)(int channel, int event, int value);

} // namespace mcc

#endif
