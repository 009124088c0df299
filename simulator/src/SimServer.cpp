// The daemon's socket server; frame layouts in SimWire.h.
#include "usb2exi/SimServer.h"

#include <algorithm>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "SimWire.h"

using usb2exi::wire::Reply;

namespace usb2exi::sim {

// Serves a map of adapter simulations over a Unix stream socket in a private folder. Start checks
// the folder, claims the socket and launches an accept thread, which gives each client its own
// thread running Serve. There the first frame picks the adapter and the role, and a request loop
// then turns each frame into one simulator call and one reply until the client goes. The accept,
// client and stopping threads share the connection list under mutex_, and Stop wakes and joins
// them all before it removes the socket.
bool PreparePrivateDir(const std::string& dir, std::string* error)
{
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = dir + ": cannot create folder: " + std::strerror(errno);
        return false;
    }
    struct stat st{};
    // lstat does not follow a final symbolic link, so a link is refused here even when it points
    // to a good folder.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = dir + ": not a folder";
        return false;
    }
    // Only the group and other bits count: 0750 & 077 leaves 050 and is refused, while 0700 leaves
    // 0. The test also covers a folder that mkdir found already there.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        *error = dir + ": must belong to this user with mode 0700";
        return false;
    }
    return true;
}

SimServer::SimServer(std::string dir, std::map<int, std::shared_ptr<AdapterSim>> adapters)
    : dir_(std::move(dir)), adapters_(std::move(adapters))
{
}

// Destroying a std::thread that is still joinable ends the process, so the threads are joined here
// if the owner never called Stop.
SimServer::~SimServer() { Stop(); }

std::shared_ptr<AdapterSim> SimServer::Adapter(int number) const
{
    auto it = adapters_.find(number);
    // The caller gets its own shared reference, or null for a number that isn't served.
    return it == adapters_.end() ? nullptr : it->second;
}

bool SimServer::Start(std::string* error)
{
    if (!PreparePrivateDir(dir_, error)) return false;
    std::string path = wire::SocketPath(dir_);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The equal case is refused too, as the terminating zero needs a byte: with Linux's 108-byte
    // sun_path, 107 characters fit and 108 don't.
    if (path.size() >= sizeof addr.sun_path) {
        *error = path + ": path too long for a socket";
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // A socket that answers belongs to a running daemon: replacing it would
    // leave that one running on unreachable. A socket nobody answers is stale.
    if (int probe = wire::Connect(dir_); probe >= 0) {
        ::close(probe);
        *error = path + ": another usb2exi-simd answers there";
        return false;
    }
    ::unlink(path.c_str());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // bind creates the socket file and chmod narrows it before listen, so no client can connect
    // while the wider mode stands. The chain stops at the first failure, which leaves that call's
    // errno for the message.
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(listenFd_, 64) != 0) {
        *error = path + ": " + std::strerror(errno);
        if (listenFd_ >= 0) ::close(listenFd_);
        // Back to -1, so that a later Stop returns at once and doesn't close the descriptor again.
        listenFd_ = -1;
        return false;
    }
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void SimServer::Stop()
{
    // Makes a second call harmless, such as the destructor's after an explicit Stop. After a
    // failed Start it also keeps the unlink below from removing a socket that another daemon
    // serves.
    if (listenFd_ < 0) return;
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    // Once the accept thread has ended, nothing adds connections, so the list taken below is
    // complete.
    if (acceptThread_.joinable()) acceptThread_.join();
    ::close(listenFd_);
    listenFd_ = -1;
    std::list<Connection> connections;
    {
        // Serve closes its descriptor and sets done under this same lock, so a connection not yet
        // done still owns its fd. Without the lock, the shutdown could hit a reused number.
        std::lock_guard<std::mutex> g(mutex_);
        for (auto& c : connections_)
            if (!c.done) ::shutdown(c.fd, SHUT_RDWR);
        // Swapping lists moves no elements, so the iterators held by running Serve threads stay
        // valid.
        connections.swap(connections_);
    }
    // Joined with the lock released, because each Serve thread needs it for its last step.
    for (auto& c : connections) c.thread.join();
    ::unlink(wire::SocketPath(dir_).c_str());
}

void SimServer::AcceptLoop()
{
    while (!stopping_) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These two concern a single call or a client that left early, so accepting goes on.
            // Other errors end the loop, including the one that follows Stop's shutdown of the
            // listening socket.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // Held until the thread is stored in its entry: a client that finishes at once must wait
        // for the lock before setting done, so a done entry has a thread to join.
        std::lock_guard<std::mutex> g(mutex_);
        // Finished threads are collected only when another client arrives, or in Stop.
        JoinFinishedLocked();
        // A list keeps this iterator valid while other entries come and go, and the new thread
        // relies on it until it ends.
        auto self = connections_.emplace(connections_.end());
        self->fd = fd;
        self->thread = std::thread([this, self] { Serve(self); });
    }
}

// A finished connection's last step under the lock is marking itself done,
// so joining it here never waits for the lock we hold.
void SimServer::JoinFinishedLocked()
{
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (!it->done) {
            ++it;
            continue;
        }
        it->thread.join();
        it = connections_.erase(it);
    }
}

// The client's process has gone or shut its end of the socket (a half-closed
// connection sends no more requests), or the daemon is stopping.
bool SimServer::Abandoned(int fd) const
{
    if (stopping_) return true;
    // The zero timeout makes this a check without waiting. Input data is not asked for, so a
    // request still queued doesn't count as the client leaving.
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

namespace {

// Returns whether the frame was sent; the request loops end on false.
bool Answer(int fd, bool ok, uint32_t error, uint32_t count, const uint8_t* data = nullptr, size_t n = 0)
{
    Reply r;
    r.ok = ok;
    r.error = error;
    r.count = count;
    if (n) r.data.assign(data, data + n);
    return zv::wire::SendFrame(fd, zv::wire::EncodeReply(r));
}

// The signed value travels in count with its bits unchanged: -1 goes out as 0xFFFFFFFF. The error
// field stays 0, so a failed call shows only as ok being false.
bool TargetAnswer(int fd, bool ok, int32_t value, const std::vector<uint8_t>& data = {})
{
    return Answer(fd, ok, 0, uint32_t(value), data.data(), data.size());
}

// `abandoned` ends a stream read's wait for the target's data once the
// client has shut or closed its end: a half-closed connection ends at once.
void ServeHost(int fd, AdapterSim& sim, uint64_t handle, const WaitAbandoned& abandoned)
{
    std::vector<uint8_t> frame;
    while (zv::wire::RecvFrame(fd, frame)) {
        kit::LeReader in(frame);
        uint8_t op = in.u8();
        uint32_t error = 0, count = 0;
        bool sent;
        if (op == zv::wire::OP_IOCTL) {
            uint32_t code = in.u32();
            // The client chooses this size, so it is capped before the buffer is allocated.
            uint32_t outCap = std::min(in.u32(), wire::kMaxPiece);
            std::vector<uint8_t> out(outCap);
            // The input is what follows the op byte and two 32-bit words: a 25-byte frame carries
            // 16 bytes of it. It points into frame, so it holds only until the next receive.
            std::span<const uint8_t> input = wire::Rest(frame, in);
            // in.ok() comes first, so a frame too short for its fields never reaches the
            // simulator.
            bool ok = in.ok() && sim.HostIoctl(handle, code, input.empty() ? nullptr : input.data(),
                                               uint32_t(input.size()), outCap ? out.data() : nullptr, outCap, &count,
                                               &error);
            if (!in.ok()) error = kErrInvalidParameter;
            // count is reported as the simulator set it, but the data stops at the buffer: with
            // outCap 16 and count 20, 16 bytes go out beside a count of 20. A failure sends no
            // data.
            sent = Answer(fd, ok, error, count, out.data(), ok ? std::min(count, outCap) : 0);
        } else if (op == zv::wire::OP_READ) {
            uint32_t size = std::min(in.u32(), wire::kMaxPiece);
            std::vector<uint8_t> out(size);
            bool ok = sim.HostRead(handle, out.data(), size, &count, &error, abandoned);
            sent = Answer(fd, ok, error, count, out.data(), ok ? std::min(count, size) : 0);
        } else if (op == zv::wire::OP_WRITE) {
            std::span<const uint8_t> data = wire::Rest(frame, in);
            bool ok = sim.HostWrite(handle, data.data(), uint32_t(data.size()), &count, &error);
            sent = Answer(fd, ok, error, count);
        } else {
            // An unknown op gets an error reply and the connection stays open.
            sent = Answer(fd, false, kErrInvalidFunction, 0);
        }
        if (!sent) break;
    }
}

// Requests are taken one at a time, so a waiting call holds up later ones on this connection. Each
// case must answer exactly once, or replies and requests fall out of step.
void ServeTarget(int fd, AdapterSim& sim, const WaitAbandoned& abandoned)
{
    std::vector<uint8_t> frame;
    while (zv::wire::RecvFrame(fd, frame)) {
        kit::LeReader in(frame);
        // A field missing from the frame reads as zero.
        auto i32 = [&in] { return int32_t(in.u32()); };
        uint8_t op = in.u8();
        bool sent;
        switch (op) {
        case wire::kTInit: sim.TargetInit(); sent = TargetAnswer(fd, true, 0); break;
        case wire::kTReboot: sim.TargetReboot(); sent = TargetAnswer(fd, true, 0); break;
        case wire::kTPing: sim.TargetPing(); sent = TargetAnswer(fd, true, 0); break;
        case wire::kTOpen: {
            // Fields go into locals first because C++ doesn't fix the order in which call
            // arguments are evaluated, and each read moves the reader on.
            int ch = i32();
            int blocks = i32();
            sent = TargetAnswer(fd, true, sim.TargetOpen(ch, blocks));
            break;
        }
        case wire::kTClose: sent = TargetAnswer(fd, true, sim.TargetClose(i32())); break;
        case wire::kTLock: {
            int ch = i32();
            sent = TargetAnswer(fd, true, sim.TargetLock(ch, in.u8() != 0));
            break;
        }
        case wire::kTReadWindow: {
            int ch = i32();
            uint32_t off = in.u32();
            uint32_t size = std::min(in.u32(), wire::kMaxPiece);
            std::vector<uint8_t> out;
            bool ok = sim.TargetReadWindow(ch, off, size, out);
            sent = TargetAnswer(fd, ok, 0, out);
            break;
        }
        case wire::kTWriteWindow: {
            int ch = i32();
            uint32_t off = in.u32();
            sent = TargetAnswer(fd, sim.TargetWriteWindow(ch, off, wire::Rest(frame, in)), 0);
            break;
        }
        case wire::kTNotify: {
            int ch = i32();
            uint32_t code = in.u32();
            sent = TargetAnswer(fd, sim.TargetNotify(ch, code, in.u8() != 0), 0);
            break;
        }
        case wire::kTWaitEvent: {
            EventFilter f;
            f.kindMask = in.u8();
            f.channel = i32();
            f.codeMask = in.u32();
            f.codeValue = in.u32();
            int timeout = i32();
            auto e = sim.TargetWaitEvent(f, timeout, abandoned);
            std::vector<uint8_t> answer;
            // An event makes 9 bytes: kind, channel and code. Without one the answer is empty and
            // ok is false.
            if (e) {
                kit::LeWriter o(answer);
                o.u8(e->kind);
                o.u32(uint32_t(e->channel));
                o.u32(e->code);
            }
            sent = TargetAnswer(fd, e.has_value(), 0, answer);
            break;
        }
        case wire::kTWaitState: {
            int ch = i32();
            uint8_t mask = in.u8();
            int timeout = i32();
            auto s = sim.TargetWaitState(ch, mask, timeout, abandoned);
            // ok tells a state of 0 from no state at all, since both send 0.
            sent = TargetAnswer(fd, s.has_value(), s.value_or(0));
            break;
        }
        case wire::kTEntry: {
            std::vector<uint8_t> entry;
            // The entry record is written big-endian, unlike the fields of the frame around it.
            kit::BeWriter(entry).record(sim.Entry(i32()));
            sent = TargetAnswer(fd, true, 0, entry);
            break;
        }
        case wire::kTStatus: sent = TargetAnswer(fd, true, int32_t(sim.PeekStatus())); break;
        case wire::kTMailboxRead: {
            auto w = sim.TargetMailboxRead();
            sent = TargetAnswer(fd, w.has_value(), int32_t(w.value_or(0)));
            break;
        }
        case wire::kTMailboxWrite: sim.TargetMailboxWrite(in.u32()); sent = TargetAnswer(fd, true, 0); break;
        case wire::kTStreamWrite: {
            int ch = i32();
            sim.TargetStreamWrite(ch, wire::Rest(frame, in));
            sent = TargetAnswer(fd, true, 0);
            break;
        }
        case wire::kTStreamRead: {
            int ch = i32();
            uint32_t size = std::min(in.u32(), wire::kMaxPiece);
            int timeout = i32();
            std::vector<uint8_t> out;
            bool ok = sim.TargetStreamRead(ch, size, out, timeout, abandoned);
            sent = TargetAnswer(fd, ok, 0, out);
            break;
        }
        default: sent = Answer(fd, false, kErrInvalidFunction, 0); break;
        }
        if (!sent) break;
    }
}

} // namespace

void SimServer::Serve(std::list<Connection>::iterator self)
{
    const int fd = self->fd;
    std::vector<uint8_t> hello;
    if (zv::wire::RecvFrame(fd, hello)) {
        // HELLO: op, role, exclusive, u16 0, u32 adapter.
        kit::LeReader in(hello);
        uint8_t op = in.u8();
        uint8_t role = in.u8();
        bool exclusive = in.u8() != 0;
        in.u8();
        in.u8();
        int adapter = int32_t(in.u32());
        auto sim = Adapter(adapter);
        // Tested before the missing adapter: a short frame reads adapter as 0, which may well be
        // served.
        if (op != zv::wire::OP_HELLO || !in.ok()) {
            Answer(fd, false, kErrInvalidParameter, 0);
        } else if (!sim) {
            Answer(fd, false, kErrFileNotFound, 0);
        } else if (role == zv::wire::ROLE_TARGET) {
            if (Answer(fd, true, 0, 0)) ServeTarget(fd, *sim, [this, fd] { return Abandoned(fd); });
        } else {
            uint64_t handle = 0;
            uint32_t error = 0;
            if (!sim->HostOpen(exclusive, &handle, &error)) {
                Answer(fd, false, error, 0);
            } else {
                if (Answer(fd, true, 0, 0)) ServeHost(fd, *sim, handle, [this, fd] { return Abandoned(fd); });
                // Reached even when the greeting could not be sent, so an opened handle is closed
                // on either path.
                sim->HostClose(handle);
            }
        }
    }
    // Closing and marking done form one step for Stop. After done is set the entry may be erased
    // as soon as the lock is free, so self must not be used again.
    std::lock_guard<std::mutex> g(mutex_);
    ::close(fd);
    self->done = true;
}

} // namespace usb2exi::sim
