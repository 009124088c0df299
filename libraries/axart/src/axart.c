/* The list of articulated sounds and the articulator initialisers.
 *
 * The list is doubly linked through the sounds themselves (newest at the
 * head) and walked by the audio callback at interrupt level, so every
 * change here is made with interrupts disabled. A sound is started on its
 * voice with its chain's present values (nothing steps) before it joins
 * the list; removing it releases its mixer channel and clears its links,
 * so a sound that is not listed is left alone; adding a listed sound
 * again leaves the list as it is. No memory is allocated or
 * freed: the records are the application's. */
#include <marvesk/os/OS.h>

#include "axart_private.h"

#include <string.h>

ArtSound* __AXARTSoundList;

void AXARTInit(void)
{
    __AXARTSoundList = NULL;
    AXARTSet3DDistanceScale(40.0f);
    AXARTSet3DDopplerScale(20.0f);
}

void AXARTQuit(void)
{
    BOOL      level = OSDisableInterrupts();
    ArtSound* sound;

    ArtSound* next;

    /* The links are cleared too, so a later AXARTRemoveSound of one of
     * these sounds finds it unlisted and releases nothing twice. */
    for (sound = __AXARTSoundList; sound != NULL; sound = next) {
        next = sound->next;
        MIXReleaseChannel(sound->axvpb);
        sound->next = NULL;
        sound->prev = NULL;
    }
    __AXARTSoundList = NULL;

    OSRestoreInterrupts(level);
}

void AXARTServiceSounds(void)
{
    ArtSound* sound;

    for (sound = __AXARTSoundList; sound != NULL; sound = sound->next)
        AXARTServiceSound(sound);
}

void AXARTInitSound(ArtSound* sound, AXVPB* axvpb, u32 sampleRate)
{
    sound->axvpb = axvpb;
    sound->sampleRate = (f32)sampleRate;
    sound->articulators = NULL;
}

void AXARTAddSound(ArtSound* sound)
{
    ArtSums   sums;
    AXVPB*    voice = sound->axvpb;
    BOOL      level;
    ArtSound* listed;

    AXSetVoiceItdOn(voice);
    __AXARTWalk(sound, FALSE, &sums);

    AXSetVoiceSrcType(voice, sums.src);
    AXSetVoiceSrcRatio(voice, sums.ratio);
    AXSetVoiceItdTarget(voice, sums.itdL, sums.itdR);
    MIXInitChannel(voice, 0, sums.attenuation >> 16, sums.auxA >> 16, sums.auxB >> 16, sums.pan, sums.span, 0);

    level = OSDisableInterrupts();
    /* Listed already: linking it again would make it its own neighbour and
     * the audio callback's walk would never end. */
    for (listed = __AXARTSoundList; listed != NULL; listed = listed->next) {
        if (listed == sound) {
            OSRestoreInterrupts(level);
            return;
        }
    }
    sound->next = __AXARTSoundList;
    if (__AXARTSoundList != NULL)
        __AXARTSoundList->prev = sound;
    sound->prev = NULL;
    __AXARTSoundList = sound;
    OSRestoreInterrupts(level);
}

void AXARTRemoveSound(ArtSound* sound)
{
    BOOL level = OSDisableInterrupts();

    if (sound == __AXARTSoundList) {
        __AXARTSoundList = sound->next;
        if (sound->next != NULL)
            sound->next->prev = NULL;
    } else if (sound->prev != NULL) {
        sound->prev->next = sound->next;
        if (sound->next != NULL)
            sound->next->prev = sound->prev;
    } else {
        /* not listed (removed already, or never added) */
        OSRestoreInterrupts(level);
        return;
    }
    sound->next = NULL;
    sound->prev = NULL;

    OSRestoreInterrupts(level);

    MIXReleaseChannel(sound->axvpb);
}

void AXARTInitLfo(ArtLfo* lfo, f32* samples, u32 length, f32 delta)
{
    lfo->samples = samples;
    lfo->length = length;
    lfo->delta = delta;
    lfo->sampleIndex = 0;
    lfo->counter = 0.0f;
    lfo->sample1 = 0.0f;
    lfo->sample = 0.0f;
    lfo->output = 0.0f;
}

void AXARTInitArt3D(Art3D* articulator)
{
    articulator->art.type = AXART_TYPE_3D;
    articulator->hAngle = 0.0f;
    articulator->vAngle = 0.0f;
    articulator->dist = 0.0f;
    articulator->closingSpeed = 0.0f;
    articulator->update = 0;
    articulator->pan = 64;
    articulator->span = 127;
    articulator->src = 1;
    articulator->itdL = 0;
    articulator->itdR = 0;
    articulator->pitch = 1.0f;
    articulator->attenuation = -62914560; /* -960.0 dB */
}

void AXARTInitArtPanning(ArtPanning* articulator)
{
    articulator->art.type = AXART_TYPE_PANNING;
    articulator->pan = 64;
    articulator->span = 127;
}

void AXARTInitArtItd(ArtItd* articulator)
{
    articulator->art.type = AXART_TYPE_ITD;
    articulator->itdL = 0;
    articulator->itdR = 0;
}

void AXARTInitArtSrctype(ArtSrcType* articulator)
{
    articulator->art.type = AXART_TYPE_SRCTYPE;
    articulator->src = 1;
}

void AXARTInitArtPitch(ArtPitch* articulator)
{
    articulator->art.type = AXART_TYPE_PITCH;
    articulator->cents = 0;
}

static void InitEnv(ArtHeader* art, u32 type, s32* delta, s32* target, s32* value)
{
    art->type = type;
    *delta = 0;
    *target = 0;
    *value = 0;
}

void AXARTInitArtPitchEnv(ArtPitchEnv* a)
{
    InitEnv(&a->art, AXART_TYPE_PITCH_ENV, &a->delta, &a->target, &a->cents);
}

static void InitMod(ArtHeader* art, u32 type, ArtLfo* lfo, s32* depth)
{
    art->type = type;
    AXARTInitLfo(lfo, AXARTSine, 64, 0.0f);
    *depth = 0;
}

void AXARTInitArtPitchMod(ArtPitchMod* a)
{
    InitMod(&a->art, AXART_TYPE_PITCH_MOD, &a->lfo, &a->depth);
}

void AXARTInitArtVolume(ArtVolume* a)
{
    a->art.type = AXART_TYPE_VOLUME;
    a->attenuation = 0;
}

void AXARTInitArtAuxAVolume(ArtAuxAVolume* a)
{
    a->art.type = AXART_TYPE_AUXA_VOLUME;
    a->attenuation = 0;
}

void AXARTInitArtAuxBVolume(ArtAuxBVolume* a)
{
    a->art.type = AXART_TYPE_AUXB_VOLUME;
    a->attenuation = 0;
}

void AXARTInitArtVolumeEnv(ArtVolumeEnv* a)
{
    InitEnv(&a->art, AXART_TYPE_VOLUME_ENV, &a->delta, &a->target, &a->attenuation);
}

void AXARTInitArtAuxAVolumeEnv(ArtAuxAVolumeEnv* a)
{
    InitEnv(&a->art, AXART_TYPE_AUXA_VOLUME_ENV, &a->delta, &a->target, &a->attenuation);
}

void AXARTInitArtAuxBVolumeEnv(ArtAuxBVolumeEnv* a)
{
    InitEnv(&a->art, AXART_TYPE_AUXB_VOLUME_ENV, &a->delta, &a->target, &a->attenuation);
}

void AXARTInitArtVolumeMod(ArtVolumeMod* a)
{
    InitMod(&a->art, AXART_TYPE_VOLUME_MOD, &a->lfo, &a->depth);
}

void AXARTInitArtAuxAVolumeMod(ArtAuxAVolumeMod* a)
{
    InitMod(&a->art, AXART_TYPE_AUXA_VOLUME_MOD, &a->lfo, &a->depth);
}

void AXARTInitArtAuxBVolumeMod(ArtAuxBVolumeMod* a)
{
    InitMod(&a->art, AXART_TYPE_AUXB_VOLUME_MOD, &a->lfo, &a->depth);
}

void AXARTInitArtLpf(ArtLpf* articulator)
{
    articulator->art.type = AXART_TYPE_LPF;
    articulator->initLPF = 1;
    articulator->frequency = 0;
    articulator->update = 1;
}
