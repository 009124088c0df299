#!/usr/bin/env python3
"""Checks a staged kit (the folder scripts/common.sh stages as dist/).

    check_stage.py DIST
    check_stage.py --install BUILD_DIR   (installs the tree's components
                                          "kit" and "devtools" into a
                                          temporary folder, then checks it)

What a staged kit may hold, and nothing else:
  bin/, bin/checking/            programs
  lib/, lib/checking/            shared libraries
  include/marvesk/...            public headers (never include/marvesk/private)
  ppc/lib/*.a, ppc/reldemo/*.o   target archives and demo modules
  devtools/bin/, devtools/lib/   the development tools
No test program, fixture or benchmark; no library exports a zv::test symbol;
every program and library carries a search path relative to itself
($ORIGIN), and every kit library it needs resolves to the staged copy.
The file tools used (readelf, nm, ldd) are binutils' and glibc's."""
import os
import re
import subprocess
import sys
import tempfile

PLACES = {
    "bin": "program", "bin/checking": "program",
    "lib": "library", "lib/checking": "library",
    "devtools/bin": "program", "devtools/lib": "library",
    "ppc/lib": "archive", "ppc/reldemo": "module",
}
# Names that only tests, fixtures and benchmarks use.
TEST_NAMES = re.compile(r"(_test|test_|stub|fixture|zvord|gtest|gmock|fakekit|bench|holdlock)", re.I)


def run(args):
    return subprocess.run(args, capture_output=True, text=True, check=False)


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def check(dist):
    problems = []
    elves = []
    staged_libs = {}
    for folder, _, files in os.walk(dist):
        rel_folder = os.path.relpath(folder, dist).replace(os.sep, "/")
        for name in files:
            path = os.path.join(folder, name)
            rel = name if rel_folder == "." else f"{rel_folder}/{name}"
            if "private" in rel.split("/"):
                problems.append(f"{rel}: private header staged")
                continue
            if rel_folder == "include/marvesk" or rel_folder.startswith("include/marvesk/"):
                if not name.endswith(".h"):
                    problems.append(f"{rel}: not a header")
                continue
            if TEST_NAMES.search(name):
                problems.append(f"{rel}: a test program or fixture staged")
                continue
            kind = PLACES.get(rel_folder)
            if kind is None:
                problems.append(f"{rel}: not a place of the kit")
            elif kind == "archive" and not name.endswith(".a"):
                problems.append(f"{rel}: not an archive")
            elif kind == "module" and not name.endswith(".o"):
                problems.append(f"{rel}: not a module")
            elif kind == "library" and not re.fullmatch(r"lib.+\.so", name):
                problems.append(f"{rel}: not a shared library")
            elif kind == "program" and not os.access(path, os.X_OK):
                problems.append(f"{rel}: not executable")
            if kind in ("program", "library"):
                if not is_elf(path):
                    problems.append(f"{rel}: not an ELF file")
                    continue
                elves.append((rel, path))
                if kind == "library":
                    staged_libs.setdefault(name, []).append(os.path.realpath(path))

    for rel, path in elves:
        dyn = run(["readelf", "-d", path]).stdout
        if "(RPATH)" in dyn:
            problems.append(f"{rel}: has an RPATH (only RUNPATH is expected)")
        paths = re.findall(r"\(RUNPATH\)\s+Library runpath: \[(.*)\]", dyn)
        if not paths:
            problems.append(f"{rel}: no RUNPATH")
        for entry in sorted(set(":".join(paths).split(":"))) if paths else []:
            if not entry.startswith("$ORIGIN"):
                problems.append(f"{rel}: RUNPATH entry '{entry}' is not relative to the file")
        if rel.startswith(("lib/", "devtools/lib/")):
            syms = run(["nm", "-D", "--defined-only", "-C", path]).stdout
            for line in syms.splitlines():
                if "zv::test" in line:
                    problems.append(f"{rel}: exports {line.split(' ', 2)[-1]}")
        ldd = run(["ldd", path]).stdout
        for line in ldd.splitlines():
            m = re.match(r"\s*(\S+) => (.*?)(?: \(0x[0-9a-f]+\))?$", line)
            if not m:
                continue
            needed, found = m.group(1), m.group(2)
            if found == "not found":
                problems.append(f"{rel}: {needed} not found")
            elif needed in staged_libs and os.path.realpath(found) not in staged_libs[needed]:
                problems.append(f"{rel}: {needed} resolves to {found}, outside the staged kit")
    return problems, len(elves)


def main(argv):
    if len(argv) == 3 and argv[1] == "--install":
        with tempfile.TemporaryDirectory(prefix="kit-stage-") as tmp:
            for component in ("kit", "devtools"):
                r = run(["cmake", "--install", argv[2], "--prefix", tmp, "--component", component])
                if r.returncode != 0:
                    sys.stderr.write(r.stdout + r.stderr)
                    return 1
            return report(tmp)
    if len(argv) != 2 or not os.path.isdir(argv[1]):
        sys.stderr.write("usage: check_stage.py DIST | --install BUILD_DIR\n")
        return 2
    return report(argv[1])


def report(dist):
    problems, count = check(dist)
    for p in problems:
        print(f"check_stage: {p}", file=sys.stderr)
    if problems:
        return 1
    if count == 0:
        print("check_stage: no program or library staged", file=sys.stderr)
        return 1
    print(f"check_stage: {count} programs and libraries staged; allow-list, search paths and exports ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
