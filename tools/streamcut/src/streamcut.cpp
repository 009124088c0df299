// streamcut: 16-bit stereo WAV (32000 or 48000 Hz) to the disc's streaming
// audio track, and optionally that track decoded back to WAV.
//
// Track format: no header; 32-byte frames of 28 stereo sample pairs each:
//   byte 0, 1   left and right header (predictor << 4 | shift)
//   byte 2, 3   copies of bytes 0 and 1
//   byte 4 + i  pair i: left nibble in bits 0-3, right nibble in bits 4-7
// then zero bytes up to the next multiple of 32768. The rate is not stored.
//
// WAV input, read strictly in order, in 112-byte blocks, so it may be a
// pipe (the "fmt " record is kit/wavfmt.h's):
//   supports  "RIFF", size, "WAVE", then a "fmt " chunk of tag 1 (PCM),
//             2 channels, 32000 or 48000 Hz, block align 4 and 16 bits,
//             then "data" directly after it;
//   ignores   the RIFF size, the bytes per second, the tail of a fmt chunk
//             longer than 16 bytes (passed over), whatever follows the data
//             the data size names;
//   refuses   (one line naming what is wrong, status -4) any other first
//             chunk, format or second chunk: other chunks are not searched
//             for, and an odd-sized fmt chunk's pad byte is not passed over,
//             so the data id is not found after it; a fmt chunk shorter than
//             16 bytes.
//
// Exit status: -1 wrong argument count, -2 input not readable, -3 track not
// creatable, -4 WAV header refused, -5 track not readable again, -6 decoded
// WAV not creatable (a shell sees 255 to 250); 0 when everything was done;
// kIoFailure, kUserAbort or kInvalidTrack when a track could not be
// completely encoded or decoded.
//
// The track and the decoded WAV are written under temporary names
// (kit/pendingoutput.h) and put in place together only when the run ends
// with status 0: any other status leaves the files of an earlier run as
// they were.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "codec.h"
#include "console_keys.h"
#include "kit/byteorder.h"
#include "kit/outputclash.h"
#include "kit/pendingoutput.h"
#include "kit/wavfmt.h"

namespace streamcut {
namespace {

constexpr int kIoFailure = 1;    // a read, write, allocation or close failed
constexpr int kUserAbort = 2;    // escape pressed: the track ends early
constexpr int kInvalidTrack = 3; // the track holds a frame that cannot be decoded

constexpr uint32_t kTrackAlign = 0x8000;
// The one WAV format read and written: 16-bit stereo PCM.
constexpr uint16_t kChannels = 2;
constexpr uint16_t kBlockAlign = 4;
constexpr uint16_t kBitsPerSample = 16;

// A frame of the track as it lies in the track.
struct TrackFrame {
    uint8_t header[2];      // left, right: predictor << 4 | shift
    uint8_t headerCopy[2];  // the same again
    uint8_t pairs[kSamplesPerFrame];  // left nibble in bits 0-3, right in 4-7
};
static_assert(sizeof(TrackFrame) == kFrameBytes && kit::kIsFileRecord<TrackFrame>);

// One stereo pair of 16-bit samples as the WAV data holds it, and the 28
// pairs one frame codes.
struct StereoPair {
    kit::Le16 left, right;
};
using Block = StereoPair[kSamplesPerFrame];
static_assert(sizeof(Block) == kBlockBytes && kit::kIsFileRecord<StereoPair>);

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct WaveInfo {
    uint32_t rate = 0;
    uint32_t dataBytes = 0;
};

bool readExact(FILE* f, void* buf, size_t n) { return std::fread(buf, 1, n, f) == n; }

bool writeExact(FILE* f, const void* buf, size_t n) { return std::fwrite(buf, 1, n, f) == n; }

// Passes over n bytes by reading them, so that pipes work too.
bool skipBytes(FILE* f, uint32_t n)
{
    uint8_t buf[256];
    while (n > 0) {
        uint32_t step = n < sizeof buf ? n : uint32_t(sizeof buf);
        if (!readExact(f, buf, step)) return false;
        n -= step;
    }
    return true;
}

bool checkWaveHeader(FILE* in, WaveInfo& info)
{
    const char bell = 7;
    kit::RiffFormHeader form;
    if (!readExact(in, form.chunk.id, sizeof form.chunk.id) || !form.chunk.is("RIFF")) {
        std::printf("invalid RIFF header%c\n", bell);
        return false;
    }
    if (!readExact(in, &form.chunk.size, sizeof form.chunk.size) || !readExact(in, form.type, sizeof form.type) ||
        !form.is("RIFF", "WAVE")) {
        std::printf("invalid WAVE chunk%c\n", bell);
        return false;
    }
    kit::RiffChunkHeader chunk;
    if (!readExact(in, &chunk, sizeof chunk) || !chunk.is("fmt ")) {
        std::printf("invalid fmt chunk%c\n", bell);
        return false;
    }
    // The fields are read, the rest of a longer chunk passed over; a chunk
    // shorter than the fields is refused.
    const kit::WavFormatRead read = kit::readWavFormatChunk(
        chunk.size, [in](void* to, size_t n) { return readExact(in, to, n); },
        [in](uint32_t n) { return skipBytes(in, n); });
    if (!read.ok()) {
        std::printf("invalid fmt chunk%c\n", bell);
        return false;
    }
    const kit::WavFormat& fmt = read.format;
    if (fmt.formatTag != kit::kWavFormatPcm) {
        std::printf("sample contents is not PCM%c\n", bell);
        return false;
    }
    if (fmt.channels != kChannels) {
        std::printf("sample contents is not stereo%c\n", bell);
        return false;
    }
    info.rate = fmt.sampleRate;
    if (info.rate != 32000 && info.rate != 48000) {
        std::printf("sample contents is not 32kHz or 48kHz%c\n", bell);
        return false;
    }
    if (fmt.blockAlign != kBlockAlign) {
        std::printf("samples are not aligned to 4 bytes%c\n", bell);
        return false;
    }
    if (fmt.bitsPerSample != kBitsPerSample) {
        std::printf("samples are not 16bit%c\n", bell);
        return false;
    }
    if (!readExact(in, &chunk, sizeof chunk) || !chunk.is("data")) {
        std::printf("invalid data chunk%c\n", bell);
        return false;
    }
    info.dataBytes = chunk.size;
    return true;
}

struct TrackWriter {
    FILE* out;
    uint64_t written = 0;

    bool frame(const EncoderState& left, const EncoderState& right, const int (&q)[2][kSamplesPerFrame])
    {
        TrackFrame f;
        f.header[0] = f.headerCopy[0] = left.currentHeader;
        f.header[1] = f.headerCopy[1] = right.currentHeader;
        for (int i = 0; i < kSamplesPerFrame; ++i) f.pairs[i] = uint8_t((q[0][i] & 15) | (q[1][i] & 15) << 4);
        if (!writeExact(out, &f, sizeof f)) return false;
        written += sizeof f;
        return true;
    }
};

void feedBlock(EncoderState (&enc)[2], const Block& block, int (&q)[2][kSamplesPerFrame])
{
    for (int i = 0; i < kSamplesPerFrame; ++i) {
        q[0][i] = encodeSample(enc[0], int16_t(block[i].left), i);
        q[1][i] = encodeSample(enc[1], int16_t(block[i].right), i);
    }
}

// Returns 0, or the status for a track that could not be completely made.
int encodeTrack(FILE* in, FILE* out, uint32_t dataBytes, const ConsoleKeys& keys)
{
    std::printf("encoding %d samples\n", int(dataBytes / 4));
    if (dataBytes < uint32_t(kBlockBytes)) {
        std::printf("data length cannot be less than %d bytes\n", kBlockBytes);
        return 0;
    }
    EncoderState enc[2];
    TrackWriter track{out};
    Block block;
    int q[2][kSamplesPerFrame];
    int status = 0;

    if (!readExact(in, block, sizeof block)) {
        std::printf("error encountered while reading input file\n");
        return kIoFailure;
    }
    feedBlock(enc, block, q); // chooses block 0's header; its output is the empty delay line

    const uint32_t blocks = dataBytes / kBlockBytes;
    for (uint32_t n = 1; n < blocks; ++n) {
        if (!readExact(in, block, sizeof block)) {
            std::printf("error encountered while reading input file\n");
            status = kIoFailure;
            break;
        }
        feedBlock(enc, block, q);
        if (!track.frame(enc[0], enc[1], q)) {
            std::printf("error encountered while writing output file\n");
            return kIoFailure;
        }
        if (keys.keyWaiting() && keys.readKey() == kEscapeKey) {
            std::printf("user aborted program!\n");
            status = kUserAbort;
            break;
        }
    }

    // One silent block pushes the last block read out of the delay line.
    for (StereoPair& pair : block) pair = {};
    feedBlock(enc, block, q);
    if (!track.frame(enc[0], enc[1], q)) {
        std::printf("error encountered while writing output file\n");
        return kIoFailure;
    }

    if (track.written % kTrackAlign != 0) {
        uint32_t missing = uint32_t(kTrackAlign - track.written % kTrackAlign);
        std::vector<uint8_t> zeros;
        try {
            zeros.assign(missing, 0);
        } catch (const std::bad_alloc&) {
            std::printf("error encountered while allocating %d bytes for padding\n", int(missing));
            return kIoFailure;
        }
        std::printf("Padding %d bytes\n", int(missing));
        if (!writeExact(out, zeros.data(), zeros.size())) {
            std::printf("error encountered while writing output file\n");
            return kIoFailure;
        }
    }
    return status;
}

// The head of the decoded WAV for dataBytes of samples.
std::vector<uint8_t> wavHead(uint32_t rate, uint32_t dataBytes)
{
    std::vector<uint8_t> bytes;
    kit::LeWriter w(bytes);
    kit::appendPcmWavHead(w, kit::pcmWavFormat(kChannels, rate, kBlockAlign, kBitsPerSample), dataBytes);
    return bytes;
}

int decodeTrack(FILE* in, FILE* out, uint32_t rate)
{
    DecoderState dec[2];
    std::printf("decoding samples\n");
    std::vector<uint8_t> head = wavHead(rate, 0);
    if (!writeExact(out, head.data(), head.size())) {
        std::printf("error encountered while writing output file\n");
        return kIoFailure;
    }
    uint32_t decoded = 0;
    int status = 0;
    TrackFrame f;
    Block pcm;
    while (readExact(in, &f, sizeof f)) {
        // Differing copies, or a predictor the codec does not have, mean the
        // bytes are not a track (or not one of ours).
        if (f.header[0] != f.headerCopy[0] || f.header[1] != f.headerCopy[1] || !validHeader(f.header[0]) ||
            !validHeader(f.header[1])) {
            std::printf("invalid ADPCM file\n");
            status = kInvalidTrack;
            break;
        }
        for (int i = 0; i < kSamplesPerFrame; ++i) {
            pcm[i].left = uint16_t(decodeSample(dec[0], f.header[0], f.pairs[i] & 15));
            pcm[i].right = uint16_t(decodeSample(dec[1], f.header[1], f.pairs[i] >> 4));
        }
        if (!writeExact(out, pcm, sizeof pcm)) {
            std::printf("error encountered while writing output file\n");
            return kIoFailure;
        }
        decoded += sizeof pcm;
    }
    if (std::ferror(in)) {
        std::printf("error encountered while reading input file\n");
        status = kIoFailure;
    }
    head = wavHead(rate, decoded);
    if (std::fseek(out, 0, SEEK_SET) != 0 || !writeExact(out, head.data(), head.size())) {
        std::printf("error encountered while writing output file\n");
        return kIoFailure;
    }
    return status;
}

// Closes a written file; buffered data that cannot reach the disk shows here.
bool closeOutput(File& f)
{
    return std::fclose(f.release()) == 0;
}

// Puts the outputs in place when the run ends with status 0.
int keepOutputs(kit::PendingOutputs& pending, int status)
{
    if (status != 0) return status;
    if (!pending.commit()) {
        std::printf("error encountered while writing output file\n");
        return kIoFailure;
    }
    return 0;
}

// With `noSafeName`, no name of the output's temporary file was safe to
// open it by (prepare() refused with ENOTSUP): the reason follows.
int cannotOpenOutput(const char* path, int status, bool noSafeName = false)
{
    std::printf("\ncannot open output file %s program aborting\n", path);
    if (noSafeName) std::printf("%s: %s\n", path, kit::PendingOutputs::kNoSafeName);
    return status;
}

int run(int argc, char** argv)
{
    std::printf("streamcut v1.4\n");
    if (argc != 3 && argc != 4) {
        std::printf("\nusage: streamcut <input file> <output file 1> <output file 2>\n");
        std::printf("\n");
        std::printf("input file    : WAV file to encode\n");
        std::printf("output file 1 : ADPCM file to write\n");
        std::printf("output file 2 : optional WAV file to write (decoded ADPCM)\n");
        std::printf("\n");
        return -1;
    }
    const char* inputPath = argv[1];
    const char* trackPath = argv[2];
    const char* decodedPath = argc == 4 ? argv[3] : nullptr;

    File in(std::fopen(inputPath, "rb"));
    if (!in) {
        std::printf("\ncannot open input file %s program aborting\n", inputPath);
        return -2;
    }
    // An output naming the input (or the track it is decoded from) would be
    // truncated before it is read.
    if (kit::sameFileOrPath(inputPath, trackPath)) return cannotOpenOutput(trackPath, -3);
    if (decodedPath && (kit::sameFileOrPath(inputPath, decodedPath) || kit::sameFileOrPath(trackPath, decodedPath)))
        return cannotOpenOutput(decodedPath, -6);

    // Outputs are opened by the names prepare() gives: the temporary files
    // (or a device as the name's lookup found it); the track is read back
    // from its own.
    kit::PendingOutputs pending;
    const std::string trackFile = pending.prepare(trackPath);
    File track(trackFile.empty() ? nullptr : std::fopen(trackFile.c_str(), "wb"));
    if (!track) return cannotOpenOutput(trackPath, -3, trackFile.empty() && errno == ENOTSUP);

    WaveInfo info;
    if (!checkWaveHeader(in.get(), info)) return -4;

    int status;
    {
        ConsoleKeys keys;
        status = encodeTrack(in.get(), track.get(), info.dataBytes, keys);
    }
    in.reset();
    if (!closeOutput(track)) {
        std::printf("error encountered while writing output file\n");
        status = kIoFailure;
    }

    if (!decodedPath) {
        std::printf("No decompress output file specified, program terminating\n");
        return keepOutputs(pending, status);
    }
    File trackIn(std::fopen(trackFile.c_str(), "rb"));
    if (!trackIn) {
        std::printf("\ncannot open input file %s program aborting\n", trackPath);
        return -5;
    }
    const std::string wavFile = pending.prepare(decodedPath);
    File wav(wavFile.empty() ? nullptr : std::fopen(wavFile.c_str(), "wb"));
    if (!wav) return cannotOpenOutput(decodedPath, -6, wavFile.empty() && errno == ENOTSUP);
    int decodeStatus = decodeTrack(trackIn.get(), wav.get(), info.rate);
    if (!closeOutput(wav) && decodeStatus == 0) {
        std::printf("error encountered while writing output file\n");
        decodeStatus = kIoFailure;
    }
    std::printf("Done.\n");
    return keepOutputs(pending, status != 0 ? status : decodeStatus);
}

} // namespace
} // namespace streamcut

int main(int argc, char** argv) { return streamcut::run(argc, argv); }
