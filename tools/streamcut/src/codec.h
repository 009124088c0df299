// The streaming track's ADPCM codec: 4-bit nibbles with one of four fixed
// second-order predictors (the CD-ROM XA pairs) and a per-frame shift, one
// header byte (predictor << 4 | shift) per channel and frame.
//
// The encoder runs one 28-sample block behind its input: a block's header is
// chosen once all of its samples have been analysed, so each block is
// quantized while the next one is being analysed.
#ifndef STREAMCUT_CODEC_H
#define STREAMCUT_CODEC_H

#include <cstdint>

namespace streamcut {

constexpr int kSamplesPerFrame = 28;
constexpr int kFrameBytes = 32;
constexpr int kBlockBytes = kSamplesPerFrame * 4; // 28 stereo 16-bit pairs
constexpr int kFilterCount = 4;

// (K0, K1) of each predictor, applied to the previous and the one before,
// divided by 64.
extern const int kFilter[kFilterCount][2];

int expandNibble(int nibble, int shift);
int32_t predict(int filter, int32_t s1, int32_t s2);
int32_t addResidual(int value, int32_t prediction);
int toSample16(int32_t s);
int filterResidual(int k0, int k1, int x, int x1, int x2);
uint16_t updatePeak(int residual, uint16_t peak);
uint8_t chooseFilterShift(uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3);
int quantize(int d, int shift);

// True when a header byte names a predictor this codec has.
inline bool validHeader(uint8_t header) { return (header >> 4) < kFilterCount; }

struct DecoderState {
    int32_t s1 = 0, s2 = 0;
};

// Decodes one nibble with a (valid) header; returns the 16-bit sample.
int decodeSample(DecoderState& st, uint8_t header, int nibble);

struct EncoderState {
    int32_t s1 = 0, s2 = 0;            // reconstruction, as the decoder has it
    int16_t delay[kSamplesPerFrame] = {}; // input; below the current index, this block's
    uint16_t peak[kFilterCount] = {};
    uint8_t nextHeader = 0;            // header for the delayed block
    uint8_t currentHeader = 0;         // header of the nibbles just returned
};

// Feeds input sample x at index i (0..27) of its block; returns the nibble
// (-8..7) for the previous block's sample i, coded with currentHeader.
int encodeSample(EncoderState& st, int x, int i);

} // namespace streamcut

#endif
