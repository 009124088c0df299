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
// The tables hold the records as they lie in the file (big-endian fields),
// so they are written as they stand. A table may reach one slot more than
// the 65535 records it may hold: the record being built always has a slot.
#ifndef BANKLOOM_WAVETABLE_H
#define BANKLOOM_WAVETABLE_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "articulation.h"
#include "kit/byteorder.h"
#include "nibblecraft/adpcm_record.h"

namespace bankloom {

constexpr uint32_t kPrograms = 128;
constexpr uint32_t kKeys = 128;
constexpr uint32_t kMaxRecords = 65535;
constexpr uint16_t kNoRegion = 0xFFFF;

enum SampleFormat : uint16_t { kFormatAdpcm = 0, kFormatPcm16 = 1, kFormatPcm8 = 2 };

// The records as they lie in the file.
struct WavetableHeader {
    kit::Be32 percussiveOffset, melodicOffset, regionOffset, articulationOffset, sampleOffset, adpcmOffset;
};
static_assert(sizeof(WavetableHeader) == 24 && kit::kIsFileRecord<WavetableHeader>);

// WTINST: the region index of each key.
struct InstrumentRecord {
    kit::Be16 region[kKeys];
};
static_assert(sizeof(InstrumentRecord) == 256 && kit::kIsFileRecord<InstrumentRecord>);

struct RegionRecord {  // WTREGION
    uint8_t unityNote;
    uint8_t keyGroup;
    kit::Be16 fineTune;
    kit::Be32 attn;
    kit::Be32 loopStart;
    kit::Be32 loopLength;
    kit::Be32 articulationIndex;
    kit::Be32 sampleIndex;
};
static_assert(sizeof(RegionRecord) == 24 && kit::kIsFileRecord<RegionRecord>);

struct SampleRecord {  // WTSAMPLE
    kit::Be16 format;  // SampleFormat
    kit::Be16 sampleRate;
    kit::Be32 offset;
    kit::Be32 length;
    kit::Be16 adpcmIndex;
    uint8_t padding[2];
};
static_assert(sizeof(SampleRecord) == 16 && kit::kIsFileRecord<SampleRecord>);

static_assert(sizeof(nibblecraft::AdpcmRecord) == 46);  // WTADPCM

// A table of records that grows to the highest record reached, zero-filled
// as a table of kMaxRecords + 1 records made at the start would read: a
// small bank does not pay for 65,536 records of each table. A reference to a
// record stays valid until a record past the table's size is reached.
template <typename Record> class RecordTable {
public:
    Record& operator[](uint32_t i)
    {
        if (i >= records_.size())
            records_.resize(std::max(size_t(i) + 1, 2 * records_.size()));
        return records_[i];
    }
    // The records reached so far, of which the first `count` are written.
    const std::vector<Record>& reached() const { return records_; }

private:
    std::vector<Record> records_;
};

struct WavetableTables {
    WavetableTables();
    std::vector<InstrumentRecord> percussive, melodic;
    RecordTable<RegionRecord> regions;
    RecordTable<ArticulationRecord> arts;
    RecordTable<SampleRecord> samples;
    RecordTable<nibblecraft::AdpcmRecord> adpcm;
    uint32_t regionCount = 0, artCount = 0, sampleCount = 0, adpcmCount = 0;

    // Points the key at the region unless an earlier region has it.
    void claimKey(bool percussive, uint32_t program, uint32_t key, uint16_t regionIndex);
};

// The header for the tables' counts.
WavetableHeader wavetableHeader(const WavetableTables& t);

// Writes the file: a placeholder header, the tables, then the real header
// over the placeholder. False when a write or the seek fails.
bool writeWavetable(std::FILE* f, const WavetableTables& t);

} // namespace bankloom

#endif
