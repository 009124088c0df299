// zvplatctl: drives the platform layer from the command line, so tests and
// scripts can use named events and mappings from several processes. One
// command a run; the commands and what each prints are the usage text below
// (zvplatctl --help prints it); the same lines are in docs/tools.md.
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

const kit::CommandHelp kCommands[] = {
    {"event-wait", "NAME auto|manual MS", "creates the event, prints \"ready\" and waits\nat most MS ms: \"signaled\" (status 0) or\n\"timeout\" (status 2)"},
    {"event-hold", "NAME auto|manual MS", "creates the event, prints \"ready\" and keeps it\nMS ms"},
    {"event-set", "NAME", "opens the existing event and sets it"},
    {"event-pulse", "NAME", "opens the existing event and pulses it"},
    {"event-reset", "NAME", "opens the existing event and resets it"},
    {"mapping", "NAME SIZE MS", "creates or opens the mapping (SIZE 1 to\n0x100000 bytes): \"created\" or \"existing\",\nthen \"zero\" or \"nonzero\"; writes its process\nid at offset 0 and keeps the mapping MS ms"},
    {"event-waiters", "NAME N MS", "waits at most MS ms until the event exists and\nN threads of any process wait on it: \"waiters\"\n(status 0) or \"timeout\" (status 2)"},
};

constexpr const char* kUsageTail =
    "\n"
    "Numbers take C prefixes (0x..).\n"
    "Exit status: 0 done, 1 a failed call (\"zvplatctl: CALL failed (error N)\"\n"
    "on standard error) or a missing or bad command or argument (the reason\n"
    "and this usage on standard error), 2 timed out.\n"
    "-h, --help: this usage on standard output.\n";

void PrintUsage(std::FILE* out) {
    std::fputs(kUsageHead, out);
    kit::printCommands(out, kCommands);
    std::fputs(kUsageTail, out);
}

int Usage(const std::string& why) {
    std::fprintf(stderr, "zvplatctl: %s\n", why.c_str());
    PrintUsage(stderr);
    return 1;
}

bool Number(const char* text, unsigned long* value) {
    char* end = nullptr;
    *value = std::strtoul(text, &end, 0);
    return end != text && *end == '\0';
}

void Say(const char* word) {
    std::printf("%s\n", word);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage("no command");
    if (argc == 2 && kit::isHelpRequest(argv[1])) {
        PrintUsage(stdout);
        return 0;
    }
    std::string cmd = argv[1];
    const std::string bad = "bad arguments for " + cmd;
    unsigned long ms = 0, size = 0;
    if ((cmd == "event-wait" || cmd == "event-hold") && argc == 5) {
        bool manual = std::strcmp(argv[3], "manual") == 0;
        if ((!manual && std::strcmp(argv[3], "auto") != 0) || !Number(argv[4], &ms)) return Usage(bad);
        zv::HANDLE e = zv::CreateEventA(nullptr, manual, zv::FALSE, argv[2]);
        if (!e) return Fail("CreateEventA");
        Say("ready");
        if (cmd == "event-hold") {
            zv::Sleep(static_cast<zv::DWORD>(ms));
            zv::CloseHandle(e);
            return 0;
        }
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
    if ((cmd == "event-set" || cmd == "event-pulse" || cmd == "event-reset") && argc == 3) {
        zv::HANDLE e = zv::OpenEventA(zv::EVENT_ALL_ACCESS, zv::FALSE, argv[2]);
        if (!e) return Fail("OpenEventA");
        zv::BOOL ok = cmd == "event-set" ? zv::SetEvent(e) : cmd == "event-pulse" ? zv::PulseEvent(e) : zv::ResetEvent(e);
        zv::CloseHandle(e);
        return ok ? 0 : Fail(cmd.c_str());
    }
    if (cmd == "mapping" && argc == 5) {
        if (!Number(argv[3], &size) || size == 0 || size > 0x100000 || !Number(argv[4], &ms)) return Usage(bad);
        zv::HANDLE m = zv::CreateFileMappingA(zv::INVALID_HANDLE_VALUE, nullptr, zv::PAGE_READWRITE, 0,
                                              static_cast<zv::DWORD>(size), argv[2]);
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
    if (cmd == "event-waiters" && argc == 5) {
        unsigned long count = 0;
        if (!Number(argv[3], &count) || !Number(argv[4], &ms)) return Usage(bad);
        zv::DWORD start = zv::GetTickCount();
        zv::HANDLE e = nullptr;
        bool enough = false;
        for (;;) {
            if (!e) e = zv::OpenEventA(zv::SYNCHRONIZE, zv::FALSE, argv[2]);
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
    for (const kit::CommandHelp& c : kCommands)
        if (cmd == c.name) return Usage(bad);
    return Usage("unknown command '" + cmd + "'");
}
