/* Memory sizes, the block address translation for a simulated memory
 * size, and the memory interface's four protection channels.
 *
 * Protection registers take addresses in 1 KB units, low 16 bits. They
 * are computed from the cached address the caller passes: below 64 MB its
 * low 16 bits of (address >> 10) equal the physical address's. */
#define MV_MODULE_FILE "OSMemory"
#include <marvesk/os/OS.h>
#include <marvesk/os/OSBootInfo.h>
#include <marvesk/os/OSMemory.h>
#include <marvesk/os/OSReset.h>
#include <marvesk/private/hw.h>
#include <marvesk/private/os.h>

#define MI_RANGE_START(c) HW_U16(HW_MI_RANGE_START(c))
#define MI_RANGE_END(c)   HW_U16(HW_MI_RANGE_END(c))
#define MI_CONTROL        HW_U16(HW_MI_CONTROL)
#define MI_INT_CAUSE      HW_U16(HW_MI_INT_CAUSE)
#define MI_INT_CLEAR      HW_U16(HW_MI_INT_CLEAR)
#define MI_INT_ADDR_LO    HW_U16(HW_MI_INT_ADDR_LO)
#define MI_INT_ADDR_HI    HW_U16(HW_MI_INT_ADDR_HI)
#define MI_SIMULATE_24MB  HW_U16(HW_MI_SIMULATE_24MB)

#define MEM_24MB 0x1800000u
#define MEM_48MB 0x3000000u

/* The failure texts name the conditions as written here. */
#define ASSERT_TEXT(cond, text) ASSERTMSG(cond, "%s", "Failed assertion " text)

static BOOL OnReset(BOOL final);

static OSResetFunctionInfo ResetFunctionInfo = {OnReset, 127, NULL, NULL};

/* Assembly (below), local to this object like the rest of its internals:
 * continue at the physical form of addr with address translation off; the
 * link register still holds the caller's return. */
void RealMode(u32 addr);
void Config24MB(void);
void Config48MB(void);

/* Each sets IBAT0, DBAT0, IBAT2 and DBAT2 (upper 0, lower, upper) and
 * returns to the link register with translation on again. The values are
 * block-translation register contents (effective block with length and
 * valid bits; physical block with protection), written out because the
 * assembler takes them whole; their effective blocks start at
 * HW_CACHED_BASE and right after the first block:
 *   Config24MB: 16 MB at HW_CACHED_BASE, then 8 MB
 *   Config48MB: 32 MB at HW_CACHED_BASE, then 16 MB */
#define BAT_SETUP(name, u0, l0, u2, l2)           \
    "    .type " name ", @function\n"             \
    "    .balign 4\n"                             \
    name ":\n"                                    \
    "    li    %r7, 0\n"                          \
    "    lis   %r4, " l0 "@h\n"                   \
    "    ori   %r4, %r4, " l0 "@l\n"              \
    "    lis   %r3, " u0 "@h\n"                   \
    "    ori   %r3, %r3, " u0 "@l\n"              \
    "    lis   %r6, " l2 "@h\n"                   \
    "    ori   %r6, %r6, " l2 "@l\n"              \
    "    lis   %r5, " u2 "@h\n"                   \
    "    ori   %r5, %r5, " u2 "@l\n"              \
    "    isync\n"                                 \
    "    mtspr 528, %r7\n"  /* IBAT0U */          \
    "    mtspr 529, %r4\n"  /* IBAT0L */          \
    "    mtspr 528, %r3\n"                        \
    "    isync\n"                                 \
    "    mtspr 536, %r7\n"  /* DBAT0U */          \
    "    mtspr 537, %r4\n"                        \
    "    mtspr 536, %r3\n"                        \
    "    isync\n"                                 \
    "    mtspr 532, %r7\n"  /* IBAT2U */          \
    "    mtspr 533, %r6\n"                        \
    "    mtspr 532, %r5\n"                        \
    "    isync\n"                                 \
    "    mtspr 540, %r7\n"  /* DBAT2U */          \
    "    mtspr 541, %r6\n"                        \
    "    mtspr 540, %r5\n"                        \
    "    isync\n"                                 \
    "    mfmsr %r3\n"                             \
    "    ori   %r3, %r3, 0x30\n"                  \
    "    mtspr 27, %r3\n"   /* SRR1 */            \
    "    mflr  %r3\n"                             \
    "    mtspr 26, %r3\n"   /* SRR0 */            \
    "    rfi\n"                                   \
    "    .size " name ", . - " name "\n"

__asm__(
    "    .text\n"
    "    .type RealMode, @function\n"
    "    .balign 4\n"
    "RealMode:\n"
    "    clrlwi %r3, %r3, 2\n"
    "    mtspr 26, %r3\n"
    "    mfmsr %r3\n"
    "    rlwinm %r3, %r3, 0, 28, 25\n"
    "    mtspr 27, %r3\n"
    "    rfi\n"
    "    .size RealMode, . - RealMode\n"
    BAT_SETUP("Config24MB", "0x800001FF", "0x00000002", "0x810000FF", "0x01000002")
    BAT_SETUP("Config48MB", "0x800003FF", "0x00000002", "0x820001FF", "0x02000002"));

u32 OSGetPhysicalMemSize(void)
{
    const OSBootInfo* boot = OSPhysicalToCached(HW_LM_PHYS(HW_LM_BOOT_INFO));

    return boot->memorySize;
}

u32 OSGetConsoleSimulatedMemSize(void)
{
    return HW_U32(OSPhysicalToCached(HW_LM_PHYS(HW_LM_SIMULATED_MEM)));
}

static BOOL OnReset(BOOL final)
{
    if (final) {
        MI_CONTROL = HW_MI_CONTROL_ALL_OPEN;
        __OSMaskInterrupts(OS_INTERRUPTMASK_MEM_RANGE);
    }
    return TRUE;
}

static void MEMIntrruptHandler(__OSInterrupt interrupt, OSContext* context)
{
    u32 cause = MI_INT_CAUSE;
    u32 addr = ((u32)(MI_INT_ADDR_HI & HW_MI_INT_ADDR_HI_BITS) << 16) | MI_INT_ADDR_LO;

    (void)interrupt;
    MI_INT_CLEAR = 0;
    if (__OSErrorTable[OS_ERROR_PROTECTION] != NULL)
        __OSErrorTable[OS_ERROR_PROTECTION](OS_ERROR_PROTECTION, context, cause, addr);
    else
        __OSUnhandledException(OS_ERROR_PROTECTION, context, cause, addr);
}

void OSProtectRange(u32 chan, void* addr, u32 nBytes, u32 control)
{
    BOOL enabled;
    u32 start, end;
    u16 value;

    ASSERT_TEXT(chan < HW_MI_CHANNELS, "chan < 4");
    ASSERT_TEXT((control & ~(OS_PROTECT_CONTROL_RDWR)) == 0,
                "(control & ~(OS_PROTECT_CONTROL_RDWR)) == 0");
    if (chan >= HW_MI_CHANNELS)
        return;
    control &= OS_PROTECT_CONTROL_RDWR;
    start = (u32)addr & ~0x3FFu;
    end = ((u32)addr + nBytes + 0x3FF) & ~0x3FFu;
    DCFlushRange((void*)start, end - start);

    enabled = OSDisableInterrupts();
    __OSMaskInterrupts(OS_INTERRUPTMASK(chan));
    MI_RANGE_START(chan) = (u16)(start >> HW_MI_RANGE_UNIT_SHIFT);
    MI_RANGE_END(chan) = (u16)(end >> HW_MI_RANGE_UNIT_SHIFT);
    value = MI_CONTROL;
    value = (u16)((value & ~(3u << (2 * chan))) | (control << (2 * chan)));
    MI_CONTROL = value;
    if (control != OS_PROTECT_CONTROL_RDWR)
        __OSUnmaskInterrupts(OS_INTERRUPTMASK(chan));
    OSRestoreInterrupts(enabled);
}

void __OSInitMemoryProtection(void)
{
    u32 simulated = OSGetConsoleSimulatedMemSize();
    BOOL enabled = OSDisableInterrupts();
    __OSInterrupt i;

    MI_INT_CLEAR = 0;
    MI_CONTROL = HW_MI_CONTROL_ALL_OPEN;
    __OSMaskInterrupts(OS_INTERRUPTMASK_MEM_RANGE);
    for (i = __OS_INTERRUPT_MEM_0; i <= __OS_INTERRUPT_MEM_ADDRESS; i++)
        __OSSetInterruptHandler(i, MEMIntrruptHandler);
    OSRegisterResetFunction(&ResetFunctionInfo);

    if (simulated < OSGetPhysicalMemSize() && simulated == MEM_24MB) {
        DCInvalidateRange((void*)(HW_CACHED_BASE + MEM_24MB), MEM_24MB);
        MI_SIMULATE_24MB = HW_MI_SIMULATE_24MB_ON;
    }
    if (simulated <= MEM_24MB)
        RealMode((u32)Config24MB);
    else if (simulated <= MEM_48MB)
        RealMode((u32)Config48MB);

    __OSUnmaskInterrupts(OS_INTERRUPTMASK_MEM_ADDRESS);
    OSRestoreInterrupts(enabled);
}
