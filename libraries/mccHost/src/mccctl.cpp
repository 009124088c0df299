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

using kit::say;

// The usage text comes in three parts: this head, one entry per row of kCommands, then kUsageTail.
// PrintUsage hands them over in that order, so a command's own help belongs in its row and not
// here.
constexpr const char* kUsageHead =
    "usage: mccctl COMMAND [ARGUMENT]... [COMMAND [ARGUMENT]...]...\n"
    "Runs MCC calls in order in one process and prints a line with each\n"
    "call's result on standard output. Each command and each of its arguments\n"
    "is its own word. Callbacks print what they receive: the system callback\n"
    "\"SYSEVENT n\", a channel callback \"CH c EV 0x.. V 0x..\" (event and value\n"
    "in hex); the servers print their own lines.\n"
    "\n"
    "Commands:\n";

// The failure rules listed here restate the Outcome that each command function returns. Changing a
// return below, for example from ofCall to done, means changing this text too.
constexpr const char* kUsageTail =
    "\n"
    "Numbers take C prefixes (0x..). Each call's result is printed as it came.\n"
    "A step that fails makes the status 1, and the steps after it still run:\n"
    "a call that reports failure (MCCInit=0, an R of 0, a stream-write-bytes\n"
    "S or a stream-read e other than 0), a wait that ends without what it\n"
    "waits for (await, await-state or async-wait printing 0), async-wait\n"
    "printing 1 for a transfer that did not end done (its status is the last\n"
    "error), load, tty-start or fio-start printing 0, tty-stop or fio-stop\n"
    "without its server's library. mask and free print a value, not a\n"
    "success (lasterror tells); they, exit, hold, lasterror and sleep never\n"
    "fail.\n"
    "Exit status: 0 every step done, 1 a step failed, 2 a missing or bad\n"
    "command or argument anywhere on the line (the reason and this usage on\n"
    "standard error; no command runs).\n"
    "-h, --help: this usage on standard output.\n";


// SHA-256 of the stream data, so tests compare with Python's hashlib.
std::string Sha256(const uint8_t* data, size_t n) {
    // One constant for each of the 64 rounds, fixed by the SHA-256 standard. A changed digit would
    // still give a plausible digest, but it would no longer match hashlib.
    static const uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    // The running hash state. Each 64-byte block is folded into it, so the blocks have to be taken
    // in order.
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    // Works on a copy because the padding is appended to it. With n 0 the copy is empty and the
    // padding alone forms one block.
    std::vector<uint8_t> m(data, data + n);
    // Padding is a 0x80 byte, zeros up to 56 modulo 64, then 8 length bytes, so the size ends as a
    // multiple of 64. For n 3 that is 3 + 1 + 52 + 8 = 64, one block. For n 56 the marker no
    // longer leaves room for the length, so zeros run on to 120 and the total is 128, two blocks.
    m.push_back(0x80);
    while (m.size() % 64 != 56) m.push_back(0);
    // The length is that of the unpadded data, in bits, so it comes from n and not from m.size().
    // Widening before the multiplication keeps it from overflowing where size_t has 32 bits.
    uint64_t bits = uint64_t(n) * 8;
    // Most significant byte first, as SHA-256 requires.
    for (int i = 7; i >= 0; --i) m.push_back(uint8_t(bits >> (i * 8)));
    // r must be 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit
    // value. The calls here use constants from 2 to 25.
    auto rotr = [](uint32_t x, int r) { return (x >> r) | (x << (32 - r)); };
    for (size_t at = 0; at < m.size(); at += 64) {
        uint32_t w[64];
        // The first 16 words are the block itself, read big-endian whatever the machine's byte
        // order. The casts come before the shifts so that a high byte is not shifted into the sign
        // bit of an int.
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t(m[at + 4 * i]) << 24 | uint32_t(m[at + 4 * i + 1]) << 16 | uint32_t(m[at + 4 * i + 2]) << 8 |
                   m[at + 4 * i + 3];
        // The other 48 words each derive from earlier ones, the farthest 16 back, so they must be
        // filled in ascending order. The additions wrap modulo 2^32, which the algorithm relies
        // on.
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        // The rounds change these copies, while h keeps the state from before the block, because
        // the two are added together afterwards.
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i) {
            uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The order matters: each variable takes its neighbour's old value before that
            // neighbour is overwritten. e needs the old d, so it is set before d = c, and a comes
            // last, after b has taken its old value.
            hh = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
    }
    // 64 hex digits and the terminator. Each snprintf writes 8 digits and a zero byte, which the
    // next one overwrites; the last zero lands at index 64 and ends the string.
    char out[65];
    for (int i = 0; i < 8; ++i) std::snprintf(out + 8 * i, 9, "%08x", h[i]);
    return out;
}

// Guards gSysEvents, which SysCallback appends to while Await may be polling it through
// SysEventSeen.
std::mutex gSeenMutex;
// Events stay here for the life of the process and waiting does not consume them. An await for an
// event that has already come therefore succeeds at once, and a second await for it does too.
std::vector<int> gSysEvents;

void SysCallback(int sysEvent) {
    {
        // The inner scope releases the lock before the line is printed, so output never holds up
        // SysEventSeen. Since the event is recorded first, "await 1" can appear ahead of its
        // SYSEVENT line when the callback runs on another thread.
        std::lock_guard<std::mutex> g(gSeenMutex);
        gSysEvents.push_back(sysEvent);
    }
    say("SYSEVENT " + std::to_string(sysEvent));
}

bool SysEventSeen(int sysEvent) {
    std::lock_guard<std::mutex> g(gSeenMutex);
    for (int e : gSysEvents)
        if (e == sysEvent) return true;
    return false;
}

void ChannelCallback(int channel, int event, int value) {
    char text[80];
    // The casts give %X the unsigned type it expects, so a negative value prints in two's
    // complement: -1 becomes 0xFFFFFFFF. The longest possible line is 41 characters, well within
    // the buffer.
    std::snprintf(text, sizeof text, "CH %d EV 0x%X V 0x%X", channel, unsigned(event), unsigned(value));
    say(text);
}

// The session has ended when a call that needs one says so (last error 1);
// channel 0 is refused without adapter traffic otherwise.
bool SessionGone() {
    // The state is only there to be passed and is never looked at; the answer is taken from the
    // last error. The probe replaces that error, so a lasterror after hold tells of the probe and
    // not of an earlier call.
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
    // The load is tried once, at the first tty-start or tty-stop, and its result is kept, a
    // failure included. The handle is never released here, so entry points obtained from it remain
    // valid between commands.
    static zv::HMODULE module = zv::LoadLibraryA(kEchowardFile);
    // Null stands for both a library that did not load and a name it does not export; the callers
    // test for it before calling.
    return module ? zv::GetProcAddress(module, name) : nullptr;
}

// Runs on the server's thread.
void PrintTty(const char* text) { say(std::string("TTY ") + text); }

// Lives outside the command functions because an asynchronous transfer goes on after Read or Write
// has returned, and its memory must still be there. Both directions share this one buffer, so
// async-wait belongs between one async transfer and the next, which reassigns it.
std::vector<uint8_t> gAsyncBuffer;

// The file-I/O server, taken by its file name as a host program would.
#ifdef KIT_CHECKING
constexpr const char* kQuillhostFile = "quillhostD.dll";
#else
constexpr const char* kQuillhostFile = "quillhost.dll";
#endif

void* QuillhostEntry(const char* name) {
    // Loaded once and kept, like the TTY server's library, but with a handle of its own, so either
    // server can be used without the other.
    static zv::HMODULE module = zv::LoadLibraryA(kQuillhostFile);
    return module ? zv::GetProcAddress(module, name) : nullptr;
}

using kit::Args;
using kit::Outcome;
using kit::number;

// One function per command: its arguments have passed the row's checks
// (the whole command line is checked before the first command runs); it
// calls and prints.

Outcome Init(const Args& a) {
    // The init row limits T to 0 to 255, so the narrowing loses nothing. The call stands in its
    // own statement so that it is finished before the last error is read for the line below.
    int r = MCCInit(int(a.number(0)), uint8_t(a.number(1)), SysCallback);
    say("MCCInit=" + std::to_string(r) + " lastError=" + std::to_string(MCCGetLastError()));
    return Outcome::ofCall(r);
}

Outcome Exit(const Args&) {
    MCCExit();
    say("MCCExit done");
    return Outcome::done();
}

Outcome Await(const Args& a) {
    const long long event = a.number(0), ms = a.number(1);
    bool seen = false;
    // The event is checked before the time, so MS 0 still looks once and there is a last look
    // after the final sleep. With MS 12 the checks fall at 0, 5, 10 and 15. The count adds up the
    // requested sleeps and does not read a clock.
    for (long long waited = 0; !(seen = SysEventSeen(int(event))) && waited < ms; waited += 5) zv::Sleep(5);
    say(std::string("await ") + (seen ? "1" : "0"));
    return Outcome::failedIf(!seen);
}

Outcome Hold(const Args& a) {
    const long long ms = a.number(0);
    say("holding");
    bool gone = false;
    // Sleeps first and probes after: MS 25 gives three probes, and MS 0 gives none and prints
    // "held" straight away.
    for (long long waited = 0; waited < ms && !gone; waited += 10) {
        zv::Sleep(10);
        gone = SessionGone();
    }
    // Prints the same words as the exit command, although MCCExit is not called here. Both endings
    // are valid results, so the step counts as done either way.
    say(gone ? "MCCExit done" : "held");
    return Outcome::done();
}

Outcome Ping(const Args&) {
    int r = MCCPing();
    say("ping " + std::to_string(r));
    return Outcome::ofCall(r);
}

Outcome Open(const Args& a) {
    int r = MCCOpen(int(a.number(0)), uint8_t(a.number(1)), ChannelCallback);
    say("open " + std::to_string(r));
    return Outcome::ofCall(r);
}

Outcome StreamOpen(const Args& a) {
    int r = MCCStreamOpen(int(a.number(0)), uint8_t(a.number(1)));
    say("stream-open " + std::to_string(r));
    return Outcome::ofCall(r);
}

// The calls that take only a channel: "<command> R".
template <int (*Call)(int)>
Outcome ChannelCall(const Args& a) {
    // The library function is a template parameter, so each instantiation has the plain signature
    // the command table needs. The command word is printed from the arguments, which lets one body
    // serve close, stream-close, lock and unlock.
    int r = Call(int(a.number(0)));
    say(std::string(a.command()) + " " + std::to_string(r));
    return Outcome::ofCall(r);
}

Outcome Notify(const Args& a) {
    int r = MCCNotify(int(a.number(0)), uint32_t(a.number(1)));
    say("notify " + std::to_string(r));
    return Outcome::ofCall(r);
}

Outcome Mask(const Args& a) {
    char text[40];
    // The value printed is the previous mask, for which 0 is an ordinary answer, so it cannot
    // decide whether the step failed.
    std::snprintf(text, sizeof text, "mask 0x%X", MCCSetChannelEventMask(int(a.number(0)), uint16_t(a.number(1))));
    say(text);
    return Outcome::done();
}

Outcome Info(const Args& a) {
    // Starts at 0 so that a call which fills nothing in prints 0x00000000 and not a stray value.
    uint32_t entry = 0;
    int r = MCCGetChannelInfo(int(a.number(0)), &entry);
    char text[40];
    std::snprintf(text, sizeof text, "info %d 0x%08X", r, entry);
    say(text);
    return Outcome::ofCall(r);
}

Outcome Free(const Args& a) {
    say("free " + std::to_string(MCCGetFreeBlocks(int(a.number(0)))));
    return Outcome::done();
}

Outcome Read(const Args& a) {
    const int ch = int(a.number(0));
    const uint32_t offset = uint32_t(a.number(1)), length = uint32_t(a.number(2));
    int r;
    if (a.flag(3)) {
        // Sized and zeroed before the call, because the library is given the address and the
        // vector must not move while the transfer runs. The bytes are not printed here, since they
        // may not have arrived yet.
        gAsyncBuffer.assign(length, 0);
        r = MCCRead(ch, offset, gAsyncBuffer.data(), length, MCC_MODE_ASYNC);
        say("read " + std::to_string(r));
    } else {
        // Starts as zeros, so the hex always has LEN bytes, even after a refused read: LEN 4
        // prints 00000000 if nothing was written to it.
        std::vector<uint8_t> buffer(length);
        r = MCCRead(ch, offset, buffer.data(), length, MCC_MODE_SYNC);
        say("read " + std::to_string(r) + " " + kit::hex(buffer));
    }
    return Outcome::ofCall(r);
}

Outcome Write(const Args& a) {
    const int ch = int(a.number(0));
    const uint32_t offset = uint32_t(a.number(1));
    const std::vector<uint8_t>& bytes = a.bytes(2);
    int r;
    if (a.flag(3)) {
        // Copied so that the data stays in place after this function returns. It also means that
        // async-wait after a write prints the bytes that were written.
        gAsyncBuffer = bytes;
        r = MCCWrite(ch, offset, gAsyncBuffer.data(), uint32_t(gAsyncBuffer.size()), MCC_MODE_ASYNC);
    } else {
        r = MCCWrite(ch, offset, bytes.data(), uint32_t(bytes.size()), MCC_MODE_SYNC);
    }
    say("write " + std::to_string(r));
    return Outcome::ofCall(r);
}

Outcome AsyncWait(const Args& a) {
    const long long ms = a.number(0);
    bool done = false;
    // Asks before it sleeps, so MS 0 still checks once. The buffer is printed only after the
    // answer is 1, because until then the transfer may still be using it.
    for (long long waited = 0; !(done = MCCCheckAsyncDone()) && waited < ms; waited += 1) zv::Sleep(1);
    say(std::string("async-wait ") + (done ? "1 " + kit::hex(gAsyncBuffer) : "0"));
    // Once it answers 1, MCCCheckAsyncDone leaves how the transfer ended as
    // the last error: a refused or failed one is a failed step too.
    return Outcome::failedIf(!done || MCCGetLastError() != 0);
}

// (seed + i) & 0xFF for i below n.
std::vector<uint8_t> SeededBytes(size_t n, long long seed) {
    std::vector<uint8_t> data(n);
    // The cast keeps the low 8 bits, so the pattern wraps: with seed 250, index 5 gives 255 and
    // index 6 gives 0.
    for (size_t at = 0; at < data.size(); ++at) data[at] = uint8_t(seed + at);
    return data;
}

Outcome StreamWrite(const Args& a) {
    const long long blocks = a.number(1);
    // BLOCKS is widened to size_t before it is multiplied into a byte count, while the call below
    // takes the count in blocks. With BLOCKS 0 the buffer is empty and the call is still made.
    std::vector<uint8_t> data = SeededBytes(size_t(blocks) * MCC_BLOCK_SIZE, a.number(2));
    int r = MCCStreamWrite(int(a.number(0)), data.data(), uint32_t(blocks));
    say("stream-write " + std::to_string(r));
    return Outcome::ofCall(r);
}

Outcome StreamWriteBytes(const Args& a) {
    const long long count = a.number(1);
    // A negative N gets an empty buffer, but the call below still receives N as given, so the
    // library's own answer to it is what gets printed.
    std::vector<uint8_t> data = SeededBytes(count > 0 ? size_t(count) : 0, a.number(2));
    // MCCWriteStream returns the stream status: 0 is success.
    int status = MCCWriteStream(int(a.number(0)), data.data(), int32_t(count), 0);
    say("stream-write-bytes " + std::to_string(status));
    return Outcome::failedIf(status != 0);
}

Outcome StreamRead(const Args& a) {
    const long long maxBlocks = a.number(1);
    std::vector<uint8_t> data(size_t(maxBlocks) * MCC_BLOCK_SIZE);
    int blocks = MCCStreamReadMax(int(a.number(0)), data.data(), uint32_t(maxBlocks));
    // Read directly after the call, before another MCC call can replace it; both the printed line
    // and the step's outcome use this value.
    int error = MCCGetLastError();
    // The hash covers only the blocks that were read, not the whole buffer. With 0 blocks it is
    // the SHA-256 of empty input.
    say("stream-read " + std::to_string(blocks) + " lastError=" + std::to_string(error) +
        " sha256=" + Sha256(data.data(), size_t(blocks) * MCC_BLOCK_SIZE));
    // The count cannot tell an empty stream from a failed one; the stream
    // status, which MCCStreamReadMax leaves as the last error, can.
    return Outcome::failedIf(error != 0);
}

Outcome AwaitState(const Args& a) {
    const int ch = int(a.number(0));
    const long long wanted = a.number(1), ms = a.number(2);
    // Lies outside the 0 to 255 that the row accepts for STATE, so a value that was never filled
    // in cannot pass for a match.
    uint32_t state = 0xFFFFFFFF;
    bool reached = false;
    // The bound is inclusive, so MS 0 still checks once and MS 4 checks at 0, 2 and 4.
    for (long long waited = 0; waited <= ms; waited += 2) {
        reached = MCCGetConnectionStatus(ch, &state) && state == uint32_t(wanted);
        if (reached) break;
        zv::Sleep(2);
    }
    say(std::string("await-state ") + (reached ? "1" : "0"));
    return Outcome::failedIf(!reached);
}

Outcome LastError(const Args&) {
    say("lastError " + std::to_string(MCCGetLastError()));
    return Outcome::done();
}

Outcome TtyStart(const Args& a) {
    using Start = int (*)(int, void (*)(const char*));
    // The cast is the only statement of the entry point's signature, and the compiler cannot check
    // it against the library. It has to change together with EchowardStart.
    auto start = reinterpret_cast<Start>(EchowardEntry("EchowardStart"));
    // A missing library or entry point gives 0, the same result as a server that refused to start,
    // so the two look alike in the output.
    int r = start ? start(int(a.number(0)), PrintTty) : 0;
    say("tty-start " + std::to_string(r));
    return Outcome::failedIf(r == 0);
}

Outcome TtyStop(const Args&) {
    using Stop = void (*)();
    auto stop = reinterpret_cast<Stop>(EchowardEntry("EchowardStop"));
    // EchowardStop returns nothing, so the step can fail only when its entry point was not found.
    // The line is printed in both cases.
    if (stop) stop();
    say("tty-stop");
    return Outcome::failedIf(!stop);
}

Outcome Load(const Args& a) {
    // The handle is dropped without being freed, so the library stays loaded for the commands that
    // follow.
    bool loaded = zv::LoadLibraryA(a.text(0).c_str()) != nullptr;
    say(std::string("load ") + (loaded ? "1" : "0"));
    return Outcome::failedIf(!loaded);
}

Outcome FioStart(const Args& a) {
    const std::string& root = a.text(2);
    using Start = int (*)(int, uint8_t, const char*);
    auto start = reinterpret_cast<Start>(QuillhostEntry("QuillhostStart"));
    // The word "-" becomes a null pointer, which stands for the current folder. Another root is
    // passed as a pointer into the argument's own string, without a copy.
    int r = start ? start(int(a.number(0)), uint8_t(a.number(1)), root == "-" ? nullptr : root.c_str()) : 0;
    say("fio-start " + std::to_string(r));
    return Outcome::failedIf(r == 0);
}

Outcome FioStop(const Args&) {
    using Stop = void (*)();
    auto stop = reinterpret_cast<Stop>(QuillhostEntry("QuillhostStop"));
    if (stop) stop();
    say("fio-stop");
    return Outcome::failedIf(!stop);
}

Outcome SleepFor(const Args& a) {
    zv::Sleep(zv::DWORD(a.number(0)));
    return Outcome::done();
}

// The arguments' checks. A channel goes to the library as given (it refuses
// one outside 1 to 15 itself, which the tests look at).
constexpr kit::Arg kChannel = number("CH", -1000, 1000);
// Fits the uint8_t that Open, StreamOpen and FioStart narrow it to. The block count of
// stream-write is a different quantity with a wider range, so its row does not use this one.
constexpr kit::Arg kBlocks = number("BLOCKS", 0, 255);
// At most one hour, which fits the DWORD that SleepFor converts it to.
constexpr kit::Arg kMs = number("MS", 0, 3600000);

// Each row holds the command word, the checks of its arguments, its function and its help. The
// functions fetch arguments by position, so the order in a row must match the indexes used there,
// and its ranges are what make the narrowing casts lossless. A new command needs a function and a
// row.
const kit::Command kCommands[] = {
    {"init", {number("N", -1000, 1000), number("T", 0, 255)}, Init,
     "MCCInit(N, T): \"MCCInit=r lastError=e\""},
    {"exit", {}, Exit,
     "MCCExit: \"MCCExit done\""},
    {"await", {number("SYSEVENT", 1, 6), kMs}, Await,
     "waits at most MS ms until that system event has\ncome: \"await 1\" or \"await 0\""},
    {"hold", {kMs}, Hold,
     "\"holding\", then \"MCCExit done\" as soon as the\nsession has ended (device released), else\n\"held\" after MS ms"},
    {"ping", {}, Ping,
     "MCCPing: \"ping R\""},
    {"open", {kChannel, kBlocks}, Open,
     "MCCOpen with the channel callback: \"open R\""},
    {"stream-open", {kChannel, kBlocks}, StreamOpen,
     "MCCStreamOpen: \"stream-open R\""},
    {"close", {kChannel}, ChannelCall<MCCClose>,
     "MCCClose: \"close R\""},
    {"stream-close", {kChannel}, ChannelCall<MCCStreamClose>,
     "MCCStreamClose: \"stream-close R\""},
    {"lock", {kChannel}, ChannelCall<MCCLock>,
     "MCCLock: \"lock R\""},
    {"unlock", {kChannel}, ChannelCall<MCCUnlock>,
     "MCCUnlock: \"unlock R\""},
    {"notify", {kChannel, number("CODE", 0, 0xFFFFFFFFLL)}, Notify,
     "MCCNotify: \"notify R\""},
    {"mask", {kChannel, number("MASK", 0, 0xFFFF)}, Mask,
     "MCCSetChannelEventMask: \"mask 0xPREVIOUS\""},
    {"info", {number("CH", -0x80000000LL, 0x7FFFFFFF)}, Info,
     "MCCGetChannelInfo: \"info R 0x........\""},
    {"free", {number("KIND", -1000, 1000)}, Free,
     "MCCGetFreeBlocks: \"free N\""},
    {"read", {kChannel, number("OFF", 0, 0xFFFFFFFFLL), number("LEN", 0, 0x1000000), kit::optional("async")}, Read,
     "MCCRead: \"read R <hex>\" (async: \"read R\", the\nbytes printed by async-wait); OFF and LEN\nmultiples of 4, else R 0 and last error 13"},
    {"write", {kChannel, number("OFF", 0, 0xFFFFFFFFLL), kit::hexBytes("HEX"), kit::optional("async")}, Write,
     "MCCWrite of the bytes HEX (two digits a byte):\n\"write R\"; OFF and the byte count multiples of\n4, else R 0 and last error 13"},
    {"async-wait", {kMs}, AsyncWait,
     "waits at most MS ms for MCCCheckAsyncDone:\n\"async-wait 1 <hex of the last async buffer>\"\nor \"async-wait 0\""},
    {"stream-write", {kChannel, number("BLOCKS", 0, 0xFFFFFFFFLL), number("SEED", 0, 255)}, StreamWrite,
     "MCCStreamWrite of BLOCKS blocks of the bytes\n(SEED + i) & 0xFF: \"stream-write R\""},
    {"stream-write-bytes", {kChannel, number("N", -0x80000000LL, 0x7FFFFFFF), number("SEED", 0, 255)}, StreamWriteBytes,
     "MCCWriteStream of N such bytes:\n\"stream-write-bytes S\""},
    {"stream-read", {kChannel, number("MAXBLOCKS", 0, 0xFFFF)}, StreamRead,
     "MCCStreamReadMax: \"stream-read B lastError=e\nsha256=<hex of the blocks read>\""},
    {"await-state", {kChannel, number("STATE", 0, 255), kMs}, AwaitState,
     "waits at most MS ms until the channel's\nconnect state is STATE: \"await-state 1\" or\n\"await-state 0\""},
    {"lasterror", {}, LastError,
     "MCCGetLastError: \"lastError e\""},
    {"tty-start", {kChannel}, TtyStart,
     "loads echoward by its file name and starts the\nTTY server on CH: \"tty-start R\"; each text the\nserver hands over prints \"TTY <text>\""},
    {"tty-stop", {}, TtyStop,
     "EchowardStop: \"tty-stop\""},
    {"load", {kit::word("FILE")}, Load,
     "loads a library by its file name (a server):\n\"load 1\" or \"load 0\""},
    {"fio-start", {kChannel, kBlocks, kit::word("ROOT")}, FioStart,
     "loads quillhost by its file name and starts the\nfile-I/O server on CH for the folder ROOT (\"-\":\nthe current one): \"fio-start R\""},
    {"fio-stop", {}, FioStop,
     "QuillhostStop: \"fio-stop\""},
    {"sleep", {kMs}, SleepFor,
     "waits MS ms (prints nothing)"},
};

// The stream is a parameter because the same text goes to standard output for --help and to
// standard error for a bad command line.
void PrintUsage(std::FILE* out) {
    kit::printUsage(out, kUsageHead, kCommands, kUsageTail);
}

}  // namespace

int main(int argc, char** argv) {
    // Skips the program name, so the first word is already a command or an option.
    std::vector<std::string> words(argv + 1, argv + argc);
    // What runCommands returns becomes the exit status described in kUsageTail.
    return kit::runCommands({"mccctl", PrintUsage}, words, kCommands);
}
