// tonecask's WAV and AIFF readers: the record, the frames the header
// announces, then the samples into a buffer of exactly the length the
// record gives.
#include <vector>

#include "harness.h"
#include "tonecask/tonecask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::enterPrivateFolder();
    fuzz::writeInput("in.snd", data, size);
    SoundInfo info{};
    if (getSoundInfo("in.snd", &info) != 0 || info.bufferLength < 0 || info.bufferLength > (1 << 24))
        return 0;
    uint32_t announced = 0;
    getSoundAnnouncedSamples("in.snd", &announced);
    std::vector<uint8_t> samples(size_t(info.bufferLength));
    getSoundSamples("in.snd", &info, samples.empty() ? nullptr : samples.data());
    return 0;
}
