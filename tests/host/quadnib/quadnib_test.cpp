// QUADNIB end to end. The encoder's bytes are compared with the library
// called directly on the same samples (the library itself is checked
// against the reference model in the nibblecraft tests); header fields are
// worked by hand from the nibble-address rule.
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal.h"
#include "kit/byteorder.h"
#include "kit/pendingoutput.h"
#include "kit_test_support.h"
#include "sound_file_bytes.h"
#include "tonecask/tonecask.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Starts the standard output of the runs compared below; the tests for exact output put it before
// the message they expect.
const char* kBanner = "\nQUADNIB v2.3 - DSP-ADPCM encoder\n";

// Repeatable input: a ramp that wraps every 20000 plus noise of 0 to 255 from the top byte of s,
// whose unsigned overflow simply wraps. Values stay between -10000 and 10254 and fit 16 bits. For
// i = 0, s becomes 1025555898, its top byte is 61, and the sample is -10000 + 61 = -9939.
std::vector<int16_t> tone(size_t n)
{
    std::vector<int16_t> v(n);
    uint32_t s = 7;
    for (size_t i = 0; i < n; ++i) {
        s = s * 1664525u + 1013904223u;
        v[i] = int16_t(((i * 2900) % 20000) - 10000 + int(s >> 24));
    }
    return v;
}

// Each test works in a temporary folder, `dir`. quadnib() runs the program with that folder as its
// working directory, so relative names and default output names land there.
class Quadnib : public kittest::TempDirTest {
protected:
    kittest::RunResult quadnib(const std::vector<std::string>& args, const std::string& program = "QUADNIB")
    {
        std::vector<std::string> argv = {kittest::binPath(program).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return kittest::run(argv, dir);
    }
    std::string p(const std::string& name) const { return (dir / name).string(); }
    void writeWav(const std::string& name, const std::vector<int16_t>& pcm, int channels = 1, int rate = 32000)
    {
        // The samples are const here and the writer is handed a pointer to data it could modify,
        // so it gets a copy.
        std::vector<int16_t> copy = pcm;
        // The sample count is per channel while the last field counts bytes over all channels: 40
        // values in stereo are 20 samples and 80 bytes.
        SoundInfo info{channels, 16, rate, int32_t(pcm.size() / channels), 0, 0, int32_t(pcm.size() * 2)};
        ASSERT_EQ(writeWaveFile(p(name).c_str(), &info, copy.data()), 0);
    }
    Bytes read(const std::string& name) { return kittest::readFile(dir / name); }
};

struct Expected {
    Bytes adpcm;
    WTADPCM info;
};

// The reference result: the same samples encoded by calling the library directly. The tests
// compare the program's file with it byte for byte.
Expected libraryEncode(const std::vector<int16_t>& pcm)
{
    Expected e;
    uint32_t n = uint32_t(pcm.size());
    // The encoder is given the larger buffer size to write into; the result is then cut to the
    // bytes the samples need, which is what follows the header in a .dsp file.
    e.adpcm.resize(getBytesForAdpcmBuffer(n));
    // Cleared first, because the test compares every 16-bit field of this structure and a field
    // that encode leaves alone would otherwise hold chance values.
    std::memset(&e.info, 0, sizeof e.info);
    encode(pcm.data(), e.adpcm.data(), &e.info, n);
    e.adpcm.resize(getBytesForAdpcmSamples(n));
    return e;
}

uint32_t be32At(const Bytes& b, size_t at) { return kit::loadBe32(&b[at]); }
uint16_t be16At(const Bytes& b, size_t at) { return kit::loadBe16(&b[at]); }

// A frame is 16 nibbles: 2 for its header and 14 samples. 100 samples are 7 full frames and 2
// samples over, so 7 x 16 + 2 + 2 = 116 nibbles, or 58 bytes. With the 96-byte header the file has
// 154.
TEST_F(Quadnib, EncodesA100SampleSound)
{
    std::vector<int16_t> pcm = tone(100);
    writeWav("voice.wav", pcm);
    auto r = quadnib({"-e", "voice.wav"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, kBanner);
    Bytes dsp = read("voice.dsp");
    ASSERT_EQ(dsp.size(), 154u);
    EXPECT_EQ(be32At(dsp, 0), 100u);      // samples
    EXPECT_EQ(be32At(dsp, 4), 116u);      // 16 x 7 + (2 + 2)
    EXPECT_EQ(be32At(dsp, 8), 32000u);
    EXPECT_EQ(be16At(dsp, 12), 0);        // not looped
    EXPECT_EQ(be16At(dsp, 14), 0);        // DSP-ADPCM
    EXPECT_EQ(be32At(dsp, 16), 2u);       // address of sample 0
    EXPECT_EQ(be32At(dsp, 20), 115u);     // sample 99: 16 x 7 + 1 + 2
    EXPECT_EQ(be32At(dsp, 24), 2u);
    Expected e = libraryEncode(pcm);
    // The structure is read as 23 numbers of 16 bits in the machine's own order and compared with
    // the big-endian ones in bytes 28 to 73 of the header. This relies on its fields lying in
    // header order without gaps.
    const uint16_t* fields = reinterpret_cast<const uint16_t*>(&e.info);
    for (int i = 0; i < 23; ++i)
        EXPECT_EQ(be16At(dsp, 28 + 2 * i), fields[i]) << "field " << i;
    // Bytes 74 to 95 fill the header up to 96 and are zero.
    EXPECT_EQ(Bytes(dsp.begin() + 74, dsp.begin() + 96), Bytes(22, 0));
    EXPECT_EQ(Bytes(dsp.begin() + 96, dsp.end()), e.adpcm);

    std::string dump = kittest::readText(dir / "voice.txt");
    EXPECT_NE(dump.find("\nHeader size: 96 bytes\n\nSample     : 'voice.wav'\n"), std::string::npos);
    EXPECT_NE(dump.find("Length     : 100 samples\n"), std::string::npos);
    EXPECT_NE(dump.find("Num nibbles: 116 ADPCM nibbles\n"), std::string::npos);
    EXPECT_NE(dump.find("Loop Flag  : NOT LOOPED\n"), std::string::npos);
    // 0x73 is 115, the end address found in the header above.
    EXPECT_NE(dump.find("End Addr   : 0x00000073 + ARAM_offset (ADPCM nibble mode)\n"), std::string::npos);
    char line[64];
    std::snprintf(line, sizeof line, "a1[0]: 0x%04X a2[0]: 0x%04X \n", e.info.a[0][0], e.info.a[0][1]);
    EXPECT_NE(dump.find(line), std::string::npos);
    EXPECT_NE(dump.find("Loop y[n-2]    : 0x0000\n"), std::string::npos);

    // Sample 49 becomes the end: 49 = 3 x 14 + 7, so its address is 3 x 16 + 7 + 2 = 57.
    ASSERT_EQ(quadnib({"-e", "voice.wav", "-A49"}).status, 0);
    EXPECT_EQ(be32At(read("voice.dsp"), 20), 57u);
}

TEST_F(Quadnib, LoopOptionSetsAddressesAndContext)
{
    std::vector<int16_t> pcm = tone(100);
    writeWav("v.wav", pcm);
    // The end is included: sample 27 is the last of frame 1, at 16 + 13 + 2 = 31.
    ASSERT_EQ(quadnib({"-e", "v.wav", "-L0-27"}).status, 0);
    Bytes dsp = read("v.dsp");
    EXPECT_EQ(be16At(dsp, 12), 1);
    EXPECT_EQ(be32At(dsp, 16), 2u);
    EXPECT_EQ(be32At(dsp, 20), 31u);
    EXPECT_EQ(be32At(dsp, 24), 2u);
    EXPECT_EQ(be16At(dsp, 68), dsp[96]);  // loop pred/scale: frame 0's header
    // A loop back to sample 0 has no earlier samples, so both history values are 0.
    EXPECT_EQ(be16At(dsp, 70), 0);
    EXPECT_EQ(be16At(dsp, 72), 0);

    // A loop on frame boundaries: sample 14 is nibble 18 (16 + 2, past frame
    // 1's header), sample 41 is 16 x 2 + 13 + 2 = 47; the context is frame
    // 1's header byte and decoded samples 13 and 12.
    ASSERT_EQ(quadnib({"-e", "v.wav", "-L14-41"}).status, 0);
    dsp = read("v.dsp");
    EXPECT_EQ(be32At(dsp, 16), 18u);
    EXPECT_EQ(be32At(dsp, 20), 47u);
    EXPECT_EQ(be16At(dsp, 68), dsp[96 + 8]);
    {
        Expected e = libraryEncode(pcm);
        // 14 samples are frame 0 alone, enough to reach 12 and 13, the two just before the loop
        // start.
        std::vector<int16_t> dec(14);
        decode(e.adpcm.data(), dec.data(), &e.info, 14);
        EXPECT_EQ(int16_t(be16At(dsp, 70)), dec[13]);
        EXPECT_EQ(int16_t(be16At(dsp, 72)), dec[12]);
    }

    // The small letter works like the capital. Sample 30 lies inside frame 2, so the context
    // cannot be read off a frame boundary and is checked against the library: 30 = 2 x 14 + 2
    // gives address 36, and 80 = 5 x 14 + 10 gives 92.
    ASSERT_EQ(quadnib({"-e", "v.wav", "-l30-80"}).status, 0);
    dsp = read("v.dsp");
    Expected e = libraryEncode(pcm);
    getLoopContext(e.adpcm.data(), &e.info, 30);
    EXPECT_EQ(be32At(dsp, 16), getNibbleAddress(30));
    EXPECT_EQ(be32At(dsp, 20), getNibbleAddress(80));
    EXPECT_EQ(be16At(dsp, 68), e.info.loop_pred_scale);
    EXPECT_EQ(be16At(dsp, 70), e.info.loop_yn1);
    EXPECT_EQ(be16At(dsp, 72), e.info.loop_yn2);
}

// Valid samples are 0 to 99. The options try an end outside, a start outside and a start without
// an end. Each run still succeeds but writes an unlooped header whose end address is that of
// sample 99.
TEST_F(Quadnib, LoopOutsideTheSoundIsReportedAndNotUsed)
{
    writeWav("v.wav", tone(100));
    for (const char* opt : {"-L50-200", "-L100-120", "-L100"}) {
        SCOPED_TRACE(opt);
        auto r = quadnib({"-e", "v.wav", opt});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("not looped"), std::string::npos) << r.out;
        Bytes dsp = read("v.dsp");
        EXPECT_EQ(be16At(dsp, 12), 0);
        EXPECT_EQ(be32At(dsp, 20), 115u);
        EXPECT_EQ(be16At(dsp, 68), 0);
    }
    auto r = quadnib({"-e", "v.wav", "-L100"});
    EXPECT_NE(r.out.find("\nWARNING: loop=end is beyond valid ARAM range! (0xFFFFFFFF)\n"), std::string::npos);
}

TEST_F(Quadnib, DecodeGivesTheLibraryDecodeBack)
{
    std::vector<int16_t> pcm = tone(1000);
    writeWav("s.wav", pcm, 1, 22050);
    ASSERT_EQ(quadnib({"-e", "s.wav"}).status, 0);
    std::filesystem::create_directory(dir / "out");
    // Decoding names its output after the input and puts it into the working directory. Running in
    // out/ keeps it apart from the s.wav that was encoded.
    auto r = kittest::run({kittest::binPath("QUADNIB").string(), "-d", "../s.dsp"}, dir / "out");
    ASSERT_EQ(r.status, 0) << r.out;
    SoundInfo info{};
    std::vector<int16_t> back(1000);
    ASSERT_EQ(getSoundSamples(p("out/s.wav").c_str(), &info, back.data()), 0);
    EXPECT_EQ(info.samples, 1000);
    EXPECT_EQ(info.sampleRate, 22050);
    Expected e = libraryEncode(pcm);
    std::vector<int16_t> want(1000);
    // The codec loses detail, so the decoded file is compared with the library's own decoding and
    // not with the samples that went in.
    decode(e.adpcm.data(), want.data(), &e.info, 1000);
    EXPECT_EQ(back, want);
    EXPECT_TRUE(std::filesystem::exists(dir / "out/s.txt"));
}

// Decoding hands the sound file's name to the library, which opens it
// itself. Where /proc/self/fd does not lead to the program's descriptors,
// or there is no /proc at all, no name of the temporary file is safe from
// another user who may write its folder: the output is refused, named,
// with the reason, and nothing is left. Encoding writes through a
// descriptor and needs no such name.
TEST_F(Quadnib, WithoutProcTheDecodedSoundIsRefusedWithTheReason)
{
    writeWav("s.wav", tone(1000));
    ASSERT_EQ(quadnib({"-e", "s.wav"}).status, 0);
    const Bytes encoded = read("s.dsp");
    // With the sound and its dump gone, s.dsp is the one file in the folder, and the listing
    // further down can show that a refused run leaves nothing behind.
    std::filesystem::remove(dir / "s.wav");
    std::filesystem::remove(dir / "s.txt");
    for (kittest::Hidden hidden : {kittest::Hidden::Descriptors, kittest::Hidden::Proc}) {
        SCOPED_TRACE(hidden == kittest::Hidden::Proc ? "no /proc" : "/proc/self/fd hidden");
        const std::vector<std::string> argv =
            kittest::withoutProc(hidden, {kittest::binPath("QUADNIB").string(), "-d", "s.dsp"});
        // An empty command means that this machine does not allow the hiding; the test is skipped
        // and not failed.
        if (argv.empty()) GTEST_SKIP() << "cannot hide /proc here";
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizers' run-time reads its options and checks for leaks
        // through /proc: without it the leak check fails every run's end.
        const bool statusShown = hidden != kittest::Hidden::Proc;
#else
        const bool statusShown = true;
#endif
        auto r = kittest::run(argv, dir);
        EXPECT_TRUE(r.status == 1 || !statusShown) << r.status;
        EXPECT_NE(r.out.find("\nERROR: Cannot open s.wav for writing!\ns.wav: " +
                             std::string(kit::PendingOutputs::kNoSafeName) + "\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(kittest::namesIn(dir), std::vector<std::string>{"s.dsp"});
        std::vector<std::string> encode = argv;
        // Drops "-d" and "s.dsp" from the end and keeps whatever stands before the program's name,
        // so encoding runs under the same hiding.
        encode.erase(encode.end() - 2, encode.end());
        encode.insert(encode.end(), {"-e", "../s.wav", "again.dsp"});
        std::filesystem::create_directory(dir / "e");
        // The same samples as at the start, so the new file can be compared with the first
        // encoding byte for byte.
        writeWav("s.wav", tone(1000));
        r = kittest::run(encode, dir / "e");
        EXPECT_TRUE(r.status == 0 || !statusShown) << r.status << r.out;
        EXPECT_EQ(kittest::readFile(dir / "e/again.dsp"), encoded);
        // Back to s.dsp alone, as the second round expects to find it.
        std::filesystem::remove_all(dir / "e");
        std::filesystem::remove(dir / "s.wav");
    }
}

TEST_F(Quadnib, AiffLoopSurvivesEncodeAndDecode)
{
    std::vector<int16_t> pcm = tone(3000);
    // The loop is 1000 to 2000 with the end being the sample after the loop, so the .dsp header,
    // which names the last sample played, points at 1999. Decoding has to add the one again.
    SoundInfo info{1, 16, 32000, 3000, 1000, 2000, 6000};
    std::vector<int16_t> copy = pcm;
    ASSERT_EQ(writeAiffFile(p("x.aif").c_str(), &info, copy.data()), 0);
    ASSERT_EQ(quadnib({"-e", "x.aif", "x.dsp"}).status, 0);
    Bytes dsp = read("x.dsp");
    EXPECT_EQ(be16At(dsp, 12), 1);
    EXPECT_EQ(be32At(dsp, 16), getNibbleAddress(1000));
    EXPECT_EQ(be32At(dsp, 20), getNibbleAddress(1999));
    std::filesystem::create_directory(dir / "d");
    // With -f the decoded sound is written as AIFF, the format checked here for its loop markers.
    auto r = kittest::run({kittest::binPath("QUADNIB").string(), "-d", "../x.dsp", "-f"}, dir / "d");
    ASSERT_EQ(r.status, 0) << r.out;
    SoundInfo back{};
    ASSERT_EQ(getSoundInfo(p("d/x.aif").c_str(), &back), 0);
    EXPECT_EQ(back.loopStart, 1000);
    EXPECT_EQ(back.loopEnd, 2000);
    // A second opinion from a reader that shares no code with tonecask. It is optional: Python may
    // be absent, and newer ones come without the aifc module, in which case the command fails and
    // its output is not compared.
    if (kittest::haveProgram("python3")) {
        auto m = kittest::shell("python3 -W ignore -c \"import aifc;print([x[1] for x in aifc.open('" +
                                p("d/x.aif") + "').getmarkers()])\"");
        if (m.status == 0) {
            EXPECT_EQ(m.out, "[1000, 2000]\n");
        }
    }
}

// The loop the encoder takes from a sound file without -l, as
// docs/quadnib.md gives it: an AIFF file's first two MARK markers in file
// order (the second is the sample after the loop), dropped by a later INST
// whose sustain loop does not play forward; a WAV file's smpl chunk is
// never read. The files are built byte by byte here, not by tonecask.
namespace soundfiles {

using kittest::chunkBe;
using kittest::chunkLe;

// Well above the highest marker used below, 300, so no case fails for pointing past the end of the
// sound.
constexpr uint32_t kFrames = 600;
// 32000 Hz, unnormalised under exponent 0x401E.
constexpr std::array<uint8_t, 10> kRate32000 = {0x40, 0x1E, 0, 0, 0x7D, 0, 0, 0, 0, 0};

// A sampler chunk with one forward loop over [first, last].
Bytes smpl(uint32_t first, uint32_t last)
{
    Bytes body;
    kit::LeWriter w(body);
    // The nine header words of the chunk: 31250 is the sample period in nanoseconds, 1000000000 /
    // 32000; 60 is the unity note; the 1 is the number of loops that follow.
    for (uint32_t v : {0u, 0u, 31250u, 60u, 0u, 0u, 0u, 1u, 0u}) w.u32(v);
    // The loop itself: identifier, type 0 for forward, first and last sample, fraction and play
    // count.
    for (uint32_t v : {0u, 0u, first, last, 0u, 0u}) w.u32(v);
    return chunkLe("smpl", body);
}

// Builds a 16-bit mono WAV of 32000 Hz. `before` and `after` are whole chunks placed on either
// side of the data chunk, so a test can choose the order a reader meets them in.
Bytes wav(const std::vector<int16_t>& pcm, const Bytes& before, const Bytes& after)
{
    Bytes data, chunks;
    kit::LeWriter d(data);
    for (int16_t v : pcm) d.u16(uint16_t(v));
    chunkLe(chunks, "fmt ", kittest::fmtBody(1, 32000, 16));
    chunks.insert(chunks.end(), before.begin(), before.end());
    chunkLe(chunks, "data", data);
    chunks.insert(chunks.end(), after.begin(), after.end());
    return kittest::riff(chunks);
}

Bytes mark(const std::vector<kittest::AiffMarker>& markers) { return chunkBe("MARK", kittest::markBody(markers)); }

Bytes inst(uint16_t sustainPlayMode) { return chunkBe("INST", kittest::instBody(sustainPlayMode)); }

// The chunks in `after` follow the sound in the order given, which matters to the cases with INST
// and MARK.
Bytes aiff(const std::vector<int16_t>& pcm, const std::vector<Bytes>& after)
{
    Bytes samples, chunks;
    kit::BeWriter s(samples);
    for (int16_t v : pcm) s.u16(uint16_t(v));
    chunkBe(chunks, "COMM", kittest::commBody(1, uint32_t(pcm.size()), 16, kRate32000));
    chunkBe(chunks, "SSND", kittest::ssndBody(samples));
    for (const Bytes& b : after) chunks.insert(chunks.end(), b.begin(), b.end());
    return kittest::form(chunks);
}

} // namespace soundfiles

TEST_F(Quadnib, LoopFromTheSoundFileIsAnAiffsFirstTwoMarkers)
{
    using namespace soundfiles;
    const std::vector<int16_t> pcm = tone(kFrames);
    struct Case {
        const char* what;
        const char* name;
        Bytes file;
        int64_t first, last;  // the loop's first and last sample; -1: not looped
    };
    // The second marker stands one past the loop, so 100 and 200 give samples 100 to 199. A second
    // marker at 0 has no sample before it and means no loop. The INST chunk counts when it comes
    // after MARK, and markers in reverse order are passed on as they are, 300 to 199.
    const Case cases[] = {
        {"WAV, smpl before data", "a.wav", wav(pcm, smpl(100, 199), {}), -1, -1},
        {"WAV, smpl after data", "b.wav", wav(pcm, {}, smpl(100, 199)), -1, -1},
        {"AIFF, two markers", "c.aif", aiff(pcm, {mark({{0, 100}, {1, 200}})}), 100, 199},
        {"AIFF, ids not read", "d.aif", aiff(pcm, {mark({{1, 100}, {0, 200}})}), 100, 199},
        {"AIFF, a third marker", "e.aif", aiff(pcm, {mark({{0, 100}, {1, 200}, {2, 300}})}), 100, 199},
        {"AIFF, one marker", "f.aif", aiff(pcm, {mark({{0, 100}})}), -1, -1},
        {"AIFF, second marker at 0", "g.aif", aiff(pcm, {mark({{0, 100}, {1, 0}})}), -1, -1},
        {"AIFF, INST after MARK not forward", "h.aif", aiff(pcm, {mark({{0, 100}, {1, 200}}), inst(0)}), -1, -1},
        {"AIFF, INST after MARK forward", "i.aif", aiff(pcm, {mark({{0, 100}, {1, 200}}), inst(1)}), 100, 199},
        {"AIFF, INST before MARK", "j.aif", aiff(pcm, {inst(0), mark({{0, 100}, {1, 200}})}), 100, 199},
        {"AIFF, markers the other way round", "k.aif", aiff(pcm, {mark({{0, 300}, {1, 200}})}), 300, 199},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kittest::writeFile(dir / c.name, c.file);
        auto r = quadnib({"-e", c.name, "out.dsp"});
        ASSERT_EQ(r.status, 0) << r.out;
        Bytes dsp = read("out.dsp");
        // Checked before the loop fields, so that a file read only in part is not mistaken for a
        // difference in loop handling.
        ASSERT_EQ(be32At(dsp, 0), kFrames);
        if (c.first < 0) {
            // Without a loop the address fields still cover the sound: address 2 for sample 0 and
            // the address of the last sample.
            EXPECT_EQ(be16At(dsp, 12), 0);
            EXPECT_EQ(be32At(dsp, 16), 2u);
            EXPECT_EQ(be32At(dsp, 20), getNibbleAddress(kFrames - 1));
        } else {
            EXPECT_EQ(be16At(dsp, 12), 1);
            EXPECT_EQ(be32At(dsp, 16), getNibbleAddress(uint32_t(c.first)));
            EXPECT_EQ(be32At(dsp, 20), getNibbleAddress(uint32_t(c.last)));
        }
    }
}

// A sound file cut short (a half-copied asset) is encoded as far as it
// goes, as it always was, with a warning on standard error that names the
// file and both counts; standard output and the status stay as they were.
TEST_F(Quadnib, SoundFileCutShortIsEncodedWithAWarning)
{
    using namespace soundfiles;
    const std::vector<int16_t> pcm = tone(32000);
    // A WAV whose header announces 32000 samples, cut to 1000 bytes: 956
    // bytes of data after the 44-byte head, 478 samples.
    Bytes cutWav = wav(pcm, {}, {});
    cutWav.resize(1000);
    // An AIFF whose COMM announces 32000 frames and whose whole SSND chunk
    // holds 478.
    Bytes held, chunks;
    // Just 478 samples go into SSND while COMM announces 32000. The chunk is complete in itself,
    // so this file is well formed apart from the count.
    kit::BeWriter w(held);
    for (size_t i = 0; i < 478; ++i) w.u16(uint16_t(pcm[i]));
    chunkBe(chunks, "COMM", kittest::commBody(1, 32000, 16, kRate32000));
    chunkBe(chunks, "SSND", kittest::ssndBody(held));
    struct Case {
        const char* name;
        Bytes file;
        uint32_t held;
        std::string warning;  // on standard error
    };
    const Case cases[] = {
        {"cut.wav", cutWav, 478,
         "\nWARNING: cut.wav: its header announces 32000 samples, the file holds 478; only those 478 are "
         "encoded.\n"},
        {"cut.aif", kittest::form(chunks), 478,
         "\nWARNING: cut.aif: its header announces 32000 samples, the file holds 478; only those 478 are "
         "encoded.\n"},
        {"whole.wav", wav(std::vector<int16_t>(pcm.begin(), pcm.begin() + 478), {}, {}), 478, ""},
    };
    // All three inputs hold the same first 478 samples, so one expected encoding serves them all,
    // including the whole file that must give no warning.
    const Expected e = libraryEncode(std::vector<int16_t>(pcm.begin(), pcm.begin() + 478));
    // Both builds of the program have to behave alike, down to the text of their messages.
    for (const char* program : {"QUADNIB", "checking/QUADNIB"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(program) + " " + c.name);
            kittest::writeFile(dir / c.name, c.file);
            auto r = quadnib({"-e", c.name, "out.dsp"}, program);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, kBanner);
            EXPECT_EQ(r.err, c.warning);
            Bytes dsp = read("out.dsp");
            ASSERT_EQ(dsp.size(), 96 + e.adpcm.size());
            EXPECT_EQ(be32At(dsp, 0), c.held);
            // The end follows the samples held and not the number announced: sample 477 = 34 x 14
            // + 1 has address 34 x 16 + 1 + 2 = 547.
            EXPECT_EQ(be32At(dsp, 20), getNibbleAddress(c.held - 1));
            EXPECT_EQ(Bytes(dsp.begin() + 96, dsp.end()), e.adpcm);
        }
    }
}

// An AIFF copy cut short ends inside its SSND chunk, which no chunk may do:
// it is refused as unreadable, not encoded in part with the warning above.
TEST_F(Quadnib, AiffCutInsideItsSoundChunkIsRefused)
{
    using namespace soundfiles;
    const std::vector<int16_t> pcm = tone(32000);
    Bytes held, chunks;
    kit::BeWriter w(held);
    for (int16_t v : pcm) w.u16(uint16_t(v));
    chunkBe(chunks, "COMM", kittest::commBody(1, 32000, 16, kRate32000));
    chunkBe(chunks, "SSND", kittest::ssndBody(held));
    Bytes cut = kittest::form(chunks);
    // The SSND header, which announces the full 32000 samples, stays intact while its data ends at
    // byte 1000.
    cut.resize(1000);
    kittest::writeFile(dir / "cut.aif", cut);
    for (const char* program : {"QUADNIB", "checking/QUADNIB"}) {
        SCOPED_TRACE(program);
        auto r = quadnib({"-e", "cut.aif", "out.dsp"}, program);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, std::string(kBanner) + "Sound file format not supported!\n");
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(std::filesystem::exists(dir / "out.dsp"));
    }
}

TEST_F(Quadnib, CommandLineMessagesAndStatuses)
{
    writeWav("x.wav", tone(20));
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        // Reading stops at the failure, so the input is never seen.
        {{"-e", "-d", "x.wav"}, "\nERROR: Encode flag already asserted!\n\nERROR: No input file specified!\n", 1},
        {{"-d", "-e", "x.wav"}, "\nERROR: Decode flag already asserted!\n\nERROR: No input file specified!\n", 1},
        {{"-x", "x.wav"},
         "\nERROR: Unknown switch 'x'\n\nERROR: No input file specified!\n\nERROR: MODE directive not specified!\n", 1},
        {{"-e", "x.wav", "y.dsp", "z"}, "\nERROR: Extraneous argument 'z'\n", 1},
        {{"-e", "x.wav", "-L"},
         "\nERROR: Unable to parse loop points ''\n"
         "\nWARNING: loop-start is beyond valid ARAM range! (0xFFFFFFFF)\n"
         "\nWARNING: loop=end is beyond valid ARAM range! (0xFFFFFFFF)\n",
         1},
        {{"-e", "x.wav", "-a"}, "\nERROR: Invalid sample end address.\n", 1},
        {{"-h"}, "", 1},
        {{"-?"}, "", 1},
        {{"?"}, "", 1},
        {{"/h"}, "", 1},
        {{"-e", "missing.wav"}, "\nERROR: Cannot open missing.wav for reading!\n", 1},
        {{"-e", "x.wav", "-L5-2"}, "\nWARNING: loopStart is greater than loopEnd\n", 0},
    };
    // For a failing run the text after the banner has to match in full, which also proves that
    // nothing else was printed. For a run that succeeds with a warning it is enough to find the
    // text somewhere in the output.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        auto r = quadnib(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out.substr(0, std::strlen(kBanner)), kBanner);
        if (c.status == 1) {
            EXPECT_EQ(r.out.substr(std::strlen(kBanner)), c.out);
        } else {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        }
        EXPECT_EQ(r.err, "");
    }
    // With no arguments at all the program prints its usage and ends with status 1.
    auto r = quadnib({});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\nERROR: Missing parameter\n\nUsage:\n\nQUADNIB -<mode> <inputfile>"), std::string::npos);
    EXPECT_NE(r.out.find("has a 96 byte data header \n"), std::string::npos);
}

TEST_F(Quadnib, SlashOptionsAndAbsolutePaths)
{
    writeWav("a.wav", tone(50));
    // An absolute path starts with a slash just as /e and /v do, and must still be taken as a file
    // name. The last option also shows that switches may follow the names.
    auto r = quadnib({"/e", p("a.wav"), p("abs.dsp"), "/v"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\tinput file : '" + p("a.wav") + "'\n"), std::string::npos);
    EXPECT_EQ(read("abs.dsp").size(), 96u + getBytesForAdpcmSamples(50));
    // The dump is named after the input, a.wav, and not after the output, abs.dsp.
    EXPECT_TRUE(std::filesystem::exists(dir / "a.txt"));
}

TEST_F(Quadnib, ConversionFailuresEndWithStatusOne)
{
    // 40 values in two channels: a readable WAV that the mono encoder has to turn down.
    writeWav("st.wav", tone(40), 2);
    auto r = quadnib({"-e", "st.wav"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string(kBanner) + "Tonecask buffer not mono!\n");
    // A failed run leaves neither output.
    EXPECT_FALSE(std::filesystem::exists(dir / "st.dsp"));
    EXPECT_FALSE(std::filesystem::exists(dir / "st.txt"));

    // Ten 8-bit samples, also a well-formed WAV, refused for its sample size and with a different
    // message.
    int8_t eight[10] = {};
    SoundInfo info{1, 8, 8000, 10, 0, 0, 10};
    ASSERT_EQ(writeWaveFile(p("e.wav").c_str(), &info, eight), 0);
    r = quadnib({"-e", "e.wav"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string(kBanner) + "Sound file buffer not 16bit samples!\n");

    kittest::writeText(dir / "t.wav", "not a sound at all");
    r = quadnib({"-e", "t.wav"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string(kBanner) + "Sound file format not supported!\n");

    // 54 bytes of AIFF whose COMM claims 0x3FFFFFFF frames and whose SSND
    // holds none: refused at once, no output written.
    Bytes claims = {'F', 'O', 'R', 'M', 0, 0, 0, 46, 'A', 'I', 'F', 'F', 'C', 'O', 'M', 'M', 0, 0, 0, 18, 0, 1,
                    0x3F, 0xFF, 0xFF, 0xFF, 0, 16, 0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0,
                    'S', 'S', 'N', 'D', 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};
    kittest::writeFile(dir / "claims.aif", claims);
    // The claimed count would need about 2 GB of samples, so both builds must refuse the file by
    // comparing the claim with what it holds.
    for (const char* program : {"QUADNIB", "checking/QUADNIB"}) {
        r = quadnib({"-e", "claims.aif"}, program);
        EXPECT_EQ(r.status, 1) << program;
        EXPECT_EQ(r.out, std::string(kBanner) + "Sound file format not supported!\n") << program;
        EXPECT_FALSE(std::filesystem::exists(dir / "claims.dsp"));
    }
}

// Reads the file through standard input, so the output holds no file name and two results compare
// by content alone.
std::string sha(const std::filesystem::path& f)
{
    return kittest::shell("sha256sum < '" + f.string() + "'").out;
}

// The input, and an existing output when the mode is missing, must come through a refused command
// unchanged.
TEST_F(Quadnib, InputsAreNeverOverwritten)
{
    writeWav("x.dsp", tone(30));  // a WAV that happens to be named .dsp
    writeWav("n.txt", tone(30));  // collides with its own dump
    writeWav("w.wav", tone(30));
    ASSERT_EQ(quadnib({"-e", "w.wav"}).status, 0);
    std::filesystem::copy_file(dir / "w.dsp", dir / "y.wav");  // a .dsp named .wav
    kittest::writeText(dir / "keep.dsp", "keep me");
    // `file` is the one that must survive. The option -c names the dump, so -cw.wav aims the dump
    // at the input; ./w.wav is the input under another spelling; same.out would receive both
    // outputs; and the last case has no mode.
    struct Case {
        std::vector<std::string> args;
        std::string file;
    } cases[] = {
        {{"-e", "x.dsp"}, "x.dsp"},
        {{"-d", "y.wav"}, "y.wav"},
        {{"-e", "n.txt"}, "n.txt"},
        {{"-e", "w.wav", "-cw.wav"}, "w.wav"},
        {{"-e", "w.wav", "./w.wav"}, "w.wav"},
        {{"-e", "w.wav", "same.out", "-csame.out"}, "w.wav"},
        {{"w.wav", "keep.dsp"}, "keep.dsp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        // Taken anew for each case, so a change made by one command is not blamed on the next.
        std::string before = sha(dir / c.file);
        auto r = quadnib(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out.find("Cannot open") != std::string::npos ||
                    r.out.find("MODE directive not specified!") != std::string::npos)
            << r.out;
        EXPECT_EQ(sha(dir / c.file), before);
    }
    EXPECT_EQ(kittest::readText(dir / "keep.dsp"), "keep me");
}

TEST_F(Quadnib, ShortOrLyingDspFilesAreRefused)
{
    writeWav("w.wav", tone(300));
    ASSERT_EQ(quadnib({"-e", "w.wav"}).status, 0);
    Bytes dsp = read("w.dsp");
    // 50 bytes end inside the 96-byte header.
    kittest::writeFile(dir / "head.dsp", Bytes(dsp.begin(), dsp.begin() + 50));
    // A single byte short of what the sample count in the header requires.
    Bytes cut(dsp.begin(), dsp.end() - 1);
    kittest::writeFile(dir / "cut.dsp", cut);
    Bytes huge = dsp;
    // The first header word is the sample count, here far beyond what the file holds.
    kit::storeBe32(&huge[0], 0xFFFFFFFFu);
    kittest::writeFile(dir / "huge.dsp", huge);
    Bytes wild = dsp;
    // Frames start after the 96-byte header and are 8 bytes long, so a step of 8 hits the header
    // byte of each.
    for (size_t i = 96; i < wild.size(); i += 8)
        wild[i] = 0xFF;  // predictor 15, exponent 15
    kittest::writeFile(dir / "wild.dsp", wild);
    for (const char* f : {"head.dsp", "cut.dsp", "huge.dsp"}) {
        SCOPED_TRACE(f);
        auto r = quadnib({"-d", f, "o.wav"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("ERROR"), std::string::npos);
    }
    // Lengths and counts are right here and only the frame headers are extreme, so the file is
    // decoded and not refused.
    EXPECT_EQ(quadnib({"-d", "wild.dsp", "o.wav"}).status, 0);
}

TEST_F(Quadnib, WriteFailuresAreNotSuccess)
{
    // Writing to /dev/full fails with "no space left"; systems without that device skip the test.
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP();
    writeWav("w.wav", tone(300));
    // The sound goes to the full device here, the dump in the next run, and the decoded WAV in the
    // last: each output has to turn its failed write into status 1.
    auto r = quadnib({"-e", "w.wav", "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("/dev/full"), std::string::npos);
    r = quadnib({"-e", "w.wav", "-c/dev/full"});  // the text dump
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("/dev/full"), std::string::npos);
    ASSERT_EQ(quadnib({"-e", "w.wav"}).status, 0);
    r = quadnib({"-d", "w.dsp", "/dev/full"});
    EXPECT_EQ(r.status, 1);
}

// A full disk refuses the large sound and takes the small dump: the
// message names the sound, not the dump, and neither is left.
TEST_F(Quadnib, FullDiskNamesTheOutputThatDidNotFit)
{
    writeWav("w.wav", tone(100000));  // about 56 KB of DSP-ADPCM, a dump of 1 KB
    // The limit applies to each file a process writes. Whether the shell counts 16 blocks of 512
    // or 1024 bytes, it falls between the dump's 1 KB and the sound's 56 KB. exec runs the program
    // in the limited shell's own process.
    auto r = kittest::shell("ulimit -f 16 && exec '" + kittest::binPath("QUADNIB").string() +
                                "' -e w.wav out.dsp -cout.txt",
                            dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Failed to write out.dsp!"), std::string::npos) << r.out;
    // The exclamation mark ties the search to the failure message, so another mention of the
    // dump's name would not fail the test.
    EXPECT_EQ(r.out.find("out.txt!"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.dsp"));
    EXPECT_FALSE(std::filesystem::exists(dir / "out.txt"));
}

// copy_file throws when the target exists, so every copy in the test has to go to a new place;
// folders on the way are made first.
void copyExecutable(const std::filesystem::path& from, const std::filesystem::path& to)
{
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(from, to);
}

TEST_F(Quadnib, FindsLibrariesBesideItselfOrInLib)
{
    writeWav("w.wav", tone(60));
    // Staged layout: bin/QUADNIB with lib/libnibblecraft.so and lib/libtonecask.so.
    copyExecutable(kittest::binPath("QUADNIB"), dir / "kit/bin/QUADNIB");
    copyExecutable(kittest::binPath("libnibblecraft.so"), dir / "kit/lib/libnibblecraft.so");
    copyExecutable(kittest::binPath("libtonecask.so"), dir / "kit/lib/libtonecask.so");
    // The libraries lie in kit/lib and the program in kit/bin, so the search has to go from the
    // program's own folder to its neighbour, not from the working directory.
    auto r = kittest::run({(dir / "kit/bin/QUADNIB").string(), "-e", "w.wav"}, dir);
    EXPECT_EQ(r.status, 0) << r.out;

    // The checking build in bin/checking/ finds lib/checking/.
    copyExecutable(kittest::binPath("checking/QUADNIB"), dir / "kit/bin/checking/QUADNIB");
    copyExecutable(kittest::binPath("checking/libnibblecraft.so"), dir / "kit/lib/checking/libnibblecraft.so");
    copyExecutable(kittest::binPath("checking/libtonecask.so"), dir / "kit/lib/checking/libtonecask.so");
    r = kittest::run({(dir / "kit/bin/checking/QUADNIB").string(), "-e", "w.wav", "c.dsp"}, dir);
    EXPECT_EQ(r.status, 0) << r.out;

    // Without the codec library, or with a library lacking the entries.
    std::filesystem::remove(dir / "kit/lib/libnibblecraft.so");
    r = kittest::run({(dir / "kit/bin/QUADNIB").string(), "-e", "w.wav"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string(kBanner) + "\nERROR: Failed to load dll\n");
    // A library that loads under the expected name but holds other functions. It lies beside the
    // program, which is one of the places searched, and must give the same error as a missing one.
    copyExecutable(kittest::binPath("libtonecask.so"), dir / "kit/bin/libnibblecraft.so");
    r = kittest::run({(dir / "kit/bin/QUADNIB").string(), "-e", "w.wav"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string(kBanner) + "\nERROR: Failed to load dll\n");
}

// Same input, two output names: a difference would mean that the checking build changes results
// and not just how they are checked.
TEST_F(Quadnib, CheckingBuildGivesTheSameFile)
{
    writeWav("w.wav", tone(500));
    ASSERT_EQ(quadnib({"-e", "w.wav", "a.dsp"}).status, 0);
    ASSERT_EQ(quadnib({"-e", "w.wav", "b.dsp"}, "checking/QUADNIB").status, 0);
    EXPECT_EQ(read("a.dsp"), read("b.dsp"));
}

} // namespace
