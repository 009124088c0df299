// Synthetic boot-ROM fonts for the OSFont tests: a "Yay" LZ compressor
// written from the image format (independent of the module's decoder), a
// builder of decoded fonts with a known texel pattern per glyph, and the
// ROM image that places the compressed fonts where the boot ROM has them.
#pragma once

#include <cstdint>
#include <vector>

namespace fontkit {

using Bytes = std::vector<uint8_t>;

// Token-level writer of a "Yay" image: flag words (1 = literal), the
// 16-bit back-reference stream and the byte stream.
class YayWriter {
public:
    void literal(uint8_t b);
    // distance 1..4096, count 3..0x111 (above 17 the count goes to the
    // byte stream as count - 0x12).
    void reference(unsigned distance, unsigned count);
    // A raw back-reference entry and, when withByte, one byte-stream byte.
    void rawReference(uint16_t entry, bool withByte, uint8_t byte);
    Bytes finish(uint32_t decodedSize) const;

private:
    void flag(bool bit);
    std::vector<uint32_t> flags_;
    int bitsUsed_ = 32;
    Bytes links_;
    Bytes bytes_;
};

// Greedy LZ compression of data into a complete image.
Bytes yayCompress(const Bytes& data);

struct FontSpec {
    uint16_t cellWidth, cellHeight;
    uint16_t sheetColumn, sheetRow;
    uint16_t sheetFormat;   // 0 I4, 2 I8
    uint32_t glyphs;
    uint32_t sheetImage;    // offset of the first sheet (need not be 32-aligned)
    uint8_t c[4];
};

// The 2-bit value the builder puts at texel (x, y) of glyph g's cell.
unsigned glyphTexel(uint32_t g, unsigned x, unsigned y);
// The advance width the builder gives glyph g.
uint8_t glyphWidth(uint32_t g);

// Decoded font as the ROM image holds it: header, width table, 2-bit sheets.
Bytes buildFont(const FontSpec& spec);

// Header fields the tests need, read back from a built font (big-endian).
uint32_t sheetBytes2(const FontSpec& spec);   // one sheet at 2 bits per texel
uint32_t sheetSize(const FontSpec& spec);     // one expanded sheet
uint32_t sheetCount(const FontSpec& spec);
uint16_t sheetWidth(const FontSpec& spec);

const FontSpec& ansiSpec();
const FontSpec& sjisSpec();

// A 2 MiB ROM with the SJIS image at 0x1AFF00 and the ANSI image at 0x1FCF00.
Bytes buildRom(const Bytes& sjisImage, const Bytes& ansiImage);

}  // namespace fontkit
