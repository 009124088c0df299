// kpl adapter ownership: the owner record "ZVKPL$DEVINFO" that every process
// loading kpl shares, the events "ZVKPL$EVENT" (request, and refusal) and
// "ZVKPL$EVENT2" (released), the owner-watch thread, the busy-adapter step
// of KPLInit and the entries by ordinal only.
//
// OwnerInfo, 524 bytes in host order: u32 processId (0 = none), char[260]
// modulePath, char[260] devicePath. Nothing clears processId, so the record
// may name a process that has ended. The record and events live in the
// platform layer's private namespace, so only processes of this user reach
// them.
//
// Choices where the contract is silent or unsafe:
// - strings from the shared record or from callers are copied and formatted
//   within their 260 characters (the record may lack a NUL);
// - a second registration in the same process keeps the running watch
//   thread (its answers then use the latest application callback);
// - the busy step uses handles of its own for the two events, so a process
//   that asks for the adapter it holds itself does not lose the handles its
//   watch thread uses;
// - KPLExit run on the watch thread itself does not wait for that thread;
// - the asker pulses the request and starts waiting for the answer in one
//   step (zv::PulseEventAndWait), so a quick refusal cannot be missed.
#include <cstddef>
#include <cstring>
#include <mutex>

#include "kplstate.h"
#include "zv/timeouts.h"

namespace kpl {
namespace {

struct OwnerInfo {
    uint32_t processId;
    char modulePath[kPathChars];
    char devicePath[kPathChars];
};
static_assert(sizeof(OwnerInfo) == 524);
static_assert(offsetof(OwnerInfo, modulePath) == 4 && offsetof(OwnerInfo, devicePath) == 264);

constexpr const char* kMappingName = "ZVKPL$DEVINFO";
constexpr const char* kRequestEventName = "ZVKPL$EVENT";
constexpr const char* kReleasedEventName = "ZVKPL$EVENT2";
constexpr const char* kCaption = "Zorvacle KPL Library";

// Serialises the owner's own bookkeeping (recording, starting the watch,
// KPLExit) between application threads; the watch thread never takes it.
std::mutex& OwnerMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

void CopyBounded(char* to, const char* from) {
    size_t n = from ? strnlen(from, kPathChars - 1) : 0;
    if (n) std::memcpy(to, from, n);
    to[n] = '\0';
}

void InitAllocInfo() {
    State& s = S();
    if (zv::IsValidHandleValue(s.mapping.load())) return;
    Trace("InitAllocInfo()\n{\n");
    HANDLE m = zv::CreateFileMappingA(zv::INVALID_HANDLE_VALUE, nullptr, zv::PAGE_READWRITE, 0, sizeof(OwnerInfo),
                                      kMappingName);
    if (!m) {
        Trace("  CreateFileMapping : failed\n");
    } else {
        Trace("  CreateFileMapping : success\n");
        bool existed = zv::GetLastError() == zv::ERROR_ALREADY_EXISTS;
        if (existed) Trace("  GetLastError() == ERROR_ALREADY_EXISTS\n");
        HANDLE expected = zv::INVALID_HANDLE_VALUE;
        if (!s.mapping.compare_exchange_strong(expected, m)) {
            zv::CloseHandle(m);   // another thread got there first
        } else if (!existed) {
            if (void* view = zv::MapViewOfFile(m, zv::FILE_MAP_ALL_ACCESS, 0, 0, 0)) {
                std::memset(view, 0, sizeof(OwnerInfo));
                zv::UnmapViewOfFile(view);
            }
        }
    }
    Trace("}\n");
}

OwnerInfo* AllocInfo() {
    Trace("AllocInfo()\n{\n");
    HANDLE m = S().mapping.load();
    OwnerInfo* info = nullptr;
    if (zv::IsValidHandleValue(m)) {
        info = static_cast<OwnerInfo*>(zv::MapViewOfFile(m, zv::FILE_MAP_ALL_ACCESS, 0, 0, 0));
    }
    if (!info) Trace("  MapViewOfFile() == NULL\n");
    Trace("}\n");
    return info;
}

// A view of the record, unmapped on scope exit.
class InfoView {
public:
    InfoView() {
        InitAllocInfo();
        info_ = AllocInfo();
    }
    ~InfoView() {
        if (info_) zv::UnmapViewOfFile(info_);
    }
    InfoView(const InfoView&) = delete;
    InfoView& operator=(const InfoView&) = delete;
    OwnerInfo* operator->() const { return info_; }
    explicit operator bool() const { return info_ != nullptr; }

private:
    OwnerInfo* info_ = nullptr;
};

bool IsRunning(std::atomic<HANDLE>& thread) {
    HANDLE h = thread.load();
    return zv::IsValidHandleValue(h) && zv::WaitForSingleObject(h, 0) == zv::WAIT_TIMEOUT;
}

// What a watch thread was given; it closes only these (a later registration
// may have put new handles in the slots).
struct WatchHandles {
    HANDLE request;
    HANDLE released;
    HANDLE stop;
    HANDLE self;
};

void CloseIfStill(std::atomic<HANDLE>& slot, HANDLE mine) {
    if (zv::IsValidHandleValue(mine) && slot.compare_exchange_strong(mine, zv::INVALID_HANDLE_VALUE)) {
        zv::CloseHandle(mine);
    }
}

zv::DWORD OwnerWatchThread(zv::LPVOID parameter) {
    WatchHandles handles = *static_cast<WatchHandles*>(parameter);
    delete static_cast<WatchHandles*>(parameter);
    State& s = S();
    for (;;) {
        HANDLE both[2] = {handles.request, handles.stop};
        zv::DWORD r = zv::WaitForMultipleObjects(2, both, zv::FALSE, zv::ScaledTimeout(zv::kTimeout5s));
        if (r == zv::WAIT_TIMEOUT) continue;
        if (r != zv::WAIT_OBJECT_0) break;   // stop, or a failed wait
        HANDLE request = zv::CreateEventA(nullptr, zv::FALSE, zv::FALSE, kRequestEventName);
        HANDLE released = zv::CreateEventA(nullptr, zv::FALSE, zv::FALSE, kReleasedEventName);
        bool refused = false;
        if (KPLAppCallback callback = s.appCallback.load()) {
            int answer = callback(KPL_APP_EVENT_REQUEST, s.user.load());
            if (answer == 0) {
                refused = true;
                if (request) zv::SetEvent(request);
            } else if (s.watchEnding.store(true), answer == 1) {
                ShutdownDevice();
                callback(KPL_APP_EVENT_RELEASED, s.user.load());
                if (released) zv::SetEvent(released);
            } else {
                if (released) zv::SetEvent(released);
            }
        } else {
            s.watchEnding.store(true);
            ShutdownDevice();
            if (released) zv::SetEvent(released);
            char program[kPathChars];
            if (!zv::GetModuleFileNameA(nullptr, program, sizeof program)) program[0] = '\0';
            zv::MessageBoxA(nullptr, ErrorMessage(0), program, zv::MB_ICONINFORMATION | zv::MB_SETFOREGROUND);
        }
        if (request) zv::CloseHandle(request);
        if (released) zv::CloseHandle(released);
        if (!refused) {
            CloseIfStill(s.requestEvent, handles.request);
            CloseIfStill(s.releasedEvent, handles.released);
            CloseIfStill(s.stopEvent, handles.stop);
            break;
        }
    }
    zv::DWORD me = zv::GetCurrentThreadId();
    s.watchThreadId.compare_exchange_strong(me, 0);
    CloseIfStill(s.watchThread, handles.self);
    return 0;
}

}  // namespace

const char* ErrorMessage(int index) {
    switch (index) {
    case 0: return "The device has been closed by other application.";
    case 1: return "The device may be used by the following process.";
    case 2: return "The device may not be closed.";
    case 3: return "Terminate process.";
    default: return "Unknown error";
    }
}

bool RecordOwner(const char* devicePath) {
    std::lock_guard<std::mutex> guard(OwnerMutex());
    State& s = S();
    {
        InfoView info;
        if (!info) return false;
        char program[kPathChars];
        if (!zv::GetModuleFileNameA(nullptr, program, sizeof program)) program[0] = '\0';
        CopyBounded(info->modulePath, program);
        CopyBounded(info->devicePath, devicePath);
        info->processId = zv::GetCurrentProcessId();
    }
    if (IsRunning(s.watchThread)) {
        if (!s.watchEnding.load()) return true;   // keep the watch that already answers
        // It has let the adapter go and is ending: wait for it, then start afresh.
        if (s.watchThreadId.load() != zv::GetCurrentThreadId()) {
            zv::WaitForSingleObject(s.watchThread.load(), zv::ScaledTimeout(zv::kTimeout3s));
        }
    }
    CloseSlot(s.watchThread);
    CloseSlot(s.requestEvent);
    CloseSlot(s.releasedEvent);
    CloseSlot(s.stopEvent);
    HANDLE request = zv::CreateEventA(nullptr, zv::FALSE, zv::FALSE, kRequestEventName);
    HANDLE released = zv::CreateEventA(nullptr, zv::FALSE, zv::FALSE, kReleasedEventName);
    HANDLE stop = zv::CreateEventA(nullptr, zv::FALSE, zv::FALSE, nullptr);
    if (request) s.requestEvent.store(request);
    if (released) s.releasedEvent.store(released);
    if (stop) s.stopEvent.store(stop);
    if (!request || !stop) return true;   // recorded, but no one can ask us
    auto* handles = new WatchHandles{request, released, stop, zv::INVALID_HANDLE_VALUE};
    zv::DWORD id = 0;
    HANDLE thread = zv::CreateThread(nullptr, 0, OwnerWatchThread, handles, zv::CREATE_SUSPENDED, &id);
    if (!thread) {
        delete handles;
        return true;
    }
    handles->self = thread;
    s.watchEnding.store(false);
    s.watchThreadId.store(id);
    s.watchThread.store(thread);
    zv::ResumeThread(thread);
    return true;
}

BusyOutcome BusyAdapterStep(int attemptCounter) {
    InfoView info;
    if (!info || info->processId == 0) return BusyOutcome::Nothing;
    if (attemptCounter >= 0) return BusyOutcome::Nothing;
    char module[kPathChars];
    CopyBounded(module, info->modulePath);
    char text[1025];
    zv::wsprintfA(text, "%s\r\nPID=%d\r\nModule=[%s]\r\n", ErrorMessage(1), static_cast<int>(info->processId),
                  module);
    int answer = zv::MessageBoxA(nullptr, text, kCaption,
                                 zv::MB_ABORTRETRYIGNORE | zv::MB_ICONINFORMATION | zv::MB_SETFOREGROUND);
    if (answer == zv::IDABORT) return BusyOutcome::Fail;
    if (answer == zv::IDRETRY) return BusyOutcome::Retry;
    BusyOutcome outcome = BusyOutcome::Nothing;
    HANDLE request = zv::CreateEventA(nullptr, zv::FALSE, zv::FALSE, kRequestEventName);
    HANDLE released = zv::CreateEventA(nullptr, zv::FALSE, zv::FALSE, kReleasedEventName);
    if (request && released) {
        // Pulse and wait as one step: the holder refuses by setting the same
        // event and then waits on it again, so the asker must already wait
        // when the refusal comes or the holder takes its own refusal.
        HANDLE both[2] = {request, released};
        zv::DWORD r = zv::PulseEventAndWait(request, 2, both, zv::ScaledTimeout(zv::kTimeout60s));
        if (r == zv::WAIT_OBJECT_0 + 1) {
            outcome = BusyOutcome::Released;
        } else if (r != zv::WAIT_OBJECT_0) {
            zv::MessageBoxA(nullptr, ErrorMessage(2), kCaption, zv::MB_OK | zv::MB_SETFOREGROUND);
        }
    }
    if (request) zv::CloseHandle(request);
    if (released) zv::CloseHandle(released);
    return outcome;
}

void ReleaseOwnerObjects() {
    std::lock_guard<std::mutex> guard(OwnerMutex());
    State& s = S();
    CloseSlot(s.requestEvent);
    CloseSlot(s.releasedEvent);
    HANDLE stop = s.stopEvent.load();
    if (zv::IsValidHandleValue(stop)) {
        zv::SetEvent(stop);
        HANDLE watch = s.watchThread.load();
        if (zv::IsValidHandleValue(watch) && s.watchThreadId.load() != zv::GetCurrentThreadId()) {
            zv::WaitForSingleObject(watch, zv::ScaledTimeout(zv::kTimeout3s));
        }
        CloseSlot(s.watchThread);
        CloseSlot(s.stopEvent);
    }
    CloseSlot(s.mapping);
}

void StopOwnerWatchForUnload() {
    State& s = S();
    HANDLE stop = s.stopEvent.load();
    HANDLE watch = s.watchThread.load();
    if (!zv::IsValidHandleValue(stop) || !zv::IsValidHandleValue(watch)) return;
    if (s.watchThreadId.load() == zv::GetCurrentThreadId()) return;
    zv::SetEvent(stop);
    zv::WaitForSingleObject(watch, zv::ScaledTimeout(zv::kTimeout3s));
}

}  // namespace kpl

using namespace kpl;

extern "C" {

void KPLRegisterOwner(const char* devicePath, KPLAppCallback appCallback) {
    if (!RecordOwner(devicePath)) return;
    S().appCallback.store(appCallback);
}

void KPLReleaseDevice(int) {
    bool owned;
    {
        InfoView info;
        owned = info && info->processId != 0;
    }
    if (owned) KPLExit();
}

void KPLGetDevice(void** handle, char* devicePath) {
    InfoView info;
    if (!info || info->processId == 0) {
        if (handle) *handle = nullptr;
        return;
    }
    if (handle) *handle = S().device.load();
    if (devicePath) CopyBounded(devicePath, info->devicePath);
}

}  // extern "C"
