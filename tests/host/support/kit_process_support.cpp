/*
 * Prepares and checks the surroundings of tests that span several processes. Settings reach the
 * child processes through this process's environment, so ScopedEnv and startDaemon() have to run
 * before the programs that should see them are started. awaitWatch() then holds the test back
 * until another process is ready for requests, and expectMappedFrom() checks a running process
 * against a folder such as the one stageCopy() fills.
 */
#include "kit_process_support.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "kit_test_support.h"
#include "zv/win32.h"

namespace fs = std::filesystem;

namespace kittest {

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name)
{
    // Copied before the change below, which may invalidate getenv's pointer. An empty before_
    // means the variable was unset, which differs from set to "".
    if (const char* old = std::getenv(name)) before_ = old;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
    if (before_)
        setenv(name_.c_str(), before_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

std::unique_ptr<usb2exi::sim::SimDaemonProcess> startDaemon(const fs::path& program, const std::string& dir,
                                                            const std::vector<std::string>& args)
{
    mkdir(dir.c_str(), 0700);
    auto daemon = usb2exi::sim::StartSimDaemon(program.string(), dir, args);
    // Stays set after the daemon object is gone; nothing here puts the old value back.
    setenv("ZV_USB2EXI_SIM", dir.c_str(), 1);
    return daemon;
}

std::vector<std::string> command(const fs::path& program, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<std::string> peerCommand(const fs::path& program, const std::string& simDir,
                                     const std::vector<std::string>& steps)
{
    std::vector<std::string> argv{program.string(), "--dir", simDir, "--timeout", "20000"};
    argv.insert(argv.end(), steps.begin(), steps.end());
    return argv;
}

void awaitWatch()
{
    zv::HANDLE request = nullptr;
    for (int i = 0; i < 5000 && !request; ++i) {
        request = zv::OpenEventA(zv::SYNCHRONIZE, zv::FALSE, "ZVKPL$EVENT");
        if (!request) zv::Sleep(1);
    }
    // A failed ASSERT leaves only this function, so the caller's test goes on unless it checks for
    // the failure.
    ASSERT_NE(request, nullptr);
    // The event can exist before its thread waits on it, hence a second loop with its own 5000
    // tries.
    for (int i = 0; i < 5000 && zv::WaiterCount(request) < 1; ++i) zv::Sleep(1);
    EXPECT_EQ(zv::WaiterCount(request), 1);
    zv::CloseHandle(request);
}

void stageCopy(const fs::path& stage, const std::vector<std::string>& programs, const std::vector<std::string>& libraries)
{
    fs::create_directories(stage / "bin");
    fs::create_directories(stage / "lib");
    // copy_file throws when the target exists, so a name may be staged only once per folder.
    for (const auto& program : programs) fs::copy_file(binPath(program), stage / "bin" / program);
    for (const auto& library : libraries) fs::copy_file(binPath(library), stage / "lib" / library);
}

void expectMappedFrom(pid_t pid, const fs::path& libDir, const std::vector<std::string>& libraries)
{
    // A snapshot: the process must be alive with its libraries already loaded. The kernel lists
    // resolved paths, so libDir has to be absolute and free of symbolic links.
    std::string maps = readText("/proc/" + std::to_string(pid) + "/maps");
    for (const auto& library : libraries) {
        EXPECT_NE(maps.find((libDir / library).string()), std::string::npos) << library;
        EXPECT_EQ(maps.find(binPath(library).string()), std::string::npos) << library;
    }
}

} // namespace kittest
