// pending_writer NAME TEXT [NAME TEXT ...]: writes each TEXT as the output
// NAME through kit::PendingOutputs, then commits them together; the
// program the outputs tests run under call holds, as any tool would be.
// Status 0 when committed; 1 when an output cannot be opened or written,
// 2 when the commit fails, each with "NAME: reason" on standard error.
//
// Variables that change the run, for the tests that order themselves
// against it:
//   PENDING_WRITER_IDLE_THREAD  a second thread idles from the start and
//       takes the signals sent to the process while the writing thread
//       holds them; each time a handler has run on it, it calls
//       flock(-1, 0), which a test sees through the call holds
//       (report=flock).
//   PENDING_WRITER_BLOCK_SIGNALS  the writing thread holds SIGINT,
//       SIGTERM, SIGHUP, SIGQUIT and SIGPIPE throughout, so that the idle
//       thread takes every one sent to the process.
//   PENDING_WRITER_BY_NAME  each output is written by an std::ofstream
//       opened by the name prepare() gives, as a library that writes a
//       file by name would.
//   PENDING_WRITER_HANDLER  a SIGTERM handler of the program's own, there
//       before the first output opens: it calls flock(-1, 0), then ends
//       the process with status 9.
//   PENDING_WRITER_GATE=FIFO  before each output after the first, and
//       before the commit, the writing thread calls stat(FIFO) (a test
//       sees it: report=stat/LEAF) and waits for one byte from it; a 'd'
//       before the commit discards the outputs instead, then the program
//       calls flock(-1, 0) and ends with status 3.
//   PENDING_WRITER_THREAD_PER_OUTPUT  each output is written and committed
//       by a thread of its own, with a PendingOutputs of its own; the
//       first that fails ends the process with its status.
//   PENDING_WRITER_FILE_SIZE_LIMIT=N  the file size limit (RLIMIT_FSIZE)
//       is N bytes, with SIGXFSZ's own action.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/pendingoutput.h"

namespace {

int refuse(int status, const std::string& name)
{
    std::fprintf(stderr, "pending_writer: %s: %s\n", name.c_str(), std::strerror(errno));
    return status;
}

bool asked(const char* variable)
{
    return std::getenv(variable) != nullptr;
}

void holdEndingSignals()
{
    sigset_t set;
    ::sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
        ::sigaddset(&set, sig);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Starts the idle thread; returns once it waits for signals. It takes a
// signal only inside sigsuspend(), so that its handler cannot run before
// it waits.
void startIdleThread()
{
    int ready[2];
    if (::pipe(ready) != 0)
        std::exit(refuse(64, "pipe"));
    std::thread idle([signalled = ready[1]] {
        sigset_t all, none;
        ::sigfillset(&all);
        ::sigemptyset(&none);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        (void)!::write(signalled, "r", 1);
        for (;;) {
            ::sigsuspend(&none);
            (void)::flock(-1, 0);
        }
    });
    idle.detach();
    char c;
    while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
    }
}

// The gate of PENDING_WRITER_GATE: the byte read, or 0 without a gate.
struct Gate {
    std::string path;
    int fd = -1;
    char pass()
    {
        if (fd < 0)
            return 0;
        struct stat st;
        (void)::stat(path.c_str(), &st);
        char c = 0;
        while (::read(fd, &c, 1) < 0 && errno == EINTR) {
        }
        return c;
    }
};

Gate gGate;

// Writes the outputs argv[first], argv[first + 1], ... (NAME TEXT pairs up
// to `end`) and commits them: the status.
int writeOutputs(char** argv, int first, int end)
{
    kit::PendingOutputs outputs;
    for (int i = first; i + 1 < end; i += 2) {
        if (i > 1)
            gGate.pass();
        const std::string text = argv[i + 1];
        if (asked("PENDING_WRITER_BY_NAME")) {
            const std::string name = outputs.prepare(argv[i]);
            if (name.empty())
                return refuse(1, argv[i]);
            std::ofstream out(name, std::ios::binary);
            if (!(out << text) || (out.close(), !out))
                return refuse(1, argv[i]);
            continue;
        }
        const int fd = outputs.open(argv[i]);
        if (fd < 0)
            return refuse(1, argv[i]);
        bool written = true;
        for (size_t done = 0; written && done < text.size();) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            written = n > 0;
            done += written ? size_t(n) : 0;
        }
        if (::close(fd) != 0 || !written)
            return refuse(1, argv[i]);
    }
    if (gGate.pass() == 'd') {
        outputs.discard();
        (void)::flock(-1, 0);
        return 3;
    }
    if (!outputs.commit())
        return refuse(2, outputs.failedName());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc % 2 == 0) {
        std::fprintf(stderr, "usage: pending_writer NAME TEXT [NAME TEXT ...]\n");
        return 64;
    }
    if (const char* limit = std::getenv("PENDING_WRITER_FILE_SIZE_LIMIT")) {
        const rlimit bytes{rlim_t(std::atoll(limit)), rlim_t(std::atoll(limit))};
        std::signal(SIGXFSZ, SIG_DFL);
        if (::setrlimit(RLIMIT_FSIZE, &bytes) != 0)
            return refuse(64, "setrlimit");
    }
    if (asked("PENDING_WRITER_HANDLER")) {
        struct sigaction own {};
        own.sa_handler = [](int) {
            (void)::flock(-1, 0);
            ::_exit(9);
        };
        ::sigaction(SIGTERM, &own, nullptr);
    }
    if (const char* gate = std::getenv("PENDING_WRITER_GATE")) {
        gGate.path = gate;
        gGate.fd = ::open(gate, O_RDONLY | O_CLOEXEC);
        if (gGate.fd < 0)
            return refuse(64, gate);
    }
    if (asked("PENDING_WRITER_IDLE_THREAD"))
        startIdleThread();
    if (asked("PENDING_WRITER_BLOCK_SIGNALS"))
        holdEndingSignals();
    if (!asked("PENDING_WRITER_THREAD_PER_OUTPUT"))
        return writeOutputs(argv, 1, argc);
    std::vector<std::thread> writers;
    for (int i = 1; i + 1 < argc; i += 2)
        writers.emplace_back([argv, i] {
            if (const int status = writeOutputs(argv, i, i + 2))
                std::exit(status);
        });
    for (std::thread& t : writers)
        t.join();
    return 0;
}
