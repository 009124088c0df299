// tonecask exports, the format probe and WAV.
//
// WAV (RIFF, little-endian): "RIFF" size "WAVE", then chunks (id, u32 size,
// data, a pad byte after odd data); the "fmt " record is kit/wavfmt.h's.
//   supports  a "fmt " chunk of 16 bytes or more before "data", other chunks
//             before "data" passed over by their size, as far as the RIFF
//             size reaches; 8- and 16-bit samples, any channel count, a rate
//             up to INT32_MAX. 8-bit samples are unsigned on disk and signed
//             in memory, in both directions;
//   ignores   the format tag (any tag with 8- or 16-bit samples reads as
//             PCM), bytes per second and block align (a frame is channels
//             times bits / 8), a fmt chunk's tail past 16 bytes, everything
//             after "data" (the reader stops there); a WAV is never looped;
//   reports   other sample widths with no sample data;
//   refuses   ("not supported") no "fmt " before "data", a fmt chunk shorter
//             than 16 bytes, a frame size of 0, a chunk before "data" that
//             runs past the end of the file. The pad byte after an odd-sized
//             fmt chunk is not passed over: the next chunk is looked for one
//             byte early.
//
// Outside input is checked at every step: chunk sizes never move the reader
// backwards or past the end of the file, a data size is clipped to what the
// file holds and missing sample bytes read as zero, and a frame size of 0
// is "not supported" rather than a division by zero. What the header
// announced stays known (getSoundAnnouncedSamples), so that a tool can say
// a file was cut short. Writers check every write and the close.
#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <vector>

#include "internal.h"
#include "kit/byteorder.h"
#include "kit/regularfile.h"
#include "kit/wavfmt.h"

namespace tonecask {

InputFile::InputFile(const char* path)
{
    // Only a regular file is a sound file: a FIFO or a device would block
    // the open or never end.
    if (!path || !(f_ = kit::openRegularStream(path, "rb")))
        return;
    struct stat st;
    if (fstat(fileno(f_), &st) != 0) {
        std::fclose(f_);
        f_ = nullptr;
        return;
    }
    size_ = static_cast<uint64_t>(st.st_size);
}

InputFile::~InputFile()
{
    if (f_)
        std::fclose(f_);
}

bool InputFile::read(void* out, uint64_t n)
{
    if (n > left())
        return false;
    if (n && std::fread(out, 1, n, f_) != n)
        return false;
    pos_ += n;
    return true;
}

bool InputFile::skip(uint64_t n)
{
    if (n > left())
        return false;
    if (n && fseeko(f_, static_cast<off_t>(pos_ + n), SEEK_SET) != 0)
        return false;
    pos_ += n;
    return true;
}

int InputFile::peekByte()
{
    if (!left())
        return -1;
    int c = std::fgetc(f_);
    if (c != EOF)
        std::ungetc(c, f_);
    return c == EOF ? -1 : c;
}

bool InputFile::rewindTo(uint64_t at)
{
    if (at > pos_ || fseeko(f_, static_cast<off_t>(at), SEEK_SET) != 0)
        return false;
    pos_ = at;
    return true;
}

void InputFile::readPadded(void* out, uint64_t n)
{
    uint64_t have = n < left() ? n : left();
    size_t got = have ? std::fread(out, 1, have, f_) : 0;
    pos_ += got;
    std::memset(static_cast<uint8_t*>(out) + got, 0, n - got);
}

int64_t bufferLengthFor(uint32_t frames, uint32_t channels, uint32_t bits)
{
    uint64_t bytes = 0;
    if (bits == 8)
        bytes = uint64_t(frames) * channels;
    else if (bits == 16)
        bytes = uint64_t(frames) * channels * 2;
    return bytes > INT32_MAX ? -1 : static_cast<int64_t>(bytes);
}

namespace {

enum class Format { Wave, Aiff, Unknown, Unreadable };

Format probe(const char* path)
{
    InputFile in(path);
    if (!in.isOpen())
        return Format::Unreadable;
    // An AIFF begins with a "FORM" head of the same layout (its size
    // big-endian, but the size is not read here).
    kit::RiffFormHeader head;
    if (!in.readRecord(head))
        return Format::Unknown;
    if (head.is("RIFF", "WAVE"))
        return Format::Wave;
    if (head.is("FORM", "AIFF"))
        return Format::Aiff;
    return Format::Unknown;
}

int readWaveFile(const char* path, SoundInfo* info, void* samples, uint32_t* announced)
{
    InputFile in(path);
    if (!in.isOpen())
        return TONECASK_CANNOT_OPEN;
    kit::RiffFormHeader form;
    if (!in.readRecord(form) || !form.is("RIFF", "WAVE"))
        return TONECASK_NOT_SUPPORTED;

    uint32_t remaining = form.chunk.size - 4;
    bool haveFormat = false, haveData = false;
    uint16_t channels = 0, bits = 0;
    uint32_t rate = 0, dataSize = 0;
    while (remaining > 8) {
        kit::RiffChunkHeader chunk;
        if (!in.readRecord(chunk))
            return TONECASK_NOT_SUPPORTED;
        const uint32_t size = chunk.size;
        if (chunk.is("fmt ")) {
            const kit::WavFormatRead read = kit::readWavFormatChunk(
                size, [&in](void* to, size_t n) { return in.read(to, n); }, [&in](uint32_t n) { return in.skip(n); });
            if (!read.ok())
                return TONECASK_NOT_SUPPORTED;
            channels = read.format.channels;
            rate = read.format.sampleRate;
            bits = read.format.bitsPerSample;
            haveFormat = true;
            remaining -= size + 8;
        } else if (chunk.is("data")) {
            dataSize = size;
            haveData = true;
            break;
        } else {
            if (!in.skip(uint64_t(size) + (size & 1)))
                return TONECASK_NOT_SUPPORTED;
            remaining -= size + 8 + (size & 1);
        }
    }
    if (!haveData || !haveFormat)
        return TONECASK_NOT_SUPPORTED;
    uint32_t frameBytes = (uint32_t(channels) * bits) / 8;
    if (frameBytes == 0)
        return TONECASK_NOT_SUPPORTED;
    uint64_t held = dataSize < in.left() ? dataSize : in.left();
    uint64_t frames = held / frameBytes;
    int64_t length = bufferLengthFor(static_cast<uint32_t>(frames), channels, bits);
    if (frames > INT32_MAX || length < 0 || rate > INT32_MAX)
        return TONECASK_NOT_SUPPORTED;
    if (announced)
        *announced = dataSize / frameBytes;

    int32_t callerLength = info->bufferLength;
    info->channels = channels;
    info->bitsPerSample = bits;
    info->sampleRate = static_cast<int32_t>(rate);
    info->samples = static_cast<int32_t>(frames);
    info->loopStart = 0;
    info->loopEnd = 0;
    info->bufferLength = static_cast<int32_t>(length);
    if (samples && length > 0) {
        // Never more than the buffer the caller sized from its earlier look.
        uint64_t n = callerLength > 0 && callerLength < length ? uint64_t(callerLength) : uint64_t(length);
        in.readPadded(samples, n);
        if (bits == 8) {
            uint8_t* p = static_cast<uint8_t*>(samples);
            for (uint64_t i = 0; i < n; ++i)
                p[i] ^= 0x80;  // unsigned 128-centred to signed
        }
    }
    return TONECASK_OK;
}

// Writes the whole of `bytes` and closes; false if either fails.
bool writeAll(FILE* f, const std::vector<uint8_t>& head, const void* data, size_t dataBytes,
              const std::vector<uint8_t>& tail)
{
    bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size();
    ok = ok && (dataBytes == 0 || std::fwrite(data, 1, dataBytes, f) == dataBytes);
    ok = ok && (tail.empty() || std::fwrite(tail.data(), 1, tail.size(), f) == tail.size());
    ok = (std::fclose(f) == 0) && ok;
    return ok;
}

// getSoundSamples, and with `announced` the frames the header announces.
int readSoundFile(const char* path, SoundInfo* info, void* samples, uint32_t* announced)
{
    switch (probe(path)) {
    case Format::Wave:
        return readWaveFile(path, info, samples, announced);
    case Format::Aiff:
        return readAiffFile(path, info, samples, announced);
    case Format::Unreadable:
        return TONECASK_CANNOT_OPEN;
    default:
        return TONECASK_NOT_SUPPORTED;
    }
}

} // namespace

bool writeFile(const char* path, const std::vector<uint8_t>& head, const void* data, size_t dataBytes,
               const std::vector<uint8_t>& tail)
{
    FILE* f = path ? std::fopen(path, "wb") : nullptr;
    return f && writeAll(f, head, data, dataBytes, tail);
}

} // namespace tonecask

using namespace tonecask;

int getSoundInfo(const char* path, SoundInfo* info)
{
    return getSoundSamples(path, info, nullptr);
}

int getSoundSamples(const char* path, SoundInfo* info, void* samples)
{
    return readSoundFile(path, info, samples, nullptr);
}

int getSoundAnnouncedSamples(const char* path, uint32_t* announced)
{
    SoundInfo unused{};
    uint32_t frames = 0;
    const int result = readSoundFile(path, &unused, nullptr, &frames);
    if (result == TONECASK_OK)
        *announced = frames;
    return result;
}

int writeWaveFile(const char* path, const SoundInfo* info, void* samples)
{
    if (info->bufferLength < 0)
        return TONECASK_NOT_SUPPORTED;
    uint16_t blockAlign = static_cast<uint16_t>(info->channels * (info->bitsPerSample / 8));
    uint32_t dataSize = static_cast<uint32_t>(info->samples) * blockAlign;
    std::vector<uint8_t> head;
    kit::LeWriter w(head);
    kit::appendPcmWavHead(w,
                          kit::pcmWavFormat(static_cast<uint16_t>(info->channels),
                                            static_cast<uint32_t>(info->sampleRate), blockAlign,
                                            static_cast<uint16_t>(info->bitsPerSample)),
                          dataSize);

    size_t n = static_cast<size_t>(info->bufferLength);
    const void* data = samples;
    std::vector<uint8_t> unsignedCopy;
    if (info->bitsPerSample == 8 && n) {
        // WAV stores 8-bit samples unsigned; the caller's buffer stays as is.
        const uint8_t* p = static_cast<const uint8_t*>(samples);
        unsignedCopy.assign(p, p + n);
        for (uint8_t& b : unsignedCopy)
            b ^= 0x80;
        data = unsignedCopy.data();
    }
    return writeFile(path, head, data, n, {}) ? TONECASK_OK : TONECASK_CANNOT_OPEN;
}
