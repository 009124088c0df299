#!/usr/bin/env python3
"""Benchmark (not a test): sumstamp on a full-size, page-cached disc image
of random bytes against `cat image > /dev/null` in the same run.

  bench_sumstamp.py SUMSTAMP [--rounds N] [--work DIR]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

SIZE = 0x57060000


def timed(cmd, cwd):
    start = time.perf_counter()
    subprocess.run(cmd, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('sumstamp')
    ap.add_argument('--rounds', type=int, default=5)
    ap.add_argument('--work')
    args = ap.parse_args()
    tool = os.path.abspath(args.sumstamp)
    work = args.work or tempfile.mkdtemp(prefix='sumstamp-bench-')
    try:
        image = os.path.join(work, 'image.zvm')
        with open(image, 'wb') as f:
            block = os.urandom(1 << 20)
            for _ in range(SIZE >> 20):
                f.write(block)
            f.write(block[:SIZE & 0xFFFFF])
        os.sync()
        timed(['cat', image], work)   # into the page cache
        cat, tool_times = [], []
        # The machine is shared: alternate the two and keep the medians.
        for _ in range(args.rounds):
            cat.append(timed(['sh', '-c', 'cat image.zvm > /dev/null'], work))
            tool_times.append(timed([tool, 'image.zvm'], work))
        c, s = statistics.median(cat), statistics.median(tool_times)
        print('image %d bytes, median of %d rounds' % (SIZE, args.rounds))
        print('cat %.3f s, sumstamp %.3f s, ratio %.2f' % (c, s, s / c))
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
