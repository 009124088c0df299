// DSP-ADPCM encoder: closed-loop frame search over the sound's eight
// coefficient pairs, and the chunked driver around it.
//
// For every frame each pair is tried: the open-loop residual peak gives a
// start exponent, then the frame is quantised exactly as the decoder will
// rebuild it, raising the exponent while residuals clip by more than one
// step. The pair with the least squared error wins (the lowest index on a
// tie) and its reconstruction becomes the next frame's history.
//
// Two forms of the search exist: the scalar one and the MMX/SSE one. They
// differ in one point only: which of two peak residuals of equal magnitude
// and opposite sign counts (scalar: the earlier; vector: the positive). The vector form is taken whenever the
// processor has MMX and SSE, which every x86-64 processor has. Both are
// written here in portable integer code: the result is defined by the
// arithmetic, not by the instructions, and the byte output of each form is
// what matters.
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "internal.h"

namespace nibblecraft {
namespace {

inline int32_t clamp16(int32_t v)
{
    return v < -32768 ? -32768 : (v > 32767 ? 32767 : v);
}

// Division by 2048 truncating towards zero.
inline int32_t div2048(int32_t v)
{
    return (v + ((v >> 31) & 2047)) >> 11;
}

struct PairResult {
    int64_t err;
    int exponent;
    int8_t q[14];
    int16_t y[14];
};

// One closed-loop pass with exponent e; returns the largest clip overflow.
inline int32_t quantisePass(const int16_t* x, int32_t h0, int32_t h1, int32_t c0, int32_t c1, int e,
                            PairResult& out)
{
    // q = A / 2^e to the nearest integer, halves towards zero.
    const int32_t bias = e ? (1 << (e - 1)) - 1 : 0;
    const uint32_t step = (1u << e) * 2048u;
    int32_t y1 = h1, y2 = h0;
    int32_t overflow = 0;
    int64_t err = 0;
    for (int n = 0; n < 14; ++n) {
        int32_t p = static_cast<int32_t>(static_cast<uint32_t>(c0 * y1) + static_cast<uint32_t>(c1 * y2));
        int32_t xn = x[n];
        int32_t a = div2048(static_cast<int32_t>(static_cast<uint32_t>(xn) * 2048u - static_cast<uint32_t>(p)));
        // Halves towards zero: the magnitude is rounded, then the sign put back.
        int32_t magnitude = ((a < 0 ? -a : a) + bias) >> e;
        int32_t q = a < 0 ? -magnitude : magnitude;
        int32_t over = q - 7 > -8 - q ? q - 7 : -8 - q;
        overflow = overflow > over ? overflow : over;
        q = q < -8 ? -8 : (q > 7 ? 7 : q);
        int32_t y = clamp16(static_cast<int32_t>(static_cast<uint32_t>(q) * step + static_cast<uint32_t>(p) + 1024u) >> 11);
        int32_t d = xn - y;
        err += static_cast<int64_t>(d) * d;
        out.q[n] = static_cast<int8_t>(q);
        out.y[n] = static_cast<int16_t>(y);
        y2 = y1;
        y1 = y;
    }
    out.err = err;
    out.exponent = e;
    return overflow;
}

template <bool Vector>
uint8_t searchFrame(int16_t* buf, uint8_t* out, const int16_t (*pairs)[2])
{
    const int32_t h0 = buf[0], h1 = buf[1];
    const int16_t* x = buf + 2;
    PairResult results[2];
    int bestSlot = 0;
    int bestPair = 0;
    int64_t bestErr = INT64_MAX;  // any real error (< 2^36) beats it, as 1e30 does
    for (int i = 0; i < 8; ++i) {
        const int32_t c0 = pairs[i][0], c1 = pairs[i][1];

        // Open-loop residuals on the input and their peak.
        int32_t peak = 0;
        int32_t hi = 0, lo = 0;
        int32_t xm1 = h1, xm2 = h0;
        for (int n = 0; n < 14; ++n) {
            int32_t p = static_cast<int32_t>(static_cast<uint32_t>(c0 * xm1) + static_cast<uint32_t>(c1 * xm2));
            int32_t d = clamp16(x[n] - p / 2048);
            if (Vector) {
                hi = d > hi ? d : hi;
                lo = d < lo ? d : lo;
            } else if ((d < 0 ? -d : d) > (peak < 0 ? -peak : peak)) {
                peak = d;
            }
            xm2 = xm1;
            xm1 = x[n];
        }
        if (Vector)
            peak = -lo > hi ? lo : hi;

        int count = 0;
        while ((peak < -8 || peak > 7) && count < 13) {
            peak /= 2;
            ++count;
        }
        int e = count > 0 ? count - 1 : 0;

        PairResult& trial = results[bestSlot ^ 1];
        for (;;) {
            int32_t overflow = quantisePass(x, h0, h1, c0, c1, e, trial);
            // A pass at the top exponent always ends the pair. Designed
            // pairs end there anyway; an unstable pair whose overflow stays
            // above 248 would otherwise bounce between 11 and 12 forever.
            if (e >= kMaxExponent)
                break;
            for (int32_t v = overflow + 8; v > 256; v >>= 1)
                e = e + 1 < 11 ? e + 1 : 11;
            if (overflow > 1) {
                ++e;
                continue;
            }
            break;
        }
        if (trial.err < bestErr) {
            bestErr = trial.err;
            bestPair = i;
            bestSlot ^= 1;
        }
    }
    const PairResult& best = results[bestSlot];
    uint8_t header = static_cast<uint8_t>((best.exponent & 15) | (bestPair << 4));
    out[0] = header;
    for (int k = 0; k < 7; ++k)
        out[1 + k] = static_cast<uint8_t>(((best.q[2 * k] & 15) << 4) | (best.q[2 * k + 1] & 15));
    std::memcpy(buf + 2, best.y, sizeof best.y);
    return header;
}

} // namespace

uint8_t encodeFramePortable(int16_t* buf, uint8_t* out, const int16_t (*pairs)[2], bool vectorPeak)
{
    return vectorPeak ? searchFrame<true>(buf, out, pairs) : searchFrame<false>(buf, out, pairs);
}

uint8_t encodeFrame(int16_t* buf, uint8_t* out, const int16_t (*pairs)[2])
{
    return hasAvx2() ? encodeFrameAvx2(buf, out, pairs, false) : searchFrame<false>(buf, out, pairs);
}

uint8_t encodeFrameSimd(int16_t* buf, uint8_t* out, const int16_t (*pairs)[2])
{
    return hasAvx2() ? encodeFrameAvx2(buf, out, pairs, true) : searchFrame<true>(buf, out, pairs);
}

bool hasMmxAndSse()
{
#if defined(__x86_64__) || defined(__i386__)
    // __get_cpuid_max checks that CPUID exists (the ID flag can be toggled)
    // and returns the highest standard function.
    unsigned eax, ebx, ecx, edx;
    if (__get_cpuid_max(0, nullptr) < 1)
        return false;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return false;
    return (edx & (1u << 23)) && (edx & (1u << 25));
#else
    return false;
#endif
}

void encodeFrames(const int16_t* pcm, uint32_t n, uint8_t* adpcm, WTADPCM* info, FrameSearch form,
                  int16_t* recon)
{
    if (form == FrameSearch::Auto)
        form = hasMmxAndSse() ? FrameSearch::Vector : FrameSearch::Scalar;
    bool vectorPeak = form == FrameSearch::Vector || form == FrameSearch::VectorPortable;
    bool wide = (form == FrameSearch::Scalar || form == FrameSearch::Vector) && hasAvx2();
    auto search = [&](int16_t* b, uint8_t* o, const int16_t(*p)[2]) {
        return wide ? encodeFrameAvx2(b, o, p, vectorPeak) : encodeFramePortable(b, o, p, vectorPeak);
    };

    int16_t pairs[8][2];
    for (int i = 0; i < 8; ++i) {
        pairs[i][0] = static_cast<int16_t>(info->a[i][0]);
        pairs[i][1] = static_cast<int16_t>(info->a[i][1]);
    }

    // Two history slots, one chunk, and room for the zero padding of a
    // partial last frame.
    std::vector<int16_t> buf(2 + kChunkSamples + 2);
    std::vector<uint8_t> frames(8200);
    uint32_t done = 0;
    while (done < n) {
        uint32_t count = n - done > kChunkSamples ? kChunkSamples : n - done;
        // History: the last two samples of the previous chunk, by now its
        // reconstruction (zero before the first chunk).
        buf[0] = done ? buf[kChunkSamples] : 0;
        buf[1] = done ? buf[kChunkSamples + 1] : 0;
        std::memcpy(buf.data() + 2, pcm + done, count * sizeof(int16_t));
        uint32_t nframes = (count + 13) / 14;
        std::fill(buf.begin() + 2 + count, buf.begin() + 2 + nframes * 14, int16_t(0));
        for (uint32_t f = 0; f < nframes; ++f) {
            uint8_t header = search(buf.data() + 14 * f, frames.data() + 8 * f, pairs);
            if (done == 0 && f == 0)
                info->pred_scale = header;
        }
        std::memcpy(adpcm + (done / 14) * 8, frames.data(), nframes * 8);
        if (recon)
            std::memcpy(recon + done, buf.data() + 2, count * sizeof(int16_t));
        done += count;
    }
}

void encodeWith(const int16_t* pcm, uint8_t* adpcm, WTADPCM* info, uint32_t n, FrameSearch form,
                int16_t* recon)
{
    designCoefficients(pcm, n, info);
    info->pred_scale = 0;  // stays 0 for an empty sound: there is no frame 0
    encodeFrames(pcm, n, adpcm, info, form, recon);
    info->gain = 0;
    info->yn1 = 0;
    info->yn2 = 0;
}

} // namespace nibblecraft

int encode(const int16_t* pcm, uint8_t* adpcm, WTADPCM* info, uint32_t samples)
{
    // Nothing may escape through the C interface; the design assumes its
    // buffers can be allocated, and a failure leaves the output unwritten.
    try {
        nibblecraft::encodeWith(pcm, adpcm, info, samples, nibblecraft::FrameSearch::Auto);
    } catch (...) {
    }
    return 0;
}
