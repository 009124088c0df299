/* The application timer on the processor's decrementer.
 *
 * One timer: a count in decrementer ticks (time-base rate), reloaded from
 * startval on every expiry in periodic mode, stopped after the first
 * expiry in one-shot mode. The module owns the decrementer exception: its
 * handler finishes saving the interrupted registers, runs the callback on
 * a temporary context of its own and resumes the interrupted context.
 *
 * The decrementer raises its exception when bit 31 becomes set, so a count
 * must be below 0x80000000; a count read back with bit 31 set has already
 * run out. */
#define MV_MODULE_FILE "OSTimer"
#include <marvesk/os/OS.h>
#include <marvesk/os/OSTimer.h>
#include <marvesk/os/PPCArch.h>

#define TIMER_MAX_COUNT 0x80000000u

static struct {
    OSTimerCallback callback;
    u32             currval;  /* loaded by the next start; a stop keeps the remainder here */
    u32             startval; /* reloaded on each periodic expiry */
    u32             mode;     /* OS_TIMER_PERIODIC, OS_TIMER_ONESHOT; anything else neither reloads nor stops */
    BOOL            stopped;
    BOOL            initialized;
} Timer;

/* Reached only from the handler below, by name. */
static void DecrementerExceptionCallback(__OSException exception, OSContext* context)
    __attribute__((used, noinline, noreturn));

/* Entered from the kit's first-level exception code with r3 = exception,
 * r4 = interrupted context; r3-r5 are already in the context. The rest of
 * the general registers and GQR1-7 go there too, so whatever the callback
 * does, OSLoadContext brings back exactly the interrupted state. Then an
 * 8-byte frame (back chain only) and on into the C part, which never
 * returns. Written here because GCC cannot emit a frameless register-
 * saving entry. Local: the kit reaches it through the exception table. */
__asm__(
    "    .text\n"
    "    .balign 4\n"
    "    .type DecrementerExceptionHandler, @function\n"
    "DecrementerExceptionHandler:\n"
    "    stw   %r0, 0(%r4)\n"
    "    stw   %r1, 4(%r4)\n"
    "    stw   %r2, 8(%r4)\n"
    "    stmw  %r6, 24(%r4)\n"
    "    mfspr %r0, 913\n"
    "    stw   %r0, 0x1A8(%r4)\n"
    "    mfspr %r0, 914\n"
    "    stw   %r0, 0x1AC(%r4)\n"
    "    mfspr %r0, 915\n"
    "    stw   %r0, 0x1B0(%r4)\n"
    "    mfspr %r0, 916\n"
    "    stw   %r0, 0x1B4(%r4)\n"
    "    mfspr %r0, 917\n"
    "    stw   %r0, 0x1B8(%r4)\n"
    "    mfspr %r0, 918\n"
    "    stw   %r0, 0x1BC(%r4)\n"
    "    mfspr %r0, 919\n"
    "    stw   %r0, 0x1C0(%r4)\n"
    "    stwu  %r1, -8(%r1)\n"
    "    b     DecrementerExceptionCallback\n"
    "    .size DecrementerExceptionHandler, . - DecrementerExceptionHandler\n");

/* The offsets above are the context's; keep them honest. */
MV_STATIC_ASSERT(OS_CONTEXT_GPR(6) == 24);
MV_STATIC_ASSERT(OS_CONTEXT_GQR(1) == 0x1A8 && OS_CONTEXT_GQR(7) == 0x1C0);

void DecrementerExceptionHandler(__OSException exception, OSContext* context);

static void DecrementerExceptionCallback(__OSException exception, OSContext* context)
{
    /* Floating-point use inside the callback saves here, not into the
     * interrupted context. */
    OSContext exceptionContext;

    (void)exception;
    OSClearContext(&exceptionContext);
    OSSetCurrentContext(&exceptionContext);

    if (!Timer.stopped) {
        if (Timer.mode == OS_TIMER_PERIODIC)
            PPCMtdec(Timer.startval);
        else if (Timer.mode == OS_TIMER_ONESHOT)
            Timer.stopped = TRUE;
        if (Timer.callback)
            Timer.callback();
    }

    OSClearContext(&exceptionContext);
    OSSetCurrentContext(context);
    OSLoadContext(context);
}

void OSInitTimer(u32 time, u32 mode)
{
    ASSERTMSG(time < TIMER_MAX_COUNT, "OSInitTimer(): time param must be less than 0x80000000.");
    Timer.stopped = TRUE;
    Timer.currval = time;
    Timer.startval = time;
    Timer.mode = mode;
    if (!Timer.initialized) {
        __OSSetExceptionHandler(__OS_EXCEPTION_DECREMENTER, DecrementerExceptionHandler);
        Timer.initialized = TRUE;
        Timer.callback = NULL;
        OSReport("Timer initialized\n");
    }
}

OSTimerCallback OSSetTimerCallback(OSTimerCallback callback)
{
    OSTimerCallback previous;

    ASSERTMSG(Timer.initialized, "OSSetTimerCallback(): timer is not initialized.");
    Timer.stopped = TRUE;
    previous = Timer.callback;
    Timer.callback = callback;
    return previous;
}

void OSStartTimer(void)
{
    BOOL enabled;

    ASSERTMSG(Timer.initialized, "OSStartTimer(): timer is not initialized.");
    enabled = OSDisableInterrupts();
    PPCMtdec(Timer.currval);
    Timer.stopped = FALSE;
    OSRestoreInterrupts(enabled);
}

void OSStopTimer(void)
{
    BOOL enabled;

    ASSERTMSG(Timer.initialized, "OSStopTimer(): timer is not initialized.");
    enabled = OSDisableInterrupts();
    if (!Timer.stopped) {
        Timer.stopped = TRUE;
        Timer.currval = PPCMfdec();
        if (Timer.currval & TIMER_MAX_COUNT)
            Timer.currval = 0;
    }
    OSRestoreInterrupts(enabled);
}
