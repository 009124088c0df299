// The files the simulator's programs write: the daemon's trace file, which
// must never become someone else's file swapped in while it is opened, and
// the file a peer's READ fills, which stays as it was when no reply of its
// own came. Each order is forced at a named call, never by a pause.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "held_run.h"
#include "kit_test_support.h"
#include "sim_test_util.h"
#include "daemon_folder.h"
#include "usb2exi/SimDaemonProcess.h"

using namespace usb2exi;
using namespace usb2exi::sim;
using namespace simtest;
namespace fs = std::filesystem;

namespace {

using DaemonFiles = DaemonFolderTest;

// The trace file's name is a second link of a file only its owner may read
// (a log of root's, say) when the daemon opens it, and the link is removed
// again before the daemon looks at what it opened, so the file then has one
// link. The daemon must see that the name no longer leads to it: at its
// first check it refuses the file (status 1, one line); at an adapter's
// open it traces nothing. Either way nothing is appended to that file.
TEST_F(DaemonFiles, ATraceFileSwappedForAnotherFileWhileItIsOpenedIsRefused)
{
    const std::string simd = kittest::binPath("usb2exi-simd").string();
    fs::create_directories(dir / "kept");
    const fs::path victim = dir / "kept" / "only-root.log";
    kittest::writeText(victim, "not the daemon's\n");
    ::chmod(victim.c_str(), 0600);
    const fs::path trace = dir / "trace.txt";

    {
        SCOPED_TRACE("at the daemon's check");
        fs::create_hard_link(victim, trace);
        kittest::HeldRun daemon({simd, "--dir", sockDir, "--trace", trace.string()}, dir,
                                "hold=openat/trace.txt#1;report=listen");
        ASSERT_EQ(daemon.nextCall(), "openat trace.txt");
        fs::remove(trace);
        daemon.resume();
        if (daemon.nextCall() == "listen") {
            ADD_FAILURE() << "the daemon took the file";
            daemon.signal(SIGTERM);
        }
        EXPECT_EQ(daemon.wait(), 1);
        EXPECT_EQ(daemon.output(), "usb2exi-simd: --trace " + trace.string() + ": changed while it was opened\n");
        EXPECT_EQ(kittest::readText(victim), "not the daemon's\n");
    }
    {
        SCOPED_TRACE("at the adapter's open");
        fs::remove(trace);
        kittest::HeldRun daemon({simd, "--dir", sockDir, "--trace", trace.string()}, dir,
                                "hold=openat/trace.txt#1;hold=openat/trace.txt#2;report=listen");
        // The daemon's check makes a new file; the adapter opens the name again.
        ASSERT_EQ(daemon.nextCall(), "openat trace.txt");
        fs::remove(trace);
        fs::create_hard_link(victim, trace);
        daemon.resume();
        ASSERT_EQ(daemon.nextCall(), "openat trace.txt");
        fs::remove(trace);
        daemon.resume();
        ASSERT_EQ(daemon.nextCall(), "listen") << daemon.output();
        // A client's open is a line of the trace, wherever the trace goes.
        zv::HANDLE h = OpenAdapter(0, false);
        EXPECT_TRUE(zv::IsValidHandleValue(h));
        zv::CloseHandle(h);
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.wait(), 0) << daemon.output();
        EXPECT_EQ(kittest::readText(victim), "not the daemon's\n");
        EXPECT_FALSE(fs::exists(trace));
    }
}

// A READ that gets no reply (no host serves the channel) leaves FILE as
// it was: the peer writes FILE only from a reply of its own.
TEST_F(DaemonFiles, AReadWithoutAReplyLeavesItsFileAsItWas)
{
    SimDaemonProcess daemon(kittest::binPath("usb2exi-simd").string(), sockDir, {});
    ASSERT_TRUE(daemon.ready());
    const fs::path file = dir / "read.out";
    kittest::writeText(file, "earlier bytes\n");
    auto r = kittest::run({kittest::binPath("usb2exi-peer").string(), "--dir", sockDir, "--timeout", "300", "fio-open",
                           "3", "1", "fio-read", "3", "1", "16", file.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "usb2exi-peer: fio-read: no reply\n");
    EXPECT_EQ(kittest::readText(file), "earlier bytes\n");
    EXPECT_EQ(kittest::lines(r.out), std::vector<std::string>{"fio opened ch=3"});
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"read.out"});
}

} // namespace
