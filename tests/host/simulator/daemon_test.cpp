// The simulator daemon: adapters shared by processes through the platform
// layer's socket backend, and the target driven over the same socket.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kit/byteorder.h"
#include "zv/devwire.h"
#include "kit_test_support.h"
#include "sim_test_util.h"
#include "daemon_folder.h"
#include "usb2exi/SimDaemonProcess.h"
#include "usb2exi/SimServer.h"
#include "usb2exi/TargetPort.h"

using namespace usb2exi;
using namespace usb2exi::sim;
using namespace simtest;

namespace {

using DaemonTest = DaemonFolderTest;

// Holds adapter 0 alone and lets it go, waiting up to 20 s for the daemon
// to close what held it before (it sees a connection end when it gets to
// it: allow a loaded machine).
bool AdapterZeroCanBeHeldAgain()
{
    zv::HANDLE h = zv::INVALID_HANDLE_VALUE;
    for (int i = 0; i < 4000 && !zv::IsValidHandleValue(h); ++i) {
        h = OpenAdapter(0, true);
        if (!zv::IsValidHandleValue(h)) ::usleep(5000);
    }
    if (!zv::IsValidHandleValue(h)) return false;
    zv::CloseHandle(h);
    return true;
}

TEST_F(DaemonTest, ExclusiveAcrossProcessesAndDeathClosesTheHandle)
{
    auto daemon = Start({"--adapters", "0,2"});
    // A child holds adapter 0 exclusively and dies without closing it.
    int up[2], down[2];
    ASSERT_EQ(::pipe(up), 0);
    ASSERT_EQ(::pipe(down), 0);
    pid_t child = ::fork();
    if (child == 0) {
        zv::HANDLE h = OpenAdapter(0, true);
        char c = zv::IsValidHandleValue(h) ? 'y' : 'n';
        (void)!::write(up[1], &c, 1);
        char wait;
        (void)!::read(down[0], &wait, 1);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(up[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(OpenAdapter(0, false), zv::INVALID_HANDLE_VALUE);
    EXPECT_EQ(zv::GetLastError(), kErrSharingViolation);
    zv::HANDLE two = OpenAdapter(2, true);
    EXPECT_TRUE(zv::IsValidHandleValue(two));
    EXPECT_EQ(OpenAdapter(1, false), zv::INVALID_HANDLE_VALUE);
    EXPECT_EQ(zv::GetLastError(), kErrFileNotFound);
    (void)!::write(down[1], "x", 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {up[0], up[1], down[0], down[1]}) ::close(fd);
    EXPECT_TRUE(AdapterZeroCanBeHeldAgain());
    zv::CloseHandle(two);
}

TEST_F(DaemonTest, NoDaemonMeansNoAdapter)
{
    EXPECT_EQ(OpenAdapter(0, false), zv::INVALID_HANDLE_VALUE);
    EXPECT_EQ(zv::GetLastError(), kErrFileNotFound);
}

TEST_F(DaemonTest, HostAndRemoteTargetExchangeABlockAndAStream)
{
    std::string traceFile = (dir / "trace.txt").string();
    auto daemon = Start({"--fw", "0x95", "--auto-init", "--trace", traceFile});
    auto target = RemoteTarget::Connect(sockDir, 0);
    ASSERT_TRUE(target);
    zv::HANDLE h = OpenAdapter(0, true);
    ASSERT_TRUE(zv::IsValidHandleValue(h));
    std::vector<uint8_t> version;
    ASSERT_TRUE(Vendor(h, kReqFirmwareVersion, 0, 0, 4, &version));
    EXPECT_EQ(version[0], 0x95);
    EXPECT_EQ(Mcc(h, 0, kMccInit, 9), 0);
    EXPECT_TRUE(Status(h) & kStatusTargetInit);

    ASSERT_EQ(Mcc(h, 3, kMccOpen, 1), 0);
    ASSERT_EQ(target->Open(3, 1), 0);
    EXPECT_EQ(target->Entry(3).connect, 3);
    std::vector<uint8_t> block(8192);
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i ^ (i >> 8));
    ASSERT_TRUE(target->WriteWindow(3, 0, block));
    uint32_t top = target->Entry(3).top * 8192u;
    std::vector<uint8_t> got(8192);
    zv::DWORD n = 0;
    ASSERT_TRUE(SetAddress2(h, false, top, 3u << 24 | kEvReadDone));
    ASSERT_TRUE(zv::ReadFile(h, got.data(), 8192, &n, nullptr));
    EXPECT_EQ(got, block);
    EXPECT_TRUE(target->WaitChannelEvent(3, kEvReadDone, 1000));

    std::vector<uint8_t> big(3 << 20);   // more than one socket frame
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 13 + (i >> 16));
    ASSERT_TRUE(Vendor(h, kReqStreamWriteStart, 3 << 8, uint16_t(big.size() / 8192), 0));
    for (size_t at = 0; at < big.size(); at += kStreamPieceMax)
        ASSERT_TRUE(zv::WriteFile(h, big.data() + at, kStreamPieceMax, &n, nullptr));
    std::vector<uint8_t> received;
    ASSERT_TRUE(target->StreamRead(3, uint32_t(big.size()), received, 2000));
    EXPECT_EQ(received, big);
    zv::CloseHandle(h);
    daemon.reset();
    std::string trace = kittest::readText(traceFile);
    EXPECT_NE(trace.find("vendor req=0x16 value=0x0001 index=0x0303 len=1 mcc=open ch=3"), std::string::npos);
    EXPECT_NE(trace.find("target open ch=3 blocks=1 status=0"), std::string::npos);
}

TEST_F(DaemonTest, PeerToolPlaysTheTargetOfAProcess)
{
    auto daemon = Start({});
    zv::HANDLE h = OpenAdapter(0, true);
    ASSERT_TRUE(zv::IsValidHandleValue(h));
    ASSERT_EQ(Mcc(h, 2, kMccOpen, 1), 0);
    auto peer = std::async(std::launch::async, [&] {
        return kittest::run({kittest::binPath("usb2exi-peer").string(), "--dir", sockDir, "--timeout", "30000", "init",
                             "tty-connect", "2", "tty", "2", "hello"});
    });
    uint32_t word = 0;
    for (int i = 0; i < 30000 && word == 0; ++i) {
        if (Status(h) & kStatusEvent) word = GetEvent(h);
        if (!(word & 0x10000000u)) word = 0;         // channel events (CONNECTED, WRITE_DONE): not this
        if (word == 0) ::usleep(1000);
    }
    EXPECT_EQ(word, 0x12300000u);                    // records posted, key 0
    EXPECT_TRUE(Status(h) & kStatusTargetInit);
    ASSERT_TRUE(Vendor(h, kReqChannelNotify, 0x0100, 0x1240, 1));   // acknowledge one unit, key 0
    auto r = peer.get();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "init\ntty connected ch=2\ntty ack=0x400100\n");
    zv::CloseHandle(h);
    r = kittest::run({kittest::binPath("usb2exi-peer").string(), "--dir", sockDir, "fio-presence", "3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("fio-presence"), std::string::npos);
}

TEST_F(DaemonTest, RefusesAFolderOthersCanEnter)
{
    std::filesystem::create_directories(sockDir);
    std::filesystem::permissions(sockDir, std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
    auto r = kittest::run({kittest::binPath("usb2exi-simd").string(), "--dir", sockDir});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("mode 0700"), std::string::npos);
    r = kittest::run({kittest::binPath("usb2exi-simd").string(), "--dir", sockDir, "--adapters", "0,300"});
    EXPECT_EQ(r.status, 2);
}

// Virtual memory of this process in KiB (a thread that ended unjoined
// keeps its stack mapped).
long VmSizeKb()
{
    std::string status = kittest::readText("/proc/self/status");
    size_t at = status.find("VmSize:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 7);
}

// Finished connections do not leave their threads behind: 600 short
// connections (host opens and target hellos) would keep 600 stacks mapped.
TEST_F(DaemonTest, FinishedConnectionsLeaveNoThreads)
{
    std::map<int, std::shared_ptr<AdapterSim>> adapters{{0, std::make_shared<AdapterSim>()}};
    SimServer server(sockDir, adapters);
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    // One malloc arena, so new threads do not map arenas of their own.
    mallopt(M_ARENA_MAX, 1);
    long before = VmSizeKb();
    for (int i = 0; i < 300; ++i) {
        zv::HANDLE h = OpenAdapter(0, false);
        ASSERT_TRUE(zv::IsValidHandleValue(h));
        zv::CloseHandle(h);
        ASSERT_TRUE(RemoteTarget::Connect(sockDir, 0));
    }
    // The last connections are joined by the next accept.
    ASSERT_TRUE(RemoteTarget::Connect(sockDir, 0));
    EXPECT_LT(VmSizeKb() - before, 256 * 1024);
}

// A target whose process goes during a long wait, or a daemon stopped during
// one, ends the wait at once.
TEST_F(DaemonTest, TargetWaitsEndWithTheirConnectionOrTheDaemon)
{
    std::map<int, std::shared_ptr<AdapterSim>> adapters{{0, std::make_shared<AdapterSim>()}};
    auto server = std::make_unique<SimServer>(sockDir, adapters);
    std::string error;
    ASSERT_TRUE(server->Start(&error)) << error;
    auto trace = [&] { return adapters[0]->TraceText(); };
    // A peer that waits 60 s for an event and is killed once it waits.
    pid_t child = ::fork();
    if (child == 0) {
        auto t = RemoteTarget::Connect(sockDir, 0);
        if (t) t->WaitEvent({TargetEvent::User, 1, 0, 0}, 60000);
        ::_exit(0);
    }
    const bool peerWaits = AwaitTraceLine(trace, "target waits for an event ch=1");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(peerWaits) << "the peer never reached its wait";
    // A second one waits for a state and another for stream data in this
    // process; stopping the daemon ends both.
    auto waiter = RemoteTarget::Connect(sockDir, 0);
    auto streamer = RemoteTarget::Connect(sockDir, 0);
    ASSERT_TRUE(waiter && streamer);
    auto state = std::async(std::launch::async, [&] { return waiter->WaitState(1, 1u << 3, 60000); });
    auto data = std::async(std::launch::async, [&] {
        std::vector<uint8_t> out;
        return streamer->StreamRead(1, 8192, out, 60000);
    });
    ASSERT_TRUE(AwaitTraceLine(trace, "target waits for a state ch=1"));
    ASSERT_TRUE(AwaitTraceLine(trace, "target waits for stream data ch=1"));
    auto begin = std::chrono::steady_clock::now();
    server->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    EXPECT_FALSE(state.get().has_value());
    EXPECT_FALSE(data.get());
}

TEST_F(DaemonTest, SigtermEndsTheDaemonDuringATargetWait)
{
    const std::string traceFile = (dir / "trace.txt").string();
    auto daemon = Start({"--trace", traceFile});
    auto target = RemoteTarget::Connect(sockDir, 0);
    ASSERT_TRUE(target);
    auto wait = std::async(std::launch::async, [&] { return target->WaitEvent({TargetEvent::User, 1, 0, 0}, 60000); });
    // The daemon is in the wait: its trace line is in the file.
    ASSERT_TRUE(AwaitTraceLine([&] { return kittest::readText(traceFile); }, "target waits for an event ch=1"));
    auto begin = std::chrono::steady_clock::now();
    daemon.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
    EXPECT_FALSE(wait.get().has_value());
}

// The trace in memory keeps the last entries; the file keeps all of them.
TEST_F(DaemonTest, TraceIsBoundedInMemoryAndWholeInTheFile)
{
    std::string traceFile = (dir / "trace.txt").string();
    Options options;
    options.traceFile = traceFile;
    options.traceLimit = 50;
    auto sim = std::make_shared<AdapterSim>(options);
    ScopedInstall install(0, sim);
    zv::HANDLE h = OpenAdapter(0, true);
    ASSERT_TRUE(zv::IsValidHandleValue(h));
    for (int i = 0; i < 1000; ++i) Status(h);
    zv::CloseHandle(h);
    auto trace = sim->Trace();
    ASSERT_EQ(trace.size(), 50u);
    EXPECT_EQ(trace.back().kind, TraceEntry::Close);
    size_t lines = 0;
    for (char c : kittest::readText(traceFile)) lines += c == '\n';
    EXPECT_EQ(lines, 1002u);
    auto r = kittest::run({kittest::binPath("usb2exi-simd").string(), "--dir", sockDir, "--trace-limit", "x"});
    EXPECT_EQ(r.status, 2);
}

// --trace FILE appends to a regular file only: a new one is made 0600; a
// symbolic link (to a file of someone's choosing), a FIFO (whose open would
// wait for a reader) and a folder are refused with a line naming the file
// and status 1, before the daemon serves anything, and the link's target is
// untouched.
TEST_F(DaemonTest, TraceFileIsARegularFileNeverReachedThroughALink)
{
    const std::string simd = kittest::binPath("usb2exi-simd").string();
    const auto victim = dir / "victim.txt";
    kittest::writeText(victim, "not the daemon's\n");
    std::filesystem::create_symlink(victim, dir / "link.txt");
    std::filesystem::create_symlink(dir / "missing.txt", dir / "dangling.txt");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directories(dir / "folder");
    for (const char* name : {"link.txt", "dangling.txt", "fifo", "folder"}) {
        SCOPED_TRACE(name);
        const std::string file = (dir / name).string();
        // Bounded: a daemon that took the file would serve until stopped.
        auto r = kittest::run({"/usr/bin/timeout", "20", simd, "--dir", sockDir, "--trace", file});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("usb2exi-simd: --trace " + file + ": "), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out.find("ready"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(sockDir + "/usb2exi.sock"));
    }
    EXPECT_EQ(kittest::readText(victim), "not the daemon's\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.txt"));

    const auto fresh = dir / "fresh.txt";
    mode_t old = ::umask(0);
    auto daemon = Start({"--trace", fresh.string()});
    ::umask(old);
    struct stat st{};
    ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    daemon.reset();
    // An existing trace is appended to.
    const auto before = std::filesystem::file_size(fresh);
    daemon = Start({"--trace", fresh.string()});
    zv::HANDLE h = OpenAdapter(0, false);
    ASSERT_TRUE(zv::IsValidHandleValue(h));
    zv::CloseHandle(h);
    daemon.reset();
    EXPECT_GT(std::filesystem::file_size(fresh), before);
    EXPECT_NE(kittest::readText(fresh).find("open exclusive=0"), std::string::npos);
}

// The folders above the trace file: a symbolic link on the way that another
// user owns (put in a folder of theirs, pointing at a folder only this user
// may write) is refused, and so is a trace file with a second hard link (a
// name for someone else's file); the file behind is neither created nor
// changed. A link on the way that this user owns is followed as before.
TEST_F(DaemonTest, TraceFileIsNeverReachedThroughAnotherUsersLinkOrAHardLink)
{
    const std::string simd = kittest::binPath("usb2exi-simd").string();
    auto refused = [&](const std::filesystem::path& file, const std::string& why) {
        SCOPED_TRACE(file.string());
        auto r = kittest::run({"/usr/bin/timeout", "20", simd, "--dir", sockDir, "--trace", file.string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "usb2exi-simd: --trace " + file.string() + ": " + why + "\n");
        EXPECT_EQ(r.out.find("ready"), std::string::npos);
    };

    const auto kept = dir / "kept";
    std::filesystem::create_directories(kept);
    kittest::writeText(kept / "old.txt", "not the daemon's\n");
    std::filesystem::create_hard_link(kept / "old.txt", dir / "second.txt");
    refused(dir / "second.txt", "has more than one hard link");
    EXPECT_EQ(kittest::readText(kept / "old.txt"), "not the daemon's\n");

    // This user's own link in the middle of the path.
    std::filesystem::create_symlink(kept, dir / "mine");
    auto daemon = Start({"--trace", (dir / "mine" / "new.txt").string()});
    zv::HANDLE h = OpenAdapter(0, false);
    ASSERT_TRUE(zv::IsValidHandleValue(h));
    zv::CloseHandle(h);
    daemon.reset();
    EXPECT_NE(kittest::readText(kept / "new.txt").find("open exclusive=0"), std::string::npos);

    // Another user's folder U whose U/logs is their link to `kept`: both a
    // new and an existing file there are refused. Needs root to give the
    // folder and the link away.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
    const uid_t other = 65534;
    const auto theirs = dir / "U";
    std::filesystem::create_directories(theirs);
    std::filesystem::create_symlink(kept, theirs / "logs");
    ASSERT_EQ(::lchown((theirs / "logs").c_str(), other, other), 0);
    ASSERT_EQ(::chown(theirs.c_str(), other, other), 0);
    for (const char* name : {"old.txt", "created.txt"}) {
        const auto file = theirs / "logs" / name;
        refused(file, "passes through logs, a symbolic link owned by another user");
    }
    EXPECT_EQ(kittest::readText(kept / "old.txt"), "not the daemon's\n");
    EXPECT_FALSE(std::filesystem::exists(kept / "created.txt"));
    // Reached through this user's link and its "..", and through another
    // link of theirs that points at the first: the first of theirs is named.
    std::filesystem::create_symlink("logs", theirs / "logs2");
    ASSERT_EQ(::lchown((theirs / "logs2").c_str(), other, other), 0);
    refused(dir / "mine" / ".." / "U" / "logs2" / "created.txt",
            "passes through logs2, a symbolic link owned by another user");
    EXPECT_FALSE(std::filesystem::exists(kept / "created.txt"));
}

// A listening socket bound at `path` (accepting nothing): what a planted
// daemon would look like. -1 on failure.
int PlantedSocket(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof addr.sun_path) return -1;
    path.copy(addr.sun_path, path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The target side (the library and usb2exi-peer) takes only this user's own
// 0700 folder: a socket in a folder others may enter, or reached through a
// link, is refused with one line naming the folder, before any connection.
TEST_F(DaemonTest, TargetSideRefusesAFolderNotPrivate)
{
    auto daemon = Start({});
    const std::string open = sockDir + "/open";
    std::filesystem::create_directories(open);
    std::filesystem::permissions(open, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
    int planted = PlantedSocket(open + "/usb2exi.sock");
    ASSERT_GE(planted, 0);
    ASSERT_EQ(::listen(planted, 8), 0);
    const std::string link = sockDir + "/link";
    std::filesystem::create_directory_symlink(sockDir, link);
    for (const std::string& folder : {open, link}) {
        SCOPED_TRACE(folder);
        std::string why;
        EXPECT_EQ(RemoteTarget::Connect(folder, 0, &why), nullptr);
        EXPECT_EQ(why.rfind("refused: the folder must be this user's own with mode 0700", 0), 0u) << why;
        // Bounded: a peer that took the planted socket would wait for its answer.
        auto r = kittest::run({"/usr/bin/timeout", "20", kittest::binPath("usb2exi-peer").string(), "--dir", folder, "ping"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "usb2exi-peer: cannot reach adapter 0 of the simulator in " + folder + ": " + why + "\n");
        EXPECT_EQ(r.out, "");
    }
    // Nothing connected to the planted socket.
    EXPECT_LT(::accept4(planted, nullptr, nullptr, SOCK_CLOEXEC), 0);
    EXPECT_EQ(errno, EAGAIN);
    ::close(planted);
    // The daemon's own folder is taken.
    EXPECT_NE(RemoteTarget::Connect(sockDir, 0), nullptr);
}

// A socket in this user's 0700 folder that another user's process listens
// on (SO_PEERCRED) is refused too. Needs the right to change user.
TEST_F(DaemonTest, TargetSideRefusesASocketServedByAnotherUser)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    const std::string path = sockDir + "/usb2exi.sock";
    int planted = PlantedSocket(path);
    ASSERT_GE(planted, 0);
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t child = ::fork();
    if (child == 0) {
        // Listens as "nobody" until told to end.
        char c = (::setgid(65534) == 0 && ::setuid(65534) == 0 && ::listen(planted, 8) == 0) ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(done[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    std::string why;
    EXPECT_EQ(RemoteTarget::Connect(sockDir, 0, &why), nullptr);
    EXPECT_EQ(why, "refused: its socket is served by another user (uid 65534)");
    auto r = kittest::run({"/usr/bin/timeout", "20", kittest::binPath("usb2exi-peer").string(), "--dir", sockDir, "ping"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "usb2exi-peer: cannot reach adapter 0 of the simulator in " + sockDir + ": " + why + "\n");
    (void)!::write(done[1], "x", 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1], planted}) ::close(fd);
}

// A host client that has shut its write side sends no more requests: the
// daemon ends the connection at once, also while a stream read of that
// client waits for target data (a wait the stream time-out, here ten
// minutes, would otherwise hold open). The bound below is generous; the
// daemon's answer and the end of the connection are what is waited for.
TEST_F(DaemonTest, HalfClosedHostConnectionEndsAtOnce)
{
    auto daemon = Start({"--stream-timeout", "600000"});
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = sockDir + "/usb2exi.sock";
    path.copy(addr.sun_path, path.size());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto call = [&](const std::vector<uint8_t>& request) {
        std::vector<uint8_t> answer;
        zv::wire::Reply r;
        return zv::wire::SendFrame(fd, request) && zv::wire::RecvFrame(fd, answer) &&
               zv::wire::DecodeReply(answer, r) && r.ok;
    };
    ASSERT_TRUE(call(zv::wire::EncodeHello(zv::wire::ROLE_HOST, true, 0)));
    // Stream read of one block on channel 1, then the read that waits for it.
    uint8_t start[8];
    kit::storeLe16(start, kReqStreamReadStart);
    kit::storeLe16(start + 2, 1 << 8);
    kit::storeLe16(start + 4, 1);
    kit::storeLe16(start + 6, 0);
    ASSERT_TRUE(call(zv::wire::EncodeIoctl(IOCTL_USB2EXI_VENDOR_REQUEST, 0, start)));
    uint8_t arm[8];
    kit::storeLe32(arm, kStreamReadAddress);
    kit::storeLe32(arm + 4, kStreamReadCompletion);
    ASSERT_TRUE(call(zv::wire::EncodeIoctl(IOCTL_USB2EXI_SET_READ_ADDRESS, 0, arm)));
    ASSERT_TRUE(zv::wire::SendFrame(fd, zv::wire::EncodeRead(8192)));
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    // The waiting read is answered (refused: nothing came), then the
    // connection ends.
    std::string received;
    bool ended = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60); !ended;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) continue;
        char chunk[256];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) ended = true;
        else received.append(chunk, size_t(n));
    }
    EXPECT_TRUE(ended) << "the half-closed connection stayed open";
    std::vector<uint8_t> frame(received.begin(), received.end());
    ASSERT_GE(frame.size(), 4u);
    zv::wire::Reply r;
    EXPECT_TRUE(zv::wire::DecodeReply(std::span(frame).subspan(4), r));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, kErrOperationAborted);
    ::close(fd);
    // Its handle is closed: the adapter can be held again.
    EXPECT_TRUE(AdapterZeroCanBeHeldAgain());
}

// A transfer of a whole 255-block window passes the socket in one call, both
// ways.
TEST_F(DaemonTest, LargestWindowPassesInOneTransfer)
{
    auto daemon = Start({});
    auto target = RemoteTarget::Connect(sockDir, 0);
    ASSERT_TRUE(target);
    zv::HANDLE h = OpenAdapter(0, true);
    ASSERT_TRUE(zv::IsValidHandleValue(h));
    ASSERT_EQ(Mcc(h, 4, kMccOpen, 255), 0);
    ASSERT_EQ(target->Open(4, 255), 0);
    const uint32_t window = 255 * 8192;
    std::vector<uint8_t> block(window);
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 7 + (i >> 13));
    uint32_t top = target->Entry(4).top * 8192u;
    zv::DWORD n = 0;
    ASSERT_TRUE(SetAddress(h, true, top));
    ASSERT_TRUE(zv::WriteFile(h, block.data(), window, &n, nullptr));
    EXPECT_EQ(n, window);
    std::vector<uint8_t> seen;
    ASSERT_TRUE(target->ReadWindow(4, 0, window, seen));
    EXPECT_EQ(seen, block);
    std::reverse(block.begin(), block.end());
    ASSERT_TRUE(target->WriteWindow(4, 0, block));
    std::vector<uint8_t> got(window);
    ASSERT_TRUE(SetAddress(h, false, top));
    ASSERT_TRUE(zv::ReadFile(h, got.data(), window, &n, nullptr));
    EXPECT_EQ(n, window);
    EXPECT_EQ(got, block);
    zv::CloseHandle(h);
}

// A second daemon on a folder whose socket answers refuses to start; the
// first stays reachable. A stale socket nobody answers is replaced.
TEST_F(DaemonTest, SecondDaemonOnTheSameFolderRefuses)
{
    auto daemon = Start({});
    auto r = kittest::run({kittest::binPath("usb2exi-simd").string(), "--dir", sockDir});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("another usb2exi-simd answers there"), std::string::npos) << r.err;
    EXPECT_TRUE(RemoteTarget::Connect(sockDir, 0));
    zv::HANDLE h = OpenAdapter(0, false);
    EXPECT_TRUE(zv::IsValidHandleValue(h));
    zv::CloseHandle(h);
    daemon.reset();
    // A socket file left without a daemon (a killed one).
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = sockDir + "/usb2exi.sock";
    path.copy(addr.sun_path, path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    daemon = Start({});
    EXPECT_TRUE(daemon->ready());
    EXPECT_TRUE(RemoteTarget::Connect(sockDir, 0));
}

} // namespace
