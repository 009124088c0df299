// The articulation library on the fake kit: cents conversion against the
// rounded powers of two, the low-pass coefficients and sync bits, envelope
// steps, chain order and sums, and the sound list's links.
#include <fk_axart.h>
#include <fk_gtest.h>
#include <marvesk/axart/AXART.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Drives the articulation calls and reads back what reached the voice, through a fake kit that
// records the outgoing AX and MIX calls by name, arguments and voice. A typical test fills in
// articulators, chains them to the sound, runs AXARTAddSound or AXARTServiceSound, and then
// compares the newest recorded calls with numbers worked out by hand. The recording, the scripted
// LFO and 3D results and the sound list head live outside the fixture, so each set-up initialises
// the library and clears the recording before a test adds calls of its own. The derived list
// fixture starts with three sounds already added, for the tests of linking, removal and quitting.
class Axart : public fk::FkTest {
protected:
    void SetUp() override
    {
        fk::FkTest::SetUp();
        AXARTInit();
        // AXARTInit itself records two calls (the 3D scales), so the clear has to follow it;
        // otherwise the tests that compare the full list of call names would see them at the
        // front.
        fk_axart_clear();
        std::memset(&voice, 0, sizeof voice);
        std::memset(&sound, 0, sizeof sound);
        // A sample rate of 32000 gives a base ratio of 1.0, so in most tests the recorded ratio is
        // the pitch factor itself. At 48000 the base is 48000 / 32000 = 1.5.
        AXARTInitSound(&sound, &voice, 32000);
    }
    std::vector<std::string> names()
    {
        std::vector<std::string> v;
        for (int i = 0; i < fk_axart_count(); i++)
            v.push_back(fk_axart_call(i)->name);
        return v;
    }
    // Reads one integer argument of the newest call with this name on the fixture's voice. The
    // result is dereferenced at once, so the call must have been recorded since the last clear.
    int lastInt(const char* name, int arg = 0) { return fk_axart_last(name, &voice)->a[arg]; }
    f32 lastRatio() { return fk_axart_last("AXSetVoiceSrcRatio", &voice)->f; }

    AXVPB voice;
    ArtSound sound;
};

// ---- cents ----------------------------------------------------------------

TEST_F(Axart, CentsFromTables)
{
    EXPECT_EQ(__AXLFOCentsTable[1], 1.000578f);
    EXPECT_EQ(__AXLFOSemitonesTableUp[1], 1.059463f);
    EXPECT_EQ(__AXLFOSemitonesTableDown[127], 0.000652f);
    EXPECT_EQ(__AXLFOOctavesTableUp[11], 2048.0f);

    // The comparison is exact, so each expected value is written as a product of table entries,
    // grouped cent x (octave x semitone) for positive input, to round just as the result does. For
    // example 14399 = 11 x 1200 + 11 x 100 + 99, and -250 = -3 x 100 + 50, because the cent part
    // must index its table from 0 to 99.
    struct { s32 cents; f32 expected; } cases[] = {
        {0, 1.0f},
        {1200, 2.0f},
        {1250, 1.029302f * (2.0f * 1.0f)},          // octave 1, semitone 0, cent 50
        {700, 1.0f * (1.0f * 1.498307f)},           // semitone 7
        {14399, 1.058851f * (2048.0f * 1.887749f)}, // the top of the range
        {-1, 0.943874f * 1.058851f},                // borrow: semitone down 1, cent 99
        {-100, 0.943874f * 1.0f},                   // no borrow
        {-250, 0.840896f * 1.029302f},              // -3 semitones + 50 cents
        {-12700, 0.000652f * 1.0f},                 // the bottom of the range
        // Outside the tables' range the argument is clamped to its edges.
        {14400, 1.058851f * (2048.0f * 1.887749f)},
        {16000, 1.058851f * (2048.0f * 1.887749f)},
        {32767, 1.058851f * (2048.0f * 1.887749f)},
        {-12701, 0.000652f * 1.0f},
        {-32768, 0.000652f * 1.0f},
        {INT32_MIN, 0.000652f * 1.0f},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AXARTCents(c.cents), c.expected) << c.cents;
}

// ---- low-pass -----------------------------------------------------------

TEST_F(Axart, LpfCoefficientPairsSumTo32767)
{
    // A row holds a0 and b0 in that order, so either value fixes the other: row 5 is 19834 and
    // 12933, row 23 is 510 and 32257.
    for (int i = 0; i < 24; i++)
        EXPECT_EQ(__coefs[i][0] + __coefs[i][1], 32767) << i;
    EXPECT_EQ(__coefs[0][0], 27145);
    EXPECT_EQ(__coefs[23][1], 32257);
}

TEST_F(Axart, LpfInitThenOnlyOnUpdate)
{
    ArtLpf lpf;
    AXARTInitArtLpf(&lpf);
    lpf.frequency = 5;
    // A leftover filter history, so that the 0 expected below proves that the first run resets it.
    voice.pb.lpf.yn1 = 0x1234;
    AXARTLpf(&lpf, &voice);
    EXPECT_EQ(voice.pb.lpf.on, 1);
    EXPECT_EQ(voice.pb.lpf.yn1, 0);
    EXPECT_EQ(voice.pb.lpf.a0, 19834);
    EXPECT_EQ(voice.pb.lpf.b0, 12933);
    // The first run marks the whole low-pass block with this bit; later updates use 0x400000,
    // which leaves the running history alone. Both flags drop to 0 once they have been acted on.
    EXPECT_EQ(voice.sync, 0x200000u);
    EXPECT_EQ(lpf.initLPF, 0u);
    EXPECT_EQ(lpf.update, 0u);

    // No update: nothing changes, whatever the frequency says.
    lpf.frequency = 23;
    // Cleared by hand, so that a bit seen after the next call can only come from that call.
    voice.sync = 0;
    voice.pb.lpf.yn1 = 7;
    AXARTLpf(&lpf, &voice);
    EXPECT_EQ(voice.sync, 0u);
    EXPECT_EQ(voice.pb.lpf.a0, 19834);
    EXPECT_EQ(voice.pb.lpf.yn1, 7);

    // Update again: only the coefficients are marked.
    lpf.update = 1;
    // The frequency 23 set before the idle call is taken up here, giving row 23. initLPF is
    // already 0, so the history keeps its 7 instead of being reset in the middle of the sound.
    AXARTLpf(&lpf, &voice);
    EXPECT_EQ(voice.sync, 0x400000u);
    EXPECT_EQ(voice.pb.lpf.a0, 510);
    EXPECT_EQ(voice.pb.lpf.b0, 32257);
    EXPECT_EQ(voice.pb.lpf.yn1, 7);
    EXPECT_EQ(lpf.update, 0u);
}

TEST_F(Axart, LpfFrequencyOutOfRangeChangesNothing)
{
    ArtLpf lpf;
    AXARTInitArtLpf(&lpf);
    // One past the last row, 23. The build with AXART_OPTIMISED has no panic, yet the voice must
    // stay untouched in both builds.
    lpf.frequency = 24;
#ifdef AXART_OPTIMISED
    AXARTLpf(&lpf, &voice);
#else
    FK_EXPECT_PANIC("AXART: roll off frequency should be < 24", AXARTLpf(&lpf, &voice));
#endif
    EXPECT_EQ(voice.sync, 0u);
    EXPECT_EQ(voice.pb.lpf.on, 0);
    EXPECT_EQ(voice.pb.lpf.a0, 0);
    // Both flags stay pending, so the rejected call has not used up the first-run setup.
    EXPECT_EQ(lpf.initLPF, 1u);
    EXPECT_EQ(lpf.update, 1u);
}

// ---- envelopes ------------------------------------------------------------

TEST_F(Axart, EnvelopesStepToTargetAndStay)
{
    ArtVolumeEnv v;
    AXARTInitArtVolumeEnv(&v);
    v.target = -100 << 16;
    v.delta = -30 << 16;
    // Steps of -30 from 0: the fourth would reach -120 and is cut to the target -100, where the
    // fifth leaves it. The values are whole dB, held in the envelope as 16.16 fixed point.
    const s32 down[] = {-30, -60, -90, -100, -100};
    for (s32 e : down) {
        AXARTVolumeEnv(&v);
        EXPECT_EQ(v.attenuation, e * 65536);
    }

    ArtPitchEnv p;
    AXARTInitArtPitchEnv(&p);
    p.target = 20;
    p.delta = 7;
    // The same clamp while rising: 7, 14, then 21 is cut to 20.
    const s32 up[] = {7, 14, 20, 20};
    for (s32 e : up) {
        AXARTPitchEnv(&p);
        EXPECT_EQ(p.cents, e);
    }

    // With a zero delta the value holds, even though the new target 50 lies above it.
    p.delta = 0;
    p.target = 50;
    AXARTPitchEnv(&p);
    EXPECT_EQ(p.cents, 20);
}

// ---- initialisers ---------------------------------------------------------

TEST_F(Axart, InitialisersSetTypeAndDefaultsButNotTheLink)
{
    // An arbitrary non-null address that is compared but not followed. The link belongs to the
    // chain, which is set up by AXARTAddArticulator, so the initialisers must leave it as it was.
    ArtHeader* const link = reinterpret_cast<ArtHeader*>(0x1234);
    Art3D d3;
    d3.art.next = link;
    AXARTInitArt3D(&d3);
    EXPECT_EQ(d3.art.next, link);
    EXPECT_EQ(d3.art.type, 1u);
    EXPECT_EQ(d3.pan, 64);
    EXPECT_EQ(d3.span, 127);
    EXPECT_EQ(d3.src, 1);
    EXPECT_EQ(d3.pitch, 1.0f);
    EXPECT_EQ(d3.attenuation, -960 * 65536);

    ArtAuxBVolumeMod m;
    // Filled with ones so that every zero expected below must have been written by the initialiser
    // and cannot be there by chance.
    std::memset(&m, 0xff, sizeof m);
    m.art.next = link;
    AXARTInitArtAuxBVolumeMod(&m);
    EXPECT_EQ(m.art.next, link);
    EXPECT_EQ(m.art.type, 16u);
    EXPECT_EQ(m.lfo.samples, AXARTSine);
    EXPECT_EQ(m.lfo.length, 64u);
    EXPECT_EQ(m.lfo.sampleIndex, 0u);
    EXPECT_EQ(m.lfo.delta, 0.0f);
    EXPECT_EQ(m.lfo.output, 0.0f);
    EXPECT_EQ(m.depth, 0);

    ArtLpf l;
    AXARTInitArtLpf(&l);
    EXPECT_EQ(l.art.type, 17u);
    EXPECT_EQ(l.initLPF, 1u);
    EXPECT_EQ(l.frequency, 0u);
    EXPECT_EQ(l.update, 1u);

    ArtSrcType s;
    AXARTInitArtSrctype(&s);
    EXPECT_EQ(s.art.type, 4u);
    EXPECT_EQ(s.src, 1);
}

TEST_F(Axart, InitSetsScalesAndEmptiesTheList)
{
    // Plants a non-null head directly, so that the null afterwards must come from AXARTInit.
    __AXARTSoundList = &sound;
    fk_axart_clear();
    AXARTInit();
    EXPECT_EQ(__AXARTSoundList, nullptr);
    ASSERT_EQ(fk_axart_count(), 2);
    EXPECT_EQ(fk_axart_last("AXARTSet3DDistanceScale", nullptr)->f, 40.0f);
    EXPECT_EQ(fk_axart_last("AXARTSet3DDopplerScale", nullptr)->f, 20.0f);
}

// ---- starting a sound -----------------------------------------------------

TEST_F(Axart, AddSoundWithoutArticulators)
{
    AXARTInitSound(&sound, &voice, 48000);
    // AXARTInitSound empties the chain, so articulators are to be added after it, not before.
    EXPECT_EQ(sound.articulators, nullptr);
    AXARTAddSound(&sound);
    EXPECT_EQ(names(), (std::vector<std::string>{"AXSetVoiceItdOn", "AXSetVoiceSrcType", "AXSetVoiceSrcRatio",
                                                 "AXSetVoiceItdTarget", "MIXInitChannel"}));
    EXPECT_EQ(lastRatio(), 1.5f);
    EXPECT_EQ(lastInt("AXSetVoiceSrcType"), 1);
    EXPECT_EQ(lastInt("AXSetVoiceItdTarget", 0), 0);
    EXPECT_EQ(lastInt("AXSetVoiceItdTarget", 1), 0);
    const FkAxartCall* mix = fk_axart_last("MIXInitChannel", &voice);
    // These are the levels of a sound with nothing chained. Index 1 is the input attenuation, 4
    // the pan (64) and 5 the surround pan (127), as the later tests read them.
    const int expected[7] = {0, 0, 0, 0, 64, 127, 0};
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(mix->a[i], expected[i]) << i;
    EXPECT_EQ(__AXARTSoundList, &sound);
    // The list head is global, so the sound is unlinked before the fixture that holds it is
    // destroyed.
    AXARTRemoveSound(&sound);
}

// A new articulator goes to the head of the chain and the walk starts there. The second panning
// (100, 30) is therefore applied first, and the first one (10, 20) overwrites it.
TEST_F(Axart, FirstAddedPanningDecides)
{
    ArtPanning first, second;
    AXARTInitArtPanning(&first);
    AXARTInitArtPanning(&second);
    first.pan = 10;
    first.span = 20;
    second.pan = 100;
    second.span = 30;
    AXARTAddArticulator(&sound, &first.art);
    AXARTAddArticulator(&sound, &second.art);
    EXPECT_EQ(sound.articulators, &second.art);
    EXPECT_EQ(second.art.next, &first.art);
    AXARTAddSound(&sound);
    EXPECT_EQ(lastInt("MIXInitChannel", 4), 10);
    EXPECT_EQ(lastInt("MIXInitChannel", 5), 20);
    AXARTServiceSound(&sound);
    EXPECT_EQ(lastInt("MIXSetPan"), 10);
    EXPECT_EQ(lastInt("MIXSetSPan"), 20);
    AXARTQuit();
}

TEST_F(Axart, PitchArticulatorScalesTheRatio)
{
    // cents per articulator (16.16), how many articulators, the ratio.
    struct { s32 cents; int count; f32 ratio; } cases[] = {
        {78643200, 1, 2.0f},
        {-100 * 65536, 1, 0.943874f},
        {8000 * 65536, 2, 1.058851f * (2048.0f * 1.887749f)}, // 16000 cents: the top of the tables
        {-16384 * 65536, 2, 0.000652f},                          // -32768 cents: the bottom
    };
    // The cents add up before the ratio is looked up: 78643200 / 65536 = 1200 cents, an octave, so
    // 2.0. Two of 8000 make 16000, above the tables' 14399, and two of -16384 make -32768, whose
    // 16.16 form is exactly the lowest 32-bit value.
    for (const auto& c : cases) {
        // Each round starts with an empty chain, since the articulators of the previous round no
        // longer exist.
        AXARTInitSound(&sound, &voice, 32000);
        ArtPitch p[2];
        for (int i = 0; i < c.count; i++) {
            AXARTInitArtPitch(&p[i]);
            p[i].cents = c.cents;
            AXARTAddArticulator(&sound, &p[i].art);
        }
        AXARTAddSound(&sound);
        EXPECT_EQ(lastRatio(), c.ratio);
        AXARTServiceSound(&sound);
        EXPECT_EQ(lastRatio(), c.ratio);
        // The chain points into p, which ends with this round, so the sound has to leave the list
        // first.
        AXARTRemoveSound(&sound);
    }
}

TEST_F(Axart, AddSoundTakesPresentValuesWithoutStepping)
{
    ArtVolumeEnv env;
    AXARTInitArtVolumeEnv(&env);
    env.target = -100 << 16;
    env.delta = -30 << 16;
    // A value partway along. If AXARTAddSound stepped the envelope, the result would be -35 dB
    // instead of -5.
    env.attenuation = -5 << 16;
    ArtPitchMod mod;
    AXARTInitArtPitchMod(&mod);
    mod.depth = 1200 << 16;
    mod.lfo.output = 0.5f;  // 600 cents now
    // Type 0 is no known articulator. AXARTAddSound passes over it without a panic, and the other
    // two still take effect.
    ArtHeader unknown = {nullptr, 0};
    AXARTAddArticulator(&sound, &env.art);
    AXARTAddArticulator(&sound, &mod.art);
    AXARTAddArticulator(&sound, &unknown);
    FK_EXPECT_NO_PANIC(AXARTAddSound(&sound));
    EXPECT_EQ(env.attenuation, -5 << 16);
    // No LFO was advanced: the 600 cents come from the output already stored, 0.5 x 1200.
    EXPECT_EQ(fk_axart_lfo_count(), 0);
    EXPECT_EQ(lastInt("MIXInitChannel", 1), -5);
    EXPECT_EQ(lastRatio(), 1.414214f);  // semitone 6
    AXARTRemoveSound(&sound);
}

// ---- the frame service ------------------------------------------------------

TEST_F(Axart, ServiceSumsStepsAndSetsTheVoiceInOrder)
{
    ArtVolume vol;
    AXARTInitArtVolume(&vol);
    vol.attenuation = -(3 << 16) - 1;  // -3.00002 dB: the shift floors to -4
    ArtAuxAVolumeEnv auxEnv;
    AXARTInitArtAuxAVolumeEnv(&auxEnv);
    auxEnv.target = -100 << 16;
    auxEnv.delta = -30 << 16;
    ArtAuxBVolumeMod auxMod;
    AXARTInitArtAuxBVolumeMod(&auxMod);
    auxMod.depth = 131073;  // x -0.5 = -65536.5, truncated to -65536: -1 dB
    ArtPitchMod pitchMod;
    AXARTInitArtPitchMod(&pitchMod);
    pitchMod.depth = 1200 << 16;
    ArtItd itd;
    AXARTInitArtItd(&itd);
    itd.itdL = 3;
    itd.itdR = 9;
    ArtSrcType src;
    AXARTInitArtSrctype(&src);
    src.src = 2;
    for (ArtHeader* a : {&vol.art, &auxEnv.art, &auxMod.art, &pitchMod.art, &itd.art, &src.art})
        AXARTAddArticulator(&sound, a);
    const f32 outputs[] = {-0.5f, 0.5f};  // walked newest first: pitch, then aux B
    fk_axart_set_lfo(outputs, 2);
    AXARTAddSound(&sound);
    fk_axart_clear();
    // Loaded again so that the service starts at the first output, whatever AXARTAddSound and the
    // clear did to the script.
    fk_axart_set_lfo(outputs, 2);

    AXARTServiceSound(&sound);
    // The service sets the source type, ratio and ITD on the voice first, then the mixer's levels
    // and pans.
    EXPECT_EQ(names(), (std::vector<std::string>{"AXSetVoiceSrcType", "AXSetVoiceSrcRatio", "AXSetVoiceItdTarget",
                                                 "MIXSetInput", "MIXSetAuxA", "MIXSetAuxB", "MIXSetPan", "MIXSetSPan"}));
    EXPECT_EQ(lastInt("AXSetVoiceSrcType"), 2);
    EXPECT_EQ(lastRatio(), 0.707107f);  // -600 cents: 6 semitones down
    EXPECT_EQ(lastInt("AXSetVoiceItdTarget", 0), 3);
    EXPECT_EQ(lastInt("AXSetVoiceItdTarget", 1), 9);
    EXPECT_EQ(lastInt("MIXSetInput"), -4);
    EXPECT_EQ(lastInt("MIXSetAuxA"), -30);
    EXPECT_EQ(lastInt("MIXSetAuxB"), 1);  // 0.5 x 131073 = 65536.5, truncated: 1 dB
    // One service is one step of the envelope, from 0 to -30 dB.
    EXPECT_EQ(auxEnv.attenuation, -30 << 16);
    EXPECT_EQ(fk_axart_lfo_count(), 2);
    AXARTRemoveSound(&sound);
}

TEST_F(Axart, ModulationTruncatesTowardZero)
{
    ArtVolumeMod mod;
    AXARTInitArtVolumeMod(&mod);
    // An odd depth, so that halving it leaves a fraction of .5 and the direction of rounding
    // shows. The later shift to whole dB does floor, which is why one unit too low would become a
    // full dB.
    mod.depth = 131073;
    AXARTAddArticulator(&sound, &mod.art);
    const f32 out[] = {-0.5f};
    fk_axart_set_lfo(out, 1);
    // The sound was not added to the list: AXARTServiceSound works on the sound it is given.
    AXARTServiceSound(&sound);
    EXPECT_EQ(lastInt("MIXSetInput"), -1);  // -65536 (a floor would give -65537, -2 dB)
}

TEST_F(Axart, ThreeDResultsAndLaterOverride)
{
    ArtPanning pan;  // added first: walked after the 3D articulator
    AXARTInitArtPanning(&pan);
    pan.pan = 5;
    pan.span = 6;
    Art3D d3;
    AXARTInitArt3D(&d3);
    AXARTAddArticulator(&sound, &pan.art);
    AXARTAddArticulator(&sound, &d3.art);
    // Scripts the 3D result: pan 20, span 100, source type 2, ITD 3 and 4, pitch 0.25 and -6 dB.
    // The panning articulator then replaces pan and span, while the other values stand.
    fk_axart_set_3d(20, 100, 2, 3, 4, 0.25f, -(6 << 16));
    AXARTServiceSound(&sound);
    EXPECT_EQ(fk_axart_3d_count(), 1);
    // The pitch raises the base ratio 1.0 by 0.25; used as a plain factor it would give 0.25.
    EXPECT_EQ(lastRatio(), 1.25f);
    EXPECT_EQ(lastInt("MIXSetInput"), -6);
    EXPECT_EQ(lastInt("AXSetVoiceSrcType"), 2);
    EXPECT_EQ(lastInt("AXSetVoiceItdTarget", 1), 4);
    EXPECT_EQ(lastInt("MIXSetPan"), 5);
    EXPECT_EQ(lastInt("MIXSetSPan"), 6);
}

TEST_F(Axart, ServiceAppliesTheLowPass)
{
    ArtLpf lpf;
    AXARTInitArtLpf(&lpf);
    lpf.frequency = 5;
    AXARTAddArticulator(&sound, &lpf.art);
    AXARTServiceSound(&sound);
    EXPECT_EQ(voice.sync, 0x200000u);
    EXPECT_EQ(voice.pb.lpf.b0, 12933);
}

TEST_F(Axart, UnknownTypeInService)
{
    // One above the low-pass type, 17.
    ArtHeader unknown = {nullptr, 18};
    AXARTAddArticulator(&sound, &unknown);
#ifdef AXART_OPTIMISED
    AXARTServiceSound(&sound);
    // The walk finishes and the default centre pan still reaches the mixer.
    EXPECT_EQ(lastInt("MIXSetPan"), 64);
#else
    FK_EXPECT_PANIC("unknown articulator type!\n", AXARTServiceSound(&sound));
#endif
}

#ifndef AXART_OPTIMISED
TEST_F(Axart, AddArticulatorAssertsItsArguments)
{
    ArtPitch p;
    AXARTInitArtPitch(&p);
    FK_EXPECT_PANIC("Failed assertion sound", AXARTAddArticulator(nullptr, &p.art));
    FK_EXPECT_PANIC("Failed assertion articulator", AXARTAddArticulator(&sound, nullptr));
}
#endif

// ---- the list ---------------------------------------------------------------

class AxartList : public Axart {
protected:
    void SetUp() override
    {
        Axart::SetUp();
        for (int i = 0; i < 3; i++) {
            std::memset(&s[i], 0, sizeof s[i]);
            AXARTInitSound(&s[i], &v[i], 32000);
            // Adding in the order 0, 1, 2 leaves the list as s2, s1, s0, which the tests below
            // take as their starting point.
            AXARTAddSound(&s[i]);
        }
        fk_axart_clear();
    }
    void TearDown() override
    {
        // Unlinks the sounds while they still exist, as the global list points into this fixture.
        AXARTQuit();
        Axart::TearDown();
    }
    // The list head to tail; a cycle stops the walk after 8 steps.
    std::vector<ArtSound*> walk()
    {
        std::vector<ArtSound*> out;
        ArtSound* prev = nullptr;
        for (ArtSound* x = __AXARTSoundList; x; x = x->next) {
            if (out.size() == 8) {
                ADD_FAILURE() << "the list does not end";
                break;
            }
            // Checks the back links too: the head must have a null prev, and each later sound must
            // point to the one just before it.
            EXPECT_EQ(x->prev, prev);
            prev = x;
            out.push_back(x);
        }
        return out;
    }
    ArtSound s[3];
    AXVPB v[3];
};

TEST_F(AxartList, NewestAtTheHead)
{
    EXPECT_EQ(walk(), (std::vector<ArtSound*>{&s[2], &s[1], &s[0]}));
    AXARTServiceSounds();
    std::vector<AXVPB*> serviced;
    // The ratio is set once for each serviced sound, so these calls show the order of service.
    for (int i = 0; i < fk_axart_count(); i++)
        if (std::string(fk_axart_call(i)->name) == "AXSetVoiceSrcRatio")
            serviced.push_back(fk_axart_call(i)->voice);
    EXPECT_EQ(serviced, (std::vector<AXVPB*>{&v[2], &v[1], &v[0]}));
}

TEST_F(AxartList, RemoveHeadMiddleAndTail)
{
    const int before = fk_irq_disable_count();
    AXARTRemoveSound(&s[2]);
    // Compared with a count taken before the call, so it asks that interrupts were disabled at
    // least once, not how often.
    EXPECT_GT(fk_irq_disable_count(), before);
    EXPECT_EQ(__AXARTSoundList, &s[1]);
    EXPECT_EQ(s[1].prev, nullptr);
    // A null voice in the lookup matches a call on any voice, so the voice itself is checked here.
    EXPECT_EQ(fk_axart_last("MIXReleaseChannel", nullptr)->voice, &v[2]);

    // Puts s2 back at the head, so that s1 is again in the middle and s0 at the tail.
    AXARTInitSound(&s[2], &v[2], 32000);
    AXARTAddSound(&s[2]);
    AXARTRemoveSound(&s[1]);  // middle
    EXPECT_EQ(walk(), (std::vector<ArtSound*>{&s[2], &s[0]}));
    AXARTRemoveSound(&s[0]);  // tail
    EXPECT_EQ(walk(), (std::vector<ArtSound*>{&s[2]}));
}

TEST_F(AxartList, RemovingAnUnlistedSoundDoesNothing)
{
    AXARTRemoveSound(&s[1]);
    fk_axart_clear();
    AXARTRemoveSound(&s[1]);  // again
    ArtSound never;
    std::memset(&never, 0, sizeof never);
    // Shares v[0] with s0, which is still listed; releasing a channel for the unlisted sound would
    // take away the one s0 is using.
    AXARTInitSound(&never, &v[0], 32000);
    AXARTRemoveSound(&never);
    EXPECT_EQ(fk_axart_count(), 0);
    EXPECT_EQ(walk(), (std::vector<ArtSound*>{&s[2], &s[0]}));
}

TEST_F(AxartList, AddingAListedSoundAgainChangesNothing)
{
    // Head, middle and tail of {s2, s1, s0}.
    for (int i : {2, 1, 0}) {
        // The three positions differ in their links: the head has no prev and the tail no next, so
        // a check on a single link would miss one of them.
        AXARTAddSound(&s[i]);
        // An assertion rather than an expectation, so that a broken list ends the test before
        // AXARTServiceSounds could walk it forever.
        ASSERT_EQ(walk(), (std::vector<ArtSound*>{&s[2], &s[1], &s[0]})) << "again " << i;
    }
    AXARTServiceSounds();  // ends (a cycle would keep it walking)
    AXARTRemoveSound(&s[1]);
    AXARTAddSound(&s[1]);  // removed, so it is added anew
    EXPECT_EQ(walk(), (std::vector<ArtSound*>{&s[1], &s[2], &s[0]}));
}

TEST_F(Axart, AddingAChainedArticulatorAgainChangesNothing)
{
    ArtPitch p[3];
    for (ArtPitch& a : p) {
        AXARTInitArtPitch(&a);
        a.cents = 100 * 65536;
        AXARTAddArticulator(&sound, &a.art);
    }
    for (int i : {2, 1, 0}) {
        AXARTAddArticulator(&sound, &p[i].art);
        std::vector<ArtHeader*> chain;
        // The bound of 8 stops the walk if adding again has closed the chain into a loop.
        for (ArtHeader* a = sound.articulators; a && chain.size() < 8; a = a->next)
            chain.push_back(a);
        ASSERT_EQ(chain, (std::vector<ArtHeader*>{&p[2].art, &p[1].art, &p[0].art})) << "again " << i;
    }
    AXARTAddSound(&sound);
    // Three articulators of 100 cents count once each, for 300 in all.
    EXPECT_EQ(lastRatio(), AXARTCents(300));
    AXARTRemoveSound(&sound);
}

TEST_F(AxartList, RemovingAfterQuitReleasesNothingTwice)
{
    AXARTQuit();
    // AXARTQuit clears the links of each sound as well as the head, so a later AXARTRemoveSound
    // finds them unlisted and releases no channel a second time.
    for (ArtSound& x : s) {
        EXPECT_EQ(x.next, nullptr);
        EXPECT_EQ(x.prev, nullptr);
    }
    fk_axart_clear();
    for (ArtSound& x : s)
        AXARTRemoveSound(&x);
    EXPECT_EQ(fk_axart_count(), 0);
    for (ArtSound& x : s) {
        EXPECT_EQ(x.next, nullptr);
        EXPECT_EQ(x.prev, nullptr);
    }
    // They can be added again afterwards.
    AXARTAddSound(&s[0]);
    AXARTAddSound(&s[1]);
    EXPECT_EQ(walk(), (std::vector<ArtSound*>{&s[1], &s[0]}));
}

TEST_F(AxartList, QuitReleasesEveryChannelWithInterruptsOff)
{
    AXARTQuit();
    EXPECT_EQ(__AXARTSoundList, nullptr);
    ASSERT_EQ(fk_axart_count(), 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_STREQ(fk_axart_call(i)->name, "MIXReleaseChannel");
        // Released from the head on: v[2], v[1], v[0].
        EXPECT_EQ(fk_axart_call(i)->voice, &v[2 - i]);
        // The recording notes whether interrupts were off during the call, so this covers each
        // release and not just the start of AXARTQuit.
        EXPECT_TRUE(fk_axart_call(i)->irqOff);
    }
    fk_axart_clear();
    AXARTQuit();  // empty: only the head
    EXPECT_EQ(fk_axart_count(), 0);
    EXPECT_EQ(__AXARTSoundList, nullptr);
}

} // namespace
