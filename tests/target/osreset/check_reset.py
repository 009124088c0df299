"""Object checks for OSReset's Reset and OSMemory's translation set-up,
from objdump/readelf of both builds of the os library: Reset must run from
the instruction cache alone, so its four 32-byte blocks are fetched by a
branch chain (entry -> block 1 -> block 2 -> block 3 -> step 1) before the
hardware is touched; Config24MB/Config48MB must set exactly BAT pairs 0
and 2 and return with rfi."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "objcheck"))
from objcheck import Archive, Checker  # noqa: E402


def is_mftb(t):
    # objdump's 750cl table lacks mftb (31/371): it prints the word.
    if t.startswith("mftb"):
        return True
    return t.startswith(".long") and int(t.split()[1], 16) & 0xFC1FFFFF == 0x7C0C42E6


def branch_target(ops):
    return int(ops.split()[0], 16)


c = Checker()
libdir = sys.argv[1]
for lib in ("libos.a", "libosD.a"):
    a = Archive(os.path.join(libdir, lib))
    sym = a.symbol("Reset")
    c.eq(sym.member, "OSReset.c.o", f"{lib} Reset module")
    c.eq(sym.type, "FUNC", f"{lib} Reset type")
    # Internal routines with common names: a program's own Reset or
    # RealMode must still link against the library.
    for name in ("Reset", "RealMode", "Config24MB", "Config48MB"):
        c.eq(a.symbol(name).bind, "LOCAL", f"{lib} {name} binding")
    c.eq(sym.value % 32, 0, f"{lib} Reset 32-byte aligned")
    c.check(96 < sym.size <= 128, f"{lib} Reset spans four cache blocks (size {sym.size})")
    fn = a.function("Reset")
    insns = {off - sym.value: (m, o) for off, m, o in fn.insns}
    # The fetch chain.
    at, blocks = 0, []
    for _ in range(4):
        m, o = insns.get(at, ("?", ""))
        c.eq(m, "b", f"{lib} Reset chain instruction at {at:#x}")
        if m != "b":
            break
        at = branch_target(o) - sym.value
        blocks.append(at)
    c.eq([b // 32 for b in blocks], [1, 2, 3, 0], f"{lib} Reset chain blocks")
    c.eq(blocks[-1:], [4], f"{lib} Reset chain ends at step 1")
    text = [m + " " + o for _, (m, o) in sorted(insns.items())]
    joined = " | ".join(text)
    c.check("1008" in joined or "hid0" in joined, f"{lib} Reset touches HID0: {joined}")
    c.check(sum(1 for t in text if is_mftb(t)) >= 2, f"{lib} Reset reads the time base")
    c.check("4388" in joined, f"{lib} Reset waits 0x1124 ticks")
    stores = [t for t in text if t.startswith("stw") and "12324(" in t.replace(" ", "")]
    c.eq(len(stores), 2, f"{lib} Reset writes the reset register twice")
    # ... at 0xCC003024: the base register holds 0xCC00 << 16 (lis prints
    # it signed).
    bases = {o.split(",")[1].strip() for _, (m, o) in insns.items() if m == "lis" and o.startswith("r8,")}
    c.eq(bases, {"-13312"}, f"{lib} Reset addresses the register page 0xCC00xxxx")
    # Ends spinning: the last instruction branches to itself.
    last_off = max(insns)
    m, o = insns[last_off]
    c.check(m == "b" and branch_target(o) - sym.value == last_off - 4 or
            m == "b" and branch_target(o) - sym.value == last_off,
            f"{lib} Reset ends in an endless loop")

    for name, values in (("Config24MB", (0x800001FF, 0x00000002, 0x810000FF, 0x01000002)),
                         ("Config48MB", (0x800003FF, 0x00000002, 0x820001FF, 0x02000002))):
        fn = a.function(name)
        c.eq(a.symbol(name).member, "OSMemory.c.o", f"{lib} {name} module")
        sprs = []
        bats = {"ibatu": 528, "ibatl": 529, "dbatu": 536, "dbatl": 537}
        for _, m, o in fn.insns:
            if m == "mtspr":
                sprs.append(int(o.split(",")[0]))
            elif m[2:] in bats:  # mtibatu N,rS: pair N
                sprs.append(bats[m[2:]] + 2 * int(o.split(",")[0]))
            elif m in ("mtsrr0", "mtsrr1"):
                sprs.append(26 if m == "mtsrr0" else 27)
        c.eq(sprs, [528, 529, 528, 536, 537, 536, 532, 533, 532, 540, 541, 540, 27, 26],
             f"{lib} {name} special registers written")
        c.eq(fn.mnemonics()[-1], "rfi", f"{lib} {name} returns with rfi")
    fn = a.function("RealMode")
    c.eq(fn.mnemonics()[-1], "rfi", f"{lib} RealMode continues with rfi")
c.finish()
