#!/usr/bin/env python3
"""Inputs and checks of the formats examples (run.sh), with Python's
standard modules only: the inputs the examples need besides their text
files (sounds, the disc's boot block and file-system table, a DLS bank),
and readers of the kit's outputs written from the formats' descriptions in
the kit's manual (docs/formats.md).

    formats.py waves DIR                 beep.wav, chord.wav, click.wav in DIR
    formats.py toneshift DIR             checks DIR/sounds.{h,spt,spd}
    formats.py disc DIR                  DIR/sys/boot.bin and DIR/sys/fst.bin
                                         for the files of DIR/disc.dlf
    formats.py dpf DLF DPF               checks DPF against the files DLF names
    formats.py unpacked DIR DLF          checks what crateline -u made in DIR
    formats.py image IMAGE               puts marks into the sparse image
    formats.py crc9056 IMAGE TABLE       checks TABLE (crc9056.dat) with zlib
    formats.py dls FILE                  writes the example bank
    formats.py bank STEM                 checks STEM.wt and STEM.pcm
Status 0 when the check holds; 1 with the differences otherwise."""
import math
import os
import struct
import sys
import wave
import zlib


def fail(what):
    sys.stderr.write(f"formats.py: {what}\n")
    sys.exit(1)


def expect(name, got, want):
    if got != want:
        fail(f"{name}: got {got!r}, want {want!r}")


# ---------------------------------------------------------------- toneshift

RATE = 32000
BEEP = [int(12000 * math.sin(2 * math.pi * 440 * i / RATE)) for i in range(6000)]
CHORD_LEFT = [int(8000 * math.sin(2 * math.pi * 262 * i / RATE)) for i in range(3000)]
CHORD_RIGHT = [int(8000 * math.sin(2 * math.pi * 330 * i / RATE)) for i in range(3000)]
CLICK = bytes(128 + (60 if (i // 8) % 2 else -60) for i in range(500))  # unsigned 8-bit


def write_wave(path, channels, width, frames):
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(RATE)
        w.writeframes(frames)


def make_waves(folder):
    os.makedirs(folder, exist_ok=True)
    write_wave(os.path.join(folder, "beep.wav"), 1, 2, struct.pack(f"<{len(BEEP)}h", *BEEP))
    stereo = [v for pair in zip(CHORD_LEFT, CHORD_RIGHT) for v in pair]
    write_wave(os.path.join(folder, "chord.wav"), 2, 2, struct.pack(f"<{len(stereo)}h", *stereo))
    write_wave(os.path.join(folder, "click.wav"), 1, 1, CLICK)


def nibble(sample):
    """A sample's DSP-ADPCM nibble address: 14 samples a frame of 16 nibbles,
    the first two the frame's header."""
    return sample // 14 * 16 + sample % 14 + 2


def check_toneshift(folder):
    header = open(os.path.join(folder, "sounds.h")).read()
    expect("sounds.h", header,
           "//  Sounds of the worked example\n#define click\t\t0\n#define beep\t\t1\n#define chord\t\t2\n")
    table = open(os.path.join(folder, "sounds.spt"), "rb").read()
    data = open(os.path.join(folder, "sounds.spd"), "rb").read()
    (count,) = struct.unpack_from(">I", table)
    expect("entries", count, 3)
    entries = [struct.unpack_from(">7I", table, 4 + 28 * i) for i in range(count)]
    # click: 8-bit output (type 4) at byte 0, addresses in bytes, the
    # samples as signed bytes.
    n = len(CLICK)
    expect("click", entries[0], (4, RATE, 0, 0, n - 1, 0, 0))
    expect("click data", data[:n], bytes((b - 128) & 0xFF for b in CLICK))
    # beep: looped ADPCM (type 1) at the next multiple of 8 bytes,
    # addresses in nibbles.
    off = (n + 7) // 8 * 8
    n = len(BEEP)
    base = 2 * off
    expect("beep", entries[1], (1, RATE, base + nibble(1000), base + nibble(3999), base + nibble(n - 1), base + 2, 0))
    # The data ends with the last sample's byte (nibble(n - 1) + 1 nibbles).
    adpcm_bytes = (nibble(n - 1) + 2) // 2
    # chord: 16-bit (type 2) at the next even byte, the left channel, the
    # script's rate; addresses in 16-bit words.
    off = (off + adpcm_bytes + 1) // 2 * 2
    n = len(CHORD_LEFT)
    expect("chord", entries[2], (2, 22050, 0, 0, off // 2 + n - 1, off // 2, 0))
    expect("chord data", data[off:], struct.pack(f">{n}h", *CHORD_LEFT))
    # One 46-byte DSP-ADPCM record, for beep, after the entries.
    expect("sounds.spt size", len(table), 4 + 28 * 3 + 46)


# ---------------------------------------------------------------- crateline

DISC_FILES = [  # (disc offset, host name in the dlf's folder, path on the disc)
    (0x8000, "files/readme.txt", "readme.txt"),
    (0x10000, "files/levels/level1.dat", "levels/level1.dat"),
    (0x100000, "files/levels/level2.dat", "levels/level2.dat"),
]
FST_OFFSET = 0x2440


def make_disc(folder):
    """The disc's boot block (its header at 0x420 gives where the
    file-system table lies) and the table: 12-byte big-endian entries, then
    the names."""
    sizes = [os.path.getsize(os.path.join(folder, host)) for _, host, _ in DISC_FILES]
    names = b""

    def name(text):
        nonlocal names
        offset = len(names)
        names += text.encode() + b"\0"
        return offset

    entries = [None]  # the root, filled last
    entries.append(struct.pack(">III", name("readme.txt"), DISC_FILES[0][0], sizes[0]))
    # The folder "levels": flag 1, its parent (the root), the entry after
    # its subtree.
    entries.append(struct.pack(">III", 0x01000000 | name("levels"), 0, 5))
    entries.append(struct.pack(">III", name("level1.dat"), DISC_FILES[1][0], sizes[1]))
    entries.append(struct.pack(">III", name("level2.dat"), DISC_FILES[2][0], sizes[2]))
    entries[0] = struct.pack(">III", 0x01000000, 0, len(entries))
    fst = b"".join(entries) + names
    boot = bytearray(0x440)
    struct.pack_into(">II", boot, 0x424, FST_OFFSET, len(fst))
    os.makedirs(os.path.join(folder, "sys"), exist_ok=True)
    open(os.path.join(folder, "sys", "boot.bin"), "wb").write(boot)
    open(os.path.join(folder, "sys", "fst.bin"), "wb").write(fst)


def dlf_lines(dlf):
    lines = [line for line in open(dlf).read().splitlines() if line]
    expect("version line", lines[0], "v1.00")
    out = []
    for line in lines[1:]:
        offset, rest = line.split(",", 1)
        out.append((int(offset, 0), rest[1:rest.index('"', 1)]))
    return out


def check_dpf(dlf, dpf):
    """A dpf: a 32-byte header and 16 bytes per item, little-endian words,
    then the files back to back."""
    blob = open(dpf, "rb").read()
    items = dlf_lines(dlf)
    magic, _, _, _, item_offset, count, data_offset, _ = struct.unpack_from("<8I", blob)
    expect("dpf magic", magic, 0x23FC3E86)
    expect("dpf items", count, len(items))
    expect("dpf data area", data_offset, 32 + 16 * count)
    running = 0
    for i, (offset, name) in enumerate(items):
        disc, at, length, flags = struct.unpack_from("<4I", blob, item_offset + 16 * i)
        body = open(os.path.join(os.path.dirname(dlf), name), "rb").read() if name else b""
        expect(f"item {i}", (disc, at, length, flags), (offset, running, len(body), 0 if name else 1))
        expect(f"item {i} data", blob[data_offset + at:data_offset + at + length], body)
        running += len(body)
    expect("dpf size", len(blob), data_offset + running)


def check_unpacked(folder, dlf):
    """crateline -u: the files under dvdroot/ by their table paths, the
    items the table does not name as system0, system1, ..., a new dlf."""
    src = os.path.dirname(dlf)
    got = dlf_lines(os.path.join(folder, "disc.dlf"))
    want = [(0, "system0"), (FST_OFFSET, "system1")]
    want += [(off, "dvdroot/" + disc) for off, _, disc in DISC_FILES[:2]]
    want += [(0x20000, "")] + [(DISC_FILES[2][0], "dvdroot/" + DISC_FILES[2][2])]
    expect("new dlf", got, want)
    pairs = [("system0", "sys/boot.bin"), ("system1", "sys/fst.bin")]
    pairs += [("dvdroot/" + disc, host) for _, host, disc in DISC_FILES]
    for out, host in pairs:
        expect(out, open(os.path.join(folder, out), "rb").read(), open(os.path.join(src, host), "rb").read())


# ---------------------------------------------------------------- sumstamp

IMAGE_SIZE = 0x57060000
MARKS = {0x8000: b"first chunk", 0x8000 + 700 * 0x100000 + 12345: b"chunk 700", IMAGE_SIZE - 4: b"last"}


def mark_image(path):
    with open(path, "r+b") as f:
        for offset, text in MARKS.items():
            f.seek(offset)
            f.write(text)


def check_crc9056(image, table_path):
    """2048 big-endian words: the CRC-32 of chunk i (1 MiB chunks from byte
    0x8000, the last one 0x58000 bytes) in word i, zeros, "9056" last."""
    table = open(table_path, "rb").read()
    expect("crc9056.dat size", len(table), 8192)
    words = struct.unpack(">2048I", table)
    zero_crc = {}
    with open(image, "rb") as f:
        for i in range(1393):
            start = 0x8000 + i * 0x100000
            size = 0x100000 if i < 1392 else 0x58000
            if any(start <= off < start + size for off in MARKS):
                f.seek(start)
                crc = zlib.crc32(f.read(size))
            else:
                crc = zero_crc.setdefault(size, zlib.crc32(bytes(size)))
            expect(f"chunk {i}", words[i], crc)
    expect("unused words", set(words[1393:2047]), {0})
    expect("tag", table[-4:], b"9056")


# ---------------------------------------------------------------- bankloom

WAVE0 = [int(9000 * math.sin(2 * math.pi * i / 64)) for i in range(640)]  # 16-bit, kept PCM
WAVE1 = bytes(128 + int(100 * math.sin(2 * math.pi * i / 50)) for i in range(700))  # 8-bit, to ADPCM
NO_COMPRESSION = 2  # F_WSMP_NO_COMPRESSION in a wsmp's options


def chunk(cid, body):
    return cid.encode() + struct.pack("<I", len(body)) + body + (b"\0" if len(body) % 2 else b"")


def lst(kind, *chunks):
    return chunk("LIST", kind.encode() + b"".join(chunks))


def wsmp(unity, options=0, loop=None):
    body = struct.pack("<IHhiII", 20, unity, 0, 0, options, 1 if loop else 0)
    if loop:
        body += struct.pack("<IIII", 16, 0, loop[0], loop[1])
    return chunk("wsmp", body)


def art1(*blocks):
    body = struct.pack("<II", 8, len(blocks))
    for source, control, destination, scale in blocks:
        body += struct.pack("<HHHHi", source, control, destination, 0, scale)
    return chunk("art1", body)


def region(low, high, unity, wave_index, loop=None):
    return lst("rgn ", chunk("rgnh", struct.pack("<6H", low, high, 0, 127, 0, 0)), wsmp(unity, loop=loop),
               chunk("wlnk", struct.pack("<HHII", 0, 0, 1, wave_index)))


def wave_list(bits, samples, options):
    """A wave whose wsmp comes before its fmt: its options choose how the
    wave is stored (bankloom takes the last wsmp met before a fmt)."""
    fmt = struct.pack("<HHIIHH", 1, 1, 22050, 22050 * bits // 8, bits // 8, bits)
    return lst("wave", wsmp(60, options), chunk("fmt ", fmt), chunk("data", samples))


def make_dls(path):
    """One melodic instrument, program 5: keys 0-59 play wave 1, keys 60-127
    wave 0 (looped). Its articulation: EG1 attack 0 time cents (1 s), EG1
    sustain 50 %, pan 25 % to the right (all kept); the initial attenuation
    (dropped)."""
    instrument = lst("ins ",
                     chunk("insh", struct.pack("<III", 2, 0, 5)),
                     lst("lrgn", region(60, 127, 60, 0, loop=(64, 512)), region(0, 59, 48, 1)),
                     lst("lart", art1((0, 0, 0x0206, 0), (0, 0, 0x020A, 500 * 65536), (0, 0, 0x0004, 250 * 65536),
                                      (0, 0, 0x0001, 96 * 65536))),
                     lst("INFO", chunk("INAM", b"example\0")))
    bank = (b"DLS " + chunk("colh", struct.pack("<I", 1)) + chunk("vers", struct.pack("<II", 0x10000, 0)) +
            lst("lins", instrument) + chunk("ptbl", struct.pack("<II", 8, 2) + struct.pack("<II", 0, 0)) +
            lst("wvpl", wave_list(16, struct.pack(f"<{len(WAVE0)}h", *WAVE0), NO_COMPRESSION),
                wave_list(8, WAVE1, 0)))
    open(path, "wb").write(chunk("RIFF", bank))


def check_bank(stem):
    """The .wt file: six offsets, 128 x 128 key tables (percussive, then
    melodic) of region indices, then 24-byte regions, 80-byte articulations,
    16-byte samples and 46-byte DSP-ADPCM records, all big-endian."""
    wt = open(stem + ".wt", "rb").read()
    pcm = open(stem + ".pcm", "rb").read()
    offsets = struct.unpack_from(">6I", wt)
    expect("offsets", offsets, (24, 32792, 65560, 65560 + 2 * 24, 65560 + 2 * 24 + 80, 65560 + 2 * 24 + 80 + 2 * 16))
    melodic = struct.unpack_from(">16384H", wt, offsets[1])
    keys = melodic[5 * 128:6 * 128]
    expect("program 5", keys, tuple([1] * 60 + [0] * 68))
    expect("other programs", set(melodic[:5 * 128] + melodic[6 * 128:]), {0xFFFF})
    expect("percussive", set(struct.unpack_from(">16384H", wt, offsets[0])), {0xFFFF})
    regions = [struct.unpack_from(">BBhiIIII", wt, offsets[2] + 24 * i) for i in range(2)]
    # unity note, key group, fine tune, attenuation, loop start and length,
    # articulation, sample
    expect("region 0", regions[0], (60, 0, 0, 0, 64, 512, 0, 0))
    expect("region 1", regions[1], (48, 0, 0, 0, 0, 0, 0, 1))
    art = struct.unpack_from(">20i", wt, offsets[3])
    # EG1 attack kept in time cents (the default is "none", -2^31); sustain
    # 50 % as an attenuation: half of the full 960 (16.16) below 0; pan 25 %
    # right on the 0 to 127 scale: 95. The initial attenuation has no field.
    expect("EG1 attack", art[6], 0)
    expect("EG1 sustain", art[8], -480 * 65536)
    expect("pan", art[19], 95)
    samples = [struct.unpack_from(">HHIIH", wt, offsets[4] + 16 * i) for i in range(2)]
    # wave 0: 16-bit PCM (format 1), offset and length in samples
    expect("sample 0", samples[0], (1, 22050, 0, len(WAVE0), 0))
    expect("wave 0 data", pcm[:2 * len(WAVE0)], struct.pack(f">{len(WAVE0)}h", *WAVE0))
    # wave 1: compressed (format 0), its offset in nibbles at a multiple of
    # 8 bytes, DSP-ADPCM record 0
    off = 2 * len(WAVE0)
    expect("sample 1", samples[1], (0, 22050, 2 * off, len(WAVE1), 0))
    expect("sample file size", len(pcm), off + (nibble(len(WAVE1) - 1) + 2) // 2)
    expect("wavetable size", len(wt), offsets[5] + 46)


COMMANDS = {
    "waves": (make_waves, 1), "toneshift": (check_toneshift, 1), "disc": (make_disc, 1), "dpf": (check_dpf, 2),
    "unpacked": (check_unpacked, 2), "image": (mark_image, 1), "crc9056": (check_crc9056, 2),
    "dls": (make_dls, 1), "bank": (check_bank, 1),
}

if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in COMMANDS or len(sys.argv) != 2 + COMMANDS[sys.argv[1]][1]:
        sys.stderr.write(__doc__)
        sys.exit(2)
    COMMANDS[sys.argv[1]][0](*sys.argv[2:])
