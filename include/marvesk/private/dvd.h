/* Disc-driver internals the target modules provide. */
#ifndef MARVESK_PRIVATE_DVD_H
#define MARVESK_PRIVATE_DVD_H

#include <marvesk/types.h>

MV_EXTERN_C_BEGIN

/* Records a drive error code in the extended SRAM (dvderror). */
void __DVDStoreErrorCode(u32 error);

MV_EXTERN_C_END

#endif
