// The DLS bank walk: one pass over the bank's RIFF chunks that fills the
// wavetable tables and writes the sample file as the waves come.
#ifndef BANKLOOM_WALK_H
#define BANKLOOM_WALK_H

#include <cstdint>
#include <cstdio>
#include <span>
#include <stdexcept>
#include <string>

#include "nibblecraft/nibblecraft.h"

namespace bankloom {

// The codec entries bankloom binds, in the order it fetches them.
struct Codec {
    uint32_t (*getBytesForAdpcmBuffer)(uint32_t) = nullptr;
    uint32_t (*getBytesForAdpcmSamples)(uint32_t) = nullptr;
    uint32_t (*getBytesForPcmBuffer)(uint32_t) = nullptr;
    uint32_t (*getBytesForAdpcmInfo)(void) = nullptr;
    int (*encode)(const int16_t*, uint8_t*, WTADPCM*, uint32_t) = nullptr;
    int (*decode)(const uint8_t*, int16_t*, const WTADPCM*, uint32_t) = nullptr;
    void (*getLoopContext)(const uint8_t*, WTADPCM*, uint32_t) = nullptr;
};

// 0 (-d): DSP-ADPCM unless the wave-sample options ask for no compression;
// 1 (-a): every wave DSP-ADPCM; 2 (-p): every wave PCM.
enum class Mode { Default = 0, AdpcmAll = 1, PcmAll = 2 };

// A bank the walk cannot convert (truncated or malformed chunk, beyond the
// tables' limits) or an output that cannot be written. The text is the
// whole message line.
struct BankError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Outputs {
    std::FILE* wavetable = nullptr;
    std::string wavetableName;
    std::FILE* samples = nullptr;
    std::string samplesName;
};

// printf to standard output, where every message of the tool goes.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Walks the whole bank, writes the sample file and then the wavetable file.
// Throws BankError; prints the walk's progress on standard output.
void convertDls(std::span<const uint8_t> bank, const std::string& bankName, Mode mode, const Codec& codec,
                const Outputs& out);

} // namespace bankloom

#endif
