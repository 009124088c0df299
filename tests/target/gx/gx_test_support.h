// Shared helpers of the graphics library's tests on the bench.
#ifndef GX_TEST_SUPPORT_H
#define GX_TEST_SUPPORT_H

#include <fk_gtest.h>
#include <fk_gx.h>
#include <fk_gxstream.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace gxtest {

#ifdef GX_TEST_OPTIMISED
constexpr bool kChecking = false;
#else
constexpr bool kChecking = true;
#endif

using Words = std::vector<u32>;

// The register words of the main stream, which must hold register writes
// only, and NOPs only where `nops` allows (by default nowhere). In the
// checking build, every ID's verification copy must equal the last word
// written with it.
inline Words words(fk::gx::Nops nops = fk::gx::Nops::None)
{
    const fk::gx::Decoded d = fk::gx::decodeStream(nops);
    const Words w = fk::gx::onlyRegWords(d);
    if (kChecking)
        for (u32 word : w) {
            u32 last = 0;
            for (u32 x : w)
                if ((x >> 24) == (word >> 24))
                    last = x;
            EXPECT_EQ(__gxVerif->rasRegs[word >> 24], last) << fk::gx::describeWord(word);
        }
    return w;
}

// Words and, on a mismatch, their field-by-field description.
#define EXPECT_WORDS(expected, actual)                                                   \
    do {                                                                                 \
        const ::gxtest::Words gx_e_ = (expected), gx_a_ = (actual);                      \
        EXPECT_EQ(gx_a_, gx_e_) << "expected:\n" << ::fk::gx::describeWords(gx_e_)       \
                                << "actual:\n" << ::fk::gx::describeWords(gx_a_);         \
    } while (0)

inline f32 nanf32() { return std::nanf(""); }

} // namespace gxtest

#endif
