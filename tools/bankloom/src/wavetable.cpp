// Wavetable tables and the .wt writer (layout in wavetable.h).
#include "wavetable.h"

namespace bankloom {

// Both key tables get all 128 programs here because claimKey indexes them without growing them,
// unlike the record tables.
WavetableTables::WavetableTables()
    : percussive(kPrograms), melodic(kPrograms)
{
    // Zero is a valid region index, so a key left at zero would play the first region.
    for (auto* table : {&percussive, &melodic})
        for (InstrumentRecord& program : *table)
            for (kit::Be16& key : program.region)
                key = kNoRegion;
}

// Neither index is checked here: the caller must pass a program and a key below 128.
void WavetableTables::claimKey(bool isPercussive, uint32_t program, uint32_t key, uint16_t regionIndex)
{
    kit::Be16& entry = (isPercussive ? percussive : melodic)[program].region[key];
    if (entry == kNoRegion)
        entry = regionIndex;
}

// Each offset is the previous one plus that table's size, so the order must match writeWavetable.
// With 2 regions and 1 articulation, articulations start at 65560 + 48 = 65608 and samples at
// 65608 + 80 = 65688.
WavetableHeader wavetableHeader(const WavetableTables& t)
{
    WavetableHeader h;
    h.percussiveOffset = sizeof(WavetableHeader);
    h.melodicOffset = h.percussiveOffset + kPrograms * sizeof(InstrumentRecord);
    h.regionOffset = h.melodicOffset + kPrograms * sizeof(InstrumentRecord);
    h.articulationOffset = h.regionOffset + sizeof(RegionRecord) * t.regionCount;
    h.sampleOffset = h.articulationOffset + sizeof(ArticulationRecord) * t.artCount;
    h.adpcmOffset = h.sampleOffset + sizeof(SampleRecord) * t.sampleCount;
    return h;
}

namespace {
template <typename Record> bool put(std::FILE* f, const std::vector<Record>& table, uint32_t count)
{
    const size_t n = size_t(count) * sizeof(Record);
    return n == 0 || std::fwrite(table.data(), 1, n, f) == n;
}

// The first `count` records; a record counted but never reached (a wave
// whose DSP-ADPCM buffer could not be allocated) is zeros.
template <typename Record> bool put(std::FILE* f, const RecordTable<Record>& table, uint32_t count)
{
    // The table may also hold more than count, since it grows by doubling: three records reached
    // one by one leave four slots, and the fourth is not written.
    const uint32_t held = uint32_t(std::min<size_t>(count, table.reached().size()));
    if (!put(f, table.reached(), held))
        return false;
    const Record zero{};
    for (uint32_t i = held; i < count; ++i)
        if (std::fwrite(&zero, 1, sizeof zero, f) != sizeof zero)
            return false;
    return true;
}
}

bool writeWavetable(std::FILE* f, const WavetableTables& t)
{
    const WavetableHeader placeholder{};
    // The first failed write stops the chain, so no later table lands at a wrong offset.
    bool ok = std::fwrite(&placeholder, 1, sizeof placeholder, f) == sizeof placeholder
        && put(f, t.percussive, kPrograms) && put(f, t.melodic, kPrograms)
        && put(f, t.regions, t.regionCount)
        && put(f, t.arts, t.artCount)
        && put(f, t.samples, t.sampleCount)
        && put(f, t.adpcm, t.adpcmCount);
    // The header offsets count from the file's start, so the stream must be seekable and initially
    // at position 0.
    if (!ok || std::fseek(f, 0, SEEK_SET) != 0)
        return false;
    const WavetableHeader header = wavetableHeader(t);
    return std::fwrite(&header, 1, sizeof header, f) == sizeof header;
}

} // namespace bankloom
