// Events, waits, threads and handles inside one process.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "zv/timeouts.h"
#include "zv/win32.h"

using namespace zv;

// A file-scope object is built before main starts, so the namespace is in place before a TEST body
// creates an event, and it lasts until the process exits. The named events below rely on that.
static zvtest::PrivateNamespace gNamespace;

namespace {

// Waits until `n` threads wait on h (the order of waiters matters in these tests).
void AwaitWaiters(HANDLE h, int n) {
    // The loop stops at n or more, so a surplus waiter ends the polling at once and fails the
    // comparison below. Otherwise it gives up after 5000 sleeps of 1 ms, at least five seconds.
    for (int i = 0; i < 5000 && WaiterCount(h) < n; ++i) Sleep(1);
    // ASSERT_EQ returns from this helper alone: on failure the calling test is marked failed but
    // carries on with its next line.
    ASSERT_EQ(WaiterCount(h), n);
}

// One wait on its own thread, with the outcome kept for the test to read after joining. The thread
// writes through `this`, so a Waiter has to stay at its address while the thread runs; the atomic
// member already makes it uncopyable.
struct Waiter {
    // Declared before `thread` because members are initialised in declaration order and the thread
    // may store its result at once. The starting value differs from WAIT_OBJECT_0, so a wait that
    // has not returned cannot pass for a success.
    std::atomic<DWORD> result{0xDEAD};
    std::thread thread;
    Waiter(HANDLE h, DWORD ms) : thread([this, h, ms] { result = WaitForSingleObject(h, ms); }) {}
    // Destroying a joinable std::thread ends the program, for instance when an ASSERT leaves the
    // test early. Joining here can block until the wait returns, at most about `ms`. Tests that
    // joined the thread themselves skip it.
    ~Waiter() {
        if (thread.joinable()) thread.join();
    }
};

// A set with nobody waiting is remembered as state, and the first successful wait clears it again:
// timeout, success, timeout.
TEST(Events, AutoResetSetWithoutWaiterIsConsumedByOneWait) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(e));
}

// The event is created manual-reset and already set. Successful waits leave it set, so two zero
// waits in a row succeed, and ResetEvent is what clears it.
TEST(Events, ManualResetStaysSetUntilReset) {
    HANDLE e = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    {
        Waiter a(e, 5000), b(e, 5000);
        // Both threads must be blocked before the set. If one came late it would find the event
        // already set and succeed without having been woken.
        AwaitWaiters(e, 2);
        SetEvent(e);
        a.thread.join();
        b.thread.join();
        EXPECT_EQ(a.result.load(), WAIT_OBJECT_0);
        EXPECT_EQ(b.result.load(), WAIT_OBJECT_0);
    }
    // Releasing two waiters did not use up the signal; an auto-reset event would be clear here or
    // would have released just one of them.
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    CloseHandle(e);
}

TEST(Events, PulseWithoutWaiterIsLost) {
    // Both kinds of event are tried, because a manual-reset event could plausibly stay set after a
    // pulse and the auto-reset one could keep it for the next wait.
    for (BOOL manual : {FALSE, TRUE}) {
        HANDLE e = CreateEventA(nullptr, manual, FALSE, nullptr);
        EXPECT_TRUE(PulseEvent(e));
        EXPECT_EQ(WaitForSingleObject(e, 20), WAIT_TIMEOUT) << "manual=" << manual;
        CloseHandle(e);
    }
}

TEST(Events, AutoResetHandsToTheOldestWaiterFirst) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    Waiter first(e, 5000);
    // The second thread starts after the first is counted as waiting, which fixes their order.
    // Started together, either could be the older one.
    AwaitWaiters(e, 1);
    Waiter second(e, 5000);
    AwaitWaiters(e, 2);
    // With two waiters on an auto-reset event the pulse releases one of them, the older, and
    // leaves the count at 1.
    PulseEvent(e);
    first.thread.join();
    EXPECT_EQ(first.result.load(), WAIT_OBJECT_0);
    EXPECT_EQ(WaiterCount(e), 1);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT) << "a pulse leaves the state clear";
    // Now `second` is the oldest waiter left, so this set goes to it and leaves nothing behind for
    // the zero wait below.
    SetEvent(e);
    second.thread.join();
    EXPECT_EQ(second.result.load(), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT) << "the set went to the waiter";
    CloseHandle(e);
}

// The owner refuses by setting the event it then waits on again: the asker
// already waiting must get that signal, not the owner.
TEST(Events, SetterWaitingAgainDoesNotTakeItsOwnSignal) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, "refusal");
    Waiter asker(e, 5000);
    AwaitWaiters(e, 1);
    SetEvent(e);
    // The asker's thread may not have run yet when this wait begins. The timeout therefore holds
    // reliably if the signal is assigned to the waiter during SetEvent, and not if it is left as
    // state for whichever thread looks first.
    EXPECT_EQ(WaitForSingleObject(e, 50), WAIT_TIMEOUT);
    asker.thread.join();
    EXPECT_EQ(asker.result.load(), WAIT_OBJECT_0);
    CloseHandle(e);
}

// Thread body for the holder's side. Exit code 0 means the refusal went to somebody else, 1 that
// no request arrived within 5 seconds, and 2 that the holder's second wait took its own signal.
DWORD AnswerOnce(LPVOID event) {
    // The holder's pattern: wait for a request, refuse by setting the same
    // event, and wait on it again at once.
    HANDLE e = static_cast<HANDLE>(event);
    if (WaitForSingleObject(e, 5000) != WAIT_OBJECT_0) return 1;
    SetEvent(e);
    return WaitForSingleObject(e, 100) == WAIT_TIMEOUT ? 0 : 2;
}

// The asker pulses the event and waits on the same event for the answer. If there were a gap
// between the two, the holder could wake and set the event before the asker was queued, and then
// take that set itself and return 2.
TEST(Events, PulseAndWaitIsOneStep) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, "ask.answer");
    HANDLE other = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // Such a gap would be a race that a single round could miss, so the exchange is repeated with
    // a fresh holder thread each time.
    for (int round = 0; round < 20; ++round) {
        HANDLE holder = CreateThread(nullptr, 0, AnswerOnce, e, 0, nullptr);
        // A pulse reaches threads that are waiting now and is otherwise lost, so the holder has to
        // be in its first wait before the asker starts.
        AwaitWaiters(e, 1);
        // The event comes first and `other` is never set, so the result WAIT_OBJECT_0 identifies
        // the refusal.
        HANDLE both[2] = {e, other};
        EXPECT_EQ(PulseEventAndWait(e, 2, both, 5000), WAIT_OBJECT_0) << "the refusal reaches the asker";
        ASSERT_EQ(WaitForSingleObject(holder, 5000), WAIT_OBJECT_0);
        // 9 is none of the codes AnswerOnce returns, so a failed GetExitCodeThread cannot look
        // like a good result.
        DWORD code = 9;
        GetExitCodeThread(holder, &code);
        EXPECT_EQ(code, 0u) << "the holder never takes its own refusal";
        CloseHandle(holder);
    }
    // With no one waiting the pulse is lost and the caller just waits.
    HANDLE one[1] = {e};
    EXPECT_EQ(PulseEventAndWait(e, 1, one, 20), WAIT_TIMEOUT);
    EXPECT_EQ(PulseEventAndWait(INVALID_HANDLE_VALUE, 1, one, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(e);
    CloseHandle(other);
}

TEST(Events, WaitForMultipleMixesNamedAndUnnamed) {
    HANDLE named = CreateEventA(nullptr, FALSE, FALSE, "mixed.request");
    HANDLE stop = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE both[2] = {named, stop};
    std::atomic<DWORD> r{0};
    // The thread uses `r` and `both` by reference; the join below has to come before they go out
    // of scope or are read.
    std::thread t([&] { r = WaitForMultipleObjects(2, both, FALSE, 5000); });
    // The thread waits on two handles at once and is counted as a waiter on `stop`, the second of
    // them.
    AwaitWaiters(stop, 1);
    SetEvent(stop);
    t.join();
    EXPECT_EQ(r.load(), WAIT_OBJECT_0 + 1);
    // `stop` is set before `named`, so the result 0 below comes from the position in the array and
    // not from the order of the sets. That wait uses up `named` alone; the next one still finds
    // `stop` and returns index 1, and the third finds nothing.
    SetEvent(stop);
    SetEvent(named);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0) << "lowest index first";
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
    // TRUE asks to wait for all handles together, which this layer refuses with
    // ERROR_INVALID_PARAMETER.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(named);
    CloseHandle(stop);
}

TEST(Events, TimeoutIsHonoured) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(e, 60), WAIT_TIMEOUT);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // The lower bound leaves 5 ms of slack under the 60 asked for; the upper one is wide so that a
    // busy machine does not fail the test.
    EXPECT_GE(ms, 55);
    EXPECT_LT(ms, 1000);
    CloseHandle(e);
}

TEST(Events, NamesExistingAndMissing) {
    HANDLE a = CreateEventA(nullptr, FALSE, FALSE, "shared.name");
    ASSERT_NE(a, nullptr);
    // Success clears the last error, which is how a caller tells a newly made event from an
    // existing one: both return a handle.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    HANDLE b = CreateEventA(nullptr, TRUE, TRUE, "shared.name");   // its own arguments are ignored
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_NE(a, b);
    // Had b's arguments counted, the event would be set and this wait would succeed.
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
    SetEvent(b);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT) << "still auto-reset";
    CloseHandle(a);
    CloseHandle(b);
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, "shared.name"), nullptr) << "dies with its last handle";
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // One character over the limit: the name is refused rather than shortened, since a shortened
    // name could collide with another.
    std::string longName(MaxObjectName + 1, 'x');
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, longName.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Handles, ClosedAndUnknownHandlesFailWithInvalidHandle) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    EXPECT_TRUE(CloseHandle(e));
    // Created after e was closed, when a table that recycles its slots would be likeliest to hand
    // out the same value.
    HANDLE f = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    EXPECT_NE(e, f) << "values are never reused";
    // In order: a closed handle, null, INVALID_HANDLE_VALUE and a number that was not handed out
    // here.
    for (HANDLE bad : {e, static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(0x1234)}) {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(0);
        EXPECT_FALSE(SetEvent(bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(WaitForSingleObject(bad, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    CloseHandle(f);
}

// A new thread starts with 0 instead of inheriting 87, and the 6 it stores does not reach the
// thread that started it.
TEST(Handles, LastErrorIsPerThread) {
    SetLastError(87);
    std::thread([] {
        EXPECT_EQ(GetLastError(), 0u);
        SetLastError(6);
    }).join();
    EXPECT_EQ(GetLastError(), 87u);
}

DWORD ReturnSeven(LPVOID arg) {
    static_cast<std::atomic<int>*>(arg)->store(1);
    return 7;
}

TEST(Threads, HandleIsSignalledAtExitAndKeepsTheExitCode) {
    std::atomic<int> ran{0};
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, ReturnSeven, &ran, 0, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    // Unlike an auto-reset event, an ended thread is not used up by a successful wait.
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0) << "stays signalled";
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_TRUE(CloseHandle(t));
}

// The new thread can run before CreateThread has returned its handle to the test, so the handle is
// passed through this atomic, with null meaning not there yet.
std::atomic<HANDLE> gSelf{nullptr};
// Waits for its own handle to be published, then waits on it. A running thread is not signalled,
// so the 30 ms run out and it returns 1.
DWORD WaitOnSelf(LPVOID) {
    while (!gSelf.load()) Sleep(1);
    return WaitForSingleObject(gSelf.load(), 30) == WAIT_TIMEOUT ? 1 : 0;
}

TEST(Threads, WaitingOnOwnHandleTimesOut) {
    HANDLE t = CreateThread(nullptr, 0, WaitOnSelf, nullptr, 0, nullptr);
    gSelf = t;
    ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 1u);
    CloseHandle(t);
}

std::atomic<int> gTicks{0};
std::atomic<bool> gStopTicking{false};
DWORD Tick(LPVOID) {
    while (!gStopTicking.load()) {
        gTicks.fetch_add(1);
        Sleep(1);
    }
    return 0;
}

// The suspend count, followed through the test: creation gives 1; resume returns 1 and leaves 0;
// two suspends return 0 and 1 and leave 2; two resumes return 2 and 1 and leave 0. Each call
// returns the count from before it.
TEST(Threads, SuspendIsCooperativeAndCounted) {
    HANDLE t = CreateThread(nullptr, 0, Tick, nullptr, CREATE_SUSPENDED, nullptr);
    Sleep(30);
    EXPECT_EQ(gTicks.load(), 0) << "created suspended";
    EXPECT_EQ(ResumeThread(t), 1u);
    while (gTicks.load() < 3) Sleep(1);
    EXPECT_EQ(SuspendThread(t), 0u);
    EXPECT_EQ(SuspendThread(t), 1u);
    // The thread ticks at most once more: it stops at the end of its next
    // Sleep, which follows every tick.
    int stopped = gTicks.load();
    // A running thread would tick many times in 40 ms, so one extra tick at most shows that it has
    // stopped.
    Sleep(40);
    EXPECT_LE(gTicks.load(), stopped + 1);
    EXPECT_EQ(ResumeThread(t), 2u);
    Sleep(20);
    EXPECT_LE(gTicks.load(), stopped + 1) << "still suspended once";
    EXPECT_EQ(ResumeThread(t), 1u);
    while (gTicks.load() < stopped + 3) Sleep(1);
    // Set after the count is back to 0, since a suspended thread would not get to read the flag
    // and end.
    gStopTicking = true;
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    // The thread has ended but its handle is still open, so the call answers 0; after CloseHandle
    // the same kind of call answers 0xFFFFFFFF.
    EXPECT_EQ(ResumeThread(t), 0u);
    CloseHandle(t);
    EXPECT_EQ(SuspendThread(t), 0xFFFFFFFFu);
}

// The kernel's state of a thread of this process ('S': asleep, 'R':
// running), from /proc/self/task/TID/stat; 0 when it cannot be read.
char ThreadState(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::stringstream text;
    text << in.rdbuf();
    const std::string stat = text.str();
    size_t name = stat.rfind(')');   // the name may hold spaces and ')'
    // The text runs "TID (name) S ...", so the state letter stands two characters after the last
    // ')'. A file that could not be read gives an empty text, finds no ')' and yields 0.
    return name != std::string::npos && name + 2 < stat.size() ? stat[name + 2] : 0;
}

// The owner enters twice and leaves once, and the other thread must still be shut out until the
// second leave.
TEST(CriticalSections, AreRecursiveAndExclusive) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);
    std::atomic<bool> entered{false};
    // 0 until the thread has announced itself; the loop below tests for it before asking for that
    // thread's state.
    std::atomic<pid_t> trying{0};
    std::thread other([&] {
        trying = ::gettid();
        EnterCriticalSection(&cs);
        entered = true;
        LeaveCriticalSection(&cs);
    });
    LeaveCriticalSection(&cs);
    // The other thread asleep after its announcement: it waits in its
    // EnterCriticalSection (or it got in, if one leave of two let go).
    for (int i = 0; i < 5000 && !entered.load() && !(trying.load() && ThreadState(trying.load()) == 'S'); ++i)
        Sleep(1);
    EXPECT_EQ(ThreadState(trying.load()), 'S');
    EXPECT_FALSE(entered.load());
    LeaveCriticalSection(&cs);
    other.join();
    EXPECT_TRUE(entered.load());
    DeleteCriticalSection(&cs);
}

TEST(Timeouts, ConstantsAndScale) {
    EXPECT_EQ(kTimeout60s, 60000u);
    EXPECT_EQ(kTimeout30s, 30000u);
    EXPECT_EQ(kTimeout5s, 5000u);
    EXPECT_EQ(kTimeout3s, 3000u);
    EXPECT_EQ(kTimeout1s, 1000u);
    // Kept and put back at the end, because the scale would otherwise stay changed for later tests
    // in this process.
    double old = TimeoutScale();
    SetTimeoutScale(0.05);
    // 60000 x 0.05 = 3000 and 3000 x 0.05 = 150. For 10 the product is 0.5, which is raised to 1
    // because 0 would turn a wait into a poll. INFINITE and 0 have meanings of their own and pass
    // through unscaled.
    EXPECT_EQ(ScaledTimeout(kTimeout60s), 3000u);
    EXPECT_EQ(ScaledTimeout(kTimeout3s), 150u);
    EXPECT_EQ(ScaledTimeout(10), 1u) << "never scaled down to no wait";
    EXPECT_EQ(ScaledTimeout(INFINITE), INFINITE);
    EXPECT_EQ(ScaledTimeout(0), 0u);
    SetTimeoutScale(0);   // out of range: ignored
    EXPECT_EQ(TimeoutScale(), 0.05);
    SetTimeoutScale(old);
}

TEST(Ui, MessageBoxAnswersFromHookSettingThenFirstButton) {
    // Set before the first box of this process: the list is read once.
    setenv("ZV_MSGBOX_ANSWERS", "retry,IGNORE,YES,no", 1);
    struct Seen {
        std::string text, caption;
        UINT style = 0;
        int answer = 0;
    } seen;
    // The lambda captures nothing so that it converts to a plain function pointer; its state
    // travels through ctx. `seen` is a local, which is why the hook is removed before the test
    // ends.
    SetMessageBoxHook(
        [](const char* text, const char* caption, UINT style, void* ctx) {
            auto* s = static_cast<Seen*>(ctx);
            s->text = text;
            s->caption = caption;
            s->style = style;
            return s->answer;
        },
        &seen);
    seen.answer = IDNO;
    EXPECT_EQ(MessageBoxA(nullptr, "text", "cap", MB_YESNO | MB_ICONINFORMATION), IDNO);
    EXPECT_EQ(seen.text, "text");
    EXPECT_EQ(seen.caption, "cap");
    EXPECT_EQ(seen.style, MB_YESNO | MB_ICONINFORMATION);
    // An answer the box has no button for becomes the style's first button.
    testing::internal::CaptureStderr();
    // The hook still answers IDNO, which is 7, and this box has Abort, Retry and Ignore.
    EXPECT_EQ(MessageBoxA(nullptr, "text", "cap", MB_ABORTRETRYIGNORE | MB_ICONINFORMATION), IDABORT);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("answer 7 from the hook is not a button"),
              std::string::npos);
    // With 0 from the hook the setting is used, one entry per box: retry, then IGNORE, then YES,
    // which this box lacks and which is used up all the same, then no. The list is then empty and
    // the remaining boxes get their first button. Case does not matter.
    seen.answer = 0;   // let the setting answer
    EXPECT_EQ(MessageBoxA(nullptr, "t", "c", MB_ABORTRETRYIGNORE), IDRETRY);
    EXPECT_EQ(MessageBoxA(nullptr, "t", "c", MB_ABORTRETRYIGNORE), IDIGNORE);
    EXPECT_EQ(MessageBoxA(nullptr, "t", "c", MB_ABORTRETRYIGNORE), IDABORT) << "YES is no button of this box";
    EXPECT_EQ(MessageBoxA(nullptr, "t", "c", MB_YESNOCANCEL), IDNO);
    EXPECT_EQ(MessageBoxA(nullptr, "t", "c", MB_ABORTRETRYIGNORE), IDABORT);
    EXPECT_EQ(MessageBoxA(nullptr, "t", "c", MB_OK | MB_SETFOREGROUND), IDOK);
    SetMessageBoxHook(nullptr, nullptr);
}

TEST(Ui, MessageBoxLogEscapesControlCharacters) {
    testing::internal::CaptureStderr();
    MessageBoxA(nullptr, "one\r\ntwo\x1b[2J\tend", "cap\n", MB_OK);
    // CR, LF and tab are written as letter escapes and ESC as \x1B, so one box stays one line of
    // log; the last newline is a real one that ends the entry.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "MessageBox[cap\\n|0x0]: one\\r\\ntwo\\x1B[2J\\tend\n");
}

TEST(Ui, DebugOutputReachesTheHook) {
    std::string seen;
    SetDebugOutputHook([](const char* text, void* ctx) { *static_cast<std::string*>(ctx) += text; }, &seen);
    OutputDebugStringA("one\n");
    // A null text is passed over without ending the program or adding to `seen`.
    OutputDebugStringA(nullptr);
    OutputDebugStringA("two\n");
    SetDebugOutputHook(nullptr, nullptr);
    OutputDebugStringA("three\n");
    EXPECT_EQ(seen, "one\ntwo\n");
}

TEST(Process, FactsAndFormatting) {
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
    char path[260];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    ASSERT_GT(n, 0u);
    // A 260-byte buffer holds 259 characters and the terminator, so a longer path is expected cut
    // to 259.
    EXPECT_EQ(std::string(path), std::filesystem::read_symlink("/proc/self/exe").string().substr(0, 259));
    char tiny[4];
    EXPECT_EQ(GetModuleFileNameA(nullptr, tiny, sizeof tiny), 3u);
    EXPECT_EQ(std::strlen(tiny), 3u);
    // Output is capped at 1024 characters; with the terminator that is 1025 bytes, which fits into
    // 1100. The filling of 'z' makes a missing terminator show in strlen.
    std::vector<char> buffer(1100, 'z');
    std::string big(2000, 'a');
    EXPECT_EQ(wsprintfA(buffer.data(), "%s", big.c_str()), 1024);
    EXPECT_EQ(std::strlen(buffer.data()), 1024u);
    // 1 for "x", 2 for CR LF, 4 for "PID=" and 2 for "42" make 9.
    EXPECT_EQ(wsprintfA(buffer.data(), "%s\r\nPID=%d", "x", 42), 9);
    EXPECT_STREQ(buffer.data(), "x\r\nPID=42");
    DWORD t0 = GetTickCount();
    Sleep(20);
    // Unsigned subtraction gives the right difference even if the tick count wraps in between; 19
    // allows for rounding to whole milliseconds.
    EXPECT_GE(GetTickCount() - t0, 19u);
}

}  // namespace
