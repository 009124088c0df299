// The banner makers' text reader: six blocks of text lines (the second
// version's layout) filled from any bytes.
#define BANNER_VERSION 2
#define main plaquesmith_main
#include "plaquesmith.cpp"
#undef main

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::enterPrivateFolder();
    fuzz::writeInput("in.txt", data, size);
    FILE* text = PathOpen(const_cast<char*>("in.txt"), "r");
    if (!text)
        return 0;
    std::vector<uint8_t> banner(kBannerSize, 0);
    for (int block = 0; block < kTextBlocks; ++block)
        FillTextBlock(&banner[kTextOffset + size_t(block) * kTextBlockSize], text);
    std::fclose(text);
    return 0;
}
