#!/usr/bin/env bash
# The worked examples of the input formats a user writes by hand
# (KIT/docs/formats.md), run with the programs of the kit this script lies
# in (KIT/examples/formats/run.sh):
#   toneshift  the converter script sounds.txt (and more.txt, which it
#              INCLUDEs) over three sounds made here;
#   crateline  the disc layout list disc.dlf: packed, unpacked, packed
#              again from the new list;
#   sumstamp   a full-size disc image (sparse: it takes no room);
#   bankloom   a DLS bank made here (formats.py dls).
# Each output is checked by formats.py, which reads the formats as the
# manual describes them. One line per example, then the count.
#
#     run.sh [WORK]
#
# WORK is a new or empty folder for the run's files, kept afterwards;
# without it the run uses a temporary folder and removes it. The kit is
# left as it was. Status 0 when every example passed. Needs python3.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
KIT="$(cd "$here/../.." && pwd)"
usage() { echo "usage: run.sh [WORK]   (WORK: a new or empty folder)" >&2; exit 2; }
[ $# -le 1 ] || usage
scratch=
if [ -n "${1:-}" ]; then
    [ ! -e "$1" ] || { [ -d "$1" ] && [ -z "$(ls -A "$1")" ]; } || usage
    mkdir -p "$1"
    dir="$(cd "$1" && pwd)"
else
    scratch="$(mktemp -d "${TMPDIR:-/tmp}/kit-formats.XXXXXX")"
    dir="$scratch"
fi
cleanup() { if [ -n "$scratch" ]; then rm -rf "$scratch"; fi; }
trap cleanup EXIT
formats() { python3 "$here/formats.py" "$@"; }

passed=0
failed=0
example() {   # example NAME FUNCTION: runs it in its own folder, one line
    local name="$1"
    mkdir -p "$dir/$name"
    # set -e holds inside the subshell only when its status is not tested.
    local status
    set +e
    (set -e; cd "$dir/$name"; "$2") >"$dir/$name.log" 2>&1
    status=$?
    set -e
    if [ "$status" -eq 0 ]; then
        passed=$((passed + 1))
        echo "$name: ok"
    else
        failed=$((failed + 1))
        echo "$name: FAILED (log: $dir/$name.log)"
        sed 's/^/    /' "$dir/$name.log" | tail -n 20
    fi
}

toneshift_example() {
    cp "$here/toneshift/sounds.txt" "$here/toneshift/more.txt" .
    formats waves waves
    "$KIT/bin/toneshift" sounds.txt >toneshift.out
    # Nothing but the banner and one dot per END: no warning, no error.
    [ "$(tr -d '\n' <toneshift.out)" = "toneshift.exe v1.2Sound converter for Marvesk AX sound player...." ]
    formats toneshift .
    echo "toneshift: sounds.h, sounds.spt, sounds.spd as expected"
}

crateline_example() {
    cp -R "$here/crateline/." .
    formats disc .
    "$KIT/bin/crateline" -d disc.dlf disc.dpf
    formats dpf disc.dlf disc.dpf
    "$KIT/bin/crateline" -u -e unpacked disc.dpf
    formats unpacked unpacked disc.dlf
    # The new list packs the same dpf.
    "$KIT/bin/crateline" -d unpacked/disc.dlf again.dpf
    cmp disc.dpf again.dpf
    # A list of another version is refused, and no dpf is made.
    printf 'v1.01\n0x0,"files/readme.txt"\n' >v101.dlf
    if "$KIT/bin/crateline" -d v101.dlf v101.dpf 2>v101.err; then return 1; fi
    grep -q 'Only v1.00 is supported' v101.err && [ ! -e v101.dpf ]
    echo "crateline: packed, unpacked and packed again the same; v1.01 refused"
}

sumstamp_example() {
    truncate -s $((0x57060000)) image.zvm
    formats image image.zvm
    "$KIT/bin/sumstamp" image.zvm >sumstamp.out
    [ "$(wc -l <sumstamp.out)" -eq 1392 ]
    formats crc9056 image.zvm crc9056.dat
    # One byte short: refused, no table.
    rm crc9056.dat
    truncate -s $((0x57060000 - 1)) image.zvm
    if "$KIT/bin/sumstamp" image.zvm >/dev/null 2>short.err; then return 1; fi
    grep -q 'failed to process image.zvm' short.err && [ ! -e crc9056.dat ]
    rm image.zvm
    echo "sumstamp: crc9056.dat as expected; an image one byte short refused"
}

bankloom_example() {
    formats dls example.dls
    "$KIT/bin/bankloom" example.dls >bankloom.out
    formats bank example
    echo "bankloom: example.wt and example.pcm as expected"
}

example toneshift toneshift_example
example crateline crateline_example
example sumstamp sumstamp_example
example bankloom bankloom_example
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
