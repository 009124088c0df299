// QUADNIB's .dsp reader: the program decoding a .dsp file to a WAV file
// and its text dump (the libraries are loaded from beside the harness).
#define main quadnib_main
#include "quadnib.cpp"
#undef main

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::enterPrivateFolder();
    fuzz::writeInput("in.dsp", data, size);
    fuzz::runMain(quadnib_main, {"QUADNIB", "-d", "in.dsp", "out.wav", "-cdump.txt"});
    return 0;
}
