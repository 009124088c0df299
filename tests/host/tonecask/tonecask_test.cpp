// tonecask against hand-built WAV/AIFF files (sizes worked from the
// formats), crafted broken files, and outside readers and writers: python's
// wave and aifc modules and sox.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/byteorder.h"
#include "kit/swap.h"
#include "kit/wavfmt.h"
#include "kit_test_support.h"
#include "sound_file_bytes.h"
#include "tonecask/tonecask.h"

namespace {

using Bytes = std::vector<uint8_t>;

using kittest::chunkBe;
using kittest::chunkHeadBe;
using kittest::chunkHeadLe;
using kittest::chunkLe;
using kittest::commBody;
using kittest::fmtBody;
using kittest::form;
using kittest::instBody;
using kittest::numberedMarkBody;
using kittest::riff;
using kittest::ssndBody;

// 44100 as an 80-bit extended number. The exponent 0x400E less its bias 0x3FFF is 15, and the
// mantissa starts with 0xAC44, which is 44100, with its top bit set; 44100 / 2^15 * 2^15 gives the
// rate back.
const std::array<uint8_t, 10> kRate44100 = {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};

// Base of the file tests. put() writes crafted bytes into the test's folder and gives back the
// path, while path() only forms a name, for files that a writer or an outside tool is to create or
// that must be missing.
class Tonecask : public kittest::TempDirTest {
protected:
    std::string put(const std::string& name, const Bytes& b)
    {
        kittest::writeFile(dir / name, b);
        return (dir / name).string();
    }
    std::string path(const std::string& name) { return (dir / name).string(); }
};

bool sameInfo(const SoundInfo& a, const SoundInfo& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(TonecaskSwap, SwapsAndCounts)
{
    EXPECT_EQ(swap16(0x1234), 0x3412);
    // The count is in 16-bit elements, not bytes, and a count of 0 must leave the array alone.
    // 0xFF00 checks a negative value: its swapped form is 0x00FF, with no sign bits carried in.
    int16_t v[2] = {0x1234, int16_t(0xFF00)};
    swapArray16(v, 0);
    EXPECT_EQ(v[0], 0x1234);
    swapArray16(v, 2);
    EXPECT_EQ(v[0], 0x3412);
    EXPECT_EQ(v[1], 0x00FF);
}

TEST_F(Tonecask, WaveWriterHeaderAndOutsideReaders)
{
    std::vector<int16_t> pcm(1000);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = int16_t(i * 37 - 9000);
    // Record order: channels, bits, rate, samples, loop start, loop end, buffer length in bytes.
    // 1000 mono samples of 2 bytes make 2000.
    SoundInfo info{1, 16, 22050, 1000, 0, 0, 2000};
    ASSERT_EQ(writeWaveFile(path("w.wav").c_str(), &info, pcm.data()), 0);
    Bytes b = kittest::readFile(path("w.wav"));
    // 12 bytes of RIFF head, 24 of fmt chunk and 8 of data chunk head come before the 2000 data
    // bytes, 2044 in all; the RIFF size leaves out its own first 8, so 2036.
    ASSERT_EQ(b.size(), 2044u);
    EXPECT_EQ(std::memcmp(b.data(), "RIFF", 4), 0);
    // loadBe32 followed by swap32 reads the little-endian field. Offset 28 is the byte rate, 22050
    // * 2 = 44100, offset 32 the block size, offset 40 the data size.
    EXPECT_EQ(swap32(kit::loadBe32(&b[4])), 2036u);
    EXPECT_EQ(swap32(kit::loadBe32(&b[28])), 44100u);
    EXPECT_EQ(b[32], 2);
    EXPECT_EQ(swap32(kit::loadBe32(&b[40])), 2000u);
    EXPECT_EQ(std::memcmp(&b[44], pcm.data(), 2000), 0);

    if (kittest::haveProgram("python3")) {
        auto r = kittest::shell("python3 -c \"import wave;w=wave.open('" + path("w.wav") +
                                "');print(w.getnchannels(),w.getsampwidth(),w.getframerate(),w.getnframes())\"");
        EXPECT_EQ(r.out, "1 2 22050 1000\n") << r.err;
    }
    if (kittest::haveProgram("soxi")) {
        auto r = kittest::shell("soxi -r '" + path("w.wav") + "'; soxi -s '" + path("w.wav") + "'");
        EXPECT_EQ(r.out, "22050\n1000\n");
    }
}

TEST_F(Tonecask, WaveChunksAroundFmtAndOddChunkBeforeData)
{
    // A reader has to walk past unknown chunks on both sides of fmt and step over the pad byte
    // after the 3-byte body. Skipping 3 bytes and not 4 would leave it one byte early, and it
    // would never see the id "data".
    Bytes chunks;
    chunkLe(chunks, "LIST", Bytes(10, 'x'));
    chunkLe(chunks, "fmt ", fmtBody(2, 8000, 16));
    chunkLe(chunks, "LIST", Bytes(6, 'y'));
    chunkLe(chunks, "odd ", Bytes(3, 'z'));  // padded to 4
    Bytes data;
    kit::LeWriter d(data);
    // Twelve values of 2 bytes make 24 bytes, which at 4 bytes per stereo frame are 6 frames. They
    // run from -3000 to 1000 * 11 - 3000 = 8000; the negative ones go through uint16_t and come
    // back unchanged.
    for (int i = 0; i < 12; ++i)
        d.u16(uint16_t(1000 * i - 3000));
    chunkLe(chunks, "data", data);
    std::string f = put("c.wav", riff(chunks));
    SoundInfo info{};
    ASSERT_EQ(getSoundInfo(f.c_str(), &info), 0);
    SoundInfo want{2, 16, 8000, 6, 0, 0, 24};
    EXPECT_TRUE(sameInfo(info, want));
    std::vector<int16_t> s(12);
    ASSERT_EQ(getSoundSamples(f.c_str(), &info, s.data()), 0);
    EXPECT_EQ(s[0], -3000);
    EXPECT_EQ(s[11], 8000);
}

TEST_F(Tonecask, EightBitWaveIsSignedInMemoryAndUnsignedOnDisk)
{
    Bytes chunks;
    chunkLe(chunks, "fmt ", fmtBody(1, 11025, 8));
    // 8-bit WAV samples are centred on 128: 0x80 is silence and reads as 0, 0xFF as 127, 0x00 as
    // -128.
    chunkLe(chunks, "data", {0x80, 0xFF, 0x00});
    std::string f = put("e.wav", riff(chunks));
    SoundInfo info{};
    int8_t s[3];
    // Called without getSoundInfo first: the call fills in the record itself, from an empty one.
    ASSERT_EQ(getSoundSamples(f.c_str(), &info, s), 0);
    EXPECT_EQ(info.bufferLength, 3);
    EXPECT_EQ(s[0], 0);
    EXPECT_EQ(s[1], 127);
    EXPECT_EQ(s[2], -128);
    ASSERT_EQ(writeWaveFile(path("back.wav").c_str(), &info, s), 0);
    EXPECT_EQ(s[1], 127);  // the caller's buffer is not changed
    Bytes back = kittest::readFile(path("back.wav"));
    // 44 bytes of head and 3 samples: the writer adds no pad byte after odd data.
    ASSERT_EQ(back.size(), 47u);
    EXPECT_EQ(Bytes(back.begin() + 44, back.end()), (Bytes{0x80, 0xFF, 0x00}));
    if (kittest::haveProgram("sox")) {
        auto r = kittest::shell("sox '" + path("back.wav") + "' -t raw -e signed -b 8 - | od -An -td1");
        std::istringstream in(r.out);
        int a, b, c;
        in >> a >> b >> c;
        EXPECT_EQ(a, 0);
        EXPECT_EQ(b, 127);
        EXPECT_EQ(c, -128);
    }
}

TEST_F(Tonecask, OtherWidthsAreReportedWithoutSamples)
{
    Bytes chunks;
    // 24-bit frames are 3 bytes, so 30 bytes are 10 samples. The buffer length of 0 tells the
    // caller there is nothing to fetch, and the one-byte guard shows that a fetch succeeds and
    // writes nothing.
    chunkLe(chunks, "fmt ", fmtBody(1, 48000, 24));
    chunkLe(chunks, "data", Bytes(30, 0x11));
    std::string f = put("w24.wav", riff(chunks));
    SoundInfo info{};
    ASSERT_EQ(getSoundInfo(f.c_str(), &info), 0);
    EXPECT_EQ(info.bitsPerSample, 24);
    EXPECT_EQ(info.samples, 10);
    EXPECT_EQ(info.bufferLength, 0);
    uint8_t guard = 0xAB;
    ASSERT_EQ(getSoundSamples(f.c_str(), &info, &guard), 0);
    EXPECT_EQ(guard, 0xAB);
}

TEST_F(Tonecask, ShortDataIsZeroFilled)
{
    Bytes chunks;
    chunkLe(chunks, "fmt ", fmtBody(1, 8000, 16));
    chunkHeadLe(chunks, "data", 8);  // says four samples, holds two
    kit::LeWriter samples(chunks);
    samples.u16(0x1111);
    samples.u16(0x2222);
    std::string f = put("short.wav", riff(chunks));
    SoundInfo info{};
    ASSERT_EQ(getSoundInfo(f.c_str(), &info), 0);
    EXPECT_EQ(info.samples, 2);  // what the file holds
    std::vector<int16_t> s(4, 0x7777);
    info.bufferLength = 8;  // a caller that sized for the header's claim
    ASSERT_EQ(getSoundSamples(f.c_str(), &info, s.data()), 0);
    EXPECT_EQ(s[0], 0x1111);
    EXPECT_EQ(s[1], 0x2222);

    // An AIFF whose COMM promises more frames than SSND holds: the frames
    // are what SSND holds, as for WAV (the buffer past them is not touched).
    Bytes a;
    chunkBe(a, "COMM", commBody(1, 4, 16, kRate44100));
    // Three data bytes are one whole 16-bit frame and half of another; the half is dropped, giving
    // 1 sample and 2 bytes.
    chunkBe(a, "SSND", ssndBody({0x12, 0x34, 0x56}));
    std::string af = put("short.aif", form(a));
    SoundInfo ai{};
    ASSERT_EQ(getSoundInfo(af.c_str(), &ai), 0);
    EXPECT_EQ(ai.samples, 1);
    EXPECT_EQ(ai.bufferLength, 2);
    std::vector<int16_t> t(4, 0x7777);
    ai.bufferLength = 8;
    ASSERT_EQ(getSoundSamples(af.c_str(), &ai, t.data()), 0);
    EXPECT_EQ(t, (std::vector<int16_t>{0x1234, 0x7777, 0x7777, 0x7777}));

    // What both headers announced stays known, so a tool can say so.
    for (const std::string& cut : {f, af}) {
        // 99 is neither answer, so a call that returned 0 without setting the count would show.
        // The WAV count comes from the claimed 8 bytes / 2, the AIFF one from the 4 frames in
        // COMM.
        uint32_t announced = 99;
        ASSERT_EQ(getSoundAnnouncedSamples(cut.c_str(), &announced), 0) << cut;
        EXPECT_EQ(announced, 4u) << cut;
    }
}

TEST_F(Tonecask, AnnouncedSamplesOfWholeAndRefusedFiles)
{
    // Whole files announce what they hold: a data size of 9 bytes is four
    // whole 16-bit frames, a stereo frame is four bytes.
    Bytes odd;
    chunkLe(odd, "fmt ", fmtBody(1, 8000, 16));
    chunkLe(odd, "data", Bytes(9, 0x11));
    Bytes stereo;
    chunkLe(stereo, "fmt ", fmtBody(2, 8000, 16));
    chunkLe(stereo, "data", Bytes(12, 0x22));
    Bytes aiff;
    chunkBe(aiff, "COMM", commBody(1, 3, 8, kRate44100));
    chunkBe(aiff, "SSND", ssndBody({1, 2, 3}));
    const std::pair<std::string, uint32_t> whole[] = {
        {put("odd.wav", riff(odd)), 4}, {put("stereo.wav", riff(stereo)), 3}, {put("eight.aif", form(aiff)), 3}};
    for (const auto& [path, frames] : whole) {
        SoundInfo info{};
        ASSERT_EQ(getSoundInfo(path.c_str(), &info), 0) << path;
        uint32_t announced = 0;
        ASSERT_EQ(getSoundAnnouncedSamples(path.c_str(), &announced), 0) << path;
        EXPECT_EQ(announced, frames) << path;
        EXPECT_EQ(uint32_t(info.samples), frames) << path;
    }
    // Refused files give the readers' results and leave the count alone.
    const std::string text = put("text.wav", Bytes(40, 'a'));
    uint32_t announced = 77;
    EXPECT_EQ(getSoundAnnouncedSamples(text.c_str(), &announced), TONECASK_NOT_SUPPORTED);
    EXPECT_EQ(getSoundAnnouncedSamples((dir / "missing.wav").c_str(), &announced), TONECASK_CANNOT_OPEN);
    EXPECT_EQ(announced, 77u);
}

TEST_F(Tonecask, CraftedFilesFailQuicklyAndLeaveTheRecord)
{
    Bytes goodFmt;
    chunkLe(goodFmt, "fmt ", fmtBody(1, 8000, 16));
    std::vector<std::pair<std::string, Bytes>> cases;
    cases.push_back({"empty", {}});
    // One byte short of the 12 that a RIFF head with its form type takes.
    cases.push_back({"eleven", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V'}});
    cases.push_back({"text", Bytes(40, 'a')});
    {
        Bytes c;
        chunkLe(c, "fmt ", {});  // a fmt chunk too small to hold its fields
        chunkLe(c, "data", Bytes(4, 0));
        cases.push_back({"fmt0", riff(c)});
    }
    {
        Bytes c;
        chunkLe(c, "fmt ", Bytes(8, 1));
        chunkLe(c, "data", Bytes(4, 0));
        cases.push_back({"fmt8", riff(c)});
    }
    {
        Bytes c = goodFmt;
        // Rounded up to an even size in 32 bits, 0xFFFFFFFF becomes 0; a reader doing that would
        // find the data chunk next and accept the file.
        chunkHeadLe(c, "junk", 0xFFFFFFFF);
        chunkLe(c, "data", Bytes(4, 0));
        cases.push_back({"hugechunk", riff(c)});
    }
    {
        Bytes c;
        chunkLe(c, "data", Bytes(4, 0));
        c.insert(c.end(), goodFmt.begin(), goodFmt.end());
        cases.push_back({"databeforefmt", riff(c)});
    }
    {
        Bytes c;
        chunkLe(c, "fmt ", fmtBody(1, 8000, 4));  // 4-bit mono: no whole byte per frame
        chunkLe(c, "data", Bytes(4, 0));
        cases.push_back({"nibblewidth", riff(c)});
    }
    {
        Bytes a;
        chunkBe(a, "COMM", {});
        cases.push_back({"comm0", form(a)});
    }
    {
        Bytes a;
        chunkBe(a, "COMM", commBody(1, 4, 16, kRate44100));
        chunkBe(a, "SSND", {});
        cases.push_back({"ssnd0", form(a)});
    }
    {
        Bytes a;
        chunkBe(a, "COMM", commBody(1, 4, 16, kRate44100));
        chunkHeadBe(a, "SSND", 0xFFFFFFFF);
        kit::BeWriter(a).zeros(8);  // offset and block size
        cases.push_back({"ssndhuge", form(a)});
    }
    {
        Bytes a;
        chunkBe(a, "COMM", commBody(1, 4, 16, kRate44100));
        // With 60000 promised in a 6-byte body, a reader must stop at the end of the file and not
        // loop on the count.
        Bytes mark;
        kit::BeWriter m(mark);
        m.u16(60000);  // far more markers than the file holds
        m.u32(0);
        chunkBe(a, "MARK", mark);
        cases.push_back({"markcount", form(a)});
    }
    {
        Bytes a;
        chunkBe(a, "COMM", commBody(1, 4, 16, kRate44100));
        chunkBe(a, "SSND", ssndBody(Bytes(8, 0)));
        cases.push_back({"aifc", form(a, "AIFC")});
    }
    {
        Bytes a;
        chunkBe(a, "COMT", Bytes(2, 0));
        chunkBe(a, "COMM", commBody(1, 4, 16, kRate44100));
        chunkBe(a, "SSND", ssndBody(Bytes(8, 0)));
        cases.push_back({"commnotfirst", form(a)});
    }
    {
        Bytes a;
        chunkBe(a, "COMM", commBody(1, 4, 16, kRate44100));
        cases.push_back({"nossnd", form(a)});
    }
    {
        // 54 bytes: COMM claims 0x3FFFFFFF frames, SSND holds none.
        Bytes a;
        // At 2 bytes a frame the claim is 0x7FFFFFFE bytes, almost 2 GiB, so a buffer sized from
        // COMM alone would be enormous.
        chunkBe(a, "COMM", commBody(1, 0x3FFFFFFF, 16, kRate44100));
        chunkBe(a, "SSND", ssndBody({}));
        cases.push_back({"framesclaimed", form(a)});
    }
    {
        Bytes a;
        chunkBe(a, "COMM", commBody(2, 4, 16, kRate44100));
        chunkBe(a, "SSND", ssndBody({1, 2, 3}));  // less than one stereo frame
        cases.push_back({"partframe", form(a)});
    }
    {
        Bytes a;
        chunkBe(a, "COMM", commBody(1, 4, 4, kRate44100));  // 4-bit: no whole byte per frame
        chunkBe(a, "SSND", ssndBody(Bytes(8, 0)));
        cases.push_back({"aiffnibble", form(a)});
    }
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        std::string f = put(name, bytes);
        // Sevens in every field stand for a caller's earlier contents; the comparison below fails
        // if a refused file changes any of them. The record's buffer length of 7 also stays within
        // the 64 bytes of buf.
        SoundInfo info{7, 7, 7, 7, 7, 7, 7};
        const SoundInfo before = info;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(getSoundInfo(f.c_str(), &info), 1);
        uint8_t buf[64];
        EXPECT_EQ(getSoundSamples(f.c_str(), &info, buf), 1);
        // The limit covers both calls and catches a reader that loops or reads by a claimed size
        // and not by what the file holds.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_TRUE(sameInfo(info, before));
    }
}

TEST_F(Tonecask, OpenAndCreateFailuresAreTwo)
{
    SoundInfo info{1, 16, 8000, 1, 0, 0, 2};
    int16_t s = 5;
    EXPECT_EQ(getSoundInfo(path("missing.wav").c_str(), &info), 2);
    EXPECT_EQ(getSoundInfo(dir.string().c_str(), &info), 2);
    EXPECT_EQ(writeWaveFile(path("no/such/dir.wav").c_str(), &info, &s), 2);
    EXPECT_EQ(writeAiffFile(path("no/such/dir.aif").c_str(), &info, &s), 2);
    // A full disk: the data is accepted into the stream's buffer and the
    // failure shows at the close, which must not pass as success.
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_EQ(writeWaveFile("/dev/full", &info, &s), 2);
        EXPECT_EQ(writeAiffFile("/dev/full", &info, &s), 2);
    }
    // The AIFF writer refuses 24 bits with 1 and must do so before it creates the file, or an
    // empty one would be left behind.
    SoundInfo odd{1, 24, 8000, 1, 0, 0, 0};
    EXPECT_EQ(writeAiffFile(path("w24.aif").c_str(), &odd, &s), 1);
    EXPECT_FALSE(std::filesystem::exists(path("w24.aif")));
}

TEST_F(Tonecask, AiffWriterLayoutLoopAndReadBack)
{
    std::vector<int16_t> pcm(1000);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = int16_t(int(i) * 61 - 20000);
    const std::vector<int16_t> original = pcm;

    SoundInfo plain{1, 16, 32000, 1000, 0, 0, 2000};
    ASSERT_EQ(writeAiffFile(path("p.aif").c_str(), &plain, pcm.data()), 0);
    EXPECT_EQ(pcm[1], int16_t(swap16(uint16_t(original[1]))));  // swapped in place, by contract
    Bytes b = kittest::readFile(path("p.aif"));
    // FORM head 12, COMM chunk 8 + 18, SSND head with offset and block size 16, data 2000: 2054
    // bytes. FORM counts 8 fewer, and SSND's size 2008 is the data and its 8 leading bytes.
    ASSERT_EQ(b.size(), 2054u);
    EXPECT_EQ(kit::loadBe32(&b[4]), 2046u);
    // The rate is written without normalising. The exponent 0x401E less 0x3FFF is 31, which makes
    // the upper 32 bits of the mantissa a plain integer: 0x00007D00 = 32000. A reader has to
    // accept this as well as the normalised form of kRate44100.
    EXPECT_EQ(Bytes(b.begin() + 28, b.begin() + 38), (Bytes{0x40, 0x1E, 0, 0, 0x7D, 0, 0, 0, 0, 0}));
    EXPECT_EQ(std::memcmp(&b[38], "SSND", 4), 0);
    EXPECT_EQ(kit::loadBe32(&b[42]), 2008u);

    // The first write left the samples swapped; without this reset the second would swap them back
    // and write little-endian data.
    pcm = original;
    SoundInfo looped{1, 16, 32000, 1000, 100, 900, 2000};
    ASSERT_EQ(writeAiffFile(path("l.aif").c_str(), &looped, pcm.data()), 0);
    Bytes l = kittest::readFile(path("l.aif"));
    // The loop adds 70 bytes. A MARK chunk with two markers named by 8 characters takes 8 + 2 + 2
    // * (2 + 4 + 10) = 42, the name's count byte and a pad making 10; the other 28 are the size of
    // an INST chunk.
    ASSERT_EQ(l.size(), 2124u);
    EXPECT_EQ(kit::loadBe32(&l[4]), 2116u);

    SoundInfo back{};
    std::vector<int16_t> samples(1000);
    ASSERT_EQ(getSoundSamples(path("l.aif").c_str(), &back, samples.data()), 0);
    EXPECT_TRUE(sameInfo(back, looped));
    EXPECT_EQ(samples, original);

    if (kittest::haveProgram("python3")) {
        auto r = kittest::shell("python3 -W ignore -c \"import aifc;print(aifc.open('" + path("l.aif") +
                                "').getmarkers())\"");
        // Newer Pythons have no aifc module; the command then fails and this check is passed over,
        // not counted against the writer.
        if (r.status == 0) {
            EXPECT_EQ(r.out, "[(0, 100, b'beg loop'), (1, 900, b'end loop')]\n");
        }
    }
    if (kittest::haveProgram("soxi")) {
        auto r = kittest::shell("soxi -r '" + path("l.aif") + "'; soxi -s '" + path("l.aif") + "'");
        EXPECT_EQ(r.out, "32000\n1000\n");
    }
}

TEST_F(Tonecask, OddEightBitAiffKeepsItsLoop)
{
    // Seven 1-byte samples make an odd SSND body, 8 + 7 = 15. The pad byte after it has to be in
    // the file and in the FORM size but not in the sample count, which is what the checks on
    // b.size() and on back tell apart.
    int8_t pcm[7] = {-100, -50, 0, 50, 100, 127, -128};
    SoundInfo info{1, 8, 8000, 7, 1, 6, 7};
    ASSERT_EQ(writeAiffFile(path("o.aif").c_str(), &info, pcm), 0);
    Bytes b = kittest::readFile(path("o.aif"));
    EXPECT_EQ(b.size() % 2, 0u);
    EXPECT_EQ(kit::loadBe32(&b[4]) + 8, b.size());
    SoundInfo back{};
    int8_t s[7];
    ASSERT_EQ(getSoundSamples(path("o.aif").c_str(), &back, s), 0);
    EXPECT_TRUE(sameInfo(back, info));
    EXPECT_EQ(std::memcmp(s, pcm, 7), 0);
    if (kittest::haveProgram("python3")) {
        auto r = kittest::shell("python3 -W ignore -c \"import aifc;print(aifc.open('" + path("o.aif") +
                                "').getmarkers())\"");
        if (r.status == 0) {
            EXPECT_EQ(r.out, "[(0, 1, b'beg loop'), (1, 6, b'end loop')]\n");
        }
    }
}

TEST_F(Tonecask, AiffMarkersInstAndCommVariants)
{
    // Writes an AIFF with COMM first and the given chunks after it in order. commExtra lengthens
    // COMM past its 18 bytes with filler that a reader must step over.
    auto build = [&](const std::string& name, const std::vector<std::pair<const char*, Bytes>>& chunks,
                     size_t commExtra = 0) {
        Bytes a;
        Bytes comm = commBody(1, 4, 16, kRate44100);
        comm.insert(comm.end(), commExtra, 0xEE);
        chunkBe(a, "COMM", comm);
        for (const auto& [cid, body] : chunks)
            chunkBe(a, cid, body);
        return put(name, form(a));
    };
    const Bytes ssnd = ssndBody(Bytes(8, 0));
    // Loop points are expected from the markers numbered 0 and 1. With positions 1, 3, 2 the loop
    // is 1 to 3 and the third is ignored. An INST chunk with play mode 0 removes the loop when it
    // follows MARK, but one that comes before MARK has no effect, so the loop stays. The 22-byte
    // and 19-byte COMM and the 5-byte APPL check that the walk to the next chunk keeps its place.
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, Bytes>> chunks;
        size_t commExtra;
        int loopStart, loopEnd;
    } cases[] = {
        {"three", {{"SSND", ssnd}, {"MARK", numberedMarkBody({1, 3, 2})}}, 0, 1, 3},
        {"instafter", {{"SSND", ssnd}, {"MARK", numberedMarkBody({1, 3})}, {"INST", instBody(0)}}, 0, 0, 0},
        {"instbefore", {{"INST", instBody(0)}, {"SSND", ssnd}, {"MARK", numberedMarkBody({1, 3})}}, 0, 1, 3},
        {"comm22", {{"SSND", ssnd}, {"MARK", numberedMarkBody({2, 4})}}, 4, 2, 4},
        // An odd COMM (19 bytes) is followed by its pad byte like any chunk.
        {"comm19", {{"SSND", ssnd}, {"MARK", numberedMarkBody({2, 4})}}, 1, 2, 4},
        {"oddchunk", {{"APPL", Bytes(5, 1)}, {"SSND", ssnd}, {"MARK", numberedMarkBody({0, 2})}}, 0, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string f = build(c.name, c.chunks, c.commExtra);
        SoundInfo info{};
        ASSERT_EQ(getSoundInfo(f.c_str(), &info), 0);
        EXPECT_EQ(info.sampleRate, 44100);
        EXPECT_EQ(info.samples, 4);
        EXPECT_EQ(info.loopStart, c.loopStart);
        EXPECT_EQ(info.loopEnd, c.loopEnd);
    }
}

TEST_F(Tonecask, FilesMadeBySoxReadLikeSoxRawOutput)
{
    KIT_REQUIRE_PROGRAM("sox");
    // make holds sox's options for the file under test, raw those for the reference output, which
    // has to match the reader's memory form: signed, and little-endian for 16 bits. The empty
    // comment keeps sox from putting a comment chunk before COMM.
    struct Case {
        std::string file, make, raw;
        int rate, bits;
    } cases[] = {
        {"s44.aif", "-r 44100 -c 1 -b 16 --comment ''", "-e signed -b 16 -L", 44100, 16},
        {"s22.aif", "-r 22050 -c 2 -b 16 --comment ''", "-e signed -b 16 -L", 22050, 16},
        {"s16.wav", "-r 32000 -c 2 -b 16", "-e signed -b 16 -L", 32000, 16},
        {"s8.wav", "-r 8000 -c 1 -b 8 -e unsigned", "-e signed -b 8", 8000, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string f = path(c.file);
        auto made = kittest::shell("sox -n " + c.make + " '" + f + "' synth 0.05 sine 440 sine 660");
        ASSERT_EQ(made.status, 0) << made.err;
        auto raw = kittest::shell("sox '" + f + "' -t raw " + c.raw + " '" + path("raw") + "'");
        ASSERT_EQ(raw.status, 0) << raw.err;
        Bytes want = kittest::readFile(path("raw"));
        SoundInfo info{};
        ASSERT_EQ(getSoundInfo(f.c_str(), &info), 0);
        EXPECT_EQ(info.sampleRate, c.rate);
        EXPECT_EQ(info.bitsPerSample, c.bits);
        ASSERT_EQ(size_t(info.bufferLength), want.size());
        Bytes got(want.size());
        ASSERT_EQ(getSoundSamples(f.c_str(), &info, got.data()), 0);
        EXPECT_EQ(got, want);
    }
    // sox's default AIFF puts a comment chunk before COMM: not accepted.
    ASSERT_EQ(kittest::shell("sox -n -r 8000 -c 1 -b 16 '" + path("c.aif") + "' synth 0.01 sine 440").status, 0);
    SoundInfo info{};
    EXPECT_EQ(getSoundInfo(path("c.aif").c_str(), &info), 1);
}

// The shared "fmt " record against python's wave writer: the facts read
// from its chunk, the same 16 bytes and the same 44-byte head from the PCM
// writer, and bodies too short for the fields refused while longer ones
// read as their first 16, from memory or from a stream.
TEST_F(Tonecask, WavFormatRecordMatchesPythonWave)
{
    KIT_REQUIRE_PROGRAM("python3");
    struct Case {
        uint16_t channels, width;
        uint32_t rate;
    } cases[] = {{1, 2, 32000}, {2, 2, 48000}, {1, 1, 8000}, {6, 3, 96000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels * 100 + c.width);
        const std::string f = path("p.wav");
        // Python writes three frames of zeros, so the data size is channels * width * 3, 54 bytes
        // for the last case.
        auto made = kittest::shell("python3 -c \"import wave;w=wave.open('" + f + "','wb');w.setnchannels(" +
                                   std::to_string(c.channels) + ");w.setsampwidth(" + std::to_string(c.width) +
                                   ");w.setframerate(" + std::to_string(c.rate) + ");w.writeframes(bytes(" +
                                   std::to_string(c.channels * c.width * 3) + "));w.close()\"");
        ASSERT_EQ(made.status, 0) << made.err;
        const Bytes file = kittest::readFile(f);
        ASSERT_GE(file.size(), 36u);
        ASSERT_EQ(std::memcmp(&file[12], "fmt ", 4), 0);
        const std::span<const uint8_t> body(&file[20], kit::loadLe32(&file[16]));

        const kit::WavFormatRead read = kit::readWavFormat(body);
        ASSERT_TRUE(read.ok()) << read.refused;
        EXPECT_EQ(read.format.formatTag, kit::kWavFormatPcm);
        EXPECT_EQ(read.format.channels, c.channels);
        EXPECT_EQ(read.format.sampleRate, c.rate);
        EXPECT_EQ(read.format.bytesPerSecond, c.rate * c.channels * c.width);
        EXPECT_EQ(read.format.blockAlign, c.channels * c.width);
        EXPECT_EQ(read.format.bitsPerSample, 8 * c.width);

        const kit::WavFormat written =
            kit::pcmWavFormat(c.channels, c.rate, uint16_t(c.channels * c.width), uint16_t(8 * c.width));
        ASSERT_EQ(body.size(), sizeof written);
        EXPECT_EQ(std::memcmp(&written, body.data(), sizeof written), 0);

        // The whole 44-byte head as python wrote it, chunk headers included.
        Bytes head;
        kit::LeWriter w(head);
        kit::appendPcmWavHead(w, written, uint32_t(c.channels * c.width * 3));
        ASSERT_EQ(head.size(), kit::kPcmWavHeadBytes);
        ASSERT_GE(file.size(), head.size());
        EXPECT_TRUE(std::equal(head.begin(), head.end(), file.begin()));

        // The 16 bytes grow to 21; the extra five must be ignored, not refused.
        Bytes longer(body.begin(), body.end());
        longer.insert(longer.end(), {22, 0, 0xAA, 0xBB, 0xCC});
        // From a stream: the fields read, the tail passed over; refused when
        // the stream ends inside the chunk.
        for (size_t have = 0; have <= longer.size(); ++have) {
            size_t at = 0;
            // A stream over the first have bytes: a request for more than is left fails and moves
            // nothing, so at never passes have and the subtraction cannot wrap.
            auto read = [&](void* to, size_t n) {
                if (have - at < n) return false;
                std::memcpy(to, &longer[at], n);
                at += n;
                return true;
            };
            auto skip = [&](uint32_t n) {
                if (have - at < n) return false;
                at += n;
                return true;
            };
            const kit::WavFormatRead streamed = kit::readWavFormatChunk(uint32_t(longer.size()), read, skip);
            EXPECT_EQ(streamed.ok(), have == longer.size()) << have;
            if (streamed.ok()) {
                EXPECT_EQ(at, longer.size());
                EXPECT_EQ(std::memcmp(&streamed.format, body.data(), sizeof written), 0);
            }
        }
        const kit::WavFormatRead fromLonger = kit::readWavFormat(longer);
        ASSERT_TRUE(fromLonger.ok());
        EXPECT_EQ(std::memcmp(&fromLonger.format, body.data(), sizeof written), 0);
        for (size_t n = 0; n < sizeof written; ++n) {
            const kit::WavFormatRead shorter = kit::readWavFormat(body.first(n));
            EXPECT_FALSE(shorter.ok()) << n;
            EXPECT_NE(shorter.refused, nullptr);
        }
    }
}

TEST_F(Tonecask, MutatedHeadersNeverReadOutOfBounds)
{
    // Deterministic byte flips and truncations of a WAV and a looped AIFF;
    // the sanitizer build turns any access outside the buffers into a
    // failure. Every call must end with 0 or 1 and stay within its buffer.
    Bytes wavChunks;
    chunkLe(wavChunks, "LIST", Bytes(5, 'x'));
    chunkLe(wavChunks, "fmt ", fmtBody(2, 8000, 16));
    chunkLe(wavChunks, "data", Bytes(40, 0x33));
    std::vector<int16_t> pcm(30, 1234);
    SoundInfo ai{1, 16, 32000, 30, 3, 20, 60};
    ASSERT_EQ(writeAiffFile(path("seed.aif").c_str(), &ai, pcm.data()), 0);
    const Bytes seeds[2] = {riff(wavChunks), kittest::readFile(path("seed.aif"))};
    uint32_t state = 2024;
    auto next = [&] {
        // A linear congruential generator with a fixed seed, so a trial number in a failure
        // message always means the same bytes. Its low bits repeat after short periods, hence the
        // shift by 8.
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    for (int trial = 0; trial < 1000; ++trial) {
        Bytes b = seeds[trial & 1];
        int flips = 1 + int(next() % 4);
        // Damage falls in the first 96 bytes, where ids, sizes and counts lie; the WAV seed is 98
        // bytes long, with sample data from byte 58.
        for (int k = 0; k < flips; ++k)
            b[next() % std::min<size_t>(b.size(), 96)] = uint8_t(next());
        // About one file in four is also cut, to a length between 0 and one less than it had.
        if (next() % 4 == 0)
            b.resize(next() % b.size());
        std::string f = put("m", b);
        SoundInfo info{};
        int r = getSoundInfo(f.c_str(), &info);
        ASSERT_TRUE(r == 0 || r == 1) << trial;
        // A refused file has no samples to fetch. Damaged sizes may still pass as large ones, and
        // anything over 1 MiB is left out to keep the buffers small.
        if (r != 0 || info.bufferLength > (1 << 20))
            continue;
        // The extra byte keeps buf.data() a usable pointer when the buffer length is 0, as for
        // widths without samples.
        std::vector<uint8_t> buf(size_t(info.bufferLength) + 1);
        ASSERT_EQ(getSoundSamples(f.c_str(), &info, buf.data()), 0) << trial;
    }
}

TEST(TonecaskExports, ExactlyTheApiInBothBuilds)
{
    KIT_REQUIRE_PROGRAM("nm");
    const std::set<std::string> want = {"getSoundAnnouncedSamples", "getSoundInfo", "getSoundSamples",
                                        "writeAiffFile", "writeWaveFile"};
    for (const char* lib : {"libtonecask.so", "checking/libtonecask.so"}) {
        auto r = kittest::shell("nm -D --defined-only '" + kittest::binPath(lib).string() + "'");
        ASSERT_EQ(r.status, 0) << lib;
        std::set<std::string> names;
        std::istringstream in(r.out);
        std::string a, t, n;
        // nm prints address, type and name for a defined symbol, so reading in threes keeps the
        // names.
        while (in >> a >> t >> n)
            names.insert(n);
        EXPECT_EQ(names, want) << lib;
    }
}

} // namespace
