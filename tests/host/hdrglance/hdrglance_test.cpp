// hdrglance as a program on records built here byte by byte, and the
// shared number reader.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bi2common.h"
#include "kit_test_support.h"

namespace fs = std::filesystem;
using kittest::run;

namespace {

// The flag decides whether a leading minus is accepted. With it, "-1" gives the two's complement
// word 0xFFFFFFFF; without it the same text is refused. A prefix picks the base, so "010" is 8 and
// "09" is refused because 9 is no octal digit.
TEST(ParseNumber, WholeNumbersOnly)
{
    // A want of -1 means the text must be refused. The field is 64 bits wide so that this mark
    // stays apart from the valid result 0xFFFFFFFF, which is 4294967295 here.
    const struct { const char* text; bool negative; int64_t want; } cases[] = {
        {"16", false, 16}, {"0x10", false, 16}, {"010", false, 8}, {"0", false, 0}, {"0xffffffff", false, 0xFFFFFFFF},
        {"-1", true, 0xFFFFFFFF}, {"-0x80000000", true, 0x80000000}, {"-1", false, -1},
        {"zz", false, -1}, {"", false, -1}, {"0x", false, -1}, {"12ab", false, -1}, {"09", false, -1},
        {"0x100000000", false, -1}, {"4294967296", false, -1}, {"--1", true, -1},
    };
    for (auto c : cases) {
        uint32_t v = 0;
        bool ok = ParseNumber(c.text, c.negative, &v);
        EXPECT_EQ(ok ? int64_t(v) : -1, c.want) << c.text;
    }
}

// Each test gets a fresh 8192-byte bi2.bin in its own folder, and the tool runs in that folder, so
// tests name files by relative path.
class Hdrglance : public kittest::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        std::vector<uint8_t> record(8192);
        // Neighbouring bytes differ by 7 modulo 256, so a read at a wrong offset shows up in the
        // printed value. Byte 8188 is 57316 modulo 256, or 0xe4.
        for (size_t i = 0; i < record.size(); ++i) record[i] = uint8_t(i * 7);
        const uint8_t word[] = {0x80, 0x00, 0x00, 0x01};
        // Bytes 4 to 7 hold the word high byte first. Its top bit is set, so the signed print is
        // negative while the hex is not.
        std::copy(word, word + 4, record.begin() + 4);
        kittest::writeFile(dir / "bi2.bin", record);
    }
    kittest::RunResult Glance(const std::vector<std::string>& args, const char* tool = "hdrglanceD")
    {
        std::vector<std::string> argv = {kittest::binPath(tool).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, dir);
    }
};

TEST_F(Hdrglance, PrintsTheWordSignedAndInHex)
{
    for (const char* tool : {"hdrglance", "hdrglanceD"}) {
        auto r = Glance({"-i", "bi2.bin", "4"}, tool);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "-2147483647(0x80000001)");
        EXPECT_EQ(r.err, "");
    }
    // An offset need not be a multiple of four; the last whole word.
    auto r = Glance({"-i", "bi2.bin", "0x5"});
    // Bytes 5 to 7 are the tail 00 00 01 of the planted word and byte 8 is 8 * 7 = 0x38, which
    // together make 0x00000138.
    EXPECT_EQ(r.out, "312(0x00000138)");
    r = Glance({"-i", "bi2.bin", "8188"});
    EXPECT_EQ(r.out, "-454298887(0xe4ebf2f9)");
    // Options after the operand: GNU getopt moves them forward.
    r = Glance({"4", "-i", "bi2.bin"});
    EXPECT_EQ(r.out, "-2147483647(0x80000001)");
}

TEST_F(Hdrglance, DriveLetterPathAndWarnings)
{
    // The drive letter is looked up as a folder named "q:" under the working directory, with
    // bi2.bin inside it.
    fs::create_directory(dir / "q:");
    fs::copy_file(dir / "bi2.bin", dir / "q:/bi2.bin");
    auto r = Glance({"-d", "q", "4"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "-2147483647(0x80000001)");
    // The drive named here does not exist, so success shows that -d is really ignored; the next
    // run fails on the same drive without -i.
    r = Glance({"-d", "nodrive", "-i", "bi2.bin", "4"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "hdrglanceD: WARNING:-d and -i are specified at the same time. Ignore -d\n");
    r = Glance({"-d", "nodrive", "4"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "hdrglanceD: ERROR: can't find BI2 file\n");
    r = Glance({"-v", "-i", "bi2.bin", "4"});
    EXPECT_EQ(r.out, "-2147483647(0x80000001)");
    EXPECT_EQ(r.err.rfind("Marvesk BI2 peeker.", 0), 0u);
    EXPECT_NE(r.err.find("\nBuilt : "), std::string::npos);
    EXPECT_EQ(r.err.substr(r.err.size() - 6), "\nDone\n");
}

TEST_F(Hdrglance, WrongSizesAndShortReads)
{
    // A wrong size is reported but does not stop the read: offset 4 still has four bytes, 5 to 8.
    // Offset 5 has only three left, so that run fails.
    kittest::writeFile(dir / "small.bin", {1, 2, 3, 4, 5, 6, 7, 8});
    auto r = Glance({"-i", "small.bin", "4"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "84281096(0x05060708)");
    EXPECT_EQ(r.err, "hdrglanceD: ERROR: Found small.bin but the size is not 8192\n");
    r = Glance({"-i", "small.bin", "5"});
    EXPECT_EQ(r.status, 1);
    // Offset 8190 passes the range check, which only asks for less than 8192, but two bytes remain
    // there, so the failure comes from the read and nothing is printed.
    r = Glance({"-i", "bi2.bin", "8190"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "hdrglanceD: ERROR: could not read 4 bytes at offset 8190\n");
    // A FIFO would block the open: only a regular file is read.
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    r = Glance({"-i", "pipe", "4"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "hdrglanceD: ERROR: Found pipe but the size is not 8192\nopen: Invalid argument\n");
}

TEST_F(Hdrglance, CommandLineRefusals)
{
    const std::string usageStart = "\nUsage:  hdrglanceD {-d driveletter | -i infile} [-h] offset\n";
    // errStart is compared as a prefix, so a case may leave out the usage text that follows. Help
    // exits with 0, yet its text is expected on stderr like the refusals.
    const struct { std::vector<std::string> args; int status; std::string errStart; } cases[] = {
        {{"-h"}, 0, usageStart},
        {{"-i", "bi2.bin", "0x2000"}, 1,
         "hdrglanceD: Specified offset 8192(0x2000) is out of range. Need to be less than 8192(0x2000)\n" + usageStart},
        {{"-i", "bi2.bin", "0xffffffff"}, 1,
         "hdrglanceD: Specified offset -1(0xffffffff) is out of range. Need to be less than 8192(0x2000)\n" +
             usageStart},
        {{"-i", "bi2.bin"}, 1, "hdrglanceD: You need to specify offset\n" + usageStart},
        {{"-i", "bi2.bin", "4", "5"}, 1, "hdrglanceD: You need to specify offset\n"},
        {{"-i", "bi2.bin", "zz"}, 1, "hdrglanceD: ERROR: zz is not a number\n"},
        {{"-i", "bi2.bin", "0x100000000"}, 1, "hdrglanceD: ERROR: 0x100000000 is not a number\n"},
        {{"4"}, 1, "hdrglanceD: ERROR:You need to specify -d option when you don't use -i option\n" + usageStart},
    };
    for (const auto& c : cases) {
        auto r = Glance(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart) << c.args[0];
        EXPECT_EQ(r.out, "");
    }
    // getopt's own complaint, then ours with the '?' it returned.
    auto r = Glance({"-x", "-i", "bi2.bin", "4"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("invalid option -- 'x'\nhdrglanceD: ERROR:-? No such option\n"), std::string::npos) << r.err;
    r = Glance({"-i"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("option requires an argument -- 'i'\n"), std::string::npos) << r.err;
    // POSIXLY_CORRECT stops at the first operand: three operands remain.
    r = kittest::shell("POSIXLY_CORRECT=1 '" + kittest::binPath("hdrglanceD").string() + "' 4 -i bi2.bin", dir);
    // The same arguments succeed in PrintsTheWordSignedAndInHex, where getopt may reorder them.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("hdrglanceD: You need to specify offset\n", 0), 0u) << r.err;
}

} // namespace
