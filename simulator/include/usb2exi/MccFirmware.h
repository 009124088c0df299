// The MCC firmware's protocol as portvane and the simulated adapter both
// see it, on top of the driver's interface (Usb2ExiDriver.h: the vendor
// request record, the status bits, the request and command codes): the
// channel table's entries and their connect states, how a request's value
// and index carry a command's channel, a notification's code and target,
// the words the firmware hands on (a transfer's completion word, a host
// event word), the status bits a clear-status command takes, and the
// replies that are records. Words are in host byte order; records are the
// adapter's bytes as they lie, with fields that carry their byte order.
#ifndef USB2EXI_MCCFIRMWARE_H
#define USB2EXI_MCCFIRMWARE_H

#include <cstdint>

#include "kit/byteorder.h"
#include "usb2exi/Usb2ExiDriver.h"

namespace usb2exi {

// Channel 0 is the system's, 1 to 15 the users'.
inline constexpr int kMccChannelCount = 16;

// Firmware version at or below which the firmware cannot close a channel
// and posts no lock events: the host rewrites the table and notifies for it.
inline constexpr uint32_t kMccOldFirmware = 0x95;

// Connect states of a channel table entry.
enum MccConnectState : uint8_t {
    MCC_STATE_CLOSED = 0,     // neither side open; the window is free
    MCC_STATE_ONE_SIDE = 1,   // one side open
    MCC_STATE_CLOSING = 2,    // one side closed a connected channel
    MCC_STATE_CONNECTED = 3,  // both sides open
};

// One entry of the channel table at kChannelTableAddress, as it lies in
// adapter memory; command kMccChannelTable answers the whole table.
struct MccChannelEntry {
    uint8_t top = 0;      // first 8 KiB block of the window
    uint8_t length = 0;   // window size in blocks
    uint8_t connect = 0;  // MccConnectState
    uint8_t lock = 0;     // 1 locked
};
static_assert(sizeof(MccChannelEntry) == 4 && kit::kIsFileRecord<MccChannelEntry>);
static_assert(kChannelTableSize == kMccChannelCount * sizeof(MccChannelEntry));

// MCC commands (request kReqMccCommand): index = channel << 8 | command,
// value the command's argument. The high byte of a command's or a
// notification's index names what it acts on: a channel, the status bits
// to clear, a notification's target.
constexpr uint16_t MccCommandIndex(uint8_t channel, uint8_t command) { return uint16_t(channel << 8 | command); }
constexpr int IndexHighByte(uint16_t index) { return index >> 8; }
constexpr int MccCommandOf(uint16_t index) { return index & 0xFF; }

// Command kMccClearStatus clears status bits 24-31: the high byte of its
// index is the mask, bit n clearing status bit 24 + n. Clearing
// kStatusEvent also empties the firmware's queue of host events.
constexpr uint8_t ClearStatusMask(uint32_t statusBits) { return uint8_t(statusBits >> 24); }
constexpr uint32_t ClearedStatusBits(uint8_t mask) { return uint32_t(mask) << 24; }
inline constexpr uint8_t kClearTargetPing = ClearStatusMask(kStatusTargetPing);
inline constexpr uint8_t kClearPingAnswer = ClearStatusMask(kStatusPingAnswer);
inline constexpr uint8_t kClearEvent = ClearStatusMask(kStatusEvent);
inline constexpr uint8_t kClearReboot = ClearStatusMask(kStatusReboot);
// A session starts with no init, ping or ping answer left over, and ends
// with the host events waiting dropped as well.
inline constexpr uint8_t kClearAtSessionStart =
    ClearStatusMask(kStatusTargetInit | kStatusBit25 | kStatusTargetPing | kStatusPingAnswer);
inline constexpr uint8_t kClearAtSessionEnd = kClearAtSessionStart | kClearEvent;
static_assert(kClearTargetPing == 0x08 && kClearPingAnswer == 0x10 && kClearEvent == 0x20 && kClearReboot == 0x80);
static_assert(kClearAtSessionStart == 0x1B && kClearAtSessionEnd == 0x3B);

// Notifications (requests kReqChannelNotify and kReqSystemNotify) carry a
// 24-bit code: its low 16 bits in the value, bits 16-23 in the low byte of
// the index. The high byte of the index is the target: the channel, with
// kNotifyUser for a user notification (0 for a system one).
inline constexpr uint8_t kNotifyUser = 0x10;
constexpr uint8_t NotifyTarget(int channel, bool user) { return uint8_t(user ? channel | kNotifyUser : channel); }
constexpr uint16_t NotifyValue(uint32_t code) { return uint16_t(code & 0xFFFF); }
constexpr uint16_t NotifyIndex(uint8_t target, uint32_t code) { return uint16_t(target << 8 | ((code >> 16) & 0xFF)); }
constexpr uint32_t NotifyCode(uint16_t value, uint16_t index) { return uint32_t(index & 0xFF) << 16 | value; }
constexpr int NotifyChannel(uint16_t index) { return IndexHighByte(index) & 15; }
constexpr bool NotifyIsUser(uint16_t index) { return (IndexHighByte(index) & kNotifyUser) != 0; }

// System notification codes the host sends.
inline constexpr uint32_t kSysNotifyStart = 1;
inline constexpr uint32_t kSysNotifyPingAnswer = 4;
inline constexpr uint32_t kSysNotifyTableChanged = 5;  // the host rewrote the channel table

// The stream requests (kReqStreamWriteStart, kReqStreamReadStart) carry the
// channel in the high byte of the value and the count of 8 KiB blocks as
// the index.
constexpr uint16_t StreamStartValue(int channel) { return uint16_t(channel << 8); }
constexpr int StreamStartChannel(uint16_t value) { return value >> 8; }

// The completion word of an address record: the firmware posts it to the
// target when the transfer ends, as a channel event of the channel in bits
// 24-27 with the code in bits 0-23.
constexpr uint32_t CompletionWord(int channel, uint32_t event) { return uint32_t(channel) << 24 | event; }
constexpr int CompletionChannel(uint32_t word) { return int(word >> 24) & 15; }
constexpr uint32_t CompletionCode(uint32_t word) { return word & 0xFFFFFF; }

// A host event word (command kMccGetEvent, 0 when none waits): the group
// in bit 28 (0 a channel event, 1 a user notification), the channel in
// bits 24-27, the code in bits 0-23.
struct HostEvent {
    int group = 0;
    int channel = 0;
    uint32_t code = 0;
};
constexpr uint32_t PackHostEvent(int group, int channel, uint32_t code)
{
    return uint32_t(group & 1) << 28 | uint32_t(channel & 15) << 24 | (code & 0xFFFFFF);
}
constexpr HostEvent UnpackHostEvent(uint32_t word)
{
    return {int((word >> 28) & 1), int((word >> 24) & 15), word & 0xFFFFFF};
}

// Command kMccFreeBlocks's reply: the blocks of the users' channels in all,
// those free, and the longest run of free ones.
struct MccFreeBlocksReply {
    uint8_t total = 0;
    uint8_t free = 0;
    uint8_t unused2[2] = {};
    uint8_t largest = 0;
    uint8_t unused5[3] = {};
};
static_assert(sizeof(MccFreeBlocksReply) == 8 && kit::kIsFileRecord<MccFreeBlocksReply>);

// Command kMccEventMask's reply: the firmware's status byte and the mask
// the channel had.
struct MccEventMaskReply {
    uint8_t status = 0;
    kit::Le16 previous;
};
static_assert(sizeof(MccEventMaskReply) == 3 && kit::kIsFileRecord<MccEventMaskReply>);

} // namespace usb2exi

#endif
