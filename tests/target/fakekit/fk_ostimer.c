/* Decrementer model for the timer module (fk_ostimer.h). */
#include "fk_ostimer.h"

#include <string.h>

/* Models the decrementer as a loaded value and the virtual time of the load, so the count is
   computed when read rather than ticked. Writing the register arms it, and fk_dec_run moves time
   to each expiry and calls the exception handler. That handler must end by loading the interrupted
   context, which arrives here as an escape. Accesses made with interrupts on are counted for the
   test to check. */
static BOOL gInstalled;
static u32 gLoadValue;
static OSTime gLoadTime;
static BOOL gArmed;
static int gDeliveries;
static int gUnprotected;
static OSTime gLastDelivery;
static OSContext gScratch;

FK_ON_RESET(fk_ostimer_reset)
{
    gInstalled = FALSE;
    gLoadValue = 0;
    gLoadTime = 0;
    gArmed = FALSE;
    gDeliveries = 0;
    gUnprotected = 0;
    gLastDelivery = 0;
    memset(&gScratch, 0, sizeof gScratch);
}

static BOOL readDec(int spr, u32* value)
{
    (void)spr;
    if (fk_irq_enabled())
        gUnprotected++;
    *value = fk_dec_value();
    return TRUE;
}

static void writeDec(int spr, u32 value)
{
    (void)spr;
    if (fk_irq_enabled())
        gUnprotected++;
    gLoadValue = value;
    gLoadTime = fk_time();
    gArmed = TRUE;
}

void fk_dec_install(void)
{
    fk_spr_hook(FK_SPR_DEC, readDec, writeDec);
    gInstalled = TRUE;
    gLoadValue = 0;
    gLoadTime = fk_time();
    gArmed = FALSE;
}

/* A load of 100 at tick 50 reads 0 at tick 150 and 0xFFFFFFFF at 151, which is the expiry tick. */
u32 fk_dec_value(void) { return gLoadValue - (u32)(fk_time() - gLoadTime); }
BOOL fk_dec_armed(void) { return gArmed; }
int fk_dec_deliveries(void) { return gDeliveries; }
int fk_dec_unprotected_accesses(void) { return gUnprotected; }
OSTime fk_dec_last_delivery_time(void) { return gLastDelivery; }

/* The tick at which bit 31 becomes set: the count passes from 0 to -1. */
static OSTime expiry(void) { return gLoadTime + (OSTime)gLoadValue + 1; }

static void deliver(void)
{
    __OSExceptionHandler handler = __OSGetExceptionHandler(__OS_EXCEPTION_DECREMENTER);
    OSContext* context = OSGetCurrentContext();
    FkCatch c;

    /* Disarmed before the handler runs, so a reload made by the handler arms the next expiry. */
    gArmed = FALSE;
    gDeliveries++;
    gLastDelivery = fk_time();
    if (!handler)
        return;  /* the kit's default: nothing to do for a test */
    if (!context)
        context = &gScratch;
    fk_catch_push(&c);
    if (sigsetjmp(c.jmp, 1) == 0) {
        OSDisableInterrupts();
        handler(__OS_EXCEPTION_DECREMENTER, context);
        fk_catch_pop(&c);
        fk_fail("decrementer exception handler returned instead of loading a context");
    }
    if (c.kind != FK_ESC_LOAD_CONTEXT)
        fk_escape(c.kind, c.value);  /* a panic inside the callback goes on to the test */
    if (c.value != (u32)(uintptr_t)context)
        fk_fail("decrementer exception resumed context 0x%08x, not the interrupted 0x%08x", c.value,
                (u32)(uintptr_t)context);
}

void fk_dec_run(OSTime ticks)
{
    const OSTime target = fk_time() + ticks;

    if (!gInstalled)
        fk_fail("fk_dec_run without fk_dec_install");
    /* With interrupts off an expiry stays armed, and a later run delivers it late, at the time
       then current. */
    while (gArmed && fk_irq_enabled() && expiry() <= target) {
        if (expiry() > fk_time())
            fk_advance(expiry() - fk_time());
        deliver();
    }
    if (fk_time() < target)
        fk_advance(target - fk_time());
}
