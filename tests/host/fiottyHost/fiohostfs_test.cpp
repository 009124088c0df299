// The file-I/O server's host files on their own: names, containment, open
// flags, file operations, records, searches, listings, injected faults.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "FioHostFs.h"
#include "fio_test_bytes.h"
#include "kit/cmdline.h"
#include "kit_test_support.h"

namespace fs = std::filesystem;
using namespace fio;

namespace {

// The bytes of a name as a request packet carries them, closed by a NUL, because DecodeTargetName
// answers 255 where none follows. Name("") is therefore one zero byte, not an empty vector;
// FioNames.DecodeTable shows that the two decode differently.
std::vector<uint8_t> Name(const std::string& s)
{
    std::vector<uint8_t> v(s.begin(), s.end());
    v.push_back(0);
    return v;
}

// Counts the entries of /proc/self/fd. The iterator holds a descriptor of its own while it runs
// and may count it, so the absolute number means little; a test compares two counts, taken before
// and after the work.
size_t OpenFdCount()
{
    size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Root R with a sibling Rx whose name begins with R's.
class HostFsTest : public kittest::TempDirTest {
protected:
    // Builds the tree that the tables below rely on: "root a" is 6 bytes and "sub a" differs from
    // it, so a test can tell which a.bin was opened. An ASSERT that fails here keeps the test body
    // from running, so the body can take `host` as set.
    void SetUp() override
    {
        TempDirTest::SetUp();
        root = dir / "R";
        fs::create_directories(root / "sub");
        fs::create_directories(root / "dir");
        fs::create_directories(dir / "Rx");
        kittest::writeText(root / "a.bin", "root a");
        kittest::writeText(root / "sub" / "a.bin", "sub a");
        kittest::writeText(dir / "Rx" / "f", "outside file");
        // The link leaves R for the sibling folder. A containment check that compared path strings
        // by prefix would let it through, since ".../Rx/f" begins with ".../R".
        fs::create_symlink(dir / "Rx" / "f", root / "evil");
        fs::create_symlink("/etc/passwd", root / "passwd");
        // Two links to the same folder inside R. The absolute one is refused with 255 although its
        // target is inside; the relative one is followed by the default lookup and refused by the
        // component walk.
        fs::create_symlink(root / "sub", root / "abs");
        fs::create_symlink("sub", root / "link");
        ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0644), 0);
        // Device 1,3 is Linux's null device. Making a device node needs the privilege for it;
        // without it the fixture stops here.
        ASSERT_EQ(mknod((root / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        host = std::make_unique<FioHostFs>(root.string());
        ASSERT_TRUE(host->ok());
    }

    // Opens, reads the whole file through the layer, closes.
    std::string OpenAndRead(const std::string& name, uint32_t flags, int32_t& error)
    {
        // On a failed open the result is the empty string, which is why the refused rows of the
        // tables have "" as content. One Read into 4096 bytes is enough for the small files used
        // here. The Close matters for the next row: a file still open would be answered with 2.
        auto o = host->Open(Name(name), flags);
        error = o.error;
        if (o.error != kFioOk) return {};
        std::vector<uint8_t> buf(4096);
        uint32_t got = 0;
        EXPECT_EQ(host->Read(o.descriptor, buf, got), kFioOk);
        EXPECT_EQ(host->Close(o.descriptor), kFioOk);
        return std::string(buf.begin(), buf.begin() + got);
    }

    fs::path root;
    std::unique_ptr<FioHostFs> host;
};

} // namespace

// Name decoding as pure text, with no file system behind it. Error 255 stands for a name that
// would leave the root or is too long, 2 for one with a character or wildcard that is not allowed
// in its place.
TEST(FioNames, DecodeTable)
{
    struct Row {
        std::string name;
        NameUse use;
        int32_t error;
        std::vector<std::string> components;
    };
    const std::string longName(300, 'x');
    // Some pairs differ by little. One leading backslash means the root, but a leading slash or
    // two backslashes give 255. One letter before a colon counts as a drive ("z:x", 255), two do
    // not ("ab:c", 2). "sub\..\a.bin" drops "sub" and yields one component, while a second ".."
    // climbs above the root. Wildcards are taken in the last component of a Pattern, so "*\a"
    // fails and "sub\*.b?n" passes.
    const Row rows[] = {
        {"", NameUse::Pattern, 0, {"*"}},
        {"\\", NameUse::Pattern, 0, {"*"}},
        {"a.bin", NameUse::File, 0, {"a.bin"}},
        {"\\a.bin", NameUse::File, 0, {"a.bin"}},
        {"sub\\..\\a.bin", NameUse::File, 0, {"a.bin"}},
        {"sub/./a.bin", NameUse::File, 0, {"sub", "a.bin"}},
        {"sub\\\\a.bin", NameUse::File, 0, {"sub", "a.bin"}},
        {"..\\x", NameUse::File, 255, {}},
        {"\\..\\x", NameUse::File, 255, {}},
        {"sub\\..\\..\\x", NameUse::File, 255, {}},
        {"C:\\x", NameUse::File, 255, {}},
        {"z:x", NameUse::File, 255, {}},
        {"/etc/passwd", NameUse::File, 255, {}},
        {"\\\\srv\\x", NameUse::File, 255, {}},
        {longName, NameUse::File, 255, {}},
        {"a<b", NameUse::File, 2, {}},
        {"a|b", NameUse::File, 2, {}},
        {"ab:c", NameUse::File, 2, {}},
        {"a\x01", NameUse::File, 2, {}},
        {"a\"b", NameUse::File, 2, {}},
        {"a*", NameUse::File, 2, {}},
        {"*\\a", NameUse::Pattern, 2, {}},
        {"sub\\*.b?n", NameUse::Pattern, 0, {"sub", "*.b?n"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto d = DecodeTargetName(Name(r.name), r.use);
        EXPECT_EQ(d.error, r.error);
        // Components are compared for accepted names; what a refused name leaves in them is not
        // part of this check.
        if (r.error == 0) {
            EXPECT_EQ(d.components, r.components);
        }
    }
    // 259 bytes root-relative is the longest name taken.
    std::string longest = std::string(129, 'a') + "\\" + std::string(129, 'b');
    // 129 + 1 + 129 = 259 bytes, the NUL not counted. The "c" added on the next line makes 260 and
    // turns the answer into 255.
    EXPECT_EQ(DecodeTargetName(Name(longest), NameUse::File).error, 0);
    EXPECT_EQ(DecodeTargetName(Name(longest + "c"), NameUse::File).error, 255);
    // No NUL inside the packet.
    std::vector<uint8_t> unterminated{'a', '.', 'b'};
    EXPECT_EQ(DecodeTargetName(unterminated, NameUse::File).error, 255);
    // No bytes at all is an error even for a Pattern, unlike the first row of the table, where a
    // lone NUL means "*".
    EXPECT_EQ(DecodeTargetName({}, NameUse::Pattern).error, 255);
}

// Matching ignores case, and "*.*" also takes a name without a dot. "*a*b" against "xaxbyb" needs
// the second star to go past the first b and end on the last one; a matcher that settled for the
// first b would fail with "yb" left over. "?" needs one character, while "**" is content with
// none.
TEST(FioNames, WildcardTable)
{
    struct Row {
        const char* pattern;
        const char* name;
        bool match;
    };
    const Row rows[] = {
        {"*", "abc", true},      {"*", ".", true},          {"*.*", "noext", true},
        {"*.bin", "A.BIN", true}, {"*.bin", "a.bin.x", false}, {"a?c", "abc", true},
        {"a?c", "ac", false},    {"*a*b", "xaxbyb", true},  {"*a*b", "xaxby", false},
        {"A.BIN", "a.bin", true}, {"a.bin", "a.bi", false},  {"**", "", true},
        {"?", "", false},
    };
    for (const auto& r : rows) EXPECT_EQ(MatchesPattern(r.pattern, r.name), r.match) << r.pattern << " " << r.name;
}

TEST(FioRecords, PackedTimeOfAKnownDate)
{
    PackedTime t;
    // 2001-02-03 04:05:06 UTC.
    ASSERT_TRUE(PackTime(981173106, t));
    // Eight bytes: 07d1 is the year 2001 in big-endian, then month, day, hour, minute and second
    // in one byte each, and a zero byte.
    EXPECT_EQ(kit::hex(EncodeTime(t)), "07d1020304050600");
    EXPECT_FALSE(PackTime(-11644473601LL, t));  // 1600-12-31 23:59:59
    // `t` still held the 2001 date before the refused call, so the zeros show that PackTime clears
    // its output on failure.
    EXPECT_EQ(kit::hex(EncodeTime(t)), "0000000000000000");
    EXPECT_TRUE(PackTime(-11644473600LL, t));   // 1601-01-01
    EXPECT_EQ(t.year, 1601);
    EXPECT_FALSE(PackTime(913000000000LL, t));  // past 30827
}

// Opens names that stay in R and names that try to leave it, then checks three things: the answer
// for each row, that the file outside is unchanged, and that no refused special file was really
// opened on the way.
TEST_F(HostFsTest, ContainmentTable)
{
    struct Row {
        std::string name;
        uint32_t flags;
        int32_t error;
        std::string content;  // what the file read through the layer holds
    };
    // Taken before the rows run. One of them asks for create-always through the link "evil", which
    // would empty the outside file if the link were followed.
    const std::string outside = kittest::readText(dir / "Rx" / "f");
    // Every real open of an entry of R is reported here (a probe with O_PATH
    // is not): the FIFO and the device node must never be opened.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch has to stand before the first row. It covers the entries of R itself, not those of
    // its subfolders, so the a.bin events counted below come from the one in the root.
    ASSERT_GE(inotify_add_watch(watch, root.c_str(), IN_OPEN), 0);
    // 255 marks a name or link that leads out of the root, an absolute link or a name that is too
    // long. 2 marks what is inside but cannot be opened as a file: a missing folder, a FIFO, a
    // device, a directory. The rows that ask for writing all expect a refusal, because OpenAndRead
    // would try to read from whatever opened.
    const Row rows[] = {
        {"a.bin", 0x1, 0, "root a"},
        {"\\a.bin", 0x1, 0, "root a"},
        {"sub\\..\\a.bin", 0x1, 0, "root a"},
        {"sub/a.bin", 0x1, 0, "sub a"},
        {"A.BIN", 0x1, 0, "root a"},
        {"link\\a.bin", 0x1, 0, "sub a"},
        {"..\\x", 0x1, 255, ""},
        {"\\..\\x", 0x1, 255, ""},
        {"..\\Rx\\f", 0x1, 255, ""},
        {"C:\\x", 0x1, 255, ""},
        {"/etc/passwd", 0x1, 255, ""},
        {"\\\\srv\\x", 0x1, 255, ""},
        {"evil", 0x2 | 0x200, 255, ""},
        {"evil", 0x1, 255, ""},
        {"passwd", 0x1, 255, ""},
        {"abs\\a.bin", 0x1, 255, ""},
        {"abs", 0x1, 255, ""},
        {"nodir\\x", 0x200, 2, ""},
        {"fifo", 0x1, 2, ""},
        {"fifo", 0x2 | 0x200, 2, ""},
        {"null", 0x3, 2, ""},
        {"dir", 0x1, 2, ""},
        {"sub", 0x2 | 0x200, 2, ""},
        {std::string(300, 'n'), 0x1, 255, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        int32_t error = -99;
        std::string content = OpenAndRead(r.name, r.flags, error);
        EXPECT_EQ(error, r.error);
        EXPECT_EQ(content, r.content);
    }
    EXPECT_EQ(kittest::readText(dir / "Rx" / "f"), outside);
    EXPECT_TRUE(fs::is_fifo(root / "fifo"));
    // A refused open must not leave an entry in the table of open objects, and the successful ones
    // were closed by OpenAndRead.
    EXPECT_EQ(host->OpenCount(), 0u);
    std::vector<std::string> opened;
    // One read can return several events packed one after another, so the buffer is aligned for
    // the struct that is laid over it.
    alignas(inotify_event) char events[16384];
    // The descriptor is non-blocking: once the queue is empty, read returns -1 and the loop ends
    // instead of waiting.
    for (ssize_t got; (got = read(watch, events, sizeof events)) > 0;) {
        for (ssize_t at = 0; at < got;) {
            const auto* e = reinterpret_cast<const inotify_event*>(events + at);
            // An event about the watched folder itself has no name and a length of 0.
            if (e->len > 0) opened.emplace_back(e->name);
            // Events vary in size. `len` counts the name with its padding of NULs, so header plus
            // `len` leads to the next event.
            at += ssize_t(sizeof(inotify_event) + e->len);
        }
    }
    close(watch);
    for (const char* never : {"fifo", "null", "dir"})
        EXPECT_EQ(std::count(opened.begin(), opened.end(), never), 0) << never << " was opened";
    EXPECT_GT(std::count(opened.begin(), opened.end(), "a.bin"), 0);  // the watch works

    // CON is an ordinary name here: a plain file inside R.
    auto con = host->Open(Name("CON"), 0x2 | 0x200);
    ASSERT_EQ(con.error, 0);
    EXPECT_TRUE(fs::is_regular_file(root / "CON"));

    // The root itself and a search through a link that leaves it.
    DirEntry e;
    // Both patterns decode to "*", whose first match in the root is the entry ".".
    for (const char* pattern : {"", "\\"}) {
        ASSERT_EQ(host->FindFirst(Name(pattern), e), 0);
        EXPECT_STREQ(reinterpret_cast<const char*>(e.name.data()), ".");
    }
    EXPECT_EQ(host->FindFirst(Name("abs\\*"), e), 255);
    EXPECT_EQ(host->FindFirst(Name("..\\Rx\\*"), e), 255);
    EXPECT_EQ(host->FindFirst(Name("link\\*.bin"), e), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(e.name.data()), "a.bin");
}

// The same host with its other way of resolving paths, which follows no symlink at all.
// "link\a.bin", which opens in ContainmentTable, gives 255 here; the other rows keep the answers
// they have there.
TEST_F(HostFsTest, ComponentWalkRefusesEverySymlink)
{
    host->UseComponentWalk(true);
    const std::pair<const char*, int32_t> rows[] = {
        {"a.bin", 0}, {"sub\\a.bin", 0}, {"link\\a.bin", 255}, {"evil", 255}, {"abs\\a.bin", 255},
        {"..\\Rx\\f", 255}, {"fifo", 2}, {"dir", 2},
    };
    for (auto [name, error] : rows) {
        int32_t got = -99;
        OpenAndRead(name, 0x1, got);
        EXPECT_EQ(got, error) << name;
    }
}

// What the flags do, read off the results: 0x200 creates, 0x800 added to it refuses an existing
// file with 17, and 0x400 empties an existing file but needs write access (0x2). A refused open
// must leave the file's size as it was.
TEST_F(HostFsTest, OpenFlagTable)
{
    struct Row {
        const char* name;
        uint32_t flags;
        int32_t error;
        int64_t sizeAfter;  // -1: the file does not exist afterwards
    };
    // The rows share one tree, so their order counts. The last one cuts a.bin from 6 bytes to 0
    // and must stay behind the rows that expect 6.
    const Row rows[] = {
        {"a.bin", 0, 2, 6},
        {"a.bin", 0x1, 0, 6},
        {"missing", 0x1, 2, -1},
        {"a.bin", 0x3 | 0x200 | 0x800, 17, 6},
        {"missing", 0x2 | 0x400, 2, -1},
        {"a.bin", 0x1 | 0x400, 2, 6},
        {"new1", 0x3 | 0x200 | 0x800, 0, 0},
        {"a.bin", 0x2 | 0x400, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.flags));
        auto o = host->Open(Name(r.name), r.flags);
        EXPECT_EQ(o.error, r.error);
        EXPECT_EQ(o.descriptor == kNoDescriptor, r.error != 0);
        if (o.error == 0) {
            EXPECT_NE(o.descriptor, 0u);
            // Closed within the row, since a later row opens a.bin again and a file can be held
            // once.
            host->Close(o.descriptor);
        }
        std::error_code ec;
        auto size = fs::file_size(root / r.name, ec);
        EXPECT_EQ(ec ? -1 : int64_t(size), r.sizeAfter);
    }
    // Create-always truncates an existing file and matches its case.
    kittest::writeText(root / "Case.txt", "twelve bytes");
    auto o = host->Open(Name("CASE.TXT"), 0x2 | 0x200);
    ASSERT_EQ(o.error, 0);
    EXPECT_EQ(fs::file_size(root / "Case.txt"), 0u);
    // On a case-sensitive file system a plain create would have made a second file beside
    // Case.txt.
    EXPECT_FALSE(fs::exists(root / "CASE.TXT"));
    // Held once: a second open of the same file answers 2.
    EXPECT_EQ(host->Open(Name("case.txt"), 0x1).error, 2);
    EXPECT_EQ(host->Close(o.descriptor), 0);
    EXPECT_EQ(host->Close(o.descriptor), 9);
    EXPECT_EQ(host->Open(Name("case.txt"), 0x1).error, 0);
}

// Files and listings draw on one limit, but answer differently when it is reached: 2 for a file,
// 255 for a listing. Closing one object frees its place, not its number.
TEST_F(HostFsTest, DescriptorsAreFreshIdsUpToALimit)
{
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < kMaxOpenObjects; ++i) {
        auto o = host->Open(Name("f" + std::to_string(i)), 0x3 | 0x200);
        ASSERT_EQ(o.error, 0) << i;
        ids.push_back(o.descriptor);
    }
    EXPECT_EQ(host->Open(Name("one-more"), 0x3 | 0x200).error, 2);
    EXPECT_EQ(host->OpenListing(Name("*")).error, 255);
    host->Close(ids[0]);
    auto again = host->Open(Name("f0"), 0x1);
    ASSERT_EQ(again.error, 0);
    // ids[0] is included: the reopened f0 must not get back the number just closed, or a late
    // request with the old number would reach the new file.
    for (uint32_t id : ids) EXPECT_NE(id, again.descriptor);
    // A descriptor number that is not an id: nothing touched.
    uint32_t position = 1;
    EXPECT_EQ(host->Seek(100000, 0, 0, position), 9);
    EXPECT_EQ(position, 0u);
    host->CloseAll();
    EXPECT_EQ(host->OpenCount(), 0u);
}

// A restarted server makes a new FioHostFs: the numbers the one before it
// handed out (files and listings, closed with it) stay unknown to the new
// one and never name one of its files.
TEST_F(HostFsTest, ANewInstanceNeverHandsOutAnEarlierNumber)
{
    auto oldFile = host->Open(Name("old.txt"), 0x3 | 0x200);
    auto oldListing = host->OpenListing(Name("*"));
    ASSERT_EQ(oldFile.error, 0);
    ASSERT_EQ(oldListing.error, 0);
    // Destroying the host closes the file and the listing, as the end of a server would.
    host.reset();

    FioHostFs next(root.string());
    ASSERT_TRUE(next.ok());
    auto file = next.Open(Name("new.txt"), 0x3 | 0x200);
    auto listing = next.OpenListing(Name("*"));
    ASSERT_EQ(file.error, 0);
    ASSERT_EQ(listing.error, 0);
    for (uint32_t stale : {oldFile.descriptor, oldListing.descriptor}) {
        SCOPED_TRACE(stale);
        EXPECT_NE(stale, file.descriptor);
        EXPECT_NE(stale, listing.descriptor);
        const std::vector<uint8_t> bytes(26, 'w');
        std::vector<uint8_t> into(64);
        // Starts at 7 so that the zero expected after the refused Write is seen to be written by
        // the call.
        uint32_t count = 7;
        EXPECT_EQ(next.Write(stale, bytes, count), kFioBadDescriptor);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(next.Read(stale, into, count), kFioBadDescriptor);
        EXPECT_EQ(next.Seek(stale, 4, 0, count), kFioBadDescriptor);
        EXPECT_EQ(next.Close(stale), kFioBadDescriptor);
        EXPECT_EQ(next.CountListing(stale, count), kFioBadDescriptor);
    }
    // Had a stale number reached the new file, its size would be 26. The two checks after this one
    // show that Close on a stale number did not close a new object.
    EXPECT_EQ(fs::file_size(root / "new.txt"), 0u);
    EXPECT_TRUE(next.IsOpen(file.descriptor));
    EXPECT_TRUE(next.IsOpen(listing.descriptor));
}

TEST_F(HostFsTest, ReadWriteSeekFlushStat)
{
    auto w = host->Open(Name("data.bin"), 0x3 | 0x200);
    ASSERT_EQ(w.error, 0);
    std::vector<uint8_t> data(10000);
    // 7 is odd, so the bytes run through 256 values before they repeat, and data read back from a
    // slightly wrong offset would differ.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    uint32_t n = 0;
    ASSERT_EQ(host->Write(w.descriptor, data, n), 0);
    EXPECT_EQ(n, data.size());
    EXPECT_EQ(host->Flush(w.descriptor), 0);
    uint32_t pos = 0;
    struct Seek {
        int32_t offset;
        uint32_t whence;
        int32_t error;
        uint32_t position;
    };
    // Each row starts where the one before it stopped: 100, then 100 + 50 = 150, then 10000 - 10 =
    // 9990. Whence 7 is none of 0, 1 and 2 and counts from the start, giving 7. Then 7 - 8 = -1 is
    // refused, and the last row finds the position still at 7.
    const Seek seeks[] = {
        {100, 0, 0, 100}, {50, 1, 0, 150}, {-10, 2, 0, 9990}, {7, 7, 0, 7},
        {-8, 1, 9, 0},  // below 0: 9, position 0
        {0, 1, 0, 7},   // ... and not moved
    };
    for (const auto& s : seeks) {
        EXPECT_EQ(host->Seek(w.descriptor, s.offset, s.whence, pos), s.error) << s.offset << "/" << s.whence;
        EXPECT_EQ(pos, s.position) << s.offset << "/" << s.whence;
    }
    std::vector<uint8_t> back(20000, 0xEE);
    uint32_t got = 0;
    ASSERT_EQ(host->Read(w.descriptor, back, got), 0);
    // 20000 bytes were asked for from position 7. Reaching the end of the file is no error; the
    // count says 9993.
    EXPECT_EQ(got, data.size() - 7);
    EXPECT_TRUE(std::equal(data.begin() + 7, data.end(), back.begin()));
    EXPECT_EQ(kittest::readFile(root / "data.bin"), data);
    host->Close(w.descriptor);

    // Above 0xFFFFFFFE: 9 and no move (a sparse file of 4 GiB).
    ASSERT_EQ(truncate((root / "data.bin").c_str(), 0xFFFFFFF0LL), 0);
    auto r = host->Open(Name("data.bin"), 0x1);
    ASSERT_EQ(r.error, 0);
    // 0xFFFFFFF0 + 0x0E = 0xFFFFFFFE, the highest position allowed. One more is refused below, and
    // the seek by 0 after it shows that the position was kept.
    EXPECT_EQ(host->Seek(r.descriptor, 0x0E, 2, pos), 0);
    EXPECT_EQ(pos, 0xFFFFFFFEu);
    EXPECT_EQ(host->Seek(r.descriptor, 1, 1, pos), 9);
    EXPECT_EQ(host->Seek(r.descriptor, 0, 1, pos), 0);
    EXPECT_EQ(pos, 0xFFFFFFFEu);
    // Read-only: no flush, no write.
    EXPECT_EQ(host->Flush(r.descriptor), 9);
    EXPECT_EQ(host->Write(r.descriptor, data, n), 13);

    // STAT: attributes, size, times against Python's os.stat in UTC.
    StatRecord st;
    ASSERT_EQ(host->Stat(r.descriptor, st), 0);
    EXPECT_EQ(st.size, 0xFFFFFFF0u);
    EXPECT_EQ(st.attributes, kAttrNormal);
    host->Close(r.descriptor);

    kittest::writeText(root / ".hidden", "x");
    struct timespec times[2] = {{981173106, 0}, {981173106, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (root / ".hidden").c_str(), times, 0), 0);
    ASSERT_EQ(chmod((root / ".hidden").c_str(), 0444), 0);
    auto h = host->Open(Name(".hidden"), 0x1);
    ASSERT_EQ(h.error, 0);
    ASSERT_EQ(host->Stat(h.descriptor, st), 0);
    auto bytes = EncodeStat(st);
    // Bytes 12 to 27 of the record hold the access time and then the modification time, both set
    // to the same second above.
    EXPECT_EQ(kit::hex(std::span(bytes).subspan(12, 16)), "07d102030405060007d1020304050600");
    // Hidden comes from the leading dot, read-only from mode 0444. With either of them set,
    // kAttrNormal is not.
    EXPECT_EQ(st.attributes, kAttrHidden | kAttrReadOnly);
    auto py = kittest::run({"/usr/bin/python3", "-c",
                            "import os,sys,time,struct\n"
                            "s=os.stat(sys.argv[1])\n"
                            "t=lambda v: struct.pack('>HBBBBBx',*time.gmtime(v)[:6]).hex()\n"
                            "print(t(s.st_atime)+t(s.st_mtime)+struct.pack('>II',s.st_size>>32,s.st_size&0xFFFFFFFF).hex())",
                            (root / ".hidden").string()});
    ASSERT_EQ(py.status, 0) << py.err;
    // Compared from byte 12 on, which leaves out the attributes and the creation time, as the
    // script does not print them. The "\n" is the one print adds.
    EXPECT_EQ(kit::hex(std::span(bytes).subspan(12)) + "\n", py.out);
    // A descriptor never handed out: 9 and a zero record.
    EXPECT_EQ(host->Stat(12345, st), 9);
    EXPECT_EQ(kit::hex(EncodeStat(st)), std::string(72, '0'));
}

TEST_F(HostFsTest, InjectedShortWriteAndReadError)
{
    // The read function comes first, the write function second. Reads fail at once. The first
    // write takes half of its bytes and later ones find the disk full: of 1000 bytes 500 are
    // stored, and Write must report those 500 together with error 13.
    HostIo faulty{
        [](int, void*, size_t) -> ssize_t { errno = EIO; return -1; },
        [](int fd, const void* p, size_t n) -> ssize_t {
            static bool second = false;
            if (second) { errno = ENOSPC; return -1; }
            second = true;
            return ::write(fd, p, n / 2);
        },
    };
    FioHostFs broken(root.string(), faulty);
    auto o = broken.Open(Name("out.bin"), 0x3 | 0x200);
    ASSERT_EQ(o.error, 0);
    std::vector<uint8_t> data(1000, 0x5A);
    uint32_t n = 0;
    EXPECT_EQ(broken.Write(o.descriptor, data, n), 13);
    EXPECT_EQ(n, 500u);
    std::vector<uint8_t> back(10);
    EXPECT_EQ(broken.Read(o.descriptor, back, n), 13);
    // `n` still held 500 from the write, so a failed Read has to reset it.
    EXPECT_EQ(n, 0u);
}

// Order ignores case: by plain byte values B.txt would come before a.txt. The end of a search is
// 145 and stays so when asked again. A FindFirst without a match gives 144 and leaves no search
// behind, so the FindNext after it returns no value at all.
TEST_F(HostFsTest, SearchOrderAndEnd)
{
    kittest::writeText(root / "B.txt", "");
    kittest::writeText(root / "c.TXT", "");
    kittest::writeText(root / "a.txt", "");
    std::vector<std::string> seen;
    DirEntry e;
    int32_t r = host->FindFirst(Name("*.txt"), e);
    while (r == 0) {
        seen.emplace_back(reinterpret_cast<const char*>(e.name.data()));
        auto next = host->FindNext(e);
        ASSERT_TRUE(next.has_value());
        r = *next;
    }
    EXPECT_EQ(r, 145);
    EXPECT_EQ(host->FindNext(e), std::optional<int32_t>(145));
    EXPECT_EQ(seen, (std::vector<std::string>{"a.txt", "B.txt", "c.TXT"}));
    EXPECT_EQ(host->FindFirst(Name("*.none"), e), 144);
    EXPECT_EQ(host->FindNext(e), std::nullopt);
    EXPECT_EQ(host->FindFirst(Name("nodir\\*"), e), 144);
}

TEST_F(HostFsTest, ListingEqualsPythonsAndLeavesNothingBehind)
{
    kittest::writeText(root / "Zed.dat", "zz");
    kittest::writeText(root / ".dot", "");
    // Counted before the listing is opened, so that a descriptor left behind by any listing step
    // shows up in the later comparisons.
    size_t fdsBefore = OpenFdCount();
    auto l = host->OpenListing(Name("\\"));
    ASSERT_EQ(l.error, 0);
    uint32_t count = 0;
    ASSERT_EQ(host->CountListing(l.descriptor, count), 0);
    // The 100 spare bytes leave room for more than the entries, so the count below proves that
    // Read stops after the last one.
    std::vector<uint8_t> all(size_t(count) * kDirEntrySize + 100);
    uint32_t got = 0;
    uint32_t available = 0;
    // Probing for 0 entries is an error. Asking for more than remain gives 145 but still reports
    // how many there are. Probing takes nothing away: the Read that follows gets the full listing,
    // and after it 0 are available.
    EXPECT_EQ(host->ProbeListing(l.descriptor, 0, available), 255);
    EXPECT_EQ(host->ProbeListing(l.descriptor, count, available), 0);
    EXPECT_EQ(available, count);
    EXPECT_EQ(host->ProbeListing(l.descriptor, count + 5, available), 145);
    EXPECT_EQ(available, count);
    ASSERT_EQ(host->Read(l.descriptor, all, got), 0);
    EXPECT_EQ(got, count * kDirEntrySize);
    all.resize(got);
    EXPECT_EQ(host->ProbeListing(l.descriptor, 1, available), 145);
    EXPECT_EQ(available, 0u);

    // Python's listing, from the rules: "." and ".." first (".." of the root
    // is the root), then case-insensitive order; lstat data; UTC times.
    auto py = kittest::run(
        {"/usr/bin/python3", "-c",
         "import os,sys,stat,time\n"
         "sys.path.insert(0, sys.argv[2])\n"
         "import mccformats as m\n"
         "root=sys.argv[1]\n"
         "names=sorted(os.listdir(root), key=lambda n:(n.upper(), n))\n"
         "out=b''\n"
         "for n in ['.','..']+names:\n"
         "  s=os.lstat(root if n=='..' else os.path.join(root,n))\n"
         "  a=0\n"
         "  if stat.S_ISDIR(s.st_mode): a|=1\n"
         "  if n.startswith('.') and n not in ('.','..'): a|=2\n"
         "  if not s.st_mode & stat.S_IWUSR: a|=8\n"
         "  if stat.S_ISREG(s.st_mode) and a==0: a=4\n"
         "  t=lambda v: m.packed_time(*time.gmtime(v)[:6])\n"
         "  out+=m.dir_entry(m.stat_record(a,t(s.st_mtime),t(s.st_atime),t(s.st_mtime),s.st_size),n.encode())\n"
         "print(out.hex())",
         root.string(), std::string(KIT_SOURCE_DIR) + "/simulator/python"});
    ASSERT_EQ(py.status, 0) << py.err;
    // Creation times come from the birth time where the file system keeps
    // one: compare them apart.
    std::string ours = kit::hex(all);
    // The extra character is print's newline. Equal lengths also keep the substr calls below
    // within both strings.
    ASSERT_EQ(ours.size() + 1, py.out.size());
    for (size_t e = 0; e < count; ++e) {
        // Two hex digits per byte. The first 8 digits are the attributes; the 16 after them, the
        // creation time, are skipped, and the comparison goes on at digit 24, byte 12 of the
        // entry.
        size_t at = e * kDirEntrySize * 2;
        EXPECT_EQ(ours.substr(at, 8), py.out.substr(at, 8)) << e;
        EXPECT_EQ(ours.substr(at + 24, (kDirEntrySize - 12) * 2), py.out.substr(at + 24, (kDirEntrySize - 12) * 2)) << e;
    }
    EXPECT_EQ(host->CloseListing(l.descriptor), 0);
    EXPECT_EQ(host->CloseListing(l.descriptor), 9);
    EXPECT_EQ(OpenFdCount(), fdsBefore);
    // Nothing was made in the root or left in the temporary folder's view of us.
    EXPECT_FALSE(fs::exists(root / "fio"));
    EXPECT_EQ(host->OpenListing(Name("*.none")).error, 144);
    EXPECT_EQ(host->OpenListing(Name("..\\*")).error, 255);
    auto sub = host->OpenListing(Name("sub\\"));
    ASSERT_EQ(sub.error, 0);
    ASSERT_EQ(host->CountListing(sub.descriptor, count), 0);
    EXPECT_EQ(count, 3u);  // ".", "..", "a.bin"
    // `sub` was not closed on its own; CloseAll has to release listings as well as files for the
    // count to come out even.
    host->CloseAll();
    EXPECT_EQ(OpenFdCount(), fdsBefore);
}
