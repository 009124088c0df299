"""Object checks for PPCArch and the debugger stubs: what cannot run under
user-mode emulation (the halt loop, the system call), frames, and symbol
bindings, read from objdump/readelf of both builds of the os library."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "objcheck"))
from objcheck import Archive, Checker, has_frame  # noqa: E402

ACCESSORS = """PPCMfmsr PPCMtmsr PPCOrMsr PPCAndMsr PPCAndCMsr PPCMfhid0 PPCMthid0 PPCMfhid1
PPCMfl2cr PPCMtl2cr PPCMtdec PPCMfdec PPCSync PPCEieio PPCHalt PPCMfmmcr0 PPCMtmmcr0
PPCMfmmcr1 PPCMtmmcr1 PPCMfpmc1 PPCMtpmc1 PPCMfpmc2 PPCMtpmc2 PPCMfpmc3 PPCMtpmc3 PPCMfpmc4
PPCMtpmc4 PPCMfsia PPCMtsia PPCMffpscr PPCMtfpscr PPCMfhid2 PPCMthid2 PPCMfwpar PPCMtwpar
PPCMfdmaU PPCMtdmaU PPCMfdmaL PPCMtdmaL PPCMfpvr PPCEnableSpeculation PPCDisableSpeculation
PPCSetFpIEEEMode PPCSetFpNonIEEEMode""".split()

STUBS = {
    "odemustubs.c.o": ["Hu_IsStub", "DBInitComm", "DBInitInterrupts", "DBQueryData", "DBRead", "DBWrite",
                       "DBOpen", "DBClose"],
    "AmcExi2Stubs.c.o": ["EXI2_Init", "EXI2_EnableInterrupts", "EXI2_Poll", "EXI2_ReadN", "EXI2_WriteN",
                         "EXI2_Reserve", "EXI2_Unreserve", "AMC_IsStub"],
}

# The plain accessors as objdump names the registers (binutils' own SPR
# table, so a wrong number shows as a different name): function -> text.
PLAIN = {"PPCMfmsr": "mfmsr r3", "PPCMtmsr": "mtmsr r3"}
for reg in ("hid0", "l2cr", "mmcr0", "mmcr1", "pmc1", "pmc2", "pmc3", "pmc4", "sia", "hid2", "dmaU", "dmaL"):
    PLAIN[f"PPCMf{reg}"] = f"mf{reg.lower()} r3"
    PLAIN[f"PPCMt{reg}"] = f"mt{reg.lower()} r3"
PLAIN.update({"PPCMfhid1": "mfhid1 r3", "PPCMfdec": "mfdec r3", "PPCMtdec": "mtdec r3",
              "PPCMtwpar": "mtwpar r3", "PPCMfpvr": "mfpvr r3"})

c = Checker()
libdir = sys.argv[1]
for lib in ("libos.a", "libosD.a"):
    a = Archive(os.path.join(libdir, lib))
    c.eq(len(ACCESSORS), 44, "accessor count")
    for name in ACCESSORS:
        s = a.symbol(name)
        c.eq(s.member, "PPCArch.S.o", f"{lib} {name} module")
        want = "WEAK" if name in ("PPCMtdec", "PPCHalt") else "GLOBAL"
        c.eq(s.bind, want, f"{lib} {name} binding")
        c.eq(s.type, "FUNC", f"{lib} {name} type")
        framed = has_frame(a.function(name))
        c.eq(framed, name in ("PPCMffpscr", "PPCMtfpscr"), f"{lib} {name} stack frame")
    for name, insn in PLAIN.items():
        c.eq(a.function(name).text(), [insn, "blr"], f"{lib} {name} instructions")
    for name, mask_insn in (("PPCEnableSpeculation", "rlwinm r3,r3,0,23,21"),
                            ("PPCDisableSpeculation", "ori r3,r3,512")):
        fn = a.function(name)
        c.eq(fn.calls(), ["PPCMfhid0", "PPCMthid0"], f"{lib} {name} goes through the HID0 accessors")
        c.check(mask_insn in fn.text(), f"{lib} {name} changes bit 0x200")
    c.eq(a.function("PPCSync").mnemonics(), ["sc", "blr"], f"{lib} PPCSync")
    halt = a.function("PPCHalt")
    c.eq(halt.mnemonics(), ["sync", "b"], f"{lib} PPCHalt instructions")
    if len(halt.insns) == 2:
        off, _, ops = halt.insns[1]
        target = int(ops.split()[0], 16)
        c.eq(target, off, f"{lib} PPCHalt branches to itself")
    c.eq(a.function("PPCMfwpar").text(), ["sync", "mfwpar r3", "blr"], f"{lib} PPCMfwpar")
    for fn in ("PPCMffpscr", "PPCMtfpscr"):
        text = " ".join(a.function(fn).text())
        c.check("stfd f31" in text and "lfd f31" in text, f"{lib} {fn} saves and restores f31")
    c.eq(a.function("PPCSetFpIEEEMode").text(), ["mtfsb0 29", "blr"], f"{lib} PPCSetFpIEEEMode")
    c.eq(a.function("PPCSetFpNonIEEEMode").text(), ["mtfsb1 29", "blr"], f"{lib} PPCSetFpNonIEEEMode")
    for member, names in STUBS.items():
        for name in names:
            s = a.symbol(name)
            c.eq(s.member, member, f"{lib} {name} module")
            c.eq(s.bind, "WEAK" if name == "Hu_IsStub" else "GLOBAL", f"{lib} {name} binding")
c.finish()
