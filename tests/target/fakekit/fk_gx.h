/* The graphics bench: the graphics core as the library's modules see it.
 *
 *  - FIFO model at 0xCC008000 (the write-gather pipe): every store's bytes,
 *    big-endian, go to the sink of the current CPU FIFO. The fake's main
 *    FIFO (current after every reset) appends to the main stream, with a
 *    log of each store's width and kind (integer or float); any other FIFO
 *    (a display list being recorded) receives the bytes in its own buffer
 *    from its write pointer, and a store that does not fit below `top` + 4
 *    is dropped and raises the processor interface's wrap bit (word 5 bit
 *    26). GXSetCPUFifo fails the test unless `top` is base + size - 4, the
 *    watermarks lie within the FIFO (low <= high <= size) and both
 *    pointers inside it; base, top, size, watermarks and binding must stay
 *    as set while the FIFO is current. GXFlush pads the current sink with
 *    zero bytes to a 32-byte boundary, and the fake keeps where, so the
 *    decoder can tell that padding from stray zeros. The model stays out
 *    of the general access log.
 *  - The state block __GXData (with the core's register IDs in its
 *    register words), __GXinBegin, the verification block __gxVerif and
 *    __piReg, all reset by fk_reset.
 *  - Core calls with real state: vertex descriptors and formats (and the
 *    vertex size vLim of format 0), __GXSetVCD/__GXSetVAT/__GXCalculateVLim
 *    (recorded in the transcript), CPU FIFO get/set/save, GXFlush,
 *    __GXShadowDispList, projection, matrix loads (and PSMTXIdentity of
 *    the matrix library), channels (material colours logged with their
 *    stream position), TEV orders and stage counts, blend and z. They write nothing to the FIFO; the
 *    transcript records the ones named in fk_gx.cpp.
 *  - GXEnd checks that the stream since the last check (or FIFO switch)
 *    decodes, holds NOP bytes only where a flush put them, and ends with a
 *    whole primitive; a mismatch fails the test.
 *  - The performance collector's globals (PERFFrames ...), NULL/0 after
 *    a reset.
 *
 * Decoding the bytes into commands: fk_gxstream.h (C++). */
#ifndef FK_GX_H
#define FK_GX_H

#include "fakekit.h"
#include <marvesk/private/gx.h>

MV_EXTERN_C_BEGIN

/* The main stream since the reset (or the last fk_gx_stream_clear). */
const u8* fk_gx_stream(void);
u32       fk_gx_stream_size(void);
void      fk_gx_stream_clear(void);

/* One store that reached the main stream. */
typedef struct FkGxStore {
    u32 offset;   /* of its first byte in the main stream */
    u8  width;    /* 1, 2, 4 or 8 bytes */
    u8  isFloat;  /* stfs/stfd (and the other float forms) */
} FkGxStore;
int              fk_gx_store_count(void);
const FkGxStore* fk_gx_store(int i);

/* The fake's main CPU FIFO (current after a reset). */
GXFifoObj* fk_gx_main_fifo(void);
/* Bytes the current non-main sink has received (its write position). */
u32        fk_gx_sink_position(void);
/* The last FIFO other than the main one, as GXSetCPUFifo received it
 * (NULL before any): a test reads the record the library set up. */
const GXFifoObj* fk_gx_cpu_fifo_record(void);

/* Bytes per vertex of a vertex format under the current descriptors, and
 * all eight at once (the decoder's input). */
u32  fk_gx_vertex_size(u32 fmt);
void fk_gx_vertex_sizes(u16 sizes[8]);

/* GXEnd calls since the reset; the check can be switched off for a test
 * that writes malformed streams on purpose. */
int  fk_gx_end_count(void);
void fk_gx_check_end(BOOL on);

/* The last GXSetProjection (row-major 4 x 4) and its type; calls made. */
const f32* fk_gx_projection_matrix(void);
int        fk_gx_projection_type(void);
int        fk_gx_projection_count(void);
/* The last GXLoadPosMtxImm (3 x 4) and its id; calls made. */
const f32* fk_gx_pos_matrix(void);
u32        fk_gx_pos_matrix_id(void);
int        fk_gx_pos_matrix_count(void);

/* Each GXSetChanMatColor with the sink position it was made at, so a
 * test can tell which primitives it coloured (the main stream's offset,
 * or the non-main sink's write position). */
typedef struct FkGxMatColor {
    u32 offset;
    u32 chan;
    GXColor color;
} FkGxMatColor;
int                 fk_gx_mat_color_count(void);
const FkGxMatColor* fk_gx_mat_color(int i);

MV_EXTERN_C_END

#endif
