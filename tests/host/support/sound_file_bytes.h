// Sound files built byte by byte for host tests: RIFF chunks (WAV, DLS) in
// little-endian order, FORM chunks (AIFF) in big-endian order, the two
// wrappers, and the chunk bodies more than one test writes. The layouts are
// worked from the formats, not taken from the kit's writers, so a test that
// reads such a file checks the reader against something it did not make.
#ifndef KIT_SOUND_FILE_BYTES_H
#define KIT_SOUND_FILE_BYTES_H

#include <array>
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "kit/byteorder.h"

namespace kittest {

using Bytes = std::vector<uint8_t>;

namespace detail {

template <std::endian Order> void chunkHead(Bytes& out, std::string_view id, uint32_t size)
{
    kit::ByteWriter<Order> w(out);
    w.text(id);
    w.u32(size);
}

template <std::endian Order> void chunk(Bytes& out, std::string_view id, const Bytes& body)
{
    chunkHead<Order>(out, id, uint32_t(body.size()));
    kit::ByteWriter<Order> w(out);
    w.bytes(body);
    if (body.size() & 1) w.u8(0);
}

} // namespace detail

// A chunk's head alone: the id and the size it claims. What follows is up to
// the caller, for files whose sizes lie or whose last pad byte is missing.
inline void chunkHeadLe(Bytes& out, std::string_view id, uint32_t size)
{
    detail::chunkHead<std::endian::little>(out, id, size);
}
inline void chunkHeadBe(Bytes& out, std::string_view id, uint32_t size)
{
    detail::chunkHead<std::endian::big>(out, id, size);
}

// A whole chunk appended to `out`: head, body, and a zero pad byte after an
// odd body.
inline void chunkLe(Bytes& out, std::string_view id, const Bytes& body)
{
    detail::chunk<std::endian::little>(out, id, body);
}
inline void chunkBe(Bytes& out, std::string_view id, const Bytes& body)
{
    detail::chunk<std::endian::big>(out, id, body);
}

// The same chunk on its own.
inline Bytes chunkLe(std::string_view id, const Bytes& body)
{
    Bytes out;
    chunkLe(out, id, body);
    return out;
}
inline Bytes chunkBe(std::string_view id, const Bytes& body)
{
    Bytes out;
    chunkBe(out, id, body);
    return out;
}

// "RIFF", its size, the form type, then the chunks as given.
inline Bytes riff(const Bytes& chunks, std::string_view type = "WAVE")
{
    Bytes out;
    chunkHeadLe(out, "RIFF", uint32_t(chunks.size() + 4));
    kit::LeWriter w(out);
    w.text(type);
    w.bytes(chunks);
    return out;
}

// "FORM", its size, the form type, then the chunks as given.
inline Bytes form(const Bytes& chunks, std::string_view type = "AIFF")
{
    Bytes out;
    chunkHeadBe(out, "FORM", uint32_t(chunks.size() + 4));
    kit::BeWriter w(out);
    w.text(type);
    w.bytes(chunks);
    return out;
}

// The 16-byte body of a WAV "fmt " chunk for PCM; the byte rate and block
// size follow from the width, so a width under 8 bits gives a block of 0.
inline Bytes fmtBody(uint16_t channels, uint32_t rate, uint16_t bits)
{
    Bytes out;
    kit::LeWriter w(out);
    w.u16(1);
    w.u16(channels);
    w.u32(rate);
    w.u32(rate * channels * bits / 8);
    w.u16(uint16_t(channels * bits / 8));
    w.u16(bits);
    return out;
}

// The body of an AIFF COMM chunk; the rate as the ten bytes of its 80-bit
// extended number, written as given (normalised or not).
inline Bytes commBody(uint16_t channels, uint32_t frames, uint16_t bits, const std::array<uint8_t, 10>& rate)
{
    Bytes out;
    kit::BeWriter w(out);
    w.u16(channels);
    w.u32(frames);
    w.u16(bits);
    w.bytes(rate);
    return out;
}

// The body of an AIFF SSND chunk: offset 0, block size 0, then the data.
inline Bytes ssndBody(const Bytes& data)
{
    Bytes out;
    kit::BeWriter w(out);
    w.u32(0);
    w.u32(0);
    w.bytes(data);
    return out;
}

struct AiffMarker {
    uint16_t id;
    uint32_t position;
};

// The body of an AIFF MARK chunk holding the markers in the order given,
// each named "m" (a count byte and one character: even, so no pad).
inline Bytes markBody(const std::vector<AiffMarker>& markers)
{
    Bytes out;
    kit::BeWriter w(out);
    w.u16(uint16_t(markers.size()));
    for (const AiffMarker& m : markers) {
        w.u16(m.id);
        w.u32(m.position);
        w.u8(1);
        w.text("m");
    }
    return out;
}

// The same with the ids 0, 1, 2, ... in the order given.
inline Bytes numberedMarkBody(std::initializer_list<uint32_t> positions)
{
    std::vector<AiffMarker> markers;
    for (uint32_t p : positions) markers.push_back({uint16_t(markers.size()), p});
    return markBody(markers);
}

// The body of an AIFF INST chunk over all notes and velocities, base note
// 60, gain 0, a sustain loop from marker 0 to marker 1 played in
// `sustainPlayMode` (0 none, 1 forward, 2 back and forth) and no release
// loop.
inline Bytes instBody(uint16_t sustainPlayMode)
{
    Bytes out;
    kit::BeWriter w(out);
    w.u8(60), w.u8(0);             // base note, detune
    w.u8(0), w.u8(127);            // lowest and highest note
    w.u8(0), w.u8(127);            // lowest and highest velocity
    w.u16(0);                      // gain
    w.u16(sustainPlayMode), w.u16(0), w.u16(1);
    w.u16(0), w.u16(0), w.u16(0);  // release loop: mode 0, markers 0 and 0
    return out;
}

} // namespace kittest

#endif
