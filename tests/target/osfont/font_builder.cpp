/*
 * Makes the ROM contents that the font tests load. buildFont lays out a header, a width table and
 * tiled 2-bit sheets, yayCompress packs such bytes, and buildRom puts the packed images into a
 * zeroed 2 MiB ROM. The compressor only finds matches; it passes them as tokens to YayWriter,
 * which collects flags, references and bytes in three streams until finish joins them behind a
 * 16-byte header. Numbers are stored big-endian. Glyph texels and widths depend on the glyph
 * number alone, so a test can compute what it expects without reading the font.
 */
#include "font_builder.h"

#include <fk_bytes.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace fontkit {

namespace {

void put16(Bytes& b, size_t at, uint16_t v) { fk_storeBe16(&b[at], v); }
void put32(Bytes& b, size_t at, uint32_t v) { fk_storeBe32(&b[at], v); }

}  // namespace

// Flags fill each word from the top bit down. bitsUsed_ starts at 32 while flags_ is empty, so the
// first call appends a word before back() is used.
void YayWriter::flag(bool bit)
{
    if (bitsUsed_ == 32) {
        flags_.push_back(0);
        bitsUsed_ = 0;
    }
    if (bit)
        flags_.back() |= 0x80000000u >> bitsUsed_;
    bitsUsed_++;
}

void YayWriter::literal(uint8_t b)
{
    flag(true);
    bytes_.push_back(b);
}

// Nothing is checked here. For a well-formed image withByte goes with a zero top nibble in entry,
// as reference() does it.
void YayWriter::rawReference(uint16_t entry, bool withByte, uint8_t byte)
{
    flag(false);
    links_.push_back(entry >> 8);
    links_.push_back(entry & 0xFF);
    if (withByte)
        bytes_.push_back(byte);
}

void YayWriter::reference(unsigned distance, unsigned count)
{
    if (distance < 1 || distance > 4096 || count < 3 || count > 0x111)
        throw std::invalid_argument("back-reference out of range");
    // Counts 3 to 17 become nibbles 1 to 15, which leaves 0 to mark the long form; its byte
    // reaches 0x111 - 0x12 = 0xFF. Distance is stored less one so that 4096 fits in 12 bits.
    // reference(3, 7) gives 0x5002.
    if (count <= 17)
        rawReference(static_cast<uint16_t>(((count - 2) << 12) | (distance - 1)), false, 0);
    else
        rawReference(static_cast<uint16_t>(distance - 1), true, static_cast<uint8_t>(count - 0x12));
}

Bytes YayWriter::finish(uint32_t decodedSize) const
{
    // decodedSize is stored as given and not compared with the tokens, so a caller can make an
    // image whose size and contents disagree.
    size_t linkPos = 0x10 + flags_.size() * 4;
    size_t bytePos = linkPos + links_.size();
    Bytes out(bytePos + bytes_.size());
    out[0] = 'Y';
    out[1] = 'a';
    out[2] = 'y';
    out[3] = '0';
    put32(out, 4, decodedSize);
    put32(out, 8, static_cast<uint32_t>(linkPos));
    put32(out, 12, static_cast<uint32_t>(bytePos));
    for (size_t i = 0; i < flags_.size(); i++)
        put32(out, 0x10 + i * 4, flags_[i]);
    std::copy(links_.begin(), links_.end(), out.begin() + linkPos);
    std::copy(bytes_.begin(), bytes_.end(), out.begin() + bytePos);
    return out;
}

Bytes yayCompress(const Bytes& data)
{
    // Hash chains over 3-byte prefixes, a bounded search per position.
    const size_t n = data.size();
    const int kDepth = 16;
    // head holds the newest position for a hash and prev links each position to the one before it
    // with the same hash; -1 ends a chain.
    std::vector<int32_t> head(1 << 16, -1), prev(n, -1);
    auto hash = [&](size_t i) {
        return ((data[i] << 8) ^ (data[i + 1] << 4) ^ data[i + 2] ^ (data[i] >> 4) * 0x9E5) & 0xFFFF;
    };
    auto insert = [&](size_t i) {
        if (i + 2 < n) {
            unsigned h = hash(i);
            prev[i] = head[h];
            head[h] = static_cast<int32_t>(i);
        }
    };
    YayWriter w;
    size_t i = 0;
    while (i < n) {
        size_t bestLen = 0, bestDist = 0;
        if (i + 2 < n) {
            int32_t cand = head[hash(i)];
            for (int depth = 0; cand >= 0 && depth < kDepth; depth++, cand = prev[cand]) {
                size_t dist = i - cand;
                // Chains run from newest to oldest, so the distance only grows and the rest can be
                // skipped.
                if (dist > 4096)
                    break;
                size_t len = 0, limit = std::min<size_t>(0x111, n - i);
                // cand + len may run past i: in a run of one byte, a match at distance 1 copies
                // its own output. A hash collision just yields a length below 3, hence a literal.
                while (len < limit && data[cand + len] == data[i + len])
                    len++;
                if (len > bestLen) {
                    bestLen = len;
                    bestDist = dist;
                }
            }
        }
        if (bestLen >= 3) {
            w.reference(static_cast<unsigned>(bestDist), static_cast<unsigned>(bestLen));
            // Covered positions are entered too, so later matches can start inside this one.
            for (size_t k = 0; k < bestLen; k++)
                insert(i + k);
            i += bestLen;
        } else {
            w.literal(data[i]);
            insert(i);
            i++;
        }
    }
    return w.finish(static_cast<uint32_t>(n));
}

unsigned glyphTexel(uint32_t g, unsigned x, unsigned y)
{
    // Row 0: the glyph number, 2 bits per texel from the top; a frame of 3
    // down the left edge; a diagonal of (g mod 3) + 1; blank elsewhere.
    if (y == 0)
        return x < 7 ? (g >> (12 - 2 * x)) & 3 : 0;
    // Row 0 has returned already, so the corner (0, 0) belongs to the glyph number and not to the
    // frame.
    if (x == 0)
        return 3;
    if (x == y)
        return (g % 3) + 1;
    return 0;
}

// Widths run from 1 to 31 whatever the cell size; glyph 91 gets 1 + 637 % 31 = 18.
uint8_t glyphWidth(uint32_t g) { return static_cast<uint8_t>(1 + (g * 7) % 31); }

uint16_t sheetWidth(const FontSpec& s) { return s.sheetColumn * s.cellWidth; }
static uint16_t sheetHeight(const FontSpec& s) { return s.sheetRow * s.cellHeight; }
uint32_t sheetBytes2(const FontSpec& s) { return uint32_t(sheetWidth(s)) * sheetHeight(s) / 4; }
uint32_t sheetSize(const FontSpec& s)
{
    return sheetBytes2(s) * (s.sheetFormat == 2 ? 4 : 2);
}
uint32_t sheetCount(const FontSpec& s)
{
    uint32_t per = uint32_t(s.sheetColumn) * s.sheetRow;
    // Rounds up: 224 glyphs at 80 per sheet need 3 sheets.
    return (s.glyphs + per - 1) / per;
}

Bytes buildFont(const FontSpec& s)
{
    const uint16_t w = sheetWidth(s), h = sheetHeight(s);
    const uint32_t per = uint32_t(s.sheetColumn) * s.sheetRow;
    const uint32_t sheets = sheetCount(s);
    if (w % 8 || h % 8 || s.sheetImage < 48 + s.glyphs)
        throw std::invalid_argument("bad font spec");
    Bytes f(s.sheetImage + sheets * sheetBytes2(s), 0);
    put16(f, 0, 0);                 // fontType
    put16(f, 2, 0x20);              // firstChar
    put16(f, 4, 0xFF);              // lastChar
    put16(f, 6, 0x20);              // invalChar
    put16(f, 8, s.cellHeight - 4);  // ascent
    put16(f, 10, 4);                // descent
    put16(f, 12, s.cellWidth);      // width
    put16(f, 14, 2);                // leading
    put16(f, 16, s.cellWidth);
    put16(f, 18, s.cellHeight);
    // The sizes in the header are those of the expanded sheets, although the sheets stored here
    // take only sheetBytes2 each.
    put32(f, 20, sheetSize(s));
    put16(f, 24, s.sheetFormat);
    put16(f, 26, s.sheetColumn);
    put16(f, 28, s.sheetRow);
    put16(f, 30, w);
    put16(f, 32, h);
    put16(f, 34, 48);               // widthTable
    put32(f, 36, s.sheetImage);
    put32(f, 40, sheets * sheetSize(s));
    for (int i = 0; i < 4; i++)
        f[44 + i] = s.c[i];
    for (uint32_t g = 0; g < s.glyphs; g++)
        f[48 + g] = glyphWidth(g);
    for (uint32_t g = 0; g < s.glyphs; g++) {
        uint32_t sheet = g / per, n = g % per;
        unsigned x0 = (n % s.sheetColumn) * s.cellWidth, y0 = (n / s.sheetColumn) * s.cellHeight;
        for (unsigned y = 0; y < s.cellHeight; y++) {
            for (unsigned x = 0; x < s.cellWidth; x++) {
                unsigned X = x0 + x, Y = y0 + y;
                // A tile is 16 bytes, 2 per row. With w = 120, the first texel of glyph 91 is at X
                // = 12, Y = 20: (2 * 15 + 1) * 16 + 4 * 2 + 1 = 505 bytes into sheet 1.
                size_t at = s.sheetImage + sheet * sheetBytes2(s) +
                            ((Y / 8) * (w / 8) + X / 8) * 16 + (Y % 8) * 2 + (X % 8) / 4;
                f[at] |= glyphTexel(g, x, y) << (6 - 2 * (X % 4));
            }
        }
    }
    return f;
}

const FontSpec& ansiSpec()
{
    // Cells 12 texels wide, so most cells start inside a tile.
    static const FontSpec s = {12, 20, 10, 8, 0, 224, 276, {0x00, 0x48, 0x9C, 0xF3}};
    return s;
}

const FontSpec& sjisSpec()
{
    static const FontSpec s = {20, 24, 20, 20, 0, 3800, 3860, {0x00, 0x37, 0xB5, 0xFE}};
    return s;
}

Bytes buildRom(const Bytes& sjisImage, const Bytes& ansiImage)
{
    // The SJIS area ends exactly where the ANSI one starts: 0x1AFF00 + 0x4D000 = 0x1FCF00. An
    // empty image leaves its area zero.
    if (sjisImage.size() > 0x4D000 || ansiImage.size() > 0x3000)
        throw std::invalid_argument("image larger than its ROM area");
    Bytes rom(0x200000, 0);
    std::copy(sjisImage.begin(), sjisImage.end(), rom.begin() + 0x1AFF00);
    std::copy(ansiImage.begin(), ansiImage.end(), rom.begin() + 0x1FCF00);
    return rom;
}

}  // namespace fontkit
