#!/usr/bin/env bash
# Builds the codec and the golden driver with every available compiler at
# -O0 and at -O3 -march=native (always with the library's -ffp-contract=off)
# and prints each build's hashes of the golden cases; fails when a build
# disagrees with the golden file or with another build.
#   compiler_matrix.sh [WORK_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
work="${1:-$(mktemp -d)}"
mkdir -p "$work"
src=("$root"/libraries/nibblecraft/src/*.cpp "$here/golden_dump.cpp")
inc=(-I"$root/libraries/nibblecraft/include" -I"$root/libraries/nibblecraft/src" -I"$here")

builds=0
first=""
status=0
for cxx in g++ clang++; do
    if ! command -v "$cxx" >/dev/null; then
        echo "== $cxx: not installed, skipped"
        continue
    fi
    for flags in "-O0" "-O3 -march=native"; do
        name="$cxx ${flags}"
        exe="$work/golden_dump-$cxx-${flags// /_}"
        # shellcheck disable=SC2086
        "$cxx" -std=c++20 $flags -ffp-contract=off "${inc[@]}" "${src[@]}" -o "$exe"
        out="$work/$(basename "$exe").txt"
        if ! "$exe" "$here/golden/nibble_golden.txt" >"$out"; then
            echo "== $name: MISMATCH against the golden file"
            grep MISMATCH "$out" || true
            status=1
        fi
        sum="$(sha256sum <"$out" | cut -c1-16)"
        echo "== $name: hashes digest $sum ($(grep -c ' ok$' "$out") cases ok)"
        if [ -z "$first" ]; then
            first="$sum"
        elif [ "$sum" != "$first" ]; then
            echo "== $name differs from the first build"
            status=1
        fi
        builds=$((builds + 1))
    done
done
echo "== $builds builds compared"
echo "== hashes of the last build:"
cat "$out"
exit "$status"
