// The encoder against the reference model's golden vectors, the two frame
// searches against each other, and decode / loop context against the
// encoder's own reconstruction.
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "golden_signals.h"
#include "internal.h"

using nibblecraft::FrameSearch;

namespace {

// Loaded on first use and then shared by all tests of the program.
const golden::File& goldenFile()
{
    static golden::File file = golden::load(NIBBLE_GOLDEN_FILE);
    return file;
}

// Result of one encode: the ADPCM bytes, the encoder's own reconstruction of the input and the
// coefficient record.
struct Encoded {
    std::vector<uint8_t> adpcm;
    std::vector<int16_t> recon;
    WTADPCM info;
};

Encoded encodeWith(const std::vector<int16_t>& pcm, FrameSearch form)
{
    Encoded e;
    uint32_t n = static_cast<uint32_t>(pcm.size());
    // The fill byte makes output the encoder fails to write visible, as it would change the hash.
    e.adpcm.assign(getBytesForAdpcmBuffer(n), 0xEE);
    e.recon.assign(n, 0);
    std::memset(&e.info, 0, sizeof e.info);
    nibblecraft::encodeWith(pcm.data(), e.adpcm.data(), &e.info, n, form, e.recon.data());
    return e;
}

// load returns an empty list for an absent file, and the loops over the cases would then pass
// without checking anything.
TEST(NibbleGolden, FileIsPresent)
{
    ASSERT_EQ(goldenFile().cases.size(), 30u) << NIBBLE_GOLDEN_FILE;
}

TEST(NibbleGolden, EveryFormMatchesTheReferenceModel)
{
    // On stable designed pairs the two peak rules give the same bytes, so
    // every implementation of either form must reproduce the goldens.
    for (FrameSearch form : {FrameSearch::Auto, FrameSearch::Vector, FrameSearch::Scalar,
                             FrameSearch::VectorPortable, FrameSearch::ScalarPortable}) {
        for (const golden::Case& c : goldenFile().cases) {
            SCOPED_TRACE(c.kind + " " + std::to_string(c.length) + " form " + std::to_string(int(form)));
            std::vector<int16_t> pcm = golden::signal(c.kind, c.length);
            Encoded e = encodeWith(pcm, form);
            // The coefficients are checked first: if the design differs, the frames differ as
            // well, and the hash alone would not tell which step went wrong. The record stores
            // them unsigned, so they are cast before comparing with the signed golden values.
            for (int k = 0; k < 16; ++k)
                ASSERT_EQ(static_cast<int16_t>(e.info.a[k / 2][k % 2]), c.coefs[k]) << k;
            ASSERT_EQ(e.info.pred_scale, c.predScale);
            ASSERT_EQ(golden::hex(e.adpcm.data(), 8), c.firstFrame);
            ASSERT_EQ(golden::fnv1a64(e.adpcm.data(), e.adpcm.size()), c.adpcmHash);
            EXPECT_EQ(e.info.gain, 0);
            EXPECT_EQ(e.info.yn1, 0);
            EXPECT_EQ(e.info.yn2, 0);
        }
    }
}

// The encoder predicts from its reconstructed samples, so decoding has to give exactly `recon`;
// any difference would grow from frame to frame.
TEST(NibbleGolden, DecodeAndLoopContextMatchReconstruction)
{
    for (const golden::Case& c : goldenFile().cases) {
        SCOPED_TRACE(c.kind + " " + std::to_string(c.length));
        std::vector<int16_t> pcm = golden::signal(c.kind, c.length);
        Encoded e = encodeWith(pcm, FrameSearch::Auto);
        std::vector<int16_t> back(c.length);
        decode(e.adpcm.data(), back.data(), &e.info, c.length);
        EXPECT_EQ(back, e.recon);
        EXPECT_EQ(golden::fnv1a64(back.data(), back.size() * 2), c.decodeHash);

        // Works on a copy so that the untouched part can be compared with the encoder's record
        // afterwards.
        WTADPCM loop = e.info;
        getLoopContext(e.adpcm.data(), &loop, c.loopStart);
        EXPECT_EQ(loop.loop_pred_scale, c.loopPredScale);
        EXPECT_EQ(static_cast<int16_t>(loop.loop_yn1), c.loopYn1);
        EXPECT_EQ(static_cast<int16_t>(loop.loop_yn2), c.loopYn2);
        EXPECT_EQ(std::memcmp(&loop, &e.info, 40), 0);  // nothing but the loop fields
    }
}

// A frame is 8 bytes for 14 samples, with the header in its first byte. The loop context is the
// header of the frame that holds the start plus the two reconstructed samples before it, newest
// first, with 0 where the sound has not begun. Start 14 therefore takes the header at byte 8 and
// samples 13 and 12.
TEST(NibbleEncode, LoopContextAtTheFirstFrames)
{
    std::vector<int16_t> pcm = golden::signal("noise", 100);
    Encoded e = encodeWith(pcm, FrameSearch::Auto);
    WTADPCM info = e.info;
    getLoopContext(e.adpcm.data(), &info, 0);
    EXPECT_EQ(info.loop_pred_scale, e.adpcm[0]);
    EXPECT_EQ(info.loop_yn1, 0);
    EXPECT_EQ(info.loop_yn2, 0);
    getLoopContext(e.adpcm.data(), &info, 1);
    EXPECT_EQ(static_cast<int16_t>(info.loop_yn1), e.recon[0]);
    EXPECT_EQ(info.loop_yn2, 0);
    getLoopContext(e.adpcm.data(), &info, 14);
    EXPECT_EQ(info.loop_pred_scale, e.adpcm[8]);
    EXPECT_EQ(static_cast<int16_t>(info.loop_yn1), e.recon[13]);
    EXPECT_EQ(static_cast<int16_t>(info.loop_yn2), e.recon[12]);
}

// The loop fields get recognisable values that must survive. yn1 starts at 77 to show that encode
// itself resets the initial history to 0, and pred_scale must repeat the header of the first
// frame.
TEST(NibbleEncode, LeavesLoopFieldsAndInputAlone)
{
    std::vector<int16_t> pcm = golden::signal("tone", 500), copy = pcm;
    std::vector<uint8_t> adpcm(getBytesForAdpcmBuffer(500));
    WTADPCM info;
    std::memset(&info, 0, sizeof info);
    info.loop_pred_scale = 0x1234;
    info.loop_yn1 = 0x5678;
    info.loop_yn2 = 0x9ABC;
    info.yn1 = 77;
    EXPECT_EQ(encode(pcm.data(), adpcm.data(), &info, 500), 0);
    EXPECT_EQ(pcm, copy);
    EXPECT_EQ(info.loop_pred_scale, 0x1234);
    EXPECT_EQ(info.loop_yn1, 0x5678);
    EXPECT_EQ(info.loop_yn2, 0x9ABC);
    EXPECT_EQ(info.yn1, 0);
    EXPECT_EQ(info.pred_scale, adpcm[0]);
}

// A length of 0 permits a null input. The record is filled with 0x55 beforehand, so the zeros
// found afterwards must have been written by encode.
TEST(NibbleEncode, EmptySoundWritesNothingAndPredScaleZero)
{
    WTADPCM info;
    std::memset(&info, 0x55, sizeof info);
    uint8_t guard = 0xEE;
    EXPECT_EQ(encode(nullptr, &guard, &info, 0), 0);
    EXPECT_EQ(guard, 0xEE);
    EXPECT_EQ(info.pred_scale, 0);
    EXPECT_EQ(info.a[3][1], 0);
}

TEST(NibbleEncode, ChunkBoundaryCarriesReconstructedHistory)
{
    // 14337 samples: the second chunk (one sample) starts from the
    // reconstruction of samples 14334 and 14335, so a whole-sound encode
    // equals the frame search run straight over the reconstruction.
    std::vector<int16_t> pcm = golden::signal("noise", 14337);
    Encoded e = encodeWith(pcm, FrameSearch::Vector);
    // The record's unsigned coefficients are copied into the signed pairs that the frame functions
    // take.
    int16_t pairs[8][2];
    for (int i = 0; i < 8; ++i) {
        pairs[i][0] = static_cast<int16_t>(e.info.a[i][0]);
        pairs[i][1] = static_cast<int16_t>(e.info.a[i][1]);
    }
    // 1024 frames of 14 samples make 14336, so sample 14336 stands alone in frame 1024, at byte
    // 8192. The two history samples come first, and the rest of the buffer is zero, which is how
    // the encoder must pad a short last frame.
    int16_t buf[16] = {e.recon[14334], e.recon[14335], pcm[14336]};
    uint8_t frame[8];
    nibblecraft::encodeFrameSimd(buf, frame, pairs);
    EXPECT_EQ(std::memcmp(frame, e.adpcm.data() + 1024 * 8, 8), 0);
    // The frame function replaces the input samples in the buffer with their reconstruction.
    EXPECT_EQ(buf[2], e.recon[14336]);
}

// Inverse of golden::hex. A single digit left at the end is ignored, and an empty string gives no
// bytes, which the size check in the tie test catches.
std::vector<uint8_t> hexBytes(const std::string& s)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

// One encoded frame with its 14 reconstructed samples.
struct FrameRun {
    std::vector<uint8_t> bytes;
    std::vector<int16_t> recon;
};

// Calls one frame encoder on a buffer laid out as it expects: h0 and h1 are the older and the
// newer history sample, followed by the input. `x` must not hold more than 14 samples, or the copy
// would run past the buffer.
FrameRun runFrame(uint8_t (*fn)(int16_t*, uint8_t*, const int16_t (*)[2]), int16_t h0, int16_t h1,
                  const std::vector<int16_t>& x, const int16_t (*pairs)[2])
{
    int16_t buf[16] = {h0, h1};
    std::copy(x.begin(), x.end(), buf + 2);
    uint8_t out[8];
    fn(buf, out, pairs);
    return {std::vector<uint8_t>(out, out + 8), std::vector<int16_t>(buf + 2, buf + 16)};
}

// These two fix the peak rule of encodeFramePortable, false for the scalar and true for the vector
// form, so that it fits the function pointer of runFrame.
uint8_t portableScalar(int16_t* b, uint8_t* o, const int16_t (*p)[2]) { return nibblecraft::encodeFramePortable(b, o, p, false); }
uint8_t portableVector(int16_t* b, uint8_t* o, const int16_t (*p)[2]) { return nibblecraft::encodeFramePortable(b, o, p, true); }

TEST(NibbleFrame, FormsDifferOnlyInThePeakTie)
{
    // Open-loop residuals -17 (index 1) and +17 (index 11): the scalar form
    // halves -17 to -8 and starts at exponent 0, the vector form takes +17
    // and starts at 1; with this unstable pair the results stay apart.
    const std::vector<int16_t> x = {-239, -384, -566, -806, -1123, -1568, -2182,
                                    -3015, -4185, -5788, -8024, -11094, -15348, -21243};
    int16_t pairs[8][2];
    // All eight pairs are equal, so the choice of pair cannot affect the reconstruction and the
    // starting exponent alone separates the two forms.
    for (auto& p : pairs) {
        p[0] = 3571;
        p[1] = -1019;
    }
    std::vector<uint8_t> scalar = hexBytes(goldenFile().tieScalar), vector = hexBytes(goldenFile().tieVector);
    ASSERT_EQ(scalar.size(), 8u);
    // If the two golden frames were equal, the checks below could not tell the forms apart.
    ASSERT_NE(scalar, vector);
    EXPECT_EQ(runFrame(nibblecraft::encodeFrame, 135, -98, x, pairs).bytes, scalar);
    EXPECT_EQ(runFrame(portableScalar, 135, -98, x, pairs).bytes, scalar);
    EXPECT_EQ(runFrame(nibblecraft::encodeFrameSimd, 135, -98, x, pairs).bytes, vector);
    EXPECT_EQ(runFrame(portableVector, 135, -98, x, pairs).bytes, vector);
}

TEST(NibbleFrame, UnstablePairEndsAtTheTopExponent)
{
    // Overflow above 248 at exponent 12 would send the exponent back to 11
    // and up again for ever; the search ends at 12 and clips.
    int16_t pairs[8][2];
    // In units of 1/2048 each coefficient is -16. With both history samples at 32767 the
    // prediction is about -1048544, far outside what 16-bit samples can hold, so the error cannot
    // be brought into range at any exponent.
    for (auto& p : pairs) {
        p[0] = -32768;
        p[1] = -32768;
    }
    std::vector<int16_t> x(14, 32767);
    std::vector<uint8_t> expected = hexBytes(goldenFile().extreme);
    EXPECT_EQ(runFrame(nibblecraft::encodeFrame, 32767, 32767, x, pairs).bytes, expected);
    EXPECT_EQ(runFrame(nibblecraft::encodeFrameSimd, 32767, 32767, x, pairs).bytes, expected);
    EXPECT_EQ(runFrame(portableScalar, 32767, 32767, x, pairs).bytes, expected);
}

// Feeds the same random frames to the AVX2 and the portable code under both peak rules and demands
// identical results.
TEST(NibbleFrame, WideAndPortableImplementationsAgree)
{
    if (!nibblecraft::hasAvx2())
        GTEST_SKIP() << "no AVX2 on this processor";
    // The fixed seed makes the trials repeatable, so the number in a failure message identifies
    // the input.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> any(-32768, 32767), small(-40, 40), coin(0, 3);
    for (int trial = 0; trial < 20000; ++trial) {
        int16_t pairs[8][2];
        for (auto& p : pairs) {
            // Mostly designable pairs, some wild ones.
            bool wild = coin(rng) == 0;
            // About a quarter of the pairs span the full 16-bit range. For the others the
            // remainder keeps the first coefficient within -4096 to 4096 and the second within
            // -2048 to 2048.
            p[0] = static_cast<int16_t>(wild ? any(rng) : any(rng) % 4097);
            p[1] = static_cast<int16_t>(wild ? any(rng) : any(rng) % 2049);
        }
        std::vector<int16_t> x(14);
        // One kind in four is quiet, within -40 to 40, one jumps between the two extremes, and the
        // remaining two are plain random samples.
        int kind = coin(rng);
        for (int16_t& v : x)
            v = static_cast<int16_t>(kind == 0 ? small(rng) : (kind == 1 ? (any(rng) > 0 ? 32767 : -32768) : any(rng)));
        int16_t h0 = static_cast<int16_t>(any(rng)), h1 = static_cast<int16_t>(any(rng));
        for (bool vectorPeak : {false, true}) {
            // Each encoder overwrites its buffer, so both need their own copy of the history and
            // the input.
            int16_t a[16] = {h0, h1}, b[16] = {h0, h1};
            std::copy(x.begin(), x.end(), a + 2);
            std::copy(x.begin(), x.end(), b + 2);
            uint8_t oa[8], ob[8];
            uint8_t ha = nibblecraft::encodeFrameAvx2(a, oa, pairs, vectorPeak);
            uint8_t hb = nibblecraft::encodeFramePortable(b, ob, pairs, vectorPeak);
            ASSERT_EQ(ha, hb) << "trial " << trial;
            ASSERT_EQ(std::memcmp(oa, ob, 8), 0) << "trial " << trial;
            // Compares the reconstruction and also the two history samples in front of it.
            ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << "trial " << trial;
            // The low four bits of the header are the exponent, which must not exceed 12.
            ASSERT_LE(ha & 15, 12);
        }
    }
}

// Samples that alternate between the extremes push the encoder into clipping. Each of the 200
// frames must keep its exponent within 12, and decoding must still agree with the reconstruction,
// so both sides have to clip alike.
TEST(NibbleEncode, FullScaleSquareClipsWithinExponentTwelve)
{
    std::vector<int16_t> pcm(2800);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = (i & 1) ? -32768 : 32767;
    Encoded e = encodeWith(pcm, FrameSearch::Auto);
    // Steps from header to header, 8 bytes apart.
    for (size_t f = 0; f < e.adpcm.size(); f += 8)
        ASSERT_LE(e.adpcm[f] & 15, 12);
    std::vector<int16_t> back(pcm.size());
    decode(e.adpcm.data(), back.data(), &e.info, static_cast<uint32_t>(pcm.size()));
    EXPECT_EQ(back, e.recon);
}

} // namespace
