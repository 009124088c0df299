// The fake SI driver and retrace counter (see fk_si.h).
#include "fk_internal.h"
#include "fk_si.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// Plays the serial interface driver from per-channel state that a test loads beforehand. The
// driver calls read that state, append text lines to gLog and queue completions with
// fk_post_event, so answers and callbacks arrive when the posted event runs and not inside the
// call. A transfer takes the channel's oldest script, or a default when none is queued. Polling
// handlers run when the test calls fk_si_poll. The state is shared by the whole file and cleared
// by the reset hook, so scripts have to be queued after the reset and before the transfer they
// describe.
struct TransferScript {
    BOOL accept;
    u32 errorBits;
    std::vector<u8> input;
    bool hasInput;
};

struct Chan {
    u32 type = 0;
    std::deque<TransferScript> scripts;
    BOOL responsePresent = FALSE;
    u32 response[2] = {0, 0};
    u32 status = 0;
    BOOL busy = FALSE;
    u32 command = 0;
};

Chan gChan[SI_MAX_CHAN];
u32 gPolling;
std::vector<__OSInterruptHandler> gPollHandlers;
std::vector<std::vector<u8>> gTransfers;
std::vector<std::string> gLog;
std::string gLogText;
u32 gRetrace;

FK_ON_RESET(fk_si_reset)
{
    // Replacing the whole Chan also drops scripts that no transfer has taken yet.
    for (auto& c : gChan)
        c = Chan{};
    gPolling = 0;
    gPollHandlers.clear();
    gTransfers.clear();
    gLog.clear();
    gRetrace = 0;
}

Chan& chan(s32 c, const char* call)
{
    if (c < 0 || c >= SI_MAX_CHAN)
        fk_fail("%s: no SI channel %d", call, c);
    return gChan[c];
}

void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logf(const char* fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    gLog.emplace_back(buf);
}

struct TypeEvent {
    SITypeAndStatusCallback callback;
    s32 chan;
};

struct TransferEvent {
    SICallback callback;
    s32 chan;
    u32 errorBits;
    u8* input;
    std::vector<u8> answer;
    bool hasAnswer;
};

} // namespace

extern "C" {

void fk_si_set_type(s32 c, u32 type) { chan(c, "fk_si_set_type").type = type; }
void fk_si_script_transfer(s32 c, BOOL accept, u32 errorBits, const u8* input, int inputLen)
{
    TransferScript s{accept, errorBits, {}, input != nullptr};
    // The bytes are copied, so the test's array need not outlive this call. A null input leaves
    // hasInput false, and the completion then does not touch the caller's buffer.
    if (input)
        s.input.assign(input, input + inputLen);
    chan(c, "fk_si_script_transfer").scripts.push_back(s);
}
void fk_si_set_response(s32 c, BOOL present, u32 w0, u32 w1)
{
    Chan& ch = chan(c, "fk_si_set_response");
    ch.responsePresent = present;
    ch.response[0] = w0;
    ch.response[1] = w1;
}
void fk_si_set_status(s32 c, u32 status) { chan(c, "fk_si_set_status").status = status; }
void fk_si_set_busy(s32 c, BOOL busy) { chan(c, "fk_si_set_busy").busy = busy; }

int fk_si_poll(void)
{
    int n = 0;
    // The loop walks a copy, so a handler may register or unregister without upsetting it. A
    // handler removed during the pass still runs in that pass, and an added one waits for the next
    // poll.
    for (__OSInterruptHandler h : std::vector<__OSInterruptHandler>(gPollHandlers)) {
        const BOOL level = OSDisableInterrupts();
        h(0, OSGetCurrentContext());
        OSRestoreInterrupts(level);
        n++;
    }
    return n;
}
u32 fk_si_polling_mask(void) { return gPolling; }
u32 fk_si_command(s32 c) { return chan(c, "fk_si_command").command; }

int fk_si_transfer_count(void) { return static_cast<int>(gTransfers.size()); }
int fk_si_transfer_output(int i, const u8** bytes)
{
    const auto& t = gTransfers.at(static_cast<size_t>(i));
    if (bytes)
        *bytes = t.data();
    return static_cast<int>(t.size());
}

int fk_si_log_count(void) { return static_cast<int>(gLog.size()); }
const char* fk_si_log_text(void) { return fk_join_lines(gLog, gLogText); }
void fk_si_log_clear(void) { gLog.clear(); }

void fk_vi_set_retrace(u32 count) { gRetrace = count; }
u32 VIGetRetraceCount(void) { return gRetrace; }

u32 SIGetTypeAsync(s32 c, SITypeAndStatusCallback callback)
{
    Chan& ch = chan(c, "SIGetTypeAsync");
    logf("TYPE %d", c);
    if (callback)
        fk_post_event(
            [](void* arg) {
                auto* e = static_cast<TypeEvent*>(arg);
                // The event is copied and freed before the callback runs. The type is read here,
                // so a change made after the request reaches the callback although the request
                // returned the older value.
                const TypeEvent ev = *e;
                delete e;
                ev.callback(ev.chan, gChan[ev.chan].type);
            },
            new TypeEvent{callback, c});
    return ch.type;
}

BOOL SITransfer(s32 c, void* output, u32 outputBytes, void* input, u32 inputBytes, SICallback callback,
                OSTime delay)
{
    (void)delay;
    Chan& ch = chan(c, "SITransfer");
    TransferScript s{TRUE, 0, {}, false};
    if (!ch.scripts.empty()) {
        // A refused transfer uses up its script too, so a retry gets the next one.
        s = ch.scripts.front();
        ch.scripts.pop_front();
    }
    const u8* out = static_cast<const u8*>(output);
    std::string line = "XFER " + std::to_string(c);
    char hex[4];
    for (u32 i = 0; i < outputBytes; i++) {
        std::snprintf(hex, sizeof hex, " %02X", out[i]);
        line += hex;
    }
    line += " / " + std::to_string(inputBytes);
    // A refusal is logged but adds nothing to gTransfers and posts no event, so the callback does
    // not run.
    if (!s.accept) {
        gLog.push_back(line + " refused");
        return FALSE;
    }
    gLog.push_back(line);
    gTransfers.emplace_back(out, out + outputBytes);
    if (s.hasInput && s.input.size() > inputBytes)
        fk_fail("SITransfer: scripted answer of %zu bytes for an input of %u", s.input.size(), inputBytes);
    fk_post_event(
        [](void* arg) {
            auto* e = static_cast<TransferEvent*>(arg);
            // The answer goes in before the callback, which may read the buffer at once.
            if (e->hasAnswer)
                std::memcpy(e->input, e->answer.data(), e->answer.size());
            SICallback cb = e->callback;
            const s32 ch2 = e->chan;
            const u32 err = e->errorBits;
            delete e;
            if (cb)
                cb(ch2, err, OSGetCurrentContext());
        },
        new TransferEvent{callback, c, s.errorBits, static_cast<u8*>(input), s.input, s.hasInput});
    return TRUE;
}

void SISetCommand(s32 c, u32 command)
{
    chan(c, "SISetCommand").command = command;
    logf("CMD %d %08x", c, command);
}

void SITransferCommands(void) { logf("CMDS"); }

u32 SIEnablePolling(u32 poll)
{
    const u32 old = gPolling;
    // The log shows poll as passed, while the stored mask takes its top four bits. With gPolling
    // 0x80000000, a poll of 0x40000001 leaves 0xC0000000 and returns 0x80000000.
    gPolling |= poll & 0xF0000000u;
    logf("POLL+ %08x", poll);
    return old;
}

u32 SIDisablePolling(u32 poll)
{
    const u32 old = gPolling;
    gPolling &= ~(poll & 0xF0000000u);
    logf("POLL- %08x", poll);
    return old;
}

BOOL SIGetResponse(s32 c, void* data)
{
    Chan& ch = chan(c, "SIGetResponse");
    logf("RESP %d", c);
    const BOOL present = ch.responsePresent;
    // Reading consumes the response: a second call returns FALSE and leaves data untouched until
    // the test sets another.
    if (present) {
        std::memcpy(data, ch.response, sizeof ch.response);
        ch.responsePresent = FALSE;
    }
    return present;
}

u32 SIGetStatus(s32 c) { return chan(c, "SIGetStatus").status; }
BOOL SIIsChanBusy(s32 c) { return chan(c, "SIIsChanBusy").busy; }

BOOL SIRegisterPollingHandler(__OSInterruptHandler handler)
{
    // The duplicate test comes before the limit, so registering a handler again succeeds even with
    // four entries, and a poll still calls it once.
    for (__OSInterruptHandler h : gPollHandlers)
        if (h == handler)
            return TRUE;
    if (gPollHandlers.size() >= 4)
        return FALSE;
    gPollHandlers.push_back(handler);
    return TRUE;
}

BOOL SIUnregisterPollingHandler(__OSInterruptHandler handler)
{
    for (auto it = gPollHandlers.begin(); it != gPollHandlers.end(); ++it)
        if (*it == handler) {
            gPollHandlers.erase(it);
            return TRUE;
        }
    return FALSE;
}

void SIRefreshSamplingRate(void) { logf("RATE"); }

} // extern "C"
