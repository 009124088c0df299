// kplctl: runs kpl calls in order from the command line, one process, so
// tests and demos can hold and ask for the adapter from several processes.
// The commands, their arguments and what each prints are the usage text
// below (kplctl --help prints it); the same lines are in docs/tools.md.
//
// The calls' results are printed, not turned into the status: a test looks
// at them. raw-hold, the program's own open, makes the status 1 when it
// fails; the steps after it still run.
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

const kit::CommandHelp kCommands[] = {
    {"enum", "", "KPLEnumDevices: \"found N\" per adapter, then\n\"enum R\""},
    {"init", "N [mail]", "KPLInit of adapter N: \"init R\" (mail: with a\nmailbox callback that prints \"mail\")"},
    {"init2", "N refuse|give|released", "KPLInit2 with an application callback that\nanswers 0, 1 or 2 and prints \"app event E\":\n\"init2 R\""},
    {"read", "ADDR LEN", "KPLRead: \"read R <hex>\""},
    {"write", "ADDR HEX", "KPLWrite of the bytes HEX (two digits a byte):\n\"write R\""},
    {"mbread", "", "KPLReadMailbox: \"mbread R 0x........\""},
    {"mbwrite", "WORD", "KPLWriteMailbox: \"mbwrite R\""},
    {"status", "", "KPLReadStatus: \"status R 0x..\""},
    {"hold", "MS", "\"holding\", then \"released\" as soon as another\nprocess has taken the adapter, else \"held\"\nafter MS ms"},
    {"owner", "", "KPLGetDevice (entry 14): \"owner none\" or\n\"owner handle=yes|no path=P\""},
    {"register", "PATH", "KPLRegisterOwner (entry 12, no callback):\n\"register\""},
    {"release", "", "KPLReleaseDevice (entry 13): \"release\""},
    {"raw-hold", "N MS", "opens adapter N alone, without kpl, and keeps\nit MS ms: \"raw 1\" or \"raw 0\""},
    {"sleep", "MS", "waits MS ms (prints nothing)"},
    {"exit", "", "KPLExit: \"exit\""},
};

constexpr const char* kUsageTail =
    "\n"
    "Numbers take C prefixes (0x..). The calls' results are printed, not turned\n"
    "into the status. raw-hold printing \"raw 0\" makes the status 1 and the\n"
    "steps after it still run; a kpl without entry 12, 13 or 14 ends the run\n"
    "at owner, register or release with status 1.\n"
    "Exit status: 0 every step done, 1 a step failed, 2 a missing or bad\n"
    "command or argument (the reason and this usage on standard error).\n"
    "-h, --help: this usage on standard output.\n";

void PrintUsage(std::FILE* out) {
    std::fputs(kUsageHead, out);
    kit::printCommands(out, kCommands);
    std::fputs(kUsageTail, out);
}

int Usage(const std::string& why) {
    std::fprintf(stderr, "kplctl: %s\n", why.c_str());
    PrintUsage(stderr);
    return 2;
}

// A step that cannot go on: the reason, status 1.
int Fail(const std::string& why) {
    std::fprintf(stderr, "kplctl: %s\n", why.c_str());
    return 1;
}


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

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.empty()) return Usage("no command");
    if (a.size() == 1 && kit::isHelpRequest(a[0].c_str())) {
        PrintUsage(stdout);
        return 0;
    }
    bool failed = false;
    long long n = 0, m = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        auto need = [&](size_t k) { return i + k < a.size(); };
        const std::string& cmd = a[i];
        if (cmd == "enum") {
            int r = KPLEnumDevices([](int index) {
                Say("found " + std::to_string(index));
                return 1;
            });
            Say("enum " + std::to_string(r));
        } else if (cmd == "init" && need(1) && kit::parseNumber(a[i + 1].c_str(), -1000, 1000, &n)) {
            bool mail = need(2) && a[i + 2] == "mail";
            Say("init " + std::to_string(KPLInit(static_cast<int>(n), mail ? MailCallback : nullptr)));
            i += mail ? 2 : 1;
        } else if (cmd == "init2" && need(2) && kit::parseNumber(a[i + 1].c_str(), -1000, 1000, &n)) {
            const std::string& how = a[i + 2];
            gAnswer = how == "refuse" ? 0 : how == "give" ? 1 : how == "released" ? 2 : -1;
            if (gAnswer < 0) return Usage("init2 wants refuse, give or released");
            Say("init2 " + std::to_string(KPLInit2(static_cast<int>(n), nullptr, AppCallback, nullptr)));
            i += 2;
        } else if (cmd == "read" && need(2) && kit::parseNumber(a[i + 1].c_str(), 0, 0xFFFFFFFFLL, &n) &&
                   kit::parseNumber(a[i + 2].c_str(), -0x80000000LL, 0x1000000, &m)) {
            std::vector<uint8_t> buffer(m > 0 ? static_cast<size_t>(m) : 0);
            int r = KPLRead(static_cast<uint32_t>(n), buffer.data(), static_cast<int32_t>(m));
            Say("read " + std::to_string(r) + " " + Hex(buffer));
            i += 2;
        } else if (cmd == "write" && need(2) && kit::parseNumber(a[i + 1].c_str(), 0, 0xFFFFFFFFLL, &n)) {
            const std::string& hex = a[i + 2];
            if (hex.size() % 2) return Usage("write wants an even number of hex digits");
            std::vector<uint8_t> bytes;
            for (size_t k = 0; k < hex.size(); k += 2) {
                long long v;
                if (!kit::parseNumber(("0x" + hex.substr(k, 2)).c_str(), 0, 255, &v)) return Usage("bad hex " + hex);
                bytes.push_back(static_cast<uint8_t>(v));
            }
            Say("write " + std::to_string(KPLWrite(static_cast<uint32_t>(n), bytes.data(),
                                                   static_cast<int32_t>(bytes.size()))));
            i += 2;
        } else if (cmd == "mbread") {
            uint32_t word = 0;
            int r = KPLReadMailbox(&word);
            char text[40];
            std::snprintf(text, sizeof text, "mbread %d 0x%08X", r, word);
            Say(text);
        } else if (cmd == "mbwrite" && need(1) && kit::parseNumber(a[i + 1].c_str(), 0, 0xFFFFFFFFLL, &n)) {
            Say("mbwrite " + std::to_string(KPLWriteMailbox(static_cast<uint32_t>(n))));
            ++i;
        } else if (cmd == "status") {
            uint32_t flags = 0;
            int r = KPLReadStatus(&flags);
            char text[40];
            std::snprintf(text, sizeof text, "status %d 0x%02X", r, flags);
            Say(text);
        } else if (cmd == "hold" && need(1) && kit::parseNumber(a[i + 1].c_str(), 0, 3600000, &n)) {
            Say("holding");
            bool released = false;
            for (long long waited = 0; waited < n && !released; waited += 10) {
                zv::Sleep(10);
                released = !HoldsAdapter();
            }
            Say(released ? "released" : "held");
            ++i;
        } else if (cmd == "owner") {
            auto get = Ordinal<KPLGetDeviceFn>(KPL_ORDINAL_GET_DEVICE);
            if (!get) return Fail("kpl has no ordinal 14");
            void* handle = reinterpret_cast<void*>(1);
            char path[260] = "";
            get(&handle, path);
            if (!handle) {
                Say("owner none");
            } else {
                Say(std::string("owner handle=") + (zv::IsValidHandleValue(handle) ? "yes" : "no") + " path=" + path);
            }
        } else if (cmd == "register" && need(1)) {
            auto reg = Ordinal<KPLRegisterOwnerFn>(KPL_ORDINAL_REGISTER_OWNER);
            if (!reg) return Fail("kpl has no ordinal 12");
            reg(a[i + 1].c_str(), nullptr);
            Say("register");
            ++i;
        } else if (cmd == "release") {
            auto rel = Ordinal<KPLReleaseDeviceFn>(KPL_ORDINAL_RELEASE_DEVICE);
            if (!rel) return Fail("kpl has no ordinal 13");
            rel(0);
            Say("release");
        } else if (cmd == "raw-hold" && need(2) && kit::parseNumber(a[i + 1].c_str(), 0, 127, &n) &&
                   kit::parseNumber(a[i + 2].c_str(), 0, 3600000, &m)) {
            std::string path = "\\\\.\\USB2EXI" + std::to_string(n);
            zv::HANDLE h = zv::CreateFileA(path.c_str(), zv::GENERIC_READ | zv::GENERIC_WRITE, 0, nullptr,
                                           zv::OPEN_EXISTING, 0, nullptr);
            Say(std::string("raw ") + (h == zv::INVALID_HANDLE_VALUE ? "0" : "1"));
            failed = failed || h == zv::INVALID_HANDLE_VALUE;
            zv::Sleep(static_cast<zv::DWORD>(m));
            if (h != zv::INVALID_HANDLE_VALUE) zv::CloseHandle(h);
            i += 2;
        } else if (cmd == "sleep" && need(1) && kit::parseNumber(a[i + 1].c_str(), 0, 3600000, &n)) {
            zv::Sleep(static_cast<zv::DWORD>(n));
            ++i;
        } else if (cmd == "exit") {
            KPLExit();
            Say("exit");
        } else {
            return Usage("bad command or arguments at '" + cmd + "'");
        }
    }
    return failed ? 1 : 0;
}
