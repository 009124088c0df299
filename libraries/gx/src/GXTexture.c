/* Texture objects, palettes and texture memory.
 *
 * Objects: a texture object is eight words whose first four are the
 * texture-mode and image register words, already packed; a palette (TLUT)
 * object is three words. Filling them writes nothing to the FIFO.
 * Texture memory: cache and preloaded regions, palette regions, binding
 * an object and a region to one of the eight texture maps (six register
 * words, plus the palette word of a colour-index texture), palette loads,
 * invalidation, the whole-texture preload, the three layout presets, and
 * the setup unit's per-coordinate scale registers kept in step with the
 * maps.
 *
 * Checking build: argument and state tests panic with the messages below.
 * Both builds:
 *  - every register field is masked to its width (the checking build
 *    panics first with "GX Internal: Register field out of range"), so no
 *    value spills into another field or the register ID;
 *  - a map's register IDs replace bits 24-31 of the words it stamps;
 *  - nothing is read or stored outside a table or the state block's
 *    arrays: map IDs and coordinates of 8 or more, map entries other than
 *    0-7 and 0xFF, and invalid filter or cache-size codes are refused
 *    (nothing written, the record left as it was);
 *  - a region callback that is missing or returns NULL loads nothing for
 *    that texture or palette;
 *  - LOD clamps are NaN-safe (NaN takes the lower bound). */
#define MV_MODULE_FILE "GXTexture"
#include <marvesk/private/gx.h>

#include <string.h>

#define CHECK_NOT_IN_BEGIN(name) \
    ASSERTMSG(__GXinBegin == 0, "'%s' is not allowed between GXBegin/GXEnd", name)
#define CHECK_TEX_OBJ(p)     ASSERTMSG((p) != NULL, "Texture Object Pointer is null")
#define CHECK_TLUT_OBJ(p)    ASSERTMSG((p) != NULL, "TLut Object Pointer is null")
#define CHECK_REGION(p)      ASSERTMSG((p) != NULL, "TexRegion Object Pointer is null")
#define CHECK_TLUT_REGION(p) ASSERTMSG((p) != NULL, "TLutRegion Object Pointer is null")

/* These casts view the caller's opaque objects as the records the code fills. They check nothing,
   so the pointer tests have to come from the CHECK macros or from explicit NULL tests in the
   functions. */
#define TEX(obj)          ((__GXTexObjInt_struct*)(obj))
#define CTEX(obj)         ((const __GXTexObjInt_struct*)(obj))
#define TLUT(obj)         ((__GXTlutObjInt_struct*)(obj))
#define CTLUT(obj)        ((const __GXTlutObjInt_struct*)(obj))
#define REGION(r)         ((__GXTexRegionInt_struct*)(r))
#define CREGION(r)        ((const __GXTexRegionInt_struct*)(r))
#define TLUT_REGION(r)    ((__GXTlutRegionInt_struct*)(r))
#define CTLUT_REGION(r)   ((const __GXTlutRegionInt_struct*)(r))

/* The mipmap flag is bit 0 on purpose of its readers: GXGetTexObjAll and GXGetTexObjMipMap return
   the masked flag directly as 0 or 1. FLAG_NOT_CI being clear is what makes GXLoadTexObjPreLoaded
   look up a palette for the texture. */
#define FLAG_MIPMAP  0x01u
#define FLAG_NOT_CI  0x02u

/* Filter codes: the library's to the hardware minification code and back
 * (hardware codes 3 and 7 read back as GX_NEAR). */
static const u8 GX2HWFiltConv[6] = {0, 4, 1, 5, 2, 6};
/* Inverse of the table above: GX_LINEAR is 1, which is stored as hardware code 4, and entry 4 here
   gives 1 again. It has eight entries, against six above, so that codes 3 and 7 also index inside
   it. */
static const u8 HW2GXFiltConv[8] = {0, 2, 4, 0, 1, 3, 5, 0};

/* Register IDs per texture map. */
static const u8 GXTexMode0Ids[8] = {0x80, 0x81, 0x82, 0x83, 0xA0, 0xA1, 0xA2, 0xA3};
/* Tables are needed because the IDs of maps 4-7 do not follow those of maps 0-3; they start 0x20
   higher. For this register, base plus map would give 0x84 + 4 = 0x88 for map 4, which is the
   image-0 register of map 0. */
static const u8 GXTexMode1Ids[8] = {0x84, 0x85, 0x86, 0x87, 0xA4, 0xA5, 0xA6, 0xA7};
static const u8 GXTexImage0Ids[8] = {0x88, 0x89, 0x8A, 0x8B, 0xA8, 0xA9, 0xAA, 0xAB};
static const u8 GXTexImage1Ids[8] = {0x8C, 0x8D, 0x8E, 0x8F, 0xAC, 0xAD, 0xAE, 0xAF};
static const u8 GXTexImage2Ids[8] = {0x90, 0x91, 0x92, 0x93, 0xB0, 0xB1, 0xB2, 0xB3};
static const u8 GXTexImage3Ids[8] = {0x94, 0x95, 0x96, 0x97, 0xB4, 0xB5, 0xB6, 0xB7};
static const u8 GXTexTlutIds[8] = {0x98, 0x99, 0x9A, 0x9B, 0xB8, 0xB9, 0xBA, 0xBB};

/* floor(log2(x)) for x > 0, 0 for 0. */
static u32 floorLog2(u32 x)
{
    /* __builtin_clz is undefined for 0, hence the test. For 640 there are 22 leading zeros, so the
       result is 9; for 1024 there are 21, so it is 10. */
    return x ? 31u - (u32)__builtin_clz(x) : 0u;
}

/* An address as a register field: the pointer in 32-byte units with the
 * segment bits (30-31: cached or uncached window) dropped. */
static u32 physicalUnits(const void* p)
{
    /* 0x80123460 and 0xC0123460 both become 0x91A3. The low five bits are lost, so an address that
       is not 32-byte aligned would be rounded down; the callers assert the alignment in the
       checking build. The getters can only give back the address without its segment bits. */
    return ((u32)p >> GX_ADDR_UNIT_SHIFT) & (0x3FFFFFFFu >> GX_ADDR_UNIT_SHIFT);
}

/* ---- Formats and sizes -------------------------------------------------- */

void __GXGetTexTileShift(GXTexFmt fmt, u32* rowTileS, u32* colTileS)
{
    /* The results are log2 of the tile's width and height in texels: 3 and 3 is an 8x8 tile, 3 and
       2 an 8x4 tile, 2 and 2 a 4x4 tile. GXInitTexObj has a switch of its own for the same shapes,
       and the two must agree, because the preload takes level 0 from that one and the smaller
       levels from this one. */
    switch ((u32)fmt) {
    case GX_TF_I4:
    case GX_TF_C4:
    case GX_TF_CMPR:
    case GX_CTF_R4:
    case GX_CTF_Z4:
        *rowTileS = 3;
        *colTileS = 3;
        break;
    case GX_TF_I8:
    case GX_TF_IA4:
    case GX_TF_C8:
    case GX_TF_Z8:
    case GX_CTF_RA4:
    case GX_CTF_A8:
    case GX_CTF_R8:
    case GX_CTF_G8:
    case GX_CTF_B8:
    case GX_CTF_Z8M:
    case GX_CTF_Z8L:
        *rowTileS = 3;
        *colTileS = 2;
        break;
    case GX_TF_IA8:
    case GX_TF_RGB565:
    case GX_TF_RGB5A3:
    case GX_TF_RGBA8:
    case GX_TF_C14X2:
    case GX_TF_Z16:
    case GX_TF_Z24X8:
    case GX_CTF_RA8:
    case GX_CTF_RG8:
    case GX_CTF_GB8:
    case GX_CTF_Z16L:
        *rowTileS = 2;
        *colTileS = 2;
        break;
    /* Shifts of 0 describe a 1x1 tile, so callers in the optimised build still compute with
       defined values after an unknown format. */
    default:
        *rowTileS = 0;
        *colTileS = 0;
        ASSERTMSG(0, "%s: invalid texture format", "GX");
        break;
    }
}

static BOOL isTwoTileFormat(u32 fmt)
{
    /* A 4x4 tile of these 32-bit formats fills two 32-byte blocks, while a tile of the other
       formats fills one. GXGetTexBufferSize therefore counts 64 bytes for it and
       __GetImageTileCount reports 2. */
    return fmt == GX_TF_RGBA8 || fmt == GX_TF_Z24X8;
}

/* Computes the bytes an image needs in main memory by rounding each side up to whole tiles, for
   one level or for a chain of levels. Only the exact value 1 for mipmap selects the chain, and
   max_lod is then a number of levels, not the index of the last one, so 0 gives a size of 0. */
u32 GXGetTexBufferSize(u16 width, u16 height, u32 format, u8 mipmap, u8 max_lod)
{
    u32 tileShiftX, tileShiftY, tileBytes, size, level, w, h;

    ASSERTMSG(width <= 1024, "%s: width too large", "GXGetTexBufferSize");
    ASSERTMSG(height <= 1024, "%s: height too large", "GXGetTexBufferSize");
    __GXGetTexTileShift((GXTexFmt)format, &tileShiftX, &tileShiftY);
    tileBytes = isTwoTileFormat(format) ? 64 : 32;
    if (mipmap != 1) {
        /* Adding the tile side less one before the shift rounds up. A 100x50 RGB565 image has 4x4
           tiles: (100 + 3) >> 2 = 25 across and (50 + 3) >> 2 = 13 down, so 25 x 13 x 32 = 10400
           bytes. */
        return tileBytes * (((u32)width + (1u << tileShiftX) - 1) >> tileShiftX) *
               (((u32)height + (1u << tileShiftY) - 1) >> tileShiftY);
    }
    ASSERTMSG((width & (width - 1)) == 0, "%s: width must be a power of 2", "GXGetTexBufferSize");
    ASSERTMSG((height & (height - 1)) == 0, "%s: height must be a power of 2", "GXGetTexBufferSize");
    size = 0;
    w = width;
    h = height;
    /* Each level is rounded to whole tiles on its own, so small levels still cost a full tile. An
       8x8 I8 texture (8x4 tiles) takes 64 + 32 + 32 + 32 = 160 bytes for 8x8, 4x4, 2x2 and 1x1.
       The loop ends at 1x1 even when max_lod asks for more levels. */
    for (level = 0; level < max_lod; level++) {
        size += tileBytes * ((w + (1u << tileShiftX) - 1) >> tileShiftX) *
                ((h + (1u << tileShiftY) - 1) >> tileShiftY);
        if (w == 1 && h == 1)
            break;
        /* The shorter side stays at 1 while the longer one goes on halving: 8x2, 4x1, 2x1, 1x1. */
        w = w > 1 ? w >> 1 : 1;
        h = h > 1 ? h >> 1 : 1;
    }
    return size;
}

void __GetImageTileCount(GXTexFmt fmt, u16 wd, u16 ht, u32* rowTiles, u32* colTiles,
                         u32* cmpTiles)
{
    u32 texRowShift, texColShift;

    __GXGetTexTileShift(fmt, &texRowShift, &texColShift);
    /* levelTiles passes sides already shifted down by the level, and the shorter one can reach 0:
       64x8 at level 4 arrives as 4x0. Raising it to 1 keeps the count at one tile row instead of
       none. */
    if (wd == 0)
        wd = 1;
    if (ht == 0)
        ht = 1;
    *rowTiles = ((u32)wd + (1u << texRowShift) - 1) >> texRowShift;
    *colTiles = ((u32)ht + (1u << texColShift) - 1) >> texColShift;
    *cmpTiles = isTwoTileFormat(fmt) ? 2 : 1;
}

/* ---- Texture objects ------------------------------------------------------ */

void GXInitTexObj(GXTexObj* obj, void* image_ptr, u16 width, u16 height, GXTexFmt format,
                  GXTexWrapMode wrap_s, GXTexWrapMode wrap_t, u8 mipmap)
{
    __GXTexObjInt_struct* t = TEX(obj);
    u32 rowShift, colShift;

    CHECK_TEX_OBJ(obj);
    CHECK_NOT_IN_BEGIN("GXInitTexObj");
    ASSERTMSG(width <= 1024, "%s: width too large", "GXInitTexObj");
    ASSERTMSG(height <= 1024, "%s: height too large", "GXInitTexObj");
    ASSERTMSG(((u32)format & 0x20) == 0, "%s: invalid texture format", "GXInitTexObj");
    /* A power of two is needed only along an axis that repeats or mirrors, or on both axes with
       mipmaps. A clamped 640-wide texture without mipmaps is accepted, although 640 & 639 = 512 is
       not zero. */
    if (wrap_s != GX_CLAMP || mipmap)
        ASSERTMSG((width & (width - 1)) == 0, "%s: width must be a power of 2", "GXInitTexObj");
    if (wrap_t != GX_CLAMP || mipmap)
        ASSERTMSG((height & (height - 1)) == 0, "%s: height must be a power of 2", "GXInitTexObj");

    /* This clears the whole object, including user data, palette name, LOD range and bias. The
       other GXInitTexObj... setters therefore have to be called after this one, and using an
       object again for another image drops what they had stored. */
    memset(t, 0, sizeof(GXTexObj));
    GX_SET_FIELD(t->mode0, wrap_s, GX_TMODE0_WRAP_S);
    GX_SET_FIELD(t->mode0, wrap_t, GX_TMODE0_WRAP_T);
    GX_SET_FIELD(t->mode0, 1, GX_TMODE0_MAG_FILTER);
    if (mipmap) {
        /* With mipmaps the maximum LOD reaches the 1x1 level of the longer side: 256x64 gives 16 x
           8 = 128, which is LOD 8.0 in 1/16 steps. Minification code 6 reads back as
           GX_LIN_MIP_LIN; colour-index formats get code 5 instead, which reads back as
           GX_LIN_MIP_NEAR and so does not blend between levels. */
        u32 largest = width > height ? width : height;
        u32 ci = (u32)format == GX_TF_C4 || (u32)format == GX_TF_C8 || (u32)format == GX_TF_C14X2;

        t->flags |= FLAG_MIPMAP;
        GX_SET_FIELD(t->mode0, ci ? 5 : 6, GX_TMODE0_MIN_FILTER);
        GX_SET_FIELD(t->mode1, 16 * floorLog2(largest), GX_TMODE1_MAX_LOD);
    } else {
        GX_SET_FIELD(t->mode0, 4, GX_TMODE0_MIN_FILTER);
    }
    /* The full format is kept here because the image word below takes only its low four bits. The
       depth formats share those bits with colour formats (Z24X8 with RGBA8), so GXGetTexObjFmt and
       levelTiles must read this member and not the register word. */
    t->fmt = (u32)format;
    /* The sides are stored less one, so 1024 goes in as 1023, and the size getters add the one
       back. */
    GX_SET_FIELD(t->image0, (u32)width - 1, GX_TIMAGE0_WIDTH_MINUS_1);
    GX_SET_FIELD(t->image0, (u32)height - 1, GX_TIMAGE0_HEIGHT_MINUS_1);
    GX_SET_FIELD(t->image0, (u32)format & 15, GX_TIMAGE0_FORMAT);
    ASSERTMSG(((u32)image_ptr & 31) == 0, "%s: %s pointer not aligned to 32B", "GXInitTexObj",
              "image");
    GX_SET_FIELD(t->image3, physicalUnits(image_ptr), GX_TIMAGE3_ADDR);

    /* The low four bits choose both the tile shape, which is needed for the tile count below, and
       loadFmt, the format code that writeLoad puts into the count word of a preload. A new format
       needs an entry here and in __GXGetTexTileShift. */
    switch ((u32)format & 15) {
    case 0:
    case 8:
        t->loadFmt = 1;
        rowShift = 3;
        colShift = 3;
        break;
    case 1:
    case 2:
    case 9:
        t->loadFmt = 2;
        rowShift = 3;
        colShift = 2;
        break;
    case 3:
    case 4:
    case 5:
    case 10:
        t->loadFmt = 2;
        rowShift = 2;
        colShift = 2;
        break;
    case 6:
        t->loadFmt = 3;
        rowShift = 2;
        colShift = 2;
        break;
    case 14:
        t->loadFmt = 0;
        rowShift = 3;
        colShift = 3;
        break;
    /* After the panic of the checking build this only matters in the optimised one: the unknown
       format is treated as having 4x4 tiles, so that the shifts and the tile count below are
       defined. */
    default:
        ASSERTMSG(0, "%s: invalid texture format", "GXInitTexObj");
        t->loadFmt = 2;
        rowShift = 2;
        colShift = 2;
        break;
    }
    /* Tiles of level 0, cut to the width of the load-count field. A 64x64 CMPR texture has 8x8
       tiles and gives 8 x 8 = 64. For RGBA8 a tile still counts once here; the preload doubles the
       main-memory step itself. */
    t->loadCnt = (u16)GX_MASKED((((u32)width + (1u << rowShift) - 1) >> rowShift) *
                                    (((u32)height + (1u << colShift) - 1) >> colShift), GX_LOAD_COUNT_TILES);
    /* Set for every format, colour-index ones included. GXInitTexObjCI clears it again afterwards,
       so a texture that needs a palette at binding has to be set up through that function. */
    t->flags |= FLAG_NOT_CI;
}

void GXInitTexObjCI(GXTexObj* obj, void* image_ptr, u16 width, u16 height, GXCITexFmt format,
                    GXTexWrapMode wrap_s, GXTexWrapMode wrap_t, u8 mipmap, u32 tlut_name)
{
    CHECK_TEX_OBJ(obj);
    CHECK_NOT_IN_BEGIN("GXInitTexObjCI");
    /* The common set-up has to come first: it clears the object and sets FLAG_NOT_CI, so a palette
       name or flag stored before it would be lost. */
    GXInitTexObj(obj, image_ptr, width, height, (GXTexFmt)format, wrap_s, wrap_t, mipmap);
    TEX(obj)->flags &= (u8)~FLAG_NOT_CI;
    TEX(obj)->tlutName = tlut_name;
}

/* LOD bias in 1/32 steps, 8 bits two's complement: [-4.0, 3.99]. */
static void setLODBias(__GXTexObjInt_struct* t, f32 lod_bias)
{
    /* Written as a negated comparison so that NaN, which fails every comparison, also lands on the
       lower bound. Plain "lod_bias < -4.0f" would let NaN through to the integer conversion. */
    if (!(lod_bias >= -4.0f))
        lod_bias = -4.0f;
    else if (lod_bias >= 4.0f)
        lod_bias = 3.99f;
    /* 1.5 becomes 48 and -1.0 becomes -32, stored as 0xE0. The upper clamp of 3.99 gives 127.68,
       cut to 127, the largest positive value of eight signed bits; 4.0 would give 128 and read
       back as -4.0. The mask removes the sign-extension bits, which would otherwise count as out
       of range for the field. */
    GX_SET_FIELD(t->mode0, (u32)(s32)(32.0f * lod_bias) & 0xFF, GX_TMODE0_LOD_BIAS);
}

/* LOD in 1/16 steps: [0.0, 10.0]. */
static u32 lodField(f32 lod)
{
    if (!(lod >= 0.0f))
        lod = 0.0f;
    else if (lod > 10.0f)
        lod = 10.0f;
    /* The fraction is cut, not rounded: 2.5 gives 40, 2.99 gives 47 (read back as 2.9375), and the
       upper limit gives 160. */
    return (u32)(16.0f * lod);
}

static void setFilters(__GXTexObjInt_struct* t, GXTexFilter min_filt, GXTexFilter mag_filt)
{
    /* Only GX_LINEAR selects linear magnification; other values are stored as near. A minification
       code of 6 or more skips the table and leaves the earlier filter in place. The sizeof works
       as an entry count because the table holds bytes. */
    GX_SET_FIELD(t->mode0, mag_filt == GX_LINEAR ? 1 : 0, GX_TMODE0_MAG_FILTER);
    if ((u32)min_filt < sizeof GX2HWFiltConv)
        GX_SET_FIELD(t->mode0, GX2HWFiltConv[min_filt], GX_TMODE0_MIN_FILTER);
}

/* Replaces the sampling fields of an object that GXInitTexObj has already filled, leaving wrap
   modes, size, format and address alone. The two LOD limits are clamped separately and not
   compared with each other, so a minimum above the maximum is stored as given. */
void GXInitTexObjLOD(GXTexObj* obj, GXTexFilter min_filt, GXTexFilter mag_filt, f32 min_lod,
                     f32 max_lod, f32 lod_bias, u8 bias_clamp, u8 do_edge_lod,
                     GXAnisotropy max_aniso)
{
    __GXTexObjInt_struct* t = TEX(obj);

    CHECK_TEX_OBJ(obj);
    CHECK_NOT_IN_BEGIN("GXInitTexObjLOD");
    ASSERTMSG((u32)mag_filt <= 1, "%s: invalid mag_filt value", "GXInitTexObjLOD");
    ASSERTMSG((u32)min_filt <= 5, "%s: invalid min_filt value", "GXInitTexObjLOD");
    setLODBias(t, lod_bias);
    setFilters(t, min_filt, mag_filt);
    /* The register bit switches edge LOD off, so the argument is stored inverted.
       GXInitTexObjEdgeLOD and GXGetTexObjEdgeLOD do the same inversion and have to change together
       with this line. */
    GX_SET_FIELD(t->mode0, do_edge_lod ? 0 : 1, GX_TMODE0_NO_EDGE_LOD);
    GX_SET_FIELD(t->mode0, 0, GX_TMODE0_RESERVED);
    GX_SET_FIELD(t->mode0, max_aniso, GX_TMODE0_MAX_ANISO);
    GX_SET_FIELD(t->mode0, bias_clamp, GX_TMODE0_BIAS_CLAMP);
    GX_SET_FIELD(t->mode1, lodField(min_lod), GX_TMODE1_MIN_LOD);
    GX_SET_FIELD(t->mode1, lodField(max_lod), GX_TMODE1_MAX_LOD);
}

void GXInitTexObjData(GXTexObj* obj, void* image_ptr)
{
    CHECK_TEX_OBJ(obj);
    CHECK_NOT_IN_BEGIN("GXInitTexObjData");
    ASSERTMSG(((u32)image_ptr & 31) == 0, "%s: %s pointer not aligned to 32B", "GXInitTexObjData",
              "image");
    /* Only the address changes. Size, format and mipmap settings stay, so the new image must have
       the same layout as the old one. A map the object is already bound to keeps the old address
       until the object is loaded again. */
    GX_SET_FIELD(TEX(obj)->image3, physicalUnits(image_ptr), GX_TIMAGE3_ADDR);
}

void GXInitTexObjWrapMode(GXTexObj* obj, GXTexWrapMode sm, GXTexWrapMode tm)
{
    CHECK_TEX_OBJ(obj);
    CHECK_NOT_IN_BEGIN("GXInitTexObjWrapMode");
    GX_SET_FIELD(TEX(obj)->mode0, sm, GX_TMODE0_WRAP_S);
    GX_SET_FIELD(TEX(obj)->mode0, tm, GX_TMODE0_WRAP_T);
}

void GXInitTexObjTlut(GXTexObj* obj, u32 tlut_name)
{
    CHECK_TEX_OBJ(obj);
    CHECK_NOT_IN_BEGIN("GXInitTexObjTlut");
    /* Just the name is stored; it is turned into a palette region when the texture is bound. A
       change therefore has no effect on a map until the next load of the object. */
    TEX(obj)->tlutName = tlut_name;
}

void GXInitTexObjFilter(GXTexObj* obj, GXTexFilter min_filt, GXTexFilter mag_filt)
{
    CHECK_TEX_OBJ(obj);
    CHECK_NOT_IN_BEGIN("GXInitTexObjFilter");
    ASSERTMSG((u32)mag_filt <= 1, "%s: invalid mag_filt value", "GXInitTexObjFilter");
    ASSERTMSG((u32)min_filt <= 5, "%s: invalid min_filt value", "GXInitTexObjFilter");
    setFilters(TEX(obj), min_filt, mag_filt);
}

void GXInitTexObjMaxLOD(GXTexObj* obj, f32 max_lod)
{
    CHECK_TEX_OBJ(obj);
    CHECK_NOT_IN_BEGIN("GXInitTexObjMaxLOD");
    GX_SET_FIELD(TEX(obj)->mode1, lodField(max_lod), GX_TMODE1_MAX_LOD);
}

void GXInitTexObjMinLOD(GXTexObj* obj, f32 min_lod)
{
    CHECK_TEX_OBJ(obj);
    CHECK_NOT_IN_BEGIN("GXInitTexObjMinLOD");
    GX_SET_FIELD(TEX(obj)->mode1, lodField(min_lod), GX_TMODE1_MIN_LOD);
}

void GXInitTexObjLODBias(GXTexObj* obj, f32 lod_bias)
{
    CHECK_TEX_OBJ(obj);
    CHECK_NOT_IN_BEGIN("GXInitTexObjLODBias");
    setLODBias(TEX(obj), lod_bias);
}

void GXInitTexObjBiasClamp(GXTexObj* obj, u8 bias_clamp)
{
    CHECK_TEX_OBJ(obj);
    CHECK_NOT_IN_BEGIN("GXInitTexObjBiasClamp");
    GX_SET_FIELD(TEX(obj)->mode0, bias_clamp, GX_TMODE0_BIAS_CLAMP);
}

void GXInitTexObjEdgeLOD(GXTexObj* obj, u8 do_edge_lod)
{
    CHECK_TEX_OBJ(obj);
    CHECK_NOT_IN_BEGIN("GXInitTexObjEdgeLOD");
    GX_SET_FIELD(TEX(obj)->mode0, do_edge_lod ? 0 : 1, GX_TMODE0_NO_EDGE_LOD);
}

void GXInitTexObjMaxAniso(GXTexObj* obj, GXAnisotropy max_aniso)
{
    CHECK_TEX_OBJ(obj);
    CHECK_NOT_IN_BEGIN("GXInitTexObjMaxAniso");
    GX_SET_FIELD(TEX(obj)->mode0, max_aniso, GX_TMODE0_MAX_ANISO);
}

void GXInitTexObjUserData(GXTexObj* obj, void* user_data)
{
    CHECK_TEX_OBJ(obj);
    CHECK_NOT_IN_BEGIN("GXInitTexObjUserData");
    TEX(obj)->userData = user_data;
}

void* GXGetTexObjUserData(const GXTexObj* obj)
{
    CHECK_TEX_OBJ(obj);
    return CTEX(obj)->userData;
}

/* Unpacks the object from its register words, so it reports what was stored after masking and not
   what the caller passed. The image pointer has lost its segment bits: an image given at
   0x80123460 comes back as 0x00123460, which has to be mapped into a CPU window again before it is
   read. */
void GXGetTexObjAll(const GXTexObj* obj, void** image_ptr, u16* width, u16* height,
                    GXTexFmt* format, GXTexWrapMode* wrap_s, GXTexWrapMode* wrap_t, u8* mipmap)
{
    const __GXTexObjInt_struct* t = CTEX(obj);

    CHECK_TEX_OBJ(obj);
    *image_ptr = (void*)(GX_GET_FIELD(t->image3, GX_TIMAGE3_ADDR) << GX_ADDR_UNIT_SHIFT);
    *width = (u16)(GX_GET_FIELD(t->image0, GX_TIMAGE0_WIDTH_MINUS_1) + 1);
    *height = (u16)(GX_GET_FIELD(t->image0, GX_TIMAGE0_HEIGHT_MINUS_1) + 1);
    *format = (GXTexFmt)t->fmt;
    *wrap_s = (GXTexWrapMode)GX_GET_FIELD(t->mode0, GX_TMODE0_WRAP_S);
    *wrap_t = (GXTexWrapMode)GX_GET_FIELD(t->mode0, GX_TMODE0_WRAP_T);
    *mipmap = (u8)(t->flags & FLAG_MIPMAP);
}

void* GXGetTexObjData(const GXTexObj* obj)
{
    CHECK_TEX_OBJ(obj);
    return (void*)(GX_GET_FIELD(CTEX(obj)->image3, GX_TIMAGE3_ADDR) << GX_ADDR_UNIT_SHIFT);
}

u16 GXGetTexObjWidth(const GXTexObj* obj)
{
    CHECK_TEX_OBJ(obj);
    return (u16)(GX_GET_FIELD(CTEX(obj)->image0, GX_TIMAGE0_WIDTH_MINUS_1) + 1);
}

u16 GXGetTexObjHeight(const GXTexObj* obj)
{
    CHECK_TEX_OBJ(obj);
    return (u16)(GX_GET_FIELD(CTEX(obj)->image0, GX_TIMAGE0_HEIGHT_MINUS_1) + 1);
}

GXTexFmt GXGetTexObjFmt(const GXTexObj* obj)
{
    CHECK_TEX_OBJ(obj);
    return (GXTexFmt)CTEX(obj)->fmt;
}

GXTexWrapMode GXGetTexObjWrapS(const GXTexObj* obj)
{
    CHECK_TEX_OBJ(obj);
    return (GXTexWrapMode)GX_GET_FIELD(CTEX(obj)->mode0, GX_TMODE0_WRAP_S);
}

GXTexWrapMode GXGetTexObjWrapT(const GXTexObj* obj)
{
    CHECK_TEX_OBJ(obj);
    return (GXTexWrapMode)GX_GET_FIELD(CTEX(obj)->mode0, GX_TMODE0_WRAP_T);
}

u8 GXGetTexObjMipMap(const GXTexObj* obj)
{
    CHECK_TEX_OBJ(obj);
    return (u8)(CTEX(obj)->flags & FLAG_MIPMAP);
}

GXTexFilter GXGetTexObjMinFilt(const GXTexObj* obj)
{
    CHECK_TEX_OBJ(obj);
    /* GXInitTexObjLOD followed by this getter returns the same filter for the six library codes,
       since the two tables are inverses over them. */
    return (GXTexFilter)HW2GXFiltConv[GX_GET_FIELD(CTEX(obj)->mode0, GX_TMODE0_MIN_FILTER)];
}

GXTexFilter GXGetTexObjMagFilt(const GXTexObj* obj)
{
    CHECK_TEX_OBJ(obj);
    return (GXTexFilter)GX_GET_FIELD(CTEX(obj)->mode0, GX_TMODE0_MAG_FILTER);
}

f32 GXGetTexObjMinLOD(const GXTexObj* obj)
{
    CHECK_TEX_OBJ(obj);
    return (f32)GX_GET_FIELD(CTEX(obj)->mode1, GX_TMODE1_MIN_LOD) / 16.0f;
}

f32 GXGetTexObjMaxLOD(const GXTexObj* obj)
{
    CHECK_TEX_OBJ(obj);
    return (f32)GX_GET_FIELD(CTEX(obj)->mode1, GX_TMODE1_MAX_LOD) / 16.0f;
}

f32 GXGetTexObjLODBias(const GXTexObj* obj)
{
    CHECK_TEX_OBJ(obj);
    /* The cast to s8 restores the sign of the eight-bit field: 0xE0 becomes -32, which is -1.0.
       Without it the same bits would read as 224 / 32 = 7.0. */
    return (f32)(s8)GX_GET_FIELD(CTEX(obj)->mode0, GX_TMODE0_LOD_BIAS) / 32.0f;
}

u8 GXGetTexObjBiasClamp(const GXTexObj* obj)
{
    CHECK_TEX_OBJ(obj);
    return (u8)GX_GET_FIELD(CTEX(obj)->mode0, GX_TMODE0_BIAS_CLAMP);
}

u8 GXGetTexObjEdgeLOD(const GXTexObj* obj)
{
    CHECK_TEX_OBJ(obj);
    return GX_GET_FIELD(CTEX(obj)->mode0, GX_TMODE0_NO_EDGE_LOD) == 0;
}

GXAnisotropy GXGetTexObjMaxAniso(const GXTexObj* obj)
{
    CHECK_TEX_OBJ(obj);
    return (GXAnisotropy)GX_GET_FIELD(CTEX(obj)->mode0, GX_TMODE0_MAX_ANISO);
}

u32 GXGetTexObjTlut(const GXTexObj* obj)
{
    CHECK_TEX_OBJ(obj);
    return CTEX(obj)->tlutName;
}

/* Calls the single getters, so the edge-LOD inversion, the sign of the bias and the filter table
   are each handled in one place. */
void GXGetTexObjLODAll(const GXTexObj* obj, GXTexFilter* min_filt, GXTexFilter* mag_filt,
                       f32* min_lod, f32* max_lod, f32* lod_bias, u8* bias_clamp,
                       u8* do_edge_lod, GXAnisotropy* max_aniso)
{
    CHECK_TEX_OBJ(obj);
    *min_filt = GXGetTexObjMinFilt(obj);
    *mag_filt = GXGetTexObjMagFilt(obj);
    *min_lod = GXGetTexObjMinLOD(obj);
    *max_lod = GXGetTexObjMaxLOD(obj);
    *lod_bias = GXGetTexObjLODBias(obj);
    *bias_clamp = GXGetTexObjBiasClamp(obj);
    *do_edge_lod = GXGetTexObjEdgeLOD(obj);
    *max_aniso = GXGetTexObjMaxAniso(obj);
}

/* ---- Palette objects -------------------------------------------------------- */

void GXInitTlutObj(GXTlutObj* tlut_obj, void* lut, GXTlutFmt fmt, u16 n_entries)
{
    __GXTlutObjInt_struct* t = TLUT(tlut_obj);

    CHECK_TLUT_OBJ(tlut_obj);
    CHECK_NOT_IN_BEGIN("GXInitTlutObj");
    ASSERTMSG(n_entries <= 0x4000, "%s: number of entries exceeds maximum", "GXInitTlutObj");
    ASSERTMSG(((u32)lut & 31) == 0, "%s: %s pointer not aligned to 32B", "GXInitTlutObj", "Tlut");
    t->tlut = 0;
    GX_SET_FIELD(t->tlut, fmt, GX_TLUT_FORMAT);
    /* The palette's source register is the same for every load, so its ID is built in here. The
       other word, tlut, gets its ID only at binding, because that register depends on the texture
       map, and its texture-memory offset only in GXLoadTlut. */
    t->loadTlut0 = GX_MASKED(GX_BP_REG_TLUTSRC, GX_REG_ID);
    GX_SET_FIELD(t->loadTlut0, physicalUnits(lut), GX_LOADTLUT0_ADDR);
    /* GXLoadTlut does not use this count. The size of the transfer comes from the region's
       loadTlut1 word, so the region has to be chosen large enough for the entries. */
    t->numEntries = n_entries;
}

void GXGetTlutObjAll(const GXTlutObj* tlut_obj, void** data, GXTlutFmt* format, u16* numEntries)
{
    CHECK_TLUT_OBJ(tlut_obj);
    *data = (void*)(GX_GET_FIELD(CTLUT(tlut_obj)->loadTlut0, GX_LOADTLUT0_ADDR) << GX_ADDR_UNIT_SHIFT);
    *format = (GXTlutFmt)GX_GET_FIELD(CTLUT(tlut_obj)->tlut, GX_TLUT_FORMAT);
    *numEntries = CTLUT(tlut_obj)->numEntries;
}

void* GXGetTlutObjData(const GXTlutObj* tlut_obj)
{
    CHECK_TLUT_OBJ(tlut_obj);
    return (void*)(GX_GET_FIELD(CTLUT(tlut_obj)->loadTlut0, GX_LOADTLUT0_ADDR) << GX_ADDR_UNIT_SHIFT);
}

GXTlutFmt GXGetTlutObjFmt(const GXTlutObj* tlut_obj)
{
    CHECK_TLUT_OBJ(tlut_obj);
    return (GXTlutFmt)GX_GET_FIELD(CTLUT(tlut_obj)->tlut, GX_TLUT_FORMAT);
}

u16 GXGetTlutObjNumEntries(const GXTlutObj* tlut_obj)
{
    CHECK_TLUT_OBJ(tlut_obj);
    return CTLUT(tlut_obj)->numEntries;
}

/* ---- Binding textures and loading palettes --------------------------------- */

void GXLoadTexObjPreLoaded(GXTexObj* obj, GXTexRegion* region, GXTexMapID id)
{
    __GXTexObjInt_struct* t = TEX(obj);
    __GXTexRegionInt_struct* r = REGION(region);
    __GXData_struct* d = __GXData;

    CHECK_TEX_OBJ(obj);
    CHECK_REGION(region);
    CHECK_NOT_IN_BEGIN("GXLoadTexObjPreLoaded");
    ASSERTMSG((u32)id < GX_MAX_TEXMAP, "%s: invalid texture map ID", "GXLoadTexObj");
    /* The optimised build relies on this test: the ID indexes the register tables and the two
       arrays in the state block, and both records are written below. */
    if ((u32)id >= GX_MAX_TEXMAP || obj == NULL || region == NULL)
        return;

    /* The IDs are stamped into the caller's object and region, so both must be writable. Binding
       the same object to another map later is fine, since each bind replaces the IDs of the last
       one. */
    GX_SET_REG_ID(t->mode0, GXTexMode0Ids[id]);
    GX_SET_REG_ID(t->mode1, GXTexMode1Ids[id]);
    GX_SET_REG_ID(t->image0, GXTexImage0Ids[id]);
    GX_SET_REG_ID(r->image1, GXTexImage1Ids[id]);
    GX_SET_REG_ID(r->image2, GXTexImage2Ids[id]);
    GX_SET_REG_ID(t->image3, GXTexImage3Ids[id]);
    /* Four words come from the object and two from the region, which says where in texture memory
       the map's even and odd halves lie. */
    __GXWriteBPReg(t->mode0);
    __GXWriteBPReg(t->mode1);
    __GXWriteBPReg(t->image0);
    __GXWriteBPReg(r->image1);
    __GXWriteBPReg(r->image2);
    __GXWriteBPReg(t->image3);

    /* The region is found by the name kept in the object, and its tlut word is the one GXLoadTlut
       copied there. The palette therefore has to be loaded under the same name before the texture
       is bound. Without a region, the six words above have already gone out and only the palette
       word is left unsent. */
    if (!(t->flags & FLAG_NOT_CI)) {
        GXTlutRegionCallback callback = d->tlutRegionCallback;
        __GXTlutRegionInt_struct* tr = NULL;

        ASSERTMSG(callback != NULL, "%s: Tex/Tlut Region Callback not set", "GXLoadTexObj/PreLoaded");
        if (callback != NULL)
            tr = TLUT_REGION(callback(t->tlutName));
        ASSERTMSG(tr != NULL, "%s: Tex/Tlut Region Callback returns NULL", "GXLoadTexObj/PreLoaded");
        if (tr != NULL) {
            GX_SET_REG_ID(tr->tlutObj.tlut, GXTexTlutIds[id]);
            __GXWriteBPReg(tr->tlutObj.tlut);
        }
    }
    /* __SetSURegs takes size and wrap modes from these copies, not from the object. The dirty flag
       puts that off until the next GXBegin, which calls __GXSetDirtyState and through it
       __GXSetSUTexRegs, so several binds before a primitive cost one scale update. */
    d->tImage0[id] = t->image0;
    d->tMode0[id] = t->mode0;
    d->dirtyState |= GX_DIRTY_SU_TEX;
    d->bpSentNot = 0;
}

void GXLoadTexObj(GXTexObj* obj, GXTexMapID id)
{
    GXTexRegionCallback callback = __GXData->texRegionCallback;
    GXTexRegion* region = NULL;

    CHECK_NOT_IN_BEGIN("GXLoadTexObj");
    ASSERTMSG((u32)id < GX_MAX_TEXMAP, "%s: invalid texture map ID", "GXLoadTexObj");
    /* Tested before the callback runs, so the application's callback is not asked about a map that
       does not exist. */
    if ((u32)id >= GX_MAX_TEXMAP)
        return;
    ASSERTMSG(callback != NULL, "%s: Tex/Tlut Region Callback not set", "GXLoadTexObj");
    if (callback != NULL)
        region = callback(obj, id);
    ASSERTMSG(region != NULL, "%s: Tex/Tlut Region Callback returns NULL", "GXLoadTexObj");
    if (region != NULL)
        GXLoadTexObjPreLoaded(obj, region, id);
}

void GXLoadTlut(GXTlutObj* tlut_obj, u32 tlut_name)
{
    __GXTlutObjInt_struct* t = TLUT(tlut_obj);
    GXTlutRegionCallback callback = __GXData->tlutRegionCallback;
    __GXTlutRegionInt_struct* r = NULL;

    CHECK_TLUT_OBJ(tlut_obj);
    CHECK_NOT_IN_BEGIN("GXLoadTlut");
    ASSERTMSG(callback != NULL, "%s: Tex/Tlut Region Callback not set", "GXLoadTlut");
    if (callback != NULL)
        r = TLUT_REGION(callback(tlut_name));
    ASSERTMSG(r != NULL, "%s: Tex/Tlut Region Callback returns NULL", "GXLoadTlut");
    if (r == NULL || tlut_obj == NULL)
        return;
    /* The source word and the destination word go out between two texture-state flushes, the same
       bracket that invalidation and preloading use around their register writes. */
    __GXFlushTextureState();
    __GXWriteBPReg(t->loadTlut0);
    __GXWriteBPReg(r->loadTlut1);
    __GXFlushTextureState();
    /* Completes the palette word with the region's place in texture memory and copies the object
       into the region. Binding then needs only the region, so the caller may reuse the palette
       object; the region itself has to stay alive for as long as textures look it up. */
    GX_SET_FIELD(t->tlut, GX_GET_FIELD(r->loadTlut1, GX_LOADTLUT1_TMEM_OFFSET), GX_TLUT_TMEM_OFFSET);
    r->tlutObj = *t;
}

/* ---- Regions ------------------------------------------------------------------ */

/* Width/height code of a cache size; 0 for none, -1 for an invalid code. */
static s32 cacheSizeCode(GXTexCacheSize size, BOOL noneAllowed)
{
    /* Codes 3, 4 and 5 are the ones cacheBytes turns back into sizes. GX_TEXCACHE_NONE is accepted
       for the odd half only, because a cached region needs at least an even half. */
    switch (size) {
    case GX_TEXCACHE_32K:
        return 3;
    case GX_TEXCACHE_128K:
        return 4;
    case GX_TEXCACHE_512K:
        return 5;
    case GX_TEXCACHE_NONE:
        return noneAllowed ? 0 : -1;
    default:
        return -1;
    }
}

void GXInitTexCacheRegion(GXTexRegion* region, u8 is_32b_mipmap, u32 tmem_even,
                          GXTexCacheSize size_even, u32 tmem_odd, GXTexCacheSize size_odd)
{
    __GXTexRegionInt_struct* r = REGION(region);
    s32 evenCode = cacheSizeCode(size_even, FALSE);
    s32 oddCode = cacheSizeCode(size_odd, TRUE);

    CHECK_REGION(region);
    CHECK_NOT_IN_BEGIN("GXInitTexCacheRegion");
    ASSERTMSG((tmem_even & (GX_ADDR_UNIT - 1)) == 0, "%s: %s pointer not aligned to 32B", "GXInitTexCacheRegion",
              "tmem even");
    ASSERTMSG((tmem_odd & (GX_ADDR_UNIT - 1)) == 0, "%s: %s pointer not aligned to 32B", "GXInitTexCacheRegion",
              "tmem odd");
    ASSERTMSG(evenCode >= 0, "%s: Invalid %s size", "GXInitTexCacheRegion", "tmem even");
    ASSERTMSG(oddCode >= 0, "%s: Invalid %s size", "GXInitTexCacheRegion", "tmem odd");
    /* Both codes are checked before the first write, so a refused call cannot leave a region with
       one half changed. */
    if (evenCode < 0 || oddCode < 0)
        return;
    r->image1 = 0;
    GX_SET_FIELD(r->image1, tmem_even >> GX_ADDR_UNIT_SHIFT, GX_TREGION_ADDR);
    /* Width and height take the same code. GXGetTexRegionAll reads back only the width code, while
       GXInvalidateTexRegion uses both to work out how much to invalidate. */
    GX_SET_FIELD(r->image1, evenCode, GX_TREGION_WIDTH_CODE);
    GX_SET_FIELD(r->image1, evenCode, GX_TREGION_HEIGHT_CODE);
    GX_SET_FIELD(r->image1, 0, GX_TREGION_PRELOADED);
    r->image2 = 0;
    GX_SET_FIELD(r->image2, tmem_odd >> GX_ADDR_UNIT_SHIFT, GX_TREGION_ADDR);
    GX_SET_FIELD(r->image2, oddCode, GX_TREGION_WIDTH_CODE);
    GX_SET_FIELD(r->image2, oddCode, GX_TREGION_HEIGHT_CODE);
    r->is32bMipmap = is_32b_mipmap;
    r->isCached = 1;
}

void GXInitTexPreLoadRegion(GXTexRegion* region, u32 tmem_even, u32 size_even, u32 tmem_odd,
                            u32 size_odd)
{
    __GXTexRegionInt_struct* r = REGION(region);

    CHECK_REGION(region);
    CHECK_NOT_IN_BEGIN("GXInitTexPreLoadRegion");
    ASSERTMSG((tmem_even & (GX_ADDR_UNIT - 1)) == 0, "%s: %s pointer not aligned to 32B",
              "GXInitTexPreLoadRegion", "tmem even");
    ASSERTMSG((tmem_odd & (GX_ADDR_UNIT - 1)) == 0, "%s: %s pointer not aligned to 32B", "GXInitTexPreLoadRegion",
              "tmem odd");
    ASSERTMSG((size_even & (GX_ADDR_UNIT - 1)) == 0, "%s: %s pointer not aligned to 32B",
              "GXInitTexPreLoadRegion", "size even");
    ASSERTMSG((size_odd & (GX_ADDR_UNIT - 1)) == 0, "%s: %s pointer not aligned to 32B", "GXInitTexPreLoadRegion",
              "size odd");
    r->image1 = 0;
    GX_SET_FIELD(r->image1, tmem_even >> GX_ADDR_UNIT_SHIFT, GX_TREGION_ADDR);
    /* A preloaded region has size codes of 0, so its sizes are kept apart in 32-byte units: 0x8000
       bytes become 0x400. One unit is also one 32-byte tile block, which lets checkPreloadSize
       compare them directly with tile counts. */
    GX_SET_FIELD(r->image1, 0, GX_TREGION_WIDTH_CODE);
    GX_SET_FIELD(r->image1, 0, GX_TREGION_HEIGHT_CODE);
    GX_SET_FIELD(r->image1, 1, GX_TREGION_PRELOADED);
    r->image2 = 0;
    GX_SET_FIELD(r->image2, tmem_odd >> GX_ADDR_UNIT_SHIFT, GX_TREGION_ADDR);
    GX_SET_FIELD(r->image2, 0, GX_TREGION_WIDTH_CODE);
    GX_SET_FIELD(r->image2, 0, GX_TREGION_HEIGHT_CODE);
    r->is32bMipmap = 0;
    r->isCached = 0;
    r->sizeEven = (u16)(size_even >> GX_ADDR_UNIT_SHIFT);
    r->sizeOdd = (u16)(size_odd >> GX_ADDR_UNIT_SHIFT);
}

static u32 cacheBytes(u32 widthCode)
{
    switch (widthCode) {
    case 3:
        return 0x8000;
    case 4:
        return 0x20000;
    case 5:
        return 0x80000;
    default:
        return 0;
    }
}

void GXGetTexRegionAll(const GXTexRegion* region, u8* is_cached, u8* is_32b_mipmap,
                       u32* tmem_even, u32* size_even, u32* tmem_odd, u32* size_odd)
{
    const __GXTexRegionInt_struct* r = CREGION(region);

    CHECK_REGION(region);
    *is_cached = r->isCached;
    *is_32b_mipmap = r->is32bMipmap;
    *tmem_even = GX_GET_FIELD(r->image1, GX_TREGION_ADDR) << GX_ADDR_UNIT_SHIFT;
    *tmem_odd = GX_GET_FIELD(r->image2, GX_TREGION_ADDR) << GX_ADDR_UNIT_SHIFT;
    /* isCached decides where the sizes come from. GXInitTexCacheRegion leaves sizeEven and sizeOdd
       unset, and a preloaded region has no size codes. */
    if (r->isCached) {
        *size_even = cacheBytes(GX_GET_FIELD(r->image1, GX_TREGION_WIDTH_CODE));
        *size_odd = cacheBytes(GX_GET_FIELD(r->image2, GX_TREGION_WIDTH_CODE));
    } else {
        *size_even = (u32)r->sizeEven << GX_ADDR_UNIT_SHIFT;
        *size_odd = (u32)r->sizeOdd << GX_ADDR_UNIT_SHIFT;
    }
}

void GXInitTlutRegion(GXTlutRegion* region, u32 tmem_addr, GXTlutSize tlut_size)
{
    __GXTlutRegionInt_struct* r = TLUT_REGION(region);

    CHECK_TLUT_REGION(region);
    CHECK_NOT_IN_BEGIN("GXInitTlutRegion");
    ASSERTMSG((tmem_addr & ((1u << GX_TLUT_UNIT_SHIFT) - 1)) == 0, "%s: tmem pointer is not aligned to 512B",
              "GXInitTlutRegion");
    ASSERTMSG((u32)tlut_size <= 1024, "%s: tlut size exceeds 16K", "GXInitTlutRegion");
    r->loadTlut1 = GX_MASKED(GX_BP_REG_TLUTDST, GX_REG_ID);
    /* Palettes are addressed from the start of the odd half in 512-byte units: GX_TMEM_ODD_BASE +
       0x400 is stored as 2. The address must not lie below that base, since the subtraction is
       unsigned. The region's palette word is not set here, so GXLoadTlut has to run before the
       region can serve a bind. */
    GX_SET_FIELD(r->loadTlut1, (tmem_addr - GX_TMEM_ODD_BASE) >> GX_TLUT_UNIT_SHIFT, GX_LOADTLUT1_TMEM_OFFSET);
    GX_SET_FIELD(r->loadTlut1, tlut_size, GX_LOADTLUT1_SIZE);
}

void GXGetTlutRegionAll(const GXTlutRegion* region, u32* tmem_addr, GXTlutSize* tlut_size)
{
    const __GXTlutRegionInt_struct* r = CTLUT_REGION(region);

    CHECK_TLUT_REGION(region);
    *tmem_addr = (GX_GET_FIELD(r->loadTlut1, GX_LOADTLUT1_TMEM_OFFSET) << GX_TLUT_UNIT_SHIFT) + GX_TMEM_ODD_BASE;
    *tlut_size = (GXTlutSize)GX_GET_FIELD(r->loadTlut1, GX_LOADTLUT1_SIZE);
}

/* ---- Invalidation ------------------------------------------------------------------ */

static s32 codeMinusOne(u32 code)
{
    /* Code 0 (no cache) and code 1 both give 0; the cache codes 3, 4 and 5 give 2, 3 and 4. */
    s32 v = (s32)code - 1;
    return v < 0 ? 0 : v;
}

static u32 invalidateWord(u32 image, s32 count)
{
    u32 word = GX_MASKED(GX_BP_REG_INVALIDATE, GX_REG_ID);

    /* The unchecked form masks the values without a panic, so this word can be built for preloaded
       regions too, whose size codes are 0. */
    GX_SET_FIELD_UNCHECKED(word, GX_GET_FIELD(image, GX_TREGION_ADDR_2K), GX_INVALIDATE_ADDR_2K);
    GX_SET_FIELD_UNCHECKED(word, count, GX_INVALIDATE_COUNT);
    return word;
}

void GXInvalidateTexRegion(const GXTexRegion* region)
{
    const __GXTexRegionInt_struct* r = CREGION(region);
    s32 we, he, wo, ho, countEven, countOdd;
    u32 evenWord, oddWord = 0;

    CHECK_REGION(region);
    CHECK_NOT_IN_BEGIN("GXInvalidateTexRegion");
    if (region == NULL)
        return;
    we = codeMinusOne(GX_GET_FIELD(r->image1, GX_TREGION_WIDTH_CODE));
    he = codeMinusOne(GX_GET_FIELD(r->image1, GX_TREGION_HEIGHT_CODE));
    wo = codeMinusOne(GX_GET_FIELD(r->image2, GX_TREGION_WIDTH_CODE));
    ho = codeMinusOne(GX_GET_FIELD(r->image2, GX_TREGION_HEIGHT_CODE));
    countEven = we + he;
    countOdd = wo + ho;
    /* Without 32-bit mipmaps each half is counted alone: a 32 KB half gives 2 + 2 = 4 and a 128 KB
       half 3 + 3 = 6. With them the two halves count together, so two 32 KB halves give 4 + 4 - 2
       = 6 for each word, the same count as one 128 KB half. */
    if (r->is32bMipmap) {
        countEven += wo + ho - 2;
        countOdd += we + he - 2;
    }
    evenWord = invalidateWord(r->image1, countEven);
    /* A zero here means the region has no odd cache. The same test guards the write below, so the
       initial 0 in oddWord is not sent. */
    if (wo != 0)
        oddWord = invalidateWord(r->image2, countOdd);
    __GXFlushTextureState();
    __GXWriteBPReg(evenWord);
    if (wo != 0)
        __GXWriteBPReg(oddWord);
    __GXFlushTextureState();
}

void GXInvalidateTexAll(void)
{
    CHECK_NOT_IN_BEGIN("GXInvalidateTexAll");
    __GXFlushTextureState();
    /* One word per half of texture memory, so no region records are needed. Both halves go out
       inside a single pair of flushes. */
    __GXWriteBPReg(GX_INVALIDATE_HALF(GX_TMEM_EVEN_BASE));
    __GXWriteBPReg(GX_INVALIDATE_HALF(GX_TMEM_ODD_BASE));
    __GXFlushTextureState();
}

GXTexRegionCallback GXSetTexRegionCallback(GXTexRegionCallback f)
{
    GXTexRegionCallback old = __GXData->texRegionCallback;

    /* NULL is accepted: GXLoadTexObj then panics in the checking build and binds nothing in the
       optimised one. The previous callback is returned so that a caller can put it back. */
    __GXData->texRegionCallback = f;
    return old;
}

GXTlutRegionCallback GXSetTlutRegionCallback(GXTlutRegionCallback f)
{
    GXTlutRegionCallback old = __GXData->tlutRegionCallback;

    /* This callback is asked twice for one palette, by GXLoadTlut with the name it is given and at
       binding with the name in the texture object. It has to return the same region for the same
       name, or the bind uses another region's palette word. */
    __GXData->tlutRegionCallback = f;
    return old;
}

/* ---- Whole-texture preload ------------------------------------------------------------ */

static void writeLoad(u32 base, u32 dest61, u32 dest62, u32 count, u32 loadFmt)
{
    /* One load is four register words: source address, two texture-memory destinations, then tile
       count with format. All four are sent for each level, so nothing is carried over from the
       level before. Addresses are in 32-byte units, already shifted by the caller. */
    u32 w;

    w = GX_MASKED(GX_BP_REG_LOADBLOCK, GX_REG_ID);
    GX_SET_FIELD(w, base, GX_LOAD_BLOCK_ADDR);
    __GXWriteBPReg(w);
    w = GX_MASKED(GX_BP_REG_LOADEVEN, GX_REG_ID);
    GX_SET_FIELD(w, dest61, GX_LOAD_TMEM_ADDR);
    __GXWriteBPReg(w);
    w = GX_MASKED(GX_BP_REG_LOADODD, GX_REG_ID);
    GX_SET_FIELD(w, dest62, GX_LOAD_TMEM_ADDR);
    __GXWriteBPReg(w);
    w = GX_MASKED(GX_BP_REG_LOADCOUNT, GX_REG_ID);
    GX_SET_FIELD(w, count, GX_LOAD_COUNT_TILES);
    GX_SET_FIELD(w, loadFmt, GX_LOAD_COUNT_FORMAT);
    __GXWriteBPReg(w);
}

/* Tiles of level `level` (level 0: the object's own count). */
static u32 levelTiles(const __GXTexObjInt_struct* t, u32 width, u32 height, u32 level)
{
    u32 rows, cols, cmp;

    /* Level 0 uses the count stored by GXInitTexObj and smaller levels are computed from the
       shifted sides. For 64x64 RGB565 that is 256 tiles at level 0 and 8 x 8 = 64 at level 1. The
       block count for two-block formats is ignored here; the callers allow for it. */
    if (level == 0)
        return t->loadCnt;
    __GetImageTileCount((GXTexFmt)t->fmt, (u16)(width >> level), (u16)(height >> level), &rows,
                        &cols, &cmp);
    return rows * cols;
}

#if MV_CHECKING
static void checkPreloadSize(const __GXTexObjInt_struct* t, const __GXTexRegionInt_struct* r,
                             u32 width, u32 height, u32 top, BOOL mipmapped, BOOL is32b)
{
    u32 even = 0, odd = 0, level;
    u32 base = t->loadCnt ? t->loadCnt : 1;

    /* Adds up the tiles of the even-numbered and the odd-numbered levels separately, because the
       preload puts them into opposite halves. A mipmapped 64x64 RGB565 texture gives 256 + 16 + 1
       + 1 = 274 for levels 0, 2, 4 and 6, and 64 + 4 + 1 = 69 for levels 1, 3 and 5. */
    for (level = 0; level <= top; level++) {
        u32 n = levelTiles(t, width, height, level);
        if (n == 0)
            n = 1;
        if (level & 1)
            odd += n;
        else
            even += n;
    }
    if (!mipmapped)
        even = odd = base;
    /* A 32-bit texture puts one block of each tile into each half at every level, so the full
       total has to fit into both halves. */
    if (is32b) {
        u32 total = mipmapped ? even + odd : base;
        ASSERTMSG(total <= r->sizeEven,
                  "GXPreLoadEntireTexture: Even tmem size does not match the texture size");
        ASSERTMSG(total <= r->sizeOdd,
                  "GXPreLoadEntireTexture: Odd tmem size does not match the texture size");
    } else if (mipmapped) {
        if (r->sizeEven > r->sizeOdd) {
            ASSERTMSG(even <= r->sizeEven,
                      "GXPreLoadEntireTexture: Even tmem size does not match the texture size");
            ASSERTMSG(odd <= r->sizeOdd,
                      "GXPreLoadEntireTexture: Odd tmem size does not match the texture size");
        } else {
            ASSERTMSG(even <= r->sizeOdd,
                      "GXPreLoadEntireTexture: Odd tmem size does not match the texture size");
            ASSERTMSG(odd <= r->sizeEven,
                      "GXPreLoadEntireTexture: Even tmem size does not match the texture size");
        }
    } else if (r->sizeEven > r->sizeOdd) {
        ASSERTMSG(base <= r->sizeEven,
                  "GXPreLoadEntireTexture: Even tmem size does not match the texture size");
    } else {
        ASSERTMSG(base <= r->sizeOdd,
                  "GXPreLoadEntireTexture: Odd tmem size does not match the texture size");
    }
}
#endif

/* Copies a texture with its whole mipmap chain from main memory into the halves of a preloaded
   region, one load per level. It only fills texture memory; the map still has to be bound with
   GXLoadTexObjPreLoaded and the same region. */
void GXPreLoadEntireTexture(GXTexObj* tex_obj, GXTexRegion* region)
{
    const __GXTexObjInt_struct* t = CTEX(tex_obj);
    const __GXTexRegionInt_struct* r = CREGION(region);
    BOOL mipmapped, is32b;
    u32 base, even, odd, width, height, top, level, loadFmt;

    CHECK_TEX_OBJ(tex_obj);
    CHECK_REGION(region);
    CHECK_NOT_IN_BEGIN("GXPreLoadEntireTexture");
    if (tex_obj == NULL || region == NULL)
        return;
    mipmapped = (t->flags & FLAG_MIPMAP) != 0;
    /* Tested on the four-bit register field and not on the stored format, so Z24X8, which has the
       same low bits as RGBA8, also takes the 32-bit path. */
    is32b = GX_GET_FIELD(t->image0, GX_TIMAGE0_FORMAT) == GX_TF_RGBA8;
    base = GX_GET_FIELD(t->image3, GX_TIMAGE3_ADDR);
    even = GX_GET_FIELD(r->image1, GX_TREGION_ADDR);
    odd = GX_GET_FIELD(r->image2, GX_TREGION_ADDR);
    width = GX_GET_FIELD(t->image0, GX_TIMAGE0_WIDTH_MINUS_1) + 1;
    height = GX_GET_FIELD(t->image0, GX_TIMAGE0_HEIGHT_MINUS_1) + 1;
    /* The chain is taken from the size, not from the LOD limits: 64x64 gives top = 6 and seven
       loads even if GXInitTexObjMaxLOD set less. The image and the region must hold all of those
       levels. */
    top = mipmapped ? floorLog2(width > height ? width : height) : 0;
    loadFmt = t->loadFmt;
#if MV_CHECKING
    checkPreloadSize(t, r, width, height, top, mipmapped, is32b);
#endif

    __GXFlushTextureState();
    writeLoad(base, even, odd, t->loadCnt, loadFmt);
    for (level = 1; level <= top; level++) {
        /* The tile count of the previous level says how far to advance, since a level's data
           begins where the last one ended. */
        u32 k = levelTiles(t, width, height, level - 1);

        /* A tile of a 32-bit texture takes two 32-byte units in main memory and one in each half,
           so both destinations move together. */
        if (is32b) {
            base += 2 * k;
            even += k;
            odd += k;
        } else {
            base += k;
            /* Only the half that received the previous level moves on. For 64x64 RGB565, level 0
               fills 256 units from the even address, level 1 goes to the start of the odd address,
               and level 2 goes to the even address plus 256. */
            if ((level - 1) & 1)
                odd += k;
            else
                even += k;
        }
        /* The destinations swap at odd levels, so neighbouring mipmap levels lie in opposite
           halves of texture memory. */
        if (level & 1)
            writeLoad(base, odd, even, levelTiles(t, width, height, level), loadFmt);
        else
            writeLoad(base, even, odd, levelTiles(t, width, height, level), loadFmt);
    }
    __GXFlushTextureState();
}

/* ---- Texture coordinate scale ------------------------------------------------------------ */

/* The map's size and repeat flags into the coordinate's scale words. */
static void __SetSURegs(u32 tmap, u32 tcoord)
{
    __GXData_struct* d = __GXData;
    u32 image0, mode0;

    /* The map and coordinate come from packed state fields, so they are tested before they index
       the state block's arrays. */
    if (tmap >= GX_MAX_TEXMAP || tcoord >= GX_MAX_TEXCOORD)
        return;
    image0 = d->tImage0[tmap];
    mode0 = d->tMode0[tmap];
    /* Size fields use the same less-one form in both words, so they are copied without conversion.
       Only the size and range-bias bits change; the line and point offset bits set by
       GXEnableTexOffsets and the cylinder-wrap flags in the same words are kept. */
    GX_SET_FIELD_UNCHECKED(d->suTs0[tcoord], GX_GET_FIELD(image0, GX_TIMAGE0_WIDTH_MINUS_1), GX_SUTS_SIZE_MINUS_1);
    GX_SET_FIELD_UNCHECKED(d->suTs1[tcoord], GX_GET_FIELD(image0, GX_TIMAGE0_HEIGHT_MINUS_1), GX_SUTS_SIZE_MINUS_1);
    /* The range bias follows the wrap mode and is on only for GX_REPEAT. On a coordinate under
       automatic scale this replaces whatever GXSetTexCoordBias stored. */
    GX_SET_FIELD_UNCHECKED(d->suTs0[tcoord], GX_GET_FIELD(mode0, GX_TMODE0_WRAP_S) == GX_REPEAT, GX_SUTS_RANGE_BIAS);
    GX_SET_FIELD_UNCHECKED(d->suTs1[tcoord], GX_GET_FIELD(mode0, GX_TMODE0_WRAP_T) == GX_REPEAT, GX_SUTS_RANGE_BIAS);
    __GXWriteBPReg(d->suTs0[tcoord]);
    __GXWriteBPReg(d->suTs1[tcoord]);
    d->bpSentNot = 0;
}

void __GXSetSUTexRegs(void)
{
    __GXData_struct* d = __GXData;
    u32 nStages, nIndStages, i;

    /* All eight coordinates are under manual scale, so there is nothing to update. */
    if (d->tcsManEnab == 0xFF)
        return;
    nStages = GX_GET_FIELD(d->genMode, GX_GENMODE_TEV_STAGES_MINUS_1) + 1;
    nIndStages = GX_GET_FIELD(d->genMode, GX_GENMODE_IND_STAGES);
    if (nIndStages > GX_MAX_INDTEXSTAGE)
        nIndStages = GX_MAX_INDTEXSTAGE;
    /* Indirect stages are handled first and TEV stages after them, and each write replaces the
       last. A coordinate shared by several stages therefore ends with the size of the map used by
       the last of them. */
    for (i = 0; i < nIndStages; i++) {
        u32 map = GX_GET_FIELD(d->iref, GX_IREF_MAP(i));
        u32 coord = GX_GET_FIELD(d->iref, GX_IREF_COORD(i));

        if (!(d->tcsManEnab & (1u << coord)))
            __SetSURegs(map, coord);
    }
    for (i = 0; i < nStages; i++) {
        /* Removing the disable flag lets a stage whose texture lookup is switched off still give
           its coordinate a scale. The value 0xFF stays 0xFF and fails the range test below. */
        u32 map = d->texmapId[i] & ~(u32)GX_TEX_DISABLE; /* other than 0-7 (0xFF): no map */
        /* Each tref word describes two stages: stage 5 is the odd half of tref[2], and stage 4 its
           even half. */
        u32 coord = (i & 1) ? GX_GET_FIELD(d->tref[i / 2], GX_TREF_ODD_COORD)
                            : GX_GET_FIELD(d->tref[i / 2], GX_TREF_EVEN_COORD);

        if (map < GX_MAX_TEXMAP && !(d->tcsManEnab & (1u << coord)) && (d->tevTcEnab & (1u << i)))
            __SetSURegs(map, coord);
    }
}

void __GXGetSUTexSize(GXTexCoordID coord, u16* width, u16* height)
{
    /* A bad coordinate reports 0x0, a size that a real coordinate cannot give, because the stored
       fields get one added back. */
    if ((u32)coord >= GX_MAX_TEXCOORD) {
        *width = 0;
        *height = 0;
        return;
    }
    *width = (u16)(GX_GET_FIELD(__GXData->suTs0[coord], GX_SUTS_SIZE_MINUS_1) + 1);
    *height = (u16)(GX_GET_FIELD(__GXData->suTs1[coord], GX_SUTS_SIZE_MINUS_1) + 1);
}

void GXSetTexCoordScaleManually(GXTexCoordID coord, u8 enable, u16 ss, u16 ts)
{
    __GXData_struct* d = __GXData;

    CHECK_NOT_IN_BEGIN("GXSetTexCoordScaleManually");
    ASSERTMSG((u32)coord < GX_MAX_TEXCOORD, "%s: bad texcoord specified", "GXSetTexCoordScaleManually");
    if ((u32)coord >= GX_MAX_TEXCOORD)
        return;
    /* While this flag is set, __GXSetSUTexRegs passes over the coordinate, so binding a texture no
       longer changes its scale. Clearing the flag writes no register: the manual scale remains
       until __GXSetSUTexRegs next runs for that coordinate. */
    GX_SET_FIELD(d->tcsManEnab, enable, GX_FLAG_BIT(coord));
    if (enable) {
        /* The scale is stored less one like a texture size, so a scale of 256 goes in as 255 and
           __GXGetSUTexSize reports 256. */
        GX_SET_FIELD(d->suTs0[coord], (u32)ss - 1, GX_SUTS_SIZE_MINUS_1);
        GX_SET_FIELD(d->suTs1[coord], (u32)ts - 1, GX_SUTS_SIZE_MINUS_1);
        __GXWriteBPReg(d->suTs0[coord]);
        __GXWriteBPReg(d->suTs1[coord]);
        d->bpSentNot = 0;
    }
}

/* Sets one flag bit of both scale words; written now only under manual
 * scale (the automatic update writes them later). */
static void setScaleFlag(GXTexCoordID coord, u8 s_enable, u8 t_enable, u32 bit)
{
    __GXData_struct* d = __GXData;

    GX_SET_FIELD(d->suTs0[coord], s_enable, GX_FLAG_BIT(bit));
    GX_SET_FIELD(d->suTs1[coord], t_enable, GX_FLAG_BIT(bit));
    if (d->tcsManEnab & (1u << coord)) {
        __GXWriteBPReg(d->suTs0[coord]);
        __GXWriteBPReg(d->suTs1[coord]);
        d->bpSentNot = 0;
    }
}

void GXSetTexCoordCylWrap(GXTexCoordID coord, u8 s_enable, u8 t_enable)
{
    CHECK_NOT_IN_BEGIN("GXSetTexCoordCylWrap");
    ASSERTMSG((u32)coord < GX_MAX_TEXCOORD, "%s: bad texcoord specified", "GXSetTexCoordCylWrap");
    if ((u32)coord >= GX_MAX_TEXCOORD)
        return;
    /* The flag sits at the same bit position in the s word and the t word, so one shift serves
       both. Automatic updates leave this bit alone. */
    setScaleFlag(coord, s_enable, t_enable, GX_FIELD_SHIFT(GX_SUTS_CYL_WRAP));
}

void GXSetTexCoordBias(GXTexCoordID coord, u8 s_enable, u8 t_enable)
{
    CHECK_NOT_IN_BEGIN("GXSetTexCoordBias");
    ASSERTMSG((u32)coord < GX_MAX_TEXCOORD, "%s: bad texcoord specified", "GXSetTexCoordBias");
    if ((u32)coord >= GX_MAX_TEXCOORD)
        return;
    /* The setting lasts only under manual scale. Otherwise __SetSURegs works this bit out again
       from the wrap modes of the bound map. */
    setScaleFlag(coord, s_enable, t_enable, GX_FIELD_SHIFT(GX_SUTS_RANGE_BIAS));
}

/* ---- Texture-memory layout presets --------------------------------------------------------- */

/* Each map gets a 32 KB cache in each half (layout 0) or 64 KB (layouts 1
 * and 2); layout 2 puts the odd caches of maps 4-7 32 KB further on. */
#define TMEM_SMALL_STRIDE          0x8000u
#define TMEM_LARGE_STRIDE          0x10000u
#define TMEM_PRESET2_HIGH_ODD_BASE (GX_TMEM_ODD_BASE + TMEM_SMALL_STRIDE)

/* Points the even and odd cache registers of all eight maps at a fixed layout. It writes the
   registers directly and fills no region record, so a later texture bind replaces the two words of
   its map with those of the region it is given. Any config other than 1 or 2 gives layout 0. */
void __GXSetTmemConfig(u32 config)
{
    u32 i;

    for (i = 0; i < GX_MAX_TEXMAP; i++) {
        u32 even, odd, w;

        if (config == 1 || config == 2) {
            even = GX_TMEM_EVEN_BASE + TMEM_LARGE_STRIDE * i;
            /* In layout 2 the odd caches of maps 4-7 fill the gaps left between those of maps 0-3:
               map 0 is at offset 0, map 4 at 0x8000, map 1 at 0x10000 and map 5 at 0x18000. The
               eight together end at 0x40000, whereas in layout 1 the last one starts at 0x70000. */
            odd = (config == 2 && i >= 4) ? TMEM_PRESET2_HIGH_ODD_BASE + TMEM_LARGE_STRIDE * (i - 4)
                                          : GX_TMEM_ODD_BASE + TMEM_LARGE_STRIDE * i;
        } else {
            even = GX_TMEM_EVEN_BASE + TMEM_SMALL_STRIDE * i;
            odd = GX_TMEM_ODD_BASE + TMEM_SMALL_STRIDE * i;
        }
        /* The size code is 3, the 32 KB code of cacheSizeCode, in every layout; the stride only
           sets the distance between caches. The preloaded bit stays 0, so the maps start out
           cached. */
        w = GX_MASKED(GXTexImage1Ids[i], GX_REG_ID) | GX_MASKED(even >> GX_ADDR_UNIT_SHIFT, GX_TREGION_ADDR) |
            GX_MASKED(3, GX_TREGION_WIDTH_CODE) | GX_MASKED(3, GX_TREGION_HEIGHT_CODE);
        __GXWriteBPReg(w);
        w = GX_MASKED(GXTexImage2Ids[i], GX_REG_ID) | GX_MASKED(odd >> GX_ADDR_UNIT_SHIFT, GX_TREGION_ADDR) |
            GX_MASKED(3, GX_TREGION_WIDTH_CODE) | GX_MASKED(3, GX_TREGION_HEIGHT_CODE);
        __GXWriteBPReg(w);
    }
}
