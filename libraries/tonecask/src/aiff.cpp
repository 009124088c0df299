// AIFF: "FORM" size "AIFF", then big-endian chunks (id, u32 size, data, a
// pad byte after odd data). COMM must come first (channels, frames, width,
// 80-bit rate). SSND holds the samples after an 8-byte offset/block-size
// head. MARK gives the loop: its first marker is the loop start, the second
// the frame after the loop; an INST chunk whose sustain loop is not played
// forward (mode 1) clears a loop read before it. Other chunks are skipped.
//
// The rate is read from the low byte of the exponent and the top 32 bits of
// the mantissa, which covers every rate the kit writes or meets; the writer
// stores the rate unnormalised under exponent 0x401E. Odd SSND data is
// followed by a pad byte on write; on read a zero byte after odd SSND data
// (and after an odd COMM) is taken as that pad (chunk ids never start with
// 0, so unpadded files still read). Chunk sizes that would move backwards or past the end of
// the file fail the walk. The frame count is clipped to the whole frames the
// SSND chunk holds (COMM's count is only a claim); a sound left with no
// frames, or whose frames are narrower than a byte, is not supported.
#include <algorithm>
#include <cstring>
#include <vector>

#include "internal.h"
#include "kit/bigendian.h"
#include "kit/swap.h"

namespace tonecask {
namespace {

struct AiffHeader {
    uint16_t channels = 0;
    uint32_t frames = 0;
    uint16_t bits = 0;
    uint32_t rate = 0;
    uint32_t loopStart = 0;
    uint32_t loopEnd = 0;
    uint64_t soundBytes = 0;  // what the SSND chunk holds after its head
};

uint32_t aiffSampleRate(const uint8_t rate[10])
{
    return kit::loadBe32(rate + 2) >> ((30 - rate[1]) & 31);
}

bool readAiffHeader(InputFile& in, AiffHeader& h)
{
    char id[4];
    uint32_t size;
    if (!in.readId(id) || std::memcmp(id, "FORM", 4) || !in.readBe32(size) || !in.readId(id) ||
        std::memcmp(id, "AIFF", 4))
        return false;
    uint8_t rate[10];
    if (!in.readId(id) || std::memcmp(id, "COMM", 4) || !in.readBe32(size) || size < 18 ||
        !in.readBe16(h.channels) || !in.readBe32(h.frames) || !in.readBe16(h.bits) || !in.read(rate, 10) ||
        !in.skip(size - 18))
        return false;
    if ((size & 1) && in.peekByte() == 0)
        in.skip(1);  // the pad byte of an odd COMM
    h.rate = aiffSampleRate(rate);

    h.loopStart = h.loopEnd = 0;
    bool haveSound = false;
    uint64_t soundStart = 0;
    while (in.readId(id)) {
        if (!in.readBe32(size))
            break;
        const uint64_t body = in.position();
        uint64_t end = body + size + (size & 1);
        if (end == in.size() + 1)
            end = in.size();  // a last odd chunk without its pad byte
        if (!std::memcmp(id, "SSND", 4)) {
            uint32_t offset, blockSize;
            if (size < 8 || !in.readBe32(offset) || !in.readBe32(blockSize))
                return false;
            soundStart = in.position();
            h.soundBytes = size - 8;
            haveSound = true;
            if (!in.skip(size - 8))
                return false;
            if ((size & 1) && in.peekByte() == 0)
                in.skip(1);
            continue;
        }
        if (!std::memcmp(id, "MARK", 4)) {
            uint16_t count;
            if (!in.readBe16(count))
                return false;
            for (uint16_t m = 0; m < count; ++m) {
                uint16_t markerId;
                uint32_t position;
                uint8_t nameLength;
                if (!in.readBe16(markerId) || !in.readBe32(position) || !in.read(&nameLength, 1) ||
                    !in.skip(nameLength))
                    return false;
                if ((in.position() & 1) && !in.skip(1))
                    return false;
                if (m == 0)
                    h.loopStart = position;
                else if (m == 1)
                    h.loopEnd = position;
            }
        } else if (!std::memcmp(id, "INST", 4)) {
            uint8_t notes[8];
            uint16_t playMode;
            if (!in.read(notes, 8) || !in.readBe16(playMode))
                return false;
            if (playMode != 1)
                h.loopStart = h.loopEnd = 0;
        }
        // Every chunk ends where its size says, never behind what was read.
        if (!in.seekForwardTo(end))
            return false;
    }
    return haveSound && in.rewindTo(soundStart);
}

} // namespace

int readAiffFile(const char* path, SoundInfo* info, void* samples)
{
    InputFile in(path);
    if (!in.isOpen())
        return TONECASK_CANNOT_OPEN;
    AiffHeader h;
    if (!readAiffHeader(in, h))
        return TONECASK_NOT_SUPPORTED;
    // COMM's frame count is a claim; the frames are what SSND holds. A
    // sound with none left is no sound.
    const uint32_t frameBytes = (uint32_t(h.channels) * h.bits) / 8;
    if (frameBytes == 0)
        return TONECASK_NOT_SUPPORTED;
    h.frames = static_cast<uint32_t>(std::min<uint64_t>(h.frames, h.soundBytes / frameBytes));
    if (h.frames == 0)
        return TONECASK_NOT_SUPPORTED;
    int64_t length = bufferLengthFor(h.frames, h.channels, h.bits);
    if (length < 0 || h.frames > INT32_MAX || h.rate > INT32_MAX)
        return TONECASK_NOT_SUPPORTED;
    int32_t callerLength = info->bufferLength;
    info->channels = h.channels;
    info->bitsPerSample = h.bits;
    info->sampleRate = static_cast<int32_t>(h.rate);
    info->samples = static_cast<int32_t>(h.frames);
    info->loopStart = static_cast<int32_t>(h.loopStart);
    info->loopEnd = static_cast<int32_t>(h.loopEnd);
    info->bufferLength = static_cast<int32_t>(length);
    if (samples && length > 0) {
        uint64_t n = callerLength > 0 && callerLength < length ? uint64_t(callerLength) : uint64_t(length);
        in.readPadded(samples, n);
        if (h.bits == 16)
            swapArray16(static_cast<int16_t*>(samples), static_cast<uint32_t>(n / 2));
    }
    return TONECASK_OK;
}

} // namespace tonecask

int writeAiffFile(const char* path, const SoundInfo* info, void* samples)
{
    using namespace tonecask;
    if ((info->bitsPerSample != 8 && info->bitsPerSample != 16) || info->bufferLength < 0)
        return TONECASK_NOT_SUPPORTED;
    uint64_t d64 = uint64_t(static_cast<uint32_t>(info->samples)) * static_cast<uint32_t>(info->channels) *
                   (info->bitsPerSample / 8);
    if (d64 > 0xFFFFFF00u)
        return TONECASK_NOT_SUPPORTED;
    const uint32_t d = static_cast<uint32_t>(d64);
    const bool looped = info->loopEnd != 0;

    std::vector<uint8_t> head;
    kit::BeWriter w(head);
    auto id = [&](const char* s) { w.bytes({reinterpret_cast<const uint8_t*>(s), 4}); };
    id("FORM");
    w.u32(46 + d + (d & 1) + (looped ? 70 : 0));
    id("AIFF");
    id("COMM");
    w.u32(18);
    w.u16(static_cast<uint16_t>(info->channels));
    w.u32(static_cast<uint32_t>(info->samples));
    w.u16(static_cast<uint16_t>(info->bitsPerSample));
    w.u8(0x40);
    w.u8(0x1E);
    w.u32(static_cast<uint32_t>(info->sampleRate) & 0x7FFFFFFFu);
    w.u32(0);
    id("SSND");
    w.u32(d + 8);
    w.u32(0);
    w.u32(0);

    std::vector<uint8_t> tail;
    kit::BeWriter t(tail);
    if (d & 1)
        t.u8(0);
    if (looped) {
        auto tid = [&](const char* s) { t.bytes({reinterpret_cast<const uint8_t*>(s), 4}); };
        tid("INST");
        t.u32(20);
        for (uint8_t b : {64, 0, 0, 127, 0, 127})  // base note, detune, notes, velocities
            t.u8(b);
        t.u16(0);                              // gain
        t.u16(1), t.u16(0), t.u16(1);          // sustain loop: forward, markers 0..1
        t.u16(1), t.u16(0), t.u16(0);          // release loop
        tid("MARK");
        t.u32(34);
        t.u16(2);
        const char* names[2] = {"beg loop", "end loop"};
        const int32_t positions[2] = {info->loopStart, info->loopEnd};
        for (int m = 0; m < 2; ++m) {
            t.u16(static_cast<uint16_t>(m));
            t.u32(static_cast<uint32_t>(positions[m]));
            t.u8(8);
            t.bytes({reinterpret_cast<const uint8_t*>(names[m]), 8});
            t.u8(0);
        }
    }
    // The interface promises the caller's 16-bit buffer comes back swapped.
    if (info->bitsPerSample == 16 && samples)
        swapArray16(static_cast<int16_t*>(samples), static_cast<uint32_t>(info->bufferLength) / 2);
    return writeFile(path, head, samples, static_cast<size_t>(info->bufferLength), tail) ? TONECASK_OK
                                                                                          : TONECASK_CANNOT_OPEN;
}
