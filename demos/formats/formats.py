#!/usr/bin/env python3
"""Inputs and checks of the formats examples (run.sh), with Python's
standard modules only: the inputs the examples need besides their text
files (sounds, the disc's boot block and file-system table, a DLS bank, a
picture, a linked executable), and the checks of the tools' outputs, read
back with readers.py (the layouts of KIT/docs/file-formats.md and
KIT/docs/quadnib.md) and held against what went in.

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
    formats.py tone WAV                  the sound QUADNIB encodes
    formats.py dsp DSP TXT NAME [LOOP|- [END]]
                                         checks DSP (from tone.wav; LOOP as
                                         first-last) and its dump TXT
    formats.py decoded DSP WAV           checks QUADNIB -d's WAV
    formats.py picture PNG               the banner's 96 x 32 picture
    formats.py banner BNR TPL TXT        checks opening.bnr
    formats.py program ELF [NAME...]     a linked executable defining NAME...
    formats.py mrv ELF MRV               checks imagewright's image of ELF
    formats.py imports LIST OBJECT...    checks import.lst
    formats.py exports LIST OBJECT...    prints what the program must define
    formats.py modules ELF OBJECT...     checks the .rel files and ELF's .str
Status 0 when the check holds; 1 with the differences otherwise."""
import math
import os
import struct
import sys
import wave
import zlib
from collections import namedtuple

import readers


def fail(what):
    sys.stderr.write(f"formats.py: {what}\n")
    sys.exit(1)


def expect(name, got, want):
    if got == want:
        return
    if isinstance(got, (bytes, list, tuple)) and isinstance(want, (bytes, list, tuple)) and \
            max(len(got), len(want)) > 8:
        at = next((i for i, (g, w) in enumerate(zip(got, want)) if g != w), min(len(got), len(want)))
        fail(f"{name}: {len(got)} items, want {len(want)}; first difference at {at}: "
             f"got {got[at:at + 4]!r}, want {want[at:at + 4]!r}")
    fail(f"{name}: got {got!r}, want {want!r}")


def expect_close(name, got, want, decibels):
    """A decoded sound against its source: the signal-to-noise ratio is at
    least `decibels`."""
    expect(f"{name} count", len(got), len(want))
    noise = sum((g - w) ** 2 for g, w in zip(got, want))
    signal = sum(w * w for w in want)
    if noise and 10 * math.log10(signal / noise) < decibels:
        fail(f"{name}: {10 * math.log10(signal / noise):.1f} dB from the source, want {decibels} dB or more")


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
    """The three files read back as the manual describes them
    (readers.read_sound_table, read_sound_header) and held against the
    sounds and the script."""
    names, comments = readers.read_sound_header(open(os.path.join(folder, "sounds.h")).read(), 3)
    expect("sounds.h names", names, ["click", "beep", "chord"])
    expect("sounds.h comments", comments, ["Sounds of the worked example"])
    sounds = readers.read_sound_table(open(os.path.join(folder, "sounds.spt"), "rb").read(),
                                      open(os.path.join(folder, "sounds.spd"), "rb").read())
    click, beep, chord = sounds
    # click: 8-bit output (type 4) at byte 0, the samples as signed bytes.
    expect("click", (click.type, click.sampleRate, click.data_offset, click.samples), (4, RATE, 0, len(CLICK)))
    expect("click data", click.data, [b - 128 for b in CLICK])
    # beep: looped DSP-ADPCM (type 1) at the next multiple of 8 bytes, the
    # script's loop (the reader has checked the loop context against it).
    expect("beep", (beep.type, beep.sampleRate, beep.data_offset, beep.samples, beep.loop_start, beep.loop_end),
           (1, RATE, (len(CLICK) + 7) // 8 * 8, len(BEEP), 1000, 3999))
    expect_close("beep samples", readers.decode_adpcm(beep.data, beep.record, beep.samples), BEEP, 30)
    # chord: 16-bit (type 2), the left channel, the script's rate.
    expect("chord", (chord.type, chord.sampleRate, chord.samples, chord.looped), (2, 22050, len(CHORD_LEFT), False))
    expect("chord data", chord.data, CHORD_LEFT)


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
    """The dpf read back (readers.read_dpf) against the files the list
    names, and the boot block and file-system table as crateline -u will
    read them from it."""
    items = readers.read_dpf(open(dpf, "rb").read())
    lines = dlf_lines(dlf)
    expect("dpf items", len(items), len(lines))
    for i, (item, (offset, name)) in enumerate(zip(items, lines)):
        body = open(os.path.join(os.path.dirname(dlf), name), "rb").read() if name else b""
        expect(f"item {i}", (item.discOffset, item.gap, item.data), (offset, not name, body))
    fst_offset, fst_length = readers.fst_place(items)
    expect("table's place", fst_offset, FST_OFFSET)
    table = readers.read_fst(readers.disc_bytes(items, fst_offset, fst_length))
    files = [(e.path, e.word1, e.word2) for e in table if not e.is_dir]
    sizes = [os.path.getsize(os.path.join(os.path.dirname(dlf), host)) for _, host, _ in DISC_FILES]
    expect("table's files", files, [(disc, off, size) for (off, _, disc), size in zip(DISC_FILES, sizes)])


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
    """The .wt and .pcm files read back (readers.read_wavetable) and held
    against the bank: its one instrument, two regions, one articulation and
    two waves."""
    bank = readers.read_wavetable(open(stem + ".wt", "rb").read(), open(stem + ".pcm", "rb").read())
    expect("counts", [len(t) for t in (bank.region, bank.art, bank.sample, bank.adpcm)], [2, 1, 2, 1])
    expect("program 5", bank.melodicInst[5], tuple([1] * 60 + [0] * 68))
    expect("other programs", set(k for p, keys in enumerate(bank.melodicInst) if p != 5 for k in keys), {0xFFFF})
    expect("percussive", set(k for keys in bank.percussiveInst for k in keys), {0xFFFF})
    expect("region 0", bank.region[0], readers.Region(60, 0, 0, 0, 64, 512, 0, 0))
    expect("region 1", bank.region[1], readers.Region(48, 0, 0, 0, 0, 0, 0, 1))
    art = bank.art[0]
    # EG1 attack kept in time cents (the default is "none", -2^31); sustain
    # 50 % as an attenuation: half of the full 960 (16.16) below 0; pan 25 %
    # right on the 0 to 127 scale: 95. The initial attenuation has no field;
    # LFO 5 Hz and 10 ms (the defaults) as the synthesizer's step and delay.
    expect("articulation", (art["eg1Attack"], art["eg1Sustain"], art["pan"], art["lfoFreq"], art["lfoDelay"]),
           (0, -480 * 65536, 95, 40960, 0))
    # wave 0: 16-bit PCM (format 1) big-endian, offset and length in samples
    expect("sample 0", bank.sample[0][:5], (1, 22050, 0, len(WAVE0), 0))
    expect("wave 0 data", bank.sample[0].data, WAVE0)
    # wave 1: DSP-ADPCM (format 0) at the next multiple of 8 bytes (its
    # offset in nibbles), DSP-ADPCM record 0, not looped: no loop context.
    expect("sample 1", bank.sample[1][:5], (0, 22050, 2 * 2 * len(WAVE0), len(WAVE1), 0))
    readers.check_adpcm_record(bank.adpcm[0], bank.sample[1].data, len(WAVE1), None, "wave 1's record")
    expect_close("wave 1 samples", readers.decode_adpcm(bank.sample[1].data, bank.adpcm[0], len(WAVE1)),
                 [(b - 128) * 256 for b in WAVE1], 30)


# ---------------------------------------------------------------- QUADNIB

TONE = [int(9000 * math.sin(2 * math.pi * 440 * i / RATE) + 3000 * math.sin(2 * math.pi * 1250 * i / RATE))
        for i in range(4000)]


def make_tone(path):
    write_wave(path, 1, 2, struct.pack(f"<{len(TONE)}h", *TONE))


def check_dsp(dsp_path, text_path, name, loop=None, end=None):
    """A .dsp read back (readers.read_dsp, which checks the header, the data
    size and the record's loop context) against tone.wav and the loop or
    end asked for; its text dump against the header."""
    dsp = readers.read_dsp(open(dsp_path, "rb").read())
    loop = tuple(int(v) for v in loop.split("-")) if loop and loop != "-" else None
    expect("sampleCount and sampleRate", (dsp.sampleCount, dsp.sampleRate), (len(TONE), RATE))
    expect("loop", (dsp.loopFlag, dsp.loop_start, dsp.last_sample),
           (1, loop[0], loop[1]) if loop else (0, None, int(end) if end else len(TONE) - 1))
    expect_close("decoded", readers.decode_adpcm(dsp.data, dsp.record, dsp.sampleCount), TONE, 30)
    expect(text_path, open(text_path).read(), readers.dsp_text(dsp, name))


def check_decoded(dsp_path, wav_path):
    """QUADNIB -d: the WAV holds the .dsp's data decoded as the manual says."""
    dsp = readers.read_dsp(open(dsp_path, "rb").read())
    with wave.open(wav_path) as w:
        expect("WAV format", (w.getnchannels(), w.getsampwidth(), w.getframerate()), (1, 2, dsp.sampleRate))
        got = list(struct.unpack(f"<{w.getnframes()}h", w.readframes(w.getnframes())))
    expect("decoded samples", got, readers.decode_adpcm(dsp.data, dsp.record, dsp.sampleCount))


# ---------------------------------------------------------------- plaquesmith

def picture_pixel(x, y):
    """The example picture: colour bands, a transparent right end."""
    return (x * 255 // 95, y * 255 // 31, (x + y) * 2 % 256, 255 if x < 80 else (95 - x) * 16)


def make_picture(path):
    """A 96 x 32 RGBA PNG file (what a paint program would save)."""
    raw = b"".join(b"\0" + bytes(v for x in range(96) for v in picture_pixel(x, y)) for y in range(32))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 96, 32, 8, 6, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def rgb5a3_rounded(r, g, b, a):
    """A pixel as it comes back from its RGB5A3 texel: opaque at alpha 224
    and above with five bits a colour, else three bits of alpha and four a
    colour, each widened again by repeating its high bits."""
    five = lambda v: (v >> 3) << 3 | v >> 5
    four = lambda v: (v >> 4) * 17
    if a >= 224:
        return (five(r), five(g), five(b), 255)
    alpha = a >> 5
    return (four(r), four(g), four(b), alpha << 5 | alpha << 2 | alpha >> 1)


def check_banner(banner_path, tpl_path, text_path):
    """opening.bnr read back (readers.read_banner): the tpl's texel data at
    0x20, the picture, and the text file's lines in the blocks."""
    banner = readers.read_banner(open(banner_path, "rb").read())
    tpl = open(tpl_path, "rb").read()
    image = readers.read_tpl(tpl)[0]
    expect("tpl image", image[:3], (32, 96, 5))
    expect("picture bytes", banner.picture, tpl[image.texels:image.texels + 0x1800])
    rows = readers.texel_rows(banner.picture, 96, 32)
    for y in range(32):
        expect(f"picture row {y}", [readers.rgb5a3_to_rgba(v) for v in rows[y]],
               [rgb5a3_rounded(*picture_pixel(x, y)) for x in range(96)])
    lines = open(text_path, "rb").read().split(b"\n")
    for b, block in enumerate(banner.blocks):
        mine = lines[6 * b:6 * b + 6] + [None] * 6
        want = {name: (mine[i] or b"")[:size] for i, (name, _, size) in enumerate(readers.BANNER_FIELDS[:4])}
        comment = (mine[4] or b"")[:128]
        if mine[5] is not None and mine[4] is not None and len(mine[4]) < 128:
            comment = (mine[4] + b"\n" + mine[5])[:128]
        want["comment"] = comment
        expect(f"text block {b}", block, want)


# ---------------------------------------------------------------- ELF files

ElfSection = namedtuple("ElfSection", "index name type flags addralign size data info")
ElfSymbol = namedtuple("ElfSymbol", "name value size bind shndx")
Elf = namedtuple("Elf", "type entry sections symbols relas segments")
SHT_NOBITS, SHT_RELA, SHF_EXECINSTR = 8, 4, 4
LOADED = (".init", ".text", ".ctors", ".dtors", ".rodata", ".data", ".bss")


def read_elf(path):
    """The parts of a big-endian 32-bit ELF file the checks need."""
    blob = open(path, "rb").read()
    expect(f"{path} ident", blob[:6], b"\x7fELF\x01\x02")
    (e_type, _, _, entry, phoff, shoff, _, _, phentsize, phnum, shentsize, shnum,
     shstrndx) = struct.unpack_from(">HHIIIIIHHHHHH", blob, 16)
    raw = [struct.unpack_from(">10I", blob, shoff + shentsize * i) for i in range(shnum)]
    names = blob[raw[shstrndx][4]:raw[shstrndx][4] + raw[shstrndx][5]]
    cstr = lambda table, at: table[at:table.index(b"\0", at)].decode()
    sections = [ElfSection(i, cstr(names, r[0]), r[1], r[2], r[8], r[5],
                           b"" if r[1] == SHT_NOBITS else blob[r[4]:r[4] + r[5]], r[7]) for i, r in enumerate(raw)]
    by_name = {s.name: s for s in sections}
    strtab = by_name[".strtab"].data
    symtab = by_name[".symtab"].data
    symbols = []
    for at in range(0, len(symtab), 16):
        name, value, size, info, _, shndx = struct.unpack_from(">IIIBBH", symtab, at)
        symbols.append(ElfSymbol(cstr(strtab, name), value, size, info >> 4, shndx))
    relas = {s.index: [struct.unpack_from(">IIi", s.data, at) for at in range(0, len(s.data), 12)]
             for s in sections if s.type == SHT_RELA}
    segments = [struct.unpack_from(">8I", blob, phoff + phentsize * i) for i in range(phnum)]
    segments = [(p, blob[p[1]:p[1] + p[4]]) for p in segments]
    return Elf(e_type, entry, sections, symbols, relas, segments)


TEXT_ADDRESS, DATA_ADDRESS, BSS_ADDRESS = 0x80003100, 0x80004000, 0x80004100
PROGRAM_DATA = b"the data of the example program\0"


def write_program(path, *names):
    """A linked PowerPC executable, as the console's linker would leave it
    for imagewright and modweld: three load segments (text, data, and a
    zero-filled one) and a symbol table whose functions are `names` (each
    "li r3,0; blr"), after the entry point _start ("b ." )."""
    functions = ["_start"] + list(names)
    text = struct.pack(">I", 0x48000000) + struct.pack(">II", 0x38600000, 0x4E800020) * len(names)
    strtab = b"\0"
    symbols = [bytes(16)]
    for i, name in enumerate(functions):
        address = TEXT_ADDRESS if i == 0 else TEXT_ADDRESS + 4 + 8 * (i - 1)
        symbols.append(struct.pack(">IIIBBH", len(strtab), address, 4 if i == 0 else 8, 0x12, 0, 1))
        strtab += name.encode() + b"\0"
    symtab = b"".join(symbols)
    shstrtab = b"\0.text\0.data\0.bss\0.symtab\0.strtab\0.shstrtab\0"
    # File layout: header, program headers, text at 0x100, the rest after.
    text_at = 0x100
    data_at = text_at + len(text)
    symtab_at = (data_at + len(PROGRAM_DATA) + 3) // 4 * 4
    strtab_at = symtab_at + len(symtab)
    shstrtab_at = strtab_at + len(strtab)
    sh_at = (shstrtab_at + len(shstrtab) + 3) // 4 * 4
    header = b"\x7fELF\x01\x02\x01" + bytes(9) + struct.pack(">HHIIIIIHHHHHH", 2, 20, 1, TEXT_ADDRESS, 52, sh_at,
                                                              0x80000000, 52, 32, 3, 40, 7, 6)
    phdrs = struct.pack(">8I", 1, text_at, TEXT_ADDRESS, TEXT_ADDRESS, len(text), len(text), 5, 4)
    phdrs += struct.pack(">8I", 1, data_at, DATA_ADDRESS, DATA_ADDRESS, len(PROGRAM_DATA), len(PROGRAM_DATA), 6, 4)
    phdrs += struct.pack(">8I", 1, 0, BSS_ADDRESS, BSS_ADDRESS, 0, 0x100, 6, 4)
    shdrs = bytes(40)
    shdrs += struct.pack(">10I", 1, 1, 6, TEXT_ADDRESS, text_at, len(text), 0, 0, 4, 0)
    shdrs += struct.pack(">10I", 7, 1, 3, DATA_ADDRESS, data_at, len(PROGRAM_DATA), 0, 0, 4, 0)
    shdrs += struct.pack(">10I", 13, SHT_NOBITS, 3, BSS_ADDRESS, data_at + len(PROGRAM_DATA), 0x100, 0, 0, 4, 0)
    shdrs += struct.pack(">10I", 18, 2, 0, 0, symtab_at, len(symtab), 5, 1, 4, 16)
    shdrs += struct.pack(">10I", 26, 3, 0, 0, strtab_at, len(strtab), 0, 0, 1, 0)
    shdrs += struct.pack(">10I", 34, 3, 0, 0, shstrtab_at, len(shstrtab), 0, 0, 1, 0)
    blob = bytearray(header + phdrs)
    blob += bytes(text_at - len(blob)) + text + PROGRAM_DATA
    blob += bytes(symtab_at - len(blob)) + symtab + strtab + shstrtab
    blob += bytes(sh_at - len(blob)) + shdrs
    with open(path, "wb") as f:
        f.write(blob)


# ---------------------------------------------------------------- imagewright

def check_mrv(elf_path, mrv_path):
    """The image read back (readers.read_mrv) against the executable's load
    segments: text segments (executable) in the text slots, the others with
    file bytes in the data slots, each padded to 32 bytes; those without
    file bytes make the zero-filled region."""
    elf = read_elf(elf_path)
    image = readers.read_mrv(open(mrv_path, "rb").read())
    want, bss = [], []
    for (p_type, _, vaddr, _, filesz, memsz, flags, _), data in elf.segments:
        if p_type != 1 or (filesz == 0 and memsz == 0):
            continue
        if filesz == 0:
            bss.append((vaddr, vaddr + memsz))
        else:
            want.append(("text" if flags & 1 else "data", vaddr, data + bytes(-len(data) % 32)))
    want = [w for w in want if w[0] == "text"] + [w for w in want if w[0] == "data"]
    expect("segments", [(s.kind, s.address, s.data) for s in image.segments], want)
    start = min(b[0] for b in bss)
    expect("zero-filled region", (image.bssAddress, image.bssLength), (start, max(b[1] for b in bss) - start))
    expect("entry", image.entry, elf.entry)


# ---------------------------------------------------------------- modweld

def taken_relocations(elf):
    """(patched section, relocations sorted by offset) of each relocation
    section modweld takes: ".rela" + a loaded section's name."""
    for s in elf.sections:
        if s.type == SHT_RELA and s.name.startswith(".rela") and s.name[5:] in LOADED:
            yield s.info, sorted(elf.relas[s.index], key=lambda r: r[0])


def definition(elf, name):
    """A global or weak symbol of that name with a section, or None."""
    return next((s for s in elf.symbols if s.name == name and s.bind in (1, 2) and s.shndx != 0), None)


def module_exports(import_list, *objects):
    """The names of import.lst that no module defines: what the program
    that loads the modules must define."""
    names = readers.read_import_list(open(import_list).read())
    modules = [read_elf(o) for o in objects]
    print(" ".join(n for n in names if not any(definition(m, n) for m in modules)))


def check_import_list(import_list, *objects):
    """import.lst: every name the modules' relocations refer to that the
    module itself does not define, once, sorted byte-wise."""
    names = set()
    for path in objects:
        elf = read_elf(path)
        for _, relas in taken_relocations(elf):
            names.update(elf.symbols[info >> 8].name for _, info, _ in relas if elf.symbols[info >> 8].shndx == 0)
    expect("import.lst", readers.read_import_list(open(import_list).read()), sorted(names, key=str.encode))


def expected_module(module, files, own):
    """What modweld makes of one module, worked out from the ELF files:
    the relocation runs by target id and the section contents with the
    branches it patches. `files` are (id, ELF) in command-line order."""
    unresolved = definition(module, "_unresolved")
    contents = {s.index: bytearray(s.data) for s in module.sections}
    runs, done = {}, set()

    def branch(section, offset, target):
        word = struct.unpack_from(">I", contents[section], offset)[0]
        struct.pack_into(">I", contents[section], offset, word & 0xFC000003 | (target - offset) & 0x03FFFFFC)

    for target_id, target in files:
        for section, relas in taken_relocations(module):
            for n, (offset, info, addend) in enumerate(relas):
                if (section, n) in done:
                    continue
                kind, symbol = info & 0xFF, module.symbols[info >> 8]
                if unresolved and kind == 10 and unresolved.shndx == section:
                    branch(section, offset, unresolved.value)      # until the run applies the real target
                if symbol.shndx != 0:
                    if target_id != own:
                        continue
                    if kind == 10 and symbol.shndx == section:
                        branch(section, offset, symbol.value + addend)
                        done.add((section, n))
                        continue
                    found = symbol
                else:
                    found = None if target_id == own else definition(target, symbol.name)
                    if found is None:
                        continue
                runs.setdefault(target_id, []).append(
                    readers.Relocation(section, offset, None, kind, found.shndx & 0xFF, (found.value + addend) & 0xFFFFFFFF))
                done.add((section, n))
    return {target: record_offsets(records) for target, records in runs.items()}, contents


def record_offsets(records):
    """Each record's offset field: the distance from the position before it
    in its section (0 at the section's first), less 0xFFFF for each skip
    record that covers a longer gap."""
    out, section, position = [], None, 0
    for r in records:
        if r.patched_section != section:
            section, position = r.patched_section, 0
        gap = r.position - position
        while gap > 0xFFFF:
            gap -= 0xFFFF
        out.append(r._replace(offset=gap))
        position = r.position
    return out


def check_modules(executable, *objects):
    """modweld OBJECT... EXECUTABLE: each module file read back
    (readers.read_rel) against its object, and the path table."""
    files = [(i + 1, read_elf(o)) for i, o in enumerate(objects)] + [(0, read_elf(executable))]
    names = {i + 1: os.path.abspath(o) for i, o in enumerate(objects)}
    headers = []
    for (own, module), path in zip(files, objects):
        rel = readers.read_rel(open(os.path.splitext(path)[0] + ".rel", "rb").read())
        h = rel.header
        headers.append(h)
        expect(f"{path} id and sections", (h["id"], h["numSections"]), (own, len(module.sections)))
        for entry in ("prolog", "epilog", "unresolved"):
            symbol = definition(module, "_" + entry)
            expect(f"{path} {entry}", (h[entry + "Section"], h[entry]),
                   (symbol.shndx, symbol.value) if symbol else (0, 0))
        runs, contents = expected_module(module, files, own)
        expect(f"{path} runs", rel.runs, [(i, runs[i]) for i, _ in files if i not in (own, 0) and i in runs] +
               [(i, runs[i]) for i in (own, 0) if i in runs])
        running, align, bss_align = 76 + 8 * len(module.sections), 1, 1
        for s in module.sections:
            if s.index == 0 or s.name not in LOADED:
                expect(f"{path} section {s.index} ({s.name})", rel.sections[s.index], (0, 0))
            elif s.type == SHT_NOBITS:
                expect(f"{path} section {s.index} ({s.name})", rel.sections[s.index], (0, s.size))
                bss_align = max(bss_align, s.addralign)
            else:
                running = (running + max(s.addralign, 2) - 1) // max(s.addralign, 2) * max(s.addralign, 2)
                expect(f"{path} section {s.index} ({s.name})", rel.sections[s.index],
                       (running | (1 if s.flags & SHF_EXECINSTR else 0), len(s.data)))
                expect(f"{path} section {s.index} ({s.name}) contents", rel.contents[s.index], bytes(contents[s.index]))
                running += len(s.data)
                align = max(align, s.addralign)
        expect(f"{path} alignments", (h["align"], h["bssAlign"]), (align, bss_align))
    expect("module names", readers.read_module_names(open(os.path.splitext(executable)[0] + ".str", "rb").read(),
                                                      headers), names)


COMMANDS = {
    "waves": (make_waves, 1), "toneshift": (check_toneshift, 1), "disc": (make_disc, 1), "dpf": (check_dpf, 2),
    "unpacked": (check_unpacked, 2), "image": (mark_image, 1), "crc9056": (check_crc9056, 2),
    "dls": (make_dls, 1), "bank": (check_bank, 1), "tone": (make_tone, 1), "dsp": (check_dsp, (3, 5)),
    "decoded": (check_decoded, 2), "picture": (make_picture, 1), "banner": (check_banner, 3),
    "program": (write_program, (1, None)), "mrv": (check_mrv, 2), "exports": (module_exports, (2, None)),
    "imports": (check_import_list, (2, None)), "modules": (check_modules, (2, None)),
}


def arguments_fit(command, count):
    want = COMMANDS[command][1]
    low, high = want if isinstance(want, tuple) else (want, want)
    return count >= low and (high is None or count <= high)


if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in COMMANDS or not arguments_fit(sys.argv[1], len(sys.argv) - 2):
        sys.stderr.write(__doc__)
        sys.exit(2)
    try:
        COMMANDS[sys.argv[1]][0](*sys.argv[2:])
    except readers.FormatError as e:
        fail(str(e))
