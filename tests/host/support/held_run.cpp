/*
 * Runs a child process with the call-hold library preloaded and two pipes to it: one brings back
 * its report lines, the other carries the bytes that release held calls. The constructor forks and
 * execs, nextCall() reads reports, resume() answers a hold, and wait() reaps the child and then
 * loads what it printed. status_ stays -1 until the child is reaped. When set-up stops before the
 * fork, pid_ and both descriptors stay -1, so nextCall() gives "" and wait() gives -1 at once.
 */
#include "held_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "kit_test_support.h"

extern char** environ;

namespace kittest {

namespace {

// The environment with `changes` (NAME=VALUE) put over it.
std::vector<std::string> environmentWith(const std::vector<std::string>& changes)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        bool replaced = false;
        // The comparison takes in the '=', so KIT_CALLS= (10 characters) replaces KIT_CALLS but
        // leaves KIT_CALLS_TO alone. Each change must have an '=': without one the length is npos
        // + 1, which is 0, and every entry would match.
        for (const std::string& c : changes)
            replaced = replaced || entry.compare(0, c.find('=') + 1, c, 0, c.find('=') + 1) == 0;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), changes.begin(), changes.end());
    return env;
}

std::string variable(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace

HeldRun::HeldRun(const std::vector<std::string>& argv, const std::filesystem::path& cwd, const std::string& calls,
                 const std::vector<std::string>& env)
{
    int reports[2], resumes[2];
    // The child clears close-on-exec on just the two ends it needs. Its copy of resumes[1] must go
    // at the exec, or the close in wait() would not reach a held call as end of file.
    if (::pipe2(reports, O_CLOEXEC) != 0 || ::pipe2(resumes, O_CLOEXEC) != 0)
        return;
    char pattern[] = "/tmp/kit-held-run-XXXXXX";
    const int out = ::mkstemp(pattern);
    if (out < 0)
        return;
    outputFile_ = pattern;

    // The program's ends keep their numbers across the exec.
    const std::string preload = binPath("libkit_call_hold.so").string();
    const std::string before = variable("LD_PRELOAD");
    const std::string asan = variable("ASAN_OPTIONS");
    std::vector<std::string> changes = {
        "LD_PRELOAD=" + preload + (before.empty() ? "" : ":" + before),
        // The preloaded library comes before a sanitizer's run-time.
        "ASAN_OPTIONS=" + (asan.empty() ? std::string() : asan + ":") + "verify_asan_link_order=0",
        "KIT_CALLS=" + calls,
        "KIT_CALLS_TO=" + std::to_string(reports[1]),
        "KIT_CALLS_FROM=" + std::to_string(resumes[0]),
    };
    changes.insert(changes.end(), env.begin(), env.end());
    std::vector<std::string> envText = environmentWith(changes);
    // These pointers lead into envText and argText, which must not change before the exec.
    std::vector<char*> envp, args;
    for (std::string& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText = argv;
    for (std::string& a : argText)
        args.push_back(a.data());
    args.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        // Both outputs share one open file and so one offset, which keeps their text in the order
        // written. A set-up failure shows as exit status 126, a failed exec as 127.
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
            ::_exit(126);
        if (::fcntl(reports[1], F_SETFD, 0) != 0 || ::fcntl(resumes[0], F_SETFD, 0) != 0)
            ::_exit(126);
        // A relative argv[0] is resolved from the new folder; execve does not search PATH.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(reports[1]);
    ::close(resumes[0]);
    reports_ = reports[0];
    resumes_ = resumes[1];
}

HeldRun::~HeldRun()
{
    // wait() reads the output file, so it has to come before the removal below.
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    if (reports_ >= 0)
        ::close(reports_);
    if (resumes_ >= 0)
        ::close(resumes_);
    if (!outputFile_.empty()) {
        std::error_code ec;
        std::filesystem::remove(outputFile_, ec);
    }
}

std::string HeldRun::nextCall(int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // One read can bring several lines or part of one. Whole lines are handed out first, even
        // when the time is up; a part stays in unread_ until the rest arrives.
        const size_t newline = unread_.find('\n');
        if (newline != std::string::npos) {
            std::string line = unread_.substr(0, newline);
            unread_.erase(0, newline + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (reports_ < 0 || left.count() <= 0)
            return "";
        pollfd p{reports_, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return "";
        char chunk[512];
        const ssize_t n = ::read(reports_, chunk, sizeof chunk);
        if (n <= 0)
            return "";  // every holder of the other end has ended
        unread_.append(chunk, size_t(n));
    }
}

void HeldRun::resume()
{
    // With no call held, the byte stays in the pipe and the next hold passes at once.
    if (resumes_ >= 0)
        (void)!::write(resumes_, "r", 1);
}

void HeldRun::signal(int sig)
{
    // Once the child is reaped its pid may belong to another process.
    if (pid_ > 0 && status_ < 0)
        ::kill(pid_, sig);
}

int HeldRun::wait()
{
    if (status_ >= 0 || pid_ <= 0)
        return status_;
    // Nothing more to let go: a held call goes on at once.
    if (resumes_ >= 0) {
        ::close(resumes_);
        resumes_ = -1;
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by SIGKILL (9), for example, gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    output_ = readText(outputFile_);
    return status_;
}

} // namespace kittest
