// Handles, the last error, time, process facts, message boxes, debugger
// output, the time-out scale and the namespace directory.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal.h"
#include "zv/timeouts.h"

namespace zv {

namespace {
// Implements the in-process services of the layer on top of POSIX calls. Handles are numbers
// looked up in one mutex-guarded table, and CloseHandle takes the entry out under the lock before
// telling the object. MessageBoxA and OutputDebugStringA share one UiState, copying their hooks
// under its mutex and calling them after releasing it. The environment settings are read at first
// use and then kept, so changing a variable later has no effect.
thread_local DWORD tLastError = 0;
}

DWORD GetLastError() { return tLastError; }
void SetLastError(DWORD code) { tLastError = code; }

// ---- handle table ---------------------------------------------------------
namespace detail {
namespace {
struct HandleTable {
    std::mutex mutex;
    // The first two handles are 0x10000 and 0x10004. As multiples of 4 they can never equal
    // INVALID_HANDLE_VALUE, whose bits are all ones.
    uintptr_t next = 0x10000;   // values step by 4 and are never handed out twice
    std::unordered_map<uintptr_t, std::shared_ptr<HandleObject>> objects;
};
// Never destroyed: threads may still close handles while the process exits.
HandleTable& Handles() {
    static HandleTable* table = new HandleTable;
    return *table;
}
}  // namespace

HANDLE AddHandle(std::shared_ptr<HandleObject> object) {
    HandleTable& t = Handles();
    std::lock_guard<std::mutex> lock(t.mutex);
    uintptr_t value = t.next;
    t.next += 4;
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

// Returns a shared reference, so an object in use by one thread stays alive when another closes
// its handle. An unknown handle gives nullptr and leaves the last error untouched.
std::shared_ptr<HandleObject> LookupHandle(HANDLE h) {
    HandleTable& t = Handles();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
    if (it == t.objects.end()) return nullptr;
    return it->second;
}
}  // namespace detail

BOOL CloseHandle(HANDLE h) {
    std::shared_ptr<detail::HandleObject> object;
    {
        detail::HandleTable& t = detail::Handles();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
        if (it != t.objects.end()) {
            // Taking the object out and erasing its entry under one lock means that of two threads
            // closing the same handle, one gets the object and the other ERROR_INVALID_HANDLE.
            object = std::move(it->second);
            t.objects.erase(it);
        }
    }
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Runs after the table's lock is released: the mutex is not recursive, so an OnClose that used
    // the handle table would otherwise deadlock.
    object->OnClose();
    return TRUE;
}

// ---- time and process -------------------------------------------------------
void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
    } else if (milliseconds == INFINITE) {
        // pause returns whenever a signal handler has run, hence the loop; this branch never
        // reaches the suspend check below.
        for (;;) pause();
    } else {
        // Split because the nanosecond field must stay below one second: 1500 ms becomes 1 s and
        // 500,000,000 ns.
        timespec ts{static_cast<time_t>(milliseconds / 1000),
                    static_cast<long>(milliseconds % 1000) * 1000000L};
        // nanosleep writes the time left back into ts, so a sleep broken by a signal goes on with
        // the remainder instead of starting again.
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
    detail::SuspendPoint();
}

DWORD GetTickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    // The cast drops the high bits, so the count wraps after about 49.7 days; unsigned subtraction
    // of two ticks still gives the right interval across one wrap.
    return static_cast<DWORD>(ms);
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

DWORD GetCurrentThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
    if (module != nullptr || buffer == nullptr || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n < 0) {
        buffer[0] = '\0';
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    // readlink adds no NUL, so room is kept for one here. With size 5, "/opt/app" is cut to "/opt"
    // and 4 is returned; size 0 was refused above, so size - 1 cannot wrap.
    size_t copy = std::min<size_t>(static_cast<size_t>(n), size - 1);
    std::memcpy(buffer, path, copy);
    buffer[copy] = '\0';
    return static_cast<DWORD>(copy);
}

int wsprintfA(LPSTR buffer, LPCSTR format, ...) {
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, 1025, format, args);
    va_end(args);
    if (n < 0) {
        buffer[0] = '\0';
        return 0;
    }
    // vsnprintf returns the length the whole text would have had, so a 2000-character result is
    // reported as the 1024 actually stored.
    return n > 1024 ? 1024 : n;
}

// ---- message boxes ------------------------------------------------------------
namespace {
// The mutex guards all the other fields. The two "Read" flags tell "not looked at yet" from
// "looked at and found nothing", so each variable is parsed once.
struct UiState {
    std::mutex mutex;
    MessageBoxHook boxHook = nullptr;
    void* boxContext = nullptr;
    bool answersRead = false;
    std::vector<int> answers;
    size_t nextAnswer = 0;
    DebugOutputHook debugHook = nullptr;
    void* debugContext = nullptr;
    bool sinkRead = false;
    FILE* sink = nullptr;   // stderr, a log file, or none
};
UiState& Ui() {
    static UiState* ui = new UiState;
    return *ui;
}

int AnswerCode(const std::string& word) {
    static const struct {
        const char* name;
        int code;
    } names[] = {{"OK", IDOK},         {"CANCEL", IDCANCEL}, {"ABORT", IDABORT}, {"RETRY", IDRETRY},
                 {"IGNORE", IDIGNORE}, {"YES", IDYES},       {"NO", IDNO}};
    for (const auto& n : names) {
        if (strcasecmp(word.c_str(), n.name) == 0) return n.code;
    }
    // 0 can mean "unknown" because the button codes start at 1.
    return 0;
}

// The buttons a box of this style has.
bool HasButton(UINT style, int answer) {
    // The low four bits hold the button set, the icon and foreground flags lie above them: a
    // warning box with Yes and No is 0x34, and the mask leaves 4, MB_YESNO.
    switch (style & 0xF) {
    case MB_OKCANCEL: return answer == IDOK || answer == IDCANCEL;
    case MB_ABORTRETRYIGNORE: return answer == IDABORT || answer == IDRETRY || answer == IDIGNORE;
    case MB_YESNOCANCEL: return answer == IDYES || answer == IDNO || answer == IDCANCEL;
    case MB_YESNO: return answer == IDYES || answer == IDNO;
    case MB_RETRYCANCEL: return answer == IDRETRY || answer == IDCANCEL;
    default: return answer == IDOK;
    }
}

// The text as one log line: control characters (a box's own line breaks,
// or anything a caller passed on) are written as escapes.
std::string Escaped(const char* text) {
    std::string out;
    // Read as unsigned so that bytes from 0x80 up, such as UTF-8 text, do not count as below 0x20
    // and pass through unchanged.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        switch (*p) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (*p < 0x20 || *p == 0x7F) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02X", *p);
                out += hex;
            } else {
                out += static_cast<char>(*p);
            }
        }
    }
    return out;
}

// Must agree with HasButton for every style, since this is the answer taken when a given one is
// refused.
int FirstButton(UINT style) {
    switch (style & 0xF) {
    case MB_ABORTRETRYIGNORE: return IDABORT;
    case MB_YESNOCANCEL:
    case MB_YESNO: return IDYES;
    case MB_RETRYCANCEL: return IDRETRY;
    default: return IDOK;
    }
}
}  // namespace

void SetMessageBoxHook(MessageBoxHook hook, void* context) {
    UiState& ui = Ui();
    std::lock_guard<std::mutex> lock(ui.mutex);
    ui.boxHook = hook;
    ui.boxContext = context;
}

int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT style) {
    const char* t = text ? text : "";
    const char* c = caption ? caption : "Error";
    std::fprintf(stderr, "MessageBox[%s|0x%X]: %s\n", Escaped(c).c_str(), style, Escaped(t).c_str());
    std::fflush(stderr);
    UiState& ui = Ui();
    MessageBoxHook hook;
    void* context;
    {
        std::lock_guard<std::mutex> lock(ui.mutex);
        // Hook and context are copied as a pair and the lock dropped before the call, so a hook
        // may itself open a box or replace the hook. A box that has already copied a hook can
        // still call it after its removal.
        hook = ui.boxHook;
        context = ui.boxContext;
    }
    // Only a button the box has is an answer; another is reported and the
    // style's first button taken instead (an Abort/Retry/Ignore box told
    // "YES" must not act as if Ignore had been chosen).
    auto checked = [style](int answer, const char* from) {
        if (HasButton(style, answer)) return answer;
        std::fprintf(stderr, "MessageBox: answer %d from %s is not a button of style 0x%X; taking %d\n", answer,
                     from, style, FirstButton(style));
        std::fflush(stderr);
        return FirstButton(style);
    };
    if (hook) {
        int answer = hook(t, c, style, context);
        if (answer != 0) return checked(answer, "the hook");
    }
    // Held to the end, so boxes opened at the same time on several threads each take a different
    // entry of the list.
    std::lock_guard<std::mutex> lock(ui.mutex);
    if (!ui.answersRead) {
        ui.answersRead = true;
        if (const char* env = std::getenv("ZV_MSGBOX_ANSWERS")) {
            std::string all = env, word;
            // Runs one step past the end so that the last word, which no comma follows, is stored
            // too. "yes, NO" gives 6 and 7; spaces are dropped and empty entries skipped.
            for (size_t i = 0; i <= all.size(); ++i) {
                if (i == all.size() || all[i] == ',') {
                    if (int code = AnswerCode(word)) {
                        ui.answers.push_back(code);
                    } else if (!word.empty()) {
                        std::fprintf(stderr, "ZV_MSGBOX_ANSWERS: unknown answer '%s' ignored\n", word.c_str());
                    }
                    word.clear();
                } else if (all[i] != ' ') {
                    word += all[i];
                }
            }
        }
    }
    // The entry is used up even when the box lacks that button: "YES" for an Abort/Retry/Ignore
    // box is reported, 3 (IDABORT) is returned, and the next box takes the next entry.
    if (ui.nextAnswer < ui.answers.size()) return checked(ui.answers[ui.nextAnswer++], "ZV_MSGBOX_ANSWERS");
    return FirstButton(style);
}

// ---- debugger output ------------------------------------------------------------
void SetDebugOutputHook(DebugOutputHook hook, void* context) {
    UiState& ui = Ui();
    std::lock_guard<std::mutex> lock(ui.mutex);
    ui.debugHook = hook;
    ui.debugContext = context;
}

void OutputDebugStringA(LPCSTR text) {
    if (text == nullptr) return;
    UiState& ui = Ui();
    DebugOutputHook hook;
    void* context;
    FILE* sink;
    {
        std::lock_guard<std::mutex> lock(ui.mutex);
        if (!ui.sinkRead) {
            // Set before the open is tried, so a file that cannot be opened is reported once and
            // not tried again.
            ui.sinkRead = true;
            const char* env = std::getenv("ZV_DEBUG_OUTPUT");
            if (env && std::strcmp(env, "stderr") == 0) {
                ui.sink = stderr;
            } else if (env && *env) {
                ui.sink = std::fopen(env, "ae");
                if (!ui.sink) std::fprintf(stderr, "ZV_DEBUG_OUTPUT: cannot open %s\n", env);
            }
        }
        hook = ui.debugHook;
        context = ui.debugContext;
        sink = ui.sink;
        if (sink) {
            // Written under the lock so that strings from several threads do not mix, and flushed
            // at once so they are not lost if the process dies.
            std::fputs(text, sink);
            std::fflush(sink);
        }
    }
    // Called without the lock, so the hook may itself call OutputDebugStringA.
    if (hook) hook(text, context);
}

// ---- time-out scale ----------------------------------------------------------------
namespace {
std::atomic<double>& ScaleCell() {
    static std::atomic<double>* cell = [] {
        double scale = 1.0;
        if (const char* env = std::getenv("ZV_TIMEOUT_SCALE")) {
            char* end = nullptr;
            double v = std::strtod(env, &end);
            // The whole string must be a number: "0.5x" stops before its end and an empty value
            // converts nothing. NaN fails both range comparisons.
            if (end != env && *end == '\0' && v >= 0.001 && v <= 1000.0) {
                scale = v;
            } else {
                std::fprintf(stderr, "ZV_TIMEOUT_SCALE: '%s' is not a number from 0.001 to 1000; using 1\n", env);
            }
        }
        return new std::atomic<double>(scale);
    }();
    return *cell;
}
}  // namespace

double TimeoutScale() { return ScaleCell().load(); }

void SetTimeoutScale(double scale) {
    // A value out of range, or NaN, is ignored and the previous scale stays.
    if (scale >= 0.001 && scale <= 1000.0) ScaleCell().store(scale);
}

DWORD ScaledTimeout(DWORD ms) {
    if (ms == INFINITE || ms == 0) return ms;
    // Computed as a double so the product cannot overflow 32 bits; 3000 ms at scale 0.01 gives 30.
    double v = static_cast<double>(ms) * TimeoutScale();
    // 5 ms at 0.001 would truncate to 0 and turn a wait into a mere poll, so it becomes 1.
    if (v < 1.0) return 1;
    // Capped one below INFINITE, so that a finite time-out never turns into an endless wait.
    if (v >= 4294967294.0) return INFINITE - 1;
    return static_cast<DWORD>(v);
}

// ---- namespace directory ------------------------------------------------------------
namespace {
std::string ChooseNamespace() {
    std::string dir;
    // A variable that is set but empty counts as unset, and the next choice is tried.
    if (const char* ns = std::getenv("ZV_PLAT_NS"); ns && *ns) {
        dir = ns;
    } else if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
        dir = std::string(run) + "/zvplat";
    } else {
        dir = "/tmp/zvplat-" + std::to_string(getuid());
    }
    // An existing directory is accepted here and judged by the checks below. mkdir creates only
    // the last part of the path, so the parent must exist.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "zvplat: cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
        return {};
    }
    struct stat st{};
    // lstat does not follow a symbolic link, so a link in place of the directory fails the S_ISDIR
    // test even if it points to a good one.
    if (lstat(dir.c_str(), &st) != 0) {
        std::fprintf(stderr, "zvplat: cannot inspect %s: %s\n", dir.c_str(), std::strerror(errno));
        return {};
    }
    // 077 covers the group and other permission bits: mode 0750 leaves 050 and is refused, 0700
    // leaves 0.
    if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
        std::fprintf(stderr,
                     "zvplat: %s must be a directory of this user that no one else can reach (mode 0700); "
                     "named objects are disabled\n",
                     dir.c_str());
        return {};
    }
    return dir;
}
}  // namespace

const std::string& NamespaceDir() {
    // Chosen once per process, and an empty result is kept too: after the directory is put right,
    // only a newly started process will use it.
    static const std::string* dir = new std::string(ChooseNamespace());
    return *dir;
}

}  // namespace zv
