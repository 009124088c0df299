// MIDI channel control against the fake kit: the queued events go through
// __SYNRunInputBufferEvents, and the fake's audio call log (AX voice pool,
// mixer, voice core) shows what each event did, in order. Run in the
// checking and the optimised build (SYN_OPTIMISED).
#include <fk_axart.h>
#include <fk_gtest.h>
#include <fk_syn.h>
#include <marvesk/syn/syn.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Three different values, so a check on a logged call can tell which priority reached it: 11 goes
// with AXAcquireVoice, 12 with AXSetVoicePriority and 13 with __SYNSetVoiceToRelease.
constexpr u32 kAlloc = 11, kNoteOn = 12, kRelease = 13;  // priorities

// The bank: melodic program 0 covers every key but 100 with region 0;
// percussive program 0 has keys 42 and 46 in key group 1 and keys 50 to 52
// in groups the 16 slots of a channel cannot hold.
enum { kRegionPlain, kRegionHat1, kRegionHat2, kRegion16, kRegion200, kRegion255, kRegions };

// The tables a loaded bank would supply. SetUp points the synth at these arrays, so tests can name
// the record a voice picked by its address, such as &gBank.region[kRegionHat1].
struct Bank {
    WTINST percussive[128];
    WTINST melodic[128];
    WTREGION region[kRegions];
    WTART art[2];
    WTSAMPLE sample[1];
    WTADPCM adpcm[1];
};
Bank gBank;

// Rebuilds the bank from scratch, so a test that calls SetUp again starts from the same tables.
void buildBank()
{
    std::memset(&gBank, 0, sizeof gBank);
    // With 0xFF bytes, the keys not filled in below do not name region 0. A zero fill would map
    // them to kRegionPlain.
    std::memset(gBank.percussive, 0xFF, sizeof gBank.percussive);
    std::memset(gBank.melodic, 0xFF, sizeof gBank.melodic);
    for (int k = 0; k < 128; ++k) gBank.melodic[0].keyRegion[k] = kRegionPlain;
    // Has to follow the loop, which would otherwise overwrite this entry. Key 100 is the hole that
    // KeyWithoutRegionGivesTheVoiceBack plays.
    gBank.melodic[0].keyRegion[100] = WT_NO_REGION;
    gBank.percussive[0].keyRegion[42] = kRegionHat1;
    gBank.percussive[0].keyRegion[46] = kRegionHat2;
    gBank.percussive[0].keyRegion[50] = kRegion16;
    gBank.percussive[0].keyRegion[51] = kRegion200;
    gBank.percussive[0].keyRegion[52] = kRegion255;
    // In the order of the region enum. Two hats share group 1, 16 is the first value past the
    // slots 0 to 15, and 255 is the largest a byte holds.
    const u8 groups[kRegions] = {0, 1, 1, 16, 200, 255};
    for (int r = 0; r < kRegions; ++r) {
        gBank.region[r].keyGroup = groups[r];
        // The melodic region takes articulation 0 and the percussive ones take articulation 1, so
        // the two kinds of voice differ in pan.
        gBank.region[r].articulationIndex = r == kRegionPlain ? 0 : 1;
    }
    for (WTART& a : gBank.art) {
        // With neither an attack nor a decay time, a voice starts in sustain at eg1Sustain.
        // NoteOnCallsTheKitInOrder relies on this when it expects -5.0 straight after the note-on.
        a.eg1Attack = a.eg1Decay = a.eg2Attack = a.eg2Decay = SYN_TIME_NONE;
        a.eg1Vel2Attack = a.eg1Key2Decay = a.eg2Vel2Attack = a.eg2Key2Decay = SYN_TIME_NONE;
        a.eg1Sustain = -5 * 65536;
        a.eg1Release = -62914560;
    }
    gBank.art[0].pan = 64;
    gBank.art[1].pan = 30;  // the percussive voices' own pan
}

// One logged kit call cut down to what the order checks compare. The name is held as a string so
// that == compares text, while the voice is compared by address.
struct Call {
    std::string name;
    AXVPB* voice;
    bool operator==(const Call& o) const { return name == o.name && voice == o.voice; }
};

// Lets a failed comparison print readable calls. A null voice shows as -1, so an acquire that
// found nothing reads AXAcquireVoice(-1).
std::ostream& operator<<(std::ostream& os, const Call& c)
{
    return os << c.name << "(" << (c.voice ? int(c.voice->index) : -1) << ")";
}

// Copies the log in call order, so a test can compare a whole sequence at once. The arguments are
// left out; tests read those through fk_axart_call or fk_axart_last.
std::vector<Call> calls()
{
    std::vector<Call> out;
    for (int i = 0; i < fk_axart_count(); ++i) out.push_back({fk_axart_call(i)->name, fk_axart_call(i)->voice});
    return out;
}

// Counts the calls of one name since the log was last cleared, whichever voice they were for.
int countOf(const char* name)
{
    int n = 0;
    for (int i = 0; i < fk_axart_count(); ++i) n += std::strcmp(fk_axart_call(i)->name, name) == 0;
    return n;
}

// A synth with guard bytes on both sides: bytes from game data must never
// reach past it.
struct Guarded {
    u8 before[4096];
    SYNSYNTH synth;
    u8 after[4096];
};
Guarded gGuarded;

// Each test gets a freshly built bank and a synth with default controllers. Tests that loop over
// cases call SetUp again, so voices are handed out from index 0 in each case.
class SynCtrlTest : public fk::FkTest {
protected:
    SYNSYNTH& synth = gGuarded.synth;

    void SetUp() override
    {
        fk::FkTest::SetUp();
        buildBank();
        // The fill covers the synth as well, so zeroing the synth has to come second. The guard
        // bytes on both sides keep 0xA5 for TearDown to check.
        std::memset(&gGuarded, 0xA5, sizeof gGuarded);
        std::memset(&synth, 0, sizeof synth);
        synth.percussiveInst = gBank.percussive;
        synth.melodicInst = gBank.melodic;
        synth.region = gBank.region;
        synth.art = gBank.art;
        synth.sample = gBank.sample;
        synth.adpcm = gBank.adpcm;
        synth.priorityVoiceAlloc = kAlloc;
        synth.priorityNoteOn = kNoteOn;
        synth.priorityNoteRelease = kRelease;
        // The zeroed synth has a null write pointer, and queue() writes through it, so it must
        // point at the first queue entry before any event is sent.
        synth.inputPosition = synth.input[0];
        // Needs the table pointers set above: it gives each channel its starting instrument, the
        // percussive table for channel 9 and the melodic one for the others.
        __SYNResetAllControllers(&synth);
        // Drops whatever set-up logged, so that call 0 belongs to the test's own first event.
        fk_axart_clear();
    }

    void TearDown() override
    {
        for (u8 b : gGuarded.before) ASSERT_EQ(0xA5, b);
        for (u8 b : gGuarded.after) ASSERT_EQ(0xA5, b);
        fk::FkTest::TearDown();
    }

    // Queues one event as the kit does.
    void queue(u8 status, u8 d1, u8 d2 = 0)
    {
        // There is no bounds check here. The queue holds 256 events, so a test may add at most
        // that many between drains.
        synth.inputPosition[0] = status;
        synth.inputPosition[1] = d1;
        synth.inputPosition[2] = d2;
        synth.inputPosition += 3;
        synth.inputCounter++;
    }
    // Queues and drains a single event, so its effects are complete when this returns and the log
    // can be checked event by event.
    void midi(u8 status, u8 d1, u8 d2 = 0)
    {
        queue(status, d1, d2);
        __SYNRunInputBufferEvents(&synth);
    }
    SYNVOICE* slot(int ch, int key) { return synth.voice[ch][key]; }
    // Voice i of the fake pool belongs to __SYNVoice[i], so tests can use the same index for the
    // kit's voice and the synth's own record.
    static AXVPB* ax(int i) { return fk_ax_voice(i); }
};

// Pins the full sequence of a plain note-on. The controllers are set first to values with
// different attenuations, so swapped mixer arguments would show.
TEST_F(SynCtrlTest, NoteOnCallsTheKitInOrder)
{
    midi(0xB3, 10, 20);   // pan
    midi(0xB3, 91, 100);  // aux A: -27 dB
    midi(0xB3, 92, 50);   // aux B: -77 dB
    midi(0xB3, 7, 90);    // volume: -37 dB
    // The log must hold the note-on alone, because the whole of it is compared below.
    fk_axart_clear();
    midi(0x93, 60, 100);

    // The voice is acquired first and gets its running priority last, once pitch, volume, pan,
    // LFO, mixer, sample and rate conversion have been set up.
    const std::vector<Call> expected = {
        {"AXAcquireVoice", ax(0)}, {"__SYNSetupPitch", ax(0)}, {"__SYNSetupVolume", ax(0)},
        {"__SYNSetupPan", ax(0)}, {"__SYNSetupLfo", ax(0)}, {"__SYNGetVoiceInput", ax(0)},
        {"__SYNGetVoiceFader", ax(0)}, {"MIXInitChannel", ax(0)}, {"__SYNSetupSample", ax(0)},
        {"__SYNSetupSrc", ax(0)}, {"AXSetVoicePriority", ax(0)},
    };
    EXPECT_EQ(expected, calls());

    const FkAxartCall* acquire = fk_axart_call(0);
    EXPECT_EQ(int(kAlloc), acquire->a[0]);
    // The callback and the synth pointer travel with the acquire, so that a voice taken back later
    // can be removed from this synth's tables. AVoiceTakenBackForTheSameGroupIsNotCut exercises
    // that path. The casts to u32 rely on 32-bit pointers.
    EXPECT_EQ(int(u32(&__SYNClearVoiceReferences)), acquire->a[1]);
    EXPECT_EQ(int(u32(&synth)), acquire->a[2]);
    const FkAxartCall* mix = fk_axart_last("MIXInitChannel", ax(0));
    // The second entry adds the channel's volume and expression, -37 + 0. The fifth is the pan
    // from controller 10, here 20, although the articulation's own pan is 64. The log leaves the
    // voice out of a[], hence the i + 1 in the failure text.
    const int mixArgs[7] = {0, -37 + 0, -27, -77, 20, 127, -27};  // expression 127 is 0 dB
    for (int i = 0; i < 7; ++i) EXPECT_EQ(mixArgs[i], mix->a[i]) << "argument " << i + 1;
    EXPECT_EQ(int(kNoteOn), fk_axart_last("AXSetVoicePriority", ax(0))->a[0]);

    SYNVOICE* v = &__SYNVoice[0];
    EXPECT_EQ(v, slot(3, 60));
    EXPECT_EQ(1u, synth.notes);
    EXPECT_EQ(ax(0), v->axvpb);
    EXPECT_EQ(&synth, v->synth);
    EXPECT_EQ(3, v->midiChannel);
    EXPECT_EQ(60, v->keyNum);
    EXPECT_EQ(100, v->keyVel);
    EXPECT_EQ(0u, v->hold);
    EXPECT_EQ(&gBank.region[kRegionPlain], v->region);
    EXPECT_EQ(u32(SYN_ENV_SUSTAIN), v->veState);  // the envelopes were set up
    EXPECT_EQ(-5 * 65536, v->veAttn);
    EXPECT_EQ(AX_PB_STATE_RUN, ax(0)->pb.state);
    // Masked, because the sync word may carry other bits as well.
    EXPECT_EQ(AX_SYNC_USER_STATE, ax(0)->sync & AX_SYNC_USER_STATE);
}

// The articulation's pan is 30 and controller 10 is still at its default of 64, so the mixer
// argument shows which of the two was used.
TEST_F(SynCtrlTest, PercussiveChannelPansByTheVoice)
{
    midi(0x99, 42, 64);
    const FkAxartCall* mix = fk_axart_last("MIXInitChannel", ax(0));
    ASSERT_NE(nullptr, mix);
    EXPECT_EQ(30, mix->a[4]);                   // the voice's pan, not controller 10 (64)
    EXPECT_EQ(30, __SYNVoice[0].pan);
    EXPECT_EQ(&gBank.region[kRegionHat1], __SYNVoice[0].region);
}

TEST_F(SynCtrlTest, VelocityZeroIsANoteOff)
{
    struct Case {
        const char* what;
        u8 status, vel;
    } const cases[] = {{"note off", 0x80, 64}, {"note on velocity 0", 0x90, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts the second case with an unused pool, so the note is on voice 0 again.
        SetUp();
        midi(0x90, 60, 100);
        fk_axart_clear();
        midi(c.status, 60, c.vel);
        // A note-off only moves the voice into release. There is no AXFreeVoice, since the voice
        // still has to fade out.
        EXPECT_EQ((std::vector<Call>{{"__SYNSetVoiceToRelease", ax(0)}}), calls());
        EXPECT_EQ(int(kRelease), fk_axart_call(0)->a[0]);
        // The slot empties at the note-off and not at the end of the fade, which is why the
        // repeated note-off below finds nothing and the log stays at one call.
        EXPECT_EQ(nullptr, slot(0, 60));
        EXPECT_EQ(1u, synth.notes);  // the kit counts the note down when it ends
        midi(c.status, 60, c.vel);   // nothing left to release
        EXPECT_EQ(1, fk_axart_count());
    }
}

// A key has one slot, so the sounding voice must be released before the new one takes its place.
// Otherwise no later note-off could reach it. Both count as notes, because the first is still
// fading.
TEST_F(SynCtrlTest, SameKeyAgainReleasesTheFirstVoice)
{
    midi(0x90, 60, 100);
    fk_axart_clear();
    midi(0x90, 60, 90);
    EXPECT_EQ((Call{"__SYNSetVoiceToRelease", ax(0)}), calls().at(0));
    EXPECT_EQ((Call{"AXAcquireVoice", ax(1)}), calls().at(1));
    EXPECT_EQ(&__SYNVoice[1], slot(0, 60));
    EXPECT_EQ(2u, synth.notes);
}

// Walks the three ranges of controller 64: above 64 a note-off only marks the voice as held, below
// 64 the held voices are released, and exactly 64 does neither.
TEST_F(SynCtrlTest, SustainPedal)
{
    midi(0xB0, 64, 127);
    midi(0x90, 60, 100);
    fk_axart_clear();
    midi(0x80, 60, 0);
    // The held voice gets no kit call and keeps its slot. The hold flag alone records that the key
    // is up.
    EXPECT_EQ(0, fk_axart_count());
    EXPECT_EQ(&__SYNVoice[0], slot(0, 60));
    EXPECT_EQ(1u, __SYNVoice[0].hold);

    midi(0xB0, 64, 64);  // exactly 64: held notes stay held
    EXPECT_EQ(0, fk_axart_count());
    EXPECT_EQ(&__SYNVoice[0], slot(0, 60));

    midi(0x90, 61, 100);  // and a note-off at 64 releases at once
    fk_axart_clear();
    midi(0x80, 61, 0);
    EXPECT_EQ((std::vector<Call>{{"__SYNSetVoiceToRelease", ax(1)}}), calls());
    EXPECT_EQ(nullptr, slot(0, 61));
    EXPECT_EQ(0u, __SYNVoice[1].hold);

    fk_axart_clear();
    midi(0xB0, 64, 0);
    // Exactly one call: voice 1 was released earlier and must not be released a second time when
    // the pedal comes up.
    EXPECT_EQ((std::vector<Call>{{"__SYNSetVoiceToRelease", ax(0)}}), calls());
    EXPECT_EQ(nullptr, slot(0, 60));
    EXPECT_EQ(0, SYNGetMidiController(&synth, 0, 64));
}

// Ranges and positions are cents in 16.16, so the default 0xC80000 is 200.0. The wheel's first
// data byte is the low one: 127, 127 gives 127 x 128 + 127 - 8192 = 8191, and 0, 64 gives the
// centre.
TEST_F(SynCtrlTest, PitchWheelRangeAndPosition)
{
    EXPECT_EQ(0xC80000, synth.pwMaxCents[2]);
    midi(0xE2, 127, 127);
    EXPECT_EQ(13105600, synth.pwCents[2]);  // 8191 / 8192 of 200 cents
    midi(0xE2, 0, 0);
    EXPECT_EQ(-13107200, synth.pwCents[2]);
    midi(0xE2, 0, 64);
    EXPECT_EQ(0, synth.pwCents[2]);

    // Controllers 101 and 100, both at 0, select the pitch bend range. Controller 6 then sets it
    // in semitones, 12 giving 1200 cents, and controller 38 adds single cents.
    midi(0xB2, 101, 0);
    midi(0xB2, 100, 0);
    midi(0xB2, 6, 12);
    EXPECT_EQ(78643200, synth.pwMaxCents[2]);
    midi(0xB2, 38, 0);
    EXPECT_EQ(78643200, synth.pwMaxCents[2]);
    midi(0xE2, 0, 127);
    // The position is 127 x 128 - 8192 = 8064, and 8064 / 8192 of 1200 is 1181.25. The wheel is
    // scaled by the new range.
    EXPECT_EQ(77414400, synth.pwCents[2]);  // 1181.25 cents
    midi(0xB2, 38, 50);
    EXPECT_EQ((1200 + 50) << 16, synth.pwMaxCents[2]);
    EXPECT_EQ(0xC80000, synth.pwMaxCents[3]);  // other channels keep theirs

    // A non-registered parameter selected: data entry changes nothing.
    midi(0xB2, 99, 0);
    EXPECT_EQ(0, synth.rpn[2]);
    midi(0xB2, 6, 2);
    EXPECT_EQ((1200 + 50) << 16, synth.pwMaxCents[2]);
}

// Selects the registered parameters 1 to 5 in turn and enters data, which must leave the bend
// range at 200 cents. The checking build names 1 to 4 in a report and stays silent on 5; the
// optimised build reports nothing.
TEST_F(SynCtrlTest, UnsupportedRegisteredParametersChangeNothing)
{
    for (u8 parameter = 1; parameter <= 5; ++parameter) {
        SCOPED_TRACE(parameter);
        // Cleared for each parameter, so that the exact comparison below sees only this
        // parameter's text.
        fk_report_clear();
        midi(0xB1, 101, 0);
        midi(0xB1, 100, parameter);
        midi(0xB1, 6, 3);
        EXPECT_EQ(0xC80000, synth.pwMaxCents[1]);
#ifdef SYN_OPTIMISED
        EXPECT_STREQ("", fk_report_text());
#else
        const std::string expected =
            parameter <= 4 ? "RPN 000" + std::to_string(parameter) + " not supported\n" : "";
        EXPECT_EQ(expected, fk_report_text());
#endif
    }
}

// Controller 121 has two forms. Value 0 resets the channel but keeps volume, pan and expression;
// value 1 also puts these three back to 100, 64 and 127.
TEST_F(SynCtrlTest, ResetAllControllersKeepsOrSetsTheLevels)
{
    midi(0xB0, 7, 90);
    midi(0xB0, 10, 3);
    midi(0xB0, 11, 80);
    midi(0xB0, 91, 40);
    midi(0xB0, 101, 0);   // rpn selected
    midi(0xB0, 64, 127);
    midi(0x90, 60, 100);
    midi(0x80, 60, 0);    // held by the pedal
    midi(0xE0, 0, 0);
    fk_axart_clear();

    midi(0xB0, 121, 0);
    EXPECT_EQ(90, SYNGetMidiController(&synth, 0, 7));
    EXPECT_EQ(3, SYNGetMidiController(&synth, 0, 10));
    EXPECT_EQ(80, SYNGetMidiController(&synth, 0, 11));
    EXPECT_EQ(fk_syn_volume_attn(90), synth.volAttn[0]);
    EXPECT_EQ(fk_syn_volume_attn(80), synth.expAttn[0]);
    // Aux A had been raised to 40. Its attenuation must follow the controller back to 0, because
    // the mixer uses the attenuation.
    EXPECT_EQ(fk_syn_volume_attn(0), synth.auxAAttn[0]);
    EXPECT_EQ(0, SYNGetMidiController(&synth, 0, 64));
    EXPECT_EQ(0, SYNGetMidiController(&synth, 0, 101));
    EXPECT_EQ(0, synth.pwCents[0]);
    EXPECT_EQ(0xC80000, synth.pwMaxCents[0]);
    EXPECT_EQ(1, synth.rpn[0]);
    // The pedal now reads 0, yet the reset does not run the release that a pedal event of 0 would,
    // so the held voice keeps its slot.
    EXPECT_EQ(0, fk_axart_count());            // the held note stays
    EXPECT_EQ(&__SYNVoice[0], slot(0, 60));

    midi(0xB0, 121, 1);
    EXPECT_EQ(100, SYNGetMidiController(&synth, 0, 7));
    EXPECT_EQ(64, SYNGetMidiController(&synth, 0, 10));
    EXPECT_EQ(127, SYNGetMidiController(&synth, 0, 11));
    EXPECT_EQ(fk_syn_volume_attn(100), synth.volAttn[0]);
    EXPECT_EQ(1, synth.rpn[0]);
    EXPECT_EQ(0, fk_axart_count());
    EXPECT_EQ(&__SYNVoice[0], slot(0, 60));
}

// The first loop checks the tables chosen by the reset in SetUp. A program change then indexes the
// channel's own table, so program 5 on channel 9 is a percussive instrument.
TEST_F(SynCtrlTest, ProgramChangePicksTheChannelsTable)
{
    for (int ch = 0; ch < 16; ++ch)
        EXPECT_EQ(ch == 9 ? gBank.percussive : gBank.melodic, synth.inst[ch]) << ch;
    midi(0xC9, 5);
    midi(0xC4, 5);
    EXPECT_EQ(&gBank.percussive[5], synth.inst[9]);
    EXPECT_EQ(&gBank.melodic[5], synth.inst[4]);
}

TEST_F(SynCtrlTest, ChannelNotesOff)
{
    // The case for 122 has to stay last: it releases nothing, and the __SYNClearAllNotes check
    // after the loop needs its three notes still sounding.
    struct Case {
        u8 function, value;
        bool releases;
    } const cases[] = {
        {120, 0, true}, {123, 0, true}, {124, 0, true}, {125, 0, true}, {126, 1, true},
        {127, 0, true}, {122, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.function));
        SetUp();
        midi(0x95, 60, 100);
        midi(0x95, 61, 100);
        midi(0x96, 60, 100);
        fk_axart_clear();
        midi(0xB5, c.function, c.value);
        EXPECT_EQ(c.releases ? 2 : 0, countOf("__SYNSetVoiceToRelease"));
        EXPECT_EQ(c.releases, slot(5, 60) == nullptr);
        EXPECT_EQ(c.releases, slot(5, 61) == nullptr);
        // The note on channel 6 has the same key as one on channel 5, so it shows that only the
        // addressed channel is cleared.
        EXPECT_EQ(&__SYNVoice[2], slot(6, 60));
    }
    fk_axart_clear();
    __SYNClearAllNotes(&synth);  // after the last case (122), all three sound
    EXPECT_EQ(3, countOf("__SYNSetVoiceToRelease"));
    for (int ch = 0; ch < 16; ++ch)
        for (int k = 0; k < 128; ++k) ASSERT_EQ(nullptr, slot(ch, k));
}

// With the pool limited to the one voice already in use, the acquire returns null and the note-on
// must stop there, leaving the older note as it was.
TEST_F(SynCtrlTest, NoFreeVoiceDropsTheNote)
{
    midi(0x90, 61, 100);
    SYNSYNTH before;
    fk_ax_set_voice_limit(1);
    fk_axart_clear();
    std::memcpy(&before, &synth, sizeof before);
    midi(0x90, 60, 100);
    EXPECT_EQ((std::vector<Call>{{"AXAcquireVoice", nullptr}}), calls());
    EXPECT_EQ(1u, synth.notes);
    // Only the two voice tables are compared. The queue's bytes do change, since the new event was
    // written over the previous one.
    EXPECT_EQ(0, std::memcmp(before.voice, synth.voice, sizeof before.voice));
    EXPECT_EQ(0, std::memcmp(before.keyGroup, synth.keyGroup, sizeof before.keyGroup));
}

// The voice is acquired before the region is known, so a key without one has to hand it back:
// mixer channel first, then the voice. The note is never counted or put in a slot.
TEST_F(SynCtrlTest, KeyWithoutRegionGivesTheVoiceBack)
{
    midi(0x90, 100, 100);
    EXPECT_EQ((std::vector<Call>{{"AXAcquireVoice", ax(0)}, {"MIXReleaseChannel", ax(0)}, {"AXFreeVoice", ax(0)}}),
              calls());
    EXPECT_EQ(nullptr, __SYNVoice[0].synth);
    EXPECT_FALSE(fk_ax_voice_busy(ax(0)));
    EXPECT_EQ(nullptr, slot(0, 100));
    EXPECT_EQ(0u, synth.notes);
}

// Keys 42 and 46 share group 1. The new voice is acquired first, then the old one is freed
// outright with no release stage, and the group entry moves to the new voice. The count stays at
// 1: one note gone, one added.
TEST_F(SynCtrlTest, KeyGroupCutsTheOlderNoteAtOnce)
{
    midi(0x99, 42, 100);
    fk_axart_clear();
    midi(0x99, 46, 100);
    const std::vector<Call> got = calls();
    // An assertion that stops the test, because the lines below index the first three calls.
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ((Call{"AXAcquireVoice", ax(1)}), got[0]);
    EXPECT_EQ((Call{"MIXReleaseChannel", ax(0)}), got[1]);
    EXPECT_EQ((Call{"AXFreeVoice", ax(0)}), got[2]);
    EXPECT_EQ(0, countOf("__SYNSetVoiceToRelease"));
    EXPECT_EQ(nullptr, __SYNVoice[0].synth);
    EXPECT_FALSE(fk_ax_voice_busy(ax(0)));
    EXPECT_EQ(nullptr, slot(9, 42));
    EXPECT_EQ(&__SYNVoice[1], slot(9, 46));
    EXPECT_EQ(&__SYNVoice[1], synth.keyGroup[9][1]);
    EXPECT_EQ(1, __SYNVoice[1].keyGroup);
    EXPECT_EQ(1u, synth.notes);
}

// Old and new voice share both the key slot and the group entry. Cutting the old one must not
// empty the slot the new one has taken, or the note-off below would find nothing and the note
// would never end.
TEST_F(SynCtrlTest, ReStruckKeyInAKeyGroupCanBeReleased)
{
    midi(0x99, 42, 100);
    midi(0x99, 42, 100);
    EXPECT_EQ(&__SYNVoice[1], slot(9, 42));
    EXPECT_EQ(&__SYNVoice[1], synth.keyGroup[9][1]);
    EXPECT_EQ(nullptr, __SYNVoice[0].synth);  // the old one is cut
    EXPECT_EQ(1u, synth.notes);
    fk_axart_clear();
    midi(0x89, 42, 0);
    EXPECT_EQ((std::vector<Call>{{"__SYNSetVoiceToRelease", ax(1)}}), calls());
    EXPECT_EQ(nullptr, slot(9, 42));
}

// Voice 0 is both the group's old voice and the one handed out. The callback clears the old
// references during the acquire. If the group entry survived it, the note would cut the voice it
// had just been given.
TEST_F(SynCtrlTest, AVoiceTakenBackForTheSameGroupIsNotCut)
{
    midi(0x99, 42, 100);
    fk_ax_steal_next(0);  // the kit hands the group's own voice out again
    fk_axart_clear();
    midi(0x99, 46, 100);
    EXPECT_EQ((Call{"AXAcquireVoice", ax(0)}), calls().at(0));
    EXPECT_EQ((Call{"__SYNClearVoiceReferences", ax(0)}), calls().at(1));  // inside the acquire
    EXPECT_EQ(0, countOf("AXFreeVoice"));
    EXPECT_EQ(0, countOf("MIXReleaseChannel"));
    EXPECT_TRUE(fk_ax_voice_busy(ax(0)));
    EXPECT_EQ(&synth, __SYNVoice[0].synth);
    EXPECT_EQ(46, __SYNVoice[0].keyNum);
    EXPECT_EQ(&__SYNVoice[0], slot(9, 46));
    EXPECT_EQ(&__SYNVoice[0], synth.keyGroup[9][1]);
    EXPECT_EQ(1, countOf("AXSetVoicePriority"));
}

// Groups 16, 200 and 255 are stored as 0, meaning no group. Used as an index, 16 on channel 9
// would land in channel 10's first entry, as 9 x 16 + 16 = 10 x 16, and 255 would run past the
// table.
TEST_F(SynCtrlTest, KeyGroupsBeyondTheChannelsSlotsCountAsNone)
{
    midi(0x99, 50, 100);
    midi(0x99, 51, 100);
    midi(0x99, 52, 100);
    midi(0x99, 50, 100);
    for (int g = 0; g < 16; ++g) EXPECT_EQ(nullptr, synth.keyGroup[9][g]) << g;
    for (int ch = 0; ch < 16; ++ch)
        for (int g = 0; g < 16; ++g) ASSERT_EQ(nullptr, synth.keyGroup[ch][g]);
    EXPECT_EQ(0, countOf("AXFreeVoice"));  // nothing was cut
    // Key 50 was struck twice, so voice 3 holds its slot. Voice 0 was released, not cut, and is
    // still among the four counted notes.
    EXPECT_EQ(&__SYNVoice[3], slot(9, 50));
    EXPECT_EQ(&__SYNVoice[1], slot(9, 51));
    EXPECT_EQ(&__SYNVoice[2], slot(9, 52));
    EXPECT_EQ(0, __SYNVoice[2].keyGroup);
    EXPECT_EQ(4u, synth.notes);
    for (int ch = 0; ch < 16; ++ch)
        for (int k = 0; k < 128; ++k)
            if (ch != 9 || k < 50 || k > 52) ASSERT_EQ(nullptr, slot(ch, k)) << ch << " " << k;
}

TEST_F(SynCtrlTest, DataBytesWithBit7AreDropped)
{
    midi(0x9F, 60, 100);  // something for a stray note-off to hit
    fk_axart_clear();
    SYNSYNTH before;
    std::memcpy(&before, &synth, sizeof before);
    // Channel 15 is the last row of the per-channel tables, so an unchecked index would leave
    // them. Masking bit 7 off would be wrong as well: 0xBC would become 60, the sounding key, and
    // the 0x8F event would release it. The list also has a status byte without bit 7 and message
    // types that are ignored.
    const u8 events[][3] = {
        {0x9F, 0xFF, 0x7F}, {0x9F, 0x40, 0xFF}, {0x9F, 0xBC, 0x40}, {0x8F, 0xBC, 0x00},
        {0xBF, 0xFF, 0x7F}, {0xBF, 0x07, 0xFF}, {0xBF, 0xC0, 0x00}, {0xBF, 0x40, 0x80},
        {0xCF, 0xFF, 0x00}, {0xCF, 0x80, 0x00}, {0xEF, 0xFF, 0xFF}, {0xEF, 0x00, 0x80},
        {0xEF, 0x80, 0x40}, {0x7F, 0x7F, 0x7F}, {0xAF, 0xFF, 0xFF}, {0xDF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF},
    };
    for (const auto& e : events) queue(e[0], e[1], e[2]);
    __SYNRunInputBufferEvents(&synth);
    EXPECT_EQ(0, fk_axart_count());
    // The synth is compared in two parts, before the queue and from notes onward, because queueing
    // rightly changes the fields between. The queue's count and pointer are checked separately
    // below.
    EXPECT_EQ(0, std::memcmp(&before, &synth, offsetof(SYNSYNTH, input)));
    EXPECT_EQ(0, std::memcmp(&before.notes, &synth.notes, sizeof synth - offsetof(SYNSYNTH, notes)));
    EXPECT_EQ(0u, synth.inputCounter);
    EXPECT_EQ(synth.input[0], synth.inputPosition);
}

#ifdef SYN_OPTIMISED
// Calls __SYNSetController directly, past the drain that drops such bytes. No event is queued, so
// the whole synth can be compared.
TEST_F(SynCtrlTest, ControllerNumbersAndValuesAbove127AreIgnored)
{
    SYNSYNTH before;
    std::memcpy(&before, &synth, sizeof before);
    const u8 cases[][2] = {{128, 0}, {255, 127}, {7, 128}, {64, 255}, {121, 200}};
    for (const auto& c : cases) __SYNSetController(&synth, 15, c[0], c[1]);
    EXPECT_EQ(0, std::memcmp(&before, &synth, sizeof synth));
}
#else
// The checking build stops at a named assertion for arguments out of range. The cases use the
// first bad value, 16 or 128, or a null synth.
TEST_F(SynCtrlTest, CheckingBuildAssertions)
{
    struct Case {
        const char* text;
        std::function<void()> call;
    };
    // The lambdas capture this plain pointer by value, so they need no access to the fixture.
    SYNSYNTH* s = &synth;
    const Case cases[] = {
        {"Failed assertion synth", [] { __SYNRunInputBufferEvents(nullptr); }},
        {"Failed assertion synth", [] { __SYNSetController(nullptr, 0, 7, 0); }},
        {"Failed assertion midiChannel < 16", [s] { __SYNSetController(s, 16, 7, 0); }},
        {"Failed assertion function < 128", [s] { __SYNSetController(s, 0, 128, 0); }},
        {"Failed assertion value < 128", [s] { __SYNSetController(s, 0, 7, 128); }},
        {"Failed assertion midiChannel < 16", [s] { __SYNResetController(s, 16); }},
        {"Failed assertion midiChannel < 16", [s] { __SYNResetController0(s, 200); }},
        {"Failed assertion synth", [] { __SYNResetAllControllers(nullptr); }},
        {"Failed assertion synth", [] { __SYNClearAllNotes(nullptr); }},
        {"Failed assertion function < 128", [s] { SYNGetMidiController(s, 0, 128); }},
        {"Failed assertion midiChannel < 16", [s] { SYNGetMidiController(s, 16, 0); }},
    };
    for (const Case& c : cases) {
        FK_EXPECT_PANIC(c.text, c.call());
        EXPECT_STREQ("synctrl", fk_panic_file());
    }
}
#endif

TEST_F(SynCtrlTest, DrainStopsAtTheEndOfTheQueue)
{
    for (int i = 0; i < 256; ++i) queue(0xA0, 0, 0);  // key pressure: ignored
    // The fields after the queue, read as a 257th event, would set the
    // volume of channel 0 to 1.
    synth.inputPosition = reinterpret_cast<u8*>(0xB0070100u);
    // Claims 44 events more than the queue holds. Stored high byte first, the pointer value above
    // reads B0 07 01, a valid volume event, so a drain that trusted the count would play it.
    synth.inputCounter = 300;
    __SYNRunInputBufferEvents(&synth);
    EXPECT_EQ(100, SYNGetMidiController(&synth, 0, 7));
    // The count and pointer are put back to an empty queue even though both held unusable values.
    EXPECT_EQ(0u, synth.inputCounter);
    EXPECT_EQ(synth.input[0], synth.inputPosition);
}

// The later volume wins, and the note-off finds the voice that the note-on started earlier in the
// same drain. Played in another order, the note would stay in its slot.
TEST_F(SynCtrlTest, QueueIsPlayedInOrder)
{
    queue(0xB0, 7, 10);
    queue(0xB0, 7, 20);
    queue(0x90, 60, 100);
    queue(0x80, 60, 0);
    __SYNRunInputBufferEvents(&synth);
    EXPECT_EQ(20, SYNGetMidiController(&synth, 0, 7));
    EXPECT_EQ(nullptr, slot(0, 60));
    EXPECT_EQ(1, countOf("__SYNSetVoiceToRelease"));
    __SYNRunInputBufferEvents(&synth);  // an empty queue does nothing
    EXPECT_EQ(1, countOf("AXAcquireVoice"));
}

}  // namespace
