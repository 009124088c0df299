/* GDL files: display lists made ahead of time, loaded whole from the disc.
 *
 * Layout (big-endian, offsets from the start of the file):
 *   0  versionNumber  0x11223344
 *   4  numDLs         display-list descriptors
 *   8  numPLs         PL descriptors (handled exactly like display lists)
 *   12 DLDescArray    offset of the display-list descriptor array
 *   16 PLDescArray    offset of the PL descriptor array
 * A descriptor (GDGList) is the offset of a list's bytes and its length;
 * after loading, the offset is a pointer into the loaded block. */
#ifndef MARVESK_GD_GDFILE_H
#define MARVESK_GD_GDFILE_H

#include <marvesk/types.h>

MV_EXTERN_C_BEGIN

#define GDL_VERSION_NUMBER 0x11223344u

typedef struct _GDGList {
    void* ptr;       /* in the file: offset of the list; loaded: its address */
    u32 byteLength;
} GDGList;

typedef struct _GDFileHeader {
    u32 versionNumber;
    u32 numDLs;
    u32 numPLs;
    GDGList* DLDescArray;  /* in the file: an offset */
    GDGList* PLDescArray;  /* in the file: an offset */
} GDFileHeader;

MV_STATIC_ASSERT(sizeof(GDGList) == 8);
MV_STATIC_ASSERT(offsetof(GDGList, ptr) == 0 && offsetof(GDGList, byteLength) == 4);
MV_STATIC_ASSERT(sizeof(GDFileHeader) == 20);
MV_STATIC_ASSERT(offsetof(GDFileHeader, versionNumber) == 0 &&
                 offsetof(GDFileHeader, numDLs) == 4 && offsetof(GDFileHeader, numPLs) == 8 &&
                 offsetof(GDFileHeader, DLDescArray) == 12 &&
                 offsetof(GDFileHeader, PLDescArray) == 16);

/* Results of GDReadDLFile. */
#define GD_FILE_OK            0
#define GD_FILE_READ_ERROR   (-2)
#define GD_FILE_OPEN_ERROR   (-3)
#define GD_FILE_BAD_FILE     (-4)  /* bad version word, or descriptors/lists outside the file */
#define GD_FILE_ALLOC_ERROR  (-5)

/* Loads the file into one block of the current heap (owned by the caller
 * on success, reached through the descriptor arrays). Every output is 0
 * unless the result is 0. */
s32 GDReadDLFile(const char* fName, u32* numDLs, u32* numPLs, GDGList** DLDescArray,
                 GDGList** PLDescArray);

MV_EXTERN_C_END

#endif
