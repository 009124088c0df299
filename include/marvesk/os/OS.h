/* The console kit's operating-system services, as the target modules see
 * them: failure reports and assertions, interrupts, time and clocks, the
 * arena and heap, console identity, address conversion. Umbrella header:
 * it also brings in contexts, interrupts, exceptions, threads, alarms and
 * caches; messages, stopwatches, timers, reset, reboot and memory have
 * headers of their own. */
#ifndef MARVESK_OS_OS_H
#define MARVESK_OS_OS_H

#include <marvesk/types.h>

MV_EXTERN_C_BEGIN

/* ---- Failure reports and debug text --------------------------------- */

/* Does not return. The kit prints file, line and the formatted message. */
MV_NORETURN void OSPanic(const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void OSReport(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/* The file name that assertions report. A module whose failure messages
 * name its source module defines MV_MODULE_FILE (e.g. "OSAddress") before
 * including this header. */
#ifndef MV_MODULE_FILE
#define MV_MODULE_FILE __FILE__
#endif

#define OSHalt(msg) OSPanic(MV_MODULE_FILE, __LINE__, "%s", msg)

/* Assertions exist only in checking builds (MV_CHECKING=1); the optimised
 * build evaluates nothing. */
#if MV_CHECKING
#define ASSERTLINE(line, cond) \
    ((cond) ? (void)0 : OSPanic(MV_MODULE_FILE, line, "Failed assertion %s", #cond))
#define ASSERTMSGLINE(line, cond, ...) \
    ((cond) ? (void)0 : OSPanic(MV_MODULE_FILE, line, __VA_ARGS__))
#else
#define ASSERTLINE(line, cond) ((void)0)
#define ASSERTMSGLINE(line, cond, ...) ((void)0)
#endif
#define ASSERT(cond) ASSERTLINE(__LINE__, cond)
#define ASSERTMSG(cond, ...) ASSERTMSGLINE(__LINE__, cond, __VA_ARGS__)

/* ---- Interrupts ----------------------------------------------------- */

/* Each returns the previous enable state (TRUE when interrupts were on). */
BOOL OSDisableInterrupts(void);
BOOL OSEnableInterrupts(void);
BOOL OSRestoreInterrupts(BOOL level);

/* ---- Time and clocks ------------------------------------------------ */

typedef s64 OSTime;  /* time base ticks, signed 64-bit */
typedef u32 OSTick;  /* low word of the time base */

OSTime OSGetTime(void);
OSTick OSGetTick(void);

/* Low-memory words left by the boot firmware: clocks in Hz. */
#define OS_BUS_CLOCK   (*(volatile u32*)0x800000F8)
#define OS_CORE_CLOCK  (*(volatile u32*)0x800000FC)
/* The time base counts at a quarter of the bus clock. */
#define OS_TIMER_CLOCK (OS_BUS_CLOCK / 4)

#define OSTicksToSeconds(ticks)      ((ticks) / OS_TIMER_CLOCK)
#define OSTicksToMilliseconds(ticks) ((ticks) / (OS_TIMER_CLOCK / 1000))
#define OSTicksToMicroseconds(ticks) (((ticks) * 8) / (OS_TIMER_CLOCK / 125000))
#define OSSecondsToTicks(sec)        ((sec) * OS_TIMER_CLOCK)
#define OSMillisecondsToTicks(msec)  ((msec) * (OS_TIMER_CLOCK / 1000))
#define OSMicrosecondsToTicks(usec)  (((usec) * (OS_TIMER_CLOCK / 125000)) / 8)

/* ---- Arena and heap ------------------------------------------------- */

void* OSGetArenaHi(void);
void* OSGetArenaLo(void);
void  OSSetArenaHi(void* addr);
void  OSSetArenaLo(void* addr);

typedef int OSHeapHandle;
extern volatile OSHeapHandle __OSCurrHeap;
void* OSAllocFromHeap(OSHeapHandle heap, u32 size);
void  OSFreeToHeap(OSHeapHandle heap, void* ptr);
#define OSAlloc(size) OSAllocFromHeap(__OSCurrHeap, (size))
#define OSFree(ptr)   OSFreeToHeap(__OSCurrHeap, (ptr))

#define OSRoundUp32B(x)   (((u32)(x) + 31u) & ~31u)
#define OSRoundDown32B(x) (((u32)(x)) & ~31u)

/* ---- System ------------------------------------------------------------ */

void OSInit(void);

/* Console type word; the development bit marks a development console. */
#define OS_CONSOLE_MASK         0xF0000000u
#define OS_CONSOLE_RETAIL       0x00000000u
#define OS_CONSOLE_DEVELOPMENT  0x10000000u
#define OS_CONSOLE_EMULATOR     0x20000000u
u32 OSGetConsoleType(void);

/* Records a library's version string in the kit's list. */
void OSRegisterVersion(const char* id);

u32 OSGetStackPointer(void);

/* ---- Address conversion (OSAddress) ---------------------------------- */

void* OSPhysicalToCached(u32 paddr);
void* OSPhysicalToUncached(u32 paddr);
u32   OSCachedToPhysical(const void* caddr);
u32   OSUncachedToPhysical(const void* ucaddr);
void* OSCachedToUncached(const void* caddr);
void* OSUncachedToCached(const void* ucaddr);

MV_EXTERN_C_END

#include <marvesk/os/OSContext.h>
#include <marvesk/os/OSInterrupt.h>
#include <marvesk/os/OSException.h>
#include <marvesk/os/OSThread.h>
#include <marvesk/os/OSAlarm.h>
#include <marvesk/os/OSCache.h>

#endif
