// zvplatctl: drives the platform layer from the command line, so tests and
// scripts can use named events and mappings from several processes. One
// command a run; the commands and what each prints are the usage text below
// (zvplatctl --help prints it); the same lines are in docs/tools.md.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "kit/cmdline.h"

#include "zv/win32.h"

namespace {

int Fail(const char* what) {
    std::fprintf(stderr, "zvplatctl: %s failed (error %u)\n", what, zv::GetLastError());
    return 1;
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
    "on standard error) or a missing or bad command or argument (the reason\n"
    "and this usage on standard error), 2 timed out.\n"
    "-h, --help: this usage on standard output.\n";

bool Number(const char* text, unsigned long* value) {
    char* end = nullptr;
    *value = std::strtoul(text, &end, 0);
    return end != text && *end == '\0';
}

void Say(const char* word) {
    std::printf("%s\n", word);
    std::fflush(stdout);
}

// What a command returns for wrong arguments; every other value is the
// exit status.
constexpr int kBadArguments = -1;

using Args = std::span<char* const>;
using Command = kit::Command<int (*)(Args)>;

// One function per command: it checks its arguments (the words after the
// command), then acts and says what happened.

// Creates the event and says "ready": 0 with *event set, else the status
// (kBadArguments, or 1 after the failure message).
int CreateNamedEvent(Args args, zv::HANDLE* event, unsigned long* ms) {
    if (args.size() != 3) return kBadArguments;
    bool manual = std::strcmp(args[1], "manual") == 0;
    if ((!manual && std::strcmp(args[1], "auto") != 0) || !Number(args[2], ms)) return kBadArguments;
    *event = zv::CreateEventA(nullptr, manual, zv::FALSE, args[0]);
    if (!*event) return Fail("CreateEventA");
    Say("ready");
    return 0;
}

int EventWait(Args args) {
    zv::HANDLE e = nullptr;
    unsigned long ms = 0;
    if (int status = CreateNamedEvent(args, &e, &ms); !e) return status;
    zv::DWORD r = zv::WaitForSingleObject(e, static_cast<zv::DWORD>(ms));
    zv::CloseHandle(e);
    if (r == zv::WAIT_OBJECT_0) {
        Say("signaled");
        return 0;
    }
    if (r == zv::WAIT_TIMEOUT) {
        Say("timeout");
        return 2;
    }
    return Fail("WaitForSingleObject");
}

int EventHold(Args args) {
    zv::HANDLE e = nullptr;
    unsigned long ms = 0;
    if (int status = CreateNamedEvent(args, &e, &ms); !e) return status;
    zv::Sleep(static_cast<zv::DWORD>(ms));
    zv::CloseHandle(e);
    return 0;
}

// Opens the existing event and acts on it; `name` names the act in the
// failure message.
int ActOnEvent(Args args, const char* name, zv::BOOL (*act)(zv::HANDLE)) {
    if (args.size() != 1) return kBadArguments;
    zv::HANDLE e = zv::OpenEventA(zv::EVENT_ALL_ACCESS, zv::FALSE, args[0]);
    if (!e) return Fail("OpenEventA");
    zv::BOOL ok = act(e);
    zv::CloseHandle(e);
    return ok ? 0 : Fail(name);
}
int EventSet(Args args) { return ActOnEvent(args, "event-set", zv::SetEvent); }
int EventPulse(Args args) { return ActOnEvent(args, "event-pulse", zv::PulseEvent); }
int EventReset(Args args) { return ActOnEvent(args, "event-reset", zv::ResetEvent); }

int Mapping(Args args) {
    unsigned long size = 0, ms = 0;
    if (args.size() != 3 || !Number(args[1], &size) || size == 0 || size > 0x100000 || !Number(args[2], &ms))
        return kBadArguments;
    zv::HANDLE m = zv::CreateFileMappingA(zv::INVALID_HANDLE_VALUE, nullptr, zv::PAGE_READWRITE, 0,
                                          static_cast<zv::DWORD>(size), args[0]);
    if (!m) return Fail("CreateFileMappingA");
    Say(zv::GetLastError() == zv::ERROR_ALREADY_EXISTS ? "existing" : "created");
    auto* view = static_cast<unsigned char*>(zv::MapViewOfFile(m, zv::FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!view) return Fail("MapViewOfFile");
    bool zero = true;
    for (unsigned long i = 0; i < size; ++i) zero = zero && view[i] == 0;
    // Written before saying so: a process started after the line sees it.
    zv::DWORD pid = zv::GetCurrentProcessId();
    std::memcpy(view, &pid, size < 4 ? size : 4);
    zv::UnmapViewOfFile(view);
    Say(zero ? "zero" : "nonzero");
    zv::Sleep(static_cast<zv::DWORD>(ms));
    zv::CloseHandle(m);
    return 0;
}

int EventWaiters(Args args) {
    unsigned long count = 0, ms = 0;
    if (args.size() != 3 || !Number(args[1], &count) || !Number(args[2], &ms)) return kBadArguments;
    zv::DWORD start = zv::GetTickCount();
    zv::HANDLE e = nullptr;
    bool enough = false;
    for (;;) {
        if (!e) e = zv::OpenEventA(zv::SYNCHRONIZE, zv::FALSE, args[0]);
        if (e && zv::WaiterCount(e) >= static_cast<int>(count)) {
            enough = true;
            break;
        }
        if (zv::GetTickCount() - start >= ms) break;
        zv::Sleep(1);
    }
    if (e) zv::CloseHandle(e);
    Say(enough ? "waiters" : "timeout");
    return enough ? 0 : 2;
}

const Command kCommands[] = {
    {"event-wait", "NAME auto|manual MS", EventWait,
     "creates the event, prints \"ready\" and waits\nat most MS ms: \"signaled\" (status 0) or\n\"timeout\" (status 2)"},
    {"event-hold", "NAME auto|manual MS", EventHold,
     "creates the event, prints \"ready\" and keeps it\nMS ms"},
    {"event-set", "NAME", EventSet,
     "opens the existing event and sets it"},
    {"event-pulse", "NAME", EventPulse,
     "opens the existing event and pulses it"},
    {"event-reset", "NAME", EventReset,
     "opens the existing event and resets it"},
    {"mapping", "NAME SIZE MS", Mapping,
     "creates or opens the mapping (SIZE 1 to\n0x100000 bytes): \"created\" or \"existing\",\nthen \"zero\" or \"nonzero\"; writes its process\nid at offset 0 and keeps the mapping MS ms"},
    {"event-waiters", "NAME N MS", EventWaiters,
     "waits at most MS ms until the event exists and\nN threads of any process wait on it: \"waiters\"\n(status 0) or \"timeout\" (status 2)"},
};

void PrintUsage(std::FILE* out) {
    kit::printUsage(out, kUsageHead, kCommands, kUsageTail);
}

int Usage(const std::string& why) {
    std::fprintf(stderr, "zvplatctl: %s\n", why.c_str());
    PrintUsage(stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage("no command");
    if (argc == 2 && kit::isHelpRequest(argv[1])) {
        PrintUsage(stdout);
        return 0;
    }
    const Command* command = kit::findCommand(kCommands, argv[1]);
    if (!command) return Usage("unknown command '" + std::string(argv[1]) + "'");
    int status = command->handler(Args(argv + 2, argv + argc));
    return status == kBadArguments ? Usage("bad arguments for " + std::string(argv[1])) : status;
}
