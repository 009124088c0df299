// File utilities of the disc and banner tools (an edition of their own, in
// namespace disctool: messages name the failing routine, no "/cygdrive/"
// handling; the object-file tools have objtool::) and the texture palette
// (.tpl) reader of the banner makers.
#ifndef DISCTOOL_DISCTOOLUTIL_H
#define DISCTOOL_DISCTOOLUTIL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace disctool {

// "//X/rest" becomes "X:/rest" and "//X" becomes "X:", in place; every
// other path (and null) stays as it is.
void ConvertPath(char* path);
// ConvertPath on the caller's path (so later messages name the file that
// was really opened), then fopen; null with nothing printed on failure.
FILE* PathOpen(char* path, const char* mode);
// Reads a whole file; false after "LoadFile: ..." on standard error. The
// path is converted in place by PathOpen.
bool LoadFile(char* path, std::vector<uint8_t>& data);
const char* BaseName(const char* path);
std::string ChangeExtension(const char* path, const char* extension);
// Both end the program with status 1 when the data cannot be written.
void Write(FILE* file, const void* data, size_t size);
void Padding(FILE* file, size_t n);
// Closes a file written with Write; a failed flush or close is a failed
// write.
void CloseWritten(FILE* file);
// Writes a whole output file (the path converted in place) under a
// temporary name and puts it in place only when all of it was written
// (kit/pendingoutput.h): false with nothing printed when it cannot be
// opened; a failed write ends the program with status 1, as Write does,
// and leaves an earlier file of that name as it was.
bool WriteOutput(char* path, const void* data, size_t size);
// One text line of at most size - 1 characters without its line end (LF,
// or CR LF); the rest of a longer line is dropped. Null at the end of the
// file.
char* GetLine(char* buffer, int size, FILE* file);

// ---- texture palette -----------------------------------------------------
//
// As read: a 12-byte header (version 0x0020AF30, image count, table
// offset), the table of 8-byte entries (image header offset, palette
// header offset; 0 = none), 36-byte image headers (height u16, width u16,
// format u32, texel data offset u32, five more words, an unpacked flag at
// byte 35) and 12-byte palette headers (u16, flag u8, u8, u32, data offset
// u32). All big-endian; offsets count from the start of the file. The
// reader leaves the bytes as read (it only sets the unpacked flags) and
// keeps the resolved positions beside them, as offsets into the loaded file.

constexpr uint32_t kTplVersion = 0x0020AF30;
constexpr size_t kTplImageHeaderSize = 36;
constexpr size_t kTplPaletteHeaderSize = 12;

struct TplImageRef {
    size_t header = 0;        // offset of the image header, 0 = none
    size_t palette = 0;       // offset of the palette header, 0 = none
    size_t texels = 0;        // resolved texel data offset (with a header)
    size_t paletteData = 0;   // resolved palette data offset (with a header)
};

struct TexturePalette {
    std::vector<uint8_t> file;   // as read, with the unpacked flags set
    uint32_t imageCount = 0;
    size_t table = 0;
    std::vector<TplImageRef> images;
};

struct TplImageHeader {
    uint16_t height;
    uint16_t width;
    uint32_t format;
};

// Loads and unpacks a palette; ends the program with status 1 when the
// file cannot be loaded or is not a palette.
TexturePalette LoadTexturePalette(char* path);
void UnpackTexturePalette(TexturePalette& palette);
// The fields of the image header at `offset` (zeros outside the file).
TplImageHeader ImageHeaderAt(const TexturePalette& palette, size_t offset);

}  // namespace disctool

#endif
