#!/usr/bin/env bash
# imagewright: link a small PowerPC program for the console's memory map with
# the cross tools, convert it to an .mrv executable image and show its header.
set -euo pipefail
out="$WORK/imagewright"
mkdir -p "$out"
cd "$out"

cat > tiny.c <<'SRC'
const char greeting[] = "hello from the console";
int frames = 60;     /* initialised data */
char scratch[1024];  /* zero-filled */

void _start(void)
{
    for (unsigned i = 0; i < sizeof greeting; ++i)
        scratch[i] = greeting[i] + (char)frames;
    for (;;)
        ++frames;
}
SRC

cat > tiny.ld <<'LD'
PHDRS { text PT_LOAD FLAGS(5); data PT_LOAD FLAGS(6); bss PT_LOAD FLAGS(6); }
ENTRY(_start)
SECTIONS {
  . = 0x80003100;
  .text : { *(.text*) } :text
  .rodata : { *(.rodata*) } :text
  . = ALIGN(32);
  .data : { *(.data*) *(.sdata*) } :data
  . = ALIGN(32);
  .bss : { *(.sbss*) *(.bss*) *(COMMON) } :bss
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.gnu.attributes) }
}
LD

powerpc-linux-gnu-gcc -mcpu=750 -O2 -fno-pic -fno-PIE -ffreestanding -G 0 -c tiny.c -o tiny.o
powerpc-linux-gnu-ld -T tiny.ld -o tiny.elf tiny.o
echo "linked tiny.elf:"
powerpc-linux-gnu-readelf -lW tiny.elf | grep -E '^ +(Type|LOAD)'

"$DIST/bin/imagewright" -v -f tiny.elf -d tiny.mrv 2>&1
ls -l tiny.mrv

python3 - tiny.mrv <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
w = struct.unpack(">64I", data[:256])
print("header of %s (%d bytes):" % (sys.argv[1], len(data)))
for name, base, count in (("text", 0, 7), ("data", 7, 11)):
    for i in range(count):
        off, addr, size = w[base + i], w[18 + base + i], w[36 + base + i]
        if size:
            print("  %s[%d]  offset 0x%05x  address 0x%08x  size 0x%x" % (name, i, off, addr, size))
print("  bss      address 0x%08x  length 0x%x" % (w[54], w[55]))
print("  entry    0x%08x" % w[56])
assert w[0] == 256 and w[36] and w[43] and w[55] == 1024
PY
