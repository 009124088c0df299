#!/usr/bin/env python3
"""Checks that the example readers name every field as the manual does.

    check_reader_fields.py DOCS FORMATS

DOCS is a folder holding file-formats.md and quadnib.md, FORMATS one
holding readers.py (the source tree's docs/ and demos/formats, or a
staged kit's docs/ and examples/formats). The pages tell their readers to
crib from readers.py, so every table of those pages with a "field" column
is held against the record readers.py returns for it: each field the table
names (in backticks) is a field of the record, in the table's order (a
table that names its fields in words only has nothing to hold). The
WTART paragraph's twenty names are held against the reader's list the same
way. A table with a "field" column that no row below covers fails too, so
a new table cannot go unchecked.

Prints one line per problem and a summary line; status 0 when every table
agrees, 1 otherwise, 2 for a bad command line."""
import importlib.util
import os
import re
import sys

# (page, a field of the table, the record's fields from readers) - one row
# per table, the table found by the field named here.
TABLES = [
    ("quadnib.md", "sampleCount", lambda r: r.Dsp._fields),
    ("quadnib.md", "pred_scale", lambda r: r.AdpcmRecord._fields),
    ("file-formats.md", "loopEndAddr", lambda r: r.Sound._fields),
    ("file-formats.md", "percussiveInstOffset", lambda r: r.Wavetable._fields),
    ("file-formats.md", "eg1Release", lambda r: r.ART_FIELDS),
    ("file-formats.md", "unityNote", lambda r: r.Region._fields),
    ("file-formats.md", "adpcmIndex", lambda r: r.Sample._fields),
    ("file-formats.md", "dataAreaOffset", lambda r: r.DPF_HEADER),
    ("file-formats.md", "discOffset", lambda r: r.DpfItem._fields),
    ("file-formats.md", "bssLength", lambda r: r.Mrv._fields),
    ("file-formats.md", "sectionInfoOffset", lambda r: r.REL_FIELDS),
    ("file-formats.md", "addend", lambda r: r.Relocation._fields),
]
# Paragraphs that list a record's fields in order: (page, the text that
# begins the list, the reader's list).
LISTS = [
    ("file-formats.md", "`WTART` (80 bytes): twenty s32 values in this order:", lambda r: r.ART_FIELDS),
]

NAME = re.compile(r"`([A-Za-z_]\w*)")
FENCE = re.compile(r"^\s{0,3}(```|~~~)")


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def field_tables(text):
    """Each table with a "field" column: (its first line number, the names
    in backticks of that column, in row order)."""
    tables = []
    lines = text.split("\n")
    fenced = False
    i = 0
    while i < len(lines):
        if FENCE.match(lines[i]):
            fenced = not fenced
        if not fenced and lines[i].lstrip().startswith("|") and i + 1 < len(lines) and \
                re.fullmatch(r"\s*\|?[\s:|-]+\|?\s*", lines[i + 1]):
            head = [c.lower() for c in cells(lines[i])]
            start = i
            i += 2
            rows = []
            while i < len(lines) and lines[i].lstrip().startswith("|"):
                rows.append(cells(lines[i]))
                i += 1
            if "field" in head and rows:
                column = head.index("field")
                names = [m.group(1) for row in rows if column < len(row) for m in [NAME.match(row[column])] if m]
                tables.append((start + 1, names))
            continue
        i += 1
    return tables


def record_fields(readers, fields):
    """The reader's fields for a row; none when readers.py lacks the record."""
    try:
        return tuple(fields(readers))
    except AttributeError:
        return ()


def in_order(names, fields):
    """The names are fields of the record, in the record's order."""
    at = -1
    for name in names:
        if name not in fields or list(fields).index(name) < at:
            return False
        at = list(fields).index(name)
    return True


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    docs, formats = argv[1], argv[2]
    spec = importlib.util.spec_from_file_location("readers", os.path.join(formats, "readers.py"))
    readers = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(readers)
    problems = checked = 0
    pages = {page for page, _, _ in TABLES + LISTS}
    for page in sorted(pages):
        text = open(os.path.join(docs, page), encoding="utf-8").read()
        for line, names in field_tables(text):
            if not names:
                continue
            rows = [(key, fields) for p, key, fields in TABLES if p == page and key in names]
            if len(rows) != 1:
                print(f"{page}:{line}: a table of fields {names} that {'no' if not rows else 'more than one'} "
                      "row of check_reader_fields.py covers")
                problems += 1
                continue
            fields = record_fields(readers, rows[0][1])
            checked += 1
            if not in_order(names, fields):
                print(f"{page}:{line}: the page's fields {names} are not the reader's {list(fields)}")
                problems += 1
        for p, start, fields in LISTS:
            if p != page:
                continue
            at = text.find(start)
            if at < 0:
                print(f"{page}: no paragraph begins {start!r}")
                problems += 1
                continue
            sentence = re.split(r"\.\s", text[at + len(start):], 1)[0]
            names = NAME.findall(sentence)
            checked += 1
            if names != list(record_fields(readers, fields)):
                print(f"{page}: the list after {start!r} names {names}, the reader {list(record_fields(readers, fields))}")
                problems += 1
        for _, key, _ in [t for t in TABLES if t[0] == page]:
            if not any(key in names for _, names in field_tables(text)):
                print(f"{page}: no table of fields names `{key}`")
                problems += 1
    print(f"reader fields: {checked} tables and lists checked, {problems} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
