// Shared by the libFuzzer harnesses: each input is written to a file in a
// private folder (the readers under test take file names), and a tool that
// ends the run (exit) inside the target is turned into an exception the
// harness catches, so a refusal is an ordinary outcome, not a finding. A
// file the tool returns without closing is a finding.
#ifndef KIT_FUZZ_HARNESS_H
#define KIT_FUZZ_HARNESS_H

#include <dirent.h>
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fuzz {

// Thrown by the exit wrapper while a target runs.
struct ToolExit {
    int status;
};

inline bool& insideTarget()
{
    static bool inside = false;
    return inside;
}

// Works in a fresh folder of its own (in memory when /dev/shm is there).
inline void enterPrivateFolder()
{
    static bool done = false;
    if (done)
        return;
    char shm[] = "/dev/shm/kitfuzz.XXXXXX", tmp[] = "/tmp/kitfuzz.XXXXXX";
    const char* folder = mkdtemp(shm);
    if (!folder)
        folder = mkdtemp(tmp);
    if (!folder || chdir(folder) != 0)
        std::abort();
    static std::string made = folder;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(made, ec);
    });
    done = true;
}

inline void writeInput(const char* name, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(name, "wb");
    if (!f || (size && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0)
        std::abort();
}

// The descriptors open now, without the one this listing holds on
// /proc/self/fd itself (counted as open before the target, a descriptor
// the target left at that number would go unseen).
inline std::vector<int> openDescriptors()
{
    std::vector<int> fds;
    if (DIR* d = opendir("/proc/self/fd")) {
        const int listing = dirfd(d);
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') {
                const int fd = std::atoi(e->d_name);
                if (fd != listing)
                    fds.push_back(fd);
            }
        closedir(d);
    }
    return fds;
}

// The descriptors open now that were not open before.
inline std::vector<int> newDescriptors(const std::vector<int>& before)
{
    std::vector<int> opened;
    for (int fd : openDescriptors()) {
        bool old = false;
        for (int b : before)
            old = old || b == fd;
        if (!old)
            opened.push_back(fd);
    }
    return opened;
}

// A tool that returned with a file still open leaks it: a finding. The
// message goes where the sanitizers report (libFuzzer's -close_fd_mask
// silences standard error), then the run ends as a crash, so the input is
// kept and a smoke run fails.
[[noreturn]] inline void reportLeakedDescriptor(int fd)
{
    char target[256] = "?";
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n >= 0)
        target[n] = 0;
    char message[400];
    std::snprintf(message, sizeof message, "descriptor %d (%s) left open by the tool under test", fd, target);
    std::fprintf(stderr, "==%d== ERROR: %s\n", int(getpid()), message);
    if (&__sanitizer_report_error_summary)
        __sanitizer_report_error_summary(message);
    std::abort();
}

// Runs f() as the target; a call to exit inside it ends f with ToolExit.
// A tool that ends the run with exit leaves its files to the process's
// exit: they are closed here. A tool that returns must have closed every
// file it opened; one left open is reported as a finding.
template <typename F>
int runTarget(F&& f)
{
    const std::vector<int> before = openDescriptors();
    insideTarget() = true;
    int status = 0;
    bool exited = false;
    try {
        status = f();
    } catch (const ToolExit& e) {
        status = e.status;
        exited = true;
    }
    insideTarget() = false;
    for (int fd : newDescriptors(before)) {
        if (!exited)
            reportLeakedDescriptor(fd);
        close(fd);
    }
    return status;
}

// Runs a tool's main (compiled under another name) with these arguments.
inline int runMain(int (*toolMain)(int, char**), std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return runTarget([&] { return toolMain(int(args.size()), argv.data()); });
}

} // namespace fuzz

#endif
