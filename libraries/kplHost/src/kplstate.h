// kpl's per-process state and the pieces its parts share. Everything here is
// process-wide and never destroyed (threads of the library may still run
// while the process exits). Every value that more than one thread touches is
// atomic; a handle slot is emptied with exchange before its handle is closed,
// so no handle is closed twice.
#ifndef KPL_KPLSTATE_H
#define KPL_KPLSTATE_H

#include <atomic>
#include <cstdint>
#include <string>

#include "kpl/kpl.h"
#include "zv/win32.h"

namespace kpl {

using zv::HANDLE;

struct State {
    std::atomic<HANDLE> device{zv::INVALID_HANDLE_VALUE};
    std::atomic<KPLMailboxCallback> mailboxCallback{nullptr};
    std::atomic<KPLAppCallback> appCallback{nullptr};
    std::atomic<void*> user{nullptr};

    // Mailbox poll thread and asynchronous transfers.
    std::atomic<HANDLE> pollThread{zv::INVALID_HANDLE_VALUE};
    std::atomic<bool> pollStop{false};
    std::atomic<bool> mailboxInCallback{false};
    std::atomic<bool> mailboxDelivered{false};
    std::atomic<HANDLE> readWorker{zv::INVALID_HANDLE_VALUE};
    std::atomic<HANDLE> writeWorker{zv::INVALID_HANDLE_VALUE};
    std::atomic<HANDLE> reaper{zv::INVALID_HANDLE_VALUE};
    std::atomic<int> runningThreads{0};   // workers, reapers and the poll thread still running

    // Ownership.
    std::atomic<HANDLE> mapping{zv::INVALID_HANDLE_VALUE};
    std::atomic<HANDLE> requestEvent{zv::INVALID_HANDLE_VALUE};    // "ZVKPL$EVENT"
    std::atomic<HANDLE> releasedEvent{zv::INVALID_HANDLE_VALUE};   // "ZVKPL$EVENT2"
    std::atomic<HANDLE> stopEvent{zv::INVALID_HANDLE_VALUE};
    std::atomic<HANDLE> watchThread{zv::INVALID_HANDLE_VALUE};
    std::atomic<zv::DWORD> watchThreadId{0};
    std::atomic<bool> watchEnding{false};   // the watch has let the adapter go and is ending

    zv::CRITICAL_SECTION deviceLock;   // held around every status read
};

State& S();

// Closes the handle in the slot, if any, and leaves the slot empty.
void CloseSlot(std::atomic<HANDLE>& slot);

// Debugger traces of the checking build.
#if KIT_CHECKING
inline void Trace(const char* text) { zv::OutputDebugStringA(text); }
#else
inline void Trace(const char*) {}
#endif

// Driver access layer.
constexpr int kPathChars = 260;
// The device path of adapter n ("%s%d").
std::string DevicePath(int n);
// Opens the adapter shared and closes it again: true when it opened; on
// failure the thread's last error tells why.
bool ProbeDevicePath(int n);
HANDLE DrvOpen(const std::string& path, bool exclusive);
bool DrvReadStatus(HANDLE h, uint32_t* word);

// ShutdownDevice: stops the poll thread, lets go of the asynchronous
// workers and closes the adapter handle.
void ShutdownDevice();
// Starts the mailbox poll thread and waits until it runs (async.cpp).
bool StartPollThread(HANDLE device);
// Stops the library's threads before it is unloaded (bounded waits).
void StopThreadsForUnload();

// Ownership (owner.cpp).
// Records this process as the adapter's owner and starts (or keeps) the
// owner watch; false when the record cannot be mapped.
bool RecordOwner(const char* devicePath);
// Outcome of the busy-adapter step of KPLInit.
enum class BusyOutcome { Nothing, Fail, Retry, Released };
BusyOutcome BusyAdapterStep(int attemptCounter);
void ReleaseOwnerObjects();   // the owner half of KPLExit
void StopOwnerWatchForUnload();
const char* ErrorMessage(int index);

}  // namespace kpl

#endif
