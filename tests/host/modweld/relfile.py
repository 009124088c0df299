#!/usr/bin/env python3
"""Independent reader of relocatable module files for the tests.

  relfile.py dump FILE
      prints the header, the section table, the import table and every run
      in a plain text form the tests compare against hand-worked values.
  relfile.py link OUT MODULE.rel:BASE[,BASE...] ... [--exe SYMS]
      a reference loader: places each module's loaded sections at the given
      addresses (one per section index, 0 for unloaded ones), applies every
      run with the PowerPC ABI formulas (against other given modules, itself
      and the executable, whose absolute addresses are the addends), and
      writes each patched section's bytes to OUT/<module>.<index>.bin.
"""
import os
import struct
import sys

HEADER = struct.Struct(">IIIIIIIIIIIIBBBBIIIIII")
FIELDS = ("id r1 r2 numSections sectionInfoOffset nameOffset nameSize version bssSize relOffset "
          "impOffset impSize prologSection epilogSection unresolvedSection r3 prolog epilog "
          "unresolved align bssAlign fixSize").split()


def parse(data):
    h = dict(zip(FIELDS, HEADER.unpack_from(data, 0)))
    sections = [struct.unpack_from(">II", data, h["sectionInfoOffset"] + 8 * i) for i in range(h["numSections"])]
    imports = [struct.unpack_from(">iI", data, h["impOffset"] + 8 * i) for i in range(h["impSize"] // 8)]
    runs = []
    for imp_id, offset in imports:
        records = []
        while True:
            rec = struct.unpack_from(">HBBI", data, offset)
            records.append(rec)
            offset += 8
            if rec[1] == 203:
                break
        runs.append((imp_id, records))
    return h, sections, imports, runs


def dump(path):
    data = open(path, "rb").read()
    h, sections, imports, runs = parse(data)
    print("size", len(data))
    print("header", " ".join("%s=%d" % (k, h[k]) for k in FIELDS))
    for i, (off, size) in enumerate(sections):
        print("section %d offset=%d size=%d" % (i, off, size))
    for imp_id, offset in imports:
        print("import id=%d offset=%d" % (imp_id, offset))
    for imp_id, records in runs:
        print("run %d: %s" % (imp_id, " ".join("%d/%d/%d/%d" % r for r in records)))


def lo(v):
    return v & 0xFFFF


def ha(v):
    return ((v + 0x8000) >> 16) & 0xFFFF


def patch(mem, pos, rtype, value, where):
    """Applies one PowerPC relocation of type 1 to 13 at mem[pos]."""
    word = struct.unpack_from(">I", mem, pos & ~3)[0] if rtype not in (3, 4, 5, 6) else None
    if rtype == 1:
        struct.pack_into(">I", mem, pos, value & 0xFFFFFFFF)
    elif rtype == 2:
        struct.pack_into(">I", mem, pos, (word & 0xFC000003) | (value & 0x03FFFFFC))
    elif rtype == 3 or rtype == 4:
        struct.pack_into(">H", mem, pos, lo(value))
    elif rtype == 5:
        struct.pack_into(">H", mem, pos, (value >> 16) & 0xFFFF)
    elif rtype == 6:
        struct.pack_into(">H", mem, pos, ha(value))
    elif rtype in (7, 8, 9):
        struct.pack_into(">I", mem, pos, (word & 0xFFFF0003) | (value & 0xFFFC))
    elif rtype == 10:
        struct.pack_into(">I", mem, pos, (word & 0xFC000003) | ((value - where) & 0x03FFFFFC))
    elif rtype in (11, 12, 13):
        struct.pack_into(">I", mem, pos, (word & 0xFFFF0003) | ((value - where) & 0xFFFC))
    else:
        raise SystemExit("unsupported type %d" % rtype)


def link(out, specs):
    modules = {}
    for spec in specs:
        path, bases = spec.rsplit(":", 1)
        data = open(path, "rb").read()
        h, sections, imports, runs = parse(data)
        bases = [int(b, 0) for b in bases.split(",")]
        mem = {}
        for i, (off, size) in enumerate(sections):
            if size and off:
                mem[i] = bytearray(data[off & ~1:(off & ~1) + size])
        modules[h["id"]] = (os.path.basename(path), bases, mem, runs)
    for mid, (name, bases, mem, runs) in modules.items():
        for imp_id, records in runs:
            if imp_id != 0 and imp_id not in modules:
                continue
            section, pos = None, 0
            for offset, rtype, sec, addend in records:
                if rtype == 202:
                    section, pos = sec, 0
                elif rtype == 201:
                    pos += offset
                elif rtype == 203:
                    break
                else:
                    pos += offset
                    value = addend if imp_id == 0 else modules[imp_id][1][sec] + addend
                    patch(mem[section], pos, rtype, value, bases[section] + pos)
        for i, b in mem.items():
            open(os.path.join(out, "%s.%d.bin" % (name, i)), "wb").write(b)


if __name__ == "__main__":
    if sys.argv[1] == "dump":
        dump(sys.argv[2])
    elif sys.argv[1] == "link":
        link(sys.argv[2], sys.argv[3:])
