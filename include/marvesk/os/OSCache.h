/* Cache maintenance calls of the console kit (32-byte cache blocks). */
#ifndef MARVESK_OS_OSCACHE_H
#define MARVESK_OS_OSCACHE_H

#include <marvesk/types.h>

/* Declares cache maintenance by address range, for memory shared with hardware or holding new
   code. */
MV_EXTERN_C_BEGIN

#define OS_CACHE_BLOCK_SIZE 32

void DCInvalidateRange(void* addr, u32 nBytes);
void DCFlushRange(void* addr, u32 nBytes);
void DCStoreRange(void* addr, u32 nBytes);
void DCFlushRangeNoSync(void* addr, u32 nBytes);
void DCStoreRangeNoSync(void* addr, u32 nBytes);
void DCZeroRange(void* addr, u32 nBytes);
/* Newly written code must first be stored from the data cache, which instruction fetches bypass. */
void ICInvalidateRange(void* addr, u32 nBytes);
void ICFlashInvalidate(void);
void LCDisable(void);

MV_EXTERN_C_END

#endif
