// quillhost across processes: the simulator's daemon, mccctl holding the
// session and running the server (loaded by its file name), usb2exi-peer as
// the target program.
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "fio_test_bytes.h"
#include "kit_process_support.h"
#include "kit_test_support.h"

namespace fs = std::filesystem;

// Shared by the tests in this program: the simulator's directory and the work directory both lie
// under its directory, so what one test leaves there is visible to the next until SetUp clears it.
static zvtest::PrivateNamespace gNamespace;

namespace {

using fiotest::Request;

// Gives each test its own daemon and an empty root. A test starts the host first, reads its lines
// up to READY, and only then runs the peer, which needs a server to answer it.
class QuillhostProcesses : public ::testing::Test {
protected:
    void SetUp() override
    {
        simDir = gNamespace.dir() + "/sim";
        work = fs::path(gNamespace.dir()) / "work";
        root = work / "R";
        // The namespace directory outlives a single test, so old files go first; a leftover
        // out.bin or read file could otherwise satisfy a later comparison.
        fs::remove_all(work);
        fs::create_directories(root);
        daemon = kittest::startDaemon(kittest::binPath("usb2exi-simd"), simDir, {"--adapters", "0", "--auto-init=0"});
        ASSERT_TRUE(daemon->ready());
    }
    void TearDown() override { daemon.reset(); }

    // The host program: a session, the server on a channel, until the target
    // pings (system event 3); then the server stops and the session ends.
    // The peer processes leave their side of the channel open when they end:
    // each run takes its own channel.
    std::unique_ptr<zvtest::Child> StartHost(int channel, int blocks, const std::vector<std::string>& wrapper = {})
    {
        // The wrapper goes in front, so the whole mccctl command becomes its arguments; with an
        // empty wrapper mccctl is run directly.
        std::vector<std::string> argv = wrapper;
        // The steps are carried out in order, so fio-stop and exit come only after the await. A
        // peer run has to finish with "ping", or the host sits in the await.
        auto host = kittest::command(kittest::binPath("mccctl"),
                                     {"init", "0", "5", "fio-start", std::to_string(channel), std::to_string(blocks),
                                      root.string(), "await", "3", "60000", "fio-stop", "exit"});
        argv.insert(argv.end(), host.begin(), host.end());
        return std::make_unique<zvtest::Child>(argv, (work / "host.err").string());
    }

    // Returns once the peer has ended, with its status and output, so replies are checked after
    // the whole exchange and not between steps.
    kittest::RunResult Peer(const std::vector<std::string>& steps)
    {
        return kittest::run(kittest::peerCommand(kittest::binPath("usb2exi-peer"), simDir, steps));
    }

    std::string simDir;
    fs::path work, root;
    std::unique_ptr<usb2exi::sim::SimDaemonProcess> daemon;
};

} // namespace

TEST_F(QuillhostProcesses, ReadsAndWritesEqualTheHostFiles)
{
    // Five bytes more than the largest read below, so no read reaches the end of the file.
    std::vector<uint8_t> data(3 * 1024 * 1024 + 5);
    std::mt19937 rng(11);
    for (auto& b : data) b = uint8_t(rng());
    kittest::writeFile(root / "big.bin", data);
    // 300000 is 36 * 8192 + 5088, so the upload ends in a partly filled window with one block and
    // with two.
    std::vector<uint8_t> upload(300000);
    for (auto& b : upload) b = uint8_t(rng());
    kittest::writeFile(work / "upload.bin", upload);

    for (int blocks : {1, 2}) {
        SCOPED_TRACE(blocks);
        // Without this the second pass could compare equal against the file written by the first.
        fs::remove(root / "out.bin");
        const std::string ch = std::to_string(2 + blocks);
        auto host = StartHost(2 + blocks, blocks);
        ASSERT_EQ(host->line(), "MCCInit=1 lastError=0") << kittest::readText(work / "host.err");
        ASSERT_EQ(host->line(), "Start FIO server.READY.");
        ASSERT_EQ(host->line(), "fio-start 1");
        const uint32_t window = uint32_t(blocks) * 8192;
        // The sizes sit on both sides of the window's edge: with one block 8191, 8192, 8193 and
        // 16384, with two 16383, 16384, 16385 and 32768.
        const uint32_t sizes[] = {0, 1, 100, window - 1, window, window + 1, 2 * window, 300000, 3 * 1024 * 1024};
        std::vector<std::string> steps{"fio-connect", ch, std::to_string(blocks), "fio-presence", ch,
                                       "fio", ch, "0", Request({0x1}, "big.bin")};
        for (uint32_t n : sizes) {
            // Seeks descriptor 1 back to offset 0, since each read is compared with the start of
            // big.bin and would otherwise go on where the last one ended.
            steps.insert(steps.end(), {"fio", ch, "8", Request({1, 0, 0})});
            steps.insert(steps.end(), {"fio-read", ch, "1", std::to_string(n), (work / ("read" + std::to_string(n))).string()});
        }
        // big.bin is still open as descriptor 1, so out.bin becomes descriptor 2, which the write
        // and the close below use.
        steps.insert(steps.end(), {"fio", ch, "0", Request({0x2 | 0x200}, "out.bin")});
        steps.insert(steps.end(), {"fio-write", ch, "2", (work / "upload.bin").string()});
        // The close comes before the ping, because the ping lets the host stop the server and end.
        steps.insert(steps.end(), {"fio", ch, "2", Request({2}), "ping"});
        auto peer = Peer(steps);
        ASSERT_EQ(peer.status, 0) << peer.out << peer.err;
        // Every reply: OPEN gives descriptor 1, each READ error 0 and n.
        std::vector<std::string> lines = kittest::lines(peer.out);
        EXPECT_EQ(lines.at(2).rfind("reply size=40 type=1 seq=1 payload=0000000000000001", 0), 0u) << lines.at(2);
        for (size_t i = 0; i < std::size(sizes); ++i) {
            std::string expect = Request({0, sizes[i]});
            EXPECT_NE(lines.at(4 + 2 * i).find("type=5 seq=" + std::to_string(3 + 2 * i) + " payload=" + expect),
                      std::string::npos)
                << lines.at(4 + 2 * i);
            auto got = kittest::readFile(work / ("read" + std::to_string(sizes[i])));
            // Must hold before the comparison below, which takes its length from got alone.
            ASSERT_EQ(got.size(), sizes[i]);
            EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << sizes[i];
        }
        auto cmp = kittest::shell("cmp " + (work / "upload.bin").string() + " " + (root / "out.bin").string());
        EXPECT_EQ(cmp.status, 0) << cmp.out;
        // The host's lines, then the stop.
        std::string all;
        // An empty line ends the loop as well, so a host that stops early leads to failed
        // expectations with the collected text.
        for (std::string l; !(l = host->line()).empty() && l != "MCCExit done";) all += l + "\n";
        EXPECT_NE(all.find("OPEN. Flag:00000001 Str:big.bin\n"), std::string::npos) << all;
        EXPECT_NE(all.find("::: READR.(Result:0,Size:3145728).\n"), std::string::npos) << all;
        // One unbroken string, so it checks the order too: the event, the end of the await, then
        // the halt.
        EXPECT_NE(all.find("SYSEVENT 3\nawait 1\nHalt FIO server.\nHalt FIO server.DONE\nfio-stop\n"), std::string::npos)
            << all;
        EXPECT_EQ(host->wait(), 0);
    }
}

// Every name the target sends is opened relative to the root's descriptor:
// no chdir, no path of the target's outside the root.
TEST_F(QuillhostProcesses, NoChdirAndNoOpenOutsideTheRoot)
{
    KIT_REQUIRE_PROGRAM("strace");
    fs::create_directories(root / "sub");
    kittest::writeText(root / "sub" / "a.bin", "inside");
    // The link's name lies inside the root but it leads outside, so looking at the name's text
    // alone would not reveal it.
    fs::create_symlink("/etc/passwd", root / "evil");
    const std::string trace = (work / "strace.txt").string();
    std::string strace = kittest::shell("command -v strace").out;
    // Strips the newline of the shell's output, which would otherwise be part of the program's
    // path. If nothing else was printed, npos + 1 is 0 and the string becomes empty.
    strace.erase(strace.find_last_not_of("\n") + 1);
    // With -f the server's threads are traced too, and -o keeps the trace apart from the host's
    // standard error.
    auto host = StartHost(3, 1, {strace, "-f", "-e", "trace=chdir,open,openat,openat2", "-o", trace});
    std::string first = host->line(30000);
    if (first.empty()) GTEST_SKIP() << "strace cannot trace here: " << kittest::readText(work / "host.err");
    ASSERT_EQ(first, "MCCInit=1 lastError=0");
    ASSERT_EQ(host->line(), "Start FIO server.READY.");
    // The reply words are not looked at; the trace and the files left in the root decide.
    auto peer = Peer({"fio-connect", "3", "1",
                      "fio", "3", "0", Request({0x1}, "sub\\a.bin"),
                      "fio", "3", "0", Request({0x1}, "..\\..\\etc\\passwd"),
                      "fio", "3", "0", Request({0x2 | 0x200}, "evil"),
                      "fio", "3", "16", Request({}, "*"),
                      "fio", "3", "20", Request({}, "sub\\"),
                      "fio", "3", "0", Request({0x3 | 0x200}, "sub\\new.bin"),
                      "ping"});
    ASSERT_EQ(peer.status, 0) << peer.out << peer.err;
    while (!host->line().empty()) {
    }
    // The trace is read only after the host has ended, so that it is complete.
    host->wait();
    std::string text = kittest::readText(trace);
    EXPECT_EQ(text.find("chdir("), std::string::npos);
    std::smatch m;
    // Finds the call that opened the root itself and captures its result, the descriptor that each
    // openat2 found below must start from.
    ASSERT_TRUE(std::regex_search(text, m, std::regex("openat\\(AT_FDCWD, \"" + root.string() + "\", [^)]*O_PATH[^)]*\\) = (\\d+)")))
        << text;
    std::string rootFd = m[1];
    size_t resolved = 0;
    const std::regex resolve("openat2\\((\\d+), \"([^\"]*)\"");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), resolve); it != std::sregex_iterator(); ++it) {
        EXPECT_EQ((*it)[1], rootFd) << (*it)[0];
        ++resolved;
    }
    // Six requests above carry a name. Without this count the loop would also pass on a trace with
    // no openat2 at all.
    EXPECT_GT(resolved, 5u);
    // Target names never reach an open through any other path.
    const std::regex plainOpen("(open|openat)\\([^\\n]*");
    for (const char* name : {"a.bin", "evil", "new.bin"}) {
        for (auto it = std::sregex_iterator(text.begin(), text.end(), plainOpen); it != std::sregex_iterator(); ++it)
            EXPECT_EQ((*it)[0].str().find(name), std::string::npos) << (*it)[0];
    }
    EXPECT_EQ(kittest::readText(root / "sub" / "a.bin"), "inside");
    // The target sent "sub\new.bin", so the backslash was taken as a separator and the file was
    // made below sub.
    EXPECT_TRUE(fs::exists(root / "sub" / "new.bin"));
}

// A host program that ends with the server still running (with and without
// MCCExit first) ends normally: the server stops as the library goes.
TEST_F(QuillhostProcesses, ProgramEndsWithTheServerRunning)
{
    int channel = 6;
    for (bool exitFirst : {false, true}) {
        // There is neither await nor fio-stop among the steps, so mccctl runs straight through to
        // its end while the server is up.
        std::vector<std::string> argv{kittest::binPath("mccctl").string(), "init", "0", "5", "fio-start",
                                      std::to_string(channel++), "1", root.string()};
        if (exitFirst) argv.push_back("exit");
        auto r = kittest::run(argv);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("fio-start 1\n"), std::string::npos) << r.out;
    }
}
