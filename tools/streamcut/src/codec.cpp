// Building blocks of the streaming track codec, shared by the encoder and the
// decoder. Reconstructed values (s1, s2, predictions) are kept at 64 times
// sample scale; shifts are arithmetic.
#include "codec.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

namespace streamcut {

const int kFilter[kFilterCount][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}};

int expandNibble(int nibble, int shift)
{
    // The nibble in the top 4 bits of a 16-bit word; shifts above 12 (only a
    // foreign track has them) simply shift further.
    int16_t word = int16_t(uint16_t((nibble & 15) << 12));
    return word >> shift;
}

int32_t predict(int filter, int32_t s1, int32_t s2)
{
    int64_t p = (int64_t(kFilter[filter][0]) * s1 + int64_t(kFilter[filter][1]) * s2 + 32) >> 6;
    return int32_t(std::clamp<int64_t>(p, -0x200000, 0x1FFFFF));
}

int32_t addResidual(int value, int32_t prediction) { return value * 64 + prediction; }

int toSample16(int32_t s) { return std::clamp(s >> 6, -32768, 32767); }

int filterResidual(int k0, int k1, int x, int x1, int x2)
{
    int r = ((x - (k0 * x1 + k1 * x2) / 64) * 9) / 8;
    return std::clamp(r, -32767, 32767);
}

uint16_t updatePeak(int residual, uint16_t peak) { return std::max<uint16_t>(peak, uint16_t(std::abs(residual))); }

uint8_t chooseFilterShift(uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3)
{
    const uint16_t peaks[kFilterCount] = {p0, p1, p2, p3};
    int best = 0;
    for (int k = 1; k < kFilterCount; ++k)
        if (peaks[k] < peaks[best]) best = k;
    uint16_t p = peaks[best];
    int shift = 0;
    while (shift < 12 && !(p & 0x4000)) {
        p = uint16_t(p << 1);
        ++shift;
    }
    return uint8_t(best << 4 | shift);
}

int quantize(int d, int shift)
{
    int v = shift == 12 ? d : ((d >> (11 - shift)) + 1) >> 1;
    return std::clamp(v, -8, 7);
}

int decodeSample(DecoderState& st, uint8_t header, int nibble)
{
    int32_t prediction = predict(header >> 4, st.s1, st.s2);
    int32_t s = addResidual(expandNibble(nibble, header & 15), prediction);
    st.s2 = st.s1;
    st.s1 = s;
    return toSample16(s);
}

int encodeSample(EncoderState& st, int x, int i)
{
    const uint8_t h = st.nextHeader;
    st.currentHeader = h;

    // Analyse the new sample against the input history (not the
    // reconstruction): delay[] below i already holds this block.
    int x1 = st.delay[(i + kSamplesPerFrame - 1) % kSamplesPerFrame];
    int x2 = st.delay[(i + kSamplesPerFrame - 2) % kSamplesPerFrame];
    for (int k = 0; k < kFilterCount; ++k)
        st.peak[k] = updatePeak(filterResidual(kFilter[k][0], kFilter[k][1], x, x1, x2), st.peak[k]);

    // Quantize the delayed sample exactly as the decoder will rebuild it.
    int y = st.delay[i];
    int32_t prediction = predict(h >> 4, st.s1, st.s2);
    int q = quantize(y - toSample16(prediction), h & 15);
    int32_t s = addResidual(expandNibble(q, h & 15), prediction);
    st.s2 = st.s1;
    st.s1 = s;

    st.delay[i] = int16_t(x);
    if (i == kSamplesPerFrame - 1) {
        st.nextHeader = chooseFilterShift(st.peak[0], st.peak[1], st.peak[2], st.peak[3]);
        std::fill(std::begin(st.peak), std::end(st.peak), uint16_t(0));
    }
    return q;
}

} // namespace streamcut
