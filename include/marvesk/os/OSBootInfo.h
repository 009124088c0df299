/* The boot information record: 64 bytes at physical address 0, left by
 * the boot firmware (read through the cached window, 0x80000000). */
#ifndef MARVESK_OS_OSBOOTINFO_H
#define MARVESK_OS_OSBOOTINFO_H

#include <marvesk/types.h>
#include <marvesk/dvd/dvd.h>

MV_EXTERN_C_BEGIN

typedef struct OSBootInfo_s {
    DVDDiskID DVDDiskID;   /* the disc's identity */
    u32       magic;
    u32       version;
    u32       memorySize;  /* bytes of physical memory */
    u32       consoleType;
    void*     arenaLo;
    void*     arenaHi;
    void*     FSTLocation; /* disc file-system table in memory */
    u32       FSTMaxLength;
} OSBootInfo;

MV_STATIC_ASSERT(sizeof(OSBootInfo) == 64);
/* Start-up and the memory module reach these words by fixed address. */
MV_STATIC_ASSERT(offsetof(OSBootInfo, memorySize) == 0x28);
MV_STATIC_ASSERT(offsetof(OSBootInfo, arenaHi) == 0x34);

MV_EXTERN_C_END

#endif
