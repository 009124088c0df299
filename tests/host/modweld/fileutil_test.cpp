// File utilities of the object-file tools: path conversion, whole-file load,
// extension change and the checked writers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "elf.hpp"
#include "kit_test_support.h"

using namespace objtool;

namespace fs = std::filesystem;

namespace {

// ConvertPath rewrites its argument in place. The results are as if "/cygdrive/", in either case,
// first became "//", and then a single letter after "//" became a drive: "/CygDrive/D/work" gives
// "//D/work" and then "D:/work". With nothing after the prefix only "//" is left.
TEST(ConvertPath, Table)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/CygDrive/D/work/m.plf", "D:/work/m.plf"},
        {"/cygdrive/c/src/a.o", "c:/src/a.o"},
        {"/cygdrive/", "//"},
        {"//c/src/a.o", "c:/src/a.o"},
        {"//e", "e:"},
        {"//e\\x", "e:\\x"},
        {"//", "//"},
        {"/", "/"},
        {"", ""},
        {"c:/x", "c:/x"},
        {"/usr/x", "/usr/x"},
        {"rel/x", "rel/x"},
        // Not a single drive letter: ordinary POSIX paths stay as they are.
        {"//cd/x", "//cd/x"},
        {"//tmp/a.o", "//tmp/a.o"},
        {"///x", "///x"},
        {"//server/share", "//server/share"},
    };
    for (auto [in, want] : cases) {
        std::string path = in;
        ConvertPath(path);
        EXPECT_EQ(path, want) << in;
        // A second conversion must change nothing, so a caller may pass a path that has already
        // been through ConvertPath.
        ConvertPath(path);
        EXPECT_EQ(path, want) << in << " converted twice";
    }
}

// Only a dot after the last separator starts an extension, and a backslash counts as a separator
// too. "a.b.c" loses just ".c", while the dot of "dir.old/name" belongs to the folder, so ".rel"
// is appended there.
TEST(ChangeExtension, Table)
{
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"a.b.c", ".rel", "a.b.rel"},
        {"abc", ".rel", "abc.rel"},
        {"dir.old/name", ".rel", "dir.old/name.rel"},
        {"dir.old\\name", ".rel", "dir.old\\name.rel"},
        {"/p/b.c/m1.o", ".rel", "/p/b.c/m1.rel"},
        {"logo.bin", ".o", "logo.o"},
    };
    for (auto [in, ext, want] : cases) EXPECT_EQ(ChangeExtension(in, ext), want) << in;
}

class FileUtil : public kittest::TempDirTest {};

TEST_F(FileUtil, LoadFileWholeFileAndCygdrivePath)
{
    fs::create_directories(dir / "D:" / "work");
    kittest::writeText(dir / "D:" / "work" / "m.plf", "hello");
    // The converted path "D:/work/m.plf" is a relative one on Linux, so it is found only from the
    // folder that holds "D:".
    ASSERT_EQ(chdir(dir.c_str()), 0);
    std::string path = "/CygDrive/D/work/m.plf";
    size_t size = 0;
    auto data = LoadFile(path, &size);
    ASSERT_TRUE(data);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(std::string(data->begin(), data->end()), "hello");
    // LoadFile leaves the converted form in the caller's string.
    EXPECT_EQ(path, "D:/work/m.plf");
    // The working directory belongs to the whole process, so it is moved out of this test's folder
    // again.
    ASSERT_EQ(chdir("/"), 0);
}

TEST_F(FileUtil, LoadFileFailures)
{
    kittest::writeText(dir / "empty", "");
    // Nothing ever opens the pipe for writing, so a plain blocking open for reading would hang the
    // test.
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    struct Case {
        fs::path path;
        const char* message;
    } cases[] = {
        {dir / "empty", "ERROR: cannot read file '%s'\n"},
        {dir / "missing", "ERROR: cannot open file '%s'\n"},
        {dir, "ERROR: cannot open file '%s'\n"}, // a folder opens on Linux but is no file
        {dir / "pipe", "ERROR: cannot open file '%s'\n"}, // would block the open
        {"/dev/zero", "ERROR: cannot open file '%s'\n"},  // would never end
    };
    for (auto& c : cases) {
        std::string path = c.path.string();
        testing::internal::CaptureStderr();
        // The size argument may be left out.
        EXPECT_FALSE(LoadFile(path));
        char want[4096];
        std::snprintf(want, sizeof want, c.message, path.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), want);
    }
}

TEST_F(FileUtil, AlignFileAndPadding)
{
    // Each pair is the length before the call and the zeros it must add to reach a multiple of 8:
    // 52 grows by 4 to 56, 56 stays, and 1 grows by 7 to 8.
    for (auto [start, written] : {std::pair{52, 4}, {56, 0}, {1, 7}}) {
        fs::path p = dir / "pad";
        FILE* f = std::fopen(p.c_str(), "wb");
        ASSERT_TRUE(f);
        // The contents are 0xFF so that the zero bytes of the padding can be told from them.
        std::vector<uint8_t> ones(start, 0xFF);
        Write(f, ones.data(), ones.size());
        AlignFile(f, 8);
        CloseOutput(f);
        auto bytes = kittest::readFile(p);
        ASSERT_EQ(bytes.size(), size_t(start + written)) << start;
        for (int i = start; i < start + written; ++i) EXPECT_EQ(bytes[i], 0);
    }
}

TEST_F(FileUtil, WriteOfNothingOnReadOnlyStreamIsSilent)
{
    kittest::writeText(dir / "r", "x");
    FILE* f = std::fopen((dir / "r").c_str(), "rb");
    ASSERT_TRUE(f);
    // Write ends the process when it fails, so coming back from this call is the check: a size of
    // 0 must not count as a failure, even on a stream that cannot be written.
    Write(f, "abc", 0);
    std::fclose(f);
}

using FileUtilDeath = FileUtil;

// Each block runs in a child process. Its std::exit(0) is reached only if the error went
// unnoticed, and status 0 then fails the expectation. Without a buffer the write to /dev/full
// fails inside the call itself.
TEST_F(FileUtilDeath, FullDiskEndsWithStatusOne)
{
    // A failed write, a failed one-byte pad, and data that only fails when the
    // buffer reaches the disk at close.
    EXPECT_EXIT(
        {
            FILE* f = std::fopen("/dev/full", "wb");
            setvbuf(f, nullptr, _IONBF, 0);
            Write(f, "abc", 3);
            std::exit(0);
        },
        testing::ExitedWithCode(1), "ERROR: ins. disk space\n");
    EXPECT_EXIT(
        {
            FILE* f = std::fopen("/dev/full", "wb");
            setvbuf(f, nullptr, _IONBF, 0);
            Padding(f, 1);
            std::exit(0);
        },
        testing::ExitedWithCode(1), "ERROR: ins. disk space\n");
    // The stream keeps its buffer here, so the three bytes fit in it and Write succeeds. The
    // device refuses them only when CloseOutput flushes.
    EXPECT_EXIT(
        {
            FILE* f = std::fopen("/dev/full", "wb");
            Write(f, "abc", 3);
            CloseOutput(f);
            std::exit(0);
        },
        testing::ExitedWithCode(1), "ERROR: ins. disk space\n");
}

} // namespace
