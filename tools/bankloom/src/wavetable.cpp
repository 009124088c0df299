// Wavetable tables and the .wt writer (layout in wavetable.h).
#include "wavetable.h"

#include "kit/bigendian.h"

namespace bankloom {

WavetableTables::WavetableTables()
    : percussive(kInstTableBytes, 0xFF), melodic(kInstTableBytes, 0xFF),
      regions(size_t(kMaxRecords + 1) * kRegionBytes), arts(size_t(kMaxRecords + 1) * kArtBytes),
      samples(size_t(kMaxRecords + 1) * kSampleBytes), adpcm(size_t(kMaxRecords + 1) * kAdpcmBytes)
{
}

void WavetableTables::claimKey(bool isPercussive, uint32_t program, uint32_t key, uint16_t regionIndex)
{
    uint8_t* entry = &(isPercussive ? percussive : melodic)[(size_t(program) * kKeys + key) * 2];
    if (kit::loadBe16(entry) == kNoRegion)
        kit::storeBe16(entry, regionIndex);
}

void wavetableHeader(const WavetableTables& t, uint32_t offsets[6])
{
    offsets[0] = kHeaderBytes;
    offsets[1] = offsets[0] + kInstTableBytes;
    offsets[2] = offsets[1] + kInstTableBytes;
    offsets[3] = offsets[2] + kRegionBytes * t.regionCount;
    offsets[4] = offsets[3] + kArtBytes * t.artCount;
    offsets[5] = offsets[4] + kSampleBytes * t.sampleCount;
}

bool writeWavetable(std::FILE* f, const WavetableTables& t)
{
    auto put = [f](const uint8_t* data, size_t n) { return n == 0 || std::fwrite(data, 1, n, f) == n; };
    uint8_t header[kHeaderBytes] = {};
    bool ok = put(header, kHeaderBytes)
        && put(t.percussive.data(), kInstTableBytes) && put(t.melodic.data(), kInstTableBytes)
        && put(t.regions.data(), size_t(t.regionCount) * kRegionBytes)
        && put(t.arts.data(), size_t(t.artCount) * kArtBytes)
        && put(t.samples.data(), size_t(t.sampleCount) * kSampleBytes)
        && put(t.adpcm.data(), size_t(t.adpcmCount) * kAdpcmBytes);
    if (!ok || std::fseek(f, 0, SEEK_SET) != 0)
        return false;
    uint32_t offsets[6];
    wavetableHeader(t, offsets);
    for (int i = 0; i < 6; ++i)
        kit::storeBe32(header + 4 * i, offsets[i]);
    return put(header, kHeaderBytes);
}

} // namespace bankloom
