/* Fakes for the reset, reboot and drive-error modules (fk_osreset.h). */
#include "fk_osreset.h"

#include <marvesk/private/hw.h>

#include <string.h>

/* Holds a working and a committed copy of each kind of SRAM. A lock hands out the working copy,
   and an unlock with commit copies it over the committed one, so a test can tell edits from saved
   data. The boot call and the reset register do not carry on as the hardware would: they record
   what they were given and then escape to whoever set up a catch. The register model has to be
   installed by the test, while the rest starts from the reset hook. */
static OSSram gSram, gSramCommitted;
static OSSramEx gSramEx, gSramExCommitted;
static BOOL gLocked, gLockedEx;
static BOOL gSyncScript[64];
static int gSyncScriptLen, gSyncCalls;
static FkBootCall gBoot;
static u32 gLastPiWrite;

OSRebootParams __OSRebootParams;

FK_ON_RESET(fk_osreset_reset)
{
    memset(&gSram, 0, sizeof gSram);
    memset(&gSramCommitted, 0, sizeof gSramCommitted);
    memset(&gSramEx, 0, sizeof gSramEx);
    memset(&gSramExCommitted, 0, sizeof gSramExCommitted);
    gLocked = gLockedEx = FALSE;
    gSyncScriptLen = gSyncCalls = 0;
    memset(&gBoot, 0, sizeof gBoot);
    memset(&__OSRebootParams, 0, sizeof __OSRebootParams);
    gLastPiWrite = 0;
}

OSSram* fk_sram(void) { return &gSram; }
OSSram* fk_sram_committed(void) { return &gSramCommitted; }
OSSramEx* fk_sramex(void) { return &gSramEx; }
OSSramEx* fk_sramex_committed(void) { return &gSramExCommitted; }
BOOL fk_sram_locked(void) { return gLocked || gLockedEx; }

void fk_sram_sync_script(const BOOL* results, int n)
{
    if (n > (int)(sizeof gSyncScript / sizeof gSyncScript[0]))
        fk_fail("fk_sram_sync_script: %d results, at most 64", n);
    memcpy(gSyncScript, results, n * sizeof *results);
    gSyncScriptLen = n;
    /* A new script starts from its first result, and the call count starts again with it. */
    gSyncCalls = 0;
}

int fk_sram_sync_calls(void) { return gSyncCalls; }

static void lock(BOOL* held, const char* name)
{
    if (*held)
        fk_fail("%s: already locked", name);
    *held = TRUE;
    fk_trace("%s", name);
}

/* Ends a lock; a commit makes the copy the committed one. */
static void unlock(BOOL* held, BOOL commit, void* committed, const void* copy, size_t size,
                   const char* name)
{
    if (!*held)
        fk_fail("%s: not locked", name);
    *held = FALSE;
    /* Without a commit the edits stay in the working copy, so the next lock shows them again; only
       the committed copy is left as it was. */
    if (commit)
        memcpy(committed, copy, size);
    fk_trace("%s %d", name, commit);
}

OSSram* __OSLockSram(void)
{
    lock(&gLocked, "__OSLockSram");
    return &gSram;
}

BOOL __OSUnlockSram(BOOL commit)
{
    unlock(&gLocked, commit, &gSramCommitted, &gSram, sizeof gSram, "__OSUnlockSram");
    return TRUE;
}

BOOL __OSSyncSram(void)
{
    /* A script of FALSE, TRUE makes the first call fail and the second succeed; the third is past
       the end and gives TRUE. */
    BOOL r = gSyncCalls < gSyncScriptLen ? gSyncScript[gSyncCalls] : TRUE;
    gSyncCalls++;
    fk_trace("__OSSyncSram -> %d", r);
    return r;
}

OSSramEx* __OSLockSramEx(void)
{
    lock(&gLockedEx, "__OSLockSramEx");
    return &gSramEx;
}

BOOL __OSUnlockSramEx(BOOL commit)
{
    unlock(&gLockedEx, commit, &gSramExCommitted, &gSramEx, sizeof gSramEx, "__OSUnlockSramEx");
    return TRUE;
}

const FkBootCall* fk_boot_call(void) { return &gBoot; }

void __OSBootMrv(u32 bootMrv, u32 resetCode, void* argvToPass)
{
    gBoot.calls++;
    gBoot.bootMrv = bootMrv;
    gBoot.resetCode = resetCode;
    gBoot.argvPointer = argvToPass;
    gBoot.argvValue = argvToPass ? *(u32*)argvToPass : 0xFFFFFFFFu;
    /* State is captured before the escape, which abandons the caller. */
    gBoot.irqEnabled = fk_irq_enabled();
    gBoot.context = OSGetCurrentContext();
    gBoot.arenaLo = OSGetArenaLo();
    gBoot.arenaHi = OSGetArenaHi();
    fk_trace("__OSBootMrv %08x %08x", bootMrv, resetCode);
    fk_escape(FK_ESC_BOOT, resetCode);
}

static u64 piRead(void* self, u32 addr, int width)
{
    (void)self;
    return fk_mmio_plain_read(addr, width);
}

static void piWrite(void* self, u32 addr, int width, u64 value)
{
    (void)self;
    fk_mmio_plain_write(addr, width, value);
    if (addr == HW_PI_RESET && width == 4) {
        /* The previous value decides, so the arming write itself does not reset. Writing 3 and
           then 0 escapes with the value 0. The new value is stored first because the escape does
           not come back. */
        u32 prev = gLastPiWrite;
        gLastPiWrite = (u32)value;
        if (prev == HW_PI_RESET_ARM)
            fk_escape(FK_ESC_RESET, (u32)value);
    }
}

void fk_pi_reset_install(void)
{
    static const FkMmioModel model = {piRead, piWrite, NULL};
    gLastPiWrite = 0;
    fk_mmio_register(HW_PI_BASE, 0x100, &model);
}
