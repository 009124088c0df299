// Internal interface of nibblecraft, shared by its sources, its tests and
// its benchmark. Nothing here is exported from the shared library.
#ifndef NIBBLECRAFT_INTERNAL_H
#define NIBBLECRAFT_INTERNAL_H

#include <cstdint>

#include "nibblecraft/nibblecraft.h"

namespace nibblecraft {

constexpr uint32_t kFrameSamples = 14;
constexpr uint32_t kFrameBytes = 8;
constexpr uint32_t kChunkSamples = 14336;   // 1024 frames
constexpr int kMaxExponent = 12;

// Which frame search encodeFrames uses. Auto asks the processor (the MMX/SSE
// form when it has them). Scalar and Vector pick the form and let the
// processor pick the fastest exact implementation; the Portable ones force
// the plain C++ implementation of that form.
enum class FrameSearch { Auto, Scalar, Vector, ScalarPortable, VectorPortable };

// Writes info->a from the whole sound (pcm is not changed).
void designCoefficients(const int16_t* pcm, uint32_t n, WTADPCM* info);

// One frame. buf holds 2 history samples (older first) and the frame's 14
// input samples; the 14 are replaced by their reconstruction. pairs are the
// eight (a[i][0], a[i][1]). Returns the header byte written to out[0].
uint8_t encodeFrame(int16_t* buf, uint8_t* out, const int16_t (*pairs)[2]);
uint8_t encodeFrameSimd(int16_t* buf, uint8_t* out, const int16_t (*pairs)[2]);

// The two implementations behind them; vectorPeak selects the MMX/SSE
// form's peak rule. encodeFrameAvx2 needs hasAvx2().
uint8_t encodeFramePortable(int16_t* buf, uint8_t* out, const int16_t (*pairs)[2], bool vectorPeak);
uint8_t encodeFrameAvx2(int16_t* buf, uint8_t* out, const int16_t (*pairs)[2], bool vectorPeak);

bool hasMmxAndSse();
bool hasAvx2();

// The chunked frame driver; sets info->pred_scale from frame 0. When recon
// is given it receives the n reconstructed samples.
void encodeFrames(const int16_t* pcm, uint32_t n, uint8_t* adpcm, WTADPCM* info,
                  FrameSearch form, int16_t* recon = nullptr);

// encode with a chosen frame search (the export uses Auto).
void encodeWith(const int16_t* pcm, uint8_t* adpcm, WTADPCM* info, uint32_t n,
                FrameSearch form, int16_t* recon = nullptr);

// One decoded sample by the format's rule.
inline int16_t reconstruct(int32_t residual, int exponent, int32_t c0, int32_t c1, int32_t h1,
                           int32_t h2)
{
    // 2^e as a signed 16-bit value: e = 15 is -32768.
    int32_t scale = static_cast<int16_t>(static_cast<uint16_t>(1u << exponent));
    uint32_t sum = static_cast<uint32_t>(residual * scale) * 2048u + static_cast<uint32_t>(c0 * h1) +
                   static_cast<uint32_t>(c1 * h2) + 1024u;
    int32_t v = static_cast<int32_t>(sum) >> 11;
    return static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}

} // namespace nibblecraft

#endif
