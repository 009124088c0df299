// toneshift end to end. Sound tables are read back by spt_dump.py (a reading
// of the layout of its own) and compared with addresses worked by hand from
// the nibble-address rule; ADPCM data and records are compared with
// nibblecraft called directly and decoded back; PCM data is compared byte by
// byte with values worked from the source samples.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/byteorder.h"
#include "kit_test_support.h"
#include "nibblecraft/nibblecraft.h"
#include "sound_file_bytes.h"
#include "tonecask/tonecask.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const std::string kBanner = "\ntoneshift.exe v1.2\nSound converter for Marvesk AX sound player.\n\n";
const std::string kUsage =
    "Usage:\n\nTONESHIFT <inputfile> [-option]\nWhere:\n   <scriptfile>.......Script file (required)\n\n"
    "Options are:\n   -a.................Default output to ADPCM\n   -w.................Default output to 16bit PCM\n"
    "   -b.................Default output to 8bit PCM\n   -h.................This help text.\n\n\n"
    "This tool generates data files for AX SP library.\n\n";
const std::string B = "\a";

std::vector<int16_t> tone(size_t n, uint32_t seed = 7)
{
    std::vector<int16_t> v(n);
    uint32_t s = seed;
    for (size_t i = 0; i < n; ++i) {
        s = s * 1664525u + 1013904223u;
        v[i] = int16_t(((i * 2900) % 20000) - 10000 + int(s >> 24));
    }
    return v;
}

class Toneshift : public kittest::TempDirTest {
protected:
    kittest::RunResult toneshift(const std::vector<std::string>& args, const std::string& program = "")
    {
        std::vector<std::string> argv = {kittest::binPath(program.empty() ? build_ : program).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return kittest::run(argv, dir);
    }
    // Runs a script written to s.txt; expects status 0.
    kittest::RunResult script(const std::string& text, std::vector<std::string> options = {})
    {
        kittest::writeText(dir / "s.txt", text);
        options.insert(options.begin(), "s.txt");
        auto r = toneshift(options);
        EXPECT_EQ(r.status, 0) << r.out;
        return r;
    }
    std::string p(const std::string& name) const { return (dir / name).string(); }
    // The program toneshift() runs when none is named.
    std::string build_ = "toneshift";
    static constexpr const char* kBuilds[] = {"toneshift", "checking/toneshift"};
    void writeWav16(const std::string& name, const std::vector<int16_t>& pcm, int channels = 1, int rate = 32000)
    {
        std::vector<int16_t> copy = pcm;
        SoundInfo info{channels, 16, rate, int32_t(pcm.size() / channels), 0, 0, int32_t(pcm.size() * 2)};
        ASSERT_EQ(writeWaveFile(p(name).c_str(), &info, copy.data()), 0);
    }
    // 8-bit WAV through python's wave module; `bytes` as stored (unsigned).
    void writeWav8(const std::string& name, const std::vector<int>& stored, int channels, int rate = 8000)
    {
        std::string list;
        for (int b : stored)
            list += std::to_string(b) + ",";
        auto r = kittest::shell("python3 -c \"import wave;w=wave.open('" + p(name) + "','wb');w.setnchannels(" +
                                std::to_string(channels) + ");w.setsampwidth(1);w.setframerate(" +
                                std::to_string(rate) + ");w.writeframes(bytes([" + list + "]));w.close()\"");
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::string dump(const std::string& base = "s")
    {
        auto r = kittest::shell("python3 " KIT_SOURCE_DIR "/tests/host/toneshift/spt_dump.py '" + p(base) + "'");
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    Bytes read(const std::string& name) { return kittest::readFile(dir / name); }
    // The names in the test's folder, sorted.
    std::vector<std::string> folderNames() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

struct Encoded {
    Bytes adpcm;
    WTADPCM info;
};

Encoded libraryEncode(const std::vector<int16_t>& pcm, int loopStart = -1)
{
    Encoded e;
    uint32_t n = uint32_t(pcm.size());
    e.adpcm.resize(getBytesForAdpcmBuffer(n));
    std::memset(&e.info, 0, sizeof e.info);
    encode(pcm.data(), e.adpcm.data(), &e.info, n);
    if (loopStart >= 0)
        getLoopContext(e.adpcm.data(), &e.info, uint32_t(loopStart));
    e.adpcm.resize(getBytesForAdpcmSamples(n));
    return e;
}

std::string adpcmLine(const WTADPCM& w)
{
    const uint16_t* f = reinterpret_cast<const uint16_t*>(&w);
    std::string s = "adpcm";
    for (int i = 0; i < 23; ++i)
        s += " " + std::to_string(int16_t(f[i]));
    return s + "\n";
}

Bytes slice(const Bytes& b, size_t from, size_t count)
{
    return Bytes(b.begin() + from, b.begin() + from + count);
}

TEST_F(Toneshift, LoopedAdpcmSoundThenAdpcmAndPcmAfterIt)
{
    // 100 samples, loop 10..60 with the end exclusive, as an AIFF loop.
    std::vector<int16_t> pcm = tone(100);
    std::vector<int16_t> copy = pcm;
    SoundInfo info{1, 16, 22050, 100, 10, 60, 200};
    ASSERT_EQ(writeAiffFile(p("a.aif").c_str(), &info, copy.data()), 0);
    writeWav16("b.wav", tone(30, 99), 1, 16000);

    auto r = script("BEGIN first FILE a.aif OUTPUT ADPCM END\n"
                    "BEGIN second FILE b.wav END\n"
                    "BEGIN third FILE b.wav OUTPUT 16BIT SAMPLERATE 48000 END\n");
    EXPECT_EQ(r.out, kBanner + "...\n");
    // first: loop at sample 10 = nibble 12, last loop sample 59 = 16x4+3+2 = 69,
    // end sample 99 = 16x7+1+2 = 115, start 2; 58 bytes of data (7 frames of
    // 8, then 1 + 1 for the 2 samples left).
    // second: starts at byte 64 (58..63 zero): current 2 + 128 = 130, end
    // sample 29 = 16x2+1+2 = 35, + 128 = 163; 18 bytes (2 frames + 2).
    // third: the data ends at 82, so 16-bit words start at word 41; 29 + 41 = 70.
    Encoded first = libraryEncode(pcm, 10), second = libraryEncode(tone(30, 99));
    EXPECT_EQ(dump(), "count 3\n"
                      "entry 1 22050 12 69 115 2 0\n"
                      "entry 0 16000 0 0 163 130 0\n"
                      "entry 2 48000 0 0 70 41 0\n" +
                          adpcmLine(first.info) + adpcmLine(second.info) + "trailing 0\n");
    Bytes spd = read("s.spd");
    ASSERT_EQ(spd.size(), 82u + 60u);
    EXPECT_EQ(slice(spd, 0, 58), first.adpcm);
    EXPECT_EQ(slice(spd, 58, 6), Bytes(6, 0));
    EXPECT_EQ(slice(spd, 64, 18), second.adpcm);
    std::vector<int16_t> third = tone(30, 99);
    for (size_t i = 0; i < 30; ++i)
        EXPECT_EQ(int16_t(kit::loadBe16(&spd[82 + 2 * i])), third[i]) << i;

    // The stored data decodes to the encoder's own reconstruction, whose
    // samples 8 and 9 are the loop context.
    std::vector<int16_t> decoded(100);
    decode(spd.data(), decoded.data(), &first.info, 100);
    EXPECT_EQ(int16_t(first.info.loop_yn1), decoded[9]);
    EXPECT_EQ(int16_t(first.info.loop_yn2), decoded[8]);
    EXPECT_EQ(first.info.loop_pred_scale, spd[0]);  // sample 10 lies in frame 0
    double err = 0, sig = 0;
    for (size_t i = 0; i < 100; ++i) {
        err += double(decoded[i] - pcm[i]) * (decoded[i] - pcm[i]);
        sig += double(pcm[i]) * pcm[i];
    }
    EXPECT_LT(err, sig / 100);

    EXPECT_EQ(kittest::readText(dir / "s.h"), "#define first\t\t0\n#define second\t\t1\n#define third\t\t2\n");

    // 16-bit PCM right after the 58 ADPCM bytes starts at byte 58, word 29.
    script("BEGIN first FILE a.aif OUTPUT ADPCM END\nBEGIN pcm FILE b.wav OUTPUT 16BIT END\n");
    EXPECT_EQ(dump(), "count 2\nentry 1 22050 12 69 115 2 0\nentry 2 16000 0 0 58 29 0\n" + adpcmLine(first.info) +
                          "trailing 0\n");
    EXPECT_EQ(read("s.spd").size(), 58u + 60u);
}

TEST_F(Toneshift, TableHoldsAtMost65535Sounds)
{
    kittest::shell("python3 -c \"import wave;w=wave.open('one.wav','wb');w.setnchannels(1);w.setsampwidth(1);"
                   "w.setframerate(8000);w.writeframes(bytes([200]));w.close()\"",
                   dir);
    std::string text = "BEGIN a FILE one.wav OUTPUT 8BIT END\n";
    for (int i = 1; i < 65536; ++i)
        text += "END\n";
    auto r = script(text);
    EXPECT_NE(r.out.find("Warning! END statement made prior to BEGIN on line 65536.\n" + B +
                         "Warning, sound table full (65535 sounds), one.wav not added!\n.\n"),
              std::string::npos);
    EXPECT_EQ(r.out.find("table full"), r.out.rfind("table full"));
    Bytes spt = read("s.spt");
    ASSERT_EQ(spt.size(), 4u + 65535u * 28u);
    EXPECT_EQ(kit::loadBe32(&spt[0]), 65535u);
    // The last entry: 8-bit sample 0 at byte 65534.
    EXPECT_EQ(kit::loadBe32(&spt[4 + 65534 * 28 + 20]), 65534u);
    EXPECT_EQ(read("s.spd"), Bytes(65535, 72));
}

TEST_F(Toneshift, PcmOutputsAndStereoMixes)
{
    // 8-bit stereo frames (stored unsigned): (0x80,0x90) (0x00,0xFF) (0x7F,0x81).
    // Signed: (0,16) (-128,127) (-1,1).
    writeWav8("st8.wav", {0x80, 0x90, 0x00, 0xFF, 0x7F, 0x81}, 2);
    // 16-bit stereo with odd and negative values: (-3,5) (32767,32767) (-32768,-1).
    writeWav16("st16.wav", {-3, 5, 32767, 32767, -32768, -1}, 2, 44100);
    auto r = script("BEGIN r8 FILE st8.wav MIX right OUTPUT 8bit END\n"   // 16 127 1
                    "BEGIN w16 FILE st8.wav MIX LEFT OUTPUT 16BIT END\n"  // 0 -32768 -256
                    "BEGIN c8 FILE st8.wav OUTPUT 8BIT END\n"             // (L+R)>>1: 8 -1 0
                    "BEGIN c16 FILE st16.wav OUTPUT 16BIT END\n"          // -2+2=0, 32766, -16384-1
                    "BEGIN n8 FILE st16.wav MIX left OUTPUT 8BIT END\n",  // -1 127 -128
                    {"-a"});
    EXPECT_EQ(r.out, kBanner + ".....\n");
    Bytes want = {16, 127, 1,                          // r8 at byte 0
                  0,                                   // pad to even
                  0x00, 0x00, 0x80, 0x00, 0xFF, 0x00,  // w16 at byte 4 -> word 2
                  8, 0xFF, 0,                          // c8 at byte 10
                  0,                                   // pad to even
                  0x00, 0x00, 0x7F, 0xFE, 0xBF, 0xFF,  // c16 at byte 14 -> word 7
                  0xFF, 0x7F, 0x80};                   // n8 at byte 20
    EXPECT_EQ(read("s.spd"), want);
    EXPECT_EQ(dump(), "count 5\n"
                      "entry 4 8000 0 0 2 0 0\n"
                      "entry 2 8000 0 0 4 2 0\n"
                      "entry 4 8000 0 0 12 10 0\n"
                      "entry 2 44100 0 0 9 7 0\n"
                      "entry 4 44100 0 0 22 20 0\n"
                      "trailing 0\n");
}

TEST_F(Toneshift, PcmLoopsAndLoopOverrides)
{
    // The file's loop 10..60 (end exclusive) is samples 10..59; a script LOOP
    // names the last loop sample itself; LOOP 0 0 turns the file's loop off.
    std::vector<int16_t> pcm = tone(100);
    std::vector<int16_t> copy = pcm;
    SoundInfo info{1, 16, 22050, 100, 10, 60, 200};
    ASSERT_EQ(writeAiffFile(p("a.aif").c_str(), &info, copy.data()), 0);
    writeWav8("m3.wav", {0x81, 0x7F, 0x90}, 1);
    script("BEGIN p8 FILE a.aif OUTPUT 8BIT END\n"
           "BEGIN c FILE m3.wav OUTPUT 8BIT END\n"
           "BEGIN p16 FILE a.aif OUTPUT 16BIT END\n"
           "BEGIN x FILE a.aif LOOP 20 30 OUTPUT 16BIT END\n"
           "BEGIN off8 FILE a.aif LOOP 0 0 OUTPUT 8BIT END\n"
           "BEGIN offa FILE a.aif LOOP 0 0 END\n");
    // p8 bytes 0..99; c bytes 100..102; a pad byte; p16 from byte 104 =
    // word 52 (loop 62..111, end 151); x from word 152 (loop 172..182, end
    // 251); off8 from byte 504; offa from byte 608 (4 pad bytes): nibble
    // 2 + 1216 = 1218, end 115 + 1216 = 1331, loop fields of its record 0.
    Encoded plain = libraryEncode(pcm);
    EXPECT_EQ(dump(), "count 6\n"
                      "entry 5 22050 10 59 99 0 0\n"
                      "entry 4 8000 0 0 102 100 0\n"
                      "entry 3 22050 62 111 151 52 0\n"
                      "entry 3 22050 172 182 251 152 0\n"
                      "entry 4 22050 0 0 603 504 0\n"
                      "entry 0 22050 0 0 1331 1218 0\n" +
                          adpcmLine(plain.info) + "trailing 0\n");
    Bytes spd = read("s.spd");
    ASSERT_EQ(spd.size(), 608u + 58u);
    for (size_t i = 0; i < 100; ++i) {
        EXPECT_EQ(int8_t(spd[i]), int8_t(pcm[i] >> 8)) << i;
        EXPECT_EQ(int16_t(kit::loadBe16(&spd[104 + 2 * i])), pcm[i]) << i;
    }
    EXPECT_EQ(slice(spd, 100, 4), (Bytes{0x01, 0xFF, 0x10, 0x00}));
    EXPECT_EQ(slice(spd, 604, 4), Bytes(4, 0));
    EXPECT_EQ(slice(spd, 608, 58), plain.adpcm);
}

TEST_F(Toneshift, EightBitSourceToAdpcmIsWidenedFirst)
{
    writeWav8("m8.wav", {0x80, 0xA0, 0x60, 0xFF, 0x00, 0x90, 0x70, 0x85, 0x7A, 0x80, 0xC0, 0x40, 0x88, 0x78, 0x80},
              1);
    script("BEGIN m FILE m8.wav LOOP 14 14 END\n");
    std::vector<int16_t> wide;
    for (int b : {0x80, 0xA0, 0x60, 0xFF, 0x00, 0x90, 0x70, 0x85, 0x7A, 0x80, 0xC0, 0x40, 0x88, 0x78, 0x80})
        wide.push_back(int16_t((b - 128) * 256));
    Encoded e = libraryEncode(wide, 14);
    // 15 samples: loop sample 14 is nibble 18; 10 bytes stored.
    EXPECT_EQ(dump(), "count 1\nentry 1 8000 18 18 18 2 0\n" + adpcmLine(e.info) + "trailing 0\n");
    EXPECT_EQ(read("s.spd"), e.adpcm);
}

TEST_F(Toneshift, ScriptLanguage)
{
    writeWav16("piano.wav", tone(20));
    // One line, any case; END; comment; a second END repeats the sound.
    auto r = script("  begin piano file piano.wav Output 16bit enD\n"
                    "BEGIN x FILE piano.wav END ; BEGIN y END\n"
                    "BEGIN z FILE piano.wav END extra\n"
                    "END\n");
    EXPECT_EQ(r.out, kBanner + "..." + B + "Warning! Unexpected token \"extra\" after END statement on line 3.\n" + B +
                         "Warning! END statement made prior to BEGIN on line 4.\n.\n");
    EXPECT_EQ(kittest::readText(dir / "s.h"),
              "#define piano\t\t0\n#define x\t\t1\n#define z\t\t2\n#define z\t\t3\n");

    // Incomplete statements, unknown words, bad values, an open block.
    r = script("PATH\nBEGIN ;c\nFILE\nOUTPUT\nSAMPLERATE\nLOOP 5\nMIX\nINCLUDE\n"
               "bogus OUTPUT 12bit MIX middle\n"
               "BEGIN a BEGIN b FILE piano.wav END\n");
    std::string want = kBanner;
    int line = 1;
    for (const char* s : {"PATH", "BEGIN", "FILE", "OUTPUT", "SAMPLERATE", "LOOP", "MIX", "INCLUDE"})
        want += B + "Error! Incomplete " + s + " statement on line " + std::to_string(line++) + ".\n";
    want += B + "\nWarning unknown token \"BOGUS\" on line number 9!!!\n" + B +
            "Warning! Invalid token \"12BIT\" on line 9.\n" + B + "Warning! Invalid token \"MIDDLE\" on line 9.\n" +
            B + "Warning! BEGIN statement made prior to END on line 10.\n.\n";
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(kittest::readText(dir / "s.h"), "#define b\t\t0\n");

    // COMMENT: the rest of the line as it is; a script without sounds.
    r = script("COMMENT  two  blanks, kept; END\nCOMMENT\nCOMMENT last");
    EXPECT_EQ(r.out, kBanner + "\n");
    EXPECT_EQ(kittest::readText(dir / "s.h"), "//   two  blanks, kept; END\n//  \n//  last\n");
    EXPECT_EQ(read("s.spt"), Bytes(4, 0));
    EXPECT_EQ(read("s.spd"), Bytes());
}

TEST_F(Toneshift, IncludeAndPathResolution)
{
    fs::create_directories(dir / "sounds/more");
    writeWav16("sounds/a.wav", tone(20));
    writeWav16("sounds/more/b.wav", tone(28));
    kittest::writeText(dir / "sounds/inc.txt", "\n\nBEGIN b FILE more\\b.wav FOO END\n");
    // PATH applies to FILE and INCLUDE; paths with a leading separator or
    // without PATH are taken as written (relative to the current folder).
    auto r = script("PATH sounds INCLUDE inc.txt BEGIN a FILE a.wav\n"
                    "END BAR\n"
                    "PATH sounds/ BEGIN c FILE " + p("sounds/a.wav") + " END\n"
                    "INCLUDE nothere.txt\n",
                    {"-w"});
    EXPECT_EQ(r.out, kBanner + B + "\nWarning unknown token \"FOO\" on line number 3!!!\n.." + B +
                         "Warning! Unexpected token \"BAR\" after END statement on line 2.\n." + B +
                         "\nError, cannot open sounds//nothere.txt for reading!!!\n\n");
    EXPECT_EQ(kittest::readText(dir / "s.h"), "#define b\t\t0\n#define a\t\t1\n#define c\t\t2\n");
    // -w made every sound 16-bit PCM.
    EXPECT_EQ(dump(), "count 3\nentry 2 32000 0 0 27 0 0\nentry 2 32000 0 0 47 28 0\n"
                      "entry 2 32000 0 0 67 48 0\ntrailing 0\n");

    // A script that would run itself again is refused; the rest goes on.
    kittest::writeText(dir / "sounds/loop.txt", "INCLUDE s.txt\nBEGIN q FILE sounds/a.wav END\n");
    r = script("INCLUDE sounds/loop.txt\n");
    EXPECT_EQ(r.out, kBanner + B + "Error! INCLUDE of s.txt on line 1 runs a script that is "
                                   "already running.\n.\n");
}

TEST_F(Toneshift, SoundFileProblems)
{
    writeWav16("t.wav", tone(100));
    writeWav16("quad.wav", tone(40), 4);
    kittest::writeText(dir / "bad.wav", "not a sound");
    ASSERT_EQ(kittest::shell("python3 -c \"import wave;w=wave.open('w24.wav','wb');w.setnchannels(1);"
                             "w.setsampwidth(3);w.setframerate(8000);w.writeframes(bytes(30));w.close()\"",
                             dir)
                  .status,
              0);
    auto r = script("BEGIN a FILE missing.wav END\n"
                    "BEGIN b FILE bad.wav END\n"
                    "BEGIN c FILE quad.wav END\n"
                    "BEGIN w FILE w24.wav END\n"
                    "BEGIN d FILE t.wav LOOP 50 100 END\n"
                    "BEGIN e FILE t.wav LOOP 60 50 OUTPUT 8BIT END\n"
                    "BEGIN f FILE t.wav LOOP 0 0 END\n");
    EXPECT_EQ(r.out, kBanner + B + "Warning, cannot convert missing.wav!\n" + B +
                         "Error! Sound not converted on line 1.\n." + B + "Warning, cannot convert bad.wav!\n" + B +
                         "Error! Sound not converted on line 2.\n." + B +
                         "Warning, quad.wav is not mono or stereo, data not encoded!\n." + B +
                         "Warning, w24.wav is not 8bit or 16bit, data not encoded!\n." + B +
                         "Warning, loop 50 to 100 lies outside the 100 samples of t.wav, sound not looped!\n." + B +
                         "Warning, loop 60 to 50 lies outside the 100 samples of t.wav, sound not looped!\n..\n");
    std::string d = dump();
    EXPECT_NE(d.find("count 3\nentry 0 32000 0 0 115 2 0\nentry 4 32000 0 0 157 58 0\nentry 0 32000 0 0 435 322 0\n"),
              std::string::npos)
        << d;
    EXPECT_EQ(kittest::readText(dir / "s.h"), "#define d\t\t0\n#define e\t\t1\n#define f\t\t2\n");
}

TEST_F(Toneshift, CommandLine)
{
    auto r = toneshift({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + "\nERROR: Missing parameter\n\n" + kUsage);
    r = toneshift({"s.txt", "-q"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + "\n" + B + "ERROR: Unknown switch 'q'\n\n" + kUsage);
    for (const char* help : {"-h", "/H", "?", "\\h"}) {
        r = toneshift({"s.txt", help});
        EXPECT_EQ(r.status, 1) << help;
        EXPECT_EQ(r.out, kBanner + kUsage) << help;
    }
    r = toneshift({"-w"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + "\nERROR: No input file specified!\n\n" + kUsage);
    EXPECT_FALSE(fs::exists(dir / "s.h"));

    // Base names: cut at the last '.', also one in a folder name.
    fs::create_directories(dir / "dir.v2");
    kittest::writeText(dir / "dir.v2/script", "COMMENT x\n");
    kittest::writeText(dir / "plain", "COMMENT y\n");
    EXPECT_EQ(toneshift({"dir.v2/script"}).status, 0);
    EXPECT_EQ(kittest::readText(dir / "dir.h"), "//  x\n");
    EXPECT_EQ(read("dir.spt"), Bytes(4, 0));
    EXPECT_TRUE(fs::exists(dir / "dir.spd"));
    EXPECT_EQ(toneshift({"plain"}).status, 0);
    EXPECT_EQ(kittest::readText(dir / "plain.h"), "//  y\n");
    // Default outputs: either case, '-' or '/', the last one given wins.
    writeWav16("t.wav", tone(10));
    for (const auto& [options, type] : std::vector<std::pair<std::vector<std::string>, uint32_t>>{
             {{"-B"}, 4}, {{"/w"}, 2}, {{"-w", "-A"}, 0}, {{}, 0}}) {
        script("BEGIN t FILE t.wav END\n", options);
        Bytes spt = read("s.spt");
        ASSERT_GE(spt.size(), 8u);
        EXPECT_EQ(kit::loadBe32(&spt[4]), type) << options.size();
    }
    // An absolute script path is a path on this host.
    kittest::writeText(dir / "abs.txt", "COMMENT z\n");
    EXPECT_EQ(toneshift({p("abs.txt")}).status, 0);
    EXPECT_EQ(kittest::readText(dir / "abs.h"), "//  z\n");
}

TEST_F(Toneshift, SetUpAndReadFailures)
{
    // The top script cannot be opened: status 1, and no output is left.
    auto r = toneshift({"none.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + B + "\nError, cannot open none.txt for reading!!!\n\n");
    EXPECT_EQ(folderNames(), (std::vector<std::string>{}));

    // Only a regular file is a script: a folder cannot be opened as one.
    fs::create_directories(dir / "folder");
    r = toneshift({"folder"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + B + "\nError, cannot open folder for reading!!!\n\n");
    EXPECT_EQ(folderNames(), (std::vector<std::string>{"folder"}));

    // An output that cannot be opened: the others are not left behind.
    fs::create_directories(dir / "o.spd");
    kittest::writeText(dir / "o.txt", "COMMENT a\n");
    r = toneshift({"o.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + "Error: Can't open o.spd\n");
    EXPECT_EQ(folderNames(), (std::vector<std::string>{"folder", "o.spd", "o.txt"}));

    // An output that would be the script itself is refused untouched.
    kittest::writeText(dir / "x.spt", "COMMENT keep\n");
    r = toneshift({"x.spt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + "Error: Can't open x.spt, it is the script x.spt\n");
    EXPECT_EQ(kittest::readText(dir / "x.spt"), "COMMENT keep\n");
    EXPECT_FALSE(fs::exists(dir / "x.h"));

    // A write that fails (a full device) is not a success.
    if (fs::exists("/dev/full")) {
        writeWav16("t.wav", tone(400));
        kittest::writeText(dir / "f.txt", "BEGIN t FILE t.wav END\n");
        fs::create_symlink("/dev/full", dir / "f.spd");
        r = toneshift({"f.txt"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kBanner + ".\nError: Can't write f.spd\n");
        EXPECT_FALSE(fs::exists(dir / "f.h"));
        EXPECT_FALSE(fs::exists(dir / "f.spt"));
    }
}

// A run that fails leaves no new empty or partial output, and an output an
// earlier run made stays as it was; a run that succeeds replaces it with
// the mode it had.
TEST_F(Toneshift, FailedRunLeavesNoOutputBehind)
{
    for (const char* build : kBuilds) {
        build_ = build;
        SCOPED_TRACE(build);
        fs::remove_all(dir);
        fs::create_directories(dir);
        auto r = toneshift({"typo.txt"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kBanner + B + "\nError, cannot open typo.txt for reading!!!\n\n");
        EXPECT_EQ(folderNames(), (std::vector<std::string>{}));

        // Good runs replace the outputs (keeping an output's mode); a failed
        // one over them, whose script is a folder, leaves them as they were.
        writeWav16("t.wav", tone(300));
        script("BEGIN t FILE t.wav END\n");
        const Bytes h = read("s.h"), spd = read("s.spd");
        fs::permissions(dir / "s.spd", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        const std::vector<std::string> before = folderNames();
        ASSERT_EQ(toneshift({"s.txt", "-w"}).status, 0);
        EXPECT_NE(read("s.spd"), spd) << "the good run replaced it";
        EXPECT_EQ(fs::status(dir / "s.spd").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        const Bytes spd16 = read("s.spd");
        fs::remove(dir / "s.txt");
        fs::create_directories(dir / "s.txt");
        r = toneshift({"s.txt"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(read("s.spd"), spd16);
        EXPECT_EQ(folderNames(), before);
        fs::remove(dir / "s.txt");

        // An output that cannot be opened: nothing new, nothing emptied.
        kittest::writeText(dir / "s.txt", "BEGIN t FILE t.wav END\n");
        ASSERT_EQ(toneshift({"s.txt"}).status, 0);
        fs::remove(dir / "s.spt");
        fs::create_directories(dir / "s.spt");
        r = toneshift({"s.txt", "-b"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kBanner + "Error: Can't open s.spt\n");
        EXPECT_EQ(read("s.h"), h);
        EXPECT_EQ(read("s.spd"), spd);
        EXPECT_EQ(folderNames(), before);
    }
}

TEST_F(Toneshift, NamedInputsMustBeRegularFiles)
{
    // A device would be read for ever and a FIFO would block the open: both
    // are scripts that cannot be opened, and the run goes on.
    ASSERT_EQ(mkfifo(p("pipe").c_str(), 0600), 0);
    writeWav16("t.wav", tone(20));
    for (const char* build : kBuilds) {
        SCOPED_TRACE(build);
        build_ = build;
        for (const char* named : {"/dev/zero", "pipe"}) {
            SCOPED_TRACE(named);
            auto r = script(std::string("INCLUDE ") + named + "\nBEGIN t FILE t.wav END\n", {"-w"});
            EXPECT_EQ(r.out, kBanner + B + "\nError, cannot open " + named + " for reading!!!\n.\n");
            EXPECT_EQ(kittest::readText(dir / "s.h"), "#define t\t\t0\n");
        }
        // The same for a sound file and for the top script.
        auto r = script("BEGIN f FILE pipe END\n");
        EXPECT_EQ(r.out, kBanner + B + "Warning, cannot convert pipe!\n" + B + "Error! Sound not converted on line 1.\n.\n");
        r = toneshift({"pipe"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kBanner + B + "\nError, cannot open pipe for reading!!!\n\n");
    }
}

TEST_F(Toneshift, OutputsNeverWriteOverInputs)
{
    // Every file the run reads is known before an output is opened; an
    // output that is one of them (by name, through another path, a hard or a
    // symbolic link, or a name not yet created) is refused and nothing is
    // written.
    writeWav16("t.wav", tone(20));
    kittest::writeText(dir / "inc.txt", "BEGIN i FILE t.wav END\n");
    struct Case {
        const char* what;
        std::string script;
        std::function<void()> setUp;
        std::string message;
        const char* kept;  // a file that must not change
    };
    const Case cases[] = {
        {"sound by name", "BEGIN a FILE s.spd END\n", [&] { writeWav16("s.spd", tone(20)); },
         "Error: Can't open s.spd, it is the sound file s.spd\n", "s.spd"},
        {"sound by hard link", "BEGIN a FILE t.wav END\n", [&] { fs::create_hard_link(dir / "t.wav", dir / "s.spt"); },
         "Error: Can't open s.spt, it is the sound file t.wav\n", "t.wav"},
        {"sound through PATH", "PATH sub\\..\nBEGIN a FILE s.h END\n",
         [&] { fs::create_directories(dir / "sub"); writeWav16("s.h", tone(20)); },
         "Error: Can't open s.h, it is the sound file sub/../s.h\n", "s.h"},
        {"included script by symbolic link", "INCLUDE inc.txt\n", [&] { fs::create_symlink("inc.txt", dir / "s.h"); },
         "Error: Can't open s.h, it is the script inc.txt\n", "inc.txt"},
        {"included script not yet made", "INCLUDE s.h\n", [] {}, "Error: Can't open s.h, it is the script s.h\n",
         nullptr},
    };
    for (const char* build : kBuilds) {
        SCOPED_TRACE(build);
        build_ = build;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            for (const char* ext : {"h", "spt", "spd"})
                fs::remove(dir / ("s." + std::string(ext)));
            c.setUp();
            kittest::writeText(dir / "s.txt", c.script);
            const Bytes before = c.kept ? read(c.kept) : Bytes{};
            std::vector<bool> existed;
            for (const char* ext : {"h", "spt", "spd"})
                existed.push_back(fs::exists(fs::symlink_status(dir / ("s." + std::string(ext)))));
            auto r = toneshift({"s.txt"});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, kBanner + c.message);
            if (c.kept) {
                EXPECT_EQ(read(c.kept), before);
            }
            int i = 0;
            for (const char* ext : {"h", "spt", "spd"})
                EXPECT_EQ(fs::exists(fs::symlink_status(dir / ("s." + std::string(ext)))), existed[i++]) << ext;
        }
    }
}

TEST_F(Toneshift, LoopEndAtTheEdgeOfThe32BitRange)
{
    // An AIFF loop end of 0x80000000: the last loop sample is computed in 64
    // bits and the loop lies outside the sound.
    std::vector<int16_t> pcm = tone(20);
    SoundInfo info{1, 16, 32000, 20, 0, INT32_MIN, 40};
    ASSERT_EQ(writeAiffFile(p("edge.aif").c_str(), &info, pcm.data()), 0);
    for (const char* build : kBuilds) {
        SCOPED_TRACE(build);
        build_ = build;
        auto r = script("BEGIN e FILE edge.aif OUTPUT 16BIT END\n");
        EXPECT_EQ(r.out, kBanner + B + "Warning, loop 0 to -2147483649 lies outside the 20 samples of edge.aif, sound not "
                                       "looped!\n.\n");
        EXPECT_EQ(dump(), "count 1\nentry 2 32000 0 0 19 0 0\ntrailing 0\n");
    }
}

TEST_F(Toneshift, AiffFramesAreWhatTheFileHolds)
{
    // 54 bytes whose COMM claims 0x3FFFFFFF frames and whose SSND holds
    // none: no sound, reported at once.
    Bytes aiff = {'F', 'O', 'R', 'M', 0, 0, 0, 46, 'A', 'I', 'F', 'F', 'C', 'O', 'M', 'M', 0, 0, 0, 18, 0, 1,
                  0x3F, 0xFF, 0xFF, 0xFF, 0, 16, 0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0,
                  'S', 'S', 'N', 'D', 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(aiff.size(), 54u);
    kittest::writeFile(dir / "claims.aif", aiff);
    for (const char* build : kBuilds) {
        SCOPED_TRACE(build);
        build_ = build;
        auto r = script("BEGIN c FILE claims.aif END\n");
        EXPECT_EQ(r.out, kBanner + B + "Warning, cannot convert claims.aif!\n" + B +
                             "Error! Sound not converted on line 1.\n.\n");
        EXPECT_EQ(read("s.spd").size(), 0u);
    }
}

// A sound file cut short (a half-copied asset) is converted as far as it
// goes, as it always was, with a warning on standard error that names the
// file and both counts; standard output and the status stay as they were.
TEST_F(Toneshift, SoundFileCutShortIsConvertedWithAWarning)
{
    const std::vector<int16_t> pcm = tone(32000);
    Bytes whole, data;
    kit::LeWriter d(data);
    for (int16_t v : pcm) d.u16(uint16_t(v));
    kittest::chunkLe(whole, "fmt ", kittest::fmtBody(1, 32000, 16));
    kittest::chunkLe(whole, "data", data);
    // The header announces 32000 samples; cut to 1000 bytes, the file holds
    // 956 bytes of data after its 44-byte head: 478 samples.
    Bytes cut = kittest::riff(whole);
    cut.resize(1000);
    kittest::writeFile(dir / "cut.wav", cut);
    // The samples it holds, big-endian as the 16-bit output stores them.
    Bytes expected;
    kit::BeWriter e(expected);
    for (size_t i = 0; i < 478; ++i) e.u16(uint16_t(pcm[i]));
    for (const char* build : kBuilds) {
        SCOPED_TRACE(build);
        build_ = build;
        auto r = script("BEGIN c FILE cut.wav OUTPUT 16BIT END\n");
        EXPECT_EQ(r.out, kBanner + ".\n");
        EXPECT_EQ(r.err, B + "Warning, cut.wav: its header announces 32000 samples, the file holds 478; only those "
                             "478 are converted!\n");
        EXPECT_EQ(dump(), "count 1\nentry 2 32000 0 0 477 0 0\ntrailing 0\n");
        EXPECT_EQ(read("s.spd"), expected);
    }
}

// An AIFF copy cut short ends inside its SSND chunk, which no chunk may do:
// it is not converted at all, rather than in part with the warning above.
TEST_F(Toneshift, AiffCutInsideItsSoundChunkIsNotConverted)
{
    std::vector<int16_t> pcm = tone(32000);
    SoundInfo info{1, 16, 32000, 32000, 0, 0, 64000};
    ASSERT_EQ(writeAiffFile(p("cut.aif").c_str(), &info, pcm.data()), 0);
    Bytes cut = read("cut.aif");
    cut.resize(1000);
    kittest::writeFile(dir / "cut.aif", cut);
    for (const char* build : kBuilds) {
        SCOPED_TRACE(build);
        build_ = build;
        auto r = script("BEGIN c FILE cut.aif OUTPUT 16BIT END\n");
        EXPECT_EQ(r.out, kBanner + B + "Warning, cannot convert cut.aif!\n" + B +
                             "Error! Sound not converted on line 1.\n.\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read("s.spd").size(), 0u);
    }
}

TEST_F(Toneshift, LongLinesAreReadInPieces)
{
    writeWav16("t.wav", tone(10));
    // 255 characters make the first piece; "END" then starts piece two,
    // which is line 2 for the messages.
    std::string first = "BEGIN t FILE t.wav" + std::string(255 - 18 - 2, ' ') + "xy";
    ASSERT_EQ(first.size(), 255u);
    auto r = script(first + "END\r\nbad\r\n");
    EXPECT_EQ(r.out, kBanner + B + "\nWarning unknown token \"XY\" on line number 1!!!\n." + B +
                         "\nWarning unknown token \"BAD\" on line number 3!!!\n\n");
}

void copyExecutable(const fs::path& from, const fs::path& to)
{
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to);
}

TEST_F(Toneshift, LibrariesAreFoundOrTheRunStops)
{
    writeWav16("w.wav", tone(60));
    kittest::writeText(dir / "s.txt", "BEGIN w FILE w.wav END\n");
    copyExecutable(kittest::binPath("toneshift"), dir / "kit/bin/toneshift");
    copyExecutable(kittest::binPath("libnibblecraft.so"), dir / "kit/lib/libnibblecraft.so");
    copyExecutable(kittest::binPath("libtonecask.so"), dir / "kit/lib/libtonecask.so");
    auto r = kittest::run({(dir / "kit/bin/toneshift").string(), "s.txt"}, dir);
    EXPECT_EQ(r.status, 0) << r.out;
    Bytes good = read("s.spt");

    fs::remove(dir / "kit/lib/libnibblecraft.so");
    r = kittest::run({(dir / "kit/bin/toneshift").string(), "s.txt"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + "\n" + B + "Error loading DLL\n");
    EXPECT_EQ(read("s.spt"), good) << "the earlier run's table stays";
    // A library without the entries.
    copyExecutable(kittest::binPath("libtonecask.so"), dir / "kit/bin/libnibblecraft.so");
    r = kittest::run({(dir / "kit/bin/toneshift").string(), "s.txt"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + "\n" + B + "Error loading DLL\n");

    // The checking build gives the same files.
    ASSERT_EQ(toneshift({"s.txt"}, "checking/toneshift").status, 0);
    EXPECT_EQ(read("s.spt"), good);
}

} // namespace
