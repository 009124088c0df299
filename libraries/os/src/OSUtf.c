/* Text-encoding conversion, one character per call: UTF-8/16/32 and the
 * Windows-1252 and Shift-JIS encodings of the boot-ROM fonts. No state;
 * the code tables are generated (OSUtfTables.py) and live in rodata. */
#include <marvesk/os/OSUtf.h>

#include "OSUtfTables.inc"

/* Decodes one character and returns the position after it, or NULL with *utf32 untouched on
   malformed input. A NUL stores 0 without advancing, so a loop must test for it. E2 82 AC gives 2,
   then 0x82, then 0x20AC. */
const u8* OSUTF8to32(const u8* utf8, u32* utf32)
{
    u32 c = *utf8;
    int tail;

    if (c != 0)
        utf8++;
    if (c < 0x80) {
        tail = 0;
    } else if ((c & 0xE0) == 0xC0) {
        tail = 1;
        c &= 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        tail = 2;
        c &= 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        tail = 3;
        c &= 0x07;
    } else {
        return NULL;
    }
    /* A NUL inside the sequence fails the continuation test, so nothing
     * behind a string's end is read. */
    for (int i = 0; i < tail; i++) {
        u8 b = *utf8++;
        if ((b & 0xC0) != 0x80)
            return NULL;
        c = (c << 6) | (b & 0x3F);
    }
    /* Rejects overlong forms: C1 81 decodes to 0x41, which needs no continuation byte. */
    if ((c < 0x80 && tail != 0) || (c >= 0x80 && c < 0x800 && tail != 1) ||
        (c >= 0x800 && c < 0x10000 && tail != 2))
        return NULL;
    if (c >= 0xD800 && c <= 0xDFFF)
        return NULL;
    *utf32 = c;
    return utf8;
}

u8* OSUTF32to8(u32 c, u8* utf8)
{
    int tail;

    if ((c >= 0xD800 && c <= 0xDFFF) || c >= 0x110000)
        return NULL;
    if (c < 0x80) {
        *utf8++ = (u8)c;
        return utf8;
    }
    if (c < 0x800) {
        *utf8++ = (u8)(0xC0 | (c >> 6));
        tail = 1;
    } else if (c < 0x10000) {
        *utf8++ = (u8)(0xE0 | (c >> 12));
        tail = 2;
    } else {
        *utf8++ = (u8)(0xF0 | (c >> 18));
        tail = 3;
    }
    /* The test has already lowered tail when the body uses it, so the shifts end at 0: 0x20AC
       writes E2, then 82 (shift 6) and AC (shift 0). */
    while (tail-- > 0)
        *utf8++ = (u8)(0x80 | ((c >> (6 * tail)) & 0x3F));
    return utf8;
}

const u16* OSUTF16to32(const u16* utf16, u32* utf32)
{
    u32 u = *utf16;

    if (u != 0)
        utf16++;
    if (u >= 0xDC00 && u <= 0xDFFF)
        return NULL;
    if (u >= 0xD800 && u <= 0xDBFF) {
        u32 low = *utf16;
        /* A NUL after a high surrogate fails here, so the terminator is never stepped over. */
        if (low < 0xDC00 || low > 0xDFFF)
            return NULL;
        utf16++;
        /* D83D DE00 gives 0xF400 | 0x200, plus 0x10000 = 0x1F600. */
        u = (((u & 0x3FF) << 10) | (low & 0x3FF)) + 0x10000;
    }
    *utf32 = u;
    return utf16;
}

u16* OSUTF32to16(u32 c, u16* utf16)
{
    if (c >= 0xD800 && c <= 0xDFFF)
        return NULL;
    if (c < 0x10000) {
        *utf16++ = (u16)c;
    } else if (c <= 0x10FFFF) {
        *utf16++ = (u16)(0xD800 | ((c - 0x10000) >> 10));
        *utf16++ = (u16)(0xDC00 | (c & 0x3FF));
    } else {
        return NULL;
    }
    return utf16;
}

/* Returns 0 for a character without an encoding, the same result as for NUL. */
u8 OSUTF32toANSI(u32 c)
{
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return (u8)c;
    if (c >= 0x152 && c <= 0x2122) {
        for (int i = 0; i < 32; i++) {
            /* Inverse of OSANSItoUTF32: the slot index is the byte less 0x80. */
            if (UcsAnsiTable[i] == c)
                return (u8)(0x80 + i);
        }
    }
    return 0;
}

u32 OSANSItoUTF32(u8 b)
{
    if (b >= 0x80 && b <= 0x9F)
        return UcsAnsiTable[b - 0x80];
    return b;
}

u16 OSUTF32toSJIS(u32 c)
{
    const u16* page;

    /* Keeps the page index below 0x100. */
    if (c >= 0x10000)
        return 0;
    page = UcsSjisTable[c >> 8];
    return page ? page[c & 0xFF] : 0;
}

u32 OSSJIStoUTF32(u16 code)
{
    const u16* page = SjisUcsTable[code >> 8];

    /* A NULL page means none of its codes is mapped. */
    return page ? page[code & 0xFF] : 0;
}
