#!/usr/bin/env bash
# Demo step: write a small DLS level-1 bank (three instruments, four waves of
# 8- and 16-bit PCM), convert it with bankloom (which loads libnibblecraft.so
# from the kit), and read the wavetable file back: header, counts and the
# sample records, then every record against the bank's expected values.
set -euo pipefail
dir="$WORK/bankloom"
mkdir -p "$dir"
cd "$dir"
banks="$KIT_ROOT/tests/host/bankloom/dlsbank.py"

python3 "$banks" make .
echo "basic.dls: $(stat -c %s basic.dls) bytes (made with python's struct)"
"$DIST/bin/bankloom" basic.dls
test -s basic.wt
echo "bankloom basic.dls -> basic.wt ($(stat -c %s basic.wt) bytes), basic.pcm ($(stat -c %s basic.pcm) bytes)"
python3 - <<'PY'
import struct
wt = open("basic.wt", "rb").read()
off = struct.unpack(">6I", wt[:24])
print("header offsets:", ", ".join(str(o) for o in off))
counts = [(off[3] - off[2]) // 24, (off[4] - off[3]) // 80, (off[5] - off[4]) // 16, (len(wt) - off[5]) // 46]
print("regions %d, articulations %d, samples %d, DSP-ADPCM records %d" % tuple(counts))
names = {0: "DSP-ADPCM", 1: "16-bit PCM", 2: "8-bit PCM"}
units = {0: "nibble", 1: "word", 2: "byte"}
for i in range(counts[2]):
    fmt, rate, offset, length, index, _ = struct.unpack_from(">HHIIHH", wt, off[4] + 16 * i)
    print("  sample %d: %-10s %5d Hz, %3d samples at %s address %d" % (i, names[fmt], rate, length, units[fmt], offset))
PY
python3 "$banks" check basic=basic
echo "every record and every sample byte matches the bank's expected values"
