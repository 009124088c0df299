// mccctl: runs MCC calls in order from the command line, one process, so
// tests and demos can hold a session, move blocks and streams, and load the
// servers. The commands, their arguments and what each prints are the usage
// text below (mccctl --help prints it); the same lines are in docs/tools.md.
//
// Every call's result is printed as it came, so a test can look at it. A
// step whose call reports failure (0 where 1 is success, a stream status
// other than 0), a wait that ends without what it waited for and a server
// step that fails make the status 1; the steps after it still run, so the
// transcript stays whole.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "portvane/portvane.h"
#include "kit/cmdline.h"
#include "zv/modules.h"
#include "zv/win32.h"

namespace {

std::mutex gOut;

void Say(const std::string& line) {
    std::lock_guard<std::mutex> g(gOut);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

constexpr const char* kUsageHead =
    "usage: mccctl COMMAND [ARGUMENT]... [COMMAND [ARGUMENT]...]...\n"
    "Runs MCC calls in order in one process and prints a line with each\n"
    "call's result on standard output. Each command and each of its arguments\n"
    "is its own word. Callbacks print what they receive: the system callback\n"
    "\"SYSEVENT n\", a channel callback \"CH c EV 0x.. V 0x..\" (event and value\n"
    "in hex); the servers print their own lines.\n"
    "\n"
    "Commands:\n";

constexpr const char* kUsageTail =
    "\n"
    "Numbers take C prefixes (0x..). Each call's result is printed as it came.\n"
    "A step that fails makes the status 1, and the steps after it still run:\n"
    "a call that reports failure (MCCInit=0, an R of 0, a stream-write-bytes\n"
    "S or a stream-read e other than 0), a wait that ends without what it\n"
    "waits for (await, await-state or async-wait printing 0), load, tty-start\n"
    "or fio-start printing 0, tty-stop or fio-stop without its server's\n"
    "library. mask and free print a value, not a success (lasterror tells);\n"
    "they, exit, hold, lasterror and sleep never fail.\n"
    "Exit status: 0 every step done, 1 a step failed, 2 a missing or bad\n"
    "command or argument (the reason and this usage on standard error).\n"
    "-h, --help: this usage on standard output.\n";



std::string Hex(const uint8_t* bytes, size_t n) {
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", bytes[i]);
        out += b;
    }
    return out;
}

// SHA-256 of the stream data, so tests compare with Python's hashlib.
std::string Sha256(const uint8_t* data, size_t n) {
    static const uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::vector<uint8_t> m(data, data + n);
    m.push_back(0x80);
    while (m.size() % 64 != 56) m.push_back(0);
    uint64_t bits = uint64_t(n) * 8;
    for (int i = 7; i >= 0; --i) m.push_back(uint8_t(bits >> (i * 8)));
    auto rotr = [](uint32_t x, int r) { return (x >> r) | (x << (32 - r)); };
    for (size_t at = 0; at < m.size(); at += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t(m[at + 4 * i]) << 24 | uint32_t(m[at + 4 * i + 1]) << 16 | uint32_t(m[at + 4 * i + 2]) << 8 |
                   m[at + 4 * i + 3];
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i) {
            uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            hh = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
    }
    char out[65];
    for (int i = 0; i < 8; ++i) std::snprintf(out + 8 * i, 9, "%08x", h[i]);
    return out;
}

std::mutex gSeenMutex;
std::vector<int> gSysEvents;

void SysCallback(int sysEvent) {
    {
        std::lock_guard<std::mutex> g(gSeenMutex);
        gSysEvents.push_back(sysEvent);
    }
    Say("SYSEVENT " + std::to_string(sysEvent));
}

bool SysEventSeen(int sysEvent) {
    std::lock_guard<std::mutex> g(gSeenMutex);
    for (int e : gSysEvents)
        if (e == sysEvent) return true;
    return false;
}

void ChannelCallback(int channel, int event, int value) {
    char text[80];
    std::snprintf(text, sizeof text, "CH %d EV 0x%X V 0x%X", channel, unsigned(event), unsigned(value));
    Say(text);
}

// The session has ended when a call that needs one says so (last error 1);
// channel 0 is refused without adapter traffic otherwise.
bool SessionGone() {
    uint32_t state = 0;
    MCCGetConnectionStatus(0, &state);
    return MCCGetLastError() == MCC_ERR_NO_SESSION;
}

// The TTY server, taken by its file name as a host program would.
#ifdef KIT_CHECKING
constexpr const char* kEchowardFile = "echowardD.dll";
#else
constexpr const char* kEchowardFile = "echoward.dll";
#endif

void* EchowardEntry(const char* name) {
    static zv::HMODULE module = zv::LoadLibraryA(kEchowardFile);
    return module ? zv::GetProcAddress(module, name) : nullptr;
}

// Runs on the server's thread.
void PrintTty(const char* text) { Say(std::string("TTY ") + text); }

std::vector<uint8_t> gAsyncBuffer;

// The file-I/O server, taken by its file name as a host program would.
#ifdef KIT_CHECKING
constexpr const char* kQuillhostFile = "quillhostD.dll";
#else
constexpr const char* kQuillhostFile = "quillhost.dll";
#endif

void* QuillhostEntry(const char* name) {
    static zv::HMODULE module = zv::LoadLibraryA(kQuillhostFile);
    return module ? zv::GetProcAddress(module, name) : nullptr;
}

using kit::Outcome;
using Command = kit::Command<Outcome (*)(kit::Words&)>;

// One function per command: it takes its arguments, then calls and prints.
// A refused argument leaves everything undone.

Outcome Init(kit::Words& w) {
    long long n, m;
    if (!w.number(-1000, 1000, &n) || !w.number(0, 255, &m)) return Outcome::refused();
    int r = MCCInit(int(n), uint8_t(m), SysCallback);
    Say("MCCInit=" + std::to_string(r) + " lastError=" + std::to_string(MCCGetLastError()));
    return Outcome::ofCall(r);
}

Outcome Exit(kit::Words&) {
    MCCExit();
    Say("MCCExit done");
    return Outcome::done();
}

Outcome Await(kit::Words& w) {
    long long event, ms;
    if (!w.number(1, 6, &event) || !w.number(0, 3600000, &ms)) return Outcome::refused();
    bool seen = false;
    for (long long waited = 0; !(seen = SysEventSeen(int(event))) && waited < ms; waited += 5) zv::Sleep(5);
    Say(std::string("await ") + (seen ? "1" : "0"));
    return Outcome::failedIf(!seen);
}

Outcome Hold(kit::Words& w) {
    long long ms;
    if (!w.number(0, 3600000, &ms)) return Outcome::refused();
    Say("holding");
    bool gone = false;
    for (long long waited = 0; waited < ms && !gone; waited += 10) {
        zv::Sleep(10);
        gone = SessionGone();
    }
    Say(gone ? "MCCExit done" : "held");
    return Outcome::done();
}

Outcome Ping(kit::Words&) {
    int r = MCCPing();
    Say("ping " + std::to_string(r));
    return Outcome::ofCall(r);
}

Outcome Open(kit::Words& w) {
    long long ch, blocks;
    if (!w.number(-1000, 1000, &ch) || !w.number(0, 255, &blocks)) return Outcome::refused();
    int r = MCCOpen(int(ch), uint8_t(blocks), ChannelCallback);
    Say("open " + std::to_string(r));
    return Outcome::ofCall(r);
}

Outcome StreamOpen(kit::Words& w) {
    long long ch, blocks;
    if (!w.number(-1000, 1000, &ch) || !w.number(0, 255, &blocks)) return Outcome::refused();
    int r = MCCStreamOpen(int(ch), uint8_t(blocks));
    Say("stream-open " + std::to_string(r));
    return Outcome::ofCall(r);
}

// The calls that take only a channel: "<name> R".
Outcome ChannelCall(kit::Words& w, const char* name, int (*call)(int)) {
    long long ch;
    if (!w.number(-1000, 1000, &ch)) return Outcome::refused();
    int r = call(int(ch));
    Say(std::string(name) + " " + std::to_string(r));
    return Outcome::ofCall(r);
}
Outcome Close(kit::Words& w) { return ChannelCall(w, "close", MCCClose); }
Outcome StreamClose(kit::Words& w) { return ChannelCall(w, "stream-close", MCCStreamClose); }
Outcome Lock(kit::Words& w) { return ChannelCall(w, "lock", MCCLock); }
Outcome Unlock(kit::Words& w) { return ChannelCall(w, "unlock", MCCUnlock); }

Outcome Notify(kit::Words& w) {
    long long ch, code;
    if (!w.number(-1000, 1000, &ch) || !w.number(0, 0xFFFFFFFFLL, &code)) return Outcome::refused();
    int r = MCCNotify(int(ch), uint32_t(code));
    Say("notify " + std::to_string(r));
    return Outcome::ofCall(r);
}

Outcome Mask(kit::Words& w) {
    long long ch, mask;
    if (!w.number(-1000, 1000, &ch) || !w.number(0, 0xFFFF, &mask)) return Outcome::refused();
    char text[40];
    std::snprintf(text, sizeof text, "mask 0x%X", MCCSetChannelEventMask(int(ch), uint16_t(mask)));
    Say(text);
    return Outcome::done();
}

Outcome Info(kit::Words& w) {
    long long ch;
    if (!w.number(-0x80000000LL, 0x7FFFFFFF, &ch)) return Outcome::refused();
    uint32_t entry = 0;
    int r = MCCGetChannelInfo(int(ch), &entry);
    char text[40];
    std::snprintf(text, sizeof text, "info %d 0x%08X", r, entry);
    Say(text);
    return Outcome::ofCall(r);
}

Outcome Free(kit::Words& w) {
    long long kind;
    if (!w.number(-1000, 1000, &kind)) return Outcome::refused();
    Say("free " + std::to_string(MCCGetFreeBlocks(int(kind))));
    return Outcome::done();
}

Outcome Read(kit::Words& w) {
    long long ch, offset, length;
    if (!w.number(-1000, 1000, &ch) || !w.number(0, 0xFFFFFFFFLL, &offset) || !w.number(0, 0x1000000, &length))
        return Outcome::refused();
    int r;
    if (w.optional("async")) {
        gAsyncBuffer.assign(size_t(length), 0);
        r = MCCRead(int(ch), uint32_t(offset), gAsyncBuffer.data(), uint32_t(length), 1);
        Say("read " + std::to_string(r));
    } else {
        std::vector<uint8_t> buffer(static_cast<size_t>(length));
        r = MCCRead(int(ch), uint32_t(offset), buffer.data(), uint32_t(length), 0);
        Say("read " + std::to_string(r) + " " + Hex(buffer.data(), buffer.size()));
    }
    return Outcome::ofCall(r);
}

Outcome Write(kit::Words& w) {
    long long ch, offset;
    std::string hex;
    if (!w.number(-1000, 1000, &ch) || !w.number(0, 0xFFFFFFFFLL, &offset) || !w.text(&hex))
        return Outcome::refused();
    if (hex.size() % 2) return Outcome::refused("write wants an even number of hex digits");
    std::vector<uint8_t> bytes;
    for (size_t at = 0; at < hex.size(); at += 2) {
        long long v;
        if (!kit::parseNumber(("0x" + hex.substr(at, 2)).c_str(), 0, 255, &v)) return Outcome::refused("bad hex " + hex);
        bytes.push_back(uint8_t(v));
    }
    int r;
    if (w.optional("async")) {
        gAsyncBuffer = bytes;
        r = MCCWrite(int(ch), uint32_t(offset), gAsyncBuffer.data(), uint32_t(gAsyncBuffer.size()), 1);
    } else {
        r = MCCWrite(int(ch), uint32_t(offset), bytes.data(), uint32_t(bytes.size()), 0);
    }
    Say("write " + std::to_string(r));
    return Outcome::ofCall(r);
}

Outcome AsyncWait(kit::Words& w) {
    long long ms;
    if (!w.number(0, 3600000, &ms)) return Outcome::refused();
    bool done = false;
    for (long long waited = 0; !(done = MCCCheckAsyncDone()) && waited < ms; waited += 1) zv::Sleep(1);
    Say(std::string("async-wait ") + (done ? "1 " + Hex(gAsyncBuffer.data(), gAsyncBuffer.size()) : "0"));
    return Outcome::failedIf(!done);
}

Outcome StreamWrite(kit::Words& w) {
    long long ch, blocks, seed;
    if (!w.number(-1000, 1000, &ch) || !w.number(0, 0xFFFFFFFFLL, &blocks) || !w.number(0, 255, &seed))
        return Outcome::refused();
    std::vector<uint8_t> data(size_t(blocks) * MCC_BLOCK_SIZE);
    for (size_t at = 0; at < data.size(); ++at) data[at] = uint8_t(seed + at);
    int r = MCCStreamWrite(int(ch), data.data(), uint32_t(blocks));
    Say("stream-write " + std::to_string(r));
    return Outcome::ofCall(r);
}

Outcome StreamWriteBytes(kit::Words& w) {
    long long ch, count, seed;
    if (!w.number(-1000, 1000, &ch) || !w.number(-0x80000000LL, 0x7FFFFFFF, &count) || !w.number(0, 255, &seed))
        return Outcome::refused();
    std::vector<uint8_t> data(count > 0 ? size_t(count) : 0);
    for (size_t at = 0; at < data.size(); ++at) data[at] = uint8_t(seed + at);
    // MCCWriteStream returns the stream status: 0 is success.
    int status = MCCWriteStream(int(ch), data.data(), int32_t(count), 0);
    Say("stream-write-bytes " + std::to_string(status));
    return Outcome::failedIf(status != 0);
}

Outcome StreamRead(kit::Words& w) {
    long long ch, maxBlocks;
    if (!w.number(-1000, 1000, &ch) || !w.number(0, 0xFFFF, &maxBlocks)) return Outcome::refused();
    std::vector<uint8_t> data(size_t(maxBlocks) * MCC_BLOCK_SIZE);
    int blocks = MCCStreamReadMax(int(ch), data.data(), uint32_t(maxBlocks));
    int error = MCCGetLastError();
    Say("stream-read " + std::to_string(blocks) + " lastError=" + std::to_string(error) +
        " sha256=" + Sha256(data.data(), size_t(blocks) * MCC_BLOCK_SIZE));
    // The count cannot tell an empty stream from a failed one; the stream
    // status, which MCCStreamReadMax leaves as the last error, can.
    return Outcome::failedIf(error != 0);
}

Outcome AwaitState(kit::Words& w) {
    long long ch, wanted, ms;
    if (!w.number(-1000, 1000, &ch) || !w.number(0, 255, &wanted) || !w.number(0, 3600000, &ms))
        return Outcome::refused();
    uint32_t state = 0xFFFFFFFF;
    bool reached = false;
    for (long long waited = 0; waited <= ms; waited += 2) {
        reached = MCCGetConnectionStatus(int(ch), &state) && state == uint32_t(wanted);
        if (reached) break;
        zv::Sleep(2);
    }
    Say(std::string("await-state ") + (reached ? "1" : "0"));
    return Outcome::failedIf(!reached);
}

Outcome LastError(kit::Words&) {
    Say("lastError " + std::to_string(MCCGetLastError()));
    return Outcome::done();
}

Outcome TtyStart(kit::Words& w) {
    long long ch;
    if (!w.number(-1000, 1000, &ch)) return Outcome::refused();
    using Start = int (*)(int, void (*)(const char*));
    auto start = reinterpret_cast<Start>(EchowardEntry("EchowardStart"));
    int r = start ? start(int(ch), PrintTty) : 0;
    Say("tty-start " + std::to_string(r));
    return Outcome::failedIf(r == 0);
}

Outcome TtyStop(kit::Words&) {
    using Stop = void (*)();
    auto stop = reinterpret_cast<Stop>(EchowardEntry("EchowardStop"));
    if (stop) stop();
    Say("tty-stop");
    return Outcome::failedIf(!stop);
}

Outcome Load(kit::Words& w) {
    std::string file;
    if (!w.text(&file)) return Outcome::refused();
    bool loaded = zv::LoadLibraryA(file.c_str()) != nullptr;
    Say(std::string("load ") + (loaded ? "1" : "0"));
    return Outcome::failedIf(!loaded);
}

Outcome FioStart(kit::Words& w) {
    long long ch, blocks;
    std::string root;
    if (!w.number(-1000, 1000, &ch) || !w.number(0, 255, &blocks) || !w.text(&root)) return Outcome::refused();
    using Start = int (*)(int, uint8_t, const char*);
    auto start = reinterpret_cast<Start>(QuillhostEntry("QuillhostStart"));
    int r = start ? start(int(ch), uint8_t(blocks), root == "-" ? nullptr : root.c_str()) : 0;
    Say("fio-start " + std::to_string(r));
    return Outcome::failedIf(r == 0);
}

Outcome FioStop(kit::Words&) {
    using Stop = void (*)();
    auto stop = reinterpret_cast<Stop>(QuillhostEntry("QuillhostStop"));
    if (stop) stop();
    Say("fio-stop");
    return Outcome::failedIf(!stop);
}

Outcome SleepFor(kit::Words& w) {
    long long ms;
    if (!w.number(0, 3600000, &ms)) return Outcome::refused();
    zv::Sleep(zv::DWORD(ms));
    return Outcome::done();
}

const Command kCommands[] = {
    {"init", "N T", Init,
     "MCCInit(N, T): \"MCCInit=r lastError=e\""},
    {"exit", "", Exit,
     "MCCExit: \"MCCExit done\""},
    {"await", "SYSEVENT MS", Await,
     "waits at most MS ms until that system event has\ncome: \"await 1\" or \"await 0\""},
    {"hold", "MS", Hold,
     "\"holding\", then \"MCCExit done\" as soon as the\nsession has ended (device released), else\n\"held\" after MS ms"},
    {"ping", "", Ping,
     "MCCPing: \"ping R\""},
    {"open", "CH BLOCKS", Open,
     "MCCOpen with the channel callback: \"open R\""},
    {"stream-open", "CH BLOCKS", StreamOpen,
     "MCCStreamOpen: \"stream-open R\""},
    {"close", "CH", Close,
     "MCCClose: \"close R\""},
    {"stream-close", "CH", StreamClose,
     "MCCStreamClose: \"stream-close R\""},
    {"lock", "CH", Lock,
     "MCCLock: \"lock R\""},
    {"unlock", "CH", Unlock,
     "MCCUnlock: \"unlock R\""},
    {"notify", "CH CODE", Notify,
     "MCCNotify: \"notify R\""},
    {"mask", "CH MASK", Mask,
     "MCCSetChannelEventMask: \"mask 0xPREVIOUS\""},
    {"info", "CH", Info,
     "MCCGetChannelInfo: \"info R 0x........\""},
    {"free", "KIND", Free,
     "MCCGetFreeBlocks: \"free N\""},
    {"read", "CH OFF LEN [async]", Read,
     "MCCRead: \"read R <hex>\" (async: \"read R\", the\nbytes printed by async-wait)"},
    {"write", "CH OFF HEX [async]", Write,
     "MCCWrite of the bytes HEX (two digits a byte):\n\"write R\""},
    {"async-wait", "MS", AsyncWait,
     "waits at most MS ms for MCCCheckAsyncDone:\n\"async-wait 1 <hex of the last async buffer>\"\nor \"async-wait 0\""},
    {"stream-write", "CH BLOCKS SEED", StreamWrite,
     "MCCStreamWrite of BLOCKS blocks of the bytes\n(SEED + i) & 0xFF: \"stream-write R\""},
    {"stream-write-bytes", "CH N SEED", StreamWriteBytes,
     "MCCWriteStream of N such bytes:\n\"stream-write-bytes S\""},
    {"stream-read", "CH MAXBLOCKS", StreamRead,
     "MCCStreamReadMax: \"stream-read B lastError=e\nsha256=<hex of the blocks read>\""},
    {"await-state", "CH STATE MS", AwaitState,
     "waits at most MS ms until the channel's\nconnect state is STATE: \"await-state 1\" or\n\"await-state 0\""},
    {"lasterror", "", LastError,
     "MCCGetLastError: \"lastError e\""},
    {"tty-start", "CH", TtyStart,
     "loads echoward by its file name and starts the\nTTY server on CH: \"tty-start R\"; each text the\nserver hands over prints \"TTY <text>\""},
    {"tty-stop", "", TtyStop,
     "EchowardStop: \"tty-stop\""},
    {"load", "FILE", Load,
     "loads a library by its file name (a server):\n\"load 1\" or \"load 0\""},
    {"fio-start", "CH BLOCKS ROOT", FioStart,
     "loads quillhost by its file name and starts the\nfile-I/O server on CH for the folder ROOT (\"-\":\nthe current one): \"fio-start R\""},
    {"fio-stop", "", FioStop,
     "QuillhostStop: \"fio-stop\""},
    {"sleep", "MS", SleepFor,
     "waits MS ms (prints nothing)"},
};

void PrintUsage(std::FILE* out) {
    kit::printUsage(out, kUsageHead, kCommands, kUsageTail);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    return kit::runCommands("mccctl", words, kCommands, PrintUsage);
}
