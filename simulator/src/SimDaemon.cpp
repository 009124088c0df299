// usb2exi-simd: simulated adapters behind a Unix socket, for tests that run
// the host libraries in several processes.
//
//   usb2exi-simd --dir D [--adapters 0,2] [--fw 0x95] [--auto-init[=MS]]
//                [--trace FILE] [--trace-limit N] [--stream-timeout MS]
//                [--strict-pages]
//
// --trace FILE appends every trace line to FILE (created 0600; a name that
// is a symbolic link or not a regular file, a file with another hard link
// and a path through another user's symbolic link are refused, status 1);
// memory keeps only the last N entries (default 65536). A folder whose
// socket already answers is left to the daemon that serves it (message,
// status 1).
//
// Prints "usb2exi-simd: ready" once the socket listens and runs until
// SIGTERM, SIGINT or SIGHUP. usb2exi-simd --help prints the usage below; the
// same text is in docs/tools.md.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "kit/cmdline.h"
#include "usb2exi/SimServer.h"

using namespace usb2exi::sim;

namespace {

constexpr const char* kUsage =
    "usage: usb2exi-simd --dir D [--adapters N,N...] [--fw VERSION] [--auto-init[=MS]]\n"
    "                    [--trace FILE] [--trace-limit N] [--stream-timeout MS] [--strict-pages]\n"
    "Simulated development adapters behind the socket D/usb2exi.sock, for the\n"
    "kit's host libraries and tools in other processes: a program reaches them\n"
    "through ZV_USB2EXI_SIM=D. Prints \"usb2exi-simd: ready\" on standard output\n"
    "once the socket listens, then runs until SIGTERM, SIGINT or SIGHUP.\n"
    "\n"
    "Options:\n"
    "  --dir D              the socket's folder: made 0700 when missing; an\n"
    "                       existing one must be this user's own with mode\n"
    "                       0700\n"
    "  --adapters N,N...    the adapter numbers served, 0 to 127 (default 0)\n"
    "  --fw VERSION         the firmware version the adapters report (default\n"
    "                       0x196)\n"
    "  --auto-init[=MS]     the target initialises by itself MS ms (default 0)\n"
    "                       after the host's init command; without it only a\n"
    "                       target program's init does\n"
    "  --trace FILE         appends every trace line to FILE (created 0600; a\n"
    "                       symbolic link or anything but a regular file is\n"
    "                       refused)\n"
    "  --trace-limit N      keeps the last N trace entries in memory (default\n"
    "                       65536)\n"
    "  --stream-timeout MS  how long a host's stream read waits for the\n"
    "                       target's data (default 10000)\n"
    "  --strict-pages       refuses transfers off 64-byte alignment that cross\n"
    "                       a 16 KiB page\n"
    "\n"
    "Numbers take C prefixes (0x..).\n"
    "Exit status: 0 after one of those signals; 1 the folder is refused,\n"
    "another daemon answers there or the --trace file is refused (the reason\n"
    "on standard error); 2 a missing or bad argument (the reason and this\n"
    "usage on standard error).\n"
    "-h, --help: this usage on standard output.\n";

int Usage(const char* message)
{
    std::fprintf(stderr, "usb2exi-simd: %s\n", message);
    std::fputs(kUsage, stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string dir;
    std::string adapters = "0";
    Options options;
    if (argc == 2 && kit::isHelpRequest(argv[1])) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        long long n = 0;
        if (a == "--dir") {
            if (!value(&dir)) return Usage("--dir needs a folder");
        } else if (a == "--adapters") {
            if (!value(&adapters)) return Usage("--adapters needs a list");
        } else if (a == "--fw") {
            if (!value(&v) || !kit::parseNumber(v.c_str(), 0, 0xFFFFFFFFL, &n)) return Usage("bad --fw value");
            options.firmwareVersion = uint32_t(n);
        } else if (a == "--auto-init") {
            options.autoInitDelayMs = 0;
        } else if (a.rfind("--auto-init=", 0) == 0) {
            if (!kit::parseNumber(a.substr(12).c_str(), 0, 3600000, &n)) return Usage("bad --auto-init delay");
            options.autoInitDelayMs = int(n);
        } else if (a == "--trace") {
            if (!value(&options.traceFile)) return Usage("--trace needs a file");
        } else if (a == "--trace-limit") {
            if (!value(&v) || !kit::parseNumber(v.c_str(), 0, 100000000, &n)) return Usage("bad --trace-limit");
            options.traceLimit = size_t(n);
        } else if (a == "--stream-timeout") {
            if (!value(&v) || !kit::parseNumber(v.c_str(), 0, 3600000, &n)) return Usage("bad --stream-timeout");
            options.streamTimeoutMs = int(n);
        } else if (a == "--strict-pages") {
            options.strictPages = true;
        } else {
            return Usage(("unknown argument " + a).c_str());
        }
    }
    if (dir.empty()) return Usage("--dir is required");
    // Refused before anything starts: the adapters open the file again the
    // same way.
    if (!options.traceFile.empty()) {
        std::string error;
        std::FILE* trace = OpenTraceFile(options.traceFile, &error);
        if (!trace) {
            std::fprintf(stderr, "usb2exi-simd: --trace %s\n", error.c_str());
            return 1;
        }
        std::fclose(trace);
    }

    std::map<int, std::shared_ptr<AdapterSim>> sims;
    size_t pos = 0;
    while (pos <= adapters.size()) {
        size_t comma = adapters.find(',', pos);
        std::string item = adapters.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        long long n = 0;
        if (!kit::parseNumber(item.c_str(), 0, 127, &n)) return Usage(("bad adapter number '" + item + "'").c_str());
        sims[int(n)] = std::make_shared<AdapterSim>(options);
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }

    // Signals are taken synchronously below, so block them in every thread.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    SimServer server(dir, sims);
    std::string error;
    if (!server.Start(&error)) {
        std::fprintf(stderr, "usb2exi-simd: %s\n", error.c_str());
        return 1;
    }
    std::printf("usb2exi-simd: ready\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    server.Stop();
    return 0;
}
