"""The paired-single products, which qemu cannot run: checked from the
binutils disassembly (objdump -M 750cl) of both builds of the matrix
library. A small interpreter runs the disassembled instructions over the
model's cases and compares every result bit with the evaluation orders of
mtx_model.py; it also checks that the plain forms contain no fused
multiply-add and that the paired forms open no stack frame."""
import os
import re
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "objcheck"))
sys.path.insert(0, HERE)
from objcheck import Archive, Checker, has_frame  # noqa: E402
import mtx_model as M  # noqa: E402


class Machine:
    """Just enough of the paired-single unit: fr[n] = [ps0, ps1]."""

    def __init__(self, mem):
        self.mem = mem  # address -> float32 value (word-aligned)
        self.gpr = [0] * 32
        self.fr = [[0.0, 0.0] for _ in range(32)]
        self.ctr = 0
        self.cr0 = None
        self.loads = []   # order of memory accesses, ("L"|"S", address)

    def ld(self, addr):
        self.loads.append(("L", addr))
        if addr not in self.mem:
            raise AssertionError(f"read of unset memory 0x{addr:x}")
        return self.mem[addr]

    def st(self, addr, v):
        self.loads.append(("S", addr))
        self.mem[addr] = v


def reg(tok):
    return int(tok.lstrip("rf"))


def run(fn, mach, steps=10000):
    index = {off: i for i, (off, _, _) in enumerate(fn.insns)}
    i = 0
    while steps:
        steps -= 1
        off, op, ops = fn.insns[i]
        a = [t.strip() for t in ops.split(",")] if ops else []
        fr, g = mach.fr, mach.gpr
        nxt = i + 1
        if op in ("psq_l", "psq_lu", "psq_st"):
            m = re.match(r"(-?\d+)\((r\d+)\)", a[1])
            d, ra = int(m.group(1)), reg(m.group(2))
            w, q = int(a[2]), int(a[3])
            assert q == 0, "only GQR0 (plain floats) is modelled"
            ea = g[ra] + d
            if op == "psq_st":
                mach.st(ea, fr[reg(a[0])][0])
                if not w:
                    mach.st(ea + 4, fr[reg(a[0])][1])
            else:
                v0 = mach.ld(ea)
                v1 = 1.0 if w else mach.ld(ea + 4)
                fr[reg(a[0])] = [v0, v1]
                if op == "psq_lu":
                    g[ra] = ea
        elif op == "ps_mul":
            A, C = fr[reg(a[1])], fr[reg(a[2])]
            fr[reg(a[0])] = [M.mul(A[0], C[0]), M.mul(A[1], C[1])]
        elif op in ("ps_muls0", "ps_muls1"):
            A, c = fr[reg(a[1])], fr[reg(a[2])][int(op[-1])]
            fr[reg(a[0])] = [M.mul(A[0], c), M.mul(A[1], c)]
        elif op == "ps_madd":
            A, C, B = fr[reg(a[1])], fr[reg(a[2])], fr[reg(a[3])]
            fr[reg(a[0])] = [M.fma(A[0], C[0], B[0]), M.fma(A[1], C[1], B[1])]
        elif op in ("ps_madds0", "ps_madds1"):
            A, c, B = fr[reg(a[1])], fr[reg(a[2])][int(op[-1])], fr[reg(a[3])]
            fr[reg(a[0])] = [M.fma(A[0], c, B[0]), M.fma(A[1], c, B[1])]
        elif op == "ps_sum0":
            A, C, B = fr[reg(a[1])], fr[reg(a[2])], fr[reg(a[3])]
            fr[reg(a[0])] = [M.add(A[0], B[1]), C[1]]
        elif op in ("ps_merge00", "ps_merge01", "ps_merge10", "ps_merge11"):
            A, B = fr[reg(a[1])], fr[reg(a[2])]
            fr[reg(a[0])] = [A[int(op[-2])], B[int(op[-1])]]
        elif op == "addi":
            g[reg(a[0])] = (g[reg(a[1])] + int(a[2], 0)) & 0xFFFFFFFF
        elif op == "cmplwi":
            b = int(a[-1], 0)
            v = g[reg(a[-2])]
            mach.cr0 = "lt" if v < b else "gt" if v > b else "eq"
        elif op.rstrip("+-") == "bltlr":
            if mach.cr0 == "lt":
                return
        elif op == "mtctr":
            mach.ctr = g[reg(a[0])]
        elif op.startswith("bdnz"):
            mach.ctr = (mach.ctr - 1) & 0xFFFFFFFF
            if mach.ctr:
                nxt = index[int(a[0].split()[0], 16)]
        elif op == "blr":
            return
        else:
            raise AssertionError(f"{fn.name}+0x{off:x}: instruction {op} {ops} not modelled")
        i = nxt
    raise AssertionError(f"{fn.name}: did not return")


MTX, SRC, DST = 0x1000, 0x2000, 0x3000


def call(fn, m, vs, count=None, in_place=False):
    mem = {}
    for k, e in enumerate(e for row in m for e in row):
        mem[MTX + 4 * k] = e
    for k, e in enumerate(e for v in vs for e in v):
        mem[SRC + 4 * k] = e
    mach = Machine(mem)
    dst = SRC if in_place else DST
    mach.gpr[3], mach.gpr[4], mach.gpr[5] = MTX, SRC, dst
    if count is not None:
        mach.gpr[6] = count
    run(fn, mach)
    n = len(vs)
    out = [[mem.get(dst + 12 * i + 4 * j) for j in range(3)] for i in range(n)]
    return out, mach


def as_bits(rows):
    return [[None if v is None else M.bits(v) for v in row] for row in rows]


def main():
    c = Checker()
    libdir = sys.argv[1]
    for lib in ("libmtx.a", "libmtxD.a"):
        a = Archive(os.path.join(libdir, lib))
        for name in ("PSMTXMultVec", "PSMTXMultVecSR", "PSMTXMultVecArray", "PSMTXMultVecArraySR",
                     "C_MTXMultVec", "C_MTXMultVecArray", "C_MTXMultVecSR", "C_MTXMultVecArraySR"):
            s = a.symbol(name)
            c.eq((s.member, s.bind, s.type), ("mtxvec.c.o", "GLOBAL", "FUNC"), f"{lib} {name} symbol")
            fn = a.function(name)
            if name.startswith("C_"):
                fused = [op for _, op, _ in fn.insns if re.match(r"f(n)?m(add|sub)", op)]
                c.eq(fused, [], f"{lib} {name}: plain form fuses nothing")
            else:
                c.check(not has_frame(fn), f"{lib} {name}: no stack frame")
                c.check(all(not o.startswith("f") or int(o[1:]) <= 13
                            for _, _, ops in fn.insns for o in re.findall(r"\bf\d+", ops)),
                        f"{lib} {name}: only volatile FPRs")
        diffs = 0
        for case, m, vs in M.cases():
            for point, one, arrname in ((True, "PSMTXMultVec", "PSMTXMultVecArray"),
                                        (False, "PSMTXMultVecSR", "PSMTXMultVecArraySR")):
                for v in vs:
                    want = M.paired_one(m, v, point)
                    got, _ = call(a.function(one), m, [v])
                    c.eq(as_bits(got), as_bits([want]), f"{lib} {one} {case} {v}")
                    got, _ = call(a.function(one), m, [v], in_place=True)
                    c.eq(as_bits(got), as_bits([want]), f"{lib} {one} {case} in place")
                    diffs += want != M.plain(m, v, point)
                if len(vs) >= 2:
                    want = [M.paired_array(m, v, point) for v in vs]
                    got, mach = call(a.function(arrname), m, vs, count=len(vs))
                    c.eq(as_bits(got), as_bits(want), f"{lib} {arrname} {case} count {len(vs)}")
                    got, _ = call(a.function(arrname), m, vs, count=len(vs), in_place=True)
                    c.eq(as_bits(got), as_bits(want), f"{lib} {arrname} {case} in place")
                    # Nothing is written past the array, and each next source
                    # is read before the current result is stored.
                    c.check(all(addr < DST + 12 * len(vs) for k, addr in mach.loads if k == "S"),
                            f"{lib} {arrname} {case}: stores stay inside the array")
                    for i in range(1, len(vs)):
                        first_store = mach.loads.index(("S", DST + 12 * (i - 1)))
                        last_load = max(j for j, (k, addr) in enumerate(mach.loads)
                                        if k == "L" and SRC + 12 * i <= addr < SRC + 12 * i + 12)
                        c.check(last_load < first_store,
                                f"{lib} {arrname} {case}: source {i} read before result {i - 1} stored")
                    if case in ("identity_translate", "small_integers"):
                        c.eq(as_bits(want), as_bits([M.plain(m, v, point) for v in vs]),
                             f"{case}: exact inputs give the plain results")
        # Fewer than two vectors: the paired arrays return without storing
        # (a count - 1 loop would run 2^32 times past the destination).
        vs = [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]
        for arrname in ("PSMTXMultVecArray", "PSMTXMultVecArraySR"):
            for count in (0, 1):
                try:
                    _, mach = call(a.function(arrname), M.cases()[0][1], vs, count=count)
                    stores = [addr for k, addr in mach.loads if k == "S"]
                    c.eq(stores, [], f"{lib} {arrname} count {count}: no stores")
                except AssertionError as e:
                    c.check(False, f"{lib} {arrname} count {count}: {e}")
        # The cases must tell the paired order from the plain one.
        c.check(diffs > 10, f"{lib}: cases where paired and plain orders differ ({diffs})")
    c.finish()


if __name__ == "__main__":
    main()
