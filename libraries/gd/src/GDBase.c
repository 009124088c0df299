/* The display-list object, the current-list pointer, padding, cache
 * flushing and the overflow path. The byte writers live in GDBase.h. */
#define MV_MODULE_FILE "GDBase"
#include <marvesk/gd/GDBase.h>
#include <marvesk/os/OS.h>

GDLObj* __GDCurrentDL = NULL;

static GDOverflowCallback overflowcb = NULL;

void GDInitGDLObj(GDLObj* dl, void* start, u32 length)
{
    ASSERTMSG(((u32)start & 31) == 0, "start must be aligned to 32 bytes");
    ASSERTMSG((length & 31) == 0, "length must be aligned to 32 bytes");
    dl->start = (u8*)start;
    dl->ptr = (u8*)start;
    dl->length = length;
    dl->top = (u8*)start + length;
}

void GDFlushCurrToMem(void)
{
    DCFlushRange(__GDCurrentDL->start, __GDCurrentDL->length);
}

void GDPadCurr32(void)
{
    /* A list's end is 32-byte aligned, so padding never reaches it; the
     * bound only matters for a list set up against the rules. */
    while (((u32)__GDCurrentDL->ptr & 31) != 0 && __GDCurrentDL->ptr < __GDCurrentDL->top)
        __GDWrite(0);
}

void GDOverflowed(void)
{
    if (overflowcb != NULL)
        overflowcb();
    else
        OSPanic(MV_MODULE_FILE, __LINE__, "GDWrite: display list overflowed");
}

void GDSetOverflowCallback(GDOverflowCallback callback)
{
    overflowcb = callback;
}

GDOverflowCallback GDGetOverflowCallback(void)
{
    return overflowcb;
}
