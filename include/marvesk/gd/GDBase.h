/* Display lists built in memory by the CPU, without the graphics FIFO.
 *
 * A list object describes a caller-owned buffer (32-byte aligned, a
 * multiple of 32 bytes long); every writer appends to the list that
 * __GDCurrentDL points at. A register command in a list is the byte 0x61
 * followed by one big-endian word: bits 24-31 the register ID, bits 0-23
 * its fields (bit 0 least significant), the same form the FIFO takes.
 *
 * The small writers below are inline, so each module that writes carries
 * its own copy. A write that would pass the end of the buffer calls
 * GDOverflowed() first: the overflow callback (which may point
 * __GDCurrentDL at a fresh buffer) or, without one, OSPanic. If the
 * callback returns and there is still no room, the bytes are dropped:
 * nothing is ever stored past `top`. A register command reserves all of
 * its five bytes before it writes any, so it is never split between two
 * lists and never left half written. */
#ifndef MARVESK_GD_GDBASE_H
#define MARVESK_GD_GDBASE_H

#include <marvesk/types.h>

MV_EXTERN_C_BEGIN

typedef struct _GDLObj {
    u8* start;   /* first byte of the buffer (32-byte aligned) */
    u32 length;  /* buffer size in bytes (multiple of 32) */
    u8* ptr;     /* next byte to write */
    u8* top;     /* start + length, one past the last byte */
} GDLObj;

MV_STATIC_ASSERT(sizeof(GDLObj) == 16);
MV_STATIC_ASSERT(offsetof(GDLObj, start) == 0 && offsetof(GDLObj, length) == 4 &&
                 offsetof(GDLObj, ptr) == 8 && offsetof(GDLObj, top) == 12);

typedef void (*GDOverflowCallback)(void);

/* The list every writer appends to; the caller stores it before writing. */
extern GDLObj* __GDCurrentDL;

void GDInitGDLObj(GDLObj* dl, void* start, u32 length);
void GDFlushCurrToMem(void);
void GDPadCurr32(void);
void GDOverflowed(void);
void GDSetOverflowCallback(GDOverflowCallback callback);
GDOverflowCallback GDGetOverflowCallback(void);

#define GD_BP_CMD_BYTE 0x61

static inline void __GDWrite(u8 data)
{
    *__GDCurrentDL->ptr++ = data;
}

/* Room for size more bytes in the current list? Calls the overflow path
 * when there is none, then looks again (the callback may have switched
 * lists). FALSE means the caller must drop the bytes. */
static inline BOOL GDOverflowCheck(u32 size)
{
    GDLObj* dl = __GDCurrentDL;
    if (dl->ptr <= dl->top && (u32)(dl->top - dl->ptr) >= size)
        return TRUE;
    GDOverflowed();
    dl = __GDCurrentDL;
    return dl->ptr <= dl->top && (u32)(dl->top - dl->ptr) >= size;
}

static inline void GDWrite_u8(u8 data)
{
    if (GDOverflowCheck(1))
        __GDWrite(data);
}

static inline void GDWrite_u32(u32 data)
{
    if (GDOverflowCheck(4)) {
        __GDWrite((u8)(data >> 24));
        __GDWrite((u8)(data >> 16));
        __GDWrite((u8)(data >> 8));
        __GDWrite((u8)data);
    }
}

static inline void GDWriteBPCmd(u32 regval)
{
    if (GDOverflowCheck(5)) {
        __GDWrite(GD_BP_CMD_BYTE);
        __GDWrite((u8)(regval >> 24));
        __GDWrite((u8)(regval >> 16));
        __GDWrite((u8)(regval >> 8));
        __GDWrite((u8)regval);
    }
}

MV_EXTERN_C_END

#endif
