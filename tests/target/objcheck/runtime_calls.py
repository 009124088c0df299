#!/usr/bin/env python3
"""The calls the kit's target headers declare that no kit archive defines:
they come from the console's own run-time library. Keeps the table of
docs/runtime-calls.md true.

    runtime_calls.py --check PAGE INCLUDE ARCHIVE...
    runtime_calls.py --write PAGE INCLUDE ARCHIVE...

INCLUDE is the folder that holds marvesk/ (the source tree's include/):
every header under marvesk/ except marvesk/private/ is read, as the kit
stages them. The PowerPC compiler lists each header's function
declarations (powerpc-linux-gnu-gcc -aux-info, which names the file of
each), so a declaration is credited to the header that holds it; functions
defined in a header (static inline) and macros are not calls into a
library. The archives' defined symbols are read with the PowerPC nm. The
table lists, per header, the declared functions no archive defines.

--write replaces the table between the page's marks; --check compares them
and prints the difference. Status 0 when the page holds the table, 1 when it
differs, 2 for a bad command line or a header the compiler refuses."""
import difflib
import os
import re
import subprocess
import sys
import tempfile

PREFIX = os.environ.get("KIT_PPC_PREFIX", "powerpc-linux-gnu-")
BEGIN = "<!-- runtime-calls: begin (generated) -->"
END = "<!-- runtime-calls: end -->"


def headers(include):
    root = os.path.join(include, "marvesk")
    found = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if os.path.relpath(os.path.join(folder, d), root) != "private")
        for name in sorted(files):
            if name.endswith(".h"):
                found.append(os.path.relpath(os.path.join(folder, name), include))
    return sorted(found)


AUX = re.compile(r"^/\* (.*):(\d+):([NO])([CF]) \*/ (.*)$")


def declared_functions(include):
    """{function: header} for every function a header declares, as the
    PowerPC compiler lists them (-aux-info: each function declared or
    defined in the translation unit, with its file and whether it is a
    definition)."""
    found = {}
    for header in headers(include):
        with tempfile.TemporaryDirectory() as scratch:
            aux = os.path.join(scratch, "decls.aux")
            run = subprocess.run([PREFIX + "gcc", "-mcpu=750", "-std=gnu11", "-fsyntax-only", "-I", include,
                                  "-aux-info", aux, "-x", "c", os.path.join(include, header)],
                                 capture_output=True, text=True)
            if run.returncode != 0:
                sys.stderr.write(run.stderr)
                raise SystemExit(2)
            lines = open(aux, encoding="utf-8").read().splitlines()
        for line in lines:
            m = AUX.match(line)
            if not m or m.group(4) != "C":
                continue  # a definition (static inline) is no call into a library
            path = os.path.normpath(os.path.join(include, m.group(1)))
            owner = os.path.relpath(path, include)
            if not owner.startswith("marvesk" + os.sep) or owner.startswith(os.path.join("marvesk", "private")):
                continue
            text = m.group(5)
            # The name stands before the first '(' that opens a parameter
            # list: "void (*f (int)) (void)" declares f.
            for paren in re.finditer(r"\((?!\s*\*)", text):
                name = re.search(r"([A-Za-z_]\w*)\s*$", text[:paren.start()])
                if name:
                    found.setdefault(name.group(1), owner)
                    break
    return found


def defined_symbols(archives):
    defined = set()
    for archive in archives:
        out = subprocess.run([PREFIX + "nm", "-g", "--defined-only", archive], check=True, capture_output=True,
                             text=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 3:
                defined.add(parts[2])
    return defined


def table(include, archives):
    defined = defined_symbols(archives)
    by_header = {}
    for name, header in declared_functions(include).items():
        if name not in defined:
            by_header.setdefault(header, []).append(name)
    lines = ["| header | declared there, defined by the console's run-time library |", "|---|---|"]
    for header in sorted(by_header):
        names = ", ".join(f"`{n}`" for n in sorted(by_header[header]))
        lines.append(f"| `{header}` | {names} |")
    return lines


def page_table(text):
    if BEGIN not in text or END not in text:
        return None
    inner = text.split(BEGIN, 1)[1].split(END, 1)[0]
    return [line for line in inner.strip("\n").splitlines()]


def main(argv):
    if len(argv) < 5 or argv[1] not in ("--check", "--write"):
        sys.stderr.write("usage: runtime_calls.py --check|--write PAGE INCLUDE ARCHIVE...\n")
        return 2
    mode, page, include, archives = argv[1], argv[2], os.path.abspath(argv[3]), argv[4:]
    want = table(include, archives)
    text = open(page, encoding="utf-8").read()
    have = page_table(text)
    if have is None:
        sys.stderr.write(f"{page}: no table between the marks\n  {BEGIN}\n  {END}\n")
        return 1 if mode == "--check" else 2
    if mode == "--write":
        before, rest = text.split(BEGIN, 1)
        after = rest.split(END, 1)[1]
        with open(page, "w", encoding="utf-8") as f:
            f.write(before + BEGIN + "\n" + "\n".join(want) + "\n" + END + after)
        print(f"{page}: {len(want) - 2} headers")
        return 0
    if have == want:
        count = sum(line.count("`") // 2 - 1 for line in want[2:])
        print(f"{page}: the table holds the {count} calls of {len(want) - 2} headers that no kit archive defines")
        return 0
    sys.stdout.writelines(difflib.unified_diff([l + "\n" for l in have], [l + "\n" for l in want], "page", "archives"))
    print(f"{page}: the table differs from the archives (tests/target/objcheck/runtime_calls.py --write {page} ...)")
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
