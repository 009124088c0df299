// The banner makers' texture palette reader, run as the program with a
// fixed text.
#define BANNER_VERSION 1
#define main plaquesmith_main
#include "plaquesmith.cpp"
#undef main

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::enterPrivateFolder();
    fuzz::writeInput("in.tpl", data, size);
    static const char text[] = "title\nmaker\nlong title\nlong maker\ncomment\nmore\n";
    fuzz::writeInput("text.txt", reinterpret_cast<const uint8_t*>(text), sizeof text - 1);
    fuzz::runMain(plaquesmith_main, {"plaquesmith", "in.tpl", "text.txt"});
    return 0;
}
