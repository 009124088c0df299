// usb2exi-peer: the target program's side, driven from a script, against an
// adapter of a running usb2exi-simd. The steps, their arguments and what
// each prints are the usage text below (usb2exi-peer --help prints it); the
// same lines are in docs/tools.md.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kit/cmdline.h"
#include "usb2exi/Peers.h"

using namespace usb2exi::sim;

namespace {

// A step that failed: the run ends with status 1.
struct Failure {
    std::string what;
};

// A step's own words that are wrong: a usage error (status 2).
struct BadArgument {
    std::string what;
};

long Number(const std::string& s, long min, long max)
{
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 0);
    if (s.empty() || errno || *end || v < min || v > max) throw BadArgument{"bad number '" + s + "'"};
    return v;
}

std::vector<uint8_t> FromHex(const std::string& s)
{
    if (s.size() % 2) throw BadArgument{"odd number of hex digits"};
    std::vector<uint8_t> out;
    for (size_t i = 0; i < s.size(); i += 2) out.push_back(uint8_t(Number("0x" + s.substr(i, 2), 0, 255)));
    return out;
}

void PrintReply(const std::optional<FioReply>& r)
{
    if (!r) throw Failure{"no reply"};
    std::printf("reply size=%u type=%u seq=%u payload=%s\n", r->size, r->type, r->seq, ToHex(r->payload).c_str());
}

constexpr const char* kUsageHead =
    "usage: usb2exi-peer --dir D [--adapter N] [--timeout MS] STEP [STEP]...\n"
    "The target program's side of adapter N (default 0) of the usb2exi-simd\n"
    "serving the folder D, driven by the steps. Each word of a step is its own\n"
    "argument: \"fio 3 0 HEX\" is four words. Steps run in order and each\n"
    "prints one line on standard output; a wait lasts at most MS ms (default\n"
    "10000).\n"
    "\n"
    "Steps:\n";

constexpr const char* kUsageTail =
    "\n"
    "Numbers take C prefixes (0x..).\n"
    "Exit status: 0 every step done; 1 a step failed (\"usb2exi-peer: STEP:\n"
    "WHAT\" on standard error; no later step runs) or the simulator cannot be\n"
    "reached; 2 a missing or bad option, step or argument (the reason and this\n"
    "usage on standard error).\n"
    "-h, --help: this usage on standard output.\n";


// What the steps share: the adapter, the connected peers and the words of
// the steps still to run.
struct Peer {
    Peer(TargetPort& p, int ms, std::vector<std::string> w) : port(p), timeout(ms), words(std::move(w)) {}
    TargetPort& port;
    int timeout;
    std::vector<std::string> words;
    size_t at = 0;
    std::map<int, std::unique_ptr<FioClient>> fio;
    std::map<int, std::unique_ptr<TtyClient>> tty;

    std::string next()
    {
        if (at >= words.size()) throw BadArgument{"missing argument"};
        return words[at++];
    }
    int channel() { return int(Number(next(), 1, 15)); }
    FioClient& fioOf(int ch)
    {
        if (!fio.count(ch)) throw Failure{"channel not connected (fio-connect first)"};
        return *fio[ch];
    }
    TtyClient& ttyOf(int ch)
    {
        if (!tty.count(ch)) throw Failure{"channel not connected (tty-connect first)"};
        return *tty[ch];
    }
};

using Step = kit::CommandRow<void (*)(Peer&)>;

// One function per step: it takes its words, acts and prints its line;
// BadArgument for wrong words, Failure when the step fails.

void Init(Peer& p)
{
    p.port.Init();
    std::printf("init\n");
}

void Reboot(Peer& p)
{
    p.port.Reboot();
    std::printf("reboot\n");
}

void Ping(Peer& p)
{
    p.port.Ping();
    std::printf("ping\n");
}

void FioConnect(Peer& p)
{
    int ch = p.channel();
    int blocks = int(Number(p.next(), 1, 255));
    p.fio[ch] = std::make_unique<FioClient>(p.port, ch, blocks);
    if (!p.fio[ch]->Connect(p.timeout)) throw Failure{"not connected"};
    std::printf("fio connected ch=%d\n", ch);
}

// The side opened without waiting for the host: a program that posts
// before any host session runs.
void FioOpen(Peer& p)
{
    int ch = p.channel();
    int blocks = int(Number(p.next(), 1, 255));
    p.fio[ch] = std::make_unique<FioClient>(p.port, ch, blocks);
    if (p.port.Open(ch, blocks) != 0) throw Failure{"not opened"};
    std::printf("fio opened ch=%d\n", ch);
}

void FioPresence(Peer& p)
{
    int ch = p.channel();
    if (!p.fioOf(ch).Presence(p.timeout)) throw Failure{"no answer"};
    std::printf("fio present ch=%d\n", ch);
}

void Fio(Peer& p)
{
    int ch = p.channel();
    uint32_t type = uint32_t(Number(p.next(), 0, 0xFFFFFFFFL));
    auto payload = FromHex(p.next());
    PrintReply(p.fioOf(ch).Call(type, payload, p.timeout));
}

void FioRead(Peer& p)
{
    int ch = p.channel();
    uint32_t fd = uint32_t(Number(p.next(), -1, 0xFFFFFFFFL));
    uint32_t n = uint32_t(Number(p.next(), 0, 0x7FFFFFFF));
    std::string file = p.next();
    std::vector<uint8_t> data;
    auto reply = p.fioOf(ch).Read(fd, n, data, p.timeout);
    // The data phase always carries N bytes; the reply's second word counts
    // those that came from the file (fewer at its end), the rest is padding.
    if (reply) data.resize(std::min<size_t>(data.size(), reply->Word(1)));
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    out.close();
    if (!out) throw Failure{"cannot write " + file};
    PrintReply(reply);
}

void FioWrite(Peer& p)
{
    int ch = p.channel();
    uint32_t fd = uint32_t(Number(p.next(), -1, 0xFFFFFFFFL));
    std::string file = p.next();
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Failure{"cannot read " + file};
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    PrintReply(p.fioOf(ch).Write(fd, data, p.timeout));
}

void TtyConnect(Peer& p)
{
    int ch = p.channel();
    p.tty[ch] = std::make_unique<TtyClient>(p.port, ch);
    if (!p.tty[ch]->Connect(p.timeout)) throw Failure{"not connected"};
    std::printf("tty connected ch=%d\n", ch);
}

void TtyPresence(Peer& p)
{
    int ch = p.channel();
    if (!p.ttyOf(ch).Presence(p.timeout)) throw Failure{"no answer"};
    std::printf("tty present ch=%d\n", ch);
}

void Tty(Peer& p)
{
    int ch = p.channel();
    std::vector<std::string> texts;
    texts.push_back(p.next());
    auto ack = p.ttyOf(ch).Post(texts, p.timeout);
    if (!ack) throw Failure{"no acknowledgement"};
    std::printf("tty ack=0x%06X\n", *ack);
}

constexpr kit::Arg kChannel = kit::number("CH", 1, 15);
constexpr kit::Arg kBlocks = kit::number("BLOCKS", 1, 255);
constexpr kit::Arg kDescriptor = kit::number("FD", -1, 0xFFFFFFFFLL);  // -1 is 0xFFFFFFFF

const Step kSteps[] = {
    {"init", {}, Init,
     "the target has initialised (status bit 24):\n\"init\""},
    {"reboot", {}, Reboot,
     "the target reboots (status bit 31; its sides of\nthe channels close): \"reboot\""},
    {"ping", {}, Ping,
     "status bit 27: \"ping\""},
    {"fio-connect", {kChannel, kBlocks}, FioConnect,
     "the file-I/O peer's side of channel CH (1 to\n15) with BLOCKS blocks; waits until connected:\n\"fio connected ch=CH\""},
    {"fio-open", {kChannel, kBlocks}, FioOpen,
     "the same side opened without waiting for the\nhost: \"fio opened ch=CH\""},
    {"fio-presence", {kChannel}, FioPresence,
     "presence query 0x100120, waits for 0x200120:\n\"fio present ch=CH\""},
    {"fio", {kChannel, kit::number("TYPE", 0, 0xFFFFFFFFLL), kit::hexBytes("HEX")}, Fio,
     "request TYPE with the payload HEX (two digits a\nbyte); prints the reply: \"reply size=S type=T\nseq=N payload=<hex>\""},
    {"fio-read", {kChannel, kDescriptor, kit::number("N", 0, 0x7FFFFFFF), kit::word("FILE")}, FioRead,
     "READ of N bytes of FD; FILE gets as many as\nthe reply counts; prints the reply"},
    {"fio-write", {kChannel, kDescriptor, kit::word("FILE")}, FioWrite,
     "WRITE of FILE's bytes to FD; prints the reply"},
    {"tty-connect", {kChannel}, TtyConnect,
     "the TTY peer's side of CH (one block):\n\"tty connected ch=CH\""},
    {"tty-presence", {kChannel}, TtyPresence,
     "presence query 0x100210, waits for 0x200210:\n\"tty present ch=CH\""},
    {"tty", {kChannel, kit::word("TEXT")}, Tty,
     "one record holding TEXT; prints the\nacknowledgement: \"tty ack=0x......\""},
};

void PrintUsage(std::FILE* out)
{
    kit::printUsage(out, kUsageHead, kSteps, kUsageTail);
}

int Usage(const std::string& message)
{
    std::fprintf(stderr, "usb2exi-peer: %s\n", message.c_str());
    PrintUsage(stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string dir;
    int adapter = 0;
    int timeout = 10000;
    int i = 1;
    if (argc == 2 && kit::isHelpRequest(argv[1])) {
        PrintUsage(stdout);
        return 0;
    }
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
    } catch (const BadArgument& f) {
        return Usage(f.what);
    }
    if (dir.empty()) return Usage("--dir is required");
    if (i >= argc) return Usage("no steps");
    std::string why;
    auto port = RemoteTarget::Connect(dir, adapter, &why);
    if (!port) {
        std::fprintf(stderr, "usb2exi-peer: cannot reach adapter %d of the simulator in %s: %s\n", adapter, dir.c_str(),
                     why.c_str());
        return 1;
    }
    Peer peer(*port, timeout, std::vector<std::string>(argv + i, argv + argc));
    std::string step;
    try {
        while (peer.at < peer.words.size()) {
            step = peer.next();
            const Step* found = kit::findCommand(kSteps, step);
            if (!found) throw BadArgument{"unknown step"};
            found->handler(peer);
            std::fflush(stdout);
        }
    } catch (const Failure& f) {
        std::fprintf(stderr, "usb2exi-peer: %s: %s\n", step.c_str(), f.what.c_str());
        return 1;
    } catch (const BadArgument& f) {
        return Usage(step + ": " + f.what);
    }
    return 0;
}
