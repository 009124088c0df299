#!/usr/bin/env bash
# Demo step: make a looped tone with sox, encode it to DSP-ADPCM with
# QUADNIB (which loads libnibblecraft.so and libtonecask.so from the kit),
# show the header's text dump, decode it back to WAV and AIFF and compare.
set -euo pipefail
dir="$WORK/quadnib"
mkdir -p "$dir"
cd "$dir"

sox -n -r 32000 -c 1 -b 16 tone.wav synth 1.0 sine 440 sine 1250 vol 0.5
echo "tone.wav: $(soxi -s tone.wav) samples at $(soxi -r tone.wav) Hz (sox)"

"$DIST/bin/QUADNIB" -e tone.wav -l8000-31999
test -s tone.dsp
echo "QUADNIB -e tone.wav -l8000-31999 -> tone.dsp ($(stat -c %s tone.dsp) bytes: 96-byte header + ADPCM data)"
echo "text dump tone.txt:"
cat tone.txt

mkdir -p back
(cd back && "$DIST/bin/QUADNIB" -d ../tone.dsp && "$DIST/bin/QUADNIB" -d ../tone.dsp -f)
echo "QUADNIB -d tone.dsp -> back/tone.wav ($(soxi -s back/tone.wav) samples), with -f -> back/tone.aif"
python3 - <<'PY'
import math, struct, wave
def samples(path):
    w = wave.open(path)
    return struct.unpack("<%dh" % w.getnframes(), w.readframes(w.getnframes()))
a, b = samples("tone.wav"), samples("back/tone.wav")
assert len(a) == len(b), (len(a), len(b))
sig = sum(x * x for x in a)
err = sum((x - y) ** 2 for x, y in zip(a, b))
snr = 10 * math.log10(sig / err)
print("decoded tone against the input tone: SNR %.1f dB" % snr)
assert snr > 30, snr
def markers(path):
    data = open(path, "rb").read()
    pos, found = 12, []
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack(">I", data[pos + 4:pos + 8])[0]
        if cid == b"MARK":
            count, at = struct.unpack(">H", data[pos + 8:pos + 10])[0], pos + 10
            for _ in range(count):
                mid, where = struct.unpack(">HI", data[at:at + 6])
                name = data[at + 7:at + 7 + data[at + 6]]
                found.append((mid, where, name.decode()))
                at += 6 + ((1 + data[at + 6] + 1) & ~1)
        pos += 8 + size + (size & 1)
    return found
m = markers("back/tone.aif")
print("AIFF loop markers:", m)
assert [x[1] for x in m] == [8000, 32000], m
PY
