// The display-list builder and the pixel-state writers: the exact bytes of
// each register command, worked by hand from the registers' bit ranges or
// computed by the independent python writer (fog), the overflow path step
// by step, padding and flushing.
#include <fk_gtest.h>
#include <fk_gxstream.h>
#include <gdl_fixtures.h>
#include <marvesk/gd/GDBase.h>
#include <marvesk/gd/GDPixel.h>

#include <cstring>
#include <vector>

namespace {

#ifdef GD_TEST_OPTIMISED
constexpr bool kChecking = false;
#else
constexpr bool kChecking = true;
#endif

constexpr u32 kLen = 128;
constexpr u8 kSentinel = 0xCC;

int gOverflows;
GDLObj* gSpare;  // the list the switching callback moves to

void countOnly() { gOverflows++; }
void switchList()
{
    gOverflows++;
    __GDCurrentDL = gSpare;
}

class GdTest : public fk::FkTest {
protected:
    void SetUp() override
    {
        fk::FkTest::SetUp();
        resetLists();
    }
    // Both lists empty, writing to the first, no callback.
    void resetLists()
    {
        std::memset(mem_, kSentinel, sizeof mem_);
        std::memset(spareMem_, kSentinel, sizeof spareMem_);
        GDInitGDLObj(&dl_, mem_, kLen);
        GDInitGDLObj(&spare_, spareMem_, kLen);
        __GDCurrentDL = &dl_;
        GDSetOverflowCallback(nullptr);
        gOverflows = 0;
        gSpare = &spare_;
    }
    void TearDown() override
    {
        GDSetOverflowCallback(nullptr);
        // Nothing may ever be stored past the list's end.
        for (u32 i = kLen; i < sizeof mem_; i++)
            ASSERT_EQ(mem_[i], kSentinel) << "byte " << i << " past the list's end written";
        fk::FkTest::TearDown();
    }
    static std::vector<u8> written(const GDLObj& dl)
    {
        return std::vector<u8>(dl.start, dl.ptr);
    }
    // The written bytes as register commands (the bench's decoder): the
    // list must hold register writes only, no padding or other command.
    static std::vector<u32> commands(const GDLObj& dl)
    {
        const std::vector<u8> b = written(dl);
        const fk::gx::Decoded d = fk::gx::decode(b.data(), u32(b.size()), fk::gx::VertexSizes{});
        EXPECT_TRUE(d.ok) << d.error;
        std::vector<u32> w;
        for (const fk::gx::Cmd& c : d.cmds) {
            EXPECT_EQ(c.kind, fk::gx::Kind::Reg) << "at " << c.offset;
            if (c.kind == fk::gx::Kind::Reg)
                w.push_back(c.word());
        }
        return w;
    }

    alignas(32) u8 mem_[kLen + 64];
    alignas(32) u8 spareMem_[kLen];
    GDLObj dl_;
    GDLObj spare_;
};

using Words = std::vector<u32>;

TEST_F(GdTest, InitDescribesTheBuffer)
{
    EXPECT_EQ(dl_.start, mem_);
    EXPECT_EQ(dl_.ptr, mem_);
    EXPECT_EQ(dl_.length, kLen);
    EXPECT_EQ(dl_.top, mem_ + kLen);
}

TEST_F(GdTest, ZModeBytesExactly)
{
    GDSetZMode(1, GX_LEQUAL, 1);
    EXPECT_EQ(written(dl_), (std::vector<u8>{0x61, 0x40, 0x00, 0x00, 0x17}));
}

struct WriterCase {
    const char* what;
    void (*write)();
    Words words;
};

TEST_F(GdTest, RegisterWordsFromTheBitRanges)
{
    const WriterCase cases[] = {
        {"blend keeps updates", [] { GDSetBlendMode(GX_BM_BLEND, GX_BL_SRCALPHA, GX_BL_INVSRCALPHA, GX_LO_CLEAR); },
         {0xFE00FFE3, 0x410004A1}},
        // logic on (bit 1), dst ONE at 5-7, logic XOR 6 at 12-15
        {"blend logic", [] { GDSetBlendMode(GX_BM_LOGIC, GX_BL_ZERO, GX_BL_ONE, GX_LO_XOR); },
         {0xFE00FFE3, 0x41006022}},
        // subtract: bits 0 and 11; updates at 3 and 4; factors ONE; COPY 3
        {"blend etc subtract", [] { GDSetBlendModeEtc(GX_BM_SUBTRACT, GX_BL_ONE, GX_BL_ONE, GX_LO_COPY, 1, 1, 0); },
         {0x41003939}},
        // dither alone (bit 2), src INVDSTALPHA 7 at 8-10, logic SET 15
        {"blend etc none", [] { GDSetBlendModeEtc(GX_BM_NONE, GX_BL_INVDSTALPHA, GX_BL_ZERO, GX_LO_SET, 0, 0, 1); },
         {0x4100F704}},
        {"zmode off always", [] { GDSetZMode(0, GX_ALWAYS, 0); }, {0x4000000E}},
        {"dst alpha on", [] { GDSetDstAlpha(1, 0x80); }, {0x42000180}},
        {"dst alpha off", [] { GDSetDstAlpha(0, 0xFF); }, {0x420000FF}},
        {"draw sync", [] { GDSetDrawSync(0x1234); }, {0x48001234, 0x47001234}},
        {"draw sync max", [] { GDSetDrawSync(0xFFFF); }, {0x4800FFFF, 0x4700FFFF}},
        // Out-of-range arguments stay inside their fields.
        {"zmode wide args", [] { GDSetZMode(0xFF, (GXCompare)0xFF, 0xFF); }, {0x4000001F}},
        {"blend etc wide args",
         [] { GDSetBlendModeEtc(GX_BM_NONE, (GXBlendFactor)0xF9, (GXBlendFactor)0xFA, (GXLogicOp)0x1F, 2, 2, 2); },
         {0x4100F140}},
    };
    for (const WriterCase& c : cases) {
        SCOPED_TRACE(c.what);
        dl_.ptr = dl_.start;
        c.write();
        EXPECT_EQ(commands(dl_), c.words);
    }
}

TEST_F(GdTest, FogEdgeCasesWorkedByHand)
{
    const GXColor col = {0x11, 0x22, 0x33, 0x44};
    // farz = nearz, perspective: A 0, B 0.5 -> mantissa 4194319, exponent 1; LIN is 2 at 21-23.
    GDSetFog(GX_FOG_PERSP_LIN, 0.0f, 100.0f, 5.0f, 5.0f, &col);
    EXPECT_EQ(commands(dl_), (Words{0xEE000000, 0xEF40000F, 0xF0000001, 0xF1400000, 0xF2112233}));
    // Orthographic form (bit 20): mantissa and exponent 0.
    dl_.ptr = dl_.start;
    GDSetFog(GX_FOG_ORTHO_LIN, 0.0f, 100.0f, 5.0f, 5.0f, &col);
    EXPECT_EQ(commands(dl_), (Words{0xEE000000, 0xEF000000, 0xF0000000, 0xF1500000, 0xF2112233}));
    // nearz 1, farz 2: B = 2 -> 1.0, exponent 2, mantissa 8388638 (0x80001E);
    // A = 2/(1 x 100) = 0.02 -> / 4 = 0.005f = 0x3BA3D70A, >> 12 = 0x3BA3D.
    dl_.ptr = dl_.start;
    GDSetFog(GX_FOG_PERSP_LIN, 0.0f, 100.0f, 1.0f, 2.0f, &col);
    EXPECT_EQ(commands(dl_), (Words{0xEE03BA3D, 0xEF80001E, 0xF0000002, 0xF1400000, 0xF2112233}));
}

TEST_F(GdTest, FogMatchesTheSinglePrecisionOracle)
{
    for (const gdfx::Fog& f : gdfx::fogCases) {
        SCOPED_TRACE(testing::Message() << "type " << f.type << " " << f.startz << " " << f.endz
                                        << " " << f.nearz << " " << f.farz);
        const GXColor col = {f.r, f.g, f.b, 0};
        dl_.ptr = dl_.start;
        GDSetFog(GXFogType(f.type), f.startz, f.endz, f.nearz, f.farz, &col);
        EXPECT_EQ(commands(dl_), Words(f.words, f.words + 5));
    }
}

TEST_F(GdTest, FogArgumentChecks)
{
    const GXColor col = {1, 2, 3, 4};
    if (kChecking) {
        FK_EXPECT_PANIC("GDSetFog: The farz should be positive value",
                        GDSetFog(GX_FOG_PERSP_EXP, 0.0f, 1.0f, -2.0f, -1.0f, &col));
        FK_EXPECT_PANIC("GDSetFog: The farz should be larger than nearz",
                        GDSetFog(GX_FOG_PERSP_EXP, 0.0f, 1.0f, 3.0f, 2.0f, &col));
        EXPECT_EQ(dl_.ptr, dl_.start);
    } else {
        FK_EXPECT_NO_PANIC(GDSetFog(GX_FOG_PERSP_EXP, 0.0f, 1.0f, 3.0f, 2.0f, &col));
        EXPECT_EQ(commands(dl_).size(), 5u);
    }
}

TEST_F(GdTest, InitAlignmentChecks)
{
    GDLObj dl;
    if (kChecking) {
        FK_EXPECT_PANIC("start must be aligned to 32 bytes", GDInitGDLObj(&dl, mem_ + 4, 64));
        FK_EXPECT_PANIC("length must be aligned to 32 bytes", GDInitGDLObj(&dl, mem_, 40));
    } else {
        FK_EXPECT_NO_PANIC(GDInitGDLObj(&dl, mem_ + 4, 40));
        EXPECT_EQ(dl.top, mem_ + 44);
    }
}

TEST_F(GdTest, FiveBytesFreeTakeOneCommand)
{
    GDSetOverflowCallback(countOnly);
    dl_.ptr = dl_.top - 5;
    GDSetZMode(1, GX_LEQUAL, 1);
    EXPECT_EQ(gOverflows, 0);
    EXPECT_EQ(dl_.ptr, dl_.top);
    EXPECT_EQ(0, std::memcmp(dl_.top - 5, "\x61\x40\x00\x00\x17", 5));
}

TEST_F(GdTest, RegisterCommandsAreNeverSplit)
{
    // A command reserves its five bytes before writing any: with 0 to 4
    // bytes free it overflows once and goes whole into the list the
    // callback switches to, or, when the callback makes no room, nowhere.
    struct Row { u32 free; GDOverflowCallback callback; bool moves; };
    const Row rows[] = {
        {4, switchList, true}, {3, switchList, true}, {1, switchList, true}, {0, switchList, true},
        {4, countOnly, false}, {2, countOnly, false}, {1, countOnly, false}, {0, countOnly, false},
    };
    for (const Row& r : rows) {
        resetLists();
        GDSetOverflowCallback(r.callback);
        dl_.ptr = dl_.top - r.free;
        GDSetDstAlpha(1, 0x80);
        EXPECT_EQ(gOverflows, 1) << r.free;
        EXPECT_EQ(dl_.ptr, dl_.top - r.free) << r.free << ": nothing written to the full list";
        for (u32 i = 0; i < r.free; i++)
            EXPECT_EQ(dl_.top[-1 - int(i)], kSentinel) << r.free;
        if (r.moves) {
            EXPECT_EQ(__GDCurrentDL, &spare_);
            EXPECT_EQ(written(spare_), (std::vector<u8>{0x61, 0x42, 0x00, 0x01, 0x80})) << r.free;
        } else {
            EXPECT_EQ(__GDCurrentDL, &dl_);
        }
    }
}

TEST_F(GdTest, OverflowWithoutCallbackPanics)
{
    EXPECT_EQ(GDGetOverflowCallback(), nullptr);
    dl_.ptr = dl_.top - 2;
    // Not a checking-build assertion: both builds stop here, before the
    // command's first byte.
    FK_EXPECT_PANIC("GDWrite: display list overflowed", GDSetDrawSync(7));
    EXPECT_STREQ(fk_panic_file(), "GDBase");
    EXPECT_EQ(dl_.ptr, dl_.top - 2);
}

TEST_F(GdTest, CallbackThatMakesNoRoomDropsTheBytes)
{
    GDSetOverflowCallback(countOnly);
    EXPECT_EQ(GDGetOverflowCallback(), &countOnly);
    dl_.ptr = dl_.top - 3;
    // Neither of the two commands fits in 3 bytes: both dropped whole, no
    // lone 0x61 left. Nothing passes top (TearDown checks).
    GDSetDrawSync(0x55AA);
    EXPECT_EQ(gOverflows, 2);
    EXPECT_EQ(dl_.ptr, dl_.top - 3);
    EXPECT_EQ(dl_.top[-3], kSentinel);
    GDWrite_u8(0x99);
    GDWrite_u8(0x98);
    GDWrite_u8(0x97);
    EXPECT_EQ(gOverflows, 2);
    GDWrite_u8(0x96);
    EXPECT_EQ(gOverflows, 3);
    EXPECT_EQ(dl_.ptr, dl_.top);
    EXPECT_EQ(0, std::memcmp(dl_.top - 3, "\x99\x98\x97", 3));
}

TEST_F(GdTest, PadToThirtyTwo)
{
    std::memset(mem_, 0xEE, kLen);
    GDPadCurr32();
    EXPECT_EQ(dl_.ptr, dl_.start);
    dl_.ptr = dl_.start + 33;
    GDPadCurr32();
    EXPECT_EQ(dl_.ptr, dl_.start + 64);
    for (int i = 33; i < 64; i++)
        EXPECT_EQ(mem_[i], 0) << i;
    EXPECT_EQ(mem_[64], 0xEE);
    EXPECT_EQ(mem_[32], 0xEE);
}

TEST_F(GdTest, PaddingStopsAtTheEndOfAMisalignedList)
{
    // Only an optimised build lets such a list be made; its padding must
    // still stay inside it.
    GDLObj dl = {mem_, 40, mem_ + 36, mem_ + 40};
    __GDCurrentDL = &dl;
    GDPadCurr32();
    EXPECT_EQ(dl.ptr, mem_ + 40);
    EXPECT_EQ(mem_[40], kSentinel);
}

TEST_F(GdTest, FlushCoversTheWholeBuffer)
{
    GDSetDrawSync(1);
    GDFlushCurrToMem();
    char expect[64];
    std::snprintf(expect, sizeof expect, "DCFlushRange %08x %x", unsigned(uintptr_t(mem_)), kLen);
    EXPECT_STREQ(fk_trace_text(), expect);
}

TEST_F(GdTest, WritersBuildTheListsTheFileWriterMakes)
{
    // The same lists, packed by the python writer from the bit ranges.
    GDSetZMode(1, GX_LEQUAL, 1);
    GDSetDstAlpha(1, 0x80);
    GDPadCurr32();
    ASSERT_EQ(written(dl_).size(), sizeof gdfx::listA);
    EXPECT_EQ(0, std::memcmp(mem_, gdfx::listA, sizeof gdfx::listA));

    GDInitGDLObj(&dl_, mem_, kLen);
    GDSetBlendMode(GX_BM_BLEND, GX_BL_SRCALPHA, GX_BL_INVSRCALPHA, GX_LO_CLEAR);
    GDSetDrawSync(0xBEEF);
    GDPadCurr32();
    ASSERT_EQ(written(dl_).size(), sizeof gdfx::listB);
    EXPECT_EQ(0, std::memcmp(mem_, gdfx::listB, sizeof gdfx::listB));
}

} // namespace
