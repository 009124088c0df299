// Encodes every golden input with the library's default frame search and
// prints one line per case: kind, length, the FNV-1a hash of the ADPCM
// bytes and of the coefficient record, and whether both match the golden
// file. Used by compiler_matrix.sh to compare builds.
//   golden_dump GOLDEN_FILE
#include <cstdio>

#include "golden_signals.h"
#include "internal.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: golden_dump GOLDEN_FILE\n");
        return 2;
    }
    golden::File file = golden::load(argv[1]);
    if (file.cases.empty()) {
        std::fprintf(stderr, "golden_dump: no cases in %s\n", argv[1]);
        return 2;
    }
    int bad = 0;
    for (const golden::Case& c : file.cases) {
        std::vector<int16_t> pcm = golden::signal(c.kind, c.length);
        std::vector<uint8_t> adpcm(getBytesForAdpcmBuffer(c.length));
        WTADPCM info{};
        encode(pcm.data(), adpcm.data(), &info, c.length);
        bool same = golden::fnv1a64(adpcm.data(), adpcm.size()) == c.adpcmHash &&
                    info.pred_scale == c.predScale;
        for (int k = 0; k < 16; ++k)
            same = same && static_cast<int16_t>(info.a[k / 2][k % 2]) == c.coefs[k];
        bad += !same;
        std::printf("%-8s %6u adpcm %016llx coefs %016llx %s\n", c.kind.c_str(), c.length,
                    static_cast<unsigned long long>(golden::fnv1a64(adpcm.data(), adpcm.size())),
                    static_cast<unsigned long long>(golden::fnv1a64(info.a, sizeof info.a)),
                    same ? "ok" : "MISMATCH");
    }
    return bad ? 1 : 0;
}
