// What host and target programs exchange through a channel's window, and
// the user notification codes that announce it: the header of an MCC stream
// (portvane's streams), the header of a file-I/O packet (quillhost) and of a
// TTY record (echoward). Declared once for the host libraries and for the
// simulator's target peers; the records are big-endian, with fields that
// carry their byte order. simulator/python/mccformats.py writes the same
// layouts independently, for the tests.
#ifndef USB2EXI_CHANNELRECORDS_H
#define USB2EXI_CHANNELRECORDS_H

#include <cstdint>

#include "kit/byteorder.h"

namespace usb2exi {

// At offset 0 of the window before a stream's data: the count of 8 KiB
// blocks that follow and the channel; the rest is zero when written and
// not read.
struct MccStreamHeader {
    kit::Be32 blocks;
    uint8_t channel = 0;
    uint8_t zero[3] = {};
    uint8_t reserved[8] = {};
};
static_assert(sizeof(MccStreamHeader) == 16 && kit::kIsFileRecord<MccStreamHeader>);

// The protocol ids a server answers presence queries for.
inline constexpr uint16_t kFioProtocol = 0x0120;
inline constexpr uint16_t kTtyProtocol = 0x0210;

// The header of a file-I/O request and of its reply; the payload follows.
struct FioPacketHeader {
    kit::Be32 size;      // request: header and payload; reply: payload + 32
    kit::Be16 zero;
    kit::Be16 protocol;  // kFioProtocol
    kit::Be32 type;      // request even; its reply's type + 1
    kit::Be32 sequence;  // the reply carries the request's
};
static_assert(sizeof(FioPacketHeader) == 16 && kit::kIsFileRecord<FioPacketHeader>);

// The fixed part of a TTY record, at a multiple of 32 in the ring that
// fills the channel's one block; the text and its NUL follow.
struct TtyRecordHeader {
    kit::Be32 size;      // header included
    kit::Be16 unused;
    kit::Be16 protocol;  // kTtyProtocol
    kit::Be32 sequence;  // 0-255
};
static_assert(sizeof(TtyRecordHeader) == 12 && kit::kIsFileRecord<TtyRecordHeader>);

// User notification codes (24 bits): the class in bits 20-23. A presence
// query and its answer carry a protocol id in the low 16 bits (bits 16-19
// are not looked at); TTY records posted carry the last record's sequence
// number (the key) in the low 8 bits, and their acknowledgement the units of
// 32 bytes consumed in bits 8-15 and the key (the class alone: a failed read
// or a bad record). A file-I/O packet is announced with its class alone,
// both ways.
inline constexpr uint32_t kNotifyClassMask = 0xF00000;
constexpr uint32_t NotifyClass(uint32_t code) { return (code & 0xFFFFFF) >> 20; }
inline constexpr uint32_t kClassPresenceQuery = 1;
inline constexpr uint32_t kClassPresenceAnswer = 2;
inline constexpr uint32_t kClassTtyPosted = 3;
inline constexpr uint32_t kClassTtyAck = 4;
inline constexpr uint32_t kClassFioPacket = 0xF;
constexpr uint32_t PresenceQuery(uint16_t protocol) { return kClassPresenceQuery << 20 | protocol; }
constexpr uint32_t PresenceAnswer(uint16_t protocol) { return kClassPresenceAnswer << 20 | protocol; }
constexpr uint32_t TtyPosted(uint8_t key) { return kClassTtyPosted << 20 | key; }
inline constexpr uint32_t kTtyAck = kClassTtyAck << 20;
constexpr uint32_t TtyAck(uint32_t units, uint32_t key) { return kTtyAck | (units & 0xFF) << 8 | key; }
inline constexpr uint32_t kNotifyFioPacket = kClassFioPacket << 20;
static_assert(PresenceAnswer(kTtyProtocol) == 0x200210 && kTtyAck == 0x400000 && kNotifyFioPacket == 0xF00000);

} // namespace usb2exi

#endif
