#!/usr/bin/env python3
"""Independent reference model of the DSP-ADPCM codec (coefficient design,
frame search in both forms, decoder, loop context).

Written independently of the C++ code, from the format notes in
docs/sound.md, as a second opinion on the C++ library: plain Python integers and IEEE doubles (Python floats
are doubles with no fused multiply-add and no excess precision), no
numpy, and no code shared with the library. It is slow and plain on
purpose.

Usage:
  nibble_ref.py golden OUT.txt     write the golden vector file
  nibble_ref.py encode IN.raw      print hashes for a raw s16le mono input
"""

import hashlib
import sys

FRAME = 14
CHUNK = 14336
CLAMP_K = 0.9999999999


# ---------------------------------------------------------------- integers

def wrap32(v):
    """Two's-complement 32-bit wrap."""
    v &= 0xFFFFFFFF
    return v - 0x100000000 if v & 0x80000000 else v


def s16(v):
    v &= 0xFFFF
    return v - 0x10000 if v & 0x8000 else v


def clamp16(v):
    return -32768 if v < -32768 else (32767 if v > 32767 else v)


def tdiv(a, b):
    """Integer division truncating towards zero (C semantics)."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def trunc_double(x):
    """Double to integer, truncating towards zero."""
    return int(x)


# ------------------------------------------------------------ coefficient design

def frame_autocorrelation(x, k0):
    # x is a list, current frame at x[k0 .. k0+13], history before it.
    r = [0.0, 0.0, 0.0]
    for lag in range(3):
        acc = 0.0
        for k in range(FRAME):
            acc -= float(wrap32(x[k0 + k] * x[k0 + k - lag]))
        r[lag] = acc
    return r


def frame_covariance(x, k0):
    m = [[0.0] * 3 for _ in range(3)]
    for i in (1, 2):
        for j in (1, 2):
            acc = 0.0
            for k in range(FRAME):
                acc += float(wrap32(x[k0 + k - i] * x[k0 + k - j]))
            m[i][j] = acc
    return m


def lu_decompose(m, n=2):
    """Crout with scaled partial pivoting on rows/columns 1..n. Returns the
    row order list (index 1..n) or None on failure."""
    scale = [0.0] * (n + 1)
    for i in range(1, n + 1):
        big = 0.0
        for j in range(1, n + 1):
            t = abs(m[i][j])
            if t > big:
                big = t
        if big == 0.0:
            return None
        scale[i] = 1.0 / big
    order = [0] * (n + 1)
    for j in range(1, n + 1):
        for i in range(1, j):
            s = m[i][j]
            for mm in range(1, i):
                s = s - m[i][mm] * m[mm][j]
            m[i][j] = s
        best = 0.0
        pivot = j
        for i in range(j, n + 1):
            s = m[i][j]
            for mm in range(1, j):
                s = s - m[i][mm] * m[mm][j]
            m[i][j] = s
            cand = scale[i] * abs(s)
            if cand >= best:
                best = cand
                pivot = i
        if pivot != j:
            m[pivot], m[j] = m[j], m[pivot]
            scale[pivot] = scale[j]
        order[j] = pivot
        if m[j][j] == 0.0:
            return None
        if j < n:
            inv = 1.0 / m[j][j]
            for i in range(j + 1, n + 1):
                m[i][j] = m[i][j] * inv
    dmin = 1e10
    dmax = 0.0
    for i in range(1, n + 1):
        d = abs(m[i][i])
        if d < dmin:
            dmin = d
        if d > dmax:
            dmax = d
    if dmin / dmax < 1e-10:
        return None
    return order


def lu_back_substitute(m, order, b, n=2):
    first = 0
    for i in range(1, n + 1):
        ip = order[i]
        s = b[ip]
        b[ip] = b[i]
        if first:
            for j in range(first, i):
                s = s - m[i][j] * b[j]
        elif s != 0.0:
            first = i
        b[i] = s
    for i in range(n, 0, -1):
        s = b[i]
        for j in range(i + 1, n + 1):
            s = s - m[i][j] * b[j]
        b[i] = s / m[i][i]


def predictor_to_reflection(a):
    k = [0.0, 0.0, 0.0]
    k[2] = a[2]
    d = 1.0 - k[2] * k[2]
    if d == 0.0:
        return None
    k[1] = (a[1] - a[1] * k[2]) / d
    if abs(k[1]) > 1.0:
        return None
    return k


def clamp_reflection(k):
    for i in (1, 2):
        if k[i] >= 1.0:
            k[i] = CLAMP_K
        elif k[i] <= -1.0:
            k[i] = -CLAMP_K


def reflection_to_predictor(k):
    return [1.0, k[1] * k[2] + k[1], k[2]]


def levinson_durbin(r):
    err = r[0]
    a1 = -((0.0 + r[1]) / err) if err > 0.0 else 0.0
    k1 = a1
    err = err * (1.0 - a1 * a1)
    s = a1 * r[1]
    a2 = -((s + r[2]) / err) if err > 0.0 else 0.0
    k2 = a2
    a1 = a1 * a2 + a1
    err = err * (1.0 - a2 * a2)
    return [1.0, a1, a2], [0.0, k1, k2]


def autocorr_averaging(t):
    b1 = -t[1]
    b2 = -t[2]
    g = 1.0 / (1.0 - b2 * b2)
    rho1 = (b1 * b2 + b1) * g
    rho2 = b1 * rho1 + b2
    return [1.0, rho1, rho2]


def autocorr_distance(t):
    u = -t[1]
    v = -t[2]
    p1 = (v * u + u) / (1.0 - v * v)
    p2 = p1 * u + v
    return [1.0, p1, p2]


def prediction_error(q, t):
    p = autocorr_distance(t)
    return ((p[2] * (q[0] * q[2]) + p[1] * ((q[0] + q[2]) * q[1])) * 2.0
            + p[0] * ((q[0] * q[0] + q[1] * q[1]) + q[2] * q[2]))


def split_codebook(book, s):
    for j in range(s):
        e = book[j]
        book[s + j] = [0.01 * 0.0 + e[0], 0.01 * -1.0 + e[1], 0.01 * 0.0 + e[2]]


def refine_codebook(book, s, training, passes):
    for _ in range(passes):
        acc = [[0.0, 0.0, 0.0] for _ in range(s)]
        count = [0] * s
        for t in training:
            best = 1e30
            cell = 0
            for q in range(s):
                e = prediction_error(book[q], t)
                if e < best:
                    best = e
                    cell = q
            count[cell] += 1
            r = autocorr_averaging(t)
            for i in range(3):
                acc[cell][i] = acc[cell][i] + r[i]
        for q in range(s):
            if count[q] > 0:
                for i in range(3):
                    acc[q][i] = acc[q][i] / count[q]
        for q in range(s):
            _, k = levinson_durbin(acc[q])
            clamp_reflection(k)
            book[q] = reflection_to_predictor(k)


def to_fixed(v):
    w = v * -2048.0
    if w > 0.0:
        return 32767 if w > 32767.0 else trunc_double(w + 0.5)
    return -32768 if w < -32768.0 else trunc_double(w - 0.5)


def training_set(pcm):
    """Frame analysis: one training predictor per qualifying frame."""
    n = len(pcm)
    nframes = (n + FRAME - 1) // FRAME
    padded = [0, 0] + list(pcm) + [0] * (nframes * FRAME - n)
    out = []
    for f in range(nframes):
        k0 = 2 + f * FRAME
        r = frame_autocorrelation(padded, k0)
        if not abs(r[0]) > 10.0:
            continue
        m = frame_covariance(padded, k0)
        order = lu_decompose(m)
        if order is None:
            continue
        b = [0.0, r[1], r[2]]
        lu_back_substitute(m, order, b)
        a = [1.0, b[1], b[2]]
        k = predictor_to_reflection(a)
        if k is None:
            continue
        clamp_reflection(k)
        out.append(reflection_to_predictor(k))
    return out


def design_coefficients(pcm):
    training = training_set(pcm)
    book = [[1.0, 0.0, 0.0] for _ in range(8)]
    if training:
        r = [1.0, 0.0, 0.0]
        for t in training:
            rho = autocorr_averaging(t)
            r[1] = r[1] + rho[1]
            r[2] = r[2] + rho[2]
        inv = 1.0 / len(training)
        r[1] = r[1] * inv
        r[2] = r[2] * inv
        _, k = levinson_durbin(r)
        clamp_reflection(k)
        book[0] = reflection_to_predictor(k)
    else:
        # 1/count would be infinite: the first refinement pass rebuilds
        # every entry from an empty cell anyway.
        book[0] = [float("nan")] * 3
    s = 1
    for _ in range(3):
        split_codebook(book, s)
        s *= 2
        refine_codebook(book, s, training, 2)
    coefs = []
    for q in range(8):
        coefs.append((to_fixed(book[q][1]), to_fixed(book[q][2])))
    return coefs


# ------------------------------------------------------------------ frame search

def frame_search(hist, x, pairs, vector):
    """One frame: hist = (H0 older, H1 newer), x = 14 input samples.
    Returns (header byte, 8 bytes, 14 reconstructed samples)."""
    h0, h1 = hist
    best_err = 1e30
    best = None
    for i, (c0, c1) in enumerate(pairs):
        # open-loop residuals on the input
        xm1, xm2 = h1, h0
        d = []
        for n in range(FRAME):
            p = wrap32(c0 * xm1 + c1 * xm2)
            d.append(clamp16(x[n] - tdiv(p, 2048)))
            xm2, xm1 = xm1, x[n]
        if vector:
            hi = max([0] + d)
            lo = min([0] + d)
            peak = lo if abs(lo) > abs(hi) else hi
        else:
            peak = 0
            for v in d:
                if abs(v) > abs(peak):
                    peak = v
        count = 0
        while not (-8 <= peak <= 7) and count < 13:
            peak = tdiv(peak, 2)
            count += 1
        e = count - 1 if count > 0 else 0
        while True:
            y2, y1 = h0, h1
            overflow = 0
            err = 0.0
            qs = []
            ys = []
            for n in range(FRAME):
                p = wrap32(c0 * y1 + c1 * y2)
                a = tdiv(wrap32(x[n] * 2048 - p), 2048)
                q = round_half_to_zero(a, e)
                if q < -8:
                    overflow = max(overflow, -8 - q)
                    q = -8
                if q > 7:
                    overflow = max(overflow, q - 7)
                    q = 7
                y = clamp16(wrap32(q * (1 << e) * 2048 + p + 1024) >> 11)
                diff = x[n] - y
                err += float(diff * diff)
                qs.append(q)
                ys.append(y)
                y2, y1 = y1, y
            ran_at = e
            v = overflow + 8
            while v > 256:
                v >>= 1
                e = min(e + 1, 11)
            if ran_at >= 12:
                # A pass at the top exponent ends the pair; without this a
                # wildly unstable pair would bounce between 11 and 12.
                e = ran_at
                break
            if e >= 12:
                break
            if overflow > 1:
                e += 1
                continue
            break
        if err < best_err:
            best_err = err
            best = (i, e, qs, ys)
    i, e, qs, ys = best
    header = (e & 15) | (i << 4)
    out = [header]
    for k in range(7):
        out.append(((qs[2 * k] & 15) << 4) | (qs[2 * k + 1] & 15))
    return header, bytes(out), ys


def round_half_to_zero(a, e):
    """a / 2^e to the nearest integer, halves towards zero, written from the
    definition with exact rationals rather than the shift formulas."""
    if e == 0:
        return a
    den = 1 << e
    q, r = divmod(abs(a), den)
    if 2 * r > den:
        q += 1
    return q if a >= 0 else -q


def encode(pcm, vector=True):
    """Returns (adpcm bytes, info dict, reconstruction list)."""
    n = len(pcm)
    pairs = design_coefficients(pcm) if n else [(0, 0)] * 8
    nframes = (n + FRAME - 1) // FRAME
    x = list(pcm) + [0] * (nframes * FRAME - n)
    h0, h1 = 0, 0
    out = bytearray()
    recon = []
    pred_scale = 0
    for f in range(nframes):
        frame = x[f * FRAME:(f + 1) * FRAME]
        header, data, ys = frame_search((h0, h1), frame, pairs, vector)
        if f == 0:
            pred_scale = header
        out += data
        recon += ys
        h0, h1 = ys[12], ys[13]
    info = {"a": pairs, "gain": 0, "pred_scale": pred_scale, "yn1": 0, "yn2": 0}
    return bytes(out), info, recon[:n]


# --------------------------------------------------------------------- decoder

def decode_sample(r, e, c0, c1, h1, h2):
    s = s16(1 << e)
    return clamp16(wrap32(r * s * 2048 + c0 * h1 + c1 * h2 + 1024) >> 11)


def decode(adpcm, pairs, n, stop_at=None):
    out = []
    h1 = h2 = 0
    pos = 0
    while len(out) < n:
        header = adpcm[pos]
        i = (header >> 4) & 7
        e = header & 15
        c0, c1 = s16(pairs[i][0]), s16(pairs[i][1])
        for k in range(FRAME):
            if len(out) == n:
                break
            byte = adpcm[pos + 1 + k // 2]
            nib = byte >> 4 if k % 2 == 0 else byte & 15
            r = nib - 16 if nib >= 8 else nib
            v = decode_sample(r, e, c0, c1, h1, h2)
            out.append(v)
            h2, h1 = h1, v
        pos += 8
    return out


def loop_context(adpcm, pairs, loop_start):
    before = decode(adpcm, pairs, loop_start)
    yn1 = before[-1] if loop_start >= 1 else 0
    yn2 = before[-2] if loop_start >= 2 else 0
    return adpcm[8 * (loop_start // FRAME)], yn1, yn2


# --------------------------------------------------------------- fixtures

def signal(kind, n):
    """The golden inputs; integer-only so any language rebuilds them exactly."""
    out = []
    state = 0x12345678
    for i in range(n):
        if kind == "silence":
            v = 0
        elif kind == "tone":
            phase = (i * 1467) & 0xFFFF
            half = phase & 0x7FFF
            v = ((half * (32768 - half)) >> 15) * 3
            if phase & 0x8000:
                v = -v
        elif kind == "noise":
            state ^= (state << 13) & 0xFFFFFFFF
            state ^= state >> 17
            state ^= (state << 5) & 0xFFFFFFFF
            v = s16(state >> 16) >> 2
        elif kind == "impulse":
            v = 20000 if i % 4096 == 7 else 0
        elif kind == "square":
            v = 32767 if (i // 20) % 2 == 0 else -32768
        else:
            raise ValueError(kind)
        out.append(v)
    return out


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def pcm_bytes(samples):
    return b"".join((v & 0xFFFF).to_bytes(2, "little") for v in samples)


def golden(path):
    lines = ["# kind length pred_scale a[16] adpcm_fnv64 decode_fnv64 loopctx@n/2 first_frame"]
    for kind in ("silence", "tone", "noise", "impulse", "square"):
        for n in (1, 13, 14, 15, 14336, 14337):
            pcm = signal(kind, n)
            adpcm, info, recon = encode(pcm, vector=True)
            dec = decode(adpcm, info["a"], n)
            assert dec == recon, (kind, n)
            ls = n // 2
            lps, ly1, ly2 = loop_context(adpcm, info["a"], ls)
            coefs = " ".join("%d %d" % p for p in info["a"])
            lines.append("%s %d %02x %s %016x %016x %d:%02x:%d:%d %s" % (
                kind, n, info["pred_scale"], coefs, fnv1a64(adpcm),
                fnv1a64(pcm_bytes(dec)), ls, lps, ly1, ly2, adpcm[:8].hex()))
    # The tie between the two peak searches, at frame level with a given pair.
    x = [-239, -384, -566, -806, -1123, -1568, -2182, -3015, -4185, -5788,
         -8024, -11094, -15348, -21243]
    pairs = [(3571, -1019)] * 8
    _, sb, _ = frame_search((135, -98), x, pairs, vector=False)
    _, vb, _ = frame_search((135, -98), x, pairs, vector=True)
    lines.append("tie scalar %s vector %s" % (sb.hex(), vb.hex()))
    # The unstable pair that would never end its exponent search.
    _, hb, _ = frame_search((32767, 32767), [32767] * 14, [(-32768, -32768)] * 8, vector=True)
    lines.append("extreme %s" % hb.hex())
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def main(argv):
    if len(argv) == 3 and argv[1] == "golden":
        golden(argv[2])
        return 0
    if len(argv) == 3 and argv[1] == "encode":
        raw = open(argv[2], "rb").read()
        pcm = [s16(int.from_bytes(raw[i:i + 2], "little")) for i in range(0, len(raw) - 1, 2)]
        adpcm, info, _ = encode(pcm)
        print("coefs", " ".join("%d %d" % p for p in info["a"]))
        print("adpcm sha256", hashlib.sha256(adpcm).hexdigest())
        print("adpcm fnv1a64 %016x" % fnv1a64(adpcm))
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
