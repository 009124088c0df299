// The WAV "fmt " chunk: the one record of a sound's format that every
// reader and writer of RIFF WAVE files (tonecask, streamcut, bankloom's DLS
// waves) takes apart or fills.
//
// The format (RIFF, little-endian): the body of a "fmt " chunk begins with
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
#ifndef KIT_WAVFMT_H
#define KIT_WAVFMT_H

#include <cstdint>
#include <span>

#include "kit/byteorder.h"

namespace kit {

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
inline constexpr size_t kPcmWavHeadBytes = 4 + 4 + 8 + 4 + sizeof(WavFormat) + 4 + 4;

inline void appendPcmWavHead(LeWriter& w, const WavFormat& format, uint32_t dataBytes)
{
    w.text("RIFF");
    w.u32(dataBytes + 36);
    w.text("WAVEfmt ");
    w.u32(sizeof(WavFormat));
    w.record(format);
    w.text("data");
    w.u32(dataBytes);
}

} // namespace kit

#endif
