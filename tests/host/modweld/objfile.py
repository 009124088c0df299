#!/usr/bin/env python3
"""The object objweld should write, built byte by byte from the 32-bit
big-endian ELF layout and the object notes in docs/modweld.md (independent
of the tool's code):

  objfile.py OUT DATA SECTION ALIGN BEGIN END NAME...

SECTION is .data, .rodata or .text; ALIGN the payload's sh_addralign; BEGIN
and END the begin and end symbols' names (END '-' for none); the NAMEs are
.strtab's names in the order they were added (a repeated name: the symbol
points at its last copy).
"""
import struct
import sys

SHSTRTAB = b"\0.data\0.rodata\0.shstrtab\0.strtab\0.symtab\0.text\0"
PAYLOAD = {".data": (1, 3), ".rodata": (7, 2), ".text": (41, 6)}  # sh_name, sh_flags


def build(data, section, align, begin, end, names):
    assert len(SHSTRTAB) == 47
    strtab, offset = b"\0", {}
    for name in names:
        offset[name] = len(strtab)
        strtab += name.encode() + b"\0"
    symtab_size = 16 * (3 if end else 2)
    shstrtab_offset = 256 + symtab_size
    strtab_offset = shstrtab_offset + 48
    payload_align = align if align >= 2 else 8
    payload_offset = -(-(strtab_offset + len(strtab)) // payload_align) * payload_align
    sh_name, sh_flags = PAYLOAD[section]

    out = b"\x7fELF" + bytes([1, 2, 1]) + bytes(9)
    out += struct.pack(">HHIIIIIHHHHHH", 1, 20, 1, 0, 0, 56, 0x80000000, 52, 32, 0, 40, 5, 2)
    out += bytes(4)
    for header in ((0,) * 10,
                   (33, 2, 0, 0, 256, symtab_size, 3, 1, 0, 16),
                   (15, 3, 0, 0, shstrtab_offset, 47, 0, 0, 0, 0),
                   (25, 3, 0, 0, strtab_offset, len(strtab), 0, 0, 0, 0),
                   (sh_name, 1, sh_flags, 0, payload_offset, len(data), 0, 0, align, 0)):
        out += struct.pack(">10I", *header)
    assert len(out) == 256
    out += struct.pack(">IIIBBH", 0, 0, 0, 0, 0, 0)
    out += struct.pack(">IIIBBH", offset[begin], 0, len(data), 0x11, 0, 4)
    if end:
        out += struct.pack(">IIIBBH", offset[end], len(data), 0, 0x11, 0, 4)
    assert len(out) == shstrtab_offset
    out += SHSTRTAB + b"\0"
    assert len(out) == strtab_offset
    out += strtab
    assert len(out) <= payload_offset
    return out + bytes(payload_offset - len(out)) + data


if __name__ == "__main__":
    out, data, section, align, begin, end = sys.argv[1:7]
    with open(data, "rb") as f:
        payload = f.read()
    obj = build(payload, section, int(align), begin, None if end == "-" else end, sys.argv[7:])
    with open(out, "wb") as f:
        f.write(obj)
