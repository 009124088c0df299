// Trap and emulate: hardware register accesses (SIGSEGV on the inaccessible
// register page), privileged instructions (SIGILL) and cache-block
// operations on the probe page.
//
// The handlers decode the faulting instruction at NIP, perform it against
// the fake state, write results into the saved registers and step NIP past
// it. Decoded: the D and X forms of lbz/lhz/lha/lwz/stb/sth/stw with their
// update and indexed forms, the byte-reversed forms, lfs/lfd/stfs/stfd
// (+update/indexed) and stfiwx; dcbst/dcbf/dcbz/icbi; mfmsr, mtmsr, mfspr,
// mtspr, rfi, dcbi. Anything else falls through to the default action, so
// a genuine crash still crashes.
#include "fakekit.h"
#include "fk_internal.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ucontext.h>
#include <unistd.h>

namespace {

// Lets code that touches hardware run in a user process by emulating the instructions that fault.
// onSegv decodes loads, stores and cache operations, and its register accesses go through mmioRead
// and mmioWrite to a registered model or to the plain byte array. onIll carries out privileged
// instructions against gSpr and gMsr. Both change the saved context, so the program resumes as if
// the instruction had executed. Accesses land in fixed-size logs that tests read back.
// fk_trap_install has to run before the first faulting instruction, and fk_trap_reset puts state,
// models, hooks and logs back to their starting point.
constexpr int kNip = 32;  // index of NIP in the saved general registers
constexpr int kMaxModels = 64;
constexpr int kMaxMmioLog = 65536;
constexpr int kMaxSprLog = 16384;
constexpr int kMaxCacheLog = 16384;

// The model structure is held by value, so the caller's copy may go away after registration, but
// whatever self refers to must last as long as the slot is in use.
struct ModelSlot {
    u32 base, size;
    FkMmioModel model;
    bool quiet;  // accesses are not logged (the model keeps its own record)
};

ModelSlot gModels[kMaxModels];
volatile int gModelCount;
// Backing store for registers without a model, kept in big-endian byte order so that a byte or
// halfword access sees the matching part of a word.
u8 gPlain[FK_REGS_SIZE];

FkMmioAccess gMmioLog[kMaxMmioLog];
volatile int gMmioCount;
volatile bool gMmioOverflow;
volatile bool gMmioLogging = true;
volatile bool gAccessFloat;  // the access being handled is a float load or store

// The signal handlers change these behind the compiler's back.
volatile u32 gSpr[1024];
volatile u32 gMsr;
FkSprAccess gSprLog[kMaxSprLog];
volatile int gSprCount;
volatile bool gSprOverflow;
FkSprReadHook gSprReadHook[1024];
FkSprWriteHook gSprWriteHook[1024];

FkCacheOp gCacheLog[kMaxCacheLog];
volatile int gCacheCount;
volatile bool gCacheOverflow;

struct sigaction gOldSegv, gOldIll;

unsigned long* guestRegs(void* uctx)
{
    // These are the saved registers themselves, not a copy: what is written here is loaded into
    // the processor when the handler returns.
    return static_cast<ucontext_t*>(uctx)->uc_mcontext.uc_regs->gregs;
}
double* guestFprs(void* uctx)
{
    return static_cast<ucontext_t*>(uctx)->uc_mcontext.uc_regs->fpregs.fpregs;
}

void logMmio(char rw, u32 addr, int width, u64 value)
{
    if (!gMmioLogging)
        return;
    // A full log keeps its earliest entries and raises the flag, which makes fk_mmio_count fail
    // instead of giving a count that misses accesses.
    if (gMmioCount >= kMaxMmioLog) {
        gMmioOverflow = true;
        return;
    }
    gMmioLog[gMmioCount] = FkMmioAccess{rw, static_cast<u8>(width), addr, value};
    gMmioCount = gMmioCount + 1;
}

void logSpr(char rw, int spr, u32 value)
{
    if (gSprCount >= kMaxSprLog) {
        gSprOverflow = true;
        return;
    }
    gSprLog[gSprCount] = FkSprAccess{rw, spr, value};
    gSprCount = gSprCount + 1;
}

void logCache(const char* op, u32 addr)
{
    if (gCacheCount >= kMaxCacheLog) {
        gCacheOverflow = true;
        return;
    }
    gCacheLog[gCacheCount] = FkCacheOp{op, addr};
    gCacheCount = gCacheCount + 1;
}

const ModelSlot* findModel(u32 addr)
{
    // The search runs from the newest slot, so a later model overlays an earlier one on the same
    // range. The unsigned subtraction checks both ends at once: with base 0x1000, address 0x0FFF
    // gives 0xFFFFFFFF, which is not below the size.
    for (int i = gModelCount - 1; i >= 0; i--)
        if (addr - gModels[i].base < gModels[i].size)
            return &gModels[i];
    return nullptr;
}

bool inRegs(u32 addr, int width)
{
    // The whole access has to fit: four bytes starting two before the end are refused. The first
    // test is needed as well, because one byte at FK_REGS_BASE - 1 would wrap to 0xFFFFFFFF + 1 =
    // 0 and pass the second.
    return addr >= FK_REGS_BASE && addr - FK_REGS_BASE + static_cast<u32>(width) <= FK_REGS_SIZE;
}
bool inProbe(u32 addr) { return addr - FK_PROBE_BASE < FK_PROBE_SIZE; }

u64 mmioRead(u32 addr, int width)
{
    const ModelSlot* m = findModel(addr);
    // A model without a read function falls back to the plain bytes, as one without a write
    // function does in mmioWrite.
    u64 v = (m && m->model.read) ? m->model.read(m->model.self, addr, width) : fk_mmio_plain_read(addr, width);
    // Trims a model's result to the access width, 0xFFFF for two bytes. Width 8 is left out
    // because shifting a 64-bit value by 64 is undefined.
    if (width < 8)
        v &= (1ull << (8 * width)) - 1;
    if (!m || !m->quiet)
        logMmio('R', addr, width, v);
    return v;
}

void mmioWrite(u32 addr, int width, u64 value)
{
    if (width < 8)
        value &= (1ull << (8 * width)) - 1;
    const ModelSlot* m = findModel(addr);
    // The write is logged before the model acts on it, so log entries the model causes come after
    // it. A read is logged afterwards, once its value is known.
    if (!m || !m->quiet)
        logMmio('W', addr, width, value);
    if (m && m->model.write)
        m->model.write(m->model.self, addr, width, value);
    else
        fk_mmio_plain_write(addr, width, value);
}

u32 swapBytes(u32 v, int width)
{
    return width == 4 ? __builtin_bswap32(v) : width == 2 ? __builtin_bswap16(static_cast<u16>(v)) : v;
}

[[noreturn]] void giveUp(int sig, const char* why, u32 nip, u32 insn)
{
    char buf[160];
    int n = std::snprintf(buf, sizeof buf, "fakekit: %s at nip 0x%08x (insn 0x%08x)\n", why, nip, insn);
    if (n > 0)
        (void)!write(2, buf, static_cast<size_t>(n));
    // The signal is blocked while its own handler runs, so raise can return with it still pending.
    // The _exit call keeps giveUp from returning, with status 128 + sig, for example 139 for
    // signal 11.
    signal(sig, SIG_DFL);
    raise(sig);
    _exit(128 + sig);
}

// Access kinds of the load/store decoder.
enum Kind { kLoad, kLoadAlg, kStore, kLoadF, kStoreF, kStoreFIW, kCache };
// The width is in bytes and is 0 for cache operations, which carry no data. With update set, the
// effective address is written back to ra. cacheOp is null except for kCache.
struct Access {
    Kind kind;
    int width;
    bool update;
    bool reverse;
    const char* cacheOp;
};

// Returns false for an instruction it does not know, which the caller treats as a real crash.
// indexed tells the caller to add rb instead of the 16-bit displacement.
bool decodeAccess(u32 insn, Access& a, bool& indexed)
{
    const u32 op = insn >> 26;
    indexed = false;
    a = Access{kLoad, 4, false, false, nullptr};
    switch (op) {
    case 32: a = {kLoad, 4, false, false, nullptr}; return true;
    case 33: a = {kLoad, 4, true, false, nullptr}; return true;
    case 34: a = {kLoad, 1, false, false, nullptr}; return true;
    case 35: a = {kLoad, 1, true, false, nullptr}; return true;
    case 36: a = {kStore, 4, false, false, nullptr}; return true;
    case 37: a = {kStore, 4, true, false, nullptr}; return true;
    case 38: a = {kStore, 1, false, false, nullptr}; return true;
    case 39: a = {kStore, 1, true, false, nullptr}; return true;
    case 40: a = {kLoad, 2, false, false, nullptr}; return true;
    case 41: a = {kLoad, 2, true, false, nullptr}; return true;
    case 42: a = {kLoadAlg, 2, false, false, nullptr}; return true;
    case 43: a = {kLoadAlg, 2, true, false, nullptr}; return true;
    case 44: a = {kStore, 2, false, false, nullptr}; return true;
    case 45: a = {kStore, 2, true, false, nullptr}; return true;
    case 48: a = {kLoadF, 4, false, false, nullptr}; return true;
    case 49: a = {kLoadF, 4, true, false, nullptr}; return true;
    case 50: a = {kLoadF, 8, false, false, nullptr}; return true;
    case 51: a = {kLoadF, 8, true, false, nullptr}; return true;
    case 52: a = {kStoreF, 4, false, false, nullptr}; return true;
    case 53: a = {kStoreF, 4, true, false, nullptr}; return true;
    case 54: a = {kStoreF, 8, false, false, nullptr}; return true;
    case 55: a = {kStoreF, 8, true, false, nullptr}; return true;
    case 31: break;
    default: return false;
    }
    indexed = true;
    // Primary opcode 31 is shared, so the ten-bit extended opcode selects the operation. For
    // 0x7C64282E it is 23, a word load with rt 3, ra 4 and rb 5.
    switch ((insn >> 1) & 0x3FF) {
    case 23: a = {kLoad, 4, false, false, nullptr}; return true;
    case 55: a = {kLoad, 4, true, false, nullptr}; return true;
    case 87: a = {kLoad, 1, false, false, nullptr}; return true;
    case 119: a = {kLoad, 1, true, false, nullptr}; return true;
    case 151: a = {kStore, 4, false, false, nullptr}; return true;
    case 183: a = {kStore, 4, true, false, nullptr}; return true;
    case 215: a = {kStore, 1, false, false, nullptr}; return true;
    case 247: a = {kStore, 1, true, false, nullptr}; return true;
    case 279: a = {kLoad, 2, false, false, nullptr}; return true;
    case 311: a = {kLoad, 2, true, false, nullptr}; return true;
    case 343: a = {kLoadAlg, 2, false, false, nullptr}; return true;
    case 375: a = {kLoadAlg, 2, true, false, nullptr}; return true;
    case 407: a = {kStore, 2, false, false, nullptr}; return true;
    case 439: a = {kStore, 2, true, false, nullptr}; return true;
    case 534: a = {kLoad, 4, false, true, nullptr}; return true;
    case 662: a = {kStore, 4, false, true, nullptr}; return true;
    case 790: a = {kLoad, 2, false, true, nullptr}; return true;
    case 918: a = {kStore, 2, false, true, nullptr}; return true;
    case 535: a = {kLoadF, 4, false, false, nullptr}; return true;
    case 567: a = {kLoadF, 4, true, false, nullptr}; return true;
    case 599: a = {kLoadF, 8, false, false, nullptr}; return true;
    case 631: a = {kLoadF, 8, true, false, nullptr}; return true;
    case 663: a = {kStoreF, 4, false, false, nullptr}; return true;
    case 695: a = {kStoreF, 4, true, false, nullptr}; return true;
    case 727: a = {kStoreF, 8, false, false, nullptr}; return true;
    case 759: a = {kStoreF, 8, true, false, nullptr}; return true;
    case 983: a = {kStoreFIW, 4, false, false, nullptr}; return true;
    case 54: a = {kCache, 0, false, false, "dcbst"}; return true;
    case 86: a = {kCache, 0, false, false, "dcbf"}; return true;
    case 982: a = {kCache, 0, false, false, "icbi"}; return true;
    case 1014: a = {kCache, 0, false, false, "dcbz"}; return true;
    default: return false;
    }
}

void onSegv(int sig, siginfo_t*, void* uctx)
{
    unsigned long* r = guestRegs(uctx);
    const u32 nip = static_cast<u32>(r[kNip]);
    const u32 insn = *reinterpret_cast<const u32*>(static_cast<uintptr_t>(nip));
    Access a;
    bool indexed;
    if (!decodeAccess(insn, a, indexed))
        giveUp(sig, "unexpected memory fault", nip, insn);
    const int rt = (insn >> 21) & 31, ra = (insn >> 16) & 31, rb = (insn >> 11) & 31;
    // In these address forms ra = 0 means the number zero, not the contents of r0.
    const u32 base = ra ? static_cast<u32>(r[ra]) : 0;
    // The displacement is signed: 0xFFFC counts as -4, so a base of 0x1004 gives 0x1000.
    const u32 ea = base + (indexed ? static_cast<u32>(r[rb]) : static_cast<u32>(static_cast<s32>(static_cast<s16>(insn & 0xFFFF))));

    if (a.kind == kCache) {
        if (!inProbe(ea) && !inRegs(ea, 1))
            giveUp(sig, "cache operation fault outside the probe page", nip, insn);
        // The operation is recorded with its exact address, not rounded to a cache block, and
        // changes no memory; even dcbz clears nothing here.
        logCache(a.cacheOp, ea);
        r[kNip] = nip + 4;
        return;
    }
    if (!inRegs(ea, a.width))
        giveUp(sig, "memory fault outside the register page", nip, insn);

    double* f = guestFprs(uctx);
    // Set for the duration of the access so that a model can ask fk_mmio_access_is_float from
    // inside its read or write function.
    gAccessFloat = a.kind == kLoadF || a.kind == kStoreF || a.kind == kStoreFIW;
    switch (a.kind) {
    case kLoad:
    case kLoadAlg: {
        u32 v = static_cast<u32>(mmioRead(ea, a.width));
        if (a.reverse)
            v = swapBytes(v, a.width);
        // Sign-extends the halfword, so 0x8000 becomes 0xFFFF8000, while a plain kLoad leaves the
        // upper bits zero.
        if (a.kind == kLoadAlg)
            v = static_cast<u32>(static_cast<s32>(static_cast<s16>(v)));
        r[rt] = v;
        break;
    }
    case kStore: {
        u32 v = static_cast<u32>(r[rt]);
        if (a.reverse)
            v = swapBytes(v, a.width);
        mmioWrite(ea, a.width, v);
        break;
    }
    case kLoadF: {
        u64 v = mmioRead(ea, a.width);
        // Floating-point registers hold doubles, so a single is widened on load and narrowed on
        // store. A register holding 1.0 is stored as 0x3F800000.
        if (a.width == 4) {
            u32 w = static_cast<u32>(v);
            float fl;
            std::memcpy(&fl, &w, 4);
            f[rt] = fl;
        } else {
            std::memcpy(&f[rt], &v, 8);
        }
        break;
    }
    case kStoreF: {
        if (a.width == 4) {
            float fl = static_cast<float>(f[rt]);
            u32 w;
            std::memcpy(&w, &fl, 4);
            mmioWrite(ea, 4, w);
        } else {
            u64 v;
            std::memcpy(&v, &f[rt], 8);
            mmioWrite(ea, 8, v);
        }
        break;
    }
    case kStoreFIW: {
        // This form stores the low 32 bits of the register's raw image, without a conversion to
        // single.
        u64 v;
        std::memcpy(&v, &f[rt], 8);
        mmioWrite(ea, 4, static_cast<u32>(v));
        break;
    }
    case kCache:
        break;
    }
    gAccessFloat = false;
    // The base changes after the data has moved, so a store with update whose rt is also ra writes
    // the old register value.
    if (a.update)
        r[ra] = ea;
    // Without this step the same instruction would fault again as soon as the handler returned.
    r[kNip] = nip + 4;
}

u32 readSpr(int spr)
{
    u32 v;
    // A read hook may decline by returning false. The stored value is used then, and v is not
    // looked at.
    if (gSprReadHook[spr] && gSprReadHook[spr](spr, &v))
        return v;
    return gSpr[spr];
}

void writeSpr(int spr, u32 v)
{
    // The value is stored before the hook runs, so the hook can see it with fk_spr_get or replace
    // it with fk_spr_set.
    gSpr[spr] = v;
    if (gSprWriteHook[spr])
        gSprWriteHook[spr](spr, v);
}

void onIll(int sig, siginfo_t*, void* uctx)
{
    unsigned long* r = guestRegs(uctx);
    const u32 nip = static_cast<u32>(r[kNip]);
    const u32 insn = *reinterpret_cast<const u32*>(static_cast<uintptr_t>(nip));
    const u32 op = insn >> 26, xo = (insn >> 1) & 0x3FF;
    const int rt = (insn >> 21) & 31;
    // The instruction holds the two five-bit halves of the SPR number in swapped order. For SPR
    // 272 the upper field is 16 and the lower 8, giving 16 | (8 << 5) = 272.
    const int spr = static_cast<int>(((insn >> 16) & 0x1F) | (((insn >> 11) & 0x1F) << 5));
    if (op == 19 && xo == 50) {  // rfi
        // Instructions are word-aligned, so the low two bits of SRR0 are dropped. NIP becomes the
        // target itself, which is why this branch returns before the + 4 at the end.
        const u32 target = gSpr[FK_SPR_SRR0] & ~3u;
        gMsr = gSpr[FK_SPR_SRR1];
        logSpr('X', FK_REG_RFI, target);
        r[kNip] = target;
        return;
    }
    if (op != 31)
        giveUp(sig, "unexpected illegal instruction", nip, insn);
    switch (xo) {
    case 83:  // mfmsr
        r[rt] = gMsr;
        logSpr('R', FK_REG_MSR, gMsr);
        break;
    case 146:  // mtmsr
        gMsr = static_cast<u32>(r[rt]);
        logSpr('W', FK_REG_MSR, gMsr);
        break;
    case 339: {  // mfspr
        const u32 v = readSpr(spr);
        r[rt] = v;
        logSpr('R', spr, v);
        break;
    }
    case 467: {  // mtspr
        const u32 v = static_cast<u32>(r[rt]);
        writeSpr(spr, v);
        logSpr('W', spr, v);
        break;
    }
    case 470: {  // dcbi
        const int ra = (insn >> 16) & 31, rb = (insn >> 11) & 31;
        const u32 ea = (ra ? static_cast<u32>(r[ra]) : 0) + static_cast<u32>(r[rb]);
        // Recorded in both logs: here it keeps its place among the MSR and SPR accesses, and in
        // the cache log it counts with the other block operations.
        logSpr('X', FK_REG_DCBI, ea);
        logCache("dcbi", ea);
        break;
    }
    default:
        giveUp(sig, "unexpected privileged instruction", nip, insn);
    }
    r[kNip] = nip + 4;
}

void resetSprFile()
{
    // Hooks go as well as values, so a test has to install its hooks after the reset. The starting
    // values below must follow this loop, which would zero them.
    for (int i = 0; i < 1024; i++) {
        gSpr[i] = 0;
        gSprReadHook[i] = nullptr;
        gSprWriteHook[i] = nullptr;
    }
    // A running program: instruction and data translation on, FP available.
    gMsr = 0x00003032u;
    gSpr[FK_SPR_HID0] = 0x0011C464u;
    gSpr[FK_SPR_HID2] = 0xE0000000u;
    gSpr[FK_SPR_PVR] = 0x00087200u;
}

} // namespace

extern "C" {

void fk_trap_install(void)
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    // SA_SIGINFO selects the three-argument handler form, whose last argument is the saved context
    // that both handlers edit.
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sa.sa_sigaction = onSegv;
    sigaction(SIGSEGV, &sa, &gOldSegv);
    sa.sa_sigaction = onIll;
    sigaction(SIGILL, &sa, &gOldIll);
}

void fk_trap_reset(void)
{
    // Setting the count to zero is enough to drop the models, since findModel looks only at slots
    // below it.
    gModelCount = 0;
    std::memset(gPlain, 0, sizeof gPlain);
    gMmioCount = 0;
    gMmioOverflow = false;
    gMmioLogging = true;
    resetSprFile();
    gSprCount = 0;
    gSprOverflow = false;
    gCacheCount = 0;
    gCacheOverflow = false;
}

static void registerModel(u32 base, u32 size, const FkMmioModel* model, bool quiet)
{
    if (gModelCount >= kMaxModels)
        fk_fail("too many MMIO models");
    // The slot is filled before the count goes up, so a lookup from a fault handler does not meet
    // a half-written entry.
    gModels[gModelCount] = ModelSlot{base, size, *model, quiet};
    gModelCount = gModelCount + 1;
}
void fk_mmio_register(u32 base, u32 size, const FkMmioModel* model) { registerModel(base, size, model, false); }
void fk_mmio_register_unlogged(u32 base, u32 size, const FkMmioModel* model)
{
    registerModel(base, size, model, true);
}
BOOL fk_mmio_access_is_float(void) { return gAccessFloat; }

u64 fk_mmio_plain_read(u32 addr, int width)
{
    // Works on the byte array directly, past models and log, so a model can use it as its own
    // storage. The first byte ends up most significant: 0x12, 0x34 read with width 2 give 0x1234.
    if (!inRegs(addr, width))
        fk_fail("register read outside the page: 0x%08x", addr);
    u64 v = 0;
    for (int i = 0; i < width; i++)
        v = (v << 8) | gPlain[addr - FK_REGS_BASE + static_cast<u32>(i)];
    return v;
}

void fk_mmio_plain_write(u32 addr, int width, u64 value)
{
    if (!inRegs(addr, width))
        fk_fail("register write outside the page: 0x%08x", addr);
    // Stores from the last byte back, taking the low byte each time: 0x1234 with width 2 puts 0x34
    // in the second byte, then 0x12 in the first.
    for (int i = width - 1; i >= 0; i--) {
        gPlain[addr - FK_REGS_BASE + static_cast<u32>(i)] = static_cast<u8>(value);
        value >>= 8;
    }
}

int fk_mmio_count(void)
{
    if (gMmioOverflow)
        fk_fail("MMIO log overflow (more than %d accesses)", kMaxMmioLog);
    return gMmioCount;
}
const FkMmioAccess* fk_mmio_log(int i) { return i >= 0 && i < gMmioCount ? &gMmioLog[i] : nullptr; }
void fk_mmio_clear(void)
{
    gMmioCount = 0;
    // The flag is cleared together with the count, otherwise fk_mmio_count would keep failing on
    // an emptied log.
    gMmioOverflow = false;
}
void fk_mmio_logging(BOOL on) { gMmioLogging = on != 0; }

// Reads the stored value without running a hook or adding to the log. A number outside 0 to 1023
// gives 0, and fk_spr_set ignores one.
u32 fk_spr_get(int spr) { return spr >= 0 && spr < 1024 ? gSpr[spr] : 0; }
void fk_spr_set(int spr, u32 value)
{
    if (spr >= 0 && spr < 1024)
        gSpr[spr] = value;
}
u32 fk_msr_get(void) { return gMsr; }
void fk_msr_set(u32 value) { gMsr = value; }
int fk_spr_count(void)
{
    if (gSprOverflow)
        fk_fail("SPR log overflow (more than %d accesses)", kMaxSprLog);
    return gSprCount;
}
const FkSprAccess* fk_spr_log(int i) { return i >= 0 && i < gSprCount ? &gSprLog[i] : nullptr; }
void fk_spr_clear(void)
{
    gSprCount = 0;
    gSprOverflow = false;
}
void fk_spr_hook(int spr, FkSprReadHook read, FkSprWriteHook write)
{
    if (spr < 0 || spr >= 1024)
        fk_fail("no SPR %d", spr);
    // Both hooks are replaced together, so passing null for one removes whatever was installed
    // there.
    gSprReadHook[spr] = read;
    gSprWriteHook[spr] = write;
}

u32 fk_probe_page(void) { return FK_PROBE_BASE; }
int fk_cacheop_count(void)
{
    if (gCacheOverflow)
        fk_fail("cache-operation log overflow");
    return gCacheCount;
}
const FkCacheOp* fk_cacheop_log(int i) { return i >= 0 && i < gCacheCount ? &gCacheLog[i] : nullptr; }
int fk_cacheop_count_of(const char* op)
{
    int n = 0;
    // A null op counts every logged operation; otherwise names are compared as text, so the
    // caller's string need not be the same pointer.
    for (int i = 0; i < gCacheCount; i++)
        if (!op || std::strcmp(gCacheLog[i].op, op) == 0)
            n++;
    return n;
}
void fk_cacheop_clear(void)
{
    gCacheCount = 0;
    gCacheOverflow = false;
}

} // extern "C"
