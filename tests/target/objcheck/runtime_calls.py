#!/usr/bin/env python3
"""What the kit's target archives leave to others: the tables of the manual
that say so, generated from the headers and the archives and held against
them.

    runtime_calls.py --check PAGE... INCLUDE ARCHIVE...
    runtime_calls.py --write PAGE... INCLUDE ARCHIVE...

PAGE arguments are the Markdown pages (names ending in .md) that hold the
tables between marks; INCLUDE is the folder that holds marvesk/ (the
source tree's include/): every header under marvesk/ except
marvesk/private/ is read, as the kit stages them; ARCHIVE... are all the
kit's target archives, optimised (lib<n>.a) and checking (lib<n>D.a).

The tables, each between <!-- NAME: begin (generated) --> and
<!-- NAME: end --> in one of the pages:

  runtime-calls      per header, the functions it declares that no archive
                     defines (the console's run-time library has them).
                     The PowerPC compiler lists each header's function
                     declarations (powerpc-linux-gnu-gcc -aux-info, which
                     names the file of each); functions defined in a header
                     (static inline) and macros are not calls into a library.
  runtime-undeclared the names the archives use that neither an archive nor
                     the cross compiler's C library (libc.a, libm.a,
                     libgcc.a) defines and no header declares, with the
                     members that use them. Whether a header declares a
                     name is asked of the compiler: a file that includes
                     every header and takes the name's address.
  qemu-needs         per archive member, what a Linux program that links it
                     must define itself: the member, and the members it
                     draws in the way the linker does (from its own archive,
                     then from the archives that one needs, in link order),
                     leave these names undefined, and neither the kit nor
                     the C library (libc.a, libgcc.a, linked by default)
                     defines them; names of libm.a get their own column
                     (-lm). Optimised archives, and what the checking build
                     needs beyond them.

Symbols are read with the PowerPC nm (powerpc-linux-gnu-nm -A -P); a weak
undefined reference needs no definition. --write replaces each table
between its marks; --check compares them and prints the difference, then
holds the qemu-needs rows against the linker itself: for every member, a
static program that only names one of the member's symbols
(-Wl,--undefined) is linked with the archives in link order, and the
names the linker reports undefined must be those of the row (less the
small-data bases, which a Linux link's script provides).
Status 0 when the pages hold the tables, 1 when one differs or is missing,
2 for a bad command line or a header the compiler refuses."""
import concurrent.futures
import difflib
import os
import re
import subprocess
import sys
import tempfile

PREFIX = os.environ.get("KIT_PPC_PREFIX", "powerpc-linux-gnu-")

# Which archives a program links after each one (the kit's CMake package
# links them so; held against the archives by target_component_needs).
ARCHIVE_NEEDS = {"card": ["os"], "si": ["os"], "perf": ["gx"]}


def begin_mark(name):
    return f"<!-- {name}: begin (generated) -->"


def end_mark(name):
    return f"<!-- {name}: end -->"


def headers(include):
    root = os.path.join(include, "marvesk")
    found = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if os.path.relpath(os.path.join(folder, d), root) != "private")
        for name in sorted(files):
            if name.endswith(".h"):
                found.append(os.path.relpath(os.path.join(folder, name), include))
    return sorted(found)


def compile_c(include, source):
    """Runs the PowerPC compiler over `source` (syntax only); returns its
    diagnostics and status."""
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "probe.c")
        with open(path, "w", encoding="utf-8") as f:
            f.write(source)
        run = subprocess.run([PREFIX + "gcc", "-mcpu=750", "-std=gnu11", "-fsyntax-only", "-I", include, path],
                             capture_output=True, text=True)
    return run.returncode, run.stderr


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


def undeclared(include, names):
    """The names no staged header declares: a file that includes every
    header and takes each name's address; the compiler names each one it
    does not know."""
    names = sorted(names)
    source = "".join(f"#include <{h}>\n" for h in headers(include))
    source += "".join(f"void* probe{i} = (void*)&{n};\n" for i, n in enumerate(names))
    status, errors = compile_c(include, source)
    unknown = set(re.findall(r"'(\w+)' undeclared", errors.replace("\u2018", "'").replace("\u2019", "'")))
    if status != 0 and not unknown:
        sys.stderr.write(errors)
        raise SystemExit(2)
    return unknown


class Member:
    def __init__(self, archive, name):
        self.archive, self.name = archive, name
        self.defined = set()
        self.needs = set()  # strong undefined references


def read_members(archive):
    """The archive's members in order, with what each defines and needs
    (powerpc-linux-gnu-nm -A -P: 'archive[member]: name type ...')."""
    out = subprocess.run([PREFIX + "nm", "-A", "-P", archive], check=True, capture_output=True, text=True).stdout
    members = {}
    for line in out.splitlines():
        m = re.match(r"^.*\[([^\]]+)\]: (\S+) (\S)", line)
        if not m:
            continue
        member = members.setdefault(m.group(1), Member(archive, m.group(1)))
        name, kind = m.group(2), m.group(3)
        if kind == "U":
            member.needs.add(name)
        elif kind in "TDBRCGSVWAI" and kind != "w":
            member.defined.add(name)
    return list(members.values())


def defined_in(archive):
    out = subprocess.run([PREFIX + "nm", "-A", "-P", "--defined-only", "-g", archive], check=True,
                         capture_output=True, text=True).stdout
    return {m.group(1) for m in re.finditer(r"^\S+: (\S+) \S", out, re.M)}


def c_library():
    """(names libc.a and libgcc.a define, names libm.a defines): the cross
    compiler's own libraries."""
    def library(arg):
        return subprocess.run([PREFIX + "gcc", arg], check=True, capture_output=True, text=True).stdout.strip()
    default = defined_in(library("-print-file-name=libc.a")) | defined_in(library("-print-libgcc-file-name"))
    return default, defined_in(library("-print-file-name=libm.a"))


def archive_name(path):
    return os.path.basename(path)[3:-2]


class Kit:
    def __init__(self, archives):
        self.paths = {archive_name(a): a for a in archives}
        self.members = {archive_name(a): read_members(a) for a in archives}
        self.libc, self.libm = c_library()

    def link_order(self, name):
        """The archive and those it needs, in the order a program links them."""
        base, variant = (name[:-1], "D") if name.endswith("D") and name[:-1] in self.members else (name, "")
        order = [name]
        for need in ARCHIVE_NEEDS.get(base, []):
            order += [n for n in self.link_order(need + variant) if n not in order]
        return order

    def left_to_program(self, archive, member):
        """(names the program must define, names libm.a gives) when it links
        `member` of `archive`: the linker draws in every member that defines
        a name still wanted, from the archive in which the wanting member
        lies or a later one in link order."""
        order = self.link_order(archive)
        pulled = [(0, member)]
        defined = set(member.defined)
        program, libm = set(), set()
        done = set()
        while pulled:
            position, current = pulled.pop()
            for name in sorted(current.needs):
                if name in defined or (name, position) in done:
                    continue
                done.add((name, position))
                source = next(((i, m) for i in range(position, len(order)) for m in self.members[order[i]]
                               if name in m.defined), None)
                if source:
                    defined |= source[1].defined
                    pulled.append(source)
                elif name in self.libc:
                    pass
                elif name in self.libm:
                    libm.add(name)
                else:
                    program.add(name)
        return program - defined, libm - defined

    def all_defined(self):
        return {n for members in self.members.values() for m in members for n in m.defined}


# Names a Linux link defines by itself: its linker script's small-data bases.
LINKER_DEFINED = {"_SDA_BASE_", "_SDA2_BASE_"}


def linked_needs(kit, archive, member, scratch):
    """The names the linker reports undefined (-Wl,--warn-unresolved-symbols
    lists them all) when a static program that defines only main takes one
    symbol of `member` (one no other member of its archive defines) and
    links the archives in link order; None when the member defines no
    symbol to take."""
    members = kit.members[archive]
    own = sorted(n for n in member.defined if sum(n in m.defined for m in members) == 1)
    if not own:
        return None
    taken = next((n for n in own if not n.startswith("_")), own[0])
    out = os.path.join(scratch, f"{archive}-{member.name}.out")
    run = subprocess.run([PREFIX + "gcc", "-static", "-no-pie", os.path.join(scratch, "main.o"),
                          f"-Wl,--undefined={taken}", "-Wl,--warn-unresolved-symbols", "-o", out]
                         + [kit.paths[a] for a in kit.link_order(archive)], capture_output=True, text=True)
    if run.returncode != 0:
        return {f"(the link failed: {run.stderr.strip().splitlines()[-1] if run.stderr.strip() else run.returncode})"}
    return set(re.findall(r"undefined reference to [`'\u2018]([^'\u2019]+)['\u2019]", run.stderr))


def link_check(kit):
    """Failures of the qemu-needs model against real links, one line each."""
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        main_c = os.path.join(scratch, "main.c")
        with open(main_c, "w", encoding="utf-8") as f:
            f.write("int main(void) { return 0; }\n")
        subprocess.run([PREFIX + "gcc", "-c", main_c, "-o", os.path.join(scratch, "main.o")], check=True)
        work = [(a, m) for a, members in sorted(kit.members.items()) for m in members]
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            linked = list(pool.map(lambda w: linked_needs(kit, w[0], w[1], scratch), work))
        for (archive, member), got in zip(work, linked):
            if got is None:
                continue
            program, libm = kit.left_to_program(archive, member)
            want = (program | libm) - {"main"} - LINKER_DEFINED
            got = got - LINKER_DEFINED
            if got != want:
                failures.append(f"lib{archive}.a({member.name}): the linker leaves {sorted(got)}, "
                                f"the table {sorted(want)}")
    return failures, len(work)


def names(items):
    return ", ".join(f"`{n}`" for n in sorted(items))


def runtime_calls_table(include, kit):
    defined = kit.all_defined()
    by_header = {}
    for name, header in declared_functions(include).items():
        if name not in defined:
            by_header.setdefault(header, []).append(name)
    lines = ["| header | declared there, defined by the console's run-time library |", "|---|---|"]
    for header in sorted(by_header):
        lines.append(f"| `{header}` | {names(by_header[header])} |")
    return lines


def undeclared_table(include, kit):
    defined = kit.all_defined() | kit.libc | kit.libm
    users = {}
    for archive, members in kit.members.items():
        for member in members:
            for name in member.needs - defined:
                users.setdefault(name, set()).add(f"lib{archive}.a({member.name})")
    lines = ["| name | used by (archive and member), declared by no header |", "|---|---|"]
    for name in sorted(undeclared(include, users)):
        # A member both builds name once, as lib<x>.a(member); one only the
        # checking build uses as lib<x>D.a(member); one only the optimised
        # build uses is marked.
        shown = []
        for user in sorted(users[name]):
            m = re.match(r"^lib(\w+?)(D?)\.a\((.*)\)$", user)
            archive, checking, member = m.group(1), m.group(2), m.group(3)
            if checking and archive in kit.members:
                if f"lib{archive}.a({member})" not in users[name]:
                    shown.append(f"`{user}`")
            elif f"lib{archive}D.a({member})" in users[name] or archive + "D" not in kit.members:
                shown.append(f"`{user}`")
            else:
                shown.append(f"`{user}` *optimised only*")
        lines.append(f"| `{name}` | {', '.join(shown)} |")
    return lines


def qemu_needs_table(include, kit):
    lines = ["| archive | member | the program defines | checking build (`lib<name>D.a`) also | with `-lm` |",
             "|---|---|---|---|---|"]
    for archive in sorted(n for n in kit.members if not (n.endswith("D") and n[:-1] in kit.members)):
        checking = {m.name: m for m in kit.members.get(archive + "D", [])}
        for member in sorted(kit.members[archive], key=lambda m: m.name.lower()):
            program, libm = kit.left_to_program(archive, member)
            extra = set()
            if member.name in checking:
                checked, checked_libm = kit.left_to_program(archive + "D", checking[member.name])
                extra = checked - program
                libm |= checked_libm
            lines.append(f"| `lib{archive}.a` | `{member.name}` | {names(program) or 'nothing'} | "
                         f"{names(extra) or '-'} | {names(libm) or '-'} |")
    return lines


TABLES = {
    "runtime-calls": runtime_calls_table,
    "runtime-undeclared": undeclared_table,
    "qemu-needs": qemu_needs_table,
}


def page_table(text, name):
    if begin_mark(name) not in text or end_mark(name) not in text:
        return None
    inner = text.split(begin_mark(name), 1)[1].split(end_mark(name), 1)[0]
    return inner.strip("\n").splitlines()


def main(argv):
    pages = []
    args = argv[2:]
    while args and args[0].endswith(".md"):
        pages.append(args.pop(0))
    if len(argv) < 2 or argv[1] not in ("--check", "--write") or not pages or len(args) < 2:
        sys.stderr.write("usage: runtime_calls.py --check|--write PAGE... INCLUDE ARCHIVE...\n")
        return 2
    mode, include, archives = argv[1], os.path.abspath(args[0]), args[1:]
    kit = Kit(archives)
    texts = {page: open(page, encoding="utf-8").read() for page in pages}
    status = 0
    for name, make in TABLES.items():
        homes = [page for page in pages if page_table(texts[page], name) is not None]
        if len(homes) != 1:
            sys.stderr.write(f"table {name}: between its marks in {len(homes)} of the pages, not one\n"
                             f"  {begin_mark(name)}\n  {end_mark(name)}\n")
            status = 1 if mode == "--check" else 2
            continue
        page = homes[0]
        want = make(include, kit)
        if mode == "--write":
            before, rest = texts[page].split(begin_mark(name), 1)
            after = rest.split(end_mark(name), 1)[1]
            texts[page] = before + begin_mark(name) + "\n" + "\n".join(want) + "\n" + end_mark(name) + after
            print(f"{page}: table {name}, {len(want) - 2} rows")
            continue
        have = page_table(texts[page], name)
        if have == want:
            print(f"{page}: table {name} holds its {len(want) - 2} rows")
            continue
        sys.stdout.writelines(difflib.unified_diff([l + "\n" for l in have], [l + "\n" for l in want],
                                                   f"{page} ({name})", "headers and archives"))
        print(f"{page}: table {name} differs from the headers and archives (runtime_calls.py --write)")
        status = 1
    if mode == "--write" and status == 0:
        for page in pages:
            with open(page, "w", encoding="utf-8") as f:
                f.write(texts[page])
    if mode == "--check":
        failures, members = link_check(kit)
        for line in failures:
            print(line)
        if failures:
            status = 1
        else:
            print(f"qemu-needs: the linker leaves undefined what the table says for each of the {members} members")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
