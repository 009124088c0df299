/* Records of the graphics library that callers hold. The texture, palette
 * and region objects and the FIFO object are opaque: their words are
 * register words packed by the library (private/gx.h has the views). */
#ifndef MARVESK_GX_GXSTRUCT_H
#define MARVESK_GX_GXSTRUCT_H

#include <marvesk/gx/GXEnum.h>

MV_EXTERN_C_BEGIN

/* A texture: image address, size, format, wrapping, filtering and LOD. */
typedef struct _GXTexObj {
    u32 dummy[8];
} GXTexObj;

/* A colour palette for the colour-index formats. */
typedef struct _GXTlutObj {
    u32 dummy[3];
} GXTlutObj;

/* A texture-memory region: a cache, or a region filled ahead of time. */
typedef struct _GXTexRegion {
    u32 dummy[4];
} GXTexRegion;

/* A palette region of texture memory. */
typedef struct _GXTlutRegion {
    u32 dummy[4];
} GXTlutRegion;

/* A command FIFO in main memory (the CPU's write target). */
typedef struct _GXFifoObj {
    u8 pad[128];
} GXFifoObj;

MV_STATIC_ASSERT(sizeof(GXTexObj) == 32);
MV_STATIC_ASSERT(sizeof(GXTlutObj) == 12);
MV_STATIC_ASSERT(sizeof(GXTexRegion) == 16);
MV_STATIC_ASSERT(sizeof(GXTlutRegion) == 16);

/* Region allocators the application installs: one region per texture
 * load, one per palette name. */
typedef GXTexRegion* (*GXTexRegionCallback)(const GXTexObj* t_obj, GXTexMapID id);
typedef GXTlutRegion* (*GXTlutRegionCallback)(u32 idx);

/* Entries a vertex-descriptor list and a vertex-format list can take,
 * the closing GX_VA_NULL included (sizes for GXGetVtxDescv and
 * GXGetVtxAttrFmtv). */
#define GX_MAX_VTXDESCLIST_SZ    (GX_VA_MAX_ATTR + 1)
#define GX_MAX_VTXATTRFMTLIST_SZ 15

/* One entry of a vertex-descriptor list (ends with GX_VA_NULL). */
typedef struct _GXVtxDescList {
    GXAttr attr;
    GXAttrType type;
} GXVtxDescList;

/* One entry of a vertex-format list (ends with GX_VA_NULL). */
typedef struct _GXVtxAttrFmtList {
    GXAttr attr;
    GXCompCnt cnt;
    GXCompType type;
    u8 frac;
} GXVtxAttrFmtList;

MV_EXTERN_C_END

#endif
