"""Object checks for the display-list library, read from readelf/objdump of
both builds: the byte writers are compiled into the module that writes
(no out-of-line copy, no call), the list pointer is one global of the
builder, and the loader calls only the kit services it is meant to."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "objcheck"))
from objcheck import Archive, Checker  # noqa: E402

WRITERS = ["__GDWrite", "GDOverflowCheck", "GDWrite_u8", "GDWrite_u32", "GDWriteBPCmd"]
PIXEL = ["GDSetFog", "GDSetBlendMode", "GDSetBlendModeEtc", "GDSetZMode", "GDSetDstAlpha", "GDSetDrawSync"]
BASE = ["GDInitGDLObj", "GDFlushCurrToMem", "GDPadCurr32", "GDOverflowed", "GDSetOverflowCallback",
        "GDGetOverflowCallback"]
LOADER_CALLS = {"DVDOpen", "DVDReadPrio", "DVDClose", "OSAllocFromHeap", "OSFreeToHeap", "OSReport"}

c = Checker()
libdir = sys.argv[1]
for lib in ("libgd.a", "libgdD.a"):
    a = Archive(os.path.join(libdir, lib))
    for name in BASE:
        s = a.symbol(name)
        c.eq((s.member, s.bind, s.type), ("GDBase.c.o", "GLOBAL", "FUNC"), f"{lib} {name}")
    cur = a.symbol("__GDCurrentDL")
    c.eq((cur.member, cur.bind, cur.type, cur.size), ("GDBase.c.o", "GLOBAL", "OBJECT", 4),
         f"{lib} __GDCurrentDL")
    for name in PIXEL:
        s = a.symbol(name)
        c.eq((s.member, s.bind, s.type), ("GDPixel.c.o", "GLOBAL", "FUNC"), f"{lib} {name}")
        calls = set(a.function(name).calls())
        c.check(not calls & set(WRITERS), f"{lib} {name} calls no out-of-line writer ({sorted(calls)})")
        c.check("GDOverflowed" in calls,
                f"{lib} {name} reaches the overflow path ({sorted(calls)})")
    for name in WRITERS:
        c.check(all(s.bind == "LOCAL" or s.section == "UND" for s in a.symbols.get(name, []))
                and not any(s.section == "UND" for s in a.symbols.get(name, [])),
                f"{lib} {name} is neither exported nor imported")
    s = a.symbol("GDReadDLFile")
    c.eq((s.member, s.bind), ("GDFile.c.o", "GLOBAL"), f"{lib} GDReadDLFile")
    calls = set(a.function("GDReadDLFile").calls())
    c.check(calls <= LOADER_CALLS | {"arrayInside", "listsInside", "arraysOverlap", "layoutValid",
                                     "convertLists"} and {"DVDOpen", "DVDReadPrio", "DVDClose"} <= calls,
            f"{lib} GDReadDLFile calls {sorted(calls)}")
sys.exit(c.finish())
