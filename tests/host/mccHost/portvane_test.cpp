// portvane's session, exports and event thread in process, against the
// simulated adapter installed as adapter 0 (kpl opens it, portvane borrows
// the handle).
#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <future>

#include "call_hold.h"
#include "child.h"
#include "kit_test_support.h"
#include "mcc_fixture.h"
#include "portvane/portvane.h"
#include "usb2exi/MccFirmware.h"
#include "usb2exi/Usb2ExiDriver.h"
#include "zv/modules.h"
#include "zv/timeouts.h"

using namespace usb2exi;
using namespace usb2exi::sim;
using Clock = std::chrono::steady_clock;

static zvtest::PrivateNamespace gNamespace;

// Holds a thread of the library in one vendor request (request, and for an
// MCC command its command; -1 any), before the driver call: the program's
// own definition of the platform's DeviceIoControl, passed on to the
// library's.
static CallHold gRequestHold;
static std::atomic<int> gHeldRequest{-1};
static std::atomic<int> gHeldCommand{-1};
// Holds a thread of the library in its driver write (a block transfer's
// data, after its address call) when set.
static CallHold gWriteHold;
static std::atomic<bool> gHoldWrites{false};
// Holds the event thread in its next status read when set.
static CallHold gStatusHold;
static std::atomic<bool> gHoldStatus{false};

namespace zv {
BOOL DeviceIoControl(HANDLE device, DWORD code, const void* in, DWORD inBytes, void* out, DWORD outBytes,
                     DWORD* returned, void* overlapped)
{
    if (code == usb2exi::IOCTL_USB2EXI_VENDOR_REQUEST && in && inBytes == sizeof(usb2exi::VendorRequestRecord)) {
        usb2exi::VendorRequestRecord r;
        std::memcpy(&r, in, sizeof r);
        if (int(r.request.get()) == gHeldRequest &&
            (gHeldCommand < 0 || usb2exi::MccCommandOf(r.index.get()) == gHeldCommand))
            gRequestHold.Pass();
    }
    if (code == usb2exi::IOCTL_USB2EXI_READ_STATUS && gHoldStatus) gStatusHold.Pass();
    return RealCall(&zv::DeviceIoControl, "_ZN2zv15DeviceIoControlEPvjPKvjS0_jPjS0_")(
        device, code, in, inBytes, out, outBytes, returned, overlapped);
}
BOOL WriteFile(HANDLE device, const void* buffer, DWORD bytes, DWORD* written, void* overlapped)
{
    if (gHoldWrites) gWriteHold.Pass();
    return RealCall(&zv::WriteFile, "_ZN2zv9WriteFileEPvPKvjPjS0_")(device, buffer, bytes, written, overlapped);
}
}  // namespace zv

namespace {

constexpr uint32_t kPeekBase = 0x3E5C7;

// What the callbacks saw, in order.
struct Seen {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::thread::id> threads;
    void Add(const std::string& line)
    {
        std::lock_guard<std::mutex> g(mutex);
        lines.push_back(line);
        threads.push_back(std::this_thread::get_id());
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> g(mutex);
        return lines;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(mutex);
        lines.clear();
        threads.clear();
    }
} gSeen;

void SysCallback(int e) { gSeen.Add("SYS " + std::to_string(e)); }
void SysCallback2(int e) { gSeen.Add("SYS2 " + std::to_string(e)); }
void ChannelCallback(int ch, int ev, int v)
{
    char text[64];
    std::snprintf(text, sizeof text, "CH %d 0x%X 0x%X", ch, unsigned(ev), unsigned(v));
    gSeen.Add(text);
}

int ThreadCount()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Waits until the callbacks have seen `count` lines (bounded).
std::vector<std::string> AwaitLines(size_t count, int ms = 5000)
{
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (gSeen.Lines().size() < count && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return gSeen.Lines();
}

class Portvane : public AdapterFixture {
protected:
    void SetUp() override
    {
        AdapterFixture::SetUp();
        gSeen.Clear();
    }
    void TearDown() override
    {
        gHeldRequest = -1;
        gHeldCommand = -1;
        gRequestHold.Release();
        gHoldWrites = false;
        gWriteHold.Release();
        MCCExit();
        AdapterFixture::TearDown();
    }
    // A session with the target initialised.
    void Start()
    {
        adapter->SetAutoInit(0);
        ASSERT_EQ(MCCInit(0, 5, SysCallback), 1);
        adapter->ClearTrace();
    }
    // Host and target both open on the channel; events of the opening drained.
    void Connect(int channel)
    {
        ASSERT_EQ(MCCOpen(channel, 1, ChannelCallback), 1);
        ASSERT_EQ(target.Open(channel, 1), 0);
        AwaitLines(1);
        while (target.WaitEvent({}, 0)) {
        }
        gSeen.Clear();
        adapter->ClearTrace();
    }
};

// MCCInit's wait polls the status without pause and the simulator keeps
// every call in its trace: long waits run with the trace emptied meanwhile.
class TraceDrain {
public:
    explicit TraceDrain(std::shared_ptr<AdapterSim> sim)
        : thread_([this, sim] {
              while (!stop_) {
                  sim->ClearTrace();
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          })
    {
    }
    ~TraceDrain()
    {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(Portvane, SilentTargetTimesOutAfterOneToThreeSeconds)
{
    auto t0 = Clock::now();
    {
        TraceDrain drain(adapter);
        EXPECT_EQ(MCCInit(0, 1, SysCallback), 0);
    }
    auto took = Clock::now() - t0;
    EXPECT_EQ(MCCGetLastError(), 2);
    EXPECT_GE(took, std::chrono::seconds(1));
    EXPECT_LE(took, std::chrono::seconds(3));
    EXPECT_EQ(adapter->OpenHandles(), 0) << "the failed session's object closed the handle";
    EXPECT_NE(Debug().find(" MCCInit : timeout.\n MCCInit failure.\n"), std::string::npos);
    // No session is left.
    MCCExit();
    EXPECT_EQ(MCCGetLastError(), 1);
}

TEST_F(Portvane, TargetThatInitialisesGivesASession)
{
    adapter->SetAutoInit(20);
    EXPECT_EQ(MCCInit(0, 1, SysCallback), 1);
    EXPECT_EQ(MCCGetLastError(), 0);
    // The handshake, in order: host state 1, clear 0x1B, system
    // notification 1, init command.
    std::vector<std::string> steps;
    for (auto& t : HostTrace()) {
        if (t.request == kReqHostState) steps.push_back("state " + std::to_string(t.value));
        if (t.mccCommand == kMccClearStatus) steps.push_back("clear " + std::to_string(t.index >> 8));
        if (t.request == kReqSystemNotify) steps.push_back("sysnotify " + std::to_string(t.value));
        if (t.mccCommand == kMccInit) steps.push_back("init");
    }
    ASSERT_GE(steps.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 4),
              (std::vector<std::string>{"state 1", "clear 27", "sysnotify 1", "init"}));
    // A second MCCInit keeps the first callback and sends nothing.
    adapter->ClearTrace();
    EXPECT_EQ(MCCInit(0, 1, SysCallback2), 1);
    for (auto& t : HostTrace()) EXPECT_EQ(t.request, -1) << "only the event thread's status reads: " << t.text;
    target.Ping();
    auto lines = AwaitLines(1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "SYS 3");
}

TEST_F(Portvane, DeferredInitReportsInitialisedOnceAndASecondInitStartsNoThread)
{
    int before = ThreadCount();
    auto t0 = Clock::now();
    EXPECT_EQ(MCCInit(0, 0, SysCallback), 1);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
    int withThread = ThreadCount();
    EXPECT_GT(withThread, before);
    // Again before the target is ready: a new object, the same thread.
    ClearDebug();
    EXPECT_EQ(MCCInit(0, 0, SysCallback), 1);
    std::string d = Debug();
    EXPECT_NE(d.find("CUsbMcc::~CUsbMcc()"), std::string::npos);
    EXPECT_NE(d.find("CUsbMcc::CUsbMcc()"), std::string::npos);
    EXPECT_NE(d.find("  Suspend thread.\n"), std::string::npos);
    EXPECT_NE(d.find("  Resume thread.\n"), std::string::npos);
    EXPECT_EQ(d.find(": beginthread"), std::string::npos);
    EXPECT_EQ(ThreadCount(), withThread);
    EXPECT_EQ(adapter->OpenHandles(), 1);

    target.Init();
    auto lines = AwaitLines(1);
    // Many ticks with bit 24 still set: each reads the status once.
    auto statusReads = [&] {
        size_t n = 0;
        for (auto& t : HostTrace()) n += t.kind == TraceEntry::Ioctl && t.code == IOCTL_USB2EXI_READ_STATUS;
        return n;
    };
    adapter->ClearTrace();
    for (auto end = Clock::now() + std::chrono::seconds(5); statusReads() < 50 && Clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(statusReads(), 50u);
    EXPECT_EQ(gSeen.Lines(), (std::vector<std::string>{"SYS 2"}));
    EXPECT_NE(adapter->PeekStatus() & kStatusTargetInit, 0u);
}

TEST_F(Portvane, OneStatusWordGivesTheSystemEventsInOrderThenTheChannelEvent)
{
    ASSERT_EQ(MCCInit(0, 0, SysCallback), 1);
    ASSERT_EQ(MCCOpen(3, 1, ChannelCallback), 1);
    ASSERT_EQ(target.Open(3, 1), 0);
    AwaitLines(1);   // CONNECTED
    gSeen.Clear();
    // Queue a user notification, then give the event thread one status
    // word with bits 31, 24, 27, 28 and 29.
    // The event thread is held in a status read while the notification
    // is made visible and the word is queued, so the word it reads next is
    // the injected one, not the one the notification alone would give.
    adapter->DelayHostEvents(60000);
    ASSERT_TRUE(target.Notify(3, 0x000123, true));
    gStatusHold.Arm();
    gHoldStatus = true;
    ASSERT_TRUE(gStatusHold.AwaitHeld(5000));
    gHoldStatus = false;
    Fault word;
    word.op = FaultOp::Status;
    word.statusWord = 0xB9000000u;
    adapter->InjectFault(word);
    adapter->DelayHostEvents(0);
    gStatusHold.Release();
    auto lines = AwaitLines(5);
    EXPECT_EQ(lines, (std::vector<std::string>{"SYS 1", "SYS 2", "SYS 3", "SYS 4", "CH 3 0x100 0x123"}));
    // The ping of bit 27 is answered with system notification 4.
    auto answer = target.WaitEvent({TargetEvent::System, -1, 0xFFFFFF, 4}, 2000);
    EXPECT_TRUE(answer.has_value());
}

TEST_F(Portvane, EventWordSplitsIntoGroupChannelAndCode)
{
    Start();
    Connect(3);
    // 0x13F00000: group 1 (user notification), channel 3, code 0xF00000.
    ASSERT_TRUE(target.Notify(3, 0xF00000, true));
    EXPECT_EQ(AwaitLines(1), (std::vector<std::string>{"CH 3 0x100 0xF00000"}));
    EXPECT_NE(Debug().find("Detect MCC Event : Grp=1 Channel=3 Code=0xF00000\n"), std::string::npos);
    // A channel event (group 0) comes as (channel, code, 0).
    gSeen.Clear();
    ASSERT_TRUE(target.Notify(3, 0x20, false));
    EXPECT_EQ(AwaitLines(1), (std::vector<std::string>{"CH 3 0x20 0x0"}));
}

TEST_F(Portvane, EventForAChannelWithoutCallbackIsFetchedAndLost)
{
    Start();
    ASSERT_EQ(MCCOpen(4, 1, nullptr), 1);
    ASSERT_EQ(target.Open(4, 1), 0);
    ASSERT_TRUE(target.Notify(4, 0x55, true));
    auto end = Clock::now() + std::chrono::seconds(5);
    while (adapter->HostQueueLength() > 0 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(adapter->HostQueueLength(), 0u);
    EXPECT_TRUE(gSeen.Lines().empty());
}

TEST_F(Portvane, BurstOfFiftyEventsComesInOrderAboutOneAMillisecond)
{
    Start();
    Connect(5);
    adapter->DelayHostEvents(60000);
    for (uint32_t i = 0; i < 50; ++i) ASSERT_TRUE(target.Notify(5, 0x1000 + i, true));
    auto t0 = Clock::now();
    adapter->DelayHostEvents(0);
    auto lines = AwaitLines(50, 10000);
    auto took = Clock::now() - t0;
    ASSERT_EQ(lines.size(), 50u);
    for (uint32_t i = 0; i < 50; ++i) {
        char want[64];
        std::snprintf(want, sizeof want, "CH 5 0x100 0x%X", 0x1000 + i);
        EXPECT_EQ(lines[i], want);
    }
    EXPECT_GE(took, std::chrono::milliseconds(45)) << "one event word per tick";
}

TEST_F(Portvane, RebootClearsTheSessionAndInitRunsTheHandshakeAgain)
{
    const uint32_t noted = MCCRebootCount();
    Start();
    EXPECT_EQ(MCCRebootCount(), noted) << "no reboot before the session";
    target.Reboot();
    EXPECT_EQ(AwaitLines(1), (std::vector<std::string>{"SYS 1"}));
    // Counted by the note, which follows the report.
    for (auto end = Clock::now() + std::chrono::seconds(5); MCCRebootCount() == noted && Clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(MCCRebootCount(), noted + 1);
    adapter->ClearTrace();
    adapter->SetAutoInit(0);
    EXPECT_EQ(MCCInit(0, 2, SysCallback), 1);
    bool init = false;
    for (auto& t : HostTrace()) init = init || t.mccCommand == kMccInit;
    EXPECT_TRUE(init) << "the handshake ran again";
}

// Lines up to and including `last`, waiting for it (bounded).
std::vector<std::string> AwaitLine(const std::string& last, int ms = 5000)
{
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto lines = gSeen.Lines();
        if (std::find(lines.begin(), lines.end(), last) != lines.end() || Clock::now() >= end) return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// MCCInit called by the system callback at a reboot, as a host program may
// recover: it runs on the event thread, which cannot answer its own suspend
// request; it returns at once, and events flow on.
std::atomic<int> gInitOnReboot{-1};
std::atomic<int64_t> gInitOnRebootMs{-1};
void InitOnReboot(int e)
{
    gSeen.Add("SYS " + std::to_string(e));
    if (e != MCC_SYSEVENT_REBOOT || gInitOnReboot >= 0) return;
    auto t0 = Clock::now();
    int r = MCCInit(0, 5, InitOnReboot);
    gInitOnRebootMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    gInitOnReboot = r;
}

TEST_F(Portvane, InitFromTheRebootCallbackReturnsAtOnce)
{
    adapter->SetAutoInit(0);
    gInitOnReboot = -1;
    gInitOnRebootMs = -1;
    ASSERT_EQ(MCCInit(0, 5, InitOnReboot), 1);
    target.Reboot();
    for (auto end = Clock::now() + std::chrono::seconds(60); gInitOnReboot < 0 && Clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(gInitOnReboot, 1);
    EXPECT_GE(gInitOnRebootMs, 0);
    EXPECT_LT(gInitOnRebootMs, 5000) << "MCCInit waited for the event thread's own suspend answer";
    // The event thread goes on: a channel opened now hears the next program.
    target.Init();
    ASSERT_EQ(MCCOpen(3, 1, ChannelCallback), 1);
    ASSERT_EQ(target.Open(3, 1), 0);
    ASSERT_TRUE(target.Notify(3, 0x000123, true));
    auto lines = AwaitLine("CH 3 0x100 0x123");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "CH 3 0x100 0x123"), lines.end());
}

// A program posts on channel 3 while no host session runs and reboots; a
// session starts, its channel opens, and a program posts again: the new
// program first (it has run its init and opened its side before the
// session) or the host first. Only the post made after the session started
// reaches the callback; the reboot is reported once.
class PortvaneRebootBeforeSession : public Portvane, public testing::WithParamInterface<bool> {};

TEST_P(PortvaneRebootBeforeSession, WhatWasQueuedBeforeTheSessionIsDropped)
{
    const bool targetFirst = GetParam();
    target.Init();
    ASSERT_EQ(target.Open(3, 1), 0);
    ASSERT_TRUE(target.Notify(3, 0xF00000, true));
    ASSERT_TRUE(target.Notify(3, 0x000077, true));
    target.Reboot();
    auto newProgram = [&] {
        target.Init();
        ASSERT_EQ(target.Open(3, 1), 0);
    };
    if (targetFirst) newProgram();
    ASSERT_EQ(adapter->HostQueueLength(), 2u);
    adapter->SetAutoInit(0);
    const uint32_t noted = MCCRebootCount();
    ASSERT_EQ(MCCInit(0, 5, SysCallback), 1);
    // How a host program tells this reboot's report from one in the
    // session: the count went up across its MCCInit.
    EXPECT_EQ(MCCRebootCount(), noted + 1);
    ASSERT_EQ(MCCOpen(3, 1, ChannelCallback), 1);
    if (!targetFirst) newProgram();
    ASSERT_TRUE(target.Notify(3, 0x000123, true));
    auto lines = AwaitLine("CH 3 0x100 0x123");
    std::erase(lines, "CH 3 0x1 0x0");   // CONNECTED, whenever the second side opened
    EXPECT_EQ(lines, (std::vector<std::string>{"SYS 1", "CH 3 0x100 0x123"}));
    EXPECT_FALSE(adapter->PeekStatus() & kStatusReboot);
}

INSTANTIATE_TEST_SUITE_P(Orders, PortvaneRebootBeforeSession, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "TargetFirst" : "HostFirst";
                         });

// On MCCInit's path the channel events kept at the note are local events:
// the first tick delivers one before it reads the status, so the first of
// them comes before the reboot report and the others after it. A callback
// is registered then only when an earlier session of the process left it:
// here a deferred session opened channel 3 and a second MCCInit failed
// (no MCCExit clears the callbacks), so no event thread noted the reboot.
TEST_F(Portvane, MccInitsNoteDeliversTheFirstChannelEventBeforeTheReport)
{
    ASSERT_EQ(MCCInit(0, 0, SysCallback), 1);
    ASSERT_EQ(MCCOpen(3, 1, ChannelCallback), 1);
    {
        TraceDrain drain(adapter);
        ASSERT_EQ(MCCInit(0, 1, SysCallback), 0);   // the target never answers
    }
    ASSERT_EQ(target.Open(3, 1), 0);                // CONNECTED to the host
    ASSERT_TRUE(target.Notify(3, 0x40, false));
    target.Reboot();                                 // DISCONNECTED to the host
    ASSERT_EQ(adapter->HostQueueLength(), 3u);
    gSeen.Clear();
    adapter->SetAutoInit(0);
    ASSERT_EQ(MCCInit(0, 5, SysCallback), 1);
    EXPECT_EQ(AwaitLines(4), (std::vector<std::string>{"CH 3 0x1 0x0", "SYS 1", "CH 3 0x40 0x0", "CH 3 0x2 0x0"}));
}

// The event thread is held in a channel callback (it cannot take note of
// anything) when the target reboots: MCCRebootCount counts the reboot the
// adapter shows at once, and the note that follows does not count it again.
std::mutex gBlockMutex;
std::condition_variable gBlockCv;
bool gInBlock = false;
bool gBlockOpen = false;
void BlockingCallback(int, int event, int value)
{
    if (event != MCC_CHANNEL_EVENT_USER_NOTIFY || value != 0x700001) return;
    std::unique_lock<std::mutex> g(gBlockMutex);
    gInBlock = true;
    gBlockCv.notify_all();
    gBlockCv.wait(g, [] { return gBlockOpen; });
}

TEST_F(Portvane, RebootTheAdapterShowsCountsBeforeTheNote)
{
    Start();
    ASSERT_EQ(MCCOpen(4, 1, BlockingCallback), 1);
    ASSERT_EQ(target.Open(4, 1), 0);
    gInBlock = false;
    gBlockOpen = false;
    const uint32_t before = MCCRebootCount();
    ASSERT_TRUE(target.Notify(4, 0x700001, true));
    {
        std::unique_lock<std::mutex> g(gBlockMutex);
        ASSERT_TRUE(gBlockCv.wait_for(g, std::chrono::seconds(10), [] { return gInBlock; }));
    }
    target.Reboot();
    ASSERT_TRUE(adapter->PeekStatus() & kStatusReboot);
    const uint32_t shown = MCCRebootCount();
    {
        std::lock_guard<std::mutex> g(gBlockMutex);
        gBlockOpen = true;
        gBlockCv.notify_all();
    }
    EXPECT_EQ(shown, before + 1) << "a reboot the adapter shows is not counted before the event thread notes it";
    ASSERT_TRUE(AwaitRebootNoted(10000));
    EXPECT_EQ(MCCRebootCount(), before + 1) << "the note counted the reboot again";
}

// The event thread is held in its fetch of a program's user notification
// (it saw the word waiting before the reboot) while the target reboots. The
// word fetched may be the gone program's as well as the next one's: it is
// dropped, never handed to the channel's callback; the reboot is reported.
TEST_F(Portvane, UserNotificationFetchedWhileARebootShowsIsDropped)
{
    Start();
    Connect(3);
    gHeldRequest = kReqMccCommand;
    gHeldCommand = kMccGetEvent;
    gRequestHold.Arm();
    ASSERT_TRUE(target.Notify(3, 0xF00000, true));
    ASSERT_TRUE(gRequestHold.AwaitHeld(10000));
    target.Reboot();
    gHeldRequest = -1;
    gRequestHold.Release();
    auto lines = AwaitLine("SYS 1");
    ASSERT_TRUE(AwaitRebootNoted(10000));
    std::erase(lines, "CH 3 0x2 0x0");   // DISCONNECTED, the reboot closed the target's side
    EXPECT_EQ(lines, (std::vector<std::string>{"SYS 1"})) << "the word fetched while the reboot showed was delivered";
}

// A thread has looked at the reboot count and writes into the channel's
// window; it is held in the transfer (past its look and its address call,
// whose completion word tells the target that the write is done) when the
// target reboots. The event thread reports the reboot and goes on to take
// note of it; only then is the transfer let go. The note waits for the
// transfer in progress: the transfer is done (its bytes went while the
// adapter still showed the reboot) before the note clears the reboot bit,
// and the next program never gets its WRITE_DONE.
TEST_F(Portvane, NoteOfARebootWaitsForATransferInProgress)
{
    Start();
    Connect(3);
    gHoldWrites = true;
    gWriteHold.Arm();
    auto writer = std::async(std::launch::async, [] {
        MCCRebootCount();
        const uint32_t word = 0x12345678;
        return MCCWrite(3, 0, &word, 4, MCC_MODE_SYNC);
    });
    ASSERT_TRUE(gWriteHold.AwaitHeld(10000));
    target.Reboot();
    // The report's callback has returned: the event thread's next step is
    // the note.
    const std::string reported = "SysEvent MCC_SYSEVENT_REBOOT\n";
    for (auto end = Clock::now() + std::chrono::seconds(10);;) {
        const std::string d = Debug();
        const size_t at = d.find(reported);
        if (at != std::string::npos && d.find("       Callback\n", at) != std::string::npos) break;
        ASSERT_LT(Clock::now(), end) << "the event thread never reported the reboot";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    gHoldWrites = false;
    gWriteHold.Release();
    EXPECT_EQ(writer.get(), 1) << "the transfer in progress was broken off; last error " << int(MCCGetLastError());
    ASSERT_TRUE(AwaitRebootNoted(10000));
    // The adapter's own record: the write's bytes, then the note's clear of
    // the reboot bit.
    const auto trace = HostTrace();
    auto data = std::find_if(trace.begin(), trace.end(),
                             [](const TraceEntry& t) { return t.kind == TraceEntry::Write && t.size == 4; });
    auto cleared = std::find_if(trace.begin(), trace.end(), [](const TraceEntry& t) {
        return t.mccCommand == kMccClearStatus && (t.index >> 8) == kClearReboot;
    });
    ASSERT_NE(data, trace.end());
    ASSERT_NE(cleared, trace.end());
    EXPECT_LT(data, cleared) << "the reboot was noted between the transfer's look and its end";
    target.Init();
    ASSERT_EQ(target.Open(3, 1), 0);
    EXPECT_FALSE(target.WaitChannelEvent(3, kEvWriteDone, 0))
        << "the next program was told of a write meant for the program that rebooted";
}

// A stream waits for its peer (the target's side, or the target's read of
// its header) when the target reboots: the note of the reboot ends it at
// once (status 2), not after its 30 s wait.
class PeerGone : public Portvane, public testing::WithParamInterface<bool> {};

TEST_P(PeerGone, StreamWaitingForTheRebootedProgramEndsAtOnce)
{
    const bool headerSent = GetParam();
    Start();
    ASSERT_EQ(MCCStreamOpen(5, 1), 1);
    if (headerSent) {
        ASSERT_EQ(target.Open(5, 1), 0);
        ASSERT_TRUE(target.WaitState(5, uint8_t(1u << MCC_STATE_CONNECTED), 10000).has_value());
    }
    adapter->ClearTrace();
    std::vector<uint8_t> data(8192, 0x5A);
    const auto t0 = Clock::now();
    auto writer = std::async(std::launch::async, [&] { return MCCStreamWrite(5, data.data(), 1); });
    if (headerSent) {
        ASSERT_TRUE(target.WaitChannelEvent(5, kEvWriteDone, 10000));   // it waits for the header's READ_DONE
    } else {
        // It has fetched the table and waits for the target's side.
        for (auto end = Clock::now() + std::chrono::seconds(10);
             kittest::countOf(adapter->TraceText(), "mcc=table") == 0;) {
            ASSERT_LT(Clock::now(), end);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    target.Reboot();
    EXPECT_EQ(writer.get(), 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5)) << "the stream waited for the program that is gone";
}

INSTANTIATE_TEST_SUITE_P(Portvane, PeerGone, testing::Bool(), [](const testing::TestParamInfo<bool>& i) {
    return std::string(i.param ? "WaitingForTheHeadersRead" : "WaitingForTheTargetsSide");
});

// A reboot seen during a session: the user notifications waiting with it
// are dropped (the program that posted them may be gone), the firmware's
// channel events waiting with it are delivered in order, and what the next
// program posts arrives.
TEST_F(Portvane, RebootInASessionDropsTheWaitingUserNotifications)
{
    Start();
    Connect(3);
    // The posts and the reboot reach the event thread in one status word:
    // while the status cannot be read, the posts are made visible.
    adapter->DelayHostEvents(60000);
    ASSERT_TRUE(target.Notify(3, 0xF00000, true));
    ASSERT_TRUE(target.Notify(3, 0x20, false));
    Fault blind;
    blind.op = FaultOp::Status;
    blind.count = 1 << 30;
    adapter->InjectFault(blind);
    target.Reboot();                 // DISCONNECTED to the host, behind the posts
    adapter->DelayHostEvents(0);
    adapter->ClearFaults();
    auto lines = AwaitLine("CH 3 0x2 0x0");
    EXPECT_EQ(lines, (std::vector<std::string>{"SYS 1", "CH 3 0x20 0x0", "CH 3 0x2 0x0"}));
    EXPECT_NE(Debug().find("Target rebooted : drop user notification Channel=3 Code=0xF00000\n"), std::string::npos);
    gSeen.Clear();
    target.Init();
    ASSERT_EQ(target.Open(3, 1), 0);
    ASSERT_TRUE(target.Notify(3, 0xF00000, true));
    EXPECT_EQ(AwaitLine("CH 3 0x100 0xF00000"), (std::vector<std::string>{"CH 3 0x1 0x0", "CH 3 0x100 0xF00000"}));
    // The status word that showed the reboot told of the words the note
    // took: nothing more is fetched for it (an empty queue's word would be
    // channel 0's event 0).
    EXPECT_EQ(Debug().find("Detect MCC Event : Grp=0 Channel=0"), std::string::npos) << Debug();
}

TEST_F(Portvane, RequestFailuresGiveTheirLastErrors)
{
    Start();
    struct Case {
        uint32_t error;
        int lastError;
    } cases[] = {{kErrGenFailure, 255}, {kErrInvalidParameter, 13}, {kErrSemTimeout, 2}};
    for (const Case& c : cases) {
        Fault f;
        f.op = FaultOp::MccCommand;
        f.code = kMccFreeBlocks;
        f.error = c.error;
        adapter->InjectFault(f);
        EXPECT_EQ(MCCGetFreeBlocks(0), 0);
        EXPECT_EQ(MCCGetLastError(), c.lastError) << c.error;
    }
    // A failed command request reads back as 255 (the stored -1).
    Fault f;
    f.op = FaultOp::MccCommand;
    f.code = kMccOpen;
    adapter->InjectFault(f);
    EXPECT_EQ(MCCOpen(6, 1, ChannelCallback), 0);
    EXPECT_EQ(MCCGetLastError(), 255);
    // The event-mask request that fails: 13, previous mask 0.
    f.code = kMccEventMask;
    adapter->InjectFault(f);
    EXPECT_EQ(MCCSetChannelEventMask(6, 0xF0), 0);
    EXPECT_EQ(MCCGetLastError(), 13);
}

TEST_F(Portvane, FailedStatusReadDuringTheWaitIsAFailureWithMinusOne)
{
    Fault f;
    f.op = FaultOp::Status;
    f.count = 1000000;
    adapter->InjectFault(f);
    EXPECT_EQ(MCCInit(0, 5, SysCallback), 0);
    EXPECT_EQ(MCCGetLastError(), 255);
    adapter->ClearFaults();
    // No session is left for MCCExit to end, and the event thread the call
    // started is stopped (kept, it would tick on without a device, tracing
    // "no device" every millisecond): its end follows the failure, and no
    // tick follows its end.
    const std::string ending = "MCC End thread :\n";
    auto endOfThread = [&] {
        const std::string d = Debug();
        const size_t failed = d.find(" MCCInit failure.\n");
        return failed == std::string::npos ? std::string::npos : d.find(ending, failed);
    };
    for (auto end = Clock::now() + std::chrono::seconds(10); endOfThread() == std::string::npos;) {
        ASSERT_LT(Clock::now(), end) << "the event thread went on after the failed MCCInit";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(Debug().find("no device", endOfThread()), std::string::npos);
}

TEST_F(Portvane, KplInitFailureLeavesNoObject)
{
    adapter->SetPresent(false);
    EXPECT_EQ(MCCInit(0, 1, SysCallback), 0);
    EXPECT_EQ(MCCGetLastError(), 4);
    uint32_t entry = 0;
    EXPECT_EQ(MCCGetChannelInfo(1, &entry), 0);
    EXPECT_EQ(MCCGetLastError(), 1) << "no session";
}

TEST_F(Portvane, ExportsWithoutASession)
{
    uint32_t v = 0;
    uint8_t buffer[8] = {};
    struct {
        const char* name;
        int result;
    } calls[] = {
        {"MCCPing", MCCPing()},
        {"MCCSetChannelEventMask", MCCSetChannelEventMask(1, 1)},
        {"MCCGetFreeBlocks", MCCGetFreeBlocks(0)},
        {"MCCNotify", MCCNotify(1, 1)},
        {"MCCGetChannelInfo", MCCGetChannelInfo(1, &v)},
        {"MCCGetConnectionStatus", MCCGetConnectionStatus(1, &v)},
        {"MCCOpen", MCCOpen(1, 1, ChannelCallback)},
        {"MCCClose", MCCClose(1)},
        {"MCCLock", MCCLock(1)},
        {"MCCUnlock", MCCUnlock(1)},
        {"MCCRead", MCCRead(1, 0, buffer, 8, 0)},
        {"MCCWrite", MCCWrite(1, 0, buffer, 8, 0)},
        {"MCCStreamOpen", MCCStreamOpen(1, 1)},
        {"MCCStreamClose", MCCStreamClose(1)},
        {"MCCStreamRead", MCCStreamRead(1, buffer)},
        {"MCCStreamWrite", MCCStreamWrite(1, buffer, 0)},
    };
    for (auto& c : calls) EXPECT_EQ(c.result, 0) << c.name;
    EXPECT_EQ(MCCOpen(1, 1, ChannelCallback), 0);
    EXPECT_EQ(MCCGetLastError(), 1);
    EXPECT_EQ(MCCWriteStream(1, buffer, 8192, 0), 1);
    EXPECT_EQ(MCCReadStream(1, buffer, 0, 0), 1);
    EXPECT_EQ(MCCGetLastError(), 1);
    EXPECT_EQ(MCCCheckAsyncDone(), 1);
    EXPECT_TRUE(HostTrace().empty());
    EXPECT_EQ(MCCEnumDevices(nullptr), 0);
    EXPECT_EQ(MCCGetLastError(), 13);
}

TEST_F(Portvane, RefusedTransfersSendNothing)
{
    Start();
    Connect(2);
    uint8_t buffer[8] = {};
    struct Case {
        uint32_t offset, size;
        void* buffer;
        int mode;
    } cases[] = {{0, 8, buffer, 2}, {0, 6, buffer, 0}, {2, 4, buffer, 0}, {0, 4, nullptr, 0}, {0, 4, nullptr, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(MCCRead(2, c.offset, c.buffer, c.size, c.mode), 0);
        EXPECT_EQ(MCCGetLastError(), 13);
        EXPECT_EQ(MCCWrite(2, c.offset, c.buffer, c.size, c.mode), 0);
        EXPECT_EQ(MCCGetLastError(), 13);
    }
    EXPECT_TRUE(TrafficBesidesStatusReads().empty());
    // A NULL buffer with size 0 is no transfer to refuse.
    EXPECT_EQ(MCCWrite(2, 0, nullptr, 0, 0), 1);
}

TEST_F(Portvane, TransfersMoveBlocksAndQueueTheHostDoneEvents)
{
    Start();
    Connect(2);
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(MCCWrite(2, 16, data, 8, 0), 1);
    std::vector<uint8_t> seen;
    ASSERT_TRUE(target.ReadWindow(2, 16, 8, seen));
    EXPECT_EQ(seen, std::vector<uint8_t>(data, data + 8));
    uint8_t back[8] = {};
    EXPECT_EQ(MCCRead(2, 16, back, 8, 0), 1);
    EXPECT_EQ(std::memcmp(back, data, 8), 0);
    // HOST_WRITE_DONE, the target's READ_DONE of its own read, HOST_READ_DONE.
    EXPECT_EQ(AwaitLines(3), (std::vector<std::string>{"CH 2 0x80 0x0", "CH 2 0x10 0x0", "CH 2 0x40 0x0"}));
}

TEST_F(Portvane, ChannelInfoChecksAndThePeekMode)
{
    Start();
    Connect(2);
    uint32_t entry = 0;
    EXPECT_EQ(MCCGetChannelInfo(0, nullptr), 0);
    EXPECT_EQ(MCCGetLastError(), 13) << "the pointer is checked first";
    for (int ch : {0, 16}) {
        EXPECT_EQ(MCCGetChannelInfo(ch, &entry), 0);
        EXPECT_EQ(MCCGetLastError(), 14);
    }
    EXPECT_TRUE(TrafficBesidesStatusReads().empty());
    auto e = adapter->Entry(2);
    EXPECT_EQ(MCCGetChannelInfo(2, &entry), 1);
    EXPECT_EQ(entry, uint32_t(e.top) | uint32_t(e.length) << 8 | 3u << 16);
    uint32_t state = 0;
    EXPECT_EQ(MCCGetConnectionStatus(2, &state), 1);
    EXPECT_EQ(state, 3u);

    // B refreshes the cache; B + 2 reads it without traffic; B + 16 is an
    // ordinary call.
    EXPECT_EQ(MCCGetChannelInfo(int(kPeekBase), &entry), 1);
    adapter->ClearTrace();
    uint32_t cached = 0;
    EXPECT_EQ(MCCGetChannelInfo(int(kPeekBase + 2), &cached), 1);
    EXPECT_EQ(cached, entry);
    EXPECT_EQ(MCCGetChannelInfo(int(kPeekBase + 2), nullptr), 0);
    EXPECT_EQ(MCCGetLastError(), 13);
    EXPECT_TRUE(TrafficBesidesStatusReads().empty());
    EXPECT_EQ(MCCGetChannelInfo(int(kPeekBase + 16), &entry), 0);
    EXPECT_EQ(MCCGetLastError(), 14);
    // The cache is read without a session too.
    MCCExit();
    EXPECT_EQ(MCCGetChannelInfo(int(kPeekBase + 2), &cached), 1);
    EXPECT_EQ(cached, entry);
}

TEST_F(Portvane, ExitClosesOpenChannelsAndClearsCallbacks)
{
    Start();
    Connect(2);                                    // state 3
    ASSERT_EQ(MCCOpen(7, 1, ChannelCallback), 1);  // state 1
    ClearDebug();
    MCCExit();
    EXPECT_EQ(MCCGetLastError(), 0);
    std::string d = Debug();
    EXPECT_NE(d.find("MCCExit : Close channel 2\n"), std::string::npos);
    EXPECT_NE(d.find("MCCExit : Close channel 7\n"), std::string::npos);
    EXPECT_EQ(adapter->Entry(7).connect, 0);
    EXPECT_EQ(adapter->OpenHandles(), 0) << "kpl's release closed the handle";
    // A new session: the old callbacks are gone.
    gSeen.Clear();
    Start();
    ASSERT_TRUE(target.Notify(2, 0x77, true));
    // A post on a channel opened in this session, made after it, reaches its
    // callback after the one above was fetched.
    ASSERT_EQ(MCCOpen(3, 1, ChannelCallback), 1);
    ASSERT_EQ(target.Open(3, 1), 0);
    ASSERT_TRUE(target.Notify(3, 0x55, true));
    auto lines = AwaitLine("CH 3 0x100 0x55");
    for (auto& l : lines) EXPECT_NE(l.rfind("CH 2", 0), 0u) << l;
    // Without a session: last error 1 and nothing else.
    MCCExit();
    adapter->ClearTrace();
    MCCExit();
    EXPECT_EQ(MCCGetLastError(), 1);
    EXPECT_TRUE(HostTrace().empty());
}

TEST_F(Portvane, ManyDeferredSessionsWithTheEventThreadTicking)
{
    int threads = 0;
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(MCCInit(0, 0, SysCallback), 1) << i;
        if (i % 2) {  // replace the object under the thread
            ASSERT_EQ(MCCInit(0, 0, SysCallback), 1) << i;
        }
        if (i % 3 == 0) target.Init();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        MCCExit();
        if (i == 0) threads = ThreadCount();
        adapter->ClearTrace();
    }
    // An ended thread leaves the process's task list a moment after its
    // handle is signalled: wait for that, so only a thread that stays counts.
    for (int i = 0; i < 5000 && ThreadCount() > threads + 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_LE(ThreadCount(), threads + 1) << "event threads end with their sessions";
    EXPECT_EQ(adapter->OpenHandles(), 0);
}

// A callback that holds the event thread inside a tick until released.
std::atomic<bool> gInsideCallback{false};
std::atomic<bool> gReleaseCallback{false};
void HoldingCallback(int, int ev, int)
{
    if (ev != MCC_CHANNEL_EVENT_HOST_WRITE_DONE) return;
    gInsideCallback = true;
    while (!gReleaseCallback) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(Portvane, ExitWhoseWaitLapsesLeavesTheObjectToTheEventThread)
{
    Start();
    ASSERT_EQ(MCCOpen(2, 1, HoldingCallback), 1);
    ASSERT_EQ(target.Open(2, 1), 0);
    gInsideCallback = false;
    gReleaseCallback = false;
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(MCCWrite(2, 0, data, 8, 0), 1);   // queues HOST_WRITE_DONE for the event thread
    for (int i = 0; i < 5000 && !gInsideCallback; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(gInsideCallback);
    // The 3 s wait for the thread lapses (30 ms); the tick goes on with the
    // object after the session has ended.
    zv::SetTimeoutScale(0.01);
    int before = ThreadCount();
    MCCExit();
    gReleaseCallback = true;
    for (int i = 0; i < 5000 && ThreadCount() >= before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    zv::SetTimeoutScale(1);
    EXPECT_LT(ThreadCount(), before) << "the event thread ends once released";
    EXPECT_EQ(adapter->OpenHandles(), 0);
    // A new session gets a new object and a working thread.
    gSeen.Clear();
    ASSERT_EQ(MCCInit(0, 5, SysCallback), 1);
    target.Ping();
    EXPECT_EQ(AwaitLines(1), (std::vector<std::string>{"SYS 3"}));
}

TEST_F(Portvane, ExportTableHasTheOrdinals)
{
    Dl_info info{};
    ASSERT_TRUE(dladdr(reinterpret_cast<void*>(&MCCInit), &info));
    zv::HMODULE m = zv::LoadLibraryA(info.dli_fname);
    ASSERT_NE(m, nullptr);
    const std::pair<unsigned, void*> expected[] = {
        {1, (void*)&MCCInit},        {2, (void*)&MCCExit},           {7, (void*)&MCCGetLastError},
        {11, (void*)&MCCOpen},       {15, (void*)&MCCRead},          {16, (void*)&MCCWrite},
        {22, (void*)&MCCStreamRead}, {23, (void*)&MCCStreamWrite},   {24, (void*)&MCCStreamReadMax},
        {25, (void*)&MCCRebootCount}};
    for (auto& [ordinal, entry] : expected) EXPECT_EQ(zv::GetProcAddressOrdinal(m, ordinal), entry) << ordinal;
    EXPECT_EQ(zv::GetProcAddressOrdinal(m, 26), nullptr);
    zv::FreeLibrary(m);
}

}  // namespace
