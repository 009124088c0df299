#!/usr/bin/env python3
"""Prints the table of scripts/bench.sh from its results folder: per pair
the median of every timed run of each command, and their ratio."""
import glob
import json
import os
import re
import statistics
import sys


def times(results, key):
    found = {'ours': [], 'theirs': []}
    for path in sorted(glob.glob(os.path.join(results, key + '.*.json'))):
        for r in json.load(open(path))['results']:
            found[r['command']].extend(r['times'])
    return found


def rss(results, key):
    path = os.path.join(results, key + '.rss')
    if not os.path.exists(path):
        return None
    lines = [l for l in open(path).read().split() if l.isdigit()]
    return int(lines[-1]) / 1024 if lines else None


def main(results):
    rows = []
    pairs = os.path.join(results, 'pairs.txt')
    for line in open(pairs).read().splitlines() if os.path.exists(pairs) else []:
        key, ours, theirs = line.split('|')
        t = times(results, key)
        if not t['ours'] or not t['theirs']:
            continue
        a, b = statistics.median(t['ours']), statistics.median(t['theirs'])
        rows.append((key, ours, a, theirs, b, a / b, len(t['ours'])))
    print('| pair | ours | median s | theirs | median s | ours / theirs | runs |')
    print('|---|---|---:|---|---:|---:|---:|')
    for key, ours, a, theirs, b, ratio, n in rows:
        print('| %s | %s | %.3f | %s | %.3f | %.2f | %d |' % (key, ours, a, theirs, b, ratio, n))
    notes = []
    bench = os.path.join(results, 'nibblebench.txt')
    if os.path.exists(bench):
        text = open(bench).read()
        m = re.search(r'as encode\(\) selects\s*: ([0-9.]+) s', text)
        n = re.search(r'input: (\d+) samples', text)
        whole = [r for r in rows if r[0] == 'quadnib-ms']
        if m and n and whole:
            lib, count, prog = float(m.group(1)), int(n.group(1)), whole[0][2]
            notes.append('QUADNIB -e as a whole program: %.2f M samples/s; the encoder library alone on the same '
                         '%d samples (nibblebench --raw): %.2f M samples/s; program / library rate %.2f'
                         % (count / prog / 1e6, count, count / lib / 1e6, lib / prog))
    for key, what in (('quadnib', 'QUADNIB -e tone.wav'), ('quadnib-sox', 'sox -e ms-adpcm tone.wav'),
                      ('bankloom', 'bankloom -a bank.dls'), ('bankloom-quadnib', 'QUADNIB -e bank.wav')):
        mib = rss(results, key)
        if mib is not None:
            notes.append('peak memory, %s: %.1f MiB' % (what, mib))
    table = os.path.join(results, 'sumstamp.table')
    if os.path.exists(table):
        notes.append("sumstamp's table against Python zlib's on the random image: %s" % open(table).read().strip())
    for n in notes:
        print('- ' + n)


if __name__ == '__main__':
    main(sys.argv[1])
