// DLS level-1 bank -> wavetable tables and sample file, in one pass.
//
// Input: a RIFF file, little-endian. The walk does not follow the chunk
// tree: it reads chunk ids one after the other and steps into every RIFF
// and into every LIST of a type DLS level 1 (or a sibling chunk name) uses,
// so the chunks of an instrument, a region or a wave are met in file order
// and fill the record being built. Read: colh, vers, insh, rgnh, wsmp,
// wlnk, art1, fmt, data. Skipped by their size: INFO texts, ptbl, dlid,
// art2, every unknown chunk, and LISTs of unknown types (with a warning).
//
// What it assumes: a wave's own wsmp stands between its fmt and data, so a
// wave's format follows the compress choice of the wave-sample chunk met
// before its fmt, and its loop the one met before its data; a region's
// wlnk closes the region and points it at the next art1 to come and at the
// wave with the link's table index in data-chunk order (the pool table is
// not read). A wsmp is read as a 20-byte structure and one loop record at
// most, a fmt as its first 16 bytes; every chunk the walk reads is left by
// its size, rounded up to even (RIFF pads odd chunks, sample data too).
//
// Wave formats (the "fmt " record is kit/wavfmt.h's):
//   supports  8- and 16-bit samples, read as one channel of little-endian
//             16-bit or unsigned 8-bit PCM; the rate, kept in the sample
//             record's 16 bits;
//   ignores   channels, bytes per second, block align, a fmt chunk's tail
//             past 16 bytes; a format tag other than PCM is warned about and
//             its 8- or 16-bit data converted as PCM.
//
// The walk keeps the chain of RIFF and LISTs it has stepped into, so that
// every chunk is checked against the one that holds it. The bank ends where
// the RIFF form's size says; bytes after it are not read.
//
// Refused (message and status 1): a file that does not begin with a RIFF
// "DLS " form, a chunk (of any kind, skipped ones too) that runs past the
// end of the file or of the RIFF or LIST that holds it, a chunk shorter
// than the fields read from it, a RIFF or LIST size below 4 (whatever type
// follows), programs or keys above 127, more than 65535 records of a table,
// a sample file beyond what its 32-bit addresses reach. A wave whose samples
// are not 8 or 16 bits keeps a sample record of length 0 and its data is
// skipped; so is a data chunk with no format before it.
//
// A region whose instrument has no articulation (level 1 allows that) would
// point one past the last WTART; when the walk ends with such regions, one
// WTART with the defaults of an articulation without connection blocks is
// added at that index.
#include "walk.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "kit/byteorder.h"
#include "kit/wavfmt.h"
#include "nibblecraft/adpcm_record.h"
#include "wavetable.h"

namespace bankloom {
namespace {

constexpr char kBell = 7;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

bool idIs(const uint8_t* id, const char* name) { return std::memcmp(id, name, 4) == 0; }

// Chunk id for messages, with anything unprintable shown as '?'.
std::string idText(const uint8_t* id)
{
    std::string s;
    for (int i = 0; i < 4; ++i)
        s += (id[i] >= 0x20 && id[i] < 0x7F && id[i] != '"') ? char(id[i]) : '?';
    return s;
}

const char* const kListTypes[] = {"insh", "INFO", "art1", "lar2", "fmt ", "rgn ", "ins ", "colh",
                                  "rgnh", "wave", "data", "dlid", "wsmp", "wvpl", "lrgn", "smpl",
                                  "wlnk", "ptbl", "wavu", "lart", "lins", "vers"};

// The fields of one chunk body, read in order through the kit's bounded
// reader; the first read past the body refuses the chunk as too short.
class Fields {
public:
    Fields(std::span<const uint8_t> body, std::string what) : in_(body), what_(std::move(what)) {}
    uint16_t u16() { return checked(in_.u16()); }
    uint32_t u32() { return checked(in_.u32()); }

private:
    template <typename T> T checked(T value) const
    {
        if (!in_.ok())
            throw BankError(what_ + " is too short!\n");
        return value;
    }
    kit::LeReader in_;
    std::string what_;
};

enum class WaveFormat { None, Unsupported, Chosen };

class Walker {
public:
    Walker(std::span<const uint8_t> bank, const std::string& name, Mode mode, const Codec& codec, const Outputs& out)
        : bank_(bank), name_(name), mode_(mode), codec_(codec), out_(out)
    {
    }
    void run();

private:
    // Reads the chunk size after the id just read; returns the body, and the
    // walk goes on after the chunk (size rounded up to even).
    std::span<const uint8_t> body(const uint8_t* id);
    Fields chunk(const uint8_t* id) { return Fields(body(id), where(id)); }
    uint32_t sizeField(const uint8_t* id);
    // Where the chunk that holds the walk's position ends.
    size_t limit() const { return holders_.empty() ? bank_.size() : holders_.back().end; }
    // The chunk's `size` bytes from the walk's position must lie inside the
    // chunk that holds it.
    void fits(const uint8_t* id, uint64_t size) const;
    [[noreturn]] void pastEnd(const uint8_t* id) const;
    void enter(const uint8_t* id, uint32_t size);
    void checkForm() const;
    void addDefaultArticulation();
    std::string where(const uint8_t* id) const;
    void need(uint32_t count, const char* what) const;

    void readRiffHeader(const uint8_t* id);
    void readList(const uint8_t* id);
    void readColh(const uint8_t* id);
    void readVers(const uint8_t* id);
    void readInsh(const uint8_t* id);
    void readRgnh(const uint8_t* id);
    void readWsmp(const uint8_t* id);
    void readWlnk(const uint8_t* id);
    void readArticulation(const uint8_t* id);
    void readWaveFormat(const uint8_t* id);
    void readWaveData(const uint8_t* id);
    void skipChunk(const uint8_t* id);

    void writeAdpcm(std::span<const uint8_t> data, SampleRecord& record);
    void writeSamples(const uint8_t* data, size_t n);
    void writeZeros(uint64_t n);
    uint32_t address(uint64_t value) const;

    // A RIFF or LIST the walk is inside.
    struct Holder {
        const uint8_t* id;
        size_t at;      // of its id
        size_t end;     // of its body
        size_t padded;  // the end with the pad byte of an odd size
    };

    std::span<const uint8_t> bank_;
    size_t pos_ = 0;
    size_t chunkAt_ = 0;
    std::vector<Holder> holders_;
    const std::string& name_;
    Mode mode_;
    const Codec& codec_;
    const Outputs& out_;

    WavetableTables tables_;
    uint64_t pcmOffset_ = 0;
    int32_t program_ = 0;
    bool isDrum_ = false;
    bool compress_ = false;
    bool from8Bit_ = false;
    uint32_t loopStart_ = 0, loopLength_ = 0;
    WaveFormat waveFormat_ = WaveFormat::None;
};

std::string Walker::where(const uint8_t* id) const
{
    return format("\n%s: chunk \"%s\" at byte %zu", name_.c_str(), idText(id).c_str(), chunkAt_);
}

void Walker::pastEnd(const uint8_t* id) const
{
    if (limit() == bank_.size())
        throw BankError(where(id) + " runs past the end of the file!\n");
    const Holder& h = holders_.back();
    throw BankError(where(id) + format(" runs past the end of the chunk \"%s\" at byte %zu that holds it!\n",
                                       idText(h.id).c_str(), h.at));
}

void Walker::fits(const uint8_t* id, uint64_t size) const
{
    if (limit() < pos_ || limit() - pos_ < size)
        pastEnd(id);
}

void Walker::need(uint32_t count, const char* what) const
{
    if (count >= kMaxRecords)
        throw BankError(format("\n%s: more than %u %s!\n", name_.c_str(), kMaxRecords, what));
}

uint32_t Walker::sizeField(const uint8_t* id)
{
    fits(id, 4);
    pos_ += 4;
    return kit::loadLe32(&bank_[pos_ - 4]);
}

std::span<const uint8_t> Walker::body(const uint8_t* id)
{
    uint32_t size = sizeField(id);
    fits(id, size);
    std::span<const uint8_t> body = bank_.subspan(pos_, size);
    // A missing pad byte after the file's last chunk is no loss.
    pos_ = std::min(bank_.size(), pos_ + size + (size & 1));
    return body;
}

void Walker::skipChunk(const uint8_t* id)
{
    body(id);  // nothing of it is used, but it must be whole
}

void Walker::enter(const uint8_t* id, uint32_t size)
{
    const size_t end = pos_ + size;
    holders_.push_back({id, chunkAt_, end, std::min(bank_.size(), end + (size & 1))});
    pos_ += 4;  // the type
}

void Walker::checkForm() const
{
    kit::RiffFormHeader form;
    if (!kit::readRecord(bank_, 0, form) || !form.is("RIFF", "DLS "))
        throw BankError(format("\n%s: not a DLS file (it does not begin with a RIFF \"DLS \" form)!\n",
                               name_.c_str()));
}

void Walker::readRiffHeader(const uint8_t* id)
{
    uint32_t size = sizeField(id);
    if (size < 4)
        throw BankError(where(id) + " is too short!\n");
    fits(id, size);
    say("%d bytes\n", static_cast<int32_t>(size));
    enter(id, size);  // the form type is checked at the start
}

void Walker::readList(const uint8_t* id)
{
    uint32_t size = sizeField(id);
    if (size < 4)
        throw BankError(where(id) + " is too short!\n");
    fits(id, size);
    const uint8_t* type = &bank_[pos_];
    for (const char* known : kListTypes) {
        if (idIs(type, known)) {
            enter(id, size);  // the walk goes on inside
            return;
        }
    }
    say("\n%cWarning: LIST \"%c%c%c%c\" not defined by DLS 1.0 spec. skipping chunk!\n", kBell, type[0], type[1],
        type[2], type[3]);
    pos_ = std::min(bank_.size(), pos_ + size + (size & 1));
}

void Walker::readColh(const uint8_t* id)
{
    Fields f = chunk(id);
    say("%d instruments\n", static_cast<int32_t>(f.u32()));
}

void Walker::readVers(const uint8_t* id)
{
    Fields f = chunk(id);
    uint32_t ms = f.u32(), ls = f.u32();
    say("VERSION %d,%d,%d,%d\n", int(ms >> 16), int(ms & 0xFFFF), int(ls >> 16), int(ls & 0xFFFF));
}

void Walker::readInsh(const uint8_t* id)
{
    Fields f = chunk(id);
    f.u32();  // region count
    uint32_t bank = f.u32(), instrument = f.u32();
    isDrum_ = (bank & 0x80000000u) != 0;
    if ((bank & 0xFFFF) != 0) {
        program_ = -1;  // a bank-select instrument: converted, but no key plays it
        return;
    }
    if (instrument >= kPrograms)
        throw BankError(where(id) + format(" names program %u, beyond 127!\n", instrument));
    program_ = static_cast<int32_t>(instrument);
}

void Walker::readRgnh(const uint8_t* id)
{
    Fields f = chunk(id);
    uint16_t keyLow = f.u16(), keyHigh = f.u16();
    f.u16();  // velocity range
    f.u16();
    f.u16();  // options
    uint16_t keyGroup = f.u16();
    tables_.regions[tables_.regionCount].keyGroup = static_cast<uint8_t>(keyGroup);
    if (program_ < 0 || keyLow > keyHigh)
        return;
    if (keyHigh >= kKeys)
        throw BankError(where(id) + format(" has keys %u to %u, beyond 127!\n", keyLow, keyHigh));
    for (uint32_t key = keyLow; key <= keyHigh; ++key)
        tables_.claimKey(isDrum_, uint32_t(program_), key, static_cast<uint16_t>(tables_.regionCount));
}

void Walker::readWsmp(const uint8_t* id)
{
    Fields f = chunk(id);
    f.u32();  // structure size: taken to be 20
    uint16_t unityNote = f.u16(), fineTune = f.u16();
    uint32_t attenuation = f.u32(), options = f.u32(), loops = f.u32();
    RegionRecord& r = tables_.regions[tables_.regionCount];
    r.unityNote = static_cast<uint8_t>(unityNote);
    r.fineTune = fineTune;
    r.attn = attenuation;
    loopStart_ = loopLength_ = 0;
    if (loops != 0) {
        f.u32();  // loop record size
        f.u32();  // loop type
        loopStart_ = f.u32();
        loopLength_ = f.u32();
    }
    r.loopStart = loopStart_;
    r.loopLength = loopLength_;
    switch (mode_) {
    case Mode::Default: compress_ = (options & 2) == 0; break;  // F_WSMP_NO_COMPRESSION
    case Mode::AdpcmAll: compress_ = true; break;
    case Mode::PcmAll: compress_ = false; break;
    }
}

void Walker::readWlnk(const uint8_t* id)
{
    Fields f = chunk(id);
    f.u16();  // options
    f.u16();  // phase group
    f.u32();  // channel
    uint32_t tableIndex = f.u32();
    need(tables_.regionCount, "regions");
    RegionRecord& r = tables_.regions[tables_.regionCount];
    r.sampleIndex = tableIndex;
    r.articulationIndex = tables_.artCount;
    ++tables_.regionCount;
}

void Walker::readArticulation(const uint8_t* id)
{
    Fields f = chunk(id);
    f.u32();  // structure size: taken to be 8
    uint32_t blocks = f.u32();
    ArticulationState state;
    resetArticulation(state);
    for (uint32_t i = 0; i < blocks; ++i) {
        uint16_t source = f.u16(), control = f.u16(), destination = f.u16();
        f.u16();  // transform
        setConnection(state, source, control, destination, static_cast<int32_t>(f.u32()));
    }
    need(tables_.artCount, "articulations");
    tables_.arts[tables_.artCount] = articulationRecord(state);
    ++tables_.artCount;
}

void Walker::readWaveFormat(const uint8_t* id)
{
    const kit::WavFormatRead read = kit::readWavFormat(body(id));
    if (!read.ok())
        throw BankError(where(id) + " is too short!\n");
    const uint16_t tag = read.format.formatTag, bits = read.format.bitsPerSample;
    const uint32_t rate = read.format.sampleRate;
    uint32_t wave = tables_.sampleCount;
    if (tag != kit::kWavFormatPcm)
        say("Warning: sample %d is not in PCM format!%c\n", int(wave), kBell);
    SampleRecord& s = tables_.samples[wave];
    waveFormat_ = WaveFormat::Chosen;
    if (bits == 16) {
        s.format = compress_ ? kFormatAdpcm : kFormatPcm16;
        from8Bit_ = false;
    } else if (bits == 8) {
        s.format = compress_ ? kFormatAdpcm : kFormatPcm8;
        from8Bit_ = true;
    } else {
        say("Warning: sample %d is not 16 or 8 bits per sample!%c\n", int(wave), kBell);
        waveFormat_ = WaveFormat::Unsupported;
    }
    s.sampleRate = static_cast<uint16_t>(rate);
}

uint32_t Walker::address(uint64_t value) const
{
    if (value > UINT32_MAX)
        throw BankError(format("\n%s: the sample file grows beyond its 32-bit addresses!\n", name_.c_str()));
    return static_cast<uint32_t>(value);
}

void Walker::writeSamples(const uint8_t* data, size_t n)
{
    if (n != 0 && std::fwrite(data, 1, n, out_.samples) != n)
        throw BankError(format("\nCannot write %s!\n", out_.samplesName.c_str()));
    pcmOffset_ += n;
}

void Walker::writeZeros(uint64_t n)
{
    static const uint8_t zeros[4096] = {};
    while (n > 0) {
        size_t part = static_cast<size_t>(std::min<uint64_t>(n, sizeof zeros));
        writeSamples(zeros, part);
        n -= part;
    }
}

void Walker::writeAdpcm(std::span<const uint8_t> data, SampleRecord& s)
{
    writeZeros((8 - pcmOffset_ % 8) % 8);
    uint32_t wave = tables_.sampleCount;
    uint32_t n = static_cast<uint32_t>(from8Bit_ ? data.size() : data.size() / 2);
    uint32_t bytes = codec_.getBytesForAdpcmSamples(n);
    need(tables_.adpcmCount, "DSP-ADPCM samples");
    s.length = n;
    s.offset = address(2 * pcmOffset_);
    address(2 * (pcmOffset_ + bytes));
    s.adpcmIndex = static_cast<uint16_t>(tables_.adpcmCount);
    uint32_t index = tables_.adpcmCount++;

    std::vector<int16_t> pcm;
    std::vector<uint8_t> adpcm;
    try {
        pcm.resize(std::max<size_t>(n, codec_.getBytesForPcmBuffer(n) / 2));
        adpcm.resize(codec_.getBytesForAdpcmBuffer(n));
    } catch (const std::bad_alloc&) {
        // The wave keeps its place: its record, its share of the sample file
        // (zeros) and an ADPCM index with a zero record.
        say(from8Bit_ ? "Warning: could not allocate buffer for PCM conversion!\n%c"
                      : "Warning: could not allocate buffer for ADPCM encode!\n%c",
            kBell);
        writeZeros(bytes);
        return;
    }
    for (uint32_t i = 0; i < n; ++i)
        pcm[i] = from8Bit_ ? static_cast<int16_t>((data[i] - 128) * 256) : static_cast<int16_t>(kit::loadLe16(&data[2 * i]));

    WTADPCM info{};
    codec_.encode(pcm.data(), adpcm.data(), &info, n);
    // A wave is looped when start plus length, in 32 bits, is not 0.
    if (static_cast<uint32_t>(loopStart_ + loopLength_) != 0) {
        // The context decoder reads up to the loop start: one beyond the
        // wave would read past its data.
        if (loopStart_ < n)
            codec_.getLoopContext(adpcm.data(), &info, loopStart_);
        else
            say("Warning: loop of sample %d starts beyond its end!%c\n", int(wave), kBell);
    }
    tables_.adpcm[index] = nibblecraft::toAdpcmRecord(info);
    writeSamples(adpcm.data(), bytes);
}

void Walker::readWaveData(const uint8_t* id)
{
    std::span<const uint8_t> data = body(id);
    uint32_t size = static_cast<uint32_t>(data.size());
    uint32_t wave = tables_.sampleCount;
    need(wave, "samples");
    SampleRecord& s = tables_.samples[wave];
    if (waveFormat_ == WaveFormat::None)
        say("Warning: sample %d has no format!%c\n", int(wave), kBell);
    if (waveFormat_ == WaveFormat::Chosen) {
        switch (s.format) {
        case kFormatAdpcm:
            writeAdpcm(data, s);
            break;
        case kFormatPcm16: {
            writeZeros(pcmOffset_ & 1);
            uint32_t n = size / 2;  // an odd last byte is no whole sample: dropped
            s.length = n;
            s.offset = address(pcmOffset_ / 2);
            std::vector<uint8_t> be(size_t(n) * 2);
            for (size_t i = 0; i < be.size(); i += 2) {
                be[i] = data[i + 1];
                be[i + 1] = data[i];
            }
            writeSamples(be.data(), be.size());
            break;
        }
        case kFormatPcm8: {
            s.length = size;
            s.offset = address(pcmOffset_);
            address(pcmOffset_ + size);
            std::vector<uint8_t> signedBytes(data.begin(), data.end());
            for (uint8_t& b : signedBytes)
                b ^= 0x80;
            writeSamples(signedBytes.data(), signedBytes.size());
            break;
        }
        }
    }
    waveFormat_ = WaveFormat::None;
    ++tables_.sampleCount;
    say(".");
}

void Walker::addDefaultArticulation()
{
    bool dangling = false;
    for (uint32_t r = 0; r < tables_.regionCount && !dangling; ++r)
        dangling = tables_.regions[r].articulationIndex >= tables_.artCount;
    if (!dangling)
        return;
    need(tables_.artCount, "articulations");
    ArticulationState state;
    resetArticulation(state);
    tables_.arts[tables_.artCount] = articulationRecord(state);
    ++tables_.artCount;
}

void Walker::run()
{
    checkForm();
    do {
        // Leave every RIFF or LIST whose body has been walked.
        while (!holders_.empty() && pos_ >= holders_.back().end) {
            pos_ = std::max(pos_, holders_.back().padded);
            holders_.pop_back();
        }
        if (holders_.empty() && pos_ != 0)
            break;  // the end of the RIFF form
        const uint8_t* id = &bank_[pos_];
        chunkAt_ = pos_;
        if (limit() - pos_ < 4)
            throw BankError(format("\n%s: %zu bytes at byte %zu are no chunk!\n", name_.c_str(), limit() - pos_, pos_));
        pos_ += 4;
        if (idIs(id, "RIFF"))
            readRiffHeader(id);
        else if (idIs(id, "DLS "))
            ;  // the form type
        else if (idIs(id, "LIST"))
            readList(id);
        else if (idIs(id, "colh"))
            readColh(id);
        else if (idIs(id, "vers"))
            readVers(id);
        else if (idIs(id, "insh"))
            readInsh(id);
        else if (idIs(id, "rgnh"))
            readRgnh(id);
        else if (idIs(id, "wsmp"))
            readWsmp(id);
        else if (idIs(id, "wlnk"))
            readWlnk(id);
        else if (idIs(id, "art1"))
            readArticulation(id);
        else if (idIs(id, "fmt "))
            readWaveFormat(id);
        else if (idIs(id, "data"))
            readWaveData(id);
        else
            skipChunk(id);  // INFO texts, ptbl, dlid, art2 and unknown chunks
    } while (!holders_.empty());
    addDefaultArticulation();
    say("\nEnd of DLS file reached\n");
    if (!writeWavetable(out_.wavetable, tables_))
        throw BankError(format("\nCannot write %s!\n", out_.wavetableName.c_str()));
}

} // namespace

void say(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::vprintf(fmt, args);
    va_end(args);
}

void convertDls(std::span<const uint8_t> bank, const std::string& bankName, Mode mode, const Codec& codec,
                const Outputs& out)
{
    auto walker = std::make_unique<Walker>(bank, bankName, mode, codec, out);
    walker->run();
}

} // namespace bankloom
