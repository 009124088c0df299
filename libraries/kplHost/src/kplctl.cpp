// kplctl: runs kpl calls in order from the command line, one process, so
// tests and demos can hold and ask for the adapter from several processes.
// The commands, their arguments and what each prints are the usage text
// below (kplctl --help prints it); the same lines are in docs/tools.md.
//
// Every call's result is printed as it came, so a test can look at it. A
// step whose call reports failure (0 where 1 is success) and a raw-hold
// that cannot open make the status 1; the steps after it still run.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kpl/kpl.h"
#include "kit/cmdline.h"
#include "zv/modules.h"
#include "zv/win32.h"

namespace {

using kit::say;

// PrintUsage puts the rows of kCommands between this text and kUsageTail, so a command's help
// belongs in its row, not here.
constexpr const char* kUsageHead =
    "usage: kplctl COMMAND [ARGUMENT]... [COMMAND [ARGUMENT]...]...\n"
    "Runs kpl calls in order in one process and prints a line with each call's\n"
    "result on standard output. Each command and each of its arguments is its\n"
    "own word. kpl's message boxes are printed on standard error.\n"
    "\n"
    "Commands:\n";

// The statuses promised here come from the Outcome each command returns: ofCall and failedIf for a
// failed step, stop for a missing ordinal, done where nothing can fail. Keep the two in step.
constexpr const char* kUsageTail =
    "\n"
    "Numbers take C prefixes (0x..). Each call's result is printed as it came.\n"
    "A step that fails makes the status 1, and the steps after it still run:\n"
    "a call that reports failure (an R of 0) or raw-hold printing \"raw 0\";\n"
    "hold, sleep and exit never fail. A kpl without entry 12, 13 or 14 ends\n"
    "the run at owner, register or release with status 1.\n"
    "Exit status: 0 every step done, 1 a step failed, 2 a missing or bad\n"
    "command or argument anywhere on the line (the reason and this usage on\n"
    "standard error; no command runs).\n"
    "-h, --help: this usage on standard output.\n";

// What AppCallback answers to kpl; one value for the whole process, so a later init2 replaces it.
int gAnswer = 0;
// Runs on kpl's owner-watch thread. The same answer goes back for event 2, where kpl ignores it.
int AppCallback(int event, void*) {
    say("app event " + std::to_string(event));
    return gAnswer;
}
void MailCallback() { say("mail"); }

// The kpl this program is linked with (kpl or kplD), loaded once more by its
// file, as a library that binds ordinals would: the same instance.
zv::HMODULE LinkedKpl() {
    // dladdr maps KPLInit's address back to the file that holds it, so the name of the linked
    // variant is not needed here. Null when that file cannot be found.
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&KPLInit), &info) || !info.dli_fname) return nullptr;
    return zv::LoadLibraryA(info.dli_fname);
}

// Entries 12 to 14 have no exported name to link against, so they are fetched here. The cast is
// unchecked: Fn must be the type kpl.h pairs with that ordinal. Callers must test for null.
template <class Fn>
Fn Ordinal(unsigned ordinal) {
    // Each Fn has its own static, so the library is looked up once per function type and the
    // module is kept until the process ends.
    static zv::HMODULE module = LinkedKpl();
    return module ? reinterpret_cast<Fn>(zv::GetProcAddressOrdinal(module, ordinal)) : nullptr;
}

// Asks entry 14 for this process's own handle. The path is not used, but the call needs a buffer
// of at least 260 characters for it.
bool HoldsAdapter() {
    auto get = Ordinal<KPLGetDeviceFn>(KPL_ORDINAL_GET_DEVICE);
    void* handle = nullptr;
    char path[260] = "";
    if (get) get(&handle, path);
    return zv::IsValidHandleValue(handle);
}

using kit::Args;
using kit::Outcome;
using kit::number;

// One function per command: its arguments have passed the row's checks
// (the whole command line is checked before the first command runs); it
// calls and prints.

Outcome Enum(const Args&) {
    // Answering 1 keeps the walk going through index 126; a 0 would end it at the first adapter
    // found.
    int r = KPLEnumDevices([](int index) {
        say("found " + std::to_string(index));
        return 1;
    });
    say("enum " + std::to_string(r));
    return Outcome::ofCall(r);
}

Outcome Init(const Args& a) {
    // Without the word "mail" the callback is null, and KPLInit then starts no poll thread.
    int r = KPLInit(static_cast<int>(a.number(0)), a.flag(1) ? MailCallback : nullptr);
    say("init " + std::to_string(r));
    return Outcome::ofCall(r);
}

Outcome Init2(const Args& a) {
    // Set before the call, because kpl may ask through AppCallback as soon as KPLInit2 has stored
    // it.
    gAnswer = int(a.number(1));  // refuse, give, released: the callback's answers 0, 1, 2
    int r = KPLInit2(static_cast<int>(a.number(0)), nullptr, AppCallback, nullptr);
    say("init2 " + std::to_string(r));
    return Outcome::ofCall(r);
}

Outcome Read(const Args& a) {
    const long long length = a.number(1);
    // A negative LEN is let through so that KPLRead's refusal can be seen: -1 gives an empty
    // buffer here and R 0. The buffer starts zeroed, so bytes a failed read did not fill print as
    // 00.
    std::vector<uint8_t> buffer(length > 0 ? static_cast<size_t>(length) : 0);
    int r = KPLRead(static_cast<uint32_t>(a.number(0)), buffer.data(), static_cast<int32_t>(length));
    say("read " + std::to_string(r) + " " + kit::hex(buffer));
    return Outcome::ofCall(r);
}

Outcome Write(const Args& a) {
    const std::vector<uint8_t>& bytes = a.bytes(1);
    int r = KPLWrite(static_cast<uint32_t>(a.number(0)), bytes.data(), static_cast<int32_t>(bytes.size()));
    say("write " + std::to_string(r));
    return Outcome::ofCall(r);
}

// Taking the word also clears kpl's delivered latch. After a "mail" line the poll thread stays
// quiet until an mbread, even if another word arrives.
Outcome MbRead(const Args&) {
    uint32_t word = 0;
    int r = KPLReadMailbox(&word);
    char text[40];
    std::snprintf(text, sizeof text, "mbread %d 0x%08X", r, word);
    say(text);
    return Outcome::ofCall(r);
}

// R 1 means the driver accepted the request; whether the target took the word shows in bit 0 of
// status.
Outcome MbWrite(const Args& a) {
    int r = KPLWriteMailbox(static_cast<uint32_t>(a.number(0)));
    say("mbwrite " + std::to_string(r));
    return Outcome::ofCall(r);
}

// 0x01 is the host's last word taken, 0x02 a word waiting, 0x03 both. R is 0 only when no adapter
// is held; a failed driver read still gives R 1, with flags 0.
Outcome Status(const Args&) {
    uint32_t flags = 0;
    int r = KPLReadStatus(&flags);
    char text[40];
    std::snprintf(text, sizeof text, "status %d 0x%02X", r, flags);
    say(text);
    return Outcome::ofCall(r);
}

Outcome Hold(const Args& a) {
    const long long ms = a.number(0);
    say("holding");
    bool released = false;
    // Looks after each 10 ms sleep, so MS is rounded up: 25 makes three rounds, about 30 ms. With
    // MS 0 nothing is checked and "held" is printed.
    for (long long waited = 0; waited < ms && !released; waited += 10) {
        zv::Sleep(10);
        released = !HoldsAdapter();
    }
    say(released ? "released" : "held");
    return Outcome::done();
}

Outcome Owner(const Args&) {
    auto get = Ordinal<KPLGetDeviceFn>(KPL_ORDINAL_GET_DEVICE);
    if (!get) return Outcome::stop("kpl has no ordinal 14");
    // Starts non-null so that "owner none" appears only if kpl itself wrote null.
    // INVALID_HANDLE_VALUE means an owner is recorded but this process holds no handle, printed as
    // handle=no.
    void* handle = reinterpret_cast<void*>(1);
    char path[260] = "";
    get(&handle, path);
    if (!handle) {
        say("owner none");
    } else {
        say(std::string("owner handle=") + (zv::IsValidHandleValue(handle) ? "yes" : "no") + " path=" + path);
    }
    return Outcome::done();
}

Outcome Register(const Args& a) {
    auto reg = Ordinal<KPLRegisterOwnerFn>(KPL_ORDINAL_REGISTER_OWNER);
    if (!reg) return Outcome::stop("kpl has no ordinal 12");
    // The entry returns nothing, so "register" says only that the call was made.
    reg(a.text(0).c_str(), nullptr);
    say("register");
    return Outcome::done();
}

Outcome Release(const Args&) {
    auto rel = Ordinal<KPLReleaseDeviceFn>(KPL_ORDINAL_RELEASE_DEVICE);
    if (!rel) return Outcome::stop("kpl has no ordinal 13");
    rel(0);
    say("release");
    return Outcome::done();
}

Outcome RawHold(const Args& a) {
    std::string path = "\\\\.\\USB2EXI" + std::to_string(a.number(0));
    // Share mode 0 makes other opens fail with a sharing violation, which KPLInit treats as a busy
    // adapter. No owner is recorded by this open.
    zv::HANDLE h = zv::CreateFileA(path.c_str(), zv::GENERIC_READ | zv::GENERIC_WRITE, 0, nullptr,
                                   zv::OPEN_EXISTING, 0, nullptr);
    say(std::string("raw ") + (h == zv::INVALID_HANDLE_VALUE ? "0" : "1"));
    // Waits even when the open failed, so the steps after it start at the same time either way.
    zv::Sleep(static_cast<zv::DWORD>(a.number(1)));
    if (h != zv::INVALID_HANDLE_VALUE) zv::CloseHandle(h);
    return Outcome::failedIf(h == zv::INVALID_HANDLE_VALUE);
}

Outcome SleepFor(const Args& a) {
    zv::Sleep(static_cast<zv::DWORD>(a.number(0)));
    return Outcome::done();
}

Outcome Exit(const Args&) {
    KPLExit();
    say("exit");
    return Outcome::done();
}

// Negative numbers are allowed because KPLInit accepts them: -3 prints its notice and uses adapter
// 0.
constexpr kit::Arg kAdapter = number("N", -1000, 1000);
// The full 32-bit range, so the handlers' casts to uint32_t lose nothing.
constexpr kit::Arg kAddress = number("ADDR", 0, 0xFFFFFFFFLL);
constexpr kit::Arg kMs = number("MS", 0, 3600000);

// The order of a row's arguments is the index its handler uses: in init, number(0) is N and
// flag(1) is "mail". Change both together. The ranges here are also what keeps the handlers'
// narrowing casts exact.
const kit::Command kCommands[] = {
    {"enum", {}, Enum,
     "KPLEnumDevices: \"found N\" per adapter, then\n\"enum R\""},
    {"init", {kAdapter, kit::optional("mail")}, Init,
     "KPLInit of adapter N: \"init R\" (mail: with a\nmailbox callback that prints \"mail\")"},
    {"init2", {kAdapter, kit::oneOf("refuse|give|released")}, Init2,
     "KPLInit2 with an application callback that\nanswers 0, 1 or 2 and prints \"app event E\":\n\"init2 R\""},
    {"read", {kAddress, number("LEN", -0x80000000LL, 0x1000000)}, Read,
     "KPLRead: \"read R <hex>\""},
    {"write", {kAddress, kit::hexBytes("HEX")}, Write,
     "KPLWrite of the bytes HEX (two digits a byte):\n\"write R\""},
    {"mbread", {}, MbRead,
     "KPLReadMailbox: \"mbread R 0x........\""},
    {"mbwrite", {number("WORD", 0, 0xFFFFFFFFLL)}, MbWrite,
     "KPLWriteMailbox: \"mbwrite R\""},
    {"status", {}, Status,
     "KPLReadStatus: \"status R 0x..\""},
    {"hold", {kMs}, Hold,
     "\"holding\", then \"released\" as soon as another\nprocess has taken the adapter, else \"held\"\nafter MS ms"},
    {"owner", {}, Owner,
     "KPLGetDevice (entry 14): \"owner none\" or\n\"owner handle=yes|no path=P\""},
    {"register", {kit::word("PATH")}, Register,
     "KPLRegisterOwner (entry 12, no callback):\n\"register\""},
    {"release", {}, Release,
     "KPLReleaseDevice (entry 13): \"release\""},
    {"raw-hold", {number("N", 0, 127), kMs}, RawHold,
     "opens adapter N alone, without kpl, and keeps\nit MS ms: \"raw 1\" or \"raw 0\""},
    {"sleep", {kMs}, SleepFor,
     "waits MS ms (prints nothing)"},
    {"exit", {}, Exit,
     "KPLExit: \"exit\""},
};

void PrintUsage(std::FILE* out) {
    kit::printUsage(out, kUsageHead, kCommands, kUsageTail);
}

}  // namespace

int main(int argc, char** argv) {
    // The program name is left out; the rest is one flat list of words, which the rows of
    // kCommands split into commands.
    std::vector<std::string> words(argv + 1, argv + argc);
    return kit::runCommands({"kplctl", PrintUsage}, words, kCommands);
}
