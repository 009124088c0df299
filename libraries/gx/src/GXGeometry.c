/* Primitive begin and the geometry state: the flush of the state other
 * calls only recorded (dirtyState) before a primitive's header goes into
 * the FIFO, the flush primitive, line width, point size, texture-coordinate
 * offsets for lines and points, cull mode, coplanar mode and the
 * generation-mode register.
 *
 * No argument checks in either build (GXBegin is on every primitive's
 * path), and __GXinBegin is the core's: nothing here sets or reads it.
 * Every value is masked to its field, and two inputs are made safe instead
 * of reaching neighbouring bits or memory:
 *  - GXEnableTexOffsets with a coordinate of 8 or more stores and writes
 *    nothing (suTs0 has eight entries);
 *  - GXBegin keeps the vertex format to its three bits, so a format of 8
 *    or more cannot change the primitive code. */
#define MV_MODULE_FILE "GXGeometry"
#include <marvesk/private/gx.h>

/* Command byte of the flush primitive (a format-0 triangle strip). */
#define FLUSH_PRIM_CMD ((u8)GX_TRIANGLESTRIP)

/* Word of the mask register: only the coplanar bit (19) of the next
 * register write may change. */
#define COPLANAR_MASK_WORD (GX_MASKED(GX_BP_REG_MASK, GX_REG_ID) | GX_FIELD_MASK(GX_GENMODE_COPLANAR))

/* Flushes the recorded state in the order the hardware needs it: texture
 * scales, indirect mask, generation mode, vertex descriptor, attribute
 * table, then the vertex size once either of the last two changed. Out
 * of line: GXBegin only tests whether anything is dirty. */
__attribute__((noinline)) void __GXSetDirtyState(void)
{
    __GXData_struct* d = __GXData;
    u32 dirty = d->dirtyState;

    if (dirty & GX_DIRTY_SU_TEX)
        __GXSetSUTexRegs();
    if (dirty & GX_DIRTY_BP_MASK)
        __GXUpdateBPMask();
    if (dirty & GX_DIRTY_GEN_MODE)
        __GXSetGenMode();
    if (dirty & GX_DIRTY_VCD)
        __GXSetVCD();
    if (dirty & GX_DIRTY_VAT)
        __GXSetVAT();
    if (dirty & (GX_DIRTY_VCD | GX_DIRTY_VAT))
        __GXCalculateVLim();
    d->dirtyState = 0;
}

/* vNumNot and bpSentNot read as one word: both 0 means the hardware
 * needs a flush primitive before the next one. */
typedef u32 __attribute__((may_alias)) FlushWord;

static inline BOOL flushPrimNeeded(const __GXData_struct* d)
{
    return *(const FlushWord*)&d->vNumNot == 0;
}

void GXBegin(GXPrimitive type, GXVtxFmt vtxfmt, u16 nverts)
{
    __GXData_struct* d = __GXData;

    /* One test on the common path; the flush itself is out of line. */
    if (d->dirtyState != 0)
        __GXSetDirtyState();
    if (flushPrimNeeded(d))
        __GXSendFlushPrim();
    __GXWriteU8((u8)((u32)type | ((u32)vtxfmt & 7u)));
    __GXWriteU16(nverts);
}

/* Kept out of GXBegin: it is rarely needed. */
__attribute__((noinline)) void __GXSendFlushPrim(void)
{
    __GXData_struct* d = __GXData;
    /* At most 65535 x 65535 + 3: fits in 32 bits. */
    u32 words = ((u32)d->vNum * d->vLim + 3u) / 4u;
    u32 i;

    __GXWriteU8(FLUSH_PRIM_CMD);
    __GXWriteU16(d->vNum);
    for (i = 0; i < words; i++)
        __GXWriteU32(0);
    d->bpSentNot = 1;
}

void GXSetLineWidth(u8 width, GXTexOffset texOffsets)
{
    __GXData_struct* d = __GXData;

    GX_SET_FIELD_UNCHECKED(d->lpSize, width, GX_LPSIZE_LINE_WIDTH);
    GX_SET_FIELD_UNCHECKED(d->lpSize, texOffsets, GX_LPSIZE_LINE_TEX_OFFSETS);
    __GXWriteBPReg(d->lpSize);
    d->bpSentNot = 0;
}

void GXGetLineWidth(u8* width, GXTexOffset* texOffsets)
{
    u32 lp = __GXData->lpSize;

    *width = (u8)GX_GET_FIELD(lp, GX_LPSIZE_LINE_WIDTH);
    *texOffsets = (GXTexOffset)GX_GET_FIELD(lp, GX_LPSIZE_LINE_TEX_OFFSETS);
}

void GXSetPointSize(u8 pointSize, GXTexOffset texOffsets)
{
    __GXData_struct* d = __GXData;

    GX_SET_FIELD_UNCHECKED(d->lpSize, pointSize, GX_LPSIZE_POINT_SIZE);
    GX_SET_FIELD_UNCHECKED(d->lpSize, texOffsets, GX_LPSIZE_POINT_TEX_OFFSETS);
    __GXWriteBPReg(d->lpSize);
    d->bpSentNot = 0;
}

void GXGetPointSize(u8* pointSize, GXTexOffset* texOffsets)
{
    u32 lp = __GXData->lpSize;

    *pointSize = (u8)GX_GET_FIELD(lp, GX_LPSIZE_POINT_SIZE);
    *texOffsets = (GXTexOffset)GX_GET_FIELD(lp, GX_LPSIZE_POINT_TEX_OFFSETS);
}

void GXEnableTexOffsets(GXTexCoordID coord, u8 line_enable, u8 point_enable)
{
    __GXData_struct* d = __GXData;

    if ((u32)coord >= GX_MAX_TEXCOORD)
        return;
    GX_SET_FIELD_UNCHECKED(d->suTs0[coord], line_enable, GX_SUTS0_LINE_OFFSETS);
    GX_SET_FIELD_UNCHECKED(d->suTs0[coord], point_enable, GX_SUTS0_POINT_OFFSETS);
    __GXWriteBPReg(d->suTs0[coord]);
    d->bpSentNot = 0;
}

/* The cull field holds the mode with its two bits exchanged (front and
 * back swap places; none and all stay). */
static u32 exchangeCullBits(u32 mode)
{
    return ((mode & 1u) << 1) | ((mode >> 1) & 1u);
}

void GXSetCullMode(GXCullMode mode)
{
    __GXData_struct* d = __GXData;

    GX_SET_FIELD_UNCHECKED(d->genMode, exchangeCullBits((u32)mode), GX_GENMODE_CULL);
    d->dirtyState |= GX_DIRTY_GEN_MODE;
}

void GXGetCullMode(GXCullMode* mode)
{
    *mode = (GXCullMode)exchangeCullBits(GX_GET_FIELD(__GXData->genMode, GX_GENMODE_CULL));
}

/* The mask word limits the genMode write to the coplanar bit; bpSentNot
 * stays as it was. */
void GXSetCoPlanar(u8 enable)
{
    __GXData_struct* d = __GXData;

    GX_SET_FIELD_UNCHECKED(d->genMode, enable, GX_GENMODE_COPLANAR);
    __GXWriteBPReg(COPLANAR_MASK_WORD);
    __GXWriteBPReg(d->genMode);
}

void __GXSetGenMode(void)
{
    __GXData_struct* d = __GXData;

    __GXWriteBPReg(d->genMode);
    d->bpSentNot = 0;
}
