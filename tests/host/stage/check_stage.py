#!/usr/bin/env python3
"""Checks a staged kit (the folder scripts/common.sh stages as dist/).

    check_stage.py [--built-in FOLDER]... --headers MANIFEST DIST
    check_stage.py [--built-in FOLDER]... [--sanitized] --install BUILD_DIR
                                         (installs the tree's components
                                          "kit" and "devtools" into a
                                          temporary folder, then checks it
                                          against BUILD_DIR's manifest)

MANIFEST is the host tree's kit-public-headers.txt, written from the
PUBLIC_HEADERS of kit_shared (cmake/KitHost.cmake): one line "<library
file> <header>" per header a host library delivers.

What a staged kit may hold, and nothing else:
  bin/, bin/checking/            programs
  lib/, lib/checking/            shared libraries
  include/<library>/*.h          the host libraries' public headers: each one
                                 listed in MANIFEST, compiling on its own
                                 against the staged include/ alone; every
                                 staged host library with all its headers
  include/marvesk/...            the target libraries' public headers: each
                                 one a header of the source tree's
                                 include/marvesk (never include/marvesk/private)
  cmake/*.cmake                  the PowerPC toolchain file and the package
                                 file of the target archives
  ppc/lib/*.a, ppc/reldemo/*.o   target archives and demo modules
  devtools/bin/, devtools/lib/   the development tools
  docs/*.md                      the user's manual
  examples/<example>/...         example sources and scripts: nothing built
                                 (no ELF file, object or archive)
No test program, fixture or benchmark; no library exports a zv::test symbol;
every program and library carries a search path relative to itself
($ORIGIN), and every kit library it needs resolves to the staged copy.
No staged file names the folder it was built in: neither the source tree
(this script's own) nor a build tree (BUILD_DIR, each --built-in FOLDER).
--sanitized leaves that one check out for a tree built under the
sanitizers, which is never staged: the compiler writes each source's full
name into the sanitizers' diagnostics whatever the prefix maps say.
The file tools used (readelf, nm, ldd) are binutils' and glibc's; the
headers are compiled by the system's c++ and cc."""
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
SOURCE_ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
MANIFEST_NAME = "kit-public-headers.txt"
# Names that only tests, fixtures and benchmarks use.
TEST_NAMES = re.compile(r"(_test|test_|stub|fixture|zvord|gtest|gmock|fakekit|bench|holdlock)", re.I)


def run(args):
    return subprocess.run(args, capture_output=True, text=True, check=False)


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def read_manifest(path):
    """The build's list of public headers: {library file: [header, ...]}."""
    library_headers = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            words = line.split()
            if not words:
                continue
            if len(words) != 2:
                raise ValueError(f"{path}:{number}: expected '<library file> <header>'")
            library_headers.setdefault(words[0], []).append(words[1])
    return library_headers


def check_host_headers(dist, headers, staged_libs, library_headers):
    """Each staged host header is one the build delivers (MANIFEST) and
    compiles on its own against dist/include alone (C++, and C too when it
    is written for both); each staged library has all its headers."""
    problems = []
    public = {h for hs in library_headers.values() for h in hs}
    include = os.path.join(dist, "include")
    for rel in sorted(headers):
        if rel not in public:
            problems.append(f"include/{rel}: not a public header of a host library (not in the build's {MANIFEST_NAME})")
            continue
        text = open(os.path.join(include, rel), encoding="utf-8", errors="replace").read()
        compilers = [["c++", "-std=c++20", "-x", "c++"]]
        if "#ifdef __cplusplus" in text:
            compilers.append(["cc", "-std=c11", "-x", "c"])
        for compiler in compilers:
            r = run(compiler + ["-fsyntax-only", "-Wall", "-Wextra",
                                "-I", include, "-include", rel, "/dev/null"])
            if r.returncode != 0:
                lines = r.stderr.strip().splitlines() or ["?"]
                first = next((line for line in lines if "error" in line), lines[0])
                problems.append(f"include/{rel}: does not compile alone against the staged headers ({compiler[0]}): {first}")
    for lib, lib_headers in sorted(library_headers.items()):
        for header in lib_headers:
            if lib in staged_libs and header not in headers:
                problems.append(f"lib/{lib} staged without its header include/{header}")
    return problems


def check_no_build_folders(dist, folders):
    """No staged file carries the name of a folder of the machine that built it."""
    problems = []
    needles = [(f, f.encode()) for f in sorted(set(folders)) if len(f) > 1]
    for folder, _, files in os.walk(dist):
        for name in files:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                continue
            with open(path, "rb") as f:
                data = f.read()
            for text, needle in needles:
                count = data.count(needle)
                if count:
                    rel = os.path.relpath(path, dist)
                    problems.append(f"{rel}: names the build machine's folder {text} ({count} times)")
    return problems


def survey(dist):
    """Walks the kit: (problems of place and kind, the ELF files as (rel,
    path), the staged libraries by file name, the staged host headers)."""
    problems = []
    elves = []
    staged_libs = {}
    host_headers = set()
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
                elif not os.path.isfile(os.path.join(SOURCE_ROOT, rel)):
                    problems.append(f"{rel}: not a public header of a target library")
                continue
            if rel_folder.startswith("include/"):
                if not name.endswith(".h") or rel_folder.count("/") != 1:
                    problems.append(f"{rel}: not a host library header (include/<library>/<name>.h)")
                else:
                    host_headers.add(rel[len("include/"):])
                continue
            if rel_folder == "docs":
                if not name.endswith(".md"):
                    problems.append(f"{rel}: not a page of the manual (docs/*.md)")
                continue
            if rel_folder.startswith("examples/"):
                if is_elf(path) or name.endswith((".o", ".a", ".so")) or name == "CMakeCache.txt":
                    problems.append(f"{rel}: a built file among the examples")
                continue
            if rel_folder == "cmake":
                if not name.endswith(".cmake"):
                    problems.append(f"{rel}: not a CMake file")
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
    return problems, elves, staged_libs, host_headers


def check_elves(elves, staged_libs):
    """Search paths relative to the file, no test hook exported, every
    kit library resolved to the staged copy."""
    problems = []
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
    return problems


def check(dist, library_headers, built_in=(), folders_named_ok=False):
    problems, elves, staged_libs, host_headers = survey(dist)
    problems += check_elves(elves, staged_libs)
    problems += check_host_headers(dist, host_headers, staged_libs, library_headers)
    if not folders_named_ok:
        folders = [SOURCE_ROOT] + [os.path.abspath(f) for f in built_in]
        problems += check_no_build_folders(dist, folders + [os.path.realpath(f) for f in folders])
    return problems, len(elves)


def install(build_dir, prefix):
    """Installs the tree's components "kit" and "devtools" into prefix, as
    scripts/common.sh stages them; returns cmake's complaint or None."""
    for component in ("kit", "devtools"):
        r = run(["cmake", "--install", build_dir, "--prefix", prefix, "--component", component])
        if r.returncode != 0:
            return r.stdout + r.stderr
    return None


USAGE = ("usage: check_stage.py [--built-in FOLDER]... --headers MANIFEST DIST | "
         "[--built-in FOLDER]... [--sanitized] --install BUILD_DIR\n")


def main(argv):
    args = argv[1:]
    built_in = []
    manifest = None
    while len(args) >= 2 and args[0] in ("--built-in", "--headers"):
        if args[0] == "--built-in":
            built_in.append(args[1])
        else:
            manifest = args[1]
        args = args[2:]
    sanitized = bool(args) and args[0] == "--sanitized"
    if sanitized:
        args = args[1:]
    if len(args) == 2 and args[0] == "--install" and manifest is None:
        with tempfile.TemporaryDirectory(prefix="kit-stage-") as tmp:
            failure = install(args[1], tmp)
            if failure:
                sys.stderr.write(failure)
                return 1
            return report(tmp, os.path.join(args[1], MANIFEST_NAME), built_in + [args[1]], sanitized)
    if len(args) != 1 or not os.path.isdir(args[0]) or manifest is None:
        sys.stderr.write(USAGE)
        return 2
    return report(args[0], manifest, built_in)


def report(dist, manifest, built_in, sanitized=False):
    try:
        library_headers = read_manifest(manifest)
    except (OSError, ValueError) as e:
        print(f"check_stage: the build's list of public headers: {e}", file=sys.stderr)
        return 1
    problems, count = check(dist, library_headers, built_in, sanitized)
    for p in problems:
        print(f"check_stage: {p}", file=sys.stderr)
    if problems:
        return 1
    if count == 0:
        print("check_stage: no program or library staged", file=sys.stderr)
        return 1
    folders = "build folders not checked (sanitizer build)" if sanitized else "build folders ok"
    print(f"check_stage: {count} programs and libraries staged; allow-list, search paths, exports, "
          f"host headers and {folders}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
