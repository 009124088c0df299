// The adapter driver's file calls: paths, backends and the socket frames.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "child.h"
#include "kit/byteorder.h"
#include "zv/device.h"
#include "zv/devwire.h"
#include "zv/win32.h"

using namespace zv;

// Exercises the Win32-style device calls along two routes: an in-process fake backend, and a Unix
// socket served by a small daemon thread. Each open runs from CreateFileA through path parsing to
// whichever backend is in force, and the tests compare the returned data, counts and last error
// with what that backend produced. The installed backend and ZV_USB2EXI_SIM are process-wide, so
// the tests clear them at the end to keep one from steering the next. The private directory made
// here, mode 0700 from mkdtemp, holds the daemon's socket and outlives all the tests.
static zvtest::PrivateNamespace gNamespace;

namespace {

// Kept in the backend rather than in the connection, so a test can still read the close count
// after the handle and its connection are gone.
struct FakeState {
    int openAdapter = -1;
    bool openExclusive = false;
    int closes = 0;
    bool held = false;
};

class FakeConnection : public DeviceConnection {
public:
    explicit FakeConnection(FakeState& s) : s_(s) {}
    // The reply word mixes the code, the input length and the first input byte, so a wrong value
    // shows that an argument was lost on the way. Code 0x222010 with one input byte of 5 gives
    // 0x222016. A null input adds 0, and at most 4 bytes are copied out.
    bool Control(uint32_t code, const void* in, uint32_t inBytes, void* out, uint32_t outBytes, uint32_t* returned,
                 uint32_t* error) override {
        // A code reserved for failure: its error must come back through GetLastError.
        if (code == 0xBAD) {
            *error = ERROR_SEM_TIMEOUT;
            return false;
        }
        uint32_t word = code + inBytes + (in ? *static_cast<const uint8_t*>(in) : 0);
        *returned = std::min<uint32_t>(outBytes, 4);
        std::memcpy(out, &word, *returned);
        return true;
    }
    // Reports half of what was asked for, so a caller that assumed a full read would be caught: 8
    // bytes requested gives a count of 4.
    bool Read(void* buffer, uint32_t bytes, uint32_t* got, uint32_t*) override {
        std::memset(buffer, 0xAB, bytes);
        *got = bytes / 2;
        return true;
    }
    bool Write(const void*, uint32_t bytes, uint32_t* put, uint32_t*) override {
        *put = bytes;
        return true;
    }
    void Close() override { s_.closes++; }

private:
    FakeState& s_;
};

class FakeBackend : public DeviceBackend {
public:
    // The adapter number is checked before the held flag, so an unknown adapter reports not found
    // even while adapter 3 is held.
    std::unique_ptr<DeviceConnection> Open(int adapter, bool exclusive, uint32_t* error) override {
        if (adapter != 3) {
            *error = ERROR_FILE_NOT_FOUND;
            return nullptr;
        }
        if (s.held) {
            *error = ERROR_SHARING_VIOLATION;
            return nullptr;
        }
        s.openAdapter = adapter;
        s.openExclusive = exclusive;
        return std::make_unique<FakeConnection>(s);
    }
    // Connections keep a reference to this, so the backend must outlive the handles opened through
    // it.
    FakeState s;
};

// The share mode decides exclusivity: 0 asks for the adapter exclusively, read and write sharing
// asks for a shared open.
HANDLE OpenDevice(const char* path, DWORD share) {
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr);
}

TEST(Device, PathsOfTheDriver) {
    // Adapter numbers run from 0 to 127 in plain decimal. A leading zero, a sign, a missing number
    // or trailing text is refused with -1, as is a null path.
    const struct {
        const char* path;
        int adapter;
    } cases[] = {{"\\\\.\\USB2EXI0", 0},  {"\\\\.\\USB2EXI127", 127}, {"\\\\.\\USB2EXI128", -1},
                 {"\\\\.\\USB2EXI", -1},  {"\\\\.\\USB2EXI01", -1},  {"\\\\.\\USB2EXI-1", -1},
                 {"\\\\.\\USB2EXI1x", -1}, {"/dev/null", -1},        {nullptr, -1}};
    for (const auto& c : cases) EXPECT_EQ(ParseDevicePath(c.path), c.adapter) << (c.path ? c.path : "null");
}

TEST(Device, CallsGoToTheInstalledBackend) {
    FakeBackend backend;
    InstallDeviceBackend(&backend);
    HANDLE h = OpenDevice("\\\\.\\USB2EXI3", 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(backend.s.openExclusive);
    uint8_t in = 5;
    uint32_t word = 0;
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(h, 0x222010, &in, 1, &word, 4, &returned, nullptr));
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(word, 0x222010u + 1 + 5);
    // Clearing the last error first proves that the code read below was set by this call.
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(h, 0xBAD, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
    uint8_t buffer[8];
    DWORD got = 99;
    EXPECT_TRUE(ReadFile(h, buffer, 8, &got, nullptr));
    EXPECT_EQ(got, 4u);
    EXPECT_TRUE(WriteFile(h, buffer, 8, &got, nullptr));
    EXPECT_EQ(got, 8u);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(backend.s.closes, 1);
    SetLastError(0);
    EXPECT_FALSE(ReadFile(h, buffer, 8, &got, nullptr)) << "a closed handle";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The count still held 8 from the write, so 0 shows that a failed read resets it.
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(backend.s.closes, 1) << "closed once";

    HANDLE probe = OpenDevice("\\\\.\\USB2EXI3", FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(probe, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(backend.s.openExclusive);
    CloseHandle(probe);
    backend.s.held = true;
    EXPECT_EQ(OpenDevice("\\\\.\\USB2EXI3", 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(OpenDevice("\\\\.\\USB2EXI4", 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenDevice("C:\\file.txt", 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Uninstalled before the local backend goes out of scope. The variable must be unset too, or
    // the open below could go to a socket.
    InstallDeviceBackend(nullptr);
    unsetenv("ZV_USB2EXI_SIM");
    EXPECT_EQ(OpenDevice("\\\\.\\USB2EXI3", 0), INVALID_HANDLE_VALUE) << "no backend: no adapter";
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Device, FramesRoundTrip) {
    wire::Reply r{true, 0, 3, {1, 2, 3}};
    std::vector<uint8_t> bytes = wire::EncodeReply(r);
    // Three little-endian words, ok, error and count, come before the data: 12 bytes of header and
    // 3 of payload.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3}));
    wire::Reply back;
    ASSERT_TRUE(wire::DecodeReply(bytes, back));
    EXPECT_TRUE(back.ok);
    EXPECT_EQ(back.count, 3u);
    EXPECT_EQ(back.data, r.data);
    // One byte short of the 12-byte header, so decoding must fail.
    EXPECT_FALSE(wire::DecodeReply(std::vector<uint8_t>(11), back));
    // The exclusive flag is at byte 2 and the adapter starts at byte 5, the positions the daemon
    // below reads.
    EXPECT_EQ(wire::EncodeHello(wire::ROLE_HOST, true, 2), (std::vector<uint8_t>{1, 0, 1, 0, 0, 2, 0, 0, 0}));
    const uint8_t in[2] = {9, 8};
    EXPECT_EQ(wire::EncodeIoctl(0x222000, 4, in),
              (std::vector<uint8_t>{2, 0x00, 0x20, 0x22, 0x00, 4, 0, 0, 0, 9, 8}));
    EXPECT_EQ(wire::EncodeRead(0x10), (std::vector<uint8_t>{3, 0x10, 0, 0, 0}));
}

// A one-connection daemon: accepts adapter 1 (busy for exclusive opens when
// `busy`), answers IOCTL with the code, READ with bytes 0..n-1, WRITE with n.
class TinyDaemon {
public:
    explicit TinyDaemon(const std::string& dir) {
        listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = dir + "/" + wire::kSocketName;
        std::strcpy(addr.sun_path, path.c_str());
        bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(listen_, 4);
        // Started after listen, so a client may connect as soon as the constructor returns; the
        // backlog holds it until accept.
        thread_ = std::thread([this] { Serve(); });
    }
    ~TinyDaemon() {
        stop_ = true;
        // Wakes a blocked accept so that Serve returns. The descriptor is closed only after the
        // join, while no thread can still be using it.
        shutdown(listen_, SHUT_RDWR);
        thread_.join();
        close(listen_);
    }
    std::atomic<int> hellos{0};
    std::atomic<bool> busy{false};

private:
    void Serve() {
        while (!stop_) {
            int fd = accept(listen_, nullptr, nullptr);
            if (fd < 0) return;
            std::vector<uint8_t> req;
            // Connections are served one at a time until the client hangs up. A handle left open
            // would therefore stall later opens and the join in the destructor.
            while (wire::RecvFrame(fd, req) && !req.empty()) {
                wire::Reply r;
                uint32_t n = req.size() >= 5 ? kit::loadLe32(&req[1]) : 0;
                if (req[0] == wire::OP_HELLO) {
                    hellos++;
                    uint32_t adapter = req[5];
                    r.ok = adapter == 1 && !(busy && req[2]);
                    // A wrong adapter takes precedence over busy, the same order as in the fake
                    // backend.
                    r.error = adapter != 1 ? ERROR_FILE_NOT_FOUND : r.ok ? 0 : ERROR_SHARING_VIOLATION;
                } else if (req[0] == wire::OP_IOCTL) {
                    r.ok = true;
                    r.data = {req[1], req[2], req[3], req[4]};
                    r.count = 4;
                } else if (req[0] == wire::OP_READ) {
                    r.ok = true;
                    for (uint32_t i = 0; i < n; ++i) r.data.push_back(static_cast<uint8_t>(i));
                    r.count = n;
                } else if (req[0] == wire::OP_WRITE) {
                    r.ok = true;
                    // The operation byte is not payload: a 6-byte write arrives as 7 bytes and
                    // counts as 6.
                    r.count = static_cast<uint32_t>(req.size() - 1);
                }
                if (!wire::SendFrame(fd, wire::EncodeReply(r))) break;
            }
            close(fd);
        }
    }
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(Device, SocketBackendSpeaksTheFrames) {
    InstallDeviceBackend(nullptr);
    TinyDaemon daemon(gNamespace.dir());
    setenv("ZV_USB2EXI_SIM", gNamespace.dir().c_str(), 1);
    HANDLE h = OpenDevice("\\\\.\\USB2EXI1", 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    uint32_t word = 0;
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(h, 0x222010, nullptr, 0, &word, 4, &returned, nullptr));
    EXPECT_EQ(word, 0x222010u);
    uint8_t buffer[6] = {};
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(h, buffer, 6, &got, nullptr));
    EXPECT_EQ(got, 6u);
    EXPECT_EQ(buffer[5], 5);
    EXPECT_TRUE(WriteFile(h, buffer, 6, &got, nullptr));
    EXPECT_EQ(got, 6u);
    // Closed before the next open, which would otherwise wait behind this connection.
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(OpenDevice("\\\\.\\USB2EXI2", 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    daemon.busy = true;
    EXPECT_EQ(OpenDevice("\\\\.\\USB2EXI1", 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    unsetenv("ZV_USB2EXI_SIM");
}

// A daemon's folder that is not this user's private folder is not trusted:
// the open fails before anything is sent.
TEST(Device, SocketBackendRefusesAFolderOthersCanReach) {
    InstallDeviceBackend(nullptr);
    std::string open = gNamespace.dir() + "/open";
    std::string real = gNamespace.dir() + "/real";
    std::string link = gNamespace.dir() + "/link";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    // chmod sets the exact mode, whereas the mode given to mkdir is cut down by the umask.
    ASSERT_EQ(chmod(open.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    {
        TinyDaemon daemon(open);
        setenv("ZV_USB2EXI_SIM", open.c_str(), 1);
        EXPECT_EQ(OpenDevice("\\\\.\\USB2EXI1", 0), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_EQ(daemon.hellos.load(), 0) << "nothing sent";
        // Only the mode changes while the same daemon keeps running, which pins the refusal on the
        // permissions.
        ASSERT_EQ(chmod(open.c_str(), 0700), 0);
        HANDLE h = OpenDevice("\\\\.\\USB2EXI1", 0);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << "the same folder once it is private";
        CloseHandle(h);
    }
    {
        // The socket lands in the real folder, whose mode is 0700, so the link itself is the only
        // reason left to refuse.
        TinyDaemon daemon(link);
        setenv("ZV_USB2EXI_SIM", link.c_str(), 1);
        EXPECT_EQ(OpenDevice("\\\\.\\USB2EXI1", 0), INVALID_HANDLE_VALUE) << "a link is not a real folder";
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_EQ(daemon.hellos.load(), 0);
    }
    unsetenv("ZV_USB2EXI_SIM");
}

}  // namespace
