// Coefficient design on small fixtures whose training set is known; the
// expected pairs come from the reference model (refmodel/nibble_ref.py) and,
// where noted, by hand.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "internal.h"

namespace {

std::vector<int> designed(const std::vector<int16_t>& pcm)
{
    WTADPCM info;
    std::memset(&info, 0xA5, sizeof info);
    nibblecraft::designCoefficients(pcm.data(), static_cast<uint32_t>(pcm.size()), &info);
    // Only `a` is written.
    EXPECT_EQ(info.gain, 0xA5A5);
    EXPECT_EQ(info.loop_yn2, 0xA5A5);
    std::vector<int> out;
    for (auto& pair : info.a) {
        out.push_back(static_cast<int16_t>(pair[0]));
        out.push_back(static_cast<int16_t>(pair[1]));
    }
    return out;
}

std::vector<int> firstPairOnly(int c0, int c1)
{
    std::vector<int> v(16, 0);
    v[0] = c0;
    v[1] = c1;
    return v;
}

std::vector<int16_t> frames(std::initializer_list<int16_t> head, size_t total)
{
    std::vector<int16_t> v(head);
    v.resize(total, 0);
    return v;
}

TEST(NibbleDesign, NoFrameWithEnoughEnergyGivesZeroCoefficients)
{
    EXPECT_EQ(designed({}), std::vector<int>(16, 0));
    EXPECT_EQ(designed(std::vector<int16_t>(3000, 0)), std::vector<int>(16, 0));
    // Energy exactly 10 (9 + 1) is not above 10.
    EXPECT_EQ(designed(frames({3, 1}, 14)), std::vector<int>(16, 0));
}

TEST(NibbleDesign, EnergyElevenIsAnalysed)
{
    EXPECT_EQ(designed(frames({3, 1, 1}, 14)), firstPairOnly(624, 332));
}

TEST(NibbleDesign, SingularFrameIsSkipped)
{
    // Frame 1 is sixteen equal samples with its history: a zero pivot. The
    // design equals that of frame 0 followed by silence.
    std::vector<int16_t> flat(28, 1000), flatThenSilent(28, 0);
    std::fill(flatThenSilent.begin(), flatThenSilent.begin() + 14, int16_t(1000));
    EXPECT_EQ(designed(flat), designed(flatThenSilent));
    EXPECT_EQ(designed(flat), firstPairOnly(2048, 0));
}

TEST(NibbleDesign, SingleTrainingPredictorLandsInPairZero)
{
    // One loud frame (8000 sin(0.3 k)) between silent ones; its predictor
    // has k2 >= 1, clamped to 0.9999999999: -2048 x 0.9999999999 rounds
    // away from zero to -2048.
    std::vector<int16_t> pcm(28, 0);
    const int16_t loud[14] = {0, 2364, 4517, 6266, 7456, 7979, 7790, 6905, 5403, 3419, 1128, -1261, -3540, -5502};
    pcm.insert(pcm.end(), loud, loud + 14);
    pcm.resize(pcm.size() + 28, 0);
    EXPECT_EQ(designed(pcm), firstPairOnly(3913, -2048));
}

TEST(NibbleDesign, InputIsNotChangedAndResultIsRepeatable)
{
    std::vector<int16_t> pcm(5000);
    uint32_t s = 1;
    for (auto& v : pcm) {
        s = s * 1103515245u + 12345u;
        v = static_cast<int16_t>(s >> 16);
    }
    std::vector<int16_t> copy = pcm;
    std::vector<int> first = designed(pcm);
    EXPECT_EQ(pcm, copy);
    EXPECT_EQ(designed(pcm), first);
    for (int c : first) {
        EXPECT_LE(c, 4096);
        EXPECT_GE(c, -4096);
    }
}

} // namespace
