/* Disc identity of the disc library: DVDDiskID and the helpers that
 * compare two identities (with wildcards) and build one from its parts. */
#ifndef MARVESK_DVD_DVD_H
#define MARVESK_DVD_DVD_H

#include <marvesk/types.h>

MV_EXTERN_C_BEGIN

/* 32 bytes, as the disc and the boot information record hold it. */
typedef struct DVDDiskID {
    char gameName[4];     /* game code; empty (first byte 0) matches any */
    char company[2];      /* maker code */
    u8   diskNumber;      /* BCD; 0xFF matches any */
    u8   gameVersion;     /* BCD; 0xFF matches any */
    u8   streaming;
    u8   streamingBufSize;
    u8   padding[22];
} DVDDiskID;

MV_STATIC_ASSERT(sizeof(DVDDiskID) == 32);

/* 1 when the identities match, else 0. */
BOOL DVDCompareDiskID(const DVDDiskID* id1, const DVDDiskID* id2);
/* Zeroes *id and fills it; game may be NULL. Returns id. */
DVDDiskID* DVDGenerateDiskID(DVDDiskID* id, const char* game, const char* company, u8 diskNum,
                             u8 version);

MV_EXTERN_C_END

#endif
