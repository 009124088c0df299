// portvane across processes: mccctl holding a session over the simulator's
// daemon, kplctl asking for the adapter, the same from a staged copy of the
// programs and libraries, and a kpl without its ordinal-only entries.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "child.h"
#include "kit_process_support.h"
#include "kit_test_support.h"
#include "usb2exi/Peers.h"
#include "usb2exi/TargetPort.h"

namespace fs = std::filesystem;

static zvtest::PrivateNamespace gNamespace;

namespace {

class Session : public ::testing::Test {
protected:
    void SetUp() override
    {
        simDir = gNamespace.dir() + "/sim";
        std::error_code ec;
        fs::remove(Trace(), ec);
        daemon = kittest::startDaemon(kittest::binPath("usb2exi-simd"), simDir,
            {"--adapters", "0", "--auto-init=0", "--trace", Trace()});
        ASSERT_TRUE(daemon->ready());
        setenv("ZV_TIMEOUT_SCALE", "0.1", 1);
        unsetenv("ZV_MSGBOX_ANSWERS");
        unsetenv("ZV_DLL_MAP");
    }
    void TearDown() override { daemon.reset(); }

    std::string Trace() const { return gNamespace.dir() + "/trace"; }
    std::string Err(const std::string& name) const { return gNamespace.dir() + "/" + name + ".err"; }

    // A holder's watch steps are scaled long so none lapses during a test:
    // a request pulsed between two steps would be lost.
    std::unique_ptr<zvtest::Child> StartHolder(const std::string& program, const std::vector<std::string>& args)
    {
        kittest::ScopedEnv longSteps("ZV_TIMEOUT_SCALE", "20");
        return std::make_unique<zvtest::Child>(kittest::command(program, args), Err("holder"));
    }
    // The asker waits for the holder's release with its bound unscaled
    // (60 s): a loaded machine has been seen to take longer than the scaled
    // 6 s to let go, never near a minute, while a holder that never lets go
    // still makes the asker answer "init 0" (AskerLine waits past the bound).
    std::unique_ptr<zvtest::Child> StartAsker(const std::string& program)
    {
        kittest::ScopedEnv boxes("ZV_MSGBOX_ANSWERS", "IGNORE");
        kittest::ScopedEnv fullBound("ZV_TIMEOUT_SCALE", "1");
        return std::make_unique<zvtest::Child>(kittest::command(program, {"init", "0"}), Err("asker"));
    }
    static std::string AskerLine(zvtest::Child& asker) { return asker.line(75000); }

    // The hand-over: the holder's session ends on kpl's watch thread, the
    // asker gets the adapter.
    void HandOver(const std::string& mccctl, const std::string& kplctl)
    {
        auto holder = StartHolder(mccctl, {"init", "0", "5", "open", "2", "1", "hold", "60000"});
        ASSERT_EQ(holder->line(), "MCCInit=1 lastError=0") << kittest::readText(Err("holder"));
        ASSERT_EQ(holder->line(), "open 1");
        ASSERT_EQ(holder->line(), "holding");
        kittest::awaitWatch();
        auto asker = StartAsker(kplctl);
        EXPECT_EQ(AskerLine(*asker), "init 1") << kittest::readText(Err("asker"));
        EXPECT_EQ(holder->line(), "SYSEVENT 6");
        EXPECT_EQ(holder->line(), "MCCExit done");
        EXPECT_EQ(holder->wait(), 0);
        // The holder's channel was closed while its handle was still open,
        // and its handle was closed before the asker's exclusive open.
        std::string trace = kittest::readText(Trace());
        std::smatch first;
        ASSERT_TRUE(std::regex_search(trace, first, std::regex("h=(\\d+) open exclusive=1 ok")));
        std::string h = first[1];
        size_t close = trace.find("h=" + h + " close");
        size_t channelClose = trace.find("h=" + h + " vendor req=0x16 value=0x0000 index=0x0204 len=1 mcc=close ch=2");
        ASSERT_NE(close, std::string::npos) << trace;
        ASSERT_NE(channelClose, std::string::npos) << trace;
        EXPECT_LT(channelClose, close) << trace;
        size_t second = trace.find("open exclusive=1 ok", close);
        EXPECT_NE(second, std::string::npos) << trace;
    }

    std::string simDir;
    std::unique_ptr<usb2exi::sim::SimDaemonProcess> daemon;
};

TEST_F(Session, AnotherProcessTakesTheAdapterAndTheSessionEndsOnTheWatchThread)
{
    HandOver(kittest::binPath("mccctl").string(), kittest::binPath("kplctl").string());
}

// Programs in bin/, libraries in lib/, and no way back to the build tree:
// every library the holder maps comes from the copy.
TEST_F(Session, StagedLayoutFindsItsOwnLibraries)
{
    fs::path stage = gNamespace.dir() + "/stage";
    const std::vector<std::string> libraries{"libportvane.so", "libkpl.so", "libzvplat.so"};
    kittest::stageCopy(stage, {"mccctl", "kplctl"}, libraries);
    for (const char* file : {"mccctl", "kplctl", "libportvane.so", "libkpl.so"}) {
        auto r = kittest::shell("readelf -d '" + kittest::binPath(file).string() + "' | grep RUNPATH");
        EXPECT_EQ(r.out.find(KIT_BIN_DIR), std::string::npos) << file << ": " << r.out;
        EXPECT_NE(r.out.find("$ORIGIN"), std::string::npos) << file << ": " << r.out;
    }

    auto holder = StartHolder((stage / "bin" / "mccctl").string(), {"init", "0", "5", "hold", "60000"});
    ASSERT_EQ(holder->line(), "MCCInit=1 lastError=0") << kittest::readText(Err("holder"));
    ASSERT_EQ(holder->line(), "holding");
    kittest::expectMappedFrom(holder->pid(), stage / "lib", libraries);
    kittest::awaitWatch();
    auto asker = StartAsker((stage / "bin" / "kplctl").string());
    EXPECT_EQ(AskerLine(*asker), "init 1") << kittest::readText(Err("asker"));
    EXPECT_EQ(holder->line(), "SYSEVENT 6");
    EXPECT_EQ(holder->line(), "MCCExit done");
}

// A kpl whose ordinal 13 is missing: portvane binds none of 12-14 and its
// MCCInit fails before anything is opened.
TEST_F(Session, KplWithoutItsOrdinalOnlyEntriesOpensNothing)
{
    setenv("ZV_DLL_MAP", ("kpl.dll=" + std::string(KIT_TESTS_DIR) + "/libkplstub.so").c_str(), 1);
    auto r = kittest::run({kittest::binPath("mccctl").string(), "init", "0", "1", "exit"});
    unsetenv("ZV_DLL_MAP");
    EXPECT_EQ(r.out, "MCCInit=0 lastError=4\nMCCExit done\n") << r.err;
    EXPECT_EQ(r.status, 1) << "a failed MCCInit is a failed step";
    std::string trace = kittest::readText(Trace());
    EXPECT_EQ(trace.find(" open "), std::string::npos) << trace;
}

// The answer a box of another style would give is not taken: kpl's
// Abort/Retry/Ignore box told YES acts as Abort and the holder keeps the
// adapter.
TEST_F(Session, AnswerThatIsNoButtonOfTheBoxDoesNotTakeTheAdapter)
{
    auto holder = StartHolder(kittest::binPath("mccctl").string(), {"init", "0", "5", "hold", "60000"});
    ASSERT_EQ(holder->line(), "MCCInit=1 lastError=0");
    ASSERT_EQ(holder->line(), "holding");
    setenv("ZV_MSGBOX_ANSWERS", "YES", 1);
    auto r = kittest::run({kittest::binPath("kplctl").string(), "init", "0"});
    unsetenv("ZV_MSGBOX_ANSWERS");
    EXPECT_EQ(r.out, "init 0\n") << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is not a button"), std::string::npos) << r.err;
    holder->killNow();
}

// mccctl's async-wait is a step that fails when the transfer it waited for
// did not end done: an asynchronous read of a channel nobody opened starts
// (read 1) and ends on its thread with status 18, and no byte of the buffer
// printed was read. A write into an open channel ends done and the step
// passes.
TEST_F(Session, AsyncWaitForATransferThatFailedIsAFailedStep)
{
    struct Case {
        std::vector<std::string> steps;
        std::string out;
        int status;
    } cases[] = {
        {{"read", "3", "0", "4", "async", "async-wait", "10000", "lasterror"},
         "read 1\nasync-wait 1 00000000\nlastError 18\n", 1},
        {{"open", "3", "1", "write", "3", "0", "11223344", "async", "async-wait", "10000", "lasterror"},
         "open 1\nwrite 1\nasync-wait 1 11223344\nlastError 0\n", 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> command{kittest::binPath("mccctl").string(), "init", "0", "5"};
        command.insert(command.end(), c.steps.begin(), c.steps.end());
        command.push_back("exit");
        auto r = kittest::run(command);
        // The results of the calls, without the channel callback's lines.
        std::string results;
        std::istringstream lines(r.out);
        for (std::string l; std::getline(lines, l);)
            if (l.rfind("CH ", 0) != 0) results += l + "\n";
        EXPECT_EQ(results, "MCCInit=1 lastError=0\n" + c.out + "MCCExit done\n") << r.err;
        EXPECT_EQ(r.status, c.status) << results;
    }
}

// A 2.5 MiB stream from mccctl to the target across the daemon: pieces of
// 1 MiB (the socket frame holds one), the bytes the target takes equal the
// host's.
TEST_F(Session, LongStreamOverTheDaemon)
{
    auto remote = usb2exi::sim::RemoteTarget::Connect(simDir, 0);
    ASSERT_TRUE(remote);
    usb2exi::sim::TargetChannel channel(*remote, 3, 1);
    auto host = std::make_unique<zvtest::Child>(
        std::vector<std::string>{kittest::binPath("mccctl").string(), "init", "0", "5", "open", "3", "1", "await-state",
                                 "3", "2", "20000", "close", "3", "stream-open", "3", "1", "stream-write", "3", "320",
                                 "7", "stream-close", "3", "await-state", "3", "1", "20000", "open", "3", "1", "await-state",
                                 "3", "2", "20000", "exit"},
        Err("host"));
    ASSERT_EQ(host->line(), "MCCInit=1 lastError=0") << kittest::readText(Err("host"));
    ASSERT_EQ(host->line(), "open 1");
    ASSERT_TRUE(channel.Connect(20000));
    std::vector<uint8_t> got;
    // The stream ends with both normal sides open again (state 3). The host
    // stays until the target has seen that and closed: an exit right after
    // its open could take the state back to 1 before the target looks.
    EXPECT_TRUE(channel.ReceiveStream(got, 20000));
    EXPECT_EQ(remote->Close(3), 0);
    // The results of the calls, without the channel callback's lines.
    auto next = [&] {
        std::string l = host->line();
        while (l.rfind("CH ", 0) == 0) l = host->line();
        return l;
    };
    EXPECT_EQ(next(), "await-state 1");
    EXPECT_EQ(next(), "close 1");
    EXPECT_EQ(next(), "stream-open 1");
    EXPECT_EQ(next(), "stream-write 1");
    ASSERT_EQ(got.size(), 2621440u);
    bool same = true;
    for (size_t i = 0; i < got.size() && same; ++i) same = got[i] == uint8_t(7 + i);
    EXPECT_TRUE(same);
    EXPECT_EQ(host->wait(), 0);
    std::string trace = kittest::readText(Trace());
    std::vector<std::string> pieces;
    const std::regex piece("write stream ch=3 size=(\\d+)");
    for (std::sregex_iterator it(trace.begin(), trace.end(), piece), end; it != end; ++it) pieces.push_back((*it)[1]);
    EXPECT_EQ(pieces, (std::vector<std::string>{"1048576", "1048576", "524288"}));
    EXPECT_NE(trace.find("vendor req=0x19 value=0x0300 index=0x0140"), std::string::npos);
}

}  // namespace
