// Frames between the socket device backend (in every process that opens the
// adapter driver) and the simulated adapter's daemon, over the Unix stream
// socket "<ZV_USB2EXI_SIM>/usb2exi.sock". One connection is one open handle;
// closing it (or the process dying) closes the handle.
//
// Every frame: u32 length (little-endian, of what follows, at most
// kMaxFrame), then the payload. All numbers little-endian.
//
// Requests (client -> daemon), payload starts with u8 op:
//   HELLO  op 1: u8 role (0 host, 1 target), u8 exclusive (0/1), u16 0,
//                u32 adapter number. Must be the first frame.
//   IOCTL  op 2: u32 control code, u32 reply capacity, then the input bytes.
//   READ   op 3: u32 byte count.
//   WRITE  op 4: the bytes.
//   ops 0x40 and up are the daemon's own (the simulated target's calls).
// Reply (daemon -> client), one per request:
//   u8 ok (1 success, 0 failure), u8 0, u16 0, u32 error code (Windows code,
//   0 on success), u32 count, then the data bytes:
//   HELLO: count 0; IOCTL: count = reply bytes, which follow; READ: count =
//   bytes read, which follow; WRITE: count = bytes written, no data.
#ifndef ZV_DEVWIRE_H
#define ZV_DEVWIRE_H

#include <cstdint>
#include <span>
#include <vector>

#include "zv/win32.h"

namespace zv::wire {

// The largest single transfer, a window of 255 blocks (2,088,960 bytes), fits
// in 2 MiB; one frame carries it plus headers.
constexpr uint32_t kMaxTransfer = 0x200000;
constexpr uint32_t kMaxFrame = kMaxTransfer + 64;
constexpr uint8_t OP_HELLO = 1;
constexpr uint8_t OP_IOCTL = 2;
constexpr uint8_t OP_READ = 3;
constexpr uint8_t OP_WRITE = 4;
constexpr uint8_t ROLE_HOST = 0;
constexpr uint8_t ROLE_TARGET = 1;
constexpr const char* kSocketName = "usb2exi.sock";

struct Reply {
    bool ok = false;
    uint32_t error = 0;
    uint32_t count = 0;
    std::vector<uint8_t> data;
};

// Whole-frame I/O on a blocking stream socket; false on a closed or broken
// connection or a frame longer than kMaxFrame.
ZV_API bool SendFrame(int fd, std::span<const uint8_t> payload);
ZV_API bool RecvFrame(int fd, std::vector<uint8_t>& payload);

ZV_API std::vector<uint8_t> EncodeHello(uint8_t role, bool exclusive, uint32_t adapter);
ZV_API std::vector<uint8_t> EncodeIoctl(uint32_t code, uint32_t outCap, std::span<const uint8_t> in);
ZV_API std::vector<uint8_t> EncodeRead(uint32_t bytes);
ZV_API std::vector<uint8_t> EncodeWrite(std::span<const uint8_t> data);
ZV_API std::vector<uint8_t> EncodeReply(const Reply& reply);
// False when the payload is too short for its fields.
ZV_API bool DecodeReply(std::span<const uint8_t> payload, Reply& reply);

}  // namespace zv::wire

#endif
