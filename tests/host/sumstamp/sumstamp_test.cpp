// sumstamp as a program on sparse full-size images whose expected table
// python builds with zlib.crc32 and struct.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "kit_test_support.h"

namespace fs = std::filesystem;
using kittest::run;

namespace {

const std::string kImageGen = std::string(KIT_SOURCE_DIR) + "/tests/host/sumstamp/imagegen.py";
constexpr uint64_t kImageSize = 0x57060000;

class Sumstamp : public kittest::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        // The images are sparse and 1.4 GB long. Reading their holes back
        // from disk costs seconds of system time; from a memory file
        // system it costs a tenth of that, so work there when there is one.
        std::error_code ec;
        fs::path shm = "/dev/shm";
        if (fs::is_directory(shm, ec) && access(shm.c_str(), W_OK) == 0) {
            fs::path moved = shm / dir.filename();
            if (fs::create_directories(moved, ec)) {
                fs::remove_all(dir, ec);
                dir = moved;
            }
        }
    }
    void MakeImage(uint64_t size, const char* variant = "")
    {
        KIT_REQUIRE_PROGRAM("python3");
        auto r = run({"python3", kImageGen, (dir / "img.zvm").string(), (dir / "expected.dat").string(),
                      std::to_string(size), variant});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    kittest::RunResult Sum(const char* tool, const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {kittest::binPath(tool).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, dir);
    }
};

TEST_F(Sumstamp, FullImageMatchesZlib)
{
    MakeImage(kImageSize);
    auto r = Sum("sumstampD", {"img.zvm"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto table = kittest::readFile(dir / "crc9056.dat");
    EXPECT_EQ(table, kittest::readFile(dir / "expected.dat"));
    ASSERT_EQ(table.size(), 8192u);
    EXPECT_EQ(std::string(table.end() - 4, table.end()), "9056");
    // One line per 1 MiB chunk, the chunk's CRC as stored in the table.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1392);
    char first[64];
    snprintf(first, sizeof first, "offset 0x00000000 crc 0x%02x%02x%02x%02x \n", table[0], table[1], table[2], table[3]);
    EXPECT_EQ(r.out.substr(0, 34), first);
    char last[64];
    snprintf(last, sizeof last, "offset 0x56f00000 crc 0x%02x%02x%02x%02x \n", table[1391 * 4], table[1391 * 4 + 1],
             table[1391 * 4 + 2], table[1391 * 4 + 3]);
    EXPECT_EQ(r.out.substr(r.out.size() - 34), last);
}

TEST_F(Sumstamp, EveryChunkDistinctKeepsChunkOrder)
{
    // The chunks are checksummed by several workers at once: with a
    // different CRC in every chunk, a word or a line out of order shows.
    MakeImage(kImageSize, "distinct");
    for (const char* tool : {"sumstamp", "sumstampD"}) {
        fs::remove(dir / "crc9056.dat");
        auto r = Sum(tool, {"img.zvm"});
        ASSERT_EQ(r.status, 0) << tool << r.err;
        auto table = kittest::readFile(dir / "crc9056.dat");
        ASSERT_EQ(table, kittest::readFile(dir / "expected.dat")) << tool;
        std::string lines;
        for (uint32_t i = 0; i < 1392; ++i) {
            char line[64];
            snprintf(line, sizeof line, "offset 0x%08x crc 0x%02x%02x%02x%02x \n", i * 0x100000, table[4 * i],
                     table[4 * i + 1], table[4 * i + 2], table[4 * i + 3]);
            lines += line;
        }
        EXPECT_EQ(r.out, lines) << tool;
    }
}

TEST_F(Sumstamp, ImageOneByteShortFailsInTheLastChunk)
{
    MakeImage(kImageSize - 1);
    kittest::writeText(dir / "crc9056.dat", "old");
    auto r = Sum("sumstamp", {"img.zvm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1392);
    EXPECT_EQ(r.out.substr(r.out.size() - 34, 23), "offset 0x56f00000 crc 0");
    EXPECT_EQ(r.err, "error: failed to process img.zvm\n");
    EXPECT_EQ(kittest::readText(dir / "crc9056.dat"), "old");
}

TEST_F(Sumstamp, AllZeroImageGivesTheKnownChunkValues)
{
    // /dev/zero is an endless all-zero image. zlib.crc32 of 1 MiB of zeros
    // is 0xA738EA1C and of 0x58000 zeros 0xB182208D.
    auto r = Sum("sumstamp", {"/dev/zero"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<uint8_t> want;
    for (int i = 0; i < 1392; ++i) want.insert(want.end(), {0xA7, 0x38, 0xEA, 0x1C});
    want.insert(want.end(), {0xB1, 0x82, 0x20, 0x8D});
    want.resize(8188, 0);
    want.insert(want.end(), {'9', '0', '5', '6'});
    EXPECT_EQ(kittest::readFile(dir / "crc9056.dat"), want);
    EXPECT_EQ(r.out.substr(0, 68), "offset 0x00000000 crc 0xa738ea1c \noffset 0x00100000 crc 0xa738ea1c \n");
    EXPECT_EQ(r.out.size(), 1392u * 34);
}

TEST_F(Sumstamp, OutputThatCannotBeCreated)
{
    fs::create_directory(dir / "crc9056.dat");
    auto r = Sum("sumstamp", {"/dev/zero"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: failed to generate crc9056.dat\n");
}

TEST_F(Sumstamp, TableNeverWritesOverTheImage)
{
    // An image that is crc9056.dat (by name or a link) is refused before it
    // is read; nothing changes.
    kittest::writeText(dir / "small.zvm", "image bytes");
    fs::create_symlink("small.zvm", dir / "crc9056.dat");
    for (const char* tool : {"sumstamp", "sumstampD"}) {
        for (const char* image : {"small.zvm", "crc9056.dat", "./crc9056.dat"}) {
            SCOPED_TRACE(std::string(tool) + " " + image);
            auto r = Sum(tool, {image});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, std::string("error: crc9056.dat is the image ") + image + ", not written\n");
            EXPECT_EQ(kittest::readText(dir / "small.zvm"), "image bytes");
        }
    }
}

TEST_F(Sumstamp, ShortImagesArgumentsAndMissingFiles)
{
    // Stops inside chunk 2: its offset text without a CRC.
    MakeImage(0x8000 + 0x280000);
    auto r = Sum("sumstampD", {"img.zvm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(r.out.size() - 18), "offset 0x00200000 ");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
    EXPECT_FALSE(fs::exists(dir / "crc9056.dat"));

    // Shorter than the start of the range.
    kittest::writeText(dir / "tiny.zvm", "x");
    r = Sum("sumstampD", {"tiny.zvm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: failed to process tiny.zvm\n");

    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"a", "b"}}) {
        r = Sum("sumstampD", args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "usage: sumstamp zvm_file \n");
        EXPECT_EQ(r.out, "");
    }
    r = Sum("sumstamp", {"missing.zvm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out + r.err, "");

    // "//X/..." names a drive, the folder "X:" here; the message names the
    // path as converted.
    fs::create_directory(dir / "g:");
    fs::copy_file(dir / "tiny.zvm", dir / "g:/tiny.zvm");
    r = Sum("sumstamp", {"//g/tiny.zvm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: failed to process g:/tiny.zvm\n");
}

} // namespace
