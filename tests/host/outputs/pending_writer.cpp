// pending_writer NAME TEXT [NAME TEXT ...]: writes each TEXT as the output
// NAME through kit::PendingOutputs, then commits them together; the
// program the outputs tests run under call holds, as any tool would be.
// Status 0 when committed; 1 when an output cannot be opened or written,
// 2 when the commit fails, each with "NAME: reason" on standard error.
// With PENDING_WRITER_IDLE_THREAD set, a second thread idles from the
// start and takes the signals sent to the process while the writing thread
// holds them; each time a handler has run on it, it calls flock(-1, 0),
// which a test sees through the call holds (report=flock).
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "kit/pendingoutput.h"

namespace {

int refuse(int status, const std::string& name)
{
    std::fprintf(stderr, "pending_writer: %s: %s\n", name.c_str(), std::strerror(errno));
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc % 2 == 0) {
        std::fprintf(stderr, "usage: pending_writer NAME TEXT [NAME TEXT ...]\n");
        return 64;
    }
    if (std::getenv("PENDING_WRITER_IDLE_THREAD")) {
        // The idle thread takes a signal only inside sigsuspend(), so that
        // its handler cannot run before it waits.
        std::atomic<bool> waiting{false};
        std::thread idle([&waiting] {
            sigset_t all, none;
            ::sigfillset(&all);
            ::sigemptyset(&none);
            ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
            waiting = true;
            for (;;) {
                ::sigsuspend(&none);
                (void)::flock(-1, 0);
            }
        });
        idle.detach();
        while (!waiting)
            std::this_thread::yield();
    }
    kit::PendingOutputs outputs;
    for (int i = 1; i + 1 < argc; i += 2) {
        const int fd = outputs.open(argv[i]);
        if (fd < 0)
            return refuse(1, argv[i]);
        const size_t size = std::strlen(argv[i + 1]);
        const bool written = ::write(fd, argv[i + 1], size) == ssize_t(size);
        if (::close(fd) != 0 || !written)
            return refuse(1, argv[i]);
    }
    if (!outputs.commit())
        return refuse(2, outputs.failedName());
    return 0;
}
