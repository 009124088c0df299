#!/usr/bin/env bash
# Configures a tree once for every name -DKIT_COMPONENTS accepts, each name
# alone, in a scratch folder: a selection the README offers must configure
# and generate (a test of the selection that needs a target the selection
# does not build stops the generate step). Nothing is built.
#
#   configure_each.sh NAMES SCRATCH SOURCE [cmake arguments...]
#
# NAMES lists the names, one a line (the tree writes it at configure time:
# kit-component-names.txt). The tree is configured in SCRATCH/tree, made
# anew: the first name pays for the compiler checks, every later one
# configures the same folder again with only KIT_COMPONENTS changed. Each
# configure's output is kept in SCRATCH/logs/<name>.log; a name that fails
# is listed with its errors, and the status is 1.
set -u
if [ $# -lt 3 ]; then
    echo "usage: configure_each.sh NAMES SCRATCH SOURCE [cmake arguments...]" >&2
    exit 2
fi
names=$1 scratch=$2 source=$3
shift 3
if [ ! -s "$names" ]; then
    echo "configure_each: no names in $names" >&2
    exit 1
fi
rm -rf "$scratch/tree" "$scratch/logs"
mkdir -p "$scratch/logs"
count=0
failed=()
while IFS= read -r name; do
    [ -n "$name" ] || continue
    count=$((count + 1))
    log="$scratch/logs/$name.log"
    if ! cmake -S "$source" -B "$scratch/tree" "$@" -DKIT_COMPONENTS="$name" >"$log" 2>&1; then
        failed+=("$name")
        echo "-DKIT_COMPONENTS=$name does not configure ($log):"
        grep -A4 "CMake Error" "$log" | head -n 12
    fi
done <"$names"
if [ ${#failed[@]} -ne 0 ]; then
    echo "configure_each: ${#failed[@]} of $count names fail: ${failed[*]}"
    exit 1
fi
echo "configure_each: each of the $count names configures alone"
