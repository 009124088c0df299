/* Single-character conversion between UTF-8, UTF-16 and UTF-32, and
 * between Unicode code points and the two byte encodings of the boot-ROM
 * fonts, Windows-1252 and Shift-JIS. Callers walk strings themselves.
 *
 * A Shift-JIS code is one byte (0x20-0xDF) or lead * 256 + trail. The
 * mapping is JIS X 0201 and JIS X 0208 (7037 pairs), with 0x5C as YEN SIGN,
 * 0x7E as OVERLINE and 0x815F as REVERSE SOLIDUS. A result of 0 from a
 * mapping means "no mapping" (or NUL for code point 0). */
#ifndef MARVESK_OS_OSUTF_H
#define MARVESK_OS_OSUTF_H

#include <marvesk/types.h>

MV_EXTERN_C_BEGIN

/* Decode one UTF-8 sequence. Returns the pointer behind it, the same
 * pointer for a NUL byte (code point 0), or NULL for an invalid sequence
 * (overlong form, surrogate, bad continuation byte); nothing is stored
 * then. Four-byte forms are accepted up to 0x1FFFFF. */
const u8* OSUTF8to32(const u8* utf8, u32* utf32);
/* Encode c; returns the pointer behind the bytes written, or NULL for a
 * surrogate or a value above 0x10FFFF (nothing written). */
u8* OSUTF32to8(u32 c, u8* utf8);

const u16* OSUTF16to32(const u16* utf16, u32* utf32);
u16* OSUTF32to16(u32 c, u16* utf16);

u8 OSUTF32toANSI(u32 c);
u32 OSANSItoUTF32(u8 b);
u16 OSUTF32toSJIS(u32 c);
u32 OSSJIStoUTF32(u16 code);

MV_EXTERN_C_END

#endif
