#!/usr/bin/env python3
"""Independent reading of toneshift's outputs, for the tests.

Usage: spt_dump.py BASE  -- reads BASE.spt and prints
  count N
  entry TYPE RATE LOOP LOOPEND END CURRENT RESERVED     (one per entry)
  adpcm F0 F1 ... F22                                   (one per ADPCM entry, signed)
  trailing K                                            (bytes left over; must be 0)
Numbers in decimal. The layout: u32 count, 7 x u32 per entry, then one
46-byte record (23 x u16) per entry whose type is 0 or 1; all big-endian.
"""
import struct
import sys

base = sys.argv[1]
data = open(base + ".spt", "rb").read()
(count,) = struct.unpack_from(">I", data, 0)
print("count", count)
pos = 4
types = []
for _ in range(count):
    fields = struct.unpack_from(">7I", data, pos)
    pos += 28
    types.append(fields[0])
    print("entry", *fields)
for t in types:
    if t in (0, 1):
        print("adpcm", *struct.unpack_from(">23h", data, pos))
        pos += 46
print("trailing", len(data) - pos)
