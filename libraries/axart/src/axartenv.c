/* Envelope steps: the current value moves by delta each frame until it
 * reaches the target, never past it. Pitch and volume envelopes share the
 * record layout (delta, target, current value). */
#include <marvesk/axart/AXART.h>

static void Step(s32 delta, s32 target, s32* value)
{
    s32 v = *value;

    if (v == target)
        return;

    v += delta;
    if (delta > 0) {
        if (v > target)
            v = target;
    } else if (delta < 0) {
        if (v < target)
            v = target;
    }
    *value = v;
}

void AXARTPitchEnv(ArtPitchEnv* articulator)
{
    Step(articulator->delta, articulator->target, &articulator->cents);
}

void AXARTVolumeEnv(ArtVolumeEnv* articulator)
{
    Step(articulator->delta, articulator->target, &articulator->attenuation);
}
