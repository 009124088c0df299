// The road: the simulator's daemon, the host program mccctl (which loads
// portvane, quillhost and echoward by file name, as an outside program
// would) and the target program usb2exi-peer, each its own process. Every
// target request and every text goes through the peers, the simulated
// adapter, the adapter classes, portvane and the servers. One line per
// scenario, then "N passed, M failed"; run from the build tree and from a
// staged copy (programs in bin/, libraries in lib/).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "fio_test_bytes.h"
#include "kit_process_support.h"
#include "kit_test_support.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static zvtest::PrivateNamespace gNamespace;

namespace {

using fiotest::Pattern;
using fiotest::Request;

constexpr uint32_t kDirEntrySize = 292;
constexpr uint32_t kBigSize = 3 * 1024 * 1024;

// The peer's reply line carries this payload (the words as hex).
bool ReplyHas(const std::string& line, uint32_t type, const std::string& payloadPrefix)
{
    return line.find("type=" + std::to_string(type) + " ") != std::string::npos &&
           line.find("payload=" + payloadPrefix) != std::string::npos;
}

size_t FailedParts()
{
    const auto* result = testing::UnitTest::GetInstance()->current_test_info()->result();
    size_t n = 0;
    for (int i = 0; i < result->total_part_count(); ++i) n += result->GetTestPartResult(i).failed();
    return n;
}

class Road : public ::testing::Test {
protected:
    void SetUp() override
    {
        simDir = gNamespace.dir() + "/sim";
        work = fs::path(gNamespace.dir()) / "work";
        root = work / "R";
        fs::remove_all(work);
        fs::create_directories(root / "sub");
        kittest::writeText(root / "small.txt", "a small file for the road\n");
        big = Pattern(kBigSize + 5, 7);
        kittest::writeFile(root / "big.bin", big);
        kittest::writeFile(work / "upload.bin", Pattern(300000, 8));
        kittest::writeText(root / "sub" / "inner.txt", "inner");
        kittest::writeText(root / "Zed.dat", "zz");
        kittest::writeText(work / "outside.txt", "outside the root");
        fs::create_symlink(work / "outside.txt", root / "escape");
        fs::create_symlink("../outside.txt", root / "relescape");
        unsetenv("ZV_MSGBOX_ANSWERS");
        unsetenv("ZV_TIMEOUT_SCALE");
    }
    void TearDown() override { daemon.reset(); }

    fs::path Program(const std::string& name) const { return bin / name; }
    std::string Trace() const { return (work / "trace").string(); }
    std::string Err(const std::string& name) const { return (work / (name + ".err")).string(); }
    std::string File(const std::string& name) const { return (work / name).string(); }

    void StartDaemon()
    {
        daemon = kittest::startDaemon(Program("usb2exi-simd"), simDir,
            {"--adapters", "0", "--auto-init=0", "--trace", Trace()});
        ASSERT_TRUE(daemon->ready());
    }

    std::unique_ptr<zvtest::Child> Host(const std::vector<std::string>& args, const std::string& name,
                                        const char* timeoutScale = nullptr)
    {
        kittest::ScopedEnv scale("ZV_TIMEOUT_SCALE", timeoutScale);
        return std::make_unique<zvtest::Child>(kittest::command(Program("mccctl"), args), Err(name));
    }

    std::vector<std::string> PeerArgv(const std::vector<std::string>& steps) const
    {
        return kittest::peerCommand(Program("usb2exi-peer"), simDir, steps);
    }

    // The first `n` bytes of two files (all when n is empty) are the same.
    void ExpectSameBytes(const std::string& a, const std::string& b, const std::string& n = {})
    {
        auto r = kittest::shell("cmp " + (n.empty() ? "" : "-n " + n + " ") + a + " " + b);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }

    // Reads the host's lines until `wanted`; the lines on the way are kept.
    bool Until(zvtest::Child& host, const std::string& wanted, int ms = 30000)
    {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            std::string l = host.line(int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()) + 1);
            if (l.empty() && Clock::now() >= end) break;
            seen += l + "\n";
            if (l == wanted) return true;
        }
        ADD_FAILURE() << "no line \"" << wanted << "\"; host said:\n" << seen;
        return false;
    }

    void Scenario(int number, const std::string& name, const std::function<void()>& body)
    {
        size_t before = FailedParts();
        body();
        bool ok = FailedParts() == before;
        (ok ? passed : failed)++;
        std::printf("road %d %s: %s\n", number, name.c_str(), ok ? "ok" : "FAILED");
        std::fflush(stdout);
    }

    // The target's first run: its steps (scenarios 1 to 6, then its reboot),
    // the line of its output that answers each step, and what it printed.
    struct FirstRun {
        std::vector<std::string> steps{"fio-connect", "3", "1", "tty-connect", "4"};
        size_t lines = 2;
        size_t small = 0;    // bytes of small.txt
        size_t entries = 0;  // entries of the root's listing
        size_t fioPresent, ttyPresent, openSmall, readSmall, rewindSmall, readPastSmall, openBig, readWindowPlus, seek,
            readBig, readPastBig, openOut, write,
            closeOut, openBack, readBack, dirOpen, dirCount, dirRead, readListing, dirClose, dotDot, absLink, relLink,
            hello, world;
        kittest::RunResult result;
        std::vector<std::string> out;  // a line for every step (empty when it never came)

        // Adds a step; returns the index of the line it prints.
        size_t Add(std::initializer_list<std::string> step)
        {
            steps.insert(steps.end(), step);
            return lines++;
        }
    };
    FirstRun FirstRunSteps() const;

    void Run();
    void Presence(const FirstRun& first);
    void OpenAndRead(const FirstRun& first);
    void WriteRoundTrip(const FirstRun& first);
    void Listing(const FirstRun& first);
    void NamesOutOfTheRoot(const FirstRun& first);
    void TtyTexts(const FirstRun& first, zvtest::Child& host);
    void ServedAgainAfterReboot(const FirstRun& first, zvtest::Child& host);
    void AnotherProcessAsks(zvtest::Child& host);
    void TargetKilledDuringRead();

    fs::path bin = kittest::binPath("");
    std::string simDir;
    fs::path work, root;
    std::vector<uint8_t> big;
    std::string seen;
    int passed = 0, failed = 0;
    std::unique_ptr<usb2exi::sim::SimDaemonProcess> daemon;
};

Road::FirstRun Road::FirstRunSteps() const
{
    FirstRun r;
    r.small = fs::file_size(root / "small.txt");
    r.fioPresent = r.Add({"fio-presence", "3"});
    r.ttyPresent = r.Add({"tty-presence", "4"});
    r.openSmall = r.Add({"fio", "3", "0", Request({0x1}, "small.txt")});
    r.readSmall = r.Add({"fio-read", "3", "1", std::to_string(r.small), File("small.out")});
    // READs that ask for more than is left: the first part alone, and
    // stream and first part (5 bytes of big.bin are left after readBig).
    r.rewindSmall = r.Add({"fio", "3", "8", Request({1, 0, 0})});
    r.readPastSmall = r.Add({"fio-read", "3", "1", std::to_string(r.small + 1000), File("pastsmall.out")});
    r.openBig = r.Add({"fio", "3", "0", Request({0x1}, "big.bin")});
    r.readWindowPlus = r.Add({"fio-read", "3", "2", "8292", File("w100.out")});
    r.seek = r.Add({"fio", "3", "8", Request({2, 0, 0})});
    r.readBig = r.Add({"fio-read", "3", "2", std::to_string(kBigSize), File("big.out")});
    r.readPastBig = r.Add({"fio-read", "3", "2", "20000", File("pastbig.out")});
    r.openOut = r.Add({"fio", "3", "0", Request({0x2 | 0x200}, "out.bin")});
    r.write = r.Add({"fio-write", "3", "3", File("upload.bin")});
    r.closeOut = r.Add({"fio", "3", "2", Request({3})});
    r.openBack = r.Add({"fio", "3", "0", Request({0x1}, "out.bin")});
    r.readBack = r.Add({"fio-read", "3", "4", "300000", File("back.out")});
    // The root's listing: ".", "..", then every entry (out.bin included).
    r.entries = 2;
    for (auto& e : fs::directory_iterator(root)) (void)e, ++r.entries;
    if (!fs::exists(root / "out.bin")) ++r.entries;
    r.dirOpen = r.Add({"fio", "3", "20", Request({}, "\\")});
    r.dirCount = r.Add({"fio", "3", "24", Request({5})});
    r.dirRead = r.Add({"fio", "3", "26", Request({5, uint32_t(r.entries)})});
    r.readListing =
        r.Add({"fio-read", "3", "5", std::to_string(r.entries * kDirEntrySize), File("listing.bin")});
    r.dirClose = r.Add({"fio", "3", "22", Request({5})});
    r.dotDot = r.Add({"fio", "3", "0", Request({0x1}, "..\\outside.txt")});
    r.absLink = r.Add({"fio", "3", "0", Request({0x1}, "escape")});
    r.relLink = r.Add({"fio", "3", "0", Request({0x1}, "relescape")});
    r.hello = r.Add({"tty", "4", "hello"});
    r.world = r.Add({"tty", "4", "world"});
    // The reboot ends this run: the target's init comes in its next run,
    // once the host has seen the reboot and started its servers afresh.
    r.Add({"reboot"});
    return r;
}

void Road::Run()
{
    StartDaemon();
    // The host program: a session, both servers; after the target's reboot
    // both servers stopped, the session again and both servers afresh (the
    // late restart's order); then it holds the adapter
    // until another process asks for it. Its watch steps are scaled long so
    // a request never falls between two of them.
    const std::string R = root.string();
    auto host = Host({"init", "0", "5", "fio-start", "3", "1", R, "tty-start", "4",
                      "await", "1", "120000", "fio-stop", "tty-stop", "init", "0", "5",
                      "fio-start", "3", "1", R, "tty-start", "4", "hold", "120000",
                      "fio-stop", "tty-stop", "exit"},
                     "host", "20");
    ASSERT_TRUE(Until(*host, "MCCInit=1 lastError=0")) << kittest::readText(Err("host"));
    ASSERT_TRUE(Until(*host, "fio-start 1"));
    ASSERT_TRUE(Until(*host, "tty-start 1"));

    // The target's first run: scenarios 1 to 6, then its reboot. Every step
    // prints one line.
    FirstRun first = FirstRunSteps();
    first.result = kittest::run(PeerArgv(first.steps));
    first.out = kittest::lines(first.result.out);
    first.out.resize(std::max(first.out.size(), first.lines));

    Scenario(1, "presence answers for 0x0120 and 0x0210", [&] { Presence(first); });
    Scenario(2, "OPEN and READ: small, window + 100, 3 MiB", [&] { OpenAndRead(first); });
    Scenario(3, "WRITE round trip", [&] { WriteRoundTrip(first); });
    Scenario(4, "DIROPEN, DIRCOUNT, DIRREAD, READ of the listing, DIRCLOSE", [&] { Listing(first); });
    Scenario(5, "names out of the root", [&] { NamesOutOfTheRoot(first); });
    Scenario(6, "TTY texts reach the print callback", [&] { TtyTexts(first, *host); });
    EXPECT_EQ(first.result.status, 0) << first.result.out << first.result.err;

    Scenario(7, "reboot: SYSEVENT 1, MCCInit again, served again", [&] { ServedAgainAfterReboot(first, *host); });
    Scenario(8, "another process asks for the adapter", [&] { AnotherProcessAsks(*host); });
    Scenario(9, "the target killed during a READ stream", [&] { TargetKilledDuringRead(); });

    std::printf("%d passed, %d failed\n", passed, failed);
    std::fflush(stdout);
}

void Road::Presence(const FirstRun& first)
{
    const auto& out = first.out;
    EXPECT_EQ(out[first.fioPresent], "fio present ch=3") << first.result.err;
    EXPECT_EQ(out[first.ttyPresent], "tty present ch=4") << first.result.err;
}

void Road::OpenAndRead(const FirstRun& first)
{
    const auto& out = first.out;
    EXPECT_TRUE(ReplyHas(out[first.openSmall], 1, Request({0, 1}))) << out[first.openSmall] << first.result.err;
    EXPECT_TRUE(ReplyHas(out[first.readSmall], 5, Request({0, uint32_t(first.small)}))) << out[first.readSmall];
    EXPECT_TRUE(ReplyHas(out[first.openBig], 1, Request({0, 2}))) << out[first.openBig];
    EXPECT_TRUE(ReplyHas(out[first.readWindowPlus], 5, Request({0, 8292}))) << out[first.readWindowPlus];
    EXPECT_TRUE(ReplyHas(out[first.seek], 9, Request({0, 0}))) << out[first.seek];
    EXPECT_TRUE(ReplyHas(out[first.readBig], 5, Request({0, kBigSize}))) << out[first.readBig];
    ExpectSameBytes(File("small.out"), (root / "small.txt").string());
    EXPECT_EQ(fs::file_size(work / "w100.out"), 8292u);
    ExpectSameBytes(File("w100.out"), (root / "big.bin").string(), "8292");
    EXPECT_EQ(fs::file_size(work / "big.out"), kBigSize);
    ExpectSameBytes(File("big.out"), (root / "big.bin").string(), std::to_string(kBigSize));
    // A short READ's file holds the bytes its reply counts, no padding.
    EXPECT_TRUE(ReplyHas(out[first.rewindSmall], 9, Request({0, 0}))) << out[first.rewindSmall];
    EXPECT_TRUE(ReplyHas(out[first.readPastSmall], 5, Request({0, uint32_t(first.small)}))) << out[first.readPastSmall];
    ExpectSameBytes(File("pastsmall.out"), (root / "small.txt").string());
    EXPECT_TRUE(ReplyHas(out[first.readPastBig], 5, Request({0, 5}))) << out[first.readPastBig];
    EXPECT_EQ(kittest::readFile(work / "pastbig.out"),
              std::vector<uint8_t>(big.end() - 5, big.end()));
}

void Road::WriteRoundTrip(const FirstRun& first)
{
    const auto& out = first.out;
    EXPECT_TRUE(ReplyHas(out[first.openOut], 1, Request({0, 3}))) << out[first.openOut];
    EXPECT_TRUE(ReplyHas(out[first.write], 7, Request({0, 300000}))) << out[first.write];
    EXPECT_TRUE(ReplyHas(out[first.closeOut], 3, Request({0}))) << out[first.closeOut];
    EXPECT_TRUE(ReplyHas(out[first.openBack], 1, Request({0, 4}))) << out[first.openBack];
    EXPECT_TRUE(ReplyHas(out[first.readBack], 5, Request({0, 300000}))) << out[first.readBack];
    ExpectSameBytes(File("upload.bin"), (root / "out.bin").string());
    ExpectSameBytes(File("back.out"), File("upload.bin"));
}

void Road::Listing(const FirstRun& first)
{
    const auto& out = first.out;
    const auto entries = uint32_t(first.entries);
    EXPECT_TRUE(ReplyHas(out[first.dirOpen], 21, Request({0, 5}))) << out[first.dirOpen];
    EXPECT_TRUE(ReplyHas(out[first.dirCount], 25, Request({0, entries}))) << out[first.dirCount];
    EXPECT_TRUE(ReplyHas(out[first.dirRead], 27, Request({0, entries}))) << out[first.dirRead];
    EXPECT_TRUE(ReplyHas(out[first.readListing], 5, Request({0, uint32_t(entries * kDirEntrySize)})))
        << out[first.readListing];
    EXPECT_TRUE(ReplyHas(out[first.dirClose], 23, Request({0}))) << out[first.dirClose];
    // Names, attributes and sizes of the entries against Python's own
    // listing of the root ("." and ".." first, then case-insensitive
    // order, data of the entry itself, not of a link's target).
    auto py = kittest::run(
        {"/usr/bin/python3", "-c",
         "import os,stat,struct,sys\n"
         "root,listing=sys.argv[1],open(sys.argv[2],'rb').read()\n"
         "got=[]\n"
         "for at in range(0,len(listing),292):\n"
         "  e=listing[at:at+292]\n"
         "  attr,=struct.unpack_from('>I',e,0)\n"
         "  hi,lo=struct.unpack_from('>II',e,28)\n"
         "  got.append((e[36:].split(b'\\0')[0].decode(),attr,hi<<32|lo))\n"
         "names=['.','..']+sorted(os.listdir(root),key=lambda n:(n.upper(),n))\n"
         "want=[]\n"
         "for n in names:\n"
         "  s=os.lstat(root if n=='..' else os.path.join(root,n))\n"
         "  a=0\n"
         "  if stat.S_ISDIR(s.st_mode): a|=1\n"
         "  if n.startswith('.') and n not in ('.','..'): a|=2\n"
         "  if not s.st_mode & stat.S_IWUSR: a|=8\n"
         "  if stat.S_ISREG(s.st_mode) and a==0: a=4\n"
         "  want.append((n,a,s.st_size))\n"
         "print(got==want)\n"
         "print(got)\n"
         "print(want)\n",
         root.string(), File("listing.bin")});
    EXPECT_EQ(py.out.substr(0, 5), "True\n") << py.out << py.err;
}

void Road::NamesOutOfTheRoot(const FirstRun& first)
{
    const auto& out = first.out;
    EXPECT_TRUE(ReplyHas(out[first.dotDot], 1, Request({255}))) << out[first.dotDot];
    EXPECT_TRUE(ReplyHas(out[first.absLink], 1, Request({255}))) << out[first.absLink];
    EXPECT_TRUE(ReplyHas(out[first.relLink], 1, Request({255}))) << out[first.relLink];
}

void Road::TtyTexts(const FirstRun& first, zvtest::Child& host)
{
    // One unit each, keys 0 and 1.
    EXPECT_EQ(first.out[first.hello], "tty ack=0x400100");
    EXPECT_EQ(first.out[first.world], "tty ack=0x400101");
    EXPECT_TRUE(Until(host, "TTY hello"));
    // The next text: a post that comes before the service thread has
    // cleared the drain it has just acknowledged prints the server's busy
    // line first.
    std::string l;
    do {
        l = host.line();
        seen += l + "\n";
    } while (l == " *** Server busy.");
    EXPECT_EQ(l, "TTY world") << seen;
}

void Road::ServedAgainAfterReboot(const FirstRun& first, zvtest::Child& host)
{
    ASSERT_TRUE(Until(host, "SYSEVENT 1"));
    ASSERT_TRUE(Until(host, "MCCInit=1 lastError=0"));
    ASSERT_TRUE(Until(host, "fio-start 1"));
    ASSERT_TRUE(Until(host, "tty-start 1"));
    ASSERT_TRUE(Until(host, "holding"));
    // Descriptors are numbered for the host process: the restarted server
    // goes on after the numbers the first run was given (1 to 5, the
    // listing's last) and never hands one of them out again.
    const uint32_t next = 6;
    auto again = kittest::run(PeerArgv({"init", "fio-connect", "3", "1", "tty-connect", "4",
                                        "fio", "3", "0", Request({0x1}, "small.txt"),
                                        "fio-read", "3", std::to_string(next), std::to_string(first.small),
                                        File("small2.out"), "tty", "4", "again"}));
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    auto l = kittest::lines(again.out);
    ASSERT_EQ(l.size(), 6u);
    EXPECT_TRUE(ReplyHas(l[3], 1, Request({0, next}))) << l[3];
    EXPECT_TRUE(ReplyHas(l[4], 5, Request({0, uint32_t(first.small)}))) << l[4];
    EXPECT_EQ(l[5], "tty ack=0x400100");
    ExpectSameBytes(File("small2.out"), (root / "small.txt").string());
    EXPECT_TRUE(Until(host, "TTY again"));
}

void Road::AnotherProcessAsks(zvtest::Child& host)
{
    // Ask only once the holder's watch thread waits (a request pulsed
    // earlier would be lost).
    auto waiters = kittest::run({Program("zvplatctl").string(), "event-waiters", "ZVKPL$EVENT", "1", "10000"});
    EXPECT_EQ(waiters.status, 0) << waiters.out << waiters.err;
    kittest::RunResult asker;
    {
        kittest::ScopedEnv boxes("ZV_MSGBOX_ANSWERS", "IGNORE");
        kittest::ScopedEnv scale("ZV_TIMEOUT_SCALE", "0.1");
        asker = kittest::run({Program("kplctl").string(), "init", "0", "exit"});
    }
    EXPECT_NE(asker.out.find("init 1"), std::string::npos) << asker.out << asker.err;
    EXPECT_TRUE(Until(host, "SYSEVENT 6"));
    std::string l = host.line();
    seen += l + "\n";
    EXPECT_EQ(l, "MCCExit done") << seen;
    EXPECT_TRUE(Until(host, "tty-stop"));
    EXPECT_EQ(host.wait(), 0) << kittest::readText(Err("host"));
}

void Road::TargetKilledDuringRead()
{
    auto second = Host({"init", "0", "5", "fio-start", "5", "1", root.string(), "await", "3", "60000", "fio-stop", "exit"},
                       "host2");
    ASSERT_TRUE(Until(*second, "MCCInit=1 lastError=0")) << kittest::readText(Err("host2"));
    ASSERT_TRUE(Until(*second, "fio-start 1"));
    // A long stream (64 MiB of a sparse file), so the kill lands inside it.
    constexpr uint32_t kLong = 64u << 20;
    { std::ofstream(root / "long.bin"); }
    fs::resize_file(root / "long.bin", kLong);
    std::ifstream trace(Trace());
    trace.seekg(0, std::ios::end);
    zvtest::Child peer(PeerArgv({"fio-connect", "5", "1", "fio", "5", "0", Request({0x1}, "long.bin"),
                                 "fio-read", "5", "1", std::to_string(kLong), File("killed.out")}),
                       Err("killed"));
    // Killed once the host has started the stream.
    bool streaming = false;
    std::string traced;
    for (auto end = Clock::now() + std::chrono::seconds(20); !streaming && Clock::now() < end;) {
        trace.clear();
        char chunk[65536];
        while (trace.read(chunk, sizeof chunk) || trace.gcount() > 0) traced.append(chunk, size_t(trace.gcount()));
        streaming = traced.find("streamwrite ch=5") != std::string::npos;
        if (traced.size() > 64) traced.erase(0, traced.size() - 64);
        if (!streaming) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(streaming);
    peer.killNow();
    peer.wait();
    // The peer writes what it read only once its READ has ended.
    EXPECT_FALSE(fs::exists(work / "killed.out"));
    auto ping = kittest::run(PeerArgv({"ping"}));
    EXPECT_EQ(ping.status, 0) << ping.err;
    ASSERT_TRUE(Until(*second, "await 1"));
    auto begin = Clock::now();
    ASSERT_TRUE(Until(*second, "fio-stop"));
    // A stop held by the killed stream would wait out the server's
    // 30 s step wait (this host runs unscaled); half of it is a bound
    // that load on the machine does not reach (2 s did, at 2.1 s).
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(15));
    EXPECT_TRUE(Until(*second, "MCCExit done"));
    EXPECT_EQ(second->wait(), 0);
}

} // namespace

TEST_F(Road, FromTheBuildTree)
{
    Run();
}

// A program posts an OPEN of keep.txt with create-always while no host
// session runs (no reply can come) and reboots. Then the host session with
// the file-I/O server and the next program, in both orders: the host first
// (the program starts once the server runs), or the program first (it has
// run its init and opened its side, and waits for the host, when the session
// starts). Each order is forced by waiting for the other side's line, never
// by a pause. keep.txt is never touched; the next program's OPEN gets its own
// reply (its sequence number, error 0) and its READ the file's bytes.
TEST_F(Road, RequestOfARebootedProgramIsNeverServed)
{
    const std::string R = root.string();
    const std::string kept = "keep these bytes\n";
    const size_t small = fs::file_size(root / "small.txt");
    for (bool targetFirst : {false, true}) {
        const std::string order = targetFirst ? "target first" : "host first";
        Scenario(targetFirst ? 11 : 10, "a rebooted program's request is never served, " + order, [&] {
            seen.clear();
            kittest::writeText(root / "keep.txt", kept);
            StartDaemon();
            auto old = kittest::run(
                PeerArgv({"--timeout", "500", "fio-open", "3", "1", "fio", "3", "0", Request({0x202}, "keep.txt")}));
            EXPECT_EQ(old.status, 1) << old.out << old.err;
            EXPECT_NE(old.err.find("fio: no reply"), std::string::npos) << old.err;
            ASSERT_NE(kittest::readText(Trace()).find("target notify ch=3 user=1 code=0xF00000"), std::string::npos);
            auto reboot = kittest::run(PeerArgv({"reboot"}));
            ASSERT_EQ(reboot.status, 0) << reboot.err;

            const std::string out = (work / ("next-" + std::to_string(targetFirst) + ".out")).string();
            const auto next = PeerArgv({"init", "fio-connect", "3", "1", "fio", "3", "0", Request({0x1}, "small.txt"),
                                        "fio-read", "3", "1", std::to_string(small), out});
            std::unique_ptr<zvtest::Child> peer;
            if (targetFirst) {
                // The next program has opened its side (after the reboot).
                const size_t mark = kittest::readText(Trace()).size();
                peer = std::make_unique<zvtest::Child>(next, Err("next"));
                bool opened = false;
                for (auto end = Clock::now() + std::chrono::seconds(20); !opened && Clock::now() < end;) {
                    std::string t = kittest::readText(Trace());
                    opened = t.size() > mark && t.find("target open ch=3 blocks=1 status=0", mark) != std::string::npos;
                    if (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                ASSERT_TRUE(opened) << kittest::readText(Err("next"));
            }
            auto host = Host({"init", "0", "5", "fio-start", "3", "1", R, "await", "3", "60000", "fio-stop", "exit"},
                             "rebooted");
            ASSERT_TRUE(Until(*host, "fio-start 1")) << kittest::readText(Err("rebooted"));
            if (!targetFirst) peer = std::make_unique<zvtest::Child>(next, Err("next"));
            std::vector<std::string> lines;
            for (int i = 0; i < 4; ++i) lines.push_back(peer->line(30000));
            EXPECT_EQ(peer->wait(30000), 0) << kittest::readText(Err("next"));
            EXPECT_EQ(lines[1], "fio connected ch=3");
            EXPECT_TRUE(ReplyHas(lines[2], 1, Request({0, 1}))) << lines[2];
            EXPECT_NE(lines[2].find(" seq=1 "), std::string::npos) << lines[2];
            EXPECT_TRUE(ReplyHas(lines[3], 5, Request({0, uint32_t(small)}))) << lines[3];
            EXPECT_NE(lines[3].find(" seq=2 "), std::string::npos) << lines[3];
            auto cmp = kittest::shell("cmp " + out + " " + (root / "small.txt").string());
            EXPECT_EQ(cmp.status, 0) << cmp.out << cmp.err;
            auto ping = kittest::run(PeerArgv({"ping"}));
            EXPECT_EQ(ping.status, 0) << ping.err;
            EXPECT_TRUE(Until(*host, "MCCExit done"));
            EXPECT_EQ(host->wait(), 0);
            EXPECT_EQ(kittest::readText(root / "keep.txt"), kept);
            EXPECT_NE(seen.find("OPEN. Flag:00000001 Str:small.txt\n"), std::string::npos) << seen;
            EXPECT_EQ(seen.find("keep.txt"), std::string::npos) << seen;
        });
        daemon.reset();
        fs::remove(Trace());
    }
    EXPECT_EQ(failed, 0);
}

// Programs in bin/, libraries in lib/, the build tree out of reach: the
// host program maps portvane and both servers from the copy.
TEST_F(Road, FromTheStagedLayout)
{
    fs::path stage = fs::path(gNamespace.dir()) / "stage";
    fs::remove_all(stage);
    kittest::stageCopy(stage, {"mccctl", "kplctl", "zvplatctl", "usb2exi-simd", "usb2exi-peer"},
                       {"libportvane.so", "libkpl.so", "libzvplat.so", "libquillhost.so", "libechoward.so",
                        "libusb2exisim.so"});
    bin = stage / "bin";
    StartDaemon();
    auto host = Host({"init", "0", "5", "fio-start", "3", "1", root.string(), "tty-start", "4", "await", "3", "30000",
                      "fio-stop", "tty-stop", "exit"},
                     "probe");
    ASSERT_TRUE(Until(*host, "tty-start 1")) << kittest::readText(Err("probe"));
    kittest::expectMappedFrom(host->pid(), stage / "lib",
                              {"libportvane.so", "libkpl.so", "libzvplat.so", "libquillhost.so", "libechoward.so"});
    auto ping = kittest::run(PeerArgv({"ping"}));
    EXPECT_EQ(ping.status, 0) << ping.err;
    EXPECT_TRUE(Until(*host, "MCCExit done"));
    EXPECT_EQ(host->wait(), 0);
    daemon.reset();
    fs::remove(Trace());
    seen.clear();
    Run();
}
