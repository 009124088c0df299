/* What the reverbs share: the delay line (a ring of floats whose points
 * are byte offsets, 4 per sample), and the arithmetic in the forms the
 * console's processor runs: single-precision fused multiply-adds, the
 * int-to-float conversion through a double's bit pattern, and the
 * truncating float-to-int store. */
#ifndef AXFX_REVERB_PRIVATE_H
#define AXFX_REVERB_PRIVATE_H

#include <marvesk/axfx/AXFX.h>

/* A ring of n samples from the allocation hook, zeroed; 0 when the hook
 * has no memory. */
static inline int DLcreate(AXFX_STDREVERB_DELAYLINE* line, s32 n)
{
    s32 i;

    line->length = n * 4;
    line->inputs = (f32*)__AXFXAlloc((u32)(n * 4));
    if (line->inputs == NULL)
        return 0;
    for (i = 0; i < n; i++)
        line->inputs[i] = 0.0f;
    line->lastOutput = 0.0f;
    line->inPoint = 0;
    line->outPoint = 0;
    return 1;
}

/* Reads lag samples behind the write point; a ring of lag + 2 samples then
 * gives back, at each step, what was written lag steps before. */
static inline void DLsetdelay(AXFX_STDREVERB_DELAYLINE* line, s32 lag)
{
    line->outPoint = line->inPoint - lag * 4;
    while (line->outPoint < 0)
        line->outPoint += line->length;
}

static inline void DLdelete(AXFX_STDREVERB_DELAYLINE* line)
{
    __AXFXFree(line->inputs);
}

/* One step of a ring held in locals: store v at the in point, read the new
 * last output at the out point, advance both. */
#define RING_STEP(base, in, out, len, v, last) \
    do {                                       \
        *(f32*)((u8*)(base) + (in)) = (v);     \
        (last) = *(f32*)((u8*)(base) + (out)); \
        (in) += 4;                             \
        if ((in) == (len))                     \
            (in) = 0;                          \
        (out) += 4;                            \
        if ((out) == (len))                    \
            (out) = 0;                         \
    } while (0)

/* a x b + c, rounded once (fmadds). */
static inline f32 fmadd(f32 a, f32 b, f32 c) { return __builtin_fmaf(a, b, c); }
/* c - a x b, rounded once (fnmsubs). */
static inline f32 fnmsub(f32 a, f32 b, f32 c) { return __builtin_fmaf(-a, b, c); }

/* x as a float with no conversion call: the double 2^52 + 2^31 + x is
 * built from its bit pattern, the bias is taken off (exactly), and the
 * result is rounded to single precision once. */
static inline f32 s32ToF32(s32 x)
{
    union {
        f64 d;
        u32 w[2];
    } u;
    u.w[0] = 0x43300000u;
    u.w[1] = (u32)x ^ 0x80000000u;
    return (f32)(u.d - 4503601774854144.0); /* 2^52 + 2^31 */
}

/* y truncated towards zero, saturating at the s32 range as the
 * processor's conversion does. */
static inline s32 f32ToS32(f32 y)
{
    if (y >= 2147483648.0f)
        return 0x7FFFFFFF;
    if (y <= -2147483648.0f)
        return (s32)0x80000000;
    if (y != y)
        return (s32)0x80000000;
    return (s32)y;
}

/* Parameter ranges, inclusive; a NaN is in no range. */
static inline BOOL inRange(f32 v, f32 lo, f32 hi) { return v >= lo && v <= hi; }

/* The reverbs' parameters: coloration and mix 0 to 1, time 0.01 to 10 s,
 * damping 0 to 1, pre-delay 0 to 0.1 s. */
static inline BOOL ReverbParamsInRange(f32 coloration, f32 time, f32 mix, f32 damping, f32 preDelay)
{
    return inRange(coloration, 0.0f, 1.0f) && inRange(time, 0.01f, 10.0f) && inRange(mix, 0.0f, 1.0f) &&
           inRange(damping, 0.0f, 1.0f) && inRange(preDelay, 0.0f, 0.1f);
}

#endif
