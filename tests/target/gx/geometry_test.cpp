// Primitive begin and the geometry state: the bytes of GXBegin and of the
// flush primitive, the order of the dirty-state flush (seen in one
// transcript of FIFO stores and core calls), line, point, texture offsets,
// cull mode and coplanar mode. Expected words are worked by hand from the
// bit ranges.
#include "gx_test_support.h"

#include <string>

namespace {

using gxtest::Words;
using Bytes = std::vector<u8>;

Bytes stream() { return Bytes(fk_gx_stream(), fk_gx_stream() + fk_gx_stream_size()); }

class GeometryTest : public fk::FkTest {};

// ---- A FIFO that writes into the transcript ----------------------------
//
// Registered over the bench's FIFO model for one test, it puts every store
// into the same transcript as the core's calls, so the order across the
// two is visible: "fifo1 61", "fifo4 30000000", "__GXSetVCD", ...

u64 tracingPipeRead(void*, u32 addr, int) { fk_fail("load from the graphics FIFO at 0x%08x", addr); }
void tracingPipeWrite(void*, u32, int width, u64 value)
{
    fk_trace("fifo%d %0*llx", width, 2 * width, static_cast<unsigned long long>(value));
}
const FkMmioModel kTracingPipe = {tracingPipeRead, tracingPipeWrite, nullptr};

std::string joined(const std::vector<std::string>& lines)
{
    std::string s;
    for (const std::string& l : lines)
        s += (s.empty() ? "" : " | ") + l;
    return s;
}

std::string regLines(u32 word)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "fifo1 61 | fifo4 %08x", word);
    return buf;
}

TEST_F(GeometryTest, BeginWithNothingDirtyWritesTheHeaderOnly)
{
    ASSERT_EQ(__GXData->dirtyState, 0u);
    ASSERT_NE(__GXData->vNumNot | __GXData->bpSentNot, 0);
    GXBegin(GX_TRIANGLESTRIP, GX_VTXFMT0, 4);
    EXPECT_EQ(stream(), (Bytes{0x98, 0x00, 0x04}));
    ASSERT_EQ(fk_gx_store_count(), 2);
    EXPECT_EQ(fk_gx_store(0)->width, 1);
    EXPECT_EQ(fk_gx_store(1)->width, 2);
    EXPECT_EQ(__GXinBegin, 0) << "the core's flag is not GXBegin's";
}

TEST_F(GeometryTest, BeginCombinesTypeAndFormat)
{
    struct Case {
        u32 type, fmt, count;
        Bytes bytes;
    };
    const Case cases[] = {
        {GX_QUADS, 7, 0x0102, {0x87, 0x01, 0x02}},
        {GX_TRIANGLES, 3, 0xFFFF, {0x93, 0xFF, 0xFF}},
        {GX_LINES, 0, 2, {0xA8, 0x00, 0x02}},
        // A format of 8 or more keeps to its three bits: the primitive
        // stays a quad list instead of turning into triangles.
        {GX_QUADS, 8, 1, {0x80, 0x00, 0x01}},
        {GX_QUADS, 0x1F, 1, {0x87, 0x00, 0x01}},
    };
    for (const Case& c : cases) {
        fk_gx_stream_clear();
        GXBegin(GXPrimitive(c.type), GXVtxFmt(c.fmt), u16(c.count));
        EXPECT_EQ(stream(), c.bytes) << c.type << " " << c.fmt;
    }
}

TEST_F(GeometryTest, FlushPrimitiveRoundsTheVertexBytesUpToWords)
{
    struct Case {
        u16 vNum, vLim;
        u32 zeroWords;
    };
    const Case cases[] = {
        {3, 5, 4},     // 15 bytes -> 16
        {0, 5, 0},     // nothing after the header
        {4, 0, 0},
        {1, 1, 1},
        {2, 6, 3},
        {8, 12, 24},
        {1000, 36, 9000},
    };
    for (const Case& c : cases) {
        fk_reset();
        __GXData->vNum = c.vNum;
        __GXData->vLim = c.vLim;
        __GXData->bpSentNot = 0;
        __GXSendFlushPrim();
        Bytes expected{0x98, u8(c.vNum >> 8), u8(c.vNum)};
        expected.resize(3 + 4 * c.zeroWords, 0);
        EXPECT_EQ(stream(), expected) << c.vNum << " x " << c.vLim;
        EXPECT_EQ(__GXData->bpSentNot, 1);
        // One byte, one half, then whole words.
        ASSERT_EQ(fk_gx_store_count(), int(2 + c.zeroWords));
        for (int i = 2; i < fk_gx_store_count(); i++)
            ASSERT_EQ(fk_gx_store(i)->width, 4) << i;
    }
}

TEST_F(GeometryTest, BeginSendsTheFlushPrimitiveOnlyWhenBothFlagsAreZero)
{
    struct Case {
        u16 vNumNot, bpSentNot;
        bool flush;
    };
    const Case cases[] = {{0, 0, true}, {1, 0, false}, {0, 1, false}, {0x8000, 0x8000, false}};
    for (const Case& c : cases) {
        fk_reset();
        __GXData->vNum = 3;
        __GXData->vLim = 5;
        __GXData->vNumNot = c.vNumNot;
        __GXData->bpSentNot = c.bpSentNot;
        GXBegin(GX_TRIANGLES, GX_VTXFMT0, 1);
        Bytes expected;
        if (c.flush) {
            expected = {0x98, 0x00, 0x03};
            expected.resize(3 + 16, 0);
        }
        expected.insert(expected.end(), {0x90, 0x00, 0x01});
        EXPECT_EQ(stream(), expected) << c.vNumNot << " " << c.bpSentNot;
    }
}

// Texture map 0 (64 x 32, repeat in S, clamp in T) on coordinate 0 of TEV
// stage 0, so the texture-scale flush writes suTs0[0] and suTs1[0].
void setUpOneTexturedStage()
{
    __GXData_struct* d = __GXData;
    d->tImage0[0] = 63u | 31u << 10;
    d->tMode0[0] = GX_REPEAT | GX_CLAMP << 2;
    d->texmapId[0] = GX_TEXMAP0;
    d->tevTcEnab = 1;
    d->tref[0] = (GX_BP_REG_TREF << 24) | GX_TEXCOORD0 << 3;
}
constexpr u32 kSuTs0 = 0x3001003F;  // size - 1 = 63, bias bit 16 for repeat
constexpr u32 kSuTs1 = 0x3100001F;  // size - 1 = 31, clamp

TEST_F(GeometryTest, EveryDirtyStateFlushesInOrder)
{
    for (u32 dirty = 0; dirty < 32; dirty++) {
        for (int direct = 0; direct < 2; direct++) {
            fk_reset();
            setUpOneTexturedStage();
            GXSetCullMode(GX_CULL_BACK);  // genMode 0x00004000
            fk_mmio_register_unlogged(GX_WGPIPE_ADDR, 0x1000, &kTracingPipe);
            fk_trace_clear();
            __GXData->dirtyState = dirty;
            if (direct)
                __GXSetDirtyState();
            else
                GXBegin(GX_TRIANGLES, GX_VTXFMT0, 0);

            std::vector<std::string> expected;
            if (dirty & 0x1)
                expected.push_back(regLines(kSuTs0) + " | " + regLines(kSuTs1));
            // 0x2: the indirect mask update writes nothing.
            if (dirty & 0x4)
                expected.push_back(regLines(0x00004000));
            if (dirty & 0x8)
                expected.push_back("__GXSetVCD");
            if (dirty & 0x10)
                expected.push_back("__GXSetVAT");
            if (dirty & 0x18)
                expected.push_back("__GXCalculateVLim");
            if (!direct)
                expected.push_back("fifo1 90 | fifo2 0000");
            EXPECT_EQ(std::string(fk_trace_text()), joined(expected))
                << "dirtyState 0x" << std::hex << dirty << (direct ? " (__GXSetDirtyState)" : " (GXBegin)");
            EXPECT_EQ(__GXData->dirtyState, 0u) << dirty;
        }
    }
}

TEST_F(GeometryTest, FlushClearsTheFlagThenTheFlushPrimitiveFollows)
{
    // Position only, three 16-bit components: 6 bytes a vertex.
    GXClearVtxDesc();
    GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
    GXSetVtxAttrFmt(GX_VTXFMT0, GX_VA_POS, GX_POS_XYZ, GX_S16, 0);
    GXSetCullMode(GX_CULL_FRONT);
    __GXData->vNum = 2;
    __GXData->vNumNot = 0;
    __GXData->bpSentNot = 1;

    // The genMode write clears bpSentNot, so the flush primitive (sized
    // by the new vertex size) comes between it and the header.
    GXBegin(GX_TRIANGLES, GX_VTXFMT0, 1);
    GXPosition3s16(1, 2, 3);
    GXEnd();

    EXPECT_EQ(__GXData->vLim, 6);
    const fk::gx::Decoded d = fk::gx::decodeStream(fk::gx::Nops::None);
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(d.cmds.size(), 3u);
    EXPECT_EQ(d.cmds[0].kind, fk::gx::Kind::Reg);
    EXPECT_EQ(d.cmds[0].word(), 0x00008000u);
    EXPECT_EQ(d.cmds[1].kind, fk::gx::Kind::Prim);
    EXPECT_EQ(d.cmds[1].type, 0x98);
    EXPECT_EQ(d.cmds[1].count, 2);
    EXPECT_EQ(d.cmds[1].payload, Bytes(12, 0));
    EXPECT_EQ(d.cmds[2].type, 0x90);
    EXPECT_EQ(d.cmds[2].payload, (Bytes{0, 1, 0, 2, 0, 3}));
    EXPECT_EQ(__GXData->bpSentNot, 1);
    EXPECT_EQ(__GXData->dirtyState, 0u);
}

TEST_F(GeometryTest, LineWidthAndPointSizeKeepEachOthersFields)
{
    GXSetLineWidth(0xAB, GX_TO_HALF);
    EXPECT_EQ(__GXData->bpSentNot, 0);
    __GXData->bpSentNot = 1;
    GXSetPointSize(0xCD, GX_TO_ONE);
    EXPECT_EQ(__GXData->bpSentNot, 0);
    GXSetLineWidth(0x12, GX_TO_SIXTEENTH);
    GXSetPointSize(0x34, GXTexOffset(0xF));  // kept to three bits: 7
    EXPECT_WORDS((Words{0x220400AB, 0x222CCDAB, 0x2229CD12, 0x22393412}), gxtest::words());

    u8 width = 0, size = 0;
    GXTexOffset lineOff = GX_TO_ZERO, pointOff = GX_TO_ZERO;
    GXGetLineWidth(&width, &lineOff);
    GXGetPointSize(&size, &pointOff);
    EXPECT_EQ(width, 0x12);
    EXPECT_EQ(lineOff, GX_TO_SIXTEENTH);
    EXPECT_EQ(size, 0x34);
    EXPECT_EQ(pointOff, GXTexOffset(7));
    EXPECT_EQ(__GXData->dirtyState, 0u);
}

TEST_F(GeometryTest, TexOffsetsSetBits18And19OfTheCoordinatesScaleWord)
{
    __GXData->suTs0[5] |= 0x0001FFFF;
    GXEnableTexOffsets(GX_TEXCOORD5, 1, 0);
    GXEnableTexOffsets(GX_TEXCOORD5, 0, 1);
    GXEnableTexOffsets(GX_TEXCOORD0, 1, 1);
    GXEnableTexOffsets(GX_TEXCOORD7, 3, 2);  // flags keep their low bit
    EXPECT_WORDS((Words{0x3A05FFFF, 0x3A09FFFF, 0x300C0000, 0x3E040000}), gxtest::words());
    EXPECT_EQ(__GXData->bpSentNot, 0);
}

TEST_F(GeometryTest, TexOffsetsForACoordinateOfEightOrMoreStoreNothing)
{
    const __GXData_struct before = *__GXData;
    for (u32 coord : {8u, 9u, 0xFFu, 0x80000000u, 0xFFFFFFFFu})
        GXEnableTexOffsets(GXTexCoordID(coord), 1, 1);
    EXPECT_EQ(std::memcmp(&before, __GXData, sizeof before), 0) << "the state block changed";
    EXPECT_EQ(fk_gx_stream_size(), 0u);
}

TEST_F(GeometryTest, CullModesExchangeTheirBits)
{
    struct Case {
        GXCullMode mode;
        u32 field;
    };
    const Case cases[] = {
        {GX_CULL_NONE, 0}, {GX_CULL_FRONT, 2}, {GX_CULL_BACK, 1}, {GX_CULL_ALL, 3}};
    for (const Case& c : cases) {
        fk_reset();
        __GXData->genMode = 0x00FFFFFF & ~(3u << 14);  // every other field set
        GXSetCullMode(c.mode);
        EXPECT_EQ(fk_gx_stream_size(), 0u) << "nothing is written before the flush";
        EXPECT_EQ(__GXData->dirtyState, 0x4u);
        const u32 expected = (0x00FFFFFF & ~(3u << 14)) | c.field << 14;
        EXPECT_EQ(__GXData->genMode, expected) << c.mode;
        GXCullMode back = GXCullMode(-1);
        GXGetCullMode(&back);
        EXPECT_EQ(back, c.mode);
        GXBegin(GX_TRIANGLES, GX_VTXFMT0, 0);
        const fk::gx::Decoded d = fk::gx::decodeStream(fk::gx::Nops::None);
        ASSERT_TRUE(d.ok) << d.error;
        ASSERT_EQ(d.cmds.size(), 2u);
        EXPECT_EQ(d.cmds[0].word(), expected) << fk::gx::describeWord(d.cmds[0].word());
    }
}

TEST_F(GeometryTest, CullModeKeepsTwoBits)
{
    GXSetCullMode(GXCullMode(5));  // 5 & 3 = front
    GXCullMode back = GX_CULL_NONE;
    GXGetCullMode(&back);
    EXPECT_EQ(back, GX_CULL_FRONT);
    EXPECT_EQ(__GXData->genMode, 2u << 14);
}

TEST_F(GeometryTest, CoPlanarWritesTheMaskThenGenModeAndKeepsBpSentNot)
{
    for (u16 sent : {u16(0), u16(1)}) {
        fk_reset();
        // The hardware holds genMode 0x000C21 ...
        __GXData->genMode = 0x00000C21;
        __GXSetGenMode();
        // ... while the shadow has moved on without a write.
        __GXData->genMode = 0x0007F0C3;
        __GXData->bpSentNot = sent;
        GXSetCoPlanar(1);
        EXPECT_EQ(__GXData->bpSentNot, sent);
        EXPECT_EQ(__GXData->genMode, 0x000FF0C3u);

        const fk::gx::Decoded d = fk::gx::decodeStream(fk::gx::Nops::None);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_WORDS((Words{0x00000C21, 0xFE080000, 0x000FF0C3}), fk::gx::regWords(d));
        // The mask lets only bit 19 through.
        EXPECT_EQ(d.bp.regs[0], 0x00080C21u);
        EXPECT_EQ(d.bp.mask, 0xFFFFFFu);
        if (gxtest::kChecking)
            EXPECT_EQ(__gxVerif->rasRegs[0xFE], 0xFE080000u);
    }
    GXSetCoPlanar(0);
    EXPECT_EQ(__GXData->genMode, 0x0007F0C3u);
}

TEST_F(GeometryTest, SetGenModeWritesTheWordAndClearsBpSentNot)
{
    __GXData->genMode = 0x00012C00;
    __GXSetGenMode();
    EXPECT_WORDS((Words{0x00012C00}), gxtest::words());
    EXPECT_EQ(__GXData->bpSentNot, 0);
}

} // namespace
