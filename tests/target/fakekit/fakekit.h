/* The fake console kit: what the target modules link against when they run
 * as a Linux/ppc32 process under qemu-ppc.
 *
 *  - World: one 24 MiB memory mapped at HW_CACHED_BASE (cached window) and
 *    at HW_UNCACHED_BASE (uncached window), so the two alias; the hardware
 *    register page at HW_REGS_BASE (64 KiB) mapped inaccessible. fk_reset() gives every
 *    test a clean world (zeroed memory, empty logs, default scripts).
 *  - Trap and emulate: loads and stores to the register page are decoded in
 *    a SIGSEGV handler, handed to the device model registered for the
 *    address and logged; privileged instructions (mfmsr, mtmsr, mfspr,
 *    mtspr, rfi, dcbi) are emulated in a SIGILL handler against a fake
 *    special-register file and logged. Cache-block operations on the probe
 *    page are counted.
 *  - Kit services: OSPanic/OSReport capture, interrupts, virtual time and
 *    alarms, an event pump, coroutine threads and thread queues, contexts,
 *    heap, arena and recorders for the kit's init calls.
 *
 * This header is C so device models and recorders may be written in C or
 * C++; tests use fk_gtest.h on top of it. */
#ifndef FAKEKIT_H
#define FAKEKIT_H

#include <marvesk/os/OS.h>
#include <marvesk/private/hw.h>
#include <setjmp.h>
#include <stdint.h>
#include <stdarg.h>

MV_EXTERN_C_BEGIN

/* ---- World ------------------------------------------------------------ */

#define FK_MEM_SIZE      0x01800000u  /* 24 MiB */
#define FK_CACHED_BASE   ((u32)HW_CACHED_BASE)
#define FK_UNCACHED_BASE ((u32)HW_UNCACHED_BASE)
#define FK_REGS_BASE     ((u32)HW_REGS_BASE)
#define FK_REGS_SIZE     ((u32)HW_REGS_SIZE)
#define FK_DEFAULT_BUS_CLOCK  160000000u
#define FK_DEFAULT_CORE_CLOCK 486000000u

/* Maps the windows (once per process; done by a static constructor) and
 * installs the trap handlers. Safe to call again. */
void fk_world_init(void);
/* Clean world: memory zeroed, logs emptied, models and scripts back to
 * their defaults, reset hooks run. The GoogleTest glue calls it before
 * every test. */
void fk_reset(void);
/* Plug-in point: fn runs at the end of every fk_reset(), so a model or
 * recorder kept in its own file can clear its state. Register from a static
 * constructor (FK_ON_RESET). Up to 64 hooks. */
void fk_on_reset(void (*fn)(void));
#define FK_ON_RESET(fn) \
    static void fn(void); \
    __attribute__((constructor)) static void fn##_fk_register(void) { fk_on_reset(fn); } \
    static void fn(void)

/* Low-memory and window access for tests (addresses in either window). */
void fk_lm_w8(u32 addr, u8 v);
void fk_lm_w16(u32 addr, u16 v);
void fk_lm_w32(u32 addr, u32 v);
u8   fk_lm_r8(u32 addr);
u16  fk_lm_r16(u32 addr);
u32  fk_lm_r32(u32 addr);

/* ---- Escapes: code that does not return ------------------------------ */

/* Kinds of escape from code that never returns. Plug-ins may use values
 * from FK_ESC_USER on. */
enum {
    FK_ESC_NONE = 0,
    FK_ESC_PANIC,         /* OSPanic (and fake-kit failures) */
    FK_ESC_LOAD_CONTEXT,  /* OSLoadContext: value is the context address */
    FK_ESC_RESET,         /* a device model saw "the machine resets" */
    FK_ESC_HALT,          /* a halt/endless loop reached */
    FK_ESC_BOOT,          /* a boot-loader hand-over */
    FK_ESC_USER = 100
};
/* A catch point for escapes, kept on the catcher's stack (fk_gtest.h
 * wraps it: fk::catchEscape). */
typedef struct FkCatch {
    sigjmp_buf      jmp;
    struct FkCatch* prev;
    int             kind;   /* FK_ESC_* that ended the code, NONE if it returned */
    u32             value;
    BOOL            irq;    /* interrupt state to restore on escape */
} FkCatch;
FkCatch* fk_catch_push(FkCatch* c);
void     fk_catch_pop(FkCatch* c);

/* Leaves the running code for the innermost fk catch (fk_gtest.h). Without
 * one, prints the reason and ends the process with status 1. */
MV_NORETURN void fk_escape(int kind, u32 value);
/* Fails the running test from inside the fake kit (a module broke a rule
 * of the kit): an OSPanic with file "fakekit". */
MV_NORETURN void fk_fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/* The last OSPanic (or fk_fail): formatted message, file and line. */
const char* fk_panic_message(void);
const char* fk_panic_file(void);
int         fk_panic_line(void);

/* OSReport output since the last reset (or fk_report_clear). */
const char* fk_report_text(void);
void        fk_report_clear(void);
/* When set, OSReport text also goes to stdout (debugging aid). */
void        fk_report_echo(BOOL on);

/* ---- Trace: one shared, ordered transcript of recorded kit calls ------ */

/* Appends one line (no newline) to the transcript. Recorders of kit calls
 * use it, so a test sees the order across all of them. */
void        fk_trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int         fk_trace_count(void);
const char* fk_trace_line(int i);
/* The whole transcript joined with " | ". */
const char* fk_trace_text(void);
void        fk_trace_clear(void);
/* Index of the first line equal to text, or -1. */
int         fk_trace_find(const char* text);

/* ---- Hardware register page (MMIO trap) ------------------------------- */

/* A device model for a range of the register page. width is 1, 2, 4 or 8
 * bytes; value is right-aligned. A model may be a plain register file
 * (fk_mmio_plain) or anything that answers reads from its own state. */
typedef struct FkMmioModel {
    u64  (*read)(void* self, u32 addr, int width);
    void (*write)(void* self, u32 addr, int width, u64 value);
    void* self;
} FkMmioModel;

/* Plugs a model into [base, base + size). Later registrations take
 * precedence over earlier ones where they overlap. Cleared by fk_reset. */
void fk_mmio_register(u32 base, u32 size, const FkMmioModel* model);
/* The same for a model that keeps its own record of what it is given (a
 * FIFO fed millions of stores): its accesses stay out of the access log. */
void fk_mmio_register_unlogged(u32 base, u32 size, const FkMmioModel* model);
/* Inside a model's read or write: TRUE when the access is a float load or
 * store (lfs/lfd/stfs/stfd/stfiwx and their forms). */
BOOL fk_mmio_access_is_float(void);
/* The plain register file behind unmodelled addresses: reads return the
 * last value written (big-endian bytes, so a 16-bit write at A and a 32-bit
 * read at A agree with the console). Models may use these as their
 * backing store, and tests to preset registers. */
u64  fk_mmio_plain_read(u32 addr, int width);
void fk_mmio_plain_write(u32 addr, int width, u64 value);

typedef struct FkMmioAccess {
    char rw;     /* 'R' or 'W' */
    u8   width;  /* bytes */
    u32  addr;
    u64  value;
} FkMmioAccess;
int                 fk_mmio_count(void);
const FkMmioAccess* fk_mmio_log(int i);
void                fk_mmio_clear(void);
/* When false, accesses still go to the models but are not logged. */
void                fk_mmio_logging(BOOL on);

/* ---- Special-purpose registers (SIGILL emulation) -------------------- */

#define FK_SPR_XER   1
#define FK_SPR_DEC   22
#define FK_SPR_SRR0  26
#define FK_SPR_SRR1  27
#define FK_SPR_PVR   287
#define FK_SPR_IBAT0U 528
#define FK_SPR_DBAT0U 536
#define FK_SPR_GQR0  912
#define FK_SPR_HID2  920
#define FK_SPR_WPAR  921
#define FK_SPR_DMAU  922
#define FK_SPR_DMAL  923
#define FK_SPR_MMCR0 952
#define FK_SPR_PMC1  953
#define FK_SPR_PMC2  954
#define FK_SPR_SIA   955
#define FK_SPR_MMCR1 956
#define FK_SPR_PMC3  957
#define FK_SPR_PMC4  958
#define FK_SPR_HID0  1008
#define FK_SPR_HID1  1009
#define FK_SPR_L2CR  1017
/* Pseudo register numbers for the log. */
#define FK_REG_MSR   2000
#define FK_REG_RFI   2001
#define FK_REG_DCBI  2002

u32  fk_spr_get(int spr);
void fk_spr_set(int spr, u32 value);
u32  fk_msr_get(void);
void fk_msr_set(u32 value);

typedef struct FkSprAccess {
    char rw;     /* 'R' (mfspr/mfmsr) or 'W' (mtspr/mtmsr); 'X' for rfi/dcbi */
    int  spr;    /* SPR number or FK_REG_* */
    u32  value;  /* value read or written; rfi: the new NIP; dcbi: the address */
} FkSprAccess;
int                fk_spr_count(void);
const FkSprAccess* fk_spr_log(int i);
void               fk_spr_clear(void);

/* Plug-in point: a hook that sees every mtspr to spr after the register
 * file is written (e.g. a decrementer model), or answers mfspr (returning
 * TRUE and setting *value). Cleared by fk_reset. */
typedef void (*FkSprWriteHook)(int spr, u32 value);
typedef BOOL (*FkSprReadHook)(int spr, u32* value);
void fk_spr_hook(int spr, FkSprReadHook read, FkSprWriteHook write);

/* ---- Cache operations on the probe page ------------------------------ */

/* A 64 KiB inaccessible page at a fixed address: dcbst, dcbf, dcbz, icbi
 * (and dcbi) there are counted and skipped, so a test sees exactly which
 * blocks a routine touches. Loads and stores there still fault. */
#define FK_PROBE_BASE 0x70000000u
#define FK_PROBE_SIZE 0x00010000u
u32 fk_probe_page(void);

typedef struct FkCacheOp {
    const char* op;  /* "dcbst", "dcbf", "dcbz", "icbi", "dcbi" */
    u32         addr;
} FkCacheOp;
int              fk_cacheop_count(void);
const FkCacheOp* fk_cacheop_log(int i);
/* Number of logged operations named op (NULL: all). */
int              fk_cacheop_count_of(const char* op);
void             fk_cacheop_clear(void);

/* ---- Interrupts ------------------------------------------------------- */

BOOL fk_irq_enabled(void);
/* Fails the test (fk_fail) unless interrupts are disabled: fake kit calls
 * that must be made with interrupts off use it. */
void fk_require_irq_disabled(const char* what);
/* Number of OSDisableInterrupts calls since the reset. */
int  fk_irq_disable_count(void);

/* The interrupt mask word (bit set: masked) kept by __OSMaskInterrupts and
 * __OSUnmaskInterrupts; all masked after a reset. */
OSInterruptMask fk_interrupt_mask(void);
void            fk_set_interrupt_mask(OSInterruptMask mask);
/* Calls the handler installed for the interrupt, at interrupt level, when
 * interrupts are enabled and the interrupt is unmasked; context NULL
 * passes the current (or a scratch) context. TRUE when it ran. */
BOOL fk_fire_interrupt(__OSInterrupt interrupt, OSContext* context);

/* ---- Virtual time and alarms ----------------------------------------- */

OSTime fk_time(void);
void   fk_time_set(OSTime t);
/* Every OSGetTime/OSGetTick/__OSGetSystemTime read advances the clock by
 * this many ticks afterwards (0: frozen), so busy-waits end. */
void   fk_time_autoadvance(OSTime ticks);
/* Moves the clock forward, firing due alarms in deadline order (equal
 * deadlines in the order they were set) at their deadlines. */
void   fk_advance(OSTime ticks);
int    fk_alarm_pending(void);
/* Moves the clock to the earliest pending alarm's deadline and fires it
 * (nothing else); FALSE when no alarm is pending. */
BOOL   fk_fire_next_alarm(void);

/* ---- Event pump ------------------------------------------------------- */

/* Queues a completion (an interrupt-level callback). Events run in
 * order, with interrupts disabled, from fk_run_events(), or from
 * OSSleepThread when nothing else can run. */
void fk_post_event(void (*fn)(void* arg), void* arg);
/* Runs queued events (also those queued meanwhile) while interrupts are
 * enabled; returns how many ran. */
int  fk_run_events(void);
int  fk_events_pending(void);

/* ---- Threads (coroutines) -------------------------------------------- */

/* Creates a ready thread running fn(arg) on its own stack. It runs when
 * the running thread sleeps or the test calls fk_run_threads(). The test
 * body itself is the main thread. */
OSThread* fk_thread_spawn(void (*fn)(void* arg), void* arg);
/* Lets every other ready thread run until all of them sleep or end. */
void      fk_run_threads(void);
BOOL      fk_thread_done(OSThread* thread);

/* ---- Heap, arena, console --------------------------------------------- */

/* The n-th next allocation (0-based) fails; -1 for none. */
void fk_heap_fail_at(int n);
int  fk_heap_live_blocks(void);
void fk_set_console_type(u32 type);

MV_EXTERN_C_END

#endif
