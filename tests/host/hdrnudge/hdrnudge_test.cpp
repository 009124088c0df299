// hdrnudge as a program: the record's bytes after each change, read back
// directly and through hdrglance; runs at once on one record; a record of
// another user's replaced by root, and one switched by that user while
// root changes it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "file_state.h"
#include "held_run.h"
#include "kit_test_support.h"
#include "other_user.h"

namespace fs = std::filesystem;
using kittest::run;

namespace {

class Hdrnudge : public kittest::TempDirTest {
protected:
    kittest::RunResult Nudge(const std::vector<std::string>& args, const char* env = nullptr)
    {
        std::vector<std::string> argv = {kittest::binPath("hdrnudge").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        if (env) argv.insert(argv.begin(), {"env", env});
        return run(argv, dir);
    }
    std::vector<uint8_t> Record(const char* name = "q:/bi2.bin") { return kittest::readFile(dir / name); }
};

TEST_F(Hdrnudge, CreatesAZeroRecordWithTheWord)
{
    fs::create_directory(dir / "q:");
    auto r = Nudge({"-d", "q", "16", "0x12345678"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    std::vector<uint8_t> want(8192, 0);
    want[16] = 0x12; want[17] = 0x34; want[18] = 0x56; want[19] = 0x78;
    EXPECT_EQ(Record(), want);

    // A second change keeps the first.
    // A negative value must follow "--", or getopt takes it for an option.
    EXPECT_EQ(Nudge({"-d", "q", "0", "-1"}).status, 1);
    ASSERT_EQ(Nudge({"-d", "q", "--", "0", "-1"}).status, 0);
    want[0] = want[1] = want[2] = want[3] = 0xFF;
    EXPECT_EQ(Record(), want);
    ASSERT_EQ(Nudge({"-d", "q", "0x1ffc", "0xA0B0C0D0"}).status, 0);
    want[8188] = 0xA0; want[8189] = 0xB0; want[8190] = 0xC0; want[8191] = 0xD0;
    EXPECT_EQ(Record(), want);
    ASSERT_EQ(Nudge({"-d", "q", "4097", "017"}).status, 0);
    want[4100] = 0x0F;
    EXPECT_EQ(Record(), want);

    // What was written reads back through hdrglance: first, middle and last word.
    const std::pair<const char*, const char*> back[] = {
        {"0", "-1(0xffffffff)"}, {"16", "305419896(0x12345678)"}, {"4097", "15(0x0000000f)"},
        {"8188", "-1599029040(0xa0b0c0d0)"}};
    for (auto [offset, text] : back) {
        auto g = run({kittest::binPath("hdrglance").string(), "-i", "q:/bi2.bin", offset}, dir);
        EXPECT_EQ(g.out, text) << offset;
    }
}

TEST_F(Hdrnudge, WrongSizeRecordIsReplaced)
{
    kittest::writeText(dir / "bi2.bin", "not a record");
    auto r = Nudge({"-o", "bi2.bin", "8", "0x01020304"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "hdrnudge: WARNING: Found bi2.bin but the size is not 8192: throw it away\n");
    std::vector<uint8_t> want(8192, 0);
    want[8] = 1; want[9] = 2; want[10] = 3; want[11] = 4;
    EXPECT_EQ(Record("bi2.bin"), want);
    kittest::writeFile(dir / "big.bin", std::vector<uint8_t>(9000, 0xEE));
    ASSERT_EQ(Nudge({"-o", "big.bin", "0", "1"}).status, 0);
    std::vector<uint8_t> big(8192, 0);
    big[3] = 1;
    EXPECT_EQ(Record("big.bin"), big);
}

TEST_F(Hdrnudge, RefusalsLeaveTheRecordAlone)
{
    std::vector<uint8_t> record(8192);
    for (size_t i = 0; i < record.size(); ++i) record[i] = uint8_t(i);
    kittest::writeFile(dir / "bi2.bin", record);
    const std::string usage = "\nUsage:  hdrnudge {-d driveletter | -o outfile} [-h] offset data\n";
    const struct { std::vector<std::string> args; int status; std::string errStart; } cases[] = {
        {{"-h"}, 0, usage},
        {{"-o", "bi2.bin", "0x2000", "1"}, 1,
         "hdrnudge: Specified offset 8192(0x2000) is out of range. Need to be less than 8192(0x2000)\n" + usage},
        {{"-o", "bi2.bin", "8189", "1"}, 1,
         "hdrnudge: Specified offset 8189(0x1ffd) is out of range. Need to be less than 8189(0x1ffd)\n" + usage},
        {{"-o", "bi2.bin", "8191", "1"}, 1, "hdrnudge: Specified offset 8191(0x1fff) is out of range."},
        {{"-o", "bi2.bin", "zz", "1"}, 1, "hdrnudge: ERROR: zz is not a number\n" + usage},
        {{"-o", "bi2.bin", "4", "0x100000000"}, 1, "hdrnudge: ERROR: 0x100000000 is not a number\n"},
        {{"-o", "bi2.bin", "4", "5x"}, 1, "hdrnudge: ERROR: 5x is not a number\n"},
        {{"-o", "bi2.bin", "4"}, 1, "hdrnudge: You need to specify offset and data\n" + usage},
        {{"4", "5"}, 1, "hdrnudge: ERROR:You need to specify -d option when you don't use -o option\n" + usage},
    };
    for (const auto& c : cases) {
        auto r = Nudge(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args.back();
        EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart) << r.err;
        EXPECT_EQ(Record("bi2.bin"), record) << c.args.back();
    }
    // getopt's own complaint, then ours with the '?' it returned.
    auto x = Nudge({"-x", "-o", "bi2.bin", "4", "5"});
    EXPECT_EQ(x.status, 1);
    EXPECT_NE(x.err.find("hdrnudge: invalid option -- 'x'\nhdrnudge: ERROR:-? No such option\n"), std::string::npos);
    EXPECT_EQ(Record("bi2.bin"), record);
    // POSIXLY_CORRECT: "-o" after the operands is an operand too.
    auto r = Nudge({"4", "5", "-o", "bi2.bin"}, "POSIXLY_CORRECT=1");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("hdrnudge: You need to specify offset and data\n", 0), 0u);
    // Both -d and -o: the file wins, with a warning; -v frames the run.
    r = Nudge({"-v", "-d", "q", "-o", "bi2.bin", "4", "0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.rfind("Marvesk BI2 tickler.", 0), 0u);
    EXPECT_NE(r.err.find("hdrnudge: WARNING:-d and -o are specified at the same time. Ignore -d\n"), std::string::npos);
    EXPECT_EQ(r.err.substr(r.err.size() - 6), "\nDone\n");
    record[4] = record[5] = record[6] = record[7] = 0;
    EXPECT_EQ(Record("bi2.bin"), record);
}

TEST_F(Hdrnudge, FailedWriteIsReported)
{
    if (!fs::exists("/dev/full")) GTEST_SKIP();
    fs::create_symlink("/dev/full", dir / "full.bin");
    auto r = Nudge({"-o", "full.bin", "0", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\nwrite: "), std::string::npos) << r.err;
}

// A FIFO would block the open until some program reads it: refused as
// hdrglance refuses it, and left a FIFO.
TEST_F(Hdrnudge, FifoIsRefused)
{
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    auto r = Nudge({"-o", "pipe", "0", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "open: Invalid argument\n");
    struct stat st {};
    ASSERT_EQ(lstat((dir / "pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    auto g = run({kittest::binPath("hdrglance").string(), "-i", "pipe", "0"}, dir);
    EXPECT_EQ(g.status, 1);
    EXPECT_EQ(g.err.substr(g.err.find('\n') + 1), "open: Invalid argument\n");
}

// Two runs at once on one record, in the order that loses a word when
// nothing makes them take turns: the first has read the record and holds
// before its rename while the second starts. The second must wait for the
// first (its first call of note is the lock) and then read what the first
// wrote, so the record ends with both words; with an existing record and
// with one the first run makes.
TEST_F(Hdrnudge, RunsAtOnceOnOneRecordTakeTurns)
{
    const std::string nudge = kittest::binPath("hdrnudge").string();
    for (bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "existing record" : "new record");
        std::vector<uint8_t> want(8192, 0);
        if (existing) {
            ASSERT_EQ(Nudge({"-o", "bi2.bin", "0", "0x01020304"}).status, 0);
            want[0] = 1; want[1] = 2; want[2] = 3; want[3] = 4;
        }
        kittest::HeldRun first({nudge, "-o", "bi2.bin", "16", "0x11223344"}, dir, "hold=rename/bi2.bin#1");
        ASSERT_EQ(first.nextCall(), "rename bi2.bin");
        kittest::HeldRun second({nudge, "-o", "bi2.bin", "32", "0x55667788"}, dir,
                                "report=flock;hold=rename/bi2.bin#1");
        // Without turns the second reads the record the first has not yet
        // replaced and comes to its own rename at once.
        const std::string waited = second.nextCall();
        EXPECT_EQ(waited, "flock");
        first.resume();
        EXPECT_EQ(first.wait(), 0) << first.output();
        if (waited == "flock") {
            std::string call = second.nextCall();
            while (call == "flock") call = second.nextCall();
            EXPECT_EQ(call, "rename bi2.bin");
        }
        second.resume();
        EXPECT_EQ(second.wait(), 0) << second.output();
        want[16] = 0x11; want[17] = 0x22; want[18] = 0x33; want[19] = 0x44;
        want[32] = 0x55; want[33] = 0x66; want[34] = 0x77; want[35] = 0x88;
        EXPECT_EQ(Record("bi2.bin"), want);
        std::filesystem::remove(dir / "bi2.bin");
    }
}

// Root changing a word of a user's record that the user made a program
// with the set-user-ID bit: the record stays the user's (owner, group,
// mode), so it never becomes a program that runs as root.
TEST_F(Hdrnudge, ARecordOfAnotherUserStaysTheirsWhenRootChangesIt)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the record to another user";
    for (mode_t mode : {mode_t(04755), mode_t(02775)}) {
        SCOPED_TRACE(mode);
        kittest::writeFile(dir / "bi2.bin", std::vector<uint8_t>(8192, 0x90));
        ASSERT_EQ(chown((dir / "bi2.bin").c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod((dir / "bi2.bin").c_str(), mode), 0);
        auto r = Nudge({"-o", "bi2.bin", "0x1ffc", "0"});
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat st {};
        ASSERT_EQ(stat((dir / "bi2.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(Record("bi2.bin")[8188], 0);
        EXPECT_EQ(Record("bi2.bin")[8187], 0x90);
    }
}

// Root changing a word of a record in a folder another user owns, while
// that user, holding root right after it opened the record to read it,
// renames another name over it: a link to a record of root's alone, a hard
// link to a set-user-ID program of root's, or (the record a link to root's)
// a file of the user's own. The bytes root read never go into another
// file: the run fails, every file keeps its bytes, inode, owner and mode,
// and nothing is left beside them.
TEST_F(Hdrnudge, ARecordSwitchedBetweenItsReadAndItsReplacementIsLeftAlone)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    using kittest::asOtherUser;
    const std::string users(8192, 'U'), roots(8192, 'R');
    const fs::path secret = dir / "secret", user = dir / "user";
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    struct Case {
        const char* what;
        std::function<int()> asUser;       // makes out and .switch in the user's folder
        bool hardLinkToProgram;            // root links .switch to its program first
    };
    const Case cases[] = {
        {"the user's record, switched for a link to root's record",
         [&] {
             kittest::writeText("out", users);
             return symlink("../secret/record", ".switch");
         },
         false},
        {"the user's record, switched for a hard link to root's set-user-ID program",
         [&] {
             kittest::writeText("out", users);
             return 0;
         },
         true},
        {"a link to root's record, switched for the user's own record",
         [&] {
             kittest::writeText(".switch", users);
             return symlink("../secret/record", "out");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(secret);
        ASSERT_EQ(chmod(secret.c_str(), 0700), 0);
        kittest::writeText(secret / "record", roots);
        ASSERT_EQ(chmod((secret / "record").c_str(), 0600), 0);
        kittest::writeText(secret / "program", roots);
        ASSERT_EQ(chmod((secret / "program").c_str(), 04755), 0);
        fs::create_directories(user);
        ASSERT_EQ(chown(user.c_str(), kittest::kOtherUser, kittest::kOtherGroup), 0);
        ASSERT_EQ(asOtherUser(user, c.asUser), 0);
        if (c.hardLinkToProgram) {
            ASSERT_EQ(link((secret / "program").c_str(), (user / ".switch").c_str()), 0);
        }

        // Held where the record was opened for reading: the lock's open is
        // the first of the name, the read's the second.
        kittest::HeldRun nudge({kittest::binPath("hdrnudge").string(), "-o", "user/out", "0", "0x41414141"}, dir,
                               "hold=openat/out#2");
        std::map<fs::path, kittest::FileState> before;
        bool switched = false;
        for (std::string call; !(call = nudge.nextCall()).empty(); nudge.resume()) {
            switched = true;
            EXPECT_EQ(asOtherUser(user, [] { return rename(".switch", "out"); }), 0);
            for (const fs::path& p : {secret / "record", secret / "program", user / "out"})
                before[p] = kittest::fileStateOf(p);
        }
        EXPECT_TRUE(switched);
        EXPECT_EQ(nudge.wait(), 1) << nudge.output();
        for (const auto& [p, state] : before) EXPECT_EQ(kittest::fileStateOf(p), state) << p;
        EXPECT_EQ(kittest::namesIn(secret), (std::vector<std::string>{"program", "record"}));
        EXPECT_EQ(kittest::namesIn(user), std::vector<std::string>{"out"});
        fs::remove_all(secret);
        fs::remove_all(user);
    }
}

} // namespace

