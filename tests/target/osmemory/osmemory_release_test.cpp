// The optimised OSMemory: a bad channel is ignored without touching
// anything (the checking build stops the program instead).
#include <fk_gtest.h>
#include <marvesk/os/OSMemory.h>
#include <marvesk/private/hw.h>

#include <string>

namespace {

class MemoryRelease : public fk::FkTest {};

TEST_F(MemoryRelease, BadChannelHasNoEffect)
{
    fk_trace_clear();
    fk_mmio_clear();
    FK_EXPECT_NO_PANIC(OSProtectRange(4, (void*)0x80001000, 0x400, OS_PROTECT_CONTROL_NONE));
    FK_EXPECT_NO_PANIC(OSProtectRange(0xFFFFFFFFu, (void*)0x80001000, 0x400, OS_PROTECT_CONTROL_NONE));
    EXPECT_EQ(fk_mmio_count(), 0);
    EXPECT_EQ(std::string(fk_trace_text()), "");
}

TEST_F(MemoryRelease, ControlKeepsItsLowTwoBits)
{
    fk_mmio_plain_write(HW_MI_CONTROL, 2, 0xFF);
    OSProtectRange(1, (void*)0x80001000, 0x400, 0x6);
    EXPECT_EQ(fk_mmio_plain_read(HW_MI_CONTROL, 2), 0xFBu);
}

}  // namespace
