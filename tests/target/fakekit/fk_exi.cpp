// The fake EXI driver (see fk_exi.h).
#include "fk_exi.h"
#include "fk_internal.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// An immediate transfer between EXIImm and EXISync. Written bytes reach the model already in
// EXIImm, but a read fills buf only in EXISync, so the buffer must stay valid until then.
struct Pending {
    u8* buf;
    int len;
    u32 type;
    EXICallback callback;
    bool active;
};

struct Channel {
    int lockedDev = -1;        // -1: free
    bool heldByOther = false;
    // Callbacks of callers refused the lock, in order of arrival; each leaves the queue when it is
    // posted.
    std::deque<EXICallback> waiting;
    int selectedDev = -1;
    Pending imm{};
    EXICallback exiCallback = nullptr;
    EXICallback detachCallback = nullptr;
    bool attached = false;
    // Hides device 0 of channels 0 and 1 from model() without forgetting its hooks; plugging a
    // model in as device 0 clears it.
    bool removed = false;
    int selection = -1;        // index into gSelections while selected
    bool dmaActive = false;    // a DMA started and its completion not yet run
    bool intOnDeselect = false;
    OSTime intDelay = 0;       // raise the interrupt this long after the next deselect
};

// A device interrupt waiting on the virtual clock.
struct InterruptAlarm {
    OSAlarm alarm;  // first: the handler gets this record's address
    s32 chan;
};
// The alarm queue refers to these records by address, so each has its own allocation and stays put
// while the vector grows. They are kept until the reset, even after firing.
std::vector<std::unique_ptr<InterruptAlarm>> gInterruptAlarms;

// One record per successful EXISelect, holding the bytes written by immediate and DMA transfers.
// It outlives the deselect so that tests can look at it later.
struct Selection {
    s32 chan;
    u32 dev;
    std::vector<u8> written;
};

Channel gChan[EXI_MAX_CHAN];
FkExiModel gModels[EXI_MAX_CHAN][EXI_MAX_DEV];
bool gPlugged[EXI_MAX_CHAN][EXI_MAX_DEV];
std::vector<std::string> gLog;
std::string gLogText;
std::vector<Selection> gSelections;
std::map<std::string, std::vector<int>> gFailAt;  // kind -> remaining countdowns
std::map<std::string, int> gCalls;

FK_ON_RESET(fk_exi_reset)
{
    for (auto& c : gChan)
        c = Channel{};
    std::memset(gModels, 0, sizeof gModels);
    std::memset(gPlugged, 0, sizeof gPlugged);
    gLog.clear();
    gSelections.clear();
    gFailAt.clear();
    gCalls.clear();
    gInterruptAlarms.clear();  // the alarm queue itself was emptied by the OS reset
}

void logLine(const std::string& s) { gLog.push_back(s); }

std::string hexBytes(const char* prefix, const u8* b, int n)
{
    std::string s = prefix;
    // Room for a space, two hex digits and the terminator.
    char t[4];
    for (int i = 0; i < n; i++) {
        std::snprintf(t, sizeof t, " %02X", b[i]);
        s += t;
    }
    return s;
}

// True when an injected fault hits this call of kind.
bool injected(const char* kind)
{
    auto it = gFailAt.find(kind);
    if (it == gFailAt.end())
        return false;
    bool hit = false;
    // All countdowns of the kind move on every call, so faults can overlap: 0 and 2 hit the first
    // and the third call. Spent ones go below zero and do not hit again.
    for (int& n : it->second) {
        if (n == 0)
            hit = true;
        n--;
    }
    return hit;
}

Channel& channel(s32 chan, const char* call)
{
    if (chan < 0 || chan >= EXI_MAX_CHAN)
        fk_fail("%s: no EXI channel %d", call, chan);
    return gChan[chan];
}

const FkExiModel* model(s32 chan, int dev)
{
    if (dev < 0 || dev >= EXI_MAX_DEV || !gPlugged[chan][dev])
        return nullptr;
    if (dev == 0 && chan < 2 && gChan[chan].removed)
        return nullptr;
    return &gModels[chan][dev];
}

struct Completion {
    EXICallback callback;
    s32 chan;
};

void runCompletion(void* arg)
{
    auto* c = static_cast<Completion*>(arg);
    // The record is copied out and freed before the callback runs, as the callback may itself
    // start transfers and post new records.
    EXICallback cb = c->callback;
    const s32 chan = c->chan;
    delete c;
    if (cb)
        cb(chan, OSGetCurrentContext());
}

void post(EXICallback cb, s32 chan)
{
    if (cb)
        fk_post_event(runCompletion, new Completion{cb, chan});
}

// A DMA ends: the transfer is no longer in flight, then its callback runs.
void runDmaCompletion(void* arg)
{
    auto* c = static_cast<Completion*>(arg);
    // Cleared before the callback runs, so that the callback may start another DMA, deselect or
    // unlock; requireNoDma would end the test otherwise.
    gChan[c->chan].dmaActive = false;
    runCompletion(arg);
}

// The device interrupt: the channel's callback is the one installed now,
// so one removed meanwhile (time-out, card taken out) is not called.
void deliverInterrupt(s32 chan)
{
    EXICallback cb = gChan[chan].exiCallback;
    logLine("EXIINT " + std::to_string(chan) + (cb ? "" : " none"));
    if (cb)
        cb(chan, OSGetCurrentContext());
}

void runInterrupt(void* arg) { deliverInterrupt(static_cast<s32>(reinterpret_cast<intptr_t>(arg))); }

void interruptAlarmHandler(OSAlarm* alarm, OSContext*)
{
    deliverInterrupt(reinterpret_cast<InterruptAlarm*>(alarm)->chan);
}

void raiseInterrupt(s32 chan, OSTime delay)
{
    // Without a delay the interrupt goes through the same event queue as the transfer completions,
    // not through an alarm.
    if (delay <= 0) {
        fk_post_event(runInterrupt, reinterpret_cast<void*>(static_cast<intptr_t>(chan)));
        return;
    }
    gInterruptAlarms.push_back(std::make_unique<InterruptAlarm>());
    InterruptAlarm* a = gInterruptAlarms.back().get();
    a->chan = chan;
    OSCreateAlarm(&a->alarm);
    OSSetAlarm(&a->alarm, delay, interruptAlarmHandler);
}

void requireNoDma(const Channel& c, s32 chan, const char* call)
{
    if (c.dmaActive)
        fk_fail("%s: channel %d has a DMA in flight", call, chan);
}

// Only channels 0 and 1 can appear empty; channel 2 reports a device even when nothing is plugged
// in.
bool probe(s32 chan) { return chan < 2 ? (model(chan, 0) != nullptr) : true; }

Channel& selected(s32 chan, const char* call)
{
    Channel& c = channel(chan, call);
    if (c.selectedDev < 0)
        fk_fail("%s: channel %d has no device selected", call, chan);
    return c;
}

} // namespace

extern "C" {

void fk_exi_plug(s32 chan, u32 dev, const FkExiModel* m)
{
    if (chan < 0 || chan >= EXI_MAX_CHAN || dev >= EXI_MAX_DEV)
        fk_fail("fk_exi_plug: no device (%d, %u)", chan, dev);
    // A null model unplugs the device.
    gPlugged[chan][dev] = m != nullptr;
    if (m)
        gModels[chan][dev] = *m;
    if (dev == 0 && m)
        gChan[chan].removed = false;
}

void fk_exi_remove(s32 chan)
{
    Channel& c = channel(chan, "fk_exi_remove");
    c.removed = true;
    // Dropping attached first makes this happen once per attach; a second removal posts nothing.
    // The callback is taken now, so a later EXIDetach does not stop it.
    if (c.attached) {
        c.attached = false;
        post(c.detachCallback, chan);
    }
}

void fk_exi_interrupt(s32 chan)
{
    channel(chan, "fk_exi_interrupt");
    raiseInterrupt(chan, 0);
}

void fk_exi_interrupt_after_deselect(s32 chan, OSTime delay)
{
    Channel& c = channel(chan, "fk_exi_interrupt_after_deselect");
    // Serves one deselect. A second request before that replaces the delay and does not add
    // another interrupt.
    c.intOnDeselect = true;
    c.intDelay = delay;
}

BOOL fk_exi_dma_active(s32 chan) { return channel(chan, "fk_exi_dma_active").dmaActive ? TRUE : FALSE; }

void fk_exi_fail(const char* kind, int n) { gFailAt[kind].push_back(n); }
void fk_exi_hold_other(s32 chan) { channel(chan, "fk_exi_hold_other").heldByOther = true; }
void fk_exi_release_other(s32 chan)
{
    Channel& c = channel(chan, "fk_exi_release_other");
    c.heldByOther = false;
    // Wakes the longest-waiting caller only. It is not given the lock and has to call EXILock
    // again. If a device still holds the lock, EXIUnlock does the waking later.
    if (c.lockedDev < 0 && !c.waiting.empty()) {
        EXICallback cb = c.waiting.front();
        c.waiting.pop_front();
        post(cb, chan);
    }
}

BOOL EXILock(s32 chan, u32 dev, EXICallback unlockedCallback)
{
    Channel& c = channel(chan, "EXILock");
    char line[48];
    // The fault test comes last, so a call refused because the channel is taken does not use up a
    // LOCK countdown.
    if (c.lockedDev >= 0 || c.heldByOther || injected("LOCK")) {
        std::snprintf(line, sizeof line, "LOCK %d %u busy", chan, dev);
        logLine(line);
        if (unlockedCallback) {
            bool queued = false;
            // A caller that retries with the same callback is queued once and so gets one call,
            // not one per attempt.
            for (EXICallback w : c.waiting)
                queued = queued || w == unlockedCallback;
            if (!queued)
                c.waiting.push_back(unlockedCallback);
        }
        return FALSE;
    }
    std::snprintf(line, sizeof line, "LOCK %d %u", chan, dev);
    logLine(line);
    c.lockedDev = static_cast<int>(dev);
    return TRUE;
}

BOOL EXIUnlock(s32 chan)
{
    Channel& c = channel(chan, "EXIUnlock");
    logLine("UNLOCK " + std::to_string(chan));
    // These checks enforce the order of a session: EXILock, EXISelect, transfers, EXIDeselect,
    // EXIUnlock.
    if (c.lockedDev < 0)
        fk_fail("EXIUnlock: channel %d is not locked", chan);
    requireNoDma(c, chan, "EXIUnlock");
    if (c.selectedDev >= 0)
        fk_fail("EXIUnlock: channel %d is still selected", chan);
    // Released before the waiter is posted, so that its own EXILock can succeed.
    c.lockedDev = -1;
    if (!c.heldByOther && !c.waiting.empty()) {
        EXICallback cb = c.waiting.front();
        c.waiting.pop_front();
        post(cb, chan);
    }
    return TRUE;
}

BOOL EXISelect(s32 chan, u32 dev, u32 freq)
{
    Channel& c = channel(chan, "EXISelect");
    char line[48];
    // A free channel has lockedDev -1, so this catches a missing lock as well as one taken for
    // another device.
    if (c.lockedDev != static_cast<int>(dev))
        fk_fail("EXISelect: device (%d, %u) is not locked by its caller", chan, dev);
    if (c.selectedDev >= 0)
        fk_fail("EXISelect: channel %d is already selected", chan);
    if (freq > EXI_FREQ_32M)
        fk_fail("EXISelect: no clock code %u", freq);
    const FkExiModel* m = model(chan, static_cast<int>(dev));
    // An absent device does not use up a SEL countdown. Either way nothing is selected afterwards,
    // so the caller must not go on to transfer or deselect.
    if (!m || injected("SEL")) {
        std::snprintf(line, sizeof line, "SEL %d %u %u %s", chan, dev, freq, m ? "fail" : "absent");
        logLine(line);
        return FALSE;
    }
    std::snprintf(line, sizeof line, "SEL %d %u %u", chan, dev, freq);
    logLine(line);
    c.selectedDev = static_cast<int>(dev);
    c.selection = static_cast<int>(gSelections.size());
    gSelections.push_back(Selection{chan, dev, {}});
    if (m->select)
        m->select(m->self, freq);
    return TRUE;
}

BOOL EXIDeselect(s32 chan)
{
    Channel& c = selected(chan, "EXIDeselect");
    if (c.imm.active)
        fk_fail("EXIDeselect: channel %d has an immediate transfer in flight", chan);
    requireNoDma(c, chan, "EXIDeselect");
    logLine("DESEL " + std::to_string(chan));
    // Looked up while selectedDev is still set. A card removed during the selection gives null
    // here, and its deselect hook is skipped.
    const FkExiModel* m = model(chan, c.selectedDev);
    c.selectedDev = -1;
    c.selection = -1;
    if (m && m->deselect)
        m->deselect(m->self);
    // Tested after the model's hook, because the hook may request the interrupt through
    // fk_exi_interrupt_after_deselect. Tested earlier, such a request would wait for the next
    // deselect.
    if (c.intOnDeselect) {
        c.intOnDeselect = false;
        raiseInterrupt(chan, c.intDelay);
    }
    return TRUE;
}

BOOL EXIImm(s32 chan, void* buf, s32 len, u32 type, EXICallback callback)
{
    Channel& c = selected(chan, "EXIImm");
    if (len < 1 || len > 4)
        fk_fail("EXIImm: length %d is not 1 to 4", len);
    if (c.imm.active)
        fk_fail("EXIImm: channel %d has an immediate transfer in flight", chan);
    requireNoDma(c, chan, "EXIImm");
    if (type != EXI_READ && type != EXI_WRITE)
        fk_fail("EXIImm: type %u", type);
    // A failed start leaves no transfer pending, so an EXISync after it would end the test.
    if (injected("IMM")) {
        logLine("IMM " + std::to_string(chan) + " fail");
        return FALSE;
    }
    u8* b = static_cast<u8*>(buf);
    c.imm = Pending{b, len, type, callback, true};
    if (type == EXI_WRITE) {
        logLine(hexBytes("IMMW", b, len));
        auto& w = gSelections[static_cast<size_t>(c.selection)].written;
        w.insert(w.end(), b, b + len);
        const FkExiModel* m = model(chan, c.selectedDev);
        if (m && m->imm_write)
            m->imm_write(m->self, b, len);
    }
    return TRUE;
}

BOOL EXISync(s32 chan)
{
    Channel& c = selected(chan, "EXISync");
    if (!c.imm.active)
        fk_fail("EXISync: channel %d has no transfer to end", chan);
    Pending p = c.imm;
    // Marked as ended before the fault test: a failed sync also finishes the transfer, but leaves
    // the read buffer alone and posts no callback.
    c.imm.active = false;
    if (injected("SYNC")) {
        logLine("SYNC " + std::to_string(chan) + " fail");
        return FALSE;
    }
    if (p.type == EXI_READ) {
        // Filled first, so a removed card or a model without an imm_read hook reads as 0xFF.
        std::memset(p.buf, 0xFF, static_cast<size_t>(p.len));
        const FkExiModel* m = model(chan, c.selectedDev);
        if (m && m->imm_read)
            m->imm_read(m->self, p.buf, p.len);
        logLine(hexBytes("IMMR", p.buf, p.len));
    }
    // The callback given to EXIImm is posted here, so an immediate transfer that is never synced
    // never reports back.
    post(p.callback, chan);
    return TRUE;
}

BOOL EXIImmEx(s32 chan, void* buf, s32 len, u32 mode)
{
    u8* b = static_cast<u8*>(buf);
    while (len > 0) {
        const s32 n = len < 4 ? len : 4;
        // Ten bytes go out as 4, 4 and 2. IMM and SYNC countdowns therefore count pieces, and a
        // failure leaves the earlier pieces transferred.
        if (!EXIImm(chan, b, n, mode, nullptr) || !EXISync(chan))
            return FALSE;
        b += n;
        len -= n;
    }
    return TRUE;
}

BOOL EXIDma(s32 chan, void* buf, s32 len, u32 type, EXICallback callback)
{
    Channel& c = selected(chan, "EXIDma");
    const u32 a = static_cast<u32>(reinterpret_cast<uintptr_t>(buf));
    if ((a & 31) || (len & 31) || len <= 0)
        fk_fail("EXIDma: buffer %08x length %d not 32-byte aligned", a, len);
    requireNoDma(c, chan, "EXIDma");
    if (injected("DMA")) {
        logLine("DMA " + std::to_string(chan) + " fail");
        return FALSE;
    }
    u8* b = static_cast<u8*>(buf);
    logLine(std::string(type == EXI_WRITE ? "DMAW " : "DMAR ") + std::to_string(len));
    if (type == EXI_WRITE) {
        auto& w = gSelections[static_cast<size_t>(c.selection)].written;
        w.insert(w.end(), b, b + len);
    }
    const FkExiModel* m = model(chan, c.selectedDev);
    if (type == EXI_READ)
        std::memset(b, 0xFF, static_cast<size_t>(len));
    if (m && m->dma)
        m->dma(m->self, type, b, static_cast<u32>(len));
    c.dmaActive = true;
    // The data has already moved, but the channel counts as busy until this event runs. It is
    // posted directly because post() skips null callbacks, and then dmaActive would stay set.
    fk_post_event(runDmaCompletion, new Completion{callback, chan});
    return TRUE;
}

BOOL EXIProbe(s32 chan)
{
    channel(chan, "EXIProbe");
    const bool there = probe(chan);
    logLine("PROBE " + std::to_string(chan) + (there ? " 1" : " 0"));
    return there ? TRUE : FALSE;
}

BOOL EXIAttach(s32 chan, EXICallback detachCallback)
{
    Channel& c = channel(chan, "EXIAttach");
    if (!probe(chan)) {
        logLine("ATTACH " + std::to_string(chan) + " absent");
        return FALSE;
    }
    logLine("ATTACH " + std::to_string(chan));
    c.attached = true;
    c.detachCallback = detachCallback;
    return TRUE;
}

BOOL EXIDetach(s32 chan)
{
    Channel& c = channel(chan, "EXIDetach");
    logLine("DETACH " + std::to_string(chan));
    c.attached = false;
    c.detachCallback = nullptr;
    return TRUE;
}

s32 EXIGetID(s32 chan, u32 dev, u32* id)
{
    channel(chan, "EXIGetID");
    const FkExiModel* m = model(chan, static_cast<int>(dev));
    // Needs neither lock nor selection. On failure id is left untouched, and only failures are
    // logged.
    if (!m || injected("GETID")) {
        char line[48];
        std::snprintf(line, sizeof line, "GETID %d %u fail", chan, dev);
        logLine(line);
        return 0;
    }
    *id = m->id;
    return 1;
}

EXICallback EXISetExiCallback(s32 chan, EXICallback exiCallback)
{
    Channel& c = channel(chan, "EXISetExiCallback");
    logLine("EXICB " + std::to_string(chan) + (exiCallback ? " set" : " null"));
    EXICallback old = c.exiCallback;
    c.exiCallback = exiCallback;
    return old;
}

int fk_exi_log_count(void) { return static_cast<int>(gLog.size()); }
const char* fk_exi_log_line(int i)
{
    return i >= 0 && i < static_cast<int>(gLog.size()) ? gLog[static_cast<size_t>(i)].c_str() : "";
}
const char* fk_exi_log_text(void) { return fk_join_lines(gLog, gLogText); }
void fk_exi_log_clear(void) { gLog.clear(); }

int fk_exi_selection_count(void) { return static_cast<int>(gSelections.size()); }
// The index must be below fk_exi_selection_count(), as at() throws otherwise.
s32 fk_exi_selection_chan(int i) { return gSelections.at(static_cast<size_t>(i)).chan; }
u32 fk_exi_selection_dev(int i) { return gSelections.at(static_cast<size_t>(i)).dev; }
int fk_exi_selection_written(int i, const u8** bytes)
{
    const auto& w = gSelections.at(static_cast<size_t>(i)).written;
    // Points into the record itself, so it can go stale when the same selection takes more bytes,
    // and does at the reset.
    if (bytes)
        *bytes = w.data();
    return static_cast<int>(w.size());
}

BOOL fk_exi_locked(s32 chan) { return channel(chan, "fk_exi_locked").lockedDev >= 0; }

} // extern "C"
