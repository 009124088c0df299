// Self-tests of the fake kit's OS services: virtual time and alarms, the
// event pump, coroutine threads on thread queues, contexts.
#include "fk_gtest.h"

#include <marvesk/private/hw.h>
#include <marvesk/private/os.h>

#include <cstring>
#include <string>

namespace {

using fk::FkTest;

// Checks the fake OS services on which code under test depends: alarms on a virtual clock, posted
// events, threads on queues, contexts, the heap and interrupts. Time moves when a test advances
// it, when clock reads are set to step it, or when a sleeping thread has nothing but an alarm to
// wait for. Callbacks record what happened in globals or in objects passed to them, and the tests
// compare the resulting text or counts. Sleeping needs interrupts off, and waking takes an event,
// an alarm or another thread's call.
std::string gLog;

// Records the tag, the virtual time inside the handler and the interrupt state, with + for enabled
// and - for disabled.
void note(OSAlarm* a, OSContext*)
{
    gLog += "alarm" + std::to_string(a->tag) + "@" + std::to_string(fk_time()) + (fk_irq_enabled() ? "+" : "-") + " ";
}

TEST_F(FkTest, AlarmsFireAtTheirVirtualDeadlinesInOrder)
{
    gLog.clear();
    OSAlarm a1, a2, a3;
    OSCreateAlarm(&a1);
    OSCreateAlarm(&a2);
    OSCreateAlarm(&a3);
    a1.tag = 1;
    a2.tag = 2;
    a3.tag = 3;
    OSSetAlarm(&a1, 300, note);
    OSSetAlarm(&a2, 100, note);
    OSSetAlarm(&a3, 100, note);  // same deadline: after a2, which was set first
    fk_advance(99);
    EXPECT_EQ(gLog, "");
    // The clock ends at 99 + 150 = 249, yet both handlers saw 100: during delivery it stands at
    // the alarm's deadline, not at the end of the advance.
    fk_advance(150);
    // Handlers run at interrupt level (interrupts off).
    EXPECT_EQ(gLog, "alarm2@100- alarm3@100- ");
    EXPECT_EQ(fk_time(), 249);
    OSCancelAlarm(&a1);
    fk_advance(1000);
    EXPECT_EQ(gLog, "alarm2@100- alarm3@100- ");
    EXPECT_EQ(fk_alarm_pending(), 0);
}

TEST_F(FkTest, ClockAutoAdvancesPerRead)
{
    fk_time_set(1000);
    fk_time_autoadvance(10);
    // A read returns the time first and steps it by 10 afterwards, so three reads give 1000, 1010
    // and 1020 and leave 1030.
    EXPECT_EQ(OSGetTime(), 1000);
    EXPECT_EQ(OSGetTick(), 1010u);
    EXPECT_EQ(__OSGetSystemTime(), 1020);
    EXPECT_EQ(fk_time(), 1030);
}

void countEvent(void* arg) { ++*static_cast<int*>(arg); }

TEST_F(FkTest, EventsRunOnlyWhileInterruptsAreEnabled)
{
    int n = 0;
    fk_post_event(countEvent, &n);
    fk_post_event(countEvent, &n);
    const BOOL level = OSDisableInterrupts();
    // With interrupts off the pump runs nothing and keeps both events queued for the call after
    // the restore.
    EXPECT_EQ(fk_run_events(), 0);
    OSRestoreInterrupts(level);
    EXPECT_EQ(fk_run_events(), 2);
    EXPECT_EQ(n, 2);
}

struct Waiter {
    OSThreadQueue* queue;
    std::string* log;
    const char* name;
};

// Interrupts go off before the sleep because OSSleepThread panics otherwise. The text after the
// sleep is added once the thread has been woken and scheduled again.
void waiter(void* p)
{
    auto* w = static_cast<Waiter*>(p);
    *w->log += std::string(w->name) + " sleeps; ";
    const BOOL level = OSDisableInterrupts();
    OSSleepThread(w->queue);
    OSRestoreInterrupts(level);
    *w->log += std::string(w->name) + " resumes; ";
}

TEST_F(FkTest, ThreadBlockedOnQueueResumesAfterWakeup)
{
    std::string log;
    OSThreadQueue q;
    OSInitThreadQueue(&q);
    Waiter a{&q, &log, "A"}, b{&q, &log, "B"};
    OSThread* ta = fk_thread_spawn(waiter, &a);
    OSThread* tb = fk_thread_spawn(waiter, &b);
    // Returns when both threads are blocked; they queue in the order they were spawned.
    fk_run_threads();
    EXPECT_EQ(log, "A sleeps; B sleeps; ");
    EXPECT_EQ(q.head, ta);
    EXPECT_EQ(q.tail, tb);
    // One wakeup releases the whole queue, and the next scheduling round lets both threads finish
    // in queue order.
    OSWakeupThread(&q);
    EXPECT_EQ(q.head, nullptr);
    fk_run_threads();
    EXPECT_EQ(log, "A sleeps; B sleeps; A resumes; B resumes; ");
    EXPECT_TRUE(fk_thread_done(ta));
    EXPECT_TRUE(fk_thread_done(tb));
}

// Global because neither the event callback nor the alarm callback is handed the queue.
OSThreadQueue gQueue;
void wakeQueue(void*) { OSWakeupThread(&gQueue); }

TEST_F(FkTest, SleepingMainThreadIsWokenByACompletionEvent)
{
    OSInitThreadQueue(&gQueue);
    fk_post_event(wakeQueue, nullptr);
    const BOOL level = OSDisableInterrupts();
    // The main thread has no one to switch to, so the sleep itself runs the posted event that
    // wakes it. It returns with interrupts off, as they were at the call.
    OSSleepThread(&gQueue);
    EXPECT_FALSE(fk_irq_enabled());
    OSRestoreInterrupts(level);
}

void wakeByAlarm(OSAlarm*, OSContext*) { OSWakeupThread(&gQueue); }

TEST_F(FkTest, SleepingWithOnlyAnAlarmPendingLetsTimePassToIt)
{
    OSInitThreadQueue(&gQueue);
    OSAlarm a;
    OSCreateAlarm(&a);
    OSSetAlarm(&a, 5000, wakeByAlarm);
    const BOOL level = OSDisableInterrupts();
    // No event is queued, so the clock jumps to the alarm's deadline of 5000 instead of waiting
    // forever.
    OSSleepThread(&gQueue);
    OSRestoreInterrupts(level);
    EXPECT_EQ(fk_time(), 5000);
}

TEST_F(FkTest, SleepWithNothingPendingIsDetected)
{
    OSThreadQueue q;
    OSInitThreadQueue(&q);
    FK_EXPECT_PANIC("sleep with nothing pending", {
        OSDisableInterrupts();
        OSSleepThread(&q);
    });
    // The panic names the kit as its source, which tells a broken kit rule from a panic of the
    // code under test.
    EXPECT_STREQ(fk_panic_file(), "fakekit");
}

TEST_F(FkTest, SleepWithInterruptsEnabledIsABreachOfTheKitRules)
{
    OSThreadQueue q;
    OSInitThreadQueue(&q);
    FK_EXPECT_PANIC("OSSleepThread called with interrupts enabled", OSSleepThread(&q));
}

TEST_F(FkTest, ContextsTrackTheCurrentOneAndLoadEscapes)
{
    OSContext c;
    // Filling with 0x55 first makes the zero checks below prove that OSClearContext wrote the
    // fields.
    std::memset(&c, 0x55, sizeof c);
    OSClearContext(&c);
    EXPECT_EQ(c.mode, 0);
    EXPECT_EQ(c.state, 0);
    OSSetCurrentContext(&c);
    EXPECT_EQ(OSGetCurrentContext(), &c);
    EXPECT_EQ(fk_lm_r32(HW_LM_CONTEXT), static_cast<u32>(reinterpret_cast<uintptr_t>(&c)));
    // Loading a context does not return to its caller. The fake leaves through an escape instead,
    // which carries the address of the context.
    fk::Escape e = fk::catchEscape([&] { OSLoadContext(&c); });
    EXPECT_EQ(e.kind, FK_ESC_LOAD_CONTEXT);
    EXPECT_EQ(e.value, static_cast<u32>(reinterpret_cast<uintptr_t>(&c)));
}

TEST_F(FkTest, HeapCanBeScriptedToFail)
{
    // Allocations are counted from 0, so index 1 makes the second one fail.
    fk_heap_fail_at(1);
    void* a = OSAllocFromHeap(__OSCurrHeap, 16);
    void* b = OSAllocFromHeap(__OSCurrHeap, 16);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(fk_heap_live_blocks(), 1);
    OSFreeToHeap(__OSCurrHeap, a);
    EXPECT_EQ(fk_heap_live_blocks(), 0);
    EXPECT_STREQ(fk_trace_text(), "OSAllocFromHeap 0 16 | OSAllocFromHeap 0 16 -> fail | OSFreeToHeap 0");
}

TEST_F(FkTest, InterruptHandlersRunWhenUnmaskedAndEnabled)
{
    static int hits;
    hits = 0;
    __OSSetInterruptHandler(4, [](__OSInterrupt, OSContext*) { hits++; });
    EXPECT_FALSE(fk_fire_interrupt(4, nullptr));  // masked after reset
    __OSUnmaskInterrupts(OS_INTERRUPTMASK_MEM_ADDRESS);
    EXPECT_TRUE(fk_fire_interrupt(4, nullptr));
    EXPECT_EQ(hits, 1);
    // Interrupt n has the mask bit 0x80000000 >> n. For 4 that is 0x08000000, the one bit now
    // clear; a set bit means masked.
    EXPECT_EQ(fk_interrupt_mask(), 0xF7FFFFFFu);
}

} // namespace
