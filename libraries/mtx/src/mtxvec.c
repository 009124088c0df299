/* Matrix-vector products: m (3 x 4, row-major, column 3 the translation)
 * times a point (x, y, z, 1) or a direction (x, y, z, 0), for one vector
 * or an array.
 *
 * C_ forms: each row is ((m0 x + m1 y) + m2 z) [+ m3], every product and
 * every sum rounded to single precision (this file is built with
 * -ffp-contract=off so nothing is fused); checking builds test the
 * pointers and the array count.
 *
 * PS forms: paired-single code (two lanes per instruction, fused
 * multiply-adds), no checks. Their evaluation order is fixed:
 *   one vector, point:      fma(m2, z, m0 x) + fma(m3, 1, m1 y)
 *   one vector, direction:  fma(m2, z, m0 x + m1 y)
 *   array rows 0/1, point:  fma(m2, z, fma(m1, y, fma(m0, x, m3)))
 *   array rows 0/1, dir.:   fma(m2, z, fma(m1, y, m0 x))
 *   array row 2, point:     fma(m2, z, m0 x) + fma(m3, 1, m1 y)
 *   array row 2, direction: fma(m2, z, m0 x) + m1 y
 * The array forms keep the matrix in f6-f13 (rows 0 and 1 merged column
 * by column, row 2 as two pairs), do the first vector before the loop and
 * load each next source before storing the current result, so an array
 * may be transformed in place. ctr = count - 1, so a count below 2 returns
 * at once instead of looping 2^32 times.
 * GQR0 must be the kit's default (plain floats, no scaling); a one-word
 * psq_l sets the second lane to 1.0, which supplies the "1" above. */
#define MV_MODULE_FILE "mtxvec.c"
#include <marvesk/os/OS.h>
#include <marvesk/mtx/mtx.h>

void C_MTXMultVec(MtxPtr m, VecPtr src, VecPtr dst)
{
    ASSERTMSGLINE(__LINE__, m, "MTXMultVec():  NULL MtxPtr 'm' ");
    ASSERTMSGLINE(__LINE__, src, "MTXMultVec():  NULL VecPtr 'src' ");
    ASSERTMSGLINE(__LINE__, dst, "MTXMultVec():  NULL VecPtr 'dst' ");

    /* Read the whole source first: src may be dst. */
    const f32 x = src->x, y = src->y, z = src->z;
    dst->x = m[0][0] * x + m[0][1] * y + m[0][2] * z + m[0][3];
    dst->y = m[1][0] * x + m[1][1] * y + m[1][2] * z + m[1][3];
    dst->z = m[2][0] * x + m[2][1] * y + m[2][2] * z + m[2][3];
}

void C_MTXMultVecArray(MtxPtr m, VecPtr srcBase, VecPtr dstBase, u32 count)
{
    ASSERTMSGLINE(__LINE__, m, "MTXMultVecArray():  NULL MtxPtr 'm' ");
    ASSERTMSGLINE(__LINE__, srcBase, "MTXMultVecArray():  NULL VecPtr 'srcBase' ");
    ASSERTMSGLINE(__LINE__, dstBase, "MTXMultVecArray():  NULL VecPtr 'dstBase' ");
    ASSERTMSGLINE(__LINE__, count > 1, "MTXMultVecArray():  count must be greater than 1.");

    for (u32 i = 0; i < count; i++) {
        const f32 x = srcBase[i].x, y = srcBase[i].y, z = srcBase[i].z;
        dstBase[i].x = m[0][0] * x + m[0][1] * y + m[0][2] * z + m[0][3];
        dstBase[i].y = m[1][0] * x + m[1][1] * y + m[1][2] * z + m[1][3];
        dstBase[i].z = m[2][0] * x + m[2][1] * y + m[2][2] * z + m[2][3];
    }
}

void C_MTXMultVecSR(MtxPtr m, VecPtr src, VecPtr dst)
{
    ASSERTMSGLINE(__LINE__, m, "MTXMultVecSR():  NULL MtxPtr 'm' ");
    ASSERTMSGLINE(__LINE__, src, "MTXMultVecSR():  NULL VecPtr 'src' ");
    ASSERTMSGLINE(__LINE__, dst, "MTXMultVecSR():  NULL VecPtr 'dst' ");

    const f32 x = src->x, y = src->y, z = src->z;
    dst->x = m[0][0] * x + m[0][1] * y + m[0][2] * z;
    dst->y = m[1][0] * x + m[1][1] * y + m[1][2] * z;
    dst->z = m[2][0] * x + m[2][1] * y + m[2][2] * z;
}

void C_MTXMultVecArraySR(MtxPtr m, VecPtr srcBase, VecPtr dstBase, u32 count)
{
    ASSERTMSGLINE(__LINE__, m, "MTXMultVecArraySR():  NULL MtxPtr 'm' ");
    ASSERTMSGLINE(__LINE__, srcBase, "MTXMultVecArraySR():  NULL VecPtr 'srcBase' ");
    ASSERTMSGLINE(__LINE__, dstBase, "MTXMultVecArraySR():  NULL VecPtr 'dstBase' ");
    ASSERTMSGLINE(__LINE__, count > 1, "MTXMultVecArraySR():  count must be greater than 1.");

    for (u32 i = 0; i < count; i++) {
        const f32 x = srcBase[i].x, y = srcBase[i].y, z = srcBase[i].z;
        dstBase[i].x = m[0][0] * x + m[0][1] * y + m[0][2] * z;
        dstBase[i].y = m[1][0] * x + m[1][1] * y + m[1][2] * z;
        dstBase[i].z = m[2][0] * x + m[2][1] * y + m[2][2] * z;
    }
}

/* ---- Paired-single forms (r3 = m, r4 = src, r5 = dst, r6 = count) ---- */
__asm__(
    "	.text\n"
    "	.balign 4\n"
    "	.globl PSMTXMultVec\n"
    "	.type PSMTXMultVec, @function\n"
    "PSMTXMultVec:\n"
    "	psq_l     f0, 0(r4), 0, 0\n"      /* (x, y) */
    "	psq_l     f2, 0(r3), 0, 0\n"      /* (m00, m01) */
    "	psq_l     f1, 8(r4), 1, 0\n"      /* (z, 1) */
    "	ps_mul    f4, f2, f0\n"           /* (m00 x, m01 y) */
    "	psq_l     f3, 8(r3), 0, 0\n"      /* (m02, m03) */
    "	ps_madd   f5, f3, f1, f4\n"       /* (m02 z + m00 x, m03 + m01 y) */
    "	psq_l     f8, 16(r3), 0, 0\n"
    "	ps_sum0   f6, f5, f6, f5\n"
    "	psq_l     f9, 24(r3), 0, 0\n"
    "	ps_mul    f10, f8, f0\n"
    "	psq_st    f6, 0(r5), 1, 0\n"
    "	ps_madd   f12, f9, f1, f10\n"
    "	psq_l     f2, 32(r3), 0, 0\n"
    "	ps_sum0   f13, f12, f13, f12\n"
    "	psq_l     f3, 40(r3), 0, 0\n"
    "	ps_mul    f4, f2, f0\n"
    "	psq_st    f13, 4(r5), 1, 0\n"
    "	ps_madd   f5, f3, f1, f4\n"
    "	ps_sum0   f6, f5, f6, f5\n"
    "	psq_st    f6, 8(r5), 1, 0\n"
    "	blr\n"
    "	.size PSMTXMultVec, .-PSMTXMultVec\n"

    "	.balign 4\n"
    "	.globl PSMTXMultVecSR\n"
    "	.type PSMTXMultVecSR, @function\n"
    "PSMTXMultVecSR:\n"
    "	psq_l     f0, 0(r4), 0, 0\n"      /* (x, y) */
    "	psq_l     f2, 0(r3), 0, 0\n"      /* (m00, m01) */
    "	psq_l     f1, 8(r4), 1, 0\n"      /* (z, 1) */
    "	ps_mul    f4, f2, f0\n"           /* (m00 x, m01 y) */
    "	psq_l     f3, 8(r3), 0, 0\n"      /* (m02, m03) */
    "	ps_sum0   f5, f4, f4, f4\n"       /* m00 x + m01 y */
    "	psq_l     f8, 16(r3), 0, 0\n"
    "	ps_madd   f6, f3, f1, f5\n"       /* m02 z + (m00 x + m01 y) */
    "	psq_l     f9, 24(r3), 0, 0\n"
    "	ps_mul    f10, f8, f0\n"
    "	psq_st    f6, 0(r5), 1, 0\n"
    "	ps_sum0   f11, f10, f10, f10\n"
    "	psq_l     f2, 32(r3), 0, 0\n"
    "	ps_madd   f12, f9, f1, f11\n"
    "	psq_l     f3, 40(r3), 0, 0\n"
    "	ps_mul    f4, f2, f0\n"
    "	psq_st    f12, 4(r5), 1, 0\n"
    "	ps_sum0   f5, f4, f4, f4\n"
    "	ps_madd   f6, f3, f1, f5\n"
    "	psq_st    f6, 8(r5), 1, 0\n"
    "	blr\n"
    "	.size PSMTXMultVecSR, .-PSMTXMultVecSR\n"

    /* Matrix registers of the array forms:
     *   f6 = (m00, m10)  f7 = (m01, m11)  f8 = (m02, m12)  f9 = (m03, m13)
     *   f10 = (m20, m21) f11 = (m22, m23)
     * Source pair f0 = (x, y), f1 = (z, 1); results f2 = (x', y'), f3 = z'. */
    "	.balign 4\n"
    "	.globl PSMTXMultVecArray\n"
    "	.type PSMTXMultVecArray, @function\n"
    "PSMTXMultVecArray:\n"
    "	cmplwi    r6, 2\n"              /* fewer than two vectors: nothing */
    "	bltlr\n"
    "	psq_l     f2, 0(r3), 0, 0\n"
    "	psq_l     f4, 16(r3), 0, 0\n"
    "	psq_l     f3, 8(r3), 0, 0\n"
    "	psq_l     f5, 24(r3), 0, 0\n"
    "	ps_merge00 f6, f2, f4\n"
    "	ps_merge11 f7, f2, f4\n"
    "	ps_merge00 f8, f3, f5\n"
    "	ps_merge11 f9, f3, f5\n"
    "	psq_l     f10, 32(r3), 0, 0\n"
    "	psq_l     f11, 40(r3), 0, 0\n"
    "	addi      r7, r6, -1\n"
    "	psq_l     f0, 0(r4), 0, 0\n"
    "	mtctr     r7\n"
    "	psq_l     f1, 8(r4), 1, 0\n"
    "	ps_madds0 f2, f6, f0, f9\n"       /* fma(m0, x, m3) */
    "	ps_mul    f4, f10, f0\n"          /* (m20 x, m21 y) */
    "	ps_madds1 f2, f7, f0, f2\n"       /* fma(m1, y, .) */
    "	ps_madd   f5, f11, f1, f4\n"      /* (fma(m22, z, m20 x), fma(m23, 1, m21 y)) */
    "	ps_madds0 f2, f8, f1, f2\n"       /* fma(m2, z, .) */
    "	ps_sum0   f3, f5, f3, f5\n"
    "1:\n"
    "	psq_l     f0, 12(r4), 0, 0\n"     /* next source before the stores */
    "	psq_l     f1, 20(r4), 1, 0\n"
    "	addi      r4, r4, 12\n"
    "	psq_st    f2, 0(r5), 0, 0\n"
    "	psq_st    f3, 8(r5), 1, 0\n"
    "	addi      r5, r5, 12\n"
    "	ps_madds0 f2, f6, f0, f9\n"
    "	ps_mul    f4, f10, f0\n"
    "	ps_madds1 f2, f7, f0, f2\n"
    "	ps_madd   f5, f11, f1, f4\n"
    "	ps_madds0 f2, f8, f1, f2\n"
    "	ps_sum0   f3, f5, f3, f5\n"
    "	bdnz      1b\n"
    "	psq_st    f2, 0(r5), 0, 0\n"
    "	psq_st    f3, 8(r5), 1, 0\n"
    "	blr\n"
    "	.size PSMTXMultVecArray, .-PSMTXMultVecArray\n"

    "	.balign 4\n"
    "	.globl PSMTXMultVecArraySR\n"
    "	.type PSMTXMultVecArraySR, @function\n"
    "PSMTXMultVecArraySR:\n"
    "	cmplwi    r6, 2\n"              /* fewer than two vectors: nothing */
    "	bltlr\n"
    "	psq_l     f2, 0(r3), 0, 0\n"
    "	psq_l     f4, 16(r3), 0, 0\n"
    "	psq_l     f3, 8(r3), 0, 0\n"
    "	psq_l     f5, 24(r3), 0, 0\n"
    "	ps_merge00 f6, f2, f4\n"
    "	ps_merge11 f7, f2, f4\n"
    "	ps_merge00 f8, f3, f5\n"
    "	psq_l     f10, 32(r3), 0, 0\n"
    "	psq_l     f11, 40(r3), 0, 0\n"
    "	addi      r7, r6, -1\n"
    "	psq_l     f0, 0(r4), 0, 0\n"
    "	mtctr     r7\n"
    "	psq_l     f1, 8(r4), 1, 0\n"
    "	ps_muls0  f2, f6, f0\n"           /* m0 x */
    "	ps_mul    f4, f10, f0\n"          /* (m20 x, m21 y) */
    "	ps_madds1 f2, f7, f0, f2\n"       /* fma(m1, y, .) */
    "	ps_madd   f5, f11, f1, f4\n"      /* lane 0: fma(m22, z, m20 x) */
    "	ps_madds0 f2, f8, f1, f2\n"       /* fma(m2, z, .) */
    "	ps_sum0   f3, f5, f3, f4\n"       /* fma(m22, z, m20 x) + m21 y */
    "1:\n"
    "	psq_l     f0, 12(r4), 0, 0\n"
    "	psq_l     f1, 20(r4), 1, 0\n"
    "	addi      r4, r4, 12\n"
    "	psq_st    f2, 0(r5), 0, 0\n"
    "	psq_st    f3, 8(r5), 1, 0\n"
    "	addi      r5, r5, 12\n"
    "	ps_muls0  f2, f6, f0\n"
    "	ps_mul    f4, f10, f0\n"
    "	ps_madds1 f2, f7, f0, f2\n"
    "	ps_madd   f5, f11, f1, f4\n"
    "	ps_madds0 f2, f8, f1, f2\n"
    "	ps_sum0   f3, f5, f3, f4\n"
    "	bdnz      1b\n"
    "	psq_st    f2, 0(r5), 0, 0\n"
    "	psq_st    f3, 8(r5), 1, 0\n"
    "	blr\n"
    "	.size PSMTXMultVecArraySR, .-PSMTXMultVecArraySR\n");
