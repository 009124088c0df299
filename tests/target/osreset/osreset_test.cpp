// OSReset and OSReboot on the fake kit: the reset-function queue, the
// quiesce forms, hot reset down to the reset register, restart through the
// boot code, shutdown's cleared ranges, and the save region.
#include <fk_dsp.h>
#include <fk_gtest.h>
#include <fk_osreset.h>
#include <marvesk/os/OSReboot.h>
#include <marvesk/os/OSReset.h>
#include <marvesk/private/hw.h>

#include <string>
#include <vector>

namespace {

// The log is shared by all the reset functions and outlives a single test, so SetUp clears it.
std::vector<std::string> gCalls;
int gNotReadyLeft;  // calls of "slow" that answer 0 before it is ready

BOOL record(const char* name, BOOL final, BOOL result)
{
    // The exclamation mark records a call with final set, so one string shows both the order of
    // the calls and the round they belong to.
    gCalls.push_back(std::string(name) + (final ? "!" : ""));
    return result;
}
BOOL fnA(BOOL f) { return record("a", f, TRUE); }
BOOL fnB(BOOL f) { return record("b", f, TRUE); }
BOOL fnC(BOOL f) { return record("c", f, TRUE); }
BOOL fnNo(BOOL f) { return record("no", f, FALSE); }
// The counter is tested before it is decremented: with 2 it answers FALSE, FALSE, then TRUE. It
// goes on below zero, so later calls stay TRUE.
BOOL fnSlow(BOOL f) { return record("slow", f, gNotReadyLeft-- > 0 ? FALSE : TRUE); }

class ResetTest : public fk::FkTest {
protected:
    void SetUp() override
    {
        fk::FkTest::SetUp();
        gCalls.clear();
        gNotReadyLeft = 0;
        fk_dsp_install(nullptr);
        fk_pi_reset_install();
        // Each read of the time base moves the clock on by 8 ticks, so code that waits for time to
        // pass can finish on the fake clock.
        fk_time_autoadvance(8);
    }
    void TearDown() override
    {
        // Leave the queue empty for the next test of this process.
        for (auto* r : registered_)
            OSUnregisterResetFunction(r);
        // The boot image value persists between calls, and later tests expect to start from 0.
        OSSetBootMrv(0);
        EXPECT_FALSE(fk_sram_locked()) << "SRAM lock not paired with an unlock";
        // Shutdown comes back with interrupts disabled, so they are enabled again before the base
        // fixture is torn down.
        OSEnableInterrupts();
        fk::FkTest::TearDown();
    }
    // Registers records kept in a stable array.
    OSResetFunctionInfo* reg(int slot, OSResetFunction fn, u32 priority)
    {
        // The queue links the record itself through its two pointer fields. A slot must therefore
        // not be reused while it is still registered.
        recs_[slot] = OSResetFunctionInfo{fn, priority, nullptr, nullptr};
        OSRegisterResetFunction(&recs_[slot]);
        // TearDown unregisters whatever is listed here. A test that unregisters records itself has
        // to clear the list as well.
        registered_.push_back(&recs_[slot]);
        return &recs_[slot];
    }
    std::string calls() const
    {
        std::string s;
        for (auto& c : gCalls)
            s += (s.empty() ? "" : " ") + c;
        return s;
    }
    OSResetFunctionInfo recs_[8] = {};
    std::vector<OSResetFunctionInfo*> registered_;
};

TEST_F(ResetTest, EqualPrioritiesKeepTheirOrder)
{
    reg(0, fnA, 5);
    reg(1, fnC, 127);
    // The record with priority 127 is registered between the two with priority 5. It must still
    // run last, while a and b keep their registration order.
    reg(2, fnB, 5);
    EXPECT_EQ(__OSCallResetFunctions(0), TRUE);
    EXPECT_EQ(calls(), "a b c");
}

TEST_F(ResetTest, PrioritiesCompareUnsigned)
{
    // Read as a signed number this would be -1 and would sort to the front; compared unsigned it
    // is the largest priority and runs last.
    reg(0, fnC, 0xFFFFFFFFu);
    reg(1, fnB, 1);
    reg(2, fnA, 0);
    EXPECT_EQ(__OSCallResetFunctions(1), TRUE);
    EXPECT_EQ(calls(), "a! b! c!");
}

TEST_F(ResetTest, ANotReadyFunctionEndsThePassAfterItsLevel)
{
    reg(0, fnNo, 1);
    reg(1, fnA, 1);
    reg(2, fnB, 2);
    // "no" answers FALSE, yet "a" shares priority 1 and is still called. "b" at priority 2 is not
    // reached, and the whole pass reports FALSE.
    EXPECT_EQ(__OSCallResetFunctions(0), FALSE);
    EXPECT_EQ(calls(), "no a");
    EXPECT_EQ(fk_sram_sync_calls(), 1) << "the SRAM is always asked";
}

TEST_F(ResetTest, EmptyQueueGivesTheSramResult)
{
    // The script covers one call only. The second pass runs beyond its end and gets TRUE, so with
    // no functions registered the result follows the SRAM alone.
    const BOOL sync[] = {FALSE};
    fk_sram_sync_script(sync, 1);
    EXPECT_EQ(__OSCallResetFunctions(0), FALSE);
    EXPECT_EQ(__OSCallResetFunctions(0), TRUE);
}

TEST_F(ResetTest, UnregisterRelinksHeadMiddleAndTail)
{
    OSResetFunctionInfo* a = reg(0, fnA, 1);
    OSResetFunctionInfo* b = reg(1, fnB, 2);
    OSResetFunctionInfo* c = reg(2, fnC, 3);
    // The middle record goes first, then the head and the tail, so each kind of relinking is
    // exercised and the queue ends up empty.
    OSUnregisterResetFunction(b);
    __OSCallResetFunctions(0);
    EXPECT_EQ(calls(), "a c");
    OSUnregisterResetFunction(a);
    OSUnregisterResetFunction(c);
    // The records are already unlinked, so the list is emptied to keep TearDown from unregistering
    // them a second time.
    registered_.clear();
    gCalls.clear();
    __OSCallResetFunctions(0);
    EXPECT_EQ(calls(), "");
    // Registering into the emptied queue shows that its head and tail were left usable.
    reg(3, fnB, 9);
    __OSCallResetFunctions(0);
    EXPECT_EQ(calls(), "b");
}

TEST_F(ResetTest, HotResetQuiescesAndWritesTheResetRegister)
{
    reg(0, fnSlow, 127);
    gNotReadyLeft = 2;
    // The first three answers belong to the three passes that wait for "slow" (not ready, not
    // ready, ready). FALSE, FALSE, TRUE then feed the wait for the SRAM. The final round asks a
    // seventh time, past the end of the script, and gets TRUE.
    const BOOL sync[] = {TRUE, TRUE, TRUE, FALSE, FALSE, TRUE};
    fk_sram_sync_script(sync, 6);
    fk_spr_set(FK_SPR_HID0, 0x00110000);
    // The logs are cleared just before the reset because the trace is compared as one whole string
    // and the register writes are counted from the end.
    fk_trace_clear();
    fk_mmio_clear();
    // A hot reset does not return to its caller. The fake kit leaves through an escape instead,
    // whose kind and value tell where control went.
    fk::Escape e = fk::catchEscape([] { OSResetSystem(OS_RESET_HOTRESET, 5, FALSE); });
    ASSERT_EQ(e.kind, FK_ESC_RESET);
    // The code is shifted left by three bits: 5 becomes 40, the 0x28 seen in the last register
    // write.
    EXPECT_EQ(e.value, 5u << 3);
    // Reset functions until ready, SRAM until synchronised, the final round.
    EXPECT_EQ(calls(), "slow slow slow slow!");
    EXPECT_EQ(std::string(fk_trace_text()),
              "OSDisableScheduler | __OSSyncSram -> 1 | __OSSyncSram -> 1 | __OSSyncSram -> 1 | "
              "__OSSyncSram -> 0 | __OSSyncSram -> 0 | __OSSyncSram -> 1 | __OSSyncSram -> 1 | "
              "LCDisable | ICFlashInvalidate");
    // The plain form: no pad recalibration calls.
    EXPECT_EQ(fk_trace_find("__PADDisableRecalibration 1"), -1);
    // The last register writes: video 0, then 3 and the code to the PI.
    int n = fk_mmio_count();
    // Without at least three accesses the indices n - 1 and n - 2 and the search before them would
    // have nothing valid to look at, so the test stops here.
    ASSERT_GE(n, 3);
    const FkMmioAccess* last = fk_mmio_log(n - 1);
    const FkMmioAccess* three = fk_mmio_log(n - 2);
    EXPECT_EQ(last->addr, HW_PI_RESET);
    EXPECT_EQ(last->value, 0x28u);
    EXPECT_EQ(three->addr, HW_PI_RESET);
    EXPECT_EQ(three->value, 3u);
    bool viCleared = false;
    // The loop leaves out the last two accesses, so any earlier access to the reset register, read
    // or write, fails the test.
    for (int i = 0; i < n - 2; i++) {
        const FkMmioAccess* a = fk_mmio_log(i);
        if (a->rw == 'W' && a->addr == HW_VI_DISP_CTRL && a->width == 2 && a->value == 0)
            viCleared = true;
        EXPECT_FALSE(a->addr == HW_PI_RESET) << "reset register touched early";
    }
    EXPECT_TRUE(viCleared);
    EXPECT_EQ(fk_spr_get(FK_SPR_HID0), 0x00110008u) << "HID0 bit 0x8 set";
}

TEST_F(ResetTest, HotResetWithForceMenuSetsTheSramBitAndCodeZero)
{
    fk_sram()->flags = 0x01;
    fk::Escape e = fk::catchEscape([] { OSResetSystem(OS_RESET_HOTRESET, 7, TRUE); });
    ASSERT_EQ(e.kind, FK_ESC_RESET);
    EXPECT_EQ(e.value, 0u);
    // Bit 0x40 is added to the flags and the 0x01 set beforehand survives. The check reads the
    // committed copy, so the change must have been written back, not only made in the buffer.
    EXPECT_EQ(fk_sram_committed()->flags, 0x41);
}

struct QuiesceCase {
    int kind;
    u32 code;
    u32 bootMrv;
    // True when pad recalibration is expected to be switched off during the quiesce and on again
    // afterwards.
    bool guarded;
    int escape;
};

TEST_F(ResetTest, GuardedOrPlainQuiesce)
{
    // A restart is guarded when a boot image is set or for the code 0xC0010000, and plain for code
    // 3 with no image. A hot reset stays plain even with an image set, and the unknown kind 7
    // simply returns.
    const QuiesceCase cases[] = {
        {OS_RESET_SHUTDOWN, 0, 0, true, FK_ESC_NONE},
        {OS_RESET_RESTART, 0, 0x1234, true, FK_ESC_BOOT},
        {OS_RESET_RESTART, 0xC0010000u, 0, true, FK_ESC_BOOT},
        {OS_RESET_RESTART, 3, 0, false, FK_ESC_BOOT},
        {OS_RESET_HOTRESET, 3, 0x1234, false, FK_ESC_RESET},
        {7, 0, 0, false, FK_ESC_NONE},
    };
    for (const auto& c : cases) {
        // The loop repeats the fixture's installation for each case, because trace lines left from
        // the case before would satisfy or break the searches below.
        fk_reset();
        fk_dsp_install(nullptr);
        fk_pi_reset_install();
        fk_time_autoadvance(8);
        OSSetBootMrv(c.bootMrv);
        fk::Escape e = fk::catchEscape([&] { OSResetSystem(c.kind, c.code, FALSE); });
        OSEnableInterrupts();
        EXPECT_EQ(e.kind, c.escape) << "kind " << c.kind << " code " << c.code;
        int off = fk_trace_find("__PADDisableRecalibration 1");
        int on = fk_trace_find("__PADDisableRecalibration 0");
        int lc = fk_trace_find("LCDisable");
        if (c.guarded) {
            EXPECT_GE(off, 0) << "kind " << c.kind;
            // The search gives -1 for a missing line. Since on must be greater than lc, a missing
            // restore fails even if LCDisable is missing too.
            EXPECT_GT(on, lc) << "recalibration restored after the locked cache";
        } else {
            EXPECT_EQ(off, -1) << "kind " << c.kind << " code " << c.code;
            EXPECT_EQ(on, -1);
        }
        if (c.escape == FK_ESC_BOOT)
            EXPECT_EQ(fk_boot_call()->bootMrv, c.bootMrv);
    }
}

TEST_F(ResetTest, RestartHandsTheCodeToTheBootCode)
{
    OSSetBootMrv(0xABCD);
    fk::Escape e = fk::catchEscape([] { OSResetSystem(OS_RESET_RESTART, 0x123, TRUE); });
    ASSERT_EQ(e.kind, FK_ESC_BOOT);
    const FkBootCall* b = fk_boot_call();
    EXPECT_EQ(b->bootMrv, 0xABCDu);
    // The boot code receives the restart code with the top bit set: 0x123 becomes 0x80000123. The
    // TRUE for forceMenu only produces the report below and does not stop the restart.
    EXPECT_EQ(b->resetCode, 0x80000123u);
    EXPECT_EQ(std::string(fk_report_text()),
              "OSResetSystem(): You can't specify TRUE to forceMenu if you restart. Ignored\n");
    int enable = fk_trace_find("OSEnableScheduler");
    // This check has to come first: a missing line gives -1, which would pass the order check
    // after it.
    EXPECT_GE(enable, 0);
    EXPECT_LT(enable, fk_trace_find("__OSBootMrv 0000abcd 80000123"));
}

TEST_F(ResetTest, ShutdownClearsExactlyTheLowMemoryRanges)
{
    for (u32 a = HW_CACHED_BASE; a < HW_CACHED_BASE + 0x3200; a += 4)
        fk_lm_w32(a, 0xA5A5A5A5);
    // The fill pattern would otherwise be taken for a thread pointer when shutdown walks the
    // active threads. The zeros do not disturb the comparison, because the range is expected to be
    // cleared anyway.
    fk_lm_w32(HW_LM_ACTIVE_THREADS, 0);  // no active threads (inside a cleared range)
    fk_lm_w32(HW_LM_ACTIVE_THREADS + 4, 0);
    EXPECT_EQ(OSSetBootMrv(0), 0u);
    // Shutdown returns normally here, so no escape is caught and the memory can be inspected
    // directly afterwards.
    OSResetSystem(OS_RESET_SHUTDOWN, 0, FALSE);
    EXPECT_FALSE(fk_irq_enabled()) << "interrupts stay disabled";
    EXPECT_EQ(fk_trace_find("OSEnableScheduler"), -1);
    struct { u32 at, len; } ranges[] = {
        {HW_LM_SHUTDOWN_CLEAR_0, HW_LM_SHUTDOWN_CLEAR_0_SIZE}, {HW_LM_SHUTDOWN_CLEAR_1, HW_LM_SHUTDOWN_CLEAR_1_SIZE},
        {HW_LM_SHUTDOWN_CLEAR_2, HW_LM_SHUTDOWN_CLEAR_2_SIZE}, {HW_LM_SHUTDOWN_CLEAR_3, HW_LM_SHUTDOWN_CLEAR_3_SIZE},
        {HW_LM_SHUTDOWN_CLEAR_4, HW_LM_SHUTDOWN_CLEAR_4_SIZE}, {HW_LM_SHUTDOWN_CLEAR_5, HW_LM_SHUTDOWN_CLEAR_5_SIZE},
    };
    // Memory was filled by words but is checked by bytes, so a range that starts or ends one byte
    // off is noticed. Each range includes its start and excludes its end.
    for (u32 a = HW_CACHED_BASE; a < HW_CACHED_BASE + 0x3200; a++) {
        bool cleared = false;
        for (auto& r : ranges)
            cleared |= a >= r.at && a < r.at + r.len;
        ASSERT_EQ(fk_lm_r8(a), cleared ? 0 : 0xA5) << std::hex << a;
    }
}

TEST_F(ResetTest, KillThreadsCancelsReadyAndWaitingThreads)
{
    static OSThread t[5];
    const u16 states[5] = {OS_THREAD_STATE_READY, OS_THREAD_STATE_RUNNING, OS_THREAD_STATE_WAITING,
                           OS_THREAD_STATE_MORIBUND, OS_THREAD_STATE_READY};
    for (int i = 0; i < 5; i++) {
        // The records are static, so each is reset before its state and links are set by hand.
        t[i] = OSThread{};
        t[i].state = states[i];
        t[i].linkActive.next = i < 4 ? &t[i + 1] : nullptr;
        t[i].linkActive.prev = i > 0 ? &t[i - 1] : nullptr;
    }
    __OSActiveThreadQueue.head = &t[0];
    __OSActiveThreadQueue.tail = &t[4];
    __OSShutdownDevices(1);
    OSEnableInterrupts();
    std::vector<int> cancelled;
    for (int i = 0; i < fk_trace_count(); i++) {
        for (int k = 0; k < 5; k++) {
            char line[40];
            // The trace names a thread by its address in eight hex digits, so the same text is
            // built for each record to find out which one was cancelled.
            std::snprintf(line, sizeof line, "OSCancelThread %08x", (unsigned)(uintptr_t)&t[k]);
            if (std::string(fk_trace_line(i)) == line)
                cancelled.push_back(k);
        }
    }
    // Indices 0, 2 and 4 are the ready and waiting threads; the running and moribund ones are left
    // alone. Cancelling thread 0 moves the head to t[1], and the walk must still reach the later
    // records.
    EXPECT_EQ(cancelled, (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(__OSActiveThreadQueue.head, &t[1]);
    EXPECT_EQ(fk_trace_find("__PADDisableRecalibration 1"), -1) << "flag 1: plain form";
}

TEST_F(ResetTest, ShutdownDevicesWithFlagZeroIsGuarded)
{
    __OSShutdownDevices(0);
    OSEnableInterrupts();
    EXPECT_GE(fk_trace_find("__PADDisableRecalibration 1"), 0);
}

TEST_F(ResetTest, ResetCodeFromTheRecordOrTheRegister)
{
    // The register holds the code above its three low bits: 0x2F >> 3 = 5. This is the reverse of
    // the shift made by a hot reset.
    fk_mmio_plain_write(HW_PI_RESET, 4, 0x2F);
    EXPECT_EQ(OSGetResetCode(), 5u);
    // Once the record is valid it takes precedence over the register, and its code is returned
    // with the top bit set, 0x42 as 0x80000042.
    __OSRebootParams.valid = TRUE;
    __OSRebootParams.restartCode = 0x42;
    EXPECT_EQ(OSGetResetCode(), 0x80000042u);
}

TEST_F(ResetTest, SetBootMrvReturnsThePreviousImage)
{
    EXPECT_EQ(OSSetBootMrv(7), 0u);
    EXPECT_EQ(OSSetBootMrv(9), 7u);
}

// ---- OSReboot -------------------------------------------------------------------------

TEST_F(ResetTest, RebootSetsTheArenaAndAContextThenBoots)
{
    OSContext* before = OSGetCurrentContext();
    fk::Escape e = fk::catchEscape([] { __OSReboot(0, 0x55); });
    ASSERT_EQ(e.kind, FK_ESC_BOOT);
    const FkBootCall* b = fk_boot_call();
    // Code 0 also gets the top bit, so a restart with code 0 can be told from a plain register
    // code of 0.
    EXPECT_EQ(b->resetCode, 0x80000000u);
    EXPECT_EQ(b->bootMrv, 0x55u);
    EXPECT_FALSE(b->irqEnabled);
    EXPECT_NE(b->argvPointer, nullptr);
    EXPECT_EQ(b->argvValue, 0u);
    EXPECT_EQ(b->arenaLo, (void*)0x81280000);
    EXPECT_EQ(b->arenaHi, (void*)0x812F0000);
    EXPECT_NE(b->context, before);
    // A context on the stack of __OSReboot, near the argument pointer.
    long gap = (long)((uintptr_t)b->context - (uintptr_t)b->argvPointer);
    // The distance is taken without its sign, since the order of the two objects on the stack is
    // not fixed.
    EXPECT_LT(labs(gap), 4096);
}

TEST_F(ResetTest, SaveRegionBounds)
{
    // The limits themselves are allowed: 0x80700000 and 0x81200000 pass, while one byte below the
    // first or above the second panics. Zero is accepted only for both ends together.
    struct { u32 start, end; const char* panic; } cases[] = {
        {0, 0, nullptr},
        {0x80700000, 0x81200000, nullptr},
        {0x806FFFFF, 0x81000000, "OSSetSaveRegion(): start address should be NULL or higher than 0x80700000\n"},
        {0x80800000, 0x81200001, "OSSetSaveRegion(): end address should be NULL or lower than 0x81200000\n"},
        {0x80800000, 0, "OSSetSaveRegion(): if either start or end is NULL, both should be NULL\n"},
        {0, 0x80800000, "OSSetSaveRegion(): if either start or end is NULL, both should be NULL\n"},
        {0x81000000, 0x80800000, nullptr},  // no order check
    };
    for (auto& c : cases) {
        void* s = (void*)(uintptr_t)c.start;
        void* e = (void*)(uintptr_t)c.end;
        if (c.panic) {
            FK_EXPECT_PANIC(c.panic, OSSetSaveRegion(s, e));
            EXPECT_STREQ(fk_panic_file(), "OSReboot");
        } else {
            FK_EXPECT_NO_PANIC(OSSetSaveRegion(s, e));
            // The region is read back only for accepted pairs, including the reversed one, which
            // must be stored unchanged.
            void *gs, *ge;
            OSGetSaveRegion(&gs, &ge);
            EXPECT_EQ(gs, s);
            EXPECT_EQ(ge, e);
        }
    }
}

TEST_F(ResetTest, SavedRegionComesFromTheRecordEvenWhenInvalid)
{
    // Unlike OSGetResetCode, this getter does not depend on the valid flag, so a caller cannot
    // tell from the region alone whether the record is valid.
    __OSRebootParams.valid = FALSE;
    __OSRebootParams.regionStart = (void*)0x80800000;
    __OSRebootParams.regionEnd = (void*)0x80900000;
    void *s, *e;
    OSGetSavedRegion(&s, &e);
    EXPECT_EQ(s, (void*)0x80800000);
    EXPECT_EQ(e, (void*)0x80900000);
}

}  // namespace
