/* Steering wheels: the per-channel control blocks, the reset command and
 * the reset function that quiets the wheels before a system reset. */
#include <marvesk/si/SISteering.h>
#include <marvesk/si/SIBios.h>
#include <marvesk/os/OS.h>
#include <marvesk/os/OSReset.h>
#include <marvesk/os/OSThread.h>
#include <marvesk/vi/VI.h>

SISteeringControl __SISteering[4];
int __SIResetSteering;

static BOOL Initialised;
static u32 ResetRetrace;

static BOOL OnReset(BOOL final);
static OSResetFunctionInfo ResetFunctionInfo = {OnReset, 127, NULL, NULL};

static void DefaultCallback(s32 chan, s32 ret)
{
    (void)chan;
    (void)ret;
}

/* Claims the block for one command; -2 while another is in progress. */
static s32 SISteeringBegin(SISteeringControl* sc, SISteeringCallback callback)
{
    BOOL enabled = OSDisableInterrupts();
    s32 ret;

    if (sc->callback != NULL) {
        ret = SI_STEERING_ERR_BUSY;
    } else {
        sc->callback = callback != NULL ? callback : DefaultCallback;
        ret = SI_STEERING_ERR_READY;
    }
    OSRestoreInterrupts(enabled);
    return ret;
}

void SIInitSteering(void)
{
    int i;

    if (Initialised)
        return;
    Initialised = TRUE;
    for (i = 0; i < SI_MAX_CHAN; i++) {
        __SISteering[i].ret = SI_STEERING_ERR_READY;
        OSInitThreadQueue(&__SISteering[i].threadQueue);
    }
    SIRefreshSamplingRate();
    __SIResetSteering = 0;
    OSRegisterResetFunction(&ResetFunctionInfo);
}

/* A wheel that answered its reset is polled from now on. */
static void ResetProc(s32 chan)
{
    if (__SISteering[chan].ret == SI_STEERING_ERR_READY && !__SIResetSteering)
        __SISteeringEnable(chan);
}

s32 SIResetSteeringAsync(s32 chan, SISteeringCallback callback)
{
    SISteeringControl* sc = &__SISteering[chan];
    s32 ret = SISteeringBegin(sc, callback);

    if (ret == SI_STEERING_ERR_READY) {
        sc->output[0] = 0xFF;
        ret = __SISteeringTransfer(chan, 1, 3, ResetProc);
    }
    return ret;
}

s32 SIResetSteering(s32 chan)
{
    SISteeringControl* sc = &__SISteering[chan];
    s32 ret = SISteeringBegin(sc, __SISteeringSyncCallback);

    if (ret != SI_STEERING_ERR_READY)
        return ret;
    sc->output[0] = 0xFF;
    ret = __SISteeringTransfer(chan, 1, 3, ResetProc);
    if (ret != SI_STEERING_ERR_READY)
        return ret;
    return __SISteeringSync(chan);
}

/* Stops the wheels' motors, gives the command three retraces to reach
 * them, then stops polling. */
static BOOL OnReset(BOOL final)
{
    s32 chan;

    (void)final;
    if (!__SIResetSteering) {
        __SIResetSteering = 1;
        for (chan = 0; chan < SI_MAX_CHAN; chan++)
            if (__SISteeringEnableBits & SI_CHAN_BIT(chan))
                SIControlSteering(chan, 0x400, 0);
        ResetRetrace = VIGetRetraceCount();
    }
    if (VIGetRetraceCount() - ResetRetrace < 3)
        return FALSE;
    for (chan = 0; chan < SI_MAX_CHAN; chan++)
        if (__SISteeringEnableBits & SI_CHAN_BIT(chan))
            __SISteeringDisable(chan);
    return TRUE;
}
