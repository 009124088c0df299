// Holds a thread of the libraries at a named call, for tests that need an
// order no sleep can give (a thread descheduled at the worst moment).
//
// The test program defines the call itself: the dynamic linker binds the
// libraries' calls to the program's definition first, and the definition
// passes the call through a CallHold and then to the library's own
// definition (dlsym with RTLD_NEXT). Nothing of it is in the libraries.
//
//   extern "C" int MCCStreamOpen(int channel, uint8_t blocks)
//   {
//       gStreamOpen.Pass();
//       return RealCall(&MCCStreamOpen, "MCCStreamOpen")(channel, blocks);
//   }
#ifndef CALL_HOLD_H
#define CALL_HOLD_H

#include <dlfcn.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

// The library's definition of the call the program defines too.
template <typename Fn>
Fn RealCall(Fn, const char* name)
{
    static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
    return real;
}

class CallHold {
public:
    // The next call made by a thread other than the arming one and
    // `spared` (the event thread, say) is held until Release.
    void Arm(std::thread::id spared = {})
    {
        std::lock_guard<std::mutex> g(mutex_);
        armed_ = true;
        held_ = false;
        open_ = false;
        arming_ = std::this_thread::get_id();
        spared_ = spared;
    }
    bool AwaitHeld(int ms)
    {
        std::unique_lock<std::mutex> g(mutex_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return held_; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> g(mutex_);
        armed_ = false;
        open_ = true;
        cv_.notify_all();
    }
    // Called at the start (or the end) of the program's definition.
    void Pass()
    {
        std::unique_lock<std::mutex> g(mutex_);
        auto self = std::this_thread::get_id();
        if (!armed_ || held_ || self == arming_ || self == spared_) return;
        held_ = true;
        cv_.notify_all();
        cv_.wait(g, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool armed_ = false;
    bool held_ = false;
    bool open_ = true;
    std::thread::id arming_;
    std::thread::id spared_;
};

// The thread `tid` of this process waits in a futex (a lock, a condition
// variable, a join): the kernel's account of the system call it is blocked
// in (/proc/self/task/TID/syscall begins with the call's number, or reads
// "running"). Lets a test wait until a thread has come to a wait it cannot
// leave by itself, instead of sleeping for a while.
inline bool ThreadWaitsInAFutex(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return (in >> number) && number == SYS_futex;
}

#endif
