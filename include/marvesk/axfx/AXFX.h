/* Audio effects for the mixer's aux buses: the allocation hooks every
 * effect takes its memory through, the standard three-channel reverb and
 * the high-quality four-channel (DPL2) reverb.
 *
 * The application owns each effect record, fills in its parameters, calls
 * the effect's Init, registers its callback with the aux bus and calls
 * Shutdown when done. Init, Settings and Shutdown run with interrupts
 * disabled; the callbacks run in the audio frame's interrupt and allocate
 * nothing. Buffers hold 160 s32 samples per channel (one 5 ms frame at
 * 32000 Hz). */
#ifndef MARVESK_AXFX_AXFX_H
#define MARVESK_AXFX_AXFX_H

#include <marvesk/types.h>

MV_EXTERN_C_BEGIN

/* ---- Memory hooks ----------------------------------------------------- */

typedef void* (*AXFXAllocFunc)(u32 bytes);
typedef void (*AXFXFreeFunc)(void* p);

/* Every allocation and release of the effects goes through these; they
 * start as the kit's current heap. Memory must go back through the pair
 * that allocated it: set them before creating the first effect. */
extern AXFXAllocFunc __AXFXAlloc;
extern AXFXFreeFunc __AXFXFree;

/* Both hooks are required; with either null the current pair is kept. */
void AXFXSetHooks(AXFXAllocFunc alloc, AXFXFreeFunc free);

/* ---- Aux-bus buffers -------------------------------------------------- */

/* Three-channel bus: the mixer lays the three buffers back to back
 * (left, right, surround), and the standard reverb relies on that. */
typedef struct AXFX_BUFFERUPDATE {
    s32* left;
    s32* right;
    s32* surround;
} AXFX_BUFFERUPDATE;

/* Four-channel (DPL2) bus. */
typedef struct AXFX_BUFFERUPDATE_DPL2 {
    s32* L;
    s32* R;
    s32* Ls;
    s32* Rs;
} AXFX_BUFFERUPDATE_DPL2;

/* ---- Standard reverb -------------------------------------------------- */

/* One ring of floats; points and length are byte offsets (4 per sample). */
typedef struct AXFX_STDREVERB_DELAYLINE {
    s32  inPoint;
    s32  outPoint;
    s32  length;
    f32* inputs;
    f32  lastOutput;
} AXFX_STDREVERB_DELAYLINE;

/* Channel k (0 left, 1 right, 2 surround) owns entries 2k, 2k + 1 of the
 * six-entry arrays and entry k of the three-entry ones. */
typedef struct AXFX_STDREVERB_WORK {
    AXFX_STDREVERB_DELAYLINE AP[6];
    AXFX_STDREVERB_DELAYLINE C[6];
    f32  allPassCoeff;
    f32  combCoef[6];
    f32  lpLastout[3];
    f32  level;
    f32  damping;
    s32  preDelayTime;
    f32* preDelayLine[3];
    f32* preDelayPtr[3];
} AXFX_STDREVERB_WORK;

typedef struct AXFX_STDREVERB {
    AXFX_STDREVERB_WORK rv;
    u8  tempDisableFX;
    f32 coloration; /* all-pass gain, 0 to 1 */
    f32 mix;        /* wet share, 0 to 1 */
    f32 time;       /* reverberation time, 0.01 to 10 s */
    f32 damping;    /* 0 to 1 */
    f32 preDelay;   /* 0 to 0.1 s */
} AXFX_STDREVERB;

MV_STATIC_ASSERT(sizeof(AXFX_STDREVERB_DELAYLINE) == 20);
MV_STATIC_ASSERT(sizeof(AXFX_STDREVERB_WORK) == 316);
MV_STATIC_ASSERT(offsetof(AXFX_STDREVERB_WORK, allPassCoeff) == 240);
MV_STATIC_ASSERT(offsetof(AXFX_STDREVERB_WORK, preDelayTime) == 288);
MV_STATIC_ASSERT(offsetof(AXFX_STDREVERB_WORK, preDelayPtr) == 304);
MV_STATIC_ASSERT(offsetof(AXFX_STDREVERB, tempDisableFX) == 316);
MV_STATIC_ASSERT(offsetof(AXFX_STDREVERB, coloration) == 320);
MV_STATIC_ASSERT(offsetof(AXFX_STDREVERB, preDelay) == 336);
MV_STATIC_ASSERT(sizeof(AXFX_STDREVERB) == 340);

int  AXFXReverbStdInit(AXFX_STDREVERB* reverb);
int  AXFXReverbStdShutdown(AXFX_STDREVERB* reverb);
int  AXFXReverbStdSettings(AXFX_STDREVERB* reverb);
void AXFXReverbStdCallback(AXFX_BUFFERUPDATE* bufferUpdate, AXFX_STDREVERB* reverb);

/* ---- High-quality four-channel reverb --------------------------------- */

/* The standard reverb's ring, fields and operations alike. */
typedef AXFX_STDREVERB_DELAYLINE AXFX_REVHI_DELAYLINE;

/* Channel k (0 L, 1 R, 2 Ls, 3 Rs) owns entries 3k to 3k + 2 of the
 * twelve-entry arrays and entry k of the four-entry ones. */
typedef struct AXFX_REVHI_WORK_DPL2 {
    AXFX_REVHI_DELAYLINE AP[12];
    AXFX_REVHI_DELAYLINE C[12];
    f32  allPassCoeff;
    f32  combCoef[12];
    f32  lpLastout[4];
    f32  level;
    f32  damping;
    s32  preDelayTime;
    f32  crosstalk; /* reserved */
    f32* preDelayLine[4];
    f32* preDelayPtr[4];
} AXFX_REVHI_WORK_DPL2;

typedef struct AXFX_REVERBHI_DPL2 {
    AXFX_REVHI_WORK_DPL2 rv;
    u8  tempDisableFX;
    f32 coloration;
    f32 mix;
    f32 time;
    f32 damping;
    f32 preDelay;
} AXFX_REVERBHI_DPL2;

MV_STATIC_ASSERT(sizeof(AXFX_REVHI_DELAYLINE) == 20);
MV_STATIC_ASSERT(sizeof(AXFX_REVHI_WORK_DPL2) == 596);
MV_STATIC_ASSERT(offsetof(AXFX_REVHI_WORK_DPL2, allPassCoeff) == 480);
MV_STATIC_ASSERT(offsetof(AXFX_REVHI_WORK_DPL2, crosstalk) == 560);
MV_STATIC_ASSERT(offsetof(AXFX_REVHI_WORK_DPL2, preDelayPtr) == 580);
MV_STATIC_ASSERT(offsetof(AXFX_REVERBHI_DPL2, tempDisableFX) == 596);
MV_STATIC_ASSERT(offsetof(AXFX_REVERBHI_DPL2, coloration) == 600);
MV_STATIC_ASSERT(sizeof(AXFX_REVERBHI_DPL2) == 620);
MV_STATIC_ASSERT(sizeof(AXFX_BUFFERUPDATE_DPL2) == 16);

int  AXFXReverbHiInitDpl2(AXFX_REVERBHI_DPL2* reverb);
int  AXFXReverbHiShutdownDpl2(AXFX_REVERBHI_DPL2* reverb);
int  AXFXReverbHiSettingsDpl2(AXFX_REVERBHI_DPL2* reverb);
void AXFXReverbHiCallbackDpl2(AXFX_BUFFERUPDATE_DPL2* bufferUpdate, AXFX_REVERBHI_DPL2* reverb);

/* The mixer's mode query (the kit's audio library); the four-channel
 * reverb's checking build insists on the DPL2 mode. */
#ifndef AX_MODE_DPL2
#define AX_MODE_DPL2 2
#endif
u32 AXGetMode(void);

MV_EXTERN_C_END

#endif
