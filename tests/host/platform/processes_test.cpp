// Named events and the named mapping between processes, driven through
// zvplatctl (and zvplat_holdlock, which holds the object table's lock).
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "child.h"
#include "kit_test_support.h"
#include "zv/win32.h"

using namespace zv;

// Built before the tests run. The child programs work in the same namespace: the mapping a child
// creates appears as a file under this object's dir().
static zvtest::PrivateNamespace gNamespace;

namespace {

std::string Ctl() { return kittest::binPath("zvplatctl").string(); }

// Runs zvplatctl to its end and returns the exit status. As the tests below use it, 0 is success
// and 2 a wait that ran out.
int RunCtl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{Ctl()};
    argv.insert(argv.end(), args.begin(), args.end());
    return kittest::run(argv).status;
}

// Opens the event a child made and waits until n processes wait on it.
void AwaitWaiters(const char* name, int n) {
    HANDLE e = nullptr;
    // The child may not have created the event yet, so opening is retried for 5000 tries before
    // the count is polled in the same way.
    for (int i = 0; i < 5000 && !e; ++i) {
        e = OpenEventA(SYNCHRONIZE, FALSE, name);
        if (!e) Sleep(1);
    }
    ASSERT_NE(e, nullptr);
    for (int i = 0; i < 5000 && WaiterCount(e) < n; ++i) Sleep(1);
    EXPECT_EQ(WaiterCount(e), n);
    // An event lives as long as it has an open handle; a handle left open here would keep it alive
    // after the children are gone.
    CloseHandle(e);
}

TEST(Processes, WaiterWakesWithinASecondOfASetElsewhere) {
    zvtest::Child waiter({Ctl(), "event-wait", "wake", "auto", "5000"});
    ASSERT_EQ(waiter.line(), "ready");
    // The waiter count, and not the "ready" line, is taken as proof that the child is in its wait.
    AwaitWaiters("wake", 1);
    // This test's process is the other process: starting a third one to set
    // the event would time the start of a program, not the wake.
    HANDLE e = OpenEventA(EVENT_MODIFY_STATE, FALSE, "wake");
    ASSERT_NE(e, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(SetEvent(e));
    CloseHandle(e);
    EXPECT_EQ(waiter.line(1000), "signaled");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(waiter.wait(), 0);
}

TEST(Processes, PulseWithNoWaiterIsLostButASetIsKept) {
    // Keeps the event in existence between the short runs of zvplatctl. Without a lasting handle
    // the set would vanish together with the process that made it.
    zvtest::Child holder({Ctl(), "event-hold", "lost", "auto", "60000"});
    ASSERT_EQ(holder.line(), "ready");
    EXPECT_EQ(RunCtl({"event-pulse", "lost"}), 0);
    zvtest::Child late({Ctl(), "event-wait", "lost", "auto", "200"});
    EXPECT_EQ(late.line(), "ready");
    EXPECT_EQ(late.line(), "timeout");
    // event-wait ends with 2 on a timeout and with 0 when it was signalled.
    EXPECT_EQ(late.wait(), 2);
    EXPECT_EQ(RunCtl({"event-set", "lost"}), 0);
    zvtest::Child kept({Ctl(), "event-wait", "lost", "auto", "200"});
    EXPECT_EQ(kept.line(), "ready");
    EXPECT_EQ(kept.line(), "signaled");
    EXPECT_EQ(kept.wait(), 0);
}

TEST(Processes, OfTwoWaitersOneSetWakesTheEarlierOnly) {
    zvtest::Child first({Ctl(), "event-wait", "one", "auto", "60000"});
    ASSERT_EQ(first.line(), "ready");
    // The second child is started after the first is counted, which makes `first` the older
    // waiter.
    AwaitWaiters("one", 1);
    zvtest::Child second({Ctl(), "event-wait", "one", "auto", "60000"});
    ASSERT_EQ(second.line(), "ready");
    ASSERT_EQ(RunCtl({"event-waiters", "one", "2", "10000"}), 0) << "as a script waits for them";
    EXPECT_EQ(RunCtl({"event-waiters", "one", "3", "20"}), 2) << "not three";
    EXPECT_EQ(RunCtl({"event-set", "one"}), 0);
    EXPECT_EQ(first.line(), "signaled");
    EXPECT_EQ(first.wait(), 0);
    // The set went to the earlier waiter alone: the later one still waits
    // and the event is clear.
    HANDLE e = OpenEventA(SYNCHRONIZE, FALSE, "one");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(WaiterCount(e), 1);
    // This zero wait would take a leftover signal, so the timeout shows that the set was used up
    // by the first child.
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    CloseHandle(e);
    EXPECT_EQ(RunCtl({"event-set", "one"}), 0);
    EXPECT_EQ(second.line(), "signaled");
    EXPECT_EQ(second.wait(), 0);
}

TEST(Processes, KilledLockHolderDoesNotWedgeTheOthers) {
    zvtest::Child holder({ZVPLAT_HOLDLOCK});
    ASSERT_EQ(holder.line(), "holding");
    holder.killNow();
    // 128 plus the signal number, 9 for SIGKILL, makes 137: the holder died by the signal, still
    // inside its endless sleep with the lock held.
    EXPECT_EQ(holder.wait(), 128 + SIGKILL);
    // Creating, waiting on and setting an event work in new processes after the holder's death, so
    // its lock did not stay taken.
    zvtest::Child waiter({Ctl(), "event-wait", "after", "manual", "60000"});
    ASSERT_EQ(waiter.line(), "ready");
    AwaitWaiters("after", 1);
    EXPECT_EQ(RunCtl({"event-set", "after"}), 0);
    EXPECT_EQ(waiter.line(), "signaled");
    EXPECT_EQ(waiter.wait(), 0);
}

TEST(Processes, KilledWaiterIsNotHandedTheSignal) {
    // Started first, so in plain waiting order the signal would be due to this child.
    zvtest::Child doomed({Ctl(), "event-wait", "handoff", "auto", "10000"});
    ASSERT_EQ(doomed.line(), "ready");
    AwaitWaiters("handoff", 1);
    zvtest::Child live({Ctl(), "event-wait", "handoff", "auto", "60000"});
    ASSERT_EQ(live.line(), "ready");
    AwaitWaiters("handoff", 2);
    doomed.killNow();
    // Waiting for the child makes sure that it is gone before the set is sent; killNow alone does
    // not say when it ends.
    doomed.wait();
    EXPECT_EQ(RunCtl({"event-set", "handoff"}), 0);
    EXPECT_EQ(live.line(), "signaled");
}

TEST(Processes, MappingIsZeroedByItsFirstCreatorAndDiesWithItsLastHolder) {
    // The first holder keeps the mapping until it is killed (its lock goes
    // with the process), so the second surely finds it however slowly it starts.
    zvtest::Child a({Ctl(), "mapping", "REC$INFO", "524", "60000"});
    EXPECT_EQ(a.line(), "created");
    EXPECT_EQ(a.line(), "zero");
    // The fifth argument is how long to hold the mapping: 0 lets this child report and leave,
    // while `a` stays.
    zvtest::Child b({Ctl(), "mapping", "REC$INFO", "524", "0"});
    EXPECT_EQ(b.line(), "existing");
    EXPECT_EQ(b.line(), "nonzero") << "sees what the first wrote";
    EXPECT_EQ(b.wait(), 0);
    a.killNow();
    EXPECT_EQ(a.wait(), 128 + SIGKILL);
    auto file = std::filesystem::path(gNamespace.dir()) / "map.REC$INFO";
    // The file outlives its last holder at full size, so "created" below does not depend on the
    // file being absent.
    EXPECT_EQ(std::filesystem::file_size(file), 524u);
    zvtest::Child c({Ctl(), "mapping", "REC$INFO", "524", "0"});
    EXPECT_EQ(c.line(), "created");
    // The first child had left nonzero bytes, as `b` saw, so the new creator must have cleared the
    // old contents.
    EXPECT_EQ(c.line(), "zero");
    EXPECT_EQ(c.wait(), 0);
    EXPECT_EQ(std::filesystem::file_size(file), 524u);
}

TEST(Processes, NamespaceReachableByOthersIsRefused) {
    std::string open = gNamespace.dir() + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
    // mkdir's mode is reduced by the umask, so chmod makes sure that the directory really is open
    // to others.
    chmod(open.c_str(), 0755);
    auto r = kittest::shell("ZV_PLAT_NS='" + open + "' '" + Ctl() + "' event-wait x auto 10");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("0700"), std::string::npos) << r.err;
    std::string link = gNamespace.dir() + "/link";
    ASSERT_EQ(symlink(gNamespace.dir().c_str(), link.c_str()), 0);
    r = kittest::shell("ZV_PLAT_NS='" + link + "' '" + Ctl() + "' event-wait x auto 10");
    EXPECT_EQ(r.status, 1) << "a symbolic link is not the directory itself";
    struct stat st{};
    std::string fresh = gNamespace.dir() + "/fresh";
    r = kittest::shell("ZV_PLAT_NS='" + fresh + "' '" + Ctl() + "' event-wait x auto 10");
    EXPECT_EQ(r.status, 2) << r.err;   // timed out: worked
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    // A directory that does not exist yet is made by the program itself, with access for its owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
