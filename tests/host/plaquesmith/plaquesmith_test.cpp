// The banner makers as programs, against banners and palettes built by an
// independent python struct script.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kit_test_support.h"

namespace fs = std::filesystem;
using kittest::run;

namespace {

const std::string kBannerGen = std::string(KIT_SOURCE_DIR) + "/tests/host/plaquesmith/bannergen.py";

class Plaquesmith : public kittest::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        KIT_REQUIRE_PROGRAM("python3");
        auto r = run({"python3", kBannerGen, (dir / "g").string()});
        ASSERT_EQ(r.status, 0) << r.err;
        fs::create_directories(dir / "run");
    }
    fs::path Banner() const { return dir / "run" / "opening.bnr"; }
    kittest::RunResult Run(const std::string& tool, const std::vector<std::string>& args)
    {
        fs::remove(Banner());
        std::vector<std::string> argv = {kittest::binPath(tool).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, dir / "run");
    }
};

TEST_F(Plaquesmith, BannersMatchTheIndependentBuilder)
{
    const std::string tpl = (dir / "g/good.tpl").string();
    for (const char* tool : {"plaquesmith", "plaquesmithD", "plaquesmith2", "plaquesmith2D"}) {
        const bool second = std::string(tool).rfind("plaquesmith2", 0) == 0;
        const bool checking = tool[std::strlen(tool) - 1] == 'D';
        const char* expected = second ? "expected2.bnr" : "expected1.bnr";
        for (auto& c : fs::directory_iterator(dir / "g/text")) {
            // Every case through the checking builds; the optimised ones
            // get the cases that fill both comment lines.
            std::string name = c.path().filename().string();
            if (!checking && name != "crlf" && name != "forty" && name != "comment_127") continue;
            auto r = Run(tool, {tpl, (c.path() / "in.txt").string()});
            ASSERT_EQ(r.status, 0) << tool << " " << c.path() << r.err;
            EXPECT_EQ(r.out + r.err, "");
            EXPECT_EQ(kittest::readFile(Banner()), kittest::readFile(c.path() / expected))
                << tool << " " << c.path().filename();
        }
    }
    // CR LF text gives the very bytes of LF text.
    EXPECT_EQ(kittest::readFile(dir / "g/text/crlf/expected2.bnr"), kittest::readFile(dir / "g/text/lf/expected2.bnr"));
}

TEST_F(Plaquesmith, HandWorkedFields)
{
    // Independent of the python builder: the fields at their offsets.
    auto r = Run("plaquesmithD", {(dir / "g/good.tpl").string(), (dir / "g/text/comment_127/in.txt").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto b = kittest::readFile(Banner());
    ASSERT_EQ(b.size(), 0x1960u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "BNR1");
    EXPECT_EQ(b[0x1820], 'T');
    EXPECT_EQ(b[0x1821], 0);
    EXPECT_EQ(b[0x1820 + 192 + 126], 'c');
    EXPECT_EQ(b[0x1820 + 192 + 127], 0x0A);
}

TEST_F(Plaquesmith, RefusedPalettes)
{
    const std::string text = (dir / "g/text/lf/in.txt").string();
    bool second = false;
    for (auto& p : fs::directory_iterator(dir / "g/bad")) {
        auto r = Run((second = !second) ? "plaquesmith2D" : "plaquesmithD", {p.path().string(), text});
        EXPECT_EQ(r.status, 1) << p.path();
        EXPECT_EQ(r.err, "Error: \"" + p.path().string() + "\" does not contain a 96x32 RGB5A3 texture image.\n");
        EXPECT_FALSE(fs::exists(Banner()));
    }
    for (auto& p : fs::directory_iterator(dir / "g/invalid")) {
        auto r = Run("plaquesmithD", {p.path().string(), text});
        EXPECT_EQ(r.status, 1) << p.path();
        EXPECT_EQ(r.err.rfind("UnpackTexturePalette: invalid texture palette (", 0), 0u) << r.err;
        EXPECT_FALSE(fs::exists(Banner()));
    }
    // Every single-bit change of the version word is refused (the tools
    // here; the reader itself in its own test for all 32 bits).
    for (const char* bit : {"bit00", "bit17", "bit31"}) {
        auto r = Run("plaquesmith2D", {(dir / "g/version" / (std::string(bit) + ".tpl")).string(), text});
        EXPECT_EQ(r.status, 1) << bit;
        EXPECT_EQ(r.err, "invalid version number for texture palette");
        EXPECT_FALSE(fs::exists(Banner()));
    }
}

TEST_F(Plaquesmith, BannerNeverWritesOverAnInput)
{
    // opening.bnr that is the palette or the text (by name, a hard link or a
    // symbolic link) is refused and the input stays as it was.
    const fs::path tpl = dir / "g/good.tpl", text = dir / "g/text/lf/in.txt";
    struct Case {
        const char* what;
        fs::path input;
        bool hardLink;
    } cases[] = {{"palette, hard link", tpl, true}, {"text, symbolic link", text, false}};
    for (const char* tool : {"plaquesmith", "plaquesmith2D"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(tool) + " " + c.what);
            const auto before = kittest::readFile(c.input);
            fs::remove(Banner());
            if (c.hardLink)
                fs::create_hard_link(c.input, Banner());
            else
                fs::create_symlink(c.input, Banner());
            std::vector<std::string> argv = {kittest::binPath(tool).string(), tpl.string(), text.string()};
            auto r = run(argv, dir / "run");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Error: \"opening.bnr\" is the input \"" + c.input.string() + "\", not written.\n");
            EXPECT_EQ(kittest::readFile(c.input), before);
        }
    }
    // The text named by the banner's own name.
    fs::remove(Banner());
    fs::copy_file(text, Banner());
    auto r = run({kittest::binPath("plaquesmith").string(), tpl.string(), "opening.bnr"}, dir / "run");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(kittest::readFile(Banner()), kittest::readFile(text));
}

TEST_F(Plaquesmith, ArgumentsAndMissingFiles)
{
    const std::string tpl = (dir / "g/good.tpl").string();
    const std::string text = (dir / "g/text/lf/in.txt").string();
    auto r = Run("plaquesmithD", {tpl});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("usage: plaquesmith banner.tpl banner.txt\n\nbanner.tpl format: 96x32,RGB5A3\n", 0), 0u);
    EXPECT_NE(r.err.find("\nnote: comment can be two lines.\n"), std::string::npos);
    r = Run("plaquesmith2D", {tpl, text, "extra"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("usage: plaquesmith2 banner.tpl banner.txt\n\n", 0), 0u);
    EXPECT_NE(r.err.find("comment2(64 bytes) [Dutch]\n\nnote: comment must be in two lines.\n"), std::string::npos);

    r = Run("plaquesmithD", {"missing.tpl", text});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "LoadFile: cannot open missing.tpl\n");
    r = Run("plaquesmithD", {(dir / "g").string(), text});   // a folder
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "LoadFile: cannot read file\n");
    // A FIFO would block the open and a device never end: neither is read.
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    for (const std::string& odd : {(dir / "pipe").string(), std::string("/dev/zero")}) {
        r = Run("plaquesmith", {odd, text});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "LoadFile: cannot read file\n");
    }
    // A text that cannot be opened, or opens but cannot be read (a folder):
    // nothing printed, status 1, no banner.
    for (const std::string& bad : {std::string("missing.txt"), (dir / "g").string()}) {
        r = Run("plaquesmith2D", {tpl, bad});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_EQ(r.out + r.err, "") << bad;
        EXPECT_FALSE(fs::exists(Banner())) << bad;
    }

    // An output that cannot be created: nothing printed, status 1.
    fs::create_directory(Banner());
    std::vector<std::string> argv = {kittest::binPath("plaquesmithD").string(), tpl, text};
    r = run(argv, dir / "run");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out + r.err, "");
    fs::remove(Banner());

    // "//X/..." names a drive: here the folder "X:" under the working folder.
    fs::create_directories(dir / "run/g:");
    fs::copy_file(tpl, dir / "run/g:/b.tpl");
    r = Run("plaquesmithD", {"//g/b.tpl", text});
    EXPECT_EQ(r.status, 0) << r.err;
    // Messages name the path as converted, the file really looked at.
    r = Run("plaquesmithD", {"//g/none.tpl", text});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "LoadFile: cannot open g:/none.tpl\n");
    fs::copy_file(dir / "g/bad/format4.tpl", dir / "run/g:/f4.tpl");
    r = Run("plaquesmith2D", {"//g/f4.tpl", text});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: \"g:/f4.tpl\" does not contain a 96x32 RGB5A3 texture image.\n");
}

TEST_F(Plaquesmith, FullDiskIsAWriteFailure)
{
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    fs::create_symlink("/dev/full", Banner());
    std::vector<std::string> argv = {kittest::binPath("plaquesmithD").string(), (dir / "g/good.tpl").string(),
                                     (dir / "g/text/lf/in.txt").string()};
    auto r = run(argv, dir / "run");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Write: ins. disk space\n");
}

} // namespace
