#!/usr/bin/env bash
# Encode-speed benchmark of streamcut (not part of ctest): a 5-minute stereo
# 16-bit 48 kHz WAV is encoded by streamcut and, in the same run, converted
# by sox to IMA-ADPCM; prints both times and their ratio.
# usage: bench.sh [path/to/streamcut]   (default: build/host/bin/streamcut)
set -euo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
tool="${1:-$root/build/host/bin/streamcut}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

sox -n -r 48000 -c 2 -b 16 "$work/in.wav" synth 300 sine 220-880 pinknoise vol 0.5 2>/dev/null
now() { date +%s.%N; }

t0=$(now)
"$tool" "$work/in.wav" "$work/out.trk" >/dev/null
t1=$(now)
sox "$work/in.wav" -e ima-adpcm "$work/ima.wav"
t2=$(now)

python3 - "$t0" "$t1" "$t2" "$(stat -c %s "$work/in.wav")" "$(stat -c %s "$work/out.trk")" <<'PY'
import sys
t0, t1, t2 = map(float, sys.argv[1:4])
src, trk = int(sys.argv[4]), int(sys.argv[5])
enc, ima = t1 - t0, t2 - t1
print("input      : %d bytes (5 minutes, stereo, 48000 Hz)" % src)
print("streamcut  : %.3f s -> %d bytes" % (enc, trk))
print("sox ima    : %.3f s" % ima)
print("ratio      : %.2f (streamcut time / sox time)" % (enc / ima))
PY
