/* The synthesizer's two shared records and the entry points of its
 * wavetable lookup (synwt), MIDI channel control (synctrl) and envelopes
 * (synenv). The rest of the
 * synthesizer (synth creation, MIDI queueing, the per-frame voice service
 * and the voice core) lives elsewhere in the kit and shares these records,
 * so their layout is pinned below. Attenuations, pitches and times are
 * 16.16 fixed point. */
#ifndef MARVESK_SYN_SYN_H
#define MARVESK_SYN_SYN_H

#include <marvesk/ax/AX.h>
#include <marvesk/syn/wt.h>
#include <marvesk/types.h>

MV_EXTERN_C_BEGIN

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

/* The kit's attack attenuation for attack positions 0 to 98. */
extern s32 __SYNAttackAttnTable[];
/* synctrl: i / 128 for i in 0..127, six decimals, halves rounded up. */
extern f32 __SYNn128[128];

/* synwt: sets the voice's region, art, sample and adpcm from its synth,
 * channel and key; 1 when the key has a region, 0 (voice untouched) if not.
 * The bank's indices are trusted as they stand. */
int __SYNGetWavetableData(SYNVOICE* voice);

/* synctrl: the MIDI front end. The kit queues 3-byte events (status, data
 * 1, data 2) in the synth's input buffer; once per audio frame
 * __SYNRunInputBufferEvents plays at most 256 of them and empties the
 * queue. Channel 9 plays the percussive instruments. */
void __SYNRunInputBufferEvents(SYNSYNTH* synth);
void __SYNSetController(SYNSYNTH* synth, u8 midiChannel, u8 function, u8 value);
void __SYNResetController(SYNSYNTH* synth, u8 midiChannel);
/* As __SYNResetController, but volume, pan and expression keep their values. */
void __SYNResetController0(SYNSYNTH* synth, u8 midiChannel);
void __SYNResetAllControllers(SYNSYNTH* synth);
void __SYNClearAllNotes(SYNSYNTH* synth);
u8   SYNGetMidiController(SYNSYNTH* synth, u8 midiChannel, u8 function);

/* synenv */
s32  __SYNGetEnvelopeTime(s32 time, s32 scale, u32 index);
void __SYNSetupVolumeEnvelope(SYNVOICE* voice);
void __SYNSetupPitchEnvelope(SYNVOICE* voice);
void __SYNRunVolumeEnvelope(SYNVOICE* voice);
void __SYNRunPitchEnvelope(SYNVOICE* voice);

/* ---- The kit's voice core, as the channel control calls it ----------- */

/* One SYNVOICE per AX voice, by the AX voice's index. */
extern SYNVOICE* __SYNVoice;
/* Attenuation (16.16) for a volume controller value 0 to 127. */
extern s32 __SYNVolumeAttenuation[128];

/* The voice-drop callback handed to AXAcquireVoice: forgets the voice
 * wherever its synth refers to it. */
void __SYNClearVoiceReferences(void* axvpb);
/* Starts the release phase of a sounding voice at this AX priority. */
void __SYNSetVoiceToRelease(SYNVOICE* voice, u32 priority);
/* Voice set-up from the voice's records, channel and key; __SYNSetupPan
 * also sets the voice's pan. */
void __SYNSetupPitch(SYNVOICE* voice);
void __SYNSetupVolume(SYNVOICE* voice);
void __SYNSetupPan(SYNVOICE* voice);
void __SYNSetupLfo(SYNVOICE* voice);
void __SYNSetupSample(SYNVOICE* voice);
void __SYNSetupSrc(SYNVOICE* voice);
/* The mixer input and fader levels (dB) for the voice's channel. */
s32 __SYNGetVoiceInput(SYNVOICE* voice);
s32 __SYNGetVoiceFader(SYNVOICE* voice);

MV_EXTERN_C_END

#endif
