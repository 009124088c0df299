#!/usr/bin/env python3
"""Builds a sparse full-size disc image with known patterns and the
checksum table expected for it, from zlib.crc32 and struct alone.

  imagegen.py IMAGE EXPECTED [SIZE] [distinct]   SIZE defaults to 0x57060000

With "distinct" every chunk also gets its own number at its own offset, so
no two chunks have the same CRC and a table written out of chunk order
shows.
"""
import struct
import sys
import zlib

START, CHUNK, COUNT, LAST = 0x8000, 0x100000, 1392, 0x58000
END = START + COUNT * CHUNK + LAST   # 0x57060000


def patterns(distinct=False):
    """(file offset, bytes) written into the otherwise empty image."""
    marks = []
    if distinct:
        for i in range(COUNT + 1):
            size = CHUNK if i < COUNT else LAST
            marks.append((START + i * CHUNK + (i * 4099) % (size - 4), struct.pack('>I', i + 1)))
    return marks + [(0x7FFF, b'\xEE'),                                  # before the range
            (START, bytes(range(256)) * 16),                    # chunk 0
            (START + 5 * CHUNK + 12345, b'five' * 1000),        # chunk 5
            (START + 1391 * CHUNK, b'\x5A' * 3000),             # chunk 1391
            (START + COUNT * CHUNK + 100, b'last chunk'),       # the last chunk
            (END - 1, b'\x01')]


def main():
    image, expected = sys.argv[1], sys.argv[2]
    size = int(sys.argv[3], 0) if len(sys.argv) > 3 else END
    distinct = len(sys.argv) > 4 and sys.argv[4] == 'distinct'

    with open(image, 'wb') as f:
        f.truncate(size)
        for off, data in patterns(distinct):
            if off + len(data) <= size:
                f.seek(off)
                f.write(data)
    # Chunks without a pattern are all zero: compute that CRC once.
    zero_chunk = zlib.crc32(bytes(CHUNK))
    touched = {}
    with open(image, 'rb') as f:
        for off, data in patterns(distinct):
            if off < START:
                continue
            i = min((off - START) // CHUNK, COUNT)
            if i not in touched:
                f.seek(START + i * CHUNK)
                touched[i] = zlib.crc32(f.read(CHUNK if i < COUNT else LAST))
    words = [touched.get(i, zero_chunk) for i in range(COUNT)]
    words.append(touched.get(COUNT, zlib.crc32(bytes(LAST))))
    words += [0] * (2047 - len(words))
    with open(expected, 'wb') as f:
        f.write(struct.pack('>2047I', *words) + b'9056')


if __name__ == '__main__':
    main()
