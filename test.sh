#!/usr/bin/env bash
# Builds everything and runs every test: host tests natively, host tests
# again under AddressSanitizer/UBSan, target tests under qemu-ppc; then the
# kit as its users meet it (staged into build/kit/dist, checked, copied out
# of the tree, the copy's manual checked for links and paths that lead
# outside it, the example programs of its examples/ folder built from the
# copy as docs/using-the-kit.md shows and run with its example scripts:
# tests/kit/check_kit.sh); then the fuzz harnesses briefly
# (scripts/fuzz.sh --smoke).
set -euo pipefail
source "$(dirname "$0")/scripts/common.sh"
cd "$KIT_ROOT"
# Debian's own python3 first: tests rely on its standard modules only.
export PATH="/usr/bin:$PATH"
mkdir -p build

scripts/install-deps.sh
status=0
summary=()
for preset in host host-san target; do
    kit_build_preset "$preset"
    echo "==> test $preset"
    log="build/$preset-test.log"
    if ctest --preset "$preset" -j "$JOBS" >"$log" 2>&1; then
        :
    else
        status=1
        sed -n '/The following tests FAILED/,$p' "$log" | head -n 60 || true
    fi
    line="$(grep -E "tests passed" "$log" | tail -n 1 || true)"
    # A test that skips itself (an outside oracle missing) passes in
    # ctest's count; say how many did, so a machine without the oracle
    # does not look the same as one with it.
    skipped="$(grep -c "(Skipped)" "$log" || true)"
    summary+=("$preset: ${line:-no tests}, ${skipped} skipped")
done
# The staged kit alone: a scratch staging (dist/ is ./build.sh's), its
# allow-list check, then its manual and examples used from a copy.
echo "==> kit (staged in build/kit/dist; log: build/kit-check.log)"
if kit_stage "$KIT_ROOT/build/kit/dist" >build/kit-check.log 2>&1 &&
    tests/kit/check_kit.sh "$KIT_ROOT/build/kit/dist" >>build/kit-check.log 2>&1; then
    summary+=("$(tail -n 1 build/kit-check.log)")
else
    status=1
    tail -n 30 build/kit-check.log
    summary+=("kit: FAILED (build/kit-check.log)")
fi
# The fuzz harnesses over their seeds and kept regression inputs, and a
# few seconds of mutation each (scripts/fuzz.sh for long runs).
echo "==> fuzz (smoke run; log: build/fuzz-smoke.log)"
if scripts/fuzz.sh --smoke >build/fuzz-smoke.log 2>&1; then
    summary+=("fuzz: $(grep -c 'runs in' build/fuzz-smoke.log) harnesses clean over their seeds and a short run")
else
    status=1
    grep -E 'FAILED' build/fuzz-smoke.log | head -n 20 || tail -n 20 build/fuzz-smoke.log
    summary+=("fuzz: FAILED (build/fuzz-smoke.log)")
fi
echo
echo "==> summary"
for s in "${summary[@]}"; do echo "    $s"; done
if [ "$status" -eq 0 ]; then
    echo "100% tests passed in all trees"
else
    echo "some tests FAILED (logs in build/*-test.log)"
fi
exit "$status"
