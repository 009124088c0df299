/* Indirect texturing: the per-TEV-stage indirect register, the three
 * indirect matrices, the indirect coordinate scales and orders, the number
 * of indirect stages, five ready-made stage set-ups, and the indirect mask
 * register that texture-memory loads flush around.
 *
 * No argument checks in either build; every value is masked to its field,
 * and two inputs are made safe instead of corrupting other registers:
 *  - a TEV stage of 16 or more would name register 0x20 and up (another
 *    register altogether): GXSetTevIndirect writes nothing for it;
 *  - matrix entries are 1024 x m truncated toward zero into 11 bits two's
 *    complement: values outside [-1024, 1023] (|m| of 1.0 or more, for
 *    instance a tile spacing of 1024 or more) saturate instead of wrapping
 *    round to the other sign, and NaN becomes -1024. */
#define MV_MODULE_FILE "GXBump"
#include <marvesk/private/gx.h>

void GXSetTevIndirect(GXTevStageID tev_stage, GXIndTexStageID ind_stage, GXIndTexFormat format,
                      GXIndTexBiasSel bias_sel, GXIndTexMtxID matrix_sel, GXIndTexWrap wrap_s,
                      GXIndTexWrap wrap_t, u8 add_prev, u8 utc_lod, GXIndTexAlphaSel alpha_sel)
{
    u32 reg;

    if ((u32)tev_stage >= GX_MAX_TEVSTAGE)
        return;
    reg = GX_MASKED(ind_stage, GX_TEVIND_IND_STAGE) | GX_MASKED(format, GX_TEVIND_FORMAT) |
          GX_MASKED(bias_sel, GX_TEVIND_BIAS) | GX_MASKED(alpha_sel, GX_TEVIND_ALPHA) |
          GX_MASKED(matrix_sel, GX_TEVIND_MATRIX) | GX_MASKED(wrap_s, GX_TEVIND_WRAP_S) |
          GX_MASKED(wrap_t, GX_TEVIND_WRAP_T) | GX_MASKED(utc_lod, GX_TEVIND_UTC_LOD) |
          GX_MASKED(add_prev, GX_TEVIND_ADD_PREV) |
          GX_MASKED(GX_BP_REG_TEVIND + tev_stage, GX_REG_ID);
    __GXWriteBPReg(reg);
    __GXData->bpSentNot = 0;
}

/* 1024 x m truncated toward zero, saturated to the 11-bit range. */
static u32 matrixEntry(f32 m)
{
    f32 scaled = 1024.0f * m;

    if (!(scaled >= -1024.0f))
        scaled = -1024.0f;
    if (scaled > 1023.0f)
        scaled = 1023.0f;
    return (u32)(s32)scaled & 0x7FFu;
}

void GXSetIndTexMtx(GXIndTexMtxID mtx_id, const f32 offset[2][3], s8 scale_exp)
{
    u32 index;
    u32 scale;
    u32 k;

    switch (mtx_id) {
    case GX_ITM_0:
    case GX_ITM_1:
    case GX_ITM_2:
        index = (u32)mtx_id - 1;
        break;
    case GX_ITM_S0:
    case GX_ITM_S1:
    case GX_ITM_S2:
        index = (u32)mtx_id - 5;
        break;
    case GX_ITM_T0:
    case GX_ITM_T1:
    case GX_ITM_T2:
        index = (u32)mtx_id - 9;
        break;
    default:
        index = 0;
        break;
    }
    scale = (u32)(u8)(scale_exp + 17);
    for (k = 0; k < 3; k++) {
        u32 reg = GX_MASKED(matrixEntry(offset[0][k]), GX_INDMTX_ROW0) |
                  GX_MASKED(matrixEntry(offset[1][k]), GX_INDMTX_ROW1) |
                  GX_MASKED(scale >> (2 * k), GX_INDMTX_SCALE) |
                  GX_MASKED(GX_BP_REG_INDMTX + 3 * index + k, GX_REG_ID);
        __GXWriteBPReg(reg);
    }
    __GXData->bpSentNot = 0;
}

void GXSetIndTexCoordScale(GXIndTexStageID ind_stage, GXIndTexScale scale_s, GXIndTexScale scale_t)
{
    __GXData_struct* d = __GXData;

    switch (ind_stage) {
    case GX_INDTEXSTAGE0:
        GX_SET_FIELD_UNCHECKED(d->IndTexScale0, scale_s, GX_INDSCALE_EVEN_S);
        GX_SET_FIELD_UNCHECKED(d->IndTexScale0, scale_t, GX_INDSCALE_EVEN_T);
        __GXWriteBPReg(d->IndTexScale0);
        break;
    case GX_INDTEXSTAGE1:
        GX_SET_FIELD_UNCHECKED(d->IndTexScale0, scale_s, GX_INDSCALE_ODD_S);
        GX_SET_FIELD_UNCHECKED(d->IndTexScale0, scale_t, GX_INDSCALE_ODD_T);
        __GXWriteBPReg(d->IndTexScale0);
        break;
    case GX_INDTEXSTAGE2:
        GX_SET_FIELD_UNCHECKED(d->IndTexScale1, scale_s, GX_INDSCALE_EVEN_S);
        GX_SET_FIELD_UNCHECKED(d->IndTexScale1, scale_t, GX_INDSCALE_EVEN_T);
        __GXWriteBPReg(d->IndTexScale1);
        break;
    case GX_INDTEXSTAGE3:
        GX_SET_FIELD_UNCHECKED(d->IndTexScale1, scale_s, GX_INDSCALE_ODD_S);
        GX_SET_FIELD_UNCHECKED(d->IndTexScale1, scale_t, GX_INDSCALE_ODD_T);
        __GXWriteBPReg(d->IndTexScale1);
        break;
    default:
        break;
    }
    d->bpSentNot = 0;
}

void GXSetIndTexOrder(GXIndTexStageID ind_stage, GXTexCoordID tex_coord, GXTexMapID tex_map)
{
    __GXData_struct* d = __GXData;
    u32 map = (tex_map == GX_TEXMAP_NULL) ? 0 : (u32)tex_map;
    u32 coord = (tex_coord == GX_TEXCOORD_NULL) ? 0 : (u32)tex_coord;

    if ((u32)ind_stage < GX_MAX_INDTEXSTAGE) {
        GX_SET_FIELD_UNCHECKED(d->iref, map, GX_IREF_MAP(ind_stage));
        GX_SET_FIELD_UNCHECKED(d->iref, coord, GX_IREF_COORD(ind_stage));
    }
    __GXWriteBPReg(d->iref);
    d->dirtyState |= GX_DIRTY_SU_TEX | GX_DIRTY_BP_MASK;
    d->bpSentNot = 0;
}

void GXSetNumIndStages(u8 nIndStages)
{
    GX_SET_FIELD_UNCHECKED(__GXData->genMode, nIndStages, GX_GENMODE_IND_STAGES);
    __GXData->dirtyState |= GX_DIRTY_BP_MASK | GX_DIRTY_GEN_MODE;
}

void GXSetTevDirect(GXTevStageID tev_stage)
{
    GXSetTevIndirect(tev_stage, GX_INDTEXSTAGE0, GX_ITF_8, GX_ITB_NONE, GX_ITM_OFF, GX_ITW_OFF,
                     GX_ITW_OFF, 0, 0, GX_ITBA_OFF);
}

void GXSetTevIndWarp(GXTevStageID tev_stage, GXIndTexStageID ind_stage, u8 signed_offsets,
                     u8 replace_mode, GXIndTexMtxID matrix_sel)
{
    GXIndTexWrap wrap = replace_mode ? GX_ITW_0 : GX_ITW_OFF;

    GXSetTevIndirect(tev_stage, ind_stage, GX_ITF_8, signed_offsets ? GX_ITB_STU : GX_ITB_NONE,
                     matrix_sel, wrap, wrap, 0, 0, GX_ITBA_OFF);
}

static GXIndTexWrap tileWrap(u16 tilesize)
{
    switch (tilesize) {
    case 256:
        return GX_ITW_256;
    case 128:
        return GX_ITW_128;
    case 64:
        return GX_ITW_64;
    case 32:
        return GX_ITW_32;
    case 16:
        return GX_ITW_16;
    default:
        return GX_ITW_OFF;
    }
}

void GXSetTevIndTile(GXTevStageID tev_stage, GXIndTexStageID ind_stage, u16 tilesize_s,
                     u16 tilesize_t, u16 tilespacing_s, u16 tilespacing_t,
                     GXIndTexFormat format, GXIndTexMtxID matrix_sel, GXIndTexBiasSel bias_sel,
                     GXIndTexAlphaSel alpha_sel)
{
    f32 mtx[2][3];

    mtx[0][0] = (f32)tilespacing_s * (1.0f / 1024.0f);
    mtx[0][1] = 0.0f;
    mtx[0][2] = 0.0f;
    mtx[1][0] = 0.0f;
    mtx[1][1] = (f32)tilespacing_t * (1.0f / 1024.0f);
    mtx[1][2] = 0.0f;
    GXSetIndTexMtx(matrix_sel, (const f32(*)[3])mtx, 10);
    GXSetTevIndirect(tev_stage, ind_stage, format, bias_sel, matrix_sel, tileWrap(tilesize_s),
                     tileWrap(tilesize_t), 0, 1, alpha_sel);
}

/* Matrices 1-3 select their S and T variants; any other code selects no
 * matrix for the two stages. */
void GXSetTevIndBumpST(GXTevStageID tev_stage, GXIndTexStageID ind_stage,
                       GXIndTexMtxID matrix_sel)
{
    GXIndTexMtxID sm = GX_ITM_OFF;
    GXIndTexMtxID tm = GX_ITM_OFF;

    if (matrix_sel >= GX_ITM_0 && matrix_sel <= GX_ITM_2) {
        sm = (GXIndTexMtxID)(GX_ITM_S0 + (matrix_sel - GX_ITM_0));
        tm = (GXIndTexMtxID)(GX_ITM_T0 + (matrix_sel - GX_ITM_0));
    }
    GXSetTevIndirect(tev_stage, ind_stage, GX_ITF_8, GX_ITB_ST, sm, GX_ITW_0, GX_ITW_0, 0, 0,
                     GX_ITBA_OFF);
    GXSetTevIndirect((GXTevStageID)(tev_stage + 1), ind_stage, GX_ITF_8, GX_ITB_ST, tm, GX_ITW_0,
                     GX_ITW_0, 1, 0, GX_ITBA_OFF);
    GXSetTevIndirect((GXTevStageID)(tev_stage + 2), ind_stage, GX_ITF_8, GX_ITB_NONE, GX_ITM_OFF,
                     GX_ITW_OFF, GX_ITW_OFF, 1, 0, GX_ITBA_OFF);
}

void GXSetTevIndBumpXYZ(GXTevStageID tev_stage, GXIndTexStageID ind_stage,
                        GXIndTexMtxID matrix_sel)
{
    GXSetTevIndirect(tev_stage, ind_stage, GX_ITF_8, GX_ITB_STU, matrix_sel, GX_ITW_OFF,
                     GX_ITW_OFF, 0, 0, GX_ITBA_OFF);
}

void GXSetTevIndRepeat(GXTevStageID tev_stage)
{
    GXSetTevIndirect(tev_stage, GX_INDTEXSTAGE0, GX_ITF_8, GX_ITB_NONE, GX_ITM_OFF, GX_ITW_0,
                     GX_ITW_0, 1, 0, GX_ITBA_OFF);
}

/* Nothing to send: the mask register is written where it changes. */
void __GXUpdateBPMask(void)
{
}

void __GXSetIndirectMask(u32 mask)
{
    GX_SET_FIELD_UNCHECKED(__GXData->bpMask, mask, GX_INDMASK_BITS);
    __GXWriteBPReg(__GXData->bpMask);
    __GXData->bpSentNot = 0;
}

/* The mask register written unchanged: texture-memory loads and
 * invalidations are bracketed by it. */
void __GXFlushTextureState(void)
{
    __GXWriteBPReg(__GXData->bpMask);
    __GXData->bpSentNot = 0;
}
