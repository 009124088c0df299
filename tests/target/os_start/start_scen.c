/* Boot-entry scenarios: each run sets up low memory and a start-up
 * parameter block as a boot environment would, enters __start, and checks
 * the trace of kit calls, main's arguments and the low-memory results when
 * the program ends in PPCHalt. Linked with the real __start,
 * __ppc_eabi_init and PPCArch (PPCHalt overridden), no C library.
 * Usage: start_scen NAME; exit status 0 when the trace is as expected. */
#include "fk_mini.h"

#include <marvesk/private/hw.h>

/* Linker tables, as the program's linker would build them. */
static u8 romImage[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
static u8 dataArea[16];
static u8 sameArea[8] = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
static u8 bssArea[32];
const u32 _rom_copy_info[] = {
    (u32)romImage, (u32)dataArea, sizeof dataArea,
    (u32)sameArea, (u32)sameArea, sizeof sameArea,  /* not copied, not flushed */
    0, 0, 0,
};
const u32 _bss_init_info[] = {(u32)bssArea, sizeof bssArea, 0, 0};

static void ctor1(void) { fk_mini_trace("ctor1"); }
static void ctor2(void) { fk_mini_trace("ctor2"); }
static void dtor1(void) { fk_mini_trace("dtor1"); }
typedef void (*VoidFunc)(void);
VoidFunc _ctors[] = {ctor1, ctor2, 0};
VoidFunc _dtors[] = {dtor1, 0};

/* The stack __start switches to (its top is _stack_addr, see CMakeLists). */
u8 fk_stack[0x10000] __attribute__((aligned(16)));

/* ---- Kit recorders ----------------------------------------------------------- */

/* Registers at __OSPSInit entry (start_scen_stubs.S). */
u32 fk_snap[32];
extern u8 fk_sda_base_expected[], fk_sda2_base_expected[];
extern u8 _stack_addr[], _SDA_BASE_[], _SDA2_BASE_[];

void __OSPSInitChecked(void);
void __OSPSInitChecked(void)
{
    BOOL ok = fk_snap[1] == (u32)_stack_addr && fk_snap[2] == (u32)_SDA2_BASE_ && fk_snap[13] == (u32)_SDA_BASE_;
    for (int i = 3; i <= 12; i++)
        ok = ok && fk_snap[i] == 0;
    /* r31 holds __init_hardware's return address; r14-r30 are clear. */
    for (int i = 14; i <= 30; i++)
        ok = ok && fk_snap[i] == 0;
    ok = ok && fk_snap[31] != 0;
    fk_mini_trace(ok ? "PSInit(regs-ok)" : "PSInit(regs-BAD)");
    fk_mini_trace_hex("msr=", fk_mini_msr());
}
void __OSFPRInit(void) { fk_mini_trace("FPRInit"); }
void __OSCacheInit(void) { fk_mini_trace("CacheInit"); }
void DBInit(void) { fk_mini_trace("DBInit"); }
void OSInit(void) { fk_mini_trace("OSInit"); }
void InitMetroTRK(u32 a, u32 b, u32 mode)
{
    (void)a;
    (void)b;
    fk_mini_trace(mode == 0 ? "TRK(0)" : mode == 1 ? "TRK(1)" : "TRK(?)");
}
void InitMetroTRK_BBA(void) { fk_mini_trace("BBA"); }
void OSResetSystem(int reset, u32 code, BOOL forceMenu)
{
    fk_mini_trace(reset == 0 && code == 0 && forceMenu == 0 ? "Reset(0,0,0)" : "Reset(?)");
}

void __real___flush_cache(void* address, u32 size);
void __wrap___flush_cache(void* address, u32 size);
void __wrap___flush_cache(void* address, u32 size)
{
    char buf[64];
    char num[12];
    buf[0] = 0;
    fk_mini_strcat(buf, "flush(");
    fk_mini_append_addr(buf, (u32)address);
    fk_mini_strcat(buf, ",");
    fk_mini_dec(num, size);
    fk_mini_strcat(buf, num);
    fk_mini_strcat(buf, ")");
    fk_mini_trace(buf);
    __real___flush_cache(address, size);
}

int main(int argc, char** argv);
int main(int argc, char** argv)
{
    fk_mini_record_mem(FALSE);
    char buf[256];
    char num[12];
    buf[0] = 0;
    fk_mini_strcat(buf, "main(");
    fk_mini_dec(num, (u32)argc);
    fk_mini_strcat(buf, num);
    if (argv == 0)
        fk_mini_strcat(buf, ",none");
    for (int i = 0; i < argc; i++) {
        fk_mini_strcat(buf, ",");
        fk_mini_append_addr(buf, (u32)argv[i]);
        fk_mini_strcat(buf, "=");
        fk_mini_strcat(buf, argv[i]);
    }
    fk_mini_strcat(buf, ")");
    fk_mini_trace(buf);
    fk_mini_trace_hex("arenaHi=", HW_U32(HW_LM_ARENA_HI));
    fk_mini_trace_hex("w44=", HW_U32(HW_LM_WORD_44));
    BOOL dataOk = TRUE, bssOk = TRUE;
    for (int i = 0; i < 16; i++)
        dataOk = dataOk && dataArea[i] == romImage[i];
    for (int i = 0; i < 32; i++)
        bssOk = bssOk && bssArea[i] == 0;
    fk_mini_trace(dataOk ? "data-ok" : "data-BAD");
    fk_mini_trace(bssOk ? "bss-ok" : "bss-BAD");
    /* Walk the back chain: it must end at the root frame, 8 bytes below
     * the initial stack pointer, whose back chain is 0xFFFFFFFF. (Its
     * return-address word, 0xFFFFFFFF when made, belongs to the first
     * callee, which saves LR there as the ABI says.) */
    u32 fp = (u32)__builtin_frame_address(0);
    BOOL root = FALSE;
    for (int i = 0; i < 16 && fp && fp != 0xFFFFFFFFu; i++) {
        if (((u32*)fp)[0] == 0xFFFFFFFFu) {
            root = fp == (u32)_stack_addr - 8;
            break;
        }
        fp = ((u32*)fp)[0];
    }
    fk_mini_trace(root ? "root-frame" : "no-root-frame");
    return 7;
}

/* ---- Scenarios ------------------------------------------------------------------- */

#define BLOCK 0x81000000u

typedef struct Scenario {
    const char* name;
    u32 paramBlock;     /* word at HW_LM_PARAM_BLOCK */
    u32 arenaHi;        /* HW_LM_ARENA_HI */
    u32 lowMonitor;     /* HW_LM_MONITOR_TYPE */
    u16 padCheck;       /* HW_LM_BOOT_PAD_CHECK */
    u16 buttons;        /* HW_LM_BOOT_PAD_BUTTONS */
    u32 blockMonitor;   /* block + 0xC */
    u32 argOffset;      /* block + 8 */
    u32 argCount;
    u32 argEntries[2];
    const char* expect; /* the trace after the common start-up prefix */
} Scenario;

#define PREFIX "PSInit(regs-ok);msr=00002032;FPRInit;CacheInit;memcpy(data,rom,16);flush(data,16);memset(bss,32);"
#define TAIL "data-ok;bss-ok;root-frame;dtor1;halt;"

static const Scenario kScenarios[] = {
    {"no_block", 0, 0, 2, 0x8002, 0x0EEF, 0, 0, 0, {0, 0},
     "DBInit;OSInit;ctor1;ctor2;main(0,none);arenaHi=00000000;w44=00000000;" TAIL},
    {"lowmem_monitor", 0, 0x81700000, 2, 0x8002, 0, 0, 0, 0, {0, 0},
     "TRK(0);DBInit;OSInit;ctor1;ctor2;main(0,none);arenaHi=81700000;w44=00000000;" TAIL},
    {"lowmem_monitor_bba", 0, 0x81700000, 4, 0x8002, 0, 0, 0, 0, {0, 0},
     "DBInit;OSInit;BBA;ctor1;ctor2;main(0,none);arenaHi=81700000;w44=00000000;" TAIL},
    {"block_monitor2", BLOCK, 0x81700000, 3, 0x8002, 0, 2, 0, 0, {0, 0},
     "TRK(0);DBInit;OSInit;ctor1;ctor2;main(0,none);arenaHi=81700000;w44=00000000;" TAIL},
    {"block_monitor3", BLOCK, 0, 2, 0x8002, 0, 3, 0, 0, {0, 0},
     "TRK(1);DBInit;OSInit;ctor1;ctor2;main(0,none);arenaHi=00000000;w44=00000000;" TAIL},
    {"block_monitor4", BLOCK, 0x81700000, 2, 0x8002, 0, 4, 0, 0, {0, 0},
     "DBInit;OSInit;BBA;ctor1;ctor2;main(0,none);arenaHi=81700000;w44=00000000;" TAIL},
    {"block_monitor5", BLOCK, 0x81700000, 2, 0x8002, 0, 5, 0, 0, {0, 0},
     "DBInit;OSInit;ctor1;ctor2;main(0,none);arenaHi=81700000;w44=00000000;" TAIL},
    {"block_no_args", BLOCK, 0x81700000, 0, 0x8002, 0, 0, 0, 2, {0x100, 0x108},
     "DBInit;OSInit;ctor1;ctor2;main(0,none);arenaHi=81700000;w44=00000000;" TAIL},
    {"block_zero_count", BLOCK, 0x81700000, 0, 0x8002, 0, 0, 0x20, 0, {0x100, 0x108},
     "DBInit;OSInit;ctor1;ctor2;main(0,none);arenaHi=81700000;w44=00000000;" TAIL},
    {"args", BLOCK, 0x81700000, 0, 0x8002, 0, 0, 0x20, 2, {0x100, 0x108},
     "DBInit;OSInit;ctor1;ctor2;main(2,block+100=alpha,block+108=beta);arenaHi=81000020;w44=00000000;" TAIL},
    /* The arena top already lies below the arguments: never raised. */
    {"args_arena_below", BLOCK, 0x80800000, 0, 0x8002, 0, 0, 0x20, 2, {0x100, 0x108},
     "DBInit;OSInit;ctor1;ctor2;main(2,block+100=alpha,block+108=beta);arenaHi=80800000;w44=00000000;" TAIL},
    /* No arena top from the boot environment (0 means none was set): the
     * bound below the arguments becomes the top. */
    {"args_arena_zero", BLOCK, 0, 0, 0x8002, 0, 0, 0x20, 2, {0x100, 0x108},
     "DBInit;OSInit;ctor1;ctor2;main(2,block+100=alpha,block+108=beta);arenaHi=81000020;w44=00000000;" TAIL},
    /* Strings below the entries: the arena ends below the lowest string. */
    {"args_strings_below", BLOCK, 0x81700000, 0, 0x8002, 0, 0, 0x200, 2, {0x100, 0x108},
     "DBInit;OSInit;ctor1;ctor2;main(2,block+100=alpha,block+108=beta);arenaHi=81000100;w44=00000000;" TAIL},
    {"restart_8001_held", 0, 0, 0, 0x8001, 0x0EEF, 0, 0, 0, {0, 0},
     "DBInit;OSInit;Reset(0,0,0);ctor1;ctor2;main(0,none);arenaHi=00000000;w44=00000000;" TAIL},
    {"restart_8002_held", 0, 0, 0, 0x8002, 0x0EEF, 0, 0, 0, {0, 0},
     "DBInit;OSInit;ctor1;ctor2;main(0,none);arenaHi=00000000;w44=00000000;" TAIL},
    {"restart_0000_held", 0, 0, 0, 0x0000, 0xFFFF, 0, 0, 0, {0, 0},
     "DBInit;OSInit;Reset(0,0,0);ctor1;ctor2;main(0,none);arenaHi=00000000;w44=00000000;" TAIL},
    {"restart_0000_partial", 0, 0, 0, 0x0000, 0x0EEE, 0, 0, 0, {0, 0},
     "DBInit;OSInit;ctor1;ctor2;main(0,none);arenaHi=00000000;w44=00000000;" TAIL},
    {"restart_8001_bba", BLOCK, 0, 0, 0x8001, 0x0EEF, 4, 0, 0, {0, 0},
     "DBInit;OSInit;Reset(0,0,0);BBA;ctor1;ctor2;main(0,none);arenaHi=00000000;w44=00000000;" TAIL},
};

static const Scenario* gScenario;

static void putString(u32 addr, const char* s)
{
    while ((*(volatile char*)addr++ = *s++) != 0) {
    }
}

void __start(void);

void fk_scenario_main(int argc, char** argv)
{
    if (argc < 2) {
        fk_mini_write("usage: start_scen NAME\n");
        fk_mini_exit(2);
    }
    for (u32 i = 0; i < sizeof kScenarios / sizeof kScenarios[0]; i++)
        if (fk_mini_strcmp(argv[1], kScenarios[i].name) == 0)
            gScenario = &kScenarios[i];
    if (!gScenario) {
        fk_mini_write("start_scen: no such scenario\n");
        fk_mini_exit(2);
    }
    if (!fk_mini_map(HW_CACHED_BASE, 0x01800000u)) {
        fk_mini_write("start_scen: cannot map 0x80000000\n");
        fk_mini_exit(2);
    }
    const Scenario* s = gScenario;
    HW_U32(HW_LM_PARAM_BLOCK) = s->paramBlock;
    HW_U32(HW_LM_ARENA_HI) = s->arenaHi;
    HW_U32(HW_LM_WORD_44) = 0xDEADBEEFu;
    HW_U32(HW_LM_MONITOR_TYPE) = s->lowMonitor;
    HW_U16(HW_LM_BOOT_PAD_CHECK) = s->padCheck;
    HW_U16(HW_LM_BOOT_PAD_BUTTONS) = s->buttons;
    if (s->paramBlock) {
        HW_U32(BLOCK + 8) = s->argOffset;
        HW_U32(BLOCK + 0xC) = s->blockMonitor;
        /* The argument block is written even when argOffset is 0, so a
         * module that ignored argOffset would find arguments. */
        u32 args = BLOCK + (s->argOffset ? s->argOffset : 0x20);
        HW_U32(args) = s->argCount;
        HW_U32(args + 4) = s->argEntries[0];
        HW_U32(args + 8) = s->argEntries[1];
        putString(BLOCK + 0x100, "alpha");
        putString(BLOCK + 0x108, "beta");
    }
    for (int i = 0; i < 32; i++)
        bssArea[i] = 0xAA;
    fk_mini_name((u32)romImage, "rom");
    fk_mini_name((u32)dataArea, "data");
    fk_mini_name((u32)bssArea, "bss");
    fk_mini_name(BLOCK + 0x100, "block+100");
    fk_mini_name(BLOCK + 0x108, "block+108");
    fk_mini_emulate_msr(0x00000032u);
    fk_mini_record_mem(TRUE);
    __start();
}

/* The end of every program (exit -> _ExitProcess -> PPCHalt). */
void PPCHalt(void)
{
    fk_mini_trace("halt");
    char want[1024];
    want[0] = 0;
    fk_mini_strcat(want, PREFIX);
    fk_mini_strcat(want, gScenario->expect);
    const char* got = fk_mini_trace_text();
    if (fk_mini_strcmp(got, want) == 0) {
        fk_mini_write("PASS ");
        fk_mini_write(gScenario->name);
        fk_mini_write("\n1 passed, 0 failed\n");
        fk_mini_exit(0);
    }
    fk_mini_write("FAIL ");
    fk_mini_write(gScenario->name);
    fk_mini_write("\n got: ");
    fk_mini_write(got);
    fk_mini_write("\nwant: ");
    fk_mini_write(want);
    fk_mini_write("\n");
    fk_mini_exit(1);
}
