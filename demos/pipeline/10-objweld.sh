#!/usr/bin/env bash
# Demo step: wrap a data file into a PowerPC object with objweld, link it
# into a small PowerPC program and let the program read the data back under
# qemu-ppc.
set -euo pipefail
dir="$WORK/objweld"
mkdir -p "$dir"
cd "$dir"

printf 'Hello from a file wrapped by objweld!\n' > message.txt
python3 -c 'import sys; sys.stdout.buffer.write(bytes((i * 7 + 3) & 0xFF for i in range(1000)))' >> message.txt
echo "data file: message.txt, $(stat -c %s message.txt) bytes"

"$DIST/bin/objweld" -s .rodata -b message -e message_end -a 32 message.txt
echo "objweld -s .rodata -b message -e message_end -a 32 message.txt -> message.o"
powerpc-linux-gnu-readelf -s message.o | sed -n '/message/p'

cat > reader.c <<'SRC'
#include <stdio.h>
#include <string.h>

extern const unsigned char message[], message_end[];

int main(void)
{
    unsigned sum = 0;
    for (const unsigned char* p = message; p < message_end; ++p) sum = sum * 31 + *p;
    const char* nl = memchr(message, '\n', (size_t)(message_end - message));
    printf("program read %d bytes, checksum %08x\n", (int)(message_end - message), sum);
    printf("first line: %.*s\n", (int)(nl - (const char*)message), (const char*)message);
    return 0;
}
SRC
powerpc-linux-gnu-gcc -O2 -static -no-pie -fno-pic -Wl,-z,noexecstack reader.c message.o -o reader
echo "running the PowerPC program under qemu-ppc:"
qemu-ppc ./reader | tee reader.out

want=$(python3 -c '
d = open("message.txt", "rb").read()
s = 0
for b in d: s = (s * 31 + b) & 0xFFFFFFFF
print("program read %d bytes, checksum %08x" % (len(d), s))')
if [ "$(head -n 1 reader.out)" != "$want" ]; then
    echo "mismatch: expected '$want'" >&2
    exit 1
fi
echo "the program read back exactly the file's bytes"
