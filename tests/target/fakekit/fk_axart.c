/* The console kit calls the articulation library makes, as recorders. */
#include "fakekit.h"
#include "fk_axart.h"

#include <string.h>

/* Stands in for the audio calls by logging them into one fixed array, in call order, through
   Record. The 3D and LFO calls are not logged: they copy out values set beforehand by the
   fk_axart_set functions and only count themselves. Everything is static state shared by all
   voices, and the reset hook restores its defaults. */
#define FK_AXART_MAX_CALLS 1024
#define FK_AXART_MAX_LFO   16

static FkAxartCall gCalls[FK_AXART_MAX_CALLS];
static int         gCallCount;
static struct {
    u8 pan, span, src;
    u16 itdL, itdR;
    f32 pitch;
    s32 attenuation;
} g3d;
static int g3dCount;
static f32 gLfo[FK_AXART_MAX_LFO];
static int gLfoLen;
static int gLfoCount;

f32 AXARTSine[64];

FK_ON_RESET(fkAxartReset)
{
    gCallCount = 0;
    g3d.pan = 64;
    g3d.span = 127;
    g3d.src = 1;
    g3d.itdL = g3d.itdR = 0;
    g3d.pitch = 0.0f;
    g3d.attenuation = 0;
    g3dCount = 0;
    /* A zero length is enough to retire the old outputs; the values left in gLfo are not read
       again until fk_axart_set_lfo sets a new length. */
    gLfoLen = 0;
    gLfoCount = 0;
}

/* Hands back the new log slot so the caller can fill in its arguments. The slot is zeroed first,
   because after a clear it may still hold an older call; arguments a caller leaves alone therefore
   read as 0. */
static FkAxartCall* Record(const char* name, AXVPB* voice)
{
    FkAxartCall* c;
    if (gCallCount >= FK_AXART_MAX_CALLS)
        fk_fail("fk_axart: more than %d calls", FK_AXART_MAX_CALLS);
    c = &gCalls[gCallCount++];
    memset(c, 0, sizeof *c);
    c->name = name;
    c->voice = voice;
    c->irqOff = !fk_irq_enabled();
    return c;
}

FkAxartCall* fk_axart_record(const char* name, AXVPB* voice) { return Record(name, voice); }

int fk_axart_count(void) { return gCallCount; }
const FkAxartCall* fk_axart_call(int i) { return (i >= 0 && i < gCallCount) ? &gCalls[i] : NULL; }
void fk_axart_clear(void) { gCallCount = 0; }

const FkAxartCall* fk_axart_last(const char* name, AXVPB* voice)
{
    int i;
    /* Searching from the newest entry down makes the first match the latest call. */
    for (i = gCallCount - 1; i >= 0; i--)
        if (strcmp(gCalls[i].name, name) == 0 && (voice == NULL || gCalls[i].voice == voice))
            return &gCalls[i];
    return NULL;
}

void fk_axart_set_3d(u8 pan, u8 span, u8 src, u16 itdL, u16 itdR, f32 pitch, s32 attenuation)
{
    g3d.pan = pan;
    g3d.span = span;
    g3d.src = src;
    g3d.itdL = itdL;
    g3d.itdR = itdR;
    g3d.pitch = pitch;
    g3d.attenuation = attenuation;
}

int fk_axart_3d_count(void) { return g3dCount; }

/* Does not restart gLfoCount, which is also the read position: if two LFO calls came before this
   one, the next call takes outputs[2]. Counts above 16 are cut to 16. */
void fk_axart_set_lfo(const f32* outputs, int count)
{
    if (count > FK_AXART_MAX_LFO)
        count = FK_AXART_MAX_LFO;
    memcpy(gLfo, outputs, (size_t)count * sizeof(f32));
    gLfoLen = count;
}

int fk_axart_lfo_count(void) { return gLfoCount; }

void AXART3DSound(Art3D* a)
{
    a->pan = g3d.pan;
    a->span = g3d.span;
    a->src = g3d.src;
    a->itdL = g3d.itdL;
    a->itdR = g3d.itdR;
    a->pitch = g3d.pitch;
    a->attenuation = g3d.attenuation;
    g3dCount++;
}

void AXARTLfo(ArtLfo* lfo)
{
    /* With three outputs set, calls 0, 1 and 2 take one each and call 3 takes index 2 again. With
       none set, lfo->output keeps its old value, though the sample index and the count still
       advance. */
    if (gLfoLen > 0)
        lfo->output = gLfo[gLfoCount < gLfoLen ? gLfoCount : gLfoLen - 1];
    lfo->sampleIndex++;
    gLfoCount++;
}

void AXARTSet3DDistanceScale(f32 scale) { Record("AXARTSet3DDistanceScale", NULL)->f = scale; }
void AXARTSet3DDopplerScale(f32 scale) { Record("AXARTSet3DDopplerScale", NULL)->f = scale; }

/* Being weak, these give way to a strong definition of the same name, which can still log here
   through fk_axart_record. */
MV_WEAK void AXSetVoiceItdOn(AXVPB* voice) { Record("AXSetVoiceItdOn", voice); }
MV_WEAK void AXSetVoiceSrcType(AXVPB* voice, u32 type) { Record("AXSetVoiceSrcType", voice)->a[0] = (int)type; }
MV_WEAK void AXSetVoiceSrcRatio(AXVPB* voice, f32 ratio) { Record("AXSetVoiceSrcRatio", voice)->f = ratio; }

MV_WEAK void AXSetVoiceItdTarget(AXVPB* voice, u16 itdL, u16 itdR)
{
    FkAxartCall* c = Record("AXSetVoiceItdTarget", voice);
    c->a[0] = itdL;
    c->a[1] = itdR;
}

MV_WEAK void MIXInitChannel(AXVPB* voice, u32 mode, int input, int auxA, int auxB, int pan, int span, int fader)
{
    FkAxartCall* c = Record("MIXInitChannel", voice);
    c->a[0] = (int)mode;
    c->a[1] = input;
    c->a[2] = auxA;
    c->a[3] = auxB;
    c->a[4] = pan;
    c->a[5] = span;
    c->a[6] = fader;
}

MV_WEAK void MIXReleaseChannel(AXVPB* voice) { Record("MIXReleaseChannel", voice); }
MV_WEAK void MIXSetInput(AXVPB* voice, int dB) { Record("MIXSetInput", voice)->a[0] = dB; }
MV_WEAK void MIXSetAuxA(AXVPB* voice, int dB) { Record("MIXSetAuxA", voice)->a[0] = dB; }
MV_WEAK void MIXSetAuxB(AXVPB* voice, int dB) { Record("MIXSetAuxB", voice)->a[0] = dB; }
MV_WEAK void MIXSetPan(AXVPB* voice, int pan) { Record("MIXSetPan", voice)->a[0] = pan; }
MV_WEAK void MIXSetSPan(AXVPB* voice, int span) { Record("MIXSetSPan", voice)->a[0] = span; }
