// The disc tools' file utilities and texture palette reader, called
// directly.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disctool/disctoolutil.h"
#include "kit/byteorder.h"

using namespace disctool;

namespace {

TEST(ConvertPath, DriveLetterForms)
{
    const std::pair<const char*, const char*> cases[] = {
        {"//c/data/banner.tpl", "c:/data/banner.tpl"}, {"//X", "X:"}, {"/a", "/a"}, {"c:/a", "c:/a"},
        {"//", "//"}, {"//tmp/x", "t:mp/x"}, {"relative", "relative"},
    };
    for (auto [in, want] : cases) {
        std::string s = in;
        ConvertPath(s.data());
        EXPECT_STREQ(s.c_str(), want) << in;
    }
    ConvertPath(nullptr);
}

TEST(NameHelpers, BaseNameAndChangeExtension)
{
    EXPECT_STREQ(BaseName("a\\b\\c.tpl"), "c.tpl");
    EXPECT_STREQ(BaseName("a/b.tpl"), "a/b.tpl");
    EXPECT_EQ(ChangeExtension("a.b/c", ".x"), "a.x");
    EXPECT_EQ(ChangeExtension("banner.tpl", ".bnr"), "banner.bnr");
    EXPECT_EQ(ChangeExtension("noext", ".bnr"), "noext.bnr");
}

std::vector<std::string> Lines(const std::string& text)
{
    FILE* f = tmpfile();
    fwrite(text.data(), 1, text.size(), f);
    rewind(f);
    std::vector<std::string> out;
    char buffer[256];
    while (GetLine(buffer, sizeof buffer, f)) out.emplace_back(buffer);
    fclose(f);
    return out;
}

TEST(GetLine, LineEndsAndLongLines)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(Lines(std::string(300, 'a') + "\nnext\n"), (V{std::string(255, 'a'), "next"}));
    EXPECT_EQ(Lines(std::string(255, 'b') + "\nnext"), (V{std::string(255, 'b'), "next"}));
    EXPECT_EQ(Lines(std::string(254, 'c') + "\r\nnext\r\n"), (V{std::string(254, 'c'), "next"}));
    EXPECT_EQ(Lines("a\r\nb\n\nc"), (V{"a", "b", "", "c"}));
    EXPECT_EQ(Lines("x\ry\r"), (V{"x\ry\r"}));
    EXPECT_EQ(Lines(""), V{});
}

TEST(Write, EmptyWriteAndPadding)
{
    FILE* f = tmpfile();
    Write(f, "", 0);
    Write(f, "ab", 2);
    Padding(f, 3);
    EXPECT_EQ(ftell(f), 5);
    rewind(f);
    char got[5];
    ASSERT_EQ(fread(got, 1, 5, f), 5u);
    EXPECT_EQ(std::memcmp(got, "ab\0\0\0", 5), 0);
    fclose(f);
}

TEST(TexturePalette, ConvertsHeadersAndSkipsMissingImages)
{
    // Entry 0: no image header but a palette header; entry 1: both.
    std::vector<uint8_t> file;
    kit::BeWriter w(file);
    w.u32(kTplVersion); w.u32(2); w.u32(12);
    w.u32(0); w.u32(28);           // entry 0 at 12
    w.u32(40); w.u32(76);          // entry 1 at 20
    w.u16(0xABCD); w.u8(0); w.u8(0x77); w.u32(0x01020304); w.u32(88);   // palette header at 28
    w.u16(32); w.u16(96); w.u32(5); w.u32(88); w.u32(1); w.u32(2); w.u32(3); w.u32(4); w.u32(5);
    w.zeros(4);                                                          // image header at 40
    w.u16(0x0102); w.u8(0); w.u8(0); w.u32(7); w.u32(88);                // palette header at 76
    w.zeros(8);
    TexturePalette p;
    p.file = file;
    UnpackTexturePalette(p);
    ASSERT_EQ(p.images.size(), 2u);
    EXPECT_EQ(p.images[0].header, 0u);
    EXPECT_EQ(p.images[0].palette, 28u);
    EXPECT_EQ(p.images[0].paletteData, 88u);
    // The headers stay as read; only the unpacked flags are set.
    EXPECT_EQ(kit::loadBe16(&p.file[28]), 0xABCD);
    EXPECT_EQ(p.file[30], 1);        // unpacked flag set
    EXPECT_EQ(p.file[31], 0x77);     // untouched
    EXPECT_EQ(kit::loadBe32(&p.file[32]), 0x01020304u);
    TplImageHeader h = ImageHeaderAt(p, p.images[1].header);
    EXPECT_EQ(h.height, 32);
    EXPECT_EQ(h.width, 96);
    EXPECT_EQ(h.format, 5u);
    EXPECT_EQ(p.images[1].texels, 88u);
    EXPECT_EQ(kit::loadBe32(&p.file[40 + 28]), 5u);
    EXPECT_EQ(p.file[40 + 35], 1);
    EXPECT_EQ(std::vector<uint8_t>(p.file.begin() + 88, p.file.end()), std::vector<uint8_t>(8, 0));
}

TEST(TexturePalette, SharedHeadersReadTheSameForEveryEntry)
{
    // Two entries naming one image header (at 28) and one palette header
    // (at 64): both see the same fields.
    TexturePalette p;
    kit::BeWriter w(p.file);
    w.u32(kTplVersion); w.u32(2); w.u32(12);
    w.u32(28); w.u32(64);
    w.u32(28); w.u32(64);
    w.u16(32); w.u16(96); w.u32(5); w.u32(76); w.u32(1); w.u32(2); w.u32(3); w.u32(4); w.u32(5);
    w.zeros(4);
    w.u16(0x0102); w.u8(0); w.u8(0); w.u32(7); w.u32(76);
    w.zeros(8);
    UnpackTexturePalette(p);
    ASSERT_EQ(p.images.size(), 2u);
    for (const TplImageRef& ref : p.images) {
        EXPECT_EQ(ref.header, 28u);
        EXPECT_EQ(ref.texels, 76u);
        EXPECT_EQ(ref.palette, 64u);
        EXPECT_EQ(ref.paletteData, 76u);
    }
    TplImageHeader h = ImageHeaderAt(p, 28);
    EXPECT_EQ(h.height, 32);
    EXPECT_EQ(h.width, 96);
    EXPECT_EQ(h.format, 5u);
    EXPECT_EQ(kit::loadBe16(&p.file[64]), 0x0102);
}

TEST(TexturePalette, OverlappingHeadersReadAsTheFileSays)
{
    // Entry 0's palette header (at 36) lies on entry 1's image header (at
    // 28), over its texel offset: both read the bytes as they are in the
    // file, and the flags set afterwards change no resolved position.
    TexturePalette p;
    kit::BeWriter w(p.file);
    w.u32(kTplVersion); w.u32(2); w.u32(12);
    w.u32(0); w.u32(36);                  // entry 0 at 12
    w.u32(28); w.u32(0);                  // entry 1 at 20
    w.u16(32); w.u16(96); w.u32(0x50);    // 28: image height, width, format
    w.u32(0x3C);                          // 36: texels; palette count, flag, pad
    w.u32(0x44);                          // 40: palette format
    w.u32(0x48);                          // 44: palette data
    w.zeros(80 - p.file.size());
    UnpackTexturePalette(p);
    ASSERT_EQ(p.images.size(), 2u);
    EXPECT_EQ(p.images[0].palette, 36u);
    EXPECT_EQ(p.images[0].paletteData, 0x48u);
    EXPECT_EQ(p.images[1].header, 28u);
    EXPECT_EQ(p.images[1].texels, 0x3Cu);
    EXPECT_EQ(p.file[36 + 2], 1); // palette flag, inside the image's texel offset
    EXPECT_EQ(p.file[28 + 35], 1);
    TplImageHeader h = ImageHeaderAt(p, 28);
    EXPECT_EQ(h.height, 32);
    EXPECT_EQ(h.width, 96);
    EXPECT_EQ(h.format, 0x50u);
}

TEST(TexturePalette, EveryVersionBitMatters)
{
    // One death test per bit is slow under the sanitizers: a bit from
    // every nibble, both ends included, shows the whole word is compared.
    for (int bit : {0, 5, 9, 14, 18, 23, 27, 31}) {
        TexturePalette p;
        kit::BeWriter w(p.file);
        w.u32(kTplVersion ^ (1u << bit)); w.u32(0); w.u32(12);
        EXPECT_EXIT(UnpackTexturePalette(p), ::testing::ExitedWithCode(1),
                    "^invalid version number for texture palette$") << bit;
    }
    TexturePalette p;
    kit::BeWriter w(p.file);
    w.u32(kTplVersion); w.u32(0); w.u32(12);
    UnpackTexturePalette(p);
    EXPECT_EQ(p.imageCount, 0u);
}

TEST(TexturePalette, HugeCountsAndBadOffsetsEndTheProgram)
{
    std::vector<uint8_t> file;
    kit::BeWriter w(file);
    w.u32(kTplVersion); w.u32(70000); w.u32(12);
    w.zeros(8 * 100);
    TexturePalette p;
    p.file = file;
    EXPECT_EXIT(UnpackTexturePalette(p), ::testing::ExitedWithCode(1),
                "^UnpackTexturePalette: invalid texture palette \\(image table past the end of the file\\)\n$");
    p.file.assign(4, 0);
    EXPECT_EXIT(UnpackTexturePalette(p), ::testing::ExitedWithCode(1), "shorter than its header");
}

} // namespace
