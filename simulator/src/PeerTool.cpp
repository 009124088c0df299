// usb2exi-peer: the target program's side, driven from a script, against an
// adapter of a running usb2exi-simd. The steps, their arguments and what
// each prints are the usage text below (usb2exi-peer --help prints it); the
// same lines are in docs/tools.md.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit/cmdline.h"
#include "kit/pendingoutput.h"
#include "usb2exi/Peers.h"

using namespace usb2exi::sim;

namespace {

using kit::Args;
using kit::Outcome;
using kit::say;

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
    "reached; 2 a missing or bad option, step or argument anywhere on the line\n"
    "(the reason and this usage on standard error; no step runs).\n"
    "-h, --help: this usage on standard output.\n";

// What the steps share: the simulator's adapter, reached at the first step
// (a command line that is refused never reaches it), and the peers
// connected so far.
struct Session {
    std::string dir;
    int adapter = 0;
    int timeout = 10000;
    std::unique_ptr<RemoteTarget> port;  // declared before the peers, which use it
    std::map<int, std::unique_ptr<FioClient>> fio;
    std::map<int, std::unique_ptr<TtyClient>> tty;
};

// The session of this run (main's).
Session* gSession = nullptr;

// A step that failed: "usb2exi-peer: STEP: WHAT", status 1, no later step.
struct Failure {
    std::string what;
};

// The simulator cannot be reached: "usb2exi-peer: WHY", status 1.
struct Unreachable {
    std::string why;
};

TargetPort& Port(Session& s)
{
    if (!s.port) {
        std::string why;
        s.port = RemoteTarget::Connect(s.dir, s.adapter, &why);
        if (!s.port)
            throw Unreachable{"cannot reach adapter " + std::to_string(s.adapter) + " of the simulator in " + s.dir +
                              ": " + why};
    }
    return *s.port;
}

FioClient& FioOf(Session& s, int ch)
{
    if (!s.fio.count(ch)) throw Failure{"channel not connected (fio-connect first)"};
    return *s.fio[ch];
}

TtyClient& TtyOf(Session& s, int ch)
{
    if (!s.tty.count(ch)) throw Failure{"channel not connected (tty-connect first)"};
    return *s.tty[ch];
}

void PrintReply(const FioClient& fio, const std::optional<FioReply>& r)
{
    if (!r && fio.foreignReply())
        throw Failure{"reply not its own: type=" + std::to_string(fio.foreignReply()->type) + " seq=" +
                      std::to_string(fio.foreignReply()->seq) + " (asked seq=" + std::to_string(fio.sequence()) + ")"};
    if (!r) throw Failure{"no reply"};
    say("reply size=" + std::to_string(r->size) + " type=" + std::to_string(r->type) + " seq=" +
        std::to_string(r->seq) + " payload=" + kit::hex(r->payload));
}

// One function per step: its arguments have passed the row's checks (the
// whole command line is checked before the first step runs); it acts and
// prints its line, and throws Failure when the step fails.

void Init(Session& s, const Args&)
{
    Port(s).Init();
    say("init");
}

void Reboot(Session& s, const Args&)
{
    Port(s).Reboot();
    say("reboot");
}

void Ping(Session& s, const Args&)
{
    Port(s).Ping();
    say("ping");
}

void FioConnect(Session& s, const Args& a)
{
    const int ch = int(a.number(0));
    s.fio[ch] = std::make_unique<FioClient>(Port(s), ch, int(a.number(1)));
    if (!s.fio[ch]->Connect(s.timeout)) throw Failure{"not connected"};
    say("fio connected ch=" + std::to_string(ch));
}

// The side opened without waiting for the host: a program that posts
// before any host session runs.
void FioOpen(Session& s, const Args& a)
{
    const int ch = int(a.number(0)), blocks = int(a.number(1));
    s.fio[ch] = std::make_unique<FioClient>(Port(s), ch, blocks);
    if (Port(s).Open(ch, blocks) != 0) throw Failure{"not opened"};
    say("fio opened ch=" + std::to_string(ch));
}

void FioPresence(Session& s, const Args& a)
{
    const int ch = int(a.number(0));
    if (!FioOf(s, ch).Presence(s.timeout)) throw Failure{"no answer"};
    say("fio present ch=" + std::to_string(ch));
}

void Fio(Session& s, const Args& a)
{
    FioClient& fio = FioOf(s, int(a.number(0)));
    PrintReply(fio, fio.Call(uint32_t(a.number(1)), a.bytes(2), s.timeout));
}

void FioRead(Session& s, const Args& a)
{
    const std::string& file = a.text(3);
    std::vector<uint8_t> data;
    FioClient& fio = FioOf(s, int(a.number(0)));
    auto reply = fio.Read(uint32_t(a.number(1)), uint32_t(a.number(2)), data, s.timeout);
    // No reply, or one that is not its own: FILE is left as it was.
    if (!reply) PrintReply(fio, reply);
    // The data phase always carries N bytes; the reply's second word counts
    // those that came from the file (fewer at its end), the rest is padding.
    data.resize(std::min<size_t>(data.size(), reply->Word(1)));
    kit::PendingOutputs pending;
    std::FILE* out = pending.openStream(file, "wb");
    bool written = out && (data.empty() || std::fwrite(data.data(), 1, data.size(), out) == data.size());
    written = out && std::fclose(out) == 0 && written;
    if (!written || !pending.commit()) throw Failure{"cannot write " + file};
    PrintReply(fio, reply);
}

void FioWrite(Session& s, const Args& a)
{
    const std::string& file = a.text(2);
    FioClient& fio = FioOf(s, int(a.number(0)));
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Failure{"cannot read " + file};
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    PrintReply(fio, fio.Write(uint32_t(a.number(1)), data, s.timeout));
}

void TtyConnect(Session& s, const Args& a)
{
    const int ch = int(a.number(0));
    s.tty[ch] = std::make_unique<TtyClient>(Port(s), ch);
    if (!s.tty[ch]->Connect(s.timeout)) throw Failure{"not connected"};
    say("tty connected ch=" + std::to_string(ch));
}

void TtyPresence(Session& s, const Args& a)
{
    const int ch = int(a.number(0));
    if (!TtyOf(s, ch).Presence(s.timeout)) throw Failure{"no answer"};
    say("tty present ch=" + std::to_string(ch));
}

void Tty(Session& s, const Args& a)
{
    auto ack = TtyOf(s, int(a.number(0))).Post({a.text(1)}, s.timeout);
    if (!ack) throw Failure{"no acknowledgement"};
    char line[40];
    std::snprintf(line, sizeof line, "tty ack=0x%06X", *ack);
    say(line);
}

// A step as the table runs it: the simulator is reached before the first
// step acts; a failure ends the run.
template <void (*Act)(Session&, const Args&)>
Outcome Step(const Args& a)
{
    try {
        Port(*gSession);
        Act(*gSession, a);
        return Outcome::done();
    } catch (const Failure& f) {
        return Outcome::stop(std::string(a.command()) + ": " + f.what);
    } catch (const Unreachable& u) {
        return Outcome::stop(u.why);
    }
}

constexpr kit::Arg kChannel = kit::number("CH", 1, 15);
constexpr kit::Arg kBlocks = kit::number("BLOCKS", 1, 255);
constexpr kit::Arg kDescriptor = kit::number("FD", -1, 0xFFFFFFFFLL);  // -1 is 0xFFFFFFFF

const kit::Command kSteps[] = {
    {"init", {}, Step<Init>,
     "the target has initialised (status bit 24):\n\"init\""},
    {"reboot", {}, Step<Reboot>,
     "the target reboots (status bit 31; its sides of\nthe channels close): \"reboot\""},
    {"ping", {}, Step<Ping>,
     "status bit 27: \"ping\""},
    {"fio-connect", {kChannel, kBlocks}, Step<FioConnect>,
     "the file-I/O peer's side of channel CH (1 to\n15) with BLOCKS blocks; waits until connected:\n\"fio connected ch=CH\""},
    {"fio-open", {kChannel, kBlocks}, Step<FioOpen>,
     "the same side opened without waiting for the\nhost: \"fio opened ch=CH\""},
    {"fio-presence", {kChannel}, Step<FioPresence>,
     "presence query 0x100120, waits for 0x200120:\n\"fio present ch=CH\""},
    {"fio", {kChannel, kit::number("TYPE", 0, 0xFFFFFFFFLL), kit::hexBytes("HEX")}, Step<Fio>,
     "request TYPE with the payload HEX (two digits a\nbyte); prints the reply: \"reply size=S type=T\nseq=N payload=<hex>\""},
    {"fio-read", {kChannel, kDescriptor, kit::number("N", 0, 0x7FFFFFFF), kit::word("FILE")}, Step<FioRead>,
     "READ of N bytes of FD; FILE gets as many as\nthe reply counts; prints the reply"},
    {"fio-write", {kChannel, kDescriptor, kit::word("FILE")}, Step<FioWrite>,
     "WRITE of FILE's bytes to FD; prints the reply"},
    {"tty-connect", {kChannel}, Step<TtyConnect>,
     "the TTY peer's side of CH (one block):\n\"tty connected ch=CH\""},
    {"tty-presence", {kChannel}, Step<TtyPresence>,
     "presence query 0x100210, waits for 0x200210:\n\"tty present ch=CH\""},
    {"tty", {kChannel, kit::word("TEXT")}, Step<Tty>,
     "one record holding TEXT; prints the\nacknowledgement: \"tty ack=0x......\""},
};

void PrintUsage(std::FILE* out)
{
    kit::printUsage(out, kUsageHead, kSteps, kUsageTail);
}

int Usage(const std::string& why)
{
    std::fprintf(stderr, "usb2exi-peer: %s\n", why.c_str());
    PrintUsage(stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && kit::isHelpRequest(argv[1])) {
        PrintUsage(stdout);
        return 0;
    }
    // The options come before the steps; no step begins with '-'.
    Session session;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string option = argv[i];
        if (option != "--dir" && option != "--adapter" && option != "--timeout")
            return Usage("unknown option '" + option + "'");
        if (i + 1 >= argc) return Usage(option + " needs a value");
        const char* value = argv[++i];
        long long n = 0;
        if (option == "--dir") {
            session.dir = value;
        } else if (!kit::parseNumber(value, 0, option == "--adapter" ? 127 : 3600000, &n)) {
            return Usage("bad number '" + std::string(value) + "'");
        } else {
            (option == "--adapter" ? session.adapter : session.timeout) = int(n);
        }
    }
    if (session.dir.empty()) return Usage("--dir is required");
    if (i >= argc) return Usage("no steps");
    gSession = &session;
    const std::vector<std::string> steps(argv + i, argv + argc);
    return kit::runCommands({"usb2exi-peer", PrintUsage, "step"}, steps, kSteps);
}
