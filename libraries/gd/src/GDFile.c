/* GDL file loader: reads a whole GDL file from the disc into one block of
 * the current heap, checks the version word and turns the descriptors'
 * file offsets into pointers into that block.
 *
 * The file is big-endian, the console's own order, so the header and the
 * descriptors are used as read. The read covers the file's length rounded
 * up to 32 bytes; every descriptor array and every list must lie inside
 * those loaded bytes, and the two descriptor arrays must not overlap (a
 * shared descriptor would be converted twice). Such files are refused as
 * bad files before any descriptor is changed. */
#define MV_MODULE_FILE "GDFile"
#include <marvesk/dvd/DVDFile.h>
#include <marvesk/gd/GDFile.h>
#include <marvesk/os/OS.h>

#define DVD_READ_PRIO 2

/* [offset, offset + count * 8) inside [0, size)? */
static BOOL arrayInside(u32 offset, u32 count, u32 size)
{
    if (count == 0)
        return TRUE;
    return offset <= size && count <= (size - offset) / sizeof(GDGList);
}

static BOOL listsInside(const u8* buf, u32 offset, u32 count, u32 size)
{
    const GDGList* desc = (const GDGList*)(buf + offset);
    for (u32 i = 0; i < count; i++) {
        u32 at = (u32)desc[i].ptr;
        if (at > size || desc[i].byteLength > size - at)
            return FALSE;
    }
    return TRUE;
}

static BOOL arraysOverlap(u32 offA, u32 countA, u32 offB, u32 countB)
{
    if (countA == 0 || countB == 0)
        return FALSE;
    /* Both ranges are known to lie inside the block: no wrap-around. */
    return offA < offB + countB * sizeof(GDGList) && offB < offA + countA * sizeof(GDGList);
}

static BOOL layoutValid(const u8* buf, u32 size)
{
    const GDFileHeader* hdr = (const GDFileHeader*)buf;
    u32 dlOff = (u32)hdr->DLDescArray;
    u32 plOff = (u32)hdr->PLDescArray;

    if (!arrayInside(dlOff, hdr->numDLs, size) || !arrayInside(plOff, hdr->numPLs, size))
        return FALSE;
    if (arraysOverlap(dlOff, hdr->numDLs, plOff, hdr->numPLs))
        return FALSE;
    return listsInside(buf, dlOff, hdr->numDLs, size) &&
           listsInside(buf, plOff, hdr->numPLs, size);
}

static void convertLists(GDGList* desc, u32 count, u8* buf)
{
    for (u32 i = 0; i < count; i++)
        desc[i].ptr = buf + (u32)desc[i].ptr;
}

s32 GDReadDLFile(const char* fName, u32* numDLs, u32* numPLs, GDGList** DLDescArray,
                 GDGList** PLDescArray)
{
    DVDFileInfo finfo;
    u32 length;
    u8* buf;
    GDFileHeader* hdr;

    *numDLs = 0;
    *numPLs = 0;
    *DLDescArray = NULL;
    *PLDescArray = NULL;

    if (!DVDOpen(fName, &finfo)) {
        OSReport("Can't open file %s\n", fName);
        return GD_FILE_OPEN_ERROR;
    }

    length = (finfo.length + 31u) & ~31u;
    buf = (u8*)OSAllocFromHeap(__OSCurrHeap, length);
    if (buf == NULL) {
        OSReport("Alloc failed\n");
        DVDClose(&finfo);
        return GD_FILE_ALLOC_ERROR;
    }

    if (DVDReadPrio(&finfo, buf, (s32)length, 0, DVD_READ_PRIO) != (s32)length) {
        OSReport("Error occurred when reading %s\n", fName);
        DVDClose(&finfo);
        OSFreeToHeap(__OSCurrHeap, buf);
        return GD_FILE_READ_ERROR;
    }
    DVDClose(&finfo);

    /* An empty file loads no header at all. */
    if (length < sizeof(GDFileHeader)) {
        OSReport("Malformed GDL file %s\n", fName);
        OSFreeToHeap(__OSCurrHeap, buf);
        return GD_FILE_BAD_FILE;
    }

    hdr = (GDFileHeader*)buf;
    if (hdr->versionNumber != GDL_VERSION_NUMBER) {
        OSReport("Bad version number for GDL file %s\n", fName);
        OSFreeToHeap(__OSCurrHeap, buf);
        return GD_FILE_BAD_FILE;
    }

    if (!layoutValid(buf, length)) {
        OSReport("Malformed GDL file %s\n", fName);
        OSFreeToHeap(__OSCurrHeap, buf);
        return GD_FILE_BAD_FILE;
    }

    *numDLs = hdr->numDLs;
    *numPLs = hdr->numPLs;
    *DLDescArray = (GDGList*)(buf + (u32)hdr->DLDescArray);
    *PLDescArray = (GDGList*)(buf + (u32)hdr->PLDescArray);
    convertLists(*DLDescArray, *numDLs, buf);
    convertLists(*PLDescArray, *numPLs, buf);
    return GD_FILE_OK;
}
