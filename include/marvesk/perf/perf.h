/* The performance collector's records as the overlay reads them, and the
 * collector's globals (the collector itself is the kit's). All times are
 * core-clock cycles from the start of the frame; counters come in
 * (value at start, value at end) pairs. */
#ifndef MARVESK_PERF_PERF_H
#define MARVESK_PERF_PERF_H

#include <marvesk/gx/GXEnum.h>

MV_EXTERN_C_BEGIN

/* Event types. */
#define PERF_CPU_EVENT    0
#define PERF_CPU_GP_EVENT 1
#define PERF_GP_EVENT     2

/* Sample id of a bandwidth-only sample. */
#define PERF_BANDWIDTH_SAMPLE 0xFF

/* One sample (176 bytes). */
typedef struct PERFSample {
    u8 id;                 /* event index, or 0xFF */
    u8 pad0[3];
    u32 cpuStart;
    u32 cpuEnd;
    u32 gpStart;
    u32 gpEnd;
    u32 gpStartSelect;     /* non-zero: use the alternate starts */
    u32 cpuAlt;
    u32 gpStartAlt;
    u32 cacheMiss[2];
    u32 cache2Miss[2];
    u32 instructions[2];
    u32 pad1[2];
    u32 bus[10][2];        /* CP, TC, CPU read, CPU write, DSP, IO, VI, PE, RF, FI */
    u32 xfIn0[2];
    u32 xfIn1[2];
    u32 rasIdle[2];
    u32 gpCycles[2];
} PERFSample;

/* One frame (16 bytes). */
typedef struct PERFFrame {
    PERFSample* samples;
    u32 nSamples;
    u32 length;            /* frame length */
    u32 time2;             /* a second time of the frame */
} PERFFrame;

/* One event (16 bytes). */
typedef struct PERFEvent {
    const char* name;
    u32 type;              /* PERF_*_EVENT */
    u32 reserved;
    GXColor color;
} PERFEvent;

MV_STATIC_ASSERT(sizeof(PERFSample) == 176);
MV_STATIC_ASSERT(offsetof(PERFSample, cpuStart) == 4 && offsetof(PERFSample, gpStartAlt) == 28);
MV_STATIC_ASSERT(offsetof(PERFSample, cacheMiss) == 32 && offsetof(PERFSample, instructions) == 48);
MV_STATIC_ASSERT(offsetof(PERFSample, bus) == 64 && offsetof(PERFSample, xfIn0) == 144);
MV_STATIC_ASSERT(offsetof(PERFSample, rasIdle) == 160 && offsetof(PERFSample, gpCycles) == 168);
MV_STATIC_ASSERT(sizeof(PERFFrame) == 16 && offsetof(PERFFrame, length) == 8);
MV_STATIC_ASSERT(sizeof(PERFEvent) == 16 && offsetof(PERFEvent, type) == 4 &&
                 offsetof(PERFEvent, color) == 12);

extern PERFFrame* PERFFrames;
extern u32 PERFCurrFrame;
extern PERFEvent* PERFEvents;
extern u32 PERFNumEvents;

/* ---- The overlay: the current frame drawn over the game's picture ------ */

/* Called after the overlay has drawn, to give the game back its own
 * graphics set-up. */
typedef void (*PERFDrawCallback)(void);

/* Once, after the collector knows its events. Without a callback the
 * overlay draws nothing. */
void __PERFDrawInit(PERFDrawCallback callback);
/* Per frame: save the game's projection and set up flat colours; draw;
 * restore the projection and call the callback. */
void PERFPreDraw(void);
void PERFDumpScreen(void);
void PERFPostDraw(void);

void PERFSetDrawBWBarKey(BOOL flag);
void PERFSetDrawBWBar(BOOL flag);
void PERFSetDrawCPUBar(BOOL flag);
void PERFSetDrawXFBars(BOOL flag);
void PERFSetDrawRASBar(BOOL flag);
void PERFToggleDrawBWBarKey(void);
void PERFToggleDrawBWBar(void);
void PERFToggleDrawCPUBar(void);
void PERFToggleDrawXFBars(void);
void PERFToggleDrawRASBar(void);
/* n frame times across the overlay; 0 scales to each frame's length. */
void PERFSetDrawFrames(u32 n);

MV_EXTERN_C_END

#endif
