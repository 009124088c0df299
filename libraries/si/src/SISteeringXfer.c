/* Steering wheels: one command transfer (device type check, then the SI
 * transfer), its completion and the synchronous wait. */
#define MV_MODULE_FILE "SISteeringXfer"
#include <marvesk/si/SISteering.h>
#include <marvesk/si/SIBios.h>
#include <marvesk/os/OS.h>
#include <marvesk/os/OSContext.h>
#include <marvesk/os/OSThread.h>

#include <string.h>

/* Runs the block's internal step, then the user's callback; the block is
 * free again before the callback sees the result. */
static void Complete(s32 chan, SISteeringControl* sc)
{
    SISteeringProc proc = sc->proc;
    SISteeringCallback callback;

    if (proc != NULL) {
        sc->proc = NULL;
        proc(chan);
    }
    callback = sc->callback;
    if (callback != NULL) {
        OSContext context;
        sc->callback = NULL;
        memset(&context, 0, sizeof context);
        OSClearContext(&context);
        OSSetCurrentContext(&context);
        callback(chan, sc->ret);
        OSClearContext(&context);
    }
}

static void __SISteeringHandler(s32 chan, u32 error, OSContext* context)
{
    SISteeringControl* sc = &__SISteering[chan];

    if (__SIResetSteering)
        return;
    if (error & SI_ERROR_NO_RESPONSE)
        sc->ret = SI_STEERING_ERR_NO_CONTROLLER;
    else if (error & (SI_ERROR_UNDER_RUN | SI_ERROR_OVER_RUN | SI_ERROR_COLLISION))
        sc->ret = SI_STEERING_ERR_TRANSFER;
    else
        sc->ret = SI_STEERING_ERR_READY;
    Complete(chan, sc);
    OSSetCurrentContext(context);
}

static void TypeAndStatusCallback(s32 chan, u32 type)
{
    SISteeringControl* sc = &__SISteering[chan];

    if (__SIResetSteering)
        return;
    ASSERTLINE(__LINE__, !(type & SI_ERROR_BUSY));
    if ((type & 0xFFFF0000u) == SI_GC_STEERING) {
        if (SITransfer(chan, sc->output, sc->outputBytes, sc->input, sc->inputBytes, __SISteeringHandler, 0))
            return;
        sc->ret = SI_STEERING_ERR_BUSY;
    } else {
        sc->ret = SI_STEERING_ERR_NO_CONTROLLER;
    }
    /* The internal step always runs; the context dance and the reschedule
     * belong to the user's callback, and happen only when there is one. */
    {
        SISteeringProc proc = sc->proc;
        if (proc != NULL) {
            sc->proc = NULL;
            proc(chan);
        }
    }
    if (sc->callback != NULL) {
        OSContext* current = OSGetCurrentContext();
        Complete(chan, sc);
        OSSetCurrentContext(current);
        __OSReschedule();
    }
}

s32 __SISteeringTransfer(s32 chan, u32 outputBytes, u32 inputBytes, SISteeringProc proc)
{
    SISteeringControl* sc = &__SISteering[chan];
    BOOL enabled = OSDisableInterrupts();

    sc->proc = proc;
    sc->outputBytes = outputBytes;
    sc->inputBytes = inputBytes;
    SIGetTypeAsync(chan, TypeAndStatusCallback);
    OSRestoreInterrupts(enabled);
    return SI_STEERING_ERR_READY;
}

void __SISteeringSyncCallback(s32 chan, s32 ret)
{
    (void)ret;
    OSWakeupThread(&__SISteering[chan].threadQueue);
}

s32 __SISteeringSync(s32 chan)
{
    SISteeringControl* sc = &__SISteering[chan];
    BOOL enabled = OSDisableInterrupts();
    s32 ret;

    while (sc->callback != NULL)
        OSSleepThread(&sc->threadQueue);
    ret = sc->ret;
    OSRestoreInterrupts(enabled);
    return ret;
}
