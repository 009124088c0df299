// Banner makers: plaquesmith writes the first banner version ("BNR1", one
// text block, 0x1960 bytes) and plaquesmith2 the second ("BNR2", six text
// blocks in the order English, German, French, Spanish, Italian, Dutch,
// 0x1FA0 bytes), both as "opening.bnr" in the current folder. The picture
// is the 96 x 32 RGB5A3 texel data of the palette's first image, copied at
// 0x20; the text blocks start at 0x1820. A text block is 320 bytes:
// shortTitle 32, shortMaker 32, longTitle 64, longMaker 64 and comment 128,
// filled from six text lines as raw bytes, NUL-padded, with the sixth line
// joined to the fifth by a 0x0A byte inside the comment's 128 bytes. A
// banner that would be written over one of the inputs is refused.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disctool/disctoolutil.h"
#include "kit/outputclash.h"

using namespace disctool;

#ifndef BANNER_VERSION
#error "BANNER_VERSION must be 1 or 2"
#endif

namespace {

constexpr size_t kPictureOffset = 0x20;
constexpr size_t kPictureSize = 0x1800;
constexpr size_t kTextOffset = 0x1820;
constexpr size_t kTextBlockSize = 320;
constexpr uint16_t kPictureWidth = 96;
constexpr uint16_t kPictureHeight = 32;
constexpr uint32_t kFormatRgb5a3 = 5;
constexpr size_t kLineBufferSize = 256;

#if BANNER_VERSION == 1
constexpr size_t kBannerSize = 0x1960;
constexpr int kTextBlocks = 1;
constexpr char kMagic[4] = {'B', 'N', 'R', '1'};
#else
constexpr size_t kBannerSize = 0x1FA0;
constexpr int kTextBlocks = 6;
constexpr char kMagic[4] = {'B', 'N', 'R', '2'};
#endif

// Offsets and sizes of the fields of one text block.
struct Field {
    size_t offset, size;
};
constexpr Field kShortTitle{0, 32}, kShortMaker{32, 32}, kLongTitle{64, 64}, kLongMaker{128, 64};
constexpr Field kComment{192, 128};

void Usage()
{
#if BANNER_VERSION == 1
    fprintf(stderr, "usage: plaquesmith banner.tpl banner.txt\n\n");
    fprintf(stderr, "banner.tpl format: 96x32,RGB5A3\n");
    fprintf(stderr, "banner.txt format (separated by newline):\n");
    fprintf(stderr, "title(32 bytes)    Marvesk SDK\n");
    fprintf(stderr, "maker(32 bytes)    Veltrano\n");
    fprintf(stderr, "title(64 bytes)    Marvesk Software Development Kit\n");
    fprintf(stderr, "maker(64 bytes)    Veltrano\n");
    fprintf(stderr, "comment(128 bytes) (C) Veltrano. All rights reserved.\n");
    fprintf(stderr, "\nnote: comment can be two lines.\n");
#else
    static const char* const kLanguages[] = {"English", "German", "French", "Spanish", "Italian", "Dutch"};
    fprintf(stderr, "usage: plaquesmith2 banner.tpl banner.txt\n\n");
    fprintf(stderr, "banner.tpl format: 96x32,RGB5A3\n");
    fprintf(stderr, "banner.txt format (separated by newline):\n");
    for (const char* language : kLanguages) {
        fprintf(stderr, "title(32 bytes)    Zorvacle SDK [%s]\n", language);
        fprintf(stderr, "maker(32 bytes)    Veltrano\n");
        fprintf(stderr, "title(64 bytes)    Zorvacle Software Development Kit\n");
        fprintf(stderr, "maker(64 bytes)    Veltrano\n");
        fprintf(stderr, "comment1(64 bytes) (C) Veltrano. All rights reserved.\n");
        fprintf(stderr, "comment2(64 bytes) [%s]\n", language);
    }
    fprintf(stderr, "\nnote: comment must be in two lines.\n");
#endif
}

// The texel data of the palette's first image, when it is a whole 96 x 32
// RGB5A3 picture inside the file; null otherwise.
const uint8_t* FindPicture(const TexturePalette& palette)
{
    if (palette.imageCount == 0 || palette.images[0].header == 0) return nullptr;
    const TplImageRef& image = palette.images[0];
    TplImageHeader h = ImageHeaderAt(palette, image.header);
    if (h.format != kFormatRgb5a3 || h.width != kPictureWidth || h.height != kPictureHeight) return nullptr;
    if (palette.file.size() - image.texels < kPictureSize) return nullptr;
    return &palette.file[image.texels];
}

// Copies at most n bytes of the line; the block is zero, so a shorter line
// leaves its field NUL-padded.
void CopyText(uint8_t* dest, const char* line, size_t n)
{
    std::memcpy(dest, line, strnlen(line, n));
}

void CopyField(uint8_t* block, Field field, const char* line)
{
    CopyText(block + field.offset, line, field.size);
}

void FillTextBlock(uint8_t* block, FILE* text)
{
    char line[kLineBufferSize];
    for (Field field : {kShortTitle, kShortMaker, kLongTitle, kLongMaker}) {
        if (GetLine(line, sizeof line, text)) CopyField(block, field, line);
    }
    size_t length = 0;   // of line 5; 0 when there is none
    if (GetLine(line, sizeof line, text)) {
        length = std::strlen(line);
        CopyField(block, kComment, line);
    }
    if (GetLine(line, sizeof line, text) && length < kComment.size) {
        block[kComment.offset + length] = 0x0A;
        CopyText(block + kComment.offset + length + 1, line, kComment.size - 1 - length);
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<uint8_t> banner(kBannerSize, 0);
    if (argc != 3) {
        Usage();
        return 1;
    }
    TexturePalette palette = LoadTexturePalette(argv[1]);
    const uint8_t* picture = FindPicture(palette);
    if (!picture) {
        fprintf(stderr, "Error: \"%s\" does not contain a 96x32 RGB5A3 texture image.\n", argv[1]);
        return 1;
    }
    std::memcpy(&banner[kPictureOffset], picture, kPictureSize);

    FILE* text = PathOpen(argv[2], "r");
    if (!text) return 1;
    for (int block = 0; block < kTextBlocks; ++block)
        FillTextBlock(&banner[kTextOffset + size_t(block) * kTextBlockSize], text);
    // A text that cannot be read (a folder opens here but reads nothing)
    // is a text that cannot be opened, not an empty one.
    const bool readFailed = ferror(text) != 0;
    fclose(text);
    if (readFailed) return 1;

    std::memcpy(banner.data(), kMagic, sizeof kMagic);
    char outputName[] = "opening.bnr";
    // Both inputs are read by now, but writing the banner over one of them
    // (by name or through a link) would still destroy it.
    const std::string outputs[] = {outputName}, inputs[] = {argv[1], argv[2]};
    if (auto clash = kit::findOutputClash(outputs, inputs)) {
        fprintf(stderr, "Error: \"%s\" is the input \"%s\", not written.\n", outputName, clash->other.c_str());
        return 1;
    }
    if (!WriteOutput(outputName, banner.data(), banner.size())) return 1;
    return 0;
}
