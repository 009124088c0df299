/* Boot entry: the first code of every target program. It sets up the
 * registers the embedded ABI reserves, brings up floating point and the
 * caches, copies initialised data and clears bss from the linker's tables,
 * starts the debug monitor the boot environment asks for, builds argc and
 * argv from the start-up parameter block, initialises the debugger link
 * and the OS, restarts on the held button combination, runs the static
 * constructors and main, and exits with main's result. Everything except
 * InitMetroTRK_BBA lives in .init. */
#include <marvesk/os/OS.h>
#include <marvesk/db/DB.h>
#include <marvesk/private/hw.h>
#include <marvesk/private/os.h>

#include <string.h>

#define INIT MV_SECTION(".init") __attribute__((noinline))

/* Linker tables. */
typedef struct RomCopyInfo {
    u32 source;
    u32 destination;
    u32 size;
} RomCopyInfo;
typedef struct BssInitInfo {
    u32 address;
    u32 size;
} BssInitInfo;
extern const RomCopyInfo _rom_copy_info[];
extern const BssInitInfo _bss_init_info[];

/* Start-up parameter block left by the boot environment; its address is
 * the low-memory word HW_LM_PARAM_BLOCK. */
#define PARAM_ARG_OFFSET   0x08u
#define PARAM_MONITOR_TYPE 0x0Cu

#define RESTART_BUTTONS    0x0EEFu


/* Debug monitor types. */
#define MONITOR_TRK        2
#define MONITOR_TRK_MODE1  3
#define MONITOR_BBA        4

void __init_hardware(void);
void __flush_cache(void* address, u32 size);
void __init_user(void);
MV_NORETURN void exit(int status);
void OSResetSystem(int reset, u32 resetCode, BOOL forceMenu);
void InitMetroTRK(u32 first, u32 second, u32 mode);
int main(int argc, char** argv);
void InitMetroTRK_BBA(void);

/* Set when the boot environment asks for the BBA monitor; 0 at load. */
static u8 Debug_BBA MV_SECTION(".sbss");

static void __start_program(void) __attribute__((used)) INIT;

/* __start: registers, hardware, then the root stack frame whose back chain
 * and saved return address are both 0xFFFFFFFF, where stack walkers stop;
 * the rest of start-up runs in C from there. */
__asm__(
    "    .section .init,\"ax\"\n"
    "    .weak __start\n"
    "    .type __start, @function\n"
    "    .balign 4\n"
    "__start:\n"
    "    bl      __init_registers\n"
    "    bl      __init_hardware\n"
    "    li      0, -1\n"
    "    stwu    1, -8(1)\n"
    "    stw     0, 4(1)\n"
    "    stw     0, 0(1)\n"
    "    bl      __start_program\n"
    "0:  b       0b\n"                  /* exit does not return */
    "    .size __start, . - __start\n"
    "\n"
    "    .type __init_registers, @function\n"
    "    .balign 4\n"
    "__init_registers:\n"
    "    li 0, 0\n    li 3, 0\n    li 4, 0\n    li 5, 0\n    li 6, 0\n    li 7, 0\n"
    "    li 8, 0\n    li 9, 0\n    li 10, 0\n    li 11, 0\n    li 12, 0\n"
    "    li 14, 0\n   li 15, 0\n   li 16, 0\n   li 17, 0\n   li 18, 0\n   li 19, 0\n"
    "    li 20, 0\n   li 21, 0\n   li 22, 0\n   li 23, 0\n   li 24, 0\n   li 25, 0\n"
    "    li 26, 0\n   li 27, 0\n   li 28, 0\n   li 29, 0\n   li 30, 0\n   li 31, 0\n"
    "    lis     1, _stack_addr@h\n"
    "    ori     1, 1, _stack_addr@l\n"
    "    lis     2, _SDA2_BASE_@h\n"
    "    ori     2, 2, _SDA2_BASE_@l\n"
    "    lis     13, _SDA_BASE_@h\n"
    "    ori     13, 13, _SDA_BASE_@l\n"
    "    blr\n"
    "    .size __init_registers, . - __init_registers\n"
    "    .previous\n");

/* Single-entry forms of the table walk; kept for linkers that call them. */
__attribute__((used)) static INIT void __copy_rom_section(void* destination, const void* source, u32 size)
{
    if (size && destination != source) {
        memcpy(destination, source, size);
        __flush_cache(destination, size);
    }
}

__attribute__((used)) static INIT void __init_bss_section(void* address, u32 size)
{
    if (size)
        memset(address, 0, size);
}

static INIT void __init_data(void)
{
    for (const RomCopyInfo* e = _rom_copy_info; e->size != 0; e++) {
        if (e->source != e->destination) {
            memcpy((void*)e->destination, (const void*)e->source, e->size);
            __flush_cache((void*)e->destination, e->size);
        }
    }
    for (const BssInitInfo* e = _bss_init_info; e->size != 0; e++)
        memset((void*)e->address, 0, e->size);
}

static INIT void __set_debug_bba(void)
{
    Debug_BBA = 1;
}

static INIT u8 __get_debug_bba(void)
{
    return Debug_BBA;
}

static INIT void __check_pad3(void)
{
    if ((HW_U16(HW_LM_BOOT_PAD_BUTTONS) & RESTART_BUTTONS) == RESTART_BUTTONS)
        OSResetSystem(0, 0, 0);
}

static INIT void __start_program(void)
{
    int argc = 0;
    char** argv = NULL;

    __init_data();
    HW_U32(HW_LM_WORD_44) = 0;

    const u32 block = HW_U32(HW_LM_PARAM_BLOCK);
    u32 monitor = 0;
    BOOL haveMonitor = TRUE;
    if (block != 0)
        monitor = HW_U32(block + PARAM_MONITOR_TYPE);
    else if (HW_U32(HW_LM_ARENA_HI) != 0)
        monitor = HW_U32(HW_LM_MONITOR_TYPE);
    else
        haveMonitor = FALSE;
    if (haveMonitor) {
        if (monitor == MONITOR_TRK)
            InitMetroTRK(0, 0, 0);
        else if (monitor == MONITOR_TRK_MODE1)
            InitMetroTRK(0, 0, 1);
        else if (monitor == MONITOR_BBA)
            __set_debug_bba();
    }

    if (block != 0) {
        const u32 argOffset = HW_U32(block + PARAM_ARG_OFFSET);
        if (argOffset != 0 && HW_U32(block + argOffset) != 0) {
            argc = (int)HW_U32(block + argOffset);
            argv = (char**)(block + argOffset + 4);
            /* The heap must stay below the argument block and its strings;
             * never raise the arena top the boot environment set. A top of
             * 0 means none was set, so the bound becomes the top. */
            u32 lowest = (u32)argv;
            for (int i = 0; i < argc; i++) {
                argv[i] += block;
                if ((u32)argv[i] < lowest)
                    lowest = (u32)argv[i];
            }
            const u32 bound = lowest & ~31u;
            const u32 top = HW_U32(HW_LM_ARENA_HI);
            if (top == 0 || bound < top)
                HW_U32(HW_LM_ARENA_HI) = bound;
        }
    }

    DBInit();
    OSInit();

    const u16 check = HW_U16(HW_LM_BOOT_PAD_CHECK);
    if (!(check & 0x8000) || (check & 0x7FFF) == 1)
        __check_pad3();

    if (__get_debug_bba() == 1)
        InitMetroTRK_BBA();

    __init_user();
    exit(main(argc, argv));
}

/* Empty hook; a debug-monitor library provides the real one. */
MV_WEAK void InitMetroTRK_BBA(void)
{
}
