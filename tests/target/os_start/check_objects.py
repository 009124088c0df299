"""Object checks for the start-up modules: section placement, bindings,
frames and the system-call vector's size and registers, read from
objdump/readelf of both builds of the os library."""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "objcheck"))
from objcheck import Archive, Checker, has_frame  # noqa: E402

# (symbol, module, binding, section, type)
SYMBOLS = [
    ("__start", "__start.c.o", "WEAK", ".init", "FUNC"),
    ("InitMetroTRK_BBA", "__start.c.o", "WEAK", ".text", "FUNC"),
    ("Debug_BBA", "__start.c.o", "LOCAL", ".sbss", "OBJECT"),
    ("__init_registers", "__start.c.o", "LOCAL", ".init", "FUNC"),
    ("__init_data", "__start.c.o", "LOCAL", ".init", "FUNC"),
    ("__copy_rom_section", "__start.c.o", "LOCAL", ".init", "FUNC"),
    ("__init_bss_section", "__start.c.o", "LOCAL", ".init", "FUNC"),
    ("__check_pad3", "__start.c.o", "LOCAL", ".init", "FUNC"),
    ("__set_debug_bba", "__start.c.o", "LOCAL", ".init", "FUNC"),
    ("__get_debug_bba", "__start.c.o", "LOCAL", ".init", "FUNC"),
    ("__init_hardware", "__ppc_eabi_init.c.o", "GLOBAL", ".init", "FUNC"),
    ("__flush_cache", "__ppc_eabi_init.c.o", "GLOBAL", ".init", "FUNC"),
    ("__init_user", "__ppc_eabi_init.c.o", "GLOBAL", ".text", "FUNC"),
    ("__init_cpp", "__ppc_eabi_init.c.o", "LOCAL", ".text", "FUNC"),
    ("__fini_cpp", "__ppc_eabi_init.c.o", "LOCAL", ".text", "FUNC"),
    ("exit", "__ppc_eabi_init.c.o", "WEAK", ".text", "FUNC"),
    ("abort", "__ppc_eabi_init.c.o", "WEAK", ".text", "FUNC"),
    ("_ExitProcess", "__ppc_eabi_init.c.o", "GLOBAL", ".text", "FUNC"),
    ("__OSInitSystemCall", "OSSync.c.o", "GLOBAL", ".text", "FUNC"),
    ("__get_clock", "time.marvesk.c.o", "GLOBAL", ".text", "FUNC"),
    ("__get_time", "time.marvesk.c.o", "GLOBAL", ".text", "FUNC"),
    ("__to_gm_time", "time.marvesk.c.o", "GLOBAL", ".text", "FUNC"),
] + [(n, "OSAddress.c.o", "GLOBAL", ".text", "FUNC") for n in (
    "OSPhysicalToCached", "OSPhysicalToUncached", "OSCachedToPhysical", "OSUncachedToPhysical",
    "OSCachedToUncached", "OSUncachedToCached")]

c = Checker()
for lib in ("libos.a", "libosD.a"):
    a = Archive(os.path.join(sys.argv[1], lib))
    for name, member, bind, section, typ in SYMBOLS:
        s = a.symbol(name, member)
        c.eq((s.bind, s.section, s.type), (bind, section, typ), f"{lib} {name}")
    c.eq(a.symbol("Debug_BBA", "__start.c.o").size, 1, f"{lib} Debug_BBA size")
    # Everything of the boot entry but the BBA hook is in .init.
    start_text = [s.name for syms in a.symbols.values() for s in syms
                  if s.member == "__start.c.o" and s.type == "FUNC" and s.section not in (".init", "UND")]
    c.eq(start_text, ["InitMetroTRK_BBA"], f"{lib} __start functions outside .init")

    hw = a.function("__init_hardware")
    c.check(not has_frame(hw), f"{lib} __init_hardware has no stack frame")
    text = hw.text()
    c.check(any(re.match(r"mflr r(1[4-9]|2\d|3[01])$", t) for t in text), f"{lib} __init_hardware keeps LR in a GPR")
    c.eq(hw.calls(), ["__OSPSInit", "__OSFPRInit", "__OSCacheInit"], f"{lib} __init_hardware calls")
    c.check(not has_frame(a.function("__flush_cache")), f"{lib} __flush_cache has no stack frame")

    c.eq(a.function("__start").calls()[:2], ["__init_registers", "__init_hardware"], f"{lib} __start first calls")

    # Installation: copy, flush without waiting, sync, then invalidate the
    # instruction cache (the last call may be a tail branch).
    init = a.function("__OSInitSystemCall")
    order = [(m, re.sub(r"[+-]0x[0-9a-f]+$", "", init.relocs[off][1]) if off in init.relocs else "")
             for off, m, _ in init.insns if m in ("bl", "b", "sync")]
    order = [name or m for m, name in order if m == "sync" or name]
    c.eq(order, ["OSPhysicalToCached", "memcpy", "DCFlushRangeNoSync", "sync", "ICInvalidateRange"],
         f"{lib} __OSInitSystemCall order")

    vs = a.symbol("__OSSystemCallVectorStart", "OSSync.c.o")
    ve = a.symbol("__OSSystemCallVectorEnd", "OSSync.c.o")
    c.eq(ve.value - vs.value, 28, f"{lib} system-call vector length")
    fn = a.functions.get("SystemCallVector") or a.functions.get("__OSSystemCallVectorStart")
    c.check(fn is not None, f"{lib} system-call vector disassembled")
    if fn:
        insns = [t for off, m, o in fn.insns if vs.value <= off < ve.value for t in [(m + " " + o).strip()]]
        c.eq(len(insns), 7, f"{lib} system-call vector instructions")
        regs = set(r for t in insns for r in re.findall(r"\br(\d+)\b", t))
        c.eq(regs, {"9", "10"}, f"{lib} system-call vector registers")
        c.eq(insns, ["mfhid0 r9", "ori r10,r9,8", "mthid0 r10", "isync", "sync", "mthid0 r9", "rfi"],
             f"{lib} system-call vector instructions")
c.finish()
