/* The console kit's serial-interface (controller port) driver. */
#ifndef MARVESK_SI_SIBIOS_H
#define MARVESK_SI_SIBIOS_H

#include <marvesk/types.h>
#include <marvesk/os/OS.h>

MV_EXTERN_C_BEGIN

#define SI_MAX_CHAN 4
#define SI_CHAN_BIT(chan) (0x80000000u >> (chan))

/* Error and status bits of a channel. */
#define SI_ERROR_UNDER_RUN   0x0001
#define SI_ERROR_OVER_RUN    0x0002
#define SI_ERROR_COLLISION   0x0004
#define SI_ERROR_NO_RESPONSE 0x0008
#define SI_ERROR_WRST        0x0010
#define SI_ERROR_RDST        0x0020
#define SI_ERROR_UNKNOWN     0x0040
#define SI_ERROR_BUSY        0x0080

/* Device types (high bits of the type word). */
#define SI_TYPE_MASK   0x18000000u
#define SI_GC_STEERING 0x08000000u

typedef void (*SICallback)(s32 chan, u32 sr, OSContext* context);
typedef void (*SITypeAndStatusCallback)(s32 chan, u32 type);

u32  SIGetTypeAsync(s32 chan, SITypeAndStatusCallback callback);
/* TRUE when the transfer was queued; callback runs at its end. */
BOOL SITransfer(s32 chan, void* output, u32 outputBytes, void* input, u32 inputBytes,
                SICallback callback, OSTime delay);
void SISetCommand(s32 chan, u32 command);
void SITransferCommands(void);
u32  SIEnablePolling(u32 poll);
u32  SIDisablePolling(u32 poll);
/* TRUE when an answer (two words) was waiting; it is copied to data. */
BOOL SIGetResponse(s32 chan, void* data);
u32  SIGetStatus(s32 chan);
BOOL SIIsChanBusy(s32 chan);
BOOL SIRegisterPollingHandler(__OSInterruptHandler handler);
BOOL SIUnregisterPollingHandler(__OSInterruptHandler handler);
void SIRefreshSamplingRate(void);

MV_EXTERN_C_END

#endif
