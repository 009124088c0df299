#!/usr/bin/env python3
"""Independent model of the two aux-bus reverbs, compared sample by sample
with the PowerPC module run under qemu (axfx_dump).

The model follows the reverbs' defining equations: delay lines of lag L kept
in rings of L + 2 samples, combs 1789/1999 (and 2333 for the four-channel
reverb), all-passes 433/149 (and 47/73/67/71 per four-channel output),
attenuation 0.3, one-pole low-pass, mix y = 0.6 mix r + (0.6 - 0.6 mix) x.
Single-precision arithmetic is modelled exactly: every plain operation is
rounded once to float32, every multiply-add is rounded once from the exact
value (an error-free sum in doubles settles the rare midpoint case), and
10^q for the comb gains is rounded to float32 from a 40-digit value. The
comparison is therefore exact: every output sample must be equal.

Usage: reverb_model.py EMULATOR... DUMP_PROGRAM
"""
import decimal
import fractions
import random
import struct
import subprocess
import sys

FRAME = 160
INT_MAX = 2**31 - 1
INT_MIN = -2**31


def f32(x):
    return struct.unpack('<f', struct.pack('<f', x))[0]


def bits32(x):
    return struct.unpack('<I', struct.pack('<f', x))[0]


def from_bits32(b):
    return struct.unpack('<f', struct.pack('<I', b & 0xFFFFFFFF))[0]


def neighbour32(r, toward):
    """The float32 next to r in the direction of toward (r != toward)."""
    b = bits32(r)
    if toward > r:
        if r == 0.0:
            return from_bits32(1)
        return from_bits32(b + 1 if r > 0 else b - 1)
    if r == 0.0:
        return from_bits32(0x80000001)
    return from_bits32(b - 1 if r > 0 else b + 1)


def fma32(a, b, c):
    """a*b + c rounded once to float32 (a, b, c float32 values)."""
    p = a * b  # exact: 24-bit by 24-bit significands fit a double
    s = p + c
    bv = s - p
    e = (p - (s - bv)) + (c - bv)  # s + e is the exact sum
    r = f32(s)
    if e == 0.0 or r == s:
        return r
    other = neighbour32(r, s)
    if s == (r + other) / 2:  # on the midpoint: the error decides
        return max(r, other) if e > 0 else min(r, other)
    return r


def round_frac32(q):
    d = float(q)
    r = f32(d)
    if r == d:
        return r
    other = neighbour32(r, d)
    mid = (r + other) / 2
    if d != mid:
        return r
    fm = fractions.Fraction(mid)
    if q > fm:
        return max(r, other)
    if q < fm:
        return min(r, other)
    return r if bits32(r) % 2 == 0 else other


def powf10(q):
    decimal.getcontext().prec = 40
    v = decimal.Decimal(10) ** decimal.Decimal(q)
    return round_frac32(fractions.Fraction(v))


def to_s32(y):
    if y >= 2.0**31:
        return INT_MAX
    if y <= -2.0**31:
        return INT_MIN
    return int(y)


class Line:
    """A delay of lag samples in a ring of lag + 2."""

    def __init__(self, lag):
        self.n = lag + 2
        self.buf = [0.0] * self.n
        self.w = 0
        self.r = (0 - lag) % self.n
        self.last = 0.0

    def step(self, v):
        self.buf[self.w] = v
        self.last = self.buf[self.r]
        self.w = (self.w + 1) % self.n
        self.r = (self.r + 1) % self.n


class Channel:
    def __init__(self, combs, allpasses, gains, predelay):
        self.combs = [Line(L) for L in combs]
        self.gains = gains
        self.aps = [Line(L) for L in allpasses]
        self.lp = 0.0
        self.pre = [0.0] * predelay if predelay else None
        self.pos = 0

    def allpass(self, line, g, v):
        w = fma32(g, line.last, v)
        out = fma32(-g, w, line.last)
        line.step(w)
        return out

    def run(self, xs, p):
        out = []
        for raw in xs:
            x = f32(float(raw))
            if self.pre is not None:
                d = self.pre[self.pos]
                self.pre[self.pos] = x
                self.pos += 1
                if self.pos == len(self.pre) - 1:
                    self.pos = 0
            else:
                d = x
            s = None
            for line, c in zip(self.combs, self.gains):
                line.step(fma32(c, line.last, d))
                s = line.last if s is None else f32(s + line.last)
            v = s
            for line in self.aps[:-1]:
                v = self.allpass(line, p['g'], v)
            v = f32(v * f32(0.3))
            v = fma32(p['h'], self.lp, v)
            self.lp = v
            r = self.allpass(self.aps[-1], p['g'], v)
            out.append(to_s32(fma32(p['a'], r, f32(p['b'] * x))))
        return out


def in_range(params):
    col, mix, time, damp, pre = params
    return (f32(0.0) <= col <= f32(1.0) and f32(0.01) <= time <= f32(10.0) and
            0.0 <= mix <= 1.0 and 0.0 <= damp <= 1.0 and 0.0 <= pre <= f32(0.1))


class Reverb:
    def __init__(self, hi):
        self.hi = hi
        self.channels = None

    def create(self, params):
        if not in_range(params):
            return 0
        col, mix, time, damp, pre = params
        combs = [1789, 1999, 2333] if self.hi else [1789, 1999]
        denom = f32(32000.0 * time)
        gains = [powf10(f32(f32(-3.0 * L) / denom)) for L in combs]
        t = int(f32(32000.0 * pre))
        if t < 2:
            t = 0
        lasts = [47, 73, 67, 71] if self.hi else [149, 149, 149]
        self.channels = []
        for k in range(4 if self.hi else 3):
            aps = [433, 149, lasts[k]] if self.hi else [433, 149]
            self.channels.append(Channel(combs, aps, gains, t))
        a = f32(f32(0.6) * mix)
        self.p = {'g': col, 'h': f32(1.0 - f32(f32(0.05) + f32(f32(0.8) * max(damp, f32(0.05))))),
                  'a': a, 'b': f32(f32(0.6) - a)}
        return 1

    def frame(self, chans):
        return [ch.run(xs, self.p) for ch, xs in zip(self.channels, chans)]


def run_case(emulator, dump, name, kind, params, frames, amplitude, seed, settings=None):
    hi = kind == 'hi'
    nch = 4 if hi else 3
    rng = random.Random(seed)
    inputs = [[[rng.randint(-amplitude, amplitude) for _ in range(FRAME)] for _ in range(nch)]
              for _ in range(frames)]
    argv = [kind] + params + [str(frames)]
    if settings:
        argv += [str(settings[0])] + settings[1]
    text = '\n'.join(str(s) for fr in inputs for ch in fr for s in ch) + '\n'
    res = subprocess.run(emulator + [dump] + argv, input=text, capture_output=True, text=True, timeout=300)
    if res.returncode != 0:
        return ['%s: dump exited %d: %s' % (name, res.returncode, res.stderr.strip())], 0
    got = res.stdout.split('\n')

    model = Reverb(hi)
    expect = ['init %d' % model.create([f32(float(v)) for v in params])]
    for f, fr in enumerate(inputs):
        if settings and f == settings[0]:
            new = [f32(float(v)) for v in settings[1]]
            if in_range(new):
                expect.append('settings %d' % model.create(new))
            else:
                expect.append('settings 0')
        for ch in model.frame(fr):
            expect.extend(str(v) for v in ch)
    expect.append('')
    errors = []
    if len(got) != len(expect):
        errors.append('%s: %d lines, model %d' % (name, len(got), len(expect)))
    for i, (g, e) in enumerate(zip(got, expect)):
        if g != e:
            errors.append('%s: line %d: module %s, model %s' % (name, i, g, e))
            if len(errors) > 5:
                break
    saturated = sum(1 for g in got if g in (str(INT_MAX), str(INT_MIN)))
    return errors, saturated


CASES = [
    # name, kind, coloration mix time damping preDelay, frames, amplitude, seed, settings
    ('std plain', 'std', ['0.5', '0.4', '1.8', '0.3', '0'], 40, 1 << 23, 1, None),
    ('std pre-delay long tail', 'std', ['0.75', '0.9', '10', '0', '0.05'], 40, 1 << 23, 2, None),
    ('std saturation', 'std', ['0.9', '1', '10', '0', '0'], 60, 1 << 30, 3, None),
    ('std settings', 'std', ['0.3', '0.6', '0.8', '0.7', '0.02'], 40, 1 << 23, 4,
     (14, ['0.2', '0.7', '0.5', '1', '0.1'])),
    ('std settings refused', 'std', ['0.3', '0.6', '0.8', '0.7', '0'], 30, 1 << 23, 5,
     (10, ['0.2', '0.7', '10.5', '1', '0.1'])),
    ('std tiny pre-delay', 'std', ['0', '0.5', '0.01', '0.05', '0.00005'], 20, 1 << 23, 6, None),
    ('hi plain', 'hi', ['0.6', '0.5', '2.5', '0.6', '0'], 40, 1 << 23, 7, None),
    ('hi pre-delay', 'hi', ['0.45', '1', '1', '0.2', '0.01'], 40, 1 << 23, 8, None),
    ('hi settings', 'hi', ['1', '0.25', '0.01', '0.05', '0.1'], 40, 1 << 23, 9,
     (20, ['0.5', '0', '3', '0.5', '0'])),
    ('hi saturation', 'hi', ['0.9', '1', '10', '0', '0'], 60, 1 << 30, 10, None),
]


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    emulator, dump = sys.argv[1:-1], sys.argv[-1]
    passed = failed = 0
    for name, kind, params, frames, amp, seed, settings in CASES:
        errors, saturated = run_case(emulator, dump, name, kind, params, frames, amp, seed, settings)
        if 'saturation' in name and not errors and saturated == 0:
            errors.append('%s: no output reached the s32 limits' % name)
        if errors:
            failed += 1
            print('FAIL', '\n     '.join(errors))
        else:
            passed += 1
            print('ok   %s (%d frames%s)' % (name, frames, ', %d saturated' % saturated if saturated else ''))
    print('%d passed, %d failed' % (passed, failed))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
