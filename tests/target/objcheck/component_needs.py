#!/usr/bin/env python3
"""Holds the target tree's table of component needs (KIT_NEEDS_<name> in
cmake/TargetTree.cmake, written by the configure as "name: needs" lines)
against what the components really link, so that -DKIT_COMPONENTS=x builds
everything x needs:

  - every symbol a kit archive leaves undefined and another kit archive of
    the same build defines (read with the PowerPC binutils' nm) names a
    library the archive's component reaches through the table;
  - every kit library a test folder's CMakeLists.txt names after LIBS is
    the folder's own library or one it reaches through the table.

    component_needs.py TABLE TESTS_DIR ARCHIVE...
"""
import os
import re
import subprocess
import sys

PREFIX = os.environ.get("KIT_PPC_PREFIX", "powerpc-linux-gnu-")
KEYWORDS = {"NAME", "SOURCES", "LIBS", "DEFINES", "OPTIMISED", "TIMEOUT"}


def read_table(path):
    needs = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if ":" in line:
                name, rest = line.split(":", 1)
                needs[name.strip()] = rest.split()
    return needs


def reach(needs, name):
    seen, queue = {name}, [name]
    while queue:
        for need in needs.get(queue.pop(), []):
            if need not in seen:
                seen.add(need)
                queue.append(need)
    return seen


def symbols(archive):
    out = subprocess.run([PREFIX + "nm", "-g", archive], check=True, capture_output=True, text=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] != "U":
            defined.add(parts[2])
        elif len(parts) == 2 and parts[0] == "U":
            undefined.add(parts[1])
    return defined, undefined - defined


def archive_name(path, known):
    """lib<n>.a -> (n, "") and lib<n>D.a -> (n, "D") for a component n."""
    stem = os.path.basename(path)[3:-2]
    if stem not in known and stem.endswith("D") and stem[:-1] in known:
        return stem[:-1], "D"
    return stem, ""


def test_libs(cmakelists):
    text = re.sub(r"#.*", "", open(cmakelists, encoding="utf-8").read())
    libs = set()
    for call in re.findall(r"kit_target_test\s*\((.*?)\)", text, re.S):
        words = call.split()
        taking = False
        for word in words:
            if word in KEYWORDS:
                taking = word == "LIBS"
            elif taking:
                libs.add(word)
    return libs


def main(argv):
    if len(argv) < 4:
        sys.stderr.write("usage: component_needs.py TABLE TESTS_DIR ARCHIVE...\n")
        return 2
    needs = read_table(argv[1])
    tests_dir = argv[2]
    problems = []
    archives = {}
    for path in argv[3:]:
        name, variant = archive_name(path, needs)
        if name not in needs:
            problems.append(f"{os.path.basename(path)}: no component named {name} in the table")
            continue
        archives[(name, variant)] = symbols(path)
    libraries = {name for name, _ in archives}

    for (name, variant), (_, undefined) in sorted(archives.items()):
        reached = reach(needs, name)
        for (other, other_variant), (defined, _) in sorted(archives.items()):
            if other == name or other_variant != variant:
                continue
            used = sorted(undefined & defined)
            if used and other not in reached:
                problems.append(f"lib{name}{variant}.a uses {', '.join(used[:3])} of lib{other}{variant}.a, "
                                f"but {name} does not need {other} (KIT_NEEDS_{name})")

    checked_tests = 0
    for folder in sorted(os.listdir(tests_dir)):
        cmakelists = os.path.join(tests_dir, folder, "CMakeLists.txt")
        if folder == "fakekit" or not os.path.isfile(cmakelists):
            continue
        checked_tests += 1
        reached = reach(needs, folder)
        for lib in sorted(test_libs(cmakelists) & libraries):
            if lib not in reached:
                problems.append(f"tests/target/{folder} links {lib}, but {folder} does not need it "
                                f"(KIT_NEEDS_{folder})")

    for p in problems:
        print(f"component_needs: {p}", file=sys.stderr)
    if problems:
        return 1
    if not archives:
        print("component_needs: no archive given", file=sys.stderr)
        return 1
    print(f"component_needs: {len(archives)} archives and {checked_tests} test folders reach what they link")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
