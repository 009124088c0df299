/* The fake disc behind DVDOpen, DVDReadPrio and DVDClose; see fk_dvdfile.h. */
#include "fk_dvdfile.h"
#include "fakekit.h"

#include <marvesk/dvd/DVDFile.h>
#include <string.h>

#define FK_DVD_MAX_FILES 64
/* Fake disc offsets: file i starts here. */
#define FK_DVD_FILE_STRIDE 0x00100000u

typedef struct {
    const char* name;
    const u8* data;
    u32 length;
} FkDvdFile;

static FkDvdFile gFiles[FK_DVD_MAX_FILES];
static int gFileCount;
/* One count over all files; the file records themselves do not note whether they are open. */
static int gOpen;
static BOOL gReadScripted;
static s32 gReadResult;

FK_ON_RESET(fkDvdReset)
{
    gFileCount = 0;
    gOpen = 0;
    gReadScripted = FALSE;
}

void fk_dvd_add_file(const char* name, const void* data, u32 length)
{
    if (gFileCount == FK_DVD_MAX_FILES)
        fk_fail("fake disc full");
    gFiles[gFileCount].name = name;
    gFiles[gFileCount].data = (const u8*)data;
    gFiles[gFileCount].length = length;
    gFileCount++;
}

void fk_dvd_script_read(s32 result)
{
    gReadScripted = TRUE;
    gReadResult = result;
}

int fk_dvd_open_count(void)
{
    return gOpen;
}

static const FkDvdFile* fileAt(u32 startAddr)
{
    /* Undoes the (i + 1) * stride of DVDOpen: 0x00100000 gives index 0. An address below the first
       stride, such as the 0 of a cleared record, wraps to the largest u32 and fails the range
       test. */
    u32 i = startAddr / FK_DVD_FILE_STRIDE - 1;
    return i < (u32)gFileCount ? &gFiles[i] : NULL;
}

BOOL DVDOpen(const char* fileName, DVDFileInfo* fileInfo)
{
    /* When a name was added twice, the first one is found. */
    for (int i = 0; i < gFileCount; i++) {
        if (strcmp(gFiles[i].name, fileName) == 0) {
            memset(fileInfo, 0, sizeof *fileInfo);
            fileInfo->startAddr = (u32)(i + 1) * FK_DVD_FILE_STRIDE;
            fileInfo->length = gFiles[i].length;
            gOpen++;
            fk_trace("DVDOpen %s -> 1", fileName);
            return TRUE;
        }
    }
    fk_trace("DVDOpen %s -> 0", fileName);
    return FALSE;
}

s32 DVDReadPrio(DVDFileInfo* fileInfo, void* addr, s32 length, s32 offset, s32 prio)
{
    const FkDvdFile* f = fileAt(fileInfo->startAddr);
    /* The full length is reported even when the read runs past the end: 32 bytes at offset 0 of a
       20-byte file give 20 data bytes, 12 fill bytes and the result 32. */
    s32 result = length;
    if (f == NULL)
        fk_fail("DVDReadPrio on a file that is not open");
    if (length < 0 || offset < 0)
        fk_fail("DVDReadPrio with length %d offset %d", (int)length, (int)offset);
    /* Checked after the file and the arguments, so a scripted read still needs a valid startAddr
       and non-negative values. The script serves one read. */
    if (gReadScripted) {
        gReadScripted = FALSE;
        result = gReadResult;
    } else {
        u8* out = (u8*)addr;
        for (s32 i = 0; i < length; i++) {
            u32 at = (u32)offset + (u32)i;
            out[i] = at < f->length ? f->data[at] : FK_DVD_PAST_END_BYTE;
        }
    }
    fk_trace("DVDReadPrio %d %d %d -> %d", (int)length, (int)offset, (int)prio, (int)result);
    return result;
}

BOOL DVDClose(DVDFileInfo* fileInfo)
{
    if (fileAt(fileInfo->startAddr) == NULL || gOpen == 0)
        fk_fail("DVDClose of a file that is not open");
    gOpen--;
    fk_trace("DVDClose");
    return TRUE;
}
