#!/usr/bin/env bash
# Builds everything and runs every test: host tests natively, host tests
# again under AddressSanitizer/UBSan, target tests under qemu-ppc.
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
echo
echo "==> summary"
for s in "${summary[@]}"; do echo "    $s"; done
if [ "$status" -eq 0 ]; then
    echo "100% tests passed in all trees"
else
    echo "some tests FAILED (logs in build/*-test.log)"
fi
exit "$status"
