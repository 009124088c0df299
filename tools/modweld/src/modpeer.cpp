// modpeer: prints the header of each relocatable module file named on the
// command line. Only the first 76 bytes of a file are read, and nothing in
// them is checked: any file that long is dumped.
#include <cstdio>
#include <string>

#include "rel.hpp"

using namespace objtool;

int main(int argc, char** argv)
{
    if (argc < 2) {
        PrintBanner("Relocatable Module Dump Utility");
        std::fprintf(stderr, "usage: modpeer file ...\n");
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        std::string path = argv[i];
        ConvertPath(path);
        FilePtr stream(PathOpen(path, "rb"));
        if (!stream) {
            std::fflush(stdout);
            return 1;
        }
        uint8_t header[kModuleHeaderSize];
        if (std::fread(header, sizeof header, 1, stream.get()) != 1) {
            std::fflush(stdout);
            std::fprintf(stderr, "error: cannot read file %s\n", path.c_str());
            return 1;
        }
        std::printf("%s\n", path.c_str());
        DumpModuleHeader(header);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "error: cannot write the dump\n");
        return 1;
    }
    return 0;
}
