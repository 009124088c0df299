#!/usr/bin/env python3
"""Benchmark (not a test): packs and unpacks a generated disc of mixed file
sizes with crateline and compares the times with tar -cf / tar -xf of the
same tree, measured in the same run.

  bench_crateline.py CRATELINE [--size-mib N] [--rounds N] [--work DIR]
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import discgen  # noqa: E402


def timed(cmd, cwd):
    os.sync()   # so that one command's write-back does not slow the next
    start = time.perf_counter()
    subprocess.run(cmd, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def build_disc(root, total):
    rng = random.Random(1)
    sizes, left = [], total
    # mixed sizes: many small files, some medium, a few large ones
    choices = [(4 << 10, 64 << 10), (64 << 10, 1 << 20), (1 << 20, 16 << 20), (16 << 20, 96 << 20)]
    while left > 0:
        lo, hi = rng.choices(choices, weights=[70, 25, 4, 1])[0]
        n = min(left, rng.randint(lo, hi))
        sizes.append(n)
        left -= n
    files, offset = [], 0x100000
    dirs = {}
    for i, n in enumerate(sizes):
        d = 'd%02d' % (i % 16)
        files.append((d, 'f%05d.bin' % i, offset, n))
        dirs.setdefault(d, []).append(('file', ('f%05d.bin' % i).encode(), offset, n))
        offset = (offset + n + 0x7FFF) & ~0x7FFF
    tree = [('dir', d.encode(), dirs[d]) for d in sorted(dirs)]
    fst, _ = discgen.fst_bytes(tree)
    src = os.path.join(root, 'src')
    block = os.urandom(1 << 20)
    os.makedirs(os.path.join(src, 'files'))
    for d in dirs:
        os.makedirs(os.path.join(src, 'files', d))
    lines = ['v1.00', '0x0,"boot.bin"', '0x440,"bi2.bin"', '0x%x,"fst.bin"' % discgen.FST_OFFSET]
    with open(os.path.join(src, 'boot.bin'), 'wb') as f:
        f.write(discgen.boot_bytes(len(fst)))
    with open(os.path.join(src, 'bi2.bin'), 'wb') as f:
        f.write(bytes(0x2000))
    with open(os.path.join(src, 'fst.bin'), 'wb') as f:
        f.write(fst)
    # The tree tar sees is the one crateline unpacks to: files/<d>/<f>.
    for d in sorted(dirs):
        for _, name, off, n in dirs[d]:
            path = os.path.join(src, 'files', d, name.decode())
            with open(path, 'wb') as f:
                left = n
                while left:
                    k = min(left, len(block))
                    f.write(block[:k])
                    left -= k
            lines.append('0x%x,"files/%s/%s"' % (off, d, name.decode()))
    with open(os.path.join(src, 'disc.dlf'), 'w') as f:
        f.write('\n'.join(lines) + '\n')
    return len(files)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('crateline')
    ap.add_argument('--size-mib', type=int, default=1024)
    ap.add_argument('--work')
    ap.add_argument('--rounds', type=int, default=3)
    args = ap.parse_args()
    tool = os.path.abspath(args.crateline)
    work = args.work or tempfile.mkdtemp(prefix='crateline-bench-')
    try:
        count = build_disc(work, args.size_mib << 20)
        src = os.path.join(work, 'src')
        timed(['tar', '-cf', os.devnull, '-C', src, 'files'], work)   # warm the page cache
        # The machine is shared: alternate the commands and keep the median.
        runs = {'tar -cf': [], 'pack': [], 'tar -xf': [], 'unpack': []}
        for r in range(args.rounds):
            for f in ('tree.tar', 'disc.dpf'):
                if os.path.exists(os.path.join(work, f)):
                    os.remove(os.path.join(work, f))
            for d in ('xt', 'xc'):
                shutil.rmtree(os.path.join(work, d), ignore_errors=True)
            runs['tar -cf'].append(timed(['tar', '-cf', 'tree.tar', '-C', src, 'files'], work))
            runs['pack'].append(timed([tool, '-d', 'src/disc.dlf', 'disc.dpf'], work))
            os.makedirs(os.path.join(work, 'xt'))
            runs['tar -xf'].append(timed(['tar', '-xf', 'tree.tar', '-C', 'xt'], work))
            runs['unpack'].append(timed([tool, '-u', '-e', 'xc', 'disc.dpf'], work))
        m = {k: statistics.median(v) for k, v in runs.items()}
        print('files: %d, data: %d MiB, median of %d rounds' % (count, args.size_mib, args.rounds))
        print('pack:   crateline %.2f s, tar -cf %.2f s, ratio %.2f' % (m['pack'], m['tar -cf'], m['pack'] / m['tar -cf']))
        print('unpack: crateline %.2f s, tar -xf %.2f s, ratio %.2f' % (m['unpack'], m['tar -xf'], m['unpack'] / m['tar -xf']))
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
