#!/usr/bin/env bash
# Demo step: make three small sounds with sox, write a converter script that
# includes a second script, run toneshift (which loads libtonecask.so and
# libnibblecraft.so from the kit) and show the header and the sound table,
# read back with python; the ADPCM sound is decoded from the sample data and
# compared with the input tone.
set -euo pipefail
dir="$WORK/toneshift"
mkdir -p "$dir/sounds"
cd "$dir"

sox -n -r 32000 -c 1 -b 16 sounds/tone.wav synth 0.25 sine 440 vol 0.5
sox -n -r 22050 -c 2 -b 16 sounds/stereo.wav synth 0.1 sine 300 sine 600 vol 0.5
sox -n -r 11025 -c 1 -b 8 sounds/click.wav synth 0.02 square 1000 vol 0.3
echo "sounds (sox): tone.wav $(soxi -s sounds/tone.wav) samples, stereo.wav $(soxi -s sounds/stereo.wav) frames, click.wav $(soxi -s sounds/click.wav) samples (8-bit)"

cat > extra.txt <<'SCRIPT'
; included from game.txt; PATH is shared with the including script
BEGIN SFX_CLICK
    FILE click.wav
    OUTPUT 8BIT
END
SCRIPT
cat > game.txt <<'SCRIPT'
; sound effects for the demo
COMMENT Sound indexes for the demo game
PATH sounds
BEGIN SFX_TONE
    FILE tone.wav
    LOOP 0 7999      ; the whole quarter second, looped
END
BEGIN SFX_STEREO FILE stereo.wav MIX LEFT OUTPUT 16bit SAMPLERATE 22050 END
INCLUDE ../extra.txt
SCRIPT
echo "script game.txt:"
sed 's/^/    /' game.txt

"$DIST/bin/toneshift" game.txt
for f in game.h game.spt game.spd; do test -f "$f"; done
echo "header game.h:"
sed 's/^/    /' game.h

python3 - <<'PY'
import struct, subprocess, wave
spt = open("game.spt", "rb").read()
spd = open("game.spd", "rb").read()
(count,) = struct.unpack_from(">I", spt, 0)
names = ["ADPCM", "ADPCM looped", "16-bit", "16-bit looped", "8-bit", "8-bit looped"]
entries = [struct.unpack_from(">7I", spt, 4 + 28 * i) for i in range(count)]
print("sound table game.spt: %d entries, sample data game.spd: %d bytes" % (count, len(spd)))
for i, e in enumerate(entries):
    print("    %d: %-13s %5d Hz  loop %5d..%5d  end %6d  start %6d" % (i, names[e[0]], e[1], e[2], e[3], e[4], e[5]))
assert count == 3 and [e[0] for e in entries] == [1, 2, 4], entries
n = wave.open("sounds/tone.wav").getnframes()
# ADPCM nibble addresses: sample s of the first sound is at 16*(s//14) + s%14 + 2.
nib = lambda s: 16 * (s // 14) + s % 14 + 2
assert entries[0][2:6] == (nib(0), nib(7999), nib(n - 1), 2), entries[0]
adpcm = struct.unpack_from(">23h", spt, 4 + 28 * count)
# Decode the first sound by the frame rule and compare with the source.
coef = [(adpcm[2 * i], adpcm[2 * i + 1]) for i in range(8)]
h1 = h2 = 0
out = []
for f in range((n + 13) // 14):
    frame = spd[8 * f: 8 * f + 8]
    pred, scale = frame[0] >> 4, 1 << (frame[0] & 15)
    for k in range(14):
        if len(out) == n:
            break
        nibble = (frame[1 + k // 2] >> (4 if k % 2 == 0 else 0)) & 15
        r = nibble - 16 if nibble >= 8 else nibble
        v = (r * scale * 2048 + coef[pred][0] * h1 + coef[pred][1] * h2 + 1024) >> 11
        v = max(-32768, min(32767, v))
        out.append(v)
        h2, h1 = h1, v
src = wave.open("sounds/tone.wav")
orig = struct.unpack("<%dh" % n, src.readframes(n))
import math
sig = sum(x * x for x in orig)
err = sum((a - b) ** 2 for a, b in zip(orig, out))
snr = 10 * math.log10(sig / max(err, 1))
print("SFX_TONE decoded from game.spd against tone.wav: SNR %.1f dB" % snr)
assert snr > 30, snr
PY
