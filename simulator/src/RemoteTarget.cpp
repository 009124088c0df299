// The target API over the daemon's socket: one frame per call, data larger
// than a frame in pieces.
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "SimWire.h"
#include "usb2exi/TargetPort.h"

namespace usb2exi::sim {

namespace {

// A socket in a folder another user owns or may write to could be anyone's,
// and whatever answers there would be taken for the adapter.
bool PrivateFolder(const std::string& dir, std::string* why)
{
    struct stat st{};
    // lstat looks at the path itself: a symbolic link is refused as a non-folder, even when it
    // leads to a proper one.
    if (::lstat(dir.c_str(), &st) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    // No group or other bit may be set: mode 0750 leaves 050 after the mask and is refused, 0700
    // leaves 0 and passes. The owner's own bits are not tested.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        char detail[96];
        std::snprintf(detail, sizeof detail, " (a %s of uid %u, mode %04o)", S_ISDIR(st.st_mode) ? "folder" : "non-folder",
                      unsigned(st.st_uid), unsigned(st.st_mode & 07777));
        *why = std::string("refused: the folder must be this user's own with mode 0700") + detail;
        return false;
    }
    return true;
}

// The process that listens on the socket runs as this user.
bool ServedByThisUser(int fd, std::string* why)
{
    // For a connected Unix socket the kernel supplies these credentials, so the check does not
    // depend on anything the other process says about itself.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) {
        *why = "refused: the owner of its socket cannot be learnt";
        return false;
    }
    if (peer.uid != ::geteuid()) {
        *why = "refused: its socket is served by another user (uid " + std::to_string(peer.uid) + ")";
        return false;
    }
    return true;
}

} // namespace

// The folder is checked before connecting and the peer's user before the first frame is sent, so
// nothing goes to a process that fails either check. Each failure after the connect closes the
// descriptor; on success the new object owns it and its destructor closes it.
std::unique_ptr<RemoteTarget> RemoteTarget::Connect(const std::string& dir, int adapter, std::string* error)
{
    std::string why;
    auto fail = [&]() -> std::unique_ptr<RemoteTarget> {
        if (error) *error = why;
        return nullptr;
    };
    if (!PrivateFolder(dir, &why)) return fail();
    int fd = wire::Connect(dir);
    if (fd < 0) {
        why = "no simulator answers there";
        return fail();
    }
    if (!ServedByThisUser(fd, &why)) {
        ::close(fd);
        return fail();
    }
    std::vector<uint8_t> answer;
    zv::wire::Reply r;
    // The hello names the target role and the adapter number. A broken exchange and a refusal by
    // the daemon are reported alike.
    if (!zv::wire::SendFrame(fd, zv::wire::EncodeHello(zv::wire::ROLE_TARGET, false, uint32_t(adapter))) ||
        !zv::wire::RecvFrame(fd, answer) || !zv::wire::DecodeReply(answer, r) || !r.ok) {
        ::close(fd);
        why = "no such adapter there";
        return fail();
    }
    return std::unique_ptr<RemoteTarget>(new RemoteTarget(fd));
}

RemoteTarget::~RemoteTarget() { ::close(fd_); }

// The lock spans both the request and its reply, because replies are matched to requests by order
// alone. A call from another thread therefore waits until the current one is answered, timed waits
// included.
bool RemoteTarget::Call(const std::vector<uint8_t>& request, int32_t* value, std::vector<uint8_t>* data)
{
    std::lock_guard<std::mutex> g(io_);
    std::vector<uint8_t> answer;
    zv::wire::Reply r;
    if (!zv::wire::SendFrame(fd_, request) || !zv::wire::RecvFrame(fd_, answer) || !zv::wire::DecodeReply(answer, r))
        return false;
    // Both outputs are filled even when the reply is not ok, and stay untouched when no reply
    // could be decoded.
    if (value) *value = int32_t(r.count);
    if (data) *data = std::move(r.data);
    return r.ok;
}

void RemoteTarget::Init() { Call(wire::Frame(wire::kTInit).bytes(), nullptr, nullptr); }
void RemoteTarget::Reboot() { Call(wire::Frame(wire::kTReboot).bytes(), nullptr, nullptr); }
void RemoteTarget::Ping() { Call(wire::Frame(wire::kTPing).bytes(), nullptr, nullptr); }

uint8_t RemoteTarget::Open(int channel, int blocks)
{
    // 0xFF stands for a call that failed, whether in the exchange or by a reply that is not ok;
    // otherwise the low byte of the reply's count is the result. Close and Lock do the same.
    int32_t v = 0xFF;
    return Call(wire::Frame(wire::kTOpen, channel, blocks).bytes(), &v, nullptr) ? uint8_t(v) : 0xFF;
}

uint8_t RemoteTarget::Close(int channel)
{
    int32_t v = 0xFF;
    return Call(wire::Frame(wire::kTClose, channel).bytes(), &v, nullptr) ? uint8_t(v) : 0xFF;
}

uint8_t RemoteTarget::Lock(int channel, bool lock)
{
    int32_t v = 0xFF;
    return Call(wire::Frame(wire::kTLock, channel, uint8_t(lock)).bytes(), &v, nullptr) ? uint8_t(v) : 0xFF;
}

// Pieces of a window read each post READ_DONE to the host; a read larger
// than one frame is therefore a test's own business.
bool RemoteTarget::ReadWindow(int channel, uint32_t offset, uint32_t size, std::vector<uint8_t>& out)
{
    out.clear();
    // The body runs at least once, so a read of size 0 still sends one request.
    do {
        uint32_t n = std::min(size, wire::kMaxPiece);
        std::vector<uint8_t> piece;
        if (!Call(wire::Frame(wire::kTReadWindow, channel, offset, n).bytes(), nullptr, &piece)) return false;
        out.insert(out.end(), piece.begin(), piece.end());
        offset += n;
        size -= n;
    } while (size > 0);
    return true;
}

bool RemoteTarget::WriteWindow(int channel, uint32_t offset, std::span<const uint8_t> data)
{
    do {
        // Data travels inside the request here, next to the channel and offset, so a piece stays
        // 64 bytes below kMaxPiece. One byte more than that limit takes two calls, the second with
        // offset advanced by kMaxPiece - 64. Empty data still sends one frame.
        size_t n = std::min<size_t>(data.size(), wire::kMaxPiece - 64);
        if (!Call(wire::Frame(wire::kTWriteWindow, channel, offset, data.first(n)).bytes(), nullptr, nullptr))
            return false;
        offset += n;
        data = data.subspan(n);
    } while (!data.empty());
    return true;
}

bool RemoteTarget::Notify(int channel, uint32_t code, bool user)
{
    return Call(wire::Frame(wire::kTNotify, channel, code, uint8_t(user)).bytes(), nullptr, nullptr);
}

std::optional<TargetEvent> RemoteTarget::WaitEvent(const EventFilter& f, int timeoutMs)
{
    std::vector<uint8_t> data;
    wire::Frame rq(wire::kTWaitEvent, f.kindMask, f.channel, f.codeMask, f.codeValue, timeoutMs);
    if (!Call(rq.bytes(), nullptr, &data)) return std::nullopt;
    // The event comes back as a kind byte and two little-endian 32-bit words, 9 bytes in all;
    // shorter data gives no event.
    kit::LeReader in(data);
    TargetEvent e;
    e.kind = TargetEvent::Kind(in.u8());
    e.channel = int32_t(in.u32());
    e.code = in.u32();
    if (!in.ok()) return std::nullopt;
    return e;
}

std::optional<uint8_t> RemoteTarget::WaitState(int channel, uint8_t stateMask, int timeoutMs)
{
    int32_t v = 0;
    if (!Call(wire::Frame(wire::kTWaitState, channel, stateMask, timeoutMs).bytes(), &v, nullptr))
        return std::nullopt;
    return uint8_t(v);
}

MccChannelEntry RemoteTarget::Entry(int channel)
{
    std::vector<uint8_t> d;
    MccChannelEntry e;
    // The record must have exactly the entry's size; any failure yields a value-initialised entry,
    // not an error.
    if (!Call(wire::Frame(wire::kTEntry, channel).bytes(), nullptr, &d) || d.size() != sizeof e ||
        !kit::readRecord(d, 0, e))
        return {};
    return e;
}

uint32_t RemoteTarget::Status()
{
    // Reads as 0xFFFFFFFF when no reply arrives.
    int32_t v = -1;
    Call(wire::Frame(wire::kTStatus).bytes(), &v, nullptr);
    return uint32_t(v);
}

std::optional<uint32_t> RemoteTarget::MailboxRead()
{
    // The word passes through a signed type with its bits unchanged: 0x80000000 is negative in
    // between and comes back as 0x80000000.
    int32_t v = 0;
    if (!Call(wire::Frame(wire::kTMailboxRead).bytes(), &v, nullptr)) return std::nullopt;
    return uint32_t(v);
}

void RemoteTarget::MailboxWrite(uint32_t word) { Call(wire::Frame(wire::kTMailboxWrite, word).bytes(), nullptr, nullptr); }

void RemoteTarget::StreamWrite(int channel, std::span<const uint8_t> data)
{
    // Unlike WriteWindow, empty data sends nothing. A failed piece ends the loop, and the caller
    // gets no result to tell it so.
    while (!data.empty()) {
        size_t n = std::min<size_t>(data.size(), wire::kMaxPiece - 64);
        if (!Call(wire::Frame(wire::kTStreamWrite, channel, data.first(n)).bytes(), nullptr, nullptr)) return;
        data = data.subspan(n);
    }
}

bool RemoteTarget::StreamRead(int channel, uint32_t size, std::vector<uint8_t>& out, int timeoutMs)
{
    out.clear();
    while (out.size() < size) {
        // The next request is sized from what has really arrived, so a piece shorter than asked is
        // made up by further calls. Each call carries the full timeoutMs, so the whole read may
        // last longer than that. After a failure, out keeps the pieces received so far.
        uint32_t n = std::min<uint32_t>(size - uint32_t(out.size()), wire::kMaxPiece);
        std::vector<uint8_t> piece;
        if (!Call(wire::Frame(wire::kTStreamRead, channel, n, timeoutMs).bytes(), nullptr, &piece))
            return false;
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return true;
}

} // namespace usb2exi::sim
