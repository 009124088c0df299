// Texture memory: binding objects and regions to maps (register IDs
// replaced, not ORed), palette loads, region words, invalidation, the
// whole-texture preload (the level table below was worked by hand from the
// load algorithm), the layout presets, the automatic and manual coordinate
// scale, callbacks that fail, and the refusals of out-of-range maps,
// coordinates and cache sizes.
#include "gx_test_support.h"

namespace {

using gxtest::kChecking;
using gxtest::Words;

// Goes through uintptr_t so that a 32-bit address widens explicitly where pointers are larger. The
// tests use these pointers as address values only and never read through them.
void* ptr(u32 a) { return reinterpret_cast<void*>(static_cast<uintptr_t>(a)); }
// The public GX types are opaque, so these three overloads reinterpret them as the library's
// internal structs, letting tests check packed register words such as image1 or loadTlut1
// directly.
__GXTexRegionInt_struct* view(GXTexRegion* r) { return reinterpret_cast<__GXTexRegionInt_struct*>(r); }
__GXTlutObjInt_struct* view(GXTlutObj* t) { return reinterpret_cast<__GXTlutObjInt_struct*>(t); }
__GXTlutRegionInt_struct* view(GXTlutRegion* r) { return reinterpret_cast<__GXTlutRegionInt_struct*>(r); }

// The same word opens and closes the expected streams for palette loads, invalidations and
// preloads, so a missing or extra flush shows up as a word mismatch.
constexpr u32 kFlush = 0x0F0000FF;  // the mask word written around loads

// What the two callbacks below hand back. The callbacks are plain functions and cannot reach the
// fixture, so SetUp points these at its members. A test sets one to null to make that callback
// fail.
GXTexRegion* gRegion;
GXTlutRegion* gTlutRegion;
// Call counts, reset by SetUp. They let a test tell "the callback was asked and returned null"
// from "the callback was never reached".
int gTexCalls, gTlutCalls;
u32 gLastMap, gLastName;
const GXTexObj* gLastObj;

// Records its arguments before returning, so a test can check both that the loader passed the
// object and map through unchanged and how it treats the returned region.
GXTexRegion* texCallback(const GXTexObj* obj, GXTexMapID id)
{
    gTexCalls++;
    gLastObj = obj;
    gLastMap = id;
    return gRegion;
}
GXTlutRegion* tlutCallback(u32 name)
{
    gTlutCalls++;
    gLastName = name;
    return gTlutRegion;
}

// Gives each test an I8 texture, a cached region and a palette region with known words, and resets
// the globals behind the callbacks. The expected words in the tests are derived from these exact
// values, so changing a default here invalidates them.
class TexMemTest : public fk::FkTest {
protected:
    void SetUp() override
    {
        fk::FkTest::SetUp();
        gRegion = &region_;
        gTlutRegion = &tlutRegion_;
        gTexCalls = gTlutCalls = 0;
        gLastMap = gLastName = 0;
        gLastObj = nullptr;
        // Image word: (64 - 1) | (32 - 1) << 10 | 1 << 20 = 0x107C3F. Address word: physical
        // 0x100000 / 32 = 0x8000.
        GXInitTexObj(&obj_, ptr(0x80100000), 64, 32, GX_TF_I8, GX_REPEAT, GX_CLAMP, 0);
        // Each 32K half packs as 3 << 18 | 3 << 15 | address / 32. The even half at 0x8000 gives
        // 0x0D8400 and the odd half at 0x88000 gives 0x0DC400, which recur in the bindings below.
        GXInitTexCacheRegion(&region_, 0, 0x8000, GX_TEXCACHE_32K, 0x88000, GX_TEXCACHE_32K);
        // The offset is counted from 0x80000 in 512-byte units: (0xC0000 - 0x80000) >> 9 = 0x200.
        // With the size 16 << 10 = 0x4000 this makes the load word 0x65004200.
        GXInitTlutRegion(&tlutRegion_, 0xC0000, GX_TLUT_256);
    }
    // The map's six IDs in the order they are written.
    static Words ids(const Words& w)
    {
        // The register ID is the top byte of a word. Comparing IDs alone checks order and map
        // selection without repeating the payloads.
        Words out;
        for (u32 x : w)
            out.push_back(x >> 24);
        return out;
    }
    GXTexObj obj_;
    GXTexRegion region_;
    GXTlutRegion tlutRegion_;
};

// Besides the stream, this checks that the words are kept in __GXData under the map's index, with
// their IDs, since the coordinate scale is computed later from the bound maps.
TEST_F(TexMemTest, BindingWritesSixWordsWithTheMapsIds)
{
    GXLoadTexObjPreLoaded(&obj_, &region_, GX_TEXMAP5);
    const Words w = gxtest::words();
    EXPECT_EQ(ids(w), (Words{0xA1, 0xA5, 0xA9, 0xAD, 0xB1, 0xB5}));
    EXPECT_WORDS((Words{0xA1000091, 0xA5000000, 0xA9107C3F, 0xAD0D8400, 0xB10DC400, 0xB5008000}), w);
    EXPECT_EQ(__GXData->tImage0[5], 0xA9107C3Fu);
    EXPECT_EQ(__GXData->tMode0[5], 0xA1000091u);
    // Binding emits no coordinate scale words itself. It only marks the scale as stale, and the
    // ScaleTest cases run __GXSetSUTexRegs to produce them.
    EXPECT_EQ(__GXData->dirtyState, GX_DIRTY_SU_TEX);
    EXPECT_EQ(__GXData->bpSentNot, 0);
}

// Covers the packing at its edges: a non-zero maximum level of detail (7 for 128 texels, stored as
// 0x70 << 8), a mirror wrap, the largest height (1023 << 10) and an uncached address whose top
// bits must go: 0xC0FFFFE0 becomes 0xFFFFE0 / 32 = 0x7FFFF.
TEST_F(TexMemTest, BoundWordsForSeveralFormats)
{
    struct Case {
        const char* what;
        u32 image;
        u16 w, h;
        GXTexFmt fmt;
        GXTexWrapMode ws, wt;
        u8 mip;
        GXTexMapID map;
        Words expected;
    };
    const Case cases[] = {
        {"RGBA8 128 x 128 mipmapped", 0x80040000, 128, 128, GX_TF_RGBA8, GX_REPEAT, GX_REPEAT, 1, GX_TEXMAP0,
         {0x800000D5, 0x84007000, 0x8861FC7F, 0x8C0D8400, 0x900DC400, 0x94002000}},
        {"CMPR 32 x 16", 0x80000020, 32, 16, GX_TF_CMPR, GX_MIRROR, GX_CLAMP, 0, GX_TEXMAP7,
         {0xA3000092, 0xA7000000, 0xABE03C1F, 0xAF0D8400, 0xB30DC400, 0xB7000001}},
        {"IA8 8 x 1024, uncached image", 0xC0FFFFE0, 8, 1024, GX_TF_IA8, GX_CLAMP, GX_REPEAT, 0, GX_TEXMAP3,
         {0x83000094, 0x87000000, 0x8B3FFC07, 0x8F0D8400, 0x930DC400, 0x9707FFFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // words() decodes the whole stream, so without this a later case would also see the words
        // of the earlier ones.
        fk_gx_stream_clear();
        GXInitTexObj(&obj_, ptr(c.image), c.w, c.h, c.fmt, c.ws, c.wt, c.mip);
        GXLoadTexObjPreLoaded(&obj_, &region_, c.map);
        EXPECT_WORDS(c.expected, gxtest::words());
    }
}

// The same object is bound twice, so its words already carry map 1's IDs at the second load. ORing
// map 4's ID over them would give 0x81 | 0xA0 = 0xA1, which is map 5. Maps 0-3 count up from 0x80
// and maps 4-7 from 0xA0, with the registers four apart.
TEST_F(TexMemTest, IdsAreReplacedNotOred)
{
    GXLoadTexObjPreLoaded(&obj_, &region_, GX_TEXMAP1);
    GXLoadTexObjPreLoaded(&obj_, &region_, GX_TEXMAP4);
    EXPECT_EQ(ids(gxtest::words()), (Words{0x81, 0x85, 0x89, 0x8D, 0x91, 0x95, 0xA0, 0xA4, 0xA8, 0xAC, 0xB0, 0xB4}));
}

// Follows a palette from its object, through the region the callback returns, to the texture that
// names it. The load has to come first, because it fills in the region's copy of the palette
// object that the binding relies on.
TEST_F(TexMemTest, PaletteLoadAndColourIndexBinding)
{
    GXTlutObj tlut;
    GXInitTlutObj(&tlut, ptr(0x80200000), GX_TL_RGB5A3, 256);
    GXSetTlutRegionCallback(tlutCallback);
    GXLoadTlut(&tlut, 0x77);
    EXPECT_EQ(gLastName, 0x77u);
    // Source 0x200000 / 32 = 0x10000 under ID 0x64, then the region's own destination and size
    // word, between the two flushes.
    EXPECT_WORDS((Words{kFlush, 0x64010000, 0x65004200, kFlush}), gxtest::words());
    // Format 2 << 10 = 0x800, combined with the region's offset 0x200.
    EXPECT_EQ(view(&tlut)->tlut, 0x00000A00u) << "the region's offset copied in";
    EXPECT_EQ(0, std::memcmp(&view(&tlutRegion_)->tlutObj, &tlut, sizeof(__GXTlutObjInt_struct)));

    fk_gx_stream_clear();
    // The texture stores only the palette's name, 0x77. The binding must therefore ask the
    // callback for the region again, and it adds a seventh word holding the palette's format and
    // offset.
    GXInitTexObjCI(&obj_, ptr(0x80100000), 16, 16, GX_TF_C8, GX_CLAMP, GX_CLAMP, 0, 0x77);
    GXLoadTexObjPreLoaded(&obj_, &region_, GX_TEXMAP5);
    const Words w = gxtest::words();
    EXPECT_EQ(ids(w), (Words{0xA1, 0xA5, 0xA9, 0xAD, 0xB1, 0xB5, 0xB9}));
    EXPECT_EQ(w.back(), 0xB9000A00u);
    // One call from GXLoadTlut and one from the binding.
    EXPECT_EQ(gTlutCalls, 2);
    // Loaded again into map 2, the palette word's ID is replaced too.
    fk_gx_stream_clear();
    GXLoadTexObjPreLoaded(&obj_, &region_, GX_TEXMAP2);
    EXPECT_EQ(gxtest::words().back(), 0x9A000A00u);
}

// The setters return the previously installed callback and accept null to remove it. The first
// expectation relies on no callback being installed when the test starts.
TEST_F(TexMemTest, LoadThroughTheCallback)
{
    EXPECT_EQ(GXSetTexRegionCallback(texCallback), nullptr);
    GXLoadTexObj(&obj_, GX_TEXMAP3);
    EXPECT_EQ(gTexCalls, 1);
    EXPECT_EQ(gLastObj, &obj_);
    EXPECT_EQ(gLastMap, 3u);
    EXPECT_EQ(ids(gxtest::words()), (Words{0x83, 0x87, 0x8B, 0x8F, 0x93, 0x97}));
    EXPECT_EQ(GXSetTexRegionCallback(nullptr), texCallback);
    EXPECT_EQ(GXSetTlutRegionCallback(tlutCallback), nullptr);
    EXPECT_EQ(GXSetTlutRegionCallback(nullptr), tlutCallback);
}

// Two causes, no callback and a callback returning null, are tried on texture loads, palette loads
// and the palette lookup inside a binding. The checking build panics with a message for each; the
// optimised build skips the load silently.
TEST_F(TexMemTest, MissingRegionsLoadNothing)
{
    if (kChecking) {
        FK_EXPECT_PANIC("GXLoadTexObj: Tex/Tlut Region Callback not set", GXLoadTexObj(&obj_, GX_TEXMAP0));
        GXSetTexRegionCallback(texCallback);
        gRegion = nullptr;
        FK_EXPECT_PANIC("GXLoadTexObj: Tex/Tlut Region Callback returns NULL", GXLoadTexObj(&obj_, GX_TEXMAP0));
        GXTlutObj t;
        GXInitTlutObj(&t, ptr(0x80000000), GX_TL_IA8, 16);
        FK_EXPECT_PANIC("GXLoadTlut: Tex/Tlut Region Callback not set", GXLoadTlut(&t, 1));
        GXSetTlutRegionCallback(tlutCallback);
        gTlutRegion = nullptr;
        FK_EXPECT_PANIC("GXLoadTlut: Tex/Tlut Region Callback returns NULL", GXLoadTlut(&t, 1));
        // The texture region is passed in directly here, so only the palette lookup can fail.
        // gTlutRegion is still null from above, which gives the "returns NULL" message before the
        // callback is removed for the other one.
        GXInitTexObjCI(&obj_, ptr(0x80000000), 8, 8, GX_TF_C4, GX_CLAMP, GX_CLAMP, 0, 1);
        FK_EXPECT_PANIC("GXLoadTexObj/PreLoaded: Tex/Tlut Region Callback returns NULL",
                        GXLoadTexObjPreLoaded(&obj_, &region_, GX_TEXMAP0));
        GXSetTlutRegionCallback(nullptr);
        FK_EXPECT_PANIC("GXLoadTexObj/PreLoaded: Tex/Tlut Region Callback not set",
                        GXLoadTexObjPreLoaded(&obj_, &region_, GX_TEXMAP0));
        return;
    }
    GXLoadTexObj(&obj_, GX_TEXMAP0);  // no callback
    GXSetTexRegionCallback(texCallback);
    gRegion = nullptr;
    GXLoadTexObj(&obj_, GX_TEXMAP0);
    // Only the second load reached the callback; the first had none to call.
    EXPECT_EQ(gTexCalls, 1);
    GXTlutObj t;
    GXInitTlutObj(&t, ptr(0x80000000), GX_TL_IA8, 16);
    // A successful GXLoadTlut writes the region's offset into the object, so a byte comparison
    // with this copy proves that both failed loads stopped before that step.
    const GXTlutObj before = t;
    GXLoadTlut(&t, 1);
    GXSetTlutRegionCallback(tlutCallback);
    gTlutRegion = nullptr;
    GXLoadTlut(&t, 1);
    EXPECT_EQ(0, std::memcmp(&t, &before, sizeof t));
    EXPECT_EQ(fk_gx_stream_size(), 0u);
    // A colour-index texture without a palette region: the texture's six words only.
    GXInitTexObjCI(&obj_, ptr(0x80000000), 8, 8, GX_TF_C4, GX_CLAMP, GX_CLAMP, 0, 1);
    // A missing palette region does not cancel the binding; it only drops the seventh word.
    GXLoadTexObjPreLoaded(&obj_, &region_, GX_TEXMAP0);
    EXPECT_EQ(gxtest::words().size(), 6u);
}

TEST_F(TexMemTest, MapIdsOfEightAndAboveAreRefused)
{
    if (kChecking) {
        FK_EXPECT_PANIC("GXLoadTexObj: invalid texture map ID", GXLoadTexObjPreLoaded(&obj_, &region_, GXTexMapID(8)));
        FK_EXPECT_PANIC("GXLoadTexObj: invalid texture map ID", GXLoadTexObj(&obj_, GXTexMapID(8)));
        return;
    }
    GXSetTexRegionCallback(texCallback);
    // Copied after the callback is installed, so that installing it cannot count as a difference
    // in the comparison below.
    const __GXData_struct state = *__GXData;
    const GXTexObj objBefore = obj_;
    const GXTexRegion regionBefore = region_;
    // 256 has a low byte of zero: a check made after narrowing the ID to eight bits would take it
    // for map 0.
    for (u32 id : {8u, 9u, 255u, 256u, 0xFFFFFFFFu}) {
        GXLoadTexObjPreLoaded(&obj_, &region_, GXTexMapID(id));
        GXLoadTexObj(&obj_, GXTexMapID(id));
    }
    // The ID is rejected before the region callback is asked, so a bad ID has no effect on the
    // caller's region management either.
    EXPECT_EQ(gTexCalls, 0);
    EXPECT_EQ(fk_gx_stream_size(), 0u);
    EXPECT_EQ(0, std::memcmp(&state, __GXData, sizeof state));
    EXPECT_EQ(0, std::memcmp(&objBefore, &obj_, sizeof obj_));
    EXPECT_EQ(0, std::memcmp(&regionBefore, &region_, sizeof region_));
}

// Checks the packed words and then the getter that unpacks them. The same region is initialised
// three times, so a field left over from an earlier call would show, such as mip32, which is 1
// after the second call and must read 0 after the third.
TEST_F(TexMemTest, RegionWordsAndReadBack)
{
    GXTexRegion r;
    GXInitTexCacheRegion(&r, 0, 0x8000, GX_TEXCACHE_128K, 0x90000, GX_TEXCACHE_NONE);
    // Size code 4 for 128K in both fields: 4 << 18 | 4 << 15 = 0x120000, plus 0x8000 / 32 = 0x400.
    EXPECT_EQ(view(&r)->image1, 0x00120400u);
    // A half of size NONE keeps its address, 0x90000 / 32 = 0x4800, but has zero size fields and
    // reads back as size 0.
    EXPECT_EQ(view(&r)->image2, 0x00004800u);
    u8 cached, mip32;
    u32 te, se, to, so;
    GXGetTexRegionAll(&r, &cached, &mip32, &te, &se, &to, &so);
    EXPECT_EQ(cached, 1);
    EXPECT_EQ(mip32, 0);
    EXPECT_EQ(te, 0x8000u);
    EXPECT_EQ(se, 0x20000u);
    EXPECT_EQ(to, 0x90000u);
    EXPECT_EQ(so, 0u);
    GXInitTexCacheRegion(&r, 1, 0, GX_TEXCACHE_512K, 0x80000, GX_TEXCACHE_32K);
    GXGetTexRegionAll(&r, &cached, &mip32, &te, &se, &to, &so);
    EXPECT_EQ(mip32, 1);
    EXPECT_EQ(se, 0x80000u);
    EXPECT_EQ(so, 0x8000u);
    GXInitTexPreLoadRegion(&r, 0x2000, 0x4000, 0x82000, 0x2000);
    // Bit 21 marks a preloaded region and appears in the even word only. The address is 0x2000 /
    // 32 = 0x100. The sizes are not in these words, yet they still read back below.
    EXPECT_EQ(view(&r)->image1, 0x00200100u);
    EXPECT_EQ(view(&r)->image2, 0x00004100u);
    GXGetTexRegionAll(&r, &cached, &mip32, &te, &se, &to, &so);
    EXPECT_EQ(cached, 0);
    EXPECT_EQ(mip32, 0);
    EXPECT_EQ(te, 0x2000u);
    EXPECT_EQ(se, 0x4000u);
    EXPECT_EQ(to, 0x82000u);
    EXPECT_EQ(so, 0x2000u);
}

// The getter reverses the packing: 0x200 << 9 plus the base 0x80000 gives 0xC0000 again.
TEST_F(TexMemTest, TlutRegionWordReadsBack)
{
    EXPECT_EQ(view(&tlutRegion_)->loadTlut1, 0x65004200u);
    u32 addr;
    GXTlutSize size;
    GXGetTlutRegionAll(&tlutRegion_, &addr, &size);
    EXPECT_EQ(addr, 0xC0000u);
    EXPECT_EQ(size, GX_TLUT_256);
}

// An invalidation word holds a size field from bit 9 up and the address >> 11 below it: 0x20000
// gives 0x40 and 0xA0000 gives 0x140. An odd half of size NONE gets no word. With mip32 set, the
// 32K halves carry 0xC00 instead of 0x800.
TEST_F(TexMemTest, InvalidationWords)
{
    struct Case {
        const char* what;
        u8 mip32;
        u32 even;
        GXTexCacheSize sizeEven;
        u32 odd;
        GXTexCacheSize sizeOdd;
        Words expected;
    };
    const Case cases[] = {
        {"32K, no odd half", 0, 0, GX_TEXCACHE_32K, 0, GX_TEXCACHE_NONE, {kFlush, 0x66000800, kFlush}},
        {"32-bit mipmap halves", 1, 0, GX_TEXCACHE_32K, 0x80000, GX_TEXCACHE_32K, {kFlush, 0x66000C00, 0x66000D00, kFlush}},
        {"512K and 128K", 0, 0x20000, GX_TEXCACHE_512K, 0xA0000, GX_TEXCACHE_128K, {kFlush, 0x66001040, 0x66000D40, kFlush}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fk_gx_stream_clear();
        GXTexRegion r;
        GXInitTexCacheRegion(&r, c.mip32, c.even, c.sizeEven, c.odd, c.sizeOdd);
        GXInvalidateTexRegion(&r);
        EXPECT_WORDS(c.expected, gxtest::words());
    }
    fk_gx_stream_clear();
    // Two words with the 512K size field, at 0 and at 0x80000 (0x80000 >> 11 = 0x100), cover both
    // halves of the memory.
    GXInvalidateTexAll();
    EXPECT_WORDS((Words{kFlush, 0x66001000, 0x66001100, kFlush}), gxtest::words());
}

// 64 x 64 GX_TF_I8, mipmapped, image at physical 0x100000, even half at
// 0, odd half at 0x80000: per level the words 0x60 (source), 0x61, 0x62
// (destinations), 0x63 (tiles | load format 2 << 15).
TEST_F(TexMemTest, PreloadWritesEveryLevel)
{
    // I8 tiles are 8 x 4 texels, so level 0 has 8 x 16 = 0x80 tiles and level 1 has 4 x 8 = 0x20.
    // The two destinations swap at each level: level 0 goes to the even cursor, level 1 to the odd
    // one at 0x4000, and level 2 back to the even one at 0 + 0x80. The source advances by the
    // tiles just loaded.
    const u32 levels[7][4] = {
        {0x08000, 0x0000, 0x4000, 0x10080}, {0x08080, 0x4000, 0x0080, 0x10020},
        {0x080A0, 0x0080, 0x4020, 0x10008}, {0x080A8, 0x4020, 0x0088, 0x10002},
        {0x080AA, 0x0088, 0x4022, 0x10001}, {0x080AB, 0x4022, 0x0089, 0x10001},
        {0x080AC, 0x0089, 0x4023, 0x10001},
    };
    Words expected{kFlush};
    for (const auto& l : levels)
        for (u32 i = 0; i < 4; i++)
            expected.push_back((0x60 + i) << 24 | l[i]);
    expected.push_back(kFlush);
    GXInitTexObj(&obj_, ptr(0x80100000), 64, 64, GX_TF_I8, GX_CLAMP, GX_CLAMP, 1);
    GXTexRegion r;
    // Even levels take 128 + 8 + 1 + 1 = 138 tiles of 32 bytes, odd levels 32 + 2 + 1 = 35.
    GXInitTexPreLoadRegion(&r, 0, 138 * 32, 0x80000, 35 * 32);  // exactly the even and odd totals
    GXPreLoadEntireTexture(&obj_, &r);
    EXPECT_WORDS(expected, gxtest::words());
    EXPECT_EQ(__GXData->bpSentNot, 0);
}

// 16 x 16 RGBA8 mipmapped: both cursors advance by the previous level's
// tiles and the source by twice that.
TEST_F(TexMemTest, PreloadOfA32BitTexture)
{
    // A 32-bit tile is 4 x 4 texels and 64 bytes, half of it in each bank. Level 0 has 0x10 tiles,
    // so both cursors move from 0x80 and 0x4080 to 0x90 and 0x4090 while the source moves by 0x20.
    // The destinations still swap by level, and the load format is 3 << 15.
    const u32 levels[5][4] = {
        {0x80, 0x0080, 0x4080, 0x18010}, {0xA0, 0x4090, 0x0090, 0x18004}, {0xA8, 0x0094, 0x4094, 0x18001},
        {0xAA, 0x4095, 0x0095, 0x18001}, {0xAC, 0x0096, 0x4096, 0x18001},
    };
    Words expected{kFlush};
    for (const auto& l : levels)
        for (u32 i = 0; i < 4; i++)
            expected.push_back((0x60 + i) << 24 | l[i]);
    expected.push_back(kFlush);
    GXInitTexObj(&obj_, ptr(0x80001000), 16, 16, GX_TF_RGBA8, GX_CLAMP, GX_CLAMP, 1);
    GXTexRegion r;
    // Each half must hold 16 + 4 + 1 + 1 + 1 = 23 tiles, because every level uses both banks.
    GXInitTexPreLoadRegion(&r, 0x1000, 23 * 32, 0x81000, 23 * 32);
    GXPreLoadEntireTexture(&obj_, &r);
    EXPECT_WORDS(expected, gxtest::words());
}

// Each failing region is exactly one 32-byte tile short in one half, which pins the boundary
// together with the exact fits in the two preload tests. The half that is short decides which
// message appears.
TEST_F(TexMemTest, PreloadSizeChecks)
{
    if (!kChecking)
        GTEST_SKIP() << "size checks are the checking build's";
    GXInitTexObj(&obj_, ptr(0x80100000), 64, 64, GX_TF_I8, GX_CLAMP, GX_CLAMP, 1);
    GXTexRegion r;
    GXInitTexPreLoadRegion(&r, 0, 137 * 32, 0x80000, 35 * 32);
    FK_EXPECT_PANIC("GXPreLoadEntireTexture: Even tmem size does not match the texture size",
                    GXPreLoadEntireTexture(&obj_, &r));
    GXInitTexPreLoadRegion(&r, 0, 138 * 32, 0x80000, 34 * 32);
    FK_EXPECT_PANIC("GXPreLoadEntireTexture: Odd tmem size does not match the texture size",
                    GXPreLoadEntireTexture(&obj_, &r));
    // Halves the other way round: the even levels go to the larger (odd) half.
    GXInitTexPreLoadRegion(&r, 0, 35 * 32, 0x80000, 138 * 32);
    FK_EXPECT_NO_PANIC(GXPreLoadEntireTexture(&obj_, &r));
    GXInitTexObj(&obj_, ptr(0x80001000), 16, 16, GX_TF_RGBA8, GX_CLAMP, GX_CLAMP, 1);
    GXInitTexPreLoadRegion(&r, 0, 23 * 32, 0x80000, 22 * 32);
    FK_EXPECT_PANIC("GXPreLoadEntireTexture: Odd tmem size does not match the texture size",
                    GXPreLoadEntireTexture(&obj_, &r));
    // Without mipmaps only level 0 counts, so an odd half of size 0 is accepted and the even half,
    // at 7 of the 8 tiles needed, is what fails.
    GXInitTexObj(&obj_, ptr(0x80001000), 16, 16, GX_TF_I8, GX_CLAMP, GX_CLAMP, 0);  // 2 x 4 tiles
    GXInitTexPreLoadRegion(&r, 0, 7 * 32, 0x80000, 0);
    FK_EXPECT_PANIC("GXPreLoadEntireTexture: Even tmem size does not match the texture size",
                    GXPreLoadEntireTexture(&obj_, &r));
}

// Presets 0, 1 and 2 have their own tables; other values, here 3 and 0xFFFFFFFF, fall back to the
// layout of preset 0. All halves are sized 32K, even where preset 1 spaces them 64K apart.
TEST_F(TexMemTest, LayoutPresets)
{
    // Byte addresses per map (maps 0-7), even then odd, per preset.
    const u32 even0[8] = {0, 0x8000, 0x10000, 0x18000, 0x20000, 0x28000, 0x30000, 0x38000};
    const u32 odd0[8] = {0x80000, 0x88000, 0x90000, 0x98000, 0xA0000, 0xA8000, 0xB0000, 0xB8000};
    const u32 even1[8] = {0, 0x10000, 0x20000, 0x30000, 0x40000, 0x50000, 0x60000, 0x70000};
    const u32 odd1[8] = {0x80000, 0x90000, 0xA0000, 0xB0000, 0xC0000, 0xD0000, 0xE0000, 0xF0000};
    const u32 odd2[8] = {0x80000, 0x90000, 0xA0000, 0xB0000, 0x88000, 0x98000, 0xA8000, 0xB8000};
    struct Preset {
        u32 config;
        const u32* even;
        const u32* odd;
    };
    const Preset presets[] = {{0, even0, odd0}, {1, even1, odd1}, {2, even1, odd2}, {3, even0, odd0}, {0xFFFFFFFF, even0, odd0}};
    for (const Preset& p : presets) {
        SCOPED_TRACE(p.config);
        fk_gx_stream_clear();
        // Set to a value a register write would normally clear, so that the check at the end of
        // the loop can tell "left alone" from "written as 0".
        __GXData->bpSentNot = 1;
        __GXSetTmemConfig(p.config);
        Words expected;
        for (u32 i = 0; i < 8; i++) {
            // Maps 4-7 live in a second ID bank 0x20 above the first. For map 5 the IDs are 0xAC +
            // 1 = 0xAD and 0xB0 + 1 = 0xB1.
            const u32 idEven = i < 4 ? 0x8C + i : 0xAC + i - 4, idOdd = i < 4 ? 0x90 + i : 0xB0 + i - 4;
            expected.push_back(idEven << 24 | 3 << 18 | 3 << 15 | p.even[i] / 32);
            expected.push_back(idOdd << 24 | 3 << 18 | 3 << 15 | p.odd[i] / 32);
        }
        const Words w = gxtest::words();
        EXPECT_WORDS(expected, w);
        ASSERT_EQ(w.size(), 16u);
        // Literal words, so that a mistake in the formula above cannot hide behind a matching
        // expectation. Both belong to map 0, whose halves start at 0 and 0x80000 in all presets.
        EXPECT_EQ(w[0], 0x8C0D8000u);
        EXPECT_EQ(w[1], 0x900DC000u);
        EXPECT_EQ(__GXData->bpSentNot, 1) << "left alone";
    }
}

// ---- Coordinate scale ------------------------------------------------------------

class ScaleTest : public TexMemTest {
protected:
    // Builds the chain the automatic scale follows, from stage to coordinate to map to bound
    // image. The stream is cleared last, so the tests see only what they cause themselves.
    void SetUp() override
    {
        TexMemTest::SetUp();
        // Map 2: 64 x 32, repeat in S, clamp in T; TEV stage 0 reads it through coordinate 3.
        GXLoadTexObjPreLoaded(&obj_, &region_, GX_TEXMAP2);
        GXSetTevOrder(GX_TEVSTAGE0, GX_TEXCOORD3, GX_TEXMAP2, GX_COLOR0A0);
        GXSetNumTevStages(1);
        fk_gx_stream_clear();
    }
};

// Coordinate n owns the registers 0x30 + 2n for S and 0x31 + 2n for T, each holding the size minus
// one. For coordinate 3 these are 0x36 with 63 and 0x37 with 31. Bit 16 is set for S because the
// map repeats there, and clear for T, which clamps.
TEST_F(ScaleTest, AutomaticScaleFollowsTheBoundMaps)
{
    __GXSetSUTexRegs();
    EXPECT_WORDS((Words{0x3601003F, 0x3700001F}), gxtest::words());
    EXPECT_EQ(__GXData->bpSentNot, 0);
    u16 w, h;
    __GXGetSUTexSize(GX_TEXCOORD3, &w, &h);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 32);

    // An odd stage reads its coordinate from bits 15-17; indirect stages come first.
    GXSetTevOrder(GX_TEVSTAGE1, GX_TEXCOORD6, GXTexMapID(GX_TEXMAP2 | GX_TEX_DISABLE), GX_COLOR0A0);
    GXSetNumTevStages(2);
    GXSetIndTexOrder(GX_INDTEXSTAGE0, GX_TEXCOORD5, GX_TEXMAP2);
    GXSetNumIndStages(1);
    fk_gx_stream_clear();
    __GXSetSUTexRegs();
    EXPECT_WORDS((Words{0x3A01003F, 0x3B00001F, 0x3601003F, 0x3700001F, 0x3C01003F, 0x3D00001F}),
                 gxtest::words());
}

// Each block removes one condition for writing: automatic scaling of the coordinate (one bit per
// coordinate in tcsManEnab), use of a coordinate by the stage (one bit per stage in tevTcEnab),
// and a valid map. The fields are poked directly to isolate each one.
TEST_F(ScaleTest, SkippedCoordinatesAndMaps)
{
    __GXData->tcsManEnab = 0xFF;
    __GXSetSUTexRegs();
    EXPECT_EQ(fk_gx_stream_size(), 0u) << "all coordinates scaled by hand";
    __GXData->tcsManEnab = 1u << 3;
    __GXSetSUTexRegs();
    EXPECT_EQ(fk_gx_stream_size(), 0u) << "coordinate 3 scaled by hand";
    __GXData->tcsManEnab = 0;
    __GXData->tevTcEnab = 0;
    __GXSetSUTexRegs();
    EXPECT_EQ(fk_gx_stream_size(), 0u) << "the stage uses no coordinate";
    __GXData->tevTcEnab = 1;
    // Map entries other than 0-7 (0xFF: none) name nothing to read.
    const __GXData_struct before = *__GXData;
    // 0x1FF is the "none" value with the disable flag added, and 0x1008 has a higher bit set
    // besides: stripping the flag must not turn either into a usable map index.
    for (u32 bad : {0xFFu, 8u, 9u, 0x1FFu, 0x1008u, 0xFFFFFFFFu}) {
        __GXData->texmapId[0] = bad;
        __GXSetSUTexRegs();
    }
    EXPECT_EQ(fk_gx_stream_size(), 0u);
    // Only this entry was changed by hand. Once it is put back, the whole state must equal the
    // copy, so the skipped flushes left no trace.
    __GXData->texmapId[0] = before.texmapId[0];
    EXPECT_EQ(0, std::memcmp(&before, __GXData, sizeof before));
}

// Under automatic scale the setters only update the stored words. The flush then replaces the size
// and bit 16 but keeps bit 17: S ends with bit 16 set though its bias was given as 0, and T with
// it clear though its bias was 1.
TEST_F(ScaleTest, BiasUnderAutomaticScaleWaitsForTheFlush)
{
    GXSetTexCoordCylWrap(GX_TEXCOORD3, 1, 1);
    GXSetTexCoordBias(GX_TEXCOORD3, 0, 1);
    EXPECT_EQ(fk_gx_stream_size(), 0u);
    __GXSetSUTexRegs();
    // Bit 16 from the wrap modes (repeat S, clamp T), bit 17 kept.
    EXPECT_WORDS((Words{0x3603003F, 0x3702001F}), gxtest::words());
}

// Each of the three setters writes both words of the coordinate again, giving six words in all.
// The S bias sets bit 16 in 0x38, and the T wrap sets bit 17 in 0x39, while earlier settings
// persist.
TEST_F(ScaleTest, ManualScaleWritesAtOnce)
{
    __GXData->bpSentNot = 1;
    GXSetTexCoordScaleManually(GX_TEXCOORD4, 1, 128, 256);
    EXPECT_EQ(__GXData->bpSentNot, 0);
    GXSetTexCoordBias(GX_TEXCOORD4, 1, 0);
    GXSetTexCoordCylWrap(GX_TEXCOORD4, 0, 1);
    EXPECT_WORDS((Words{0x3800007F, 0x390000FF, 0x3801007F, 0x390000FF, 0x3801007F, 0x390200FF}),
                 gxtest::words());
    EXPECT_EQ(__GXData->tcsManEnab, 1u << 4);
    u16 w, h;
    __GXGetSUTexSize(GX_TEXCOORD4, &w, &h);
    EXPECT_EQ(w, 128);
    EXPECT_EQ(h, 256);
    fk_gx_stream_clear();
    // Turning manual scale off clears only the enable bit; the size arguments are not written. The
    // next automatic flush is what would supply a new scale.
    GXSetTexCoordScaleManually(GX_TEXCOORD4, 0, 1, 1);
    EXPECT_EQ(fk_gx_stream_size(), 0u) << "disabling writes nothing";
    EXPECT_EQ(__GXData->tcsManEnab, 0u);
}

TEST_F(ScaleTest, ZeroScaleAndBadCoordinates)
{
    if (kChecking) {
        FK_EXPECT_PANIC("GX Internal: Register field out of range", GXSetTexCoordScaleManually(GX_TEXCOORD2, 1, 0, 1));
        FK_EXPECT_PANIC("GXSetTexCoordScaleManually: bad texcoord specified",
                        GXSetTexCoordScaleManually(GX_TEXCOORD_NULL, 1, 1, 1));
        FK_EXPECT_PANIC("GXSetTexCoordCylWrap: bad texcoord specified", GXSetTexCoordCylWrap(GXTexCoordID(8), 1, 1));
        FK_EXPECT_PANIC("GXSetTexCoordBias: bad texcoord specified", GXSetTexCoordBias(GXTexCoordID(8), 1, 1));
        return;
    }
    // The register holds size - 1, so a size of 0 wraps to 0xFFFF in its 16-bit field and a size
    // of 1 gives 0. The checking build panics on this instead.
    GXSetTexCoordScaleManually(GX_TEXCOORD2, 1, 0, 1);
    EXPECT_WORDS((Words{0x3400FFFF, 0x35000000}), gxtest::words());
    fk_gx_stream_clear();
    const __GXData_struct before = *__GXData;
    for (u32 c : {8u, 9u, 255u, 0xFFFFFFFFu}) {
        GXSetTexCoordScaleManually(GXTexCoordID(c), 1, 5, 5);
        GXSetTexCoordCylWrap(GXTexCoordID(c), 1, 1);
        GXSetTexCoordBias(GXTexCoordID(c), 1, 1);
        // Start at 1 so that the zeros below prove the getter wrote its outputs for a bad
        // coordinate, not merely returned.
        u16 w = 1, h = 1;
        __GXGetSUTexSize(GXTexCoordID(c), &w, &h);
        EXPECT_EQ(w, 0);
        EXPECT_EQ(h, 0);
    }
    EXPECT_EQ(fk_gx_stream_size(), 0u);
    EXPECT_EQ(0, std::memcmp(&before, __GXData, sizeof before));
}

// ---- Refusals and checking-build messages -----------------------------------------

TEST_F(TexMemTest, InvalidCacheSizesLeaveTheRegion)
{
    GXTexRegion r;
    if (kChecking) {
        FK_EXPECT_PANIC("GXInitTexCacheRegion: Invalid tmem even size",
                        GXInitTexCacheRegion(&r, 0, 0, GX_TEXCACHE_NONE, 0, GX_TEXCACHE_NONE));
        FK_EXPECT_PANIC("GXInitTexCacheRegion: Invalid tmem even size",
                        GXInitTexCacheRegion(&r, 0, 0, GXTexCacheSize(7), 0, GX_TEXCACHE_NONE));
        FK_EXPECT_PANIC("GXInitTexCacheRegion: Invalid tmem odd size",
                        GXInitTexCacheRegion(&r, 0, 0, GX_TEXCACHE_32K, 0, GXTexCacheSize(4)));
        return;
    }
    // A recognisable fill makes any partial write visible: the region must be rejected before its
    // first field is touched, even when only the odd size is bad.
    std::memset(&r, 0xAB, sizeof r);
    const GXTexRegion before = r;
    GXInitTexCacheRegion(&r, 0, 0, GX_TEXCACHE_NONE, 0, GX_TEXCACHE_NONE);
    GXInitTexCacheRegion(&r, 0, 0, GXTexCacheSize(7), 0, GX_TEXCACHE_32K);
    GXInitTexCacheRegion(&r, 0, 0, GX_TEXCACHE_32K, 0, GXTexCacheSize(0xFFFFFFFF));
    EXPECT_EQ(0, std::memcmp(&before, &r, sizeof r));
}

// Values too large for a field are masked and must not spill into the size or ID bits. 0x100020 /
// 32 = 0x8001 keeps 15 bits, leaving 1, and 0xFFFFFFE0 leaves 0x7FFF.
TEST_F(TexMemTest, OutOfRangeAddressesStayInTheirFields)
{
    if (kChecking)
        GTEST_SKIP() << "the checking build panics first";
    GXTexRegion r;
    GXInitTexCacheRegion(&r, 0, 0x100020, GX_TEXCACHE_32K, 0xFFFFFFE0, GX_TEXCACHE_32K);
    EXPECT_EQ(view(&r)->image1, 0x000D8001u);
    EXPECT_EQ(view(&r)->image2, 0x000DFFFFu);
    GXInitTlutRegion(&tlutRegion_, 0x40000, GXTlutSize(0xFFFF));
    // 0x40000 - 0x80000 wraps, and its bits from 9 up keep the low ten, 0x200. The size keeps 11
    // bits, 0x7FF << 10 = 0x1FFC00. Together they give 0x1FFE00 below the ID 0x65.
    EXPECT_EQ(view(&tlutRegion_)->loadTlut1, 0x651FFE00u) << "below 0x80000 and a size beyond 11 bits";
}

TEST_F(TexMemTest, CheckingBuildMessages)
{
    if (!kChecking)
        GTEST_SKIP() << "no checks in the optimised build";
    GXTexRegion r;
    GXTlutObj t;
    GXInitTlutObj(&t, ptr(0x80000000), GX_TL_IA8, 16);
    FK_EXPECT_PANIC("Texture Object Pointer is null", GXLoadTexObjPreLoaded(nullptr, &region_, GX_TEXMAP0));
    FK_EXPECT_PANIC("TexRegion Object Pointer is null", GXLoadTexObjPreLoaded(&obj_, nullptr, GX_TEXMAP0));
    FK_EXPECT_PANIC("TLut Object Pointer is null", GXLoadTlut(nullptr, 0));
    FK_EXPECT_PANIC("TexRegion Object Pointer is null", GXInitTexCacheRegion(nullptr, 0, 0, GX_TEXCACHE_32K, 0, GX_TEXCACHE_NONE));
    FK_EXPECT_PANIC("TexRegion Object Pointer is null", GXInitTexPreLoadRegion(nullptr, 0, 0, 0, 0));
    FK_EXPECT_PANIC("TexRegion Object Pointer is null", GXInvalidateTexRegion(nullptr));
    FK_EXPECT_PANIC("TexRegion Object Pointer is null", GXPreLoadEntireTexture(&obj_, nullptr));
    FK_EXPECT_PANIC("TLutRegion Object Pointer is null", GXInitTlutRegion(nullptr, 0x80000, GX_TLUT_16));
    FK_EXPECT_PANIC("TLutRegion Object Pointer is null", GXGetTlutRegionAll(nullptr, nullptr, nullptr));
    FK_EXPECT_PANIC("GXInitTexCacheRegion: tmem even pointer not aligned to 32B",
                    GXInitTexCacheRegion(&r, 0, 0x10, GX_TEXCACHE_32K, 0, GX_TEXCACHE_NONE));
    FK_EXPECT_PANIC("GXInitTexCacheRegion: tmem odd pointer not aligned to 32B",
                    GXInitTexCacheRegion(&r, 0, 0, GX_TEXCACHE_32K, 0x8, GX_TEXCACHE_NONE));
    FK_EXPECT_PANIC("GXInitTexPreLoadRegion: tmem even pointer not aligned to 32B", GXInitTexPreLoadRegion(&r, 1, 0, 0, 0));
    FK_EXPECT_PANIC("GXInitTexPreLoadRegion: tmem odd pointer not aligned to 32B", GXInitTexPreLoadRegion(&r, 0, 0, 2, 0));
    FK_EXPECT_PANIC("GXInitTexPreLoadRegion: size even pointer not aligned to 32B", GXInitTexPreLoadRegion(&r, 0, 3, 0, 0));
    FK_EXPECT_PANIC("GXInitTexPreLoadRegion: size odd pointer not aligned to 32B", GXInitTexPreLoadRegion(&r, 0, 0, 0, 4));
    FK_EXPECT_PANIC("GXInitTlutRegion: tmem pointer is not aligned to 512B", GXInitTlutRegion(&tlutRegion_, 0x80100, GX_TLUT_16));
    // The size counts units of 16 entries, so 1024 is 16K entries and 1025 is the first value
    // refused.
    FK_EXPECT_PANIC("GXInitTlutRegion: tlut size exceeds 16K", GXInitTlutRegion(&tlutRegion_, 0x80000, GXTlutSize(1025)));
    // 0x100000 is aligned, so it passes the alignment check and fails only at packing: 0x100000 /
    // 32 = 0x8000 needs a 16th bit.
    FK_EXPECT_PANIC("GX Internal: Register field out of range",
                    GXInitTexCacheRegion(&r, 0, 0x100000, GX_TEXCACHE_32K, 0, GX_TEXCACHE_NONE));
    // 512-byte aligned but just below 0x80000, so the offset goes negative and overflows its
    // field.
    FK_EXPECT_PANIC("GX Internal: Register field out of range", GXInitTlutRegion(&tlutRegion_, 0x7FE00, GX_TLUT_16));
    EXPECT_STREQ(fk_panic_file(), "GXTexture");

    // Pretends a GXBegin is open without writing a primitive to the stream. It must be cleared
    // again before the test ends.
    __GXinBegin = 1;
    struct Case {
        const char* name;
        // A shared signature lets one table drive calls with different arguments. The lambdas
        // capture nothing, which is what allows them to convert to plain function pointers.
        void (*call)(GXTexObj*, GXTexRegion*, GXTlutObj*, GXTlutRegion*);
    };
    const Case cases[] = {
        {"GXLoadTexObjPreLoaded", [](GXTexObj* o, GXTexRegion* r, GXTlutObj*, GXTlutRegion*) { GXLoadTexObjPreLoaded(o, r, GX_TEXMAP0); }},
        {"GXLoadTexObj", [](GXTexObj* o, GXTexRegion*, GXTlutObj*, GXTlutRegion*) { GXLoadTexObj(o, GX_TEXMAP0); }},
        {"GXLoadTlut", [](GXTexObj*, GXTexRegion*, GXTlutObj* t, GXTlutRegion*) { GXLoadTlut(t, 0); }},
        {"GXInitTexCacheRegion", [](GXTexObj*, GXTexRegion* r, GXTlutObj*, GXTlutRegion*) { GXInitTexCacheRegion(r, 0, 0, GX_TEXCACHE_32K, 0, GX_TEXCACHE_NONE); }},
        {"GXInitTexPreLoadRegion", [](GXTexObj*, GXTexRegion* r, GXTlutObj*, GXTlutRegion*) { GXInitTexPreLoadRegion(r, 0, 0, 0, 0); }},
        {"GXInitTlutRegion", [](GXTexObj*, GXTexRegion*, GXTlutObj*, GXTlutRegion* tr) { GXInitTlutRegion(tr, 0x80000, GX_TLUT_16); }},
        {"GXInvalidateTexRegion", [](GXTexObj*, GXTexRegion* r, GXTlutObj*, GXTlutRegion*) { GXInvalidateTexRegion(r); }},
        {"GXInvalidateTexAll", [](GXTexObj*, GXTexRegion*, GXTlutObj*, GXTlutRegion*) { GXInvalidateTexAll(); }},
        {"GXPreLoadEntireTexture", [](GXTexObj* o, GXTexRegion* r, GXTlutObj*, GXTlutRegion*) { GXPreLoadEntireTexture(o, r); }},
        {"GXSetTexCoordScaleManually", [](GXTexObj*, GXTexRegion*, GXTlutObj*, GXTlutRegion*) { GXSetTexCoordScaleManually(GX_TEXCOORD0, 0, 1, 1); }},
        {"GXSetTexCoordCylWrap", [](GXTexObj*, GXTexRegion*, GXTlutObj*, GXTlutRegion*) { GXSetTexCoordCylWrap(GX_TEXCOORD0, 0, 0); }},
        {"GXSetTexCoordBias", [](GXTexObj*, GXTexRegion*, GXTlutObj*, GXTlutRegion*) { GXSetTexCoordBias(GX_TEXCOORD0, 0, 0); }},
    };
    for (const Case& c : cases)
        FK_EXPECT_PANIC(std::string("'") + c.name + "' is not allowed between GXBegin/GXEnd",
                        c.call(&obj_, &region_, &t, &tlutRegion_));
    __GXinBegin = 0;
    // Covers the whole test: none of the refused calls, neither the bad arguments nor those inside
    // the open primitive, wrote a byte before panicking.
    EXPECT_EQ(fk_gx_stream_size(), 0u);
}

} // namespace
