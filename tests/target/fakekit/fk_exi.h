/* The fake EXI driver: the kit's EXI calls (exi/EXIBios.h) over pluggable
 * device models, with a transcript of every call, the byte stream of each
 * selection, queued completions and fault injection.
 *
 * Transcript lines (fk_exi_log_text joins them with " | "):
 *   LOCK c d | LOCK c d busy | UNLOCK c | SEL c d f | SEL c d f absent |
 *   DESEL c | IMMW xx.. | IMMR xx.. | DMAW n | DMAR n | SYNC c | fail lines
 *   "<CALL> c fail" for injected faults | ATTACH c | ATTACH c absent |
 *   DETACH c | PROBE c 1 | PROBE c 0 | EXICB c set | EXICB c null |
 *   EXIINT c (a device interrupt delivered) | EXIINT c none (no callback).
 *
 * Rules checked (fk_fail): select only when locked by that device, 1-4
 * immediate bytes, a sync per immediate transfer, 32-byte aligned DMA, no
 * unlock while selected, and no deselect, unlock or new transfer while a
 * DMA is in flight (from EXIDma until its completion has run). */
#ifndef FK_EXI_H
#define FK_EXI_H

#include "fakekit.h"
#include <marvesk/exi/EXIBios.h>

MV_EXTERN_C_BEGIN

/* A device on (channel, device). Every hook may be NULL. Reads fill the
 * buffer (default 0xFF: nothing driving the line). */
typedef struct FkExiModel {
    void (*select)(void* self, u32 freq);
    void (*deselect)(void* self);
    void (*imm_write)(void* self, const u8* bytes, int len);
    void (*imm_read)(void* self, u8* bytes, int len);
    void (*dma)(void* self, u32 type, u8* buf, u32 len);
    u32   id;       /* what EXIGetID reads */
    void* self;
} FkExiModel;

/* Plugs a model in (NULL unplugs). A plugged device 0 of channels 0 and 1
 * is also what EXIProbe sees in the slot. Cleared by fk_reset. */
void fk_exi_plug(s32 chan, u32 dev, const FkExiModel* model);

/* The slot's device goes away: the channel's detach callback (EXIAttach)
 * runs as a queued event, and probing fails from now on. */
void fk_exi_remove(s32 chan);
/* Raises the channel's EXI interrupt as a queued event. The callback
 * (EXISetExiCallback) is looked up when the event runs, so a callback
 * removed in between is not called. */
void fk_exi_interrupt(s32 chan);
/* For device models: the next EXIDeselect of chan (the one that ends the
 * command) raises the interrupt delay ticks later on the virtual clock
 * (an alarm; 0 queues it as an event). Raising it from a DMA hook instead
 * would queue it before the DMA's own completion. */
void fk_exi_interrupt_after_deselect(s32 chan, OSTime delay);
/* TRUE while a DMA of chan is in flight. */
BOOL fk_exi_dma_active(s32 chan);

/* Fault injection: the n-th next call (0 = the next one) of this kind
 * fails. Kinds: "LOCK" (the device is held by another user), "SEL", "IMM",
 * "SYNC", "DMA", "GETID". */
void fk_exi_fail(const char* kind, int n);
/* The lock of chan is held by another device until fk_exi_release_other. */
void fk_exi_hold_other(s32 chan);
void fk_exi_release_other(s32 chan);

/* Transcript. */
int         fk_exi_log_count(void);
const char* fk_exi_log_line(int i);
const char* fk_exi_log_text(void);
void        fk_exi_log_clear(void);

/* Bytes written (immediate and DMA) while a selection lasted, whatever the
 * chunking; selections are numbered in order from 0. */
int       fk_exi_selection_count(void);
s32       fk_exi_selection_chan(int i);
u32       fk_exi_selection_dev(int i);
int       fk_exi_selection_written(int i, const u8** bytes);

BOOL fk_exi_locked(s32 chan);

MV_EXTERN_C_END

#endif
