/* Graphics library internals shared by its modules, the graphics core
 * (outside the library: on the console the kit's, in tests the fake kit)
 * and the tests: the state block, the register-write helpers, register IDs,
 * the name of every register field and the field helpers, the FIFO object
 * and the internal views of the opaque records.
 *
 * A module defines MV_MODULE_FILE before including this header (the
 * checking build's field check panics with it). */
#ifndef MARVESK_PRIVATE_GX_H
#define MARVESK_PRIVATE_GX_H

#include <marvesk/gx/GX.h>
#include <marvesk/os/OS.h>

MV_EXTERN_C_BEGIN

/* ---- Register IDs (bits 24-31 of a register word) --------------------- */

#define GX_BP_CMD            0x61  /* command byte of a register write */
#define GX_BP_REG_GENMODE    0x00
#define GX_BP_REG_INDMTX     0x06  /* 0x06 + 3i .. 0x08 + 3i: matrix i */
#define GX_BP_REG_INDMASK    0x0F  /* bpMask */
#define GX_BP_REG_TEVIND     0x10  /* + TEV stage */
#define GX_BP_REG_LPSIZE     0x22
#define GX_BP_REG_INDSCALE0  0x25
#define GX_BP_REG_INDSCALE1  0x26
#define GX_BP_REG_IREF       0x27
#define GX_BP_REG_TREF       0x28  /* + stage / 2 */
#define GX_BP_REG_SUTS0      0x30  /* + 2 x coordinate */
#define GX_BP_REG_SUTS1      0x31  /* + 2 x coordinate */
#define GX_BP_REG_LOADBLOCK  0x60
#define GX_BP_REG_LOADEVEN   0x61
#define GX_BP_REG_LOADODD    0x62
#define GX_BP_REG_LOADCOUNT  0x63
#define GX_BP_REG_TLUTSRC    0x64
#define GX_BP_REG_TLUTDST    0x65
#define GX_BP_REG_INVALIDATE 0x66
#define GX_BP_REG_MASK       0xFE  /* bits 0-23: fields the next write may change */

/* ---- Register fields ---------------------------------------------------- */

/* Every field of a register word is named once here, as its width and its
 * lowest bit ("width, shift"); the helpers below take the name, e.g.
 * GX_SET_FIELD(t->mode0, wrap_s, GX_TMODE0_WRAP_S). A field whose place
 * depends on a stage or coordinate is named by a function-like macro of
 * it. */

/* Every register word: its register ID (GX_BP_REG_*, the per-map IDs and
 * the display-list builder's GD_BP_REG_*). */
#define GX_REG_ID 8, 24

/* The mask word (ID GX_BP_REG_MASK): the fields of the next write that may
 * change, as a mask of bits 0-23. */
#define GX_BPMASK_BITS 24, 0

/* Addresses in register fields count 32-byte units (the address shifted
 * right by GX_ADDR_UNIT_SHIFT); the 2 KB forms (GX_TREGION_ADDR_2K,
 * GX_INVALIDATE_ADDR_2K) shift by GX_TMEM_2K_SHIFT, and palette offsets
 * (GX_LOADTLUT1_TMEM_OFFSET) count 512-byte units from the odd half of
 * texture memory, GX_TMEM_ODD_BASE. */
#define GX_ADDR_UNIT_SHIFT 5
#define GX_ADDR_UNIT       (1u << GX_ADDR_UNIT_SHIFT)
#define GX_TMEM_2K_SHIFT   (GX_ADDR_UNIT_SHIFT + GX_FIELD_SHIFT(GX_TREGION_ADDR_2K))
#define GX_TLUT_UNIT_SHIFT 9
#define GX_TMEM_EVEN_BASE  0x00000u
#define GX_TMEM_ODD_BASE   0x80000u

/* Texture mode word 0 (texture object mode0, state block tMode0). */
#define GX_TMODE0_WRAP_S      2, 0
#define GX_TMODE0_WRAP_T      2, 2
#define GX_TMODE0_MAG_FILTER  1, 4   /* 1: linear */
#define GX_TMODE0_MIN_FILTER  3, 5   /* hardware code (GX2HWFiltConv) */
#define GX_TMODE0_NO_EDGE_LOD 1, 8   /* set when edge LOD is off */
#define GX_TMODE0_LOD_BIAS    8, 9   /* signed, 1/32 steps */
#define GX_TMODE0_RESERVED    2, 17  /* always 0 */
#define GX_TMODE0_MAX_ANISO   2, 19
#define GX_TMODE0_BIAS_CLAMP  1, 21

/* Texture mode word 1 (mode1): LODs in 1/16 steps. */
#define GX_TMODE1_MIN_LOD 8, 0
#define GX_TMODE1_MAX_LOD 8, 8

/* Texture image word 0 (image0, state block tImage0). */
#define GX_TIMAGE0_WIDTH_MINUS_1  10, 0
#define GX_TIMAGE0_HEIGHT_MINUS_1 10, 10
#define GX_TIMAGE0_FORMAT         4, 20  /* GXTexFmt & 15 */

/* Texture image word 3 (image3): the image's physical address / 32. */
#define GX_TIMAGE3_ADDR 21, 0

/* A texture-memory region's words image1 (even half) and image2 (odd
 * half), one layout. */
#define GX_TREGION_ADDR        15, 0  /* texture-memory address / 32 */
#define GX_TREGION_ADDR_2K     9, 6   /* the same address in 2 KB units */
#define GX_TREGION_WIDTH_CODE  3, 15  /* cache size code; 0 none */
#define GX_TREGION_HEIGHT_CODE 3, 18
#define GX_TREGION_PRELOADED   1, 21

/* A palette object's tlut word. */
#define GX_TLUT_TMEM_OFFSET 10, 0  /* as GX_LOADTLUT1_TMEM_OFFSET */
#define GX_TLUT_FORMAT      2, 10  /* GXTlutFmt */

/* Palette load source (loadTlut0, ID GX_BP_REG_TLUTSRC) and destination
 * (loadTlut1, ID GX_BP_REG_TLUTDST). */
#define GX_LOADTLUT0_ADDR        21, 0  /* physical address / 32 */
#define GX_LOADTLUT1_TMEM_OFFSET 10, 0  /* (texture-memory address - GX_TMEM_ODD_BASE) / 512 */
#define GX_LOADTLUT1_SIZE        11, 10 /* GXTlutSize, 16-entry units */

/* Texture loads: source (GX_BP_REG_LOADBLOCK), destinations in the even
 * and odd halves (GX_BP_REG_LOADEVEN, GX_BP_REG_LOADODD), count
 * (GX_BP_REG_LOADCOUNT). */
#define GX_LOAD_BLOCK_ADDR   21, 0  /* physical address / 32 */
#define GX_LOAD_TMEM_ADDR    15, 0  /* texture-memory address / 32 */
#define GX_LOAD_COUNT_TILES  15, 0
#define GX_LOAD_COUNT_FORMAT 2, 15  /* the texture object's loadFmt */

/* Cache invalidation (GX_BP_REG_INVALIDATE). */
#define GX_INVALIDATE_ADDR_2K 9, 0  /* texture-memory address in 2 KB units */
#define GX_INVALIDATE_COUNT   4, 9
/* The word that invalidates a whole 512 KB half of texture memory from its
 * base: count 8, a 512 KB cache's width and height codes (5) less one
 * each, as a region's invalidation counts them. */
#define GX_INVALIDATE_HALF(base)                                                                   \
    (GX_MASKED(GX_BP_REG_INVALIDATE, GX_REG_ID) |                                                  \
     GX_MASKED((base) >> GX_TMEM_2K_SHIFT, GX_INVALIDATE_ADDR_2K) | GX_MASKED(8, GX_INVALIDATE_COUNT))

/* Setup-unit scale words suTs0 (S) and suTs1 (T), per coordinate. */
#define GX_SUTS_SIZE_MINUS_1   16, 0
#define GX_SUTS_RANGE_BIAS     1, 16
#define GX_SUTS_CYL_WRAP       1, 17
#define GX_SUTS0_LINE_OFFSETS  1, 18  /* suTs0 only */
#define GX_SUTS0_POINT_OFFSETS 1, 19  /* suTs0 only */

/* Line and point word (lpSize). */
#define GX_LPSIZE_LINE_WIDTH         8, 0
#define GX_LPSIZE_POINT_SIZE         8, 8
#define GX_LPSIZE_LINE_TEX_OFFSETS   3, 16
#define GX_LPSIZE_POINT_TEX_OFFSETS  3, 19

/* Generation mode (genMode). */
#define GX_GENMODE_TEV_STAGES_MINUS_1 4, 10
#define GX_GENMODE_CULL               2, 14  /* GXCullMode, its two bits exchanged */
#define GX_GENMODE_IND_STAGES         3, 16
#define GX_GENMODE_COPLANAR           1, 19

/* Indirect orders (iref): per indirect stage 0-3, its map and coordinate. */
#define GX_IREF_MAP(stage)   3, (6 * (stage))
#define GX_IREF_COORD(stage) 3, (6 * (stage) + 3)

/* TEV orders (tref), two TEV stages a word: each one's map, coordinate,
 * map enable and colour channel (set by the graphics core). */
#define GX_TREF_EVEN_MAP    3, 0
#define GX_TREF_EVEN_COORD  3, 3
#define GX_TREF_EVEN_ENABLE 1, 6
#define GX_TREF_EVEN_COLOR  3, 7
#define GX_TREF_ODD_MAP     3, 12
#define GX_TREF_ODD_COORD   3, 15
#define GX_TREF_ODD_ENABLE  1, 18
#define GX_TREF_ODD_COLOR   3, 19

/* Indirect coordinate scales: IndTexScale0 holds indirect stages 0 (even)
 * and 1 (odd), IndTexScale1 stages 2 (even) and 3 (odd). */
#define GX_INDSCALE_EVEN_S 4, 0
#define GX_INDSCALE_EVEN_T 4, 4
#define GX_INDSCALE_ODD_S  4, 8
#define GX_INDSCALE_ODD_T  4, 12

/* Indirect mask word (bpMask). */
#define GX_INDMASK_BITS 8, 0

/* TEV indirect word (ID GX_BP_REG_TEVIND + TEV stage). */
#define GX_TEVIND_IND_STAGE 2, 0
#define GX_TEVIND_FORMAT    2, 2
#define GX_TEVIND_BIAS      3, 4
#define GX_TEVIND_ALPHA     2, 7
#define GX_TEVIND_MATRIX    4, 9
#define GX_TEVIND_WRAP_S    3, 13
#define GX_TEVIND_WRAP_T    3, 16
#define GX_TEVIND_UTC_LOD   1, 19  /* LOD from the coordinate before the offset */
#define GX_TEVIND_ADD_PREV  1, 20

/* Indirect matrix words, three per matrix (ID GX_BP_REG_INDMTX + 3i + k):
 * column k's entries (1024 x m, 11 bits two's complement) and two bits of
 * the scale exponent + 17 (bits 2k and 2k+1). */
#define GX_INDMTX_ROW0  11, 0
#define GX_INDMTX_ROW1  11, 11
#define GX_INDMTX_SCALE 2, 22

/* Pixel state, written by the display-list builder (gd): fog, blending,
 * depth compare, destination alpha and draw sync (IDs GD_BP_REG_*). */

/* Fog words A, B's mantissa and B's exponent: each value fills bits 0-23
 * (A as its float's bits above the low 12). */
#define GX_FOGA_VALUE     24, 0
#define GX_FOGBMANT_VALUE 24, 0
#define GX_FOGBEXP_VALUE  24, 0

/* Fog word C: C as its float's bits above the low 12, the projection and
 * the fog function. */
#define GX_FOGC_VALUE 20, 0
#define GX_FOGC_ORTHO 1, 20  /* orthographic projection */
#define GX_FOGC_TYPE  3, 21  /* GXFogType & 7 */

/* Fog colour word. */
#define GX_FOGCOLOR_B 8, 0
#define GX_FOGCOLOR_G 8, 8
#define GX_FOGCOLOR_R 8, 16

/* Blend mode word. */
#define GX_BLENDMODE_BLEND        1, 0   /* GX_BM_BLEND or GX_BM_SUBTRACT */
#define GX_BLENDMODE_LOGIC        1, 1   /* GX_BM_LOGIC */
#define GX_BLENDMODE_DITHER       1, 2
#define GX_BLENDMODE_COLOR_UPDATE 1, 3
#define GX_BLENDMODE_ALPHA_UPDATE 1, 4
#define GX_BLENDMODE_DST_FACTOR   3, 5   /* GXBlendFactor */
#define GX_BLENDMODE_SRC_FACTOR   3, 8   /* GXBlendFactor */
#define GX_BLENDMODE_SUBTRACT     1, 11  /* GX_BM_SUBTRACT */
#define GX_BLENDMODE_LOGIC_OP     4, 12  /* GXLogicOp */

/* Depth mode word. */
#define GX_ZMODE_COMPARE 1, 0
#define GX_ZMODE_FUNC    3, 1  /* GXCompare */
#define GX_ZMODE_UPDATE  1, 4

/* Destination alpha word. */
#define GX_DSTALPHA_ALPHA  8, 0
#define GX_DSTALPHA_ENABLE 1, 8

/* Draw-sync words A and B: the token. */
#define GX_DRAWSYNC_TOKEN 16, 0

/* A one-bit field at bit n, chosen at run time: a coordinate's bit of
 * tcsManEnab, or a flag of the scale words given by its GX_FIELD_SHIFT. */
#define GX_FLAG_BIT(n) 1, (n)

/* ---- Field helpers ----------------------------------------------------- */

/* Each helper takes one of the field names above where it says "field";
 * the name expands to the width and the shift before the helper's body
 * sees them. */

/* The bits of a field, GX_FIELD_MASK(field), and its lowest bit,
 * GX_FIELD_SHIFT(field). */
#define GX_FIELD_MASK(...)  GX_FIELD_MASK_(__VA_ARGS__)
#define GX_FIELD_SHIFT(...) GX_FIELD_SHIFT_(__VA_ARGS__)
/* Reads a field of a register word: GX_GET_FIELD(word, field). */
#define GX_GET_FIELD(word, ...) GX_GET_FIELD_(word, __VA_ARGS__)

/* Stores value in a field of a register word: GX_SET_FIELD(word, value,
 * field). The value is always masked to the field's width, so nothing
 * spills into a neighbouring field or the register ID; the checking build
 * first panics when it does not fit. */
#define GX_SET_FIELD(word, value, ...) GX_SET_FIELD_(word, value, __VA_ARGS__)

/* Stores a value masked to a field, never checking (modules without
 * argument checks in either build): GX_SET_FIELD_UNCHECKED(word, value,
 * field). */
#define GX_SET_FIELD_UNCHECKED(word, value, ...) GX_SET_FIELD_UNCHECKED_(word, value, __VA_ARGS__)

/* A value masked to a field, for modules that never check (no panic in
 * either build): GX_MASKED(value, field). */
#define GX_MASKED(value, ...) GX_MASKED_(value, __VA_ARGS__)

/* Replaces the register ID (bits 24-31) of a word. */
#define GX_SET_REG_ID(word, id) GX_SET_FIELD_UNCHECKED(word, (u8)(id), GX_REG_ID)

/* The bodies, on the expanded width and shift. */
#define GX_FIELD_MASK_(width, shift)  ((((u32)1 << (width)) - 1u) << (shift))
#define GX_FIELD_SHIFT_(width, shift) (shift)
#define GX_GET_FIELD_(word, width, shift) (((u32)(word) >> (shift)) & (((u32)1 << (width)) - 1u))
#define GX_MASKED_(value, width, shift) ((((u32)(value)) & (((u32)1 << (width)) - 1u)) << (shift))
#define GX_SET_FIELD_UNCHECKED_(word, value, width, shift)                                 \
    ((word) = ((word) & ~GX_FIELD_MASK_(width, shift)) | GX_MASKED_(value, width, shift))
#if MV_CHECKING
#define GX_SET_FIELD_(word, value, width, shift)                                           \
    do {                                                                                   \
        u32 gx_v_ = (u32)(value);                                                          \
        if (gx_v_ >> (width))                                                              \
            OSPanic(MV_MODULE_FILE, __LINE__, "GX Internal: Register field out of range"); \
        (word) = ((word) & ~GX_FIELD_MASK_(width, shift)) |                                \
                 ((gx_v_ & (((u32)1 << (width)) - 1u)) << (shift));                        \
    } while (0)
#else
#define GX_SET_FIELD_(word, value, width, shift)                                           \
    do {                                                                                   \
        u32 gx_v_ = (u32)(value);                                                          \
        (word) = ((word) & ~GX_FIELD_MASK_(width, shift)) |                                \
                 ((gx_v_ & (((u32)1 << (width)) - 1u)) << (shift));                        \
    } while (0)
#endif

/* ---- The state block ---------------------------------------------------- */

/* Bits of dirtyState, flushed by GXBegin in this order (then the vertex
 * size when 0x8 or 0x10 was set). */
#define GX_DIRTY_SU_TEX   0x01u  /* __GXSetSUTexRegs */
#define GX_DIRTY_BP_MASK  0x02u  /* __GXUpdateBPMask */
#define GX_DIRTY_GEN_MODE 0x04u  /* __GXSetGenMode */
#define GX_DIRTY_VCD      0x08u  /* __GXSetVCD */
#define GX_DIRTY_VAT      0x10u  /* __GXSetVAT */

/* One attribute's entry of a vertex format, as the core keeps it. */
typedef struct __GXVtxFmtEntry {
    u8 cnt;   /* GXCompCnt */
    u8 type;  /* GXCompType */
    u8 frac;
    u8 pad;
} __GXVtxFmtEntry;

/* The graphics core's shadow of the hardware registers. Register words
 * keep their register ID in bits 24-31 (set by the core at init). */
typedef struct __GXData_struct {
    /* Read together: both 0 means a flush primitive precedes the next
     * primitive. Kept adjacent, vNumNot first. */
    u16 vNumNot;    /* 0 when vNum is non-zero */
    u16 bpSentNot;  /* 0 after any register write; 1 after the flush primitive */
    u16 vNum;       /* vertex count of the flush primitive */
    u16 vLim;       /* bytes per vertex (the core's __GXCalculateVLim) */
    u32 cpEnable;
    u32 lpSize;     /* GX_LPSIZE_* */
    u32 genMode;    /* GX_GENMODE_* */
    u32 suTs0[8];   /* per coordinate: GX_SUTS_*, GX_SUTS0_* */
    u32 suTs1[8];   /* per coordinate: GX_SUTS_* */
    u32 tImage0[8]; /* image0 word last loaded per texture map */
    u32 tMode0[8];  /* mode0 word last loaded per texture map */
    u32 tcsManEnab; /* bit per coordinate: scale set by hand */
    u32 tevTcEnab;  /* bit per TEV stage: the stage uses a coordinate */
    u32 iref;       /* indirect orders: GX_IREF_* */
    u32 tref[8];    /* TEV orders, two stages per word: GX_TREF_* */
    u32 texmapId[16]; /* map per TEV stage; 0xFF none, 0x100 a disable flag */
    u32 IndTexScale0; /* GX_INDSCALE_* of indirect stages 0 and 1 */
    u32 IndTexScale1; /* GX_INDSCALE_* of indirect stages 2 and 3 */
    u32 bpMask;     /* indirect mask word: GX_INDMASK_BITS */
    u32 dirtyState;
    GXTexRegionCallback texRegionCallback;
    GXTlutRegionCallback tlutRegionCallback;
    /* Vertex set-up kept by the core (sent by __GXSetVCD/__GXSetVAT). */
    u8 vtxDesc[GX_VA_MAX_ATTR];           /* GXAttrType per attribute */
    __GXVtxFmtEntry vtxFmt[GX_MAX_VTXFMT][GX_VA_MAX_ATTR];
    /* Transform state kept by the core. */
    f32 projection[6];
    u32 projectionType;
    u8 inDispList;    /* 1 while a display list is recorded */
    u8 dlSaveContext; /* save and restore this block around recording */
    u8 pad[2];
} __GXData_struct;

MV_STATIC_ASSERT(offsetof(__GXData_struct, bpSentNot) == offsetof(__GXData_struct, vNumNot) + 2);

extern __GXData_struct* __GXData;

/* Non-zero between GXBegin and GXEnd (the core's; the checking builds of
 * the library refuse most calls there). */
extern u8 __GXinBegin;

/* The checking build's verification block: every register word written
 * is also kept here by its ID. */
typedef struct __GXVerifyData {
    u32 rasRegs[256];
} __GXVerifyData;
extern __GXVerifyData* __gxVerif;

/* ---- Writing the FIFO ----------------------------------------------------- */

static inline void __GXWriteU8(u8 v) { GXWGFifo.ubyte = v; }
static inline void __GXWriteU16(u16 v) { GXWGFifo.uhalf = v; }
static inline void __GXWriteU32(u32 v) { GXWGFifo.uword = v; }

/* A register write: 0x61 and the word. */
static inline void __GXWriteBPReg(u32 word)
{
    GXWGFifo.ubyte = GX_BP_CMD;
    GXWGFifo.uword = word;
#if MV_CHECKING
    __gxVerif->rasRegs[GX_GET_FIELD(word, GX_REG_ID)] = word;
#endif
}

/* ---- The FIFO object ------------------------------------------------------ */

typedef struct __GXFifoObj {
    u8* base;
    u8* top;      /* base + size - 4 */
    u32 size;
    u32 hiWatermark;
    u32 loWatermark;
    void* rdPtr;
    void* wrPtr;
    s32 count;    /* bytes written */
    u8 bind_cpu;
    u8 bind_gp;
    u8 pad[2];
} __GXFifoObj;

MV_STATIC_ASSERT(sizeof(__GXFifoObj) <= sizeof(GXFifoObj));

/* The processor-interface registers; word 5 bit 26: the CPU FIFO's write
 * pointer wrapped (overflow). */
extern vu32* __piReg;
#define GX_PI_FIFO_WRAPPED 0x04000000u

/* ---- Calls between the library and the core ------------------------------ */

/* The core's. */
void __GXSetVCD(void);
void __GXSetVAT(void);
void __GXCalculateVLim(void);
void __GXSaveCPUFifoAux(__GXFifoObj* fifo);
void __GXShadowDispList(const void* list, u32 nbytes);

/* GXGeometry. */
void __GXSetDirtyState(void);
void __GXSendFlushPrim(void);
void __GXSetGenMode(void);

/* GXTexture. */
void __GXSetSUTexRegs(void);
void __GXGetSUTexSize(GXTexCoordID coord, u16* width, u16* height);
void __GXSetTmemConfig(u32 config);
void __GXGetTexTileShift(GXTexFmt fmt, u32* rowTileS, u32* colTileS);
void __GetImageTileCount(GXTexFmt fmt, u16 wd, u16 ht, u32* rowTiles, u32* colTiles,
                         u32* cmpTiles);

/* GXBump. */
void __GXUpdateBPMask(void);
void __GXSetIndirectMask(u32 mask);
void __GXFlushTextureState(void);

/* ---- Internal views of the opaque records -------------------------------- */

typedef struct __GXTexObjInt_struct {
    u32 mode0;     /* GX_TMODE0_* */
    u32 mode1;     /* GX_TMODE1_* */
    u32 image0;    /* GX_TIMAGE0_* */
    u32 image3;    /* GX_TIMAGE3_ADDR */
    void* userData;
    u32 fmt;
    u32 tlutName;
    u16 loadCnt;   /* tiles of the base level (15 bits) */
    u8 loadFmt;    /* 0 compressed, 1 four-bit, 2 eight/sixteen-bit, 3 thirty-two-bit */
    u8 flags;      /* bit 0 mipmapped, bit 1 not colour-index */
} __GXTexObjInt_struct;

typedef struct __GXTlutObjInt_struct {
    u32 tlut;       /* GX_TLUT_*; ID set at texture load */
    u32 loadTlut0;  /* GX_LOADTLUT0_ADDR, ID GX_BP_REG_TLUTSRC */
    u16 numEntries;
    u16 pad;
} __GXTlutObjInt_struct;

typedef struct __GXTexRegionInt_struct {
    u32 image1;     /* even half: GX_TREGION_* */
    u32 image2;     /* odd half: GX_TREGION_* (never preloaded) */
    u16 sizeEven;   /* preloaded: even size / 32 */
    u16 sizeOdd;
    u8 is32bMipmap;
    u8 isCached;
    u8 pad[2];
} __GXTexRegionInt_struct;

typedef struct __GXTlutRegionInt_struct {
    u32 loadTlut1;  /* GX_LOADTLUT1_*, ID GX_BP_REG_TLUTDST */
    __GXTlutObjInt_struct tlutObj;
} __GXTlutRegionInt_struct;

MV_STATIC_ASSERT(sizeof(__GXTexObjInt_struct) <= sizeof(GXTexObj));
MV_STATIC_ASSERT(sizeof(__GXTlutObjInt_struct) <= sizeof(GXTlutObj));
MV_STATIC_ASSERT(sizeof(__GXTexRegionInt_struct) <= sizeof(GXTexRegion));
MV_STATIC_ASSERT(sizeof(__GXTlutRegionInt_struct) <= sizeof(GXTlutRegion));

MV_EXTERN_C_END

#endif
