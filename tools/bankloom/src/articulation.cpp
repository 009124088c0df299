// DLS articulation routing and the unit conversions for the synthesizer.
// Arithmetic is double precision, with the single-precision roundings the
// synthesizer's tables were made with (sustain ratio, LFO frequency).
#include "articulation.h"

#include <cmath>
#include <limits>

namespace bankloom {
namespace {

// Collects the connections of one articulation into working values and turns them into a
// big-endian record. The calls go in a fixed order: resetArticulation fills in the defaults,
// setConnection overwrites one value per matching block, and articulationRecord converts and
// stores the result. The only state is the caller's ArticulationState, which keeps raw connection
// units until the end. Conversion waits until then because the EG2 sustain and release also depend
// on the EG2 pitch, whose block may come later.
constexpr int32_t kTimeZero = INT32_MIN;      // DLS code for an absent time
constexpr int32_t kFullRange = 62914560;      // 960 in 16.16: the whole attenuation range
constexpr double kTimecentsPerOctave = 78643200.0;  // 1200 x 65536
constexpr double kHundredPercent = 65536000.0;      // 1000 tenths of a percent in 16.16

// Rounds toward zero; values beyond the 32-bit range saturate instead of
// being undefined.
int32_t truncate32(double x)
{
    // NaN fails both range tests below and would reach the cast, which is undefined for it.
    if (std::isnan(x))
        return 0;
    if (x >= 2147483647.0)
        return INT32_MAX;
    if (x <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(x);
}

// Keeps the low 32 bits, unlike truncate32, which clamps.
int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

} // namespace

void resetArticulation(ArticulationState& s)
{
    // Sets the attenuation, pitch and pan values to 0; only nonzero defaults follow.
    s = ArticulationState{};
    s.lfoFreq = static_cast<int32_t>(0xFCACAE9Cu);   // 5 Hz
    s.lfoDelay = static_cast<int32_t>(0xE0DB6022u);  // 10 ms
    s.eg1Attack = s.eg1Decay = s.eg1Release = s.eg1Vel2Attack = s.eg1Key2Decay = kTimeZero;
    s.eg2Attack = s.eg2Decay = s.eg2Release = s.eg2Vel2Attack = s.eg2Key2Decay = kTimeZero;
    s.eg1Sustain = s.eg2Sustain = 65536000;           // 100 %
}

void setConnection(ArticulationState& s, uint16_t source, uint16_t control, uint16_t destination, int32_t scale)
{
    // Stays null when no route matches, so the block changes nothing. control is examined only for
    // the LFO source; the other routes ignore it.
    int32_t* slot = nullptr;
    switch (source) {
    case 0:  // no source: the fixed parameters
        switch (destination) {
        case 0x0004: slot = &s.pan; break;
        case 0x0104: slot = &s.lfoFreq; break;
        case 0x0105: slot = &s.lfoDelay; break;
        case 0x0206: slot = &s.eg1Attack; break;
        case 0x0207: slot = &s.eg1Decay; break;
        case 0x0209: slot = &s.eg1Release; break;
        case 0x020A: slot = &s.eg1Sustain; break;
        case 0x030A: slot = &s.eg2Attack; break;
        case 0x030B: slot = &s.eg2Decay; break;
        case 0x030D: slot = &s.eg2Release; break;
        case 0x030E: slot = &s.eg2Sustain; break;
        }
        break;
    case 1:  // LFO, directly or through the modulation wheel
        if (destination == 0x0001 && control == 0)
            slot = &s.lfoAtten;
        else if (destination == 0x0001 && control == 0x81)
            slot = &s.lfoMod2Atten;
        else if (destination == 0x0003 && control == 0)
            slot = &s.lfoPitch;
        else if (destination == 0x0003 && control == 0x81)
            slot = &s.lfoMod2Pitch;
        break;
    case 2:  // key-on velocity
        if (destination == 0x0206)
            slot = &s.eg1Vel2Attack;
        else if (destination == 0x030A)
            slot = &s.eg2Vel2Attack;
        break;
    case 3:  // key number
        if (destination == 0x0207)
            slot = &s.eg1Key2Decay;
        else if (destination == 0x030B)
            slot = &s.eg2Key2Decay;
        break;
    case 5:  // EG2
        if (destination == 0x0003)
            slot = &s.eg2Pitch;
        break;
    }
    if (slot)
        *slot = scale;
}

// Time 0 means 1000 ms and each 78643200 doubles it, so -78643200 gives 500 ms. Fractions of a
// millisecond are dropped.
uint32_t timecentsToMs(int32_t t)
{
    if (t == kTimeZero)
        return 0;
    double ms = std::pow(2.0, t / kTimecentsPerOctave) * 1000.0;
    // Reachable input: about 22 octaves above one second already exceeds 32 bits, where the cast
    // would be undefined.
    if (ms >= 4294967295.0)
        return UINT32_MAX;
    return static_cast<uint32_t>(ms);
}

// Full sustain gives 0 and zero sustain -62914560; 50 % (32768000) gives 31457280 - 62914560 =
// -31457280.
int32_t sustainToAttenuation(int32_t s)
{
    float q = static_cast<float>(s / kHundredPercent);
    return wrap32(int64_t(truncate32(q * static_cast<double>(kFullRange))) - kFullRange);
}

int32_t eg1ReleaseRate(int32_t t)
{
    // Release time in 5-ms audio frames; the step falls through the whole range.
    uint32_t frames = timecentsToMs(t) / 5;
    // A release under 5 ms has no whole frame, so the full range is dropped in one step and the
    // division by zero is avoided.
    if (frames == 0)
        return -kFullRange;
    // The signed 64-bit divisor keeps the negative range from being converted to unsigned. Time 0
    // is 200 frames, so the step is -62914560 / 200 = -314572.
    return static_cast<int32_t>(-kFullRange / static_cast<int64_t>(frames));
}

// The share of the EG2 pitch held at sustain: p = 6553600 at 50 % gives 3276800. The product is a
// double, so it cannot overflow an integer.
int32_t eg2PitchSustain(int32_t s, int32_t p)
{
    if (s == 0)
        return 0;
    return truncate32(p * (s / kHundredPercent));
}

int32_t eg2ReleaseRate(int32_t t, int32_t p)
{
    uint32_t frames = timecentsToMs(t) / 5;
    // Widened before negating, since -INT32_MIN does not fit in 32 bits. The step runs opposite to
    // the pitch: p = 6553600 over 200 frames gives -32768.
    int64_t back = -static_cast<int64_t>(p);
    if (frames == 0)
        return wrap32(back);
    return wrap32(back / static_cast<int64_t>(frames));
}

// Pitch cents 6900 stand for 440 Hz. The result follows the period, so a slower LFO gives a larger
// value: 5 Hz comes to about 1000 / 5 / 320 * 65536 = 40960. Very low frequencies saturate in
// truncate32.
int32_t lfoFrequencyStep(int32_t f)
{
    float hz = static_cast<float>(440.0 * std::pow(2.0, (f / 65536.0 - 6900.0) / 1200.0));
    return truncate32(1000.0 / hz / 320.0 * 65536.0);
}

int32_t lfoDelayValue(int32_t t) { return static_cast<int32_t>(timecentsToMs(t) >> 16); }

int32_t panValue(int32_t p)
{
    // The formula would give 0.5 * 127 = 63.5, truncated to 63, for the centre. The ends,
    // -32768000 and 32768000, give 0 and 127.
    if (p == 0)
        return 64;
    return truncate32(wrap32(int64_t(p) + 32768000) / kHundredPercent * 127.0);
}

ArticulationRecord articulationRecord(const ArticulationState& s)
{
    // Negative values keep their two's complement bits: -314572 is stored as 0xFFFB3334.
    auto word = [](int32_t v) { return kit::Be32(static_cast<uint32_t>(v)); };
    ArticulationRecord r;
    r.lfoFreq = word(lfoFrequencyStep(s.lfoFreq));
    r.lfoDelay = word(lfoDelayValue(s.lfoDelay));
    r.lfoAtten = word(s.lfoAtten);
    r.lfoPitch = word(s.lfoPitch);
    r.lfoMod2Atten = word(s.lfoMod2Atten);
    r.lfoMod2Pitch = word(s.lfoMod2Pitch);
    r.eg1Attack = word(s.eg1Attack);
    r.eg1Decay = word(s.eg1Decay);
    r.eg1Sustain = word(sustainToAttenuation(s.eg1Sustain));
    r.eg1Release = word(eg1ReleaseRate(s.eg1Release));
    r.eg1Vel2Attack = word(s.eg1Vel2Attack);
    r.eg1Key2Decay = word(s.eg1Key2Decay);
    r.eg2Attack = word(s.eg2Attack);
    r.eg2Decay = word(s.eg2Decay);
    // Uses the raw pitch from the state, not a converted field, as does the release below.
    r.eg2Sustain = word(eg2PitchSustain(s.eg2Sustain, s.eg2Pitch));
    r.eg2Release = word(eg2ReleaseRate(s.eg2Release, s.eg2Pitch));
    r.eg2Vel2Attack = word(s.eg2Vel2Attack);
    r.eg2Key2Decay = word(s.eg2Key2Decay);
    r.eg2Pitch = word(s.eg2Pitch);
    r.pan = word(panValue(s.pan));
    return r;
}

} // namespace bankloom
