/* Shared between the sound list and the per-frame service. */
#ifndef AXART_PRIVATE_H
#define AXART_PRIVATE_H

#include <marvesk/axart/AXART.h>

/* What one walk of a chain adds up to. */
typedef struct ArtSums {
    f32 ratio;
    s32 cents;
    s32 attenuation;
    s32 auxA;
    s32 auxB;
    u8  pan;
    u8  span;
    u8  src;
    u16 itdL;
    u16 itdR;
} ArtSums;

/* Walks the sound's chain into sums, ratio already scaled by the pitch.
 * step: envelopes and LFOs advance one frame and an unknown type stops a
 * checking build; otherwise present values are taken and unknown types
 * skipped (the start of a sound). */
void __AXARTWalk(ArtSound* sound, BOOL step, ArtSums* sums);

#endif
