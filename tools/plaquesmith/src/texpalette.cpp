// Texture palette reader (format in disctool/disctoolutil.h). The file is
// outside input: every structure is checked to lie inside the loaded bytes
// before it is read or converted, and resolved positions are offsets into
// the loaded file checked the same way. Texel and palette data are never
// converted. A header that several entries share (two images drawing on
// one palette, say) is converted once: converting it again would turn it
// back to file order.
#include "disctool/disctoolutil.h"

#include <cstdlib>
#include <cstring>
#include <set>


namespace {

[[noreturn]] void Invalid(const char* what)
{
    fprintf(stderr, "UnpackTexturePalette: invalid texture palette (%s)\n", what);
    exit(1);
}

uint32_t HostWord(const std::vector<uint8_t>& file, size_t at)
{
    uint32_t v;
    std::memcpy(&v, &file[at], 4);
    return v;
}

bool Fits(const std::vector<uint8_t>& file, uint64_t offset, uint64_t size)
{
    return offset <= file.size() && size <= file.size() - offset;
}

}

void UnpackTexturePalette(TexturePalette& palette)
{
    std::vector<uint8_t>& f = palette.file;
    if (!Fits(f, 0, 12)) Invalid("shorter than its header");
    for (size_t at = 0; at < 12; at += 4) ReverseEndian32(&f[at]);
    if (HostWord(f, 0) != kTplVersion) {
        fprintf(stderr, "invalid version number for texture palette");
        exit(1);
    }
    palette.imageCount = HostWord(f, 4);
    palette.table = HostWord(f, 8);
    if (!Fits(f, palette.table, uint64_t(palette.imageCount) * 8)) Invalid("image table past the end of the file");
    palette.images.assign(palette.imageCount, {});
    std::set<size_t> converted;   // header offsets already in host order
    for (uint32_t i = 0; i < palette.imageCount; ++i) {
        const size_t entry = palette.table + size_t(i) * 8;
        TplImageRef& ref = palette.images[i];

        ReverseEndian32(&f[entry]);
        ref.header = HostWord(f, entry);
        if (ref.header != 0) {
            if (!Fits(f, ref.header, kTplImageHeaderSize)) Invalid("image header past the end of the file");
            uint8_t* h = &f[ref.header];
            if (converted.insert(ref.header).second) {
                ReverseEndian16(h);
                ReverseEndian16(h + 2);
                for (size_t at = 4; at <= 28; at += 4) ReverseEndian32(h + at);
            }
            ref.texels = HostWord(f, ref.header + 8);
            if (ref.texels > f.size()) Invalid("texel data past the end of the file");
            h[35] = 1;
        }

        ReverseEndian32(&f[entry + 4]);
        ref.palette = HostWord(f, entry + 4);
        if (ref.palette != 0) {
            if (!Fits(f, ref.palette, kTplPaletteHeaderSize)) Invalid("palette header past the end of the file");
            uint8_t* h = &f[ref.palette];
            if (converted.insert(ref.palette).second) {
                ReverseEndian16(h);
                ReverseEndian32(h + 4);
                ReverseEndian32(h + 8);
            }
            ref.paletteData = HostWord(f, ref.palette + 8);
            if (ref.paletteData > f.size()) Invalid("palette data past the end of the file");
            h[2] = 1;
        }
    }
}

TexturePalette LoadTexturePalette(char* path)
{
    TexturePalette palette;
    if (!LoadFile(path, palette.file)) exit(1);
    UnpackTexturePalette(palette);
    return palette;
}

TplImageHeader ImageHeaderAt(const TexturePalette& palette, size_t offset)
{
    TplImageHeader h;
    std::memcpy(&h.height, &palette.file[offset], 2);
    std::memcpy(&h.width, &palette.file[offset + 2], 2);
    std::memcpy(&h.format, &palette.file[offset + 4], 4);
    return h;
}
