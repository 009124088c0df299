// The BI2 reader: hdrglance run on the record at two offsets.
#include <getopt.h>

#define main hdrglance_main
#include "hdrglance.cpp"
#undef main

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::enterPrivateFolder();
    fuzz::writeInput("bi2.bin", data, size);
    for (const char* offset : {"0", "0x1ffc"}) {
        optind = 0;
        fuzz::runMain(hdrglance_main, {"hdrglance", "-i", "bi2.bin", offset});
    }
    return 0;
}
