// kpl against the in-process simulated adapter: device access, mailboxes,
// status, asynchronous transfers, the ordinal table and the owner record.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "kit_test_support.h"
#include "kpl/kpl.h"
#include "usb2exi/AdapterSim.h"
#include "zv/modules.h"
#include "zv/timeouts.h"
#include "zv/win32.h"

using namespace usb2exi::sim;

// Must outlive every test, because ReadRecord builds the path of the owner record's backing file
// from this object's dir().
static zvtest::PrivateNamespace gNamespace;

namespace {

using Transfers = std::vector<std::pair<uint32_t, uint32_t>>;   // address, size

// Each test starts with a fresh simulated adapter as number 0 and no open device. The options are
// read only in SetUp, so a test that changes them has to run TearDown, set them and run SetUp
// again.
class Kpl : public ::testing::Test {
protected:
    void SetUp() override {
        // Set again for each test because some tests raise the scale and leave it raised. At 0.05
        // a 5 s wait lasts 250 ms.
        zv::SetTimeoutScale(0.05);
        sim = std::make_shared<AdapterSim>(options);
        Install(0, sim);
    }
    void TearDown() override {
        // Runs before the adapters are uninstalled, so kpl closes its handle while the adapter is
        // still there. It also runs after a test that has already called KPLExit or stopped at a
        // failed assertion.
        KPLExit();
        UninstallAll();
    }
    // Keeps the order of the trace, so comparing the result with an expected list checks the order
    // of the pieces as well as their addresses and sizes.
    Transfers TransfersOf(TraceEntry::Kind kind) const {
        Transfers out;
        for (const auto& t : sim->Trace()) {
            if (t.kind == kind) out.emplace_back(t.address, t.size);
        }
        return out;
    }
    int CountOf(TraceEntry::Kind kind) const { return static_cast<int>(TransfersOf(kind).size()); }

    Options options;
    std::shared_ptr<AdapterSim> sim;
};

// A shortTo of 0 or more cuts the transfer to that many bytes. The default of -1 is for a call
// that is to fail outright with `error`.
Fault MakeFault(FaultOp op, int shortTo = -1, uint32_t error = usb2exi::kErrGenFailure) {
    Fault f;
    f.op = op;
    f.shortTo = shortTo;
    f.error = error;
    return f;
}

// The condition is tested before the clock, so one that already holds returns at once without
// sleeping, and one that comes true during the last sleep still counts. The steady clock keeps the
// limit independent of changes to the system time.
template <class Pred>
bool Eventually(Pred pred, int ms = 3000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(Kpl, EveryCallFailsWithoutAnOpenAdapter) {
    uint8_t b[4] = {};
    uint32_t w = 0;
    EXPECT_EQ(KPLRead(0, b, 4), 0);
    EXPECT_EQ(KPLWrite(0, b, 4), 0);
    EXPECT_EQ(KPLReadMailbox(&w), 0);
    EXPECT_EQ(KPLWriteMailbox(1), 0);
    EXPECT_EQ(KPLReadStatus(&w), 0);
    EXPECT_EQ(KPLReadAsync(0, b, 4, nullptr), 0);
    EXPECT_EQ(KPLWriteAsync(0, b, 4, nullptr), 0);
    // None of the refused calls may open the device as a side effect.
    EXPECT_EQ(sim->OpenHandles(), 0);
}

TEST_F(Kpl, EnumerationListsHeldAdaptersAndSkipsAbsentOnes) {
    auto second = std::make_shared<AdapterSim>();
    Install(2, second);
    // Share mode 0 makes every further open of adapter 0 fail with a sharing violation. The
    // enumeration must still list it, since a busy adapter is present, while number 1, which was
    // never installed, must not appear.
    zv::HANDLE held = zv::CreateFileA("\\\\.\\USB2EXI0", zv::GENERIC_READ | zv::GENERIC_WRITE, 0, nullptr,
                                      zv::OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, zv::INVALID_HANDLE_VALUE);
    // The callback is passed as a plain function pointer, so the lambda can capture nothing and
    // reaches its state only through statics. Statics keep their values between runs, hence the
    // clear and the reset before use.
    static std::vector<int> seen;
    static int stopAfter;
    seen.clear();
    stopAfter = 99;
    auto callback = [](int n) {
        seen.push_back(n);
        // Returning 0 ends the enumeration. With stopAfter at 1 the first adapter makes the size
        // 1, 1 < 1 is false, and adapter 2 is never reported, yet KPLEnumDevices still returns 1.
        return static_cast<int>(seen.size()) < stopAfter ? 1 : 0;
    };
    EXPECT_EQ(KPLEnumDevices(callback), 1);
    EXPECT_EQ(seen, (std::vector<int>{0, 2}));
    seen.clear();
    stopAfter = 1;
    EXPECT_EQ(KPLEnumDevices(callback), 1);
    EXPECT_EQ(seen, (std::vector<int>{0}));
    EXPECT_EQ(KPLEnumDevices(nullptr), 0);
    zv::CloseHandle(held);
}

// The page is 0x4000 bytes. 0x3FF0 is 0x30 past a 64-byte boundary, so 0x20 bytes split into
// 0x4000 - 0x3FF0 = 0x10 and the remaining 0x10. 0x1234 is off the boundary too, but it ends at
// 0x1274, inside its page, and stays whole.
TEST_F(Kpl, TransfersSplitOnceAtAPageEndWhenOffA64ByteBoundary) {
    const struct {
        uint32_t address;
        int32_t length;
        Transfers expected;
    } cases[] = {
        {0x3FF0, 0x20, {{0x3FF0, 0x10}, {0x4000, 0x10}}},
        {0x3FC0, 0x100, {{0x3FC0, 0x100}}},                 // 64-byte aligned: one transfer across the page
        {0x3FF0, 0x8000, {{0x3FF0, 0x10}, {0x4000, 0x7FF0}}},   // only one split
        {0x7FF1, 0x10, {{0x7FF1, 0xF}, {0x8000, 0x1}}},
        {0x1234, 0x40, {{0x1234, 0x40}}},                   // within one page
        {0x100, 0, {{0x100, 0}}},                           // one empty transfer
    };
    ASSERT_EQ(KPLInit(0, nullptr), 1);
    for (const auto& c : cases) {
        // One spare byte: never a null buffer, and a read must not pass the length.
        std::vector<uint8_t> data(static_cast<size_t>(c.length) + 1);
        // Neighbouring bytes differ and the pattern repeats only every 256 bytes, so a second
        // piece written from or to a slightly wrong offset shows up. Adding the address varies the
        // data between most cases.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + c.address);
        data.back() = 0xEE;
        sim->ClearTrace();
        EXPECT_EQ(KPLWrite(c.address, data.data(), c.length), 1);
        EXPECT_EQ(TransfersOf(TraceEntry::Write), c.expected) << std::hex << c.address;
        EXPECT_EQ(sim->PeekMemory(c.address, static_cast<uint32_t>(c.length)),
                  std::vector<uint8_t>(data.begin(), data.end() - 1));
        // Filled with the same 0xEE that ends `data`, so the comparison of whole vectors below
        // also proves that the read left the byte past the length alone.
        std::vector<uint8_t> back(data.size(), 0xEE);
        EXPECT_EQ(KPLRead(c.address, back.data(), c.length), 1);
        EXPECT_EQ(TransfersOf(TraceEntry::Read), c.expected) << std::hex << c.address;
        EXPECT_EQ(back, data);
    }
    EXPECT_EQ(sim->GetCounters().unarmedTransfers, 0u);
}

// The driver calls each entry makes, in order, as the adapter sees them.
TEST_F(Kpl, EntriesMakeTheirDriverCallsInOrder) {
    using usb2exi::IOCTL_USB2EXI_READ_STATUS;
    using usb2exi::IOCTL_USB2EXI_SET_READ_ADDRESS;
    using usb2exi::IOCTL_USB2EXI_SET_WRITE_ADDRESS;
    using usb2exi::IOCTL_USB2EXI_VENDOR_REQUEST;
    // Turns the trace into short text lines and then empties it, so each expectation sees only the
    // calls made since the one before. Inserting a kpl call between two expectations therefore
    // changes the second.
    auto calls = [this] {
        std::vector<std::string> out;
        for (const auto& t : sim->Trace()) {
            char line[96];
            switch (t.kind) {
            case TraceEntry::Open: std::snprintf(line, sizeof line, "open"); break;
            case TraceEntry::Close: std::snprintf(line, sizeof line, "close"); break;
            case TraceEntry::Read: std::snprintf(line, sizeof line, "read %x", t.size); break;
            case TraceEntry::Write: std::snprintf(line, sizeof line, "write %x", t.size); break;
            case TraceEntry::Ioctl:
                if (t.code == IOCTL_USB2EXI_VENDOR_REQUEST) {
                    std::snprintf(line, sizeof line, "request %02x %04x %04x %u", t.request, t.value, t.index,
                                  t.length);
                } else if (t.code == IOCTL_USB2EXI_SET_READ_ADDRESS || t.code == IOCTL_USB2EXI_SET_WRITE_ADDRESS) {
                    // The last number is the size of the ioctl's input: the address travels as a
                    // 4-byte value.
                    std::snprintf(line, sizeof line, "%s address %x in %zu",
                                  t.code == IOCTL_USB2EXI_SET_READ_ADDRESS ? "read" : "write", t.address,
                                  t.in.size());
                } else if (t.code == IOCTL_USB2EXI_READ_STATUS) {
                    std::snprintf(line, sizeof line, "status");
                } else {
                    std::snprintf(line, sizeof line, "ioctl %x", t.code);
                }
                break;
            // Here `continue` belongs to the for loop: other kinds of entry skip the push_back,
            // which would otherwise read a line that was never filled in.
            default: continue;
            }
            out.push_back(line);
        }
        sim->ClearTrace();
        return out;
    };
    using V = std::vector<std::string>;
    sim->ClearTrace();
    // Without a mail callback there is no poll thread, whose status reads would land among the
    // expected calls at unpredictable places.
    ASSERT_EQ(KPLInit(0, nullptr), 1);
    // Probe shared and close, open alone, read a mailbox word and discard it.
    EXPECT_EQ(calls(), (V{"open", "close", "open", "request 0f 0000 0000 4", "status"}));
    uint8_t b[8] = {};
    ASSERT_EQ(KPLWrite(0x80, b, 8), 1);
    EXPECT_EQ(calls(), (V{"write address 80 in 4", "write 8"}));
    // 0x3FFC + 8 runs 4 bytes into the next page, and each of the two pieces gets an address call
    // of its own.
    ASSERT_EQ(KPLRead(0x3FFC, b, 8), 1);
    EXPECT_EQ(calls(), (V{"read address 3ffc in 4", "read 4", "read address 4000 in 4", "read 4"}));
    // The word travels inside the request itself: the high half 0x1234 as the value and the low
    // half 0x5678 as the index, with no data stage, hence the length 0.
    ASSERT_EQ(KPLWriteMailbox(0x12345678), 1);
    EXPECT_EQ(calls(), (V{"request 0e 1234 5678 0", "status"}));
    uint32_t word = 0;
    ASSERT_EQ(KPLReadMailbox(&word), 1);
    EXPECT_EQ(calls(), (V{"request 0f 0000 0000 4", "status"}));
    ASSERT_EQ(KPLReadStatus(nullptr), 1);
    EXPECT_EQ(calls(), (V{"status"}));
    KPLExit();
    EXPECT_EQ(calls(), (V{"close"}));
}

TEST_F(Kpl, SplitTransfersPassAStrictAdapter) {
    // The adapter takes its options when it is constructed, so the fixture is torn down and built
    // again with strict pages. The framework's own TearDown then cleans up the second one.
    TearDown();
    options.strictPages = true;
    SetUp();
    ASSERT_EQ(KPLInit(0, nullptr), 1);
    std::vector<uint8_t> data(0x40, 0x5A);
    // Splits into 0x10 bytes up to 0x4000 and 0x30 after it. The read from 0x7FE1 splits into 0x1F
    // and 0x21.
    EXPECT_EQ(KPLWrite(0x3FF0, data.data(), 0x40), 1);
    EXPECT_EQ(KPLRead(0x7FE1, data.data(), 0x40), 1);
    EXPECT_EQ(sim->GetCounters().strictPageRefusals, 0u);
}

TEST_F(Kpl, NegativeOrShortTransfersFail) {
    ASSERT_EQ(KPLInit(0, nullptr), 1);
    uint8_t buffer[16] = {};
    sim->ClearTrace();
    // A negative length is refused before the adapter is touched. INT32_MIN is tried because
    // negating it overflows, so a check built on the absolute value would miss it.
    EXPECT_EQ(KPLRead(0x100, buffer, -1), 0);
    EXPECT_EQ(KPLWrite(0x100, buffer, INT32_MIN), 0);
    EXPECT_EQ(CountOf(TraceEntry::Read) + CountOf(TraceEntry::Write), 0) << "no transfer at all";
    // The adapter moves 8 of the 16 bytes, and a short count is a failure even though the driver
    // call itself went through.
    sim->InjectFault(MakeFault(FaultOp::Read, 8));
    EXPECT_EQ(KPLRead(0x100, buffer, 16), 0);
    sim->InjectFault(MakeFault(FaultOp::Write, -1, 31));
    EXPECT_EQ(KPLWrite(0x100, buffer, 16), 0);
    // An injected fault is used up by the call it hits, and an earlier failure does not spoil the
    // open device: the same read now succeeds.
    EXPECT_EQ(KPLRead(0x100, buffer, 16), 1);
}

TEST_F(Kpl, NegativePortPrintsTheLineAndUsesAdapterZero) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(KPLInit(-3, nullptr), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "KPLInit:use usb port 0\n");
    EXPECT_EQ(sim->OpenHandles(), 1);
}

TEST_F(Kpl, AbsentAdapterFailsAfterOneProbe) {
    // A second probe would first wait 10 s: half of that is a bound no
    // load on the machine reaches, and the wait it guards against passes it.
    zv::SetTimeoutScale(10.0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(KPLInit(7, nullptr), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(Kpl, BusyAdapterWithoutARecordedOwnerFailsAfterOneProbe) {
    // Opened directly and not through KPLInit, so the adapter is busy but no owner record exists.
    // With nobody to ask, KPLInit must fail without showing a message box.
    zv::HANDLE held = zv::CreateFileA("\\\\.\\USB2EXI0", zv::GENERIC_READ | zv::GENERIC_WRITE, 0, nullptr,
                                      zv::OPEN_EXISTING, 0, nullptr);
    int boxes = 0;
    zv::SetMessageBoxHook([](const char*, const char*, zv::UINT, void* n) { return ++*static_cast<int*>(n), 0; },
                          &boxes);
    EXPECT_EQ(KPLInit(0, nullptr), 0);
    EXPECT_EQ(boxes, 0);
    // The hook holds a pointer to the local `boxes`, so it has to be removed before the test
    // returns.
    zv::SetMessageBoxHook(nullptr, nullptr);
    zv::CloseHandle(held);
}

TEST_F(Kpl, StatusFlagsFollowTheMailboxBits) {
    ASSERT_EQ(KPLInit(0, nullptr), 1);
    // Starts with bits set that the call must clear, so a KPLReadStatus that left the variable
    // untouched would be noticed.
    uint32_t flags = 0xFF;
    EXPECT_EQ(KPLReadStatus(&flags), 1);
    EXPECT_EQ(flags, KPL_STATUS_MAIL_TAKEN);
    sim->TargetMailboxWrite(0xCAFEF00D);
    EXPECT_EQ(KPLReadStatus(&flags), 1);
    EXPECT_EQ(flags, KPL_STATUS_MAIL_IN | KPL_STATUS_MAIL_TAKEN);
    uint32_t word = 0;
    EXPECT_EQ(KPLReadMailbox(&word), 1);
    EXPECT_EQ(word, 0xCAFEF00Du);
    EXPECT_EQ(KPLWriteMailbox(0x12345678), 1);
    EXPECT_EQ(KPLReadStatus(&flags), 1);
    EXPECT_EQ(flags, 0u) << "the host's word is not taken yet";
    EXPECT_EQ(sim->TargetMailboxRead(), 0x12345678u);
    EXPECT_EQ(KPLReadStatus(nullptr), 1);
    EXPECT_EQ(KPLReadStatus(&flags), 1);
    EXPECT_EQ(flags, KPL_STATUS_MAIL_TAKEN);
    // With this word waiting and the host's word taken, a good status read would give both flags.
    // Zero can therefore come only from the failed read, which still returns 1.
    sim->TargetMailboxWrite(1);
    sim->InjectFault(MakeFault(FaultOp::Status));
    EXPECT_EQ(KPLReadStatus(&flags), 1);
    EXPECT_EQ(flags, 0u) << "a failed status read reports nothing waiting and nothing taken";
}

// Raised on kpl's poll thread and read on the test's thread, hence atomic.
std::atomic<int> gMails{0};
// Has to be set before KPLInit, as the callback can run as soon as the poll thread starts.
std::atomic<bool> gReadInCallback{false};
void OnMail() {
    // Count after the read: the test posts the next word once it sees the count.
    if (gReadInCallback.load()) KPLReadMailbox(nullptr);
    gMails.fetch_add(1);
}

// Word 1 fires the callback and disarms it. Word 2 replaces the unread word 1 in silence,
// KPLReadMailbox fetches 2 and arms the callback again, and word 3 fires it a second time.
TEST_F(Kpl, MailboxCallbackComesOncePerArming) {
    gMails = 0;
    gReadInCallback = false;
    ASSERT_EQ(KPLInit(0, OnMail), 1);
    sim->TargetMailboxWrite(1);
    ASSERT_TRUE(Eventually([] { return gMails.load() == 1; }));
    sim->TargetMailboxWrite(2);
    // That something does not happen can only be checked by giving it time to happen.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(gMails.load(), 1) << "not re-armed: no second callback";
    uint32_t word = 0;
    EXPECT_EQ(KPLReadMailbox(&word), 1);
    EXPECT_EQ(word, 2u);
    sim->TargetMailboxWrite(3);
    EXPECT_TRUE(Eventually([] { return gMails.load() == 2; }));
}

TEST_F(Kpl, ReadingTheMailboxInsideTheCallbackRearmsIt) {
    gMails = 0;
    gReadInCallback = true;
    ASSERT_EQ(KPLInit(0, OnMail), 1);
    // Nothing outside the callback reads the mailbox, so counts 2 and 3 can be reached only if the
    // read inside it armed the callback again. Waiting for each count keeps a word from being
    // overwritten before it is seen.
    for (int i = 1; i <= 3; ++i) {
        sim->TargetMailboxWrite(static_cast<uint32_t>(i));
        ASSERT_TRUE(Eventually([i] { return gMails.load() == i; })) << i;
    }
    gReadInCallback = false;
}

TEST_F(Kpl, AFailedStatusReadEndsThePollThread) {
    gMails = 0;
    gReadInCallback = false;
    ASSERT_EQ(KPLInit(0, OnMail), 1);
    auto statusReads = [this](bool failedOnly) {
        int n = 0;
        for (const auto& t : sim->Trace()) {
            if (t.kind == TraceEntry::Ioctl && t.code == usb2exi::IOCTL_USB2EXI_READ_STATUS && (!failedOnly || !t.ok)) ++n;
        }
        return n;
    };
    // Injected after KPLInit, which reads the status once itself and would otherwise use up the
    // fault before the poll thread starts.
    sim->InjectFault(MakeFault(FaultOp::Status));
    ASSERT_TRUE(Eventually([&] { return statusReads(true) == 1; }));
    // Taken once the failed read is in the trace, so any later read by the poll thread would raise
    // the count above this value.
    int reads = statusReads(false);
    sim->TargetMailboxWrite(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(statusReads(false), reads) << "the busy poll has stopped reading";
    EXPECT_EQ(gMails.load(), 0);
}

std::atomic<int> gDone{0};
std::atomic<zv::DWORD> gDoneThread{0};
void OnDone() {
    // Stored before the count is raised: a test that has seen the new count is sure to read the
    // thread of that same call.
    gDoneThread = zv::GetCurrentThreadId();
    gDone.fetch_add(1);
}

TEST_F(Kpl, AsynchronousTransfersCallDoneOnAWorkerAfterFullTransfers) {
    gDone = 0;
    ASSERT_EQ(KPLInit(0, nullptr), 1);
    // 0x3000 bytes from 0x2FF0 cross the page end at 0x4000, so the round trip covers a split as
    // well: 0x1010 bytes, then 0x1FF0.
    std::vector<uint8_t> out(0x3000), in(0x3000);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i ^ 0x5A);
    ASSERT_EQ(KPLWriteAsync(0x2FF0, out.data(), static_cast<int32_t>(out.size()), OnDone), 1);
    ASSERT_TRUE(Eventually([] { return gDone.load() == 1; }));
    EXPECT_NE(gDoneThread.load(), zv::GetCurrentThreadId());
    ASSERT_EQ(KPLReadAsync(0x2FF0, in.data(), static_cast<int32_t>(in.size()), OnDone), 1);
    ASSERT_TRUE(Eventually([] { return gDone.load() == 2; }));
    EXPECT_EQ(in, out);
    // A second request of a direction waits for the reaper of the first.
    ASSERT_EQ(KPLWriteAsync(0x100, out.data(), 64, OnDone), 1);
    ASSERT_EQ(KPLWriteAsync(0x200, out.data(), 64, OnDone), 1);
    // A null callback is allowed. This request leaves no count behind, so its end is recognised by
    // the data arriving at 0x300.
    ASSERT_EQ(KPLWriteAsync(0x300, out.data(), 64, nullptr), 1);
    ASSERT_TRUE(Eventually([] { return gDone.load() == 4; }));
    ASSERT_TRUE(Eventually([&] { return sim->PeekMemory(0x300, 64) == std::vector<uint8_t>(out.begin(), out.begin() + 64); }));
    // A transfer the adapter cuts short never calls done.
    sim->InjectFault(MakeFault(FaultOp::Read, 4));
    ASSERT_EQ(KPLReadAsync(0x100, in.data(), 64, OnDone), 1);
    // The trace has not been cleared since the earlier read, which was split and left two entries.
    // The third entry is the one cut short, and only from then on does the unchanged count mean
    // anything.
    ASSERT_TRUE(Eventually([&] { return CountOf(TraceEntry::Read) >= 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(gDone.load(), 4);
}

TEST_F(Kpl, ExitWhileWorkersRunLeavesThemFailingHarmlessly) {
    gDone = 0;
    ASSERT_EQ(KPLInit(0, nullptr), 1);
    // Static because workers may still be using the memory when the test returns, for instance
    // after a failed assertion. A local vector would be freed under them.
    static std::vector<uint8_t> buffer(0x10000);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(KPLWriteAsync(0x1000, buffer.data(), static_cast<int32_t>(buffer.size()), OnDone), 1);
        ASSERT_EQ(KPLReadAsync(0x1000, buffer.data(), static_cast<int32_t>(buffer.size()), nullptr), 1);
    }
    KPLExit();
    EXPECT_EQ(KPLReadAsync(0, buffer.data(), 4, OnDone), 0);
    // Waited for, not checked once, because the last handle may close a little after KPLExit
    // returns while workers are finishing.
    EXPECT_TRUE(Eventually([&] { return sim->OpenHandles() == 0; }));
    ASSERT_EQ(KPLInit(0, nullptr), 1) << "the adapter opens afresh";
}

TEST_F(Kpl, OrdinalTableMatchesTheNamesAndHidesTwelveToFourteen) {
    zv::HMODULE m = zv::LoadLibraryA("kplD.dll");
    ASSERT_NE(m, nullptr);
    const struct {
        unsigned ordinal;
        const char* name;
    } named[] = {{1, "KPLEnumDevices"}, {2, "KPLExit"},        {3, "KPLInit"},         {4, "KPLRead"},
                 {5, "KPLReadAsync"},   {6, "KPLReadMailbox"}, {7, "KPLReadStatus"},   {8, "KPLWrite"},
                 {9, "KPLWriteAsync"},  {10, "KPLWriteMailbox"}, {11, "KPLInitEx2"},   {16, "KPLInit2"}};
    for (const auto& e : named) {
        void* byName = zv::GetProcAddress(m, e.name);
        EXPECT_NE(byName, nullptr) << e.name;
        // Both lookups must give the same address, so a table entry shifted by one fails here even
        // though it is not null.
        EXPECT_EQ(zv::GetProcAddressOrdinal(m, e.ordinal), byName) << e.name;
    }
    for (const char* hidden : {"KPLRegisterOwner", "KPLReleaseDevice", "KPLGetDevice"}) {
        EXPECT_EQ(zv::GetProcAddress(m, hidden), nullptr) << hidden;
    }
    // These three are reachable by number only. Number 15 is a gap before KPLInit2 at 16 and must
    // give null.
    for (unsigned ordinal : {12u, 13u, 14u}) EXPECT_NE(zv::GetProcAddressOrdinal(m, ordinal), nullptr);
    EXPECT_EQ(zv::GetProcAddressOrdinal(m, 15), nullptr);
    zv::FreeLibrary(m);
    // Comes after the loader checks, so those run whether or not the program is installed.
    KIT_REQUIRE_PROGRAM("nm");
    for (const char* lib : {"libkpl.so", "libkplD.so"}) {
        // Lists the symbols each library itself defines for the dynamic linker, which shows a
        // leaked name even where the simulated GetProcAddress would hide it.
        auto r = kittest::shell("nm -D --defined-only '" + kittest::binPath(lib).string() + "'");
        ASSERT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("KPLInit2"), std::string::npos) << lib;
        for (const char* hidden : {"KPLRegisterOwner", "KPLReleaseDevice", "KPLGetDevice"}) {
            EXPECT_EQ(r.out.find(hidden), std::string::npos) << lib << " exports " << hidden;
        }
    }
}

struct Ordinals {
    // Has to stay the first member: members are initialised in the order of declaration, and the
    // three lookups below use this handle. The destructor frees the library, so the pointers must
    // not be used after the object is gone.
    zv::HMODULE m = zv::LoadLibraryA("kplD.dll");
    KPLRegisterOwnerFn reg = reinterpret_cast<KPLRegisterOwnerFn>(zv::GetProcAddressOrdinal(m, 12));
    KPLReleaseDeviceFn release = reinterpret_cast<KPLReleaseDeviceFn>(zv::GetProcAddressOrdinal(m, 13));
    KPLGetDeviceFn get = reinterpret_cast<KPLGetDeviceFn>(zv::GetProcAddressOrdinal(m, 14));
    ~Ordinals() { zv::FreeLibrary(m); }
};

// The record as another process sees it, read straight from its file.
struct RawRecord {
    uint32_t pid = 0;
    std::string module, device;
};
RawRecord ReadRecord() {
    auto bytes = kittest::readFile(std::filesystem::path(gNamespace.dir()) / "map.ZVKPL$DEVINFO");
    RawRecord r;
    // The layout is a 4-byte process id, 260 bytes of module path from offset 4 and 260 bytes of
    // device path from offset 264, 524 in all. Any other size yields an empty record with pid 0.
    if (bytes.size() != 524) return r;
    std::memcpy(&r.pid, bytes.data(), 4);
    // Copies up to the first zero byte, so it relies on the writer ending the text inside its
    // field.
    r.module = reinterpret_cast<const char*>(bytes.data() + 4);
    r.device = reinterpret_cast<const char*>(bytes.data() + 264);
    return r;
}

TEST_F(Kpl, OwnerRecordNamesThisProcessAndItsDevice) {
    Ordinals o;
    ASSERT_TRUE(o.get && o.reg && o.release);
    // A value that is neither null nor a real handle, so the null expected below must have been
    // written by the call. The path, by contrast, must stay untouched while no owner is recorded.
    void* handle = reinterpret_cast<void*>(1);
    char path[260] = "unchanged";
    o.get(&handle, path);
    EXPECT_EQ(handle, nullptr) << "no owner recorded yet";
    EXPECT_STREQ(path, "unchanged");
    ASSERT_EQ(KPLInit(0, nullptr), 1);
    RawRecord r = ReadRecord();
    EXPECT_EQ(r.pid, zv::GetCurrentProcessId());
    EXPECT_EQ(r.module, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(r.device, "\\\\.\\USB2EXI0");
    o.get(&handle, path);
    EXPECT_TRUE(zv::IsValidHandleValue(handle));
    EXPECT_STREQ(path, "\\\\.\\USB2EXI0");
    // Longer than the 260-byte field: 259 characters and the terminating zero are kept.
    std::string longPath(400, 'p');
    o.reg(longPath.c_str(), nullptr);
    EXPECT_EQ(ReadRecord().device, std::string(259, 'p')) << "bounded to the field";
    // Another user of the record keeps it alive after this process lets go.
    zv::HANDLE keep = zv::CreateFileMappingA(zv::INVALID_HANDLE_VALUE, nullptr, zv::PAGE_READWRITE, 0, 524,
                                            "ZVKPL$DEVINFO");
    o.release(0);
    EXPECT_EQ(sim->OpenHandles(), 0) << "released through KPLExit";
    o.get(&handle, path);
    // Differs from the null seen at the start: null means that no owner is recorded,
    // INVALID_HANDLE_VALUE that one is but the device is closed.
    EXPECT_EQ(handle, zv::INVALID_HANDLE_VALUE) << "recorded, but this process holds no handle now";
    EXPECT_EQ(ReadRecord().pid, zv::GetCurrentProcessId()) << "nothing clears the owner";
    zv::CloseHandle(keep);
}

TEST_F(Kpl, CheckingBuildTracesInitAndTheRecord) {
    std::string traces;
    // The text is collected through the context pointer, as the hook cannot capture. It points at
    // the local `traces`, so the hook is taken out before the test ends.
    zv::SetDebugOutputHook([](const char* t, void* s) { *static_cast<std::string*>(s) += t; }, &traces);
    ASSERT_EQ(KPLInit(0, nullptr), 1);
    EXPECT_EQ(KPLInit(9, nullptr), 0);
    zv::SetDebugOutputHook(nullptr, nullptr);
    EXPECT_NE(traces.find("KPLInit : lpPath = \\\\.\\USB2EXI0\n"), std::string::npos) << traces;
    EXPECT_NE(traces.find("InitAllocInfo()\n{\n  CreateFileMapping : success\n}\n"), std::string::npos) << traces;
    EXPECT_NE(traces.find("AllocInfo()\n{\n}\n"), std::string::npos) << traces;
    EXPECT_NE(traces.find("KPLInit : lpPath = \\\\.\\USB2EXI9\nGetLastError() != ERROR_SHARING_VIOLATIO\n"),
              std::string::npos)
        << traces;
}

}  // namespace

namespace {

std::atomic<int> gRequests{0};
// Returning 0 refuses the request. Other events get the same answer but are not counted.
int RefuseAndCount(int event, void*) {
    if (event == KPL_APP_EVENT_REQUEST) gRequests.fetch_add(1);
    return 0;
}

// Asks as another process would: pulse the request, wait for an answer.
zv::DWORD Ask(zv::DWORD ms) {
    // Both events are auto-reset and start unsignalled. Creating them by name gives the existing
    // event if the watch thread already has it, which is how the two sides meet.
    zv::HANDLE request = zv::CreateEventA(nullptr, zv::FALSE, zv::FALSE, "ZVKPL$EVENT");
    zv::HANDLE released = zv::CreateEventA(nullptr, zv::FALSE, zv::FALSE, "ZVKPL$EVENT2");
    zv::HANDLE both[2] = {request, released};
    // WAIT_OBJECT_0 means the request event was signalled back, a refusal. WAIT_OBJECT_0 + 1 would
    // be the released event, and WAIT_TIMEOUT means that nobody answered.
    zv::DWORD r = zv::PulseEventAndWait(request, 2, both, ms);
    zv::CloseHandle(request);
    zv::CloseHandle(released);
    return r;
}

// A request pulsed while the watch thread is between two of its wait steps
// is lost (as the protocol has it). Tests that ask start the watch with its
// steps scaled to 100 s, so none lapses during the test.
void LongWatchSteps() { zv::SetTimeoutScale(20); }

// Waiters on "ZVKPL$EVENT", once they number `expected` (or after a bounded
// wait: the watch thread may be between two waits).
int WatchersOfRequests(int expected = 1) {
    zv::HANDLE request = zv::CreateEventA(nullptr, zv::FALSE, zv::FALSE, "ZVKPL$EVENT");
    int n = -1;
    for (int i = 0; i < 5000; ++i) {
        // Holding the event open does not make this function a waiter. If the expected number
        // never comes, the last count is returned, so the failing test prints what it saw.
        n = zv::WaiterCount(request);
        if (n == expected) break;
        zv::Sleep(1);
    }
    zv::CloseHandle(request);
    return n;
}

TEST_F(Kpl, SecondRegistrationKeepsOneWatchThatAnswersWithTheNewCallback) {
    gRequests = 0;
    // Must come before KPLInit, which starts the watch thread: its 5 s step times 20 is the 100 s
    // that outlasts the test.
    LongWatchSteps();
    Ordinals o;
    ASSERT_EQ(KPLInit(0, nullptr), 1);
    o.reg("\\\\.\\USB2EXI0", RefuseAndCount);
    EXPECT_EQ(WatchersOfRequests(), 1) << "one watch thread, not two";
    EXPECT_EQ(Ask(2000), zv::WAIT_OBJECT_0) << "refused";
    EXPECT_EQ(gRequests.load(), 1);
    // A refusal leaves the adapter with its holder.
    EXPECT_EQ(sim->OpenHandles(), 1);
    KPLExit();
    EXPECT_EQ(WatchersOfRequests(0), 0) << "after KPLExit no watch thread answers";
    EXPECT_EQ(Ask(100), zv::WAIT_TIMEOUT);
    EXPECT_EQ(gRequests.load(), 1);
}

TEST_F(Kpl, WatchWaitsAgainAfterItsWaitStepsLapse) {
    ASSERT_EQ(KPLInit(0, nullptr), 1);
    // Three and more of its (scaled) 5 s steps go by without a request.
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * zv::ScaledTimeout(zv::kTimeout5s)));
    EXPECT_EQ(WatchersOfRequests(), 1) << "still listening";
    EXPECT_EQ(sim->OpenHandles(), 1);
}

TEST_F(Kpl, InitAgainWhileHoldingAsksItselfAndReopens) {
    static std::atomic<int> boxes;   // counted on this thread and on the watch thread
    boxes = 0;
    zv::SetMessageBoxHook(
        [](const char*, const char*, zv::UINT style, void*) {
            boxes.fetch_add(1);
            // The low four bits of the style give the set of buttons. Ignore answers the box that
            // asks about the busy adapter, and any other box is just confirmed.
            return (style & 0xF) == zv::MB_ABORTRETRYIGNORE ? zv::IDIGNORE : zv::IDOK;
        },
        nullptr);
    LongWatchSteps();
    ASSERT_EQ(KPLInit(0, nullptr), 1);
    // A request pulsed before the watch thread waits would be lost (as
    // between processes): ask once it listens.
    ASSERT_EQ(WatchersOfRequests(), 1);
    zv::SetTimeoutScale(0.05);   // the asker's waits short again; the watch's step stays long
    // The adapter is busy through this process's own handle and the record names this process as
    // owner. The request therefore goes to its own watch thread, which closes the old handle so
    // that the open can succeed.
    EXPECT_EQ(KPLInit(0, nullptr), 1);
    // The asking box, then the watch thread's note that it let the adapter
    // go (shown after its answer, so it may come after KPLInit returned).
    EXPECT_TRUE(Eventually([] { return boxes.load() == 2; })) << boxes.load();
    // One handle and not two: the old one was really closed before the new one was opened.
    EXPECT_EQ(sim->OpenHandles(), 1);
    uint32_t flags = 0;
    EXPECT_EQ(KPLReadStatus(&flags), 1) << "the new handle works";
    zv::SetMessageBoxHook(nullptr, nullptr);
}

}  // namespace
