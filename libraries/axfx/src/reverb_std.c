/* Standard reverb for a three-channel aux bus (left, right, surround).
 *
 * Each channel runs its own network on the bus's 160-sample frame: an
 * optional pre-delay, two parallel feedback combs (1789 and 1999 samples),
 * an all-pass (433), a fixed attenuation of 0.3, a one-pole low-pass and a
 * second all-pass (149), then the wet/dry mix y = 0.6 mix r + (0.6 - 0.6
 * mix) x. All arithmetic is single precision with fused multiply-adds.
 * Delay lines are float rings from the effects' allocation hooks; their
 * points are byte offsets. Init, Settings and Shutdown run with interrupts
 * disabled so the callback never meets a half-built effect. */
#define MV_MODULE_FILE "reverb_std"
#include <marvesk/os/OS.h>
#include <marvesk/axfx/AXFX.h>

#include <math.h>

#include "reverb_private.h"

#define FRAME_SAMPLES 160
#define CHANNELS      3

static const s32 CombLength[2] = {1789, 1999};
static const s32 AllPassLength[2] = {433, 149};

static void ReverbSTDFree(AXFX_STDREVERB_WORK* rv)
{
    int i;

    for (i = 0; i < 6; i++) {
        if (rv->AP[i].inputs != NULL) {
            DLdelete(&rv->AP[i]);
            rv->AP[i].inputs = NULL;
        }
    }
    for (i = 0; i < 6; i++) {
        if (rv->C[i].inputs != NULL) {
            DLdelete(&rv->C[i]);
            rv->C[i].inputs = NULL;
        }
    }
    if (rv->preDelayTime != 0) {
        for (i = 0; i < CHANNELS; i++) {
            if (rv->preDelayLine[i] != NULL) {
                __AXFXFree(rv->preDelayLine[i]);
                rv->preDelayLine[i] = NULL;
                rv->preDelayPtr[i] = NULL;
            }
        }
    }
}

static int ReverbSTDCreate(AXFX_STDREVERB_WORK* rv, f32 coloration, f32 time, f32 mix, f32 damping, f32 preDelay)
{
    u8* p;
    u32 i;
    int k, j;
    s32 t, n;

    if (!ReverbParamsInRange(coloration, time, mix, damping, preDelay))
        return 0;

    p = (u8*)rv;
    for (i = 0; i < sizeof *rv; i++)
        p[i] = 0;

    for (k = 0; k < CHANNELS; k++) {
        for (j = 0; j < 2; j++) {
            AXFX_STDREVERB_DELAYLINE* c = &rv->C[2 * k + j];
            if (!DLcreate(c, CombLength[j] + 2)) {
                ReverbSTDFree(rv);
                return 0;
            }
            DLsetdelay(c, CombLength[j]);
            rv->combCoef[2 * k + j] = powf(10.0f, (-3.0f * (f32)CombLength[j]) / (32000.0f * time));
        }
        for (j = 0; j < 2; j++) {
            AXFX_STDREVERB_DELAYLINE* ap = &rv->AP[2 * k + j];
            if (!DLcreate(ap, AllPassLength[j] + 2)) {
                ReverbSTDFree(rv);
                return 0;
            }
            DLsetdelay(ap, AllPassLength[j]);
        }
        rv->lpLastout[k] = 0.0f;
    }

    rv->allPassCoeff = coloration;
    rv->level = mix;
    if (damping < 0.05f)
        damping = 0.05f;
    rv->damping = 1.0f - (0.05f + 0.8f * damping);

    /* A ring of T samples delays by T - 1, so below two samples there is
     * nothing to delay by: such a pre-delay counts as none. */
    t = (s32)(32000.0f * preDelay);
    if (t < 2) {
        rv->preDelayTime = 0;
        return 1;
    }
    rv->preDelayTime = t;
    for (k = 0; k < CHANNELS; k++) {
        f32* line = (f32*)__AXFXAlloc((u32)(t * 4));
        if (line == NULL) {
            ReverbSTDFree(rv);
            return 0;
        }
        for (n = 0; n < t; n++)
            line[n] = 0.0f;
        rv->preDelayLine[k] = line;
        rv->preDelayPtr[k] = line;
    }
    return 1;
}

static int ReverbSTDModify(AXFX_STDREVERB_WORK* rv, f32 coloration, f32 time, f32 mix, f32 damping, f32 preDelay)
{
    if (!ReverbParamsInRange(coloration, time, mix, damping, preDelay))
        return 0;
    ReverbSTDFree(rv);
    return ReverbSTDCreate(rv, coloration, time, mix, damping, preDelay);
}

static void HandleReverb(s32* samples, AXFX_STDREVERB_WORK* rv)
{
    const f32 g = rv->allPassCoeff;
    const f32 h = rv->damping;
    const f32 a = 0.6f * rv->level;
    const f32 b = 0.6f - a;
    const s32 t = rv->preDelayTime;
    int k, i;

    for (k = 0; k < CHANNELS; k++) {
        AXFX_STDREVERB_DELAYLINE* c0 = &rv->C[2 * k];
        AXFX_STDREVERB_DELAYLINE* c1 = &rv->C[2 * k + 1];
        AXFX_STDREVERB_DELAYLINE* ap0 = &rv->AP[2 * k];
        AXFX_STDREVERB_DELAYLINE* ap1 = &rv->AP[2 * k + 1];
        f32* const c0Base = c0->inputs;
        f32* const c1Base = c1->inputs;
        f32* const ap0Base = ap0->inputs;
        f32* const ap1Base = ap1->inputs;
        const s32 c0Len = c0->length, c1Len = c1->length;
        const s32 ap0Len = ap0->length, ap1Len = ap1->length;
        const f32 c0Coef = rv->combCoef[2 * k], c1Coef = rv->combCoef[2 * k + 1];
        s32 c0In = c0->inPoint, c0Out = c0->outPoint;
        s32 c1In = c1->inPoint, c1Out = c1->outPoint;
        s32 ap0In = ap0->inPoint, ap0Out = ap0->outPoint;
        s32 ap1In = ap1->inPoint, ap1Out = ap1->outPoint;
        f32 c0Last = c0->lastOutput, c1Last = c1->lastOutput;
        f32 ap0Last = ap0->lastOutput, ap1Last = ap1->lastOutput;
        f32 lp = rv->lpLastout[k];
        f32* pre = rv->preDelayPtr[k];
        f32* const preStart = rv->preDelayLine[k];
        f32* const preWrap = preStart + (t - 1);

        for (i = 0; i < FRAME_SAMPLES; i++) {
            const f32 x = s32ToF32(*samples);
            f32 d, s, w, v, r;

            if (t != 0) {
                d = *pre;
                *pre++ = x;
                if (pre == preWrap)
                    pre = preStart;
            } else {
                d = x;
            }

            RING_STEP(c0Base, c0In, c0Out, c0Len, fmadd(c0Coef, c0Last, d), c0Last);
            RING_STEP(c1Base, c1In, c1Out, c1Len, fmadd(c1Coef, c1Last, d), c1Last);
            s = c0Last + c1Last;

            w = fmadd(g, ap0Last, s);
            v = fnmsub(g, w, ap0Last);
            RING_STEP(ap0Base, ap0In, ap0Out, ap0Len, w, ap0Last);

            v = v * 0.3f;
            v = fmadd(h, lp, v);
            lp = v;

            w = fmadd(g, ap1Last, v);
            r = fnmsub(g, w, ap1Last);
            RING_STEP(ap1Base, ap1In, ap1Out, ap1Len, w, ap1Last);

            *samples++ = f32ToS32(fmadd(a, r, b * x));
        }

        c0->inPoint = c0In;
        c0->outPoint = c0Out;
        c0->lastOutput = c0Last;
        c1->inPoint = c1In;
        c1->outPoint = c1Out;
        c1->lastOutput = c1Last;
        ap0->inPoint = ap0In;
        ap0->outPoint = ap0Out;
        ap0->lastOutput = ap0Last;
        ap1->inPoint = ap1In;
        ap1->outPoint = ap1Out;
        ap1->lastOutput = ap1Last;
        rv->lpLastout[k] = lp;
        rv->preDelayPtr[k] = pre;
    }
}

typedef int (*BuildStd)(AXFX_STDREVERB_WORK* rv, f32 coloration, f32 time, f32 mix, f32 damping, f32 preDelay);

/* Init and Settings: builds the effect from the record's parameters with
 * interrupts disabled, tempDisableFX holding disableMeanwhile until the
 * build is done and 0 after it. */
static int BuildWithInterruptsOff(AXFX_STDREVERB* reverb, BuildStd build, u8 disableMeanwhile)
{
    BOOL enabled = OSDisableInterrupts();
    int result;

    reverb->tempDisableFX = disableMeanwhile;
    result = build(&reverb->rv, reverb->coloration, reverb->time, reverb->mix, reverb->damping, reverb->preDelay);
    reverb->tempDisableFX = 0;
    OSRestoreInterrupts(enabled);
    return result;
}

int AXFXReverbStdInit(AXFX_STDREVERB* reverb)
{
    return BuildWithInterruptsOff(reverb, ReverbSTDCreate, 0);
}

int AXFXReverbStdShutdown(AXFX_STDREVERB* reverb)
{
    BOOL enabled = OSDisableInterrupts();

    ReverbSTDFree(&reverb->rv);
    OSRestoreInterrupts(enabled);
    return 1;
}

int AXFXReverbStdSettings(AXFX_STDREVERB* reverb)
{
    return BuildWithInterruptsOff(reverb, ReverbSTDModify, 1);
}

void AXFXReverbStdCallback(AXFX_BUFFERUPDATE* bufferUpdate, AXFX_STDREVERB* reverb)
{
    if (reverb->tempDisableFX != 0)
        return;
    /* An effect whose Init or Settings failed (or that was shut down) has
     * no rings: its buffers pass unchanged instead of being run through
     * freed or null lines. The first comb stands for all of them: they are
     * built and released together. */
    if (reverb->rv.C[0].inputs == NULL)
        return;
    HandleReverb(bufferUpdate->left, &reverb->rv);
}
