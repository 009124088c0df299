#!/usr/bin/env python3
"""The checksum table sumstamp writes, from Python's zlib.crc32 alone: the
CRC-32 of each 1 MiB chunk from 0x8000 on (1,392 of them, then one of
0x58000 bytes) as big-endian words, zeros, and "9056" as the last word of
8,192 bytes. The yardstick and the oracle of scripts/bench.sh.

  zlib_table.py IMAGE TABLE
"""
import struct
import sys
import zlib

START, CHUNK, COUNT, LAST, SIZE = 0x8000, 0x100000, 1392, 0x58000, 8192


def main(image, table):
    words = []
    with open(image, 'rb', buffering=0) as f:
        f.seek(START)
        for i in range(COUNT + 1):
            data = f.read(CHUNK if i < COUNT else LAST)
            words.append(zlib.crc32(data))
    out = b''.join(struct.pack('>I', w) for w in words)
    out += bytes(SIZE - 4 - len(out)) + b'9056'
    with open(table, 'wb') as f:
        f.write(out)


if __name__ == '__main__':
    main(*sys.argv[1:3])
