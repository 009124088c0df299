"""Object checks for the synthesizer library, from objdump/readelf of both
builds: the channel-control member defines the writable i/128 table (so a
weak stand-in elsewhere yields to it), and no function is compiled with a
fused multiply-add, so the envelope times round as their formulas are
written in every build."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "objcheck"))
from objcheck import Archive, Checker  # noqa: E402

FUSED = {"fmadd", "fmadds", "fmsub", "fmsubs", "fnmadd", "fnmadds", "fnmsub", "fnmsubs"}

c = Checker()
libdir = sys.argv[1]
for lib in ("libsyn.a", "libsynD.a"):
    a = Archive(os.path.join(libdir, lib))
    s = a.symbol("__SYNn128")
    c.eq((s.member, s.type, s.bind, s.size), ("synctrl.c.o", "OBJECT", "GLOBAL", 512), f"{lib} __SYNn128")
    c.eq(s.section, ".data", f"{lib} __SYNn128 is writable data")
    for name in ("__SYNRunInputBufferEvents", "__SYNSetController", "__SYNResetController",
                 "__SYNResetController0", "__SYNResetAllControllers", "__SYNClearAllNotes",
                 "SYNGetMidiController"):
        s = a.symbol(name)
        c.eq((s.member, s.type, s.bind), ("synctrl.c.o", "FUNC", "GLOBAL"), f"{lib} {name}")
    c.check(len(a.functions) >= 10, f"{lib}: only {len(a.functions)} functions disassembled")
    for fn in a.functions.values():
        fused = sorted(FUSED & set(fn.mnemonics()))
        c.eq(fused, [], f"{lib} {fn.name} fused multiply-adds")
    env = a.function("__SYNGetEnvelopeTime")
    c.check({"fmuls", "fadds"} <= set(env.mnemonics()), f"{lib} envelope time multiplies, then adds")
c.finish()
