#!/usr/bin/env python3
"""Independent check of an .mrv image against the ELF executable it came from.

Reads both files with struct only and verifies: the header layout (slots in
order from offset 256, each on a multiple of 32, sizes multiples of 32, file
length equal to the end of the last segment, zero padding), the entry point,
and that every byte of every loadable segment's file image is found in the
image at its load address. Prints "ok" or the first problem and exits 1.
"""
import struct
import sys


def fail(msg):
    print(msg)
    sys.exit(1)


def main(elf_path, mrv_path):
    elf = open(elf_path, "rb").read()
    mrv = open(mrv_path, "rb").read()
    if elf[:4] != b"\x7fELF" or elf[5] != 2:
        fail("not a big-endian ELF file")
    (e_type, _machine, _version, e_entry, e_phoff, _shoff, _flags, _ehsize,
     e_phentsize, e_phnum) = struct.unpack_from(">HHIIIIIHHH", elf, 16)
    if len(mrv) < 256:
        fail("image shorter than its header")
    w = struct.unpack_from(">64I", mrv, 0)
    t_off, d_off = w[0:7], w[7:18]
    t_addr, d_addr = w[18:25], w[25:36]
    t_size, d_size = w[36:43], w[43:54]
    entry = w[56]
    if entry != e_entry:
        fail("entry 0x%x, ELF says 0x%x" % (entry, e_entry))
    if any(w[57:64]):
        fail("reserved words not zero")

    segments = []  # (address, file offset, size) of each used slot
    expect = 256
    for offs, addrs, sizes in ((t_off, t_addr, t_size), (d_off, d_addr, d_size)):
        for o, a, s in zip(offs, addrs, sizes):
            if s == 0:
                if o or a:
                    fail("unused slot with offset or address")
                continue
            if o != expect or o % 32 or s % 32:
                fail("slot at 0x%x size 0x%x, expected offset 0x%x" % (o, s, expect))
            segments.append((a, o, s))
            expect = o + s
    if len(mrv) != expect:
        fail("file length 0x%x, layout ends at 0x%x" % (len(mrv), expect))

    found = 0
    for i in range(e_phnum):
        p_type, p_offset, p_vaddr, _pa, p_filesz, _memsz, _pflags, _al = struct.unpack_from(
            ">8I", elf, e_phoff + i * e_phentsize)
        if p_type != 1 or p_filesz == 0:
            continue
        want = elf[p_offset:p_offset + p_filesz]
        for a, o, s in segments:
            if a == p_vaddr:
                if mrv[o:o + p_filesz] != want:
                    fail("segment %d bytes differ" % i)
                if any(mrv[o + p_filesz:o + s]):
                    fail("segment %d padding not zero" % i)
                found += 1
                break
        else:
            fail("segment %d at 0x%x not in the image" % (i, p_vaddr))
    if found != len(segments):
        fail("image holds segments the ELF does not load")
    print("ok %d segments" % found)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
