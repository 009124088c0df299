// PPCArch under the fake kit's SIGILL emulation: every accessor touches
// exactly its own register, once.
#include "fk_gtest.h"

#include <marvesk/os/PPCArch.h>

namespace {

using fk::FkTest;

// Runs the PPCArch register functions against the fake kit, which holds register values and logs
// accesses to them. Tests preset registers, clear the log where needed, make the call, then check
// the number, direction, register and value of the logged accesses. The two tables drive the plain
// read and write accessors, with setReg() and getReg() hiding that the MSR is reached through
// other kit calls than the numbered registers. PVR and FPSCR accesses do not appear in the log, so
// those tests check returned values and expect a count of 0.
struct ReadCase {
    const char* name;
    u32 (*fn)(void);
    int spr;
};
// Pairs a write accessor with the register it must reach; spr is either a register number or
// FK_REG_MSR.
struct WriteCase {
    const char* name;
    void (*fn)(u32);
    int spr;
};

const ReadCase kReads[] = {
    {"PPCMfmsr", PPCMfmsr, FK_REG_MSR},   {"PPCMfhid0", PPCMfhid0, 1008},   {"PPCMfhid1", PPCMfhid1, 1009},
    {"PPCMfl2cr", PPCMfl2cr, 1017},       {"PPCMfdec", PPCMfdec, 22},       {"PPCMfmmcr0", PPCMfmmcr0, 952},
    {"PPCMfmmcr1", PPCMfmmcr1, 956},      {"PPCMfpmc1", PPCMfpmc1, 953},    {"PPCMfpmc2", PPCMfpmc2, 954},
    {"PPCMfpmc3", PPCMfpmc3, 957},        {"PPCMfpmc4", PPCMfpmc4, 958},    {"PPCMfsia", PPCMfsia, 955},
    {"PPCMfhid2", PPCMfhid2, 920},        {"PPCMfwpar", PPCMfwpar, 921},    {"PPCMfdmaU", PPCMfdmaU, 922},
    {"PPCMfdmaL", PPCMfdmaL, 923},
};
const WriteCase kWrites[] = {
    {"PPCMtmsr", PPCMtmsr, FK_REG_MSR},   {"PPCMthid0", PPCMthid0, 1008},   {"PPCMtl2cr", PPCMtl2cr, 1017},
    {"PPCMtdec", PPCMtdec, 22},           {"PPCMtmmcr0", PPCMtmmcr0, 952},  {"PPCMtmmcr1", PPCMtmmcr1, 956},
    {"PPCMtpmc1", PPCMtpmc1, 953},        {"PPCMtpmc2", PPCMtpmc2, 954},    {"PPCMtpmc3", PPCMtpmc3, 957},
    {"PPCMtpmc4", PPCMtpmc4, 958},        {"PPCMtsia", PPCMtsia, 955},      {"PPCMthid2", PPCMthid2, 920},
    {"PPCMtwpar", PPCMtwpar, 921},        {"PPCMtdmaU", PPCMtdmaU, 922},    {"PPCMtdmaL", PPCMtdmaL, 923},
};

// FK_REG_MSR is a marker that stands beside the SPR numbers in the tables, so it has to be sorted
// out before fk_spr_set() is called.
void setReg(int spr, u32 v)
{
    if (spr == FK_REG_MSR)
        fk_msr_set(v);
    else
        fk_spr_set(spr, v);
}
u32 getReg(int spr) { return spr == FK_REG_MSR ? fk_msr_get() : fk_spr_get(spr); }

TEST_F(FkTest, EveryReadAccessorReadsExactlyItsRegisterOnce)
{
    for (const ReadCase& c : kReads) {
        SCOPED_TRACE(c.name);
        // Distinct values in every register, so a swapped number shows.
        for (const ReadCase& o : kReads)
            setReg(o.spr, 0x10000000u + static_cast<u32>(o.spr));
        // Clearing in each round makes entry 0 belong to this accessor; otherwise the second round
        // would already count two accesses.
        fk_spr_clear();
        // The preset value carries the register number: for 1008 (0x3F0) the accessor must return
        // 0x100003F0.
        EXPECT_EQ(c.fn(), 0x10000000u + static_cast<u32>(c.spr));
        // ASSERT stops the test here on a wrong count, so the lines below do not look up a log
        // entry that may not exist.
        ASSERT_EQ(fk_spr_count(), 1);
        EXPECT_EQ(fk_spr_log(0)->rw, 'R');
        EXPECT_EQ(fk_spr_log(0)->spr, c.spr);
    }
}

TEST_F(FkTest, EveryWriteAccessorWritesExactlyItsRegisterOnce)
{
    for (const WriteCase& c : kWrites) {
        SCOPED_TRACE(c.name);
        fk_spr_clear();
        // The number is mixed into the value so that registers get different data: SPR 1008
        // receives 0xA50003F0.
        const u32 v = 0xA5000000u | static_cast<u32>(c.spr);
        c.fn(v);
        ASSERT_EQ(fk_spr_count(), 1);
        EXPECT_EQ(fk_spr_log(0)->rw, 'W');
        EXPECT_EQ(fk_spr_log(0)->spr, c.spr);
        EXPECT_EQ(fk_spr_log(0)->value, v);
        // Checks the stored register as well as the log entry, so the write must have taken
        // effect.
        EXPECT_EQ(getReg(c.spr), v);
    }
}

TEST_F(FkTest, MsrArithmeticReturnsWithoutWriting)
{
    struct {
        u32 (*fn)(u32);
        u32 arg, want;
    } cases[] = {
        {PPCOrMsr, 0x2000, 0x00003032},
        {PPCAndMsr, 0x1030, 0x00001030},
        {PPCAndCMsr, 0x0030, 0x00001002},
    };
    // From 0x1032: OR 0x2000 gives 0x3032, AND 0x1030 gives 0x1030, and clearing the bits of
    // 0x0030 gives 0x1002. The functions only return these values; the MSR must still hold 0x1032.
    for (auto& c : cases) {
        fk_msr_set(0x00001032);
        fk_spr_clear();
        EXPECT_EQ(c.fn(c.arg), c.want);
        ASSERT_EQ(fk_spr_count(), 1);
        EXPECT_EQ(fk_spr_log(0)->rw, 'R');
        EXPECT_EQ(fk_msr_get(), 0x00001032u);
        // PPCMfmsr() is itself a logged read, so it has to come after the count check.
        EXPECT_EQ(PPCMfmsr(), 0x00001032u);
    }
}

TEST_F(FkTest, EieioMasksInterruptsAndSetsHid0BitAroundTheBarrier)
{
    fk_msr_set(0x8032);
    fk_spr_set(FK_SPR_HID0, 0x100);
    fk_spr_clear();
    PPCEieio();
    // The expected order is: read the MSR, clear 0x8000 to mask interrupts, read HID0, set bit
    // 0x8, put HID0 back, and restore the MSR last. Restoring the MSR earlier would let an
    // interrupt in while HID0 is still changed.
    const FkSprAccess want[] = {
        {'R', FK_REG_MSR, 0x8032}, {'W', FK_REG_MSR, 0x0032}, {'R', 1008, 0x100},
        {'W', 1008, 0x108},        {'W', 1008, 0x100},        {'W', FK_REG_MSR, 0x8032},
    };
    ASSERT_EQ(fk_spr_count(), 6);
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fk_spr_log(i)->rw, want[i].rw);
        EXPECT_EQ(fk_spr_log(i)->spr, want[i].spr);
        EXPECT_EQ(fk_spr_log(i)->value, want[i].value);
    }
}

TEST_F(FkTest, SpeculationSwitchesTouchOnlyBit0x200)
{
    fk_spr_set(FK_SPR_HID0, 0x0011C264);
    // The bit works in reverse: enabling clears 0x200 (0x0011C264 becomes 0x0011C064) and
    // disabling sets it again. The other bits must survive both calls.
    PPCEnableSpeculation();
    EXPECT_EQ(fk_spr_get(FK_SPR_HID0), 0x0011C064u);
    PPCDisableSpeculation();
    EXPECT_EQ(fk_spr_get(FK_SPR_HID0), 0x0011C264u);
    // Two accesses per call, four in all.
    ASSERT_EQ(fk_spr_count(), 4);
    EXPECT_EQ(fk_spr_log(0)->spr, 1008);
    EXPECT_EQ(fk_spr_log(3)->spr, 1008);
}

TEST_F(FkTest, PvrIsReadFromTheProcessor)
{
    // qemu lets user code read PVR; a 750 reports version 8.
    EXPECT_EQ(PPCMfpvr() >> 16, 0x0008u);
    EXPECT_EQ(fk_spr_count(), 0);
}

// Calls PPCMtfpscr with f31 preloaded and returns f31 afterwards.
double mtfpscrKeepingF31(u32 value, double f31)
{
    double out;
    // Written in assembly because f31 must hold a known value at the call and be read right after
    // it, which C++ cannot guarantee. Naming r3 as clobbered keeps the compiler from placing value
    // there, so the mr moves it into the first argument register. Naming fr31 makes the compiler
    // preserve its own use of that register.
    __asm__ volatile("lfd 31,%1\n\t"
                     "mr 3,%2\n\t"
                     "bl PPCMtfpscr\n\t"
                     "stfd 31,%0"
                     : "=m"(out)
                     : "m"(f31), "r"(value)
                     : "r0", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "lr", "ctr",
                       "cr0", "cr1", "cr5", "cr6", "cr7", "fr31", "memory");
    return out;
}

double mffpscrKeepingF31(u32* value, double f31)
{
    double out;
    u32 v;
    // The result comes back in r3 and is moved to %1, which the compiler cannot place in r3
    // because that register is listed as clobbered.
    __asm__ volatile("lfd 31,%2\n\t"
                     "bl PPCMffpscr\n\t"
                     "mr %1,3\n\t"
                     "stfd 31,%0"
                     : "=m"(out), "=r"(v)
                     : "m"(f31)
                     : "r0", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "lr", "ctr",
                       "cr0", "cr1", "cr5", "cr6", "cr7", "fr31", "memory");
    *value = v;
    return out;
}

TEST_F(FkTest, FpscrRoundTripsAndKeepsF31)
{
    // Values whose summary bits agree with their exception bits (the
    // processor recomputes FEX and VX).
    const u32 values[] = {0x00000000, 0x00000003, 0x00000004, 0x000000F8, 0x0001F000,
                          0x90000000, 0xA1000000, 0x82000007, 0x0000F0FF & ~0x800u};
    for (u32 v : values) {
        SCOPED_TRACE(v);
        // Read back before any floating-point compare: fcmpu sets FPSCR[FPCC].
        const double f31a = mtfpscrKeepingF31(v, 1.25);
        u32 got = 0;
        // A different constant from the 1.25 used before, so a value left over in f31 from the
        // first call cannot pass.
        const double f31b = mffpscrKeepingF31(&got, -3.5);
        // A second read through an ordinary call shows that reading left the register unchanged.
        const u32 again = PPCMffpscr();
        // Resets the register before the checks, so the tested rounding and exception-enable bits
        // do not affect their floating-point compares.
        PPCMtfpscr(0);
        EXPECT_EQ(got, v);
        EXPECT_EQ(again, v);
        EXPECT_EQ(f31a, 1.25);
        EXPECT_EQ(f31b, -3.5);
    }
    PPCMtfpscr(0);
    EXPECT_EQ(fk_spr_count(), 0);
}

// qemu models IEEE mode only and ignores "mtfsb1 29", so setting the bit is
// checked on the object (check_objects.py); clearing it runs here.
TEST_F(FkTest, IeeeModeClearsOnlyTheNonIeeeBit)
{
    PPCMtfpscr(0x000000F7);
    PPCSetFpIEEEMode();
    // The result is saved before the reset below, which would otherwise wipe it. Only 0x4 may go:
    // 0xF7 becomes 0xF3.
    const u32 v = PPCMffpscr();
    PPCMtfpscr(0);
    EXPECT_EQ(v, 0x000000F3u);
}

} // namespace
