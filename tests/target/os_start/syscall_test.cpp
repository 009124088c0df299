// The system-call vector: installed at 0x80000C00 and run through the fake
// kit's emulated rfi.
#include "fk_gtest.h"

#include <marvesk/private/hw.h>
#include <marvesk/private/os.h>

#include <cstring>

extern "C" {
void SystemCallVector(void);
// syscall_shim.S: loads r0, r3-r12, r14-r31 with 0x100 + n, enters
// 0x80000C00 with SRR0 pointing back, and stores the 29 registers to out.
void run_syscall_vector(u32* out);
}

namespace {

using fk::FkTest;

TEST_F(FkTest, InitSystemCallCopiesTheVectorAndSyncsTheCaches)
{
    const u32 len = static_cast<u32>(__OSSystemCallVectorEnd - __OSSystemCallVectorStart);
    EXPECT_EQ(len, 28u);
    __OSInitSystemCall();
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(HW_LM_SYSCALL_VECTOR), __OSSystemCallVectorStart, len), 0);
    EXPECT_EQ(fk_lm_r32(HW_LM_SYSCALL_VECTOR + len), 0u);  // nothing more copied
    EXPECT_STREQ(fk_trace_text(), "DCFlushRangeNoSync 80000c00 100 | ICInvalidateRange 80000c00 100");
}

TEST_F(FkTest, SystemCallReturnsBehindTheCallWithOnlyR9AndR10Changed)
{
    __OSInitSystemCall();
    fk_spr_set(FK_SPR_HID0, 0x0011C464);
    fk_spr_set(FK_SPR_SRR1, fk_msr_get());
    fk_spr_clear();
    u32 regs[29];
    run_syscall_vector(regs);
    const int nums[29] = {0, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15, 16, 17, 18,
                          19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
    for (int i = 0; i < 29; i++) {
        SCOPED_TRACE(nums[i]);
        if (nums[i] == 9)
            EXPECT_EQ(regs[i], 0x0011C464u);
        else if (nums[i] == 10)
            EXPECT_EQ(regs[i], 0x0011C46Cu);
        else
            EXPECT_EQ(regs[i], 0x100u + static_cast<u32>(nums[i]));
    }
    EXPECT_EQ(fk_spr_get(FK_SPR_HID0), 0x0011C464u);
    // mtspr SRR0 in the shim, then the vector: HID0 read, |8, restore, rfi.
    ASSERT_EQ(fk_spr_count(), 5);
    EXPECT_EQ(fk_spr_log(0)->spr, FK_SPR_SRR0);
    EXPECT_EQ(fk_spr_log(1)->rw, 'R');
    EXPECT_EQ(fk_spr_log(2)->value, 0x0011C46Cu);
    EXPECT_EQ(fk_spr_log(3)->value, 0x0011C464u);
    EXPECT_EQ(fk_spr_log(4)->spr, FK_REG_RFI);
    EXPECT_EQ(fk_spr_log(4)->value, fk_spr_log(0)->value);
}

} // namespace
