// Volume and pitch envelopes: set-up from an articulation and frame-by-
// frame steps, with numbers worked by hand. Times in 16.16 time cents:
// 0 is 1000 ms; -372530133 is 37.5 ms (7 frames); -258445477 is 102.5 ms
// (20 frames); -629145600 is 2^-8 s = 3.9 ms (0 frames).
#include <fk_gtest.h>
#include <fk_syn.h>
#include <marvesk/syn/syn.h>

#include <cstring>

namespace {

// Passed as a time it means no such stage; as a scale it adds nothing.
constexpr s32 kNone = SYN_TIME_NONE;
constexpr s32 k1s = 0;
constexpr s32 k7Frames = -372530133;
constexpr s32 k20Frames = -258445477;
constexpr s32 kUnder5ms = -629145600;
// Whole number to 16.16, by multiplying because negative levels are common here. fx(-100) is
// -6553600.
constexpr s32 fx(int v) { return v * 65536; }

// Runs the envelopes on a voice of its own, without the kit's pool. The voice sits in its key's
// slot and in the next one too, so a test can see that ending a note clears only its own key.
class SynEnvTest : public fk::FkTest {
protected:
    void SetUp() override
    {
        fk::FkTest::SetUp();
        std::memset(&synth, 0, sizeof synth);
        std::memset(&voice, 0, sizeof voice);
        std::memset(&art, 0, sizeof art);
        // The zeroed fields would mean one second, since time 0 is 1000 ms. Starting from no times
        // lets each test name just the stages it needs.
        art.eg1Attack = art.eg1Decay = art.eg2Attack = art.eg2Decay = kNone;
        art.eg1Vel2Attack = art.eg1Key2Decay = art.eg2Vel2Attack = art.eg2Key2Decay = kNone;
        voice.synth = &synth;
        voice.art = &art;
        voice.midiChannel = 3;
        voice.keyNum = 64;
        voice.keyVel = 100;
        synth.voice[3][64] = &voice;
        synth.voice[3][65] = &voice;  // a neighbour that must stay
    }
    SYNSYNTH synth;
    SYNVOICE voice;
    WTART art;
};

TEST_F(SynEnvTest, EnvelopeTimes)
{
    // An increase of 1200.0 time cents doubles the time: 0 gives 1000 ms and 78643200 gives 2000.
    // The scale is weighted by __SYNn128[index] and added first, so index 0 adds nothing. The
    // fraction is dropped, turning 37.5 into 37.
    struct Case {
        s32 time, scale;
        u32 index;
        s32 ms;
    } const cases[] = {
        {kNone, 0, 0, 0},
        {0, kNone, 0, 1000},
        {78643200, kNone, 0, 2000},
        {-78643200, kNone, 0, 500},
        {0, 78643200, 64, 1414},      // 2^0.5 with __SYNn128[64] = 0.5
        {0, 78643200, 127, 1989},     // 2^0.992188
        {78643200, 78643200, 0, 2000},
        {k7Frames, kNone, 0, 37},
        {kUnder5ms, kNone, 0, 3},
        {0x7FFFFFFF, kNone, 0, 0x7FFFFFFF},  // beyond s32: saturates
        // time + scale x n128 rounded after the product and again after the
        // sum; a fused multiply-add (one rounding) gives 31406 and 37563.
        {222298660, 172846074, 125, 31407},
        {164700887, 267607442, 118, 37562},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        EXPECT_EQ(c.ms, __SYNGetEnvelopeTime(c.time, c.scale, c.index));
    }
}

// The states are checked as numbers: 0 attack, 1 decay, 2 sustain, 3 release, 4 finished. In
// sustain the level does not move, however many frames run.
TEST_F(SynEnvTest, NoAttackNoDecayStartsInSustain)
{
    art.eg1Sustain = fx(-100);
    art.eg1Release = fx(-3);
    __SYNSetupVolumeEnvelope(&voice);
    EXPECT_EQ(2u, voice.veState);
    EXPECT_EQ(fx(-100), voice.veAttn);
    EXPECT_EQ(fx(-100), voice.veSustain);
    EXPECT_EQ(fx(-3), voice.veRelease);
    for (int i = 0; i < 10; ++i) __SYNRunVolumeEnvelope(&voice);
    EXPECT_EQ(fx(-100), voice.veAttn);
    EXPECT_EQ(2u, voice.veState);
}

// The decay time is the time down to -960.0, not to the sustain level. At -48.0 a frame, a sustain
// of -100.0 is reached in the third frame and not the twentieth.
TEST_F(SynEnvTest, NoAttackStartsDecayAtFullLevel)
{
    art.eg1Decay = k20Frames;
    art.eg1Sustain = fx(-100);
    __SYNSetupVolumeEnvelope(&voice);
    EXPECT_EQ(1u, voice.veState);
    EXPECT_EQ(0, voice.veAttn);
    EXPECT_EQ(-3145728, voice.veDecay);  // -960.0 / 20
    // 6553600 / 3145728 = 2.08: two steps reach -96.0, the third clamps.
    __SYNRunVolumeEnvelope(&voice);
    __SYNRunVolumeEnvelope(&voice);
    EXPECT_EQ(-6291456, voice.veAttn);
    EXPECT_EQ(1u, voice.veState);
    __SYNRunVolumeEnvelope(&voice);
    EXPECT_EQ(fx(-100), voice.veAttn);
    EXPECT_EQ(2u, voice.veState);
    EXPECT_EQ(&voice, synth.voice[3][64]);
}

// A second is 200 frames of 5 ms, so the position climbs 0.5 a frame towards 100. The attack
// already ends at position 99, reached in frame 198.
TEST_F(SynEnvTest, OneSecondAttackEndsInFrame198)
{
    art.eg1Attack = k1s;
    art.eg1Decay = k1s;
    art.eg1Sustain = fx(-100);
    __SYNSetupVolumeEnvelope(&voice);
    EXPECT_EQ(0u, voice.veState);
    EXPECT_EQ(0, voice.veAttack);
    EXPECT_EQ(32768, voice.veAttackDelta);
    EXPECT_EQ(SYN_ATTN_MIN, voice.veAttn);
    EXPECT_EQ(-314572, voice.veDecay);  // -62914560 / 200
    for (int frame = 1; frame <= 197; ++frame) {
        __SYNRunVolumeEnvelope(&voice);
        ASSERT_EQ(0u, voice.veState) << frame;
        // The level depends on the whole part of the position, so it changes every second frame:
        // frames 2 and 3 both use position 1.
        ASSERT_EQ(fk_syn_attack_attn(frame / 2), voice.veAttn) << frame;
    }
    __SYNRunVolumeEnvelope(&voice);  // frame 198: position 99.0
    EXPECT_EQ(0x630000, voice.veAttack);
    // The frame that ends the attack puts the level at full and does not decay yet. The first
    // decay step comes a frame later.
    EXPECT_EQ(0, voice.veAttn);
    EXPECT_EQ(1u, voice.veState);
    __SYNRunVolumeEnvelope(&voice);
    EXPECT_EQ(-314572, voice.veAttn);
}

TEST_F(SynEnvTest, AttackUnderOneFrameEndsInTheFirstFrame)
{
    art.eg1Attack = kUnder5ms;
    __SYNSetupVolumeEnvelope(&voice);
    // The time rounds down to 0 frames, so the step is the whole 100.0 and there is no division by
    // zero.
    EXPECT_EQ(6553600, voice.veAttackDelta);
    EXPECT_EQ(SYN_ATTN_MIN, voice.veDecay);  // no decay time: 0 frames
    __SYNRunVolumeEnvelope(&voice);
    EXPECT_EQ(0, voice.veAttn);
    EXPECT_EQ(1u, voice.veState);
}

// When the decay heads for silence, the note ends on passing -720.0 without reaching sustain. No
// note-off has emptied the slot, so the envelope clears it itself.
TEST_F(SynEnvTest, SilentSustainEndsTheNoteWithItsDecay)
{
    art.eg1Decay = k1s;
    art.eg1Sustain = SYN_ATTN_MIN;
    __SYNSetupVolumeEnvelope(&voice);
    // 150 x -314572 = -47185800 is still above -720.0; frame 151 is not.
    for (int frame = 1; frame <= 150; ++frame) {
        __SYNRunVolumeEnvelope(&voice);
        ASSERT_EQ(1u, voice.veState) << frame;
    }
    EXPECT_EQ(-47185800, voice.veAttn);
    EXPECT_EQ(&voice, synth.voice[3][64]);
    __SYNRunVolumeEnvelope(&voice);
    EXPECT_EQ(-47500372, voice.veAttn);
    EXPECT_EQ(4u, voice.veState);
    EXPECT_EQ(nullptr, synth.voice[3][64]);
    EXPECT_EQ(&voice, synth.voice[3][65]);
    // A finished voice is left alone: another frame changes nothing.
    __SYNRunVolumeEnvelope(&voice);
    EXPECT_EQ(-47500372, voice.veAttn);
}

// The key was struck again while this voice decayed. The slot may be cleared only if it still
// holds the ending voice, or the newer note would lose its note-off.
TEST_F(SynEnvTest, SilentDecayLeavesANewerNoteOfTheKeyInItsSlot)
{
    SYNVOICE newer{};
    art.eg1Decay = kUnder5ms;  // one frame to -960.0
    art.eg1Sustain = SYN_ATTN_MIN;
    __SYNSetupVolumeEnvelope(&voice);
    synth.voice[3][64] = &newer;
    __SYNRunVolumeEnvelope(&voice);
    EXPECT_EQ(4u, voice.veState);
    EXPECT_EQ(&newer, synth.voice[3][64]);
}

TEST_F(SynEnvTest, ReleaseStopsAtMinus720)
{
    // Set by hand in place of a set-up, so the release starts 20.0 above its floor.
    voice.veState = 3;
    voice.veAttn = fx(-700);
    voice.veRelease = fx(-10);
    __SYNRunVolumeEnvelope(&voice);
    EXPECT_EQ(fx(-710), voice.veAttn);
    __SYNRunVolumeEnvelope(&voice);
    // Landing exactly on -720.0 does not end the release. The next step would go below it, so it
    // is clamped there and the state becomes finished.
    EXPECT_EQ(fx(-720), voice.veAttn);
    EXPECT_EQ(3u, voice.veState);
    __SYNRunVolumeEnvelope(&voice);
    EXPECT_EQ(fx(-720), voice.veAttn);
    EXPECT_EQ(4u, voice.veState);
    EXPECT_EQ(&voice, synth.voice[3][64]);  // release leaves the slot to the kit
}

// Follows a positive depth through the stages. Truncating the attack step leaves frame 7 short of
// the depth, so an eighth frame is needed, and its overshoot is clamped.
TEST_F(SynEnvTest, PitchAttackOvershootEndsExactlyAtDepth)
{
    art.eg2Pitch = fx(1200);
    art.eg2Attack = k7Frames;
    art.eg2Decay = k20Frames;
    art.eg2Sustain = fx(600);
    art.eg2Release = fx(-50);
    __SYNSetupPitchEnvelope(&voice);
    EXPECT_EQ(0u, voice.peState);
    EXPECT_EQ(0, voice.peCents);
    EXPECT_EQ(11234742, voice.peAttack);  // 78643200 / 7, truncated
    EXPECT_EQ(-3932160, voice.peDecay);   // -(78643200 / 20)
    EXPECT_EQ(fx(600), voice.peSustain);
    EXPECT_EQ(fx(-50), voice.peRelease);
    for (int frame = 1; frame <= 7; ++frame) {
        __SYNRunPitchEnvelope(&voice);
        ASSERT_EQ(0u, voice.peState) << frame;
    }
    EXPECT_EQ(78643194, voice.peCents);  // six short of the depth
    __SYNRunPitchEnvelope(&voice);       // overshoots: clamped
    EXPECT_EQ(fx(1200), voice.peCents);
    EXPECT_EQ(1u, voice.peState);
    // Each decay step is 60.0 cents, so ten of them lead from 1200 to 600, and the tenth already
    // switches to sustain.
    for (int frame = 1; frame <= 10; ++frame) __SYNRunPitchEnvelope(&voice);
    EXPECT_EQ(fx(600), voice.peCents);
    EXPECT_EQ(2u, voice.peState);
    __SYNRunPitchEnvelope(&voice);
    EXPECT_EQ(fx(600), voice.peCents);
    // Released: -50 cents a frame from 600 runs out in frame 12.
    voice.peState = 3;
    for (int frame = 1; frame <= 11; ++frame) __SYNRunPitchEnvelope(&voice);
    EXPECT_EQ(fx(50), voice.peCents);
    EXPECT_EQ(fx(1200), voice.pePitch);
    __SYNRunPitchEnvelope(&voice);
    EXPECT_EQ(0, voice.peCents);
    // Reaching zero also clears pePitch, which marks the envelope as over. One frame earlier it
    // still held the full depth.
    EXPECT_EQ(0, voice.pePitch);
}

// Without an attack the pitch starts at the full depth. For a negative depth the decay step is
// positive, 60.0 a frame, so 19 frames lead from -1200 to -60. Arriving at 0 ends the envelope
// from within the decay.
TEST_F(SynEnvTest, NegativeDepthDecaysUpToZeroAndRunsOut)
{
    art.eg2Pitch = fx(-1200);
    art.eg2Decay = k20Frames;
    art.eg2Sustain = 0;
    __SYNSetupPitchEnvelope(&voice);
    EXPECT_EQ(1u, voice.peState);
    EXPECT_EQ(fx(-1200), voice.peCents);
    EXPECT_EQ(3932160, voice.peDecay);
    for (int frame = 1; frame <= 19; ++frame) __SYNRunPitchEnvelope(&voice);
    EXPECT_EQ(fx(-60), voice.peCents);
    EXPECT_EQ(1u, voice.peState);
    __SYNRunPitchEnvelope(&voice);
    EXPECT_EQ(0, voice.peCents);
    EXPECT_EQ(0, voice.pePitch);
}

// With a negative depth the comparisons turn round: the attack moves down to -100 and the decay
// moves up, so passing the sustain level means going above it.
TEST_F(SynEnvTest, NegativeDepthAttackAndSustain)
{
    art.eg2Pitch = fx(-100);
    art.eg2Attack = kUnder5ms;   // 0 frames: one step of the whole depth
    art.eg2Decay = k20Frames;
    art.eg2Sustain = fx(-98);
    __SYNSetupPitchEnvelope(&voice);
    EXPECT_EQ(fx(-100), voice.peAttack);
    __SYNRunPitchEnvelope(&voice);
    EXPECT_EQ(fx(-100), voice.peCents);
    EXPECT_EQ(1u, voice.peState);
    __SYNRunPitchEnvelope(&voice);  // -100 + 5 = -95 passes -98
    EXPECT_EQ(fx(-98), voice.peCents);
    EXPECT_EQ(2u, voice.peState);
}

// The starting pitch is the sustain level of 200 and not the depth of 300.
TEST_F(SynEnvTest, NoAttackNoDecayPitchStartsAtSustain)
{
    art.eg2Pitch = fx(300);
    art.eg2Sustain = fx(200);
    __SYNSetupPitchEnvelope(&voice);
    EXPECT_EQ(2u, voice.peState);
    EXPECT_EQ(fx(200), voice.peCents);
}

// The odd starting values show that set-up stops after clearing the cents and the depth, leaving
// the state and the steps stale.
TEST_F(SynEnvTest, ZeroDepthNeverMovesThePitch)
{
    art.eg2Pitch = 0;
    art.eg2Attack = k1s;
    voice.peState = 7;
    voice.peCents = 12345;
    voice.peAttack = 99;
    __SYNSetupPitchEnvelope(&voice);
    EXPECT_EQ(0, voice.peCents);
    EXPECT_EQ(0, voice.pePitch);
    EXPECT_EQ(7u, voice.peState);   // nothing more is set
    EXPECT_EQ(99, voice.peAttack);
    // Since the state is stale, running must go by the zero depth in any of the five states.
    // Otherwise the leftover attack step of 99 would move the pitch.
    for (u32 state = 0; state < 5; ++state) {
        voice.peState = state;
        for (int frame = 0; frame < 20; ++frame) __SYNRunPitchEnvelope(&voice);
        EXPECT_EQ(0, voice.peCents);
    }
}

}  // namespace
