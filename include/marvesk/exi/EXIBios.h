/* The console kit's EXI driver: three channels, each with up to three
 * devices. A caller locks a device, selects it at a clock, transfers with
 * immediate (1-4 bytes) or DMA (32-byte aligned) transfers, deselects and
 * unlocks. */
#ifndef MARVESK_EXI_EXIBIOS_H
#define MARVESK_EXI_EXIBIOS_H

#include <marvesk/types.h>
#include <marvesk/os/OSContext.h>

MV_EXTERN_C_BEGIN

#define EXI_MAX_CHAN 3
#define EXI_MAX_DEV  3

/* Transfer types. */
#define EXI_READ  0
#define EXI_WRITE 1
#define EXI_RW    2

/* Clock codes for EXISelect. */
#define EXI_FREQ_1M  0
#define EXI_FREQ_2M  1
#define EXI_FREQ_4M  2
#define EXI_FREQ_8M  3
#define EXI_FREQ_16M 4
#define EXI_FREQ_32M 5

typedef void (*EXICallback)(s32 chan, OSContext* context);

/* TRUE when the device was claimed; otherwise unlockedCallback runs when
 * the lock is released. */
BOOL EXILock(s32 chan, u32 dev, EXICallback unlockedCallback);
BOOL EXIUnlock(s32 chan);
BOOL EXISelect(s32 chan, u32 dev, u32 freq);
BOOL EXIDeselect(s32 chan);
/* Starts an immediate transfer of 1-4 bytes; EXISync ends it (a read's
 * bytes are then in buf). */
BOOL EXIImm(s32 chan, void* buf, s32 len, u32 type, EXICallback callback);
/* Any number of bytes as a series of immediate transfers, synchronously. */
BOOL EXIImmEx(s32 chan, void* buf, s32 len, u32 mode);
BOOL EXIDma(s32 chan, void* buf, s32 len, u32 type, EXICallback callback);
BOOL EXISync(s32 chan);
/* TRUE when a device is attached to the channel's slot. */
BOOL EXIProbe(s32 chan);
BOOL EXIAttach(s32 chan, EXICallback detachCallback);
BOOL EXIDetach(s32 chan);
/* Nonzero when the identity was read into *id. */
s32  EXIGetID(s32 chan, u32 dev, u32* id);
/* Installs the channel's EXI interrupt callback; returns the previous one. */
EXICallback EXISetExiCallback(s32 chan, EXICallback exiCallback);

MV_EXTERN_C_END

#endif
