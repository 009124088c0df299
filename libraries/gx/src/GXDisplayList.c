/* Display lists: recording the CPU's FIFO writes into the caller's buffer
 * (the state the recording changes may be saved before and restored after)
 * and calling a recorded list.
 *
 * The checking build panics on calls made between GXBegin and GXEnd, on
 * misaligned lists and sizes, on nesting and on an overflowed buffer. The
 * optimised build has no panics; there, three misuses are made harmless
 * instead of corrupting the drawing state:
 *  - GXEndDisplayList without a list in progress returns 0 and changes
 *    nothing (no switch to a FIFO that was never saved, no copy of a stale
 *    saved state);
 *  - a second GXBeginDisplayList while recording is ignored, so the FIFO
 *    to go back to is never replaced by the list's own;
 *  - the state is copied back only when it was saved when recording
 *    began, so turning the save on during a recording cannot restore a
 *    stale copy.
 * An overflowed buffer returns 0 once the previous FIFO (and the saved
 * state) is back. */
#define MV_MODULE_FILE "GXDisplayList"
#include <marvesk/private/gx.h>

#include <string.h>

/* Command byte of a display-list call: then the list's address and its
 * length, 32 bits each. */
#define GX_CALL_DL_CMD 0x40

/* The caller's buffer while a list is recorded. */
static union {
    GXFifoObj obj;
    __GXFifoObj view;
} DisplayListFifo;

/* The CPU FIFO in force when recording began. */
static GXFifoObj* OldCPUFifo;

/* The state block as it was when recording began (when saved). */
static __GXData_struct __savedGXdata;
static BOOL savedContext;

#define CHECK_NOT_IN_BEGIN(name) \
    ASSERTMSG(__GXinBegin == 0, "'" name "' is not allowed between GXBegin/GXEnd")
#define IS_32B_ALIGNED(x) (((u32)(x) & 31u) == 0)

void GXBeginDisplayList(void* list, u32 size)
{
    __GXData_struct* d = __GXData;
    __GXFifoObj* fifo = &DisplayListFifo.view;
    GXFifoObj* cpuFifo;

    CHECK_NOT_IN_BEGIN("GXBeginDisplayList");
    ASSERTMSG(d->inDispList == 0, "GXBeginDisplayList: display list already in progress");
    ASSERTMSG(IS_32B_ALIGNED(size), "GXBeginDisplayList: size is not 32 byte aligned");
    ASSERTMSG(IS_32B_ALIGNED(list), "GXBeginDisplayList: list is not 32 byte aligned");
    if (d->inDispList != 0)
        return;

    cpuFifo = GXGetCPUFifo();
    /* Pending state belongs to the live FIFO, not to the list. */
    if (d->dirtyState != 0)
        __GXSetDirtyState();
    savedContext = d->dlSaveContext != 0;
    if (savedContext)
        memcpy(&__savedGXdata, d, sizeof __savedGXdata);

    fifo->base = (u8*)list;
    fifo->top = (u8*)list + size - 4;
    fifo->size = size;
    fifo->count = 0;
    fifo->rdPtr = list;
    fifo->wrPtr = list;

    d->inDispList = 1;
    GXSaveCPUFifo(cpuFifo);
    OldCPUFifo = cpuFifo;
    GXSetCPUFifo(&DisplayListFifo.obj);
    GXResetWriteGatherPipe();
}

u32 GXEndDisplayList(void)
{
    __GXData_struct* d = __GXData;
    u32 overflowed;

    CHECK_NOT_IN_BEGIN("GXEndDisplayList");
    ASSERTMSG(d->inDispList == 1, "GXEndDisplayList: no display list in progress");
    if (d->inDispList != 1)
        return 0;

    GXFlush();
    overflowed = __piReg[5] & GX_PI_FIFO_WRAPPED;
    __GXSaveCPUFifoAux(&DisplayListFifo.view);
    ASSERTMSG(!overflowed, "GXEndDisplayList: display list commands overflowed buffer");
    GXSetCPUFifo(OldCPUFifo);

    if (savedContext && d->dlSaveContext != 0) {
        /* A core interrupt handler may read the block: copy it whole with
         * interrupts off. cpEnable stays as the recording left it. */
        BOOL enabled = OSDisableInterrupts();
        u32 cpEnable = d->cpEnable;

        memcpy(d, &__savedGXdata, sizeof *d);
        d->cpEnable = cpEnable;
        OSRestoreInterrupts(enabled);
    }
    savedContext = FALSE;
    d->inDispList = 0;
    return overflowed ? 0 : (u32)DisplayListFifo.view.count;
}

void GXCallDisplayList(const void* list, u32 nbytes)
{
    __GXData_struct* d = __GXData;

    CHECK_NOT_IN_BEGIN("GXCallDisplayList");
    ASSERTMSG(d->inDispList == 0, "GXCallDisplayList: display list already in progress");
    ASSERTMSG(IS_32B_ALIGNED(nbytes), "GXCallDisplayList: nbytes is not 32 byte aligned");
    ASSERTMSG(IS_32B_ALIGNED(list), "GXCallDisplayList: list is not 32 byte aligned");

    if (d->dirtyState != 0)
        __GXSetDirtyState();
    __GXShadowDispList(list, nbytes);
    /* vNumNot and bpSentNot both 0: a flush primitive goes first. */
    if ((d->vNumNot | d->bpSentNot) == 0)
        __GXSendFlushPrim();
    __GXWriteU8(GX_CALL_DL_CMD);
    __GXWriteU32((u32)list);
    __GXWriteU32(nbytes);
}
