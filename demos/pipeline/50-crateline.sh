#!/usr/bin/env bash
# Demo step: pack a small generated disc (boot region, bi2, file-system
# table, files in folders, an empty folder, zero-length files and a gap)
# into packed disc data with crateline, unpack it elsewhere and show that
# the tree, the layout list and a repacked dpf come out identical.
set -euo pipefail
dir="$WORK/crateline"
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"

python3 "$KIT_ROOT/tests/host/crateline/discgen.py" tree .
echo "layout list src/disc.dlf:"
sed 's/^/    /' src/disc.dlf

"$DIST/bin/crateline" -d src/disc.dlf disc.dpf
echo "crateline -d src/disc.dlf disc.dpf -> disc.dpf, $(stat -c %s disc.dpf) bytes; header words:"
od -An -tx4 -N32 disc.dpf
cmp disc.dpf expected.dpf
echo "disc.dpf equals the dpf built independently with python struct"

"$DIST/bin/crateline" -u -e unpacked disc.dpf
echo "crateline -u -e unpacked disc.dpf; the tree:"
(cd unpacked && find . -mindepth 1 | sort | sed 's/^/    /')
echo "the new layout list unpacked/disc.dlf:"
sed 's/^/    /' unpacked/disc.dlf

# Every extracted file holds the bytes of its source.
while IFS=' ' read -r got want; do
    cmp "unpacked/$got" "src/$want"
done <<'PAIRS'
system0 boot.bin
system1 bi2.bin
system2 fst.bin
dvdroot/audio/a.bin files/audio/a.bin
dvdroot/b.bin files/b.bin
system3 extra.bin
PAIRS
[ -d unpacked/dvdroot/empty ]

"$DIST/bin/crateline" -d unpacked/disc.dlf again.dpf
cmp again.dpf disc.dpf
echo "repacking unpacked/disc.dlf gives a dpf byte-identical to disc.dpf: round trip OK"
