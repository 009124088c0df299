#!/usr/bin/env python3
"""The banks that the synthesizer's end-to-end test plays: small DLS
level-1 banks made with the bankloom tests' builder, converted by bankloom,
and checked in as NAME.wt / NAME.pcm beside this script.

"e2e" means at DLS level (INTENT below, checked against the converted file
by expect.py):
  melodic program 5   keys 0-59   -> wave 0 (16-bit, looped, DSP-ADPCM),
                                     its own art1 with no connection blocks
                      keys 60-127 -> wave 1 (16-bit, no compression), its
                                     own art1: EG1 attack 0 tc, decay 0 tc,
                                     sustain 50 %, release 0 tc
  percussive program 0 keys 42, 46 -> wave 2 (8-bit), exclusive key group 1,
                                     one instrument-level art1 after its
                                     regions (pan full left)
"bare" is the same bank with one more instrument at the end:
  melodic program 7   keys 0-127  -> wave 1, no articulation at all (its
                                     region gets the default record)

Usage:
  bank.py dls NAME OUT.dls              write bank NAME
  bank.py check BANKLOOM DIR NAME...    convert each bank with BANKLOOM in
                                        a scratch folder and compare with
                                        DIR/NAME.wt and DIR/NAME.pcm (exit 1
                                        when they differ)
  bank.py update BANKLOOM DIR NAME...   convert and write DIR/NAME.wt, .pcm
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "host", "bankloom"))
import dlsbank as d  # noqa: E402

NO_COMPRESSION = 2
TC_1S = 0                      # 0 time cents: one second
SUSTAIN_50 = 500 * 65536       # 50.0 % in tenths of a percent, 16.16

# Waves in pool order: (bits, rate, own wsmp options, own loop, samples).
# Mode -d takes a wave's format from the wsmp before its fmt chunk: wave 0
# from the last region's (compress, in both banks), wave 1 from wave 0's own (no
# compression), wave 2 from wave 1's own (no compression).
WAVE0 = d.sound("tone", 100, 1)
WAVE1 = d.sound("tone", 21, 2)
WAVE2 = d.bytes8(5)


def build(name):
    eg1 = d.art1((0, 0, 0x0206, TC_1S), (0, 0, 0x0207, TC_1S), (0, 0, 0x020A, SUSTAIN_50),
                 (0, 0, 0x0209, TC_1S))
    drums_art = d.art1((0, 0, 0x0004, -32768000))
    bare = [d.lst("ins ", d.insh(1, 0, 7), d.info("Bare"),
                  d.lst("lrgn", d.lst("rgn ", d.rgnh(0, 127), d.wsmp(60), d.wlnk(1)))),
            ] if name == "bare" else []
    return d.riff(
        d.colh(2 + len(bare)), d.vers(0x00010000, 0),
        d.lst("lins",
              d.lst("ins ", d.insh(2, 0, 5), d.info("Lead"),
                    d.lst("lrgn",
                          d.lst("rgn ", d.rgnh(0, 59), d.wsmp(60, loop=(16, 64)), d.wlnk(0),
                                d.lst("lart", d.art1())),
                          d.lst("rgn ", d.rgnh(60, 127), d.wsmp(72, options=NO_COMPRESSION), d.wlnk(1),
                                d.lst("lart", eg1)))),
              d.lst("ins ", d.insh(2, 0x80000000, 0), d.info("Kit"),
                    d.lst("lrgn",
                          d.lst("rgn ", d.rgnh(42, 42, 1), d.wsmp(42, options=NO_COMPRESSION), d.wlnk(2)),
                          d.lst("rgn ", d.rgnh(46, 46, 1), d.wsmp(46), d.wlnk(2))),
                    d.lst("lart", drums_art)),
              *bare),
        d.lst("wvpl",
              d.lst("wave", d.fmt(16, 22050), d.wsmp(60, options=NO_COMPRESSION, loop=(16, 64)),
                    d.chunk("data", d.pcm16(WAVE0))),
              d.lst("wave", d.fmt(16, 32000), d.wsmp(72, options=NO_COMPRESSION), d.chunk("data", d.pcm16(WAVE1))),
              d.lst("wave", d.fmt(8, 11025), d.wsmp(42, options=NO_COMPRESSION), d.chunk("data", WAVE2))))


TIME0 = -0x80000000
ART_EMPTY = list(d.EMPTY_ART)            # art1 with no connection blocks, and the default
ART_EG1 = [40960, 0, 0, 0, 0, 0, TC_1S, TC_1S, -31457280, -314572, TIME0, TIME0,
           TIME0, TIME0, 0, 0, TIME0, TIME0, 0, 64]
ART_DRUMS = ART_EMPTY[:19] + [0]

# (table, program, first key, last key) -> (wave, articulation values, key group)
INTENT = [
    ("melodic", 5, 0, 59, 0, ART_EMPTY, 0),
    ("melodic", 5, 60, 127, 1, ART_EG1, 0),
    ("percussive", 0, 42, 42, 2, ART_DRUMS, 1),
    ("percussive", 0, 46, 46, 2, ART_DRUMS, 1),
]
BARE = ("melodic", 7, 0, 127, 1, ART_EMPTY, 0)


def intent(name):
    return INTENT + ([BARE] if name == "bare" else [])


BANKS = ("e2e", "bare")
# Each wave's (format, rate, offset, length) by the sample file's layout:
# DSP-ADPCM at byte 0 (100 samples: 7 frames and 2 bytes = 58 bytes),
# 16-bit PCM from byte 58 (word 29), 8-bit PCM from byte 58 + 42 = 100.
WAVES = [(0, 22050, 0, 100), (1, 32000, 29, 21), (2, 11025, 100, 5)]


def convert(bankloom, folder, name):
    with open(os.path.join(folder, name + ".dls"), "wb") as f:
        f.write(build(name))
    run = subprocess.run([bankloom, name + ".dls"], cwd=folder, capture_output=True, text=True)
    if run.returncode != 0:
        sys.stderr.write(run.stdout + run.stderr)
        raise SystemExit("%s %s.dls: status %d" % (bankloom, name, run.returncode))
    return os.path.join(folder, name + ".wt"), os.path.join(folder, name + ".pcm")


def main(argv):
    if len(argv) == 3 and argv[0] == "dls" and argv[1] in BANKS:
        with open(argv[2], "wb") as f:
            f.write(build(argv[1]))
        return 0
    if len(argv) >= 4 and argv[0] in ("check", "update") and all(n in BANKS for n in argv[3:]):
        bankloom, fixtures = os.path.abspath(argv[1]), argv[2]
        with tempfile.TemporaryDirectory() as tmp:
            made = [p for name in argv[3:] for p in convert(bankloom, tmp, name)]
            status = 0
            for path in made:
                kept = os.path.join(fixtures, os.path.basename(path))
                if argv[0] == "update":
                    shutil.copyfile(path, kept)
                    continue
                with open(path, "rb") as a, open(kept, "rb") as b:
                    if a.read() != b.read():
                        print("%s differs from what bankloom makes of the bank now; "
                              "run bank.py update" % kept)
                        status = 1
            return status
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
