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

class Out {
public:
    Out& u8(uint8_t v) { b.push_back(v); return *this; }
    Out& u32(uint32_t v)
    {
        kit::LeWriter(b).u32(v);
        return *this;
    }
    Out& i32(int32_t v) { return u32(uint32_t(v)); }
    Out& bytes(const void* p, size_t n)
    {
        auto* s = static_cast<const uint8_t*>(p);
        b.insert(b.end(), s, s + n);
        return *this;
    }
    std::vector<uint8_t> b;
};

class In {
public:
    explicit In(const std::vector<uint8_t>& v) : p_(v.data()), n_(v.size()) {}
    uint8_t u8() { return need(1) ? p_[pos_++] : 0; }
    uint32_t u32()
    {
        if (!need(4)) return 0;
        uint32_t v = kit::loadLe32(p_ + pos_);
        pos_ += 4;
        return v;
    }
    int32_t i32() { return int32_t(u32()); }
    const uint8_t* restData() const { return p_ + pos_; }
    size_t restSize() const { return n_ - pos_; }
    bool ok() const { return ok_; }

private:
    bool need(size_t k)
    {
        if (n_ - pos_ < k) ok_ = false;
        return ok_;
    }
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
    bool ok_ = true;
};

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

// Target calls.
enum TargetOp : uint8_t {
    kTInit = 0x40, kTReboot, kTPing, kTOpen, kTClose, kTLock, kTReadWindow, kTWriteWindow, kTNotify,
    kTWaitEvent, kTWaitState, kTEntry, kTStatus, kTMailboxRead, kTMailboxWrite, kTStreamWrite, kTStreamRead,
};

} // namespace usb2exi::wire

#endif
