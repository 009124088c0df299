// usb2exi-simd: simulated adapters behind a Unix socket, for tests that run
// the host libraries in several processes.
//
//   usb2exi-simd --dir D [--adapters 0,2] [--fw 0x95] [--auto-init[=MS]]
//                [--trace FILE] [--trace-limit N] [--stream-timeout MS]
//                [--strict-pages]
//
// --trace FILE appends every trace line to FILE (created 0600; a name that
// is a symbolic link or not a regular file is refused, status 1); memory
// keeps only the last N entries (default 65536). A folder whose socket already answers is left
// to the daemon that serves it (message, status 1).
//
// Prints "usb2exi-simd: ready" once the socket listens and runs until
// SIGTERM, SIGINT or SIGHUP.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "usb2exi/SimServer.h"

using namespace usb2exi::sim;

namespace {

int Usage(const char* message)
{
    std::fprintf(stderr, "usb2exi-simd: %s\n", message);
    std::fprintf(stderr,
                 "usage: usb2exi-simd --dir D [--adapters N,N...] [--fw VERSION] [--auto-init[=MS]]\n"
                 "                    [--trace FILE] [--trace-limit N] [--stream-timeout MS] [--strict-pages]\n");
    return 2;
}

bool ParseNumber(const std::string& s, long min, long max, long* out)
{
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 0);
    if (errno || *end || v < min || v > max) return false;
    *out = v;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::string dir;
    std::string adapters = "0";
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        long n = 0;
        if (a == "--dir") {
            if (!value(&dir)) return Usage("--dir needs a folder");
        } else if (a == "--adapters") {
            if (!value(&adapters)) return Usage("--adapters needs a list");
        } else if (a == "--fw") {
            if (!value(&v) || !ParseNumber(v, 0, 0xFFFFFFFFL, &n)) return Usage("bad --fw value");
            options.firmwareVersion = uint32_t(n);
        } else if (a == "--auto-init") {
            options.autoInitDelayMs = 0;
        } else if (a.rfind("--auto-init=", 0) == 0) {
            if (!ParseNumber(a.substr(12), 0, 3600000, &n)) return Usage("bad --auto-init delay");
            options.autoInitDelayMs = int(n);
        } else if (a == "--trace") {
            if (!value(&options.traceFile)) return Usage("--trace needs a file");
        } else if (a == "--trace-limit") {
            if (!value(&v) || !ParseNumber(v, 0, 100000000, &n)) return Usage("bad --trace-limit");
            options.traceLimit = size_t(n);
        } else if (a == "--stream-timeout") {
            if (!value(&v) || !ParseNumber(v, 0, 3600000, &n)) return Usage("bad --stream-timeout");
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
        long n = 0;
        if (!ParseNumber(item, 0, 127, &n)) return Usage(("bad adapter number '" + item + "'").c_str());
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
