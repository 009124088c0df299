#!/usr/bin/env python3
"""Writes gdl_fixtures.h for the display-list tests: GDL files made by an
independent writer of the format, and the fog register words computed in
single precision, both from the format's and the registers' definitions.

GDL file (big-endian): versionNumber 0x11223344, numDLs, numPLs, offset of
the display-list descriptor array, offset of the PL descriptor array; each
descriptor is (offset of the list, byte length). Register command: 0x61 and
one big-endian word, register ID in bits 24-31, fields in bits 0-23."""
import struct
import sys

VERSION = 0x11223344


def bp(word):
    return b"\x61" + struct.pack(">I", word)


def pad32(data):
    return data + b"\x00" * (-len(data) % 32)


# Register commands, packed here from the registers' bit ranges.
def zmode(compare, func, update):
    return bp(0x40 << 24 | compare << 0 | func << 1 | update << 4)


def dst_alpha(enable, alpha):
    return bp(0x42 << 24 | enable << 8 | alpha)


def blend(mode, src, dst, logic, cupd, aupd, dither):
    w = (1 if mode in (1, 3) else 0) | (1 if mode == 2 else 0) << 1 | dither << 2
    w |= cupd << 3 | aupd << 4 | dst << 5 | src << 8 | (1 if mode == 3 else 0) << 11 | logic << 12
    return bp(0x41 << 24 | w)


def draw_sync(token):
    return bp(0x48 << 24 | token) + bp(0x47 << 24 | token)


# The lists of the valid file; the test builds the same lists with the
# display-list writers and compares.
LIST_A = pad32(zmode(1, 3, 1) + dst_alpha(1, 0x80))
LIST_B = pad32(bp(0xFE00FFE3) + blend(1, 4, 5, 0, 0, 0, 0) + draw_sync(0xBEEF))
LIST_P = pad32(blend(3, 1, 1, 3, 1, 1, 0))


def gdl(num_dls, num_pls, dl_off, pl_off, size, descs=(), blobs=(), version=VERSION, order=">"):
    """descs: (offset, [(ptr, len)...]); blobs: (offset, bytes)."""
    out = bytearray(size)
    hdr = struct.pack(order + "5I", version, num_dls, num_pls, dl_off, pl_off)
    out[0:len(hdr)] = hdr[:size]
    for at, entries in descs:
        for i, (ptr, length) in enumerate(entries):
            out[at + 8 * i:at + 8 * i + 8] = struct.pack(">II", ptr, length)
    for at, data in blobs:
        out[at:at + len(data)] = data
    return bytes(out)


def fixtures():
    f = {}
    f["valid"] = gdl(2, 1, 0x20, 0x30, 0xC0,
                     descs=[(0x20, [(0x40, 0x20), (0x60, 0x40)]), (0x30, [(0xA0, 0x20)])],
                     blobs=[(0x40, LIST_A), (0x60, LIST_B), (0xA0, LIST_P)])
    # 100 bytes: read as 128.
    f["small100"] = gdl(1, 0, 0x18, 0x14, 100, descs=[(0x18, [(0x40, 0x20)])],
                        blobs=[(0x40, LIST_A)])
    # A list running into the bytes loaded past the file's end (file 100,
    # loaded 128): inside the loaded block, so accepted.
    f["tail_list"] = gdl(1, 0, 0x18, 0x14, 100, descs=[(0x18, [(0x60, 0x20)])])
    f["little_endian"] = gdl(1, 0, 0x20, 0x28, 0x60, descs=[(0x20, [(0x40, 0x20)])],
                             order="<")
    f["no_lists"] = gdl(0, 0, 0x14, 0x1C, 0x20)
    # Descriptor arrays lying elsewhere with no entries: never read.
    f["no_lists_far_offsets"] = gdl(0, 0, 0x7FFFFFF0, 0xFFFFFFF8, 0x20)
    # Malformed: each would make the loader read or convert outside the block.
    f["dl_count_wraps"] = gdl(0x20000001, 0, 0x20, 0x28, 0x40, descs=[(0x20, [(0x20, 0)])])
    f["dl_array_past_end"] = gdl(1, 0, 0x1000, 0x14, 0x40)
    f["pl_array_straddles_end"] = gdl(0, 2, 0x14, 0x38, 0x40, descs=[(0x38, [(0x0, 0x20)])])
    f["list_past_end"] = gdl(1, 0, 0x20, 0x28, 0x60, descs=[(0x20, [(0x40, 0x1000)])])
    f["list_offset_past_end"] = gdl(1, 0, 0x20, 0x28, 0x60, descs=[(0x20, [(0x61, 0)])])
    f["list_wraps"] = gdl(1, 0, 0x20, 0x28, 0x60, descs=[(0x20, [(0xFFFFFFF0, 0x20)])])
    f["arrays_overlap"] = gdl(2, 1, 0x20, 0x28, 0x80,
                              descs=[(0x20, [(0x40, 0x20), (0x60, 0x20)])])
    f["empty"] = b""
    f["version_only"] = struct.pack(">I", VERSION)
    return f


def f32(x):
    return struct.unpack(">f", struct.pack(">f", x))[0]


def fbits(x):
    return struct.unpack(">I", struct.pack(">f", x))[0]


def fog_words(ftype, startz, endz, nearz, farz, rgb):
    """The five fog register words, every operation rounded to single
    precision (exact here: double carries more than twice the bits)."""
    s, e, n, fz = (f32(v) for v in (startz, endz, nearz, farz))
    fsel, ortho = ftype & 7, (ftype >> 3) & 1
    if ortho:
        if fz == n or e == s:
            a = c = 0.0
        else:
            a = f32(f32(fz - n) / f32(e - s))
            c = f32(f32(s - n) / f32(e - s))
        mant = expn = 0
    else:
        if fz == n or e == s:
            a, b, c = 0.0, 0.5, 0.0
        else:
            a = f32(f32(fz * n) / f32(f32(fz - n) * f32(e - s)))
            b = f32(fz / f32(fz - n))
            c = f32(s / f32(e - s))
        expn = 1
        while b > 1.0:
            b /= 2
            expn += 1
        while 0 < b < 0.5:
            b *= 2
            expn -= 1
        a = f32(a / 2.0 ** expn)
        mant = int(f32(8388638.0 * b))
    r, g, bl = rgb
    # A negative exponent (nearz < 0) is kept as 24-bit two's complement.
    return [0xEE << 24 | fbits(a) >> 12, 0xEF << 24 | mant, 0xF0 << 24 | (expn & 0xFFFFFF),
            0xF1 << 24 | fsel << 21 | ortho << 20 | fbits(c) >> 12, 0xF2 << 24 | r << 16 | g << 8 | bl]


FOG_CASES = [
    (2, 0.0, 100.0, 1.0, 2.0, (0x11, 0x22, 0x33)),
    (4, 10.0, 1000.0, 0.1, 10000.0, (0xFF, 0x00, 0x80)),
    (5, 1.0, 3.0, 0.0, 50.0, (1, 2, 3)),
    (7, 0.5, 0.75, 5.0, 6.0, (9, 8, 7)),
    (6, 100.0, 10.0, 0.25, 4096.0, (0, 0, 0)),
    (2, 5.0, 5.0, 1.0, 20.0, (4, 5, 6)),
    (4, 0.0, 10.0, -100.0, 1.0, (7, 7, 7)),
    (4, 0.0, 1.0, 7.0, 7.0, (4, 5, 6)),
    (10, 0.0, 100.0, 1.0, 2.0, (0x11, 0x22, 0x33)),
    (15, 50.0, 500.0, 10.0, 1000.0, (0xAB, 0xCD, 0xEF)),
    (12, 3.0, 1.0, 2.0, 9.0, (1, 1, 1)),
    (13, 1.0, 1.0, 2.0, 9.0, (1, 1, 1)),
]


def c_bytes(data):
    return ", ".join("0x%02X" % b for b in data) if data else "0"


def main(out_path):
    lines = ["// Generated by gdl_fixtures.py: do not edit.", "#pragma once", "#include <cstdint>",
             "", "namespace gdfx {", "struct File { const char* name; const unsigned char* data; "
             "unsigned size; };"]
    fx = fixtures()
    for name, data in fx.items():
        lines.append("alignas(4) static const unsigned char %s[%d] = {%s};"
                     % (name, max(len(data), 1), c_bytes(data)))
    lines.append("static const File files[] = {")
    for name, data in fx.items():
        lines.append('    {"%s.gdl", %s, %d},' % (name, name, len(data)))
    lines.append("};")
    for label, data in (("listA", LIST_A), ("listB", LIST_B), ("listP", LIST_P)):
        lines.append("static const unsigned char %s[%d] = {%s};" % (label, len(data), c_bytes(data)))
    lines.append("struct Fog { int type; float startz, endz, nearz, farz; unsigned char r, g, b; "
                 "uint32_t words[5]; };")
    lines.append("static const Fog fogCases[] = {")
    for case in FOG_CASES:
        t, s, e, n, fz, (r, g, b) = case
        words = ", ".join("0x%08Xu" % w for w in fog_words(*case))
        lines.append("    {%d, %rf, %rf, %rf, %rf, %d, %d, %d, {%s}}," % (t, s, e, n, fz, r, g, b, words))
    lines.append("};")
    lines.append("} // namespace gdfx")
    with open(out_path, "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
