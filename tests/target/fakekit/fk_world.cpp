// The fake kit's world: memory windows, reset, escapes, OSPanic/OSReport
// capture and the shared call transcript.
#include "fakekit.h"
#include "fk_internal.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Backs the fake machine's cached and uncached windows with one memory file, puts the world back
// to its start state between tests, and captures panics, report text and trace lines. An early
// constructor maps the windows; the GoogleTest listener then calls fk_reset before each test,
// which clears the records and runs the registered hooks. Panics and kit failures fill the same
// panic record and leave through fk_escape, which jumps to the innermost catcher or ends the
// process when there is none.
int gMemFd = -1;
bool gMapped = false;

// A plain array needs no constructor, so hooks can be registered during static start-up, before
// objects such as gTrace are built.
void (*gResetHooks[64])(void);
int gResetHookCount;

std::string gPanicMessage;
std::string gPanicFile;
int gPanicLine;
std::string gReport;
bool gReportEcho;

std::vector<std::string> gTrace;
std::string gTraceText;

[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "fakekit: %s: %s\n", what, std::strerror(errno));
    std::fflush(stderr);
    _exit(2);
}

void mapFixed(u32 addr, size_t size, int prot, int flags, int fd)
{
    void* want = reinterpret_cast<void*>(static_cast<uintptr_t>(addr));
    // MAP_FIXED_NOREPLACE makes the call fail where plain MAP_FIXED would silently replace a
    // mapping already there.
    void* got = mmap(want, size, prot, flags | MAP_FIXED_NOREPLACE, fd, 0);
    if (got == MAP_FAILED) {
        char what[96];
        std::snprintf(what, sizeof what, "cannot map 0x%08x (+0x%zx)", addr, size);
        die(what);
    }
    // Kernels that do not know MAP_FIXED_NOREPLACE take the address as a hint and may map
    // somewhere else.
    if (got != want) {
        std::fprintf(stderr, "fakekit: 0x%08x is taken (got %p)\n", addr, got);
        _exit(2);
    }
}

} // namespace

extern "C" {

void fk_world_init(void)
{
    // Both the constructor and each fk_reset come through here; mapping again would fail on the
    // occupied addresses.
    if (gMapped)
        return;
    gMemFd = memfd_create("marvesk-mem", 0);
    if (gMemFd < 0)
        die("memfd_create");
    if (ftruncate(gMemFd, FK_MEM_SIZE) != 0)
        die("ftruncate");
    // RWX: start-up code copies exception vectors into low memory and runs them.
    const int rwx = PROT_READ | PROT_WRITE | PROT_EXEC;
    // Both windows share the same file pages from offset 0, so a write through one address shows
    // up at the other.
    mapFixed(FK_CACHED_BASE, FK_MEM_SIZE, rwx, MAP_SHARED, gMemFd);
    mapFixed(FK_UNCACHED_BASE, FK_MEM_SIZE, rwx, MAP_SHARED, gMemFd);
    // PROT_NONE reserves the range while making any access to it fault.
    mapFixed(FK_REGS_BASE, FK_REGS_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1);
    mapFixed(FK_PROBE_BASE, FK_PROBE_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1);
    gMapped = true;
    fk_trap_install();
    fk_trap_reset();
    fk_lm_w32(HW_LM_BUS_CLOCK, FK_DEFAULT_BUS_CLOCK);
    fk_lm_w32(HW_LM_CORE_CLOCK, FK_DEFAULT_CORE_CLOCK);
    // The full reset (fk_reset) touches C++ objects that are not built yet
    // this early; the GoogleTest glue runs it before every test.
}

// Map before anything else allocates, so no mmap of the C library or of
// GoogleTest lands in the windows.
__attribute__((constructor(101))) static void fk_world_ctor(void) { fk_world_init(); }

void fk_on_reset(void (*fn)(void))
{
    // Duplicates are not filtered: a hook registered twice runs twice per reset.
    if (gResetHookCount >= 64) {
        std::fprintf(stderr, "fakekit: too many reset hooks\n");
        _exit(2);
    }
    gResetHooks[gResetHookCount++] = fn;
}

void fk_reset(void)
{
    fk_world_init();
    // Punching the whole file zeroes both windows at once, cheaply.
    if (fallocate(gMemFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, FK_MEM_SIZE) != 0)
        std::memset(reinterpret_cast<void*>(static_cast<uintptr_t>(FK_CACHED_BASE)), 0, FK_MEM_SIZE);
    // Clearing the memory also wiped the clock words, so they must be written again after it.
    fk_lm_w32(HW_LM_BUS_CLOCK, FK_DEFAULT_BUS_CLOCK);
    fk_lm_w32(HW_LM_CORE_CLOCK, FK_DEFAULT_CORE_CLOCK);
    gPanicMessage.clear();
    gPanicFile.clear();
    gPanicLine = 0;
    gReport.clear();
    gReportEcho = false;
    fk_trace_clear();
    fk_trap_reset();
    fk_os_reset();
    // Hooks run last, in the order they were registered, so they find memory, clocks and records
    // already reset, and trace lines they add stay for the test.
    for (int i = 0; i < gResetHookCount; i++)
        gResetHooks[i]();
}

// Turns a fake address straight into a host pointer, so the windows must be mapped first. volatile
// keeps the compiler from dropping or merging accesses.
#define FK_LM(addr, type) (*reinterpret_cast<volatile type*>(static_cast<uintptr_t>(addr)))
void fk_lm_w8(u32 addr, u8 v) { FK_LM(addr, u8) = v; }
void fk_lm_w16(u32 addr, u16 v) { FK_LM(addr, u16) = v; }
void fk_lm_w32(u32 addr, u32 v) { FK_LM(addr, u32) = v; }
u8 fk_lm_r8(u32 addr) { return FK_LM(addr, u8); }
u16 fk_lm_r16(u32 addr) { return FK_LM(addr, u16); }
u32 fk_lm_r32(u32 addr) { return FK_LM(addr, u32); }

// ---- Escapes -------------------------------------------------------------

static FkCatch* gCatch;

// Links the caller's own record into a stack of catchers, so c must stay alive until it is popped
// or escaped to. The interrupt state saved here is what fk_escape restores.
FkCatch* fk_catch_push(FkCatch* c)
{
    FkCatch* prev = gCatch;
    c->prev = prev;
    c->kind = FK_ESC_NONE;
    c->value = 0;
    c->irq = fk_irq_enabled();
    gCatch = c;
    return prev;
}

// Pop in reverse order of pushing: this also drops any catcher pushed after c.
void fk_catch_pop(FkCatch* c) { gCatch = c->prev; }

void fk_escape(int kind, u32 value)
{
    FkCatch* c = gCatch;
    // Without a catcher the process exits with status 1, while the kit's own set-up errors use 2.
    // _exit does not flush stdio, hence the explicit flushes.
    if (!c) {
        if (kind == FK_ESC_PANIC)
            std::fprintf(stderr, "unexpected OSPanic in %s on line %d: %s\n", gPanicFile.c_str(), gPanicLine,
                         gPanicMessage.c_str());
        else
            std::fprintf(stderr, "fakekit: unexpected escape kind %d (value 0x%08x) with no catcher\n", kind, value);
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(1);
    }
    // The catcher is unlinked before the jump, so a later escape goes to the outer one and the
    // landing code has nothing to pop.
    gCatch = c->prev;
    c->kind = kind;
    c->value = value;
    // Code since the push may have changed the interrupt state, and the jump skips whatever would
    // have restored it.
    fk_irq_force(c->irq);
    fk_thread_escape_to_main();
    siglongjmp(c->jmp, 1);
}

static void recordPanic(const char* file, int line, const char* fmt, va_list ap)
{
    char buf[1024];
    // Messages beyond 1023 characters are cut. The file may be null, which a std::string cannot be
    // assigned from.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    gPanicMessage = buf;
    gPanicFile = file ? file : "";
    gPanicLine = line;
}

void OSPanic(const char* file, int line, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    recordPanic(file, line, fmt, ap);
    // Must come before fk_escape, which does not return.
    va_end(ap);
    fk_escape(FK_ESC_PANIC, 0);
}

void fk_fail(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    recordPanic("fakekit", 0, fmt, ap);
    va_end(ap);
    fk_escape(FK_ESC_PANIC, 0);
}

const char* fk_panic_message(void) { return gPanicMessage.c_str(); }
const char* fk_panic_file(void) { return gPanicFile.c_str(); }
int fk_panic_line(void) { return gPanicLine; }

void OSReport(const char* fmt, ...)
{
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    // vsnprintf returns the full length even when it cuts the text. 2048 characters need 2049
    // bytes, so n equal to the buffer size already takes the second pass.
    if (static_cast<size_t>(n) >= sizeof buf) {
        std::vector<char> big(static_cast<size_t>(n) + 1);
        // The first pass used up ap, so it has to be started again.
        va_start(ap, fmt);
        std::vsnprintf(big.data(), big.size(), fmt, ap);
        va_end(ap);
        gReport.append(big.data(), static_cast<size_t>(n));
    } else {
        gReport.append(buf, static_cast<size_t>(n));
    }
    if (gReportEcho) {
        std::fwrite(buf, 1, std::strlen(buf), stdout);
        std::fflush(stdout);
    }
}

const char* fk_report_text(void) { return gReport.c_str(); }
void fk_report_clear(void) { gReport.clear(); }
void fk_report_echo(BOOL on) { gReportEcho = on != 0; }

// ---- Transcript ------------------------------------------------------------

} // extern "C"

// Lines "a" and "b" give "a | b". The result points into out and holds only until out changes.
const char* fk_join_lines(const std::vector<std::string>& lines, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < lines.size(); i++) {
        if (i)
            out += " | ";
        out += lines[i];
    }
    return out.c_str();
}

extern "C" {

void fk_trace(const char* fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    gTrace.emplace_back(buf);
}

int fk_trace_count(void) { return static_cast<int>(gTrace.size()); }
const char* fk_trace_line(int i)
{
    return i >= 0 && i < static_cast<int>(gTrace.size()) ? gTrace[static_cast<size_t>(i)].c_str() : "";
}
const char* fk_trace_text(void) { return fk_join_lines(gTrace, gTraceText); }
void fk_trace_clear(void) { gTrace.clear(); }
// Matches whole lines exactly and returns the index of the first match.
int fk_trace_find(const char* text)
{
    for (size_t i = 0; i < gTrace.size(); i++)
        if (gTrace[i] == text)
            return static_cast<int>(i);
    return -1;
}

} // extern "C"

// Every test, fixture or not, starts from a clean world.
#include <gtest/gtest.h>
namespace {
class ResetListener : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { fk_reset(); }
};
// Priority 102 runs after the mapping constructor at 101. The listener list takes ownership of the
// new object.
__attribute__((constructor(102))) void fk_listen()
{
    ::testing::UnitTest::GetInstance()->listeners().Append(new ResetListener);
}
} // namespace
