// Self-tests of the fake kit's world: windows, register trap, SPR
// emulation, panic and report capture.
#include "fk_gtest.h"

#include <cstring>

namespace {

using fk::FkTest;

// Checks the emulated machine beneath the kit: memory seen through two address windows, hardware
// registers, special registers, cache instructions, and the capture of panics and reports. Tests
// issue real loads, stores and privileged instructions, some in inline assembly. The kit traps
// these, gives a result from plain storage or from a registered model, and logs each register
// access for comparison. An access that no emulated region covers must still end the program.
TEST_F(FkTest, CachedAndUncachedWindowsAlias)
{
    *reinterpret_cast<volatile u32*>(0x80000010) = 0x12345678;
    EXPECT_EQ(*reinterpret_cast<volatile u32*>(0xC0000010), 0x12345678u);
    *reinterpret_cast<volatile u8*>(0xC17FFFFF) = 0xA5;
    EXPECT_EQ(fk_lm_r8(0x817FFFFF), 0xA5);
}

TEST_F(FkTest, ResetZeroesMemoryAndSetsClocks)
{
    // Makes the word nonzero so that the check after the reset means something.
    fk_lm_w32(0x80001234, 7);
    fk_reset();
    EXPECT_EQ(fk_lm_r32(0x80001234), 0u);
    EXPECT_EQ(OS_BUS_CLOCK, 160000000u);
    EXPECT_EQ(OS_CORE_CLOCK, FK_DEFAULT_CORE_CLOCK);
}

TEST_F(FkTest, SixteenBitStoreToDspRegisterIsLogged)
{
    *reinterpret_cast<volatile u16*>(0xCC005000) = 0xBEEF;
    ASSERT_EQ(fk_mmio_count(), 1);
    const FkMmioAccess* a = fk_mmio_log(0);
    EXPECT_EQ(a->rw, 'W');
    EXPECT_EQ(a->addr, 0xCC005000u);
    EXPECT_EQ(a->width, 2);
    EXPECT_EQ(a->value, 0xBEEFu);
    // The plain register file answers with the last write, big-endian.
    EXPECT_EQ(*reinterpret_cast<volatile u32*>(0xCC005000), 0xBEEF0000u);
    // Byte 1 of the big-endian halfword BEEF is its low byte.
    EXPECT_EQ(*reinterpret_cast<volatile u8*>(0xCC005001), 0xEF);
}

// State of the model below: how often it was read and written, and the last value stored.
struct Counter {
    int reads = 0, writes = 0;
    u64 last = 0;
};

TEST_F(FkTest, RegisteredModelAnswersAndUpdateFormsWork)
{
    static Counter c;
    c = Counter{};
    FkMmioModel m{[](void* s, u32 addr, int width) -> u64 {
                      auto* cc = static_cast<Counter*>(s);
                      cc->reads++;
                      // Answers with address plus width, so the result shows which address and
                      // size the trap decoded.
                      return addr + static_cast<u32>(width);
                  },
                  [](void* s, u32, int, u64 v) {
                      auto* cc = static_cast<Counter*>(s);
                      cc->writes++;
                      cc->last = v;
                  },
                  &c};
    fk_mmio_register(0xCC003000, 0x100, &m);
    volatile u32* p = reinterpret_cast<volatile u32*>(0xCC003000);
    u32 v;
    u32 addr = 0xCC003004;
    // lwzu: loads and updates the base register.
    __asm__ volatile("lwzu %0,4(%1)" : "=r"(v), "+b"(p));
    // The displacement of 4 gives address CC003004, to which the model adds the width of 4.
    EXPECT_EQ(v, 0xCC003004u + 4);
    // Emulating the update form must also write the effective address back into the base register.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p), addr);
    // lha sign-extends.
    s16 h = *reinterpret_cast<volatile s16*>(0xCC0030FE);
    // The last halfword of the model's 0x100-byte range: CC0030FE + 2 = CC003100, of which the
    // load keeps 3100.
    EXPECT_EQ(h, static_cast<s16>(0x3100));
    *reinterpret_cast<volatile u8*>(0xCC003010) = 0x1FF & 0xFF;
    EXPECT_EQ(c.writes, 1);
    EXPECT_EQ(c.last, 0xFFu);
    EXPECT_EQ(c.reads, 2);
    // Accesses answered by a model are logged as well: two loads and one store.
    EXPECT_EQ(fk_mmio_count(), 3);
}

TEST_F(FkTest, MfsprHid0ReturnsFakeRegister)
{
    fk_spr_set(FK_SPR_HID0, 0x12345678);
    u32 v;
    // 1008 is the number of HID0. Reading it is privileged, so the instruction traps and the kit
    // supplies the value.
    __asm__ volatile("mfspr %0,1008" : "=r"(v));
    EXPECT_EQ(v, 0x12345678u);
    ASSERT_EQ(fk_spr_count(), 1);
    EXPECT_EQ(fk_spr_log(0)->rw, 'R');
    EXPECT_EQ(fk_spr_log(0)->spr, 1008);
    __asm__ volatile("mtspr 1008,%0" : : "r"(0xCAFEu));
    EXPECT_EQ(fk_spr_get(FK_SPR_HID0), 0xCAFEu);
    __asm__ volatile("mfmsr %0" : "=r"(v));
    EXPECT_EQ(v, fk_msr_get());
    // The MSR read counts along with the two HID0 accesses, while fk_spr_set and fk_spr_get leave
    // no entry.
    EXPECT_EQ(fk_spr_count(), 3);
}

TEST_F(FkTest, CacheOperationsOnProbePageAreCounted)
{
    const u32 base = fk_probe_page();
    // The first two operations use the base and the last two the next 32-byte cache line, so the
    // logged addresses can be told apart.
    __asm__ volatile("dcbst 0,%0\n\tdcbf 0,%0\n\ticbi 0,%1\n\tdcbz 0,%1" : : "r"(base), "r"(base + 32) : "memory");
    ASSERT_EQ(fk_cacheop_count(), 4);
    EXPECT_STREQ(fk_cacheop_log(0)->op, "dcbst");
    EXPECT_EQ(fk_cacheop_log(2)->addr, base + 32);
    EXPECT_EQ(fk_cacheop_count_of("icbi"), 1);
}

TEST_F(FkTest, FormattedPanicIsCaughtWithItsText)
{
    FK_EXPECT_PANIC("value 42 out of range", OSPanic("mod", 7, "value %d out of %s", 42, "range"));
    EXPECT_STREQ(fk_panic_file(), "mod");
    EXPECT_EQ(fk_panic_line(), 7);
}

TEST_F(FkTest, PanicWithInterruptsOffRestoresThem)
{
    // The panic jumps out of the block with interrupts off and no restore, so catching it has to
    // turn them on again.
    FK_EXPECT_PANIC("x", {
        OSDisableInterrupts();
        OSPanic("f", 1, "x");
    });
    EXPECT_TRUE(fk_irq_enabled());
}

TEST_F(FkTest, ReportIsCaptured)
{
    OSReport("a=%d ", 1);
    OSReport("%s\n", "done");
    // Successive reports are joined into one text with nothing added between them.
    EXPECT_STREQ(fk_report_text(), "a=1 done\n");
}

TEST_F(FkTest, TimeConversionsFollowTheBusClock)
{
    // 160 MHz bus: 40 M ticks per second.
    EXPECT_EQ(OSSecondsToTicks(1LL), 40000000LL);
    // 40 ticks make a microsecond, so 100 microseconds are 4000 ticks.
    EXPECT_EQ(OSMicrosecondsToTicks(100LL), 4000LL);
    EXPECT_EQ(OSTicksToMicroseconds(4000LL), 100LL);
}

} // namespace

namespace {

using fk::FkTest;

// Covers instruction forms the trap handler must decode separately: indexed addresses, reversed
// byte order, base update and floating point. The log has to hold the value as it stands on the
// bus, not as it stands in the register.
TEST_F(FkTest, IndexedByteReversedAndFloatAccessesAreDecoded)
{
    u32 base = 0xCC006000;
    u32 off = 8;
    // stwx, sthbrx, stbu (update), lwbrx, lhax.
    __asm__ volatile("stwx %0,%1,%2" : : "r"(0x11223344u), "b"(base), "r"(off) : "memory");
    // A literal 0 as the first operand means no base, so the whole address sits in the second.
    // Reversal turns AABB into BBAA on the bus.
    __asm__ volatile("sthbrx %0,0,%1" : : "r"(0xAABBu), "r"(base + 0x10) : "memory");
    u32 p = base + 0x20;
    // The update form stores at base + 0x21 and leaves that address in p.
    __asm__ volatile("stbu %1,1(%0)" : "+b"(p) : "r"(0x5Au) : "memory");
    EXPECT_EQ(p, base + 0x21);
    u32 v;
    __asm__ volatile("lwbrx %0,%1,%2" : "=r"(v) : "b"(base), "r"(off) : "memory");
    // The register gets the bytes reversed, whereas the log entry for this load keeps 11223344.
    EXPECT_EQ(v, 0x44332211u);
    s32 h;
    __asm__ volatile("lhax %0,%1,%2" : "=r"(h) : "b"(base), "r"(0x10u) : "memory");
    // The halfword has its top bit set, so the register must read FFFFBBAA.
    EXPECT_EQ(h, static_cast<s32>(static_cast<s16>(0xBBAA)));
    // Floating-point stores carry their bit patterns.
    *reinterpret_cast<volatile float*>(0xCC006030) = 1.5f;
    *reinterpret_cast<volatile double*>(0xCC006038) = -2.0;
    EXPECT_EQ(*reinterpret_cast<volatile double*>(0xCC006038), -2.0);
    EXPECT_EQ(*reinterpret_cast<volatile float*>(0xCC006030), 1.5f);

    const FkMmioAccess want[] = {
        {'W', 4, 0xCC006008, 0x11223344}, {'W', 2, 0xCC006010, 0xBBAA},           {'W', 1, 0xCC006021, 0x5A},
        {'R', 4, 0xCC006008, 0x11223344}, {'R', 2, 0xCC006010, 0xBBAA},           {'W', 4, 0xCC006030, 0x3FC00000},
        {'W', 8, 0xCC006038, 0xC000000000000000ull}, {'R', 8, 0xCC006038, 0xC000000000000000ull},
        {'R', 4, 0xCC006030, 0x3FC00000},
    };
    // The loop below takes nine entries from the log, so a different count stops the test here.
    ASSERT_EQ(fk_mmio_count(), 9);
    for (int i = 0; i < 9; i++) {
        SCOPED_TRACE(i);
        const FkMmioAccess* a = fk_mmio_log(i);
        EXPECT_EQ(a->rw, want[i].rw);
        EXPECT_EQ(a->width, want[i].width);
        EXPECT_EQ(a->addr, want[i].addr);
        EXPECT_EQ(a->value, want[i].value);
    }
}

// Makes one register store from a spawned thread, so the trap is taken while a coroutine stack is
// in use.
void storeFromThread(void*) { *reinterpret_cast<volatile u32*>(0xCC002000) = 0xC0FFEE; }

TEST_F(FkTest, TrapsWorkOnCoroutineStacksToo)
{
    fk_thread_spawn(storeFromThread, nullptr);
    fk_run_threads();
    ASSERT_EQ(fk_mmio_count(), 1);
    EXPECT_EQ(fk_mmio_log(0)->value, 0xC0FFEEu);
}

TEST_F(FkTest, UnmodelledFaultStillCrashesTheProgram)
{
    // The death test runs the store in a child process, which lets the parent check both the crash
    // and its message.
    EXPECT_DEATH(*reinterpret_cast<volatile u32*>(0x00000010) = 1, "memory fault outside the register page");
}

} // namespace
