/* MIDI channel control: the synthesizer's front end for 16 MIDI channels.
 *
 * Once per audio frame the kit's voice service drains the synth's queue of
 * 3-byte events (status, data 1, data 2; every event carries its own status
 * byte) into note starts and releases, controllers, registered parameters,
 * program changes and pitch-wheel positions. A note start takes an AX voice,
 * finds the key's wavetable records, cuts the older note of its exclusive
 * key group and sets the voice up through the kit's voice core and the
 * envelopes.
 *
 * Queued events can come from game data, so the drain takes at most the 256
 * events the queue holds, an event whose data byte has bit 7 set is dropped,
 * and a controller number or value of 128 or more changes nothing; a key
 * group of 16 or more in the bank counts as no group. The checking build
 * still stops on its argument assertions when an entry point is called
 * directly with such values. */
#define MV_MODULE_FILE "synctrl"
#include <marvesk/os/OS.h>
#include <marvesk/private/syn.h>
#include <marvesk/syn/syn.h>

#include <string.h>

#define SYN_CHANNELS          16
#define SYN_KEYS              128
#define SYN_KEY_GROUPS        16
#define SYN_INPUT_EVENTS      256
#define SYN_PERCUSSIVE_CHANNEL 9

/* Controller numbers */
#define SYN_CC_DATA_MSB       6
#define SYN_CC_VOLUME         7
#define SYN_CC_PAN            10
#define SYN_CC_EXPRESSION     11
#define SYN_CC_DATA_LSB       38
#define SYN_CC_SUSTAIN        64
#define SYN_CC_AUXA           91
#define SYN_CC_AUXB           92
#define SYN_CC_NRPN_LSB       98
#define SYN_CC_NRPN_MSB       99
#define SYN_CC_RPN_LSB        100
#define SYN_CC_RPN_MSB        101
#define SYN_CC_ALL_SOUND_OFF  120
#define SYN_CC_RESET_ALL      121
#define SYN_CC_ALL_NOTES_OFF  123

#define SYN_PITCH_WHEEL_CENTRE 8192
#define SYN_PW_DEFAULT_RANGE   0xC80000 /* 200 cents, 16.16 */

f32 __SYNn128[128] = {SYN_N128_VALUES};

static void __SYNNoteOff(SYNSYNTH* synth, u8 midiChannel, u8 keyNum);

static void releaseVoice(SYNSYNTH* synth, u8 midiChannel, u8 keyNum)
{
    __SYNSetVoiceToRelease(synth->voice[midiChannel][keyNum], synth->priorityNoteRelease);
    synth->voice[midiChannel][keyNum] = NULL;
}

/* Ends a voice at once, without a release phase. Its key's slot is cleared
 * only while it still holds this voice: a re-struck key's slot already
 * holds the new note, which must stay releasable. */
static void cutVoice(SYNSYNTH* synth, SYNVOICE* voice)
{
    voice->synth = NULL;
    MIXReleaseChannel(voice->axvpb);
    AXFreeVoice(voice->axvpb);
    if (synth->voice[voice->midiChannel][voice->keyNum] == voice)
        synth->voice[voice->midiChannel][voice->keyNum] = NULL;
    synth->notes--;
}

static void __SYNNoteOn(SYNSYNTH* synth, u8 midiChannel, u8 keyNum, u8 keyVel)
{
    AXVPB*    axvpb;
    SYNVOICE* voice;
    SYNVOICE* holder;
    u8        group;
    int       pan;
    s32       input;
    s32       fader;

    ASSERT(synth);
    ASSERT(midiChannel < 16);
    ASSERT(keyNum < 128);
    ASSERT(keyVel < 128);

    if (keyVel == 0) {
        __SYNNoteOff(synth, midiChannel, keyNum);
        return;
    }

    if (synth->voice[midiChannel][keyNum])
        releaseVoice(synth, midiChannel, keyNum);

    axvpb = AXAcquireVoice(synth->priorityVoiceAlloc, __SYNClearVoiceReferences, (u32)synth);
    if (axvpb == NULL)
        return;

    voice = &__SYNVoice[axvpb->index];
    voice->axvpb = axvpb;
    voice->synth = synth;
    voice->midiChannel = midiChannel;
    voice->keyNum = keyNum;
    voice->keyVel = keyVel;
    voice->hold = 0;

    if (!__SYNGetWavetableData(voice)) {
        voice->synth = NULL;
        MIXReleaseChannel(axvpb);
        AXFreeVoice(axvpb);
        return;
    }

    synth->voice[midiChannel][keyNum] = voice;
    synth->notes++;

    /* The channel has 16 key-group slots; a larger group from the bank
     * would index the next channels' slots, so it counts as none. */
    group = voice->region->keyGroup;
    if (group >= SYN_KEY_GROUPS)
        group = 0;
    voice->keyGroup = group;
    if (group) {
        holder = synth->keyGroup[midiChannel][group];
        /* The AX voice just acquired may be the group's holder taken
         * back by the kit: never cut the note being started. */
        if (holder && holder != voice)
            cutVoice(synth, holder);
        synth->keyGroup[midiChannel][group] = voice;
    }

    __SYNSetupPitch(voice);
    __SYNSetupVolume(voice);
    __SYNSetupPan(voice);
    __SYNSetupLfo(voice);
    __SYNSetupVolumeEnvelope(voice);
    __SYNSetupPitchEnvelope(voice);

    pan = midiChannel == SYN_PERCUSSIVE_CHANNEL ? voice->pan : synth->controller[midiChannel][SYN_CC_PAN];
    input = __SYNGetVoiceInput(voice);
    fader = __SYNGetVoiceFader(voice);
    MIXInitChannel(axvpb, 0, input, synth->auxAAttn[midiChannel] >> 16, synth->auxBAttn[midiChannel] >> 16,
                   pan, 127, fader);

    __SYNSetupSample(voice);
    __SYNSetupSrc(voice);
    axvpb->pb.state = AX_PB_STATE_RUN;
    axvpb->sync |= AX_SYNC_USER_STATE;
    AXSetVoicePriority(axvpb, synth->priorityNoteOn);
}

static void __SYNNoteOff(SYNSYNTH* synth, u8 midiChannel, u8 keyNum)
{
    SYNVOICE* voice;

    ASSERT(synth);
    ASSERT(midiChannel < 16);
    ASSERT(keyNum < 128);

    voice = synth->voice[midiChannel][keyNum];
    if (voice == NULL)
        return;
    if (synth->controller[midiChannel][SYN_CC_SUSTAIN] > 64)
        voice->hold = 1;
    else
        releaseVoice(synth, midiChannel, keyNum);
}

static void __SYNSetData(SYNSYNTH* synth, u8 midiChannel)
{
    u8* controller;
    u32 parameter;

    ASSERT(synth);
    ASSERT(midiChannel < 16);

    if (synth->rpn[midiChannel] != 1)
        return;

    controller = synth->controller[midiChannel];
    parameter = controller[SYN_CC_RPN_MSB] * 256u + controller[SYN_CC_RPN_LSB];
    switch (parameter) {
    case 0: /* pitch-bend range: semitones and cents */
        synth->pwMaxCents[midiChannel] =
            (s32)((controller[SYN_CC_DATA_MSB] * 100 + controller[SYN_CC_DATA_LSB]) << 16);
        break;
    case 1:
    case 2:
    case 3:
    case 4:
#if MV_CHECKING
        OSReport("RPN 000%u not supported\n", (unsigned)parameter);
#endif
        break;
    default:
        break;
    }
}

static void __SYNSetSustainPedal(SYNSYNTH* synth, u8 midiChannel, u8 data)
{
    int key;

    ASSERT(synth);
    ASSERT(midiChannel < 16);
    ASSERT(data < 128);

    /* 64 and above: note-offs hold their notes (see note off). */
    if (data >= 64)
        return;
    for (key = 0; key < SYN_KEYS; key++) {
        SYNVOICE* voice = synth->voice[midiChannel][key];
        if (voice && voice->hold)
            releaseVoice(synth, midiChannel, (u8)key);
    }
}

static void __SYNProgramChange(SYNSYNTH* synth, u8 midiChannel, u8 program)
{
    ASSERT(synth);
    ASSERT(midiChannel < 16);
    ASSERT(program < 128);

    if (midiChannel == SYN_PERCUSSIVE_CHANNEL)
        synth->inst[midiChannel] = synth->percussiveInst + program;
    else
        synth->inst[midiChannel] = synth->melodicInst + program;
}

static void __SYNPitchWheel(SYNSYNTH* synth, u8 midiChannel, u8 lsb, u8 msb)
{
    s32 position;

    ASSERT(synth);
    ASSERT(midiChannel < 16);
    ASSERT(lsb < 128);
    ASSERT(msb < 128);

    position = msb * 128 + lsb - SYN_PITCH_WHEEL_CENTRE;
    synth->pwCents[midiChannel] =
        (s32)((f32)synth->pwMaxCents[midiChannel] * ((f32)position / 8192.0f));
}

static void __SYNReleaseChannelNotes(SYNSYNTH* synth, u8 midiChannel)
{
    int key;

    ASSERT(synth);
    ASSERT(midiChannel < 16);

    for (key = 0; key < SYN_KEYS; key++)
        if (synth->voice[midiChannel][key])
            releaseVoice(synth, midiChannel, (u8)key);
}

void __SYNSetController(SYNSYNTH* synth, u8 midiChannel, u8 function, u8 value)
{
    ASSERT(synth);
    ASSERT(midiChannel < 16);
    ASSERT(function < 128);
    ASSERT(value < 128);

    /* Both index tables of 128 entries (controllers, attenuations). */
    if (function >= 128 || value >= 128)
        return;

    synth->controller[midiChannel][function] = value;

    switch (function) {
    case SYN_CC_DATA_MSB:
    case SYN_CC_DATA_LSB:
        __SYNSetData(synth, midiChannel);
        break;
    case SYN_CC_VOLUME:
        synth->volAttn[midiChannel] = __SYNVolumeAttenuation[value];
        break;
    case SYN_CC_EXPRESSION:
        synth->expAttn[midiChannel] = __SYNVolumeAttenuation[value];
        break;
    case SYN_CC_SUSTAIN:
        __SYNSetSustainPedal(synth, midiChannel, value);
        break;
    case SYN_CC_AUXA:
        synth->auxAAttn[midiChannel] = __SYNVolumeAttenuation[value];
        break;
    case SYN_CC_AUXB:
        synth->auxBAttn[midiChannel] = __SYNVolumeAttenuation[value];
        break;
    case SYN_CC_NRPN_LSB:
    case SYN_CC_NRPN_MSB:
        synth->rpn[midiChannel] = 0;
        break;
    case SYN_CC_RPN_LSB:
    case SYN_CC_RPN_MSB:
        synth->rpn[midiChannel] = 1;
        break;
    case SYN_CC_ALL_SOUND_OFF:
    case SYN_CC_ALL_NOTES_OFF:
    case 124:   /* omni off */
    case 125:   /* omni on */
    case 126:   /* mono */
    case 127:   /* poly */
        __SYNReleaseChannelNotes(synth, midiChannel);
        break;
    case SYN_CC_RESET_ALL:
        if (value == 0)
            __SYNResetController0(synth, midiChannel);
        else
            __SYNResetController(synth, midiChannel);
        break;
    default:
        break;
    }
}

static void resetController(SYNSYNTH* synth, u8 midiChannel, u8 volume, u8 pan, u8 expression)
{
    synth->pwMaxCents[midiChannel] = SYN_PW_DEFAULT_RANGE;
    synth->pwCents[midiChannel] = 0;
    memset(synth->controller[midiChannel], 0, sizeof synth->controller[midiChannel]);
    __SYNSetController(synth, midiChannel, SYN_CC_VOLUME, volume);
    __SYNSetController(synth, midiChannel, SYN_CC_PAN, pan);
    __SYNSetController(synth, midiChannel, SYN_CC_EXPRESSION, expression);
    __SYNSetController(synth, midiChannel, SYN_CC_AUXA, 0);
    __SYNSetController(synth, midiChannel, SYN_CC_AUXB, 0);
}

void __SYNResetController(SYNSYNTH* synth, u8 midiChannel)
{
    ASSERT(synth);
    ASSERT(midiChannel < 16);

    resetController(synth, midiChannel, 100, 64, 127);
}

void __SYNResetController0(SYNSYNTH* synth, u8 midiChannel)
{
    const u8* controller;

    ASSERT(synth);
    ASSERT(midiChannel < 16);

    controller = synth->controller[midiChannel];
    resetController(synth, midiChannel, controller[SYN_CC_VOLUME], controller[SYN_CC_PAN],
                    controller[SYN_CC_EXPRESSION]);
}

void __SYNResetAllControllers(SYNSYNTH* synth)
{
    u8 midiChannel;

    ASSERT(synth);

    for (midiChannel = 0; midiChannel < SYN_CHANNELS; midiChannel++) {
        __SYNProgramChange(synth, midiChannel, 0);
        __SYNResetController(synth, midiChannel);
    }
}

void __SYNClearAllNotes(SYNSYNTH* synth)
{
    u8 midiChannel;

    ASSERT(synth);

    for (midiChannel = 0; midiChannel < SYN_CHANNELS; midiChannel++)
        __SYNReleaseChannelNotes(synth, midiChannel);
}

u8 SYNGetMidiController(SYNSYNTH* synth, u8 midiChannel, u8 function)
{
    ASSERT(synth);
    ASSERT(midiChannel < 16);
    ASSERT(function < 128);

    return synth->controller[midiChannel][function];
}

static void __SYNMidiIn(SYNSYNTH* synth, const u8* input)
{
    u8 status;
    u8 midiChannel;

    ASSERT(synth);
    ASSERT(input);

    status = input[0];
    midiChannel = status & 15;
    switch (status >> 4) {
    case 0x8:
        if (input[1] & 0x80)
            return;
        __SYNNoteOff(synth, midiChannel, input[1]);
        break;
    case 0x9:
        if ((input[1] | input[2]) & 0x80)
            return;
        __SYNNoteOn(synth, midiChannel, input[1], input[2]);
        break;
    case 0xB:
        if ((input[1] | input[2]) & 0x80)
            return;
        __SYNSetController(synth, midiChannel, input[1], input[2]);
        break;
    case 0xC:
        if (input[1] & 0x80)
            return;
        __SYNProgramChange(synth, midiChannel, input[1]);
        break;
    case 0xE:
        if ((input[1] | input[2]) & 0x80)
            return;
        __SYNPitchWheel(synth, midiChannel, input[1], input[2]);
        break;
    default:    /* key and channel pressure, system messages, data bytes */
        break;
    }
}

void __SYNRunInputBufferEvents(SYNSYNTH* synth)
{
    const u8* event;
    u32       count;

    ASSERT(synth);

    /* The counter is the kit's; never read past the queue. */
    count = synth->inputCounter;
    if (count > SYN_INPUT_EVENTS)
        count = SYN_INPUT_EVENTS;
    for (event = synth->input[0]; count; count--, event += 3)
        __SYNMidiIn(synth, event);
    synth->inputCounter = 0;
    synth->inputPosition = synth->input[0];
}
