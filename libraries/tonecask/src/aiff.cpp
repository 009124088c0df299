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
// SSND chunk holds (COMM's count is only a claim, given back as the frames
// announced); a sound left with no frames, or whose frames are narrower
// than a byte, is not supported.
#include <algorithm>
#include <cstring>
#include <vector>

#include "internal.h"
#include "kit/byteorder.h"
#include "kit/swap.h"

namespace tonecask {
namespace {

// The records as they lie in the file (big-endian).
struct AiffChunkHeader {
    char id[4];
    kit::Be32 size;
    bool is(const char (&name)[5]) const { return std::memcmp(id, name, 4) == 0; }
};
static_assert(sizeof(AiffChunkHeader) == 8 && kit::kIsFileRecord<AiffChunkHeader>);

struct AiffFormHeader {
    AiffChunkHeader chunk;  // "FORM"
    char type[4];           // "AIFF"
};
static_assert(sizeof(AiffFormHeader) == 12 && kit::kIsFileRecord<AiffFormHeader>);

// COMM's body. The rate is an 80-bit extended float: sign and biased
// exponent, then the 64-bit mantissa.
struct AiffCommon {
    kit::Be16 channels;
    kit::Be32 frames;
    kit::Be16 bits;
    kit::Be16 rateExponent;
    kit::Be32 rateMantissaHigh, rateMantissaLow;
};
static_assert(sizeof(AiffCommon) == 18 && kit::kIsFileRecord<AiffCommon>);

// What comes before the samples in SSND.
struct AiffSoundHead {
    kit::Be32 offset, blockSize;
};
static_assert(sizeof(AiffSoundHead) == 8 && kit::kIsFileRecord<AiffSoundHead>);

// A MARK marker before its name's characters.
struct AiffMarker {
    kit::Be16 id;
    kit::Be32 position;
    uint8_t nameLength;
};
static_assert(sizeof(AiffMarker) == 7 && kit::kIsFileRecord<AiffMarker>);

// The part of INST that is read: the notes and velocities, the gain and the
// sustain loop's play mode.
struct AiffInstrumentHead {
    uint8_t notes[6];
    kit::Be16 gain;
    kit::Be16 sustainPlayMode;
};
static_assert(sizeof(AiffInstrumentHead) == 10 && kit::kIsFileRecord<AiffInstrumentHead>);

AiffChunkHeader aiffChunkHeader(const char (&id)[5], uint32_t size)
{
    AiffChunkHeader h;
    std::memcpy(h.id, id, 4);
    h.size = size;
    return h;
}

struct AiffHeader {
    uint16_t channels = 0;
    uint32_t frames = 0;
    uint16_t bits = 0;
    uint32_t rate = 0;
    uint32_t loopStart = 0;
    uint32_t loopEnd = 0;
    uint64_t soundBytes = 0;  // what the SSND chunk holds after its head
};

uint32_t aiffSampleRate(const AiffCommon& comm)
{
    const int exponent = comm.rateExponent & 0xFF;
    return comm.rateMantissaHigh >> ((30 - exponent) & 31);
}

bool readAiffHeader(InputFile& in, AiffHeader& h)
{
    AiffFormHeader form;
    if (!in.readRecord(form) || !form.chunk.is("FORM") || std::memcmp(form.type, "AIFF", 4))
        return false;
    AiffChunkHeader chunk;
    AiffCommon comm;
    if (!in.readRecord(chunk) || !chunk.is("COMM") || chunk.size < sizeof comm || !in.readRecord(comm) ||
        !in.skip(chunk.size - sizeof comm))
        return false;
    if ((chunk.size & 1) && in.peekByte() == 0)
        in.skip(1);  // the pad byte of an odd COMM
    h.channels = comm.channels;
    h.frames = comm.frames;
    h.bits = comm.bits;
    h.rate = aiffSampleRate(comm);

    h.loopStart = h.loopEnd = 0;
    bool haveSound = false;
    uint64_t soundStart = 0;
    while (in.readRecord(chunk)) {
        const uint32_t size = chunk.size;
        const uint64_t body = in.position();
        uint64_t end = body + size + (size & 1);
        if (end == in.size() + 1)
            end = in.size();  // a last odd chunk without its pad byte
        if (chunk.is("SSND")) {
            AiffSoundHead head;
            if (size < sizeof head || !in.readRecord(head))
                return false;
            soundStart = in.position();
            h.soundBytes = size - sizeof head;
            haveSound = true;
            if (!in.skip(size - sizeof head))
                return false;
            if ((size & 1) && in.peekByte() == 0)
                in.skip(1);
            continue;
        }
        if (chunk.is("MARK")) {
            kit::Be16 count;
            if (!in.readRecord(count))
                return false;
            for (uint16_t m = 0; m < count; ++m) {
                AiffMarker marker;
                if (!in.readRecord(marker) || !in.skip(marker.nameLength))
                    return false;
                if ((in.position() & 1) && !in.skip(1))
                    return false;
                if (m == 0)
                    h.loopStart = marker.position;
                else if (m == 1)
                    h.loopEnd = marker.position;
            }
        } else if (chunk.is("INST")) {
            AiffInstrumentHead instrument;
            if (!in.readRecord(instrument))
                return false;
            if (instrument.sustainPlayMode != 1)
                h.loopStart = h.loopEnd = 0;
        }
        // Every chunk ends where its size says, never behind what was read.
        if (!in.seekForwardTo(end))
            return false;
    }
    return haveSound && in.rewindTo(soundStart);
}

} // namespace

int readAiffFile(const char* path, SoundInfo* info, void* samples, uint32_t* announced)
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
    const uint32_t commFrames = h.frames;
    h.frames = static_cast<uint32_t>(std::min<uint64_t>(h.frames, h.soundBytes / frameBytes));
    if (h.frames == 0)
        return TONECASK_NOT_SUPPORTED;
    int64_t length = bufferLengthFor(h.frames, h.channels, h.bits);
    if (length < 0 || h.frames > INT32_MAX || h.rate > INT32_MAX)
        return TONECASK_NOT_SUPPORTED;
    if (announced)
        *announced = commFrames;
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

    // The rate is stored unnormalised: the integer as the mantissa's top
    // 32 bits under exponent 0x401E (2^31).
    AiffCommon comm;
    comm.channels = static_cast<uint16_t>(info->channels);
    comm.frames = static_cast<uint32_t>(info->samples);
    comm.bits = static_cast<uint16_t>(info->bitsPerSample);
    comm.rateExponent = 0x401E;
    comm.rateMantissaHigh = static_cast<uint32_t>(info->sampleRate) & 0x7FFFFFFFu;
    comm.rateMantissaLow = 0;
    AiffFormHeader form;
    form.chunk = aiffChunkHeader("FORM", 46 + d + (d & 1) + (looped ? 70 : 0));
    std::memcpy(form.type, "AIFF", 4);
    const AiffSoundHead sound{0, 0};

    std::vector<uint8_t> head;
    kit::BeWriter w(head);
    w.record(form);
    w.record(aiffChunkHeader("COMM", sizeof comm));
    w.record(comm);
    w.record(aiffChunkHeader("SSND", sizeof sound + d));
    w.record(sound);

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
