// The disc file-system table routines against a small table built here
// from the entry layout: path lookups, entry paths, directory walks and the
// structural check that guards them.
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crateline.h"
#include "kit/byteorder.h"
#include "kit_test_support.h"

namespace {

// Builds a big-endian table in memory from a short node list and checks the lookup code's answers
// against entry numbers worked out by hand. The fixture builds the table, has it validated and
// then installs it, and its tests query that installed table through the DVD calls. The validator
// tests instead damage one word of a good table at a time. Further tests cover offset parsing,
// path string helpers and an extraction tree that must not follow links planted in its folder.
struct Node {
    bool dir;
    const char* name;
    // For a folder these are its parent's entry number and the entry number just past its subtree;
    // for a file, its disc offset and its length. So "audio" with 0 and 4 sits in the root and
    // spans entries 2 and 3.
    uint32_t word1, word2;
};

std::vector<uint8_t> BuildFst(const std::vector<Node>& nodes)
{
    std::vector<uint8_t> table;
    std::string names(1, '\0');   // the root's empty name
    kit::BeWriter w(table);
    w.u32((1u << 24) | 0);
    w.u32(0);
    // The root's third word is the entry count, the root included: five nodes give 6.
    w.u32(uint32_t(nodes.size() + 1));
    for (const Node& n : nodes) {
        // The top byte marks a folder and the low 24 bits hold the name's offset. The offset is
        // taken before the name is appended, so "audio" gets 1 and "a.bin" gets 7.
        w.u32((n.dir ? 1u << 24 : 0) | uint32_t(names.size()));
        names += n.name;
        names += '\0';
        w.u32(n.word1);
        w.u32(n.word2);
    }
    // The strings follow the last entry directly, so their start is found from the count: 6
    // entries of 12 bytes put them at byte 72.
    table.insert(table.end(), names.begin(), names.end());
    return table;
}

// 0 root, 1 audio/, 2 audio/a.bin, 3 audio/sub/, 4 B.bin, 5 empty/
const std::vector<Node> kTree = {
    {true, "audio", 0, 4}, {false, "a.bin", 0x100, 10}, {true, "sub", 1, 4},
    {false, "B.bin", 0x200, 5}, {true, "empty", 0, 6},
};

class Fst : public ::testing::Test {
protected:
    void SetUp() override
    {
        table = BuildFst(kTree);
        ASSERT_TRUE(ValidateFst(table.data(), table.size()));
        // Setup receives a pointer without a size, so the bounds have to be checked beforehand.
        // The table is a fixture member and stays alive for the whole test.
        DVDFstSetup(table.data());
    }
    std::vector<uint8_t> table;
};

TEST_F(Fst, PathToEntry)
{
    // Matching ignores case, and a backslash separates like a slash. A doubled slash restarts at
    // the root, which is why "/audio//B.bin" gives 4 while "/audio//a.bin" gives -1. A trailing
    // slash demands a folder, and ".." at the root stays there.
    const std::pair<const char*, int32_t> cases[] = {
        {"/audio/a.bin", 2}, {"/audio/../B.bin", 4}, {"b.bin", 4}, {"AUDIO/A.BIN", 2},
        {"audio/", 1}, {"B.bin/", -1}, {"//audio", 1}, {"/audio//a.bin", -1}, {"/audio//B.bin", 4}, {"audio\\sub", 3},
        {"audio/.", 1}, {"audio/..", 0}, {"./audio/./sub/", 3}, {"/", 0}, {"", 0}, {"..", 0},
        {"a.bin", -1}, {"audio/a.bi", -1}, {"audio/a.binx", -1}, {"empty/x", -1},
    };
    for (auto [path, want] : cases) EXPECT_EQ(DVDConvertPathToEntrynum(path), want) << path;
}

TEST_F(Fst, EntryToPath)
{
    const std::pair<int32_t, const char*> cases[] = {
        {0, "/"}, {1, "/audio/"}, {2, "/audio/a.bin"}, {3, "/audio/sub/"}, {4, "/B.bin"}, {5, "/empty/"},
    };
    char buffer[64];
    for (auto [entry, want] : cases) {
        ASSERT_EQ(DVDConvertEntrynumToPath(entry, buffer, sizeof buffer), 1);
        EXPECT_STREQ(buffer, want);
    }
    ASSERT_EQ(DVDConvertEntrynumToPath(2, buffer, 13), 1);   // exactly fits with its NUL
    EXPECT_STREQ(buffer, "/audio/a.bin");
    // A folder's closing slash counts towards the room needed: 11 characters and the NUL make 12.
    ASSERT_EQ(DVDConvertEntrynumToPath(3, buffer, 12), 1);
    EXPECT_STREQ(buffer, "/audio/sub/");
}

TEST_F(Fst, EntryToPathFailures)
{
    char buffer[64];
    // EXPECT_EXIT runs the call in a child process, so the exit with code 1 doesn't end the test,
    // and the pattern is matched against the child's stderr.
    EXPECT_EXIT(DVDConvertEntrynumToPath(2, buffer, 12), ::testing::ExitedWithCode(1), "^Path is too long\n$");
    EXPECT_EXIT(DVDConvertEntrynumToPath(3, buffer, 11), ::testing::ExitedWithCode(1), "^Path is too long\n$");
    // The table has 6 entries, so 6 is the first number out of range.
    EXPECT_EXIT(DVDConvertEntrynumToPath(6, buffer, 64), ::testing::ExitedWithCode(1),
                "^DVDConvertEntrynumToPath: specified entrynum\\(6\\) is out of range  $");
    EXPECT_EXIT(DVDConvertEntrynumToPath(-1, buffer, 64), ::testing::ExitedWithCode(1), "entrynum\\(-1\\)");
    // The maxlen message doesn't stop the call: it goes on and then fails because "/" and its NUL
    // need 2 bytes, hence both texts in one pattern.
    EXPECT_EXIT(DVDConvertEntrynumToPath(0, buffer, 1), ::testing::ExitedWithCode(1),
                "^DVDConvertEntrynumToPath: maxlen should be more than 1 \\(1 is specified\\)Path is too long\n$");
}

TEST_F(Fst, DirectoryWalkSkipsSubtrees)
{
    FstDirCursor cursor;
    ASSERT_EQ(DVDOpendir("/", &cursor), 1);
    std::vector<std::pair<uint32_t, std::string>> seen;
    FstDirItem item;
    while (DVDNextDirEntry(&cursor, &item)) seen.emplace_back(item.entry * 10 + item.isDirectory, item.name);
    // Each number is the entry times 10 plus the folder flag, so 40 is entry 4, a file. Entries 2
    // and 3 are absent because the walk jumps from "audio" to its end, 4.
    EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, std::string>>{{11, "audio"}, {40, "B.bin"}, {51, "empty"}}));
    EXPECT_EQ(DVDEndDir(&cursor), 1);

    ASSERT_EQ(DVDOpendir("empty", &cursor), 1);
    EXPECT_EQ(DVDNextDirEntry(&cursor, &item), 0);
    // A missing name returns 0, whereas a file named as a folder ends the process.
    EXPECT_EQ(DVDOpendir("nothere", &cursor), 0);
    EXPECT_EXIT(DVDOpendir("/audio/a.bin", &cursor), ::testing::ExitedWithCode(1),
                "^DVDOpendir\\(\\): file '/audio/a.bin' is specified as a directory name  $");
}

TEST_F(Fst, OpenFillsTheFileRecord)
{
    DVDFileInfo info;
    // Filling the record with a nonzero pattern first means the null callback and zero state below
    // must have been written by DVDOpen.
    std::memset(&info, 0xAB, sizeof info);
    ASSERT_EQ(DVDOpen("/b.BIN", &info), 1);
    EXPECT_EQ(info.startAddr, 0x200u);
    EXPECT_EQ(info.length, 5u);
    EXPECT_EQ(info.callback, nullptr);
    EXPECT_EQ(info.cb.state, 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(DVDOpen("/none", &info), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Warning: DVDOpen(): file '/none' was not found.\n");
    EXPECT_EXIT(DVDOpen("/audio", &info), ::testing::ExitedWithCode(1),
                "^DVDOpen\\(\\): directory '/audio' is specified as a filename  $");
    EXPECT_EXIT(DVDOpen(nullptr, &info), ::testing::ExitedWithCode(1),
                "^DVDOpen\\(\\): null pointer is specified to file name  $");
    EXPECT_EXIT(DVDOpen("/B.bin", nullptr), ::testing::ExitedWithCode(1),
                "^DVDOpen\\(\\): null pointer is specified to file info address  $");
}

TEST(FstValidate, RefusesTablesTheWalksCouldNotTrust)
{
    auto good = BuildFst(kTree);
    EXPECT_TRUE(ValidateFst(good.data(), good.size()));
    auto rootOnly = BuildFst({});
    // Drops the root's one-byte empty name, leaving just the 12-byte entry.
    rootOnly.resize(12);   // no string table at all
    EXPECT_TRUE(ValidateFst(rootOnly.data(), rootOnly.size()));

    EXPECT_FALSE(ValidateFst(good.data(), 11));
    EXPECT_FALSE(ValidateFst(good.data(), 12 * 6 - 1));                       // entries cut short
    EXPECT_FALSE(ValidateFst(good.data(), good.size() - 1));                  // last name without NUL
    // Each offset is 12 times the entry number, plus 4 or 8 for the second or third word. The
    // wrapping count gives 0x100000008, which is 8 in 32 bits and would pass a size check done at
    // that width.
    const struct { size_t at; uint32_t value; } patches[] = {
        {0, 0x00000000},           // root is a file
        {8, 0},                    // no entries
        {8, 0x15555556},           // count x 12 wraps 32 bits
        {12 * 1 + 4, 1},           // folder is its own parent
        {12 * 3 + 4, 4},           // parent after the folder
        {12 * 3 + 4, 2},           // parent is a file
        {12 * 1 + 8, 1},           // subtree ends before it begins
        {12 * 3 + 8, 5},           // subtree runs past its parent's
        {12 * 2, 0x00FFFFF0},      // name offset past the strings
    };
    for (auto p : patches) {
        // A fresh copy for each patch keeps the refusals independent of one another.
        auto bad = good;
        kit::storeBe32(&bad[p.at], p.value);
        EXPECT_FALSE(ValidateFst(bad.data(), bad.size())) << p.at << " " << p.value;
    }
}

TEST(DlfOffset, ParsesWholeNumbersOnly)
{
    // The prefix picks the base, so "010" is octal 8 and "08" is refused. Surrounding spaces are
    // accepted, signs are not. The expected value is 64 bits wide so that -1 for a refusal stays
    // distinct from 0xFFFFFFFF.
    const std::pair<const char*, int64_t> cases[] = {
        {"0x1000", 0x1000}, {"4096", 4096}, {"010", 8}, {"0", 0}, {"  0x10 ", 16}, {"0xFFFFFFFF", 0xFFFFFFFF},
        {"", -1}, {"zz", -1}, {"0x", -1}, {"08", -1}, {"-1", -1}, {"+1", -1}, {"0x100000000", -1}, {"12ab", -1},
    };
    for (auto [text, want] : cases) {
        uint32_t v = 0;
        bool ok = ParseDlfOffset(text, &v);
        EXPECT_EQ(ok ? int64_t(v) : -1, want) << text;
    }
}

TEST(PathHelpers, StripExtensionAndTail)
{
    EXPECT_EQ(StripExtension("sub/disc.dlf"), "sub/disc");
    // A dot in a folder name doesn't start an extension.
    EXPECT_EQ(StripExtension("v1.2/disc"), "v1.2/disc");
    EXPECT_EQ(StripExtension("./disc"), "./disc");
    EXPECT_EQ(StripExtension("a.b.c"), "a.b");
    EXPECT_EQ(PathTail("a/b/c.dpf"), "c.dpf");
    EXPECT_EQ(PathTail("a\\b"), "b");
    EXPECT_EQ(PathTail("plain"), "plain");
}

} // namespace

namespace {

class ExtractTreeTest : public kittest::TempDirTest {};

std::set<std::string> Below(const std::filesystem::path& root)
{
    std::set<std::string> out;
    // The iterator doesn't descend into folder links by default, so a link is listed by its own
    // name without its target's contents.
    for (auto& e : std::filesystem::recursive_directory_iterator(root))
        out.insert(e.path().lexically_relative(root).string());
    return out;
}

// A file made as an unpack makes it: started under a temporary name,
// closed, then put under its name; NameTaken from either step.
ExtractTree::Result MakeFile(ExtractTree& tree, const std::string& name)
{
    int fd = -1;
    if (tree.CreateFile(name, &fd) != ExtractTree::Result::Done) return ExtractTree::Result::NameTaken;
    close(fd);
    return tree.FinishFile();
}

TEST_F(ExtractTreeTest, NeverWritesThroughALink)
{
    // Links planted in the extraction folder after it was opened, as a
    // concurrent process could: no item lands outside, the names that meet
    // a link are reported as taken.
    namespace fs = std::filesystem;
    fs::create_directories(dir / "root");
    fs::create_directories(dir / "outside");
    ExtractTree tree((dir / "root").string());
    ASSERT_EQ(MakeFile(tree, "dvdroot/a/one.bin"), ExtractTree::Result::Done);
    ASSERT_EQ(MakeFile(tree, "system0"), ExtractTree::Result::Done);  // leaves the folders it had entered
    // The real folder moves aside and a link takes its path, so a tree that resolved "dvdroot" by
    // name again would land in "outside".
    fs::rename(dir / "root/dvdroot", dir / "root/moved");
    fs::create_directory_symlink("../outside", dir / "root/dvdroot");
    // The target doesn't exist yet; a create that followed this link would make it, and the
    // emptiness check on "outside" would show it.
    fs::create_symlink("../outside/made", dir / "root/system1");
    fs::create_directory_symlink("../../outside", dir / "root/moved/b");
    EXPECT_EQ(MakeFile(tree, "dvdroot/a/two.bin"), ExtractTree::Result::NameTaken);
    EXPECT_EQ(MakeFile(tree, "system1"), ExtractTree::Result::NameTaken);
    EXPECT_EQ(tree.MakeDirs("moved/b/c/"), ExtractTree::Result::NameTaken);
    EXPECT_EQ(MakeFile(tree, "moved/b/three.bin"), ExtractTree::Result::NameTaken);
    EXPECT_TRUE(Below(dir / "outside").empty());
    // A name the host cannot create is taken as well; the next one works.
    EXPECT_EQ(MakeFile(tree, "moved/" + std::string(300, 'n')), ExtractTree::Result::NameTaken);
    EXPECT_EQ(tree.MakeDirs(std::string(300, 'd') + "/"), ExtractTree::Result::NameTaken);
    ASSERT_EQ(MakeFile(tree, "moved/a/four.bin"), ExtractTree::Result::Done);
    // The exact set also proves that the refused items left no temporary files behind and that the
    // planted links are still in place.
    EXPECT_EQ(Below(dir / "root"), (std::set<std::string>{"dvdroot", "system0", "system1", "moved", "moved/a",
                                                            "moved/a/one.bin", "moved/a/four.bin", "moved/b"}));
}

} // namespace
