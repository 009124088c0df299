#!/usr/bin/env python3
"""Small DLS level-1 banks for bankloom's tests, and an independent decoder
of the wavetable (.wt) and sample (.pcm) files it writes.

Every fixture comes with what its outputs must hold, written out by hand
(key tables, region, articulation and sample records, where each wave's
data lands); the DSP-ADPCM bytes and parameter records come from the
codec's independent reference model (tests/host/nibblecraft/refmodel).

Usage:
  dlsbank.py make DIR                write every fixture bank as DIR/NAME.dls
  dlsbank.py check NAME=STEM...      decode STEM.wt and STEM.pcm of each and
                                     compare with fixture NAME; exit 1 with
                                     the differences on a mismatch
"""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "nibblecraft", "refmodel"))
import nibble_ref  # noqa: E402

# ------------------------------------------------------------------ RIFF

def chunk(cid, body):
    body = bytes(body)
    return cid.encode() + struct.pack("<I", len(body)) + body + (b"\0" if len(body) % 2 else b"")


def lst(ltype, *chunks):
    return chunk("LIST", ltype.encode() + b"".join(chunks))


def riff(*chunks):
    return chunk("RIFF", b"DLS " + b"".join(chunks))


def colh(n):
    return chunk("colh", struct.pack("<I", n))


def vers(ms, ls):
    return chunk("vers", struct.pack("<II", ms, ls))


def insh(regions, bank, program):
    return chunk("insh", struct.pack("<III", regions, bank, program))


def rgnh(low, high, group=0):
    return chunk("rgnh", struct.pack("<6H", low, high, 0, 127, 0, group))


def wsmp(unity, fine=0, attn=0, options=0, loop=None):
    body = struct.pack("<IHhiII", 20, unity, fine, attn, options, 1 if loop else 0)
    if loop:
        body += struct.pack("<IIII", 16, 0, loop[0], loop[1])
    return chunk("wsmp", body)


def wlnk(index):
    return chunk("wlnk", struct.pack("<HHII", 0, 0, 1, index))


def art1(*blocks):
    body = struct.pack("<II", 8, len(blocks))
    for src, ctl, dst, scale in blocks:
        body += struct.pack("<HHHHi", src, ctl, dst, 0, scale)
    return chunk("art1", body)


def fmt(bits, rate, tag=1):
    return chunk("fmt ", struct.pack("<HHIIHH", tag, 1, rate, rate * bits // 8, bits // 8, bits))


def pcm16(samples):
    return struct.pack("<%dh" % len(samples), *samples)


def info(name):
    return lst("INFO", chunk("INAM", name.encode() + b"\0"))


def sound(kind, n, shift=0):
    return [v >> shift for v in nibble_ref.signal(kind, n)]


def bytes8(n):
    """Unsigned 8-bit samples with both halves of the range."""
    return bytes((i * 37 + 11) & 0xFF for i in range(n))


# --------------------------------------------------------------- expected

NO = 0xFFFF
TIME0 = -0x80000000
EMPTY_ART = [40960, 0, 0, 0, 0, 0, TIME0, TIME0, 0, -62914560, TIME0, TIME0,
             TIME0, TIME0, 0, 0, TIME0, TIME0, 0, 64]


class Expect:
    """What a fixture's outputs must hold."""

    def __init__(self):
        self.melodic = {}     # (program, key) -> region
        self.percussive = {}
        self.regions = []     # (unity, group, fine, attn, loopStart, loopLength, art, sample)
        self.arts = []        # 20 values
        self.samples = []     # (format, rate, offset, length, adpcmIndex)
        self.adpcm = []       # 23 u16 values
        self.pcm = bytearray()

    def keys(self, table, program, low, high, region):
        for k in range(low, high + 1):
            table[(program, k)] = region

    def pad(self, to):
        while len(self.pcm) % to:
            self.pcm.append(0)

    def put_pcm16(self, samples, rate):
        self.pad(2)
        self.samples.append((1, rate, len(self.pcm) // 2, len(samples), 0))
        self.pcm += struct.pack(">%dh" % len(samples), *samples)

    def put_pcm8(self, data, rate):
        self.samples.append((2, rate, len(self.pcm), len(data), 0))
        self.pcm += bytes(b ^ 0x80 for b in data)

    def put_adpcm(self, samples, rate, loop_start=None):
        self.pad(8)
        adpcm, info_, _ = nibble_ref.encode(samples, vector=True)
        n = len(samples)
        stored = 8 * (n // 14) + (1 + (n % 14) // 2 + (n % 14) % 2 if n % 14 else 0)
        self.samples.append((0, rate, 2 * len(self.pcm), n, len(self.adpcm)))
        loop = (0, 0, 0)
        if loop_start is not None:
            loop = nibble_ref.loop_context(adpcm, info_["a"], loop_start)
        record = [c & 0xFFFF for pair in info_["a"] for c in pair]
        record += [0, info_["pred_scale"], 0, 0] + [v & 0xFFFF for v in loop]
        self.adpcm.append(record)
        self.pcm += adpcm[:stored]
        return stored


def fixture_basic():
    """Mode -d: instruments before the wave pool, every table used."""
    e = Expect()
    w0 = sound("tone", 5, 2)
    w1 = bytes8(21)
    w2 = bytes8(5)
    w3 = sound("tone", 100, 1)
    art_full = art1(
        (0, 0, 0x0004, -32768000), (0, 0, 0x0004, 32768000),    # pan: the later wins, full right
        (0, 0, 0x0104, 6900 * 65536),                           # LFO at 440 Hz
        (0, 0, 0x0105, 7 * 78643200),                           # 128 s delay
        (0, 0, 0x0206, 0x12345678),
        (0, 0, 0x0209, 0),                                      # EG1 release 1 s
        (0, 0, 0x020A, 32768000),                               # EG1 sustain 50 %
        (5, 0, 0x0003, 78643200),                               # EG2 -> pitch 1200 cents
        (0, 0, 0x030D, 0),                                      # EG2 release 1 s
        (0, 0, 0x030E, 32768000),                               # EG2 sustain 50 %
        (1, 0, 0x0003, 655360), (1, 0x81, 0x0001, 123),
        (2, 0, 0x0206, -5), (3, 0, 0x030B, 77),
        (0, 0, 0x0001, 999), (0x81, 0, 0x0003, 5), (1, 0x80, 0x0003, 6), (6, 0, 0x0003, 7))
    art_short = art1(
        (0, 0, 0x0209, -8 * 78643200), (5, 0, 0x0003, -300 * 65536), (0, 0, 0x030D, -8 * 78643200),
        (0, 0, 0x0004, -32768000), (0, 0, 0x020A, 0), (0, 0, 0x030E, 0))
    bank = riff(
        colh(3), vers(0x00010002, 0x00030004), info("Basic bank"),
        lst("lins",
            lst("ins ", insh(2, 0, 5), info("Lead"),
                lst("lrgn",
                    lst("rgn ", rgnh(40, 60, 3), wsmp(60, -5, -100, 0, (10, 50)), wlnk(3)),
                    lst("rgn ", rgnh(55, 70), wlnk(1))),
                lst("lart", art_full)),
            lst("ins ", insh(1, 0x80000000, 0),
                lst("lrgn",
                    lst("rgn ", rgnh(36, 36, 1), wsmp(36, 7, 0, 2), wlnk(0),
                        lst("lart", art_short))),
                lst("lart", art1())),
            lst("ins ", insh(1, 0x00000100, 1),
                lst("lrgn", lst("rgn ", rgnh(0, 127), wlnk(2))))),
        chunk("ptbl", struct.pack("<II", 8, 4) + bytes(16)),
        chunk("junk", b"odd"),
        lst("zzzz", chunk("data", b"not a wave")),
        lst("wvpl",
            lst("wave", fmt(16, 22050), wsmp(60), chunk("data", pcm16(w0))),
            lst("wave", fmt(8, 8000), wsmp(60, options=2, loop=(7, 14)), chunk("data", w1)),
            lst("wave", fmt(8, 11025), wsmp(60), chunk("data", w2)),
            lst("wave", fmt(16, 32000), wsmp(60, loop=(20, 30)), chunk("data", pcm16(w3)))))
    e.keys(e.melodic, 5, 40, 60, 0)
    e.keys(e.melodic, 5, 61, 70, 1)
    e.keys(e.percussive, 0, 36, 36, 2)
    # The last instrument has no articulation: its region gets index 3, where
    # a default articulation (no connection blocks) is added at the end.
    e.regions = [(60, 3, -5, -100, 10, 50, 0, 3), (0, 0, 0, 0, 0, 0, 0, 1),
                 (36, 1, 7, 0, 0, 0, 1, 0), (0, 0, 0, 0, 0, 0, 3, 2)]
    e.arts = [
        [465, 1, 0, 655360, 123, 0, 0x12345678, TIME0, -31457280, -314572, -5, TIME0,
         TIME0, TIME0, 39321600, -393216, TIME0, 77, 78643200, 127],
        [40960, 0, 0, 0, 0, 0, TIME0, TIME0, -62914560, -62914560, TIME0, TIME0,
         TIME0, TIME0, 0, 19660800, TIME0, TIME0, -19660800, 0],
        EMPTY_ART,
        EMPTY_ART]
    # Wave 0 follows the drum region's no-compression flag, wave 1 its own
    # pool neighbour's wsmp (compress), wave 2 wave 1's flag, wave 3 wave 2's.
    e.put_pcm16(w0, 22050)
    assert e.put_adpcm([(b - 128) * 256 for b in w1], 8000, 7) == 13
    e.put_pcm8(w2, 11025)
    e.put_adpcm(w3, 32000, 20)
    assert [s[2] for s in e.samples] == [0, 32, 29, 80]
    return bank, e


def fixture_wavesfirst():
    """Mode -a: the wave pool before the instruments, an 8-bit wave first."""
    e = Expect()
    w0 = bytes8(5)
    w1 = sound("noise", 30)
    bank = riff(
        colh(1),
        lst("wvpl",
            lst("wave", fmt(8, 8000), wsmp(50, 2, -7, 2, (3, 4)), chunk("data", w0)),
            lst("wave", fmt(16, 16000), wsmp(51, 0, 0, 2, (4, 20)), chunk("data", pcm16(w1)))),
        lst("lins",
            lst("ins ", insh(2, 0, 127),
                lst("lrgn",
                    lst("rgn ", rgnh(0, 127, 0x1FF), wlnk(1)),
                    lst("rgn ", rgnh(0, 10), wsmp(70, 1, 2, 0), wlnk(0))),
                lst("lart", art1((0, 0, 0x0004, 0))))))
    e.keys(e.melodic, 127, 0, 127, 0)
    # Region 0 has no wsmp: it keeps what the second wave's wsmp wrote.
    e.regions = [(51, 0xFF, 0, 0, 4, 20, 0, 1), (70, 0, 1, 2, 0, 0, 0, 0)]
    e.arts = [EMPTY_ART]
    e.put_pcm8(w0, 8000)          # before any wsmp: stays PCM even with -a
    e.put_adpcm(w1, 16000, 4)
    assert e.samples[1][2] == 16  # byte 8
    return bank, e


def fixture_pcmonly():
    """Mode -p: 3 bytes of 8-bit data, then 16-bit data at byte 4."""
    e = Expect()
    w0 = bytes8(3)
    w1 = sound("tone", 9)
    bank = riff(
        lst("wvpl",
            lst("wave", fmt(8, 44100), wsmp(60), chunk("data", w0)),
            lst("wave", fmt(16, 48000, tag=3), wsmp(60), chunk("data", pcm16(w1))),
            lst("wave", fmt(12, 9000), chunk("data", bytes(6))),
            lst("wave", fmt(16, 70000), chunk("data", pcm16([1, -2]) + b"\x7f"))))
    e.put_pcm8(w0, 44100)
    e.put_pcm16(w1, 48000)
    assert e.samples[1][2] == 2
    e.samples.append((0, 9000, 0, 0, 0))  # 12-bit: no format, data skipped
    e.put_pcm16([1, -2], 70000 & 0xFFFF)  # the odd last byte is dropped
    return bank, e


def fixture_empty():
    e = Expect()
    return riff(colh(0), vers(1, 0)), e


FIXTURES = {"basic": fixture_basic, "wavesfirst": fixture_wavesfirst, "pcmonly": fixture_pcmonly,
            "empty": fixture_empty}

# ---------------------------------------------------------------- decoder


def s32(v):
    return v - (1 << 32) if v & 0x80000000 else v


def decode(wt, pcm):
    """Reads the wavetable file by its header alone."""
    problems = []
    if len(wt) < 24:
        return None, ["wavetable file of %d bytes" % len(wt)]
    off = struct.unpack(">6I", wt[:24])
    if off[:3] != (24, 32792, 65560):
        problems.append("fixed offsets %r" % (off[:3],))
    ends = list(off[3:]) + [len(wt)]
    sizes = {"regions": (off[2], ends[0], 24), "arts": (off[3], ends[1], 80),
             "samples": (off[4], ends[2], 16), "adpcm": (off[5], ends[3], 46)}
    out = {}
    for name, (start, end, size) in sizes.items():
        if end < start or (end - start) % size:
            problems.append("%s table from %d to %d is not whole %d-byte records" % (name, start, end, size))
            return None, problems
        out[name] = [wt[p:p + size] for p in range(start, end, size)]
    for name, start in (("percussive", 24), ("melodic", 32792)):
        entries = struct.unpack_from(">16384H", wt, start)
        out[name] = {(i // 128, i % 128): v for i, v in enumerate(entries) if v != NO}
    out["regions"] = [(r[0], r[1], struct.unpack(">h", r[2:4])[0], s32(struct.unpack(">I", r[4:8])[0]))
                      + struct.unpack(">4I", r[8:24]) for r in out["regions"]]
    out["arts"] = [[s32(v) for v in struct.unpack(">20I", a)] for a in out["arts"]]
    samples = []
    for s in out["samples"]:
        fmt_, rate, offset, length, index, padding = struct.unpack(">HHIIHH", s)
        if padding:
            problems.append("sample record padding %d" % padding)
        samples.append((fmt_, rate, offset, length, index))
    out["samples"] = samples
    out["adpcm"] = [list(struct.unpack(">23H", a)) for a in out["adpcm"]]
    return out, problems


def check(name, e, wt_path, pcm_path):
    with open(wt_path, "rb") as f:
        wt = f.read()
    with open(pcm_path, "rb") as f:
        pcm = f.read()
    got, problems = decode(wt, pcm)
    if got is not None:
        # Every region must point at a WTART the file holds.
        for i, r in enumerate(got["regions"]):
            if r[6] >= len(got["arts"]):
                problems.append("region %d points at articulation %d of %d" % (i, r[6], len(got["arts"])))
        for field, want in (("melodic", e.melodic), ("percussive", e.percussive), ("regions", e.regions),
                            ("arts", e.arts), ("samples", e.samples), ("adpcm", e.adpcm)):
            have = got[field]
            if field in ("melodic", "percussive"):
                if have != want:
                    diff = sorted(set(have.items()) ^ set(want.items()))[:8]
                    problems.append("%s keys differ: %r" % (field, diff))
                continue
            if len(have) != len(want):
                problems.append("%d %s, expected %d" % (len(have), field, len(want)))
            for i, (h, w) in enumerate(zip(have, want)):
                if list(h) != list(w):
                    problems.append("%s[%d] = %r, expected %r" % (field, i, list(h), list(w)))
    if pcm != bytes(e.pcm):
        at = next((i for i in range(min(len(pcm), len(e.pcm))) if pcm[i] != e.pcm[i]), min(len(pcm), len(e.pcm)))
        problems.append("sample file: %d bytes, expected %d; first difference at byte %d" % (len(pcm), len(e.pcm), at))
    for p in problems:
        print("%s: %s" % (wt_path, p))
    return 1 if problems else 0


def main(argv):
    if len(argv) == 2 and argv[0] == "make":
        for name, build in FIXTURES.items():
            bank, _ = build()
            with open(os.path.join(argv[1], name + ".dls"), "wb") as f:
                f.write(bank)
        return 0
    if len(argv) >= 2 and argv[0] == "check" and all("=" in a for a in argv[1:]):
        expected = {}
        status = 0
        for arg in argv[1:]:
            name, stem = arg.split("=", 1)
            if name not in expected:
                expected[name] = FIXTURES[name]()[1]
            status |= check(name, expected[name], stem + ".wt", stem + ".pcm")
        return status
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
