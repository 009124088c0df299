// kplctl: runs kpl calls in order from the command line, one process, so
// tests and demos can hold and ask for the adapter from several processes.
//
//   enum                      KPLEnumDevices: "found N" per adapter, "enum R"
//   init N [mail]             KPLInit (mail: a mailbox callback that prints "mail")
//   init2 N refuse|give|released
//                             KPLInit2 with an application callback answering
//                             0, 1 or 2; it prints "app event E"
//   read ADDR LEN             "read R <hex>"
//   write ADDR HEX            "write R"
//   mbread | mbwrite WORD     "mbread R 0x........" | "mbwrite R"
//   status                    "status R 0x.."
//   hold MS                   "holding", then "released" as soon as another
//                             process has taken the adapter, else "held"
//   owner                     KPLGetDevice: "owner none" or
//                             "owner handle=yes|no path=P"
//   register PATH | release   KPLRegisterOwner (no callback) | KPLReleaseDevice
//   raw-hold N MS             opens the adapter alone without kpl for MS ms
//   sleep MS | exit           wait | KPLExit
// Numbers take C prefixes (0x...). Exit status 1 with a message on bad
// arguments; the results of the calls are printed, not turned into a status.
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

int Usage(const std::string& why) {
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
    if (a.empty()) return Usage("no command (see the top of kplctl.cpp)");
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
            if (!get) return Usage("kpl has no ordinal 14");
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
            if (!reg) return Usage("kpl has no ordinal 12");
            reg(a[i + 1].c_str(), nullptr);
            Say("register");
            ++i;
        } else if (cmd == "release") {
            auto rel = Ordinal<KPLReleaseDeviceFn>(KPL_ORDINAL_RELEASE_DEVICE);
            if (!rel) return Usage("kpl has no ordinal 13");
            rel(0);
            Say("release");
        } else if (cmd == "raw-hold" && need(2) && kit::parseNumber(a[i + 1].c_str(), 0, 127, &n) &&
                   kit::parseNumber(a[i + 2].c_str(), 0, 3600000, &m)) {
            std::string path = "\\\\.\\USB2EXI" + std::to_string(n);
            zv::HANDLE h = zv::CreateFileA(path.c_str(), zv::GENERIC_READ | zv::GENERIC_WRITE, 0, nullptr,
                                           zv::OPEN_EXISTING, 0, nullptr);
            Say(std::string("raw ") + (h == zv::INVALID_HANDLE_VALUE ? "0" : "1"));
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
    return 0;
}
