// imagewright's ELF executable reader and image writer, run as the program.
#include <getopt.h>

#define main imagewright_main
#include "imagewright.cpp"
#undef main

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::enterPrivateFolder();
    fuzz::writeInput("in.elf", data, size);
    optind = 0;
    fuzz::runMain(imagewright_main, {"imagewright", "-f", "in.elf", "-d", "out.mrv"});
    return 0;
}
