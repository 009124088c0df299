// Plays a bank that bankloom made on the target: loads the raw ".wt" file
// as the kit's loader would, runs MIDI through the channel control (which
// looks voices up and sets up their envelopes), runs envelope frames, and
// prints what happened for expect.py, which predicts the same text from
// its own reading of the file.
//
//   syn_e2e FILE.wt
//
// Output: "bank" with the table sizes; per MIDI event a "midi" line and a
// line per kit action (release, cut, no region, start with the voice's
// records); the voice table after the same events queued and drained at
// once ("final"); then the volume envelopes of three voices frame by frame.
#include <fakekit.h>
#include <fk_axart.h>
#include <fk_syn.h>
#include <marvesk/syn/syn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The image sits 32-byte aligned; every table offset is a multiple of 8.
alignas(32) u8 gImage[1 << 20];
u32 gLength;
SYNSYNTH gSynth;

const u8 kMidi[][3] = {
    {0xC0, 5, 0},      // channel 0: melodic program 5
    {0x90, 60, 100},   // second region, its own envelope
    {0x90, 59, 100},   // first region, articulation without connections
    {0xC1, 7, 0},      // channel 1: the instrument without articulation
    {0x91, 60, 100},
    {0xC9, 0, 0},      // channel 9: percussive program 0
    {0x99, 42, 100},
    {0x99, 46, 100},   // same key group: cuts 42
    {0x99, 42, 100},   // cuts 46
    {0x99, 42, 100},   // re-struck: releases and cuts the old 42, keeps the new
    {0x99, 43, 100},   // no region
    {0x89, 42, 0},     // releases the re-struck 42
    {0x99, 42, 90},
};

bool load(const char* path)
{
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::fprintf(stderr, "syn_e2e: cannot open %s\n", path);
        return false;
    }
    gLength = u32(std::fread(gImage, 1, sizeof gImage, f));
    bool tooBig = std::fgetc(f) != EOF;
    std::fclose(f);
    if (tooBig || gLength < sizeof(WavetableHeader)) {
        std::fprintf(stderr, "syn_e2e: %s: %u bytes is not a bank this test loads\n", path, unsigned(gLength));
        return false;
    }
    const WavetableHeader* h = reinterpret_cast<const WavetableHeader*>(gImage);
    const u32 offsets[6] = {h->percussiveInstOffset, h->melodicInstOffset, h->regionOffset,
                            h->artOffset, h->sampleOffset, h->adpcmOffset};
    for (int i = 0; i < 6; ++i)
        if (offsets[i] > gLength || (i && offsets[i] < offsets[i - 1])) {
            std::fprintf(stderr, "syn_e2e: %s: table offset %d out of order\n", path, i);
            return false;
        }
    return true;
}

void resetSynth()
{
    const WavetableHeader* h = reinterpret_cast<const WavetableHeader*>(gImage);
    fk_reset();
    std::memset(&gSynth, 0, sizeof gSynth);
    gSynth.percussiveInst = reinterpret_cast<WTINST*>(gImage + h->percussiveInstOffset);
    gSynth.melodicInst = reinterpret_cast<WTINST*>(gImage + h->melodicInstOffset);
    gSynth.region = reinterpret_cast<WTREGION*>(gImage + h->regionOffset);
    gSynth.art = reinterpret_cast<WTART*>(gImage + h->artOffset);
    gSynth.sample = reinterpret_cast<WTSAMPLE*>(gImage + h->sampleOffset);
    gSynth.adpcm = reinterpret_cast<WTADPCM*>(gImage + h->adpcmOffset);
    gSynth.priorityVoiceAlloc = 1;
    gSynth.priorityNoteOn = 2;
    gSynth.priorityNoteRelease = 3;
    gSynth.inputPosition = gSynth.input[0];
    __SYNResetAllControllers(&gSynth);
}

void queue(const u8* e)
{
    std::memcpy(gSynth.inputPosition, e, 3);
    gSynth.inputPosition += 3;
    gSynth.inputCounter++;
}

const SYNVOICE& voiceOf(const AXVPB* axvpb) { return __SYNVoice[axvpb->index]; }

void printVoice(const char* what, const SYNVOICE& v)
{
    const WTSAMPLE& s = *v.sample;
    const WTART& a = *v.art;
    std::printf("  %s %u/%u region=%d art=%d sample=%d adpcm=%d group=%u format=%u rate=%u offset=%u length=%u"
                " eg1=%d,%d,%d,%d\n",
                what, v.midiChannel, v.keyNum, int(v.region - gSynth.region), int(v.art - gSynth.art),
                int(v.sample - gSynth.sample), int(v.adpcm - gSynth.adpcm), v.keyGroup, s.format, s.sampleRate,
                unsigned(s.offset), unsigned(s.length), int(a.eg1Attack), int(a.eg1Decay), int(a.eg1Sustain),
                int(a.eg1Release));
}

// What one drained event did, from the kit call log.
void printActions()
{
    const AXVPB* acquired = nullptr;
    for (int i = 0; i < fk_axart_count(); ++i) {
        const FkAxartCall* c = fk_axart_call(i);
        if (std::strcmp(c->name, "AXAcquireVoice") == 0) {
            acquired = c->voice;
            if (!acquired) std::printf("  no voice\n");
        } else if (std::strcmp(c->name, "__SYNSetVoiceToRelease") == 0) {
            const SYNVOICE& v = voiceOf(c->voice);
            std::printf("  release %u/%u\n", v.midiChannel, v.keyNum);
        } else if (std::strcmp(c->name, "AXFreeVoice") == 0) {
            const SYNVOICE& v = voiceOf(c->voice);
            std::printf("  %s %u/%u\n", c->voice == acquired ? "no region" : "cut", v.midiChannel, v.keyNum);
        } else if (std::strcmp(c->name, "AXSetVoicePriority") == 0) {
            printVoice("start", voiceOf(c->voice));
        }
    }
}

void printSlots()
{
    for (int ch = 0; ch < 16; ++ch)
        for (int k = 0; k < 128; ++k)
            if (const SYNVOICE* v = gSynth.voice[ch][k])
                std::printf("  slot %d/%d region=%d\n", ch, k, int(v->region - gSynth.region));
    std::printf("  notes %u\n", unsigned(gSynth.notes));
}

// Frames of one voice's volume envelope: the frame at which each new state
// begins, with the attenuation then, up to the sustain or the end; a
// voice in sustain is released (as the kit would) and run to its end.
void runEnvelope(u8 ch, u8 key)
{
    SYNVOICE* v = gSynth.voice[ch][key];
    if (!v) {
        std::printf("envelope %u/%u none\n", ch, key);
        return;
    }
    std::printf("envelope %u/%u state=%u attn=%d attackDelta=%d decay=%d sustain=%d release=%d\n", ch, key,
                unsigned(v->veState), int(v->veAttn), int(v->veAttackDelta), int(v->veDecay), int(v->veSustain),
                int(v->veRelease));
    u32 state = v->veState;
    for (int frame = 1; frame <= 10000; ++frame) {
        if (state == SYN_ENV_SUSTAIN) {
            __SYNSetVoiceToRelease(v, gSynth.priorityNoteRelease);
            state = v->veState;
            std::printf("  released before frame %d\n", frame);
        }
        __SYNRunVolumeEnvelope(v);
        if (v->veState != state) {
            state = v->veState;
            std::printf("  frame %d state=%u attn=%d\n", frame, unsigned(state), int(v->veAttn));
            if (state == SYN_ENV_FINISHED) return;
        } else if (state == SYN_ENV_RELEASE) {
            std::printf("  frame %d attn=%d\n", frame, int(v->veAttn));
        }
    }
    std::printf("  no end in 10000 frames\n");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: syn_e2e FILE.wt\n");
        return 2;
    }
    if (!load(argv[1])) return 1;

    resetSynth();
    const u8* region = reinterpret_cast<const u8*>(gSynth.region);
    const u8* art = reinterpret_cast<const u8*>(gSynth.art);
    const u8* sample = reinterpret_cast<const u8*>(gSynth.sample);
    const u8* adpcm = reinterpret_cast<const u8*>(gSynth.adpcm);
    std::printf("bank R=%d A=%d S=%d D=%d bytes=%u\n", int((art - region) / 24), int((sample - art) / 80),
                int((adpcm - sample) / 16), int((gImage + gLength - adpcm) / 46), unsigned(gLength));

    // One event per drain, so each event's kit calls can be told apart.
    for (const auto& e : kMidi) {
        std::printf("midi %02X %02X %02X\n", e[0], e[1], e[2]);
        fk_axart_clear();
        queue(e);
        __SYNRunInputBufferEvents(&gSynth);
        printActions();
    }

    // The same events queued at once and drained in one frame.
    resetSynth();
    for (const auto& e : kMidi) queue(e);
    __SYNRunInputBufferEvents(&gSynth);
    std::printf("final\n");
    printSlots();

    runEnvelope(0, 60);
    runEnvelope(0, 59);
    runEnvelope(1, 60);
    return 0;
}
