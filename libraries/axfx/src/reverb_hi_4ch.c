/* High-quality reverb for the mixer's four-channel (DPL2) aux bus: left,
 * right, left surround, right surround.
 *
 * The standard reverb's delay lines, parameters and mix with a denser
 * network per channel: three combs (1789, 1999, 2333 samples), two
 * all-passes (433, 149), the attenuation and low-pass, and a last all-pass
 * whose length differs per channel (47, 73, 67, 71) so the four outputs
 * decorrelate. Single precision with fused multiply-adds throughout.
 * Checking builds stop on a parameter out of range, a failed allocation and
 * a mixer that is not in DPL2 mode; optimised builds return 0 for the
 * first two and leave every buffer untouched outside DPL2 mode. */
#define MV_MODULE_FILE "reverb_hi_4ch"
#include <marvesk/os/OS.h>
#include <marvesk/axfx/AXFX.h>
#include <math.h>

#include "reverb_private.h"

#define FRAME_SAMPLES 160
#define CHANNELS      4

/* Combs, first and second all-pass, then each channel's last all-pass. */
static const s32 lens[9] = {1789, 1999, 2333, 433, 149, 47, 73, 67, 71};

static BOOL ParamsInRange(f32 coloration, f32 time, f32 mix, f32 damping, f32 preDelay)
{
    if (ReverbParamsInRange(coloration, time, mix, damping, preDelay))
        return TRUE;
    ASSERTMSG(FALSE, "The value of specified parameter is out of range.");
    return FALSE;
}

static void ReverbHIDpl2Free(AXFX_REVHI_WORK_DPL2* rv)
{
    int i;

    for (i = 0; i < 12; i++) {
        if (rv->AP[i].inputs != NULL) {
            DLdelete(&rv->AP[i]);
            rv->AP[i].inputs = NULL;
        }
    }
    for (i = 0; i < 12; i++) {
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

/* A failed allocation: release what exists and report. */
static int CreateFailed(AXFX_REVHI_WORK_DPL2* rv)
{
    ASSERTMSG(FALSE, "Can't allocate the memory.");
    ReverbHIDpl2Free(rv);
    return 0;
}

static int CreateLine(AXFX_REVHI_DELAYLINE* line, s32 lag)
{
    if (!DLcreate(line, lag + 2))
        return 0;
    DLsetdelay(line, lag);
    return 1;
}

static int ReverbHICreateDpl2(AXFX_REVHI_WORK_DPL2* rv, f32 coloration, f32 time, f32 mix, f32 damping,
                              f32 preDelay)
{
    u8* p;
    u32 i;
    int k, j;
    s32 t, n;

    if (!ParamsInRange(coloration, time, mix, damping, preDelay))
        return 0;

    p = (u8*)rv;
    for (i = 0; i < sizeof *rv; i++)
        p[i] = 0;

    for (k = 0; k < CHANNELS; k++) {
        for (j = 0; j < 3; j++) {
            if (!CreateLine(&rv->C[3 * k + j], lens[j]))
                return CreateFailed(rv);
            rv->combCoef[3 * k + j] = powf(10.0f, (-3.0f * (f32)lens[j]) / (32000.0f * time));
        }
        if (!CreateLine(&rv->AP[3 * k], lens[3]) || !CreateLine(&rv->AP[3 * k + 1], lens[4]) ||
            !CreateLine(&rv->AP[3 * k + 2], lens[5 + k]))
            return CreateFailed(rv);
        rv->lpLastout[k] = 0.0f;
    }

    rv->allPassCoeff = coloration;
    rv->level = mix;
    if (damping < 0.05f)
        damping = 0.05f;
    rv->damping = 1.0f - (0.05f + 0.8f * damping);

    /* As in the standard reverb: below two samples a pre-delay ring could
     * delay by nothing, so such a value means no pre-delay. */
    t = (s32)(32000.0f * preDelay);
    if (t < 2) {
        rv->preDelayTime = 0;
        return 1;
    }
    rv->preDelayTime = t;
    for (k = 0; k < CHANNELS; k++) {
        f32* line = (f32*)__AXFXAlloc((u32)(t * 4));
        if (line == NULL)
            return CreateFailed(rv);
        for (n = 0; n < t; n++)
            line[n] = 0.0f;
        rv->preDelayLine[k] = line;
        rv->preDelayPtr[k] = line;
    }
    return 1;
}

static int ReverbHIModifyDpl2(AXFX_REVHI_WORK_DPL2* rv, f32 coloration, f32 time, f32 mix, f32 damping,
                              f32 preDelay)
{
    if (!ParamsInRange(coloration, time, mix, damping, preDelay))
        return 0;
    ReverbHIDpl2Free(rv);
    return ReverbHICreateDpl2(rv, coloration, time, mix, damping, preDelay);
}

/* A channel's line as locals for the sample loop. */
typedef struct {
    f32* base;
    s32  len, in, out;
    f32  last;
} Ring;

static void HandleReverbDpl2(s32* samples, AXFX_REVHI_WORK_DPL2* rv, int k)
{
    const f32 g = rv->allPassCoeff;
    const f32 h = rv->damping;
    const f32 a = 0.6f * rv->level;
    const f32 b = 0.6f - a;
    const s32 t = rv->preDelayTime;
    const f32 coef0 = rv->combCoef[3 * k], coef1 = rv->combCoef[3 * k + 1], coef2 = rv->combCoef[3 * k + 2];
    Ring c0, c1, c2, ap0, ap1, ap2;
    f32 lp = rv->lpLastout[k];
    f32* pre = rv->preDelayPtr[k];
    f32* const preStart = rv->preDelayLine[k];
    f32* const preWrap = preStart + (t - 1);
    int i;

#define LOAD(r, line) \
    ((r).base = (line).inputs, (r).len = (line).length, (r).in = (line).inPoint, (r).out = (line).outPoint, \
     (r).last = (line).lastOutput)
#define SAVE(r, line) ((line).inPoint = (r).in, (line).outPoint = (r).out, (line).lastOutput = (r).last)
    LOAD(c0, rv->C[3 * k]);
    LOAD(c1, rv->C[3 * k + 1]);
    LOAD(c2, rv->C[3 * k + 2]);
    LOAD(ap0, rv->AP[3 * k]);
    LOAD(ap1, rv->AP[3 * k + 1]);
    LOAD(ap2, rv->AP[3 * k + 2]);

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

        RING_STEP(c0.base, c0.in, c0.out, c0.len, fmadd(coef0, c0.last, d), c0.last);
        RING_STEP(c1.base, c1.in, c1.out, c1.len, fmadd(coef1, c1.last, d), c1.last);
        RING_STEP(c2.base, c2.in, c2.out, c2.len, fmadd(coef2, c2.last, d), c2.last);
        s = (c0.last + c1.last) + c2.last;

        w = fmadd(g, ap0.last, s);
        v = fnmsub(g, w, ap0.last);
        RING_STEP(ap0.base, ap0.in, ap0.out, ap0.len, w, ap0.last);

        w = fmadd(g, ap1.last, v);
        v = fnmsub(g, w, ap1.last);
        RING_STEP(ap1.base, ap1.in, ap1.out, ap1.len, w, ap1.last);

        v = v * 0.3f;
        v = fmadd(h, lp, v);
        lp = v;

        w = fmadd(g, ap2.last, v);
        r = fnmsub(g, w, ap2.last);
        RING_STEP(ap2.base, ap2.in, ap2.out, ap2.len, w, ap2.last);

        *samples++ = f32ToS32(fmadd(a, r, b * x));
    }

    SAVE(c0, rv->C[3 * k]);
    SAVE(c1, rv->C[3 * k + 1]);
    SAVE(c2, rv->C[3 * k + 2]);
    SAVE(ap0, rv->AP[3 * k]);
    SAVE(ap1, rv->AP[3 * k + 1]);
    SAVE(ap2, rv->AP[3 * k + 2]);
#undef LOAD
#undef SAVE
    rv->lpLastout[k] = lp;
    rv->preDelayPtr[k] = pre;
}

typedef int (*BuildHi)(AXFX_REVHI_WORK_DPL2* rv, f32 coloration, f32 time, f32 mix, f32 damping, f32 preDelay);

/* Init and Settings: builds the effect from the record's parameters with
 * interrupts disabled, tempDisableFX holding disableMeanwhile until the
 * build is done and 0 after it. */
static int BuildWithInterruptsOff(AXFX_REVERBHI_DPL2* reverb, BuildHi build, u8 disableMeanwhile)
{
    BOOL enabled = OSDisableInterrupts();
    int result;

    reverb->tempDisableFX = disableMeanwhile;
    result = build(&reverb->rv, reverb->coloration, reverb->time, reverb->mix, reverb->damping, reverb->preDelay);
    reverb->tempDisableFX = 0;
    OSRestoreInterrupts(enabled);
    return result;
}

int AXFXReverbHiInitDpl2(AXFX_REVERBHI_DPL2* reverb)
{
    return BuildWithInterruptsOff(reverb, ReverbHICreateDpl2, 0);
}

int AXFXReverbHiShutdownDpl2(AXFX_REVERBHI_DPL2* reverb)
{
    BOOL enabled = OSDisableInterrupts();

    ReverbHIDpl2Free(&reverb->rv);
    OSRestoreInterrupts(enabled);
    return 1;
}

int AXFXReverbHiSettingsDpl2(AXFX_REVERBHI_DPL2* reverb)
{
    return BuildWithInterruptsOff(reverb, ReverbHIModifyDpl2, 1);
}

void AXFXReverbHiCallbackDpl2(AXFX_BUFFERUPDATE_DPL2* bufferUpdate, AXFX_REVERBHI_DPL2* reverb)
{
    /* Asked once: the mode may change under us between two reads. */
    const u32 mode = AXGetMode();

    ASSERTMSG(mode == AX_MODE_DPL2,
              "AX mode isn't AX_MODE_DPL2. AX mode must be AX_MODE_DPL2 for using AXFXReverbHiCallbackDpl2");
    /* Outside DPL2 the mixer passes fewer buffers than four: touch none. */
    if (mode != AX_MODE_DPL2)
        return;
    if (reverb->tempDisableFX != 0)
        return;
    /* Without rings (a failed Init or Settings, or after Shutdown) the
     * buffers pass unchanged; the rings are built and released together. */
    if (reverb->rv.C[0].inputs == NULL)
        return;
    HandleReverbDpl2(bufferUpdate->L, &reverb->rv, 0);
    HandleReverbDpl2(bufferUpdate->R, &reverb->rv, 1);
    HandleReverbDpl2(bufferUpdate->Ls, &reverb->rv, 2);
    HandleReverbDpl2(bufferUpdate->Rs, &reverb->rv, 3);
}
