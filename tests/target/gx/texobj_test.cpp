// Texture and palette objects: buffer sizes and packed words worked by
// hand from the tile shapes and bit ranges, LOD clamps (NaN included),
// each single setter touching only its own field, the checking build's
// messages and the optimised build's masking of out-of-range values.
#include "gx_test_support.h"

#include <limits>

namespace {

using gxtest::kChecking;

// Casts to the internal layout without copying, so a pointer taken once keeps showing what later
// GX calls write into the same object.
__GXTexObjInt_struct* view(GXTexObj* o) { return reinterpret_cast<__GXTexObjInt_struct*>(o); }
// Builds a pointer from a 32-bit target address. Widening through uintptr_t first gives the
// integer pointer width before the cast. The tests only pass or compare these addresses and never
// read through them.
void* ptr(u32 a) { return reinterpret_cast<void*>(static_cast<uintptr_t>(a)); }

// The test framework builds a new fixture for each test, so obj_ starts zeroed every time. Tests
// that need stale contents fill it themselves.
class TexObjTest : public fk::FkTest {
protected:
    GXTexObj obj_{};
};

TEST_F(TexObjTest, BufferSizes)
{
    struct Case {
        u16 w, h;
        u32 fmt;
        // maxLod counts levels when mip is 1: a value of 1 sizes the base level alone and 0 sizes
        // nothing. With any other mip value it has no effect and one level is counted.
        u8 mip, maxLod;
        u32 size;
    };
    // Each size is bytes per tile times tiles, with partial tiles rounded up at every level. The
    // 32 x 8 CMPR row has 8 x 8 tiles of 32 bytes: level 0 takes 4 x 1 tiles, 16 x 4 takes 2 x 1
    // and 8 x 2 takes 1, so 7 tiles or 224 bytes.
    const Case cases[] = {
        {64, 64, GX_TF_RGBA8, 1, 7, 64 * (256 + 64 + 16 + 4 + 1 + 1 + 1)},  // 21952
        {64, 64, GX_TF_RGBA8, 1, 10, 21952},  // stops after the 1 x 1 level
        {64, 64, GX_TF_RGBA8, 1, 1, 64 * 256},
        {5, 3, GX_TF_I4, 0, 0, 32},
        {8, 4, GX_TF_I4, 1, 0, 0},
        {16, 16, GX_TF_I8, 0, 5, 32 * 2 * 4},
        {16, 16, GX_TF_I8, 2, 5, 32 * 2 * 4},  // mipmap other than 1: one level
        {9, 9, GX_TF_Z24X8, 0, 0, 64 * 3 * 3},
        {32, 8, GX_TF_CMPR, 1, 3, 32 * (4 + 2 + 1)},
        {1024, 1024, GX_TF_IA8, 0, 0, 32 * 256 * 256},
        {4, 4, GX_CTF_YUVA8, 0, 0, 32 * 4 * 4},  // not a texture format: shifts 0
    };
    for (const Case& c : cases) {
        // The last row gives the optimised build's result. The checking build panics on that
        // format before returning a size, so the row turns into a panic check and skips the
        // comparison.
        if (kChecking && c.fmt == GX_CTF_YUVA8) {
            FK_EXPECT_PANIC("GX: invalid texture format", GXGetTexBufferSize(c.w, c.h, c.fmt, c.mip, c.maxLod));
            continue;
        }
        // The u8 fields are widened to int because a stream would print them as characters.
        EXPECT_EQ(GXGetTexBufferSize(c.w, c.h, c.fmt, c.mip, c.maxLod), c.size)
            << c.w << "x" << c.h << " fmt " << c.fmt << " mip " << int(c.mip) << " lod " << int(c.maxLod);
    }
    // Width 5 with mipmaps is not a power of 2, which the checking build rejects, so this call is
    // made only in the optimised build. No levels are requested, hence a size of 0.
    if (!kChecking)
        EXPECT_EQ(GXGetTexBufferSize(5, 3, GX_TF_I4, 1, 0), 0u);
}

TEST_F(TexObjTest, TileShapesAndCounts)
{
    // The shifts are base-2 logarithms of the tile's width and height in texels, so 3, 2 means a
    // tile of 8 x 4.
    struct Case {
        u32 fmt, sx, sy;
    };
    const Case cases[] = {
        {GX_TF_I4, 3, 3},     {GX_TF_C4, 3, 3},     {GX_TF_CMPR, 3, 3},   {GX_CTF_R4, 3, 3},
        {GX_CTF_Z4, 3, 3},    {GX_TF_I8, 3, 2},     {GX_TF_IA4, 3, 2},    {GX_TF_C8, 3, 2},
        {GX_TF_Z8, 3, 2},     {GX_CTF_RA4, 3, 2},   {GX_CTF_A8, 3, 2},    {GX_CTF_R8, 3, 2},
        {GX_CTF_G8, 3, 2},    {GX_CTF_B8, 3, 2},    {GX_CTF_Z8M, 3, 2},   {GX_CTF_Z8L, 3, 2},
        {GX_TF_IA8, 2, 2},    {GX_TF_RGB565, 2, 2}, {GX_TF_RGB5A3, 2, 2}, {GX_TF_RGBA8, 2, 2},
        {GX_TF_C14X2, 2, 2},  {GX_TF_Z16, 2, 2},    {GX_TF_Z24X8, 2, 2},  {GX_CTF_RA8, 2, 2},
        {GX_CTF_RG8, 2, 2},   {GX_CTF_GB8, 2, 2},   {GX_CTF_Z16L, 2, 2},
    };
    for (const Case& c : cases) {
        // No row expects 9, so an output the call leaves unwritten fails the comparison.
        u32 sx = 9, sy = 9;
        __GXGetTexTileShift(GXTexFmt(c.fmt), &sx, &sy);
        EXPECT_EQ(sx, c.sx) << c.fmt;
        EXPECT_EQ(sy, c.sy) << c.fmt;
    }
    u32 rows, cols, cmp;
    // The first count comes from the width and the second from the height, despite the variable
    // names. Height 9 over tiles 4 high rounds up to 3. The third value is 2 because an RGBA8 tile
    // takes 64 bytes, twice the 32 of the other formats.
    __GetImageTileCount(GX_TF_RGBA8, 0, 9, &rows, &cols, &cmp);  // 0 counts as 1
    EXPECT_EQ(rows, 1u);
    EXPECT_EQ(cols, 3u);
    EXPECT_EQ(cmp, 2u);
    // Width 17 over tiles 8 wide rounds up to 3, while height 0 counts as 1.
    __GetImageTileCount(GX_TF_I8, 17, 0, &rows, &cols, &cmp);
    EXPECT_EQ(rows, 3u);
    EXPECT_EQ(cols, 1u);
    EXPECT_EQ(cmp, 1u);
}

TEST_F(TexObjTest, InitPacksTheRegisterWords)
{
    // Garbage in every byte shows whether the init writes whole words. Merging into old contents
    // would leave 0xAB bits in the words expected to be zero.
    std::memset(&obj_, 0xAB, sizeof obj_);
    GXInitTexObj(&obj_, ptr(0x80123400), 64, 32, GX_TF_RGB565, GX_REPEAT, GX_MIRROR, 0);
    const __GXTexObjInt_struct* t = view(&obj_);
    // From the low end: wrap S in bits 0-1 gives 1, wrap T in bits 2-3 gives 8, the mag bit gives
    // 0x10 and min code 4 in bits 5-7 gives 0x80, which add up to 0x99.
    EXPECT_EQ(t->mode0, 0x00000099u);  // wrap 1 and 2, mag linear, min code 4
    EXPECT_EQ(t->mode1, 0u);
    // Sizes are stored less one: 63 in bits 0-9, 31 from bit 10 (0x7C00) and the format from bit
    // 20 (0x400000).
    EXPECT_EQ(t->image0, 0x00407C3Fu);  // 63, 31, format 4
    EXPECT_EQ(t->image3, 0x000091A0u);  // 0x123400 / 32
    EXPECT_EQ(t->userData, nullptr);
    EXPECT_EQ(t->fmt, u32(GX_TF_RGB565));
    EXPECT_EQ(t->tlutName, 0u);
    // The load count is in tiles: RGB565 tiles are 4 x 4, so 64 x 32 texels make 16 by 8.
    EXPECT_EQ(t->loadCnt, 16 * 8);
    EXPECT_EQ(t->loadFmt, 2);
    // Bit 1 marks an object that is not colour-indexed and bit 0 marks mipmaps, so a direct-colour
    // texture without mipmaps holds 2.
    EXPECT_EQ(t->flags, 2);
    // Only the physical address is stored, so the 0x80000000 window base does not come back.
    EXPECT_EQ(GXGetTexObjData(&obj_), ptr(0x00123400));
}

TEST_F(TexObjTest, MipmapsFormatsAndLoadFormats)
{
    struct Case {
        u16 w, h;
        u32 fmt;
        u8 mip;
        // maxLodField is in sixteenths of a level and follows the longer side: 256 x 64 has
        // log2(256) = 8, stored as 128. minCode is 4 without mipmaps, 6 with them, and 5 for
        // colour-index formats with them. imageFmt is the low four bits of the format, which is
        // why Z24X8 shares 6 with RGBA8.
        u32 maxLodField, minCode, loadFmt, loadCnt, imageFmt;
    };
    // The largest RGBA8 row has 65536 tiles, whose low 15 bits are all zero, so its expected count
    // is 0. The 1 x 1 row shows that the mipmap flag and min code 6 are set even when the maximum
    // LOD is 0.
    const Case cases[] = {
        {256, 64, GX_TF_I8, 1, 128, 6, 2, 32 * 16, 1},
        {1024, 1024, GX_TF_RGBA8, 1, 160, 6, 3, (256 * 256) & 0x7FFF, 6},  // 15-bit count
        {64, 64, GX_TF_Z24X8, 0, 0, 4, 3, 16 * 16, 6},
        {16, 16, GX_TF_C8, 1, 64, 5, 2, 2 * 4, 9},
        {16, 16, GX_TF_C14X2, 1, 64, 5, 2, 4 * 4, 10},
        {32, 32, GX_TF_CMPR, 1, 80, 6, 0, 4 * 4, 14},
        {32, 32, GX_TF_I4, 0, 0, 4, 1, 4 * 4, 0},
        {8, 8, GX_TF_Z16, 0, 0, 4, 2, 2 * 2, 3},
        {8, 8, GX_TF_Z8, 0, 0, 4, 2, 1 * 2, 1},
        {1, 1, GX_TF_IA4, 1, 0, 6, 2, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fmt);
        // Colour-index formats have their own init, which also takes a palette name; 7 is just a
        // filler here.
        if (c.fmt == GX_TF_C8 || c.fmt == GX_TF_C14X2)
            GXInitTexObjCI(&obj_, ptr(0x80000000), c.w, c.h, GXCITexFmt(c.fmt), GX_CLAMP, GX_CLAMP, c.mip, 7);
        else
            GXInitTexObj(&obj_, ptr(0x80000000), c.w, c.h, GXTexFmt(c.fmt), GX_CLAMP, GX_CLAMP, c.mip);
        const __GXTexObjInt_struct* t = view(&obj_);
        EXPECT_EQ((t->mode1 >> 8) & 0xFF, c.maxLodField);
        EXPECT_EQ((t->mode0 >> 5) & 7, c.minCode);
        EXPECT_EQ(t->loadFmt, c.loadFmt);
        EXPECT_EQ(t->loadCnt, c.loadCnt);
        EXPECT_EQ((t->image0 >> 20) & 15, c.imageFmt);
        // Every row uses 0 or 1 for mip, so it can be compared directly with flag bit 0.
        EXPECT_EQ(t->flags & 1, c.mip);
    }
}

TEST_F(TexObjTest, FreshObjectReadsBackItsDefaults)
{
    GXInitTexObj(&obj_, ptr(0x80000000), 32, 16, GX_TF_I8, GX_REPEAT, GX_CLAMP, 1);
    GXTexFilter minF, magF;
    f32 minLod, maxLod, bias;
    u8 clamp, edge;
    GXAnisotropy aniso;
    GXGetTexObjLODAll(&obj_, &minF, &magF, &minLod, &maxLod, &bias, &clamp, &edge, &aniso);
    EXPECT_EQ(minF, GX_LIN_MIP_LIN);
    EXPECT_EQ(magF, GX_LINEAR);
    EXPECT_EQ(minLod, 0.0f);
    // The longer side is 32 and log2(32) is 5, so the default range reaches the 1 x 1 level.
    EXPECT_EQ(maxLod, 5.0f);
    EXPECT_EQ(bias, 0.0f);
    EXPECT_EQ(clamp, 0);
    // Edge LOD is stored inverted: a fresh object has bit 8 of mode0 clear, as the 0x99 word of
    // the packing test shows, and the getter reports 1.
    EXPECT_EQ(edge, 1);
    EXPECT_EQ(aniso, GX_ANISO_1);
    void* image;
    u16 w, h;
    GXTexFmt fmt;
    GXTexWrapMode ws, wt;
    u8 mip;
    GXGetTexObjAll(&obj_, &image, &w, &h, &fmt, &ws, &wt, &mip);
    EXPECT_EQ(image, ptr(0));
    EXPECT_EQ(w, 32);
    EXPECT_EQ(h, 16);
    EXPECT_EQ(fmt, GX_TF_I8);
    EXPECT_EQ(ws, GX_REPEAT);
    EXPECT_EQ(wt, GX_CLAMP);
    EXPECT_EQ(mip, 1);
    EXPECT_EQ(GXGetTexObjWidth(&obj_), 32);
    EXPECT_EQ(GXGetTexObjHeight(&obj_), 16);
    EXPECT_EQ(GXGetTexObjWrapS(&obj_), GX_REPEAT);
    EXPECT_EQ(GXGetTexObjMipMap(&obj_), 1);
    // Initialising the same object again without mipmaps must replace the trilinear min filter
    // left by the first call.
    GXInitTexObj(&obj_, ptr(0x80000000), 32, 16, GX_TF_I8, GX_REPEAT, GX_CLAMP, 0);
    EXPECT_EQ(GXGetTexObjMinFilt(&obj_), GX_LINEAR);
}

TEST_F(TexObjTest, LodValuesClampAndTruncate)
{
    struct Case {
        const char* what;
        f32 bias, minLod, maxLod;
        f32 biasBack, minBack, maxBack;
    };
    const f32 nan = gxtest::nanf32();
    const f32 inf = std::numeric_limits<f32>::infinity();
    // Bias is kept in steps of 1/32 from -128 to 127, so its top value is 127/32 = 3.96875. The
    // LODs are in steps of 1/16 from 0 to 10. Fractions are cut towards zero: -0.05 x 32 = -1.6
    // becomes -1, or -0.03125, and 9.99 x 16 = 159.84 becomes 159, or 9.9375. NaN ends at the low
    // limit of each field.
    const Case cases[] = {
        {"in range", 1.5f, 2.25f, 7.5f, 1.5f, 2.25f, 7.5f},
        {"low", -5.0f, -1.0f, -3.0f, -4.0f, 0.0f, 0.0f},
        {"high", 4.0f, 12.0f, 10.5f, 3.96875f, 10.0f, 10.0f},
        {"truncated", -0.05f, 0.07f, 9.99f, -0.03125f, 0.0625f, 9.9375f},
        {"NaN", nan, nan, nan, -4.0f, 0.0f, 0.0f},
        {"infinite", inf, -inf, inf, 3.96875f, 0.0f, 10.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GXInitTexObj(&obj_, ptr(0x80000000), 8, 8, GX_TF_I8, GX_CLAMP, GX_CLAMP, 0);
        // The call takes minimum, maximum, then bias, while the table lists bias first.
        GXInitTexObjLOD(&obj_, GX_NEAR, GX_NEAR, c.minLod, c.maxLod, c.bias, 1, 0, GX_ANISO_4);
        EXPECT_EQ(GXGetTexObjLODBias(&obj_), c.biasBack);
        EXPECT_EQ(GXGetTexObjMinLOD(&obj_), c.minBack);
        EXPECT_EQ(GXGetTexObjMaxLOD(&obj_), c.maxBack);
        EXPECT_EQ(GXGetTexObjBiasClamp(&obj_), 1);
        EXPECT_EQ(GXGetTexObjEdgeLOD(&obj_), 0);
        EXPECT_EQ(GXGetTexObjMaxAniso(&obj_), GX_ANISO_4);
        EXPECT_EQ(GXGetTexObjMagFilt(&obj_), GX_NEAR);
        EXPECT_EQ(GXGetTexObjMinFilt(&obj_), GX_NEAR);
        // The single setters agree.
        GXInitTexObjLODBias(&obj_, c.bias);
        GXInitTexObjMinLOD(&obj_, c.minLod);
        GXInitTexObjMaxLOD(&obj_, c.maxLod);
        EXPECT_EQ(GXGetTexObjLODBias(&obj_), c.biasBack);
        EXPECT_EQ(GXGetTexObjMinLOD(&obj_), c.minBack);
        EXPECT_EQ(GXGetTexObjMaxLOD(&obj_), c.maxBack);
    }
}

TEST_F(TexObjTest, LodInitClearsBits17And18AndEveryFilterRoundTrips)
{
    GXInitTexObj(&obj_, ptr(0x80000000), 8, 8, GX_TF_I8, GX_CLAMP, GX_CLAMP, 0);
    // Bits 17 and 18 lie between the bias field (9-16) and the anisotropy field (19-20). They are
    // set by hand so that the first LOD init has something to clear.
    view(&obj_)->mode0 |= 3u << 17;
    for (u32 f = 0; f <= 5; f++) {
        GXInitTexObjLOD(&obj_, GXTexFilter(f), GX_LINEAR, 0, 0, 0, 0, 1, GX_ANISO_1);
        EXPECT_EQ((view(&obj_)->mode0 >> 17) & 3, 0u);
        EXPECT_EQ(GXGetTexObjMinFilt(&obj_), GXTexFilter(f));
        // The magnification filter goes from linear to near here, so the check below proves that
        // this setter wrote it.
        GXInitTexObjFilter(&obj_, GXTexFilter(f), GX_NEAR);
        EXPECT_EQ(GXGetTexObjMinFilt(&obj_), GXTexFilter(f));
        EXPECT_EQ(GXGetTexObjMagFilt(&obj_), GX_NEAR);
    }
    // Hardware codes 3 and 7 read back as GX_NEAR.
    view(&obj_)->mode0 |= 7u << 5;
    // The OR fills the whole three-bit field, so the stored code is 7 whatever the last pass of
    // the loop left there.
    EXPECT_EQ(GXGetTexObjMinFilt(&obj_), GX_NEAR);
}

// Each single setter changes only its own field's bits.
TEST_F(TexObjTest, EachSingleSetterChangesOnlyItsField)
{
    struct Case {
        const char* what;
        void (*set)(GXTexObj*);
        // Index of the 32-bit word that holds the field, counted from the start of the object.
        int word;   // 0 mode0, 1 mode1, 3 image3, 4 userData, 6 tlutName
        // Bits the setter may change. For "data", the address field goes from 1 (0x20 / 32) to
        // 0xFFFFF (0x1FFFFE0 / 32), a change that fits in the 21-bit mask.
        u32 mask;
    };
    const Case cases[] = {
        {"data", [](GXTexObj* o) { GXInitTexObjData(o, ptr(0x81FFFFE0)); }, 3, 0x1FFFFF},
        {"wrap", [](GXTexObj* o) { GXInitTexObjWrapMode(o, GX_MIRROR, GX_MIRROR); }, 0, 0xF},
        {"tlut", [](GXTexObj* o) { GXInitTexObjTlut(o, 0xFFFFFFFF); }, 6, 0xFFFFFFFF},
        {"filter", [](GXTexObj* o) { GXInitTexObjFilter(o, GX_NEAR_MIP_LIN, GX_NEAR); }, 0, 0xF0},
        {"max lod", [](GXTexObj* o) { GXInitTexObjMaxLOD(o, 1.0f); }, 1, 0xFF00},
        {"min lod", [](GXTexObj* o) { GXInitTexObjMinLOD(o, 10.0f); }, 1, 0x00FF},
        {"bias", [](GXTexObj* o) { GXInitTexObjLODBias(o, -4.0f); }, 0, 0x1FE00},
        {"bias clamp", [](GXTexObj* o) { GXInitTexObjBiasClamp(o, 1); }, 0, 1u << 21},
        {"edge lod", [](GXTexObj* o) { GXInitTexObjEdgeLOD(o, 0); }, 0, 1u << 8},
        {"aniso", [](GXTexObj* o) { GXInitTexObjMaxAniso(o, GX_ANISO_4); }, 0, 3u << 19},
        {"user data", [](GXTexObj* o) { GXInitTexObjUserData(o, ptr(0x12345678)); }, 4, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from this state, and each setter's argument must differ from it or the
        // check for a change fails. For example, 1024 texels give a maximum LOD of 10, which the
        // "max lod" case lowers to 1.
        GXInitTexObj(&obj_, ptr(0x80000020), 1024, 1024, GX_TF_RGBA8, GX_REPEAT, GX_CLAMP, 1);
        u32 before[8], after[8];
        std::memcpy(before, &obj_, 32);
        c.set(&obj_);
        std::memcpy(after, &obj_, 32);
        for (int i = 0; i < 8; i++) {
            // The XOR leaves a 1 for each bit that differs. The mask is an upper bound: a setter
            // need not flip every bit of its field, but none outside it.
            const u32 changed = before[i] ^ after[i];
            if (i == c.word) {
                EXPECT_NE(changed, 0u) << "the field did not change";
                EXPECT_EQ(changed & ~c.mask, 0u) << "word " << i << " changed outside the field";
            } else {
                EXPECT_EQ(changed, 0u) << "word " << i << " changed";
            }
        }
    }
}

TEST_F(TexObjTest, ColourIndexObjectsClearTheFlagAndKeepTheName)
{
    GXInitTexObjCI(&obj_, ptr(0x80000000), 16, 16, GX_TF_C4, GX_CLAMP, GX_CLAMP, 0, 0x1234);
    EXPECT_EQ(view(&obj_)->flags & 2, 0);
    EXPECT_EQ(GXGetTexObjTlut(&obj_), 0x1234u);
    EXPECT_EQ(GXGetTexObjFmt(&obj_), GXTexFmt(GX_TF_C4));
    // Reusing the object as a direct-colour texture must set flag bit 1 again and reset the
    // palette name to 0.
    GXInitTexObj(&obj_, ptr(0x80000000), 16, 16, GX_TF_I4, GX_CLAMP, GX_CLAMP, 0);
    EXPECT_EQ(view(&obj_)->flags & 2, 2);
    EXPECT_EQ(GXGetTexObjTlut(&obj_), 0u);
}

TEST_F(TexObjTest, UserDataRoundTrips)
{
    GXInitTexObj(&obj_, ptr(0xC0000000), 16, 16, GX_TF_I4, GX_CLAMP, GX_CLAMP, 0);
    // The init clears the user pointer, so it has to be set afterwards. The object's own address
    // serves as a convenient real pointer.
    GXInitTexObjUserData(&obj_, &obj_);
    EXPECT_EQ(GXGetTexObjUserData(&obj_), &obj_);
    EXPECT_EQ(GXGetTexObjData(&obj_), ptr(0)) << "uncached window dropped too";
}

TEST_F(TexObjTest, TlutObjects)
{
    GXTlutObj t;
    std::memset(&t, 0xCD, sizeof t);
    GXInitTlutObj(&t, ptr(0x80200000), GX_TL_RGB5A3, 256);
    const __GXTlutObjInt_struct* v = reinterpret_cast<const __GXTlutObjInt_struct*>(&t);
    // The palette format sits from bit 10: RGB5A3 is 2, giving 0x800.
    EXPECT_EQ(v->tlut, 0x00000800u);
    // The low bits hold the physical address over 32: 0x200000 / 32 = 0x10000.
    EXPECT_EQ(v->loadTlut0, 0x64010000u);
    EXPECT_EQ(v->numEntries, 256);
    void* data;
    GXTlutFmt fmt;
    u16 n;
    GXGetTlutObjAll(&t, &data, &fmt, &n);
    EXPECT_EQ(data, ptr(0x00200000));
    EXPECT_EQ(fmt, GX_TL_RGB5A3);
    EXPECT_EQ(n, 256);
    EXPECT_EQ(GXGetTlutObjData(&t), ptr(0x00200000));
    EXPECT_EQ(GXGetTlutObjFmt(&t), GX_TL_RGB5A3);
    EXPECT_EQ(GXGetTlutObjNumEntries(&t), 256);
}

// The optimised build keeps going with bad values, masked to their fields.
TEST_F(TexObjTest, OutOfRangeValuesStayInTheirFields)
{
    if (kChecking)
        GTEST_SKIP() << "the checking build panics first (CheckingBuildMessages)";
    GXInitTexObj(&obj_, ptr(0x84000020), 0, 1024, GX_TF_I8, GXTexWrapMode(7), GXTexWrapMode(5), 0);
    // This view stays on obj_, so the checks after each later call read the updated words.
    const __GXTexObjInt_struct* t = view(&obj_);
    // Width 0 less 1 is cut to 0x3FF, height 1023 fills bits 10-19 and format 1 sits at bit 20.
    EXPECT_EQ(t->image0, 0x001FFFFFu) << "width 0 - 1 stays in bits 0-9";
    // 0x04000020 / 32 is 0x200001, and dropping bit 21 leaves 1.
    EXPECT_EQ(t->image3, 0x00000001u) << "an address of 64 MB and more keeps to 21 bits";
    // Wrap values keep two bits each: 7 becomes 3 and 5 becomes 1.
    EXPECT_EQ(t->mode0 & 0xF, 0x3u | 0x1u << 2);
    EXPECT_EQ(t->mode0 >> 24, 0u);
    GXInitTexObjLOD(&obj_, GXTexFilter(9), GXTexFilter(7), 0, 0, 0, 2, 3, GXAnisotropy(5));
    // Code 4 is what the init stored for a texture without mipmaps.
    EXPECT_EQ((t->mode0 >> 5) & 7, 4u) << "an invalid min filter leaves the field";
    // Masking 7 to one bit would give 1. The expected 0 shows that an unknown magnification filter
    // is not taken as linear.
    EXPECT_EQ((t->mode0 >> 4) & 1, 0u);
    // Anisotropy 5 keeps its low two bits, giving 1, and the bias clamp of 2 keeps its low bit,
    // giving 0.
    EXPECT_EQ((t->mode0 >> 19) & 3, 1u);
    EXPECT_EQ((t->mode0 >> 21) & 1, 0u);
    EXPECT_EQ(t->mode0 >> 22, 0u);
    GXInitTexObjFilter(&obj_, GXTexFilter(255), GX_LINEAR);
    EXPECT_EQ((t->mode0 >> 5) & 7, 4u);
    GXInitTexObjMaxAniso(&obj_, GXAnisotropy(0xFFFFFFFF));
    GXInitTexObjBiasClamp(&obj_, 0xFE);
    EXPECT_EQ(t->mode0 >> 22, 0u);
    // An all-ones wrap S must stop at bit 1, leaving wrap T at clamp, which is 0.
    GXInitTexObjWrapMode(&obj_, GXTexWrapMode(0xFFFFFFFF), GX_CLAMP);
    EXPECT_EQ(t->mode0 & 0xF, 0x3u);
    GXTlutObj tl;
    GXInitTlutObj(&tl, ptr(0x84000020), GXTlutFmt(7), 0xFFFF);
    const __GXTlutObjInt_struct* v = reinterpret_cast<const __GXTlutObjInt_struct*>(&tl);
    // Format 7 keeps two bits, and 3 at bit 10 is 0xC00. The address is cut to 21 bits as for
    // textures.
    EXPECT_EQ(v->tlut, 0x00000C00u);
    EXPECT_EQ(v->loadTlut0, 0x64000001u);
}

TEST_F(TexObjTest, CheckingBuildMessages)
{
    if (!kChecking)
        GTEST_SKIP() << "no checks in the optimised build";
    GXTexObj* o = &obj_;
    GXTlutObj tl;
    void* img = ptr(0x80000000);
    struct Case {
        const char* text;
        // The lambdas capture nothing so that they convert to plain function pointers; the objects
        // they need come in as arguments.
        void (*call)(GXTexObj*, GXTlutObj*, void*);
    };
    // The power-of-2 rows reach the rule by different routes: width 12 through a repeating wrap,
    // height 12 through mipmaps with both wraps clamped. The range rows each overflow one field:
    // width 0 less 1 wraps around, wrap 4 needs a third bit, and 0x84000000 lies 64 MB into the
    // window, one past what 21 bits of 32-byte units can hold.
    const Case cases[] = {
        {"Texture Object Pointer is null", [](GXTexObj*, GXTlutObj*, void* i) { GXInitTexObj(nullptr, i, 8, 8, GX_TF_I8, GX_CLAMP, GX_CLAMP, 0); }},
        {"Texture Object Pointer is null", [](GXTexObj*, GXTlutObj*, void*) { GXGetTexObjWidth(nullptr); }},
        {"Texture Object Pointer is null", [](GXTexObj*, GXTlutObj*, void*) { GXInitTexObjLODBias(nullptr, 0); }},
        {"TLut Object Pointer is null", [](GXTexObj*, GXTlutObj*, void* i) { GXInitTlutObj(nullptr, i, GX_TL_IA8, 16); }},
        {"TLut Object Pointer is null", [](GXTexObj*, GXTlutObj*, void*) { GXGetTlutObjFmt(nullptr); }},
        {"GXInitTexObj: width too large", [](GXTexObj* o, GXTlutObj*, void* i) { GXInitTexObj(o, i, 2048, 8, GX_TF_I8, GX_CLAMP, GX_CLAMP, 0); }},
        {"GXInitTexObj: height too large", [](GXTexObj* o, GXTlutObj*, void* i) { GXInitTexObj(o, i, 8, 1025, GX_TF_I8, GX_CLAMP, GX_CLAMP, 0); }},
        {"GXInitTexObj: width must be a power of 2", [](GXTexObj* o, GXTlutObj*, void* i) { GXInitTexObj(o, i, 12, 8, GX_TF_I8, GX_REPEAT, GX_CLAMP, 0); }},
        {"GXInitTexObj: height must be a power of 2", [](GXTexObj* o, GXTlutObj*, void* i) { GXInitTexObj(o, i, 8, 12, GX_TF_I8, GX_CLAMP, GX_CLAMP, 1); }},
        {"GXInitTexObj: invalid texture format", [](GXTexObj* o, GXTlutObj*, void* i) { GXInitTexObj(o, i, 8, 8, GX_TF_A8, GX_CLAMP, GX_CLAMP, 0); }},
        {"GXInitTexObj: invalid texture format", [](GXTexObj* o, GXTlutObj*, void* i) { GXInitTexObj(o, i, 8, 8, GXTexFmt(7), GX_CLAMP, GX_CLAMP, 0); }},
        {"GXInitTexObj: image pointer not aligned to 32B", [](GXTexObj* o, GXTlutObj*, void*) { GXInitTexObj(o, ptr(0x80000010), 8, 8, GX_TF_I8, GX_CLAMP, GX_CLAMP, 0); }},
        {"GXInitTexObjData: image pointer not aligned to 32B", [](GXTexObj* o, GXTlutObj*, void*) { GXInitTexObjData(o, ptr(0x80000004)); }},
        {"GX Internal: Register field out of range", [](GXTexObj* o, GXTlutObj*, void* i) { GXInitTexObj(o, i, 0, 8, GX_TF_I8, GX_CLAMP, GX_CLAMP, 0); }},
        {"GX Internal: Register field out of range", [](GXTexObj* o, GXTlutObj*, void* i) { GXInitTexObj(o, i, 8, 8, GX_TF_I8, GXTexWrapMode(4), GX_CLAMP, 0); }},
        {"GX Internal: Register field out of range", [](GXTexObj* o, GXTlutObj*, void*) { GXInitTexObj(o, ptr(0x84000000), 8, 8, GX_TF_I8, GX_CLAMP, GX_CLAMP, 0); }},
        {"GX Internal: Register field out of range", [](GXTexObj* o, GXTlutObj*, void*) { GXInitTexObjMaxAniso(o, GXAnisotropy(4)); }},
        {"GX Internal: Register field out of range", [](GXTexObj* o, GXTlutObj*, void*) { GXInitTexObjBiasClamp(o, 2); }},
        {"GXInitTexObjLOD: invalid mag_filt value", [](GXTexObj* o, GXTlutObj*, void*) { GXInitTexObjLOD(o, GX_NEAR, GX_NEAR_MIP_NEAR, 0, 0, 0, 0, 0, GX_ANISO_1); }},
        {"GXInitTexObjLOD: invalid min_filt value", [](GXTexObj* o, GXTlutObj*, void*) { GXInitTexObjLOD(o, GXTexFilter(6), GX_NEAR, 0, 0, 0, 0, 0, GX_ANISO_1); }},
        {"GXInitTexObjFilter: invalid mag_filt value", [](GXTexObj* o, GXTlutObj*, void*) { GXInitTexObjFilter(o, GX_NEAR, GXTexFilter(2)); }},
        {"GXInitTexObjFilter: invalid min_filt value", [](GXTexObj* o, GXTlutObj*, void*) { GXInitTexObjFilter(o, GXTexFilter(6), GX_NEAR); }},
        {"GXInitTlutObj: number of entries exceeds maximum", [](GXTexObj*, GXTlutObj* t, void* i) { GXInitTlutObj(t, i, GX_TL_IA8, 0x4001); }},
        {"GXInitTlutObj: Tlut pointer not aligned to 32B", [](GXTexObj*, GXTlutObj* t, void*) { GXInitTlutObj(t, ptr(0x80000008), GX_TL_IA8, 16); }},
        {"GXGetTexBufferSize: width too large", [](GXTexObj*, GXTlutObj*, void*) { GXGetTexBufferSize(1025, 8, GX_TF_I8, 0, 0); }},
        {"GXGetTexBufferSize: height too large", [](GXTexObj*, GXTlutObj*, void*) { GXGetTexBufferSize(8, 2048, GX_TF_I8, 0, 0); }},
        {"GXGetTexBufferSize: width must be a power of 2", [](GXTexObj*, GXTlutObj*, void*) { GXGetTexBufferSize(5, 4, GX_TF_I8, 1, 3); }},
        {"GXGetTexBufferSize: height must be a power of 2", [](GXTexObj*, GXTlutObj*, void*) { GXGetTexBufferSize(4, 3, GX_TF_I8, 1, 3); }},
        {"GX: invalid texture format", [](GXTexObj*, GXTlutObj*, void*) { GXGetTexBufferSize(8, 8, GX_CTF_YUVA8, 0, 0); }},
    };
    // The rows that call single setters work on an object that has already been initialised.
    GXInitTexObj(o, img, 8, 8, GX_TF_I8, GX_CLAMP, GX_CLAMP, 0);
    for (const Case& c : cases)
        FK_EXPECT_PANIC(c.text, c.call(o, &tl, img));
    EXPECT_STREQ(fk_panic_file(), "GXTexture");
}

TEST_F(TexObjTest, CheckingBuildRefusesCallsBetweenBeginAndEnd)
{
    if (!kChecking)
        GTEST_SKIP() << "no checks in the optimised build";
    GXTexObj* o = &obj_;
    GXTlutObj tl;
    void* img = ptr(0x80000000);
    // This must come before the flag is raised, because the init itself is one of the calls
    // refused inside a block.
    GXInitTexObj(o, img, 8, 8, GX_TF_I8, GX_CLAMP, GX_CLAMP, 0);
    // Raising the flag directly stands in for an open GXBegin, so no drawing call is needed.
    __GXinBegin = 1;
    struct Case {
        const char* name;
        void (*call)(GXTexObj*, GXTlutObj*, void*);
    };
    // Each row's name must appear in the message, so an entry point has to report itself: the
    // colour-index init as GXInitTexObjCI, for instance, and not as GXInitTexObj.
    const Case cases[] = {
        {"GXInitTexObj", [](GXTexObj* o, GXTlutObj*, void* i) { GXInitTexObj(o, i, 8, 8, GX_TF_I8, GX_CLAMP, GX_CLAMP, 0); }},
        {"GXInitTexObjCI", [](GXTexObj* o, GXTlutObj*, void* i) { GXInitTexObjCI(o, i, 8, 8, GX_TF_C8, GX_CLAMP, GX_CLAMP, 0, 1); }},
        {"GXInitTexObjLOD", [](GXTexObj* o, GXTlutObj*, void*) { GXInitTexObjLOD(o, GX_NEAR, GX_NEAR, 0, 0, 0, 0, 0, GX_ANISO_1); }},
        {"GXInitTexObjData", [](GXTexObj* o, GXTlutObj*, void* i) { GXInitTexObjData(o, i); }},
        {"GXInitTexObjWrapMode", [](GXTexObj* o, GXTlutObj*, void*) { GXInitTexObjWrapMode(o, GX_CLAMP, GX_CLAMP); }},
        {"GXInitTexObjTlut", [](GXTexObj* o, GXTlutObj*, void*) { GXInitTexObjTlut(o, 1); }},
        {"GXInitTexObjFilter", [](GXTexObj* o, GXTlutObj*, void*) { GXInitTexObjFilter(o, GX_NEAR, GX_NEAR); }},
        {"GXInitTexObjMaxLOD", [](GXTexObj* o, GXTlutObj*, void*) { GXInitTexObjMaxLOD(o, 1); }},
        {"GXInitTexObjMinLOD", [](GXTexObj* o, GXTlutObj*, void*) { GXInitTexObjMinLOD(o, 1); }},
        {"GXInitTexObjLODBias", [](GXTexObj* o, GXTlutObj*, void*) { GXInitTexObjLODBias(o, 1); }},
        {"GXInitTexObjBiasClamp", [](GXTexObj* o, GXTlutObj*, void*) { GXInitTexObjBiasClamp(o, 1); }},
        {"GXInitTexObjEdgeLOD", [](GXTexObj* o, GXTlutObj*, void*) { GXInitTexObjEdgeLOD(o, 1); }},
        {"GXInitTexObjMaxAniso", [](GXTexObj* o, GXTlutObj*, void*) { GXInitTexObjMaxAniso(o, GX_ANISO_1); }},
        {"GXInitTexObjUserData", [](GXTexObj* o, GXTlutObj*, void*) { GXInitTexObjUserData(o, nullptr); }},
        {"GXInitTlutObj", [](GXTexObj*, GXTlutObj* t, void* i) { GXInitTlutObj(t, i, GX_TL_IA8, 16); }},
    };
    for (const Case& c : cases)
        FK_EXPECT_PANIC(std::string("'") + c.name + "' is not allowed between GXBegin/GXEnd", c.call(o, &tl, img));
    // Getters do not test it.
    FK_EXPECT_NO_PANIC(GXGetTexObjWidth(o));
    // The flag is global, so it is lowered again to leave no open block behind for later code.
    __GXinBegin = 0;
}

} // namespace
