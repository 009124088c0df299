"""Object checker: properties of the built target objects that cannot be
seen by running them (endless loops, system calls, frames, section
placement, symbol bindings, relocation types), read from the PowerPC
binutils' own output (objdump -d, readelf -S -s -r), so the oracle is not
our code.

Use as a library from a check script:

    from objcheck import Archive
    a = Archive(path_to_lib)            # a .a archive or a single .o
    f = a.function("PPCHalt")           # Function: .insns [(mnemonic, operands)], .section, .bind
    a.symbol("Hu_IsStub").bind == "WEAK"

or from the command line:

    objcheck.py no-got-plt ARCHIVE_OR_DIR...     fails when any object in
        the archives carries a GOT or PLT relocation;
    objcheck.py no-small-data [--executable-only MEMBER]... ARCHIVE_OR_DIR...
        fails when any object has a small-data section (.sdata, .sbss,
        .sdata2, .sbss2) or a small-data relocation: modweld refuses such
        an object in a module, and a module may link any of the kit's
        archives. A member named with --executable-only (the console's
        start-up, which only an executable links) is left out.
"""
import os
import re
import subprocess
import sys

PREFIX = os.environ.get("KIT_PPC_PREFIX", "powerpc-linux-gnu-")


def run(tool, *args):
    out = subprocess.run([PREFIX + tool, *args], check=True, capture_output=True, text=True)
    return out.stdout


class Symbol:
    def __init__(self, member, name, value, size, typ, bind, section):
        self.member, self.name, self.value, self.size = member, name, value, size
        self.type, self.bind, self.section = typ, bind, section

    def __repr__(self):
        return f"Symbol({self.member}:{self.name} {self.type} {self.bind} {self.section} size={self.size})"


class Function:
    def __init__(self, member, name, section):
        self.member, self.name, self.section = member, name, section
        self.insns = []  # (offset, mnemonic, operands)
        self.relocs = {}  # offset -> (type, symbol) of the relocation there

    def calls(self):
        """Targets of the bl instructions: the relocation's symbol when the
        call is not yet resolved, else the name objdump prints."""
        out = []
        for off, m, o in self.insns:
            if m != "bl":
                continue
            if off in self.relocs:
                out.append(re.sub(r"[+-]0x[0-9a-f]+$", "", self.relocs[off][1]))
            else:
                mm = re.search(r"<([^>+]+)>", o)
                out.append(mm.group(1) if mm else o)
        return out

    def mnemonics(self):
        return [m for _, m, _ in self.insns]

    def text(self):
        return [(m + " " + o).strip() for _, m, o in self.insns]


MEMBER_RE = re.compile(r"^(?:.*\()?([^()\s]+?)\)?:\s+file format")
FILE_RE = re.compile(r"^File: (?:.*\()?([^()]+?)\)?$")


class Archive:
    def __init__(self, path, disasm=True):
        self.path = path
        self.functions = {}   # name -> Function (last member wins; names are unique in a library)
        self.symbols = {}     # name -> [Symbol] (all members)
        self.sections = {}    # member -> {index: name}
        self.relocs = []      # (member, section, type, symbol)
        self._read_elf()
        if disasm:
            self._read_disasm()

    def _read_elf(self):
        member = None
        out = run("readelf", "-W", "-S", "-s", "-r", self.path)
        mode = None
        reloc_section = None
        for line in out.splitlines():
            m = FILE_RE.match(line)
            if m:
                member = m.group(1)
                self.sections[member] = {}
                continue
            if line.startswith("Section Headers:"):
                mode = "sections"
                continue
            if line.startswith("Symbol table"):
                mode = "symbols"
                continue
            m = re.match(r"^Relocation section '([^']+)'", line)
            if m:
                mode = "relocs"
                reloc_section = m.group(1)
                continue
            if member is None:
                member = os.path.basename(self.path)
                self.sections.setdefault(member, {})
            if mode == "sections":
                m = re.match(r"^\s*\[\s*(\d+)\]\s+(\S*)\s+", line)
                if m:
                    self.sections[member][m.group(1)] = m.group(2)
            elif mode == "symbols":
                f = line.split()
                if len(f) >= 8 and f[0].endswith(":") and f[0][:-1].isdigit():
                    ndx = f[6]
                    sec = self.sections[member].get(ndx, ndx)
                    sym = Symbol(member, f[7], int(f[1], 16), int(f[2], 0), f[3], f[4], sec)
                    self.symbols.setdefault(sym.name, []).append(sym)
            elif mode == "relocs":
                f = line.split()
                if len(f) >= 3 and re.match(r"^[0-9a-f]{8}$", f[0]) and f[2].startswith("R_"):
                    sym = f[4] if len(f) > 4 else ""
                    self.relocs.append((member, reloc_section, f[2], sym))

    def _read_disasm(self):
        out = run("objdump", "-d", "-r", "-M", "750cl", self.path)
        member = os.path.basename(self.path)
        section = None
        cur = None
        for line in out.splitlines():
            m = MEMBER_RE.match(line)
            if m:
                member = m.group(1)
                continue
            m = re.match(r"^Disassembly of section (\S+):", line)
            if m:
                section = m.group(1)
                continue
            m = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
            if m:
                cur = Function(member, m.group(1), section)
                self.functions[cur.name] = cur
                continue
            m = re.match(r"^\s+([0-9a-f]+): (R_PPC_\S+)\s+(\S+)", line)
            if m and cur is not None:
                cur.relocs[int(m.group(1), 16)] = (m.group(2), m.group(3))
                continue
            m = re.match(r"^\s+([0-9a-f]+):\t(?:[0-9a-f]{2} ){3}[0-9a-f]{2}\s*\t?(\S*)\s*(.*)$", line)
            if m and cur is not None:
                ops = re.sub(r"\s*#.*$", "", m.group(3)).strip()
                cur.insns.append((int(m.group(1), 16), m.group(2), ops))

    def function(self, name):
        if name not in self.functions:
            raise AssertionError(f"{self.path}: no function {name}")
        return self.functions[name]

    def symbol(self, name, member=None):
        syms = [s for s in self.symbols.get(name, []) if s.section != "UND" and (member is None or s.member == member)]
        if not syms:
            raise AssertionError(f"{self.path}: no definition of {name}")
        if len(syms) > 1:
            raise AssertionError(f"{self.path}: {name} defined {len(syms)} times")
        return syms[0]

    def bad_relocs(self):
        return [r for r in self.relocs if re.search(r"GOT|PLT", r[2])]

    def small_data(self):
        """(member, section or relocation) for each small-data section and
        each relocation against a small-data base."""
        found = [(member, name) for member, names in self.sections.items() for name in names.values()
                 if re.fullmatch(r"\.s(data|bss)2?(\..*)?", name)]
        return found + [(r[0], r[2]) for r in self.relocs if "SDA" in r[2]]


class Checker:
    """Collects failures so one run reports all of them."""

    def __init__(self):
        self.failures = []
        self.count = 0

    def check(self, cond, what):
        self.count += 1
        if not cond:
            self.failures.append(what)

    def eq(self, got, want, what):
        self.count += 1
        if got != want:
            self.failures.append(f"{what}: got {got!r}, want {want!r}")

    def finish(self):
        for f in self.failures:
            print("FAIL:", f)
        passed = self.count - len(self.failures)
        print(f"{passed} passed, {len(self.failures)} failed")
        sys.exit(1 if self.failures else 0)


def has_frame(fn):
    """True when the function opens a stack frame or saves LR on the stack."""
    for _, m, o in fn.insns:
        if m in ("stwu", "stwux") and o.replace(" ", "").startswith("r1,"):
            return True
        if m == "stw" and o.replace(" ", "").startswith("r0,") and "(r1)" in o:
            return True
    return False


def main(argv):
    checks = {
        "no-got-plt": lambda a: (a.bad_relocs(), "GOT/PLT relocations"),
        "no-small-data": lambda a: (a.small_data(), "small data (a module cannot load it)"),
    }
    if len(argv) >= 2 and argv[0] in checks:
        c = Checker()
        paths = []
        executable_only = set()
        args = argv[1:]
        while len(args) >= 2 and args[0] == "--executable-only" and argv[0] == "no-small-data":
            executable_only.add(args[1])
            args = args[2:]
        for p in args:
            if os.path.isdir(p):
                paths += [os.path.join(p, n) for n in sorted(os.listdir(p)) if n.endswith(".a")]
            else:
                paths.append(p)
        for path in paths:
            bad, what = checks[argv[0]](Archive(path, disasm=False))
            bad = [b for b in bad if b[0] not in executable_only]
            c.check(not bad, f"{os.path.basename(path)}: {what} {bad[:5]}")
        c.finish()
    print("usage: objcheck.py no-got-plt ARCHIVE_OR_DIR...\n"
          "       objcheck.py no-small-data [--executable-only MEMBER]... ARCHIVE_OR_DIR...", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
