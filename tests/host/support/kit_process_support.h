// Helpers for tests that run several of the kit's processes at once: the
// simulator's daemon, a program started with a variable set for it alone,
// the wait for another process's kpl watch thread, the target program's
// command line, and a staged copy of programs and libraries.
#ifndef KIT_PROCESS_SUPPORT_H
#define KIT_PROCESS_SUPPORT_H

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "usb2exi/SimDaemonProcess.h"

namespace kittest {

// Sets an environment variable (unsets it for a null value) for the life of
// the object, then puts back what was there. Processes started meanwhile
// inherit it; this process's later ones do not.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> before_;
};

// The simulator's daemon `program` serving the folder `dir` (made here, mode
// 0700) with `args`, and this process's adapter layer pointed at it
// (ZV_USB2EXI_SIM), so the programs it starts find it too. The caller checks
// ready().
std::unique_ptr<usb2exi::sim::SimDaemonProcess> startDaemon(const std::filesystem::path& program, const std::string& dir,
                                                            const std::vector<std::string>& args);

// `program` followed by `args`, as an argument vector.
std::vector<std::string> command(const std::filesystem::path& program, const std::vector<std::string>& args);

// The target program (usb2exi-peer at `program`) on the daemon's folder,
// each wait up to 20 s, running `steps`.
std::vector<std::string> peerCommand(const std::filesystem::path& program, const std::string& simDir,
                                     const std::vector<std::string>& steps);

// Waits until a kpl watch thread in another process waits for requests:
// a request pulsed before that is lost (the asker would wait out its whole
// time). Fails the test when none does within about 5 s.
void awaitWatch();

// Programs (from the build tree) into stage/bin, libraries into stage/lib.
void stageCopy(const std::filesystem::path& stage, const std::vector<std::string>& programs,
               const std::vector<std::string>& libraries);

// Each library mapped by process `pid` comes from `libDir`, none from the
// build tree.
void expectMappedFrom(pid_t pid, const std::filesystem::path& libDir, const std::vector<std::string>& libraries);

} // namespace kittest

#endif
