/* Threads and thread queues of the console kit. Only what the target
 * modules touch is fixed here: the queue record, the thread's 16-bit
 * state and its active-list link, and the active-list head word in low
 * memory. */
#ifndef MARVESK_OS_OSTHREAD_H
#define MARVESK_OS_OSTHREAD_H

#include <marvesk/types.h>
#include <marvesk/os/OSContext.h>

MV_EXTERN_C_BEGIN

typedef struct OSThread OSThread;

typedef struct OSThreadQueue {
    OSThread* head;
    OSThread* tail;
} OSThreadQueue;
MV_STATIC_ASSERT(sizeof(OSThreadQueue) == 8);

typedef struct OSThreadLink {
    OSThread* next;
    OSThread* prev;
} OSThreadLink;

/* Thread states. */
#define OS_THREAD_STATE_EXITED   0
#define OS_THREAD_STATE_READY    1
#define OS_THREAD_STATE_RUNNING  2
#define OS_THREAD_STATE_WAITING  4
#define OS_THREAD_STATE_MORIBUND 8

#define OS_PRIORITY_MIN  0
#define OS_PRIORITY_MAX  31
#define OS_PRIORITY_IDLE OS_PRIORITY_MAX

typedef s32 OSPriority;

struct OSThread {
    OSContext      context;    /* saved registers: first, as the switch code expects */
    u16            state;
    u16            attr;
    s32            suspend;
    OSPriority     priority;
    OSPriority     base;
    void*          val;
    OSThreadQueue* queue;      /* queue the thread sleeps on */
    OSThreadLink   link;       /* link in that queue */
    OSThreadQueue  queueJoin;
    void*          mutex;
    OSThreadLink   linkActive; /* link in the active-thread list */
    u8*            stackBase;
    u32*           stackEnd;
};
MV_STATIC_ASSERT(sizeof(OSThread) == 0x308);

/* Low-memory head of the active-thread list (an OSThreadQueue). */
#define OS_ACTIVE_THREAD_QUEUE_ADDR 0x800000DC
#define __OSActiveThreadQueue (*(OSThreadQueue*)OS_ACTIVE_THREAD_QUEUE_ADDR)
/* Low-memory word holding the current thread. */
#define OS_CURRENT_THREAD_ADDR 0x800000E4

void      OSInitThreadQueue(OSThreadQueue* queue);
/* Must be called with interrupts disabled; returns after a wake-up. */
void      OSSleepThread(OSThreadQueue* queue);
/* Makes every thread sleeping on the queue ready. */
void      OSWakeupThread(OSThreadQueue* queue);
void      OSCancelThread(OSThread* thread);
OSThread* OSGetCurrentThread(void);
s32       OSDisableScheduler(void);
s32       OSEnableScheduler(void);
void      __OSReschedule(void);

MV_EXTERN_C_END

#endif
