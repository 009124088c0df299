"""Object checks for the card library, read from readelf of both builds:
the transport carries no assertion code in either build; the directory,
erase and rename modules report through OSPanic only in the checking
build; the entry-status module never does; and the handlers the mount
code registers are global symbols."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "objcheck"))
from objcheck import Archive, Checker  # noqa: E402

c = Checker()
libdir = sys.argv[1]
for lib, checking in (("libcard.a", False), ("libcardD.a", True)):
    a = Archive(os.path.join(libdir, lib), disasm=False)
    panics = {s.member for s in a.symbols.get("OSPanic", []) if s.section == "UND"}
    c.eq("CARDBios.c.o" in panics, False, f"{lib} CARDBios refers to OSPanic")
    c.eq("CARDStatEx.c.o" in panics, False, f"{lib} CARDStatEx refers to OSPanic")
    for member in ("CARDDir.c.o", "CARDErase.c.o", "CARDRename.c.o"):
        c.eq(member in panics, checking, f"{lib} {member} refers to OSPanic")
    for name in ("__CARDExiHandler", "__CARDExtHandler", "__CARDTxHandler", "__CARDUnlockedHandler",
                 "__CARDBlock", "__CARDVersion", "__CARDDiskNone", "__CARDFreq", "CARDInit"):
        s = a.symbol(name)
        c.eq((s.member, s.bind), ("CARDBios.c.o", "GLOBAL"), f"{lib} {name}")
    c.eq(a.symbol("__CARDBlock").size, 2 * 272, f"{lib} __CARDBlock size")
    for name in ("OnReset", "TimeoutHandler", "UnlockedCallback"):
        s = a.symbol(name, "CARDBios.c.o")
        c.eq(s.bind, "LOCAL", f"{lib} {name} binding")
c.finish()
