"""Object checks for OSTimer, from objdump/readelf of both builds of the os
library: the decrementer exception handler is frameless assembly that saves
r0-r2, r6-r31 and GQR1-7 into the context (objdump names the GQRs itself),
opens an 8-byte frame and branches (not calls) on into the C part; both
internal routines stay local; the decrementer is reached only through the
PPCMtdec/PPCMfdec accessors."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "objcheck"))
from objcheck import Archive, Checker  # noqa: E402

HANDLER = (["stw r0,0(r4)", "stw r1,4(r4)", "stw r2,8(r4)", "stmw r6,24(r4)"]
           + [t for n in range(1, 8) for t in (f"mfgqr r0,{n}", f"stw r0,{0x1A4 + 4 * n}(r4)")]
           + ["stwu r1,-8(r1)"])

c = Checker()
libdir = sys.argv[1]
for lib in ("libos.a", "libosD.a"):
    a = Archive(os.path.join(libdir, lib))
    for name in ("DecrementerExceptionHandler", "DecrementerExceptionCallback"):
        s = a.symbol(name)
        c.eq((s.member, s.type, s.bind), ("OSTimer.c.o", "FUNC", "LOCAL"), f"{lib} {name} symbol")
    for name in ("OSInitTimer", "OSSetTimerCallback", "OSStartTimer", "OSStopTimer"):
        s = a.symbol(name)
        c.eq((s.member, s.type, s.bind), ("OSTimer.c.o", "FUNC", "GLOBAL"), f"{lib} {name} symbol")
    handler = a.function("DecrementerExceptionHandler")
    text = handler.text()
    c.eq(text[:-1], HANDLER, f"{lib} handler saves")
    last = handler.insns[-1]
    c.eq(last[1], "b", f"{lib} handler ends in a plain branch")
    cb = a.symbol("DecrementerExceptionCallback")
    c.check(last[2].split()[0] == format(cb.value, "x"), f"{lib} handler continues in the callback: {last[2]}")
    c.check("mtdec" not in " ".join(text) and "mfdec" not in " ".join(text), f"{lib} handler leaves DEC")
    calls = a.function("DecrementerExceptionCallback").calls()
    c.eq(sorted(x for x in calls if x.startswith("PPC") or x == "OSLoadContext"), ["OSLoadContext", "PPCMtdec"],
         f"{lib} callback reloads through PPCMtdec and resumes with OSLoadContext")
    c.check("PPCMtdec" in a.function("OSStartTimer").calls(), f"{lib} OSStartTimer uses PPCMtdec")
    c.check("PPCMfdec" in a.function("OSStopTimer").calls(), f"{lib} OSStopTimer uses PPCMfdec")
c.finish()
