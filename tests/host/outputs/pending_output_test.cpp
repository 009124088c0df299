// kit::PendingOutputs on its own: what a committed output looks like
// (bytes, permission bits, links kept), what a failed or interrupted run
// leaves (nothing new, earlier files as they were), and the names written
// directly (/dev/null, a FIFO, /dev/stdout).
#include "kit/pendingoutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit_test_support.h"

namespace {

// The test's rename: the real one, and then, when asked, SIGTERM to this
// process, as if it had come between two renames of one commit.
std::atomic<bool> gTermAfterRename{false};

} // namespace

extern "C" int rename(const char* from, const char* to) noexcept
{
    const int r = int(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
    if (gTermAfterRename.exchange(false)) {
        const int saved = errno;
        ::raise(SIGTERM);
        errno = saved;
    }
    return r;
}

namespace {

namespace fs = std::filesystem;

std::vector<std::string> namesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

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
    EXPECT_EQ(outs.prepare("/dev/null"), "/dev/null");
    ASSERT_TRUE(outs.commit());
    struct stat st {};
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
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        kittest::writeText(dir / "earlier", "earlier bytes");
        ::chmod((dir / "earlier").c_str(), 0604);
        const int status = signalWhileHolding(
            [&] {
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

} // namespace
