// RIFF chunk headers and the WAV "fmt " chunk: the one record of a chunk's
// head and of a sound's format that every reader and writer of RIFF files
// (tonecask, streamcut, bankloom's DLS banks and waves) takes apart or fills.
//
// The format (RIFF, little-endian): a chunk is a 4-character id, a u32 size
// and the body of that size, followed by a pad byte when the size is odd; a
// RIFF file is one "RIFF" chunk whose body begins with the form type
// ("WAVE", "DLS "). The body of a "fmt " chunk begins with
// 16 bytes of fields,
//   0   u16 format tag (1: integer PCM; 3 float, 0xFFFE extensible, ...)
//   2   u16 channels
//   4   u32 frames per second
//   8   u32 bytes per second (a hint: frames per second x block align)
//   12  u16 block align (bytes per frame)
//   14  u16 bits per sample
// A longer body goes on with an extension size and the extension's fields;
// a writer of integer PCM writes the 16 bytes alone.
//
// readWavFormat:
//   supports  a body given whole or only its first 16 bytes;
//   refuses   a body shorter than the 16 bytes of the fields;
//   ignores   whatever follows the 16 bytes (the caller leaves the chunk by
//             its size), and every field's value: what a program accepts is
//             its own choice, said at the top of each reader.
// readWavFormatChunk: the same for a chunk read from a stream, whose tail
// past the 16 bytes is passed over; refused too when the stream ends first.
#ifndef KIT_WAVFMT_H
#define KIT_WAVFMT_H

#include <cstdint>
#include <cstring>
#include <span>

#include "kit/byteorder.h"

namespace kit {

// A chunk's head: its id and the size of its body.
struct RiffChunkHeader {
    char id[4];
    Le32 size;
    bool is(const char (&name)[5]) const { return std::memcmp(id, name, 4) == 0; }
};
static_assert(sizeof(RiffChunkHeader) == 8 && kIsFileRecord<RiffChunkHeader>);

// The head of a RIFF file: the chunk's head and the form type.
struct RiffFormHeader {
    RiffChunkHeader chunk;
    char type[4];
    bool is(const char (&id)[5], const char (&form)[5]) const
    {
        return chunk.is(id) && std::memcmp(type, form, 4) == 0;
    }
};
static_assert(sizeof(RiffFormHeader) == 12 && kIsFileRecord<RiffFormHeader>);

// The first 16 bytes of a "fmt " chunk's body, as they lie in the file.
struct WavFormat {
    Le16 formatTag;
    Le16 channels;
    Le32 sampleRate;
    Le32 bytesPerSecond;
    Le16 blockAlign;
    Le16 bitsPerSample;
};
static_assert(sizeof(WavFormat) == 16 && kIsFileRecord<WavFormat>);

inline constexpr uint16_t kWavFormatPcm = 1;

// The facts of one "fmt " chunk, or the reason there are none.
struct WavFormatRead {
    WavFormat format{};
    const char* refused = nullptr; // nullptr when `format` holds the facts
    bool ok() const { return refused == nullptr; }
};

// Reads the fields at the start of a "fmt " chunk's body.
inline WavFormatRead readWavFormat(std::span<const uint8_t> body)
{
    WavFormatRead read;
    if (!readRecord(body, 0, read.format)) read.refused = "shorter than the 16 bytes of its format fields";
    return read;
}

// Reads the body of a "fmt " chunk of `size` bytes from a stream, after its
// head: the fields through read(void* to, size_t n), the rest passed over
// through skip(uint32_t n); both return false when the stream cannot give
// the bytes.
template <typename Read, typename Skip> WavFormatRead readWavFormatChunk(uint32_t size, Read&& read, Skip&& skip)
{
    uint8_t fields[sizeof(WavFormat)];
    const uint32_t head = size < sizeof fields ? size : uint32_t(sizeof fields);
    if (!read(fields, head) || !skip(size - head)) {
        WavFormatRead cut;
        cut.refused = "cut short by the end of the file";
        return cut;
    }
    return readWavFormat({fields, head});
}

// Integer PCM as writers put it: bytes per second follow from the rate and
// the block align the caller gives.
inline WavFormat pcmWavFormat(uint16_t channels, uint32_t sampleRate, uint16_t blockAlign, uint16_t bitsPerSample)
{
    WavFormat f;
    f.formatTag = kWavFormatPcm;
    f.channels = channels;
    f.sampleRate = sampleRate;
    f.bytesPerSecond = sampleRate * blockAlign;
    f.blockAlign = blockAlign;
    f.bitsPerSample = bitsPerSample;
    return f;
}

// The 44-byte head of a PCM WAV file: "RIFF", its size, "WAVE", the "fmt "
// chunk of `format` and the "data" chunk's header for dataBytes of samples.
inline constexpr size_t kPcmWavHeadBytes = sizeof(RiffFormHeader) + sizeof(RiffChunkHeader) + sizeof(WavFormat) +
                                           sizeof(RiffChunkHeader);
static_assert(kPcmWavHeadBytes == 44);

inline RiffChunkHeader riffChunkHeader(const char (&id)[5], uint32_t size)
{
    RiffChunkHeader h;
    std::memcpy(h.id, id, 4);
    h.size = size;
    return h;
}

inline void appendPcmWavHead(LeWriter& w, const WavFormat& format, uint32_t dataBytes)
{
    RiffFormHeader form;
    form.chunk = riffChunkHeader("RIFF", uint32_t(kPcmWavHeadBytes - sizeof(RiffChunkHeader)) + dataBytes);
    std::memcpy(form.type, "WAVE", 4);
    w.record(form);
    w.record(riffChunkHeader("fmt ", sizeof(WavFormat)));
    w.record(format);
    w.record(riffChunkHeader("data", dataBytes));
}

} // namespace kit

#endif
