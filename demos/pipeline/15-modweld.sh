#!/usr/bin/env bash
# Demo step: the two demo relocatable modules become module files. modweld
# lists what they import, then turns them (with the linked executable that
# will load them) into moda.rel, modb.rel and the path table; modpeer dumps
# their headers; a test loader runs module A alone and with module B under
# qemu-ppc.
set -euo pipefail
dir="$WORK/modweld"
demo="$KIT_ROOT/demos/reldemo"
mkdir -p "$dir"
cd "$dir"

bash "$demo/make-module.sh" moda.o "$demo/module-tables.ld" "$demo/src/a.c"
bash "$demo/make-module.sh" modb.o "$demo/module.ld" "$demo/src/b.c"
echo "built the demo modules: moda.o, modb.o (compiled, then linked into the seven module sections)"

echo
echo "\$ modweld moda.o modb.o        # no executable yet: the import list"
"$DIST/bin/modweld" moda.o modb.o
cat import.lst

# The executable that loads the modules (a test loader standing in for the
# console's module loader and for the kit services the modules import).
powerpc-linux-gnu-gcc -O2 -static -no-pie -fno-pic -msdata=none -G0 -Wl,-z,noexecstack \
    "$KIT_ROOT/tests/target/reldemo/relhost.c" -o relhost 2>/dev/null

echo
echo "\$ modweld moda.o modb.o relhost"
"$DIST/bin/modweld" moda.o modb.o relhost
ls -l moda.rel modb.rel relhost.str | awk '{print "  " $5 " bytes  " $9}'
echo "path table relhost.str:"
tr '\0' '\n' < relhost.str | sed 's/^/  /'

echo
echo "\$ modpeer moda.rel modb.rel"
"$DIST/bin/modpeer" moda.rel modb.rel

echo "\$ qemu-ppc relhost moda.rel        # module A alone: its call into B lands in _unresolved"
qemu-ppc ./relhost moda.rel | tee alone.out
echo
echo "\$ qemu-ppc relhost moda.rel modb.rel        # with module B loaded"
qemu-ppc ./relhost moda.rel modb.rel | tee both.out

grep -q "^Error: A called an unlinked function.$" alone.out || { echo "module A did not report the unlinked call" >&2; exit 1; }
grep -q "^Yes, I'm B.$" both.out || { echo "module B did not answer" >&2; exit 1; }
! grep -q "unlinked" both.out || { echo "a call stayed unlinked with both modules loaded" >&2; exit 1; }
echo
echo "module files load and link: A reports the missing module, and calls B once B is loaded"
