#!/usr/bin/env python3
"""Generates the inputs of scripts/bench.sh in one folder.

  fixtures.py WORK [NAME...]     NAME: image tree object executable bank

  image       image.zvm: a full-size disc image (0x57060000 bytes) of random
              bytes, a different block in every 1 MiB chunk
  tree        tree/: a 1 GiB tree of mixed file sizes with its disc layout
              (tree/disc.dlf), the one tests/host/crateline/bench_crateline.py packs
  object      big.o: a PowerPC relocatable object with 120,000 relocations,
              and main.elf, the executable it links against
  executable  big.elf: a static PowerPC executable of 26 MB (16 MiB of
              random text, 8 MiB of random data on top of the C library)
  bank        bank.dls: a DLS level-1 bank of 52 MB (200 instruments, one
              16-bit 32 kHz wave each), and bank.wav, all of its samples in
              one mono WAV file (the same work for QUADNIB)

Sox tones are made by bench.sh itself.
"""
import math
import os
import random
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'host', 'crateline'))

IMAGE_SIZE = 0x57060000


def image(work):
    path = os.path.join(work, 'image.zvm')
    if os.path.exists(path) and os.path.getsize(path) == IMAGE_SIZE:
        return
    with open(path, 'wb') as f:
        left = IMAGE_SIZE
        while left:
            n = min(left, 1 << 20)
            f.write(os.urandom(n))
            left -= n


def tree(work):
    import bench_crateline  # noqa: E402  (the tree its benchmark packs)
    if os.path.exists(os.path.join(work, 'src', 'disc.dlf')):
        return
    count = bench_crateline.build_disc(work, 1 << 30)
    print('tree: %d files' % count)


def run(cmd, cwd):
    subprocess.run(cmd, cwd=cwd, check=True, shell=True, stderr=subprocess.DEVNULL)


def object_(work):
    if os.path.exists(os.path.join(work, 'main.elf')):
        return
    # 2,000 functions of 30 calls each into one another (60,000 R_PPC_REL24)
    # and a table of 60,000 addresses (R_PPC_ADDR32), plus calls into the
    # executable.
    lines = ['    .text']
    n = 2000
    for i in range(n):
        lines.append('    .globl f%d\nf%d:' % (i, i))
        for j in range(29):
            lines.append('    bl f%d' % ((i * 7 + j * 13) % n))
        lines.append('    bl exe_fn')
        lines.append('    blr')
    lines.append('    .data')
    for i in range(60000):
        lines.append('    .long f%d' % (i % n))
    with open(os.path.join(work, 'big.s'), 'w') as f:
        f.write('\n'.join(lines) + '\n')
    with open(os.path.join(work, 'main.s'), 'w') as f:
        f.write('    .text\n    .globl exe_fn\nexe_fn: blr\n')
    run('powerpc-linux-gnu-as -o big.o big.s && powerpc-linux-gnu-as -o main.o main.s && '
        'powerpc-linux-gnu-ld -Ttext=0x10000000 -e 0 -o main.elf main.o', work)


def executable(work):
    if os.path.exists(os.path.join(work, 'big.elf')):
        return
    with open(os.path.join(work, 'text.bin'), 'wb') as f:
        f.write(os.urandom(16 << 20))
    with open(os.path.join(work, 'data.bin'), 'wb') as f:
        f.write(os.urandom(8 << 20))
    with open(os.path.join(work, 'big.c'), 'w') as f:
        f.write('#include <stdio.h>\n'
                'extern const unsigned char bench_text_blob[];\n'
                'extern unsigned char bench_data_blob[];\n'
                'int main(void) { printf("%d %d\\n", bench_text_blob[7], bench_data_blob[9]); return 0; }\n')
    with open(os.path.join(work, 'blob.s'), 'w') as f:
        f.write('    .section .text.blob,"ax",@progbits\n    .globl bench_text_blob\n'
                'bench_text_blob:\n    .incbin "text.bin"\n'
                '    .section .data.blob,"aw",@progbits\n    .globl bench_data_blob\n'
                'bench_data_blob:\n    .incbin "data.bin"\n'
                '    .section .note.GNU-stack,"",@progbits\n')
    run('powerpc-linux-gnu-gcc -static -no-pie -O1 big.c blob.s -o big.elf', work)


# ------------------------------------------------------------------ DLS

def chunk(cid, body):
    return cid.encode() + struct.pack('<I', len(body)) + body + (b'\0' if len(body) % 2 else b'')


def lst(ltype, *chunks):
    return chunk('LIST', ltype.encode() + b''.join(chunks))


def bank(work, instruments=200, samples_each=130000):
    if os.path.exists(os.path.join(work, 'bank.wav')):
        return
    rng = random.Random(7)
    waves, all_samples = [], []
    for w in range(instruments):
        f1, f2 = 110.0 * (1 + w % 24), 37.0 * (1 + w % 11)
        pcm = [max(-32768, min(32767, int(9000 * math.sin(2 * math.pi * f1 * i / 32000)
                                          + 4000 * math.sin(2 * math.pi * f2 * i / 32000)
                                          + rng.randint(-2000, 2000))))
               for i in range(samples_each)]
        data = struct.pack('<%dh' % samples_each, *pcm)
        all_samples.append(data)
        fmt = struct.pack('<HHIIHH', 1, 1, 32000, 64000, 2, 16)
        wsmp = struct.pack('<IHhiII', 20, 60, 0, 0, 0, 0)
        waves.append(lst('wave', chunk('fmt ', fmt), chunk('wsmp', wsmp), chunk('data', data)))
    ins = []
    for w in range(instruments):
        rgn = lst('rgn ', chunk('rgnh', struct.pack('<6H', 0, 127, 0, 127, 0, 0)),
                  chunk('wlnk', struct.pack('<HHII', 0, 0, 1, w)))
        ins.append(lst('ins ', chunk('insh', struct.pack('<III', 1, (w // 128) << 8, w % 128)),
                       lst('lrgn', rgn)))
    body = (b'DLS ' + chunk('colh', struct.pack('<I', instruments)) + lst('lins', *ins)
            + chunk('ptbl', struct.pack('<II', 8, instruments) + b''.join(struct.pack('<I', 0) for _ in waves))
            + lst('wvpl', *waves))
    with open(os.path.join(work, 'bank.dls'), 'wb') as f:
        f.write(chunk('RIFF', body))
    data = b''.join(all_samples)
    with open(os.path.join(work, 'bank.wav'), 'wb') as f:
        f.write(b'RIFF' + struct.pack('<I', 36 + len(data)) + b'WAVEfmt '
                + struct.pack('<IHHIIHH', 16, 1, 1, 32000, 64000, 2, 16)
                + b'data' + struct.pack('<I', len(data)) + data)


MAKERS = {'image': image, 'tree': tree, 'object': object_, 'executable': executable, 'bank': bank}


def main(argv):
    if not argv:
        print(__doc__)
        return 2
    work = argv[0]
    os.makedirs(work, exist_ok=True)
    for name in argv[1:] or MAKERS:
        MAKERS[name](work)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
