#!/usr/bin/env python3
"""Damaged copies of a module file (.rel), for the example loader.

    rel_damage.py kinds REL OUTDIR     one file per kind of damage below,
                                       OUTDIR/<kind>.rel; prints the kinds
    rel_damage.py sweep REL OUTDIR     every byte of the header, the
                                       section table, the import table and
                                       the runs with its low bit and with
                                       its high bit flipped, and the file
                                       cut at each of their boundaries and
                                       halfway into each: OUTDIR/<n>.rel,
                                       one line "<n> <what>" each

The file is read with struct alone (the layout of the module file: a
76-byte big-endian header, 8 bytes a section at sectionInfoOffset, the
import table at impOffset, the runs after it to the end of the file), so
the damage does not depend on the loader's own reading. A kind that the
file gives no place for (a run against a module, when it has none) is left
out and not printed. The section contents (code and data) are never
touched: a module file carries no checksum, so no loader can tell changed
code from the code the file was made with."""
import os
import struct
import sys

R_MOD_SKIP, R_MOD_SECTION, R_MOD_END = 201, 202, 203
BRANCHES = {2, 7, 8, 9, 10, 11, 12, 13}


class Rel:
    def __init__(self, blob):
        self.blob = blob
        (self.id, self.num_sections, self.table, self.bss_size, self.rel_offset, self.imp_offset,
         self.imp_size) = (struct.unpack_from(">I", blob, at)[0] for at in (0, 12, 16, 32, 36, 40, 44))
        self.sections = [struct.unpack_from(">II", blob, self.table + 8 * i) for i in range(self.num_sections)]
        self.imports = [struct.unpack_from(">II", blob, self.imp_offset + 8 * k) for k in range(self.imp_size // 8)]
        # Every patch record: (file offset of the record, the run's id, patched section, position, type,
        # target section, addend, file offset of the section record before it).
        self.patches = []
        for target, run in self.imports:
            at, section, position, group = run, None, 0, None
            while True:
                offset, typ, sec, addend = struct.unpack_from(">HBBI", blob, at)
                if typ == R_MOD_END:
                    break
                if typ == R_MOD_SECTION:
                    section, position, group = sec, 0, at
                elif typ == R_MOD_SKIP:
                    position += offset
                else:
                    position += offset
                    self.patches.append((at, target, section, position, typ, sec, addend, group))
                at += 8

    def contents(self):
        """(index, file offset, size) of the sections with contents."""
        return [(i, off & ~1, size) for i, (off, size) in enumerate(self.sections) if off & ~1]

    def word(self, at, value):
        return self.blob[:at] + struct.pack(">I", value & 0xFFFFFFFF) + self.blob[at + 4:]

    def byte(self, at, value):
        return self.blob[:at] + bytes([value & 0xFF]) + self.blob[at + 1:]

    def half(self, at, value):
        return self.blob[:at] + struct.pack(">H", value & 0xFFFF) + self.blob[at + 2:]


def kinds(rel):
    """(kind, damaged bytes) for every kind the file has a place for."""
    b = rel.blob
    out = []
    contents = rel.contents()
    code = [c for c in contents if rel.sections[c[0]][0] & 1]
    table_end = rel.table + 8 * rel.num_sections
    entry = lambda i: rel.table + 8 * i
    # The header.
    out.append(("truncated-header", b[:40]))
    out.append(("version", rel.word(28, 2)))
    out.append(("id-zero", rel.word(0, 0)))
    out.append(("numsections-too-many", rel.word(12, 0x1000)))
    out.append(("numsections-past-end", rel.word(12, (len(b) - rel.table) // 8 + 1)))
    out.append(("table-past-end", rel.word(16, len(b) - 4)))
    out.append(("table-over-header", rel.word(16, 8)))
    out.append(("align-not-power-of-two", rel.word(64, 3)))
    out.append(("bss-size-short", rel.word(32, 0) if rel.bss_size else None))
    # The sections.
    out.append(("truncated-table", b[:rel.table + 4]))
    first, second = contents[0], contents[-1]
    out.append(("truncated-contents", b[:(first[1] + first[2] // 2) if first[2] > 1 else first[1]]))
    out.append(("section-past-end", rel.word(entry(second[0]) + 4, len(b) - second[1] + 8)))
    out.append(("section-offset-past-end", rel.word(entry(second[0]), (len(b) + 2) | (rel.sections[second[0]][0] & 1))))
    out.append(("section-over-header", rel.word(entry(first[0]), 0x10 | (rel.sections[first[0]][0] & 1))))
    out.append(("section-over-table", rel.word(entry(first[0]), (table_end - 8) | (rel.sections[first[0]][0] & 1))))
    if len(contents) >= 2:
        a, c = contents[0], contents[1]
        out.append(("sections-overlap", rel.word(entry(c[0]), (a[1] + 4) | (rel.sections[c[0]][0] & 1))))
    if rel.imp_size:
        out.append(("section-into-imports", rel.word(entry(second[0]) + 4, rel.imp_offset - second[1] + 8)))
    out.append(("code-without-contents", rel.word(entry(code[0][0]), 1) if code else None))
    # The entry points (header bytes 48 to 50, words 52 to 60).
    out.append(("entry-section-index", rel.byte(48, 0xFE)))
    data = [c for c in contents if not rel.sections[c[0]][0] & 1]
    out.append(("entry-section-not-code", rel.byte(48, data[0][0]) if b[48] and data else None))
    out.append(("entry-offset-past-section", rel.word(52, rel.sections[b[48]][1] + 4) if b[48] else None))
    out.append(("entry-offset-unaligned", rel.word(52, struct.unpack_from(">I", b, 52)[0] + 2) if b[48] else None))
    out.append(("entry-offset-without-section", rel.byte(48, 0) if b[48] and struct.unpack_from(">I", b, 52)[0]
                else None))
    # _prolog's section cut to end 2 bytes into its last word, and _prolog
    # moved onto that word, which runs past the section's end.
    if b[48] and rel.sections[b[48]][1] >= 8:
        cut = rel.sections[b[48]][1] // 4 * 4 - 2
        out.append(("entry-word-past-section", Rel(rel.word(entry(b[48]) + 4, cut)).word(52, cut - 2)))
    if rel.imp_size:
        # The import table and the runs.
        out.append(("truncated-imports", b[:rel.imp_offset + 4]))
        out.append(("truncated-runs", b[:-8]))
        out.append(("imports-past-end", rel.word(40, 0xFFFFFFF0)))
        out.append(("imports-over-contents", rel.word(40, first[1]) if first[1] != rel.imp_offset else None))
        out.append(("impsize-not-whole-entries", rel.word(44, rel.imp_size + 4)))
        out.append(("impsize-past-end", rel.word(44, len(b))))
        out.append(("reloffset-moved", rel.word(36, rel.rel_offset + 8)))
        out.append(("run-past-end", rel.word(rel.imp_offset + 4, len(b) - 4)))
        out.append(("run-moved", rel.word(rel.imp_offset + 4, rel.imports[0][1] + 8)))
        out.append(("run-into-contents", rel.word(rel.imp_offset + 4, first[1])))
        if len(rel.imports) >= 2:
            out.append(("import-twice", rel.word(rel.imp_offset + 8, rel.imports[0][0])))
            # The first two entries' ids swapped, their runs left in place.
            swapped = rel.word(rel.imp_offset, rel.imports[1][0])
            out.append(("imports-out-of-order", Rel(swapped).word(rel.imp_offset + 8, rel.imports[0][0])))
        out.append(("trailing-bytes", b + bytes(8)))
        run = rel.imports[0][1]
        out.append(("section-record-index", rel.byte(run + 3, 0xFF)))
        out.append(("section-record-not-loaded", rel.byte(run + 3, 0)))
        out.append(("section-record-damaged", rel.word(run + 4, 4)))
        out.append(("no-section-record", rel.byte(run + 2, 1)))
        end = next(at for at in range(run, len(b), 8) if b[at + 2] == R_MOD_END)
        out.append(("end-record-damaged", rel.word(end + 4, 1)))
        out.append(("no-end-record", rel.byte(len(b) - 6, 10)))
        p = rel.patches[0]
        for t in (0, 14, 200, 255):
            out.append((f"relocation-type-{t}", rel.byte(p[0] + 2, t)))
        out.append(("skip-record-damaged", rel.half(p[0], 0x10)[:p[0] + 2] + bytes([R_MOD_SKIP]) +
                    rel.blob[p[0] + 3:]))
        out.append(("offset-past-section", rel.half(p[0], 0xFFFF)))
        # The module's own id changed: its own run looks like one against a
        # module that is not given, which would leave its patches undone.
        if any(q[1] == rel.id for q in rel.patches):
            out.append(("id-changed", rel.word(0, rel.id | 0x01000000)))
        # A branch record retyped from a 24-bit to a 14-bit field, and a
        # half-word patch moved onto an instruction's opcode half.
        for q in rel.patches:
            if q[4] == 10:
                out.append(("branch-field-mismatch", rel.byte(q[0] + 2, 11)))
                break
        for q in rel.patches:
            offset = struct.unpack_from(">H", b, q[0])[0]
            if q[4] in (3, 4, 5, 6) and rel.sections[q[2]][0] & 1 and offset >= 2:
                out.append(("half-word-on-opcode", rel.half(q[0], offset - 2)))
                break
        out.append(("offset-unaligned", rel.half(p[0], struct.unpack_from(">H", b, p[0])[0] + 1)))
        # A group of branch patches whose section record names a data
        # section large enough for them instead.
        for q in rel.patches:
            room = next((i for i, _, size in data if size > q[3] + 4), None)
            if q[4] in BRANCHES and room is not None:
                out.append(("branch-patched-in-data", rel.byte(q[7] + 3, room)))
                break
        modules = [q for q in rel.patches if q[1] != 0]
        # A pointer (a word patch) past the end of its section, and a
        # half-word patch's target past the 32 KiB beyond it that a
        # compiler's folded offset may reach.
        for kind, types, beyond in (("addend-past-section", (1,), 0x40),
                                    ("half-word-addend-out-of-reach", (3, 4, 5, 6), 0x8000)):
            for q in modules:
                if q[4] in types:
                    target_length = rel.sections[q[5]][1] if q[1] == rel.id else 0x7FFF0000
                    out.append((kind, rel.word(q[0] + 4, target_length + beyond)))
                    break
        if modules:
            q = modules[0]
            out.append(("target-section-index", rel.byte(q[0] + 3, 0xEE)))
            out.append(("target-section-not-loaded", rel.byte(q[0] + 3, 0)))
        for q in rel.patches:
            if q[1] != 0 and q[4] in BRANCHES:
                out.append(("branch-addend-past-section", rel.word(q[0] + 4, 0x7FFF0000)))
                break
        for q in rel.patches:
            if q[1] == 0:
                out.append(("program-target-outside", rel.word(q[0] + 4, 0x100)))
                break
        # A call into the program 2 bytes into its target: inside the
        # program's code, off a word.
        for q in rel.patches:
            if q[1] == 0 and q[4] in BRANCHES:
                out.append(("program-branch-off-word", rel.word(q[0] + 4, q[6] + 2)))
                break
    return [(k, v) for k, v in out if v is not None]


def sweep(rel):
    """(what, damaged bytes): bit flips over the file's structure and cuts."""
    b = rel.blob
    regions = [("header", 0, 76), ("section table", rel.table, rel.table + 8 * rel.num_sections)]
    if rel.imp_size:
        regions += [("import table", rel.imp_offset, rel.imp_offset + rel.imp_size), ("runs", rel.rel_offset, len(b))]
    out = []
    for name, start, end in regions:
        for at in range(start, end):
            for bit in (0x01, 0x80):
                out.append((f"{name} byte {at - start} ^ {bit:#04x}", rel.byte(at, b[at] ^ bit)))
    cuts = sorted({c for _, start, end in regions for c in (start, (start + end) // 2, end - 1)} |
                  {(off & ~1) + size // 2 for off, size in rel.sections if off & ~1})
    out += [(f"cut at {c}", b[:c]) for c in cuts if 0 <= c < len(b)]
    return out


def main(argv):
    if len(argv) != 4 or argv[1] not in ("kinds", "sweep"):
        sys.stderr.write(__doc__)
        return 2
    rel = Rel(open(argv[2], "rb").read())
    os.makedirs(argv[3], exist_ok=True)
    if argv[1] == "kinds":
        for kind, data in kinds(rel):
            open(os.path.join(argv[3], kind + ".rel"), "wb").write(data)
            print(kind)
    else:
        for n, (what, data) in enumerate(sweep(rel)):
            open(os.path.join(argv[3], f"{n}.rel"), "wb").write(data)
            print(n, what)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
