// Size and nibble-address helpers, the decoder and the loop context.
//
// Sizes are unsigned 32-bit and wrap like the console's own arithmetic.
// The decoder reads only the bytes that hold the requested samples
// (getBytesForAdpcmSamples). A predictor index of 8-15 names no pair: the
// decoder uses pair (index & 7), so foreign data never reads past `a`.
#include "internal.h"

using namespace nibblecraft;

uint32_t getBytesForAdpcmBuffer(uint32_t n)
{
    return (n / 14) * 8 + (n % 14 ? 8 : 0);
}

uint32_t getBytesForAdpcmInfo(void)
{
    return sizeof(WTADPCM);
}

uint32_t getBytesForAdpcmSamples(uint32_t n)
{
    uint32_t r = n % 14;
    return (n / 14) * 8 + (r ? 1 + r / 2 + r % 2 : 0);
}

uint32_t getBytesForPcmBuffer(uint32_t n)
{
    return (n / 14) * 28 + (n % 14 ? 28 : 0);
}

uint32_t getBytesForPcmSamples(uint32_t n)
{
    return n * 2;
}

uint32_t getNibbleAddress(uint32_t s)
{
    return 16 * (s / 14) + s % 14 + 2;
}

uint32_t getNibblesForNSamples(uint32_t n)
{
    uint32_t r = n % 14;
    return 16 * (n / 14) + (r ? r + 2 : 0);
}

uint32_t getSampleForAdpcmNibble(uint32_t a)
{
    return 14 * (a / 16) + a % 16 - 2;
}

namespace {

// Decodes samples [0, count) into pcm (when not null); returns the history
// (h1 newer, h2 older) after them.
void decodeRun(const uint8_t* adpcm, const WTADPCM* info, uint32_t count, int16_t* pcm,
               int32_t& h1, int32_t& h2)
{
    h1 = h2 = 0;
    uint32_t done = 0;
    while (done < count) {
        const uint8_t* frame = adpcm + (done / 14) * 8;
        int index = (frame[0] >> 4) & 7;
        int exponent = frame[0] & 15;
        int32_t c0 = static_cast<int16_t>(info->a[index][0]);
        int32_t c1 = static_cast<int16_t>(info->a[index][1]);
        uint32_t inFrame = count - done < 14 ? count - done : 14;
        for (uint32_t k = 0; k < inFrame; ++k) {
            uint8_t byte = frame[1 + k / 2];
            int32_t nibble = (k & 1) ? (byte & 15) : (byte >> 4);
            int32_t residual = nibble >= 8 ? nibble - 16 : nibble;
            int16_t v = reconstruct(residual, exponent, c0, c1, h1, h2);
            if (pcm)
                pcm[done + k] = v;
            h2 = h1;
            h1 = v;
        }
        done += inFrame;
    }
}

} // namespace

int decode(const uint8_t* adpcm, int16_t* pcm, const WTADPCM* info, uint32_t samples)
{
    int32_t h1, h2;
    decodeRun(adpcm, info, samples, pcm, h1, h2);
    return samples ? pcm[samples - 1] : 0;
}

void getLoopContext(const uint8_t* adpcm, WTADPCM* info, uint32_t loopStart)
{
    int32_t h1, h2;
    decodeRun(adpcm, info, loopStart, nullptr, h1, h2);
    info->loop_pred_scale = adpcm[(loopStart / 14) * 8];
    info->loop_yn1 = static_cast<uint16_t>(h1);
    info->loop_yn2 = static_cast<uint16_t>(h2);
}
