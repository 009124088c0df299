// DLS level-1 articulation ("art1") -> one 80-byte WTART record.
//
// The chunk's connection blocks are routed to twenty working values in DLS
// connection units (16.16 time cents, pitch cents, tenths of a percent,
// attenuation), reset to fixed defaults for every chunk. Seven of them are
// converted into the units of the synthesizer's envelopes and LFO when the
// record is stored; the other thirteen are stored as they are. Blocks that
// match no route (initial attenuation or tuning, EG1 as a source, the pitch
// wheel, controllers) are ignored; a later block on the same route wins.
#ifndef BANKLOOM_ARTICULATION_H
#define BANKLOOM_ARTICULATION_H

#include <cstdint>

#include "kit/byteorder.h"

namespace bankloom {

// The twenty values in the order of the WTART fields.
struct ArticulationState {
    int32_t lfoFreq, lfoDelay, lfoAtten, lfoPitch, lfoMod2Atten, lfoMod2Pitch;
    int32_t eg1Attack, eg1Decay, eg1Sustain, eg1Release, eg1Vel2Attack, eg1Key2Decay;
    int32_t eg2Attack, eg2Decay, eg2Sustain, eg2Release, eg2Vel2Attack, eg2Key2Decay;
    int32_t eg2Pitch, pan;
};

// WTART as it lies in the file: the twenty values, big-endian, in the same
// order, seven of them converted.
struct ArticulationRecord {
    kit::Be32 lfoFreq, lfoDelay, lfoAtten, lfoPitch, lfoMod2Atten, lfoMod2Pitch;
    kit::Be32 eg1Attack, eg1Decay, eg1Sustain, eg1Release, eg1Vel2Attack, eg1Key2Decay;
    kit::Be32 eg2Attack, eg2Decay, eg2Sustain, eg2Release, eg2Vel2Attack, eg2Key2Decay;
    kit::Be32 eg2Pitch, pan;
};
static_assert(sizeof(ArticulationRecord) == 80 && kit::kIsFileRecord<ArticulationRecord>);

void resetArticulation(ArticulationState& s);
void setConnection(ArticulationState& s, uint16_t source, uint16_t control, uint16_t destination, int32_t scale);
// The record of the values, converted.
ArticulationRecord articulationRecord(const ArticulationState& s);

// The conversions of articulationRecord. Results that fall outside the
// 32-bit range saturate (timecentsToMs at 0xFFFFFFFF ms).
uint32_t timecentsToMs(int32_t t);
int32_t sustainToAttenuation(int32_t s);
int32_t eg1ReleaseRate(int32_t t);
int32_t eg2PitchSustain(int32_t s, int32_t p);
int32_t eg2ReleaseRate(int32_t t, int32_t p);
int32_t lfoFrequencyStep(int32_t f);
int32_t lfoDelayValue(int32_t t);
int32_t panValue(int32_t p);

} // namespace bankloom

#endif
