#!/usr/bin/env bash
# Configures a tree once for every component -DKIT_COMPONENTS accepts, each
# alone, in a scratch folder: a selection the README offers must configure
# and generate (a test of the selection that needs a target the selection
# does not build stops the generate step). Nothing is built.
#
#   configure_each.sh NAMES SCRATCH SOURCE [cmake arguments...]
#
# NAMES (the tree writes it at configure time: kit-component-names.txt)
# holds one line per name: a component's folder name, or a program's name
# and the folder it lives in. A program selects exactly what its folder
# does, which is configured alone; the programs are configured together
# once, which holds each to a folder the tree takes.
#
# The tree is configured in SCRATCH/tree, made anew: the first configure
# pays for the compiler checks, every later one configures the same folder
# again with only KIT_COMPONENTS changed. Each configure's output is kept in
# SCRATCH/logs/<name>.log; a selection that fails is listed with its
# errors, and the status is 1.
set -u
if [ $# -lt 3 ]; then
    echo "usage: configure_each.sh NAMES SCRATCH SOURCE [cmake arguments...]" >&2
    exit 2
fi
names=$1 scratch=$2 source=$3
shift 3
folders=()
programs=()
while read -r name folder; do
    [ -n "$name" ] || continue
    if [ -n "$folder" ]; then
        programs+=("$name")
    else
        folders+=("$name")
    fi
done <"$names"
if [ ${#folders[@]} -eq 0 ]; then
    echo "configure_each: no names in $names" >&2
    exit 1
fi
rm -rf "$scratch/tree" "$scratch/logs"
mkdir -p "$scratch/logs"

failed=()
# configure LOG SELECTION: one configure of the scratch tree.
configure() {
    local log="$scratch/logs/$1.log"
    if ! cmake -S "$source" -B "$scratch/tree" "${options[@]}" -DKIT_COMPONENTS="$2" >"$log" 2>&1; then
        failed+=("$2")
        echo "-DKIT_COMPONENTS=\"$2\" does not configure ($log):"
        grep -A4 "CMake Error" "$log" | head -n 12
    fi
}
options=("$@")
for name in "${folders[@]}"; do
    configure "$name" "$name"
done
if [ ${#programs[@]} -ne 0 ]; then
    selection="${programs[*]}"
    configure programs "${selection// /;}"
fi
count=$((${#folders[@]} + ${#programs[@]}))
if [ ${#failed[@]} -ne 0 ]; then
    echo "configure_each: of the $count names, these selections fail: ${failed[*]}"
    exit 1
fi
echo "configure_each: each of the ${#folders[@]} components configures alone, and the ${#programs[@]} programs named by another folder's name together"
