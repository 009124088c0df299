// Sound conversion and the sound player's tables: one sound of a toneshift
// script becomes an entry of the sound table (.spt), its data in the sample
// data file (.spd) and a "#define" line of the header (.h).
#ifndef TONESHIFT_CONVERT_H
#define TONESHIFT_CONVERT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kit/byteorder.h"
#include "nibblecraft/adpcm_record.h"
#include "nibblecraft/nibblecraft.h"
#include "tonecask/tonecask.h"

namespace toneshift {

enum OutputType : int32_t { kOutputAdpcm = 0, kOutput8Bit = 1, kOutput16Bit = 2 };
enum MixMode : int32_t { kMixCombine = 0, kMixLeft = 1, kMixRight = 2 };
constexpr int32_t kUnset = -1;

// The current block's settings; kUnset leaves the choice to the sound file
// or the default. Paths are kept in the script's form ('\\' separators).
struct SoundRecord {
    std::string path;
    std::string name;
    int32_t outputType = kUnset;
    int32_t sampleRate = kUnset;
    // 64 bits: a sound file's loop end (the frame after the loop) may be
    // any 32-bit value, and the last sample is one before it.
    int64_t loopStart = kUnset;
    int64_t loopEnd = kUnset;  // last sample of the loop; 0 = not looped
    int32_t mix = kUnset;
};

// The eight entries bound from tonecask and nibblecraft at start.
struct Library {
    int (*getSoundInfo)(const char*, SoundInfo*) = nullptr;
    int (*getSoundSamples)(const char*, SoundInfo*, void*) = nullptr;
    int (*getSoundAnnouncedSamples)(const char*, uint32_t*) = nullptr;
    int (*encode)(const int16_t*, uint8_t*, WTADPCM*, uint32_t) = nullptr;
    uint32_t (*getBytesForAdpcmBuffer)(uint32_t) = nullptr;
    uint32_t (*getBytesForAdpcmSamples)(uint32_t) = nullptr;
    uint32_t (*getNibbleAddress)(uint32_t) = nullptr;
    void (*getLoopContext)(const uint8_t*, WTADPCM*, uint32_t) = nullptr;
};

// One entry of the sound table as it lies in the file (layout in
// convert.cpp); kept in file form from the start, so the table is written
// as it stands.
struct SoundEntry {
    kit::Be32 type = 0u;
    kit::Be32 sampleRate = 0u;
    kit::Be32 loopAddr = 0u;
    kit::Be32 loopEndAddr = 0u;
    kit::Be32 endAddr = 0u;
    kit::Be32 currentAddr = 0u;
    kit::Be32 reserved = 0u;
};
static_assert(sizeof(SoundEntry) == 28 && kit::kIsFileRecord<SoundEntry>);

// An output file: every write and the close are checked.
struct OutFile {
    FILE* f = nullptr;
    bool failed = false;
    bool write(const void* data, size_t bytes);
    bool close();
};

constexpr size_t kMaxEntries = 65535;

struct Converter {
    const Library* lib = nullptr;
    int32_t defaultOutput = kOutputAdpcm;
    OutFile header, table, data;
    uint32_t dataBytes = 0;
    std::vector<SoundEntry> entries;
    std::vector<nibblecraft::AdpcmRecord> adpcm;
};

// The host's spelling of a script path ('\\' becomes '/').
std::string hostPath(const std::string& scriptPath);

// Converts and adds the current sound. Nonzero (tonecask's code) only when
// the sound file cannot be read at all; every other refusal prints its own
// warning and returns 0. A sound file that holds fewer samples than its
// header announces is converted as far as it goes, with a warning on
// standard error.
int convertSound(Converter& c, SoundRecord& sound);

// Writes the sound table (when open); then closes all three outputs.
// False when any write or close failed.
void writeSoundTable(Converter& c);
bool closeOutputs(Converter& c);

} // namespace toneshift

#endif
