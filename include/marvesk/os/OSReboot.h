/* The memory region a program asks to keep across a restart, and the one
 * the previous boot kept. */
#ifndef MARVESK_OS_OSREBOOT_H
#define MARVESK_OS_OSREBOOT_H

#include <marvesk/types.h>

MV_EXTERN_C_BEGIN

/* start NULL or at least 0x80700000, end NULL or at most 0x81200000, both
 * NULL or both set (checked in checking builds). */
void OSSetSaveRegion(void* start, void* end);
void OSGetSaveRegion(void** start, void** end);
void OSGetSavedRegion(void** start, void** end);

MV_EXTERN_C_END

#endif
