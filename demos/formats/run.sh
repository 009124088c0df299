#!/usr/bin/env bash
# The worked examples of the formats a user writes by hand
# (KIT/docs/formats.md) and of the files the tools write
# (KIT/docs/file-formats.md, KIT/docs/quadnib.md), run with the programs of
# the kit this script lies in (KIT/examples/formats/run.sh):
#   toneshift    the converter script sounds.txt (and more.txt, which it
#                INCLUDEs) over three sounds made here;
#   crateline    the disc layout list disc.dlf: packed, unpacked, packed
#                again from the new list; a list without the boot block
#                and the file-system table packs but does not unpack;
#   sumstamp     a full-size disc image (sparse: it takes no room);
#   bankloom     a DLS bank made here (formats.py dls);
#   quadnib      a sound encoded looped and not looped, and decoded back;
#   plaquesmith  a picture made into a .tpl by tpl.py, then both banners;
#   imagewright  an executable made here into a .mrv image;
#   modweld      the kit's demo modules: import.lst, then an executable
#                that defines what it lists, then the .rel and .str files.
# Each output is read back by readers.py, which reads the formats as the
# manual describes them, and checked by formats.py against what went in.
# One line per example, then the count.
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
# -B: no bytecode files beside the scripts, so the kit stays as it was.
formats() { python3 -B "$here/formats.py" "$@"; }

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
    # Without a dpf name the list's name gives it: unpacked/disc.dpf.
    "$KIT/bin/crateline" -d unpacked/disc.dlf
    cmp disc.dpf unpacked/disc.dpf
    # A list without the boot block and the table packs with status 0, but
    # the dpf cannot be unpacked: it holds no disc bytes at 0x420.
    grep -v '"sys/' disc.dlf >nodisc.dlf
    "$KIT/bin/crateline" -d nodisc.dlf
    if "$KIT/bin/crateline" -u -e nodisc nodisc.dpf 2>nodisc.err; then return 1; fi
    grep -q 'Disc offset 0x00000420 is not in the dpf file' nodisc.err && [ ! -e nodisc ]
    # A list of another version is refused, and no dpf is made.
    printf 'v1.01\n0x0,"files/readme.txt"\n' >v101.dlf
    if "$KIT/bin/crateline" -d v101.dlf v101.dpf 2>v101.err; then return 1; fi
    grep -q 'Only v1.00 is supported' v101.err && [ ! -e v101.dpf ]
    echo "crateline: packed, unpacked and packed again the same; v1.01 refused; no boot block: no unpacking"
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

quadnib_example() {
    formats tone tone.wav
    # Looped from sample 500 to sample 3499 (both in the loop).
    "$KIT/bin/QUADNIB" -e tone.wav -l500-3499 >quadnib.out
    formats dsp tone.dsp tone.txt tone.wav 500-3499
    # Not looped, played up to sample 2999; another output and dump name.
    "$KIT/bin/QUADNIB" -e tone.wav short.dsp -cshort.txt -a2999 >>quadnib.out
    formats dsp short.dsp short.txt tone.wav - 2999
    # Decoded back to a WAV file; the dump is that of the .dsp read.
    "$KIT/bin/QUADNIB" -d tone.dsp back.wav -cback.txt >>quadnib.out
    formats decoded tone.dsp back.wav
    formats dsp tone.dsp back.txt tone.dsp 500-3499
    # Nothing but the banner, once a run: no warning, no error.
    [ "$(tr -d '\n' <quadnib.out)" = "$(printf 'QUADNIB v2.3 - DSP-ADPCM encoder%.0s' 1 2 3)" ]
    echo "QUADNIB: tone.dsp (looped) and short.dsp with their text dumps; decoded back"
}

plaquesmith_example() {
    formats picture picture.png
    python3 "$here/tpl.py" picture.png banner.tpl
    cp "$here/plaquesmith/banner.txt" "$here/plaquesmith/banner2.txt" .
    "$KIT/bin/plaquesmith" banner.tpl banner.txt
    formats banner opening.bnr banner.tpl banner.txt
    mv opening.bnr banner1.bnr
    "$KIT/bin/plaquesmith2" banner.tpl banner2.txt
    formats banner opening.bnr banner.tpl banner2.txt
    # The same picture said to be RGB565 (format 4, the word at 36): refused,
    # and the banner of the run before stays as it was.
    cp banner.tpl rgb565.tpl
    printf '\000\000\000\004' | dd of=rgb565.tpl bs=1 seek=36 conv=notrunc status=none
    cp opening.bnr before.bnr
    if "$KIT/bin/plaquesmith" rgb565.tpl banner.txt 2>rgb565.err; then return 1; fi
    grep -qx 'Error: "rgb565.tpl" does not contain a 96x32 RGB5A3 texture image.' rgb565.err
    cmp opening.bnr before.bnr
    echo "plaquesmith: banner.tpl from a PNG file; BNR1 and BNR2 banners as expected; an RGB565 picture refused"
}

imagewright_example() {
    formats program program.elf OSReport
    "$KIT/bin/imagewright" -f program.elf -d program.mrv
    formats mrv program.elf program.mrv
    echo "imagewright: program.mrv holds program.elf's segments"
}

modweld_example() {
    cp "$KIT/ppc/reldemo/a.o" "$KIT/ppc/reldemo/b.o" .
    # Without an executable: import.lst, the names the modules import.
    "$KIT/bin/modweld" a.o b.o
    formats imports import.lst a.o b.o
    # The program that loads the modules defines what no module does.
    exports="$(formats exports import.lst a.o b.o)"
    [ "$exports" = "OSGetStackPointer OSReport _ZdlPv" ]
    formats program main.elf $exports
    "$KIT/bin/modweld" a.o b.o main.elf
    formats modules main.elf a.o b.o
    echo "modweld: import.lst, a.rel, b.rel and main.str as expected"
}

example toneshift toneshift_example
example crateline crateline_example
example sumstamp sumstamp_example
example bankloom bankloom_example
example quadnib quadnib_example
example plaquesmith plaquesmith_example
example imagewright imagewright_example
example modweld modweld_example
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
