// Records and codes of the MCC protocol as the host side of it uses them.
// The channel table entry is the adapter's own 4-byte record; event words,
// masks and replies are in host byte order.
#ifndef MCCHOST_MCCTYPES_H
#define MCCHOST_MCCTYPES_H

#include <cstdint>

namespace mcc {

inline constexpr int kChannelCount = 16;
inline constexpr uint32_t kBlockSize = 8192;
// The largest window a channel can have: 255 blocks of the adapter's memory.
inline constexpr uint64_t kLargestWindow = 255ull * kBlockSize;
// Firmware version at or below which lock and close need the host's help.
inline constexpr uint32_t kOldFirmware = 0x95;

// MccError: status values of the adapter object and last errors of the library.
enum MccError : int32_t {
    MCC_ERROR_NONE = 0,
    MCC_ERROR_NO_SESSION = 1,
    MCC_ERROR_TIMEOUT = 2,
    MCC_ERROR_INIT_FAILED = 4,
    MCC_ERROR_SHORT_READ = 7,
    MCC_ERROR_PARAMETER = 13,
    MCC_ERROR_CHANNEL = 14,
    MCC_ERROR_SIZE = 15,
    MCC_ERROR_OFFSET = 16,
    MCC_ERROR_NOT_OPEN = 18,
    MCC_ERROR_LOCKED = 19,
    MCC_ERROR_ASYNC_PENDING = 21,
    MCC_ERROR_REQUEST = -1,
};

// MccChannelEvent bits.
enum MccChannelEvent : uint32_t {
    MCC_EVENT_CONNECTED = 0x1,
    MCC_EVENT_DISCONNECTED = 0x2,
    MCC_EVENT_LOCKED = 0x4,
    MCC_EVENT_UNLOCKED = 0x8,
    MCC_EVENT_READ_DONE = 0x10,
    MCC_EVENT_WRITE_DONE = 0x20,
    MCC_EVENT_HOST_READ_DONE = 0x40,
    MCC_EVENT_HOST_WRITE_DONE = 0x80,
    MCC_EVENT_USER_NOTIFY = 0x100,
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
