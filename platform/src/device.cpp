// The adapter driver's file calls: device paths, handles and the backends
// (zv/device.h), including the socket backend that talks to the simulated
// adapter's daemon (zv/devwire.h).
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "internal.h"
#include "zv/device.h"
#include "zv/devwire.h"

namespace zv {
namespace {

// Turns Win32-style file calls into operations on a DeviceConnection. CreateFileA parses the path,
// obtains a connection from the installed backend or else from the daemon's socket, and wraps it
// in a DeviceObject behind a handle. DeviceIoControl, ReadFile and WriteFile look that object up
// again, forward to its connection and turn a failure into the thread's last error. On the socket
// route each operation is one request frame answered by one reply frame, and a mutex keeps these
// pairs from interleaving. The pointer below is the shared switch between the two routes: null
// means the socket.
std::atomic<DeviceBackend*> gBackend{nullptr};

class SocketConnection : public DeviceConnection {
public:
    explicit SocketConnection(int fd) : fd_(fd) {}
    // The descriptor is closed here and not in Close, because a call on another thread may still
    // be using it. Closing earlier would let the system give the same number to an unrelated file.
    ~SocketConnection() override { ::close(fd_); }

    bool Control(uint32_t code, const void* in, uint32_t inBytes, void* out, uint32_t outBytes,
                 uint32_t* returned, uint32_t* error) override {
        wire::Reply r;
        // A null input is sent as an empty span whatever inBytes says, so no bytes are read
        // through it.
        if (!Call(wire::EncodeIoctl(code, outBytes,
                                    std::span<const uint8_t>(static_cast<const uint8_t*>(in), in ? inBytes : 0)),
                  r, error)) {
            return false;
        }
        // The reply is cut to the caller's buffer: 10 bytes of data for an outBytes of 4 copies
        // and reports 4.
        uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(r.data.size()), outBytes);
        if (n && out) std::memcpy(out, r.data.data(), n);
        *returned = out ? n : 0;
        return true;
    }
    bool Read(void* buffer, uint32_t bytes, uint32_t* got, uint32_t* error) override {
        wire::Reply r;
        if (!Call(wire::EncodeRead(bytes), r, error)) return false;
        uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(r.data.size()), bytes);
        if (n) std::memcpy(buffer, r.data.data(), n);
        *got = n;
        return true;
    }
    bool Write(const void* buffer, uint32_t bytes, uint32_t* put, uint32_t* error) override {
        wire::Reply r;
        if (!Call(wire::EncodeWrite(std::span<const uint8_t>(static_cast<const uint8_t*>(buffer), bytes)), r,
                  error)) {
            return false;
        }
        *put = std::min(r.count, bytes);
        return true;
    }
    // Closing is synchronous, as the driver's is: the daemon closes the
    // handle when it sees the end of our side, then closes its own side, so
    // the adapter is free once that end arrives. A call still running gets
    // its answer first; one that does not end in time is cut off.
    void Close() override {
        // Set before the shutdown, so that a call which fails because of it reports
        // ERROR_INVALID_HANDLE, and one still queued on the mutex sends nothing.
        closed_.store(true);
        ::shutdown(fd_, SHUT_WR);
        // One deadline covers both the wait for the mutex and the drain below: if the lock takes
        // 1500 ms, 500 ms remain for the daemon's end to arrive.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseWaitMs);
        // std::mutex has no timed lock, so the wait is a try_lock repeated every millisecond until
        // the deadline.
        bool locked = mutex_.try_lock();
        while (!locked && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            locked = mutex_.try_lock();
        }
        // Only the mutex holder may read the socket, or the drain would swallow the reply a
        // running call is waiting for. Without the lock, the final shutdown is what ends that
        // call.
        if (locked) {
            char sink[256];
            for (;;) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
                pollfd p{fd_, POLLIN, 0};
                if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
                ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
                // Zero is the end of the daemon's side, which is what this loop waits for. Bytes
                // that arrive before it are thrown away.
                if (n == 0 || (n < 0 && errno != EINTR)) break;
            }
            mutex_.unlock();
        }
        ::shutdown(fd_, SHUT_RDWR);
    }

    // Sends one request and reads its reply; false with *error set when the
    // daemon refused it or the connection is gone.
    bool Call(const std::vector<uint8_t>& request, wire::Reply& reply, uint32_t* error) {
        // Checked here as well as in SendFrame, so that an oversized request is reported as a bad
        // parameter and not as a failed connection.
        if (request.size() > wire::kMaxFrame) {
            *error = ERROR_INVALID_PARAMETER;
            return false;
        }
        // Held from the send until the reply is decoded. Replies carry no request number, so their
        // order is all that ties them to a request.
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<uint8_t> payload;
        // closed_ is tested under the lock because Close may have run while this call was waiting
        // for its turn.
        if (closed_.load() || !wire::SendFrame(fd_, request) || !wire::RecvFrame(fd_, payload) ||
            !wire::DecodeReply(payload, reply)) {
            *error = closed_.load() ? ERROR_INVALID_HANDLE : ERROR_GEN_FAILURE;
            return false;
        }
        // The exchange itself worked but the daemon said no. A refusal without a code becomes
        // ERROR_GEN_FAILURE, so a failed call never leaves *error at zero.
        if (!reply.ok) {
            *error = reply.error ? reply.error : ERROR_GEN_FAILURE;
            return false;
        }
        return true;
    }

private:
    static constexpr int kCloseWaitMs = 2000;
    int fd_;
    std::atomic<bool> closed_{false};
    std::mutex mutex_;
};

// The daemon's folder must be this user's own (a real folder, mode 0700),
// as the daemon itself requires: a socket in a folder others can write to
// could be anyone's, and the host sends it adapter memory.
bool PrivateFolder(const char* dir) {
    struct stat st{};
    // lstat does not follow a symbolic link, so a link to a private folder is refused too. Any
    // group or other bit fails the mask: 0750 & 077 leaves 050.
    return ::lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The process at the other end runs as this user.
bool PeerIsThisUser(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
           peer.uid == ::geteuid();
}

std::unique_ptr<DeviceConnection> SocketOpen(const char* dir, int adapter, bool exclusive, uint32_t* error) {
    *error = ERROR_FILE_NOT_FOUND;
    if (!PrivateFolder(dir)) {
        *error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = std::string(dir) + "/" + wire::kSocketName;
    // The terminating zero must fit as well, so a path as long as sun_path is already too long.
    // The error stays ERROR_FILE_NOT_FOUND.
    if (path.size() >= sizeof addr.sun_path) return nullptr;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return nullptr;
    }
    if (!PeerIsThisUser(fd)) {
        ::close(fd);
        *error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    // From here the connection owns the descriptor, so the failure path below needs no close of
    // its own.
    auto conn = std::make_unique<SocketConnection>(fd);
    wire::Reply r;
    if (!conn->Call(wire::EncodeHello(wire::ROLE_HOST, exclusive, static_cast<uint32_t>(adapter)), r, error)) {
        // No usable answer to the hello is reported as a missing adapter. Other codes from the
        // daemon pass through unchanged.
        if (*error == ERROR_GEN_FAILURE) *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    return conn;
}

class DeviceObject : public detail::HandleObject {
public:
    explicit DeviceObject(std::unique_ptr<DeviceConnection> c) : conn_(std::move(c)) {}
    void OnClose() override { conn_->Close(); }
    DeviceConnection& Conn() { return *conn_; }

private:
    std::unique_ptr<DeviceConnection> conn_;
};

// Resolves a handle for the three I/O calls and sets the last error when it returns null.
// Overlapped operation is refused. The shared pointer keeps the connection alive until the call
// ends, even if the handle is closed meanwhile.
std::shared_ptr<DeviceObject> Device(HANDLE h, void* overlapped) {
    if (overlapped != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto d = detail::LookupAs<DeviceObject>(h);
    if (!d) SetLastError(ERROR_INVALID_HANDLE);
    return d;
}

}  // namespace

// Only the pointer is stored, so the backend must outlive its use by CreateFileA. Connections
// already open are not affected.
void InstallDeviceBackend(DeviceBackend* backend) { gBackend.store(backend); }

// Returns the adapter number, or -1 unless the path is the exact, case-sensitive prefix followed
// by a plain decimal number.
int ParseDevicePath(const char* path) {
    static const char prefix[] = "\\\\.\\USB2EXI";
    if (!path || std::strncmp(path, prefix, sizeof prefix - 1) != 0) return -1;
    const char* digits = path + sizeof prefix - 1;
    size_t n = std::strlen(digits);
    // One spelling per adapter: "7" is accepted, "07" is not. Three digits at most keep value
    // under 1000, so it cannot overflow.
    if (n == 0 || n > 3 || (n > 1 && digits[0] == '0')) return -1;
    int value = 0;
    for (size_t i = 0; i < n; ++i) {
        if (digits[i] < '0' || digits[i] > '9') return -1;
        value = value * 10 + (digits[i] - '0');
    }
    return value <= kMaxAdapterNumber ? value : -1;
}

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD shareMode, void* security, DWORD disposition, DWORD,
                   HANDLE templateFile) {
    if (security != nullptr || disposition != OPEN_EXISTING || templateFile != nullptr ||
        (access & (GENERIC_READ | GENERIC_WRITE)) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    int adapter = ParseDevicePath(path);
    if (adapter < 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Exclusive only when neither share flag is given; either one alone makes the open shared.
    bool exclusive = (shareMode & (FILE_SHARE_READ | FILE_SHARE_WRITE)) == 0;
    uint32_t error = ERROR_FILE_NOT_FOUND;
    std::unique_ptr<DeviceConnection> conn;
    // An installed backend wins over the environment variable, and an empty variable counts as
    // unset. With neither, conn stays null and the open fails with ERROR_FILE_NOT_FOUND.
    if (DeviceBackend* backend = gBackend.load()) {
        conn = backend->Open(adapter, exclusive, &error);
    } else if (const char* dir = std::getenv("ZV_USB2EXI_SIM"); dir && *dir) {
        conn = SocketOpen(dir, adapter, exclusive, &error);
    }
    if (!conn) {
        SetLastError(error ? error : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = detail::AddHandle(std::make_shared<DeviceObject>(std::move(conn)));
    SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, const void* in, DWORD inBytes, void* out, DWORD outBytes,
                     DWORD* bytesReturned, void* overlapped) {
    auto d = Device(device, overlapped);
    if (!d) return FALSE;
    uint32_t returned = 0, error = 0;
    bool ok = d->Conn().Control(code, in, in ? inBytes : 0, out, out ? outBytes : 0, &returned, &error);
    if (bytesReturned) *bytesReturned = ok ? returned : 0;
    if (!ok) SetLastError(error ? error : ERROR_GEN_FAILURE);
    return ok ? TRUE : FALSE;
}

BOOL ReadFile(HANDLE device, void* buffer, DWORD bytes, DWORD* bytesRead, void* overlapped) {
    auto d = Device(device, overlapped);
    // Cleared before the checks, so every early return reports zero bytes.
    if (bytesRead) *bytesRead = 0;
    if (!d) return FALSE;
    if (!buffer && bytes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uint32_t got = 0, error = 0;
    bool ok = d->Conn().Read(buffer, bytes, &got, &error);
    if (bytesRead) *bytesRead = ok ? got : 0;
    if (!ok) SetLastError(error ? error : ERROR_GEN_FAILURE);
    return ok ? TRUE : FALSE;
}

BOOL WriteFile(HANDLE device, const void* buffer, DWORD bytes, DWORD* bytesWritten, void* overlapped) {
    auto d = Device(device, overlapped);
    if (bytesWritten) *bytesWritten = 0;
    if (!d) return FALSE;
    // A null buffer is accepted only for a zero-length write, which still goes to the connection.
    if (!buffer && bytes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uint32_t put = 0, error = 0;
    bool ok = d->Conn().Write(buffer, bytes, &put, &error);
    if (bytesWritten) *bytesWritten = ok ? put : 0;
    if (!ok) SetLastError(error ? error : ERROR_GEN_FAILURE);
    return ok ? TRUE : FALSE;
}

}  // namespace zv
