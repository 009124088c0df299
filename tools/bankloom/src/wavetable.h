// Wavetable file (.wt) of the console's synthesizer, and its tables as the
// converter fills them.
//
// Layout, all fields big-endian, no magic, no padding between tables:
//   0      header: six u32 offsets (percussive, melodic, region, art,
//          sample, adpcm), always 24 and 32792 and 65560 for the first three
//   24     128 WTINST (percussive), 256 bytes each: 128 u16 region indices
//          by key, 0xFFFF where no region plays the key
//   32792  128 WTINST (melodic)
//   65560  WTREGION x R (24 bytes), then WTART x A (80), WTSAMPLE x S (16),
//          WTADPCM x D (46) up to the end of the file.
// Counts are not stored: they follow from the offsets and the file length.
// Records are kept big-endian in the tables as they are filled, so the
// tables are written as they stand. Each table has one slot more than the
// 65535 records it may hold: the record being built always has a slot.
#ifndef BANKLOOM_WAVETABLE_H
#define BANKLOOM_WAVETABLE_H

#include <cstdint>
#include <cstdio>
#include <vector>

#include "articulation.h"

namespace bankloom {

constexpr uint32_t kHeaderBytes = 24;
constexpr uint32_t kPrograms = 128;
constexpr uint32_t kKeys = 128;
constexpr uint32_t kInstTableBytes = kPrograms * kKeys * 2;
constexpr uint32_t kRegionBytes = 24;
constexpr uint32_t kSampleBytes = 16;
constexpr uint32_t kAdpcmBytes = 46;
constexpr uint32_t kMaxRecords = 65535;
constexpr uint16_t kNoRegion = 0xFFFF;

enum SampleFormat : uint16_t { kFormatAdpcm = 0, kFormatPcm16 = 1, kFormatPcm8 = 2 };

// Field offsets inside a WTREGION.
namespace region {
constexpr uint32_t unityNote = 0, keyGroup = 1, fineTune = 2, attn = 4, loopStart = 8, loopLength = 12,
                   articulationIndex = 16, sampleIndex = 20;
}
// Field offsets inside a WTSAMPLE (two zero bytes of padding at 14).
namespace sample {
constexpr uint32_t format = 0, sampleRate = 2, offset = 4, length = 8, adpcmIndex = 12;
}

struct WavetableTables {
    WavetableTables();
    std::vector<uint8_t> percussive, melodic;
    std::vector<uint8_t> regions, arts, samples, adpcm;
    uint32_t regionCount = 0, artCount = 0, sampleCount = 0, adpcmCount = 0;

    uint8_t* region(uint32_t i) { return &regions[size_t(i) * kRegionBytes]; }
    uint8_t* art(uint32_t i) { return &arts[size_t(i) * kArtBytes]; }
    uint8_t* sample(uint32_t i) { return &samples[size_t(i) * kSampleBytes]; }
    uint8_t* adpcmRecord(uint32_t i) { return &adpcm[size_t(i) * kAdpcmBytes]; }
    // Points the key at the region unless an earlier region has it.
    void claimKey(bool percussive, uint32_t program, uint32_t key, uint16_t regionIndex);
};

// The six header offsets for the tables' counts.
void wavetableHeader(const WavetableTables& t, uint32_t offsets[6]);

// Writes the file: a placeholder header, the tables, then the real header
// over the placeholder. False when a write or the seek fails.
bool writeWavetable(std::FILE* f, const WavetableTables& t);

} // namespace bankloom

#endif
