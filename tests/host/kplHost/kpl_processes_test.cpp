// Adapter ownership between processes: kplctl processes and the simulator's
// daemon, with the long time-outs scaled down (ZV_TIMEOUT_SCALE=0.1: the
// 60 s wait for an owner's answer becomes 6 s, probes come 100 ms apart;
// shorter would be tight for checking builds on a loaded machine).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "child.h"
#include "kit_process_support.h"
#include "kit_test_support.h"
#include "zv/win32.h"

static zvtest::PrivateNamespace gNamespace;

namespace {

using Clock = std::chrono::steady_clock;

class Ownership : public ::testing::Test {
protected:
    void SetUp() override {
        simDir = gNamespace.dir() + "/sim";
        // Each test reads the trace of its own daemon only (the daemon
        // appends to the file, and the tests of one run share the folder).
        std::filesystem::remove(gNamespace.dir() + "/trace");
        daemon = kittest::startDaemon(kittest::binPath("usb2exi-simd"), simDir,
            {"--adapters", "0,2", "--trace", gNamespace.dir() + "/trace"});
        ASSERT_TRUE(daemon->ready());
        setenv("ZV_TIMEOUT_SCALE", "0.1", 1);
        unsetenv("ZV_MSGBOX_ANSWERS");
    }
    void TearDown() override { daemon.reset(); }

    // kplctl with the given box answers; its standard error goes to a file.
    std::unique_ptr<zvtest::Child> Start(const std::vector<std::string>& args, const std::string& answers = "",
                                         const std::string& errName = "") {
        kittest::ScopedEnv boxes("ZV_MSGBOX_ANSWERS", answers.empty() ? nullptr : answers.c_str());
        return std::make_unique<zvtest::Child>(kittest::command(kittest::binPath("kplctl"), args),
                                               errName.empty() ? "" : Err(errName));
    }
    // A holder: its watch thread's 5 s wait steps are scaled up (100 s), so
    // none lapses during a test. A request pulsed while the watch thread is
    // between two steps is lost (as the protocol has it); with short steps
    // that gap would come often enough to make a test fail now and then.
    std::unique_ptr<zvtest::Child> StartHolder(const std::vector<std::string>& args,
                                               const std::string& errName = "") {
        kittest::ScopedEnv longSteps("ZV_TIMEOUT_SCALE", "20");
        return Start(args, "", errName);
    }
    std::string Err(const std::string& name) const { return gNamespace.dir() + "/" + name + ".err"; }
    std::string ErrText(const std::string& name) const { return kittest::readText(Err(name)); }
    static int Count(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    std::string simDir;
    std::unique_ptr<usb2exi::sim::SimDaemonProcess> daemon;
};

TEST_F(Ownership, HolderWithoutCallbackGivesTheAdapterUpAndSaysSo) {
    auto a = StartHolder({"init", "0", "hold", "60000"}, "a");
    ASSERT_EQ(a->line(), "init 1");
    ASSERT_EQ(a->line(), "holding");
    kittest::awaitWatch();
    auto b = Start({"init", "0", "owner", "sleep", "3000"}, "IGNORE", "b");
    EXPECT_EQ(b->line(10000), "init 1") << ErrText("b") << "\nA: " << ErrText("a");
    EXPECT_EQ(b->line(), "owner handle=yes path=\\\\.\\USB2EXI0");
    EXPECT_EQ(a->line(), "released");
    EXPECT_EQ(a->wait(), 0);

    // The record as any process of the user sees it: B's pid, program and device.
    auto r = kittest::shell("python3 -c \"import struct,sys; p,m,d=struct.unpack('<I260s260s', "
                            "open(sys.argv[1],'rb').read()); print(p, m.split(b'\\0')[0].decode(), "
                            "d.split(b'\\0')[0].decode())\" '" +
                            gNamespace.dir() + "/map.ZVKPL$DEVINFO'");
    EXPECT_EQ(r.out, std::to_string(b->pid()) + " " + kittest::binPath("kplctl").string() + " \\\\.\\USB2EXI0\n");

    std::string aErr = ErrText("a");
    EXPECT_NE(aErr.find("MessageBox[" + kittest::binPath("kplctl").string() +
                        "|0x10040]: The device has been closed by other application."),
              std::string::npos)
        << aErr;
    std::string bErr = ErrText("b");
    EXPECT_EQ(Count(bErr, "MessageBox["), 1) << bErr;
    EXPECT_NE(bErr.find("MessageBox[Zorvacle KPL Library|0x10042]: The device may be used by the following "
                        "process.\\r\\nPID=" + std::to_string(a->pid()) + "\\r\\nModule=[" +
                        kittest::binPath("kplctl").string() + "]\\r\\n"),
              std::string::npos)
        << bErr;

    // A's exclusive handle closes before B's exclusive open.
    std::string trace = kittest::readText(gNamespace.dir() + "/trace");
    std::vector<std::string> exclusive;
    const std::regex open("h=(\\d+) open exclusive=1 ok");
    for (std::sregex_iterator it(trace.begin(), trace.end(), open), end;
         it != end; ++it) {
        exclusive.push_back((*it)[1]);
    }
    ASSERT_EQ(exclusive.size(), 2u) << trace;
    size_t aClose = trace.find("h=" + exclusive[0] + " close");
    size_t bOpen = trace.find("h=" + exclusive[1] + " open exclusive=1");
    ASSERT_NE(aClose, std::string::npos);
    EXPECT_LT(aClose, bOpen);
}

TEST_F(Ownership, RefusingHolderMakesTheAskerFailAtOnceWithOneBox) {
    auto a = StartHolder({"init2", "0", "refuse", "hold", "60000"});
    ASSERT_EQ(a->line(), "init2 1");
    ASSERT_EQ(a->line(), "holding");
    kittest::awaitWatch();
    // B waits the full 60 s for an answer, so a refusal that did not reach
    // it stands out however slowly the machine starts processes.
    setenv("ZV_TIMEOUT_SCALE", "1", 1);
    auto t0 = Clock::now();
    auto b = Start({"init", "0"}, "IGNORE", "b");
    setenv("ZV_TIMEOUT_SCALE", "0.1", 1);
    EXPECT_EQ(b->line(70000), "init 0");
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(30000)) << "well before the 60 s wait ends";
    EXPECT_EQ(b->wait(), 1) << "a refused init is a failed step";
    EXPECT_EQ(Count(ErrText("b"), "MessageBox["), 1);
    EXPECT_EQ(a->line(), "app event 1");
    a->killNow();
}

TEST_F(Ownership, HolderWhoseCallbackGivesUpIsToldAndTheAskerOpens) {
    auto a = StartHolder({"init2", "0", "give", "hold", "60000"}, "a");
    ASSERT_EQ(a->line(), "init2 1");
    ASSERT_EQ(a->line(), "holding");
    kittest::awaitWatch();
    auto b = Start({"init", "0"}, "IGNORE", "b");
    EXPECT_EQ(b->line(), "init 1");
    EXPECT_EQ(a->line(), "app event 1");
    // A's watch thread tells the application (event 2) after closing the
    // handle, while A's main thread reports the loss of the handle: those
    // two lines come in either order.
    std::vector<std::string> rest{a->line(), a->line()};
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"app event 2", "released"}));
    EXPECT_EQ(Count(ErrText("a"), "MessageBox["), 0) << "the application was asked instead";
}

TEST_F(Ownership, HolderAnsweringReleasedWithoutLettingGoLeavesTheAskerFailingItsProbes) {
    auto a = StartHolder({"init2", "0", "released", "hold", "60000"});
    ASSERT_EQ(a->line(), "init2 1");
    ASSERT_EQ(a->line(), "holding");
    kittest::awaitWatch();
    auto b = Start({"init", "0"}, "IGNORE", "b");
    EXPECT_EQ(b->line(), "init 0");
    EXPECT_EQ(a->line(), "app event 1");
    std::string bErr = ErrText("b");
    EXPECT_EQ(Count(bErr, "MessageBox["), 1) << "no box on the later probes";
    // Four more probes after the answer: five shared opens refused with 32.
    std::string trace = kittest::readText(gNamespace.dir() + "/trace");
    EXPECT_EQ(Count(trace, "open exclusive=0 fail=32"), 5) << trace;
    a->killNow();
}

TEST_F(Ownership, RetryAsksAgainAndAbortGivesUp) {
    auto a = StartHolder({"init", "0", "hold", "60000"});
    ASSERT_EQ(a->line(), "init 1");
    auto b = Start({"init", "0"}, "RETRY,ABORT", "b");
    EXPECT_EQ(b->line(), "init 0");
    EXPECT_EQ(Count(ErrText("b"), "The device may be used by the following process."), 2);
    EXPECT_EQ(a->line(), "holding");
    a->killNow();
}

TEST_F(Ownership, StaleRecordOfAnEndedProcessMakesTheAskerWaitAndFail) {
    // Keep the record alive after its writer ends, as another kpl user would.
    zv::HANDLE keep = zv::CreateFileMappingA(zv::INVALID_HANDLE_VALUE, nullptr, zv::PAGE_READWRITE, 0, 524,
                                            "ZVKPL$DEVINFO");
    ASSERT_NE(keep, nullptr);
    auto a = Start({"init", "0", "exit"});
    ASSERT_EQ(a->line(), "init 1");
    EXPECT_EQ(a->wait(), 0);
    auto third = Start({"raw-hold", "0", "60000"});
    ASSERT_EQ(third->line(), "raw 1");
    auto t0 = Clock::now();
    auto b = Start({"init", "0"}, "IGNORE", "b");
    EXPECT_EQ(b->line(30000), "init 0");
    auto waited = Clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(5900)) << "the whole (scaled) 60 s wait";
    std::string bErr = ErrText("b");
    EXPECT_NE(bErr.find("PID=" + std::to_string(a->pid()) + "\\r\\n"), std::string::npos) << bErr;
    EXPECT_NE(bErr.find("MessageBox[Zorvacle KPL Library|0x10000]: The device may not be closed."),
              std::string::npos)
        << bErr;
    third->killNow();
    zv::CloseHandle(keep);
}

// Same behaviour from both builds; only the checking build writes the
// debugger traces.
TEST_F(Ownership, OnlyTheCheckingBuildTraces) {
    for (const char* program : {"kplctl", "kplctlD"}) {
        std::string log = gNamespace.dir() + "/" + program + ".log";
        auto r = kittest::shell("ZV_DEBUG_OUTPUT='" + log + "' '" + kittest::binPath(program).string() +
                                "' init 0 init 5 exit");
        EXPECT_EQ(r.out, "init 1\ninit 0\nexit\n") << program;
        EXPECT_EQ(r.status, 1) << program << ": the failed init of adapter 5";
        std::string traces = kittest::readText(log);
        if (std::string(program) == "kplctl") {
            EXPECT_EQ(traces, "") << "the optimised build traces nothing";
        } else {
            EXPECT_EQ(traces,
                      "KPLInit : lpPath = \\\\.\\USB2EXI0\n"
                      "InitAllocInfo()\n{\n  CreateFileMapping : success\n}\n"
                      "AllocInfo()\n{\n}\n"
                      "KPLInit : lpPath = \\\\.\\USB2EXI5\n"
                      "GetLastError() != ERROR_SHARING_VIOLATIO\n");
        }
    }
}

TEST_F(Ownership, OtherProcessesSeeTheOwnersPathButNoHandle) {
    auto a = StartHolder({"init", "0", "hold", "60000"});
    ASSERT_EQ(a->line(), "init 1");
    auto b = Start({"owner", "enum"});
    EXPECT_EQ(b->line(), "owner handle=no path=\\\\.\\USB2EXI0");
    EXPECT_EQ(b->line(), "found 0") << "a held adapter is listed";
    EXPECT_EQ(b->line(), "found 2");
    EXPECT_EQ(b->line(60000), "enum 1") << "127 probes";
    a->killNow();
    a->wait();
    b->wait();
    // Every holder of the record has ended: the next one starts from zeros.
    auto c = Start({"owner"});
    EXPECT_EQ(c->line(), "owner none");
}

}  // namespace
