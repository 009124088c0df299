// zvplatctl: drives the platform layer from the command line, so tests and
// scripts can use named events and mappings from several processes. One
// command a run; the commands and what each prints are the usage text below
// (zvplatctl --help prints it); the same lines are in docs/tools.md.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kit/cmdline.h"

#include "zv/win32.h"

namespace {

using kit::Args;
using kit::Outcome;
using kit::number;
using kit::say;

// A failed platform call: "zvplatctl: CALL failed (error N)", status 1.
Outcome Fail(const char* what) {
    return Outcome::stop(std::string(what) + " failed (error " + std::to_string(zv::GetLastError()) + ")");
}

constexpr const char* kUsageHead =
    "usage: zvplatctl COMMAND ARGUMENT...\n"
    "Uses the platform layer's named events and mappings, so tests and scripts\n"
    "can share them between processes. One command a run; each argument is its\n"
    "own word.\n"
    "\n"
    "Commands:\n";

constexpr const char* kUsageTail =
    "\n"
    "Numbers take C prefixes (0x..).\n"
    "Exit status: 0 done, 1 a failed call (\"zvplatctl: CALL failed (error N)\"\n"
    "on standard error), 2 timed out or a missing or bad command or argument\n"
    "(the reason and this usage on standard error).\n"
    "-h, --help: this usage on standard output.\n";

// A wait that ran out: the line says so and the status is 2.
constexpr int kTimedOut = 2;

// One function per command: its arguments have passed the row's checks
// (NAME, then the rest in the order of the usage); it acts and says what
// happened.

// Creates the event of event-wait and event-hold and says "ready"; nullptr
// after a failure, with *failure set.
zv::HANDLE CreateNamedEvent(const Args& a, Outcome* failure) {
    const bool manual = a.number(1) == 1;  // auto|manual
    zv::HANDLE event = zv::CreateEventA(nullptr, manual, zv::FALSE, a.text(0).c_str());
    if (!event) {
        *failure = Fail("CreateEventA");
        return nullptr;
    }
    say("ready");
    return event;
}

Outcome EventWait(const Args& a) {
    Outcome failure;
    zv::HANDLE e = CreateNamedEvent(a, &failure);
    if (!e) return failure;
    zv::DWORD r = zv::WaitForSingleObject(e, static_cast<zv::DWORD>(a.number(2)));
    zv::CloseHandle(e);
    if (r == zv::WAIT_OBJECT_0) {
        say("signaled");
        return Outcome::done();
    }
    if (r == zv::WAIT_TIMEOUT) {
        say("timeout");
        return Outcome::endWith(kTimedOut);
    }
    return Fail("WaitForSingleObject");
}

Outcome EventHold(const Args& a) {
    Outcome failure;
    zv::HANDLE e = CreateNamedEvent(a, &failure);
    if (!e) return failure;
    zv::Sleep(static_cast<zv::DWORD>(a.number(2)));
    zv::CloseHandle(e);
    return Outcome::done();
}

// Opens the existing event and acts on it; the command names the act in the
// failure message.
template <zv::BOOL (*Act)(zv::HANDLE)>
Outcome ActOnEvent(const Args& a) {
    zv::HANDLE e = zv::OpenEventA(zv::EVENT_ALL_ACCESS, zv::FALSE, a.text(0).c_str());
    if (!e) return Fail("OpenEventA");
    zv::BOOL ok = Act(e);
    zv::CloseHandle(e);
    return ok ? Outcome::done() : Fail(std::string(a.command()).c_str());
}

Outcome Mapping(const Args& a) {
    const unsigned long size = static_cast<unsigned long>(a.number(1));
    zv::HANDLE m = zv::CreateFileMappingA(zv::INVALID_HANDLE_VALUE, nullptr, zv::PAGE_READWRITE, 0,
                                          static_cast<zv::DWORD>(size), a.text(0).c_str());
    if (!m) return Fail("CreateFileMappingA");
    say(zv::GetLastError() == zv::ERROR_ALREADY_EXISTS ? "existing" : "created");
    auto* view = static_cast<unsigned char*>(zv::MapViewOfFile(m, zv::FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!view) return Fail("MapViewOfFile");
    bool zero = true;
    for (unsigned long i = 0; i < size; ++i) zero = zero && view[i] == 0;
    // Written before saying so: a process started after the line sees it.
    zv::DWORD pid = zv::GetCurrentProcessId();
    std::memcpy(view, &pid, size < 4 ? size : 4);
    zv::UnmapViewOfFile(view);
    say(zero ? "zero" : "nonzero");
    zv::Sleep(static_cast<zv::DWORD>(a.number(2)));
    zv::CloseHandle(m);
    return Outcome::done();
}

Outcome EventWaiters(const Args& a) {
    const long long count = a.number(1), ms = a.number(2);
    zv::DWORD start = zv::GetTickCount();
    zv::HANDLE e = nullptr;
    bool enough = false;
    for (;;) {
        if (!e) e = zv::OpenEventA(zv::SYNCHRONIZE, zv::FALSE, a.text(0).c_str());
        if (e && zv::WaiterCount(e) >= count) {
            enough = true;
            break;
        }
        if (zv::GetTickCount() - start >= ms) break;
        zv::Sleep(1);
    }
    if (e) zv::CloseHandle(e);
    say(enough ? "waiters" : "timeout");
    return enough ? Outcome::done() : Outcome::endWith(kTimedOut);
}

constexpr kit::Arg kName = kit::word("NAME");
constexpr kit::Arg kMs = number("MS", 0, 0xFFFFFFFFLL);

const kit::Command kCommands[] = {
    {"event-wait", {kName, kit::oneOf("auto|manual"), kMs}, EventWait,
     "creates the event, prints \"ready\" and waits\nat most MS ms: \"signaled\" (status 0) or\n\"timeout\" (status 2)"},
    {"event-hold", {kName, kit::oneOf("auto|manual"), kMs}, EventHold,
     "creates the event, prints \"ready\" and keeps it\nMS ms"},
    {"event-set", {kName}, ActOnEvent<zv::SetEvent>,
     "opens the existing event and sets it"},
    {"event-pulse", {kName}, ActOnEvent<zv::PulseEvent>,
     "opens the existing event and pulses it"},
    {"event-reset", {kName}, ActOnEvent<zv::ResetEvent>,
     "opens the existing event and resets it"},
    {"mapping", {kName, number("SIZE", 1, 0x100000), kMs}, Mapping,
     "creates or opens the mapping (SIZE 1 to\n0x100000 bytes): \"created\" or \"existing\",\nthen \"zero\" or \"nonzero\"; writes its process\nid at offset 0 and keeps the mapping MS ms"},
    {"event-waiters", {kName, number("N", 0, 0x7FFFFFFF), kMs}, EventWaiters,
     "waits at most MS ms until the event exists and\nN threads of any process wait on it: \"waiters\"\n(status 0) or \"timeout\" (status 2)"},
};

void PrintUsage(std::FILE* out) {
    kit::printUsage(out, kUsageHead, kCommands, kUsageTail);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    return kit::runCommands({"zvplatctl", PrintUsage, "command", true}, words, kCommands);
}
