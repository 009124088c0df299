// tonecask: reads WAV and AIFF files into one sound-info record and host-
// order samples, and writes them back. Loaded by the sound tools by file
// name; the four exports are bound by name. Stateless; prints nothing.
#ifndef TONECASK_TONECASK_H
#define TONECASK_TONECASK_H

#include <stdint.h>

#ifdef __cplusplus
#define TONECASK_EXTERN extern "C"
#else
#define TONECASK_EXTERN
#endif
#define TONECASK_API TONECASK_EXTERN __attribute__((visibility("default")))

typedef struct SoundInfo {
    int32_t channels;       // per frame
    int32_t bitsPerSample;  // 8 and 16 carry samples; other widths are only reported
    int32_t sampleRate;     // Hz
    int32_t samples;        // frames
    int32_t loopStart;      // first frame of the loop
    int32_t loopEnd;        // frame after the loop; 0 and 0: not looped
    int32_t bufferLength;   // bytes of samples (0 for widths other than 8 and 16)
} SoundInfo;

#ifdef __cplusplus
static_assert(sizeof(SoundInfo) == 28, "SoundInfo is seven 32-bit fields");
#endif

// Results of every export.
enum {
    TONECASK_OK = 0,
    TONECASK_NOT_SUPPORTED = 1,  // unknown format, or a header walk that failed
    TONECASK_CANNOT_OPEN = 2,    // cannot open (readers), create or write (writers)
};

// Samples in memory: interleaved frames; 16-bit signed host order; 8-bit
// signed (-128..127) in both directions.
TONECASK_API int getSoundInfo(const char* path, SoundInfo* info);
// Also reads bufferLength bytes of samples; the caller sized `samples` from
// an earlier getSoundInfo. Data the file lacks reads as zero.
TONECASK_API int getSoundSamples(const char* path, SoundInfo* info, void* samples);
// The frames the file's header announces: a WAV data chunk's size in whole
// frames, an AIFF COMM chunk's count. The `samples` of getSoundInfo are the
// frames the file holds, fewer when it was cut short. Results as
// getSoundInfo; `announced` is set only on success.
TONECASK_API int getSoundAnnouncedSamples(const char* path, uint32_t* announced);
// Byte-swaps 16-bit samples in the caller's buffer in place (they are
// big-endian afterwards). Widths other than 8 and 16: result 1, no file.
TONECASK_API int writeAiffFile(const char* path, const SoundInfo* info, void* samples);
TONECASK_API int writeWaveFile(const char* path, const SoundInfo* info, void* samples);

#endif
