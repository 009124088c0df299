// Records and codes of the MCC protocol as the host side of it uses them.
// The channel table entry is the adapter's own 4-byte record; event words,
// masks and replies are in host byte order.
#ifndef MCCHOST_MCCTYPES_H
#define MCCHOST_MCCTYPES_H

#include <cstdint>

#include "portvane/portvane.h"

namespace mcc {

inline constexpr int kChannelCount = 16;
inline constexpr uint32_t kBlockSize = 8192;
// The largest window a channel can have: 255 blocks of the adapter's memory.
inline constexpr uint64_t kLargestWindow = 255ull * kBlockSize;
// Firmware version at or below which lock and close need the host's help.
inline constexpr uint32_t kOldFirmware = 0x95;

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

// Connect states of a channel table entry.
enum MccConnectState : uint8_t {
    MCC_STATE_CLOSED = 0,
    MCC_STATE_ONE_SIDE = 1,
    MCC_STATE_CLOSING = 2,
    MCC_STATE_CONNECTED = 3,
};

struct MccChannelEntry {
    uint8_t top;       // first 8 KiB block of the window
    uint8_t length;    // window size in blocks
    uint8_t connect;   // MccConnectState
    uint8_t lock;      // 1 locked
};
static_assert(sizeof(MccChannelEntry) == 4);

// One entry of the local event queue.
struct MccEvent {
    uint8_t group;     // 0: (channel, event, 0); other: (channel, USER_NOTIFY, value)
    int32_t channel;
    int32_t event;
    int32_t value;
};

using MccChannelCallback = void (*)(int channel, int event, int value);

// System notification codes the host sends.
inline constexpr uint32_t kSysNotifyStart = 1;
inline constexpr uint32_t kSysNotifyPingAnswer = 4;
inline constexpr uint32_t kSysNotifyTableChanged = 5;

} // namespace mcc

#endif
