/* The write-gather pipe and the vertex writers.
 *
 * Every command and every vertex goes to the graphics FIFO through one
 * address, 0xCC008000: the processor gathers the stores (bytes, halves,
 * words, single and double floats, big-endian) into 32-byte bursts. A
 * vertex is written component by component between GXBegin and GXEnd in
 * the order and with the types of the current vertex format. */
#ifndef MARVESK_GX_GXVERT_H
#define MARVESK_GX_GXVERT_H

#include <marvesk/types.h>

MV_EXTERN_C_BEGIN

#define GX_WGPIPE_ADDR 0xCC008000u

/* One store to the pipe, by width and kind. The members are not named
 * like their types so the header compiles as C++ too. */
typedef union _GXWGPipe {
    u8  ubyte;
    s8  sbyte;
    u16 uhalf;
    s16 shalf;
    u32 uword;
    s32 sword;
    f32 single;
    f64 dbl;
} GXWGPipe;

#define GXWGFifo (*(volatile GXWGPipe*)GX_WGPIPE_ADDR)

static inline void GXPosition3f32(f32 x, f32 y, f32 z)
{
    GXWGFifo.single = x;
    GXWGFifo.single = y;
    GXWGFifo.single = z;
}
static inline void GXPosition2f32(f32 x, f32 y)
{
    GXWGFifo.single = x;
    GXWGFifo.single = y;
}
static inline void GXPosition3s16(s16 x, s16 y, s16 z)
{
    GXWGFifo.shalf = x;
    GXWGFifo.shalf = y;
    GXWGFifo.shalf = z;
}
static inline void GXPosition3u8(u8 x, u8 y, u8 z)
{
    GXWGFifo.ubyte = x;
    GXWGFifo.ubyte = y;
    GXWGFifo.ubyte = z;
}
static inline void GXPosition1x8(u8 index) { GXWGFifo.ubyte = index; }
static inline void GXPosition1x16(u16 index) { GXWGFifo.uhalf = index; }

static inline void GXNormal3f32(f32 x, f32 y, f32 z)
{
    GXWGFifo.single = x;
    GXWGFifo.single = y;
    GXWGFifo.single = z;
}
static inline void GXNormal3s16(s16 x, s16 y, s16 z)
{
    GXWGFifo.shalf = x;
    GXWGFifo.shalf = y;
    GXWGFifo.shalf = z;
}
static inline void GXNormal1x8(u8 index) { GXWGFifo.ubyte = index; }
static inline void GXNormal1x16(u16 index) { GXWGFifo.uhalf = index; }

static inline void GXColor4u8(u8 r, u8 g, u8 b, u8 a)
{
    GXWGFifo.ubyte = r;
    GXWGFifo.ubyte = g;
    GXWGFifo.ubyte = b;
    GXWGFifo.ubyte = a;
}
static inline void GXColor3u8(u8 r, u8 g, u8 b)
{
    GXWGFifo.ubyte = r;
    GXWGFifo.ubyte = g;
    GXWGFifo.ubyte = b;
}
static inline void GXColor1u32(u32 rgba) { GXWGFifo.uword = rgba; }
static inline void GXColor1u16(u16 rgb) { GXWGFifo.uhalf = rgb; }
static inline void GXColor1x8(u8 index) { GXWGFifo.ubyte = index; }
static inline void GXColor1x16(u16 index) { GXWGFifo.uhalf = index; }

static inline void GXTexCoord2f32(f32 s, f32 t)
{
    GXWGFifo.single = s;
    GXWGFifo.single = t;
}
static inline void GXTexCoord2s16(s16 s, s16 t)
{
    GXWGFifo.shalf = s;
    GXWGFifo.shalf = t;
}
static inline void GXTexCoord2u8(u8 s, u8 t)
{
    GXWGFifo.ubyte = s;
    GXWGFifo.ubyte = t;
}
static inline void GXTexCoord1f32(f32 s) { GXWGFifo.single = s; }
static inline void GXTexCoord1x8(u8 index) { GXWGFifo.ubyte = index; }
static inline void GXTexCoord1x16(u16 index) { GXWGFifo.uhalf = index; }

static inline void GXMatrixIndex1u8(u8 index) { GXWGFifo.ubyte = index; }

MV_EXTERN_C_END

#endif
