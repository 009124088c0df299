// toneshift's converter-script reader: the program run on the script (the
// libraries are loaded from beside the harness). Sound files a script names
// are whatever the folder holds: the seeds' own outputs at most.
#define main toneshift_main
#include "toneshift.cpp"
#undef main

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::enterPrivateFolder();
    fuzz::writeInput("in.txt", data, size);
    fuzz::runMain(toneshift_main, {"toneshift", "in.txt"});
    return 0;
}
