// Threads with waitable handles and a cooperative suspend.
//
// Each thread has a latch: a manual-reset event of the object table that the
// thread sets when its routine returns, so thread handles mix freely with
// events in one wait. SuspendThread only raises a count; the thread stops at
// its next SuspendPoint (the end of every zv wait and Sleep) until
// ResumeThread brings the count back to 0.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "internal.h"

namespace zv {
namespace {

// Shared by the handle's ThreadObject and the running thread through shared_ptr, so either may go
// first. The condition variable serves two events: the thread publishing its id and the suspend
// count being lowered.
struct ThreadRec {
    LPTHREAD_START_ROUTINE start = nullptr;
    LPVOID parameter = nullptr;
    detail::SlotRef latch;
    // Atomic so that SuspendPoint can test it without the mutex. Once the thread runs, changes are
    // still made under the mutex; otherwise a resume could fall between the predicate check and
    // the sleep and be missed.
    std::atomic<int> suspendCount{0};
    std::atomic<DWORD> exitCode{STILL_ACTIVE};
    std::atomic<DWORD> threadId{0};
    std::mutex mutex;
    std::condition_variable changed;
};

// Null in threads not started by CreateThread, such as the main one, for which SuspendPoint does
// nothing.
thread_local ThreadRec* tSelf = nullptr;

class ThreadObject : public detail::HandleObject {
public:
    explicit ThreadObject(std::shared_ptr<ThreadRec> rec) : rec_(std::move(rec)) {}
    bool WaitTarget(uint32_t* slot, uint32_t* generation) const override {
        *slot = rec_->latch.slot;
        *generation = rec_->latch.generation;
        return true;
    }
    void OnClose() override { detail::TableRelease(rec_->latch); }
    ThreadRec& Rec() { return *rec_; }

private:
    std::shared_ptr<ThreadRec> rec_;
};

void* ThreadMain(void* arg) {
    // Takes over the heap-allocated pointer from CreateThread. This local copy keeps the record,
    // and so tSelf, valid until the routine has returned, even if the handle is closed early.
    std::shared_ptr<ThreadRec> rec(std::move(*static_cast<std::shared_ptr<ThreadRec>*>(arg)));
    delete static_cast<std::shared_ptr<ThreadRec>*>(arg);
    tSelf = rec.get();
    {
        std::lock_guard<std::mutex> lock(rec->mutex);
        rec->threadId.store(GetCurrentThreadId());
    }
    rec->changed.notify_all();
    detail::SuspendPoint();   // CREATE_SUSPENDED waits here
    DWORD code = rec->start(rec->parameter);
    // The exit code is stored before the latch is set, so whoever a wait on the thread wakes reads
    // the final code and not STILL_ACTIVE.
    rec->exitCode.store(code);
    detail::TableSignal(rec->latch, 0);
    // Released only after the signal: if the handle is already closed, this is the last reference
    // and frees the slot.
    detail::TableRelease(rec->latch);
    tSelf = nullptr;
    return nullptr;
}

}  // namespace

void detail::SuspendPoint() {
    ThreadRec* self = tSelf;
    if (!self || self->suspendCount.load() <= 0) return;
    std::unique_lock<std::mutex> lock(self->mutex);
    self->changed.wait(lock, [self] { return self->suspendCount.load() <= 0; });
}

HANDLE CreateThread(void*, size_t, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD creationFlags,
                    DWORD* threadId) {
    if (!start) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto rec = std::make_shared<ThreadRec>();
    rec->start = start;
    rec->parameter = parameter;
    rec->suspendCount.store((creationFlags & CREATE_SUSPENDED) ? 1 : 0);
    bool existed = false;
    // Manual-reset, so the end of the thread releases all waiters and satisfies every later wait
    // as well.
    if (!detail::TableCreateEvent(true, false, nullptr, false, &rec->latch, &existed)) return nullptr;
    // One reference for the handle, one for the running thread.
    if (!detail::TableAddRef(rec->latch)) {
        detail::TableRelease(rec->latch);
        return nullptr;
    }
    HANDLE h = detail::AddHandle(std::make_shared<ThreadObject>(rec));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nothing joins the thread; its end is observed through the latch, so it can be detached.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* arg = new std::shared_ptr<ThreadRec>(rec);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, ThreadMain, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete arg;
        // Both references are undone: the thread's here, since ThreadMain will never run to
        // release it, and the handle's by closing the handle.
        detail::TableRelease(rec->latch);
        CloseHandle(h);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (threadId) {
        std::unique_lock<std::mutex> lock(rec->mutex);
        // This also returns for CREATE_SUSPENDED, because ThreadMain publishes its id before its
        // first SuspendPoint.
        rec->changed.wait(lock, [&] { return rec->threadId.load() != 0; });
        *threadId = rec->threadId.load();
    }
    return h;
}

DWORD SuspendThread(HANDLE thread) {
    auto t = detail::LookupAs<ThreadObject>(thread);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0xFFFFFFFFu;
    }
    std::lock_guard<std::mutex> lock(t->Rec().mutex);
    // Returns the count before the call: two suspends in a row give 0 and then 1, and it takes two
    // resumes to let the thread go on.
    return static_cast<DWORD>(t->Rec().suspendCount.fetch_add(1));
}

DWORD ResumeThread(HANDLE thread) {
    auto t = detail::LookupAs<ThreadObject>(thread);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0xFFFFFFFFu;
    }
    int previous;
    {
        std::lock_guard<std::mutex> lock(t->Rec().mutex);
        previous = t->Rec().suspendCount.load();
        // The count does not go below 0. Resuming at 2 returns 2 and leaves 1, so the thread stays
        // stopped; resuming a running thread returns 0 and changes nothing.
        if (previous > 0) t->Rec().suspendCount.store(previous - 1);
    }
    t->Rec().changed.notify_all();
    return static_cast<DWORD>(previous);
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* code) {
    auto t = detail::LookupAs<ThreadObject>(thread);
    if (!t || !code) {
        // A bad handle is reported ahead of a null code pointer when both are wrong.
        SetLastError(t ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *code = t->Rec().exitCode.load();
    return TRUE;
}

// ---- critical sections --------------------------------------------------------
void InitializeCriticalSection(CRITICAL_SECTION*) {}
// The mutex is a member of the structure and lives as long as it does, so there is nothing to set
// up or tear down.
void DeleteCriticalSection(CRITICAL_SECTION*) {}
void EnterCriticalSection(CRITICAL_SECTION* cs) { cs->mutex.lock(); }
void LeaveCriticalSection(CRITICAL_SECTION* cs) { cs->mutex.unlock(); }

}  // namespace zv
