// streamcut's track reader: any bytes decoded as a track.
#define main streamcut_main
#include "streamcut.cpp"
#undef main

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::enterPrivateFolder();
    fuzz::writeInput("in.trk", data, size);
    FILE* in = std::fopen("in.trk", "rb");
    FILE* out = std::fopen("out.wav", "wb");
    // Called directly rather than through runTarget, so no descriptor check follows and both files
    // are closed here.
    if (in && out)
        streamcut::decodeTrack(in, out, 48000);
    // Tested separately because one open can succeed while the other fails; descriptors left open
    // would add up across inputs.
    if (in)
        std::fclose(in);
    if (out)
        std::fclose(out);
    return 0;
}
