// The fake kit's OS services: interrupts, virtual time and alarms, the
// event pump, coroutine threads and thread queues, contexts, heap, arena,
// console identity, interrupt and exception handler tables.
#include "fakekit.h"
#include "fk_internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>
#include <ucontext.h>

namespace {

// ---- Interrupts -------------------------------------------------------------

volatile BOOL gIrq = TRUE;
// Counts every OSDisableInterrupts call, including those made while interrupts are already off, so
// nested calls each add one.
int gIrqDisables;

// ---- Time and alarms ----------------------------------------------------------

OSTime gNow;
// Ticks added after each read through readClock, so code that polls the time sees it move. With 0
// the clock stands still between advances.
OSTime gAutoAdvance;

struct AlarmEntry {
    // The caller's own object, not a copy: it must stay alive for as long as it is listed here.
    OSAlarm* alarm;
    u64 seq;
};
std::vector<AlarmEntry> gAlarms;  // sorted by (fire, seq)
u64 gAlarmSeq;

OSTime readClock()
{
    // Returns the time before the step: at tick 100 with an auto-advance of 5, this read gives 100
    // and the next gives 105.
    const OSTime t = gNow;
    gNow += gAutoAdvance;
    return t;
}

void insertAlarm(OSAlarm* alarm)
{
    AlarmEntry e{alarm, gAlarmSeq++};
    // The sequence number breaks ties, so alarms due at the same tick fire in the order they were
    // inserted. The comparison reads the fire time through the pointer, so an alarm must leave the
    // list before its fire time changes, or the list is no longer sorted.
    auto at = std::upper_bound(gAlarms.begin(), gAlarms.end(), e, [](const AlarmEntry& a, const AlarmEntry& b) {
        return a.alarm->fire != b.alarm->fire ? a.alarm->fire < b.alarm->fire : a.seq < b.seq;
    });
    gAlarms.insert(at, e);
}

bool removeAlarm(OSAlarm* alarm)
{
    for (auto it = gAlarms.begin(); it != gAlarms.end(); ++it)
        if (it->alarm == alarm) {
            gAlarms.erase(it);
            return true;
        }
    return false;
}

OSContext gInterruptedContext;  // what handlers get when no context is current
OSContext* gCurrentContext;

OSContext* handlerContext() { return gCurrentContext ? gCurrentContext : &gInterruptedContext; }

// Runs fn at interrupt level: interrupts off during the call.
template <class F> void atInterruptLevel(F fn)
{
    const BOOL was = gIrq;
    gIrq = FALSE;
    fn();
    gIrq = was;
}

void fireFirstAlarm()
{
    OSAlarm* a = gAlarms.front().alarm;
    // Taken off the list before the fire time changes and before the handler runs, so the handler
    // can arm or cancel alarms, this one included.
    gAlarms.erase(gAlarms.begin());
    // Time never moves back here: an alarm that is already overdue fires at the current tick.
    if (gNow < a->fire)
        gNow = a->fire;
    OSAlarmHandler h = a->handler;
    // The next period counts from the due tick, not from the current time. An alarm due at 100
    // with a period of 10 that fires at 125 goes back in at 110, so missed periods are made up one
    // at a time. It is listed again before its handler runs, which lets the handler cancel it.
    if (a->period > 0) {
        a->fire += a->period;
        insertAlarm(a);
    } else {
        // A one-shot alarm loses its handler before the call, so the saved copy is what runs, and
        // a handler that arms the alarm again keeps its new setting.
        a->handler = nullptr;
    }
    if (h)
        atInterruptLevel([&] { h(a, handlerContext()); });
}

// ---- Events ---------------------------------------------------------------------

struct Event {
    void (*fn)(void*);
    void* arg;
};
std::deque<Event> gEvents;

void runOneEvent()
{
    Event e = gEvents.front();
    // Removed before the call, so an event may post itself or others again.
    gEvents.pop_front();
    atInterruptLevel([&] { e.fn(e.arg); });
}

// ---- Threads ---------------------------------------------------------------------

constexpr size_t kStackSize = 128 * 1024;

struct FkThread {
    OSThread os;  // first: OSThread* and FkThread* convert
    ucontext_t uc;
    void* stack;
    void (*fn)(void*);
    void* arg;
    BOOL irq;
    bool done;
};

// The test body's thread. It needs no allocated stack or entry function: swapcontext fills in its
// context when it first switches away.
FkThread gMain;
FkThread* gCurrent = &gMain;
std::deque<FkThread*> gReady;
// Owns every spawned thread until fk_os_reset; the ready queue only borrows the pointers.
std::vector<FkThread*> gSpawned;

FkThread* fromOS(OSThread* t) { return reinterpret_cast<FkThread*>(t); }

void switchTo(FkThread* next)
{
    FkThread* prev = gCurrent;
    next->os.state = OS_THREAD_STATE_RUNNING;
    if (next == prev)
        return;
    // The interrupt flag belongs to the thread, so a sleeper with interrupts off does not pass
    // that state on to the thread that runs next.
    prev->irq = gIrq;
    gCurrent = next;
    fk_lm_w32(OS_CURRENT_THREAD_ADDR, static_cast<u32>(reinterpret_cast<uintptr_t>(&next->os)));
    // Returns only when some thread switches back to prev. By then gCurrent is prev again, so its
    // own saved flag is loaded. A new thread does not arrive here but in threadEntry.
    swapcontext(&prev->uc, &next->uc);
    // Back on prev's stack.
    gIrq = gCurrent->irq;
}

// The running thread cannot go on: run someone else, or let time pass.
void block(const char* why)
{
    // Ready threads go first, then events, then alarms, so virtual time jumps only when nothing
    // else can run. Events and handlers run on the blocked thread's stack and may wake that same
    // thread; switchTo then finds next equal to prev and simply returns. A thread that sleeps at
    // tick 0 with one alarm due at 500 wakes up with the clock at 500. The interrupt flag is not
    // tested, because sleepers arrive with it off.
    for (;;) {
        if (!gReady.empty()) {
            FkThread* next = gReady.front();
            gReady.pop_front();
            switchTo(next);
            return;
        }
        if (!gEvents.empty()) {
            runOneEvent();
            continue;
        }
        if (!gAlarms.empty()) {
            fireFirstAlarm();
            continue;
        }
        fk_fail("%s with nothing pending", why);
    }
}

void makeReady(FkThread* t)
{
    t->os.state = OS_THREAD_STATE_READY;
    gReady.push_back(t);
}

void threadEntry()
{
    FkThread* self = gCurrent;
    // The first entry bypasses the flag restore at the end of switchTo, so the flag is set here.
    gIrq = TRUE;
    self->fn(self->arg);
    self->done = true;
    self->os.state = OS_THREAD_STATE_EXITED;
    // Must not return, since the context has no successor (uc_link is null). The finished thread
    // is in no ready queue, so nothing switches back to it. Its stack is still in use at this
    // point and is freed only by fk_os_reset.
    block("thread end");
}

void queueAppend(OSThreadQueue* q, OSThread* t)
{
    t->link.next = nullptr;
    t->link.prev = q->tail;
    if (q->tail)
        q->tail->link.next = t;
    else
        q->head = t;
    q->tail = t;
    t->queue = q;
}

// ---- Heap, arena, console, handler tables ------------------------------------

int gHeapFailAt = -1;
int gHeapAllocs;
int gHeapLive;
void* gArenaLo;
void* gArenaHi;
u32 gConsoleType;

__OSInterruptHandler gIntHandlers[__OS_INTERRUPT_MAX];
OSInterruptMask gIntMask;
__OSExceptionHandler gExcHandlers[__OS_EXCEPTION_MAX];

} // namespace

extern "C" {

volatile OSHeapHandle __OSCurrHeap;
OSErrorHandler __OSErrorTable[OS_ERROR_MAX];

void fk_os_reset(void)
{
    // A reset from inside a coroutine is not supported; tests reset from
    // the main thread.
    gIrq = TRUE;
    gIrqDisables = 0;
    gNow = 0;
    gAutoAdvance = 0;
    gAlarms.clear();
    gAlarmSeq = 0;
    gEvents.clear();
    std::memset(&gInterruptedContext, 0, sizeof gInterruptedContext);
    gCurrentContext = nullptr;
    gCurrent = &gMain;
    gMain.os.state = OS_THREAD_STATE_RUNNING;
    gMain.irq = TRUE;
    gReady.clear();
    // Thread pointers handed out by fk_thread_spawn are dead after this, so fk_thread_done must
    // not be asked about them any more.
    for (FkThread* t : gSpawned) {
        std::free(t->stack);
        delete t;
    }
    gSpawned.clear();
    gHeapFailAt = -1;
    gHeapAllocs = 0;
    gHeapLive = 0;
    __OSCurrHeap = 0;
    gArenaLo = reinterpret_cast<void*>(0x80100000u);
    gArenaHi = reinterpret_cast<void*>(0x81700000u);
    gConsoleType = OS_CONSOLE_RETAIL | 1;
    std::memset(gIntHandlers, 0, sizeof gIntHandlers);
    // A set bit blocks its interrupt, so all of them start masked until __OSUnmaskInterrupts
    // clears their bits.
    gIntMask = 0xFFFFFFFFu;
    std::memset(gExcHandlers, 0, sizeof gExcHandlers);
    std::memset(__OSErrorTable, 0, sizeof __OSErrorTable);
}

// ---- Interrupts ---------------------------------------------------------------------

BOOL OSDisableInterrupts(void)
{
    const BOOL was = gIrq;
    gIrq = FALSE;
    gIrqDisables++;
    return was;
}

BOOL OSEnableInterrupts(void)
{
    const BOOL was = gIrq;
    gIrq = TRUE;
    return was;
}

BOOL OSRestoreInterrupts(BOOL level)
{
    const BOOL was = gIrq;
    gIrq = level ? TRUE : FALSE;
    return was;
}

BOOL fk_irq_enabled(void) { return gIrq; }
void fk_irq_force(BOOL enabled) { gIrq = enabled ? TRUE : FALSE; }
int fk_irq_disable_count(void) { return gIrqDisables; }
void fk_require_irq_disabled(const char* what)
{
    if (gIrq)
        fk_fail("%s called with interrupts enabled", what);
}

// ---- Time -----------------------------------------------------------------------------

OSTime OSGetTime(void) { return readClock(); }
OSTick OSGetTick(void) { return static_cast<OSTick>(readClock()); }
OSTime __OSGetSystemTime(void) { return readClock(); }

OSTime fk_time(void) { return gNow; }
void fk_time_set(OSTime t) { gNow = t; }
void fk_time_autoadvance(OSTime ticks) { gAutoAdvance = ticks; }

void fk_advance(OSTime ticks)
{
    const OSTime target = gNow + ticks;
    // The front is looked at afresh on each pass, so alarms armed by a handler also fire in this
    // call if they fall within the target. Advancing by 100 from tick 0 with a period of 30 first
    // due at 30 fires at 30, 60 and 90, then ends at 100.
    while (!gAlarms.empty() && gAlarms.front().alarm->fire <= target)
        fireFirstAlarm();
    // Handlers that read an auto-advancing clock may already have moved it past the target; it is
    // not set back.
    if (gNow < target)
        gNow = target;
}

int fk_alarm_pending(void) { return static_cast<int>(gAlarms.size()); }

BOOL fk_fire_next_alarm(void)
{
    if (gAlarms.empty())
        return FALSE;
    fireFirstAlarm();
    return TRUE;
}

void OSInitAlarm(void) { fk_trace("OSInitAlarm"); }

void OSCreateAlarm(OSAlarm* alarm)
{
    std::memset(alarm, 0, sizeof *alarm);
}

void OSSetAlarm(OSAlarm* alarm, s64 tick, OSAlarmHandler handler)
{
    // Setting an armed alarm again replaces it. It has to leave the list before its fire time is
    // overwritten, as the list is sorted by that field.
    removeAlarm(alarm);
    alarm->handler = handler;
    alarm->period = 0;
    alarm->start = gNow;
    alarm->fire = gNow + tick;
    insertAlarm(alarm);
}

void OSSetPeriodicAlarm(OSAlarm* alarm, s64 start, s64 period, OSAlarmHandler handler)
{
    removeAlarm(alarm);
    alarm->handler = handler;
    alarm->period = period;
    alarm->start = start;
    alarm->fire = start;
    // Skips periods that have already gone by: start 100 and period 30 at tick 170 give 190 as the
    // first fire time. A period of zero or less skips the loop, and the alarm then fires once.
    while (alarm->fire < gNow && period > 0)
        alarm->fire += period;
    insertAlarm(alarm);
}

void OSCancelAlarm(OSAlarm* alarm)
{
    removeAlarm(alarm);
    alarm->handler = nullptr;
}

// ---- Events ------------------------------------------------------------------------

void fk_post_event(void (*fn)(void* arg), void* arg) { gEvents.push_back(Event{fn, arg}); }

int fk_run_events(void)
{
    int n = 0;
    // With interrupts off nothing is delivered and the result is 0. Events posted by a running
    // event are run and counted in the same call.
    while (gIrq && !gEvents.empty()) {
        runOneEvent();
        n++;
    }
    return n;
}

int fk_events_pending(void) { return static_cast<int>(gEvents.size()); }

// ---- Threads ---------------------------------------------------------------------------

OSThread* fk_thread_spawn(void (*fn)(void* arg), void* arg)
{
    FkThread* t = new FkThread();
    t->stack = std::malloc(kStackSize);
    t->fn = fn;
    t->arg = arg;
    t->irq = TRUE;
    // makecontext only alters a context that getcontext has filled in, so this comes first. The
    // new thread does not run yet; it waits in the ready queue.
    getcontext(&t->uc);
    t->uc.uc_stack.ss_sp = t->stack;
    t->uc.uc_stack.ss_size = kStackSize;
    t->uc.uc_link = nullptr;
    makecontext(&t->uc, threadEntry, 0);
    gSpawned.push_back(t);
    makeReady(t);
    return &t->os;
}

void fk_run_threads(void)
{
    while (!gReady.empty()) {
        // The caller queues up behind the others: with A and B ready the order is A, B, caller.
        // Since the caller stays ready meanwhile, a thread that blocks passes control on without
        // running events or moving time.
        makeReady(gCurrent);
        FkThread* next = gReady.front();
        gReady.pop_front();
        switchTo(next);
    }
}

BOOL fk_thread_done(OSThread* thread) { return fromOS(thread)->done ? TRUE : FALSE; }

void fk_thread_escape_to_main(void)
{
    // The catcher lives on the main stack; whatever ran is abandoned.
    gCurrent = &gMain;
    gMain.os.state = OS_THREAD_STATE_RUNNING;
}

void OSInitThreadQueue(OSThreadQueue* queue) { queue->head = queue->tail = nullptr; }

void OSSleepThread(OSThreadQueue* queue)
{
    // Interrupts must be off so that no wakeup can slip in between the caller's check and the
    // queueing. They are off again when the sleep returns, and the caller restores them.
    fk_require_irq_disabled("OSSleepThread");
    FkThread* self = gCurrent;
    self->os.state = OS_THREAD_STATE_WAITING;
    queueAppend(queue, &self->os);
    block("sleep");
}

void OSWakeupThread(OSThreadQueue* queue)
{
    // Empties the whole queue, oldest sleeper first. It only marks the threads ready; the caller
    // keeps running until it blocks or calls fk_run_threads.
    while (OSThread* t = queue->head) {
        queue->head = t->link.next;
        if (!queue->head)
            queue->tail = nullptr;
        t->link.next = t->link.prev = nullptr;
        t->queue = nullptr;
        makeReady(fromOS(t));
    }
}

OSThread* OSGetCurrentThread(void) { return &gCurrent->os; }

s32 OSDisableScheduler(void)
{
    fk_trace("OSDisableScheduler");
    return 0;
}
s32 OSEnableScheduler(void)
{
    fk_trace("OSEnableScheduler");
    return 0;
}
void __OSReschedule(void) { fk_trace("__OSReschedule"); }

void OSCancelThread(OSThread* thread)
{
    fk_trace("OSCancelThread %08x", static_cast<u32>(reinterpret_cast<uintptr_t>(thread)));
    OSThreadQueue* active = &__OSActiveThreadQueue;
    OSThread* next = thread->linkActive.next;
    OSThread* prev = thread->linkActive.prev;
    // A null link means either the end of the active queue or a thread that was not in it, so head
    // and tail change only if they point at this thread. Cancelling the sole member leaves both
    // null.
    if (next)
        next->linkActive.prev = prev;
    else if (active->tail == thread)
        active->tail = prev;
    if (prev)
        prev->linkActive.next = next;
    else if (active->head == thread)
        active->head = next;
    thread->state = OS_THREAD_STATE_EXITED;
    // A caller that reads the link after cancelling faults on the probe page.
    thread->linkActive.next = reinterpret_cast<OSThread*>(static_cast<uintptr_t>(FK_PROBE_BASE + 0x100));
    thread->linkActive.prev = reinterpret_cast<OSThread*>(static_cast<uintptr_t>(FK_PROBE_BASE + 0x100));
}

// ---- Contexts ----------------------------------------------------------------------

void OSClearContext(OSContext* context)
{
    // Only these two fields are cleared; the saved registers keep their contents.
    context->mode = 0;
    context->state = 0;
}

void OSSetCurrentContext(OSContext* context)
{
    gCurrentContext = context;
    const u32 a = static_cast<u32>(reinterpret_cast<uintptr_t>(context));
    fk_lm_w32(OS_CURRENT_CONTEXT_PHYS, a);
    // An address inside the cached window is stored as its offset from the window's base, so base
    // + 0x1000 becomes 0x1000. Other values, such as null, are stored unchanged.
    fk_lm_w32(HW_LM_CONTEXT_PHYS, a >= FK_CACHED_BASE && a < FK_CACHED_BASE + FK_MEM_SIZE ? a - FK_CACHED_BASE : a);
}

OSContext* OSGetCurrentContext(void) { return gCurrentContext; }

void OSLoadContext(OSContext* context)
{
    fk_escape(FK_ESC_LOAD_CONTEXT, static_cast<u32>(reinterpret_cast<uintptr_t>(context)));
}

// ---- Heap, arena, console ------------------------------------------------------------

void* OSAllocFromHeap(OSHeapHandle heap, u32 size)
{
    // Failed calls count too, so each call has its own number and a planned failure strikes once.
    const int n = gHeapAllocs++;
    if (n == gHeapFailAt) {
        fk_trace("OSAllocFromHeap %d %u -> fail", heap, size);
        return nullptr;
    }
    // A size of 0 still gets a block of its own, so a null result means failure.
    void* p = std::malloc(size ? size : 1);
    if (p)
        gHeapLive++;
    fk_trace("OSAllocFromHeap %d %u", heap, size);
    return p;
}

void OSFreeToHeap(OSHeapHandle heap, void* ptr)
{
    fk_trace("OSFreeToHeap %d", heap);
    if (ptr) {
        std::free(ptr);
        gHeapLive--;
    }
}

// Counts from the next allocation: after three calls, n = 1 selects call number 4, so the next one
// succeeds and the one after it fails. A negative n cancels the plan.
void fk_heap_fail_at(int n) { gHeapFailAt = n < 0 ? -1 : gHeapAllocs + n; }
int fk_heap_live_blocks(void) { return gHeapLive; }

void* OSGetArenaHi(void) { return gArenaHi; }
void* OSGetArenaLo(void) { return gArenaLo; }
void OSSetArenaHi(void* addr) { gArenaHi = addr; }
void OSSetArenaLo(void* addr) { gArenaLo = addr; }

u32 OSGetConsoleType(void) { return gConsoleType; }
void fk_set_console_type(u32 type) { gConsoleType = type; }

void OSRegisterVersion(const char* id) { fk_trace("OSRegisterVersion %s", id ? id : "(null)"); }

u32 OSGetStackPointer(void)
{
    u32 sp;
    // Register 1 is the PowerPC stack pointer, so inside a spawned thread this is an address in
    // its allocated stack.
    __asm__ volatile("mr %0,1" : "=r"(sp));
    return sp;
}

// ---- Interrupt and exception handler tables -------------------------------------------

__OSInterruptHandler __OSSetInterruptHandler(__OSInterrupt interrupt, __OSInterruptHandler handler)
{
    if (interrupt < 0 || interrupt >= __OS_INTERRUPT_MAX)
        fk_fail("__OSSetInterruptHandler: no interrupt %d", interrupt);
    fk_trace("__OSSetInterruptHandler %d", interrupt);
    __OSInterruptHandler old = gIntHandlers[interrupt];
    gIntHandlers[interrupt] = handler;
    return old;
}

__OSInterruptHandler __OSGetInterruptHandler(__OSInterrupt interrupt)
{
    return interrupt >= 0 && interrupt < __OS_INTERRUPT_MAX ? gIntHandlers[interrupt] : nullptr;
}

OSInterruptMask __OSMaskInterrupts(OSInterruptMask mask)
{
    fk_trace("__OSMaskInterrupts %08x", mask);
    const OSInterruptMask old = gIntMask;
    gIntMask |= mask;
    return old;
}

OSInterruptMask __OSUnmaskInterrupts(OSInterruptMask mask)
{
    fk_trace("__OSUnmaskInterrupts %08x", mask);
    const OSInterruptMask old = gIntMask;
    gIntMask &= ~mask;
    return old;
}

OSInterruptMask fk_interrupt_mask(void) { return gIntMask; }
void fk_set_interrupt_mask(OSInterruptMask mask) { gIntMask = mask; }

BOOL fk_fire_interrupt(__OSInterrupt interrupt, OSContext* context)
{
    if (interrupt < 0 || interrupt >= __OS_INTERRUPT_MAX || !gIntHandlers[interrupt])
        return FALSE;
    // A blocked interrupt is not remembered: the caller gets FALSE and has to fire it again once
    // the flag and the mask allow it.
    if (!gIrq || (gIntMask & OS_INTERRUPTMASK(interrupt)))
        return FALSE;
    __OSInterruptHandler h = gIntHandlers[interrupt];
    atInterruptLevel([&] { h(interrupt, context ? context : handlerContext()); });
    return TRUE;
}

__OSExceptionHandler __OSSetExceptionHandler(__OSException exception, __OSExceptionHandler handler)
{
    if (exception >= __OS_EXCEPTION_MAX)
        fk_fail("__OSSetExceptionHandler: no exception %d", exception);
    fk_trace("__OSSetExceptionHandler %d", exception);
    __OSExceptionHandler old = gExcHandlers[exception];
    gExcHandlers[exception] = handler;
    return old;
}

__OSExceptionHandler __OSGetExceptionHandler(__OSException exception)
{
    return exception < __OS_EXCEPTION_MAX ? gExcHandlers[exception] : nullptr;
}

OSErrorHandler OSSetErrorHandler(OSError error, OSErrorHandler handler)
{
    if (error >= OS_ERROR_MAX)
        fk_fail("OSSetErrorHandler: no error %d", error);
    OSErrorHandler old = __OSErrorTable[error];
    __OSErrorTable[error] = handler;
    return old;
}

void __OSUnhandledException(__OSException exception, OSContext*, u32 dsisr, u32 dar)
{
    fk_trace("__OSUnhandledException %d %08x %08x", exception, dsisr, dar);
}

} // extern "C"
