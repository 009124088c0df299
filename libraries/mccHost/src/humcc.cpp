// portvane's session module: the exports, the process-wide session record
// (ThreadParam), the binding of kpl, MCCInit and MCCExit, the event thread
// and its delivery of events, the asynchronous transfers and the stream
// exports over CUsbMcc.
//
// Lifetimes:
// - The adapter object is shared (std::shared_ptr): every export, the event
//   thread's tick and an asynchronous transfer hold a reference while they
//   use it, so neither MCCInit replacing it nor MCCExit (on any thread, kpl's
//   watch thread included) frees it under them. The last holder destroys it;
//   an object still attached then closes the handle it holds.
// - The event thread's handles live in one shared record: MCCExit drops its
//   reference, the thread its own when it ends, so a wait for the thread
//   that lapses leaves the handles to the thread instead of closing them
//   under it.
// - Flags, the last error and every callback pointer are atomic; a callback
//   is loaded once into a local before it is tested and called.
//
// Choices where the library's contract is silent or unsafe:
// - without kpl's entries 12-14 MCCInit fails with last error 4 before it
//   calls KPLInit (nothing is opened that it could not release);
// - a failed status read during MCCInit's wait is a failure with last
//   error -1; the wait measures elapsed whole seconds on a monotonic clock;
// - MCCRead/MCCWrite with a NULL buffer and a size above 0: last error 13;
// - MCCExit clears the channel callbacks even when its table fetch fails;
// - unloading runs MCCExit before kpl's release, so the channels are closed
//   while the handle is still open;
// - the stream calls refuse to run on the event thread (last error 13);
// - an asynchronous transfer is no longer pending when its done event is
//   queued (a callback reacting to it can start the next one);
// - an asynchronous transfer tells a refusal or failure from a done one: its
//   done event carries the transfer's status as the value (0 only when
//   done), and MCCCheckAsyncDone, when it answers 1, leaves that status as
//   the last error; one for a program that is gone already is refused at the
//   call (0, last error 22), as a synchronous one is;
// - a stream refused because its program is gone ends with status 2, as
//   before, and leaves last error 22 in every stream export;
// - MCCClose waits (bounded) for a running transfer thread before it
//   clears the pending request, so two transfers never overlap.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "MccTrace.h"
#include "UsbMcc.h"
#include "kpl/kpl.h"
#include "portvane/portvane.h"
#include "usb2exi/MccFirmware.h"
#include "zv/modules.h"
#include "zv/timeouts.h"
#include "zv/win32.h"

using namespace mcc;
using namespace usb2exi;

// The first channel argument of MCCGetChannelInfo's channel-table peek mode
// (a debug aid: B refreshes the cache, B+1 to B+15 read it).
#ifndef MCC_PEEK_BASE
#define MCC_PEEK_BASE 0x3E5C7
#endif

namespace {

constexpr uint32_t kPeekBase = MCC_PEEK_BASE & 0xFFFFF;

#if KIT_CHECKING
constexpr const char* kKplFile = "kplD.dll";
#else
constexpr const char* kKplFile = "kpl.dll";
#endif

// The event thread's handles: made by the MCCInit that starts the thread,
// shared by the thread and the session, closed by the last of them.
struct EventThreadControl {
    zv::HANDLE exitEvent = zv::INVALID_HANDLE_VALUE;
    zv::HANDLE thread = zv::INVALID_HANDLE_VALUE;
    zv::HANDLE startedEvent = zv::INVALID_HANDLE_VALUE;
    zv::HANDLE endedEvent = zv::INVALID_HANDLE_VALUE;
    zv::HANDLE suspendEvent = zv::INVALID_HANDLE_VALUE;
    zv::HANDLE suspendAckEvent = zv::INVALID_HANDLE_VALUE;
    ~EventThreadControl()
    {
        for (zv::HANDLE h : {exitEvent, thread, startedEvent, endedEvent, suspendEvent, suspendAckEvent})
            if (zv::IsValidHandleValue(h)) zv::CloseHandle(h);
    }
};

// One asynchronous transfer; its thread owns it.
struct CMccAsync {
    CMccAsync(int ch, uint32_t off, void* buf, uint32_t n, bool write, std::optional<uint32_t> served)
        : channel(ch), offset(off), buffer(buf), size(n), direction(write ? 1 : 0), servedBy(served)
    {
        MCC_TRACE("    CMccAsync\n");
    }
    ~CMccAsync() { MCC_TRACE("    ~CMccAsync\n"); }
    CMccAsync(const CMccAsync&) = delete;
    CMccAsync& operator=(const CMccAsync&) = delete;

    int32_t channel;
    uint32_t offset;
    void* buffer;
    uint32_t size;
    uint8_t direction;   // 1 write, 0 read
    std::optional<uint32_t> servedBy;   // the starting thread's program
};

// The process's session record.
struct ThreadParam {
    ThreadParam()
    {
        for (auto& cb : channelCallbacks) cb.store(nullptr);
        MCC_TRACE("ThreadParam::ThreadParam()\n");
    }

    std::mutex mutex;                                // guards device, control and asyncThread
    std::shared_ptr<CUsbMcc> device;                 // NULL: no session
    std::shared_ptr<EventThreadControl> control;     // NULL: no event thread
    std::atomic<bool> threadEnded{false};
    std::atomic<MCCSysCallback> systemCallback{nullptr};
    std::atomic<MCCChannelCallback> channelCallbacks[kChannelCount];
    std::atomic<int32_t> lastError{0};
    std::atomic<bool> deferredInit{false};
    // MCCInit took note of a reboot before the session; the event thread
    // reports it (MCC_SYSEVENT_REBOOT) at its next tick.
    std::atomic<bool> rebootToReport{false};
    std::atomic<CMccAsync*> pending{nullptr};        // the transfer in progress (owned by its thread)
    zv::HANDLE asyncThread = zv::INVALID_HANDLE_VALUE;
    // Guarded by mutex, with the clearing of pending by the transfer's
    // thread: the status of the last asynchronous transfer that ended (0
    // when done, or when none has ended in the process), kept across
    // MCCExit and MCCInit.
    int32_t asyncStatus = 0;
};

// Made at load, never freed: threads that outlive the unload find it intact.
ThreadParam& P()
{
    static ThreadParam* param = new ThreadParam;
    return *param;
}

std::atomic<bool> gMccSession{false};
std::atomic<bool> gMccInitialized{false};
// Target reboots this process has taken note of (MCCRebootCount).
std::atomic<uint32_t> gRebootsNoted{0};

// kpl loaded once more by name for its ordinal-only entries.
struct KplBinding {
    zv::HMODULE module = nullptr;
    std::atomic<KPLRegisterOwnerFn> registerOwner{nullptr};
    std::atomic<KPLReleaseDeviceFn> releaseDevice{nullptr};
    std::atomic<KPLGetDeviceFn> getDevice{nullptr};
};
KplBinding gKpl;

// Process-wide copy of the channel table for the peek mode.
MccChannelEntry gPeekTable[kChannelCount];
std::mutex gPeekMutex;

// MCCGetChannelInfo's word: the entry's bytes in table order (top in bits
// 0-7, length 8-15, connect state 16-23, lock 24-31).
uint32_t EntryWord(const MccChannelEntry& e)
{
    return uint32_t(e.top) | uint32_t(e.length) << 8 | uint32_t(e.connect) << 16 | uint32_t(e.lock) << 24;
}
uint32_t EntryWordConnect(uint32_t word) { return (word >> 16) & 0xFF; }

thread_local bool tOnEventThread = false;
// Set on the event thread while it hands a channel callback a word it
// fetched: the reboots noted when the word was fetched (MCCRebootCount
// answers it there, so a server learns which program posted the word).
thread_local std::optional<uint32_t> tNotedAtFetch;
// What a thread other than the event thread last got from MCCRebootCount
// (since its last MCCInit): the program it serves since that look.
thread_local std::optional<uint32_t> tLook;

// The program the calling thread serves: in a channel callback the one that
// posted the word delivered; elsewhere the one the thread last saw with
// MCCRebootCount; none for a thread that never looked (its posts are sent
// as they come, its streams serve the program there when they start).
std::optional<uint32_t> ServedByCaller()
{
    if (tNotedAtFetch) return tNotedAtFetch;
    if (tOnEventThread) return std::nullopt;
    return tLook;
}

std::shared_ptr<CUsbMcc> Device()
{
    ThreadParam& p = P();
    std::lock_guard<std::mutex> g(p.mutex);
    return p.device;
}

std::shared_ptr<EventThreadControl> Control()
{
    ThreadParam& p = P();
    std::lock_guard<std::mutex> g(p.mutex);
    return p.control;
}

void TraceExport([[maybe_unused]] const char* name) { MCC_TRACE("%s : %s\n", __FILE__, name); }

// The session's adapter object, or last error 1 and NULL.
std::shared_ptr<CUsbMcc> SessionDevice()
{
    auto dev = Device();
    if (!dev) P().lastError = MCC_ERROR_NO_SESSION;
    return dev;
}

void CallSystem(int sysEvent)
{
    MCCSysCallback cb = P().systemCallback.load();
    if (cb) cb(sysEvent);
}

void CallChannel(int channel, int event, int value)
{
    MCCChannelCallback cb = P().channelCallbacks[channel & 15].load();
    if (cb) cb(channel, event, value);
}

// ---- target reboots -------------------------------------------------------------

// At most this many words are taken from the firmware's queue when a reboot
// is noted (a target that keeps posting cannot hold the host there).
constexpr int kMaxWordsAtReboot = 4096;

struct ChannelEventWord {
    int channel;
    uint32_t code;
};

// Takes note of a target reboot that no host has noted yet (status bit 31):
// clears the bit, then empties the firmware's event queue. Every word
// waiting there was posted before the note, by the program that rebooted or
// by the one that started after it, and nothing in a word tells which: the
// user notifications among them (the programs' requests and posts) are
// dropped, so a server never carries out what a program that is gone asked
// for; the channel events (the firmware's own: CONNECTED, DISCONNECTED,
// completion words) are returned, in order, for delivery. Runs under the
// object's lock, so one reboot is noted once, by MCCInit or by the event
// thread. Nothing when the bit is not set.
std::optional<std::vector<ChannelEventWord>> NoteReboot(CUsbMcc& dev)
{
    // A post for a given program in progress ends before the note (its look
    // passed before the note), and none looks and posts across it.
    auto posts = dev.HoldPosts();
    AdapterLock lock(dev);
    uint32_t status = 0;
    if (!dev.ReadStatus(&status) || !(status & usb2exi::kStatusReboot)) return std::nullopt;
    dev.MccClearStatus(kClearReboot);
    std::vector<ChannelEventWord> kept;
    for (int i = 0; i < kMaxWordsAtReboot; ++i) {
        if (!dev.ReadStatus(&status) || !(status & usb2exi::kStatusEvent)) break;
        const HostEvent e = UnpackHostEvent(dev.MccGetEvent());
        if (e.group != 0) {
            MCC_TRACE("Target rebooted : drop user notification Channel=%d Code=0x%04X\n", e.channel, e.code);
            continue;
        }
        if (e.code != 0) kept.push_back({e.channel, e.code});
    }
    // Counted once the queue is emptied: what a program posts after a server
    // has seen the count is never dropped here. The object learns the count
    // under the same lock: a post for a given program, looked at and sent
    // under it, comes wholly before the note or is refused after it; the
    // streams of the programs gone end.
    dev.SetRebootsNoted(gRebootsNoted.fetch_add(1) + 1);
    return kept;
}

// ---- event thread --------------------------------------------------------------

void Tick()
{
    ThreadParam& p = P();
    std::shared_ptr<CUsbMcc> dev = Device();
    if (!dev || !zv::IsValidHandleValue(dev->Handle())) {
        MCC_TRACE("%d : no device\n", int(zv::GetTickCount()));
        return;
    }
    MccEvent local{};
    if (dev->MccPopEvent(&local)) {
        // Group 0: the value is 0, or an asynchronous transfer's status.
        if (local.group == 0)
            CallChannel(local.channel, local.event, local.value);
        else
            CallChannel(local.channel, MCC_EVENT_USER_NOTIFY, local.value);
    }
    uint32_t status = 0;
    if (!dev->ReadStatus(&status)) {
        MCC_TRACE("%d : read status failure.\n", int(zv::GetTickCount()));
        return;
    }
    bool rebootBit = (status & usb2exi::kStatusReboot) != 0;
    if (p.rebootToReport.exchange(false) || rebootBit) {
        MCC_TRACE("SysEvent MCC_SYSEVENT_REBOOT\n  gMccSession=false\n");
        gMccSession = false;
        if (MCCSysCallback cb = p.systemCallback.load()) {
            cb(MCC_SYSEVENT_REBOOT);
            MCC_TRACE("       Callback\n");
        }
        // Clears the bit and drops the user notifications waiting (unless
        // MCCInit has just done so for this reboot); the streams the
        // rebooted program was part of end.
        if (rebootBit) {
            // The word's event bit told of the queue the note empties: no
            // word is fetched for it (a word posted since waits for the next
            // tick). Nothing to note when the system callback has run
            // MCCInit, which took the note on its new object.
            status &= ~usb2exi::kStatusEvent;
            if (auto kept = NoteReboot(*dev)) {
                for (const ChannelEventWord& e : *kept) CallChannel(e.channel, int(e.code), 0);
            }
        }
    }
    bool deferred = true;
    if ((status & usb2exi::kStatusTargetInit) && p.deferredInit.compare_exchange_strong(deferred, false)) {
        gMccInitialized = true;
        gMccSession = true;
        MCC_TRACE("SysEvent MCC_SYSEVENT_INITIALIZED\n  gMccInitialized=gMccSession=true\n");
        CallSystem(MCC_SYSEVENT_INITIALIZED);
    }
    if (status & usb2exi::kStatusTargetPing) {
        MCC_TRACE("SysEvent MCC_PING\n");
        if (MCCSysCallback cb = p.systemCallback.load()) {
            cb(MCC_PING);
            MCC_TRACE("       Callback\n");
        }
        dev->MccClearStatus(kClearTargetPing);
        dev->MccSendNotify(0, kSysNotifyPingAnswer, true, false);
    }
    if (status & usb2exi::kStatusPingAnswer) {
        MCC_TRACE("SysEvent MCC_SYSEVENT_PING_RESULT\n");
        if (MCCSysCallback cb = p.systemCallback.load()) {
            cb(MCC_SYSEVENT_PING_RESULT);
            MCC_TRACE("       Callback\n");
        }
        dev->MccClearStatus(kClearPingAnswer);
    }
    if (status & usb2exi::kStatusEvent) {
        // The status is looked at again once the word is taken: a word taken
        // while the adapter shows a reboot not yet noted may be the next
        // program's as well as the old one's. Such a user notification is
        // dropped as it would have been at the note (its program, if it still
        // runs, asks again); any other word belongs to the program after the
        // reboots noted by then.
        uint32_t word = 0;
        uint32_t noted = 0;
        bool rebootShown = false;
        {
            AdapterLock lock(*dev);
            word = dev->MccGetEvent();
            uint32_t now = 0;
            rebootShown = dev->ReadStatus(&now) && (now & usb2exi::kStatusReboot) != 0;
            noted = gRebootsNoted.load();
        }
        const HostEvent e = UnpackHostEvent(word);
        MCC_TRACE("Detect MCC Event : Grp=%d Channel=%d Code=0x%04X\n", e.group, e.channel, e.code);
        if (e.group == 0) {
            CallChannel(e.channel, int(e.code), 0);
        } else if (rebootShown) {
            MCC_TRACE("Target rebooted : drop user notification Channel=%d Code=0x%04X\n", e.channel, e.code);
        } else {
            tNotedAtFetch = noted;
            CallChannel(e.channel, MCC_EVENT_USER_NOTIFY, int(e.code));
            tNotedAtFetch.reset();
        }
    }
}

struct ThreadStart {
    std::shared_ptr<EventThreadControl> control;
};

zv::DWORD MCCThread(void* arg)
{
    std::shared_ptr<EventThreadControl> control = std::move(static_cast<ThreadStart*>(arg)->control);
    delete static_cast<ThreadStart*>(arg);
    tOnEventThread = true;
    MCC_TRACE("MCC Begin thread :\n");
    // Kept open for the driver's synchronisation; nothing creates it here,
    // so its absence is no error.
    zv::HANDLE sync = zv::OpenEventA(zv::SYNCHRONIZE, zv::FALSE, "USB2EXIEVENT");
    zv::SetEvent(control->startedEvent);
    for (;;) {
        if (zv::WaitForSingleObject(control->exitEvent, 1) == zv::WAIT_OBJECT_0) break;
        if (zv::WaitForSingleObject(control->suspendEvent, 0) == zv::WAIT_OBJECT_0) {
            MCC_TRACE("  MCCThread : Suspend Event.\n");
            zv::SetEvent(control->suspendAckEvent);
            MCC_TRACE("  MCCThread : Suspend Result Set.\n");
            if (zv::WaitForSingleObject(control->suspendEvent, zv::ScaledTimeout(zv::kTimeout30s)) ==
                zv::WAIT_TIMEOUT)
                MCC_TRACE("  MCCThread : Suspend resume timeout.\n");
            MCC_TRACE("  MCCThread : Resume.\n");
        }
        Tick();
    }
    if (sync) zv::CloseHandle(sync);
    zv::SetEvent(control->endedEvent);
    MCC_TRACE("MCC End thread :\n");
    P().threadEnded = true;
    return 0;
}

// Parks the event thread in its handshake wait: true when it answered.
bool SuspendMccThread(const EventThreadControl& c)
{
    zv::ResetEvent(c.suspendAckEvent);   // a late answer to an earlier request is no answer
    zv::SetEvent(c.suspendEvent);
    if (zv::WaitForSingleObject(c.suspendAckEvent, zv::ScaledTimeout(zv::kTimeout30s)) != zv::WAIT_OBJECT_0) return false;
    zv::SuspendThread(c.thread);
    MCC_TRACE("  Suspend thread.\n");
    return true;
}

void StartEventThreadIfNone()
{
    ThreadParam& p = P();
    std::lock_guard<std::mutex> g(p.mutex);
    if (p.control) return;
    auto c = std::make_shared<EventThreadControl>();
    c->exitEvent = zv::CreateEventA(nullptr, zv::TRUE, zv::FALSE, nullptr);
    c->startedEvent = zv::CreateEventA(nullptr, zv::TRUE, zv::FALSE, nullptr);
    c->endedEvent = zv::CreateEventA(nullptr, zv::TRUE, zv::FALSE, nullptr);
    c->suspendEvent = zv::CreateEventA(nullptr, zv::FALSE, zv::FALSE, nullptr);
    c->suspendAckEvent = zv::CreateEventA(nullptr, zv::FALSE, zv::FALSE, nullptr);
    p.threadEnded = false;
    auto* start = new ThreadStart{c};
    zv::DWORD id = 0;
    c->thread = zv::CreateThread(nullptr, 0, &MCCThread, start, 0, &id);
    if (!zv::IsValidHandleValue(c->thread)) {
        delete start;
        return;
    }
    MCC_TRACE("%s : beginthread\n", __FILE__);
    p.control = std::move(c);
}

// Ends the event thread: bounded waits; a thread that does not end keeps
// the handles alive through its own reference.
void StopEventThread()
{
    std::shared_ptr<EventThreadControl> c;
    {
        ThreadParam& p = P();
        std::lock_guard<std::mutex> g(p.mutex);
        c = std::move(p.control);
    }
    if (!c) return;
    zv::WaitForSingleObject(c->startedEvent, zv::ScaledTimeout(zv::kTimeout1s));
    zv::SetEvent(c->exitEvent);
    if (!tOnEventThread) zv::WaitForSingleObject(c->endedEvent, zv::ScaledTimeout(zv::kTimeout3s));
}

// ---- asynchronous transfers ------------------------------------------------------

struct AsyncStart {
    std::unique_ptr<CMccAsync> request;
    std::shared_ptr<CUsbMcc> device;
};

zv::DWORD AsyncThread(void* arg)
{
    std::unique_ptr<AsyncStart> start(static_cast<AsyncStart*>(arg));
    MCC_TRACE("    AsyncThread start\n");
    CMccAsync* request = start->request.get();
    ThreadParam& p = P();
    // Still the pending request, not discarded by an MCCClose whose wait for
    // this thread lapsed: that caller has been told the transfer is over.
    auto stillPending = [&] {
        std::lock_guard<std::mutex> g(p.mutex);
        return p.pending.load() == request;
    };
    if (!stillPending()) {
        // Discarded before this thread started: the caller may have reused
        // its buffer, so nothing is moved, and no end is reported (the next
        // transfer's done event is the only one the caller gets).
        MCC_TRACE("    AsyncThread end\n");
        return 0;
    }
    uint32_t event;
    int status;
    if (request->direction == 1) {
        status = start->device->MccWrite(request->channel, request->offset, request->size, request->buffer,
                                         request->servedBy);
        event = MCC_EVENT_HOST_WRITE_DONE;
    } else {
        status = start->device->MccRead(request->channel, request->offset, request->size, request->buffer, true,
                                        request->servedBy);
        event = MCC_EVENT_HOST_READ_DONE;
    }
    // No longer pending before the done event is queued, so a callback that
    // reacts to it may start the next transfer at once; MCCCheckAsyncDone
    // finds the status once it finds nothing pending. The event is queued
    // whatever the status, and carries it: the caller learns of the end and
    // of how it ended. One discarded meanwhile (its driver call outlasted
    // MCCClose's wait) reports no end: MCCCheckAsyncDone has answered for
    // it, and a done event now could be taken for the next transfer's.
    const int channel = request->channel;
    bool reported = false;
    {
        std::lock_guard<std::mutex> g(p.mutex);
        if (p.pending.load() == request) {
            p.asyncStatus = status;
            p.pending = nullptr;
            reported = true;
        }
    }
    start->request.reset();
    if (reported) start->device->MccNotifyMe(channel, event, status);
    MCC_TRACE("    AsyncThread end\n");
    return 0;
}

// Waits (bounded) for the last transfer thread to end.
void WaitForAsyncThread()
{
    zv::HANDLE h;
    {
        ThreadParam& p = P();
        std::lock_guard<std::mutex> g(p.mutex);
        h = p.asyncThread;
    }
    if (zv::IsValidHandleValue(h)) zv::WaitForSingleObject(h, zv::ScaledTimeout(zv::kTimeout30s));
}

int StartAsync(const std::shared_ptr<CUsbMcc>& dev, int channel, uint32_t offset, void* buffer, uint32_t size,
               bool write, std::optional<uint32_t> served)
{
    ThreadParam& p = P();
    auto start = std::make_unique<AsyncStart>();
    start->request = std::make_unique<CMccAsync>(channel, offset, buffer, size, write, served);
    start->device = dev;
    CMccAsync* expected = nullptr;
    // The pending pointer is set before the thread starts, so the thread
    // always finds its request.
    if (!p.pending.compare_exchange_strong(expected, start->request.get())) {
        p.lastError = MCC_ERROR_ASYNC_PENDING;
        return 0;
    }
    CMccAsync* request = start->request.get();
    std::lock_guard<std::mutex> g(p.mutex);
    if (zv::IsValidHandleValue(p.asyncThread)) zv::CloseHandle(p.asyncThread);
    zv::DWORD id = 0;
    AsyncStart* raw = start.release();
    p.asyncThread = zv::CreateThread(nullptr, 0, &AsyncThread, raw, 0, &id);
    if (!zv::IsValidHandleValue(p.asyncThread)) {
        delete raw;
        p.pending.compare_exchange_strong(request, nullptr);
        p.lastError = MCC_ERROR_REQUEST;
        return 0;
    }
    return 1;
}

// ---- transfers and checks shared by the exports -----------------------------------

bool ValidChannel(int channel) { return channel >= 1 && channel <= 15; }

int Transfer(int channel, uint32_t offset, void* buffer, uint32_t size, int mode, bool write)
{
    ThreadParam& p = P();
    auto dev = SessionDevice();
    if (!dev) return 0;
    if ((mode != 0 && mode != 1) || (offset & 3) || (size & 3) || (buffer == nullptr && size > 0)) {
        p.lastError = MCC_ERROR_PARAMETER;
        return 0;
    }
    if (p.pending.load() != nullptr) {
        p.lastError = MCC_ERROR_ASYNC_PENDING;
        return 0;
    }
    const std::optional<uint32_t> served = ServedByCaller();
    if (mode == 1) {
        // For a program that is gone already the transfer is refused here,
        // as a synchronous one is; its thread looks again before it moves
        // anything.
        if (served && dev->ProgramGone(*served)) {
            MCC_TRACE("%s : Ch.#%d program gone, no transfer started\n", __FILE__, channel);
            p.lastError = MCC_ERROR_PROGRAM_GONE;
            return 0;
        }
        return StartAsync(dev, channel, offset, buffer, size, write, served);
    }
    int status = write ? dev->MccWrite(channel, offset, size, buffer, served)
                       : dev->MccRead(channel, offset, size, buffer, true, served);
    p.lastError = status;
    if (status != 0) return 0;
    dev->MccNotifyMe(channel, write ? MCC_EVENT_HOST_WRITE_DONE : MCC_EVENT_HOST_READ_DONE);
    return 1;
}

// The status of a plain command stored as the last error; 1 when it is 0.
int Stored(int status)
{
    P().lastError = status;
    return status == 0 ? 1 : 0;
}

// Streams wait for events the event thread sets: never on that thread.
bool RefusedOnEventThread()
{
    if (!tOnEventThread) return false;
    MCC_TRACE("%s : stream call on the event thread refused\n", __FILE__);
    P().lastError = MCC_ERROR_PARAMETER;
    return true;
}

// The program a stream serves: the one its caller last saw (a reboot after
// that look ends the stream at once, however late the stream starts), or,
// for a caller that never looked, the one there as the stream starts.
uint32_t StreamServes(CUsbMcc& dev)
{
    if (std::optional<uint32_t> served = ServedByCaller()) return *served;
    return dev.RebootsNow();
}

// The stream status an export reports: a stream refused because its
// program is gone ends with status 2, as any stream that ends at once, and
// leaves the reason as the last error.
int StreamStatus(int status)
{
    if (status != MCC_ERROR_PROGRAM_GONE) return status;
    P().lastError = MCC_ERROR_PROGRAM_GONE;
    return MCC_ERROR_TIMEOUT;
}

int ReadStreamInto(int channel, void* buffer, uint32_t capacityBlocks, uint32_t* blocks)
{
    *blocks = 0;
    auto dev = Device();
    if (!dev) {
        P().lastError = MCC_ERROR_NO_SESSION;
        return MCC_ERROR_NO_SESSION;
    }
    if (RefusedOnEventThread()) return MCC_ERROR_PARAMETER;
    return dev->MccReadStream(channel, buffer, capacityBlocks, StreamServes(*dev), blocks);
}

int WriteStreamFrom(int channel, const void* buffer, int64_t sizeBytes, uint32_t* blocks)
{
    *blocks = 0;
    auto dev = Device();
    if (!dev) {
        P().lastError = MCC_ERROR_NO_SESSION;
        return MCC_ERROR_NO_SESSION;
    }
    if (RefusedOnEventThread()) return MCC_ERROR_PARAMETER;
    return dev->MccWriteStream(channel, sizeBytes, buffer, StreamServes(*dev), blocks);
}

// ---- session ------------------------------------------------------------------------

bool KplBound() { return gKpl.registerOwner.load() && gKpl.releaseDevice.load() && gKpl.getDevice.load(); }

void BindKpl()
{
    zv::HMODULE m = zv::LoadLibraryA(kKplFile);
    if (!m) return;
    auto reg = reinterpret_cast<KPLRegisterOwnerFn>(zv::GetProcAddressOrdinal(m, KPL_ORDINAL_REGISTER_OWNER));
    auto rel = reinterpret_cast<KPLReleaseDeviceFn>(zv::GetProcAddressOrdinal(m, KPL_ORDINAL_RELEASE_DEVICE));
    auto get = reinterpret_cast<KPLGetDeviceFn>(zv::GetProcAddressOrdinal(m, KPL_ORDINAL_GET_DEVICE));
    if (!reg || !rel || !get) {   // all three or none
        zv::FreeLibrary(m);
        return;
    }
    gKpl.module = m;
    gKpl.registerOwner = reg;
    gKpl.releaseDevice = rel;
    gKpl.getDevice = get;
}

void UnbindKpl()
{
    gKpl.registerOwner = nullptr;
    gKpl.releaseDevice = nullptr;
    gKpl.getDevice = nullptr;
    if (gKpl.module) zv::FreeLibrary(gKpl.module);
    gKpl.module = nullptr;
}

// kpl's application callback: another process asks for the adapter.
int DeviceReleaseCallback(int event, void*)
{
    if (event != KPL_APP_EVENT_REQUEST) return 0;
    CallSystem(MCC_SYSEVENT_DEVICE_RELEASED);
    MCCExit();
    return 1;
}

void ProcessAttach()
{
    (void)P();
    MCC_TRACE("DLL_PROCESS_ATTACH :\n");
    MCC_TRACE("    Create Event/Thread\n  gMccInitialized=gMccSession=false\n");
    gMccInitialized = false;
    gMccSession = false;
    BindKpl();
}

void ProcessDetach()
{
    MCC_TRACE("DLL_PROCESS_DETACH :\n");
    // The session ends first (its channels closed while the handle is
    // still open; MCCExit releases the adapter through kpl).
    MCCExit();
    UnbindKpl();
    StopEventThread();
    WaitForAsyncThread();
    std::shared_ptr<CUsbMcc> rest;
    {
        ThreadParam& p = P();
        std::lock_guard<std::mutex> g(p.mutex);
        rest = std::move(p.device);
    }
    rest.reset();
    gMccInitialized = false;
    gMccSession = false;
    MCC_TRACE("    Close Event/Thread\n  gMccInitialized=gMccSession=false\n");
    MCC_TRACE("ThreadParam::~ThreadParam()\n");
}

__attribute__((constructor)) void PortvaneLoad() { ProcessAttach(); }
__attribute__((destructor)) void PortvaneUnload() { ProcessDetach(); }

}  // namespace

// Registers a channel callback (the stream-mode open of CUsbMcc uses it).
void SetChannelCallback(int channel, MccChannelCallback callback)
{
    P().channelCallbacks[channel & 15] = callback;
}

extern "C" {

int MCCInit(int device, uint8_t timeoutSeconds, MCCSysCallback systemCallback)
{
    TraceExport("MCCInit");
    ThreadParam& p = P();
    if (gMccSession) {
        MCC_TRACE("  Already initialized.\n");
        return 1;
    }
    p.lastError = 0;
    // A new session: the calling thread serves whoever is there until it
    // looks again.
    if (!tOnEventThread) tLook.reset();
    // INITIALIZED belongs to the deferred call that asks for it, never to a
    // later session (an earlier deferred one may have ended unanswered).
    p.deferredInit = false;
    p.systemCallback = systemCallback;

    // Replace the adapter object with the event thread parked.
    // Called on the event thread itself (from the system callback at a
    // reboot), the thread is parked already: it runs this call, and would
    // never answer its own suspend request.
    std::shared_ptr<EventThreadControl> control = Control();
    bool suspended = control && !tOnEventThread && SuspendMccThread(*control);
    std::shared_ptr<CUsbMcc> old;
    {
        std::lock_guard<std::mutex> g(p.mutex);
        old = std::move(p.device);
    }
    if (old) {
        // A server of this process may still be winding down on the old
        // object (a stream of the program that rebooted): its waits end, and
        // the handle it holds is closed now, not when its last user lets
        // go, so KPLInit below can open the adapter again. Calls still
        // running on the old object fail on the closed handle.
        old->AbortStreams();
        old->CloseDevice();
    }
    old.reset();
    auto dev = std::make_shared<CUsbMcc>();
    dev->SetRebootsNoted(gRebootsNoted.load());
    {
        std::lock_guard<std::mutex> g(p.mutex);
        p.device = dev;
    }
    if (suspended) {
        zv::ResumeThread(control->thread);
        zv::SetEvent(control->suspendEvent);
        MCC_TRACE("  Resume thread.\n");
    }

    bool ok = false;
    if (!KplBound()) {
        p.lastError = MCC_ERROR_INIT_FAILED;
    } else if (!KPLInit(device, nullptr)) {
        p.lastError = MCC_ERROR_INIT_FAILED;
    } else {
        void* handle = nullptr;
        char path[260] = "";
        if (KPLGetDeviceFn get = gKpl.getDevice.load()) get(&handle, path);
        path[sizeof path - 1] = '\0';
        dev->Attach(device, handle, path);
        if (KPLRegisterOwnerFn reg = gKpl.registerOwner.load())
            reg(dev->GetDevicePath().c_str(), &DeviceReleaseCallback);
        // A reboot since the last host took note: what the firmware queued
        // before this session is dropped before any server can take it (the
        // event thread, started just below, reports the reboot).
        if (auto kept = NoteReboot(*dev)) {
            for (const ChannelEventWord& e : *kept) dev->MccNotifyMe(e.channel, e.code);
            p.rebootToReport = true;
        }
        StartEventThreadIfNone();

        uint32_t status = 0;
        dev->ReadStatus(&status);
        dev->MccSetHostState(uint16_t(1));
        dev->MccClearStatus(kClearAtSessionStart);
        dev->MccSendNotify(0, kSysNotifyStart, true, false);
        dev->ReadStatus(&status);
        dev->MccSendInit();

        if (timeoutSeconds == 0) {
            p.deferredInit = true;
            ok = true;
        } else {
            using Clock = std::chrono::steady_clock;
            const auto begin = Clock::now();
            dev->ReadStatus(&status);
            for (;;) {
                if (!dev->ReadStatus(&status)) {
                    p.lastError = MCC_ERROR_REQUEST;
                    break;
                }
                auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - begin).count();
                if (elapsed > timeoutSeconds) {
                    MCC_TRACE(" MCCInit : timeout.\n");
                    p.lastError = MCC_ERROR_TIMEOUT;
                    break;
                }
                if (status & usb2exi::kStatusTargetInit) {
                    MCC_TRACE(" MCCInit : target initialized.\n  gMccInitialized=gMccSession=true\n");
                    gMccInitialized = true;
                    gMccSession = true;
                    ok = true;
                    break;
                }
            }
        }
    }
    if (ok) return 1;
    MCC_TRACE(" MCCInit failure.\n");
    p.systemCallback = nullptr;
    {
        std::lock_guard<std::mutex> g(p.mutex);
        if (p.device == dev) p.device.reset();
    }
    // With no object left MCCExit has nothing to end: the event thread this
    // call started (or kept) would tick on with no device until unload.
    StopEventThread();
    dev.reset();   // closes the handle it holds, so the next KPLInit opens afresh
    return 0;
}

void MCCExit(void)
{
    TraceExport("MCCExit");
    ThreadParam& p = P();
    std::shared_ptr<CUsbMcc> dev = Device();
    if (!dev) {
        p.lastError = MCC_ERROR_NO_SESSION;
        return;
    }
    p.systemCallback = nullptr;
    p.deferredInit = false;
    p.rebootToReport = false;
    dev->AbortStreams();
    dev->MccClearStatus(kClearAtSessionEnd);
    dev->MccGetEvent();
    MccChannelEntry table[kChannelCount];
    int r = dev->MccGetChannelTable(table);
    p.lastError = r;
    for (int ch = 0; ch < kChannelCount; ++ch) {
        p.channelCallbacks[ch] = nullptr;
        if (r == 0 && (table[ch].connect == MCC_STATE_CONNECTED || table[ch].connect == MCC_STATE_ONE_SIDE)) {
            MCC_TRACE("MCCExit : Close channel %d\n", ch);
            dev->MccClose(ch);
        }
    }
    dev->MccClearStatus(kClearAtSessionEnd);
    dev->MccGetEvent();
    StopEventThread();
    // The last transfer's status stays: a caller that asks only now (its
    // done event went with the session) learns how it ended.
    WaitForAsyncThread();
    if (KPLReleaseDeviceFn release = gKpl.releaseDevice.load()) release(0);
    dev->Detach();
    {
        std::lock_guard<std::mutex> g(p.mutex);
        if (p.device == dev) p.device.reset();
    }
    dev.reset();
    MCC_TRACE("  gMccInitialized=gMccSession=false\n");
    gMccInitialized = false;
    gMccSession = false;
}

int MCCPing(void)
{
    TraceExport("MCCPing");
    auto dev = SessionDevice();
    if (!dev) return 0;
    int status = dev->MccSendPing();   // clears status bit 28 first
    P().lastError = status;
    return status == 0 ? 1 : 0;
}

int MCCEnumDevices(MCCCallbackEnum callback)
{
    TraceExport("MCCEnumDevices");
    if (!callback) {
        MCC_TRACE("MCCCallbackEnum is NULL\n");
        P().lastError = MCC_ERROR_PARAMETER;
        return 0;
    }
    P().lastError = 0;
    return KPLEnumDevices(callback);
}

uint16_t MCCSetChannelEventMask(int channel, uint16_t mask)
{
    TraceExport("MCCSetChannelEventMask");
    auto dev = SessionDevice();
    if (!dev) return 0;
    uint16_t previous = dev->MccSetEventMask(channel, mask);
    P().lastError = dev->Status();
    return previous;
}

uint8_t MCCGetFreeBlocks(int kind)
{
    TraceExport("MCCGetFreeBlocks");
    auto dev = SessionDevice();
    if (!dev) return 0;
    // Kind 0 the free blocks, 1 the blocks in all, 2 the longest free run.
    uint8_t MccFreeBlocksReply::*const kinds[] = {&MccFreeBlocksReply::free, &MccFreeBlocksReply::total,
                                                  &MccFreeBlocksReply::largest};
    if (kind < 0 || kind > 2) {
        P().lastError = MCC_ERROR_PARAMETER;
        return 0;
    }
    MccFreeBlocksReply reply;
    int status = dev->MccReadFreeBlocks(&reply);
    P().lastError = status;
    return status == 0 ? reply.*kinds[kind] : 0;
}

uint8_t MCCGetLastError(void)
{
    TraceExport("MCCGetLastError");
    return uint8_t(P().lastError.load() & 0xFF);
}

int MCCNotify(int channel, uint32_t code)
{
    TraceExport("MCCNotify");
    auto dev = SessionDevice();
    if (!dev) return 0;
    return Stored(dev->MccSendNotify(channel, code, false, true, ServedByCaller()));
}

int MCCGetChannelInfo(int channel, uint32_t* entry)
{
    TraceExport("MCCGetChannelInfo");
    ThreadParam& p = P();
    uint32_t arg = uint32_t(channel);
    // Peek mode: B + 1 to B + 15 read the cache, with or without a session.
    if (arg > kPeekBase && arg < kPeekBase + kChannelCount) {
        if (!entry) {
            p.lastError = MCC_ERROR_PARAMETER;
            return 0;
        }
        std::lock_guard<std::mutex> g(gPeekMutex);
        const MccChannelEntry& e = gPeekTable[arg - kPeekBase];
        *entry = EntryWord(e);
        return 1;
    }
    auto dev = SessionDevice();
    if (!dev) return 0;
    if (arg == kPeekBase) {
        MccChannelEntry table[kChannelCount];
        int r = dev->MccGetChannelTable(table);
        p.lastError = r;
        if (r == 0) {
            std::lock_guard<std::mutex> g(gPeekMutex);
            std::memcpy(gPeekTable, table, sizeof table);
            return 1;
        }
        // A failed refresh goes on as an ordinary call.
    }
    if (!entry) {
        p.lastError = MCC_ERROR_PARAMETER;
        return 0;
    }
    if (!ValidChannel(channel)) {
        p.lastError = MCC_ERROR_CHANNEL;
        return 0;
    }
    MccChannelEntry table[kChannelCount];
    int r = dev->MccGetChannelTable(table);
    p.lastError = r;
    if (r != 0) return 0;
    const MccChannelEntry& e = table[channel];
    *entry = EntryWord(e);
    return 1;
}

int MCCGetConnectionStatus(int channel, uint32_t* state)
{
    TraceExport("MCCGetConnectionStatus");
    ThreadParam& p = P();
    if (!SessionDevice()) return 0;
    if (!state) {
        p.lastError = MCC_ERROR_PARAMETER;
        return 0;
    }
    if (!ValidChannel(channel)) {
        p.lastError = MCC_ERROR_CHANNEL;
        return 0;
    }
    uint32_t entry = 0;
    if (!MCCGetChannelInfo(channel, &entry)) return 0;
    *state = EntryWordConnect(entry);
    return 1;
}

int MCCOpen(int channel, uint8_t blocks, MCCChannelCallback callback)
{
    TraceExport("MCCOpen");
    auto dev = SessionDevice();
    if (!dev) return 0;
    int status = dev->MccOpen(channel, blocks, false);
    P().lastError = status;
    if (status != 0) return 0;
    if (ValidChannel(channel)) P().channelCallbacks[channel] = callback;
    return 1;
}

int MCCClose(int channel)
{
    TraceExport("MCCClose");
    auto dev = SessionDevice();
    if (!dev) return 0;
    // A transfer still running is waited for (bounded), so a later one never
    // overlaps it on the handle; then no request is pending. One whose wait
    // lapsed is discarded unfinished: MCCCheckAsyncDone then answers 1 with
    // last error 2, never as done.
    if (P().pending.load() != nullptr) {
        WaitForAsyncThread();
        ThreadParam& p = P();
        std::lock_guard<std::mutex> g(p.mutex);
        if (p.pending.exchange(nullptr) != nullptr) p.asyncStatus = MCC_ERROR_TIMEOUT;
    }
    return Stored(dev->MccClose(channel));
}

int MCCLock(int channel)
{
    TraceExport("MCCLock");
    auto dev = SessionDevice();
    if (!dev) return 0;
    return Stored(dev->MccLock(channel, true));
}

int MCCUnlock(int channel)
{
    TraceExport("MCCUnlock");
    auto dev = SessionDevice();
    if (!dev) return 0;
    return Stored(dev->MccLock(channel, false));
}

int MCCRead(int channel, uint32_t offset, void* buffer, uint32_t size, int mode)
{
    TraceExport("MCCRead");
    return Transfer(channel, offset, buffer, size, mode, false);
}

int MCCWrite(int channel, uint32_t offset, const void* buffer, uint32_t size, int mode)
{
    TraceExport("MCCWrite");
    return Transfer(channel, offset, const_cast<void*>(buffer), size, mode, true);
}

// 1 when no transfer is pending; the last error is then the status of the
// last one that ended (0 done), so a refused or failed transfer is told
// from a done one.
int MCCCheckAsyncDone(void)
{
    TraceExport("MCCCheckAsyncDone");
    ThreadParam& p = P();
    std::lock_guard<std::mutex> g(p.mutex);
    if (p.pending.load() != nullptr) return 0;
    p.lastError = p.asyncStatus;
    return 1;
}

int MCCWriteStream(int channel, const void* buffer, int32_t sizeBytes, int)
{
    TraceExport("MCCWriteStream");
    uint32_t blocks = 0;
    return StreamStatus(WriteStreamFrom(channel, buffer, sizeBytes, &blocks));
}

int MCCReadStream(int channel, void* buffer, int, int)
{
    TraceExport("MCCReadStream");
    uint32_t blocks = 0;
    return StreamStatus(ReadStreamInto(channel, buffer, CUsbMcc::kStreamMaxBlocks, &blocks));
}

int MCCStreamOpen(int channel, uint8_t blocks)
{
    TraceExport("MCCStreamOpen");
    auto dev = SessionDevice();
    if (!dev) return 0;
    return Stored(dev->MccOpen(channel, blocks, true));
}

int MCCStreamClose(int channel)
{
    TraceExport("MCCStreamClose");
    auto dev = SessionDevice();
    if (!dev) return 0;
    return Stored(dev->MccStreamClose(channel));
}

int MCCStreamRead(int channel, void* buffer)
{
    TraceExport("MCCStreamRead");
    uint32_t blocks = 0;
    return StreamStatus(ReadStreamInto(channel, buffer, CUsbMcc::kStreamMaxBlocks, &blocks)) == 0 ? int(blocks) : 0;
}

int MCCStreamWrite(int channel, const void* buffer, uint32_t blocks)
{
    TraceExport("MCCStreamWrite");
    uint32_t moved = 0;
    return StreamStatus(WriteStreamFrom(channel, buffer, int64_t(blocks) * kBlockSize, &moved)) == 0 ? 1 : 0;
}

int MCCStreamReadMax(int channel, void* buffer, uint32_t maxBlocks)
{
    TraceExport("MCCStreamReadMax");
    uint32_t blocks = 0;
    int status = ReadStreamInto(channel, buffer, maxBlocks, &blocks);
    P().lastError = status;   // 22 for a stream refused because its program is gone
    return status == 0 ? int(blocks) : 0;
}

// Not traced: servers ask for it around every step of a request. A reboot
// the adapter shows (status bit 31) and the process has not noted yet counts
// too: a server that asks learns at once that the program is gone, however
// late the event thread takes its note. In a channel callback the count is
// the one when the word delivered was fetched.
//
// The look binds the calling thread (not the event thread): its later posts,
// transfers and streams are for the program it saw, and are refused
// (MCC_ERR_PROGRAM_GONE; a stream ends with status 2) once a later reboot
// is noted or shows, looked at under the object's lock together with the
// post.
uint32_t MCCRebootCount(void)
{
    if (tNotedAtFetch) return *tNotedAtFetch;
    if (tOnEventThread) return gRebootsNoted.load();
    // The object's count, read with the status under the object's lock,
    // where a note clears the bit and counts: one reboot is never counted
    // twice.
    std::shared_ptr<CUsbMcc> dev = Device();
    const uint32_t count =
        dev && zv::IsValidHandleValue(dev->Handle()) ? dev->RebootsNow() : gRebootsNoted.load();
    tLook = count;
    return count;
}

// Entries by ordinal (all of them have names too).
extern ZV_EXPORT_TABLE_ATTR const zv::ExportEntry zv_export_table[] = {
    {1, "MCCInit", reinterpret_cast<void*>(&MCCInit)},
    {2, "MCCExit", reinterpret_cast<void*>(&MCCExit)},
    {3, "MCCPing", reinterpret_cast<void*>(&MCCPing)},
    {4, "MCCEnumDevices", reinterpret_cast<void*>(&MCCEnumDevices)},
    {5, "MCCSetChannelEventMask", reinterpret_cast<void*>(&MCCSetChannelEventMask)},
    {6, "MCCGetFreeBlocks", reinterpret_cast<void*>(&MCCGetFreeBlocks)},
    {7, "MCCGetLastError", reinterpret_cast<void*>(&MCCGetLastError)},
    {8, "MCCNotify", reinterpret_cast<void*>(&MCCNotify)},
    {9, "MCCGetChannelInfo", reinterpret_cast<void*>(&MCCGetChannelInfo)},
    {10, "MCCGetConnectionStatus", reinterpret_cast<void*>(&MCCGetConnectionStatus)},
    {11, "MCCOpen", reinterpret_cast<void*>(&MCCOpen)},
    {12, "MCCClose", reinterpret_cast<void*>(&MCCClose)},
    {13, "MCCLock", reinterpret_cast<void*>(&MCCLock)},
    {14, "MCCUnlock", reinterpret_cast<void*>(&MCCUnlock)},
    {15, "MCCRead", reinterpret_cast<void*>(&MCCRead)},
    {16, "MCCWrite", reinterpret_cast<void*>(&MCCWrite)},
    {17, "MCCCheckAsyncDone", reinterpret_cast<void*>(&MCCCheckAsyncDone)},
    {18, "MCCWriteStream", reinterpret_cast<void*>(&MCCWriteStream)},
    {19, "MCCReadStream", reinterpret_cast<void*>(&MCCReadStream)},
    {20, "MCCStreamOpen", reinterpret_cast<void*>(&MCCStreamOpen)},
    {21, "MCCStreamClose", reinterpret_cast<void*>(&MCCStreamClose)},
    {22, "MCCStreamRead", reinterpret_cast<void*>(&MCCStreamRead)},
    {23, "MCCStreamWrite", reinterpret_cast<void*>(&MCCStreamWrite)},
    {24, "MCCStreamReadMax", reinterpret_cast<void*>(&MCCStreamReadMax)},
    {25, "MCCRebootCount", reinterpret_cast<void*>(&MCCRebootCount)},
    {0, nullptr, nullptr},
};

}  // extern "C"
