// Articulation conversions, each value worked by hand from the unit
// definitions (time cents, 16.16 scales, 5-ms frames).
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "articulation.h"
#include "kit/byteorder.h"

namespace {

using namespace bankloom;

constexpr int32_t kOctave = 78643200;  // 1200 cents in 16.16
constexpr int32_t kTimeZero = INT32_MIN;

TEST(Articulation, TimeCentsToMilliseconds)
{
    struct Case { int32_t t; uint32_t ms; } cases[] = {
        {kTimeZero, 0},                 // absent time
        {0, 1000},                      // 0 time cents: one second
        {kOctave, 2000},
        {-kOctave, 500},
        {-8 * kOctave, 3},              // 3.906 ms, truncated
        {7 * kOctave, 128000},
        {INT32_MAX, UINT32_MAX},        // 2^27.3 s does not fit: saturates
    };
    for (const Case& c : cases)
        EXPECT_EQ(timecentsToMs(c.t), c.ms) << c.t;
}

TEST(Articulation, Conversions)
{
    EXPECT_EQ(sustainToAttenuation(65536000), 0);
    EXPECT_EQ(sustainToAttenuation(0), -62914560);
    EXPECT_EQ(sustainToAttenuation(32768000), -31457280);      // 50 %: half of 960 dB units
    EXPECT_EQ(eg1ReleaseRate(0), -314572);                      // 200 frames: -62914560 / 200 = -314572.8
    EXPECT_EQ(eg1ReleaseRate(kTimeZero), -62914560);            // no time: one step
    EXPECT_EQ(eg1ReleaseRate(-8 * kOctave), -62914560);         // 3 ms: below one frame
    EXPECT_EQ(eg2ReleaseRate(0, kOctave), -393216);             // +1200 cents back in 200 frames
    EXPECT_EQ(eg2ReleaseRate(-8 * kOctave, -19660800), 19660800);
    EXPECT_EQ(eg2ReleaseRate(kOctave, 1000), -2);               // 400 frames: -2.5 truncates to -2
    EXPECT_EQ(eg2PitchSustain(0, kOctave), 0);
    EXPECT_EQ(eg2PitchSustain(32768000, kOctave), 39321600);
    EXPECT_EQ(eg2PitchSustain(65536000, -3), -3);
    EXPECT_EQ(lfoFrequencyStep(static_cast<int32_t>(0xFCACAE9Cu)), 40960);  // 5 Hz: 200 ms in 320 ms/65536
    EXPECT_EQ(lfoFrequencyStep(6900 * 65536), 465);                          // 440 Hz: 465.45
    EXPECT_EQ(lfoDelayValue(static_cast<int32_t>(0xE0DB6022u)), 0);          // 10 ms
    EXPECT_EQ(lfoDelayValue(7 * kOctave), 1);                                // 128000 ms / 65536
    EXPECT_EQ(panValue(0), 64);
    EXPECT_EQ(panValue(32768000), 127);
    EXPECT_EQ(panValue(-32768000), 0);
    EXPECT_EQ(panValue(16384000), 95);                           // +250: 49152000 / 65536000 x 127 = 95.25
    EXPECT_EQ(panValue(INT32_MAX), -4098);                       // the addition wraps to -2114715649
}

TEST(Articulation, RoutingAndDefaults)
{
    ArticulationState s;
    resetArticulation(s);
    s.pan = 5;
    resetArticulation(s);  // every chunk starts from the defaults again
    EXPECT_EQ(s.pan, 0);
    setConnection(s, 0, 0, 0x0004, 100);
    setConnection(s, 0, 0x55, 0x0004, 200);   // the later block on the route wins, any control
    setConnection(s, 1, 0x81, 0x0003, 11);
    setConnection(s, 1, 0x80, 0x0003, 12);    // LFO rows look at the control: ignored
    setConnection(s, 1, 0, 0x0001, 13);
    setConnection(s, 0, 0, 0x0001, 14);       // initial attenuation: ignored
    setConnection(s, 4, 0, 0x0003, 15);       // EG1 as a source: ignored
    setConnection(s, 5, 0x81, 0x0003, 16);
    EXPECT_EQ(s.pan, 200);
    EXPECT_EQ(s.lfoMod2Pitch, 11);
    EXPECT_EQ(s.lfoPitch, 0);
    EXPECT_EQ(s.lfoAtten, 13);
    EXPECT_EQ(s.eg2Pitch, 16);

    // No blocks at all: the stored record.
    resetArticulation(s);
    const ArticulationRecord stored = articulationRecord(s);
    uint8_t record[80];
    std::memcpy(record, &stored, sizeof record);
    const int32_t expected[20] = {40960, 0, 0, 0, 0, 0, kTimeZero, kTimeZero, 0, -62914560, kTimeZero, kTimeZero,
                                  kTimeZero, kTimeZero, 0, 0, kTimeZero, kTimeZero, 0, 64};
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(static_cast<int32_t>(kit::loadBe32(record + 4 * i)), expected[i]) << "field " << i;
}

} // namespace
