#!/usr/bin/env python3
"""Reference model of the streaming-audio track, for testing streamcut.

Written independently of the C++ code, from the track format in
docs/streamcut.md, block by block rather than sample by sample as the tool
does: the header of block k is chosen from the analysis of block k's input
(with the input history before it), and frame k codes block k with that
header, the reconstruction running on from frame to frame. A track
of n data bytes has n // 112 frames, then zeros to a multiple of 32768.

Commands:
  fixture NAME OUT.wav           write one of the test fixtures
  encode IN.wav OUT.trk          encode with the model
  decode IN.trk RATE OUT.wav     decode with the model
  snr A.wav B.wav                signal-to-noise ratio of B against A, in dB
  check TOOL DIR                 run TOOL on every fixture in DIR and compare
                                 with the model and the committed goldens
"""
import hashlib
import math
import os
import struct
import subprocess
import sys
import wave

FILTERS = [(0, 0), (60, 0), (115, -52), (98, -55)]
PAIRS = 28
BLOCK = PAIRS * 4
ALIGN = 0x8000


def clamp(v, lo, hi):
    return lo if v < lo else hi if v > hi else v


def trunc_div(a, b):
    """Integer division rounding toward zero, as C does."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def to16(v):
    v &= 0xFFFF
    return v - 0x10000 if v & 0x8000 else v


def expand(nibble, shift):
    return to16((nibble & 15) << 12) >> shift


def prediction(header, s1, s2):
    k0, k1 = FILTERS[header >> 4]
    return clamp((k0 * s1 + k1 * s2 + 32) >> 6, -0x200000, 0x1FFFFF)


def sample16(s):
    return clamp(s >> 6, -32768, 32767)


def choose_header(block, before1, before2):
    """Header for one channel's block from its input samples."""
    peaks = [0, 0, 0, 0]
    x1, x2 = before1, before2
    for x in block:
        for k, (k0, k1) in enumerate(FILTERS):
            r = clamp(trunc_div((x - trunc_div(k0 * x1 + k1 * x2, 64)) * 9, 8), -32767, 32767)
            peaks[k] = max(peaks[k], abs(r))
        x1, x2 = x, x1
    best = min(range(4), key=lambda k: (peaks[k], k))
    p, shift = peaks[best], 0
    while shift < 12 and not (p & 0x4000):
        p = (p << 1) & 0xFFFF
        shift += 1
    return best << 4 | shift


def encode_channel(samples):
    """Returns [(header, [nibbles])] for the whole blocks of one channel."""
    frames = []
    s1 = s2 = 0
    for start in range(0, len(samples) - PAIRS + 1, PAIRS):
        block = samples[start:start + PAIRS]
        before1 = samples[start - 1] if start >= 1 else 0
        before2 = samples[start - 2] if start >= 2 else 0
        header = choose_header(block, before1, before2)
        shift = header & 15
        nibbles = []
        for y in block:
            p = prediction(header, s1, s2)
            d = y - sample16(p)
            q = d if shift == 12 else ((d >> (11 - shift)) + 1) >> 1
            q = clamp(q, -8, 7)
            s1, s2 = expand(q, shift) * 64 + p, s1
            nibbles.append(q & 15)
        frames.append((header, nibbles))
    return frames


def encode_pcm(pcm):
    count = len(pcm) // BLOCK * PAIRS
    values = struct.unpack("<%dh" % (2 * count), pcm[:count * 4])
    left = encode_channel(list(values[0::2]))
    right = encode_channel(list(values[1::2]))
    out = bytearray()
    for (hl, nl), (hr, nr) in zip(left, right):
        out += bytes([hl, hr, hl, hr]) + bytes(a | b << 4 for a, b in zip(nl, nr))
    if len(pcm) < BLOCK:
        return bytes(out)
    out += bytes(-len(out) % ALIGN)
    return bytes(out)


def decode_track(track):
    """PCM bytes of every frame up to the first one that is not valid."""
    state = [[0, 0], [0, 0]]
    out = []
    for at in range(0, len(track) - 31, 32):
        f = track[at:at + 32]
        if f[0] != f[2] or f[1] != f[3] or f[0] >> 4 > 3 or f[1] >> 4 > 3:
            break
        for byte in f[4:]:
            for ch, nibble in ((0, byte & 15), (1, byte >> 4)):
                header = f[ch]
                s1, s2 = state[ch]
                s = expand(nibble, header & 15) * 64 + prediction(header, s1, s2)
                state[ch] = [s, s1]
                out.append(sample16(s))
    return struct.pack("<%dh" % len(out), *out)


def wav_bytes(rate, pcm):
    return (b"RIFF" + struct.pack("<I", len(pcm) + 36) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 2, rate, rate * 4, 4, 16) +
            b"data" + struct.pack("<I", len(pcm)) + pcm)


def read_wav(path):
    with wave.open(path, "rb") as w:
        assert w.getnchannels() == 2 and w.getsampwidth() == 2
        return w.getframerate(), w.readframes(w.getnframes())


def fixture(name):
    """(rate, pcm) of a named fixture; all made with integer arithmetic."""
    pairs = []
    if name == "silence":
        rate, pairs = 32000, [(0, 0)] * (10 * PAIRS)
    elif name == "sine":
        rate = 48000
        for i in range(100 * PAIRS):
            pairs.append((round(20000 * math.sin(2 * math.pi * 1000 * i / rate)),
                          round(12000 * math.sin(2 * math.pi * 3100 * i / rate + 1))))
    elif name == "noise":
        rate, x = 32000, 12345
        for _ in range(40 * PAIRS + 13):  # a part block at the end is dropped
            x = (x * 1103515245 + 12345) & 0x7FFFFFFF
            a = to16(x >> 8)
            x = (x * 1103515245 + 12345) & 0x7FFFFFFF
            pairs.append((a, to16(x >> 8) // 4))
    elif name == "impulse":
        rate = 32000
        pairs = [(0, 0)] * (8 * PAIRS)
        pairs[3 * PAIRS + 5] = (30000, 0)
        pairs[4 * PAIRS] = (0, -32768)
    elif name == "edges":
        # Full-scale squares and steps drive every clamp.
        rate = 48000
        for i in range(30 * PAIRS):
            left = 32767 if (i // 3) % 2 else -32768
            right = [-32768, 32767, 0, 32767][(i // PAIRS) % 4]
            pairs.append((left, right))
    else:
        raise SystemExit("unknown fixture " + name)
    pcm = struct.pack("<%dh" % (2 * len(pairs)), *[v for p in pairs for v in p])
    return rate, pcm


FIXTURES = ["silence", "sine", "noise", "impulse", "edges"]


def snr(a_pcm, b_pcm):
    n = min(len(a_pcm), len(b_pcm)) // 2
    a = struct.unpack("<%dh" % n, a_pcm[:2 * n])
    b = struct.unpack("<%dh" % n, b_pcm[:2 * n])
    signal = sum(v * v for v in a)
    noise = sum((x - y) ** 2 for x, y in zip(a, b)) or 1
    return 10 * math.log10(signal / noise)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def check(tool, work):
    here = os.path.dirname(os.path.abspath(__file__))
    goldens = {}
    with open(os.path.join(here, "golden.txt")) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                name, kind, digest = line.split()
                goldens[(name, kind)] = digest
    problems = []
    for name in FIXTURES:
        rate, pcm = fixture(name)
        src = os.path.join(work, name + ".wav")
        trk = os.path.join(work, name + ".trk")
        dec = os.path.join(work, name + ".dec.wav")
        with open(src, "wb") as f:
            f.write(wav_bytes(rate, pcm))
        r = subprocess.run([tool, src, trk, dec], capture_output=True, text=True)
        if r.returncode != 0:
            problems.append("%s: status %d\n%s" % (name, r.returncode, r.stdout))
            continue
        track = open(trk, "rb").read()
        model_track = encode_pcm(pcm)
        model_wav = wav_bytes(rate, decode_track(model_track))
        decoded = open(dec, "rb").read()
        if track != model_track:
            diff = next((i for i, (x, y) in enumerate(zip(track, model_track)) if x != y), None)
            problems.append("%s: track differs from the model (lengths %d, %d; first at %s)"
                            % (name, len(track), len(model_track), diff))
        if decoded != model_wav:
            problems.append("%s: decoded WAV differs from the model" % name)
        if read_wav(dec)[0] != rate:
            problems.append("%s: decoded rate" % name)
        for kind, data in (("track", model_track), ("wav", model_wav)):
            if goldens.get((name, kind)) != sha(data):
                problems.append("%s: model %s %s does not match the golden" % (name, kind, sha(data)))
    for p in problems:
        print(p)
    print("checked %d fixtures, %d problems" % (len(FIXTURES), len(problems)))
    return 1 if problems else 0


def main(argv):
    cmd = argv[1]
    if cmd == "fixture":
        rate, pcm = fixture(argv[2])
        open(argv[3], "wb").write(wav_bytes(rate, pcm))
    elif cmd == "encode":
        _, pcm = read_wav(argv[2])
        open(argv[3], "wb").write(encode_pcm(pcm))
    elif cmd == "decode":
        track = open(argv[2], "rb").read()
        open(argv[4], "wb").write(wav_bytes(int(argv[3]), decode_track(track)))
    elif cmd == "snr":
        print("%.2f" % snr(read_wav(argv[2])[1], read_wav(argv[3])[1]))
    elif cmd == "goldens":
        for name in FIXTURES:
            rate, pcm = fixture(name)
            track = encode_pcm(pcm)
            print(name, "track", sha(track))
            print(name, "wav", sha(wav_bytes(rate, decode_track(track))))
    elif cmd == "check":
        return check(argv[2], argv[3])
    else:
        raise SystemExit(__doc__)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
