#!/usr/bin/env bash
# Side-by-side benchmark of the host tools against the public programs that
# do the same work (not part of ./test.sh: timings are noisy).
#
#   scripts/bench.sh [--build DIR] [--work DIR] [--rounds N] [--runs N] [--keep] [PAIR...]
#
# PAIR is one of: sumstamp quadnib streamcut crateline modweld imagewright
# bankloom (default: all). Fixtures are generated in the work folder (about
# 4 GB: a full-size disc image, a 1 GiB file tree, sox tones, a PowerPC
# object and executable, a DLS bank) and removed afterwards unless --keep
# or --work is given; a kept folder is reused. Each pair is timed with
# hyperfine in --rounds rounds of --runs runs per command, the two commands
# alternating in order from round to round; the table holds the medians of
# all runs and their ratio (ours / theirs: below 1 means ours is faster).
# Outputs are removed before every run, so no command pays for truncating
# the last run's file (on ext4 that also starts its write-back at close).
# Peak memory (maximum resident set) comes from /usr/bin/time.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/host"
work=""
rounds=5
runs=3
keep=0
pairs=()
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    --work) work="$2"; keep=1; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    -h | --help) sed -n '2,16p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) pairs+=("$1"); shift ;;
    esac
done
[ ${#pairs[@]} -gt 0 ] || pairs=(sumstamp quadnib streamcut crateline modweld imagewright bankloom)

# Debian's interpreter: a version-manager shim earlier on the PATH would add
# its own start-up to every timed Python run.
py=/usr/bin/python3
bin="$build/bin"
for need in hyperfine sox tar powerpc-linux-gnu-as powerpc-linux-gnu-ld powerpc-linux-gnu-gcc \
    powerpc-linux-gnu-objcopy "$py" /usr/bin/time "$bin/sumstamp" "$bin/QUADNIB" "$bin/streamcut" \
    "$bin/crateline" "$bin/modweld" "$bin/imagewright" "$bin/bankloom" "$build/bench/nibblebench"; do
    command -v "$need" >/dev/null || { echo "bench.sh: $need is missing (build the host preset first)" >&2; exit 1; }
done

if [ -z "$work" ]; then
    work="$(mktemp -d "${TMPDIR:-/tmp}/kit-bench.XXXXXX")"
fi
mkdir -p "$work/results"
work="$(cd "$work" && pwd)"
[ "$keep" = 1 ] || trap 'rm -rf "$work"' EXIT
results="$work/results"
rm -f "$results"/*
cd "$work"

want() { local p; for p in "${pairs[@]}"; do [ "$p" = "$1" ] && return 0; done; return 1; }

# time_pair KEY LABEL_OURS CMD_OURS LABEL_THEIRS CMD_THEIRS [PREPARE_OURS PREPARE_THEIRS]
time_pair() {
    local key="$1" ours="$3" theirs="$5" prep_ours="${6:-}" prep_theirs="${7:-}"
    printf '%s|%s|%s\n' "$key" "$2" "$4" >>"$results/pairs.txt"
    for ((r = 0; r < rounds; r++)); do
        local args=()
        if [ $((r % 2)) = 0 ]; then
            [ -z "$prep_ours" ] || args+=(--prepare "$prep_ours" --prepare "$prep_theirs")
            args+=(-n ours "$ours" -n theirs "$theirs")
        else
            [ -z "$prep_ours" ] || args+=(--prepare "$prep_theirs" --prepare "$prep_ours")
            args+=(-n theirs "$theirs" -n ours "$ours")
        fi
        hyperfine -N --style none --warmup 1 --runs "$runs" --export-json "$results/$key.$r.json" \
            "${args[@]}" >/dev/null 2>>"$results/hyperfine-warnings.txt"
    done
}

# peak KEY CMD...: maximum resident set in KiB
peak() {
    local key="$1"
    shift
    /usr/bin/time -f "%M" -o "$results/$key.rss" "$@" >/dev/null 2>&1
}

echo "fixtures in $work" >&2
fixtures=()
want sumstamp && fixtures+=(image)
want crateline && fixtures+=(tree)
want modweld && fixtures+=(object)
want imagewright && fixtures+=(executable)
want bankloom && fixtures+=(bank)
[ ${#fixtures[@]} = 0 ] || "$py" "$root/scripts/bench/fixtures.py" "$work" "${fixtures[@]}"
if want quadnib; then
    # 450 s at 32 kHz: 14.4 M samples
    [ -f tone.wav ] || sox -n -r 32000 -c 1 -b 16 tone.wav synth 450 sine 220-880 pinknoise vol 0.5 2>/dev/null
    [ -f tone.aiff ] || sox tone.wav --comment "" tone.aiff
    [ -f tone.raw ] || sox tone.wav -t raw -e signed -b 16 -L tone.raw
fi
if want streamcut; then
    [ -f stereo.wav ] || sox -n -r 48000 -c 2 -b 16 stereo.wav synth 300 sine 220-880 pinknoise vol 0.5 2>/dev/null
fi
if want sumstamp || want crateline || want imagewright || want bankloom; then
    # page-cache the inputs the timed commands read
    cat $(ls image.zvm big.elf bank.dls bank.wav 2>/dev/null) >/dev/null
    [ ! -d src ] || tar -cf /dev/null src
fi

if want sumstamp; then
    time_pair sumstamp-cat "sumstamp" "$bin/sumstamp image.zvm" "cat" "cat image.zvm" "rm -f crc9056.dat" "true"
    time_pair sumstamp-zlib "sumstamp" "$bin/sumstamp image.zvm" "Python zlib.crc32" \
        "$py $root/scripts/bench/zlib_table.py image.zvm zlib9056.dat" "rm -f crc9056.dat" "rm -f zlib9056.dat"
    "$bin/sumstamp" image.zvm >/dev/null
    "$py" "$root/scripts/bench/zlib_table.py" image.zvm zlib9056.dat
    if cmp -s crc9056.dat zlib9056.dat; then echo same >"$results/sumstamp.table"; else echo DIFFERENT >"$results/sumstamp.table"; fi
fi
if want quadnib; then
    time_pair quadnib-ms "QUADNIB -e (WAV)" "$bin/QUADNIB -e tone.wav tone.dsp" "sox -e ms-adpcm" \
        "sox tone.wav -e ms-adpcm tone-ms.wav" "rm -f tone.dsp tone.txt" "rm -f tone-ms.wav"
    time_pair quadnib-ima "QUADNIB -e (WAV)" "$bin/QUADNIB -e tone.wav tone.dsp" "sox -e ima-adpcm" \
        "sox tone.wav -e ima-adpcm tone-ima.wav" "rm -f tone.dsp tone.txt" "rm -f tone-ima.wav"
    time_pair quadnib-aiff "QUADNIB -e (AIFF)" "$bin/QUADNIB -e tone.aiff tone2.dsp" "sox -e ms-adpcm" \
        "sox tone.wav -e ms-adpcm tone-ms.wav" "rm -f tone2.dsp tone.txt" "rm -f tone-ms.wav"
    # The encoder library alone on the same samples (its own median).
    "$build/bench/nibblebench" --raw tone.raw --selected --runs $((rounds * runs)) >"$results/nibblebench.txt"
    peak quadnib "$bin/QUADNIB" -e tone.wav tone.dsp
    peak quadnib-sox sox tone.wav -e ms-adpcm tone-ms.wav
fi
if want streamcut; then
    time_pair streamcut "streamcut" "$bin/streamcut stereo.wav stereo.trk" "sox -e ima-adpcm" \
        "sox stereo.wav -e ima-adpcm stereo-ima.wav" "rm -f stereo.trk" "rm -f stereo-ima.wav"
fi
if want crateline; then
    time_pair crateline-pack "crateline pack" "$bin/crateline -d src/disc.dlf disc.dpf" "tar -cf" \
        "tar -cf tree.tar -C src files" "rm -f disc.dpf" "rm -f tree.tar"
    time_pair crateline-unpack "crateline -u" "$bin/crateline -u -e xc disc.dpf" "tar -xf" \
        "tar -xf tree.tar -C xt" "rm -rf xc" "sh -c 'rm -rf xt && mkdir xt'"
    rm -rf xc xt
fi
if want modweld; then
    time_pair modweld "modweld" "$bin/modweld big.o main.elf" "ld -r" "powerpc-linux-gnu-ld -r big.o -o big-r.o" \
        "rm -f big.rel main.str" "rm -f big-r.o"
fi
if want imagewright; then
    time_pair imagewright "imagewright" "$bin/imagewright -f big.elf -d big.mrv" "objcopy -O binary" \
        "powerpc-linux-gnu-objcopy -O binary big.elf big.bin" "rm -f big.mrv" "rm -f big.bin"
fi
if want bankloom; then
    time_pair bankloom "bankloom -a" "$bin/bankloom bank.dls -a" "QUADNIB -e (same samples)" \
        "$bin/QUADNIB -e bank.wav bank.dsp" "rm -f bank.wt bank.pcm" "rm -f bank.dsp bank.txt"
    peak bankloom "$bin/bankloom" bank.dls -a
    peak bankloom-quadnib "$bin/QUADNIB" -e bank.wav bank.dsp
fi

"$py" "$root/scripts/bench/summarize.py" "$results"
