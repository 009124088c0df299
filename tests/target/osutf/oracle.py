#!/usr/bin/env python3
"""Write the expected results of the text-encoding conversions, computed
with python3's own codecs, as big-endian binary files for osutf_test.

Shift-JIS comes from the shift_jis codec with the three codes where the
fonts' mapping differs from it (0x5C YEN SIGN, 0x7E OVERLINE, 0x815F
REVERSE SOLIDUS); everything else from utf-8, utf-16-be and cp1252.

Usage: oracle.py OUTDIR
"""
import os
import struct
import sys

SJIS_OVERRIDES = {0x5C: 0x00A5, 0x7E: 0x203E, 0x815F: 0x005C}
INVALID = 0xFFFFFFFF


def sjis_code_to_ucs(code):
    if 0x20 <= code <= 0x7E or 0xA1 <= code <= 0xDF:
        raw = bytes([code])
    elif 0x8140 <= code <= 0xEAA4:
        raw = bytes([code >> 8, code & 0xFF])
    else:
        return 0
    if code in SJIS_OVERRIDES:
        return SJIS_OVERRIDES[code]
    try:
        text = raw.decode("shift_jis")
    except UnicodeDecodeError:
        return 0
    return ord(text) if len(text) == 1 else 0


def first_char(raw, codec):
    """(code point, units used) of the first character, None if invalid."""
    try:
        text = raw.decode(codec)
    except UnicodeDecodeError as e:
        if e.start == 0:
            return None
        text = raw[:e.start].decode(codec)
    return ord(text[0])


def write(outdir, name, fmt, values):
    with open(os.path.join(outdir, name), "wb") as f:
        f.write(struct.pack(">%d%s" % (len(values), fmt), *values))


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: oracle.py OUTDIR\n")
        return 1
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)

    sjis = [sjis_code_to_ucs(c) for c in range(0x10000)]
    pairs = [(c, u) for c, u in enumerate(sjis) if u]
    if len(pairs) != 7037 or len({u for _, u in pairs}) != 7037:
        sys.stderr.write("oracle.py: shift_jis gives %d pairs, expected 7037\n" % len(pairs))
        return 1
    ucs2sjis = [0] * 0x10000
    for c, u in pairs:
        ucs2sjis[u] = c
    write(outdir, "sjis_to_ucs.bin", "I", sjis)
    write(outdir, "ucs_to_sjis.bin", "H", ucs2sjis)

    ansi_to_ucs = []
    for b in range(256):
        try:
            ansi_to_ucs.append(ord(bytes([b]).decode("cp1252")))
        except UnicodeDecodeError:
            ansi_to_ucs.append(0)
    ucs_to_ansi = []
    for c in range(0x10000):
        if 0x80 <= c <= 0x9F or 0xD800 <= c <= 0xDFFF:
            ucs_to_ansi.append(0)
            continue
        try:
            ucs_to_ansi.append(chr(c).encode("cp1252")[0])
        except UnicodeEncodeError:
            ucs_to_ansi.append(0)
    write(outdir, "ansi_to_ucs.bin", "I", ansi_to_ucs)
    write(outdir, "ucs_to_ansi.bin", "B", ucs_to_ansi)

    scalars = "".join(chr(c) for c in range(1, 0x110000) if not 0xD800 <= c <= 0xDFFF)
    with open(os.path.join(outdir, "all.utf8"), "wb") as f:
        f.write(scalars.encode("utf-8"))
    with open(os.path.join(outdir, "all.utf16"), "wb") as f:
        f.write(scalars.encode("utf-16-be"))

    # Every two-byte UTF-8 prefix (followed by NUL): the first character.
    utf8_pairs = []
    for a in range(256):
        for b in range(256):
            if a == 0:
                utf8_pairs.append(0)
                continue
            cp = first_char(bytes([a, b]), "utf-8")
            utf8_pairs.append(INVALID if cp is None else cp)
    write(outdir, "utf8_pairs.bin", "I", utf8_pairs)

    # Every UTF-16 unit u as [u, 'A'] and as [D83D, u].
    lead, trail = [], []
    for u in range(0x10000):
        cp = first_char(struct.pack(">HH", u, 0x41), "utf-16-be")
        lead.append(INVALID if cp is None else cp)
        cp = first_char(struct.pack(">HH", 0xD83D, u), "utf-16-be")
        trail.append(INVALID if cp is None else cp)
    write(outdir, "utf16_lead.bin", "I", lead)
    write(outdir, "utf16_trail.bin", "I", trail)
    return 0


if __name__ == "__main__":
    sys.exit(main())
