/* The console kit's AX voice, as far as this system's audio modules touch
 * it, and the voice and mixer calls they make. The kit's AX library itself
 * is not part of this tree: the voice record below holds only the fields
 * the articulation library (low-pass block, sync mask) and the
 * synthesizer's channel control (voice index, run state) read or write. */
#ifndef MARVESK_AX_AX_H
#define MARVESK_AX_AX_H

#include <marvesk/types.h>

MV_EXTERN_C_BEGIN

/* Low-pass block of a voice's parameter block. */
typedef struct _AXPBLPF {
    u16 on;
    u16 yn1;
    u16 a0;
    u16 b0;
} AXPBLPF;

/* The parameter block the DSP reads for a voice. */
typedef struct _AXPB {
    u16     state;   /* AX_PB_STATE_* */
    u16     pad;
    AXPBLPF lpf;
} AXPB;

/* A voice. `index` numbers it in the kit's voice pool (the synthesizer
 * keeps one SYNVOICE per AX voice, by this index); `sync` tells the DSP
 * which parts of the parameter block the processor changed this frame. */
typedef struct _AXVPB {
    u32  index;
    u32  sync;
    AXPB pb;
} AXVPB;

/* pb.state */
#define AX_PB_STATE_STOP 0
#define AX_PB_STATE_RUN  1

/* sync bits */
#define AX_SYNC_USER_STATE     0x00000004u /* pb.state */
#define AX_SYNC_USER_LPF       0x00200000u /* the whole low-pass block */
#define AX_SYNC_USER_LPF_COEF  0x00400000u /* its coefficients */

/* Called by the kit when it takes a voice back from its owner (a voice of
 * higher priority needed it); the argument is the voice. */
typedef void (*AXVoiceCallback)(void* voice);

/* ---- Console kit calls ------------------------------------------------ */

/* A free voice at this priority (or one taken from a lower-priority owner,
 * whose callback runs first), or null when there is none. */
AXVPB* AXAcquireVoice(u32 priority, AXVoiceCallback callback, u32 userContext);
void   AXFreeVoice(AXVPB* voice);
void   AXSetVoicePriority(AXVPB* voice, u32 priority);

void AXSetVoiceItdOn(AXVPB* voice);
void AXSetVoiceSrcType(AXVPB* voice, u32 type);
void AXSetVoiceSrcRatio(AXVPB* voice, f32 ratio);
void AXSetVoiceItdTarget(AXVPB* voice, u16 itdL, u16 itdR);

/* The kit's mixer: one channel per voice. */
void MIXInitChannel(AXVPB* voice, u32 mode, int input, int auxA, int auxB, int pan, int span, int fader);
void MIXReleaseChannel(AXVPB* voice);
void MIXSetInput(AXVPB* voice, int dB);
void MIXSetAuxA(AXVPB* voice, int dB);
void MIXSetAuxB(AXVPB* voice, int dB);
void MIXSetPan(AXVPB* voice, int pan);
void MIXSetSPan(AXVPB* voice, int span);

MV_EXTERN_C_END

#endif
