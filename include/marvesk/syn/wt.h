/* The wavetable records of a loaded bank, as the synthesizer reads them in
 * main memory. The bank's ".wt" file is big-endian and the console is too,
 * so a loaded file image is used in place: the synthesizer's table pointers
 * point straight into it (image + the header's offsets). The sizes below
 * are the file's record sizes; tables follow each other unpadded, which is
 * why WTADPCM (46 bytes) and the 2-byte aligned records must keep them. */
#ifndef MARVESK_SYN_WT_H
#define MARVESK_SYN_WT_H

#include <marvesk/types.h>

MV_EXTERN_C_BEGIN

/* No region covers the key. */
#define WT_NO_REGION 0xFFFF

/* WTSAMPLE.format */
#define WT_FORMAT_ADPCM 0
#define WT_FORMAT_PCM16 1
#define WT_FORMAT_PCM8  2

/* File header: six offsets from the start of the file, in the order of the
 * synthesizer's table pointers. */
typedef struct WavetableHeader {
    u32 percussiveInstOffset;
    u32 melodicInstOffset;
    u32 regionOffset;
    u32 artOffset;
    u32 sampleOffset;
    u32 adpcmOffset;
} WavetableHeader;

typedef struct WTINST {
    u16 keyRegion[128];   /* region index per key, WT_NO_REGION if none */
} WTINST;

typedef struct WTREGION {
    u8  unityNote;
    u8  keyGroup;
    s16 fineTune;
    s32 attn;
    u32 loopStart;
    u32 loopLength;
    u32 articulationIndex;
    u32 sampleIndex;
} WTREGION;

typedef struct WTART {
    s32 lfoFreq;
    s32 lfoDelay;
    s32 lfoAtten;
    s32 lfoPitch;
    s32 lfoMod2Atten;
    s32 lfoMod2Pitch;
    s32 eg1Attack;
    s32 eg1Decay;
    s32 eg1Sustain;
    s32 eg1Release;
    s32 eg1Vel2Attack;
    s32 eg1Key2Decay;
    s32 eg2Attack;
    s32 eg2Decay;
    s32 eg2Sustain;
    s32 eg2Release;
    s32 eg2Vel2Attack;
    s32 eg2Key2Decay;
    s32 eg2Pitch;
    s32 pan;
} WTART;

typedef struct WTSAMPLE {
    u16 format;
    u16 sampleRate;
    u32 offset;       /* nibble, 16-bit word or byte address by format */
    u32 length;       /* samples */
    u16 adpcmIndex;   /* DSP-ADPCM only, 0 otherwise */
    u16 pad;
} WTSAMPLE;

/* The first 40 bytes are laid out as the voice's ADPCM parameters, the last
 * 6 as its loop parameters, so they are copied into a voice unchanged. */
typedef struct WTADPCM {
    u16 a[8][2];
    u16 gain;
    u16 pred_scale;
    u16 yn1;
    u16 yn2;
    u16 loop_pred_scale;
    u16 loop_yn1;
    u16 loop_yn2;
} WTADPCM;

MV_STATIC_ASSERT(sizeof(WavetableHeader) == 24);
MV_STATIC_ASSERT(sizeof(WTINST) == 256);
MV_STATIC_ASSERT(sizeof(WTREGION) == 24);
MV_STATIC_ASSERT(sizeof(WTART) == 80);
MV_STATIC_ASSERT(sizeof(WTSAMPLE) == 16);
MV_STATIC_ASSERT(sizeof(WTADPCM) == 46);
MV_STATIC_ASSERT(offsetof(WTREGION, articulationIndex) == 16);
MV_STATIC_ASSERT(offsetof(WTART, eg1Attack) == 24);
MV_STATIC_ASSERT(offsetof(WTART, eg2Pitch) == 72);
MV_STATIC_ASSERT(offsetof(WTSAMPLE, adpcmIndex) == 12);
MV_STATIC_ASSERT(offsetof(WTADPCM, gain) == 32);
MV_STATIC_ASSERT(offsetof(WTADPCM, loop_pred_scale) == 40);

MV_EXTERN_C_END

#endif
