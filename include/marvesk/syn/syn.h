/* The synthesizer's two shared records and the entry points of its
 * wavetable lookup (synwt) and envelopes (synenv). The rest of the
 * synthesizer (synth creation, MIDI queueing, the per-frame voice service
 * and the voice core) lives elsewhere in the kit and shares these records,
 * so their layout is pinned below. Attenuations, pitches and times are
 * 16.16 fixed point. */
#ifndef MARVESK_SYN_SYN_H
#define MARVESK_SYN_SYN_H

#include <marvesk/syn/wt.h>
#include <marvesk/types.h>

MV_EXTERN_C_BEGIN

struct _AXVPB;
struct SYNVOICE;

typedef struct SYNSYNTH {
    struct SYNSYNTH* next;
    WTINST*   percussiveInst;
    WTINST*   melodicInst;
    WTREGION* region;
    WTART*    art;
    WTSAMPLE* sample;
    WTADPCM*  adpcm;
    u32 aramBaseWord;
    u32 aramBaseByte;
    u32 aramBaseNibble;
    u32 zeroBaseWord;
    u32 zeroBaseByte;
    u32 zeroBaseNibble;
    u32 priorityVoiceAlloc;
    u32 priorityNoteOn;
    u32 priorityNoteRelease;
    WTINST* inst[16];
    s32 masterVolume;
    u8  controller[16][128];
    u8  rpn[16];
    s16 dataEntry[16];
    s32 pwMaxCents[16];
    s32 pwCents[16];
    s32 volAttn[16];
    s32 expAttn[16];
    s32 auxAAttn[16];
    s32 auxBAttn[16];
    u8  input[256][3];
    u8* inputPosition;
    u32 inputCounter;
    u32 notes;
    struct SYNVOICE* keyGroup[16][16];
    struct SYNVOICE* voice[16][128];
} SYNSYNTH;

/* Envelope phases (veState, peState). */
#define SYN_ENV_ATTACK   0
#define SYN_ENV_DECAY    1
#define SYN_ENV_SUSTAIN  2
#define SYN_ENV_RELEASE  3
#define SYN_ENV_FINISHED 4

typedef struct SYNVOICE {
    struct SYNVOICE* next;
    struct _AXVPB*   axvpb;
    SYNSYNTH*        synth;   /* null while the voice is free */
    u8  midiChannel;
    u8  keyNum;
    u8  keyVel;
    u8  pan;
    u8  keyGroup;
    WTREGION* region;
    WTART*    art;
    WTSAMPLE* sample;
    WTADPCM*  adpcm;
    u32 hold;
    u32 type;
    f32 srcRatio;
    s32 cents;
    s32 attn;
    s32 lfoState;
    s32 lfoAttn;
    s32 lfoCents;
    s32 lfoFreq;
    s32 lfoDelay;
    s32 lfoAttn_;
    s32 lfoCents_;
    s32 lfoModAttn;
    s32 lfoModCents;
    u32 veState;
    s32 veAttn;
    s32 veAttack;
    s32 veAttackDelta;
    s32 veDecay;
    s32 veSustain;
    s32 veRelease;
    u32 peState;
    s32 peCents;
    s32 peAttack;
    s32 peDecay;
    s32 peSustain;
    s32 peRelease;
    s32 pePitch;
} SYNVOICE;

MV_STATIC_ASSERT(offsetof(SYNSYNTH, aramBaseWord) == 28);
MV_STATIC_ASSERT(offsetof(SYNSYNTH, inst) == 64);
MV_STATIC_ASSERT(offsetof(SYNSYNTH, controller) == 132);
MV_STATIC_ASSERT(offsetof(SYNSYNTH, pwMaxCents) == 2228);
MV_STATIC_ASSERT(offsetof(SYNSYNTH, input) == 2612);
MV_STATIC_ASSERT(offsetof(SYNSYNTH, keyGroup) == 3392);
MV_STATIC_ASSERT(offsetof(SYNSYNTH, voice) == 4416);
MV_STATIC_ASSERT(sizeof(SYNSYNTH) == 12608);
MV_STATIC_ASSERT(offsetof(SYNVOICE, region) == 20);
MV_STATIC_ASSERT(offsetof(SYNVOICE, srcRatio) == 44);
MV_STATIC_ASSERT(offsetof(SYNVOICE, veState) == 92);
MV_STATIC_ASSERT(offsetof(SYNVOICE, peState) == 120);
MV_STATIC_ASSERT(sizeof(SYNVOICE) == 148);

/* Attenuation 0 (full level) down to -960.0; below -720.0 a voice ends. */
#define SYN_ATTN_MIN  ((s32)-62914560)
#define SYN_ATTN_OFF  ((s32)-47185920)
/* A time of 0x80000000 in an articulation means "no such segment". */
#define SYN_TIME_NONE ((s32)0x80000000)

/* Kit tables: attack attenuation for attack positions 0 to 98, and
 * i / 128 for i in 0..127 (the channel-control module's table). */
extern s32 __SYNAttackAttnTable[];
extern f32 __SYNn128[128];

/* synwt: sets the voice's region, art, sample and adpcm from its synth,
 * channel and key; 1 when the key has a region, 0 (voice untouched) if not.
 * The bank's indices are trusted as they stand. */
int __SYNGetWavetableData(SYNVOICE* voice);

/* synenv */
s32  __SYNGetEnvelopeTime(s32 time, s32 scale, u32 index);
void __SYNSetupVolumeEnvelope(SYNVOICE* voice);
void __SYNSetupPitchEnvelope(SYNVOICE* voice);
void __SYNRunVolumeEnvelope(SYNVOICE* voice);
void __SYNRunPitchEnvelope(SYNVOICE* voice);

MV_EXTERN_C_END

#endif
