// zvplatctl: drives the platform layer from the command line, so tests and
// scripts can use named events and mappings from several processes.
//
//   zvplatctl event-wait NAME auto|manual MS   create, say "ready", wait; prints
//                                              "signaled" (0) or "timeout" (2)
//   zvplatctl event-hold NAME auto|manual MS   create, say "ready", keep it MS ms
//   zvplatctl event-set|event-pulse|event-reset NAME
//                                              open the existing event and act
//   zvplatctl mapping NAME SIZE MS             create or open; prints "created" or
//                                              "existing", then "zero" or
//                                              "nonzero"; writes its pid at offset 0
//                                              and keeps the mapping MS ms
//   zvplatctl event-waiters NAME N MS           waits (at most MS ms) until the named
//                                              event exists and N threads of any
//                                              process wait on it; prints "waiters"
//                                              (0) or "timeout" (2)
// Exit status 1 with a message on a failed call or bad arguments.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zv/win32.h"

namespace {

int Fail(const char* what) {
    std::fprintf(stderr, "zvplatctl: %s failed (error %u)\n", what, zv::GetLastError());
    return 1;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: zvplatctl event-wait|event-hold NAME auto|manual MS\n"
                 "       zvplatctl event-set|event-pulse|event-reset NAME\n"
                 "       zvplatctl event-waiters NAME N MS\n"
                 "       zvplatctl mapping NAME SIZE MS\n");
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
    if (argc < 2) return Usage();
    std::string cmd = argv[1];
    unsigned long ms = 0, size = 0;
    if ((cmd == "event-wait" || cmd == "event-hold") && argc == 5) {
        bool manual = std::strcmp(argv[3], "manual") == 0;
        if ((!manual && std::strcmp(argv[3], "auto") != 0) || !Number(argv[4], &ms)) return Usage();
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
        if (!Number(argv[3], &size) || size == 0 || size > 0x100000 || !Number(argv[4], &ms)) return Usage();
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
        if (!Number(argv[3], &count) || !Number(argv[4], &ms)) return Usage();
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
    return Usage();
}
