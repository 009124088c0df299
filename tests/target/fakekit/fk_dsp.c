/* DSP interface model (fk_dsp.h). */
#include "fk_dsp.h"

#include <string.h>

#define DSP_BASE 0xCC005000u

static FkDspScript gScript;
static u16 gControl;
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
    if (gResetLeft > 0) {
        gResetLeft--;
        v |= 0x0001;
        if (gResetLeft == 0)
            gControl &= (u16)~0x0001;
    } else {
        v &= (u16)~0x0001;
    }
    if (gArintPending) {
        if (gArintLeft > 0)
            gArintLeft--;
        else
            v |= 0x0020;
    }
    if (gDmaBusyLeft > 0) {
        gDmaBusyLeft--;
        v |= 0x0400;
    }
    return v;
}

static void writeControl(u16 v)
{
    u16 old = gControl;
    if ((v & 0x0020) && gArintPending && gArintLeft == 0)
        gArintPending = FALSE;
    gControl = (u16)(v & ~0x0020);
    if ((v & 0x0001) && !(old & 0x0001))
        gResetLeft = gScript.resetReads > 0 ? gScript.resetReads : 1;
    if ((old & 0x0800) && !(v & 0x0800))
        gDmaBusyLeft = gScript.dspDmaReads;
    if ((old & 0x0004) && !(v & 0x0004) && gDmaCount >= 2)
        post(gScript.reply);
}

static u64 dspRead(void* self, u32 addr, int width)
{
    (void)self;
    switch (addr - DSP_BASE) {
    case 0x04:
        return gMailboxCount ? gMailbox[0] >> 16 : 0;
    case 0x06:
        if (gMailboxCount) {
            u32 w = gMailbox[0];
            memmove(gMailbox, gMailbox + 1, --gMailboxCount * sizeof gMailbox[0]);
            return w & 0xFFFF;
        }
        return 0;
    case 0x0A:
        return readControl();
    default:
        return fk_mmio_plain_read(addr, width);
    }
}

static void dspWrite(void* self, u32 addr, int width, u64 value)
{
    (void)self;
    fk_mmio_plain_write(addr, width, value);
    if (addr - DSP_BASE == 0x0A) {
        writeControl((u16)value);
    } else if (addr - DSP_BASE == 0x28 && gDmaCount < 8) {
        FkDspDma* d = &gDmas[gDmaCount++];
        d->mm = (u32)fk_mmio_plain_read(DSP_BASE + 0x20, 4);
        d->ar = (u32)fk_mmio_plain_read(DSP_BASE + 0x24, 4);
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
    for (int i = 0; i < gScript.staleWords; i++)
        post(0x80000000u | (u32)i);
    fk_mmio_register(DSP_BASE, 0x40, &model);
}

int fk_dsp_dma_count(void) { return gDmaCount; }
const FkDspDma* fk_dsp_dma(int i) { return i >= 0 && i < gDmaCount ? &gDmas[i] : NULL; }
int fk_dsp_mailbox_words(void) { return gMailboxCount; }
