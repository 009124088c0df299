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

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

constexpr const char* kUsageHead =
    "usage: kplctl COMMAND [ARGUMENT]... [COMMAND [ARGUMENT]...]...\n"
    "Runs kpl calls in order in one process and prints a line with each call's\n"
    "result on standard output. Each command and each of its arguments is its\n"
    "own word. kpl's message boxes are printed on standard error.\n"
    "\n"
    "Commands:\n";

constexpr const char* kUsageTail =
    "\n"
    "Numbers take C prefixes (0x..). Each call's result is printed as it came.\n"
    "A step that fails makes the status 1, and the steps after it still run:\n"
    "a call that reports failure (an R of 0) or raw-hold printing \"raw 0\";\n"
    "hold, sleep and exit never fail. A kpl without entry 12, 13 or 14 ends\n"
    "the run at owner, register or release with status 1.\n"
    "Exit status: 0 every step done, 1 a step failed, 2 a missing or bad\n"
    "command or argument (the reason and this usage on standard error).\n"
    "-h, --help: this usage on standard output.\n";

int gAnswer = 0;
int AppCallback(int event, void*) {
    Say("app event " + std::to_string(event));
    return gAnswer;
}
void MailCallback() { Say("mail"); }

// The kpl this program is linked with (kpl or kplD), loaded once more by its
// file, as a library that binds ordinals would: the same instance.
zv::HMODULE LinkedKpl() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&KPLInit), &info) || !info.dli_fname) return nullptr;
    return zv::LoadLibraryA(info.dli_fname);
}

template <class Fn>
Fn Ordinal(unsigned ordinal) {
    static zv::HMODULE module = LinkedKpl();
    return module ? reinterpret_cast<Fn>(zv::GetProcAddressOrdinal(module, ordinal)) : nullptr;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char b[3];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02x", v);
        out += b;
    }
    return out;
}

bool HoldsAdapter() {
    auto get = Ordinal<KPLGetDeviceFn>(KPL_ORDINAL_GET_DEVICE);
    void* handle = nullptr;
    char path[260] = "";
    if (get) get(&handle, path);
    return zv::IsValidHandleValue(handle);
}

using kit::Outcome;
using Command = kit::Command<Outcome (*)(kit::Words&)>;

// One function per command: it takes its arguments, then calls and prints.
// A refused argument leaves everything undone.

Outcome Enum(kit::Words&) {
    int r = KPLEnumDevices([](int index) {
        Say("found " + std::to_string(index));
        return 1;
    });
    Say("enum " + std::to_string(r));
    return Outcome::ofCall(r);
}

Outcome Init(kit::Words& w) {
    long long adapter;
    if (!w.number(-1000, 1000, &adapter)) return Outcome::refused();
    bool mail = w.optional("mail");
    int r = KPLInit(static_cast<int>(adapter), mail ? MailCallback : nullptr);
    Say("init " + std::to_string(r));
    return Outcome::ofCall(r);
}

Outcome Init2(kit::Words& w) {
    long long adapter;
    std::string how;
    if (!w.number(-1000, 1000, &adapter) || !w.text(&how)) return Outcome::refused();
    gAnswer = how == "refuse" ? 0 : how == "give" ? 1 : how == "released" ? 2 : -1;
    if (gAnswer < 0) return Outcome::refused("init2 wants refuse, give or released");
    int r = KPLInit2(static_cast<int>(adapter), nullptr, AppCallback, nullptr);
    Say("init2 " + std::to_string(r));
    return Outcome::ofCall(r);
}

Outcome Read(kit::Words& w) {
    long long address, length;
    if (!w.number(0, 0xFFFFFFFFLL, &address) || !w.number(-0x80000000LL, 0x1000000, &length))
        return Outcome::refused();
    std::vector<uint8_t> buffer(length > 0 ? static_cast<size_t>(length) : 0);
    int r = KPLRead(static_cast<uint32_t>(address), buffer.data(), static_cast<int32_t>(length));
    Say("read " + std::to_string(r) + " " + Hex(buffer));
    return Outcome::ofCall(r);
}

Outcome Write(kit::Words& w) {
    long long address;
    std::string hex;
    if (!w.number(0, 0xFFFFFFFFLL, &address) || !w.text(&hex)) return Outcome::refused();
    if (hex.size() % 2) return Outcome::refused("write wants an even number of hex digits");
    std::vector<uint8_t> bytes;
    for (size_t k = 0; k < hex.size(); k += 2) {
        long long v;
        if (!kit::parseNumber(("0x" + hex.substr(k, 2)).c_str(), 0, 255, &v)) return Outcome::refused("bad hex " + hex);
        bytes.push_back(static_cast<uint8_t>(v));
    }
    int r = KPLWrite(static_cast<uint32_t>(address), bytes.data(), static_cast<int32_t>(bytes.size()));
    Say("write " + std::to_string(r));
    return Outcome::ofCall(r);
}

Outcome MbRead(kit::Words&) {
    uint32_t word = 0;
    int r = KPLReadMailbox(&word);
    char text[40];
    std::snprintf(text, sizeof text, "mbread %d 0x%08X", r, word);
    Say(text);
    return Outcome::ofCall(r);
}

Outcome MbWrite(kit::Words& w) {
    long long word;
    if (!w.number(0, 0xFFFFFFFFLL, &word)) return Outcome::refused();
    int r = KPLWriteMailbox(static_cast<uint32_t>(word));
    Say("mbwrite " + std::to_string(r));
    return Outcome::ofCall(r);
}

Outcome Status(kit::Words&) {
    uint32_t flags = 0;
    int r = KPLReadStatus(&flags);
    char text[40];
    std::snprintf(text, sizeof text, "status %d 0x%02X", r, flags);
    Say(text);
    return Outcome::ofCall(r);
}

Outcome Hold(kit::Words& w) {
    long long ms;
    if (!w.number(0, 3600000, &ms)) return Outcome::refused();
    Say("holding");
    bool released = false;
    for (long long waited = 0; waited < ms && !released; waited += 10) {
        zv::Sleep(10);
        released = !HoldsAdapter();
    }
    Say(released ? "released" : "held");
    return Outcome::done();
}

Outcome Owner(kit::Words&) {
    auto get = Ordinal<KPLGetDeviceFn>(KPL_ORDINAL_GET_DEVICE);
    if (!get) return Outcome::stop("kpl has no ordinal 14");
    void* handle = reinterpret_cast<void*>(1);
    char path[260] = "";
    get(&handle, path);
    if (!handle) {
        Say("owner none");
    } else {
        Say(std::string("owner handle=") + (zv::IsValidHandleValue(handle) ? "yes" : "no") + " path=" + path);
    }
    return Outcome::done();
}

Outcome Register(kit::Words& w) {
    std::string path;
    if (!w.text(&path)) return Outcome::refused();
    auto reg = Ordinal<KPLRegisterOwnerFn>(KPL_ORDINAL_REGISTER_OWNER);
    if (!reg) return Outcome::stop("kpl has no ordinal 12");
    reg(path.c_str(), nullptr);
    Say("register");
    return Outcome::done();
}

Outcome Release(kit::Words&) {
    auto rel = Ordinal<KPLReleaseDeviceFn>(KPL_ORDINAL_RELEASE_DEVICE);
    if (!rel) return Outcome::stop("kpl has no ordinal 13");
    rel(0);
    Say("release");
    return Outcome::done();
}

Outcome RawHold(kit::Words& w) {
    long long adapter, ms;
    if (!w.number(0, 127, &adapter) || !w.number(0, 3600000, &ms)) return Outcome::refused();
    std::string path = "\\\\.\\USB2EXI" + std::to_string(adapter);
    zv::HANDLE h = zv::CreateFileA(path.c_str(), zv::GENERIC_READ | zv::GENERIC_WRITE, 0, nullptr,
                                   zv::OPEN_EXISTING, 0, nullptr);
    Say(std::string("raw ") + (h == zv::INVALID_HANDLE_VALUE ? "0" : "1"));
    zv::Sleep(static_cast<zv::DWORD>(ms));
    if (h != zv::INVALID_HANDLE_VALUE) zv::CloseHandle(h);
    return Outcome::failedIf(h == zv::INVALID_HANDLE_VALUE);
}

Outcome SleepFor(kit::Words& w) {
    long long ms;
    if (!w.number(0, 3600000, &ms)) return Outcome::refused();
    zv::Sleep(static_cast<zv::DWORD>(ms));
    return Outcome::done();
}

Outcome Exit(kit::Words&) {
    KPLExit();
    Say("exit");
    return Outcome::done();
}

const Command kCommands[] = {
    {"enum", "", Enum,
     "KPLEnumDevices: \"found N\" per adapter, then\n\"enum R\""},
    {"init", "N [mail]", Init,
     "KPLInit of adapter N: \"init R\" (mail: with a\nmailbox callback that prints \"mail\")"},
    {"init2", "N refuse|give|released", Init2,
     "KPLInit2 with an application callback that\nanswers 0, 1 or 2 and prints \"app event E\":\n\"init2 R\""},
    {"read", "ADDR LEN", Read,
     "KPLRead: \"read R <hex>\""},
    {"write", "ADDR HEX", Write,
     "KPLWrite of the bytes HEX (two digits a byte):\n\"write R\""},
    {"mbread", "", MbRead,
     "KPLReadMailbox: \"mbread R 0x........\""},
    {"mbwrite", "WORD", MbWrite,
     "KPLWriteMailbox: \"mbwrite R\""},
    {"status", "", Status,
     "KPLReadStatus: \"status R 0x..\""},
    {"hold", "MS", Hold,
     "\"holding\", then \"released\" as soon as another\nprocess has taken the adapter, else \"held\"\nafter MS ms"},
    {"owner", "", Owner,
     "KPLGetDevice (entry 14): \"owner none\" or\n\"owner handle=yes|no path=P\""},
    {"register", "PATH", Register,
     "KPLRegisterOwner (entry 12, no callback):\n\"register\""},
    {"release", "", Release,
     "KPLReleaseDevice (entry 13): \"release\""},
    {"raw-hold", "N MS", RawHold,
     "opens adapter N alone, without kpl, and keeps\nit MS ms: \"raw 1\" or \"raw 0\""},
    {"sleep", "MS", SleepFor,
     "waits MS ms (prints nothing)"},
    {"exit", "", Exit,
     "KPLExit: \"exit\""},
};

void PrintUsage(std::FILE* out) {
    kit::printUsage(out, kUsageHead, kCommands, kUsageTail);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    return kit::runCommands("kplctl", words, kCommands, PrintUsage);
}
