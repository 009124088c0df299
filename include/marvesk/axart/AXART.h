/* The articulation library: chains of articulators applied to AX voices
 * once per audio frame.
 *
 * Every record here is the application's memory; the library only links
 * and reads it. The list of sounds and the chains are changed by the
 * application with interrupts disabled (the add, remove and quit calls do
 * that themselves) and walked by the audio callback at interrupt level.
 * Attenuations, pitch offsets and modulation depths are 16.16 fixed point
 * (cents for pitch, dB for attenuation). */
#ifndef MARVESK_AXART_AXART_H
#define MARVESK_AXART_AXART_H

#include <marvesk/ax/AX.h>
#include <marvesk/types.h>

MV_EXTERN_C_BEGIN

/* ---- Articulators ----------------------------------------------------- */

typedef enum {
    AXART_TYPE_3D = 1,
    AXART_TYPE_PANNING,
    AXART_TYPE_ITD,
    AXART_TYPE_SRCTYPE,
    AXART_TYPE_PITCH,
    AXART_TYPE_PITCH_ENV,
    AXART_TYPE_PITCH_MOD,
    AXART_TYPE_VOLUME,
    AXART_TYPE_AUXA_VOLUME,
    AXART_TYPE_AUXB_VOLUME,
    AXART_TYPE_VOLUME_ENV,
    AXART_TYPE_AUXA_VOLUME_ENV,
    AXART_TYPE_AUXB_VOLUME_ENV,
    AXART_TYPE_VOLUME_MOD,
    AXART_TYPE_AUXA_VOLUME_MOD,
    AXART_TYPE_AUXB_VOLUME_MOD,
    AXART_TYPE_LPF
} ArtType;

/* The first member (`art`) of every articulator. */
typedef struct ArtHeader {
    struct ArtHeader* next;
    u32               type;
} ArtHeader;

typedef struct ArtSound {
    struct ArtSound* next;
    struct ArtSound* prev;
    AXVPB*           axvpb;
    f32              sampleRate;
    ArtHeader*       articulators;
} ArtSound;

/* Low-frequency oscillator stepped once per frame by AXARTLfo. */
typedef struct ArtLfo {
    f32* samples;
    u32  length;
    f32  delta;
    u32  sampleIndex;
    f32  counter;
    f32  sample1;
    f32  sample;
    f32  output;
} ArtLfo;

/* 3D placement: the first five fields are the input of AXART3DSound, the
 * rest its results. */
typedef struct Art3D {
    ArtHeader art;
    f32 hAngle;
    f32 vAngle;
    f32 dist;
    f32 closingSpeed;
    u32 update;
    u8  pan;
    u8  span;
    u8  src;
    u16 itdL;
    u16 itdR;
    f32 pitch;
    s32 attenuation;
} Art3D;

typedef struct ArtPanning   { ArtHeader art; u8 pan; u8 span; } ArtPanning;
typedef struct ArtItd       { ArtHeader art; u16 itdL; u16 itdR; } ArtItd;
typedef struct ArtSrcType   { ArtHeader art; u8 src; } ArtSrcType;
typedef struct ArtPitch     { ArtHeader art; s32 cents; } ArtPitch;
typedef struct ArtPitchEnv  { ArtHeader art; s32 delta; s32 target; s32 cents; } ArtPitchEnv;
typedef struct ArtPitchMod  { ArtHeader art; ArtLfo lfo; s32 depth; } ArtPitchMod;
typedef struct ArtVolume    { ArtHeader art; s32 attenuation; } ArtVolume;
typedef struct ArtAuxAVolume { ArtHeader art; s32 attenuation; } ArtAuxAVolume;
typedef struct ArtAuxBVolume { ArtHeader art; s32 attenuation; } ArtAuxBVolume;
typedef struct ArtVolumeEnv { ArtHeader art; s32 delta; s32 target; s32 attenuation; } ArtVolumeEnv;
typedef struct ArtAuxAVolumeEnv { ArtHeader art; s32 delta; s32 target; s32 attenuation; } ArtAuxAVolumeEnv;
typedef struct ArtAuxBVolumeEnv { ArtHeader art; s32 delta; s32 target; s32 attenuation; } ArtAuxBVolumeEnv;
typedef struct ArtVolumeMod { ArtHeader art; ArtLfo lfo; s32 depth; } ArtVolumeMod;
typedef struct ArtAuxAVolumeMod { ArtHeader art; ArtLfo lfo; s32 depth; } ArtAuxAVolumeMod;
typedef struct ArtAuxBVolumeMod { ArtHeader art; ArtLfo lfo; s32 depth; } ArtAuxBVolumeMod;
/* frequency: roll-off index 0 to 23; set update to apply a change. */
typedef struct ArtLpf       { ArtHeader art; u32 initLPF; u32 frequency; u32 update; } ArtLpf;

MV_STATIC_ASSERT(sizeof(ArtHeader) == 8);
MV_STATIC_ASSERT(sizeof(ArtSound) == 20);
MV_STATIC_ASSERT(sizeof(ArtLfo) == 32);
MV_STATIC_ASSERT(sizeof(Art3D) == 44);
MV_STATIC_ASSERT(sizeof(ArtPanning) == 12);
MV_STATIC_ASSERT(sizeof(ArtItd) == 12);
MV_STATIC_ASSERT(sizeof(ArtSrcType) == 12);
MV_STATIC_ASSERT(sizeof(ArtPitch) == 12);
MV_STATIC_ASSERT(sizeof(ArtPitchEnv) == 20);
MV_STATIC_ASSERT(sizeof(ArtPitchMod) == 44);
MV_STATIC_ASSERT(sizeof(ArtVolume) == 12);
MV_STATIC_ASSERT(sizeof(ArtVolumeEnv) == 20);
MV_STATIC_ASSERT(sizeof(ArtVolumeMod) == 44);
MV_STATIC_ASSERT(sizeof(ArtLpf) == 20);

/* ---- The library ------------------------------------------------------ */

extern ArtSound* __AXARTSoundList;

void AXARTInit(void);
void AXARTQuit(void);
void AXARTServiceSounds(void);
void AXARTInitSound(ArtSound* sound, AXVPB* axvpb, u32 sampleRate);
void AXARTAddSound(ArtSound* sound);
void AXARTRemoveSound(ArtSound* sound);
void AXARTAddArticulator(ArtSound* sound, ArtHeader* articulator);
void AXARTServiceSound(ArtSound* sound);

void AXARTInitLfo(ArtLfo* lfo, f32* samples, u32 length, f32 delta);
void AXARTInitArt3D(Art3D* articulator);
void AXARTInitArtPanning(ArtPanning* articulator);
void AXARTInitArtItd(ArtItd* articulator);
void AXARTInitArtSrctype(ArtSrcType* articulator);
void AXARTInitArtPitch(ArtPitch* articulator);
void AXARTInitArtPitchEnv(ArtPitchEnv* articulator);
void AXARTInitArtPitchMod(ArtPitchMod* articulator);
void AXARTInitArtVolume(ArtVolume* articulator);
void AXARTInitArtAuxAVolume(ArtAuxAVolume* articulator);
void AXARTInitArtAuxBVolume(ArtAuxBVolume* articulator);
void AXARTInitArtVolumeEnv(ArtVolumeEnv* articulator);
void AXARTInitArtAuxAVolumeEnv(ArtAuxAVolumeEnv* articulator);
void AXARTInitArtAuxBVolumeEnv(ArtAuxBVolumeEnv* articulator);
void AXARTInitArtVolumeMod(ArtVolumeMod* articulator);
void AXARTInitArtAuxAVolumeMod(ArtAuxAVolumeMod* articulator);
void AXARTInitArtAuxBVolumeMod(ArtAuxBVolumeMod* articulator);
void AXARTInitArtLpf(ArtLpf* articulator);

/* Pitch ratio 2^(cents/1200), for -12700 to 14399 whole cents; other
 * arguments are clamped to that range. */
f32  AXARTCents(s32 cents);
void AXARTLpf(ArtLpf* articulator, AXVPB* voice);
/* One envelope step (both envelopes share the record layout). */
void AXARTPitchEnv(ArtPitchEnv* articulator);
void AXARTVolumeEnv(ArtVolumeEnv* articulator);

/* Pitch tables and low-pass coefficients (a0, b0) by roll-off index. */
extern const f32 __AXLFOCentsTable[100];
extern const f32 __AXLFOOctavesTableUp[12];
extern const f32 __AXLFOSemitonesTableUp[12];
extern const f32 __AXLFOSemitonesTableDown[128];
extern const u16 __coefs[24][2];

/* ---- Console kit calls this library makes ----------------------------- */

/* 3D model and LFO step of the console kit. */
extern f32 AXARTSine[64];
void AXART3DSound(Art3D* articulator);
void AXARTLfo(ArtLfo* lfo);
void AXARTSet3DDistanceScale(f32 scale);
void AXARTSet3DDopplerScale(f32 scale);

/* The AX voice and mixer calls: marvesk/ax/AX.h. */

MV_EXTERN_C_END

#endif
