// bankloom's DLS walk over a whole bank, the codec linked in; the two
// outputs go to /dev/null.
#include <cstdio>
#include <span>

#include "harness.h"
#include "nibblecraft/nibblecraft.h"
#include "walk.h"

// Runs the DLS conversion on each input in two modes, with the codec's functions passed in as a
// table. The outputs and the table are built on the first call and reused, so the files are opened
// once rather than per input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bankloom::Outputs out = [] {
        bankloom::Outputs o;
        o.wavetable = std::fopen("/dev/null", "wb");
        o.samples = std::fopen("/dev/null", "wb");
        o.wavetableName = "fuzz.wt";
        o.samplesName = "fuzz.pcm";
        return o;
    }();
    static const bankloom::Codec codec = [] {
        bankloom::Codec c;
        c.getBytesForAdpcmBuffer = getBytesForAdpcmBuffer;
        c.getBytesForAdpcmSamples = getBytesForAdpcmSamples;
        c.getBytesForPcmBuffer = getBytesForPcmBuffer;
        c.getBytesForAdpcmInfo = getBytesForAdpcmInfo;
        c.encode = encode;
        c.decode = decode;
        c.getLoopContext = getLoopContext;
        return c;
    }();
    for (bankloom::Mode mode : {bankloom::Mode::Default, bankloom::Mode::PcmAll}) {
        // A BankError is an accepted way to refuse a bad bank, and the next mode still runs. Other
        // exceptions escape to the fuzzer.
        try {
            bankloom::convertDls(std::span<const uint8_t>(data, size), "fuzz.dls", mode, codec, out);
        } catch (const bankloom::BankError&) {
        }
    }
    return 0;
}
