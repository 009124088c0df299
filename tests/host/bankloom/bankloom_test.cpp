// bankloom run as a process. Fixture banks and the decoding of the two
// outputs come from dlsbank.py (expected records written out by hand there,
// DSP-ADPCM from the codec's reference model); this file adds what the
// program prints, the command line, the library binding and the banks it
// must refuse.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/byteorder.h"
#include "kit_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

const std::string kBanner = "\nBANKLOOM v1.5 - DLS Converter for SYN\n";
const std::string kScript = std::string(BANKLOOM_TEST_DIR) + "/dlsbank.py";
const std::string kEnd = "\nEnd of DLS file reached\n";

void le32(Bytes& b, uint32_t v) { kit::LeWriter(b).u32(v); }

Bytes chunk(const char* id, const Bytes& body)
{
    Bytes b(id, id + 4);
    le32(b, uint32_t(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    if (body.size() % 2)
        b.push_back(0);
    return b;
}

Bytes words(std::initializer_list<uint32_t> values)
{
    Bytes b;
    for (uint32_t v : values)
        le32(b, v);
    return b;
}

Bytes riff(const std::vector<Bytes>& chunks)
{
    Bytes body = {'D', 'L', 'S', ' '};
    for (const Bytes& c : chunks)
        body.insert(body.end(), c.begin(), c.end());
    return chunk("RIFF", body);
}

class Bankloom : public kittest::TempDirTest {
protected:
    kittest::RunResult bankloom(const std::vector<std::string>& args, const std::string& program = "bankloom")
    {
        std::vector<std::string> argv = {kittest::binPath(program).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return kittest::run(argv, dir);
    }
    // Writes every fixture bank as <name>.dls (python starts slowly: once).
    void makeFixtures()
    {
        auto r = kittest::run({"python3", kScript, "make", dir.string()});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    bool exists(const std::string& name) const { return fs::exists(dir / name); }
};

TEST_F(Bankloom, ConvertsFixtureBanks)
{
    KIT_REQUIRE_PROGRAM("python3");
    // What the walk prints after the RIFF size, per fixture.
    const std::string warnList = "\n\aWarning: LIST \"zzzz\" not defined by DLS 1.0 spec. skipping chunk!\n";
    struct Case { const char* fixture; std::vector<std::string> options; std::string out; };
    const Case cases[] = {
        {"basic", {}, "3 instruments\nVERSION 1,2,3,4\n" + warnList + "...."},
        {"basic", {"-d"}, "3 instruments\nVERSION 1,2,3,4\n" + warnList + "...."},
        {"wavesfirst", {"-a"}, "1 instruments\n.."},
        {"pcmonly", {"-p"}, ".Warning: sample 1 is not in PCM format!\a\n"
                            ".Warning: sample 2 is not 16 or 8 bits per sample!\a\n.."},
        {"empty", {"-a"}, "0 instruments\nVERSION 0,1,0,0\n"},
    };
    makeFixtures();
    // Each build and option writes into a folder of its own; one decoder run
    // then checks every output against its fixture.
    std::vector<std::string> check = {"python3", kScript, "check"};
    for (const char* program : {"bankloom", "checking/bankloom"}) {
        for (const Case& c : cases) {
            std::string run = std::string(program == std::string("bankloom") ? "opt" : "chk") + "-" + c.fixture +
                (c.options.empty() ? "" : c.options[0]);
            SCOPED_TRACE(run);
            fs::create_directory(dir / run);
            std::string bank = std::string(c.fixture) + ".dls";
            std::vector<std::string> argv = {kittest::binPath(program).string(), "../" + bank};
            argv.insert(argv.end(), c.options.begin(), c.options.end());
            auto r = kittest::run(argv, dir / run);
            ASSERT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, kBanner + std::to_string(fs::file_size(dir / bank) - 8) + " bytes\n" + c.out + kEnd);
            check.push_back(std::string(c.fixture) + "=" + (dir / run / c.fixture).string());
        }
    }
    auto r = kittest::run(check);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(Bankloom, EmptyBankHeader)
{
    // Worked by hand: no records, so the last four offsets all point at the
    // end of the two key tables.
    kittest::writeFile(dir / "e.dls", riff({}));
    auto r = bankloom({"e.dls"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, kBanner + "4 bytes\n" + kEnd);
    Bytes wt = kittest::readFile(dir / "e.wt");
    ASSERT_EQ(wt.size(), 65560u);
    const uint32_t header[6] = {24, 32792, 65560, 65560, 65560, 65560};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(kit::loadBe32(&wt[4 * i]), header[i]);
    EXPECT_EQ(Bytes(wt.begin() + 24, wt.end()), Bytes(65536, 0xFF));
    EXPECT_EQ(fs::file_size(dir / "e.pcm"), 0u);
}

TEST_F(Bankloom, CommandLine)
{
    kittest::writeFile(dir / "BANK.DLS", riff({}));
    fs::create_directory(dir / "sounds");
    kittest::writeFile(dir / "sounds/Piano.dls", riff({}));
    kittest::writeFile(dir / "x.y.Dls", riff({}));

    const std::string usage = kBanner + "\nUsage BANKLOOM.exe <DLS file> -Options\n"
        "\n    -d   use DLS F_WSMP_NO_COMPRESSION flag (default)\n"
        "    -a   ADPCM compress all samples\n"
        "    -p   PCM encode all samples\n";
    const std::string needDls = kBanner + "\nInput file needs an extension \".dls\"!\n";
    struct Case { std::vector<std::string> args; int status; std::string out; };
    const Case cases[] = {
        {{}, 1, usage},
        {{"BANK.DLS", "-d", "-a"}, 1, usage},
        {{"BANK.DLS", "-x"}, 1, kBanner + "\nInvalid option -x!\n"},
        {{"BANK.DLS", "-A"}, 1, kBanner + "\nInvalid option -A!\n"},
        {{"BANK.DLS", "-dd"}, 1, kBanner + "\nInvalid option -dd!\n"},
        {{"BANK.DLS", "d"}, 1, kBanner + "\nInvalid option d!\n"},
        {{".dls"}, 1, needDls},
        {{"sounds/.dls"}, 1, needDls},
        {{"a.dl"}, 1, needDls},
        {{"bank.wav"}, 1, needDls},
        {{"missing.dls"}, 1, kBanner + "\nCannot open missing.dls for reading!\n"},
        {{"BANK.DLS", "-p"}, 0, kBanner + "4 bytes\n" + kEnd},
        {{"sounds/Piano.dls"}, 0, kBanner + "4 bytes\n" + kEnd},
        {{"x.y.Dls"}, 0, kBanner + "4 bytes\n" + kEnd},
    };
    for (const Case& c : cases) {
        auto r = bankloom(c.args);
        EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(r.out, c.out);
    }
    // Outputs land in the current folder, named from the last extension.
    EXPECT_TRUE(exists("BANK.wt") && exists("BANK.pcm"));
    EXPECT_TRUE(exists("Piano.wt") && exists("Piano.pcm"));
    EXPECT_TRUE(exists("x.y.wt") && exists("x.y.pcm"));
    EXPECT_FALSE(exists("sounds/Piano.wt"));

    // An output that cannot be created: the wavetable file is not left either.
    fs::create_directory(dir / "Piano.pcm.d");
    fs::remove(dir / "Piano.pcm");
    fs::rename(dir / "Piano.pcm.d", dir / "Piano.pcm");
    fs::remove(dir / "Piano.wt");
    auto r = bankloom({"sounds/Piano.dls"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + "\nCannot open Piano.pcm for writing!\n");
    EXPECT_FALSE(exists("Piano.wt"));
    EXPECT_TRUE(fs::is_directory(dir / "Piano.pcm"));
}

TEST_F(Bankloom, AlsoBuiltAsBANKLOOM)
{
    // The name the usage text gives: the same program, the same files.
    KIT_REQUIRE_PROGRAM("python3");
    makeFixtures();
    for (const char* program : {"bankloom", "BANKLOOM"}) {
        const fs::path out = dir / program;
        fs::create_directory(out);
        auto r = kittest::run({kittest::binPath(program).string(), "../basic.dls"}, out);
        ASSERT_EQ(r.status, 0) << program << r.out;
        EXPECT_EQ(r.out.substr(0, kBanner.size()), kBanner);
    }
    for (const char* file : {"basic.wt", "basic.pcm"})
        EXPECT_EQ(kittest::readFile(dir / "bankloom" / file), kittest::readFile(dir / "BANKLOOM" / file)) << file;
}

TEST_F(Bankloom, OutputsNeverWriteOverTheInput)
{
    // An output that is the input by another name (a hard link, a symbolic
    // link, from another folder) is refused before anything is opened.
    const Bytes bank = riff({chunk("colh", words({0}))});
    fs::create_directory(dir / "sounds");
    struct Case {
        const char* what;
        std::string input;
        std::function<void()> setUp;
        std::string message;
    };
    const Case cases[] = {
        {"hard link", "b.dls", [&] { fs::create_hard_link(dir / "b.dls", dir / "b.wt"); },
         "\nCannot open b.wt for writing, it is the input b.dls!\n"},
        {"symbolic link", "b.dls", [&] { fs::create_symlink("b.dls", dir / "b.pcm"); },
         "\nCannot open b.pcm for writing, it is the input b.dls!\n"},
        {"from another folder", "sounds/c.dls", [&] { fs::create_hard_link(dir / "sounds/c.dls", dir / "c.pcm"); },
         "\nCannot open c.pcm for writing, it is the input sounds/c.dls!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* f : {"b.wt", "b.pcm", "c.wt", "c.pcm"})
            fs::remove(dir / f);
        kittest::writeFile(dir / c.input, bank);
        c.setUp();
        auto r = bankloom({c.input});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kBanner + c.message);
        EXPECT_EQ(kittest::readFile(dir / c.input), bank);
    }
    // Only a regular file is read: a FIFO is a file that cannot be opened.
    ASSERT_EQ(mkfifo((dir / "f.dls").c_str(), 0600), 0);
    auto r = bankloom({"f.dls"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + "\nCannot open f.dls for reading!\n");
}

void copyExecutable(const fs::path& from, const fs::path& to)
{
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all, fs::perm_options::add);
}

TEST_F(Bankloom, CodecLibraryBinding)
{
    kittest::writeFile(dir / "b.dls", riff({}));
    copyExecutable(kittest::binPath("bankloom"), dir / "kit/bin/bankloom");
    copyExecutable(kittest::binPath("libnibblecraft.so"), dir / "kit/lib/libnibblecraft.so");
    auto r = kittest::run({(dir / "kit/bin/bankloom").string(), "b.dls"}, dir);
    EXPECT_EQ(r.status, 0) << r.out;

    const std::string failed = kBanner + "\nError loading nibblecraft.dll!\n";
    fs::remove(dir / "kit/lib/libnibblecraft.so");
    r = kittest::run({(dir / "kit/bin/bankloom").string(), "b.dls"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, failed);

    // A library without the codec's entries.
    const char* other = nullptr;
    for (const char* candidate : {"/lib/x86_64-linux-gnu/libm.so.6", "/usr/lib/x86_64-linux-gnu/libm.so.6",
                                  "/lib64/libm.so.6", "/usr/lib/libm.so.6"})
        if (fs::exists(candidate)) {
            other = candidate;
            break;
        }
    if (!other)
        GTEST_SKIP() << "no libm to stand in for a wrong library";
    copyExecutable(other, dir / "kit/bin/libnibblecraft.so");
    r = kittest::run({(dir / "kit/bin/bankloom").string(), "b.dls"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, failed);
}

TEST_F(Bankloom, RefusesMalformedBanks)
{
    Bytes wsmp20 = words({20, 60, 0, 0, 1});  // one loop record announced...
    struct Case { const char* what; Bytes bank; std::string message; };
    Bytes cut = riff({chunk("insh", words({1, 0, 0}))});
    cut.resize(cut.size() - 6);
    Bytes cutInside = cut;  // the form's size says where the file now ends
    cutInside[4] -= 6;
    // Ten bytes of a stereo WAV: a foreign RIFF form.
    Bytes wav = {'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                 1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0, 4, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
    Bytes noise;
    for (uint32_t i = 0, x = 12345; i < 200; ++i, x = x * 1103515245u + 12345u)
        noise.push_back(uint8_t(x >> 16));
    Bytes basic = riff({chunk("colh", words({1})), chunk("vers", words({1, 2})),
                        chunk("LIST", {'l', 'i', 'n', 's', 'L', 'I', 'S', 'T', 4, 0, 0, 0, 'i', 'n', 's', ' '})});
    Bytes at11(basic.begin(), basic.begin() + 11), at40(basic.begin(), basic.begin() + 40);
    const Case cases[] = {
        {"cut short", cut, "chunk \"RIFF\" at byte 0 runs past the end of the file!\n"},
        {"cut short inside", cutInside, "chunk \"insh\" at byte 12 runs past the end of the file!\n"},
        {"short insh", riff({chunk("insh", words({1, 0}))}), "chunk \"insh\" at byte 12 is too short!\n"},
        {"loop missing", riff({chunk("wsmp", wsmp20)}), "chunk \"wsmp\" at byte 12 is too short!\n"},
        {"short data list", riff({chunk("LIST", {'z', 'z'})}), "chunk \"LIST\" at byte 12 is too short!\n"},
        {"list size 2", [] { Bytes b = riff({chunk("LIST", {'z', 'z', 'z', 'z'})}); b[16] = 2; return b; }(),
         "chunk \"LIST\" at byte 12 is too short!\n"},
        // A LIST of size 0 after colh: its type would be the next chunk's id.
        {"empty list after colh", riff({chunk("colh", words({1})), chunk("LIST", {}), chunk("vers", words({1, 2}))}),
         "chunk \"LIST\" at byte 24 is too short!\n"},
        {"known list size 2", [] { Bytes b = riff({chunk("LIST", {'l', 'i', 'n', 's'})}); b[16] = 2; return b; }(),
         "chunk \"LIST\" at byte 12 is too short!\n"},
        {"unknown chunk past the end", [] { Bytes b = riff({chunk("junk", Bytes(4))}); b[16] = 200; return b; }(),
         "chunk \"junk\" at byte 12 runs past the end of the file!\n"},
        {"info text past its list",
         riff({chunk("LIST", {'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 8, 0, 0, 0, 'a', 'b', 'c', 0}), chunk("vers", words({1, 2}))}),
         "chunk \"INAM\" at byte 24 runs past the end of the chunk \"LIST\" at byte 12 that holds it!\n"},
        {"list past its list",
         riff({chunk("LIST", {'l', 'i', 'n', 's', 'L', 'I', 'S', 'T', 8, 0, 0, 0, 'i', 'n', 's', ' '}),
               chunk("vers", words({1, 2}))}),
         "chunk \"LIST\" at byte 24 runs past the end of the chunk \"LIST\" at byte 12 that holds it!\n"},
        {"stray bytes in a list", riff({chunk("LIST", {'l', 'i', 'n', 's', 1, 2})}),
         "2 bytes at byte 24 are no chunk!\n"},
        {"truncated at 11 bytes", at11, "not a DLS file (it does not begin with a RIFF \"DLS \" form)!\n"},
        {"truncated at 40 bytes", at40, "chunk \"RIFF\" at byte 0 runs past the end of the file!\n"},
        {"a WAV file", wav, "not a DLS file (it does not begin with a RIFF \"DLS \" form)!\n"},
        {"random bytes", noise, "not a DLS file (it does not begin with a RIFF \"DLS \" form)!\n"},
        {"riff size 2", [] { Bytes b = riff({}); b[4] = 2; return b; }(), "chunk \"RIFF\" at byte 0 is too short!\n"},
        {"program 128", riff({chunk("insh", words({1, 0, 128}))}), "chunk \"insh\" at byte 12 names program 128, beyond 127!\n"},
        {"keys to 128", riff({chunk("insh", words({1, 0, 3})), chunk("rgnh", words({0x00800000, 0, 0}))}),
         "chunk \"rgnh\" at byte 32 has keys 0 to 128, beyond 127!\n"},
    };
    for (const Case& c : cases) {
      for (const char* program : {"bankloom", "checking/bankloom"}) {
        SCOPED_TRACE(std::string(c.what) + " " + program);
        kittest::writeFile(dir / "bad.dls", c.bank);
        auto r = bankloom({"bad.dls"}, program);
        EXPECT_EQ(r.status, 1);
        std::string expected = "\nbad.dls: " + c.message;
        ASSERT_GE(r.out.size(), expected.size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - expected.size()), expected) << r.out;
        // No half-written outputs are left behind.
        EXPECT_FALSE(exists("bad.wt"));
        EXPECT_FALSE(exists("bad.pcm"));
      }
    }
    // A bank-select instrument reaches no key, so its program is not looked at.
    kittest::writeFile(dir / "ok.dls", riff({chunk("insh", words({1, 0x0100, 200})),
                                             chunk("rgnh", words({0x00FF0000, 0, 0}))}));
    EXPECT_EQ(bankloom({"ok.dls"}).status, 0);
}

TEST_F(Bankloom, WriteFailuresEndWithStatus1)
{
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    Bytes format = {1, 0, 1, 0};  // PCM, mono
    for (uint32_t v : {32000u, 64000u})
        le32(format, v);
    format.insert(format.end(), {2, 0, 16, 0});
    kittest::writeFile(dir / "w.dls", riff({chunk("fmt ", format), chunk("data", Bytes(64, 0x11))}));
    for (const char* full : {"w.wt", "w.pcm"}) {
        SCOPED_TRACE(full);
        fs::create_symlink("/dev/full", dir / full);
        auto r = bankloom({"w.dls", "-p"});
        EXPECT_EQ(r.status, 1);
        std::string expected = std::string("\nCannot write ") + full + "!\n";
        ASSERT_GE(r.out.size(), expected.size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - expected.size()), expected);
        // The link, written through as the device it names, stays; the
        // other output is not left behind.
        EXPECT_TRUE(fs::is_symlink(dir / full));
        fs::remove(dir / full);
        EXPECT_FALSE(exists("w.wt"));
        EXPECT_FALSE(exists("w.pcm"));
    }
}

TEST_F(Bankloom, WaveWarnings)
{
    // A data chunk with no format, then a DSP-ADPCM wave whose loop starts
    // beyond its 10 samples: both waves keep their places, the first with
    // an empty record, the second without a loop context. A third wave's
    // loop start and length add up to 0 in 32 bits: not looped, no context
    // and no warning. The 3-byte data chunk's pad byte is passed, not read
    // as part of the next id.
    Bytes format = {1, 0, 1, 0};
    for (uint32_t v : {32000u, 64000u})
        le32(format, v);
    format.insert(format.end(), {2, 0, 16, 0});
    Bytes wsmp = words({20, 60, 0, 0, 1, 16, 0, 100, 4});
    Bytes wrapped = words({20, 60, 0, 0, 1, 16, 0, 5, 0xFFFFFFFBu});
    Bytes tone;
    for (int i = 0; i < 10; ++i) {
        tone.push_back(uint8_t(i * 50));
        tone.push_back(uint8_t(i * 3));
    }
    Bytes bank = riff({chunk("data", Bytes(3, 0x80)), chunk("wsmp", wsmp), chunk("fmt ", format), chunk("data", tone),
                       chunk("wsmp", wrapped), chunk("fmt ", format), chunk("data", tone), chunk("junk", Bytes(3))});
    kittest::writeFile(dir / "w.dls", bank);
    auto r = bankloom({"w.dls", "-a"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, kBanner + std::to_string(fs::file_size(dir / "w.dls") - 8) + " bytes\n"
                         "Warning: sample 0 has no format!\a\n."
                         "Warning: loop of sample 1 starts beyond its end!\a\n.." + kEnd);
    Bytes wt = kittest::readFile(dir / "w.wt");
    Bytes pcm = kittest::readFile(dir / "w.pcm");
    uint32_t samples = kit::loadBe32(&wt[16]), adpcm = kit::loadBe32(&wt[20]);
    ASSERT_EQ(adpcm - samples, 48u);
    ASSERT_EQ(wt.size() - adpcm, 92u);
    ASSERT_EQ(pcm.size(), 14u);                                          // 1 + 10 / 2 bytes, padded to 8, 6 more
    EXPECT_EQ(Bytes(&wt[samples], &wt[samples + 16]), Bytes(16, 0));  // no format: an empty record
    for (uint32_t i : {1u, 2u}) {
        SCOPED_TRACE(i);
        const uint8_t* s = &wt[samples + 16 * i];
        const uint8_t* a = &wt[adpcm + 46 * (i - 1)];
        EXPECT_EQ(kit::loadBe16(s), 0);                                 // DSP-ADPCM
        EXPECT_EQ(kit::loadBe16(s + 2), 32000);
        EXPECT_EQ(kit::loadBe32(s + 4), 16u * (i - 1));                 // nibble address of byte 0, then byte 8
        EXPECT_EQ(kit::loadBe32(s + 8), 10u);
        EXPECT_EQ(kit::loadBe16(s + 12), i - 1);
        EXPECT_NE(a[35], 0);                                            // pred_scale: frame 0's header
        EXPECT_EQ(a[35], pcm[8 * (i - 1)]);
        EXPECT_EQ(Bytes(a + 40, a + 46), Bytes(6, 0));                  // no loop context
    }
}

TEST_F(Bankloom, RegionTableLimit)
{
    // 65535 regions fill the table; one more is refused.
    Bytes link = chunk("wlnk", words({0, 1, 0}));
    std::vector<Bytes> links(65535, link);
    kittest::writeFile(dir / "full.dls", riff(links));
    auto r = bankloom({"full.dls"});
    ASSERT_EQ(r.status, 0) << r.out.substr(0, 200);
    Bytes wt = kittest::readFile(dir / "full.wt");
    EXPECT_EQ(kit::loadBe32(&wt[12]), 65560u + 24u * 65535u);
    // No art1 anywhere: every region points at index 0, where one default
    // articulation is added.
    EXPECT_EQ(kit::loadBe32(&wt[16]), kit::loadBe32(&wt[12]) + 80u);
    EXPECT_EQ(kit::loadBe32(&wt[65560 + 24 * 65534 + 16]), 0u);

    links.push_back(link);
    kittest::writeFile(dir / "over.dls", riff(links));
    r = bankloom({"over.dls"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\nover.dls: more than 65535 regions!\n"), std::string::npos) << r.out.substr(0, 200);
    EXPECT_FALSE(exists("over.wt"));
}

} // namespace
