// kpl's background threads besides the owner watch: the mailbox poll thread
// and the workers of KPLReadAsync/KPLWriteAsync with their reaper.
//
// The latches and slots are atomics (they are written by one thread and read
// by another). A worker that outlives KPLExit finds the adapter handle
// closed (handle values are never reused), fails its transfer and frees its
// job; it touches nothing else. Before the library is unloaded its threads
// are waited for (bounded), so none runs in unmapped code.
#include <mutex>

#include "kplstate.h"
#include "zv/timeouts.h"

namespace kpl {
namespace {

struct AsyncJob {
    bool write;
    uint32_t address;
    void* buffer;
    int32_t length;
    KPLDoneCallback done;
};

zv::DWORD AsyncWorker(zv::LPVOID parameter) {
    auto* job = static_cast<AsyncJob*>(parameter);
    int ok = job->write ? KPLWrite(job->address, job->buffer, job->length)
                        : KPLRead(job->address, job->buffer, job->length);
    if (ok == 1 && job->done) job->done();
    delete job;
    S().runningThreads.fetch_sub(1);
    return 0;
}

zv::DWORD AsyncReaper(zv::LPVOID parameter) {
    auto* slot = static_cast<std::atomic<HANDLE>*>(parameter);
    HANDLE worker = slot->exchange(zv::INVALID_HANDLE_VALUE);
    if (zv::IsValidHandleValue(worker)) {
        zv::WaitForSingleObject(worker, zv::INFINITE);
        zv::CloseHandle(worker);
    }
    S().runningThreads.fetch_sub(1);
    return 0;
}

HANDLE Start(zv::LPTHREAD_START_ROUTINE routine, void* parameter) {
    S().runningThreads.fetch_add(1);
    HANDLE h = zv::CreateThread(nullptr, 0, routine, parameter, 0, nullptr);
    if (!h) S().runningThreads.fetch_sub(1);
    return h;
}

// Requests are taken one at a time; the second of two callers waits here.
std::mutex& RequestMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

int StartTransfer(bool write, uint32_t address, void* buffer, int32_t length, KPLDoneCallback done) {
    State& s = S();
    if (!zv::IsValidHandleValue(s.device.load())) return 0;
    std::lock_guard<std::mutex> guard(RequestMutex());
    auto* job = new AsyncJob{write, address, buffer, length, done};
    std::atomic<HANDLE>& slot = write ? s.writeWorker : s.readWorker;
    if (zv::IsValidHandleValue(slot.load())) {
        HANDLE previous = s.reaper.load();
        if (zv::IsValidHandleValue(previous)) {
            zv::WaitForSingleObject(previous, zv::INFINITE);
            CloseSlot(s.reaper);
        }
        HANDLE reaper = Start(AsyncReaper, &slot);
        if (reaper) {
            s.reaper.store(reaper);
            while (zv::IsValidHandleValue(slot.load())) zv::Sleep(100);
        }
    }
    HANDLE worker = Start(AsyncWorker, job);
    if (!worker) {
        delete job;
        return 0;
    }
    // An older worker still in the slot (no reaper could be started) is let go.
    HANDLE old = slot.exchange(worker);
    if (zv::IsValidHandleValue(old)) zv::CloseHandle(old);
    return 1;
}

zv::DWORD PollThread(zv::LPVOID parameter) {
    State& s = S();
    HANDLE device = static_cast<HANDLE>(parameter);
    s.pollStop.store(false);
    while (!s.pollStop.load()) {
        if (!s.mailboxInCallback.load() && !s.mailboxDelivered.load()) {
            uint32_t status = 0;
            if (!DrvReadStatus(device, &status)) break;
            if (status & (1u << 2)) {
                s.mailboxDelivered.store(true);
                s.mailboxInCallback.store(true);
                if (KPLMailboxCallback callback = s.mailboxCallback.load()) callback();
                s.mailboxInCallback.store(false);
            }
        }
        zv::Sleep(0);
    }
    s.runningThreads.fetch_sub(1);
    return 0;
}

}  // namespace

bool StartPollThread(HANDLE device) {
    State& s = S();
    s.pollStop.store(true);
    s.mailboxInCallback.store(false);
    HANDLE h = Start(PollThread, device);
    if (!h) return false;
    CloseSlot(s.pollThread);
    s.pollThread.store(h);
    while (s.pollStop.load()) zv::Sleep(0);
    return true;
}

void ShutdownDevice() {
    State& s = S();
    HANDLE poll = s.pollThread.load();
    if (zv::IsValidHandleValue(poll)) {
        s.pollStop.store(true);
        zv::WaitForSingleObject(poll, zv::ScaledTimeout(zv::kTimeout30s));
        CloseSlot(s.pollThread);
    }
    CloseSlot(s.readWorker);
    CloseSlot(s.writeWorker);
    CloseSlot(s.reaper);
    CloseSlot(s.device);
}

void StopThreadsForUnload() {
    State& s = S();
    s.pollStop.store(true);
    StopOwnerWatchForUnload();
    zv::DWORD start = zv::GetTickCount();
    while (s.runningThreads.load() > 0 && zv::GetTickCount() - start < zv::ScaledTimeout(zv::kTimeout3s)) {
        zv::Sleep(1);
    }
}

}  // namespace kpl

using namespace kpl;

extern "C" {

int KPLReadAsync(uint32_t address, void* buffer, int32_t length, KPLDoneCallback done) {
    return StartTransfer(false, address, buffer, length, done);
}

int KPLWriteAsync(uint32_t address, const void* buffer, int32_t length, KPLDoneCallback done) {
    return StartTransfer(true, address, const_cast<void*>(buffer), length, done);
}

}  // extern "C"
