// streamcut's WAV reader: the program encoding a WAV file to a track,
// reading the track back and decoding it again.
#define main streamcut_main
#include "streamcut.cpp"
#undef main

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::enterPrivateFolder();
    fuzz::writeInput("in.wav", data, size);
    fuzz::runMain(streamcut_main, {"streamcut", "in.wav", "out.trk", "out.wav"});
    return 0;
}
