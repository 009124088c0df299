// Texture palette reader (format in disctool/disctoolutil.h). The file is
// outside input: every structure is checked to lie inside the loaded bytes
// before it is read, and resolved positions are offsets into the loaded
// file checked the same way. Headers are read through big-endian records
// and never converted, so headers that several entries share, or that
// overlap the table or each other, read the same whatever the order; the
// unpacked flags are set only after every header has been read.
#include "disctool/disctoolutil.h"

#include <cstdlib>
#include <cstring>

#include "kit/byteorder.h"

namespace disctool {

namespace {

struct TplFileHeader {
    kit::Be32 version;
    kit::Be32 imageCount;
    kit::Be32 table;
};

struct TplTableEntry {
    kit::Be32 imageHeader;
    kit::Be32 paletteHeader;
};

struct TplImageHeaderRecord {
    kit::Be16 height;
    kit::Be16 width;
    kit::Be32 format;
    kit::Be32 texels;
    uint8_t rest[23];
    uint8_t unpacked;
};

struct TplPaletteHeaderRecord {
    kit::Be16 entryCount;
    uint8_t unpacked;
    uint8_t pad;
    kit::Be32 format;
    kit::Be32 data;
};

static_assert(sizeof(TplFileHeader) == 12 && sizeof(TplTableEntry) == 8);
static_assert(sizeof(TplImageHeaderRecord) == kTplImageHeaderSize);
static_assert(sizeof(TplPaletteHeaderRecord) == kTplPaletteHeaderSize);

[[noreturn]] void Invalid(const char* what)
{
    fprintf(stderr, "UnpackTexturePalette: invalid texture palette (%s)\n", what);
    exit(1);
}

}

void UnpackTexturePalette(TexturePalette& palette)
{
    std::vector<uint8_t>& f = palette.file;
    TplFileHeader header;
    if (!kit::readRecord(f, 0, header)) Invalid("shorter than its header");
    if (header.version != kTplVersion) {
        fprintf(stderr, "invalid version number for texture palette");
        exit(1);
    }
    palette.imageCount = header.imageCount;
    palette.table = header.table;
    if (palette.table > f.size() || f.size() - palette.table < uint64_t(palette.imageCount) * sizeof(TplTableEntry))
        Invalid("image table past the end of the file");
    kit::BeReader table(std::span<const uint8_t>(f).subspan(palette.table));
    palette.images.assign(palette.imageCount, {});
    for (TplImageRef& ref : palette.images) {
        TplTableEntry entry;
        if (!table.record(entry)) Invalid("image table past the end of the file");
        ref.header = entry.imageHeader;
        if (ref.header != 0) {
            TplImageHeaderRecord image;
            if (!kit::readRecord(f, ref.header, image)) Invalid("image header past the end of the file");
            ref.texels = image.texels;
            if (ref.texels > f.size()) Invalid("texel data past the end of the file");
        }
        ref.palette = entry.paletteHeader;
        if (ref.palette != 0) {
            TplPaletteHeaderRecord colours;
            if (!kit::readRecord(f, ref.palette, colours)) Invalid("palette header past the end of the file");
            ref.paletteData = colours.data;
            if (ref.paletteData > f.size()) Invalid("palette data past the end of the file");
        }
    }
    for (const TplImageRef& ref : palette.images) {
        if (ref.header != 0) f[ref.header + offsetof(TplImageHeaderRecord, unpacked)] = 1;
        if (ref.palette != 0) f[ref.palette + offsetof(TplPaletteHeaderRecord, unpacked)] = 1;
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
    TplImageHeaderRecord record{};
    kit::readRecord(palette.file, offset, record);
    return {record.height, record.width, record.format};
}

}  // namespace disctool
