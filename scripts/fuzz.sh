#!/usr/bin/env bash
# Builds the libFuzzer harnesses (tests/fuzz, clang with AddressSanitizer
# and UBSan) and runs them.
#
#   scripts/fuzz.sh --smoke            every harness over its seeds and the
#                                      kept regression inputs, then a short
#                                      bounded run (what test.sh runs)
#   scripts/fuzz.sh [--no-build] [--seconds N] [HARNESS...]
#                                      N seconds per harness (default 600),
#                                      growing build/fuzz/corpus/HARNESS;
#                                      a crash, sanitizer report or a hang
#                                      over 10 s is kept as a regression
#                                      input in tests/fuzz/regressions/
#   --no-build                         use the harnesses and seeds already
#                                      made (to run several groups side by
#                                      side)
#
# The last line per harness gives the runs made and the time they took.
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$KIT_ROOT"
export PATH="/usr/bin:$PATH"

mode=long
seconds=600
nobuild=0
harnesses=()
while [ $# -gt 0 ]; do
    case "$1" in
    --smoke) mode=smoke ;;
    --no-build) nobuild=1 ;;
    --seconds) seconds="$2"; shift ;;
    *) harnesses+=("$1") ;;
    esac
    shift
done

build="$KIT_ROOT/build/fuzz"
mkdir -p "$build"
if [ "$nobuild" -eq 0 ]; then
echo "==> configure fuzz"
cmake -S tests/fuzz -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER} \
    >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
echo "==> build fuzz (log: build/fuzz/build.log)"
cmake --build "$build" -j "$JOBS" >"$build/build.log" 2>&1 || { tail -n 60 "$build/build.log"; exit 1; }
fi

seeds="$build/seeds"
if [ "$nobuild" -eq 0 ] && { [ ! -d "$seeds" ] || [ tests/fuzz/make_seeds.py -nt "$seeds" ]; }; then
    rm -rf "$seeds"
    python3 tests/fuzz/make_seeds.py "$seeds" "$KIT_ROOT/build/host/bin"
fi
if [ ${#harnesses[@]} -eq 0 ]; then
    for h in "$build"/bin/fuzz_*; do harnesses+=("$(basename "$h")"); done
fi

# Harnesses whose tools end the run on refusal (exit) leave what they had
# allocated to the process's end; leaks are only looked for in the others.
leak_check() {
    case "$1" in
    fuzz_tonecask|fuzz_bankloom|fuzz_streamcut_track|fuzz_banner_text) echo 1 ;;
    *) echo 0 ;;
    esac
}

status=0
for h in "${harnesses[@]}"; do
    bin="$build/bin/$h"
    regressions="$KIT_ROOT/tests/fuzz/regressions/$h"
    mkdir -p "$seeds/$h"
    inputs=("$seeds/$h")
    [ -d "$regressions" ] && inputs+=("$regressions")
    # Smoke runs log apart, so a long run may go on beside them.
    if [ "$mode" = smoke ]; then mkdir -p "$build/smoke"; log="$build/smoke/$h.log"; else log="$build/$h.log"; fi
    export ASAN_OPTIONS="detect_leaks=$(leak_check "$h")"
    common=(-timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 -detect_leaks="$(leak_check "$h")")
    if [ "$mode" = smoke ]; then
        # Every seed and regression once, then a few seconds of mutation
        # in a scratch corpus.
        if ! "$bin" "${common[@]}" -runs=0 "${inputs[@]}" >"$log" 2>&1; then
            echo "    $h: FAILED on its seeds (log: ${log#$KIT_ROOT/})"; status=1; continue
        fi
        scratch="$(mktemp -d)"
        if ! "$bin" "${common[@]}" -max_total_time=3 -artifact_prefix="$build/smoke/$h-" "$scratch" "${inputs[@]}" \
            >>"$log" 2>&1; then
            echo "    $h: FAILED in its bounded run (log: ${log#$KIT_ROOT/})"; status=1
        fi
        rm -rf "$scratch"
    else
        corpus="$build/corpus/$h"
        artifacts="$build/artifacts/$h"
        rm -rf "$artifacts"
        mkdir -p "$corpus" "$artifacts"
        if ! "$bin" "${common[@]}" -max_total_time="$seconds" -artifact_prefix="$artifacts/" \
            "$corpus" "${inputs[@]}" >"$log" 2>&1; then
            status=1
            for a in "$artifacts"/*; do
                [ -f "$a" ] && mkdir -p "$regressions" && cp "$a" "$regressions/"
            done
            echo "    $h: FAILED; the input is kept in tests/fuzz/regressions/$h (log: build/fuzz/$h.log)"
        fi
    fi
    runs="$(grep -Eo 'Done [0-9]+ runs in [0-9]+ second' "$log" | tail -n 1 || true)"
    echo "    $h: ${runs:-no summary} (seeds: $(ls "$seeds/$h" | wc -l))"
done
exit "$status"
