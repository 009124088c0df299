// nibblecraft: DSP-ADPCM encoder and decoder for the console's audio DSP.
//
// Frame: 8 bytes for 14 samples. Byte 0 is the predictor/scale value
// (bits 7-4 predictor index, bits 3-0 scale exponent); bytes 1-7 hold the
// 14 four-bit two's-complement residuals, high nibble first. Every sample is
//   (r * 2^e * 2048 + a[i][0] * h1 + a[i][1] * h2 + 1024) >> 11, clamped,
// with h1 the newer and h2 the older history sample, history running on
// across frames. Nibble addresses count the two header nibbles of a frame.
//
// The library is stateless, prints nothing and reports no failures.
//
// Linking. The entries keep generic C names (encode, decode, ...), exported
// as they are from libnibblecraft.so. A program can link the library
// directly and call them by these names,
//     cc ... -I"$KIT/include" -L"$KIT/lib" -lnibblecraft -Wl,-rpath,"$KIT/lib"
// as long as nothing else in it has a function of the same name: its own
// encode, or one of a library found first, would take the calls without a
// word from the linker. The kit's QUADNIB, toneshift and bankloom bind by
// name instead: dlopen("libnibblecraft.so", RTLD_NOW | RTLD_LOCAL), then
// dlsym on that handle for each entry, which finds the library's own
// whatever else the program holds (nibblecraft_api.h binds all eleven into
// one record, in C++). The checking build has the same file name, in
// KIT/lib/checking.
#ifndef NIBBLECRAFT_NIBBLECRAFT_H
#define NIBBLECRAFT_NIBBLECRAFT_H

#include <stdint.h>

#ifdef __cplusplus
#define NIBBLECRAFT_EXTERN extern "C"
#else
#define NIBBLECRAFT_EXTERN
#endif
#define NIBBLECRAFT_API NIBBLECRAFT_EXTERN __attribute__((visibility("default")))

// DSP-ADPCM parameters of one sound, 46 bytes. Host order in memory, as
// the entries read and write it; every file that carries it (.dsp, the
// sound player's table, the wavetable file) stores the 23 16-bit fields in
// this order, each big-endian, so a program swaps each field when it writes
// or reads one. The first 40 bytes match the voice's ADPCM block, the last
// 6 its loop block.
typedef struct WTADPCM {
    uint16_t a[8][2];         // coefficient pairs, s5.11; a[i][0] weighs h1
    uint16_t gain;            // always 0
    uint16_t pred_scale;      // header byte of frame 0
    uint16_t yn1;             // history at the start: always 0
    uint16_t yn2;
    uint16_t loop_pred_scale; // header byte of the frame holding the loop start
    uint16_t loop_yn1;        // decoded sample loopStart - 1
    uint16_t loop_yn2;        // decoded sample loopStart - 2
} WTADPCM;

#ifdef __cplusplus
static_assert(sizeof(WTADPCM) == 46, "WTADPCM is a 46-byte file record");
#endif

// Decodes `samples` samples; returns the last one (0 for none). Only
// info->a is used. Predictor indices 8-15 use pair (index & 7).
NIBBLECRAFT_API int decode(const uint8_t* adpcm, int16_t* pcm, const WTADPCM* info, uint32_t samples);
// Designs the coefficients (info->a) for the sound and encodes it; adpcm
// must hold getBytesForAdpcmBuffer(samples) bytes: whole frames, the last
// one padded with zeros (a file stores getBytesForAdpcmSamples(samples) of
// them). Sets gain 0, pred_scale (frame 0's header byte), yn1 and yn2 0;
// leaves the loop fields alone (getLoopContext sets them for a looped
// sound; set them to 0 otherwise); pcm is not changed. Returns 0, always:
// it reports no failure (should its buffers not be allocated, adpcm is left
// unwritten).
NIBBLECRAFT_API int encode(const int16_t* pcm, uint8_t* adpcm, WTADPCM* info, uint32_t samples);
NIBBLECRAFT_API uint32_t getBytesForAdpcmBuffer(uint32_t samples);
NIBBLECRAFT_API uint32_t getBytesForAdpcmInfo(void);
NIBBLECRAFT_API uint32_t getBytesForAdpcmSamples(uint32_t samples);
NIBBLECRAFT_API uint32_t getBytesForPcmBuffer(uint32_t samples);
NIBBLECRAFT_API uint32_t getBytesForPcmSamples(uint32_t samples);
// Sets the three loop fields. The caller guarantees loopStart < the number
// of samples in adpcm: the data carries no length.
NIBBLECRAFT_API void getLoopContext(const uint8_t* adpcm, WTADPCM* info, uint32_t loopStart);
NIBBLECRAFT_API uint32_t getNibbleAddress(uint32_t sample);
NIBBLECRAFT_API uint32_t getNibblesForNSamples(uint32_t samples);
NIBBLECRAFT_API uint32_t getSampleForAdpcmNibble(uint32_t nibble);

#endif
