// Serves simulated adapters on a Unix socket "usb2exi.sock" in a folder only
// this user can reach (created 0700 when missing; refused when it belongs to
// someone else or others may enter it, or when a daemon already answers on
// its socket). Each connection is one driver handle (role host) or one
// target program (role target); closing the connection, shutting its write
// side, or the death of its process, closes the handle and ends a target
// call's wait or a host stream read's wait. A connection's
// thread is joined soon after it ends.
#ifndef USB2EXI_SIMSERVER_H
#define USB2EXI_SIMSERVER_H

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "usb2exi/AdapterSim.h"

namespace usb2exi::sim {

class USB2EXI_SIM_API SimServer {
public:
    SimServer(std::string dir, std::map<int, std::shared_ptr<AdapterSim>> adapters);
    ~SimServer();
    // False with a message in `error` when the folder or socket cannot be had.
    bool Start(std::string* error);
    void Stop();
    std::shared_ptr<AdapterSim> Adapter(int number) const;

private:
    struct Connection {
        int fd = -1;
        bool done = false;
        std::thread thread;
    };
    void AcceptLoop();
    void Serve(std::list<Connection>::iterator self);
    void JoinFinishedLocked();
    bool Abandoned(int fd) const;

    std::string dir_;
    std::map<int, std::shared_ptr<AdapterSim>> adapters_;
    int listenFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::mutex mutex_;
    std::list<Connection> connections_;
};

// Makes `dir` (mode 0700) or checks an existing one: a real directory of
// this user that nobody else may enter. False with a message otherwise.
USB2EXI_SIM_API bool PreparePrivateDir(const std::string& dir, std::string* error);

} // namespace usb2exi::sim

#endif
