// A program run with the call-hold library preloaded (call_hold.c), so a
// test can order itself against the program at named calls: the program
// reports a call, waits there until the test lets it go on, or gets a
// failure from it. Orders are waited for, never slept for.
#ifndef KIT_HELD_RUN_H
#define KIT_HELD_RUN_H

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kittest {

class HeldRun {
public:
    // Starts argv in `cwd` (standard input /dev/null) with the directives
    // `calls` (KIT_CALLS, see call_hold.c) and the extra NAME=VALUE
    // variables `env`.
    HeldRun(const std::vector<std::string>& argv, const std::filesystem::path& cwd, const std::string& calls,
            const std::vector<std::string>& env = {});
    ~HeldRun();
    HeldRun(const HeldRun&) = delete;
    HeldRun& operator=(const HeldRun&) = delete;

    // The next call the program reported ("rename bi2.bin"), or "" when it
    // ended first or none came within `timeoutMs`.
    std::string nextCall(int timeoutMs = 60000);
    // Lets the held call go on.
    void resume();
    // Sends `sig` to the program.
    void signal(int sig);
    // Waits for the end (a held call goes on): the exit status, or 128 +
    // the signal that ended it.
    int wait();
    // Standard output and error together, once wait() returned.
    const std::string& output() const { return output_; }

private:
    pid_t pid_ = -1;
    int reports_ = -1;  // the program's reports, read here
    int resumes_ = -1;  // a byte here lets a held call go on
    std::string unread_;
    std::filesystem::path outputFile_;
    std::string output_;
    int status_ = -1;
};

} // namespace kittest

#endif
