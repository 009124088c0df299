/* The per-frame service of one articulated sound and chain insertion.
 *
 * A walk starts from the voice's natural ratio (sample rate over the
 * 32 kHz output rate), neutral levels, centre pan, full span and source
 * type 1, then visits the chain newest first. Placement values (pan,
 * span, source type, inter-aural delay) are overwritten by each
 * articulator that has them, so the oldest one wins; pitch and levels
 * add up. Runs at interrupt level: integers, one cents conversion, no
 * allocation. */
#define MV_MODULE_FILE "axartsound"
#include <marvesk/os/OS.h>

#include "axart_private.h"

/* depth x the LFO's output, truncated toward zero. */
static s32 Modulation(const ArtLfo* lfo, s32 depth)
{
    return (s32)((f32)depth * lfo->output);
}

void __AXARTWalk(ArtSound* sound, BOOL step, ArtSums* sums)
{
    ArtHeader* art;

    sums->ratio = sound->sampleRate / 32000.0f;
    sums->cents = 0;
    sums->attenuation = 0;
    sums->auxA = 0;
    sums->auxB = 0;
    sums->pan = 64;
    sums->span = 127;
    sums->src = 1;
    sums->itdL = 0;
    sums->itdR = 0;

    for (art = sound->articulators; art != NULL; art = art->next) {
        switch (art->type) {
        case AXART_TYPE_3D: {
            Art3D* a = (Art3D*)art;
            AXART3DSound(a);
            sums->pan = a->pan;
            sums->span = a->span;
            sums->itdL = a->itdL;
            sums->itdR = a->itdR;
            sums->src = a->src;
            sums->ratio += a->pitch;
            sums->attenuation += a->attenuation;
            break;
        }
        case AXART_TYPE_PANNING:
            sums->pan = ((ArtPanning*)art)->pan;
            sums->span = ((ArtPanning*)art)->span;
            break;
        case AXART_TYPE_ITD:
            sums->itdL = ((ArtItd*)art)->itdL;
            sums->itdR = ((ArtItd*)art)->itdR;
            break;
        case AXART_TYPE_SRCTYPE:
            sums->src = ((ArtSrcType*)art)->src;
            break;
        case AXART_TYPE_PITCH:
            sums->cents += ((ArtPitch*)art)->cents;
            break;
        case AXART_TYPE_PITCH_ENV:
            if (step)
                AXARTPitchEnv((ArtPitchEnv*)art);
            sums->cents += ((ArtPitchEnv*)art)->cents;
            break;
        case AXART_TYPE_PITCH_MOD: {
            ArtPitchMod* a = (ArtPitchMod*)art;
            if (step)
                AXARTLfo(&a->lfo);
            sums->cents += Modulation(&a->lfo, a->depth);
            break;
        }
        case AXART_TYPE_VOLUME:
            sums->attenuation += ((ArtVolume*)art)->attenuation;
            break;
        case AXART_TYPE_AUXA_VOLUME:
            sums->auxA += ((ArtAuxAVolume*)art)->attenuation;
            break;
        case AXART_TYPE_AUXB_VOLUME:
            sums->auxB += ((ArtAuxBVolume*)art)->attenuation;
            break;
        case AXART_TYPE_VOLUME_ENV:
        case AXART_TYPE_AUXA_VOLUME_ENV:
        case AXART_TYPE_AUXB_VOLUME_ENV: {
            ArtVolumeEnv* a = (ArtVolumeEnv*)art;
            if (step)
                AXARTVolumeEnv(a);
            if (art->type == AXART_TYPE_VOLUME_ENV)
                sums->attenuation += a->attenuation;
            else if (art->type == AXART_TYPE_AUXA_VOLUME_ENV)
                sums->auxA += a->attenuation;
            else
                sums->auxB += a->attenuation;
            break;
        }
        case AXART_TYPE_VOLUME_MOD:
        case AXART_TYPE_AUXA_VOLUME_MOD:
        case AXART_TYPE_AUXB_VOLUME_MOD: {
            ArtVolumeMod* a = (ArtVolumeMod*)art;
            s32 m;
            if (step)
                AXARTLfo(&a->lfo);
            m = Modulation(&a->lfo, a->depth);
            if (art->type == AXART_TYPE_VOLUME_MOD)
                sums->attenuation += m;
            else if (art->type == AXART_TYPE_AUXA_VOLUME_MOD)
                sums->auxA += m;
            else
                sums->auxB += m;
            break;
        }
        case AXART_TYPE_LPF:
            AXARTLpf((ArtLpf*)art, sound->axvpb);
            break;
        default:
            if (step)
                ASSERTMSG(FALSE, "unknown articulator type!\n");
            break;
        }
    }

    sums->ratio = sums->ratio * AXARTCents(sums->cents >> 16);
}

void AXARTServiceSound(ArtSound* sound)
{
    ArtSums sums;
    AXVPB*  voice = sound->axvpb;

    __AXARTWalk(sound, TRUE, &sums);

    AXSetVoiceSrcType(voice, sums.src);
    AXSetVoiceSrcRatio(voice, sums.ratio);
    AXSetVoiceItdTarget(voice, sums.itdL, sums.itdR);
    MIXSetInput(voice, sums.attenuation >> 16);
    MIXSetAuxA(voice, sums.auxA >> 16);
    MIXSetAuxB(voice, sums.auxB >> 16);
    MIXSetPan(voice, sums.pan);
    MIXSetSPan(voice, sums.span);
}

void AXARTAddArticulator(ArtSound* sound, ArtHeader* articulator)
{
    ArtHeader* art;

    ASSERT(sound);
    ASSERT(articulator);

    /* Chained already: linking it again would close the chain into a
     * cycle that the service walks for ever. */
    for (art = sound->articulators; art != NULL; art = art->next)
        if (art == articulator)
            return;
    articulator->next = sound->articulators;
    sound->articulators = articulator;
}
