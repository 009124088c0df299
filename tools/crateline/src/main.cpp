// crateline: packs the host files of a disc layout list into one packed
// disc data file, or (-u) unpacks such a file into a folder tree named from
// the disc's file-system table together with a new layout list.
#include "crateline.h"

#include <cstdlib>
#include <cstring>

namespace {

const char* Prog() { return gState.programName.c_str(); }

std::string CheckedName(const char* value)
{
    if (std::strlen(value) >= kNameBufSize)
        Fail("%s: Name is longer than %zu characters: %s\n", Prog(), kNameBufSize - 1, value);
    return value;
}

void ParseArguments(int argc, char** argv)
{
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        // Letters that take a value take the next whole arguments in turn,
        // so "-de a b" gives the dlf a and the folder b.
        int next = i + 1;
        for (const char* p = argv[i] + 1; *p; ++p) {
            switch (*p) {
            case 'u': gState.unpack = true; break;
            case 'v': gState.verbose = true; break;
            case 'd':
            case 'e': {
                if (next >= argc) {
                    fprintf(stderr, "%s: Option -%c needs an argument\n", Prog(), *p);
                    Usage();
                    exit(1);
                }
                std::string value = CheckedName(argv[next++]);
                if (*p == 'd') { gState.haveDlf = true; gState.dlfName = value; }
                else { gState.haveExtractDir = true; gState.extractDir = value; }
                break;
            }
            case 'h': Usage(); exit(0);
            case 'V': fprintf(stderr, "dlf/dvdroot packager ver.%s\n", "1.01"); exit(0);
            default: break;
            }
        }
        i = next - 1;
    }
    if (i < argc) {
        if (i != argc - 1) {
            Usage();
            exit(1);
        }
        gState.dpfName = CheckedName(argv[i]);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const char* slash = std::strrchr(argv[0], '/');
    gState.programName = slash ? slash + 1 : argv[0];
    ParseArguments(argc, argv);

    if (!gState.unpack && !gState.haveDlf) {
        fprintf(stderr, "%s: You need to specify dlf file name when packing\n", Prog());
        Usage();
        return 1;
    }
    if (gState.dpfName.empty()) {
        if (gState.unpack) {
            fprintf(stderr, "%s: You need to specify dpf file name when unpacking\n", Prog());
            Usage();
            return 1;
        }
        gState.dpfName = CheckedName((StripExtension(gState.dlfName) + ".dpf").c_str());
    }
    Verbose("dlf : %s\n", gState.dlfName.c_str());
    Verbose("out : %s\n", gState.dpfName.c_str());

    if (!gState.unpack) {
        PackDpf(gState.dlfName.c_str(), gState.dpfName.c_str());
        return 0;
    }
    std::string base = StripExtension(gState.dpfName);
    std::string extractDir = gState.haveExtractDir ? gState.extractDir : base;
    if (gState.haveDlf) {
        printf("%s: Warning: You cannot specify dlf file name when unpacking\n", Prog());
        printf("%s: Warning: Ignored\n", Prog());
        fflush(stdout);
    }
    std::string newDlf = CheckedName((extractDir + "/" + PathTail(base) + ".dlf").c_str());
    UnpackDpf(gState.dpfName.c_str(), extractDir.c_str(), newDlf.c_str());
    return 0;
}
