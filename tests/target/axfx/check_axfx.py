"""Object checks for the effects library, from objdump/readelf of both
builds: the hooks are global data whose defaults stay private, the
callbacks' sample loops make no calls and run on fused multiply-adds, and
the comb gains come from the single-precision power function."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "objcheck"))
from objcheck import Archive, Checker  # noqa: E402

c = Checker()
libdir = sys.argv[1]
for lib, checking in (("libaxfx.a", False), ("libaxfxD.a", True)):
    a = Archive(os.path.join(libdir, lib))
    for name in ("__AXFXAlloc", "__AXFXFree"):
        s = a.symbol(name)
        c.eq((s.member, s.type, s.bind, s.size), ("axfx.c.o", "OBJECT", "GLOBAL", 4), f"{lib} {name}")
    for name in ("__AXFXAllocFunction", "__AXFXFreeFunction"):
        c.eq(a.symbol(name).bind, "LOCAL", f"{lib} {name} private")
    for name, member in (("AXFXSetHooks", "axfx.c.o"), ("AXFXReverbStdInit", "reverb_std.c.o"),
                         ("AXFXReverbStdShutdown", "reverb_std.c.o"), ("AXFXReverbStdSettings", "reverb_std.c.o"),
                         ("AXFXReverbStdCallback", "reverb_std.c.o"),
                         ("AXFXReverbHiInitDpl2", "reverb_hi_4ch.c.o"),
                         ("AXFXReverbHiShutdownDpl2", "reverb_hi_4ch.c.o"),
                         ("AXFXReverbHiSettingsDpl2", "reverb_hi_4ch.c.o"),
                         ("AXFXReverbHiCallbackDpl2", "reverb_hi_4ch.c.o")):
        s = a.symbol(name)
        c.eq((s.member, s.type, s.bind), (member, "FUNC", "GLOBAL"), f"{lib} {name}")

    # The standard callback: its handler is inlined or a call-free function.
    std = a.function("AXFXReverbStdCallback")
    c.check(set(std.calls()) <= {"HandleReverb"}, f"{lib} standard callback calls {std.calls()}")
    handler = a.functions.get("HandleReverb", std)
    c.eq(handler.calls(), [], f"{lib} standard reverb's loop calls")
    c.check(handler.mnemonics().count("fmadds") >= 6, f"{lib} standard reverb uses fmadds")

    hi = a.function("AXFXReverbHiCallbackDpl2")
    allowed = {"HandleReverbDpl2", "AXGetMode"} | ({"OSPanic"} if checking else set())
    c.check(set(hi.calls()) <= allowed and "HandleReverbDpl2" in hi.calls(),
            f"{lib} four-channel callback calls {hi.calls()}")
    c.eq(hi.calls().count("AXGetMode"), 1, f"{lib} four-channel callback asks the mixer mode once")
    c.eq(a.function("HandleReverbDpl2").calls(), [], f"{lib} four-channel reverb's loop calls")
    c.check(a.function("HandleReverbDpl2").mnemonics().count("fmadds") >= 9,
            f"{lib} four-channel reverb uses fmadds")
    for member in ("reverb_std.c.o", "reverb_hi_4ch.c.o"):
        calls = [n for f in a.functions.values() if f.member == member for n in f.calls()]
        c.check("powf" in calls and "pow" not in calls, f"{lib} {member} takes the gains from powf: {calls}")
c.finish()
