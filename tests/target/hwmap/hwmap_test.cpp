// The register and low-memory map. The modules, the fake kit and most
// tests use the map's names, so a wrong entry would move all of them
// together and pass unnoticed; this table holds every entry the modules
// use against the address written out by hand from the hardware's
// register and low-memory layout.
#include "fk_gtest.h"

#include <marvesk/gx/GXVert.h>
#include <marvesk/os/OSBootInfo.h>
#include <marvesk/os/OSContext.h>
#include <marvesk/os/OSThread.h>
#include <marvesk/private/hw.h>

#include <cstddef>
#include <cstdint>

namespace {

using fk::FkTest;

struct Entry {
    const char* name;
    u32 map;
    u32 literal;
};

#define ENTRY(name, literal) {#name, static_cast<u32>(name), literal}

const Entry kEntries[] = {
    // Windows and the register page.
    ENTRY(HW_PHYS_LIMIT, 0x10000000), ENTRY(HW_CACHED_BASE, 0x80000000), ENTRY(HW_UNCACHED_BASE, 0xC0000000),
    ENTRY(HW_REGS_BASE, 0xCC000000), ENTRY(HW_REGS_SIZE, 0x10000),
    // Video interface.
    ENTRY(HW_VI_BASE, 0xCC002000), ENTRY(HW_VI_DISP_CTRL, 0xCC002002), ENTRY(HW_VI_DTV_STATUS, 0xCC00206E),
    ENTRY(HW_VI_DTV_JAPAN, 0x2),
    // Processor interface.
    ENTRY(HW_PI_BASE, 0xCC003000), ENTRY(HW_PI_FIFO_WPTR, 0xCC003014), ENTRY(HW_PI_RESET, 0xCC003024),
    ENTRY(HW_PI_RESET_ARM, 3), ENTRY(HW_PI_RESET_CODE_SHIFT, 3), ENTRY(HW_PI_RESET_LOW_BITS, 7),
    // Memory interface.
    ENTRY(HW_MI_BASE, 0xCC004000), ENTRY(HW_MI_RANGE_START(0), 0xCC004000), ENTRY(HW_MI_RANGE_END(0), 0xCC004002),
    ENTRY(HW_MI_RANGE_START(3), 0xCC00400C), ENTRY(HW_MI_RANGE_END(3), 0xCC00400E), ENTRY(HW_MI_CHANNELS, 4),
    ENTRY(HW_MI_RANGE_UNIT_SHIFT, 10), ENTRY(HW_MI_CONTROL, 0xCC004010), ENTRY(HW_MI_CONTROL_ALL_OPEN, 0xFF),
    ENTRY(HW_MI_INT_CAUSE, 0xCC00401E), ENTRY(HW_MI_INT_CLEAR, 0xCC004020), ENTRY(HW_MI_INT_ADDR_LO, 0xCC004022),
    ENTRY(HW_MI_INT_ADDR_HI, 0xCC004024), ENTRY(HW_MI_INT_ADDR_HI_BITS, 0x3FF),
    ENTRY(HW_MI_SIMULATE_24MB, 0xCC004028), ENTRY(HW_MI_SIMULATE_24MB_ON, 2),
    // DSP and ARAM interface.
    ENTRY(HW_DSP_BASE, 0xCC005000), ENTRY(HW_DSP_SIZE, 0x40), ENTRY(HW_DSP_MAILBOX_IN_H, 0xCC005000),
    ENTRY(HW_DSP_MAILBOX_OUT_H, 0xCC005004), ENTRY(HW_DSP_MAILBOX_OUT_L, 0xCC005006),
    ENTRY(HW_DSP_MAILBOX_FULL, 0x8000), ENTRY(HW_DSP_CONTROL, 0xCC00500A), ENTRY(HW_DSP_CONTROL_RESET, 0x1),
    ENTRY(HW_DSP_CONTROL_HALT, 0x4), ENTRY(HW_DSP_CONTROL_ARINT, 0x20), ENTRY(HW_DSP_CONTROL_ARDMA, 0x200),
    ENTRY(HW_DSP_CONTROL_DSPDMA, 0x400), ENTRY(HW_DSP_CONTROL_BOOTMODE, 0x800), ENTRY(HW_DSP_AR_SIZE, 0xCC005012),
    ENTRY(HW_AR_DMA_MMADDR, 0xCC005020), ENTRY(HW_AR_DMA_ARADDR, 0xCC005024), ENTRY(HW_AR_DMA_CNT, 0xCC005028),
    ENTRY(HW_DSP_DMA_CONTROL, 0xCC005036), ENTRY(HW_DSP_DMA_CONTROL_ENABLE, 0x8000),
    // Write-gather pipe.
    ENTRY(HW_WGPIPE, 0xCC008000),
    // Low memory.
    ENTRY(HW_LM_BOOT_INFO, 0x80000000), ENTRY(HW_LM_DISK_ID, 0x80000000), ENTRY(HW_LM_MEMORY_SIZE, 0x80000028),
    ENTRY(HW_LM_ARENA_HI, 0x80000034), ENTRY(HW_LM_WORD_44, 0x80000044), ENTRY(HW_LM_CONTEXT_PHYS, 0x800000C0),
    ENTRY(HW_LM_FONT_ENCODE, 0x800000CC), ENTRY(HW_LM_CONTEXT, 0x800000D4), ENTRY(HW_LM_ACTIVE_THREADS, 0x800000DC),
    ENTRY(HW_LM_CURRENT_THREAD, 0x800000E4), ENTRY(HW_LM_SIMULATED_MEM, 0x800000F0),
    ENTRY(HW_LM_PARAM_BLOCK, 0x800000F4), ENTRY(HW_LM_BUS_CLOCK, 0x800000F8), ENTRY(HW_LM_CORE_CLOCK, 0x800000FC),
    ENTRY(HW_LM_SYSCALL_VECTOR, 0x80000C00), ENTRY(HW_LM_BOOT_PAD_BUTTONS, 0x800030E4),
    ENTRY(HW_LM_BOOT_PAD_CHECK, 0x800030E6), ENTRY(HW_LM_MONITOR_TYPE, 0x800030E8),
    ENTRY(HW_LM_PHYS(HW_LM_FONT_ENCODE), 0xCC), ENTRY(HW_LM_PHYS(HW_LM_SIMULATED_MEM), 0xF0),
    // The ranges a shutdown clears, in order.
    ENTRY(HW_LM_SHUTDOWN_CLEAR_0, 0x80000040), ENTRY(HW_LM_SHUTDOWN_CLEAR_0_SIZE, 0x8C),
    ENTRY(HW_LM_SHUTDOWN_CLEAR_1, 0x800000D4), ENTRY(HW_LM_SHUTDOWN_CLEAR_1_SIZE, 0x14),
    ENTRY(HW_LM_SHUTDOWN_CLEAR_2, 0x800000F4), ENTRY(HW_LM_SHUTDOWN_CLEAR_2_SIZE, 4),
    ENTRY(HW_LM_SHUTDOWN_CLEAR_3, 0x80003000), ENTRY(HW_LM_SHUTDOWN_CLEAR_3_SIZE, 0xC0),
    ENTRY(HW_LM_SHUTDOWN_CLEAR_4, 0x800030C8), ENTRY(HW_LM_SHUTDOWN_CLEAR_4_SIZE, 0xC),
    ENTRY(HW_LM_SHUTDOWN_CLEAR_5, 0x800030E2), ENTRY(HW_LM_SHUTDOWN_CLEAR_5_SIZE, 1),
    ENTRY(HW_LM_SHUTDOWN_CLEAR_COUNT, 6),
    // The audio DSP's staging area.
    ENTRY(HW_DSP_STAGING_PHYS, 0x01000000), ENTRY(HW_DSP_STAGING, 0x81000000), ENTRY(HW_DSP_STAGING_SIZE, 128),
    // The save region's bounds and the boot code's arena.
    ENTRY(HW_SAVE_REGION_START_MIN, 0x80700000), ENTRY(HW_SAVE_REGION_END_MAX, 0x81200000),
    ENTRY(HW_REBOOT_ARENA_LO, 0x81280000), ENTRY(HW_REBOOT_ARENA_HI, 0x812F0000),
};

TEST(HwMap, EveryEntryMatchesTheHardwareLayout)
{
    for (const Entry& e : kEntries)
        EXPECT_EQ(e.map, e.literal) << e.name;
}

TEST(HwMap, DerivedEntriesAgree)
{
    // The staging area seen through the cached window.
    EXPECT_EQ(static_cast<u32>(HW_DSP_STAGING), HW_CACHED_BASE + HW_DSP_STAGING_PHYS);
    // The boot record's fields the map names.
    EXPECT_EQ(static_cast<u32>(HW_LM_MEMORY_SIZE), HW_LM_BOOT_INFO + offsetof(OSBootInfo, memorySize));
    EXPECT_EQ(static_cast<u32>(HW_LM_ARENA_HI), HW_LM_BOOT_INFO + offsetof(OSBootInfo, arenaHi));
    // The physical current-context word names the same place both ways.
    EXPECT_EQ(static_cast<u32>(HW_LM_PHYS(HW_LM_CONTEXT_PHYS)), static_cast<u32>(OS_CURRENT_CONTEXT_PHYS_OFF));
}

// The public headers keep their own copies (they cannot include a private
// header); they must name the same places.
TEST(HwMap, PublicHeaderCopiesAgree)
{
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&OS_BUS_CLOCK), static_cast<uintptr_t>(HW_LM_BUS_CLOCK));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&OS_CORE_CLOCK), static_cast<uintptr_t>(HW_LM_CORE_CLOCK));
    EXPECT_EQ(static_cast<u32>(OS_CURRENT_CONTEXT_PHYS), static_cast<u32>(HW_LM_CONTEXT));
    EXPECT_EQ(static_cast<u32>(OS_ACTIVE_THREAD_QUEUE_ADDR), static_cast<u32>(HW_LM_ACTIVE_THREADS));
    EXPECT_EQ(static_cast<u32>(OS_CURRENT_THREAD_ADDR), static_cast<u32>(HW_LM_CURRENT_THREAD));
    EXPECT_EQ(static_cast<u32>(GX_WGPIPE_ADDR), static_cast<u32>(HW_WGPIPE));
}

TEST_F(FkTest, AccessorsMakeOneAccessOfTheirWidth)
{
    HW_U16(HW_DSP_MAILBOX_IN_H) = 0xBEEF;
    HW_U32(HW_AR_DMA_ARADDR) = 0x12345678;
    HW_U8(HW_VI_BASE + 1) = 0x5A;
    const u16 half = HW_U16(HW_DSP_MAILBOX_IN_H);
    HW_U16(HW_MI_CONTROL) |= 0x0100;  // one read, one write
    const struct {
        char rw;
        int width;
        u32 addr;
        u64 value;
    } expected[] = {
        {'W', 2, 0xCC005000, 0xBEEF}, {'W', 4, 0xCC005024, 0x12345678}, {'W', 1, 0xCC002001, 0x5A},
        {'R', 2, 0xCC005000, 0xBEEF}, {'R', 2, 0xCC004010, 0},          {'W', 2, 0xCC004010, 0x0100},
    };
    EXPECT_EQ(half, 0xBEEF);
    ASSERT_EQ(fk_mmio_count(), static_cast<int>(sizeof expected / sizeof expected[0]));
    for (int i = 0; i < fk_mmio_count(); i++) {
        const FkMmioAccess* a = fk_mmio_log(i);
        EXPECT_EQ(a->rw, expected[i].rw) << "access " << i;
        EXPECT_EQ(a->width, expected[i].width) << "access " << i;
        EXPECT_EQ(a->addr, expected[i].addr) << "access " << i;
        EXPECT_EQ(a->value, expected[i].value) << "access " << i;
    }
    // Low-memory words are plain memory in the cached window.
    HW_U32(HW_LM_FONT_ENCODE) = 0xA5A5A5A5;
    EXPECT_EQ(fk_lm_r32(0x800000CC), 0xA5A5A5A5u);
}

}  // namespace
