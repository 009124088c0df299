/* DSP interface model (fk_dsp.h). */
#include "fk_dsp.h"

#include <marvesk/private/hw.h>

#include <string.h>

static FkDspScript gScript;
static u16 gControl;
/* These count down on reads of the control register, not on the virtual clock, so a polling loop
   is what moves the model forward. */
static int gResetLeft, gArintLeft, gDmaBusyLeft;
static BOOL gArintPending;
static u32 gMailbox[16];
static int gMailboxCount;
static FkDspDma gDmas[8];
static int gDmaCount;

FK_ON_RESET(fk_dsp_reset)
{
    memset(&gScript, 0, sizeof gScript);
    gControl = 0;
    gResetLeft = gArintLeft = gDmaBusyLeft = 0;
    gArintPending = FALSE;
    gMailboxCount = 0;
    gDmaCount = 0;
}

static void post(u32 word)
{
    if (gMailboxCount < 16)
        gMailbox[gMailboxCount++] = word;
}

static u16 readControl(void)
{
    u16 v = gControl;
    /* The last counted read still shows the bit through v while clearing it in gControl: with
       resetReads 3, three reads show it and the fourth does not. */
    if (gResetLeft > 0) {
        gResetLeft--;
        v |= HW_DSP_CONTROL_RESET;
        if (gResetLeft == 0)
            gControl &= (u16)~HW_DSP_CONTROL_RESET;
    } else {
        v &= (u16)~HW_DSP_CONTROL_RESET;
    }
    /* With arintReads 2, the first two reads after a transfer show no ARINT; the third and later
       ones do until it is acknowledged. */
    if (gArintPending) {
        if (gArintLeft > 0)
            gArintLeft--;
        else
            v |= HW_DSP_CONTROL_ARINT;
    }
    if (gDmaBusyLeft > 0) {
        gDmaBusyLeft--;
        v |= HW_DSP_CONTROL_DSPDMA;
    }
    return v;
}

static void writeControl(u16 v)
{
    u16 old = gControl;
    /* An acknowledgement counts only once the countdown has run out, so writing the bit early does
       not cancel the pending interrupt. The bit itself is not stored in gControl. */
    if ((v & HW_DSP_CONTROL_ARINT) && gArintPending && gArintLeft == 0)
        gArintPending = FALSE;
    gControl = (u16)(v & ~HW_DSP_CONTROL_ARINT);
    /* Comparing with the old value catches the 0 to 1 change, so rewriting a bit that is still set
       does not restart the countdown. At least one read shows the reset, even with resetReads 0. */
    if ((v & HW_DSP_CONTROL_RESET) && !(old & HW_DSP_CONTROL_RESET))
        gResetLeft = gScript.resetReads > 0 ? gScript.resetReads : 1;
    if ((old & HW_DSP_CONTROL_BOOTMODE) && !(v & HW_DSP_CONTROL_BOOTMODE))
        gDmaBusyLeft = gScript.dspDmaReads;
    if ((old & HW_DSP_CONTROL_HALT) && !(v & HW_DSP_CONTROL_HALT) && gDmaCount >= 2)
        post(gScript.reply);
}

static u64 dspRead(void* self, u32 addr, int width)
{
    (void)self;
    switch (addr) {
    case HW_DSP_MAILBOX_OUT_H:
        return gMailboxCount ? gMailbox[0] >> 16 : 0;
    case HW_DSP_MAILBOX_OUT_L:
        if (gMailboxCount) {
            u32 w = gMailbox[0];
            /* The size uses the count after the decrement: with 3 words queued, 2 move forward. */
            memmove(gMailbox, gMailbox + 1, --gMailboxCount * sizeof gMailbox[0]);
            return w & 0xFFFF;
        }
        return 0;
    case HW_DSP_CONTROL:
        return readControl();
    default:
        return fk_mmio_plain_read(addr, width);
    }
}

static void dspWrite(void* self, u32 addr, int width, u64 value)
{
    (void)self;
    /* Stored first, and the transfer below reads its addresses from these plain registers, so both
       address registers must be written before the length. */
    fk_mmio_plain_write(addr, width, value);
    if (addr == HW_DSP_CONTROL) {
        writeControl((u16)value);
    } else if (addr == HW_AR_DMA_CNT && gDmaCount < 8) {
        FkDspDma* d = &gDmas[gDmaCount++];
        d->mm = (u32)fk_mmio_plain_read(HW_AR_DMA_MMADDR, 4);
        d->ar = (u32)fk_mmio_plain_read(HW_AR_DMA_ARADDR, 4);
        d->len = (u32)value;
        d->time = fk_time();
        if (d->mm < FK_MEM_SIZE - 32)
            memcpy(d->data, (const void*)(uintptr_t)(FK_CACHED_BASE + d->mm), 32);
        gArintPending = TRUE;
        gArintLeft = gScript.arintReads;
    }
}

void fk_dsp_install(const FkDspScript* script)
{
    static const FkMmioModel model = {dspRead, dspWrite, NULL};
    static const FkDspScript defaults = {0x0004, 3, 2, 2, 0x8D5A0B07u, 0};
    gScript = script ? *script : defaults;
    gControl = gScript.control;
    gResetLeft = gArintLeft = gDmaBusyLeft = 0;
    gArintPending = FALSE;
    gMailboxCount = 0;
    gDmaCount = 0;
    /* Each stale word carries its index in the low half, so three of them read back as 0, 1 and 2
       ahead of any reply. */
    for (int i = 0; i < gScript.staleWords; i++)
        post(((u32)HW_DSP_MAILBOX_FULL << 16) | (u32)i);
    fk_mmio_register(HW_DSP_BASE, HW_DSP_SIZE, &model);
}

int fk_dsp_dma_count(void) { return gDmaCount; }
const FkDspDma* fk_dsp_dma(int i) { return i >= 0 && i < gDmaCount ? &gDmas[i] : NULL; }
int fk_dsp_mailbox_words(void) { return gMailboxCount; }
