// The daemon's socket frames. Host connections speak the platform layer's
// device frames (zv/devwire.h: HELLO, IOCTL, READ, WRITE, each answered by a
// Reply {ok, error, count, data}). Target connections send HELLO with role
// target and then the TargetPort calls below (ops 0x40 and up), answered by
// the same Reply, with `count` carrying the call's value. All numbers are
// little-endian. Data larger than one frame allows is sent in pieces.
#ifndef USB2EXI_SIMWIRE_H
#define USB2EXI_SIMWIRE_H

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "kit/byteorder.h"
#include "zv/devwire.h"

namespace usb2exi::wire {

using zv::wire::Reply;

// Largest data part of one frame (the frame limit less headers): a host
// transfer as large as the largest window passes whole.
inline constexpr uint32_t kMaxPiece = zv::wire::kMaxTransfer;

// Target calls.
enum TargetOp : uint8_t {
    kTInit = 0x40, kTReboot, kTPing, kTOpen, kTClose, kTLock, kTReadWindow, kTWriteWindow, kTNotify,
    kTWaitEvent, kTWaitState, kTEntry, kTStatus, kTMailboxRead, kTMailboxWrite, kTStreamWrite, kTStreamRead,
};

// A target call's frame: the op, then each field in order, little-endian
// through the kit's byte-order layer (a byte, a 32-bit word signed or not,
// or bytes as they stand). A field of any other type does not compile, so
// a bool or a wider number never changes a frame's layout unnoticed.
class Frame {
public:
    template <typename... Fields> explicit Frame(TargetOp op, const Fields&... fields)
    {
        kit::LeWriter w(bytes_);
        w.u8(op);
        (Put(w, fields), ...);
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    static void Put(kit::LeWriter& w, uint8_t v) { w.u8(v); }
    static void Put(kit::LeWriter& w, uint32_t v) { w.u32(v); }
    static void Put(kit::LeWriter& w, int32_t v) { w.u32(uint32_t(v)); }
    static void Put(kit::LeWriter& w, std::span<const uint8_t> v) { w.bytes(v); }
    template <typename T> static void Put(kit::LeWriter&, const T&) = delete;
    std::vector<uint8_t> bytes_;
};

// A received frame is read with a kit::LeReader: a read past its end sets
// the reader's flag and yields zero. What a frame carries after its fields
// (a write's data) is the rest from the reader's place, even when a field
// before it was missing.
inline std::span<const uint8_t> Rest(std::span<const uint8_t> frame, const kit::LeReader& in)
{
    return frame.subspan(in.pos());
}

inline std::string SocketPath(const std::string& dir) { return dir + "/" + zv::wire::kSocketName; }

// Connects to the daemon's socket in `dir`; -1 on failure.
inline int Connect(const std::string& dir)
{
    std::string path = SocketPath(dir);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}


} // namespace usb2exi::wire

#endif
