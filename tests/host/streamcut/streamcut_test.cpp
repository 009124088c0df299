// streamcut: the codec's building blocks worked by hand, the program against
// an independent Python model of the track (streamcut_ref.py, with committed
// goldens), sox and python's wave module as readers of the decoded WAV, and
// a pseudo-terminal for the escape key.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec.h"
#include "kit/byteorder.h"
#include "kit/pendingoutput.h"
#include "kit_test_support.h"

namespace fs = std::filesystem;
using kittest::readFile;
using kittest::RunResult;

namespace {

const std::string kTestDir = STREAMCUT_TEST_DIR;

// ---- building blocks --------------------------------------------------

TEST(StreamcutCodec, ChooseFilterShiftPicksLeastPeakAndShift)
{
    struct {
        uint16_t p[4];
        uint8_t header;
    } cases[] = {
        {{0, 0, 0, 0}, 0x0C},                // silence: predictor 0, shift 12
        {{0x4000, 0x5000, 0x6000, 0x7000}, 0x00},
        {{0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF}, 0x00},
        {{900, 300, 300, 400}, 0x16},        // tie of 1 and 2 picks 1; 300 doubles 6 times
        {{900, 800, 700, 0x2000}, 0x25},
        {{0x3FFF, 0x5000, 0x5000, 0x5000}, 0x01},
        {{0x2000, 0x2000, 0x2000, 0x2000}, 0x01},
        {{9, 9, 9, 8}, 0x3B},                // 8 << 11 = 0x4000
        {{9, 9, 9, 1}, 0x3C},                // at most 12
        {{5, 9, 9, 9}, 0x0C},
    };
    for (const auto& c : cases)
        EXPECT_EQ(streamcut::chooseFilterShift(c.p[0], c.p[1], c.p[2], c.p[3]), c.header)
            << c.p[0] << " " << c.p[1] << " " << c.p[2] << " " << c.p[3];
}

TEST(StreamcutCodec, QuantizeRoundsHalfUpAndClamps)
{
    struct {
        int d, shift, q;
    } cases[] = {
        {3, 12, 3}, {-8, 12, -8}, {100, 12, 7}, {-100, 12, -8},
        {2048, 0, 1}, {-2048, 0, 0}, {-2049, 0, -1}, {6143, 0, 1}, {6144, 0, 2},
        {96, 8, 6}, {-88, 8, -5}, {-90, 8, -6}, {32767, 0, 7}, {-32768, 0, -8},
    };
    for (const auto& c : cases) EXPECT_EQ(streamcut::quantize(c.d, c.shift), c.q) << c.d << " >> " << c.shift;
}

TEST(StreamcutCodec, ArithmeticAndClamps)
{
    using namespace streamcut;
    EXPECT_EQ(expandNibble(7, 0), 28672);
    EXPECT_EQ(expandNibble(8, 0), -32768);
    EXPECT_EQ(expandNibble(-1, 12), -1);
    EXPECT_EQ(expandNibble(15, 12), -1);
    EXPECT_EQ(expandNibble(3, 4), 768);
    EXPECT_EQ(expandNibble(8, 15), -1); // beyond 12: the arithmetic shift goes on

    EXPECT_EQ(predict(0, 123456, -99), 0);
    EXPECT_EQ(predict(1, 64 * 100, 0), 6000);
    EXPECT_EQ(predict(2, 64 * 1000, 64 * 1000), 63 * 1000);
    EXPECT_EQ(predict(3, -64, 64), -153); // (-98*64 - 55*64 + 32) >> 6
    EXPECT_EQ(predict(2, 4000000, -4000000), 0x1FFFFF);
    EXPECT_EQ(predict(2, -4000000, 4000000), -0x200000);

    EXPECT_EQ(toSample16(-1), -1);
    EXPECT_EQ(toSample16(64 * 40000), 32767);
    EXPECT_EQ(toSample16(-64 * 40000), -32768);

    EXPECT_EQ(filterResidual(0, 0, -32768, 0, 0), -32767); // -36864 clamps to -32767
    EXPECT_EQ(filterResidual(0, 0, 32767, 0, 0), 32767);
    EXPECT_EQ(filterResidual(60, 0, 7, 1, 0), 7);           // (7 - 60/64 -> 0) * 9 / 8
    EXPECT_EQ(filterResidual(115, -52, -9, 1, 0), -11);     // (-9 - 1) * 9 / 8 truncates toward zero
    EXPECT_EQ(updatePeak(-300, 200), 300);
    EXPECT_EQ(updatePeak(100, 200), 200);
}

TEST(StreamcutCodec, DecoderRebuildsWhatTheEncoderQuantized)
{
    // Feed a block and a flush block through one encoder channel; decoding
    // the returned nibbles with the headers used must give the encoder's s.
    streamcut::EncoderState enc;
    streamcut::DecoderState dec;
    int16_t input[2][28] = {};
    for (int i = 0; i < 28; ++i) input[0][i] = int16_t(i * 997 % 20000 - 10000);
    for (int b = 0; b < 2; ++b)
        for (int i = 0; i < 28; ++i) {
            int q = streamcut::encodeSample(enc, input[b][i], i);
            int out = streamcut::decodeSample(dec, enc.currentHeader, q & 15);
            EXPECT_EQ(dec.s1, enc.s1);
            if (b == 1) {
                int step = 1 << (12 - (enc.currentHeader & 15));
                EXPECT_LE(std::abs(out - input[0][i]), step) << i;
            }
        }
}

// ---- the program ------------------------------------------------------

struct Fmt {
    uint16_t tag = 1, channels = 2;
    uint32_t rate = 32000;
    uint16_t align = 4, bits = 16;
    uint32_t size = 16; // the chunk's size field; bytes past 16 are zeros
};

// A WAV with the given format chunk, optional chunk between fmt and data,
// data size field and data bytes.
std::vector<uint8_t> makeWav(const std::vector<uint8_t>& data, const Fmt& f = {}, const std::string& between = "",
                             int64_t dataSizeField = -1)
{
    std::vector<uint8_t> bytes;
    kit::LeWriter w(bytes);
    w.text("RIFF");
    w.u32(0); // not read
    w.text("WAVEfmt ");
    w.u32(f.size);
    std::vector<uint8_t> body;
    kit::LeWriter b(body);
    b.u16(f.tag);
    b.u16(f.channels);
    b.u32(f.rate);
    b.u32(f.rate * f.align);
    b.u16(f.align);
    b.u16(f.bits);
    body.resize(f.size, 0);
    w.bytes(body);
    if (!between.empty()) {
        w.text(between);
        w.u32(4);
        w.text("INFO");
    }
    w.text("data");
    w.u32(dataSizeField < 0 ? uint32_t(data.size()) : uint32_t(dataSizeField));
    w.bytes(data);
    return bytes;
}

std::vector<uint8_t> samplePairs(size_t pairs, int seed = 1)
{
    std::vector<uint8_t> d;
    kit::LeWriter w(d);
    uint32_t x = uint32_t(seed);
    for (size_t i = 0; i < pairs * 2; ++i) {
        x = x * 1664525u + 1013904223u;
        w.u16(uint16_t(x >> 20)); // modest amplitudes, both signs after wrap
    }
    return d;
}

class Streamcut : public kittest::TempDirTest {
protected:
    RunResult streamcut(const std::vector<std::string>& args, const std::string& input = {})
    {
        std::vector<std::string> argv{kittest::binPath("checking/streamcut").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return kittest::run(argv, dir, input);
    }
    RunResult python(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{"python3"};
        argv.insert(argv.end(), args.begin(), args.end());
        return kittest::run(argv, dir);
    }
};

TEST_F(Streamcut, OneBlockGivesOnePaddedFrameAndADecodedWavSoxAccepts)
{
    kittest::writeFile(dir / "in.wav", makeWav(samplePairs(28), Fmt{.rate = 48000}));
    auto r = streamcut({"in.wav", "out.trk", "out.wav"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out,
              "streamcut v1.4\nencoding 28 samples\nPadding 32736 bytes\ndecoding samples\nDone.\n");
    auto track = readFile(dir / "out.trk");
    ASSERT_EQ(track.size(), 32768u);
    EXPECT_EQ(track[0], track[2]);
    EXPECT_EQ(track[1], track[3]);
    EXPECT_TRUE(std::any_of(track.begin() + 4, track.begin() + 32, [](uint8_t b) { return b != 0; }));
    EXPECT_TRUE(std::all_of(track.begin() + 32, track.end(), [](uint8_t b) { return b == 0; }));

    auto decoded = readFile(dir / "out.wav");
    EXPECT_EQ(decoded.size(), 44u + 1024u * 112u); // the padding frames decode too
    KIT_REQUIRE_PROGRAM("soxi");
    auto soxi = kittest::shell("soxi -c out.wav && soxi -r out.wav && soxi -b out.wav && soxi -s out.wav", dir);
    EXPECT_EQ(soxi.out, "2\n48000\n16\n28672\n") << soxi.err;
    auto py = python({"-c", "import wave; w = wave.open('out.wav'); "
                            "print(w.getnchannels(), w.getframerate(), w.getsampwidth(), w.getnframes())"});
    EXPECT_EQ(py.out, "2 48000 2 28672\n") << py.err;
}

TEST_F(Streamcut, SilenceAndPartBlocks)
{
    // 250 bytes: two whole blocks, the last 26 bytes are dropped.
    kittest::writeFile(dir / "in.wav", makeWav(std::vector<uint8_t>(250, 0)));
    auto r = streamcut({"in.wav", "out.trk"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "streamcut v1.4\nencoding 62 samples\nPadding 32704 bytes\n"
                     "No decompress output file specified, program terminating\n");
    auto track = readFile(dir / "out.trk");
    ASSERT_EQ(track.size(), 32768u);
    std::vector<uint8_t> silentFrame(32, 0);
    std::fill_n(silentFrame.begin(), 4, 0x0C);
    EXPECT_TRUE(std::equal(silentFrame.begin(), silentFrame.end(), track.begin()));
    EXPECT_TRUE(std::equal(silentFrame.begin(), silentFrame.end(), track.begin() + 32));
    EXPECT_TRUE(std::all_of(track.begin() + 64, track.end(), [](uint8_t b) { return b == 0; }));

    // Fewer than 112 bytes: nothing to encode, an empty track.
    kittest::writeFile(dir / "short.wav", makeWav(std::vector<uint8_t>(108, 1)));
    r = streamcut({"short.wav", "short.trk"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "streamcut v1.4\nencoding 27 samples\ndata length cannot be less than 112 bytes\n"
                     "No decompress output file specified, program terminating\n");
    EXPECT_EQ(fs::file_size(dir / "short.trk"), 0u);
}

TEST_F(Streamcut, TracksAndDecodedWavsEqualTheReferenceModel)
{
    KIT_REQUIRE_PROGRAM("python3");
    auto r = python({kTestDir + "/streamcut_ref.py", "check", kittest::binPath("checking/streamcut").string(),
                     dir.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("checked 5 fixtures, 0 problems"), std::string::npos) << r.out;

    // Frame k carries block k: the impulses of blocks 3 and 4 are in frames 3 and 4.
    auto track = readFile(dir / "impulse.trk");
    ASSERT_GE(track.size(), 9u * 32);
    for (size_t k = 0; k < 8; ++k)
        for (size_t i = 0; i < 28; ++i) {
            uint8_t b = track[32 * k + 4 + i];
            bool impulse = (k == 3 && i == 5) || (k == 4 && i == 0);
            EXPECT_EQ(b != 0, impulse) << "frame " << k << " pair " << i;
        }
    EXPECT_EQ(track[32 * 3 + 4 + 5], 0x07); // 30000 -> 7 << 12 with shift 0
    EXPECT_EQ(track[32 * 4 + 4], 0x80);     // -32768 on the right

    // The sine survives with a fair signal-to-noise ratio.
    auto snr = python({kTestDir + "/streamcut_ref.py", "snr", "sine.wav", "sine.dec.wav"});
    ASSERT_EQ(snr.status, 0) << snr.err;
    EXPECT_GT(std::stod(snr.out), 35.0) << snr.out;
}

TEST_F(Streamcut, RefusedHeadersReturnMinusFourAndLeaveNoTrack)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> wav;
        std::string message;
    };
    auto data = samplePairs(28);
    auto badRiff = makeWav(data);
    badRiff[0] = 'X';
    auto badWave = makeWav(data);
    badWave[8] = 'X';
    std::vector<uint8_t> listFirst;
    kit::LeWriter w(listFirst);
    w.text("RIFF");
    w.u32(0);
    w.text("WAVELIST");
    w.u32(4);
    w.text("INFO");
    Case cases[] = {
        {"riff", badRiff, "invalid RIFF header\a\n"},
        {"wave", badWave, "invalid WAVE chunk\a\n"},
        {"list before fmt", listFirst, "invalid fmt chunk\a\n"},
        {"short fmt", makeWav(data, Fmt{.size = 14}), "invalid fmt chunk\a\n"},
        {"float", makeWav(data, Fmt{.tag = 3}), "sample contents is not PCM\a\n"},
        {"mono", makeWav(data, Fmt{.channels = 1}), "sample contents is not stereo\a\n"},
        {"44100", makeWav(data, Fmt{.rate = 44100}), "sample contents is not 32kHz or 48kHz\a\n"},
        {"align", makeWav(data, Fmt{.align = 6}), "samples are not aligned to 4 bytes\a\n"},
        {"8 bits", makeWav(data, Fmt{.bits = 8}), "samples are not 16bit\a\n"},
        {"list between", makeWav(data, Fmt{}, "LIST"), "invalid data chunk\a\n"},
        {"empty file", {}, "invalid RIFF header\a\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kittest::writeFile(dir / "in.wav", c.wav);
        auto r = streamcut({"in.wav", "out.trk", "out.wav"});
        EXPECT_EQ(r.status, 252); // -4
        EXPECT_EQ(r.out, "streamcut v1.4\n" + c.message);
        EXPECT_FALSE(fs::exists(dir / "out.trk"));
        EXPECT_FALSE(fs::exists(dir / "out.wav"));
    }
    // An 18-byte format chunk is fine: its last 2 bytes are passed over.
    kittest::writeFile(dir / "in.wav", makeWav(data, Fmt{.size = 18}));
    auto r = streamcut({"in.wav", "out.trk"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(fs::file_size(dir / "out.trk"), 32768u);
}

TEST_F(Streamcut, ArgumentAndFileErrorsReturnTheirCodes)
{
    const std::string usage = "streamcut v1.4\n\nusage: streamcut <input file> <output file 1> <output file 2>\n\n"
                              "input file    : WAV file to encode\n"
                              "output file 1 : ADPCM file to write\n"
                              "output file 2 : optional WAV file to write (decoded ADPCM)\n\n";
    for (auto args : {std::vector<std::string>{}, {"a.wav"}, {"a", "b", "c", "d"}}) {
        auto r = streamcut(args);
        EXPECT_EQ(r.status, 255); // -1
        EXPECT_EQ(r.out, usage);
    }
    auto wav = makeWav(samplePairs(56));
    kittest::writeFile(dir / "in.wav", wav);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        bool trackMade;
    } cases[] = {
        {{"missing.wav", "o.trk"}, 254, "\ncannot open input file missing.wav program aborting\n", false},
        {{"in.wav", "no/dir/o.trk"}, 253, "\ncannot open output file no/dir/o.trk program aborting\n", false},
        // Outputs naming the input or the track are refused before anything
        // is created or truncated.
        {{"in.wav", "./in.wav"}, 253, "\ncannot open output file ./in.wav program aborting\n", false},
        {{"in.wav", "o.trk", "o.trk"}, 250, "\ncannot open output file o.trk program aborting\n", false},
        {{"in.wav", "o.trk", "sub/../in.wav"}, 250, "\ncannot open output file sub/../in.wav program aborting\n",
         false},
        {{"in.wav", "o.trk", "no/dir/o.wav"}, 250,
         "encoding 56 samples\nPadding 32704 bytes\n\ncannot open output file no/dir/o.wav program aborting\n", false},
    };
    fs::create_directories(dir / "sub");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        auto r = streamcut(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "streamcut v1.4\n" + c.out);
        EXPECT_EQ(readFile(dir / "in.wav"), wav) << "the input was touched";
        EXPECT_EQ(fs::exists(dir / "o.trk"), c.trackMade);
    }
}

// Where /proc/self/fd does not lead to the program's descriptors, no name
// of an output's temporary file is safe from another user who may write
// its folder: the output is refused, named, with the reason, and nothing
// is left.
TEST_F(Streamcut, WithoutProcSelfFdTheOutputIsRefusedWithTheReason)
{
    kittest::writeFile(dir / "in.wav", makeWav(samplePairs(56)));
    const std::vector<std::string> argv =
        kittest::withoutProc(kittest::Hidden::Descriptors,
                             {kittest::binPath("checking/streamcut").string(), "in.wav", "o.trk", "o.wav"});
    if (argv.empty()) GTEST_SKIP() << "cannot hide /proc/self/fd here";
    auto r = kittest::run(argv, dir);
    EXPECT_EQ(r.status, 253);
    EXPECT_EQ(r.out, "streamcut v1.4\n\ncannot open output file o.trk program aborting\no.trk: " +
                         std::string(kit::PendingOutputs::kNoSafeName) + "\n");
    EXPECT_EQ(kittest::namesIn(dir), std::vector<std::string>{"in.wav"});
}

TEST_F(Streamcut, FailuresWhileEncodingOrDecodingGiveANonZeroStatus)
{
    kittest::writeFile(dir / "in.wav", makeWav(samplePairs(28 * 10)));
    // The padding cannot be written.
    auto r = streamcut({"in.wav", "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("error encountered while writing output file\n"), std::string::npos) << r.out;
    // The decoded samples cannot be written.
    r = streamcut({"in.wav", "o.trk", "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("decoding samples\nerror encountered while writing output file\n"), std::string::npos)
        << r.out;
    // The data chunk promises more than the file holds: what was read is
    // encoded and flushed, the track padded, and the run reported failed.
    // The track is written to a descriptor (written as it is named), so
    // that it can be looked at.
    kittest::writeFile(dir / "cut.wav", makeWav(samplePairs(28 * 3), Fmt{}, "", 112 * 10));
    r = kittest::shell("'" + kittest::binPath("checking/streamcut").string() + "' cut.wav /dev/fd/3 3<>cut.trk", dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("encoding 280 samples\nerror encountered while reading input file\nPadding 32672 bytes\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(fs::file_size(dir / "cut.trk"), 32768u);
    // Named as a file, it is not left behind.
    fs::remove(dir / "cut.trk");
    r = streamcut({"cut.wav", "cut.trk", "cut.out.wav"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("decoding samples\nDone.\n"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir / "cut.trk"));
    EXPECT_FALSE(fs::exists(dir / "cut.out.wav"));
}

// The decoder only ever reads the track just written; a named pipe as the
// track lets a crafted one take its place when it is opened again.
TEST_F(Streamcut, InvalidFramesStopTheDecodingWithACorrectHeader)
{
    kittest::writeFile(dir / "in.wav", makeWav(samplePairs(28 * 4), Fmt{.rate = 32000}));
    auto good = streamcut({"in.wav", "good.trk"});
    ASSERT_EQ(good.status, 0);
    auto track = readFile(dir / "good.trk");
    struct Case {
        const char* name;
        size_t offset;
        uint8_t value;
        uint32_t frames;
    } cases[] = {
        {"copies differ", 2 * 32 + 3, 0x5C, 2},
        {"predictor 5", 1 * 32 + 0, 0x52, 1},
        {"predictor 15 on both copies", 3 * 32 + 1, 0xF3, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto crafted = track;
        crafted[c.offset] = c.value;
        if (c.offset % 32 == 1) crafted[c.offset + 2] = c.value; // both copies
        if (c.offset % 32 == 0) crafted[c.offset + 2] = c.value;
        kittest::writeFile(dir / "crafted.trk", crafted);
        fs::remove(dir / "pipe.trk");
        // The failed run keeps no decoded WAV by name: it is written to a
        // descriptor on out.wav (written as it is named) to be looked at.
        auto r = kittest::shell("mkfifo pipe.trk || exit 9; (cat pipe.trk >/dev/null; cat crafted.trk >pipe.trk) & "
                                "'" + kittest::binPath("checking/streamcut").string() +
                                    "' in.wav pipe.trk /dev/fd/3 3<>out.wav; s=$?; wait; exit $s",
                                dir);
        EXPECT_EQ(r.status, 3) << r.out << r.err;
        EXPECT_NE(r.out.find("decoding samples\ninvalid ADPCM file\nDone.\n"), std::string::npos) << r.out;
        auto wav = readFile(dir / "out.wav");
        ASSERT_EQ(wav.size(), 44 + 112 * c.frames);
        uint32_t dataSize, riffSize;
        std::memcpy(&dataSize, &wav[40], 4);
        std::memcpy(&riffSize, &wav[4], 4);
        EXPECT_EQ(dataSize, 112 * c.frames);
        EXPECT_EQ(riffSize, 112 * c.frames + 36);
        fs::remove(dir / "out.wav");
    }
}

TEST_F(Streamcut, EscapeOnATerminalAbortsAndRestoresIt)
{
    KIT_REQUIRE_PROGRAM("python3");
    struct Case {
        const char* key;
        std::string result;
    } cases[] = {
        // An aborted run keeps no track.
        {"esc", "status=2 aborted=1 restored=1 raw=1 track=none files=in.wav\n"},
        {"letter", "status=0 aborted=0 restored=1 raw=1 track=32768 files=in.wav,out.trk\n"},
        {"arrow", "status=0 aborted=0 restored=1 raw=1 track=32768 files=in.wav,out.trk\n"},
        // Interrupted: the terminal is restored and the track's temporary
        // file removed before the signal ends the program.
        {"sigint", "status=-2 aborted=0 restored=1 raw=1 track=none files=in.wav\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto work = dir / c.key;
        fs::create_directories(work);
        auto r = kittest::run({"python3", kTestDir + "/pty_escape.py", kittest::binPath("checking/streamcut").string(),
                               work.string(), c.key});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(r.out.ends_with(c.result)) << r.out;
    }
}

TEST_F(Streamcut, WithoutATerminalStandardInputIsNotRead)
{
    kittest::writeFile(dir / "in.wav", makeWav(samplePairs(28 * 50)));
    auto r = streamcut({"in.wav", "o.trk"}, std::string(100, '\x1b'));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("aborted"), std::string::npos);
}

} // namespace
