/* The boot ROM's two bitmap fonts: a Windows-1252 (ANSI) font and a
 * Shift-JIS font. OSInitFont reads, decodes and expands them into one
 * caller buffer for texture drawing (OSGetFontTexture); OSLoadFont only
 * decodes them (2 bits per texel) for drawing into the caller's own 4-bit
 * texture (OSGetFontTexel). The encoding (OSGetFontEncode) is chosen from
 * the video hardware on first use; encodings 3-5 use both fonts. */
#ifndef MARVESK_OS_OSFONT_H
#define MARVESK_OS_OSFONT_H

#include <marvesk/types.h>

MV_EXTERN_C_BEGIN

#define OS_FONT_ENCODE_ANSI  0
#define OS_FONT_ENCODE_SJIS  1
#define OS_FONT_ENCODE_NULL  2  /* no font */
#define OS_FONT_ENCODE_UTF8  3
#define OS_FONT_ENCODE_UTF16 4
#define OS_FONT_ENCODE_UTF32 5
#define OS_FONT_ENCODE_MAX   5

/* Bytes of the OSInitFont buffer (32-byte aligned) per encoding. */
#define OS_FONT_SIZE_ANSI 0x20120u
#define OS_FONT_SIZE_SJIS 0x120F00u
#define OS_FONT_SIZE_UTF  0x141020u

/* Bytes of the compressed images in the ROM: OSLoadFont's tmp buffer
 * must hold the larger one it reads (SJIS for encodings 1 and 3-5). */
#define OS_FONT_ROM_SIZE_ANSI 0x3000u
#define OS_FONT_ROM_SIZE_SJIS 0x4D000u

/* Largest decoded font accepted: the room OSInitFont leaves below the
 * compressed image. OSLoadFont's fontData must hold the decoded fonts
 * (one of each kind for encodings 3-5, the SJIS one right behind the
 * ANSI one). */
#define OS_FONT_DATA_MAX_ANSI 0x1D120u
#define OS_FONT_DATA_MAX_SJIS 0xD3F00u

/* At the start of a decoded font; offsets count from its first byte. */
typedef struct OSFontHeader {
    u16 fontType;
    u16 firstChar;
    u16 lastChar;
    u16 invalChar;
    u16 ascent;
    u16 descent;
    u16 width;
    u16 leading;
    u16 cellWidth;     /* glyph cell, texels */
    u16 cellHeight;
    u32 sheetSize;     /* bytes of one expanded sheet */
    u16 sheetFormat;   /* expanded format: 0 I4, 2 I8 */
    u16 sheetColumn;   /* cells per sheet row */
    u16 sheetRow;      /* cell rows per sheet */
    u16 sheetWidth;    /* texels */
    u16 sheetHeight;
    u16 widthTable;    /* offset of one advance width byte per glyph */
    u32 sheetImage;    /* offset of the first sheet */
    u32 sheetFullSize; /* bytes of all expanded sheets */
    u8  c0, c1, c2, c3; /* output value of each 2-bit texel value */
} OSFontHeader;

MV_STATIC_ASSERT(sizeof(OSFontHeader) == 48);

u16  OSGetFontEncode(void);
/* Returns the previous encoding; an encoding above OS_FONT_ENCODE_MAX is
 * refused (and ignored by optimised builds). */
u16  OSSetFontEncode(u16 encode);
/* Decodes the font(s) of the current encoding into fontData, the
 * compressed image going through tmp. Returns the decoded bytes, 0 when
 * the (first) image is not valid. */
u32  OSLoadFont(OSFontHeader* fontData, void* tmp);
/* Reads, decodes and expands the font(s) of the current encoding into
 * fontData (32-byte aligned, OS_FONT_SIZE_* bytes). 1 on success. */
BOOL OSInitFont(OSFontHeader* fontData);

/* The glyph functions read one character of string and return the
 * pointer behind it (NULL for an invalid UTF-8/16 sequence). When the
 * character has no font (encoding 2, code point 0, an invalid sequence,
 * a font not loaded) the width is 0, nothing is drawn and
 * OSGetFontTexture gives a NULL image at (0, 0). */

/* For OSInitFont fonts: the glyph's expanded sheet, its cell position in
 * texels and (when width is not NULL) its advance width. */
const char* OSGetFontTexture(const char* string, void** image, s32* x, s32* y, s32* width);
/* For OSLoadFont fonts with an I4 sheet format: ORs the glyph into the
 * caller's cleared I4 texture at texel column pos, rows 0 to cellHeight-1.
 * stride is the texture's width in texels divided by 4. */
const char* OSGetFontTexel(const char* string, void* image, s32 pos, s32 stride, s32* width);
const char* OSGetFontWidth(const char* string, s32* width);
/* Fixed pitch draws ASCII from the SJIS font in encodings 3-5. Returns the
 * previous setting. */
BOOL OSSetFontWidth(BOOL fixed);

MV_EXTERN_C_END

#endif
