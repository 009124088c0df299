#!/usr/bin/env python3
"""Makes the texture palette (.tpl) that plaquesmith and plaquesmith2 take
as a banner's picture, with Python's standard modules only.

    tpl.py PICTURE OUT.tpl

PICTURE is a 96 x 32 image: a PNG file (8 bits a channel, grey, grey and
alpha, RGB or RGBA, not interlaced) or a binary PPM file (P6, maximum 255).
OUT.tpl gets one image: 96 x 32 texels in the RGB5A3 format
(KIT/docs/file-formats.md, "The picture: banner.tpl"). A pixel whose alpha
is 224 or more is stored opaque with five bits a colour; any other keeps
three bits of alpha and four bits a colour. Status 0 when OUT.tpl was
written; 1 with a message when PICTURE cannot be read or is no such
image; 2 with this text for another command line."""
import struct
import sys
import zlib

WIDTH, HEIGHT = 96, 32
TPL_VERSION = 0x0020AF30
FORMAT_RGB5A3 = 5


class PictureError(Exception):
    pass


def read_png(blob):
    """The pixels of a PNG file as rows of (r, g, b, a)."""
    if blob[:8] != b"\x89PNG\r\n\x1a\n":
        raise PictureError("not a PNG file")
    at, header, idat = 8, None, b""
    while at + 8 <= len(blob):
        length, kind = struct.unpack_from(">I4s", blob, at)
        body = blob[at + 8:at + 8 + length]
        at += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    if header is None:
        raise PictureError("a PNG file without its IHDR chunk")
    width, height, depth, colour, _, _, interlace = header
    channels = {0: 1, 2: 3, 4: 2, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace:
        raise PictureError("only 8-bit grey, grey and alpha, RGB or RGBA PNG files without interlacing are read")
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, row = line[0], bytearray(line[1:])
        for i in range(stride):
            left = row[i - channels] if i >= channels else 0
            up, corner = previous[i], previous[i - channels] if i >= channels else 0
            if kind == 1:
                row[i] = (row[i] + left) & 255
            elif kind == 2:
                row[i] = (row[i] + up) & 255
            elif kind == 3:
                row[i] = (row[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                guess = min((abs(p - left), 0, left), (abs(p - up), 1, up), (abs(p - corner), 2, corner))[2]
                row[i] = (row[i] + guess) & 255
        previous = row
        pixels = [tuple(row[x * channels:(x + 1) * channels]) for x in range(width)]
        rows.append([{1: lambda p: (p[0], p[0], p[0], 255), 2: lambda p: (p[0], p[0], p[0], p[1]),
                      3: lambda p: p + (255,), 4: lambda p: p}[channels](p) for p in pixels])
    return rows


def read_ppm(blob):
    """The pixels of a binary PPM file (P6, maximum 255), opaque."""
    words, at = [], 0
    while len(words) < 4:
        while at < len(blob) and blob[at:at + 1].isspace():
            at += 1
        if blob[at:at + 1] == b"#":
            at = blob.index(b"\n", at)
            continue
        start = at
        while at < len(blob) and not blob[at:at + 1].isspace():
            at += 1
        words.append(blob[start:at])
    if words[0] != b"P6" or words[3] != b"255":
        raise PictureError("only binary PPM files (P6) with a maximum of 255 are read")
    width, height = int(words[1]), int(words[2])
    data = blob[at + 1:]
    return [[tuple(data[3 * (y * width + x):3 * (y * width + x) + 3]) + (255,) for x in range(width)]
            for y in range(height)]


def rgb5a3(r, g, b, a):
    """One texel: bit 15 set, then five bits each of red, green and blue;
    or bit 15 clear, three bits of alpha and four each of red, green, blue."""
    if a >= 224:
        return 0x8000 | (r >> 3) << 10 | (g >> 3) << 5 | b >> 3
    return (a >> 5) << 12 | (r >> 4) << 8 | (g >> 4) << 4 | b >> 4


def texels(rows):
    """The texel data: 4 x 4 tiles of 32 bytes (a tile's rows top to
    bottom, each left to right), tiles left to right, then down."""
    out = bytearray()
    for ty in range(0, HEIGHT, 4):
        for tx in range(0, WIDTH, 4):
            for y in range(ty, ty + 4):
                for x in range(tx, tx + 4):
                    out += struct.pack(">H", rgb5a3(*rows[y][x]))
    return bytes(out)


def tpl(rows):
    """Header (version, one image, image table at 12), the table entry (image
    header at 32, no colour palette), the 36-byte image header (height,
    width, format, texel data at 96, the rest zero), the texel data."""
    data = texels(rows)
    header = struct.pack(">III", TPL_VERSION, 1, 12) + struct.pack(">II", 32, 0)
    header += bytes(32 - len(header))
    image = struct.pack(">HHII", HEIGHT, WIDTH, FORMAT_RGB5A3, 96) + bytes(24)
    return header + image + bytes(96 - 32 - len(image)) + data


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    try:
        blob = open(argv[1], "rb").read()
        rows = read_png(blob) if blob[:4] == b"\x89PNG" else read_ppm(blob)
        if len(rows) != HEIGHT or any(len(row) != WIDTH for row in rows):
            raise PictureError(f"the picture is not {WIDTH} x {HEIGHT} pixels")
    except (OSError, PictureError, ValueError, IndexError, zlib.error) as e:
        sys.stderr.write(f"tpl.py: {argv[1]}: {e}\n")
        return 1
    try:
        with open(argv[2], "wb") as f:
            f.write(tpl(rows))
    except OSError as e:
        sys.stderr.write(f"tpl.py: {argv[2]}: {e.strerror}\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
