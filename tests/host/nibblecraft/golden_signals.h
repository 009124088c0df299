// The golden inputs of the reference model (refmodel/nibble_ref.py,
// signal()), rebuilt with the same integer arithmetic, and the golden file
// reader shared by the tests and the compiler-matrix driver.
#ifndef NIBBLECRAFT_GOLDEN_SIGNALS_H
#define NIBBLECRAFT_GOLDEN_SIGNALS_H

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace golden {

// Builds n samples of the named kind. An unknown kind gives silence, since v stays 0. Changing any
// constant or shift here invalidates the hashes in the golden file.
inline std::vector<int16_t> signal(const std::string& kind, uint32_t n)
{
    std::vector<int16_t> out(n);
    uint32_t state = 0x12345678u;
    for (uint32_t i = 0; i < n; ++i) {
        int32_t v = 0;
        if (kind == "tone") {
            // The phase wraps at 65536, about every 44.7 samples. Each half wave is a parabola
            // that peaks at 8192 x 3 = 24576, and the second half is negated. Sample 1 has phase
            // 1467 and gives 1401 x 3 = 4203.
            uint32_t phase = (i * 1467u) & 0xFFFFu;
            int32_t half = static_cast<int32_t>(phase & 0x7FFFu);
            v = ((half * (32768 - half)) >> 15) * 3;
            if (phase & 0x8000u)
                v = -v;
        } else if (kind == "noise") {
            // A xorshift generator, which needs a non-zero state. The upper 16 bits, read as
            // signed and shifted by 2, give -8192 to 8191.
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            v = static_cast<int16_t>(state >> 16) >> 2;
        } else if (kind == "impulse") {
            v = i % 4096 == 7 ? 20000 : 0;
        } else if (kind == "square") {
            // Twenty samples high, then twenty low.
            v = (i / 20) % 2 == 0 ? 32767 : -32768;
        }
        out[i] = static_cast<int16_t>(v);
    }
    return out;
}

// 64-bit FNV-1a: XOR first, then multiply modulo 2^64. Empty input returns the start value.
inline uint64_t fnv1a64(const void* data, size_t n)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

// One line of the golden file: the input's kind and length, then the results expected for it.
struct Case {
    std::string kind;
    uint32_t length = 0;
    unsigned predScale = 0;
    int coefs[16] = {};
    uint64_t adpcmHash = 0;
    uint64_t decodeHash = 0;
    uint32_t loopStart = 0;
    unsigned loopPredScale = 0;
    int loopYn1 = 0, loopYn2 = 0;
    std::string firstFrame;
};

struct File {
    std::vector<Case> cases;
    std::string tieScalar, tieVector, extreme;
};

// A file that cannot be opened gives an empty File without an error, so callers must check the
// case count.
inline File load(const std::string& path)
{
    File f;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream s(line);
        std::string first;
        s >> first;
        if (first == "tie") {
            // `w` swallows the label in front of each value.
            std::string w;
            s >> w >> f.tieScalar >> w >> f.tieVector;
        } else if (first == "extreme") {
            s >> f.extreme;
        } else {
            Case c;
            c.kind = first;
            std::string loop;
            // The number base sticks to the stream, so it has to be switched back to decimal
            // before the coefficients.
            s >> c.length >> std::hex >> c.predScale >> std::dec;
            for (int& v : c.coefs)
                s >> v;
            s >> std::hex >> c.adpcmHash >> c.decodeHash >> std::dec >> loop >> c.firstFrame;
            unsigned ls = 0, lps = 0;
            int y1 = 0, y2 = 0;
            // The loop field is start:predscale:yn1:yn2, with the second part in hexadecimal.
            // Parts that do not parse stay 0.
            std::sscanf(loop.c_str(), "%u:%x:%d:%d", &ls, &lps, &y1, &y2);
            c.loopStart = ls;
            c.loopPredScale = lps;
            c.loopYn1 = y1;
            c.loopYn2 = y2;
            f.cases.push_back(c);
        }
    }
    return f;
}

// Two lowercase digits per byte, high nibble first, as the golden file writes frames.
inline std::string hex(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

} // namespace golden

#endif
