// Test helper: runs usb2exi-simd in a child process for the lifetime of the
// object and waits until its socket answers.
#ifndef USB2EXI_SIMDAEMONPROCESS_H
#define USB2EXI_SIMDAEMONPROCESS_H

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace usb2exi::sim {

class SimDaemonProcess {
public:
    // `program`: path of usb2exi-simd; `dir`: its socket folder (made 0700
    // when missing; an existing one must already be 0700);
    // `args`: further arguments (--adapters, --fw, ...).
    SimDaemonProcess(const std::string& program, const std::string& dir, const std::vector<std::string>& args)
        : dir_(dir)
    {
        std::vector<std::string> argv = {program, "--dir", dir};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<char*> p;
            for (auto& a : argv) p.push_back(a.data());
            p.push_back(nullptr);
            ::execv(p[0], p.data());
            ::_exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (Answers()) {
                ready_ = true;
                break;
            }
            int status = 0;
            if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~SimDaemonProcess()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    SimDaemonProcess(const SimDaemonProcess&) = delete;
    SimDaemonProcess& operator=(const SimDaemonProcess&) = delete;

    bool ready() const { return ready_; }
    const std::string& dir() const { return dir_; }

private:
    bool Answers() const
    {
        std::string path = dir_ + "/usb2exi.sock";
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path) return false;
        path.copy(addr.sun_path, path.size());
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    }
    std::string dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// The daemon started up to `attempts` times until one answers; a start that
// does not answer in time is ended before the next (a sanitizer build on a
// loaded machine may need a second start). The caller checks ready().
inline std::unique_ptr<SimDaemonProcess> StartSimDaemon(const std::string& program, const std::string& dir,
                                                        const std::vector<std::string>& args, int attempts = 3)
{
    std::unique_ptr<SimDaemonProcess> daemon;
    for (int attempt = 0; attempt < attempts && !(daemon && daemon->ready()); ++attempt) {
        daemon.reset();
        daemon = std::make_unique<SimDaemonProcess>(program, dir, args);
    }
    return daemon;
}

} // namespace usb2exi::sim

#endif
