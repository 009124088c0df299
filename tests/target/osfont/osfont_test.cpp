// OSFont against synthetic ROM fonts: decoding, glyph lookup, sheet
// expansion and texel drawing, checked through the standard I4 texture
// layout and the glyph pattern the builder drew.
#include "font_builder.h"

#include <fk_bytes.h>
#include <fk_gtest.h>
#include <fk_osfont.h>
#include <marvesk/os/OSFont.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using namespace fontkit;


namespace {

// Memory from aligned_alloc has to go back through free; the default deleter of unique_ptr would
// use delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<u8, FreeDeleter>;

// The size is rounded up because aligned_alloc takes multiples of the alignment. The fill value
// lets a test tell bytes the module left alone from bytes it wrote, so compare against 0xEE only
// at offsets below size.
Buffer alignedBuffer(size_t size, u8 fill = 0xEE)
{
    u8* p = static_cast<u8*>(std::aligned_alloc(32, (size + 31) & ~size_t(31)));
    std::memset(p, fill, size);
    return Buffer(p);
}

uint32_t be32(const u8* p) { return fk_loadBe32(p); }
uint16_t be16(const u8* p) { return fk_loadBe16(p); }

// The fonts, compressed once per process.
struct Fonts {
    Bytes ansi, sjis, ansi8;          // decoded
    Bytes ansiImg, sjisImg, ansi8Img; // compressed
    Bytes rom, rom8;
};

// The same glyphs as the ANSI font with I8 as the sheet format. The decoded 2-bit sheets are
// identical; only the format and the expanded sizes in the header differ.
FontSpec ansi8Spec()
{
    FontSpec s = ansiSpec();
    s.sheetFormat = 2;
    return s;
}

const Fonts& fonts()
{
    // Built on the first call and kept until the process ends, so the ROM pointers handed to the
    // kit stay valid from one test to the next.
    static Fonts* f = [] {
        auto* f = new Fonts;
        f->ansi = buildFont(ansiSpec());
        f->sjis = buildFont(sjisSpec());
        f->ansi8 = buildFont(ansi8Spec());
        f->ansiImg = yayCompress(f->ansi);
        f->sjisImg = yayCompress(f->sjis);
        f->ansi8Img = yayCompress(f->ansi8);
        f->rom = buildRom(f->sjisImg, f->ansiImg);
        f->rom8 = buildRom(f->sjisImg, f->ansi8Img);
        return f;
    }();
    return *f;
}

// The 2-bit texel of the SJIS glyph of 'T' after the ROM patch.
const uint16_t kImageT[4] = {0x2ABE, 0x003D, 0x003D, 0x003D};
// The single byte 0x41 is glyph 557 in this font and 'T' comes 19 later: 557 + 19 = 576.
const uint32_t kGlyphT = 576;

unsigned expectedTexel(const FontSpec& s, uint32_t g, unsigned x, unsigned y)
{
    // The SJIS font is recognised by the address of its spec, so pass sjisSpec() itself; a copy
    // would get the unpatched pattern. Each word of kImageT is one row of eight texels from the
    // top bits down: 0x2ABE reads 0, 2, 2, 2, 2, 3, 3, 2.
    if (&s == &sjisSpec() && g == kGlyphT && y >= 4 && y < 8 && x < 8)
        return (kImageT[y - 4] >> (14 - 2 * x)) & 3;
    return glyphTexel(g, x, y);
}

// Texel (X, Y) of an I4 texture of width w (8x8 tiles, 32 bytes each).
unsigned i4Texel(const u8* tex, unsigned w, unsigned X, unsigned Y)
{
    // A tile row is 4 bytes, with the even texel in the high nibble. For w = 40, X = 13, Y = 9:
    // tile 6 starts at 192, row 1 adds 4 and column 5 adds 2, so it is the low nibble of byte 198.
    u8 b = tex[((Y / 8) * (w / 8) + X / 8) * 32 + (Y % 8) * 4 + (X % 8) / 2];
    return X % 2 ? b & 0x0F : b >> 4;
}

// Texel (X, Y) of a 2-bit sheet of width w (8x8 tiles, 16 bytes each).
unsigned twoBitTexel(const u8* sheet, unsigned w, unsigned X, unsigned Y)
{
    // Same tile order as I4 at half the size: 2 bytes per tile row, with the leftmost of four
    // texels in the top two bits.
    u8 b = sheet[((Y / 8) * (w / 8) + X / 8) * 16 + (Y % 8) * 2 + (X % 8) / 4];
    return (b >> (6 - 2 * (X % 4))) & 3;
}

class FontTest : public fk::FkTest {
protected:
    void SetUp() override
    {
        fk::FkTest::SetUp();
        fk_rom_set(fonts().rom.data(), static_cast<u32>(fonts().rom.size()));
        // Fixed pitch is module state and would carry over from an earlier test. The encoding
        // carries over too and is not reset here, so a test has to choose its own before it loads
        // or looks up anything.
        OSSetFontWidth(FALSE);
    }
    // The glyph a string's first character maps to, from the cell that
    // OSGetFontTexture reports in a font of spec s set up at base.
    long glyphOf(const char* str, const FontSpec& s, const u8* font, const char** next = nullptr)
    {
        // The outputs start with values that a successful lookup replaces, and a null image
        // afterwards is reported as glyph -1.
        void* image = nullptr;
        s32 x = -1, y = -1, w = -1;
        const char* n = OSGetFontTexture(str, &image, &x, &y, &w);
        if (next)
            *next = n;
        if (!image)
            return -1;
        // Read from the font in memory and not from the spec, because OSInitFont moves the sheets
        // to a multiple of 32.
        uint32_t sheetBase = be32(font + 36);
        long sheet = ((const u8*)image - font - sheetBase) / sheetSize(s);
        // Undoes the cell layout. With the ANSI spec, sheet 1, x = 12, y = 20 gives 80 + 1 * 10 +
        // 1 = 91. The spec has to belong to the font that the lookup picks, or the checks below
        // fail.
        long g = sheet * s.sheetColumn * s.sheetRow + (y / s.cellHeight) * s.sheetColumn + x / s.cellWidth;
        EXPECT_EQ(x % s.cellWidth, 0);
        EXPECT_EQ(y % s.cellHeight, 0);
        EXPECT_EQ(w, glyphWidth(g)) << "width of glyph " << g;
        return g;
    }
};

// ---- Decoding -------------------------------------------------------------

TEST_F(FontTest, LoadFontDecodesTheAnsiImageToTheOriginal)
{
    OSSetFontEncode(OS_FONT_ENCODE_ANSI);
    const Bytes& ansi = fonts().ansi;
    // The extra 64 bytes keep the byte behind the decoded font inside the buffer even if the font
    // filled its maximum.
    auto data = alignedBuffer(OS_FONT_DATA_MAX_ANSI + 64);
    auto tmp = alignedBuffer(OS_FONT_ROM_SIZE_SJIS);
    EXPECT_EQ(OSLoadFont((OSFontHeader*)data.get(), tmp.get()), ansi.size());
    EXPECT_EQ(0, std::memcmp(data.get(), ansi.data(), ansi.size()));
    EXPECT_EQ(data.get()[ansi.size()], 0xEE) << "wrote past the decoded size";
    // The work buffer ends up holding the compressed image just as it lies in the ROM.
    EXPECT_EQ(0, std::memcmp(tmp.get(), fonts().ansiImg.data(), fonts().ansiImg.size()));
    // The ROM is read in pieces of at most 256 bytes: 0x3000 / 256 calls.
    EXPECT_EQ(fk_rom_reads(), 48);
    // No piece is larger than 256 bytes, and 0x3000 / 256 = 48 pieces cover the ANSI area.
    EXPECT_EQ(fk_rom_max_piece(), 256);
}

TEST_F(FontTest, LoadFontPatchesTheSjisGlyphOfT)
{
    OSSetFontEncode(OS_FONT_ENCODE_SJIS);
    const FontSpec& s = sjisSpec();
    const Bytes& sjis = fonts().sjis;
    auto data = alignedBuffer(OS_FONT_DATA_MAX_SJIS);
    auto tmp = alignedBuffer(OS_FONT_ROM_SIZE_SJIS);
    ASSERT_EQ(OSLoadFont((OSFontHeader*)data.get(), tmp.get()), sjis.size());
    const u8* sheets = data.get() + s.sheetImage;
    uint32_t per = s.sheetColumn * s.sheetRow;
    // Counts the bytes that differ from the unpatched font. It has to be above zero, since
    // otherwise the patch did not happen, and is bounded at the end of the test.
    size_t differing = 0;
    for (size_t i = 0; i < sjis.size(); i++)
        differing += data.get()[i] != sjis[i];
    EXPECT_GT(differing, 0u);
    // Every texel of glyph 'T' and its neighbours as expected; the rest equal.
    for (uint32_t g = kGlyphT - 1; g <= kGlyphT + 1; g++) {
        const u8* sheet = sheets + (g / per) * sheetBytes2(s);
        // Glyph 576 is cell 176 of sheet 1: column 16, row 8, so its corner is at x0 = 320, y0 =
        // 192.
        unsigned x0 = (g % per % s.sheetColumn) * s.cellWidth, y0 = (g % per / s.sheetColumn) * s.cellHeight;
        for (unsigned y = 0; y < s.cellHeight; y++)
            for (unsigned x = 0; x < s.cellWidth; x++)
                ASSERT_EQ(twoBitTexel(sheet, sheetWidth(s), x0 + x, y0 + y), expectedTexel(s, g, x, y))
                    << "glyph " << g << " texel " << x << "," << y;
    }
    // The patch covers four rows of eight texels. x0 = 320 is a multiple of 8, so each row is
    // exactly the 2 bytes of one tile row, 8 bytes together.
    EXPECT_LE(differing, 4u * 2) << "bytes outside the patched rows changed";
}

struct TokenCase {
    const char* name;
    // A plain function pointer, so the lambdas in the tables cannot capture anything.
    void (*write)(YayWriter& w);
    Bytes expect;
};

Bytes repeat(Bytes head, size_t n, uint8_t b)
{
    head.insert(head.end(), n, b);
    return head;
}

TEST_F(FontTest, DecodeTokenForms)
{
    // How the raw tokens decode: 0x0000 with byte 0xFF is distance 1 and count 0xFF + 0x12 =
    // 0x111; 0x1000 is distance 1 and count 1 + 2 = 3; reference(4096, 20) is stored as 0x0FFF
    // with byte 2. The 70 literals need three flag words, so they also cross word borders.
    const TokenCase cases[] = {
        {"long run: count field 0, byte 0xFF copies 0x111",
         [](YayWriter& w) { w.literal('A'); w.rawReference(0x0000, true, 0xFF); },
         repeat({'A'}, 0x111, 'A')},
        {"distance 1 repeats one byte",
         [](YayWriter& w) { w.literal('x'); w.literal('y'); w.rawReference(0x1000, false, 0); },
         {'x', 'y', 'y', 'y', 'y'}},
        {"overlapping copy repeats a pattern",
         [](YayWriter& w) { w.literal(1); w.literal(2); w.literal(3); w.reference(3, 7); },
         {1, 2, 3, 1, 2, 3, 1, 2, 3, 1}},
        {"literals only",
         [](YayWriter& w) { for (int i = 0; i < 70; i++) w.literal(uint8_t(i * 3)); },
         [] { Bytes b; for (int i = 0; i < 70; i++) b.push_back(uint8_t(i * 3)); return b; }()},
        {"far reference, count from the byte stream",
         [](YayWriter& w) { for (int i = 0; i < 4096; i++) w.literal(uint8_t(i)); w.reference(4096, 20); },
         [] { Bytes b; for (int i = 0; i < 4096; i++) b.push_back(uint8_t(i)); for (int i = 0; i < 20; i++) b.push_back(uint8_t(i)); return b; }()},
    };
    OSSetFontEncode(OS_FONT_ENCODE_ANSI);
    for (const auto& tc : cases) {
        YayWriter w;
        tc.write(w);
        Bytes img = w.finish(static_cast<uint32_t>(tc.expect.size()));
        Bytes rom = buildRom({}, img);
        // The kit keeps only the pointer, so rom has to outlive the load below. SetUp installs the
        // shared ROM again for the next test.
        fk_rom_set(rom.data(), static_cast<u32>(rom.size()));
        auto data = alignedBuffer(OS_FONT_DATA_MAX_ANSI);
        auto tmp = alignedBuffer(OS_FONT_ROM_SIZE_ANSI);
        EXPECT_EQ(OSLoadFont((OSFontHeader*)data.get(), tmp.get()), tc.expect.size()) << tc.name;
        EXPECT_EQ(0, std::memcmp(data.get(), tc.expect.data(), tc.expect.size())) << tc.name;
        // The byte behind the decoded size must still hold the fill value.
        EXPECT_EQ(data.get()[tc.expect.size()], 0xEE) << tc.name;
    }
}

TEST_F(FontTest, BrokenImagesAreRefusedWithoutWritingOutside)
{
    struct Broken {
        const char* name;
        Bytes img;
        // Output that may precede the point where the damage shows; everything from here to byte
        // 63 must still be 0xEE.
        size_t written;  // bytes the decoder may have written
    };
    auto image = [](uint32_t size, void (*write)(YayWriter&)) {
        YayWriter w;
        write(w);
        return w.finish(size);
    };
    Bytes noMark = fonts().ansiImg;
    noMark[1] = 'A';
    // One byte more than the room, so the load must be refused before anything is written.
    Bytes tooBig = image(OS_FONT_DATA_MAX_ANSI + 1, [](YayWriter& w) { w.literal(1); });
    // After one literal a distance of 2 points one byte in front of the output.
    Bytes before = image(4, [](YayWriter& w) { w.literal(1); w.reference(2, 3); });
    // Promises 4 bytes but carries a single literal, so the load has to fail after the first byte.
    Bytes outside = image(4, [](YayWriter& w) { w.literal(1); });  // runs out of flags
    Bytes wildStream = image(4, [](YayWriter& w) { w.literal(1); w.literal(2); });
    // Byte 12 is the top byte of the big-endian offset, which turns 0x14 into 0xFF000014. Even the
    // first literal is then out of reach.
    wildStream[12] = 0xFF;  // byte stream offset far outside the image
    const Broken cases[] = {
        {"no Yay mark", noMark, 0},
        {"decoded size above the room", tooBig, 0},
        {"reference before the start", before, 1},
        {"flag words run out", outside, 1},
        {"byte stream outside the image", wildStream, 0},
    };
    OSSetFontEncode(OS_FONT_ENCODE_ANSI);
    for (const auto& tc : cases) {
        Bytes rom = buildRom({}, tc.img);
        fk_rom_set(rom.data(), static_cast<u32>(rom.size()));
        auto data = alignedBuffer(OS_FONT_SIZE_ANSI);
        auto tmp = alignedBuffer(OS_FONT_ROM_SIZE_ANSI);
        EXPECT_EQ(OSLoadFont((OSFontHeader*)data.get(), tmp.get()), 0u) << tc.name;
        for (size_t i = tc.written; i < 64; i++)
            ASSERT_EQ(data.get()[i], 0xEE) << tc.name << " byte " << i;
        // The same image has to fail through the full set-up as well, not just through the plain
        // load.
        EXPECT_EQ(OSInitFont((OSFontHeader*)data.get()), FALSE) << tc.name;
    }
}

TEST_F(FontTest, TheLastCopyStopsAtTheDecodedSize)
{
    YayWriter w;
    w.literal(7);
    w.rawReference(0x0000, true, 0xFF);  // 0x111 bytes, only 9 wanted
    Bytes rom = buildRom({}, w.finish(10));
    fk_rom_set(rom.data(), static_cast<u32>(rom.size()));
    OSSetFontEncode(OS_FONT_ENCODE_ANSI);
    // The full run would take 1 + 0x111 = 274 bytes and still fit in 0x200, so a decoder that ran
    // on would be caught by the check of byte 10 and would not damage the heap.
    auto data = alignedBuffer(0x200);
    auto tmp = alignedBuffer(OS_FONT_ROM_SIZE_ANSI);
    EXPECT_EQ(OSLoadFont((OSFontHeader*)data.get(), tmp.get()), 10u);
    EXPECT_EQ(data.get()[9], 7);
    EXPECT_EQ(data.get()[10], 0xEE);
}

TEST_F(FontTest, UtfLoadWithABadSjisImageGivesTheAnsiSizeAlone)
{
    Bytes badSjis = fonts().sjisImg;
    // Breaks the mark at the start, so only the SJIS half is refused.
    badSjis[0] = 'N';
    Bytes rom = buildRom(badSjis, fonts().ansiImg);
    fk_rom_set(rom.data(), static_cast<u32>(rom.size()));
    OSSetFontEncode(OS_FONT_ENCODE_UTF8);
    auto data = alignedBuffer(OS_FONT_DATA_MAX_ANSI + OS_FONT_DATA_MAX_SJIS);
    auto tmp = alignedBuffer(OS_FONT_ROM_SIZE_SJIS);
    // The ANSI font is loaded first and its size is still reported; the refused SJIS font adds
    // nothing.
    EXPECT_EQ(OSLoadFont((OSFontHeader*)data.get(), tmp.get()), fonts().ansi.size());

    fk_rom_set(fonts().rom.data(), static_cast<u32>(fonts().rom.size()));
    EXPECT_EQ(OSLoadFont((OSFontHeader*)data.get(), tmp.get()), fonts().ansi.size() + fonts().sjis.size());
    // OSLoadFont packs the SJIS font directly behind the ANSI bytes, unlike OSInitFont, which uses
    // a fixed offset. Only the 48 header bytes are compared, because the sheets hold the patched
    // 'T'.
    EXPECT_EQ(0, std::memcmp(data.get() + fonts().ansi.size(), fonts().sjis.data(), 48));
}

TEST_F(FontTest, RomReadsAreRetriedUntilTheyWork)
{
    fk_rom_fail_next(5);
    OSSetFontEncode(OS_FONT_ENCODE_ANSI);
    auto data = alignedBuffer(OS_FONT_SIZE_ANSI);
    EXPECT_EQ(OSInitFont((OSFontHeader*)data.get()), TRUE);
    EXPECT_EQ(fk_rom_failed_reads(), 5);
    // Failed reads are counted too: the 48 pieces of the ANSI area plus 5 repeats.
    EXPECT_EQ(fk_rom_reads(), 48 + 5);
}

// ---- OSInitFont: expansion --------------------------------------------------

void expectExpanded(const FontSpec& s, const u8* font, uint32_t step)
{
    uint32_t image = be32(font + 36);
    EXPECT_EQ(image % 32, 0u);
    // The sheet offset is rounded up to 32: 276 becomes 288 for ANSI and 3860 becomes 3872 for
    // SJIS.
    EXPECT_EQ(image, (s.sheetImage + 31) & ~31u);
    EXPECT_EQ(be32(font + 40), sheetCount(s) * sheetSize(s));
    uint32_t per = s.sheetColumn * s.sheetRow;
    unsigned w = sheetWidth(s);
    for (uint32_t g = 0; g < s.glyphs; g++) {
        // Checks every step-th glyph, and the patched 'T' in any case; with step 7 it would be
        // passed over, as 576 % 7 = 2.
        if (g % step != 0 && g != kGlyphT)
            continue;
        const u8* sheet = font + image + (g / per) * sheetSize(s);
        unsigned x0 = (g % per % s.sheetColumn) * s.cellWidth, y0 = (g % per / s.sheetColumn) * s.cellHeight;
        for (unsigned y = 0; y < s.cellHeight; y++) {
            for (unsigned x = 0; x < s.cellWidth; x++) {
                // The 2-bit texel is an index into the four colour bytes of the header.
                uint8_t c = s.c[expectedTexel(s, g, x, y)];
                unsigned X = x0 + x, Y = y0 + y;
                if (s.sheetFormat == 0) {
                    // An I4 texel takes one nibble of the colour byte, chosen by its column: 0x48
                    // gives 4 in even columns and 8 in odd ones.
                    unsigned want = X % 2 ? c & 0x0F : c >> 4;
                    ASSERT_EQ(i4Texel(sheet, w, X, Y), want) << "glyph " << g << " texel " << x << "," << y;
                } else {
                    // 8 bits per texel in the 2-bit sheet's order: each
                    // source byte becomes four.
                    size_t at = (((Y / 8) * (w / 8) + X / 8) * 16 + (Y % 8) * 2 + (X % 8) / 4) * 4 + X % 4;
                    ASSERT_EQ(sheet[at], c) << "glyph " << g << " texel " << x << "," << y;
                }
            }
        }
    }
}

TEST_F(FontTest, InitFontAnsiExpandsToI4)
{
    OSSetFontEncode(OS_FONT_ENCODE_ANSI);
    auto data = alignedBuffer(OS_FONT_SIZE_ANSI);
    // Cleared so that the trace compared at the end holds only what OSInitFont does.
    fk_trace_clear();
    ASSERT_EQ(OSInitFont((OSFontHeader*)data.get()), TRUE);
    const u8* f = data.get();
    // The comparison leaves out bytes 36 to 39, the sheet offset, since that is the one header
    // field the set-up changes.
    EXPECT_EQ(0, std::memcmp(f, fonts().ansi.data(), 36)) << "header before sheetImage";
    EXPECT_EQ(0, std::memcmp(f + 40, fonts().ansi.data() + 40, 8 + 224)) << "header after, widths";
    expectExpanded(ansiSpec(), f, 1);
    char want[64];
    // One cache store is expected, from the aligned start of the sheets over their full expanded
    // size: 3 * 9600 = 28800 bytes.
    std::snprintf(want, sizeof want, "DCStoreRange %08x %x", (unsigned)(uintptr_t)(f + be32(f + 36)), be32(f + 40));
    EXPECT_EQ(fk_trace_text(), std::string(want));
}

TEST_F(FontTest, InitFontExpandsEightBitSheets)
{
    fk_rom_set(fonts().rom8.data(), static_cast<u32>(fonts().rom8.size()));
    OSSetFontEncode(OS_FONT_ENCODE_ANSI);
    auto data = alignedBuffer(OS_FONT_SIZE_ANSI);
    ASSERT_EQ(OSInitFont((OSFontHeader*)data.get()), TRUE);
    FontSpec s = ansi8Spec();
    expectExpanded(s, data.get(), 1);
}

TEST_F(FontTest, InitFontSjisExpandsAndPatches)
{
    OSSetFontEncode(OS_FONT_ENCODE_SJIS);
    auto data = alignedBuffer(OS_FONT_SIZE_SJIS);
    ASSERT_EQ(OSInitFont((OSFontHeader*)data.get()), TRUE);
    // Sampling every seventh glyph keeps the run short over 3800 glyphs of 480 texels each.
    expectExpanded(sjisSpec(), data.get(), 7);
}

TEST_F(FontTest, InitFontUtfPutsTheSjisFontBehindTheAnsiArea)
{
    OSSetFontEncode(OS_FONT_ENCODE_UTF8);
    auto data = alignedBuffer(OS_FONT_SIZE_UTF);
    fk_trace_clear();
    ASSERT_EQ(OSInitFont((OSFontHeader*)data.get()), TRUE);
    const u8* ansi = data.get();
    // The set-up places the SJIS font at this fixed offset, however small the ANSI font is.
    const u8* sjis = data.get() + 0x20120;
    expectExpanded(ansiSpec(), ansi, 5);
    expectExpanded(sjisSpec(), sjis, 31);
    // One cache store for each of the two fonts.
    EXPECT_EQ(fk_trace_count(), 2);
    // U+3042 comes from the SJIS font there; 'A' from the ANSI one.
    EXPECT_EQ(glyphOf("\xE3\x81\x82", sjisSpec(), sjis), 210);
    // 'A' is 0x41 - 0x20 = 0x21, counted from the font's first character. U+3042 is 0x82A0 in
    // Shift-JIS, the second code of the run that starts at glyph 209.
    EXPECT_EQ(glyphOf("A", ansiSpec(), ansi), 0x21);
}

TEST_F(FontTest, InitFontWithoutFontLoadsNothing)
{
    OSSetFontEncode(OS_FONT_ENCODE_NULL);
    auto data = alignedBuffer(64);
    // Having no font to load counts as success here, while OSLoadFont reports 0 bytes and gets by
    // without a work buffer. The ROM is not touched.
    EXPECT_EQ(OSInitFont((OSFontHeader*)data.get()), TRUE);
    EXPECT_EQ(OSLoadFont((OSFontHeader*)data.get(), nullptr), 0u);
    EXPECT_EQ(fk_rom_reads(), 0);
    EXPECT_EQ(data.get()[0], 0xEE);
}

TEST_F(FontTest, InitFontRefusesSheetsLargerThanTheBuffer)
{
    // A decoded font whose sheets, once expanded, would pass the buffer's end.
    Bytes font = fonts().ansi;
    // The sheets start at 288 = 0x120 after rounding, so 0x20001 bytes would end at 0x20121, one
    // past the 0x20120 at which the UTF layout puts the SJIS font.
    font[40] = 0x00; font[41] = 0x02; font[42] = 0x00; font[43] = 0x01;  // sheetFullSize 0x20001
    Bytes rom = buildRom({}, yayCompress(font));
    fk_rom_set(rom.data(), static_cast<u32>(rom.size()));
    OSSetFontEncode(OS_FONT_ENCODE_ANSI);
    // The 32 extra bytes make the byte behind the official size readable, so the test can see
    // whether it was written.
    auto data = alignedBuffer(OS_FONT_SIZE_ANSI + 32);
    EXPECT_EQ(OSInitFont((OSFontHeader*)data.get()), FALSE);
    EXPECT_EQ(data.get()[OS_FONT_SIZE_ANSI], 0xEE);
}

TEST_F(FontTest, InitFontWantsAnAlignedBuffer)
{
    OSSetFontEncode(OS_FONT_ENCODE_ANSI);
    auto data = alignedBuffer(OS_FONT_SIZE_ANSI + 32);
    FK_EXPECT_PANIC("Failed assertion (u32) fontData % 32 == 0",
                    OSInitFont((OSFontHeader*)(data.get() + 4)));
    EXPECT_STREQ(fk_panic_file(), "OSFont");
}

// ---- Glyph lookup -------------------------------------------------------------

class LookupTest : public FontTest {
protected:
    // Sets up both fonts once under UTF-8. The tests then switch the encoding without loading
    // again, since the module keeps both fonts. ansi_ and sjis_ point into buf_, which has to live
    // as long as the lookups.
    void SetUp() override
    {
        FontTest::SetUp();
        buf_ = alignedBuffer(OS_FONT_SIZE_UTF);
        OSSetFontEncode(OS_FONT_ENCODE_UTF8);
        ASSERT_EQ(OSInitFont((OSFontHeader*)buf_.get()), TRUE);
        ansi_ = buf_.get();
        sjis_ = buf_.get() + 0x20120;
    }
    long sjisGlyph(const char* s, const char** next = nullptr)
    {
        // Leaves the encoding on SJIS, so a test that goes on with another one has to set it
        // again.
        OSSetFontEncode(OS_FONT_ENCODE_SJIS);
        return glyphOf(s, sjisSpec(), sjis_, next);
    }
    Buffer buf_;
    const u8* ansi_ = nullptr;
    const u8* sjis_ = nullptr;
};

TEST_F(LookupTest, AnsiBytes)
{
    OSSetFontEncode(OS_FONT_ENCODE_ANSI);
    const char* next = nullptr;
    const char* a = "A";
    EXPECT_EQ(glyphOf(a, ansiSpec(), ansi_, &next), 0x21);
    EXPECT_EQ(next, a + 1);
    EXPECT_EQ(glyphOf(" ", ansiSpec(), ansi_), 0);
    // The last glyph of the font: 0xFF - 0x20 = 0xDF.
    EXPECT_EQ(glyphOf("\xFF", ansiSpec(), ansi_), 0xDF);
    const char* nul = "";
    EXPECT_EQ(glyphOf(nul, ansiSpec(), ansi_, &next), 0);
    // The terminator maps to glyph 0 and is not stepped over, so a loop over a string stays at its
    // end.
    EXPECT_EQ(next, nul);
}

TEST_F(LookupTest, ShiftJisSingleBytes)
{
    // Printable ASCII counts up from 524, so 0x7E is 524 + 94 = 618. Half-width codes count up
    // from 619, so 0xDF is 619 + 62 = 681. The bytes 0x7F, 0x80 and 0xA0 fall back to the blank
    // 524.
    struct { unsigned byte; long glyph; } cases[] = {
        {0x20, 524}, {0x41, 557}, {0x7E, 618}, {0x7F, 524}, {0x80, 524}, {0xA0, 524},
        {0xA1, 619}, {0xDF, 681},
    };
    for (auto& c : cases) {
        char s[2] = {(char)c.byte, 0};
        const char* next = nullptr;
        EXPECT_EQ(sjisGlyph(s, &next), c.glyph) << std::hex << c.byte;
        EXPECT_EQ(next, s + 1);
    }
    // A lead byte before a byte that cannot trail is read alone.
    const char* next = nullptr;
    // Trail bytes start at 0x40 and leave out 0x7F. The lead byte then gives the blank glyph and
    // the pointer moves by one, so the second byte is read as a character of its own.
    const char* s = "\x81\x20";
    EXPECT_EQ(sjisGlyph(s, &next), 524);
    EXPECT_EQ(next, s + 1);
    s = "\x89\x7F";
    EXPECT_EQ(sjisGlyph(s, &next), 524);
    EXPECT_EQ(next, s + 1);
}

TEST_F(LookupTest, ShiftJisDoubleBytes)
{
    // From 0x889F on the glyphs count up from 796 through rows of 188 codes. 0x8940 is 94 codes
    // later, glyph 890, and 0x9872 is 2964 later, glyph 3760. A pair without a glyph gives 0, yet
    // both of its bytes are consumed.
    struct { const char* s; long glyph; } cases[] = {
        {"\x82\xA0", 210}, {"\x88\x9F", 796}, {"\x98\x72", 3760}, {"\x81\x40", 0},
        {"\x81\x41", 1}, {"\x81\xAC", 107}, {"\x81\xAD", 0}, {"\x87\x9C", 795}, {"\x87\x9D", 0},
        {"\x88\x9E", 0}, {"\x89\x40", 796 + 188 - 94}, {"\x98\x73", 0}, {"\xE0\x40", 0},
    };
    for (auto& c : cases) {
        const char* next = nullptr;
        EXPECT_EQ(sjisGlyph(c.s, &next), c.glyph) << std::hex << (c.s[0] & 0xFF) << (c.s[1] & 0xFF);
        EXPECT_EQ(next, c.s + 2);
    }
}

TEST_F(LookupTest, ZenkakuRunsCoverGlyphsOneTo795Once)
{
    // The run table, first code and first glyph of each run.
    struct { unsigned from, to, glyph; } runs[] = {
        {0x8141, 0x81AC, 1}, {0x81B8, 0x81BF, 108}, {0x81C8, 0x81CE, 116}, {0x81DA, 0x81E8, 123},
        {0x81F0, 0x81F7, 138}, {0x81FC, 0x81FC, 146}, {0x824F, 0x8258, 147}, {0x8260, 0x8279, 157},
        {0x8281, 0x829A, 183}, {0x829F, 0x82F1, 209}, {0x8340, 0x8396, 292}, {0x839F, 0x83B6, 378},
        {0x83BF, 0x83D6, 402}, {0x8440, 0x8460, 426}, {0x8470, 0x8491, 459}, {0x849F, 0x84BE, 492},
        {0x84FC, 0x85FC, 524}, {0x8740, 0x875D, 713}, {0x875F, 0x8775, 743}, {0x877E, 0x879C, 766},
    };
    std::vector<int> seen(796, 0);
    // Starts one code before the first run and ends one code after the last, so both outer borders
    // are checked.
    for (unsigned code = 0x8140; code <= 0x879D; code++) {
        unsigned trail = code & 0xFF;
        // What remains is 63 trails from 0x40 to 0x7E and 125 from 0x80 to 0xFC, the 188 per lead
        // byte used below.
        if (trail < 0x40 || trail == 0x7F || trail > 0xFC)
            continue;
        char s[3] = {(char)(code >> 8), (char)trail, 0};
        long g = sjisGlyph(s);
        long want = 0;
        long offset = 0;
        for (auto& r : runs) {
            // Codes in index order skip trail 0x7F and 0xFD-0xFF.
            auto index = [](unsigned c) {
                unsigned t = c & 0xFF;
                // Closes the gap at 0x7F: trail 0x7E gives 62 and 0x80 gives 63.
                return long((c >> 8) - 0x81) * 188 + (t < 0x80 ? t - 0x40 : t - 0x41);
            };
            // Compares indices, not codes, because a run may span the gap or a change of lead
            // byte. 0x8340 to 0x8396 are 87 numbers but 86 glyphs, 292 to 377, and the next run
            // starts at 378.
            if (index(code) >= index(r.from) && index(code) <= index(r.to)) {
                offset = index(code) - index(r.from);
                want = r.glyph + offset;
            }
        }
        ASSERT_EQ(g, want) << std::hex << code;
        if (g > 0)
            seen[g]++;
    }
    // Shows that the runs neither overlap nor leave a glyph out, which the comparison with the
    // table alone would not.
    for (int g = 1; g <= 795; g++)
        EXPECT_EQ(seen[g], 1) << "glyph " << g;
}

TEST_F(LookupTest, Utf8PicksTheFontPerCharacter)
{
    OSSetFontEncode(OS_FONT_ENCODE_UTF8);
    const char* next = nullptr;
    const char* e = "\xC3\xA9";
    // U+00E9 is looked up under the same value in the ANSI font, and both UTF-8 bytes are
    // consumed.
    EXPECT_EQ(glyphOf(e, ansiSpec(), ansi_, &next), 0xE9 - 0x20);
    EXPECT_EQ(next, e + 2);
    void* image = nullptr;
    s32 x, y, w;
    OSGetFontTexture("\xE3\x81\x82", &image, &x, &y, &w);
    // An image address at or behind sjis_ shows that the glyph came from the second font in the
    // buffer.
    EXPECT_GE((const u8*)image, sjis_);
    EXPECT_EQ(glyphOf("\xE3\x81\x82", sjisSpec(), sjis_), 210);
    EXPECT_EQ(glyphOf("A", ansiSpec(), ansi_), 0x21);
    EXPECT_EQ(glyphOf("\xE2\x82\xAC", ansiSpec(), ansi_), 0x80 - 0x20);  // euro: ANSI 0x80
    // The setter returns the previous setting. With fixed pitch on, 'A' comes from the SJIS font
    // as glyph 557, so glyphOf needs the SJIS spec.
    EXPECT_EQ(OSSetFontWidth(TRUE), FALSE);
    EXPECT_EQ(glyphOf("A", sjisSpec(), sjis_), 557);
    EXPECT_EQ(glyphOf("\xC3\xA9", ansiSpec(), ansi_), 0xE9 - 0x20) << "fixed pitch only moves ASCII";
    // '~' has no SJIS code (0x7E is OVERLINE there): blank ANSI glyph 0.
    EXPECT_EQ(glyphOf("~", ansiSpec(), ansi_), 0);
    EXPECT_EQ(OSSetFontWidth(FALSE), TRUE);
}

TEST_F(LookupTest, Utf16AndUtf32Advance)
{
    OSSetFontEncode(OS_FONT_ENCODE_UTF16);
    // 0xD83D, 0xDE00 is a surrogate pair: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    const u16 w16[] = {0x3042, 0xD83D, 0xDE00, 0};
    const char* next = nullptr;
    EXPECT_EQ(glyphOf((const char*)w16, sjisSpec(), sjis_, &next), 210);
    EXPECT_EQ(next, (const char*)(w16 + 1));
    // U+1F600 has no glyph in either font: ANSI glyph 0, past the pair.
    EXPECT_EQ(glyphOf((const char*)(w16 + 1), ansiSpec(), ansi_, &next), 0);
    // Both halves of the pair are consumed although no glyph is found; stopping between them would
    // leave a lone surrogate for the next call.
    EXPECT_EQ(next, (const char*)(w16 + 3));

    OSSetFontEncode(OS_FONT_ENCODE_UTF32);
    const u32 w32[] = {0x41, 0};
    EXPECT_EQ(glyphOf((const char*)w32, ansiSpec(), ansi_, &next), 0x21);
    EXPECT_EQ(next, (const char*)(w32 + 1));
    s32 width = -1;
    // At the terminator the pointer stays where it is and the width is 0.
    EXPECT_EQ(OSGetFontWidth((const char*)(w32 + 1), &width), (const char*)(w32 + 1));
    EXPECT_EQ(width, 0);
}

TEST_F(LookupTest, CharactersWithoutAFontDrawNothing)
{
    // Start values that differ from the expected results, so the checks show that the outputs
    // really were cleared.
    s32 width = -1, x = -1, y = -1;
    void* image = (void*)1;
    OSSetFontEncode(OS_FONT_ENCODE_UTF8);
    // An overlong form of U+0000, which is not valid UTF-8. The lookup returns null for it, while
    // an empty string returns its own address.
    const char* bad = "\xC0\x80";
    EXPECT_EQ(OSGetFontTexture(bad, &image, &x, &y, &width), nullptr);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    EXPECT_EQ(width, 0);
    width = -1;
    const char* empty = "";
    EXPECT_EQ(OSGetFontWidth(empty, &width), empty);
    EXPECT_EQ(width, 0);

    // Encoding 2: each byte is stepped over, with no font.
    OSSetFontEncode(OS_FONT_ENCODE_NULL);
    const char* s = "ab";
    width = -1;
    EXPECT_EQ(OSGetFontWidth(s, &width), s + 1);
    EXPECT_EQ(width, 0);
    EXPECT_EQ(OSGetFontWidth(s + 2, &width), s + 2);
    u8 tex[32] = {};
    EXPECT_EQ(OSGetFontTexel(s, tex, 0, 2, &width), s + 1);
    EXPECT_EQ(width, 0);
}

// ---- Texture and texel drawing --------------------------------------------------

TEST_F(FontTest, TextureOfAGlyphOnTheSecondSheet)
{
    OSSetFontEncode(OS_FONT_ENCODE_ANSI);
    auto data = alignedBuffer(OS_FONT_SIZE_ANSI);
    ASSERT_EQ(OSInitFont((OSFontHeader*)data.get()), TRUE);
    void* image = nullptr;
    s32 x = -1, y = -1, w = -1;
    const char* s = "{";  // glyph 0x5B = 91: sheet 1, cell 11
    EXPECT_EQ(OSGetFontTexture(s, &image, &x, &y, &w), s + 1);
    // The sheet offset 276 has been rounded up to 288, and sheet 1 starts 120 * 160 / 2 = 9600
    // bytes later.
    EXPECT_EQ((u8*)image, data.get() + 288 + sheetSize(ansiSpec()));
    EXPECT_EQ(x, 12);
    EXPECT_EQ(y, 20);
    EXPECT_EQ(w, glyphWidth(91));
    // The width pointer is optional.
    EXPECT_EQ(OSGetFontTexture(s, &image, &x, &y, nullptr), s + 1);
}

TEST_F(FontTest, TextureOfAMisalignedSheetPanics)
{
    // OSLoadFont leaves the ROM's sheet offset (276) as it is.
    OSSetFontEncode(OS_FONT_ENCODE_ANSI);
    auto data = alignedBuffer(OS_FONT_DATA_MAX_ANSI);
    auto tmp = alignedBuffer(OS_FONT_ROM_SIZE_ANSI);
    // 276 % 32 = 20 and the buffer itself is aligned, so the address of the first sheet cannot be
    // a multiple of 32. Only OSInitFont moves the sheets.
    ASSERT_NE(OSLoadFont((OSFontHeader*)data.get(), tmp.get()), 0u);
    void* image;
    s32 x, y;
    FK_EXPECT_PANIC("Failed assertion (u32) *image % 32 == 0", OSGetFontTexture("A", &image, &x, &y, nullptr));
}

TEST_F(FontTest, TexelDrawingOrsTheGlyphIntoAnI4Texture)
{
    OSSetFontEncode(OS_FONT_ENCODE_ANSI);
    const FontSpec& s = ansiSpec();
    // Loaded with OSLoadFont, so the sheets still hold 2 bits per texel; the drawing call turns
    // them into colours itself.
    auto data = alignedBuffer(OS_FONT_DATA_MAX_ANSI);
    auto tmp = alignedBuffer(OS_FONT_ROM_SIZE_ANSI);
    ASSERT_NE(OSLoadFont((OSFontHeader*)data.get(), tmp.get()), 0u);

    const unsigned W = 40, H = 24;  // 5 x 3 tiles; stride W / 4
    // Position 0 starts on a tile, 5 starts at an odd column and crosses tile borders, and 24
    // starts on a later tile and ends at 36, inside the 40 columns.
    for (s32 pos : {0, 5, 24}) {
        // One glyph from each of the three sheets: 33, 91 and 223 at 80 per sheet.
        for (uint32_t g : {0x21u, 0x5Bu, 0xDFu}) {
            u8 tex[W * H / 2];
            // Puts 0 or 1 into each texel, so a drawing routine that overwrote where it should OR
            // would lose the ones.
            for (size_t i = 0; i < sizeof tex; i++)
                tex[i] = (i * 37) & 0x11;  // some texels already 1
            u8 before[sizeof tex];
            std::memcpy(before, tex, sizeof tex);
            char str[2] = {(char)(g + 0x20), 0};
            s32 width = -1;
            EXPECT_EQ(OSGetFontTexel(str, tex, pos, W / 4, &width), str + 1);
            EXPECT_EQ(width, glyphWidth(g));
            for (unsigned Y = 0; Y < H; Y++) {
                for (unsigned X = 0; X < W; X++) {
                    unsigned old = i4Texel(before, W, X, Y);
                    unsigned want = old;
                    // Outside the cell the old texel has to survive, which includes the four rows
                    // below the 20 of the cell.
                    if (X >= (unsigned)pos && X < pos + s.cellWidth && Y < s.cellHeight) {
                        uint8_t c = s.c[glyphTexel(g, X - pos, Y)];
                        // The nibble follows the column in the target texture, not the one in the
                        // glyph, so at position 5 the two differ.
                        want |= X % 2 ? c & 0x0F : c >> 4;
                    }
                    ASSERT_EQ(i4Texel(tex, W, X, Y), want)
                        << "glyph " << g << " pos " << pos << " texel " << X << "," << Y;
                }
            }
        }
    }
}

TEST_F(FontTest, TexelDrawingWantsAnI4Font)
{
    fk_rom_set(fonts().rom8.data(), static_cast<u32>(fonts().rom8.size()));
    OSSetFontEncode(OS_FONT_ENCODE_ANSI);
    auto data = alignedBuffer(OS_FONT_DATA_MAX_ANSI);
    auto tmp = alignedBuffer(OS_FONT_ROM_SIZE_ANSI);
    ASSERT_NE(OSLoadFont((OSFontHeader*)data.get(), tmp.get()), 0u);
    u8 tex[512] = {};
    // The second ROM differs only in its ANSI font, which declares I8 sheets.
    FK_EXPECT_PANIC("Failed assertion font->sheetFormat == GX_TF_I4", OSGetFontTexel("A", tex, 0, 4, nullptr));
}

// ---- Encoding ---------------------------------------------------------------------

TEST_F(FontTest, SetFontEncodeReturnsThePreviousOne)
{
    OSSetFontEncode(OS_FONT_ENCODE_SJIS);
    EXPECT_EQ(OSSetFontEncode(OS_FONT_ENCODE_UTF16), OS_FONT_ENCODE_SJIS);
    EXPECT_EQ(OSGetFontEncode(), OS_FONT_ENCODE_UTF16);
    FK_EXPECT_PANIC("Failed assertion encode <= OS_FONT_ENCODE_MAX", OSSetFontEncode(6));
    EXPECT_STREQ(fk_panic_file(), "OSFont");
    // The refused value must leave the earlier choice in place.
    EXPECT_EQ(OSGetFontEncode(), OS_FONT_ENCODE_UTF16);
}

}  // namespace
