/* Graphics library internals shared by its modules, the graphics core
 * (outside the library: on the console the kit's, in tests the fake kit)
 * and the tests: the state block, the register-write helpers, register IDs
 * and field helpers, the FIFO object and the internal views of the opaque
 * records.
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

/* ---- Field helpers ----------------------------------------------------- */

#define GX_FIELD_MASK(width, shift) ((((u32)1 << (width)) - 1u) << (shift))
/* Reads a field of a register word. */
#define GX_GET_FIELD(word, width, shift) (((u32)(word) >> (shift)) & (((u32)1 << (width)) - 1u))

/* Stores value in a field of a register word. The value is always masked
 * to the field's width, so nothing spills into a neighbouring field or the
 * register ID; the checking build first panics when it does not fit. */
#if MV_CHECKING
#define GX_SET_FIELD(word, value, width, shift)                                            \
    do {                                                                                   \
        u32 gx_v_ = (u32)(value);                                                          \
        if (gx_v_ >> (width))                                                              \
            OSPanic(MV_MODULE_FILE, __LINE__, "GX Internal: Register field out of range"); \
        (word) = ((word) & ~GX_FIELD_MASK(width, shift)) |                                 \
                 ((gx_v_ & (((u32)1 << (width)) - 1u)) << (shift));                        \
    } while (0)
#else
#define GX_SET_FIELD(word, value, width, shift)                                            \
    do {                                                                                   \
        u32 gx_v_ = (u32)(value);                                                          \
        (word) = ((word) & ~GX_FIELD_MASK(width, shift)) |                                 \
                 ((gx_v_ & (((u32)1 << (width)) - 1u)) << (shift));                        \
    } while (0)
#endif

/* Stores a value masked to a field, never checking (modules without
 * argument checks in either build). */
#define GX_SET_FIELD_UNCHECKED(word, value, width, shift)                                  \
    ((word) = ((word) & ~GX_FIELD_MASK(width, shift)) | GX_MASKED(value, width, shift))

/* A value masked to a field, for modules that never check (no panic in
 * either build). */
#define GX_MASKED(value, width, shift) ((((u32)(value)) & (((u32)1 << (width)) - 1u)) << (shift))

/* Replaces the register ID (bits 24-31) of a word. */
#define GX_SET_REG_ID(word, id) ((word) = ((word) & 0x00FFFFFFu) | ((u32)(u8)(id) << 24))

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
    u32 lpSize;     /* line width 0-7, point size 8-15, offsets 16-18, 19-21 */
    u32 genMode;    /* TEV stages - 1 in 10-13, cull 14-15, ind. stages 16-18, coplanar 19 */
    u32 suTs0[8];   /* per coordinate: size - 1 0-15, bias 16, cyl. wrap 17, offsets 18-19 */
    u32 suTs1[8];
    u32 tImage0[8]; /* image0 word last loaded per texture map */
    u32 tMode0[8];  /* mode0 word last loaded per texture map */
    u32 tcsManEnab; /* bit per coordinate: scale set by hand */
    u32 tevTcEnab;  /* bit per TEV stage: the stage uses a coordinate */
    u32 iref;       /* indirect orders: stage s map 6s..6s+2, coordinate 6s+3..6s+5 */
    u32 tref[8];    /* TEV orders, two stages per word: coordinates in 3-5 and 15-17 */
    u32 texmapId[16]; /* map per TEV stage; 0xFF none, 0x100 a disable flag */
    u32 IndTexScale0;
    u32 IndTexScale1;
    u32 bpMask;     /* indirect mask word, mask in bits 0-7 */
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
    __gxVerif->rasRegs[word >> 24] = word;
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
    u32 mode0;     /* wrap S 0-1, wrap T 2-3, mag 4, min 5-7, no edge LOD 8, bias 9-16,
                      anisotropy 19-20, bias clamp 21 */
    u32 mode1;     /* min LOD 0-7, max LOD 8-15 (1/16 steps) */
    u32 image0;    /* width - 1 0-9, height - 1 10-19, format 20-23 */
    u32 image3;    /* physical address / 32 in 0-20 */
    void* userData;
    u32 fmt;
    u32 tlutName;
    u16 loadCnt;   /* tiles of the base level (15 bits) */
    u8 loadFmt;    /* 0 compressed, 1 four-bit, 2 eight/sixteen-bit, 3 thirty-two-bit */
    u8 flags;      /* bit 0 mipmapped, bit 1 not colour-index */
} __GXTexObjInt_struct;

typedef struct __GXTlutObjInt_struct {
    u32 tlut;       /* offset 0-9, format 10-11, ID 24-31 */
    u32 loadTlut0;  /* physical address / 32 in 0-20, ID 0x64 */
    u16 numEntries;
    u16 pad;
} __GXTlutObjInt_struct;

typedef struct __GXTexRegionInt_struct {
    u32 image1;     /* even half: address / 32 0-14, width code 15-17, height code 18-20,
                       preloaded 21 */
    u32 image2;     /* odd half, same layout */
    u16 sizeEven;   /* preloaded: even size / 32 */
    u16 sizeOdd;
    u8 is32bMipmap;
    u8 isCached;
    u8 pad[2];
} __GXTexRegionInt_struct;

typedef struct __GXTlutRegionInt_struct {
    u32 loadTlut1;  /* (address - 0x80000) / 512 in 0-9, size 10-20, ID 0x65 */
    __GXTlutObjInt_struct tlutObj;
} __GXTlutRegionInt_struct;

MV_STATIC_ASSERT(sizeof(__GXTexObjInt_struct) <= sizeof(GXTexObj));
MV_STATIC_ASSERT(sizeof(__GXTlutObjInt_struct) <= sizeof(GXTlutObj));
MV_STATIC_ASSERT(sizeof(__GXTexRegionInt_struct) <= sizeof(GXTexRegion));
MV_STATIC_ASSERT(sizeof(__GXTlutRegionInt_struct) <= sizeof(GXTlutRegion));

MV_EXTERN_C_END

#endif
