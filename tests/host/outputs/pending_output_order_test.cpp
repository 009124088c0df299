// kit::PendingOutputs held in a chosen order against another user and
// against its own signal handlers (pending_writer run under the call
// holds): the file a run writes is the one its lookup of the name found,
// whatever that user switches meanwhile and whether /proc leads to its
// descriptors or not; and a signal taken on another thread leaves no
// temporary file, frees no name a handler is still reading, and lets no
// output be written past the file size limit by SIGXFSZ's own action.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_state.h"
#include "held_run.h"
#include "kit_test_support.h"
#include "other_user.h"

namespace {

namespace fs = std::filesystem;
using kittest::asOtherUser;
using kittest::Hidden;
using kittest::namesIn;

// A folder `user` of another user's and a folder `secret` of root's alone
// holding `secret/record` (mode 0600), in a test folder others may enter.
class PendingOutputOrder : public kittest::TempDirTest {
protected:
    void SetUp() override
    {
        kittest::TempDirTest::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to run as another user";
        secret = dir / "secret";
        user = dir / "user";
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
        fs::create_directories(secret);
        ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
        fs::create_directories(user);
        ASSERT_EQ(::chown(user.c_str(), kittest::kOtherUser, kittest::kOtherGroup), 0);
        kittest::writeText(secret / "record", "root's own");
        ASSERT_EQ(::chmod((secret / "record").c_str(), 0600), 0);
    }

    // Empties both folders but for root's record as it was made.
    void startOver()
    {
        fs::remove_all(user);
        fs::create_directories(user);
        ASSERT_EQ(::chown(user.c_str(), kittest::kOtherUser, kittest::kOtherGroup), 0);
        for (const std::string& n : namesIn(secret))
            if (n != "record")
                fs::remove(secret / n);
    }

    fs::path secret, user;
};

// argv with /proc as asked: as it is, or hidden from the program.
std::vector<std::string> withProc(bool seen, const std::vector<std::string>& argv)
{
    return seen ? argv : kittest::withoutProc(Hidden::Descriptors, argv);
}

// Root writes `user/out`, a link of that user's to /dev/null (written
// directly, not renamed over), while the user, holding root right after its
// lookup of the name, renames another name over it: a hard link to root's
// record, or a FIFO a program of theirs reads. Root writes the device its
// lookup found, or fails (where /proc does not lead to its descriptors and
// the name must be opened again): never root's record, never the FIFO.
TEST_F(PendingOutputOrder, AnOutputWrittenDirectlyIsTheOneItsLookupFound)
{
    for (bool procSeen : {true, false}) {
        for (bool fifo : {false, true}) {
            SCOPED_TRACE(std::string(fifo ? "a FIFO" : "a hard link to root's record") +
                         (procSeen ? "" : ", /proc/self/fd hidden"));
            startOver();
            const std::vector<std::string> argv = withProc(procSeen, {PENDING_WRITER, "user/out", "root's new bytes"});
            if (argv.empty())
                GTEST_SKIP() << "cannot hide /proc/self/fd here";
            ASSERT_EQ(asOtherUser(user,
                                  [&] {
                                      return ::symlink("/dev/null", "out") == 0 && (!fifo || ::mkfifo(".switch", 0644) == 0)
                                                 ? 0
                                                 : 1;
                                  }),
                      0);
            if (!fifo) {
                ASSERT_EQ(::link((secret / "record").c_str(), (user / ".switch").c_str()), 0);
            }
            const kittest::FileState before = kittest::fileStateOf(secret / "record");
            int reader = -1;
            kittest::HeldRun run(argv, dir, "hold=openat/out#1");
            bool switched = false;
            for (std::string call; !(call = run.nextCall()).empty(); run.resume()) {
                switched = true;
                EXPECT_EQ(asOtherUser(user, [] { return ::rename(".switch", "out"); }), 0);
                if (fifo)
                    reader = ::open((user / "out").c_str(), O_RDONLY | O_NONBLOCK);
            }
            EXPECT_TRUE(switched);
            EXPECT_EQ(run.wait(), procSeen ? 0 : 1) << run.output();
            EXPECT_EQ(kittest::fileStateOf(secret / "record"), before);
            if (fifo) {
                char c;
                EXPECT_EQ(::read(reader, &c, 1), 0) << "the FIFO got root's bytes";
                ::close(reader);
            }
            EXPECT_EQ(namesIn(user), std::vector<std::string>{"out"});
        }
    }
}

// Where /proc/self/fd does not lead to the temporary file prepare() made,
// root hands out no name of it: a writer that opens the temporary file's
// own name would follow the link that user put there meanwhile (held right
// after root made the file) to root's record. The output is refused,
// naming the output and saying why; root's record keeps its bytes.
TEST_F(PendingOutputOrder, PrepareGivesNoNameAnotherUserCanSwitch)
{
    const std::vector<std::string> argv = kittest::withoutProc(Hidden::Descriptors, {PENDING_WRITER, "user/out", "x"});
    if (argv.empty())
        GTEST_SKIP() << "cannot hide /proc/self/fd here";
    for (bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "replacing the user's file" : "a new output");
        startOver();
        if (earlier) {
            ASSERT_EQ(asOtherUser(user, [] { return (kittest::writeText("out", "the user's own"), 0); }), 0);
        }
        const kittest::FileState before = kittest::fileStateOf(secret / "record");
        kittest::HeldRun run(argv, dir, "hold=openat", {"PENDING_WRITER_BY_NAME=1"});
        bool swapped = false;
        for (std::string call; !(call = run.nextCall()).empty(); run.resume()) {
            if (swapped || call.rfind("openat .out.", 0) != 0)
                continue;
            swapped = true;
            const std::string temporary = call.substr(std::strlen("openat "));
            EXPECT_EQ(asOtherUser(user,
                                  [&] {
                                      return ::unlink(temporary.c_str()) == 0 &&
                                                     ::symlink("../secret/record", temporary.c_str()) == 0
                                                 ? 0
                                                 : 1;
                                  }),
                      0);
        }
        EXPECT_TRUE(swapped);
        EXPECT_EQ(run.wait(), 1) << run.output();
        EXPECT_NE(run.output().find("pending_writer: user/out: "), std::string::npos) << run.output();
        EXPECT_NE(run.output().find(std::strerror(ENOTSUP)), std::string::npos) << run.output();
        EXPECT_EQ(kittest::fileStateOf(secret / "record"), before);
        EXPECT_EQ(namesIn(secret), std::vector<std::string>{"record"});
    }
}

// Root replaces a file of its own, `user/sub/out`, while that user,
// holding root right after it opened the folder `sub`, renames `sub` away
// and puts in its place a folder of their own whose `out` has an ACL that
// lets them read and write it. What root's new file keeps comes from the
// file it replaces, also where /proc/self/fd does not lead to it: the user
// can open no file of root's.
TEST_F(PendingOutputOrder, WhatAReplacementKeepsComesFromTheFileItReplaces)
{
    KIT_REQUIRE_PROGRAM("setfacl");
    for (bool procSeen : {true, false}) {
        SCOPED_TRACE(procSeen ? "/proc seen" : "/proc/self/fd hidden");
        startOver();
        const std::vector<std::string> argv = withProc(procSeen, {PENDING_WRITER, "user/sub/out", "root's new bytes"});
        if (argv.empty())
            GTEST_SKIP() << "cannot hide /proc/self/fd here";
        ASSERT_EQ(asOtherUser(user, [] { return ::mkdir("sub", 0755); }), 0);
        kittest::writeText(user / "sub/out", "root's earlier bytes");
        ASSERT_EQ(::chmod((user / "sub/out").c_str(), 0640), 0);  // open to root's group alone
        kittest::HeldRun run(argv, dir, "hold=openat/sub#1");
        for (std::string call; !(call = run.nextCall()).empty(); run.resume()) {
            EXPECT_EQ(asOtherUser(user,
                                  [] {
                                      if (::rename("sub", "sub.real") != 0 || ::mkdir("sub", 0755) != 0)
                                          return 1;
                                      kittest::writeText("sub/out", "the user's own");
                                      return std::system("setfacl -m u:65534:rw sub/out") == 0 ? 0 : 1;
                                  }),
                      0);
        }
        EXPECT_EQ(run.wait(), 0) << run.output();
        for (const auto& e : fs::recursive_directory_iterator(user)) {
            struct stat st {};
            ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
            if (st.st_uid != 0)
                continue;
            const fs::path name = fs::relative(e.path(), user);
            EXPECT_NE(asOtherUser(user, [&] { return ::open(name.c_str(), O_RDONLY) >= 0 ? 0 : 1; }), 0)
                << name << " is root's and open to the user";
        }
        EXPECT_EQ(kittest::readText(user / "sub.real/out"), "root's new bytes");
    }
}

// A FIFO the test holds open both ways, so that the program's open of it
// never waits: one byte written to it lets the program's writing thread
// past one of its gates (PENDING_WRITER_GATE).
struct Gate {
    explicit Gate(const fs::path& p) : path(p)
    {
        EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
        fd = ::open(p.c_str(), O_RDWR | O_NONBLOCK);
    }
    ~Gate() { ::close(fd); }
    void open(char c = 'c') { EXPECT_EQ(::write(fd, &c, 1), 1); }
    std::string variable() const { return "PENDING_WRITER_GATE=" + path.string(); }
    fs::path path;
    int fd = -1;
};

// The next call reported that is one of `wanted` (by its start), or "".
std::string nextOf(kittest::HeldRun& run, const std::vector<std::string>& wanted)
{
    for (std::string call; !(call = run.nextCall()).empty();)
        for (const std::string& w : wanted)
            if (call.rfind(w, 0) == 0)
                return call;
    return "";
}

// SIGTERM taken by an idle thread while the writing thread, past its first
// output, waits before its second; the handler removes the first output's
// temporary file and runs the program's own handler, which ends the
// process (held there). Meanwhile the writing thread goes on: it makes no
// temporary file that nobody would remove, but waits its turn until the
// process ends.
TEST_F(PendingOutputOrder, AHandlerThatEndsTheProcessLetsNoTemporaryFileBeMadeMeanwhile)
{
    Gate gate(dir / "gate");
    kittest::HeldRun run({PENDING_WRITER, "a", "later a", "b", "later b"}, user,
                         "report=stat/gate;report=openat;hold=flock;report=sched_yield#1",
                         {"PENDING_WRITER_IDLE_THREAD=1", "PENDING_WRITER_BLOCK_SIGNALS=1", "PENDING_WRITER_HANDLER=1",
                          gate.variable()});
    ASSERT_EQ(nextOf(run, {"stat gate"}), "stat gate");  // the first output is made and written
    run.signal(SIGTERM);
    ASSERT_EQ(nextOf(run, {"flock"}), "flock");  // the program's own handler, ending the process
    gate.open();
    const std::string next = nextOf(run, {"openat .b.", "sched_yield"});
    EXPECT_EQ(next, "sched_yield") << "the writing thread made " << next.substr(std::strlen("openat "));
    run.resume();
    EXPECT_EQ(run.wait(), 9) << run.output();
    EXPECT_EQ(namesIn(user), std::vector<std::string>{});
}

// SIGTERM taken by an idle thread, whose handler is held as it removes the
// temporary file (its name read from the registry), while the writing
// thread discards its outputs: the discard waits until the handler is done
// with the name before it frees it, and the run ends with no file left.
TEST_F(PendingOutputOrder, ADiscardWaitsForAHandlerReadingTheNames)
{
    Gate gate(dir / "gate");
    kittest::HeldRun run({PENDING_WRITER, "a", "later a"}, user,
                         "report=stat/gate;hold=unlink#1;report=flock;report=sched_yield#1",
                         {"PENDING_WRITER_IDLE_THREAD=1", "PENDING_WRITER_BLOCK_SIGNALS=1", gate.variable()});
    ASSERT_EQ(nextOf(run, {"stat gate"}), "stat gate");  // before the commit
    run.signal(SIGTERM);
    ASSERT_EQ(nextOf(run, {"unlink"}), "unlink .a." + namesIn(user).front().substr(3));
    gate.open('d');
    EXPECT_EQ(nextOf(run, {"flock", "sched_yield"}), "sched_yield") << "the name was freed under the handler";
    run.resume();
    const int status = run.wait();
    EXPECT_TRUE(status == 3 || status == 128 + SIGTERM) << status << "\n" << run.output();
    EXPECT_EQ(namesIn(user), std::vector<std::string>{});
}

// Two threads open outputs at once, under a file size limit: the first is
// held as it sets SIGXFSZ aside, the second then opens its own and writes
// past the limit. The second waits until SIGXFSZ is set aside, and its
// write fails (EFBIG) instead of ending the process by that signal.
TEST_F(PendingOutputOrder, OutputsOpenedOnTwoThreadsAtOnceAreWrittenWithSigxfszSetAside)
{
    Gate gate(dir / "gate");
    const std::string big(8192, 'x');
    kittest::HeldRun run({PENDING_WRITER, "a", "small", "b", big}, user, "hold=sigaction#1;report=sched_yield#1",
                         {"PENDING_WRITER_THREAD_PER_OUTPUT=1", "PENDING_WRITER_FILE_SIZE_LIMIT=4096", gate.variable()});
    ASSERT_EQ(run.nextCall(), "sigaction");
    gate.open();  // the second thread opens b
    ASSERT_EQ(run.nextCall(), "sched_yield") << "the second thread went on";
    run.resume();
    EXPECT_EQ(run.wait(), 1) << run.output();
    EXPECT_NE(run.output().find("b: " + std::string(std::strerror(EFBIG))), std::string::npos) << run.output();
    EXPECT_EQ(namesIn(user), std::vector<std::string>{});
}

} // namespace
