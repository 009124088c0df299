#!/usr/bin/env bash
# The example loader against every damaged module file rel_damage.py makes:
# its kinds of damage for hello.rel and a.rel, and its sweep (bit flips over
# the structure, cuts) of hello.rel, a.rel and b.rel. By hand, on a build
# folder of the kit's examples/target (loader, hello.rel, a.rel, b.rel made
# against that loader):
#
#     tests/kit/rel_sweep.sh BUILD [JOBS]
#
# Each file runs under qemu-ppc as the page runs it (hello alone, a with
# b.rel, b after a.rel) and is counted as
#   refused  status 1, nothing on standard output, a "loader: FILE: "
#            message (FILE the damaged one or the module loaded with it);
#   same     status 0 and the undamaged run's output (a field the loader
#            does not use);
#   WRONG    status 0 and other output;
#   crash    killed by a signal; hang: still running after 10 s;
#   other    any other status (a damaged branch into the loader's own code
#            can end it with one).
# Prints one line per file and class, and writes BUILD/rel-sweep/results.txt
# (class, file, what was damaged). Status 0 whatever the counts.
set -euo pipefail
[ $# -ge 1 ] && [ -x "$1/loader" ] || { echo "usage: rel_sweep.sh BUILD [JOBS]" >&2; exit 2; }
build="$(cd "$1" && pwd)"
jobs="${2:-3}"
here="$(cd "$(dirname "$0")" && pwd)"
out="$build/rel-sweep"
rm -rf "$out"
mkdir -p "$out"

run_one() { # folder file variant what
    local build="$1" file="$2" variant="$3" what="$4" args status class
    case "$file" in
    hello) args=("$variant") ;;
    a) args=("$variant" "$build/b.rel") ;;
    b) args=("$build/a.rel" "$variant") ;;
    esac
    status=0
    # The outer redirection takes the shell's own word on a killed child.
    { (ulimit -c 0; exec timeout 10 qemu-ppc -cpu 750 "$build/loader" "${args[@]}") >"$variant.out" 2>"$variant.err"; } \
        2>/dev/null || status=$?
    if [ "$status" -eq 0 ]; then
        cmp -s "$variant.out" "$build/rel-sweep/base-$file.out" && class=same || class=WRONG
    elif [ "$status" -eq 1 ] && [ ! -s "$variant.out" ] && grep -q "^loader: .*: " "$variant.err"; then
        class=refused
    elif [ "$status" -eq 124 ]; then
        class=hang
    elif [ "$status" -gt 128 ]; then
        class=crash
    else
        class=other
    fi
    rm -f "$variant.out" "$variant.err"
    echo "$class $file $what"
}
export -f run_one

qemu-ppc -cpu 750 "$build/loader" "$build/hello.rel" >"$out/base-hello.out" 2>&1
qemu-ppc -cpu 750 "$build/loader" "$build/a.rel" "$build/b.rel" >"$out/base-a.out" 2>&1
cp "$out/base-a.out" "$out/base-b.out"
for file in hello a b; do
    for mode in kinds sweep; do
        [ "$mode" = kinds ] && [ "$file" = b ] && continue
        python3 "$here/rel_damage.py" "$mode" "$build/$file.rel" "$out/$mode-$file" >"$out/$mode-$file.list"
        if [ "$mode" = kinds ]; then
            awk -v d="$out/kinds-$file" '{ print d "/" $1 ".rel\t" "kind " $1 }' "$out/$mode-$file.list"
        else
            awk -v d="$out/sweep-$file" '{ n = $1; $1 = ""; print d "/" n ".rel\t" "sweep" $0 }' "$out/$mode-$file.list"
        fi | tr '\t' '\n' | xargs -d '\n' -n 2 -P "$jobs" bash -c 'run_one "$0" "$1" "$2" "$3"' "$build" "$file" \
            >>"$out/results.txt"
    done
done
awk '{ c[$2 " " $3 " " $1]++ } END { for (k in c) print k, c[k] }' "$out/results.txt" | sort
