/* System reset and the reset-function queue.
 *
 * Every reset first quiesces the machine: the audio DSP stops, the
 * registered reset functions are asked until all are ready and once more
 * with final set (interrupts off), the SRAM is written back, the locked
 * cache is turned off and the ready and waiting threads are cancelled.
 * Then a restart hands over to the boot loader (OSReboot), a hot reset
 * pulls the processor-interface reset line, and a shutdown clears the
 * low-memory words the next program must not inherit and returns. */
#include <marvesk/os/OS.h>
#include <marvesk/os/OSReset.h>
#include <marvesk/private/hw.h>
#include <marvesk/private/os.h>

#include <string.h>

/* Code the boot loader reads as "boot the image given". */
#define RESETCODE_BOOT_IMAGE 0xC0010000u

static struct {
    OSResetFunctionInfo* head;
    OSResetFunctionInfo* tail;
} ResetFunctionQueue;

static u32 bootThisMrv;

MV_NORETURN void Reset(u32 value);

/* The hardware reset. It must run from the instruction cache alone: its
 * four 32-byte blocks are fetched first by branching from the entry
 * through one instruction in each following block to the last one and
 * back to step 1. Then: HID0 |= 8, wait 0x1124 time-base ticks, write 3
 * (HW_PI_RESET_ARM) and then value to the processor-interface reset
 * register (HW_PI_RESET), spin.
 * The symbol stays local to this object: a program's own "Reset" must
 * not clash with it at link time. */
__asm__(
    "    .text\n"
    "    .type Reset, @function\n"
    "    .balign 32\n"
    "Reset:\n"
    "    b     1f\n"
    "0:  mfspr %r8, 1008\n"
    "    ori   %r8, %r8, 8\n"
    "    mtspr 1008, %r8\n"
    "    isync\n"
    "    sync\n"
    "    nop\n"
    "    b     2f\n"
    "1:  b     3f\n"               /* block 1 */
    "2:  mftb  %r5\n"
    "4:  mftb  %r6\n"
    "    subf  %r7, %r5, %r6\n"
    "    cmplwi %r7, 0x1124\n"
    "    blt   4b\n"
    "    nop\n"
    "    b     5f\n"
    "3:  b     6f\n"               /* block 2 */
    "5:  lis   %r8, " HW_STR(HW_PI_RESET) "@ha\n"
    "    li    %r4, " HW_STR(HW_PI_RESET_ARM) "\n"
    "    stw   %r4, " HW_STR(HW_PI_RESET) "@l(%r8)\n"
    "    stw   %r3, " HW_STR(HW_PI_RESET) "@l(%r8)\n"
    "    nop\n"
    "    nop\n"
    "    b     7f\n"
    "6:  b     0b\n"               /* block 3 */
    "7:  nop\n"
    "    b     7b\n"
    "    .size Reset, . - Reset\n");

void OSRegisterResetFunction(OSResetFunctionInfo* info)
{
    OSResetFunctionInfo* at;

    for (at = ResetFunctionQueue.head; at != NULL && at->priority <= info->priority; at = at->next)
        ;
    if (at == NULL) {
        OSResetFunctionInfo* tail = ResetFunctionQueue.tail;
        info->prev = tail;
        info->next = NULL;
        if (tail == NULL)
            ResetFunctionQueue.head = info;
        else
            tail->next = info;
        ResetFunctionQueue.tail = info;
    } else {
        OSResetFunctionInfo* prev = at->prev;
        info->next = at;
        info->prev = prev;
        at->prev = info;
        if (prev == NULL)
            ResetFunctionQueue.head = info;
        else
            prev->next = info;
    }
}

void OSUnregisterResetFunction(OSResetFunctionInfo* info)
{
    OSResetFunctionInfo* next = info->next;
    OSResetFunctionInfo* prev = info->prev;

    if (next == NULL)
        ResetFunctionQueue.tail = prev;
    else
        next->prev = prev;
    if (prev == NULL)
        ResetFunctionQueue.head = next;
    else
        prev->next = next;
}

BOOL __OSCallResetFunctions(u32 final)
{
    OSResetFunctionInfo* info;
    BOOL failed = FALSE;
    u32 lastPriority = 0;

    for (info = ResetFunctionQueue.head; info != NULL; info = info->next) {
        if (failed && info->priority != lastPriority)
            break;
        if (!info->func((BOOL)final))
            failed = TRUE;
        lastPriority = info->priority;
    }
    if (!__OSSyncSram())
        failed = TRUE;
    return failed ? FALSE : TRUE;
}

static void KillThreads(void)
{
    OSThread* thread = __OSActiveThreadQueue.head;

    while (thread != NULL) {
        /* Cancelling unlinks the thread: take the next one first. */
        OSThread* next = thread->linkActive.next;
        if (thread->state == OS_THREAD_STATE_READY || thread->state == OS_THREAD_STATE_WAITING)
            OSCancelThread(thread);
        thread = next;
    }
}

/* The quiesce sequence; the guarded form keeps the controller pads from
 * recalibrating meanwhile. */
static void Quiesce(BOOL guarded)
{
    BOOL recalibration = FALSE;

    __OSStopAudioSystem();
    if (guarded)
        recalibration = __PADDisableRecalibration(TRUE);
    while (!__OSCallResetFunctions(FALSE))
        ;
    while (!__OSSyncSram())
        ;
    OSDisableInterrupts();
    (void)__OSCallResetFunctions(TRUE);
    LCDisable();
    if (guarded)
        (void)__PADDisableRecalibration(recalibration);
    KillThreads();
}

void __OSShutdownDevices(int flag)
{
    Quiesce(flag == 0);
}

MV_NORETURN void __OSDoHotReset(u32 resetCode)
{
    OSDisableInterrupts();
    HW_U16(HW_VI_DISP_CTRL) = 0;
    ICFlashInvalidate();
    Reset(resetCode << HW_PI_RESET_CODE_SHIFT);
}

void OSResetSystem(int reset, u32 resetCode, BOOL forceMenu)
{
    OSDisableScheduler();
    if (reset == OS_RESET_HOTRESET && forceMenu) {
        OSSram* sram = __OSLockSram();
        sram->flags |= 0x40;
        __OSUnlockSram(TRUE);
        resetCode = 0;
    }
    Quiesce(reset == OS_RESET_SHUTDOWN ||
            (reset == OS_RESET_RESTART && (bootThisMrv != 0 || resetCode == RESETCODE_BOOT_IMAGE)));
    if (reset == OS_RESET_HOTRESET)
        __OSDoHotReset(resetCode);
    if (reset == OS_RESET_RESTART) {
        if (forceMenu == TRUE)
            OSReport("OSResetSystem(): You can't specify TRUE to forceMenu if you restart. Ignored\n");
        OSEnableScheduler();
        __OSReboot(resetCode, bootThisMrv);
    }
    /* Shutdown: leave nothing of this program's start-up state behind. */
    memset((void*)HW_LM_SHUTDOWN_CLEAR_0, 0, HW_LM_SHUTDOWN_CLEAR_0_SIZE);
    memset((void*)HW_LM_SHUTDOWN_CLEAR_1, 0, HW_LM_SHUTDOWN_CLEAR_1_SIZE);
    memset((void*)HW_LM_SHUTDOWN_CLEAR_2, 0, HW_LM_SHUTDOWN_CLEAR_2_SIZE);
    memset((void*)HW_LM_SHUTDOWN_CLEAR_3, 0, HW_LM_SHUTDOWN_CLEAR_3_SIZE);
    memset((void*)HW_LM_SHUTDOWN_CLEAR_4, 0, HW_LM_SHUTDOWN_CLEAR_4_SIZE);
    memset((void*)HW_LM_SHUTDOWN_CLEAR_5, 0, HW_LM_SHUTDOWN_CLEAR_5_SIZE);
}

u32 OSGetResetCode(void)
{
    if (__OSRebootParams.valid)
        return __OSRebootParams.restartCode | 0x80000000u;
    return (HW_U32(HW_PI_RESET) & ~(u32)HW_PI_RESET_LOW_BITS) >> HW_PI_RESET_CODE_SHIFT;
}

u32 OSSetBootMrv(u32 image)
{
    u32 prev = bootThisMrv;

    bootThisMrv = image;
    return prev;
}
