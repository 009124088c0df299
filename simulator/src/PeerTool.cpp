// usb2exi-peer: the target program's side, driven from a script, against an
// adapter of a running usb2exi-simd.
//
//   usb2exi-peer --dir D [--adapter N] [--timeout MS] STEP...
//
// Steps run in order; each prints one line on standard output. The first
// step that fails prints "usb2exi-peer: <step>: <what>" on standard error and
// ends the program with status 1.
//   init | reboot | ping            target status bits 24, 31, 27
//   fio-connect CH BLOCKS           the file-I/O peer's side of CH (waits until connected)
//   fio-presence CH                 presence query 0x100120, waits for 0x200120
//   fio CH TYPE HEX                 request with payload HEX; prints the reply
//   fio-read CH FD N FILE           READ of N bytes into FILE; prints the reply
//   fio-write CH FD FILE            WRITE of FILE; prints the reply
//   tty-connect CH                  the TTY peer's side of CH (one block)
//   tty-presence CH                 presence query 0x100210, waits for 0x200210
//   tty CH TEXT                     one record; prints the acknowledgement
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "usb2exi/Peers.h"

using namespace usb2exi::sim;

namespace {

struct Failure {
    std::string what;
};

long Number(const std::string& s, long min, long max)
{
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 0);
    if (s.empty() || errno || *end || v < min || v > max) throw Failure{"bad number '" + s + "'"};
    return v;
}

std::vector<uint8_t> FromHex(const std::string& s)
{
    if (s.size() % 2) throw Failure{"odd number of hex digits"};
    std::vector<uint8_t> out;
    for (size_t i = 0; i < s.size(); i += 2) out.push_back(uint8_t(Number("0x" + s.substr(i, 2), 0, 255)));
    return out;
}

void PrintReply(const std::optional<FioReply>& r)
{
    if (!r) throw Failure{"no reply"};
    std::printf("reply size=%u type=%u seq=%u payload=%s\n", r->size, r->type, r->seq, ToHex(r->payload).c_str());
}

int Usage(const char* message)
{
    std::fprintf(stderr, "usb2exi-peer: %s\n", message);
    std::fprintf(stderr, "usage: usb2exi-peer --dir D [--adapter N] [--timeout MS] STEP...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string dir;
    int adapter = 0;
    int timeout = 10000;
    int i = 1;
    try {
        for (; i < argc; ++i) {
            std::string a = argv[i];
            if (a == "--dir" && i + 1 < argc) {
                dir = argv[++i];
            } else if (a == "--adapter" && i + 1 < argc) {
                adapter = int(Number(argv[++i], 0, 127));
            } else if (a == "--timeout" && i + 1 < argc) {
                timeout = int(Number(argv[++i], 0, 3600000));
            } else {
                break;
            }
        }
    } catch (const Failure& f) {
        return Usage(f.what.c_str());
    }
    if (dir.empty()) return Usage("--dir is required");
    if (i >= argc) return Usage("no steps");
    auto port = RemoteTarget::Connect(dir, adapter);
    if (!port) {
        std::fprintf(stderr, "usb2exi-peer: cannot reach adapter %d of the simulator in %s\n", adapter, dir.c_str());
        return 1;
    }
    std::map<int, std::unique_ptr<FioClient>> fio;
    std::map<int, std::unique_ptr<TtyClient>> tty;
    std::vector<std::string> args(argv + i, argv + argc);
    size_t at = 0;
    std::string step;
    auto next = [&]() -> std::string {
        if (at >= args.size()) throw Failure{"missing argument"};
        return args[at++];
    };
    auto channel = [&] { return int(Number(next(), 1, 15)); };
    auto fioOf = [&](int ch) -> FioClient& {
        if (!fio.count(ch)) throw Failure{"channel not connected (fio-connect first)"};
        return *fio[ch];
    };
    auto ttyOf = [&](int ch) -> TtyClient& {
        if (!tty.count(ch)) throw Failure{"channel not connected (tty-connect first)"};
        return *tty[ch];
    };
    try {
        while (at < args.size()) {
            step = next();
            if (step == "init") {
                port->Init();
                std::printf("init\n");
            } else if (step == "reboot") {
                port->Reboot();
                std::printf("reboot\n");
            } else if (step == "ping") {
                port->Ping();
                std::printf("ping\n");
            } else if (step == "fio-connect") {
                int ch = channel();
                int blocks = int(Number(next(), 1, 255));
                fio[ch] = std::make_unique<FioClient>(*port, ch, blocks);
                if (!fio[ch]->Connect(timeout)) throw Failure{"not connected"};
                std::printf("fio connected ch=%d\n", ch);
            } else if (step == "fio-presence") {
                int ch = channel();
                if (!fioOf(ch).Presence(timeout)) throw Failure{"no answer"};
                std::printf("fio present ch=%d\n", ch);
            } else if (step == "fio") {
                int ch = channel();
                uint32_t type = uint32_t(Number(next(), 0, 0xFFFFFFFFL));
                auto payload = FromHex(next());
                PrintReply(fioOf(ch).Call(type, payload, timeout));
            } else if (step == "fio-read") {
                int ch = channel();
                uint32_t fd = uint32_t(Number(next(), -1, 0xFFFFFFFFL));
                uint32_t n = uint32_t(Number(next(), 0, 0x7FFFFFFF));
                std::string file = next();
                std::vector<uint8_t> data;
                auto reply = fioOf(ch).Read(fd, n, data, timeout);
                std::ofstream out(file, std::ios::binary);
                out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
                out.close();
                if (!out) throw Failure{"cannot write " + file};
                PrintReply(reply);
            } else if (step == "fio-write") {
                int ch = channel();
                uint32_t fd = uint32_t(Number(next(), -1, 0xFFFFFFFFL));
                std::string file = next();
                std::ifstream in(file, std::ios::binary);
                if (!in) throw Failure{"cannot read " + file};
                std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                PrintReply(fioOf(ch).Write(fd, data, timeout));
            } else if (step == "tty-connect") {
                int ch = channel();
                tty[ch] = std::make_unique<TtyClient>(*port, ch);
                if (!tty[ch]->Connect(timeout)) throw Failure{"not connected"};
                std::printf("tty connected ch=%d\n", ch);
            } else if (step == "tty-presence") {
                int ch = channel();
                if (!ttyOf(ch).Presence(timeout)) throw Failure{"no answer"};
                std::printf("tty present ch=%d\n", ch);
            } else if (step == "tty") {
                int ch = channel();
                std::vector<std::string> texts;
                texts.push_back(next());
                auto ack = ttyOf(ch).Post(texts, timeout);
                if (!ack) throw Failure{"no acknowledgement"};
                std::printf("tty ack=0x%06X\n", *ack);
            } else {
                throw Failure{"unknown step"};
            }
            std::fflush(stdout);
        }
    } catch (const Failure& f) {
        std::fprintf(stderr, "usb2exi-peer: %s: %s\n", step.c_str(), f.what.c_str());
        return 1;
    }
    return 0;
}
