/* Volume and pitch envelopes of a synthesizer voice. Note on turns the
 * voice's articulation into per-frame steps (the only floating-point work);
 * the voice service then runs one integer step of each envelope per audio
 * frame of 5 ms. Attenuations and pitches are 16.16 fixed point; the
 * attenuation runs from 0 down to SYN_ATTN_MIN (-960.0), and a voice
 * counts as silent at SYN_ATTN_OFF (-720.0).
 *
 * Step values come from the bank, so sums are done in wrapping 32-bit
 * arithmetic (as the processor does) rather than left to signed overflow. */
#include <marvesk/syn/syn.h>

#include <math.h>

#define SYN_MS_PER_FRAME    5
#define SYN_ATTACK_FULL     6553600    /* 100.0: attack position range */
#define SYN_ATTACK_END      0x630000   /* 99.0: last table entry passed */
#define SYN_TIME_CENTS_OCT  78643200.0f /* 1200 cents in 16.16 */

static inline s32 addWrap(s32 a, s32 b)
{
    return (s32)((u32)a + (u32)b);
}

static inline s32 negWrap(s32 a)
{
    return (s32)(0u - (u32)a);
}

s32 __SYNGetEnvelopeTime(s32 time, s32 scale, u32 index)
{
    f32 cents;
    f32 ms;

    if (time == SYN_TIME_NONE)
        return 0;
    if (scale == SYN_TIME_NONE)
        cents = (f32)time;
    else
        cents = (f32)time + (f32)scale * __SYNn128[index];
    ms = 1000.0f * powf(2.0f, cents / SYN_TIME_CENTS_OCT);
    /* The processor's conversion saturates; keep that for huge times
     * instead of an undefined conversion. */
    if (ms >= 2147483648.0f)
        return 0x7FFFFFFF;
    return (s32)ms;
}

static s32 envelopeFrames(s32 time, s32 scale, u32 index)
{
    return __SYNGetEnvelopeTime(time, scale, index) / SYN_MS_PER_FRAME;
}

void __SYNSetupVolumeEnvelope(SYNVOICE* voice)
{
    const WTART* art = voice->art;
    s32 frames;

    if (art->eg1Attack == SYN_TIME_NONE) {
        voice->veState = SYN_ENV_DECAY;
        voice->veAttn = 0;
        if (art->eg1Decay == SYN_TIME_NONE) {
            voice->veState = SYN_ENV_SUSTAIN;
            voice->veAttn = art->eg1Sustain;
        }
    } else {
        frames = envelopeFrames(art->eg1Attack, art->eg1Vel2Attack, voice->keyVel);
        voice->veAttack = 0;
        voice->veAttackDelta = frames ? SYN_ATTACK_FULL / frames : SYN_ATTACK_FULL;
        voice->veAttn = SYN_ATTN_MIN;
        voice->veState = SYN_ENV_ATTACK;
    }

    if (voice->veState < SYN_ENV_SUSTAIN) {
        frames = envelopeFrames(art->eg1Decay, art->eg1Key2Decay, voice->keyNum);
        voice->veDecay = frames ? SYN_ATTN_MIN / frames : SYN_ATTN_MIN;
    }

    voice->veSustain = art->eg1Sustain;
    voice->veRelease = art->eg1Release;
}

void __SYNRunVolumeEnvelope(SYNVOICE* voice)
{
    switch (voice->veState) {
    case SYN_ENV_ATTACK:
        voice->veAttack += voice->veAttackDelta;
        if (voice->veAttack >= SYN_ATTACK_END)
            voice->veAttn = 0;
        else
            voice->veAttn = __SYNAttackAttnTable[voice->veAttack >> 16];
        if (voice->veAttn == 0)
            voice->veState = SYN_ENV_DECAY;
        break;

    case SYN_ENV_DECAY:
        voice->veAttn = addWrap(voice->veAttn, voice->veDecay);
        if (voice->veAttn <= voice->veSustain) {
            voice->veAttn = voice->veSustain;
            voice->veState = SYN_ENV_SUSTAIN;
        }
        /* A sustain this low is silence: the note ends with its decay. Its
         * key's slot may already hold a newer note of the same key, which
         * must stay releasable. */
        if (voice->veAttn <= SYN_ATTN_OFF) {
            SYNVOICE** slot = &voice->synth->voice[voice->midiChannel][voice->keyNum];
            voice->veState = SYN_ENV_FINISHED;
            if (*slot == voice)
                *slot = NULL;
        }
        break;

    case SYN_ENV_RELEASE:
        if (voice->veAttn <= SYN_ATTN_OFF)
            voice->veState = SYN_ENV_FINISHED;
        else
            voice->veAttn = addWrap(voice->veAttn, voice->veRelease);
        break;

    default:   /* sustain holds; finished does nothing */
        break;
    }
}

void __SYNSetupPitchEnvelope(SYNVOICE* voice)
{
    const WTART* art = voice->art;
    s32 frames;

    voice->peCents = 0;
    voice->pePitch = art->eg2Pitch;
    if (voice->pePitch == 0)
        return;

    if (art->eg2Attack == SYN_TIME_NONE) {
        voice->peState = SYN_ENV_DECAY;
        voice->peCents = voice->pePitch;
        if (art->eg2Decay == SYN_TIME_NONE) {
            voice->peState = SYN_ENV_SUSTAIN;
            voice->peCents = art->eg2Sustain;
        }
    } else {
        frames = envelopeFrames(art->eg2Attack, art->eg2Vel2Attack, voice->keyVel);
        voice->peAttack = frames ? voice->pePitch / frames : voice->pePitch;
        voice->peState = SYN_ENV_ATTACK;
    }

    if (voice->peState < SYN_ENV_SUSTAIN) {
        frames = envelopeFrames(art->eg2Decay, art->eg2Key2Decay, voice->keyNum);
        voice->peDecay = negWrap(frames ? voice->pePitch / frames : voice->pePitch);
    }

    voice->peSustain = art->eg2Sustain;
    voice->peRelease = art->eg2Release;
}

static void pitchRunOut(SYNVOICE* voice)
{
    voice->peCents = 0;
    voice->pePitch = 0;
}

void __SYNRunPitchEnvelope(SYNVOICE* voice)
{
    s32 depth = voice->pePitch;

    if (depth == 0)
        return;

    switch (voice->peState) {
    case SYN_ENV_ATTACK:
        voice->peCents = addWrap(voice->peCents, voice->peAttack);
        if (depth > 0 ? voice->peCents >= depth : voice->peCents <= depth) {
            voice->peCents = depth;
            voice->peState = SYN_ENV_DECAY;
        }
        break;

    case SYN_ENV_DECAY:
        voice->peCents = addWrap(voice->peCents, voice->peDecay);
        if (depth > 0) {
            if (voice->peCents <= 0) {
                pitchRunOut(voice);
            } else if (voice->peCents <= voice->peSustain) {
                voice->peCents = voice->peSustain;
                voice->peState = SYN_ENV_SUSTAIN;
            }
        } else {
            if (voice->peCents >= 0) {
                pitchRunOut(voice);
            } else if (voice->peCents >= voice->peSustain) {
                voice->peCents = voice->peSustain;
                voice->peState = SYN_ENV_SUSTAIN;
            }
        }
        break;

    case SYN_ENV_RELEASE:
        voice->peCents = addWrap(voice->peCents, voice->peRelease);
        if (depth > 0 ? voice->peCents <= 0 : voice->peCents >= 0)
            pitchRunOut(voice);
        break;

    default:   /* sustain holds; finished does nothing */
        break;
    }
}
