/* The console's register and low-memory map: every fixed hardware address
 * and low-memory word the target modules, the fake kit and the tests use,
 * by name, with the fields the modules read or write. Not for
 * applications.
 *
 * Addresses are full 32-bit processor addresses: registers in the
 * uncached window (0xCC000000 up), low-memory words in the cached window
 * (0x80000000 up). They are plain hexadecimal literals without a suffix
 * (unsigned int in C and C++ alike), so assembly can take them as text
 * through HW_STR, e.g. "lis 8, " HW_STR(HW_PI_RESET) "@ha".
 *
 * Access goes through HW_U8/HW_U16/HW_U32: the volatile object of that
 * width at an address, to read, write or update in place. Each access is
 * exactly one load or store of that width.
 *
 * Public headers that must stay self-contained keep their own copies of a
 * few of these addresses (OS_BUS_CLOCK, OS_CORE_CLOCK,
 * OS_CURRENT_CONTEXT_PHYS, OS_ACTIVE_THREAD_QUEUE_ADDR,
 * OS_CURRENT_THREAD_ADDR, GX_WGPIPE_ADDR); a target test checks that
 * they agree with this map. */
#ifndef MARVESK_PRIVATE_HW_H
#define MARVESK_PRIVATE_HW_H

#include <marvesk/types.h>

/* ---- Accessors ------------------------------------------------------- */

#define HW_U8(addr)  (*(volatile u8*)(addr))
#define HW_U16(addr) (*(volatile u16*)(addr))
#define HW_U32(addr) (*(volatile u32*)(addr))

/* An address (or other map value) as assembler text. */
#define HW_STR(x)  HW_STR_(x)
#define HW_STR_(x) #x

/* ---- Address windows ------------------------------------------------- */

/* Physical memory below HW_PHYS_LIMIT appears twice: cached at
 * HW_CACHED_BASE + physical, uncached at HW_UNCACHED_BASE + physical. */
#define HW_PHYS_LIMIT    0x10000000
#define HW_CACHED_BASE   0x80000000
#define HW_UNCACHED_BASE 0xC0000000

/* Hardware registers: one 64 KB page in the uncached window. */
#define HW_REGS_BASE 0xCC000000
#define HW_REGS_SIZE 0x00010000

/* ---- Video interface (16-bit registers) ------------------------------ */

#define HW_VI_BASE       0xCC002000
/* Display control; written 0 before a hot reset. */
#define HW_VI_DISP_CTRL  0xCC002002
/* Digital-output status; bit HW_VI_DTV_JAPAN marks a Japanese console. */
#define HW_VI_DTV_STATUS 0xCC00206E
#define HW_VI_DTV_JAPAN  0x0002

/* ---- Processor interface (32-bit registers) -------------------------- */

#define HW_PI_BASE  0xCC003000
/* Graphics FIFO write pointer (word 5), with its wrapped flag. */
#define HW_PI_FIFO_WPTR 0xCC003014
/* Reset register: HW_PI_RESET_ARM, then the reset code shifted left by
 * HW_PI_RESET_CODE_SHIFT, pulls the reset line; read back, the bits above
 * the low three hold the code of the last hot reset. */
#define HW_PI_RESET            0xCC003024
#define HW_PI_RESET_ARM        3
#define HW_PI_RESET_CODE_SHIFT 3
#define HW_PI_RESET_LOW_BITS   0x7

/* ---- Memory interface (16-bit registers) ----------------------------- */

#define HW_MI_BASE 0xCC004000
/* Protection channel chan (0-3): range start and end, in 1 KB units (low
 * 16 bits of physical address >> 10). */
#define HW_MI_CHANNELS            4
#define HW_MI_RANGE_START(chan)   (0xCC004000 + 4 * (chan))
#define HW_MI_RANGE_END(chan)     (0xCC004002 + 4 * (chan))
#define HW_MI_RANGE_UNIT_SHIFT    10
/* Protection control: two bits per channel, at bit 2 * chan. */
#define HW_MI_CONTROL             0xCC004010
#define HW_MI_CONTROL_ALL_OPEN    0x00FF
#define HW_MI_INT_CAUSE           0xCC00401E
/* Written 0 to clear the interrupt. */
#define HW_MI_INT_CLEAR           0xCC004020
/* The faulting address: low 16 bits, and the high bits (10 used). */
#define HW_MI_INT_ADDR_LO         0xCC004022
#define HW_MI_INT_ADDR_HI         0xCC004024
#define HW_MI_INT_ADDR_HI_BITS    0x03FF
/* Written HW_MI_SIMULATE_24MB_ON when a 24 MB simulation runs on a
 * console with more memory. */
#define HW_MI_SIMULATE_24MB       0xCC004028
#define HW_MI_SIMULATE_24MB_ON    2

/* ---- DSP and ARAM interface ------------------------------------------ */

#define HW_DSP_BASE         0xCC005000
#define HW_DSP_SIZE         0x40
/* Mailboxes (16-bit halves). The CPU-to-DSP mailbox's high half; the
 * DSP-to-CPU mailbox's high half (HW_DSP_MAILBOX_FULL set while a word
 * waits) and low half (reading it takes the word). */
#define HW_DSP_MAILBOX_IN_H  0xCC005000
#define HW_DSP_MAILBOX_OUT_H 0xCC005004
#define HW_DSP_MAILBOX_OUT_L 0xCC005006
#define HW_DSP_MAILBOX_FULL  0x8000
/* Control and status (16-bit). */
#define HW_DSP_CONTROL          0xCC00500A
#define HW_DSP_CONTROL_RESET    0x0001  /* reads 1 until the reset is done */
#define HW_DSP_CONTROL_HALT     0x0004
#define HW_DSP_CONTROL_ARINT    0x0020  /* ARAM transfer done; write 1 to acknowledge */
#define HW_DSP_CONTROL_ARDMA    0x0200  /* ARAM transfer busy */
#define HW_DSP_CONTROL_DSPDMA   0x0400  /* DSP transfer busy */
#define HW_DSP_CONTROL_BOOTMODE 0x0800
/* ARAM size and mode (16-bit). */
#define HW_DSP_AR_SIZE       0xCC005012
/* An ARAM transfer (32-bit each): main-memory address (physical), ARAM
 * address, length; writing the length starts it. */
#define HW_AR_DMA_MMADDR     0xCC005020
#define HW_AR_DMA_ARADDR     0xCC005024
#define HW_AR_DMA_CNT        0xCC005028
/* Audio DMA control (16-bit); HW_DSP_DMA_CONTROL_ENABLE runs it. */
#define HW_DSP_DMA_CONTROL        0xCC005036
#define HW_DSP_DMA_CONTROL_ENABLE 0x8000

/* ---- Write-gather pipe ----------------------------------------------- */

/* Every graphics command store goes to this one address. */
#define HW_WGPIPE 0xCC008000

/* ---- Low memory (cached window) -------------------------------------- */

/* The physical address of a low-memory word, for OSPhysicalToCached. */
#define HW_LM_PHYS(addr) ((addr) - HW_CACHED_BASE)

/* The boot information record (OSBootInfo, 64 bytes), which begins with
 * the boot disc's identity (DVDDiskID). */
#define HW_LM_BOOT_INFO        0x80000000
#define HW_LM_DISK_ID          0x80000000
#define HW_LM_MEMORY_SIZE      0x80000028  /* OSBootInfo.memorySize */
#define HW_LM_ARENA_HI         0x80000034  /* OSBootInfo.arenaHi */
/* Cleared by start-up. */
#define HW_LM_WORD_44          0x80000044
/* Physical address of the current context. */
#define HW_LM_CONTEXT_PHYS     0x800000C0
/* 0 on a console whose font encoding follows the video interface's
 * Japanese bit (HW_VI_DTV_JAPAN). */
#define HW_LM_FONT_ENCODE      0x800000CC
/* Current context, active-thread queue (head, tail), current thread. */
#define HW_LM_CONTEXT          0x800000D4
#define HW_LM_ACTIVE_THREADS   0x800000DC
#define HW_LM_CURRENT_THREAD   0x800000E4
/* Simulated memory size in bytes. */
#define HW_LM_SIMULATED_MEM    0x800000F0
/* Address of the start-up parameter block, 0 for none. */
#define HW_LM_PARAM_BLOCK      0x800000F4
/* Clocks in Hz; the time base counts at a quarter of the bus clock. */
#define HW_LM_BUS_CLOCK        0x800000F8
#define HW_LM_CORE_CLOCK       0x800000FC
/* The system-call exception vector. */
#define HW_LM_SYSCALL_VECTOR   0x80000C00
/* Controller buttons held at boot (16-bit), whether start-up tests them
 * for the restart combination (16-bit), and the debug monitor type used
 * when there is no parameter block. */
#define HW_LM_BOOT_PAD_BUTTONS 0x800030E4
#define HW_LM_BOOT_PAD_CHECK   0x800030E6
#define HW_LM_MONITOR_TYPE     0x800030E8

/* The ranges a shutdown clears, in the order it clears them: nothing of
 * the program's start-up state may reach the next one. */
#define HW_LM_SHUTDOWN_CLEAR_0      0x80000040
#define HW_LM_SHUTDOWN_CLEAR_0_SIZE 0x8C
#define HW_LM_SHUTDOWN_CLEAR_1      0x800000D4  /* current context .. current thread */
#define HW_LM_SHUTDOWN_CLEAR_1_SIZE 0x14
#define HW_LM_SHUTDOWN_CLEAR_2      0x800000F4  /* the parameter-block address */
#define HW_LM_SHUTDOWN_CLEAR_2_SIZE 4
#define HW_LM_SHUTDOWN_CLEAR_3      0x80003000
#define HW_LM_SHUTDOWN_CLEAR_3_SIZE 0xC0
#define HW_LM_SHUTDOWN_CLEAR_4      0x800030C8
#define HW_LM_SHUTDOWN_CLEAR_4_SIZE 0xC
#define HW_LM_SHUTDOWN_CLEAR_5      0x800030E2
#define HW_LM_SHUTDOWN_CLEAR_5_SIZE 1
#define HW_LM_SHUTDOWN_CLEAR_COUNT  6

/* ---- Fixed main-memory areas ------------------------------------------ */

/* The 128 bytes the audio DSP's boot program is staged in. */
#define HW_DSP_STAGING_PHYS 0x01000000
#define HW_DSP_STAGING      0x81000000
#define HW_DSP_STAGING_SIZE 128

/* The memory a program may ask the next boot to keep lies within these
 * bounds; the boot code's own arena lies above the highest end. */
#define HW_SAVE_REGION_START_MIN 0x80700000
#define HW_SAVE_REGION_END_MAX   0x81200000
#define HW_REBOOT_ARENA_LO       0x81280000
#define HW_REBOOT_ARENA_HI       0x812F0000

#endif
