/* Matrix-vector products of the matrix library: a 3 x 4 affine matrix
 * (row-major, column 3 the translation) applied to one vector or to an
 * array of vectors, as a point (src, 1) or as a direction (src, 0: the
 * "SR" forms, rotation and scale only).
 *
 * Two forms of each product: C_ (ordinary single-precision arithmetic,
 * sums in row order; checking builds test the pointers and the count) and
 * PS (the paired-single unit: fused multiply-adds in another order, no
 * checks, so results may differ from C_ in the last bits). Paired singles
 * are the console processor's own: under qemu-ppc the PS forms stop the
 * program with SIGILL, and only the C_ forms run. The checking build
 * (libmtxD.a) reports a failed check through OSPanic, which the console's
 * run-time library provides.
 * Source and destination may be the same vector or array. The array forms
 * are meant for count >= 2: the C_ forms still process count vectors (the
 * checking build stops), the PS forms do nothing for a count below 2. */
#ifndef MARVESK_MTX_MTX_H
#define MARVESK_MTX_MTX_H

#include <marvesk/types.h>

MV_EXTERN_C_BEGIN

typedef f32 Mtx[3][4];
typedef f32 (*MtxPtr)[4];
/* A 4 x 4 matrix (projections). */
typedef f32 Mtx44[4][4];
typedef f32 (*Mtx44Ptr)[4];

typedef struct {
    f32 x, y, z;
} Vec, *VecPtr;

MV_STATIC_ASSERT(sizeof(Mtx) == 48);
MV_STATIC_ASSERT(sizeof(Vec) == 12);
MV_STATIC_ASSERT(sizeof(Mtx44) == 64);

/* The 3 x 4 identity. Declared only: no archive of the kit defines it
 * (libmtx.a has the products below); it comes from the console's run-time
 * library (docs/runtime-calls.md lists every such call). */
void PSMTXIdentity(Mtx m);

void C_MTXMultVec(MtxPtr m, VecPtr src, VecPtr dst);
void C_MTXMultVecArray(MtxPtr m, VecPtr srcBase, VecPtr dstBase, u32 count);
void C_MTXMultVecSR(MtxPtr m, VecPtr src, VecPtr dst);
void C_MTXMultVecArraySR(MtxPtr m, VecPtr srcBase, VecPtr dstBase, u32 count);

void PSMTXMultVec(MtxPtr m, VecPtr src, VecPtr dst);
void PSMTXMultVecArray(MtxPtr m, VecPtr srcBase, VecPtr dstBase, u32 count);
void PSMTXMultVecSR(MtxPtr m, VecPtr src, VecPtr dst);
void PSMTXMultVecArraySR(MtxPtr m, VecPtr srcBase, VecPtr dstBase, u32 count);

MV_EXTERN_C_END

#endif
