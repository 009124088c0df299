// OSTimer on the fake kit with a decrementer model (fk_ostimer.h): the
// decrementer counts down once per virtual tick and raises its exception
// when bit 31 becomes set, value + 1 ticks after it was written.
//
// The module's state is static and lives as long as the process. Under
// CTest every case runs in a process of its own; run as one program, the
// cases that need an uninitialised timer come first in this file.
// Built twice: against the checking library (the OSPanic checks) and the
// optimised one (OSTIMER_OPTIMISED: the same behaviour without checks).
#include <fk_gtest.h>
#include <fk_ostimer.h>
#include <marvesk/os/OSTimer.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
void call_exception_handler(__OSExceptionHandler handler, u32 exception, OSContext* context, const u32* regs);
extern u32 dec_shim_sp;
}

namespace {

// The module installs its handler only on its first OSInitTimer; the fake
// kit's exception table is cleared before every test, so later tests in
// the same process put it back.
__OSExceptionHandler gHandler;

std::vector<OSTime> gCalls;
void countingCallback() { gCalls.push_back(fk_time()); }
void otherCallback() {}

// The decrementer writes (mtspr 22) and reads (mfspr 22) in the SPR log.
std::vector<u32> decAccesses(char rw)
{
    std::vector<u32> out;
    for (int i = 0; i < fk_spr_count(); i++) {
        const FkSprAccess* a = fk_spr_log(i);
        if (a->spr == FK_SPR_DEC && a->rw == rw)
            out.push_back(a->value);
    }
    return out;
}

class Timer : public fk::FkTest {
protected:
    void SetUp() override
    {
        fk::FkTest::SetUp();
        fk_dec_install();
        if (gHandler)
            __OSSetExceptionHandler(__OS_EXCEPTION_DECREMENTER, gHandler);
        fk_trace_clear();
        gCalls.clear();
    }
    void TearDown() override
    {
        if (__OSExceptionHandler h = __OSGetExceptionHandler(__OS_EXCEPTION_DECREMENTER))
            gHandler = h;
        // Start, stop and the exception touch the decrementer with interrupts off.
        EXPECT_EQ(fk_dec_unprotected_accesses(), 0);
        fk::FkTest::TearDown();
    }
};

#ifndef OSTIMER_OPTIMISED
TEST_F(Timer, CallsBeforeInitStopTheProgram)
{
    FK_EXPECT_PANIC("OSStartTimer(): timer is not initialized.", OSStartTimer());
    EXPECT_EQ(std::string(fk_panic_file()), "OSTimer");
    FK_EXPECT_PANIC("OSStopTimer(): timer is not initialized.", OSStopTimer());
    FK_EXPECT_PANIC("OSSetTimerCallback(): timer is not initialized.", OSSetTimerCallback(countingCallback));
    EXPECT_EQ(fk_spr_count(), 0);
    EXPECT_EQ(std::string(fk_report_text()), "");
}
#endif

TEST_F(Timer, FirstInitInstallsHandlerAndReportsLaterOnesKeepTheCallback)
{
    OSInitTimer(1000, OS_TIMER_PERIODIC);
    EXPECT_EQ(std::string(fk_trace_text()), "__OSSetExceptionHandler 8");
    EXPECT_NE(__OSGetExceptionHandler(__OS_EXCEPTION_DECREMENTER), nullptr);
    EXPECT_EQ(std::string(fk_report_text()), "Timer initialized\n");
    EXPECT_EQ(OSSetTimerCallback(countingCallback), nullptr);  // the first init clears it

    fk_trace_clear();
    fk_report_clear();
    OSInitTimer(2000, OS_TIMER_ONESHOT);
    EXPECT_EQ(std::string(fk_trace_text()), "");
    EXPECT_EQ(std::string(fk_report_text()), "");
    EXPECT_EQ(OSSetTimerCallback(otherCallback), countingCallback);
    EXPECT_EQ(fk_spr_count(), 0);  // nothing touches the decrementer before a start
}

#ifndef OSTIMER_OPTIMISED
TEST_F(Timer, CountMustBeBelowBit31)
{
    FK_EXPECT_PANIC("OSInitTimer(): time param must be less than 0x80000000.", OSInitTimer(0x80000000u, 1));
    FK_EXPECT_PANIC("OSInitTimer(): time param must be less than 0x80000000.", OSInitTimer(0xFFFFFFFFu, 1));
    FK_EXPECT_NO_PANIC(OSInitTimer(0x7FFFFFFFu, 1));
    OSStartTimer();
    EXPECT_EQ(decAccesses('W'), std::vector<u32>{0x7FFFFFFFu});
}
#endif

TEST_F(Timer, PeriodicCallsOncePerPeriodUntilStopped)
{
    OSInitTimer(1000, OS_TIMER_PERIODIC);
    OSSetTimerCallback(countingCallback);
    fk_time_set(5000);
    OSStartTimer();
    EXPECT_EQ(decAccesses('W'), std::vector<u32>{1000});

    fk_dec_run(1000);  // the count reaches 0: bit 31 is not set yet
    EXPECT_TRUE(gCalls.empty());
    fk_dec_run(1);
    EXPECT_EQ(gCalls, std::vector<OSTime>{6001});
    fk_dec_run(4 * 1001);
    EXPECT_EQ(gCalls, (std::vector<OSTime>{6001, 7002, 8003, 9004, 10005}));
    // Each expiry reloads the period from the exception.
    EXPECT_EQ(decAccesses('W'), (std::vector<u32>{1000, 1000, 1000, 1000, 1000, 1000}));

    fk_dec_run(500);
    OSStopTimer();
    EXPECT_EQ(decAccesses('R'), std::vector<u32>{500});
    fk_dec_run(100000);
    EXPECT_EQ(gCalls.size(), 5u);  // the stopped timer's exception is ignored
    EXPECT_EQ(fk_dec_deliveries(), 6);
    EXPECT_EQ(decAccesses('W').size(), 6u);
}

TEST_F(Timer, OneShotCallsOnceAndRestartReusesTheInitialCount)
{
    OSInitTimer(500, OS_TIMER_ONESHOT);
    OSSetTimerCallback(countingCallback);
    OSStartTimer();
    fk_dec_run(5000);
    EXPECT_EQ(gCalls, std::vector<OSTime>{501});
    EXPECT_EQ(decAccesses('W'), std::vector<u32>{500});  // no reload

    OSStopTimer();  // already stopped by the expiry: the decrementer is not read
    EXPECT_TRUE(decAccesses('R').empty());
    OSStartTimer();
    EXPECT_EQ(decAccesses('W'), (std::vector<u32>{500, 500}));
    fk_dec_run(501);
    EXPECT_EQ(gCalls, (std::vector<OSTime>{501, 5501}));
}

TEST_F(Timer, StopKeepsTheRemainderAndStartResumesIt)
{
    OSInitTimer(1000, OS_TIMER_PERIODIC);
    OSSetTimerCallback(countingCallback);
    OSStartTimer();
    fk_dec_run(300);
    OSStopTimer();
    EXPECT_EQ(decAccesses('R'), std::vector<u32>{700});
    fk_dec_run(5000);
    EXPECT_TRUE(gCalls.empty());

    OSStartTimer();
    EXPECT_EQ(decAccesses('W'), (std::vector<u32>{1000, 700}));
    fk_dec_run(700);
    EXPECT_TRUE(gCalls.empty());
    fk_dec_run(1);
    EXPECT_EQ(gCalls, std::vector<OSTime>{6001});
    EXPECT_EQ(decAccesses('W').back(), 1000u);  // the reload is the full period again
    OSStopTimer();
}

TEST_F(Timer, StopAfterTheCountRanOutKeepsZero)
{
    OSInitTimer(1000, OS_TIMER_PERIODIC);
    OSSetTimerCallback(countingCallback);
    OSStartTimer();
    BOOL level = OSDisableInterrupts();  // the exception cannot be taken
    fk_dec_run(1500);
    OSStopTimer();
    EXPECT_EQ(decAccesses('R'), std::vector<u32>{0xFFFFFE0Cu});  // 1000 - 1500
    OSRestoreInterrupts(level);
    fk_dec_run(0);  // the pending exception arrives now and is ignored
    EXPECT_EQ(fk_dec_deliveries(), 1);
    EXPECT_TRUE(gCalls.empty());

    OSStopTimer();  // already stopped: no read, the kept count stays 0
    EXPECT_EQ(decAccesses('R').size(), 1u);
    OSStartTimer();
    EXPECT_EQ(decAccesses('W'), (std::vector<u32>{1000, 0}));
    OSStopTimer();
}

TEST_F(Timer, OtherModesNeitherReloadNorStop)
{
    OSInitTimer(200, 3);
    OSSetTimerCallback(countingCallback);
    OSStartTimer();
    fk_dec_run(10000);
    EXPECT_EQ(gCalls, std::vector<OSTime>{201});
    EXPECT_EQ(decAccesses('W'), std::vector<u32>{200});
    OSStopTimer();  // still running: reads a count that ran out
    EXPECT_EQ(decAccesses('R'), std::vector<u32>{static_cast<u32>(200 - 10000)});
    OSStartTimer();
    EXPECT_EQ(decAccesses('W'), (std::vector<u32>{200, 0}));
    OSStopTimer();
}

TEST_F(Timer, SetCallbackStopsTheTimer)
{
    OSInitTimer(100, OS_TIMER_PERIODIC);
    OSSetTimerCallback(otherCallback);
    EXPECT_EQ(OSSetTimerCallback(countingCallback), otherCallback);
    OSStartTimer();
    fk_dec_run(101);
    EXPECT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(OSSetTimerCallback(countingCallback), countingCallback);
    fk_dec_run(1000);
    EXPECT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(fk_dec_deliveries(), 2);  // the reload still came, the timer ignored it
}

// What the callback saw of its surroundings.
struct Seen {
    OSContext* current;
    u16 mode, state;
    BOOL irq;
    u32 stackNear;
} gSeen;

void inspectingCallback()
{
    int local;
    gSeen.current = OSGetCurrentContext();
    gSeen.mode = gSeen.current ? gSeen.current->mode : 0xFFFF;
    gSeen.state = gSeen.current ? gSeen.current->state : 0xFFFF;
    gSeen.irq = fk_irq_enabled();
    gSeen.stackNear = static_cast<u32>(reinterpret_cast<uintptr_t>(&local));
}

TEST_F(Timer, CallbackRunsOnAClearedContextOfItsOwnThenTheInterruptedOneResumes)
{
    OSContext interrupted;
    std::memset(&interrupted, 0, sizeof interrupted);
    interrupted.mode = 0x1234;
    interrupted.state = OS_CONTEXT_STATE_FPSAVED;
    OSSetCurrentContext(&interrupted);

    OSInitTimer(100, OS_TIMER_PERIODIC);
    OSSetTimerCallback(inspectingCallback);
    gSeen = Seen{};
    OSStartTimer();
    fk_dec_run(101);

    ASSERT_NE(gSeen.current, nullptr);
    EXPECT_NE(gSeen.current, &interrupted);
    EXPECT_EQ(gSeen.mode, 0);
    EXPECT_EQ(gSeen.state, 0);
    EXPECT_FALSE(gSeen.irq);  // exception level
    // The temporary context is on the handler's stack, just above the callback's frame.
    const u32 tmp = static_cast<u32>(reinterpret_cast<uintptr_t>(gSeen.current));
    EXPECT_GT(tmp, gSeen.stackNear);
    EXPECT_LT(tmp - gSeen.stackNear, 4096u);

    EXPECT_EQ(OSGetCurrentContext(), &interrupted);
    EXPECT_EQ(interrupted.mode, 0x1234);  // the interrupted context is not cleared
    EXPECT_TRUE(fk_irq_enabled());
    OSStopTimer();
}

TEST_F(Timer, HandlerSavesTheRemainingRegistersAndGqrs)
{
    OSInitTimer(100, OS_TIMER_PERIODIC);  // stopped: the exception runs no callback
    __OSExceptionHandler handler = __OSGetExceptionHandler(__OS_EXCEPTION_DECREMENTER);
    ASSERT_NE(handler, nullptr);

    OSContext ctx;
    for (int i = 0; i < 32; i++)
        ctx.gpr[i] = 0xDEAD0000u + static_cast<u32>(i);
    for (int i = 0; i < 8; i++)
        ctx.gqr[i] = 0xBEEF0000u + static_cast<u32>(i);
    for (int i = 1; i <= 7; i++)
        fk_spr_set(FK_SPR_GQR0 + i, 0x00070000u * static_cast<u32>(i) + 0x0407u);
    u32 regs[32];
    for (int i = 0; i < 32; i++)
        regs[i] = 0x5A000000u + static_cast<u32>(i);
    u32 r2, r13;
    __asm__ volatile("mr %0,2\n\tmr %1,13" : "=r"(r2), "=r"(r13));
    OSSetCurrentContext(&ctx);

    fk_spr_clear();
    fk::Escape e = fk::catchEscape([&] { call_exception_handler(handler, 8, &ctx, regs); });
    EXPECT_EQ(e.kind, FK_ESC_LOAD_CONTEXT);
    EXPECT_EQ(e.value, static_cast<u32>(reinterpret_cast<uintptr_t>(&ctx)));

    EXPECT_EQ(ctx.gpr[0], regs[0]);
    EXPECT_EQ(ctx.gpr[1], dec_shim_sp);
    EXPECT_EQ(ctx.gpr[2], r2);
    for (int i = 3; i <= 5; i++)  // the first-level code's, left alone
        EXPECT_EQ(ctx.gpr[i], 0xDEAD0000u + static_cast<u32>(i)) << "r" << i;
    for (int i = 6; i <= 31; i++)
        EXPECT_EQ(ctx.gpr[i], i == 13 ? r13 : regs[i]) << "r" << i;
    EXPECT_EQ(ctx.gqr[0], 0xBEEF0000u);
    for (int i = 1; i <= 7; i++)
        EXPECT_EQ(ctx.gqr[i], 0x00070000u * static_cast<u32>(i) + 0x0407u) << "gqr" << i;

    // Exactly one read of each of GQR1-7, in order, and nothing else.
    ASSERT_EQ(fk_spr_count(), 7);
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(fk_spr_log(i)->rw, 'R');
        EXPECT_EQ(fk_spr_log(i)->spr, FK_SPR_GQR0 + 1 + i);
    }
    EXPECT_EQ(OSGetCurrentContext(), &ctx);
}

} // namespace
