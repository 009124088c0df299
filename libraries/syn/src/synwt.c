/* Wavetable lookup: ties a voice to the region, articulation, sample and
 * ADPCM records of the key it plays. The bank is trusted: its indices are
 * used as they stand, and the ADPCM record is taken for every sample (a
 * non-ADPCM sample carries index 0, so it gets entry 0). */
#include <marvesk/syn/syn.h>

int __SYNGetWavetableData(SYNVOICE* voice)
{
    SYNSYNTH* synth = voice->synth;
    WTINST*   inst = synth->inst[voice->midiChannel];
    u32       index = inst->keyRegion[voice->keyNum];
    WTREGION* region;
    WTSAMPLE* sample;

    if (index == WT_NO_REGION)
        return 0;

    region = &synth->region[index];
    sample = &synth->sample[region->sampleIndex];
    voice->region = region;
    voice->art = &synth->art[region->articulationIndex];
    voice->sample = sample;
    voice->adpcm = &synth->adpcm[sample->adpcmIndex];
    return 1;
}
