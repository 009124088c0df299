/*
 * Support code for host tests: it starts programs with their input and output on pipes, looks up
 * built programs and outside tools, moves whole files in and out of memory, cuts up captured text
 * and gives a test its folder. The process helpers all come down to run(), which forks, feeds and
 * drains the pipes in one poll loop and then waits for the exit status. The file readers report no
 * errors of their own: an unreadable file comes back empty. SetUp() makes the folder, and
 * TearDown() removes it unless the test failed.
 */
#include "kit_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace kittest {

RunResult run(const std::vector<std::string>& argv, const fs::path& cwd, const std::string& input)
{
    RunResult result;
    int inPipe[2], outPipe[2], errPipe[2];
    // No pipe means no child: the status stays -1, which no ended child can give.
    if (pipe(inPipe) || pipe(outPipe) || pipe(errPipe)) return result;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // The child must not keep the write end of its own input open, or it would never read an
        // end of file there.
        close(inPipe[0]); close(inPipe[1]);
        close(outPipe[0]); close(outPipe[1]);
        close(errPipe[0]); close(errPipe[1]);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execvp comes back only on failure; 127 then says so, as a shell does, and _exit leaves
        // the parent's buffered output unflushed in this copy.
        execvp(args[0], args.data());
        _exit(127);
    }
    // The outputs reach their end of file only once the parent's copies of the write ends are
    // closed too.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    // A child that stops reading early must give a failed write here, not a signal that kills the
    // test.
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    if (input.empty()) { close(inPipe[1]); inPipe[1] = -1; }
    // poll passes over an entry whose fd is -1, which is how finished pipes leave the loop.
    pollfd fds[3] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}, {inPipe[1], POLLOUT, 0}};
    int open = 2;
    while (open > 0 || fds[2].fd >= 0) {
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP can come with data still in the pipe, so reading goes on until read gives 0.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
                char buf[65536];
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    (i == 0 ? result.out : result.err).append(buf, size_t(n));
                } else {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(fds[2].fd, input.data() + written, input.size() - written);
            if (n > 0) written += size_t(n);
            if (n <= 0 || written == input.size()) {
                close(fds[2].fd);
                fds[2].fd = -1;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by signal 9 gives 137.
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
    return result;
}

RunResult shell(const std::string& command, const fs::path& cwd)
{
    return run({"/bin/sh", "-c", command}, cwd);
}

fs::path binPath(const std::string& name)
{
    const char* env = std::getenv("KIT_BIN_DIR");
    fs::path base = env && *env ? fs::path(env) : fs::path(KIT_BIN_DIR_DEFAULT);
    return base / name;
}

bool haveProgram(const std::string& name)
{
    return run({"/bin/sh", "-c", "command -v '" + name + "' >/dev/null 2>&1"}).status == 0;
}

std::vector<std::string> withoutProc(Hidden hidden, const std::vector<std::string>& argv)
{
    if (::geteuid() != 0) return {};
    const RunResult unshare = run({"/bin/sh", "-c", "command -v unshare"});
    if (unshare.status != 0) return {};
    // The shell's own process becomes the program: /proc/$$ is its.
    const std::string folder = hidden == Hidden::Proc ? "/proc" : "/proc/$$/fd";
    // The words after the -c script become $0 ("sh") and "$@", so argv appended to this head is
    // what the shell executes.
    const std::vector<std::string> head = {unshare.out.substr(0, unshare.out.find('\n')), "--mount", "/bin/sh", "-c",
                                           "mount -t tmpfs none " + folder + " && exec \"$@\"", "sh"};
    // A probe: the folder is empty for the program.
    std::vector<std::string> probe = head;
    probe.insert(probe.end(), {"/bin/ls", "-A", hidden == Hidden::Proc ? "/proc" : "/proc/self/fd"});
    const RunResult seen = run(probe);
    if (seen.status != 0 || !seen.out.empty()) return {};
    std::vector<std::string> wrapped = head;
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

std::vector<uint8_t> readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path& path, const std::vector<uint8_t>& data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

void writeText(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::vector<std::string> namesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(text.substr(at, nl - at));
    return out;
}

size_t countOf(const std::string& text, const std::string& piece)
{
    size_t n = 0;
    // Steps on by one character, so overlapping matches count: "aa" stands twice in "aaa".
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

void TempDirTest::SetUp()
{
    std::random_device rd;
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // Names of parameterised tests contain slashes, which would make subfolders.
    for (auto& c : name)
        if (c == '/') c = '_';
    dir = fs::temp_directory_path() / ("kit-" + name + "-" + std::to_string(rd()));
    fs::remove_all(dir);
    fs::create_directories(dir);
}

void TempDirTest::TearDown()
{
    if (!HasFailure()) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
}

} // namespace kittest
