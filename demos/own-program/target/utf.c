/* A target program built from the staged kit alone: it uses the text
 * conversions of libos.a (a module that needs nothing else of the console's
 * run-time) to walk a UTF-8 string character by character, re-encode each
 * character as UTF-16 and Shift-JIS, and build the string again.
 *
 * Here it runs as a Linux program under qemu-ppc: main and printf come from
 * the cross compiler's C library, not from the console's run-time. */
#include <marvesk/os/OSUtf.h>

#include <stdio.h>
#include <string.h>

int main(void)
{
    /* "Aé€😀" and the two Japanese characters for "day" and "book". */
    static const u8 text[] = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE6\x97\xA5\xE6\x9C\xAC";
    u8 again[sizeof text];
    u8* out = again;
    int characters = 0;

    for (const u8* p = text; *p != 0;) {
        u32 c;
        p = OSUTF8to32(p, &c);
        if (p == NULL) {
            printf("invalid UTF-8\n");
            return 1;
        }
        u16 utf16[2] = {0, 0};
        u16* end16 = OSUTF32to16(c, utf16);
        printf("U+%04X: UTF-16", (unsigned)c);
        for (u16* q = utf16; q < end16; ++q)
            printf(" %04X", (unsigned)*q);
        u16 sjis = OSUTF32toSJIS(c);
        if (sjis != 0)
            printf(", Shift-JIS %04X", (unsigned)sjis);
        printf("\n");
        out = OSUTF32to8(c, out);
        ++characters;
    }
    *out = 0;
    int same = strcmp((const char*)again, (const char*)text) == 0;
    printf("%d characters, UTF-8 rebuilt %s\n", characters, same ? "the same" : "DIFFERENT");
    return same ? 0 : 1;
}
