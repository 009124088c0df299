// Frame sizes, nibble addresses and the decoder's reconstruction rule,
// against numbers worked by hand from the format.
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "internal.h"

namespace {

// Expected results for n samples. A frame is 8 bytes, a two-nibble header and 14 samples; the two
// buffer columns round up to whole frames, while stored and nibbles stop at the last sample used.
struct SizeRow {
    uint32_t n, buffer, stored, nibbles, pcmBuffer;
};

TEST(NibbleSizes, TableOfWorkedValues)
{
    // For 15 samples, two frames give 16 and 2 * 28 = 56 bytes; the nibbles are 16 for the full
    // frame, 2 of header and 1 sample, 19 in all, which take 10 bytes.
    const SizeRow rows[] = {
        {0, 0, 0, 0, 0},       {1, 8, 2, 3, 28},      {14, 8, 8, 16, 28},    {15, 16, 10, 19, 56},
        {28, 16, 16, 32, 56},  {29, 24, 18, 35, 84},  {100, 64, 58, 116, 224},
    };
    for (const SizeRow& r : rows) {
        SCOPED_TRACE(r.n);
        EXPECT_EQ(getBytesForAdpcmBuffer(r.n), r.buffer);
        EXPECT_EQ(getBytesForAdpcmSamples(r.n), r.stored);
        EXPECT_EQ(getNibblesForNSamples(r.n), r.nibbles);
        EXPECT_EQ(getBytesForPcmBuffer(r.n), r.pcmBuffer);
        EXPECT_EQ(getBytesForPcmSamples(r.n), 2 * r.n);
    }
    EXPECT_EQ(getBytesForAdpcmInfo(), 46u);
}

TEST(NibbleSizes, AddressesAndTheirInverse)
{
    // Sample 13 ends the first frame at nibble 15; nibbles 16 and 17 are the next header, so
    // sample 14 is at 18.
    const uint32_t sampleToNibble[][2] = {{0, 2}, {13, 15}, {14, 18}, {28, 34}, {99, 115}};
    for (const auto& p : sampleToNibble) {
        EXPECT_EQ(getNibbleAddress(p[0]), p[1]) << p[0];
        EXPECT_EQ(getSampleForAdpcmNibble(p[1]), p[0]) << p[1];
    }
    // A header nibble has no sample of its own; 0 wraps below zero.
    EXPECT_EQ(getSampleForAdpcmNibble(16), 12u);
    // The header's two nibbles are subtracted even here: 0 - 2 modulo 2^32.
    EXPECT_EQ(getSampleForAdpcmNibble(0), 4294967294u);
    for (uint32_t n = 1; n < 200; ++n) {
        if (n % 14) {
            // The last sample is n - 1, and a count is one more than its address: for 15 samples,
            // 18 + 1 = 19.
            EXPECT_EQ(getNibblesForNSamples(n), getNibbleAddress(n - 1) + 1) << n;
        }
    }
}

TEST(NibbleSizes, UnsignedArithmeticWraps)
{
    EXPECT_EQ(getBytesForPcmSamples(0x80000001u), 2u);
    // The quotient is 306783378 and the remainder 3, so the product itself wraps and the address
    // comes to 613566757.
    EXPECT_EQ(getNibbleAddress(0xFFFFFFFFu), 16u * (0xFFFFFFFFu / 14) + 0xFFFFFFFFu % 14 + 2);
}

WTADPCM zeroInfo()
{
    // Zero coefficients make the prediction 0, so each sample comes from its residual and exponent
    // alone.
    WTADPCM info;
    std::memset(&info, 0, sizeof info);
    return info;
}

// Decodes into an exactly sized heap buffer from an exactly sized copy of
// the data, so that the sanitizer build catches any access beyond either.
std::vector<int16_t> decodeExact(const std::vector<uint8_t>& data, const WTADPCM& info, uint32_t n)
{
    uint32_t bytes = getBytesForAdpcmSamples(n);
    std::unique_ptr<uint8_t[]> in(new uint8_t[bytes ? bytes : 1]);
    // The data must hold at least this many bytes; 16 samples, for one, need 10.
    std::memcpy(in.get(), data.data(), bytes);
    std::unique_ptr<int16_t[]> out(new int16_t[n ? n : 1]);
    decode(in.get(), out.get(), &info, n);
    return std::vector<int16_t>(out.get(), out.get() + n);
}

TEST(NibbleDecode, HandWorkedFrames)
{
    WTADPCM info = zeroInfo();
    // Header 0x00, all residuals 0: silence.
    std::vector<uint8_t> zero(8, 0);
    EXPECT_EQ(decodeExact(zero, info, 14), std::vector<int16_t>(14, 0));
    // Residual 7 at exponent 0: (7 * 2048 + 1024) >> 11 = 7.
    std::vector<uint8_t> seven = {0x00, 0x70, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(decodeExact(seven, info, 2), (std::vector<int16_t>{7, 0}));
    // Residual -8 at exponent 12 is -32768; exponents 13-15 follow 2^e as
    // a 16-bit value: 8192 * -1 * 2048 >> 11 = -8192 ... e = 15 is -32768.
    std::vector<uint8_t> big = {0x0C, 0x80, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(decodeExact(big, info, 1)[0], -32768);
    std::vector<uint8_t> e13 = {0x0D, 0xF0, 0, 0, 0, 0, 0, 0};  // -1 * 8192
    EXPECT_EQ(decodeExact(e13, info, 1)[0], -8192);
    std::vector<uint8_t> e14 = {0x0E, 0x10, 0, 0, 0, 0, 0, 0};  // 1 * 16384
    EXPECT_EQ(decodeExact(e14, info, 1)[0], 16384);
    std::vector<uint8_t> e15 = {0x0F, 0x10, 0, 0, 0, 0, 0, 0};  // 1 * -32768
    EXPECT_EQ(decodeExact(e15, info, 1)[0], -32768);
    std::vector<uint8_t> e15neg = {0x0F, 0xF0, 0, 0, 0, 0, 0, 0};  // -1 * -32768, clamped
    EXPECT_EQ(decodeExact(e15neg, info, 1)[0], 32767);
}

TEST(NibbleDecode, PredictionUsesNewerHistoryWithFirstCoefficient)
{
    WTADPCM info = zeroInfo();
    info.a[1][0] = 2048;                          // 1.0 x h1
    // The coefficients are stored unsigned but act as signed values with 11 fraction bits, so 2048
    // is 1.0.
    info.a[1][1] = static_cast<uint16_t>(-1024);  // -0.5 x h2
    // Sample 0 = 7 << 4 = 112 (e = 4); then 112, then 112 - 56 = 56, ...
    std::vector<uint8_t> frame = {0x14, 0x70, 0x00, 0, 0, 0, 0, 0};
    // Header 0x14 picks pair 1 and exponent 4. With the two histories swapped, sample 1 would be
    // -56 instead of 112.
    std::vector<int16_t> out = decodeExact(frame, info, 4);
    EXPECT_EQ(out, (std::vector<int16_t>{112, 112, 56, 0}));
}

TEST(NibbleDecode, PartialFrameReadsOnlyItsBytesAndWritesExactlyN)
{
    WTADPCM info = zeroInfo();
    // Residuals 1 to 7 fill the first samples; the second frame starts at byte 8, and its 0x7F
    // gives samples 14 and 15 as 7 and -1.
    std::vector<uint8_t> data = {0x00, 0x12, 0x34, 0x56, 0x70, 0, 0, 0, 0x00, 0x7F};
    for (uint32_t n : {1u, 2u, 3u, 13u, 14u, 15u, 16u}) {
        std::vector<int16_t> out = decodeExact(data, info, n);
        ASSERT_EQ(out.size(), n);
        if (n >= 3) {
            EXPECT_EQ(out[2], 3);
        }
        if (n >= 16) {
            EXPECT_EQ(out[15], -1);
        }
    }
    // With no samples asked for, neither buffer may be touched, so null is accepted for both.
    EXPECT_EQ(decode(nullptr, nullptr, &info, 0), 0);
}

TEST(NibbleDecode, PredictorIndexAboveSevenUsesIndexModuloEight)
{
    WTADPCM info = zeroInfo();
    // Each pair differs, so picking the wrong one changes the output once the history is no longer
    // 0.
    for (int i = 0; i < 8; ++i)
        info.a[i][0] = static_cast<uint16_t>(100 * (i + 1));
    info.gain = 0x7FFF;  // fields after `a` must never act as coefficients
    info.loop_yn2 = 0x7FFF;
    for (int index = 8; index < 16; ++index) {
        std::vector<uint8_t> high = {static_cast<uint8_t>(index << 4 | 6), 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77};
        std::vector<uint8_t> low = high;
        // Index 8 gives header 0x86 against 0x06: only the top bit of the index differs, the
        // exponent stays 6.
        low[0] = static_cast<uint8_t>((index & 7) << 4 | 6);
        EXPECT_EQ(decodeExact(high, info, 14), decodeExact(low, info, 14)) << index;
    }
}

TEST(NibbleDecode, WildCoefficientsWrapWithoutUndefinedBehaviour)
{
    WTADPCM info = zeroInfo();
    // As a signed value this is -16.0. Sample 0 is -32768, and sample 1 then works out at 491520
    // before it is clamped to 32767.
    info.a[0][0] = 0x8000;
    info.a[0][1] = 0x8000;
    std::vector<uint8_t> frame = {0x0C, 0x88, 0x77, 0x77, 0x88, 0x88, 0x77, 0x77};
    std::vector<int16_t> a = decodeExact(frame, info, 14);
    // No values are fixed here; a second run must only repeat the first, which history carried
    // over between calls would break.
    EXPECT_EQ(a, decodeExact(frame, info, 14));
    for (int16_t v : a)
        EXPECT_TRUE(v >= -32768 && v <= 32767);
}

} // namespace
