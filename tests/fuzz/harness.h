// Shared by the libFuzzer harnesses: each input is written to a file in a
// private folder (the readers under test take file names), and a tool that
// ends the run (exit) inside the target is turned into an exception the
// harness catches, so a refusal is an ordinary outcome, not a finding.
#ifndef KIT_FUZZ_HARNESS_H
#define KIT_FUZZ_HARNESS_H

#include <dirent.h>
#include <fcntl.h>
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

// The descriptors open now; closeNewDescriptors closes any opened since
// (a tool that ends the run leaves its files to the process's exit).
inline std::vector<int> openDescriptors()
{
    std::vector<int> fds;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                fds.push_back(std::atoi(e->d_name));
        closedir(d);
    }
    return fds;
}

inline void closeNewDescriptors(const std::vector<int>& before)
{
    for (int fd : openDescriptors()) {
        bool old = false;
        for (int b : before)
            old = old || b == fd;
        if (!old && fd > 2)
            close(fd);
    }
}

// Runs f() as the target; a call to exit inside it ends f with ToolExit.
// Files the target left open (a tool that ends the run leaves them to the
// process's exit) are closed after it.
template <typename F>
int runTarget(F&& f)
{
    const std::vector<int> before = openDescriptors();
    insideTarget() = true;
    int status = 0;
    try {
        status = f();
    } catch (const ToolExit& e) {
        status = e.status;
    }
    insideTarget() = false;
    closeNewDescriptors(before);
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
