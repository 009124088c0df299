#!/usr/bin/env python3
"""What syn_e2e must print for a wavetable file, worked out from the file
alone: an independent big-endian reader of the ".wt" layout (header
offsets, key tables, region, articulation, sample and ADPCM records), a
small model of note-on, note-off and exclusive key groups, and the volume
envelope arithmetic in single precision.

Before predicting anything the reader checks the file: whole records in
every table, every index inside its table, and that the bank says what
bank.py meant (INTENT, WAVES). Problems go to standard error, status 1.

Usage:
  expect.py NAME.wt                         print the expected transcript of
                                            bank NAME of bank.py
  expect.py FILE.wt -- EMULATOR... PROGRAM  run PROGRAM FILE.wt and show
                                            the differences (status 1 if any)
"""

import difflib
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bank  # noqa: E402

NO_REGION = 0xFFFF
TIME_NONE = -0x80000000
ATTN_MIN = -62914560
ATTN_OFF = -47185920
ATTACK_FULL = 6553600
ATTACK_END = 0x630000

# The MIDI run of syn_e2e.cpp.
MIDI = [(0xC0, 5, 0), (0x90, 60, 100), (0x90, 59, 100), (0xC1, 7, 0), (0x91, 60, 100), (0xC9, 0, 0),
        (0x99, 42, 100), (0x99, 46, 100), (0x99, 42, 100), (0x99, 42, 100), (0x99, 43, 100),
        (0x89, 42, 0), (0x99, 42, 90)]
ENVELOPES = [(0, 60), (0, 59), (1, 60)]


def f32(x):
    return struct.unpack(">f", struct.pack(">f", x))[0]


def s32(v):
    return v - (1 << 32) if v & 0x80000000 else v


def wrap(v):
    return s32(v & 0xFFFFFFFF)


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a < 0) == (b < 0) else -q


class Bank:
    def __init__(self, name, data, problems):
        self.name = name
        self.length = len(data)
        off = struct.unpack_from(">6I", data, 0)
        if off[:3] != (24, 32792, 65560):
            problems.append("fixed offsets are %r" % (off[:3],))
        ends = list(off[3:]) + [len(data)]
        self.count = {}
        for name, start, end, size in (("R", off[2], ends[0], 24), ("A", off[3], ends[1], 80),
                                       ("S", off[4], ends[2], 16), ("D", off[5], ends[3], 46)):
            if end < start or (end - start) % size or start % 2:
                raise SystemExit("table %s from %d to %d is not whole %d-byte records" % (name, start, end, size))
            self.count[name] = (end - start) // size
        self.percussive = [struct.unpack_from(">128H", data, 24 + 256 * p) for p in range(128)]
        self.melodic = [struct.unpack_from(">128H", data, 32792 + 256 * p) for p in range(128)]
        self.regions = [dict(zip(("unity", "group", "fine", "attn", "loopStart", "loopLength", "art", "sample"),
                                 struct.unpack_from(">BBhiIIII", data, off[2] + 24 * i)))
                        for i in range(self.count["R"])]
        self.arts = [list(struct.unpack_from(">20i", data, off[3] + 80 * i)) for i in range(self.count["A"])]
        self.samples = [dict(zip(("format", "rate", "offset", "length", "adpcm", "pad"),
                                 struct.unpack_from(">HHIIHH", data, off[4] + 16 * i)))
                        for i in range(self.count["S"])]
        self.check(problems)

    def check(self, problems):
        c = self.count
        for name, table in (("percussive", self.percussive), ("melodic", self.melodic)):
            for p, keys in enumerate(table):
                for k, r in enumerate(keys):
                    if r != NO_REGION and r >= c["R"]:
                        problems.append("%s program %d key %d: region %d of %d" % (name, p, k, r, c["R"]))
        for i, r in enumerate(self.regions):
            if r["art"] >= c["A"]:
                problems.append("region %d: articulation index %d is outside the %d records" % (i, r["art"], c["A"]))
            if r["sample"] >= c["S"]:
                problems.append("region %d: sample index %d is outside the %d records" % (i, r["sample"], c["S"]))
        for i, s in enumerate(self.samples):
            if s["format"] == 0 and s["adpcm"] >= c["D"]:
                problems.append("sample %d: ADPCM index %d is outside the %d records" % (i, s["adpcm"], c["D"]))
            if s["format"] != 0 and s["adpcm"] != 0:
                problems.append("sample %d: format %d with ADPCM index %d" % (i, s["format"], s["adpcm"]))
        for i, a in enumerate(self.arts):
            if a[9] >= 0:
                problems.append("articulation %d: EG1 release step %d is not negative" % (i, a[9]))

    def check_intent(self, problems):
        for table, program, low, high, wave, art, group in bank.intent(self.name):
            keys = (self.percussive if table == "percussive" else self.melodic)[program]
            for k in range(low, high + 1):
                r = keys[k]
                if r == NO_REGION:
                    problems.append("%s %d key %d has no region" % (table, program, k))
                    continue
                region = self.regions[r]
                if region["sample"] != wave:
                    problems.append("%s %d key %d plays wave %d, meant %d" % (table, program, k, region["sample"], wave))
                if region["group"] != group:
                    problems.append("%s %d key %d: key group %d, meant %d" % (table, program, k, region["group"], group))
                if region["art"] < len(self.arts) and self.arts[region["art"]] != art:
                    problems.append("%s %d key %d: articulation %r, meant %r"
                                    % (table, program, k, self.arts[region["art"]], art))
        for i, (fmt, rate, offset, length) in enumerate(bank.WAVES):
            s = self.samples[i] if i < len(self.samples) else None
            if s is None or (s["format"], s["rate"], s["offset"], s["length"]) != (fmt, rate, offset, length):
                problems.append("wave %d: %r, meant format %d rate %d offset %d length %d"
                                % (i, s, fmt, rate, offset, length))


class Voice:
    def __init__(self, ch, key, vel, r, b):
        self.ch, self.key, self.vel, self.r = ch, key, vel, r
        self.region = b.regions[r]
        self.art = b.arts[self.region["art"]]
        self.sample = b.samples[self.region["sample"]]
        self.group = self.region["group"] if self.region["group"] < 16 else 0
        self.env = {}


def envelope_ms(time, scale, index):
    if time == TIME_NONE:
        return 0
    if scale == TIME_NONE:
        cents = f32(time)
    else:
        n128 = float("%.6f" % (index / 128 + 1e-12))
        cents = f32(f32(time) + f32(f32(scale) * f32(n128)))
    ms = f32(1000.0 * f32(2.0 ** f32(cents / 78643200.0)))
    return 0x7FFFFFFF if ms >= 2147483648.0 else int(ms)


def setup_volume(v):
    a = v.art
    eg1Attack, eg1Decay, eg1Sustain, eg1Release, vel2attack, key2decay = a[6], a[7], a[8], a[9], a[10], a[11]
    e = {"attack": 0, "attackDelta": 0, "decay": 0}
    if eg1Attack == TIME_NONE:
        e["state"], e["attn"] = 1, 0
        if eg1Decay == TIME_NONE:
            e["state"], e["attn"] = 2, eg1Sustain
    else:
        frames = trunc_div(envelope_ms(eg1Attack, vel2attack, v.vel), 5)
        e["attackDelta"] = trunc_div(ATTACK_FULL, frames) if frames else ATTACK_FULL
        e["attn"], e["state"] = ATTN_MIN, 0
    if e["state"] < 2:
        frames = trunc_div(envelope_ms(eg1Decay, key2decay, v.key), 5)
        e["decay"] = trunc_div(ATTN_MIN, frames) if frames else ATTN_MIN
    e["sustain"], e["release"] = eg1Sustain, eg1Release
    v.env = e


def attack_attn(position):
    # The fake kit's attack table: -6.0 x (99 - position).
    return -(99 - position) * 6 * 65536


def run_volume(e):
    s = e["state"]
    if s == 0:
        e["attack"] = wrap(e["attack"] + e["attackDelta"])
        e["attn"] = 0 if e["attack"] >= ATTACK_END else attack_attn(e["attack"] >> 16)
        if e["attn"] == 0:
            e["state"] = 1
    elif s == 1:
        e["attn"] = wrap(e["attn"] + e["decay"])
        if e["attn"] <= e["sustain"]:
            e["attn"], e["state"] = e["sustain"], 2
        if e["attn"] <= ATTN_OFF:
            e["state"] = 4
    elif s == 3:
        if e["attn"] <= ATTN_OFF:
            e["state"] = 4
        else:
            e["attn"] = wrap(e["attn"] + e["release"])


def start_line(v, b):
    a, s = v.art, v.sample
    return ("  start %d/%d region=%d art=%d sample=%d adpcm=%d group=%d format=%d rate=%d offset=%d length=%d"
            " eg1=%d,%d,%d,%d" % (v.ch, v.key, v.r, v.region["art"], v.region["sample"], s["adpcm"], v.group,
                                  s["format"], s["rate"], s["offset"], s["length"], a[6], a[7], a[8], a[9]))


class Synth:
    """Note bookkeeping of the channel control, one event at a time."""

    def __init__(self, b):
        self.b = b
        self.inst = [("percussive" if ch == 9 else "melodic", 0) for ch in range(16)]
        self.slots = {}
        self.groups = {}
        self.notes = 0

    def event(self, status, d1, d2, out):
        ch, kind = status & 15, status >> 4
        if kind == 0xC:
            self.inst[ch] = (self.inst[ch][0], d1)
        elif kind == 0x9 and d2:
            self.note_on(ch, d1, d2, out)
        elif kind in (0x8, 0x9):
            if (ch, d1) in self.slots:
                out.append("  release %d/%d" % (ch, d1))
                del self.slots[(ch, d1)]

    def note_on(self, ch, key, vel, out):
        if (ch, key) in self.slots:
            out.append("  release %d/%d" % (ch, key))
            del self.slots[(ch, key)]
        table, program = self.inst[ch]
        r = (self.b.percussive if table == "percussive" else self.b.melodic)[program][key]
        if r == NO_REGION:
            out.append("  no region %d/%d" % (ch, key))
            return
        v = Voice(ch, key, vel, r, self.b)
        self.slots[(ch, key)] = v
        self.notes += 1
        if v.group:
            old = self.groups.get((ch, v.group))
            if old is not None and old is not v:
                out.append("  cut %d/%d" % (old.ch, old.key))
                if self.slots.get((old.ch, old.key)) is old:
                    del self.slots[(old.ch, old.key)]
                self.notes -= 1
            self.groups[(ch, v.group)] = v
        setup_volume(v)
        out.append(start_line(v, self.b))


def transcript(b):
    out = ["bank R=%d A=%d S=%d D=%d bytes=%d" % (b.count["R"], b.count["A"], b.count["S"], b.count["D"], b.length)]
    synth = Synth(b)
    for e in MIDI:
        out.append("midi %02X %02X %02X" % e)
        synth.event(*e, out)
    out.append("final")
    for (ch, key) in sorted(synth.slots):
        out.append("  slot %d/%d region=%d" % (ch, key, synth.slots[(ch, key)].r))
    out.append("  notes %d" % synth.notes)
    for ch, key in ENVELOPES:
        if (ch, key) not in synth.slots:
            out.append("envelope %d/%d none" % (ch, key))
            continue
        e = synth.slots[(ch, key)].env
        out.append("envelope %d/%d state=%d attn=%d attackDelta=%d decay=%d sustain=%d release=%d"
                   % (ch, key, e["state"], e["attn"], e["attackDelta"], e["decay"], e["sustain"], e["release"]))
        state = e["state"]
        for frame in range(1, 10001):
            if state == 2:
                e["state"] = state = 3
                out.append("  released before frame %d" % frame)
            run_volume(e)
            if e["state"] != state:
                state = e["state"]
                out.append("  frame %d state=%d attn=%d" % (frame, state, e["attn"]))
                if state == 4:
                    break
            elif state == 3:
                out.append("  frame %d attn=%d" % (frame, e["attn"]))
        else:
            out.append("  no end in 10000 frames")
    return out


def hand_numbers(lines, problems):
    """The numbers worked by hand for the bank's meaning: the one-second
    attack of key 60 ends in frame 198, its decay reaches the 50 % sustain
    101 frames later; key 59's default envelope sustains at full level and
    falls through the whole range in one release frame."""
    want = [
        "envelope 0/60 state=0 attn=-62914560 attackDelta=32768 decay=-314572 sustain=-31457280 release=-314572",
        "  frame 198 state=1 attn=0",
        "  frame 299 state=2 attn=-31457280",
        "envelope 0/59 state=2 attn=0 attackDelta=0 decay=0 sustain=0 release=-62914560",
        "  frame 1 attn=-62914560",
        "  frame 2 state=4 attn=-62914560",
    ]
    for w in want:
        if w not in lines:
            problems.append("expected line missing: %r" % w)


def main(argv):
    if not argv or (len(argv) > 1 and (argv[1] != "--" or len(argv) < 3)):
        print(__doc__)
        return 2
    with open(argv[0], "rb") as f:
        data = f.read()
    problems = []
    name = os.path.splitext(os.path.basename(argv[0]))[0]
    if name not in bank.BANKS:
        sys.stderr.write("%s: not one of the banks %s\n" % (argv[0], ", ".join(bank.BANKS)))
        return 2
    b = Bank(name, data, problems)
    b.check_intent(problems)
    if not problems:
        lines = transcript(b)
        hand_numbers(lines, problems)
    for p in problems:
        sys.stderr.write("%s: %s\n" % (argv[0], p))
    if problems:
        return 1
    if len(argv) == 1:
        print("\n".join(lines))
        return 0
    run = subprocess.run(argv[2:] + [argv[0]], capture_output=True, text=True)
    got = run.stdout.splitlines()
    diff = list(difflib.unified_diff(lines, got, "expected", "target", lineterm=""))
    for d in diff:
        print(d)
    if run.returncode != 0:
        print("target program ended with status %d: %s" % (run.returncode, run.stderr))
    return 1 if diff or run.returncode else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
