// Sound conversion and the three files of the console's sound player.
//
// Sample data (.spd): the sounds' data one after the other, no header.
//   DSP-ADPCM data starts at a multiple of 8 bytes, 16-bit PCM at an even
//   byte (zero bytes fill the gaps); 16-bit samples are big-endian, 8-bit
//   samples signed bytes.
// Sound table (.spt): u32 entry count, then per entry seven u32 (type,
//   sample rate, loop address, loop end address, end address, current
//   address, 0), then one 46-byte WTADPCM (23 u16) per DSP-ADPCM entry in
//   entry order. Everything big-endian.
//   Types: 0 ADPCM, 1 ADPCM looped, 2 16-bit, 3 16-bit looped, 4 8-bit,
//   5 8-bit looped. Addresses count from the start of the sample data:
//   nibbles for ADPCM (frame headers included), 16-bit words, bytes.
// Header (.h): "#define <name>\t\t<index>" per entry, with the script's
//   COMMENT lines in script order.
//
// Sources: 8- or 16-bit, mono or stereo (stereo mixed down). Samples are not
// resampled: the table carries the script's rate or the file's. A loop that
// does not lie inside the sound is reported and not used.
#include "convert.h"

#include <bit>
#include <cassert>
#include <cstring>
#include <memory>
#include <new>

#include "kit/swap.h"

namespace toneshift {

static_assert(std::endian::native == std::endian::little, "16-bit samples are swapped from host order to big-endian");

namespace {

constexpr char kBell = 7;

struct Samples {
    std::unique_ptr<int16_t[]> buffer;  // 8-bit samples are read through bytes()
    int8_t* bytes() const { return reinterpret_cast<int8_t*>(buffer.get()); }
};

// A zero-initialised buffer of `bytes` bytes (rounded up to whole 16-bit
// words), or none when it cannot be had.
std::unique_ptr<int16_t[]> allocate(size_t bytes)
{
    try {
        return std::make_unique<int16_t[]>(bytes / 2 + 1);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Reads the file's samples and makes them mono; no buffer when the file has
// no samples, a buffer cannot be had or the read does not match the probe.
Samples loadSamples(const Converter& c, const SoundRecord& sound, SoundInfo& info)
{
    Samples out;
    if (info.bufferLength <= 0)
        return out;
    const SoundInfo probed = info;
    std::unique_ptr<int16_t[]> raw = allocate(size_t(info.bufferLength));
    if (!raw)
        return out;
    if (c.lib->getSoundSamples(hostPath(sound.path).c_str(), &info, raw.get()) != 0 ||
        info.bufferLength != probed.bufferLength || info.channels != probed.channels ||
        info.bitsPerSample != probed.bitsPerSample || info.samples != probed.samples)
        return out;
    if (info.channels == 1) {
        out.buffer = std::move(raw);
        return out;
    }
    const size_t frames = size_t(info.samples);
    const size_t width = info.bitsPerSample / 8;
    std::unique_ptr<int16_t[]> mono = allocate(frames * width);
    if (!mono)
        return out;
    if (width == 1) {
        const int8_t* in = reinterpret_cast<const int8_t*>(raw.get());
        int8_t* m = reinterpret_cast<int8_t*>(mono.get());
        for (size_t i = 0; i < frames; ++i) {
            const int l = in[2 * i], r = in[2 * i + 1];
            m[i] = int8_t(sound.mix == kMixLeft ? l : sound.mix == kMixRight ? r : (l + r) >> 1);
        }
    } else {
        const int16_t* in = raw.get();
        int16_t* m = mono.get();
        for (size_t i = 0; i < frames; ++i) {
            const int l = in[2 * i], r = in[2 * i + 1];
            m[i] = int16_t(sound.mix == kMixLeft ? l : sound.mix == kMixRight ? r : (l >> 1) + (r >> 1));
        }
    }
    out.buffer = std::move(mono);
    return out;
}

struct Placement {
    int32_t output;
    bool looped;
    uint32_t samples, sampleRate, loopStart, loopEnd;
};

void addSound(Converter& c, const Placement& p, uint32_t bytes, uint8_t* data, const WTADPCM* record,
              const std::string& name)
{
    static const uint8_t zeros[8] = {};
    if (p.output == kOutputAdpcm) {
        if (uint32_t gap = (8 - c.dataBytes % 8) % 8) {
            c.data.write(zeros, gap);
            c.dataBytes += gap;
        }
    } else if (p.output == kOutput16Bit && c.dataBytes % 2) {
        c.data.write(zeros, 1);
        c.dataBytes += 1;
    }
    const uint32_t off = c.dataBytes;
    assert(p.output != kOutputAdpcm || off % 8 == 0);
    assert(p.output != kOutput16Bit || off % 2 == 0);
    assert(p.samples > 0 && (!p.looped || (p.loopStart <= p.loopEnd && p.loopEnd < p.samples)));
    auto address = [&](uint32_t sample) -> uint32_t {
        switch (p.output) {
        case kOutputAdpcm:
            return c.lib->getNibbleAddress(sample) + 2 * off;
        case kOutput16Bit:
            return sample + off / 2;
        default:
            return sample + off;
        }
    };
    SoundEntry e;
    const uint32_t baseType = p.output == kOutputAdpcm ? 0 : p.output == kOutput16Bit ? 2 : 4;
    e.type = baseType + (p.looped ? 1 : 0);
    e.sampleRate = p.sampleRate;
    if (p.looped) {
        e.loopAddr = address(p.loopStart);
        e.loopEndAddr = address(p.loopEnd);
    }
    e.endAddr = address(p.samples - 1);
    e.currentAddr = address(0);

    if (p.output == kOutput16Bit)
        swapArray16(reinterpret_cast<int16_t*>(data), p.samples);
    c.data.write(data, bytes);
    c.dataBytes += bytes;
    if (p.output == kOutputAdpcm)
        c.adpcm.push_back(nibblecraft::toAdpcmRecord(*record));
    if (c.header.f && std::fprintf(c.header.f, "#define %s\t\t%d\n", name.c_str(), int(c.entries.size())) < 0)
        c.header.failed = true;
    c.entries.push_back(e);
}

// Encodes 16-bit mono samples and adds them; nothing when a buffer cannot be
// had.
void addAdpcm(Converter& c, const Placement& p, const int16_t* pcm, const std::string& name)
{
    const uint32_t bufferBytes = c.lib->getBytesForAdpcmBuffer(p.samples);
    std::unique_ptr<uint8_t[]> encoded;
    try {
        encoded = std::make_unique<uint8_t[]>(size_t(bufferBytes) + 1);
    } catch (const std::bad_alloc&) {
        return;
    }
    WTADPCM record;
    std::memset(&record, 0, sizeof record);
    c.lib->encode(pcm, encoded.get(), &record, p.samples);
    if (p.looped)
        c.lib->getLoopContext(encoded.get(), &record, p.loopStart);
    addSound(c, p, c.lib->getBytesForAdpcmSamples(p.samples), encoded.get(), &record, name);
}

void convert8BitSource(Converter& c, const Placement& p, int8_t* samples, const std::string& name)
{
    if (p.output == kOutput8Bit) {
        addSound(c, p, p.samples, reinterpret_cast<uint8_t*>(samples), nullptr, name);
        return;
    }
    std::unique_ptr<int16_t[]> wide = allocate(size_t(p.samples) * 2);
    if (!wide)
        return;  // the sound is dropped: no entry with unset data
    for (uint32_t i = 0; i < p.samples; ++i)
        wide[i] = int16_t(uint16_t(uint8_t(samples[i])) << 8);
    if (p.output == kOutputAdpcm)
        addAdpcm(c, p, wide.get(), name);
    else
        addSound(c, p, p.samples * 2, reinterpret_cast<uint8_t*>(wide.get()), nullptr, name);
}

void convert16BitSource(Converter& c, const Placement& p, int16_t* samples, const std::string& name)
{
    if (p.output == kOutput16Bit) {
        addSound(c, p, p.samples * 2, reinterpret_cast<uint8_t*>(samples), nullptr, name);
    } else if (p.output == kOutputAdpcm) {
        addAdpcm(c, p, samples, name);
    } else {
        std::unique_ptr<int16_t[]> narrow = allocate(p.samples);
        if (!narrow)
            return;
        int8_t* out = reinterpret_cast<int8_t*>(narrow.get());
        for (uint32_t i = 0; i < p.samples; ++i)
            out[i] = int8_t(samples[i] >> 8);
        addSound(c, p, p.samples, reinterpret_cast<uint8_t*>(out), nullptr, name);
    }
}

} // namespace

bool OutFile::write(const void* bytes, size_t count)
{
    if (f && count && std::fwrite(bytes, 1, count, f) != count)
        failed = true;
    return !failed;
}

bool OutFile::close()
{
    if (f) {
        // A write that failed before the last flush leaves only the error
        // flag behind: the close alone may still succeed.
        const bool bad = std::ferror(f) != 0;
        if (std::fclose(f) != 0 || bad)
            failed = true;
        f = nullptr;
    }
    return !failed;
}

std::string hostPath(const std::string& scriptPath)
{
    std::string p = scriptPath;
    for (char& ch : p)
        if (ch == '\\')
            ch = '/';
    return p;
}

int convertSound(Converter& c, SoundRecord& sound)
{
    const std::string shown = hostPath(sound.path);
    SoundInfo info{};
    if (int result = c.lib->getSoundInfo(shown.c_str(), &info)) {
        std::printf("%cWarning, cannot convert %s!\n", kBell, shown.c_str());
        return result;
    }
    if (info.bitsPerSample != 8 && info.bitsPerSample != 16) {
        std::printf("%cWarning, %s is not 8bit or 16bit, data not encoded!\n", kBell, shown.c_str());
        return 0;
    }
    if (info.channels != 1 && info.channels != 2) {
        std::printf("%cWarning, %s is not mono or stereo, data not encoded!\n", kBell, shown.c_str());
        return 0;
    }
    if (sound.sampleRate == kUnset)
        sound.sampleRate = info.sampleRate;
    if (sound.outputType == kUnset)
        sound.outputType = c.defaultOutput;
    if (sound.loopStart == kUnset)
        sound.loopStart = info.loopStart;
    if (sound.loopEnd == kUnset)
        sound.loopEnd = info.loopEnd ? int64_t(info.loopEnd) - 1 : 0;
    if (sound.mix == kUnset)
        sound.mix = kMixCombine;

    if (c.entries.size() >= kMaxEntries) {
        std::printf("%cWarning, sound table full (%zu sounds), %s not added!\n", kBell, kMaxEntries, shown.c_str());
        return 0;
    }
    // A file cut short is converted as far as it goes, as it always was, but
    // not in silence; on standard error, so the output stays as it was.
    uint32_t announced = 0;
    if (c.lib->getSoundAnnouncedSamples(shown.c_str(), &announced) == 0 &&
        announced > static_cast<uint32_t>(info.samples))
        std::fprintf(stderr,
                     "%cWarning, %s: its header announces %u samples, the file holds %d; only those %d are "
                     "converted!\n",
                     kBell, shown.c_str(), announced, info.samples, info.samples);
    Samples samples = loadSamples(c, sound, info);
    if (!samples.buffer)
        return 0;

    Placement p;
    p.output = sound.outputType;
    p.samples = uint32_t(info.samples);
    p.sampleRate = uint32_t(sound.sampleRate);
    p.looped = sound.loopEnd != 0;
    // A loop beyond the data would make the player run past the sound (and
    // the loop context be read from outside the encoded data).
    if (p.looped && (sound.loopStart < 0 || sound.loopStart > sound.loopEnd || sound.loopEnd >= p.samples)) {
        std::printf("%cWarning, loop %lld to %lld lies outside the %u samples of %s, sound not looped!\n", kBell,
                    static_cast<long long>(sound.loopStart), static_cast<long long>(sound.loopEnd), p.samples,
                    shown.c_str());
        p.looped = false;
    }
    p.loopStart = p.looped ? uint32_t(sound.loopStart) : 0;
    p.loopEnd = p.looped ? uint32_t(sound.loopEnd) : 0;
    if (info.bitsPerSample == 8)
        convert8BitSource(c, p, samples.bytes(), sound.name);
    else
        convert16BitSource(c, p, samples.buffer.get(), sound.name);
    return 0;
}

void writeSoundTable(Converter& c)
{
    if (!c.table.f)
        return;
    std::vector<uint8_t> bytes;
    bytes.reserve(4 + c.entries.size() * sizeof(SoundEntry) + c.adpcm.size() * sizeof(nibblecraft::AdpcmRecord));
    kit::BeWriter w(bytes);
    w.u32(uint32_t(c.entries.size()));
    for (const SoundEntry& e : c.entries)
        w.record(e);
    for (const nibblecraft::AdpcmRecord& record : c.adpcm)
        w.record(record);
    c.table.write(bytes.data(), bytes.size());
}

bool closeOutputs(Converter& c)
{
    writeSoundTable(c);
    const bool header = c.header.close();
    const bool table = c.table.close();
    const bool data = c.data.close();
    return header && table && data;
}

} // namespace toneshift
