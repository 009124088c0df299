/* Fakes for the synthesizer's kit tables that the envelope and lookup
 * modules read: the attack attenuation table (a test pattern, not the
 * kit's curve: entry i is -6.0 x (99 - i), so every entry is below full
 * level and the attack can only end by passing position 99.0) and the
 * i / 128 table of the channel-control module (its own values, from
 * marvesk/private/syn.h). Both are weak so a real definition linked in
 * later wins.
 *
 * Also the AX voice pool and the synthesizer's voice core that the channel
 * control calls: every call is appended to the audio call log of
 * fk_axart.c, so one log shows the order of all of them. */
#include "fakekit.h"
#include "fk_axart.h"
#include "fk_syn.h"

#include <marvesk/private/syn.h>

#include <string.h>

#define FK_ATT(i) (-(99 - (i)) * 6 * 65536)

MV_WEAK s32 __SYNAttackAttnTable[99] = {
    FK_ATT(0), FK_ATT(1), FK_ATT(2), FK_ATT(3), FK_ATT(4), FK_ATT(5), FK_ATT(6), FK_ATT(7),
    FK_ATT(8), FK_ATT(9), FK_ATT(10), FK_ATT(11), FK_ATT(12), FK_ATT(13), FK_ATT(14), FK_ATT(15),
    FK_ATT(16), FK_ATT(17), FK_ATT(18), FK_ATT(19), FK_ATT(20), FK_ATT(21), FK_ATT(22), FK_ATT(23),
    FK_ATT(24), FK_ATT(25), FK_ATT(26), FK_ATT(27), FK_ATT(28), FK_ATT(29), FK_ATT(30), FK_ATT(31),
    FK_ATT(32), FK_ATT(33), FK_ATT(34), FK_ATT(35), FK_ATT(36), FK_ATT(37), FK_ATT(38), FK_ATT(39),
    FK_ATT(40), FK_ATT(41), FK_ATT(42), FK_ATT(43), FK_ATT(44), FK_ATT(45), FK_ATT(46), FK_ATT(47),
    FK_ATT(48), FK_ATT(49), FK_ATT(50), FK_ATT(51), FK_ATT(52), FK_ATT(53), FK_ATT(54), FK_ATT(55),
    FK_ATT(56), FK_ATT(57), FK_ATT(58), FK_ATT(59), FK_ATT(60), FK_ATT(61), FK_ATT(62), FK_ATT(63),
    FK_ATT(64), FK_ATT(65), FK_ATT(66), FK_ATT(67), FK_ATT(68), FK_ATT(69), FK_ATT(70), FK_ATT(71),
    FK_ATT(72), FK_ATT(73), FK_ATT(74), FK_ATT(75), FK_ATT(76), FK_ATT(77), FK_ATT(78), FK_ATT(79),
    FK_ATT(80), FK_ATT(81), FK_ATT(82), FK_ATT(83), FK_ATT(84), FK_ATT(85), FK_ATT(86), FK_ATT(87),
    FK_ATT(88), FK_ATT(89), FK_ATT(90), FK_ATT(91), FK_ATT(92), FK_ATT(93), FK_ATT(94), FK_ATT(95),
    FK_ATT(96), FK_ATT(97), FK_ATT(98),
};

MV_WEAK f32 __SYNn128[128] = {SYN_N128_VALUES};

s32 fk_syn_attack_attn(int position)
{
    return FK_ATT(position);
}

/* ---- AX voice pool -------------------------------------------------- */

static AXVPB          gAxVoices[FK_AX_VOICES];
static BOOL           gAxBusy[FK_AX_VOICES];
static AXVoiceCallback gAxCallback[FK_AX_VOICES];
static u32            gAxContext[FK_AX_VOICES];
static u32            gAxPriority[FK_AX_VOICES];
static int            gAxLimit;
static int            gAxSteal;
static SYNVOICE       gSynVoices[FK_AX_VOICES];

SYNVOICE* __SYNVoice = gSynVoices;

s32 __SYNVolumeAttenuation[128];

FK_ON_RESET(fkSynReset)
{
    int i;
    memset(gAxVoices, 0, sizeof gAxVoices);
    memset(gAxBusy, 0, sizeof gAxBusy);
    memset(gAxCallback, 0, sizeof gAxCallback);
    memset(gAxContext, 0, sizeof gAxContext);
    memset(gAxPriority, 0, sizeof gAxPriority);
    memset(gSynVoices, 0, sizeof gSynVoices);
    for (i = 0; i < FK_AX_VOICES; i++)
        gAxVoices[i].index = (u32)i;
    for (i = 0; i < 128; i++)
        __SYNVolumeAttenuation[i] = fk_syn_volume_attn(i);
    gAxLimit = FK_AX_VOICES;
    gAxSteal = -1;
}

s32 fk_syn_volume_attn(int value)
{
    return -(127 - value) * 65536;
}

void fk_ax_set_voice_limit(int count)
{
    gAxLimit = count < 0 ? 0 : count > FK_AX_VOICES ? FK_AX_VOICES : count;
}

void fk_ax_steal_next(int index)
{
    gAxSteal = index;
}

AXVPB* fk_ax_voice(int index)
{
    return (index >= 0 && index < FK_AX_VOICES) ? &gAxVoices[index] : NULL;
}

BOOL fk_ax_voice_busy(const AXVPB* voice)
{
    return voice && gAxBusy[voice->index];
}

u32 fk_ax_voice_priority(const AXVPB* voice)
{
    return gAxPriority[voice->index];
}

AXVPB* AXAcquireVoice(u32 priority, AXVoiceCallback callback, u32 userContext)
{
    FkAxartCall* c = fk_axart_record("AXAcquireVoice", NULL);
    AXVPB* voice = NULL;
    int i;

    c->a[0] = (int)priority;
    c->a[1] = (int)(u32)callback;
    c->a[2] = (int)userContext;
    if (gAxSteal >= 0) {
        /* Taken from its owner, whose drop callback runs first. */
        i = gAxSteal;
        gAxSteal = -1;
        if (gAxBusy[i] && gAxCallback[i])
            gAxCallback[i](&gAxVoices[i]);
        voice = &gAxVoices[i];
    } else {
        for (i = 0; i < gAxLimit; i++) {
            if (!gAxBusy[i]) {
                voice = &gAxVoices[i];
                break;
            }
        }
    }
    if (voice) {
        gAxBusy[i] = TRUE;
        gAxCallback[i] = callback;
        gAxContext[i] = userContext;
        gAxPriority[i] = priority;
    }
    c->voice = voice;
    return voice;
}

void AXFreeVoice(AXVPB* voice)
{
    fk_axart_record("AXFreeVoice", voice);
    if (!gAxBusy[voice->index])
        fk_fail("AXFreeVoice: voice %u is not in use", (unsigned)voice->index);
    gAxBusy[voice->index] = FALSE;
}

void AXSetVoicePriority(AXVPB* voice, u32 priority)
{
    fk_axart_record("AXSetVoicePriority", voice)->a[0] = (int)priority;
    gAxPriority[voice->index] = priority;
}

/* ---- The synthesizer's voice core ----------------------------------- */

void __SYNClearVoiceReferences(void* axvpb)
{
    fk_axart_record("__SYNClearVoiceReferences", (AXVPB*)axvpb);
}

void __SYNSetVoiceToRelease(SYNVOICE* voice, u32 priority)
{
    fk_axart_record("__SYNSetVoiceToRelease", voice->axvpb)->a[0] = (int)priority;
    voice->veState = SYN_ENV_RELEASE;
    voice->peState = SYN_ENV_RELEASE;
}

void __SYNSetupPitch(SYNVOICE* voice) { fk_axart_record("__SYNSetupPitch", voice->axvpb); }
void __SYNSetupVolume(SYNVOICE* voice) { fk_axart_record("__SYNSetupVolume", voice->axvpb); }
void __SYNSetupLfo(SYNVOICE* voice) { fk_axart_record("__SYNSetupLfo", voice->axvpb); }
void __SYNSetupSample(SYNVOICE* voice) { fk_axart_record("__SYNSetupSample", voice->axvpb); }
void __SYNSetupSrc(SYNVOICE* voice) { fk_axart_record("__SYNSetupSrc", voice->axvpb); }

void __SYNSetupPan(SYNVOICE* voice)
{
    fk_axart_record("__SYNSetupPan", voice->axvpb);
    voice->pan = fk_syn_voice_pan(voice);
}

u8 fk_syn_voice_pan(const SYNVOICE* voice)
{
    return (u8)(voice->art->pan & 127);
}

s32 __SYNGetVoiceInput(SYNVOICE* voice)
{
    s32 input = fk_syn_voice_input(voice);
    fk_axart_record("__SYNGetVoiceInput", voice->axvpb)->a[0] = input;
    return input;
}

s32 fk_syn_voice_input(const SYNVOICE* voice)
{
    return (voice->synth->volAttn[voice->midiChannel] + voice->synth->expAttn[voice->midiChannel]) >> 16;
}

s32 __SYNGetVoiceFader(SYNVOICE* voice)
{
    s32 fader = fk_syn_voice_fader(voice);
    fk_axart_record("__SYNGetVoiceFader", voice->axvpb)->a[0] = fader;
    return fader;
}

s32 fk_syn_voice_fader(const SYNVOICE* voice)
{
    return -(127 - (s32)voice->keyVel);
}
