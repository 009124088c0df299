// The frame search with the eight coefficient pairs side by side in the
// eight 32-bit lanes of an AVX2 register. Each closed-loop step is
// sequential in time, but the pairs are independent, so one pass runs all
// eight at once; a pair that needs another exponent runs again while the
// finished ones keep their results.
//
// Only exact integer arithmetic is used, lane by lane the same operations
// as the portable search (encoder.cpp): the history and coefficients sit
// as 16-bit halves of each lane so that one multiply-add gives
// c0 * y1 + c1 * y2 with the same 32-bit wrap. The tests compare the two
// on random and extreme frames. Built only for x86; chosen at run time when
// the processor has AVX2.
#include "internal.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstring>

namespace nibblecraft {
namespace {

#define NC_AVX2 __attribute__((target("avx2")))

NC_AVX2 inline __m256i clamp16(__m256i v)
{
    return _mm256_min_epi32(_mm256_max_epi32(v, _mm256_set1_epi32(-32768)), _mm256_set1_epi32(32767));
}

// v / 2048 truncating towards zero.
NC_AVX2 inline __m256i div2048(__m256i v)
{
    __m256i fix = _mm256_and_si256(_mm256_srai_epi32(v, 31), _mm256_set1_epi32(2047));
    return _mm256_srai_epi32(_mm256_add_epi32(v, fix), 11);
}

// Packs (low, high) 16-bit halves into every lane: low = a, high = b.
NC_AVX2 inline __m256i packHalves(__m256i a, __m256i b)
{
    return _mm256_or_si256(_mm256_and_si256(a, _mm256_set1_epi32(0xFFFF)), _mm256_slli_epi32(b, 16));
}

template <bool VectorPeak>
NC_AVX2 uint8_t searchFrameAvx2(int16_t* buf, uint8_t* out, const int16_t (*pairs)[2])
{
    alignas(32) int32_t c0s[8], c1s[8];
    for (int i = 0; i < 8; ++i) {
        c0s[i] = pairs[i][0];
        c1s[i] = pairs[i][1];
    }
    const __m256i coef = packHalves(_mm256_load_si256(reinterpret_cast<const __m256i*>(c0s)),
                                    _mm256_load_si256(reinterpret_cast<const __m256i*>(c1s)));
    const int32_t h0 = buf[0], h1 = buf[1];
    const int16_t* x = buf + 2;

    // Open-loop residuals and their peak, all pairs at once.
    __m256i hi = _mm256_setzero_si256(), lo = _mm256_setzero_si256(), peak = _mm256_setzero_si256();
    int32_t xm1 = h1, xm2 = h0;
    for (int n = 0; n < 14; ++n) {
        __m256i hist = _mm256_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(xm1) & 0xFFFFu) |
                                                              (static_cast<uint32_t>(xm2) << 16)));
        __m256i p = _mm256_madd_epi16(hist, coef);
        __m256i d = clamp16(_mm256_sub_epi32(_mm256_set1_epi32(x[n]), div2048(p)));
        if (VectorPeak) {
            hi = _mm256_max_epi32(hi, d);
            lo = _mm256_min_epi32(lo, d);
        } else {
            __m256i larger = _mm256_cmpgt_epi32(_mm256_abs_epi32(d), _mm256_abs_epi32(peak));
            peak = _mm256_blendv_epi8(peak, d, larger);
        }
        xm2 = xm1;
        xm1 = x[n];
    }
    if (VectorPeak) {
        __m256i useLo = _mm256_cmpgt_epi32(_mm256_abs_epi32(lo), hi);
        peak = _mm256_blendv_epi8(hi, lo, useLo);
    }

    // Start exponent: halvings (truncating) until the peak fits -8..7, at
    // most 13.
    __m256i count = _mm256_setzero_si256();
    for (int k = 0; k < 13; ++k) {
        __m256i out8 = _mm256_or_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(-8), peak),
                                       _mm256_cmpgt_epi32(peak, _mm256_set1_epi32(7)));
        __m256i halved = _mm256_srai_epi32(_mm256_add_epi32(peak, _mm256_srli_epi32(peak, 31)), 1);
        peak = _mm256_blendv_epi8(peak, halved, out8);
        count = _mm256_sub_epi32(count, out8);
    }
    alignas(32) int32_t exps[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(exps), count);
    for (int i = 0; i < 8; ++i)
        exps[i] = exps[i] > 0 ? exps[i] - 1 : 0;

    alignas(32) int32_t qs[14][8];
    alignas(32) int32_t ys[14][8];
    alignas(32) int32_t finalExp[8];
    alignas(32) int32_t activeLanes[8];
    alignas(32) int32_t overflowLanes[8];
    for (int i = 0; i < 8; ++i)
        activeLanes[i] = -1;

    const __m256i histStart = _mm256_set1_epi32(
        static_cast<int32_t>((static_cast<uint32_t>(h1) & 0xFFFFu) | (static_cast<uint32_t>(h0) << 16)));
    const __m256i one = _mm256_set1_epi32(1);
    bool anyActive = true;
    while (anyActive) {
        const __m256i e = _mm256_load_si256(reinterpret_cast<const __m256i*>(exps));
        const __m256i active = _mm256_load_si256(reinterpret_cast<const __m256i*>(activeLanes));
        // bias = 2^(e-1) - 1, or 0 for e = 0
        const __m256i bias = _mm256_srli_epi32(_mm256_sub_epi32(_mm256_sllv_epi32(one, e), one), 1);
        const __m256i up = _mm256_add_epi32(e, _mm256_set1_epi32(11));
        __m256i hist = histStart;
        __m256i overflow = _mm256_setzero_si256();
        for (int n = 0; n < 14; ++n) {
            __m256i p = _mm256_madd_epi16(hist, coef);
            __m256i a = div2048(_mm256_sub_epi32(_mm256_set1_epi32(x[n] * 2048), p));
            __m256i m = _mm256_srlv_epi32(_mm256_add_epi32(_mm256_abs_epi32(a), bias), e);
            __m256i q = _mm256_sign_epi32(m, a);
            overflow = _mm256_max_epi32(overflow, _mm256_sub_epi32(q, _mm256_set1_epi32(7)));
            overflow = _mm256_max_epi32(overflow, _mm256_sub_epi32(_mm256_set1_epi32(-8), q));
            q = _mm256_min_epi32(_mm256_max_epi32(q, _mm256_set1_epi32(-8)), _mm256_set1_epi32(7));
            __m256i y = _mm256_sllv_epi32(q, up);
            y = clamp16(_mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(y, p), _mm256_set1_epi32(1024)), 11));
            hist = _mm256_or_si256(_mm256_slli_epi32(hist, 16), _mm256_and_si256(y, _mm256_set1_epi32(0xFFFF)));
            __m256i* qSlot = reinterpret_cast<__m256i*>(qs[n]);
            __m256i* ySlot = reinterpret_cast<__m256i*>(ys[n]);
            _mm256_store_si256(qSlot, _mm256_blendv_epi8(_mm256_load_si256(qSlot), q, active));
            _mm256_store_si256(ySlot, _mm256_blendv_epi8(_mm256_load_si256(ySlot), y, active));
        }
        _mm256_store_si256(reinterpret_cast<__m256i*>(overflowLanes), overflow);
        anyActive = false;
        for (int i = 0; i < 8; ++i) {
            if (!activeLanes[i])
                continue;
            int ex = exps[i];
            finalExp[i] = ex;
            int32_t ov = overflowLanes[i];
            activeLanes[i] = 0;
            if (ex >= kMaxExponent)
                continue;  // a pass at the top exponent ends the pair
            for (int32_t v = ov + 8; v > 256; v >>= 1)
                ex = ex + 1 < 11 ? ex + 1 : 11;
            if (ov > 1) {
                exps[i] = ex + 1;
                activeLanes[i] = -1;
                anyActive = true;
            }
        }
    }

    // Squared error of every pair's last pass, in 64 bits.
    __m256i errEven = _mm256_setzero_si256(), errOdd = _mm256_setzero_si256();
    for (int n = 0; n < 14; ++n) {
        __m256i d = _mm256_sub_epi32(_mm256_set1_epi32(x[n]), _mm256_load_si256(reinterpret_cast<const __m256i*>(ys[n])));
        errEven = _mm256_add_epi64(errEven, _mm256_mul_epi32(d, d));
        __m256i dOdd = _mm256_srli_epi64(d, 32);
        errOdd = _mm256_add_epi64(errOdd, _mm256_mul_epi32(dOdd, dOdd));
    }
    alignas(32) int64_t even[4], odd[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(even), errEven);
    _mm256_store_si256(reinterpret_cast<__m256i*>(odd), errOdd);
    int best = 0;
    int64_t bestErr = even[0];
    for (int i = 1; i < 8; ++i) {
        int64_t err = (i & 1) ? odd[i / 2] : even[i / 2];
        if (err < bestErr) {
            bestErr = err;
            best = i;
        }
    }

    uint8_t header = static_cast<uint8_t>((finalExp[best] & 15) | (best << 4));
    out[0] = header;
    for (int k = 0; k < 7; ++k)
        out[1 + k] = static_cast<uint8_t>(((qs[2 * k][best] & 15) << 4) | (qs[2 * k + 1][best] & 15));
    for (int n = 0; n < 14; ++n)
        buf[2 + n] = static_cast<int16_t>(ys[n][best]);
    return header;
}

} // namespace

uint8_t encodeFrameAvx2(int16_t* buf, uint8_t* out, const int16_t (*pairs)[2], bool vectorPeak)
{
    return vectorPeak ? searchFrameAvx2<true>(buf, out, pairs) : searchFrameAvx2<false>(buf, out, pairs);
}

bool hasAvx2()
{
    // The processor model is filled in by a load-time constructor of the
    // compiler's run-time library, before any caller can get here.
    return __builtin_cpu_supports("avx2");
}

} // namespace nibblecraft

#else

namespace nibblecraft {

uint8_t encodeFrameAvx2(int16_t*, uint8_t*, const int16_t (*)[2], bool)
{
    return 0;
}

bool hasAvx2()
{
    return false;
}

} // namespace nibblecraft

#endif
