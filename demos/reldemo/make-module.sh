#!/usr/bin/env bash
# Builds one demo module object for modweld:
#   make-module.sh OUT.o LINK_SCRIPT SOURCE.c
# compiles the source for the PowerPC 750 and partially links it with the
# given script (module.ld or module-tables.ld) into the seven sections a
# module file loads. The cross tools can be overridden with PPC_CC / PPC_LD.
set -euo pipefail
out="$1" script="$2" src="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
cc="${PPC_CC:-powerpc-linux-gnu-gcc}"
ld="${PPC_LD:-powerpc-linux-gnu-ld}"
tmp="$out.compiled.o"
"$cc" -mcpu=750 -mbig-endian -O2 -std=gnu11 -fno-pic -fno-PIE -msdata=none -G 0 -fno-common \
    -fno-builtin -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables \
    -fno-reorder-functions -Wall -Wextra \
    -I"$root/include" -I"$here/include" -c "$src" -o "$tmp"
"$ld" -r -T "$script" "$tmp" -o "$out"
rm -f "$tmp"
