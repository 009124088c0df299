// kit::PendingOutputs on its own: what a committed output looks like
// (bytes, permission bits, links kept), what a failed or interrupted run
// leaves (nothing new, earlier files as they were), the names written
// directly (/dev/null, a FIFO, /dev/stdout), and a name switched by
// another user while root writes it.
#include "kit/pendingoutput.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_state.h"
#include "held_run.h"
#include "kit_test_support.h"
#include "other_user.h"

namespace {

// The test's renames: the real ones, and, when asked, SIGTERM to this
// thread right after one (as if it had come between two renames of one
// commit), or to this process, whose idle second thread takes it, the
// rename going on once that thread's handler has returned; the one rename
// over a given name failing (as when the folder changed under the run);
// renames over given names refused as a sticky folder refuses them; or an
// exchange of two names refused, as a file system without it refuses it.
std::atomic<bool> gTermAfterRename{false};
std::atomic<bool> gTermProcessAfterRename{false};
std::atomic<bool> gIdleThreadWoke{false};
std::string gFailRenameTo;  // the next rename to this name fails with EIO
std::vector<std::string> gRefuseRenameTo;  // renames to these names fail with EPERM
std::atomic<bool> gNoExchange{false};

int renameCall(int fromDir, const char* from, int toDir, const char* to, unsigned flags)
{
    if (gNoExchange && (flags & RENAME_EXCHANGE)) {
        errno = EINVAL;
        return -1;
    }
    const char* slash = std::strrchr(to, '/');
    const std::string leaf = slash ? slash + 1 : to;
    if (!gFailRenameTo.empty() && gFailRenameTo == leaf) {
        gFailRenameTo.clear();
        errno = EIO;
        return -1;
    }
    if (std::find(gRefuseRenameTo.begin(), gRefuseRenameTo.end(), leaf) != gRefuseRenameTo.end()) {
        errno = EPERM;
        return -1;
    }
    const int r = int(::syscall(SYS_renameat2, fromDir, from, toDir, to, flags));
    const int saved = errno;
    if (gTermAfterRename.exchange(false))
        ::raise(SIGTERM);
    if (gTermProcessAfterRename.exchange(false)) {
        ::kill(::getpid(), SIGTERM);
        while (!gIdleThreadWoke)
            ::sched_yield();
    }
    errno = saved;
    return r;
}

// The test's closes: the real ones, and, when asked, the close of a
// descriptor of the file with a given inode reporting EIO once (the
// descriptor is closed all the same, as the kernel closes it).
std::atomic<ino_t> gFailCloseOf{0};

} // namespace

extern "C" int close(int fd)
{
    struct stat st {};
    ino_t failing = gFailCloseOf.load();
    const bool fails = failing != 0 && ::fstat(fd, &st) == 0 && st.st_ino == failing &&
                       gFailCloseOf.compare_exchange_strong(failing, 0);
    const int r = int(::syscall(SYS_close, fd));
    if (fails) {
        errno = EIO;
        return -1;
    }
    return r;
}

extern "C" int rename(const char* from, const char* to) noexcept
{
    return renameCall(AT_FDCWD, from, AT_FDCWD, to, 0);
}

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) noexcept
{
    return renameCall(fromDir, from, toDir, to, flags);
}

namespace {

namespace fs = std::filesystem;

using kittest::namesIn;

mode_t modeOf(const fs::path& p)
{
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

ino_t inodeOf(const fs::path& p)
{
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
}

bool writeAll(std::FILE* f, const std::string& text)
{
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

class PendingOutput : public kittest::TempDirTest {};

TEST_F(PendingOutput, ANewFileGetsTheModeAnOpenForWritingGives)
{
    for (mode_t mask : {mode_t(022), mode_t(077), mode_t(002)}) {
        const mode_t before = ::umask(mask);
        // The oracle: what fopen makes under the same mask.
        std::FILE* plain = std::fopen((dir / "plain").c_str(), "wb");
        ASSERT_NE(plain, nullptr);
        std::fclose(plain);
        {
            kit::PendingOutputs outs;
            std::FILE* f = outs.openStream((dir / "new.bin").string(), "wb");
            ASSERT_NE(f, nullptr);
            ASSERT_TRUE(writeAll(f, "new bytes"));
            ASSERT_TRUE(outs.commit());
        }
        ::umask(before);
        EXPECT_EQ(modeOf(dir / "new.bin"), modeOf(dir / "plain")) << std::oct << mask;
        EXPECT_EQ(kittest::readText(dir / "new.bin"), "new bytes");
        EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"new.bin", "plain"}));
        fs::remove(dir / "new.bin");
        fs::remove(dir / "plain");
    }
}

TEST_F(PendingOutput, AReplacedFileKeepsItsPermissionBits)
{
    for (mode_t mode : {mode_t(0640), mode_t(0755), mode_t(0600), mode_t(0444)}) {
        kittest::writeText(dir / "out", "earlier");
        ::chmod((dir / "out").c_str(), mode);
        if (mode == 0444 && ::geteuid() != 0) {
            // A file this user may not write is refused, as fopen refuses it.
            kit::PendingOutputs outs;
            errno = 0;
            EXPECT_EQ(outs.open((dir / "out").string()), -1);
            EXPECT_EQ(errno, EACCES);
        } else {
            kit::PendingOutputs outs;
            const int fd = outs.open((dir / "out").string());
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, "later", 5), 5);
            ASSERT_EQ(::close(fd), 0);
            ASSERT_TRUE(outs.commit());
            EXPECT_EQ(kittest::readText(dir / "out"), "later");
        }
        EXPECT_EQ(modeOf(dir / "out"), mode) << std::oct << mode;
        EXPECT_EQ(namesIn(dir), std::vector<std::string>{"out"});
        fs::remove(dir / "out");
    }
}

TEST_F(PendingOutput, ALinkStaysALinkAndItsTargetIsReplacedBesideIt)
{
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    kittest::writeText(dir / "b" / "target", "earlier");
    ::chmod((dir / "b" / "target").c_str(), 0640);
    fs::create_symlink("../b/target", dir / "a" / "link");
    fs::create_symlink("a/link", dir / "chain");  // a link to a link

    kit::PendingOutputs outs;
    std::FILE* f = outs.openStream((dir / "chain").string(), "wb");
    ASSERT_NE(f, nullptr);
    // The temporary file is beside the file it replaces, on its file system.
    EXPECT_EQ(namesIn(dir / "b").size(), 2u);
    EXPECT_EQ(namesIn(dir / "a"), std::vector<std::string>{"link"});
    ASSERT_TRUE(writeAll(f, "later"));
    EXPECT_EQ(kittest::readText(dir / "b" / "target"), "earlier");
    ASSERT_TRUE(outs.commit());

    EXPECT_TRUE(fs::is_symlink(dir / "chain"));
    EXPECT_TRUE(fs::is_symlink(dir / "a" / "link"));
    EXPECT_EQ(fs::read_symlink(dir / "a" / "link"), "../b/target");
    EXPECT_EQ(kittest::readText(dir / "b" / "target"), "later");
    EXPECT_EQ(modeOf(dir / "b" / "target"), 0640u);
    EXPECT_EQ(namesIn(dir / "b"), std::vector<std::string>{"target"});
}

TEST_F(PendingOutput, ADanglingLinkGetsItsTargetMade)
{
    fs::create_symlink("made", dir / "link");
    kit::PendingOutputs outs;
    std::FILE* f = outs.openStream((dir / "link").string(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(writeAll(f, "bytes"));
    ASSERT_TRUE(outs.commit());
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(kittest::readText(dir / "made"), "bytes");
    EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"link", "made"}));
}

TEST_F(PendingOutput, DevNullIsWrittenDirectly)
{
    kit::PendingOutputs outs;
    for (int i = 0; i < 2; ++i) {
        std::FILE* f = outs.openStream("/dev/null", "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(writeAll(f, "dropped"));
    }
    // A writer that opens by name is given one that leads to /dev/null itself.
    const std::string name = outs.prepare("/dev/null");
    struct stat named {}, st {};
    ASSERT_EQ(::stat(name.c_str(), &named), 0) << name;
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_EQ(named.st_rdev, st.st_rdev);
    EXPECT_EQ(named.st_ino, st.st_ino);
    std::ofstream writer(name, std::ios::binary);
    EXPECT_TRUE(writer << "dropped");
    writer.close();
    EXPECT_TRUE(writer.good());
    ASSERT_TRUE(outs.commit());
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(PendingOutput, AFifoIsWrittenDirectly)
{
    const fs::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] {
        std::ifstream in(fifo, std::ios::binary);
        received.assign(std::istreambuf_iterator<char>(in), {});
    });
    {
        kit::PendingOutputs outs;
        std::FILE* f = outs.openStream(fifo.string(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(writeAll(f, "through the pipe"));
        ASSERT_TRUE(outs.commit());
    }
    reader.join();
    EXPECT_EQ(received, "through the pipe");
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"pipe"});
}

TEST_F(PendingOutput, DevStdoutWritesTheFileStandardOutputIs)
{
    for (const char* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        SCOPED_TRACE(name);
        // In a child, so that this process's standard output stays as it is.
        const fs::path file = dir / "redirected";
        kittest::writeText(file, "earlier and longer");
        const ino_t inode = inodeOf(file);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int fd = ::open(file.c_str(), O_WRONLY);
            if (fd < 0 || ::dup2(fd, 1) < 0)
                ::_exit(2);
            kit::PendingOutputs outs;
            const int out = outs.open(name);
            const bool ok = out >= 0 && ::write(out, "later", 5) == 5 && ::close(out) == 0 && outs.commit();
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(inodeOf(file), inode);
        EXPECT_EQ(kittest::readText(file), "later");
        EXPECT_EQ(namesIn(dir), std::vector<std::string>{"redirected"});
    }
}

// A regular file in a memory file system under /dev is replaced as any other.
TEST_F(PendingOutput, ARegularFileUnderDevIsReplaced)
{
    std::error_code ec;
    if (!fs::is_directory("/dev/shm", ec) || ::access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no /dev/shm";
    const fs::path file = fs::path("/dev/shm") / ("kit-pending-" + dir.filename().string());
    kittest::writeText(file, "earlier");
    {
        kit::PendingOutputs outs;
        std::FILE* f = outs.openStream(file.string(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(writeAll(f, "later"));
        EXPECT_EQ(kittest::readText(file), "earlier");
    }
    EXPECT_EQ(kittest::readText(file), "earlier");
    fs::remove(file);
}

TEST_F(PendingOutput, AFailedRunLeavesNothingNewAndEarlierFilesAsTheyWere)
{
    for (bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "with earlier outputs" : "without earlier outputs");
        if (earlier) {
            kittest::writeText(dir / "one", "earlier one");
            kittest::writeText(dir / "two", "earlier two");
            ::chmod((dir / "two").c_str(), 0751);
        }
        const auto before = namesIn(dir);
        {
            kit::PendingOutputs outs;
            std::FILE* f = outs.openStream((dir / "one").string(), "wb");
            ASSERT_NE(f, nullptr);
            ASSERT_TRUE(writeAll(f, "half"));
            std::ofstream two(outs.prepare((dir / "two").string()), std::ios::binary);
            ASSERT_TRUE(two.good());
            two << "half";
            two.close();
            // Two temporary files beside the outputs until the run ends.
            EXPECT_EQ(namesIn(dir).size(), before.size() + 2);
            if (earlier)
                outs.discard();
            // else: the destructor removes them
        }
        EXPECT_EQ(namesIn(dir), before);
        if (earlier) {
            EXPECT_EQ(kittest::readText(dir / "one"), "earlier one");
            EXPECT_EQ(kittest::readText(dir / "two"), "earlier two");
            EXPECT_EQ(modeOf(dir / "two"), 0751u);
        }
    }
}

TEST_F(PendingOutput, SeveralOutputsAreRenamedOnlyAtCommit)
{
    kittest::writeText(dir / "a", "earlier a");
    kit::PendingOutputs outs;
    const int a = outs.open((dir / "a").string());
    const int b = outs.open((dir / "b").string());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(::write(a, "later a", 7), 7);
    ASSERT_EQ(::write(b, "later b", 7), 7);
    ::close(a);
    ::close(b);
    EXPECT_EQ(kittest::readText(dir / "a"), "earlier a");
    EXPECT_FALSE(fs::exists(dir / "b"));
    ASSERT_TRUE(outs.commit());
    EXPECT_EQ(kittest::readText(dir / "a"), "later a");
    EXPECT_EQ(kittest::readText(dir / "b"), "later b");
    EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"a", "b"}));
}

// The longest names the folder takes, new and replaced: the temporary
// name beside them must fit the same limit.
TEST_F(PendingOutput, AnOutputWithTheLongestNameAFolderTakesIsWritten)
{
    const long longest = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    ASSERT_GT(longest, 8);
    for (const std::string& name : {std::string(size_t(longest), 'n'), std::string(size_t(longest) - 7, 'm')}) {
        for (const char* text : {"first", "second"}) {
            kit::PendingOutputs outs;
            std::FILE* f = outs.openStream((dir / name).string(), "wb");
            ASSERT_NE(f, nullptr) << name.size() << " " << std::strerror(errno);
            ASSERT_TRUE(writeAll(f, text));
            ASSERT_TRUE(outs.commit());
            EXPECT_EQ(kittest::readText(dir / name), text);
            EXPECT_EQ(namesIn(dir), std::vector<std::string>{name});
        }
        fs::remove(dir / name);
    }
}

TEST_F(PendingOutput, AnOutputInAMissingFolderFailsAsAnOpenWould)
{
    kit::PendingOutputs outs;
    errno = 0;
    EXPECT_EQ(outs.openStream((dir / "none" / "out").string(), "wb"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(outs.prepare((dir / "none" / "out").string()), "");
    EXPECT_TRUE(outs.commit());
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{});
}

// Runs `hold` in a child, which then says so on a pipe and waits; once it
// has, `whileHeld` runs here, the child gets `sig`, and its wait status is
// returned. A child whose `hold` fails ends with status 2.
int signalWhileHolding(const std::function<bool()>& hold, int sig, const std::function<void()>& whileHeld)
{
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    EXPECT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        if (!hold() || ::write(ready[1], "r", 1) != 1)
            ::_exit(2);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    const bool held = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    EXPECT_TRUE(held);
    if (held)
        whileHeld();
    EXPECT_EQ(::kill(child, sig), 0);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return status;
}

// A child holds open outputs (one replacing an earlier file, one new); the
// signal ends it, by that signal, and leaves the folder as it was.
TEST_F(PendingOutput, ASignalRemovesTheTemporaryFilesAndEndsTheRunByThatSignal)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) {
        SCOPED_TRACE(sig);
        kittest::writeText(dir / "earlier", "earlier bytes");
        ::chmod((dir / "earlier").c_str(), 0604);
        const int status = signalWhileHolding(
            [&] {
                const rlimit noCore{0, 0};  // SIGQUIT would dump one
                ::setrlimit(RLIMIT_CORE, &noCore);
                static kit::PendingOutputs outs;
                std::FILE* a = outs.openStream((dir / "earlier").string(), "wb");
                const int b = outs.open((dir / "new").string());
                return a && b >= 0 && std::fputs("partial", a) >= 0 && std::fflush(a) == 0 && ::write(b, "x", 1) == 1;
            },
            sig, [&] { EXPECT_EQ(namesIn(dir).size(), 3u); });  // the earlier file and two temporary ones
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(namesIn(dir), std::vector<std::string>{"earlier"});
        EXPECT_EQ(kittest::readText(dir / "earlier"), "earlier bytes");
        EXPECT_EQ(modeOf(dir / "earlier"), 0604u);
    }
}

// A signal that comes while commit() renames puts every output in place
// or none: here it comes right after the first of two renames, and the run
// ends by it with both outputs new (never the first new, the second old).
TEST_F(PendingOutput, ASignalDuringCommitLeavesTheOutputsOfOneRun)
{
    kittest::writeText(dir / "a", "earlier a");
    kittest::writeText(dir / "b", "earlier b");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        kit::PendingOutputs outs;
        std::FILE* a = outs.openStream((dir / "a").string(), "wb");
        std::FILE* b = outs.openStream((dir / "b").string(), "wb");
        if (!a || !b || !writeAll(a, "later a") || !writeAll(b, "later b"))
            ::_exit(2);
        gTermAfterRename = true;
        ::_exit(outs.commit() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(kittest::readText(dir / "a"), "later a");
    EXPECT_EQ(kittest::readText(dir / "b"), "later b");
    EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"a", "b"}));
}

// The same signal sent to the process (as kill(1) sends it) right after the
// first of two exchanges, in a program with an idle second thread: the
// committing thread holds the signal, so the idle one takes it. The names
// stay as the commit leaves them (the first temporary name holds the
// earlier file then), and the run ends by the signal with both outputs
// new, never the first new, the second old and the earlier first gone.
TEST_F(PendingOutput, ASignalTakenByAnotherThreadWaitsForTheCommit)
{
    kittest::writeText(dir / "a", "earlier a");
    kittest::writeText(dir / "b", "earlier b");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        kit::PendingOutputs outs;
        std::FILE* a = outs.openStream((dir / "a").string(), "wb");
        std::FILE* b = outs.openStream((dir / "b").string(), "wb");
        if (!a || !b || !writeAll(a, "later a") || !writeAll(b, "later b"))
            ::_exit(2);
        // The idle thread takes the signal only inside sigsuspend(), so
        // that its handler cannot run before it waits.
        std::atomic<bool> waiting{false};
        std::thread idle([&waiting] {
            sigset_t term, none;
            ::sigemptyset(&term);
            ::sigaddset(&term, SIGTERM);
            ::sigemptyset(&none);
            ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
            waiting = true;
            for (;;) {
                ::sigsuspend(&none);  // returns once a handler has run on this thread
                gIdleThreadWoke = true;
            }
        });
        idle.detach();
        while (!waiting)
            ::sched_yield();
        gTermProcessAfterRename = true;
        ::_exit(outs.commit() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(kittest::readText(dir / "a"), "later a");
    EXPECT_EQ(kittest::readText(dir / "b"), "later b");
    EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"a", "b"}));
}

// A tool that ends by exit() on an error, past its open outputs.
TEST_F(PendingOutput, ExitWithoutCommitRemovesTheTemporaryFiles)
{
    kittest::writeText(dir / "earlier", "earlier bytes");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        static kit::PendingOutputs* outs = new kit::PendingOutputs;  // never destroyed
        std::FILE* f = outs->openStream((dir / "earlier").string(), "wb");
        if (!f || std::fputs("partial", f) < 0 || std::fclose(f) != 0 || outs->open((dir / "new").string()) < 0)
            ::_exit(2);
        std::exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"earlier"});
    EXPECT_EQ(kittest::readText(dir / "earlier"), "earlier bytes");
}

// A handler that was there before still runs after the files are removed.
TEST_F(PendingOutput, AHandlerInstalledBeforeStillRuns)
{
    const int status = signalWhileHolding(
        [&] {
            struct sigaction own {};
            own.sa_handler = [](int) { ::_exit(42); };
            ::sigaction(SIGTERM, &own, nullptr);
            static kit::PendingOutputs outs;
            return outs.open((dir / "new").string()) >= 0;
        },
        SIGTERM, [] {});
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 42);
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{});
}

// The earlier state of a file, to hold it against afterwards.
using Earlier = kittest::FileState;
const auto earlierOf = kittest::fileStateOf;

// Three outputs, each new or replacing an earlier file, and the rename
// over one of them fails: every output renamed before it is put back (the
// same file, bytes and mode under its name), nothing new stays, no
// temporary file is left; with the names exchanged, and on a file system
// that cannot exchange them (a second link keeps the earlier file).
TEST_F(PendingOutput, ARenameThatFailsPutsBackTheOutputsRenamedBeforeIt)
{
    const std::vector<std::string> names = {"a", "b", "c"};
    for (bool exchange : {true, false}) {
        for (unsigned earlierMask = 0; earlierMask < 8; ++earlierMask) {
            for (const std::string& failing : {std::string("b"), std::string("c")}) {
                SCOPED_TRACE(std::string(exchange ? "exchange" : "no exchange") + ", earlier " +
                             std::to_string(earlierMask) + ", failing " + failing);
                std::map<std::string, Earlier> before;
                for (size_t i = 0; i < names.size(); ++i) {
                    if (earlierMask & (1u << i)) {
                        kittest::writeText(dir / names[i], "earlier " + names[i]);
                        ::chmod((dir / names[i]).c_str(), 0640);
                        before[names[i]] = earlierOf(dir / names[i]);
                    }
                }
                const auto namesBefore = namesIn(dir);
                kit::PendingOutputs outs;
                for (const std::string& n : names) {
                    std::FILE* f = outs.openStream((dir / n).string(), "wb");
                    ASSERT_NE(f, nullptr);
                    ASSERT_TRUE(writeAll(f, "later " + n));
                }
                gNoExchange = !exchange;
                gFailRenameTo = failing;
                errno = 0;
                const bool committed = outs.commit();
                const int error = errno;
                gNoExchange = false;
                gFailRenameTo.clear();
                EXPECT_FALSE(committed);
                EXPECT_EQ(error, EIO);
                EXPECT_EQ(outs.failedName(), (dir / failing).string());
                EXPECT_EQ(namesIn(dir), namesBefore);
                for (const auto& [n, state] : before)
                    EXPECT_TRUE(earlierOf(dir / n) == state) << n << ": " << kittest::readText(dir / n);
                for (const std::string& n : names)
                    fs::remove(dir / n);
            }
        }
    }
}

// A replaced file's other hard links keep the old bytes: the output's name
// is detached from them, and keeps the file's mode.
TEST_F(PendingOutput, AHardLinkedOutputIsDetachedFromItsOtherNames)
{
    kittest::writeText(dir / "out", "earlier");
    ::chmod((dir / "out").c_str(), 0640);
    fs::create_hard_link(dir / "out", dir / "other");
    kit::PendingOutputs outs;
    std::FILE* f = outs.openStream((dir / "out").string(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(writeAll(f, "later"));
    ASSERT_TRUE(outs.commit());
    EXPECT_EQ(kittest::readText(dir / "out"), "later");
    EXPECT_EQ(kittest::readText(dir / "other"), "earlier");
    EXPECT_NE(inodeOf(dir / "out"), inodeOf(dir / "other"));
    EXPECT_EQ(modeOf(dir / "out"), 0640u);
    EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"other", "out"}));
}

using kittest::asOtherUser;
using kittest::kOtherGroup;
using kittest::kOtherUser;

// Writes `text` as the output `name` and commits: 0 done, 1 an open or
// write failed, 2 the commit failed.
int replaceWith(const std::string& name, const std::string& text)
{
    kit::PendingOutputs outs;
    std::FILE* f = outs.openStream(name, "wb");
    if (!f || !writeAll(f, text))
        return 1;
    return outs.commit() ? 0 : 2;
}

// The value of the extended attribute `name` of `file`, or "(none)".
std::string attributeOf(const fs::path& file, const char* name)
{
    char value[256];
    const ssize_t n = ::getxattr(file.c_str(), name, value, sizeof value);
    return n < 0 ? "(none)" : std::string(value, size_t(n));
}

// A replaced file keeps its `user.` attributes (written in place, it kept
// every attribute), never the `trusted.` and `security.` ones (file
// capabilities go with a write as the set-ID bits do).
TEST_F(PendingOutput, AReplacedFileKeepsItsUserAttributes)
{
    const fs::path file = dir / "tone.dsp";
    kittest::writeText(file, "earlier");
    if (::setxattr(file.c_str(), "user.note", "kept", 4, 0) != 0)
        GTEST_SKIP() << "this file system takes no user. attributes: " << std::strerror(errno);
    ASSERT_EQ(::setxattr(file.c_str(), "user.empty", "", 0, 0), 0);
    const bool privileged = ::setxattr(file.c_str(), "trusted.kit", "t", 1, 0) == 0;
    const bool security = ::setxattr(file.c_str(), "security.kit", "s", 1, 0) == 0;
    ASSERT_EQ(replaceWith(file.string(), "later"), 0);
    EXPECT_EQ(kittest::readText(file), "later");
    EXPECT_EQ(attributeOf(file, "user.note"), "kept");
    EXPECT_EQ(attributeOf(file, "user.empty"), "");
    if (privileged) {
        EXPECT_EQ(attributeOf(file, "trusted.kit"), "(none)");
    }
    if (security) {
        EXPECT_EQ(attributeOf(file, "security.kit"), "(none)");
    }
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"tone.dsp"});
}

// getfacl's entries for `file` (no header), or "" when it fails.
std::string aclOf(const fs::path& file)
{
    auto r = kittest::run({"getfacl", "-c", "-p", file.string()});
    return r.status == 0 ? r.out : "";
}

// A replaced file keeps its access ACL; one without an ACL in a folder with
// a default ACL gets none from the folder (written in place, it kept what
// it had); and a new output in that folder gets what an ordinary create
// gives a file there.
TEST_F(PendingOutput, AReplacedFileKeepsItsAccessAclAndANewOneGetsTheFoldersDefault)
{
    KIT_REQUIRE_PROGRAM("setfacl");
    KIT_REQUIRE_PROGRAM("getfacl");
    const fs::path file = dir / "tone.dsp";
    kittest::writeText(file, "earlier");
    ::chmod(file.c_str(), 0640);
    if (kittest::run({"setfacl", "-m", "u:65534:r,g:65534:rw", file.string()}).status != 0)
        GTEST_SKIP() << "this file system takes no ACL";
    const std::string acl = aclOf(file);
    ASSERT_NE(acl.find("user:"), std::string::npos) << acl;
    const mode_t mode = modeOf(file);  // its group bits are the ACL's mask
    ASSERT_EQ(replaceWith(file.string(), "later"), 0);
    EXPECT_EQ(kittest::readText(file), "later");
    EXPECT_EQ(aclOf(file), acl);
    EXPECT_EQ(modeOf(file), mode);

    const fs::path folder = dir / "shared";
    fs::create_directories(folder);
    kittest::writeText(folder / "plain.bin", "no ACL of its own");
    ::chmod((folder / "plain.bin").c_str(), 0604);
    const std::string plainAcl = aclOf(folder / "plain.bin");
    ASSERT_EQ(kittest::run({"setfacl", "-d", "-m", "u:65534:rw,m::rwx", folder.string()}).status, 0);
    ASSERT_EQ(replaceWith((folder / "plain.bin").string(), "later"), 0);
    EXPECT_EQ(aclOf(folder / "plain.bin"), plainAcl);
    EXPECT_EQ(modeOf(folder / "plain.bin"), 0604u);

    for (mode_t mask : {mode_t(022), mode_t(077)}) {
        const mode_t before = ::umask(mask);
        const int fd = ::open((folder / "created").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        ASSERT_GE(fd, 0);
        ::close(fd);
        ASSERT_EQ(replaceWith((folder / "new.bin").string(), "new"), 0);
        ::umask(before);
        EXPECT_EQ(modeOf(folder / "new.bin"), modeOf(folder / "created")) << std::oct << mask;
        EXPECT_EQ(aclOf(folder / "new.bin"), aclOf(folder / "created")) << std::oct << mask;
        fs::remove(folder / "created");
        fs::remove(folder / "new.bin");
    }
}

// Root replacing another user's file (a build as root over a user's
// tree): the file stays theirs, owner and group, with its mode, set-ID
// bits included. A user replacing a file whose owner or group it cannot
// give: the file becomes theirs and loses its set-ID bits, never a
// set-user-ID file of another owner.
TEST_F(PendingOutput, AReplacedFileKeepsItsOwnerAndNeverGainsSetIdBits)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to another user";
    struct Case {
        uid_t owner;
        gid_t group;
        mode_t mode;
    };
    for (const Case& c : {Case{kOtherUser, kOtherGroup, 04755}, Case{kOtherUser, kOtherGroup, 02775},
                          Case{kOtherUser, kOtherGroup, 06755}, Case{kOtherUser, 0, 04750}, Case{0, kOtherGroup, 02770},
                          Case{kOtherUser, kOtherGroup, 0644}}) {
        SCOPED_TRACE(std::to_string(c.owner) + ":" + std::to_string(c.group) + " " + std::to_string(c.mode));
        const fs::path file = dir / "bi2.bin";
        kittest::writeText(file, "the user's own");
        ASSERT_EQ(::chown(file.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        ASSERT_EQ(replaceWith(file.string(), "root's bytes"), 0);
        const Earlier after = earlierOf(file);
        EXPECT_EQ(after.bytes, "root's bytes");
        EXPECT_EQ(after.owner, c.owner);
        EXPECT_EQ(after.group, c.group);
        EXPECT_EQ(after.mode, c.mode);
        fs::remove(file);
    }

    // Another user over root's files in a folder open to it: the owner (and
    // the group, not one of theirs) cannot be kept, so no set-ID bit is.
    const fs::path open = dir / "open";
    fs::create_directories(open);
    ::chmod(open.c_str(), 0777);
    for (mode_t mode : {mode_t(04777), mode_t(02777), mode_t(06777), mode_t(0666)}) {
        SCOPED_TRACE(std::to_string(mode));
        kittest::writeText(open / "tool", "root's own");
        ASSERT_EQ(::chmod((open / "tool").c_str(), mode), 0);
        ASSERT_EQ(asOtherUser(open, [] { return replaceWith("tool", "the user's bytes"); }), 0);
        const Earlier after = earlierOf(open / "tool");
        EXPECT_EQ(after.bytes, "the user's bytes");
        EXPECT_EQ(after.owner, kOtherUser);
        EXPECT_EQ(after.group, kOtherGroup);
        EXPECT_EQ(after.mode, mode & 0777);
        fs::remove(open / "tool");
    }
}

// Another user's file in a sticky folder may be written but not renamed
// over (EPERM): the output is written into it once the run succeeded, and
// a failed run leaves it as it was.
TEST_F(PendingOutput, AFileTheRenameMayNotReplaceIsWrittenInPlace)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run as another user";
    const fs::path sticky = dir / "sticky";
    fs::create_directories(sticky);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    kittest::writeText(sticky / "shared.bin", "root's earlier bytes");
    ASSERT_EQ(::chmod((sticky / "shared.bin").c_str(), 0666), 0);
    const Earlier before = earlierOf(sticky / "shared.bin");

    // A failed run: nothing written.
    EXPECT_EQ(asOtherUser(sticky,
                          [] {
                              kit::PendingOutputs outs;
                              std::FILE* f = outs.openStream("shared.bin", "wb");
                              return f && writeAll(f, "half") ? 0 : 1;  // no commit
                          }),
              0);
    EXPECT_TRUE(earlierOf(sticky / "shared.bin") == before);
    EXPECT_EQ(namesIn(sticky), std::vector<std::string>{"shared.bin"});

    EXPECT_EQ(asOtherUser(sticky, [] { return replaceWith("shared.bin", "new"); }), 0);
    const Earlier after = earlierOf(sticky / "shared.bin");
    EXPECT_EQ(after.bytes, "new");
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_EQ(after.owner, 0u);
    EXPECT_EQ(after.mode, 0666u);
    EXPECT_EQ(namesIn(sticky), std::vector<std::string>{"shared.bin"});
}

// An output that is a mount point (a file bound over it) cannot be renamed
// over (EBUSY): it is written in place, so the bound file gets the bytes.
// In a mount namespace of its own, so that nothing stays mounted.
TEST_F(PendingOutput, AnOutputThatIsAMountPointIsWrittenInPlace)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "binding a file over another needs root";
    kittest::writeText(dir / "source", "the bound file's bytes");
    kittest::writeText(dir / "point", "hidden under the mount");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(77);
        if (::mount((dir / "source").c_str(), (dir / "point").c_str(), nullptr, MS_BIND, nullptr) != 0)
            ::_exit(77);
        const int r = replaceWith((dir / "point").string(), "written through the mount");
        if (r != 0)
            ::_exit(r);
        // Through the mount: the bound file has the bytes, nothing beside it.
        ::_exit(kittest::readText(dir / "point") == "written through the mount" ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(kittest::readText(dir / "source"), "written through the mount");
    EXPECT_EQ(kittest::readText(dir / "point"), "hidden under the mount");
    EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"point", "source"}));
}

// A write past the file size limit fails (EFBIG) while outputs are open,
// instead of ending the process by SIGXFSZ with a temporary file left; the
// signal's own action is back once the outputs are put in place or
// removed.
TEST_F(PendingOutput, AWritePastTheSizeLimitFailsWhileOutputsAreOpen)
{
    kittest::writeText(dir / "earlier", "earlier bytes");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_DFL);
        const rlimit limit{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            ::_exit(10);
        const std::string big(8192, 'x');
        for (bool commitFirst : {false, true}) {
            {
                kit::PendingOutputs outs;
                const int fd = outs.open((dir / "earlier").string());
                if (fd < 0)
                    ::_exit(11);
                if (commitFirst) {
                    ::close(fd);
                    if (!outs.commit())
                        ::_exit(12);
                } else {
                    const ssize_t n = ::write(fd, big.data(), big.size());
                    const ssize_t again = ::write(fd, big.data(), big.size());
                    const int error = errno;
                    ::close(fd);
                    if (n != 4096 || again != -1 || error != EFBIG)
                        ::_exit(13);
                }
            }
            struct sigaction now {};
            ::sigaction(SIGXFSZ, nullptr, &now);
            if (now.sa_handler != SIG_DFL)
                ::_exit(14);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"earlier"});
    EXPECT_EQ(kittest::readText(dir / "earlier"), "");  // the empty commit
}

// While a replacement is written its temporary file is open to this user
// alone, whatever the earlier file's mode (its owner and mode come once the
// data is written, at commit()).
TEST_F(PendingOutput, AReplacementIsOpenToItsUserAloneWhileItIsWritten)
{
    for (mode_t mode : {mode_t(0644), mode_t(0666), mode_t(0755), mode_t(0604)}) {
        SCOPED_TRACE(std::to_string(mode));
        kittest::writeText(dir / "out", "earlier");
        ASSERT_EQ(::chmod((dir / "out").c_str(), mode), 0);
        kit::PendingOutputs outs;
        const int fd = outs.open((dir / "out").string());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "later", 5), 5);
        ASSERT_EQ(::close(fd), 0);
        const auto names = namesIn(dir);
        ASSERT_EQ(names.size(), 2u);
        const fs::path temporary = dir / (names[0] == "out" ? names[1] : names[0]);
        struct stat st {};
        ASSERT_EQ(::stat(temporary.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        ASSERT_TRUE(outs.commit());
        EXPECT_EQ(modeOf(dir / "out"), mode);
        EXPECT_EQ(kittest::readText(dir / "out"), "later");
        fs::remove(dir / "out");
    }
}

// Runs `body` in a child, in `folder`, as a user without the privilege to
// keep set-ID bits through a write: another user (given `folder`) when
// this is root, else this one. Its result is the child's exit status.
int asUnprivilegedUser(const fs::path& folder, const std::function<int()>& body)
{
    if (::geteuid() == 0) {
        EXPECT_EQ(::chown(folder.c_str(), kOtherUser, kOtherGroup), 0);
        return asOtherUser(folder, body);
    }
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(::chdir(folder.c_str()) == 0 ? body() : 255);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A user replacing a file of its own, of its own group, keeps its set-ID
// bits (the data is written before the mode is given: a write by this user
// would clear them).
TEST_F(PendingOutput, AUsersOwnSetIdOutputKeepsItsBits)
{
    const fs::path folder = dir / "own";
    fs::create_directories(folder);
    for (mode_t mode : {mode_t(06755), mode_t(04755), mode_t(02775)}) {
        SCOPED_TRACE(std::to_string(mode));
        const int status = asUnprivilegedUser(folder, [mode] {
            ::unlink("tool");
            kittest::writeText("tool", "earlier");
            if (::chmod("tool", mode) != 0)
                return 10;
            const int r = replaceWith("tool", "later");
            struct stat st {};
            if (r != 0 || ::stat("tool", &st) != 0)
                return 20 + r;
            return kittest::readText("tool") == "later" && (st.st_mode & 07777) == mode ? 0 : 1;
        });
        EXPECT_EQ(status, 0) << "1: the output lost its set-ID bits";
    }
}

// The descriptors this process has open.
size_t openDescriptors()
{
    return size_t(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Outputs the rename may not replace (EPERM, as another user's files in a
// sticky folder) are written into the earlier files once the run
// succeeded. When one of those writes fails (its name leads to another
// file now, or its close reports an error) the earlier bytes go back into
// every file written before it, and into that one: each is the same file
// as before, byte for byte; the failure names the output and the reason;
// no descriptor and no other name is left.
TEST_F(PendingOutput, AnInPlaceWriteThatFailsPutsBackTheFilesWrittenInPlace)
{
    enum How { Switched, CloseFails };
    struct Case {
        const char* what;
        std::vector<std::string> outputs;
        How how;  // for the last output
    };
    for (const Case& c : {Case{"the second switched", {"a", "b"}, Switched},
                          Case{"the second's close fails", {"a", "b"}, CloseFails},
                          Case{"one whose close fails", {"a"}, CloseFails}}) {
        SCOPED_TRACE(c.what);
        for (const std::string& n : c.outputs) {
            kittest::writeText(dir / n, "earlier " + n + " and longer than the new bytes");
            ::chmod((dir / n).c_str(), 0640);
        }
        const std::string failing = c.outputs.back();
        const size_t descriptors = openDescriptors();
        {
            kit::PendingOutputs outs;
            for (const std::string& n : c.outputs) {
                std::FILE* f = outs.openStream((dir / n).string(), "wb");
                ASSERT_NE(f, nullptr);
                ASSERT_TRUE(writeAll(f, "later " + n));
            }
            if (c.how == Switched) {
                kittest::writeText(dir / "switch", "another file");
                fs::rename(dir / "switch", dir / failing);
            }
            std::map<std::string, Earlier> before;
            for (const std::string& n : c.outputs)
                before[n] = earlierOf(dir / n);
            const auto namesBefore = namesIn(dir);
            gRefuseRenameTo = c.outputs;
            if (c.how == CloseFails)
                gFailCloseOf = before[failing].inode;
            errno = 0;
            const bool committed = outs.commit();
            const int error = errno;
            gRefuseRenameTo.clear();
            gFailCloseOf = 0;
            EXPECT_FALSE(committed);
            EXPECT_EQ(error, c.how == Switched ? ESTALE : EIO) << std::strerror(error);
            EXPECT_EQ(outs.failedName(), (dir / failing).string());
            for (const std::string& n : c.outputs)
                EXPECT_TRUE(earlierOf(dir / n) == before[n]) << n << ": " << kittest::readText(dir / n);
            EXPECT_EQ(namesIn(dir).size(), namesBefore.size() - c.outputs.size());  // the temporary files went
        }
        EXPECT_EQ(openDescriptors(), descriptors);
        EXPECT_EQ(namesIn(dir), c.outputs);
        for (const std::string& n : c.outputs)
            fs::remove(dir / n);
    }
}

// The name switched to another file (or to a link to one) after the output
// opened: the exchange at commit() finds it and goes back, and the commit
// fails, leaving what is under the name as it is. A new output reached
// through a link that leads elsewhere by then is not left where the link
// led before. (The earlier file is kept under another name, as a file the
// switch leads to would be, so that its inode number is not the new one's.)
TEST_F(PendingOutput, AnOutputWhoseNameWasSwitchedBeforeCommitIsNotPutInPlace)
{
    struct Case {
        const char* what;
        bool earlier;    // `out` was a file of its own when the output opened
        bool toLink;     // it is switched to a link to `other`
    };
    for (const Case& c : {Case{"a file switched to another file", true, false},
                          Case{"a file switched to a link", true, true},
                          Case{"a dangling link retargeted", false, true}}) {
        SCOPED_TRACE(c.what);
        kittest::writeText(dir / "other", "another file");
        if (c.earlier)
            kittest::writeText(dir / "out", "earlier");
        else
            fs::create_symlink("made", dir / "out");
        kit::PendingOutputs outs;
        std::FILE* f = outs.openStream((dir / "out").string(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(writeAll(f, "later"));
        fs::rename(dir / "out", dir / "kept");
        if (c.toLink)
            fs::create_symlink(c.earlier ? "other" : "elsewhere", dir / "out");
        else
            fs::copy_file(dir / "other", dir / "out");
        const auto namesBefore = namesIn(dir);
        // A link's target, or a file's bytes.
        auto whatIsAt = [](const fs::path& p) {
            return fs::is_symlink(p) ? "a link to " + fs::read_symlink(p).string() : "a file of " + kittest::readText(p);
        };
        const std::string there = whatIsAt(dir / "out");
        EXPECT_FALSE(outs.commit());
        EXPECT_EQ(outs.failedName(), (dir / "out").string());
        EXPECT_EQ(whatIsAt(dir / "out"), there);
        EXPECT_EQ(kittest::readText(dir / "other"), "another file");
        outs.discard();
        auto expected = namesBefore;
        expected.erase(std::remove_if(expected.begin(), expected.end(), [](const std::string& n) { return n[0] == '.'; }),
                       expected.end());
        EXPECT_EQ(namesIn(dir), expected);
        for (const std::string& n : namesIn(dir))
            fs::remove(dir / n);
    }
}

// /proc/sys/fs/protected_symlinks at 1 for a scope, where it can be set:
// the kernel then follows no link in a sticky folder open to everyone
// whose owner is neither the follower nor the folder's owner.
struct ProtectedSymlinks {
    ProtectedSymlinks()
    {
        before = kittest::readText(kSetting);
        std::FILE* f = std::fopen(kSetting, "w");
        on = f && std::fputs("1", f) >= 0 && std::fclose(f) == 0 && kittest::readText(kSetting).rfind('1', 0) == 0;
        if (f && !on)
            std::fclose(f);
    }
    ~ProtectedSymlinks()
    {
        if (std::FILE* f = std::fopen(kSetting, "w")) {
            std::fputs(before.c_str(), f);
            std::fclose(f);
        }
    }
    static constexpr const char* kSetting = "/proc/sys/fs/protected_symlinks";
    std::string before;
    bool on = false;
};

// Root writes `folder/out` (a folder another user owns, or a sticky one
// open to everyone) while that user, held between root's lookups of the
// name, switches it from a file of its own (mode 06777) to a link to a
// file of root's alone. Root's file keeps its bytes, owner and mode, and
// nothing is left beside it; the run fails. In the sticky folder, with the
// kernel's link protection on, a link of that user's found from the start
// is not followed: neither to root's file nor to a file not made yet.
TEST_F(PendingOutput, ANameSwitchedByAnotherUserGivesThemNoFileOfRoots)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run as another user";
    const fs::path secret = dir / "secret";
    fs::create_directories(secret);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
    const ProtectedSymlinks protection;

    struct Case {
        const char* what;
        bool sticky;
        bool switched;     // else the link is there from the start
        const char* leadsTo;  // in secret/
    };
    for (const Case& c : {Case{"the user's folder, switched", false, true, "root.bin"},
                          Case{"a sticky folder, switched", true, true, "root.bin"},
                          Case{"a sticky folder, a link to root's file", true, false, "root.bin"},
                          Case{"a sticky folder, a link to no file", true, false, "made.bin"}}) {
        SCOPED_TRACE(c.what);
        if (!c.switched && !protection.on) {
            std::printf("(%s: left out, %s cannot be set here)\n", c.what, ProtectedSymlinks::kSetting);
            continue;
        }
        const fs::path folder = dir / (c.sticky ? "sticky" : "user");
        fs::create_directories(folder);
        if (c.sticky)
            ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
        else
            ASSERT_EQ(::chown(folder.c_str(), kOtherUser, kOtherGroup), 0);
        kittest::writeText(secret / "root.bin", "root's own");
        ASSERT_EQ(::chmod((secret / "root.bin").c_str(), 0600), 0);
        const Earlier rootsBefore = earlierOf(secret / "root.bin");
        const std::string target = std::string("../secret/") + c.leadsTo;
        ASSERT_EQ(asOtherUser(folder,
                              [&] {
                                  if (c.switched) {
                                      kittest::writeText("out", "the user's own");
                                      return ::chmod("out", 06777) == 0 ? 0 : 1;
                                  }
                                  return ::symlink(target.c_str(), "out") == 0 ? 0 : 1;
                              }),
                  0);

        const std::string output = folder.filename().string() + "/out";
        kittest::HeldRun run({PENDING_WRITER, output, "root's new bytes"}, dir, "hold=stat/out#1;hold=openat/out#1");
        bool switched = false;
        for (std::string call; !(call = run.nextCall()).empty(); run.resume()) {
            if (!c.switched || switched)
                continue;
            // Held right after root's first lookup of the name.
            switched = true;
            EXPECT_EQ(asOtherUser(folder,
                                  [&] {
                                      return ::symlink(target.c_str(), ".switch") == 0 && ::rename(".switch", "out") == 0
                                                 ? 0
                                                 : 1;
                                  }),
                      0);
        }
        EXPECT_EQ(switched, c.switched);
        EXPECT_NE(run.wait(), 0) << run.output();
        EXPECT_NE(run.output().find(output + ": "), std::string::npos) << run.output();
        if (!c.switched) {
            EXPECT_NE(run.output().find(std::strerror(EACCES)), std::string::npos) << run.output();
        }
        const Earlier rootsAfter = earlierOf(secret / "root.bin");
        EXPECT_TRUE(rootsAfter == rootsBefore) << "root.bin: owner " << rootsAfter.owner << ", mode " << std::oct
                                               << rootsAfter.mode << ", " << rootsAfter.bytes;
        EXPECT_EQ(namesIn(secret), std::vector<std::string>{"root.bin"});
        EXPECT_EQ(namesIn(folder), std::vector<std::string>{"out"});
        fs::remove_all(folder);
    }
}

} // namespace

namespace {

// The name in `folder` that starts with `prefix`, or "".
std::string nameStartingWith(const fs::path& folder, const std::string& prefix)
{
    for (const std::string& n : namesIn(folder))
        if (n.rfind(prefix, 0) == 0)
            return n;
    return {};
}

} // namespace

// Root writes outputs in a folder `user/sub` of another user's, while that
// user, held at root's renames, switches `sub` for a link to a sticky
// folder open to everyone (where root has a file of the same name, which
// that user may neither rename nor remove) and back. Every step of the
// commit acts in the folder the output was opened in: root's file in the
// sticky folder keeps its name, bytes, owner and mode, whatever the
// outcome of the run.
//   "a new output put back": `sub/y` is new and the second output's
//     temporary file disappears, so the run fails and `sub/y` is put back
//     (removed) while `sub` leads to the sticky folder;
//   "an exchange redirected": `sub/y` is the user's own file (06777); the
//     exchange of the two names runs while `sub` leads to the sticky
//     folder (where the user put a link to their file under the temporary
//     name), and the exchange back once `sub` is a folder again.
TEST_F(PendingOutput, AFolderSwitchedByAnotherUserDuringCommitLeavesRootsFilesAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run as another user";
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    struct Case {
        const char* what;
        bool earlier;        // sub/y is the user's own file
        const char* calls;   // where root is held
    };
    for (const Case& c : {Case{"a new output put back", false, "hold=rename/z#1"},
                          Case{"an exchange redirected", true, "hold=rename/y#1;hold=rename/y#2"}}) {
        SCOPED_TRACE(c.what);
        const fs::path sticky = dir / "sticky", user = dir / "user";
        fs::create_directories(sticky);
        ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
        kittest::writeText(sticky / "y", "root's own");
        ASSERT_EQ(::chmod((sticky / "y").c_str(), 0600), 0);
        const Earlier rootsBefore = earlierOf(sticky / "y");
        fs::create_directories(user);
        ASSERT_EQ(::chown(user.c_str(), kOtherUser, kOtherGroup), 0);
        ASSERT_EQ(asOtherUser(user,
                              [&] {
                                  if (::mkdir("sub", 0755) != 0)
                                      return 1;
                                  if (!c.earlier)
                                      return 0;
                                  kittest::writeText("sub/y", "the user's own");
                                  return ::chmod("sub/y", 06777) == 0 ? 0 : 1;
                              }),
                  0);

        std::vector<std::string> argv = {PENDING_WRITER, "user/sub/y", "root's new bytes"};
        if (!c.earlier) {
            argv.push_back("user/z");
            argv.push_back("root's other bytes");
        }
        kittest::HeldRun run(argv, dir, c.calls);
        // `sub` for a link to the sticky folder, or back.
        auto toSticky = [] {
            return ::rename("sub", "sub.real") == 0 && ::symlink("../sticky", "sub") == 0 ? 0 : 1;
        };
        auto toFolder = [] { return ::unlink("sub") == 0 && ::rename("sub.real", "sub") == 0 ? 0 : 1; };
        int held = 0;
        for (std::string call; !(call = run.nextCall()).empty(); run.resume()) {
            ++held;
            if (!c.earlier) {
                // Before the second output's rename: its temporary file goes.
                EXPECT_EQ(asOtherUser(user,
                                      [&] {
                                          const std::string temporary = nameStartingWith(".", ".z.");
                                          return !temporary.empty() && ::unlink(temporary.c_str()) == 0 ? toSticky()
                                                                                                        : 1;
                                      }),
                          0);
            } else if (held == 1) {
                // Before the exchange: the temporary name leads to the
                // user's file in the sticky folder too.
                EXPECT_EQ(asOtherUser(user,
                                      [&] {
                                          const std::string temporary = nameStartingWith("sub", ".y.");
                                          return !temporary.empty() &&
                                                         ::link("sub/y", ("../sticky/" + temporary).c_str()) == 0
                                                     ? toSticky()
                                                     : 1;
                                      }),
                          0);
            } else {
                EXPECT_EQ(asOtherUser(user, toFolder), 0);
            }
        }
        run.wait();
        const Earlier rootsAfter = earlierOf(sticky / "y");
        EXPECT_TRUE(rootsAfter == rootsBefore) << "sticky/y: owner " << rootsAfter.owner << ", mode " << std::oct
                                               << rootsAfter.mode << ", " << rootsAfter.bytes << "\n"
                                               << run.output();
        // Nothing of root's appeared in the sticky folder.
        for (const std::string& n : namesIn(sticky)) {
            struct stat st {};
            ASSERT_EQ(::lstat((sticky / n).c_str(), &st), 0);
            EXPECT_TRUE(n == "y" || st.st_uid == kOtherUser) << n << " is root's";
        }
        fs::remove_all(sticky);
        fs::remove_all(user);
    }
}

// A writer that opens its output by the name prepare() gives (a library
// that writes a file by name), as root, in a folder of another user's:
// between prepare() and the writer's open that user puts a link to a file
// of root's alone where the temporary file was, or switches a folder on the
// way for a link to a folder of theirs holding such a link under the
// temporary file's name. The writer writes the file prepare() made, and
// root's file keeps its bytes, owner and mode.
TEST_F(PendingOutput, TheNamePrepareGivesLeadsToTheFileItMadeWhateverTheNamesBecome)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run as another user";
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    const fs::path secret = dir / "secret";
    fs::create_directories(secret);
    ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
    for (bool folderSwitched : {false, true}) {
        SCOPED_TRACE(folderSwitched ? "a folder switched" : "the temporary file switched");
        kittest::writeText(secret / "root.bin", "root's own");
        ASSERT_EQ(::chmod((secret / "root.bin").c_str(), 0600), 0);
        const Earlier rootsBefore = earlierOf(secret / "root.bin");
        const fs::path user = dir / "user";
        fs::create_directories(user);
        ASSERT_EQ(::chown(user.c_str(), kOtherUser, kOtherGroup), 0);
        ASSERT_EQ(asOtherUser(user, [] { return ::mkdir("sub", 0755) == 0 && ::mkdir("elsewhere", 0755) == 0 ? 0 : 1; }),
                  0);
        kit::PendingOutputs outs;
        const std::string name = outs.prepare((user / "sub" / "out").string());
        ASSERT_NE(name, "");
        const std::string temporary = nameStartingWith(user / "sub", ".out.");
        ASSERT_NE(temporary, "");
        const std::string toRoots = "../../secret/root.bin";
        EXPECT_EQ(asOtherUser(user,
                              [&] {
                                  if (!folderSwitched)
                                      return ::unlink(("sub/" + temporary).c_str()) == 0 &&
                                                     ::symlink(toRoots.c_str(), ("sub/" + temporary).c_str()) == 0
                                                 ? 0
                                                 : 1;
                                  return ::symlink(toRoots.c_str(), ("elsewhere/" + temporary).c_str()) == 0 &&
                                                 ::rename("sub", "sub.real") == 0 && ::symlink("elsewhere", "sub") == 0
                                             ? 0
                                             : 1;
                              }),
                  0);
        {
            std::ofstream writer(name, std::ios::binary);
            writer << "root's new bytes";
        }
        const Earlier rootsAfter = earlierOf(secret / "root.bin");
        EXPECT_TRUE(rootsAfter == rootsBefore) << "root.bin: owner " << rootsAfter.owner << ", mode " << std::oct
                                               << rootsAfter.mode << ", " << rootsAfter.bytes;
        outs.discard();
        fs::remove_all(user);
    }
}

// SIGTERM sent to a program with an idle second thread while its writing
// thread, holding the signal, has just made an output's temporary file
// (held at that open): the idle thread takes the signal. The temporary
// file is removed all the same, and the run ends by the signal with the
// earlier output as it was.
TEST_F(PendingOutput, ASignalTakenByAnotherThreadWhileATemporaryFileIsMadeRemovesIt)
{
    for (bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "replacing a file" : "a new output");
        if (earlier)
            kittest::writeText(dir / "out", "earlier");
        kittest::HeldRun run({PENDING_WRITER, "out", "later"}, dir, "hold=openat;report=flock",
                             {"PENDING_WRITER_IDLE_THREAD=1"});
        bool signalled = false;
        for (std::string call; !(call = run.nextCall()).empty(); run.resume()) {
            if (signalled || call.rfind("openat .out.", 0) != 0)
                continue;
            signalled = true;
            run.signal(SIGTERM);
            // The idle thread's handler has returned (flock), or it ended
            // the program: either way it is done with the signal.
            const std::string next = run.nextCall();
            EXPECT_TRUE(next == "flock" || next.empty()) << next;
            if (next.empty())
                break;
        }
        EXPECT_TRUE(signalled);
        EXPECT_EQ(run.wait(), 128 + SIGTERM) << run.output();
        EXPECT_EQ(namesIn(dir), earlier ? std::vector<std::string>{"out"} : std::vector<std::string>{});
        if (earlier) {
            EXPECT_EQ(kittest::readText(dir / "out"), "earlier");
        }
        for (const std::string& n : namesIn(dir))
            fs::remove(dir / n);
    }
}
