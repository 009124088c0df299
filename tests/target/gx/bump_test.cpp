// Indirect texturing: the register words worked by hand from the bit
// ranges, the ready-made set-ups re-packed from their argument lists, and
// the inputs that must not reach other registers (stages of 16 and up,
// matrix entries outside the 11-bit range, NaN).
#include "gx_test_support.h"

namespace {

using gxtest::Words;

// The TEV indirect word from its fields, written out here on its own.
u32 tevInd(u32 stage, u32 ind, u32 fmt, u32 bias, u32 mtx, u32 ws, u32 wt, u32 addPrev, u32 utcLod, u32 alpha)
{
    // The fields are not masked here, so each argument must fit its range: two bits for ind, fmt
    // and alpha, three for bias, ws and wt, four for mtx, one for addPrev and utcLod. A larger
    // value would spill into its neighbour and spoil the expected word.
    return (0x10 + stage) << 24 | addPrev << 20 | utcLod << 19 | wt << 16 | ws << 13 | mtx << 9 | alpha << 7 |
           bias << 4 | fmt << 2 | ind;
}

class BumpTest : public fk::FkTest {};

TEST_F(BumpTest, TevIndirectExampleBytesExactly)
{
    GXSetTevIndirect(GX_TEVSTAGE2, GX_INDTEXSTAGE1, GX_ITF_8, GX_ITB_STU, GX_ITM_0, GX_ITW_OFF, GX_ITW_OFF, 0, 0,
                     GX_ITBA_OFF);
    // Comparing raw bytes also checks the leading 0x61 and the big-endian order. The word
    // 0x12000271 is register 0x10 + 2, matrix 1 at bit 9 (0x200), bias 7 at bit 4 (0x70) and
    // indirect stage 1.
    EXPECT_EQ(std::vector<u8>(fk_gx_stream(), fk_gx_stream() + fk_gx_stream_size()),
              (std::vector<u8>{0x61, 0x12, 0x00, 0x02, 0x71}));
    EXPECT_EQ(__GXData->bpSentNot, 0);
    EXPECT_EQ(__GXData->dirtyState, 0u);
}

TEST_F(BumpTest, TevIndirectFieldsAreMaskedToTheirWidths)
{
    const auto all = [](u32 stage) {
        GXSetTevIndirect(GXTevStageID(stage), GXIndTexStageID(0xFF), GXIndTexFormat(0xFF), GXIndTexBiasSel(0xFF),
                         GXIndTexMtxID(0xFF), GXIndTexWrap(0xFF), GXIndTexWrap(0xFF), 0xFF, 0xFF,
                         GXIndTexAlphaSel(0xFF));
    };
    // Of the three calls only this one may write: all 21 field bits set give 0x1FFFFF below
    // register 0x1F. A word from either of the others would fail the single-word comparison.
    all(15);
    all(16);   // would be register 0x20
    all(255);  // would be register 0x0F + 0x100
    EXPECT_WORDS((Words{0x1F1FFFFF}), gxtest::words());
    EXPECT_EQ(GXTevStageID(16), GX_MAX_TEVSTAGE);
}

TEST_F(BumpTest, TevIndirectPacksEachField)
{
    struct Row {
        u32 a[10];
    };
    // Each row sets one field besides the stage, and no stage repeats, so a misplaced field shows
    // in its own word. The fourth row gives register 0x13 with 11 << 9, that is 0x13001600.
    const Row rows[] = {
        {{0, 3, 0, 0, 0, 0, 0, 0, 0, 0}}, {{1, 0, 3, 0, 0, 0, 0, 0, 0, 0}}, {{2, 0, 0, 5, 0, 0, 0, 0, 0, 0}},
        {{3, 0, 0, 0, 11, 0, 0, 0, 0, 0}}, {{4, 0, 0, 0, 0, 6, 0, 0, 0, 0}}, {{5, 0, 0, 0, 0, 0, 4, 0, 0, 0}},
        {{6, 0, 0, 0, 0, 0, 0, 1, 0, 0}}, {{7, 0, 0, 0, 0, 0, 0, 0, 1, 0}}, {{8, 0, 0, 0, 0, 0, 0, 0, 0, 3}},
    };
    Words expected;
    for (const Row& r : rows) {
        const u32* a = r.a;
        GXSetTevIndirect(GXTevStageID(a[0]), GXIndTexStageID(a[1]), GXIndTexFormat(a[2]), GXIndTexBiasSel(a[3]),
                         GXIndTexMtxID(a[4]), GXIndTexWrap(a[5]), GXIndTexWrap(a[6]), u8(a[7]), u8(a[8]),
                         GXIndTexAlphaSel(a[9]));
        expected.push_back(tevInd(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]));
    }
    EXPECT_WORDS(expected, gxtest::words());
}

TEST_F(BumpTest, IndTexMtxExampleWords)
{
    const f32 m[2][3] = {{0.5f, 0, 0}, {0, 0.5f, 0}};
    GXSetIndTexMtx(GX_ITM_0, m, 1);
    // The scale 1 + 17 = 18 is 0b010010, split from the low end into 2, 0 and 1, each placed at
    // bit 22. The entry 0.5 becomes 0x200, at bit 0 for row 0 (first word) and at bit 11 for row 1
    // (second word).
    EXPECT_WORDS((Words{0x06800200, 0x07100000, 0x08400000}), gxtest::words());
    EXPECT_EQ(__GXData->bpSentNot, 0);
}

TEST_F(BumpTest, IndTexMtxIdSelectsTheMatrix)
{
    // Ids 1 to 3, 5 to 7 and 9 to 11 select matrices 0 to 2, while 0, 4, 8 and 12 fall back to
    // matrix 0. Id 7 means matrix 2, so its words go to registers 12 to 14.
    const u32 matrixOf[13] = {0, 0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 2, 0};
    const f32 m[2][3] = {{0, 0, 0}, {0, 0, 0}};
    for (u32 id = 0; id <= 12; id++) {
        fk_gx_stream_clear();
        GXSetIndTexMtx(GXIndTexMtxID(id), m, 0);
        const Words w = gxtest::words();
        ASSERT_EQ(w.size(), 3u) << id;
        for (u32 k = 0; k < 3; k++)
            EXPECT_EQ(w[k] >> 24, 6 + 3 * matrixOf[id] + k) << "id " << id << " word " << k;
    }
}

TEST_F(BumpTest, MatrixEntriesSaturateInsteadOfWrapping)
{
    struct Case {
        f32 m;
        u32 field;  // 11 bits
    };
    // Entries are scaled by 1024 and cut toward zero, so 0.999 gives 1022 (0x3FE) and -0.0009
    // gives 0. The result is held to -1024..1023, which turns 1.0 into 0x3FF, and NaN lands on the
    // lower limit.
    const Case cases[] = {
        {0.5f, 0x200},  {-0.5f, 0x600},     {0.999f, 0x3FE},  {-0.0009f, 0},   {1.0f, 0x3FF},
        {-1.0f, 0x400}, {2.0f, 0x3FF},      {-3.0f, 0x400},   {1e30f, 0x3FF},  {-INFINITY, 0x400},
        {gxtest::nanf32(), 0x400},
    };
    for (const Case& c : cases) {
        fk_gx_stream_clear();
        // The value goes into the low field of the first and third words and the upper field of
        // the second, with zeros in the other fields, so unmasked sign bits would show up there or
        // in the register number.
        const f32 m[2][3] = {{c.m, 0, c.m}, {0, c.m, 0}};
        GXSetIndTexMtx(GX_ITM_1, m, -17);  // scale field 0
        EXPECT_WORDS((Words{0x09000000 | c.field, 0x0A000000 | c.field << 11, 0x0B000000 | c.field}),
                     gxtest::words());
    }
}

TEST_F(BumpTest, ScaleFieldIsSpreadTwoBitsPerWord)
{
    const f32 m[2][3] = {};
    GXSetIndTexMtx(GX_ITM_2, m, 46);  // 46 + 17 = 63
    EXPECT_WORDS((Words{0x0CC00000, 0x0DC00000, 0x0EC00000}), gxtest::words());
    fk_gx_stream_clear();
    GXSetIndTexMtx(GX_ITM_2, m, -18);  // -1: the low six bits all ones
    EXPECT_WORDS((Words{0x0CC00000, 0x0DC00000, 0x0EC00000}), gxtest::words());
}

TEST_F(BumpTest, ReadyMadeSetUpsAreTheGeneralCall)
{
    struct Case {
        const char* what;
        void (*call)();
        Words expected;
    };
    // The ST bump takes three consecutive stages: the first uses the given matrix id plus 4, the
    // second the id plus 8, and the third only adds the previous result. Started at stage 14, the
    // third would be stage 16 and is dropped. GX_ITM_S1 is not a plain matrix id, so both steps
    // get matrix 0. In the tile cases a width of 48 has no matching wrap and gives 0.
    const Case cases[] = {
        {"direct", [] { GXSetTevDirect(GX_TEVSTAGE5); }, {tevInd(5, 0, 0, 0, 0, 0, 0, 0, 0, 0)}},
        {"warp signed replace", [] { GXSetTevIndWarp(GX_TEVSTAGE1, GX_INDTEXSTAGE2, 1, 1, GX_ITM_1); },
         {tevInd(1, 2, 0, 7, 2, 6, 6, 0, 0, 0)}},
        {"warp plain", [] { GXSetTevIndWarp(GX_TEVSTAGE1, GX_INDTEXSTAGE2, 0, 0, GX_ITM_0); },
         {tevInd(1, 2, 0, 0, 1, 0, 0, 0, 0, 0)}},
        {"tile 48 x 64",
         [] { GXSetTevIndTile(GX_TEVSTAGE3, GX_INDTEXSTAGE1, 48, 64, 32, 512, GX_ITF_4, GX_ITM_1, GX_ITB_ST, GX_ITBA_S); },
         // scale 10 + 17 = 27 = 0b011011; entries 32/1024 and 512/1024
         {0x09C00020, 0x0A800000 | 512u << 11, 0x0B400000, tevInd(3, 1, 2, 3, 2, 0, 3, 0, 1, 1)}},
        {"tile 256 x 16", [] { GXSetTevIndTile(GX_TEVSTAGE0, GX_INDTEXSTAGE0, 256, 16, 1024, 0, GX_ITF_8, GX_ITM_0, GX_ITB_NONE, GX_ITBA_OFF); },
         // a spacing of 1024 saturates to 1023 instead of wrapping to -1024
         {0x06C003FF, 0x07800000, 0x08400000, tevInd(0, 0, 0, 0, 1, 1, 5, 0, 1, 0)}},
        {"bump ST matrix 2", [] { GXSetTevIndBumpST(GX_TEVSTAGE4, GX_INDTEXSTAGE3, GX_ITM_1); },
         {tevInd(4, 3, 0, 3, 6, 6, 6, 0, 0, 0), tevInd(5, 3, 0, 3, 10, 6, 6, 1, 0, 0), tevInd(6, 3, 0, 0, 0, 0, 0, 1, 0, 0)}},
        {"bump ST matrix 1", [] { GXSetTevIndBumpST(GX_TEVSTAGE0, GX_INDTEXSTAGE0, GX_ITM_0); },
         {tevInd(0, 0, 0, 3, 5, 6, 6, 0, 0, 0), tevInd(1, 0, 0, 3, 9, 6, 6, 1, 0, 0), tevInd(2, 0, 0, 0, 0, 0, 0, 1, 0, 0)}},
        {"bump ST no matrix", [] { GXSetTevIndBumpST(GX_TEVSTAGE0, GX_INDTEXSTAGE0, GX_ITM_S1); },
         {tevInd(0, 0, 0, 3, 0, 6, 6, 0, 0, 0), tevInd(1, 0, 0, 3, 0, 6, 6, 1, 0, 0), tevInd(2, 0, 0, 0, 0, 0, 0, 1, 0, 0)}},
        {"bump ST at stage 14", [] { GXSetTevIndBumpST(GX_TEVSTAGE14, GX_INDTEXSTAGE1, GX_ITM_2); },
         {tevInd(14, 1, 0, 3, 7, 6, 6, 0, 0, 0), tevInd(15, 1, 0, 3, 11, 6, 6, 1, 0, 0)}},
        {"bump XYZ", [] { GXSetTevIndBumpXYZ(GX_TEVSTAGE0, GX_INDTEXSTAGE1, GX_ITM_2); },
         {tevInd(0, 1, 0, 7, 3, 0, 0, 0, 0, 0)}},
        {"repeat", [] { GXSetTevIndRepeat(GX_TEVSTAGE9); }, {tevInd(9, 0, 0, 0, 0, 6, 6, 1, 0, 0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fk_gx_stream_clear();
        c.call();
        EXPECT_WORDS(c.expected, gxtest::words());
    }
}

TEST_F(BumpTest, CoordScaleFillsTheStagesFields)
{
    GXSetIndTexCoordScale(GX_INDTEXSTAGE0, GX_ITS_2, GX_ITS_4);
    GXSetIndTexCoordScale(GX_INDTEXSTAGE1, GX_ITS_8, GX_ITS_256);
    GXSetIndTexCoordScale(GX_INDTEXSTAGE2, GXIndTexScale(0x1F), GX_ITS_1);
    GXSetIndTexCoordScale(GX_INDTEXSTAGE3, GX_ITS_16, GX_ITS_32);
    // Two stages share a register, so the second word still holds the 0x21 of the first, next to
    // codes 3 and 8 at bits 8 and 12. The oversized scale 0x1F is cut to 0xF.
    EXPECT_WORDS((Words{0x25000021, 0x25008321, 0x2600000F, 0x2600540F}), gxtest::words());
}

TEST_F(BumpTest, CoordScaleOfAStageAboveThreeWritesNothingButClearsTheFlag)
{
    __GXData->bpSentNot = 1;
    GXSetIndTexCoordScale(GXIndTexStageID(4), GX_ITS_2, GX_ITS_2);
    EXPECT_EQ(fk_gx_stream_size(), 0u);
    EXPECT_EQ(__GXData->bpSentNot, 0);
    EXPECT_EQ(__GXData->IndTexScale0, 0x25000000u);
    EXPECT_EQ(__GXData->IndTexScale1, 0x26000000u);
}

TEST_F(BumpTest, IndTexOrderStoresZerosForNoneAndStillWrites)
{
    // Starting with every field bit set shows that only bits 6 to 11, the fields of stage 1, are
    // cleared and that the neighbouring stages keep theirs.
    __GXData->iref = 0x27FFFFFF;
    GXSetIndTexOrder(GX_INDTEXSTAGE1, GX_TEXCOORD_NULL, GX_TEXMAP_NULL);
    EXPECT_WORDS((Words{0x27FFF03F}), gxtest::words());
    EXPECT_EQ(__GXData->dirtyState, 0x3u);
    EXPECT_EQ(__GXData->bpSentNot, 0);
}

TEST_F(BumpTest, IndTexOrderFieldsPerStage)
{
    GXSetIndTexOrder(GX_INDTEXSTAGE0, GX_TEXCOORD1, GX_TEXMAP2);
    GXSetIndTexOrder(GX_INDTEXSTAGE3, GX_TEXCOORD7, GXTexMapID(GX_TEXMAP5 | GX_TEX_DISABLE));
    GXSetIndTexOrder(GXIndTexStageID(4), GX_TEXCOORD3, GX_TEXMAP3);  // changes nothing, still written
    // Stage 3 has its map at bit 18 and its coordinate at bit 21. GX_TEX_DISABLE must be stripped
    // from the map, or it would disturb other bits of the word.
    const u32 iref = 0x27000000u | 2 | 1 << 3 | 5 << 18 | 7 << 21;
    EXPECT_WORDS((Words{0x2700000A, iref, iref}), gxtest::words());
}

TEST_F(BumpTest, NumIndStagesOnlyRecords)
{
    GXSetNumIndStages(3);
    EXPECT_EQ(__GXData->genMode, 0x00030000u);
    EXPECT_EQ(__GXData->dirtyState, 0x6u);
    // The count has three bits, so 9 is stored as 9 & 7 = 1, and it replaces the earlier 3 instead
    // of being combined with it.
    GXSetNumIndStages(9);
    EXPECT_EQ(__GXData->genMode, 0x00010000u);
    EXPECT_EQ(fk_gx_stream_size(), 0u);
}

TEST_F(BumpTest, IndirectMaskAndTextureFlush)
{
    __GXData->bpSentNot = 1;
    __GXUpdateBPMask();
    EXPECT_EQ(fk_gx_stream_size(), 0u);
    EXPECT_EQ(__GXData->bpSentNot, 1);
    __GXSetIndirectMask(0x1AB);
    EXPECT_EQ(__GXData->bpSentNot, 0);
    // Set again so that the flush has to clear the flag itself. The flush repeats the mask word,
    // whose value keeps only the low eight bits of 0x1AB.
    __GXData->bpSentNot = 1;
    __GXFlushTextureState();
    EXPECT_EQ(__GXData->bpSentNot, 0);
    EXPECT_WORDS((Words{0x0F0000AB, 0x0F0000AB}), gxtest::words());
}

} // namespace
