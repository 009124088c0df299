"""Readers of the files the kit's tools write, with Python's standard
modules only: the layouts of KIT/docs/quadnib.md and KIT/docs/file-formats.md
as a loader of your own would read them.

Each reader takes a file's bytes, checks every field against its layout
and returns plain records; a field that breaks the layout raises
FormatError naming the field. A record's fields carry the names the pages
give them (`sampleCount`, `loopStartAddr`, `unityNote`, `discOffset`,
`bssAddress`, `pred_scale` ...), so a reader reads beside its page's
table; what a reader works out besides (a sample number from a nibble
address, a section's contents, a run's decoded positions) is named in
lower case with underscores (`loop_start`, `data_offset`, `position`).
The worked examples (formats.py, run.sh) read every output of the tools
back with them.

    DSP-ADPCM      nibble_address, sample_at_nibble, adpcm_bytes,
                   adpcm_nibbles, read_adpcm_record, decode_adpcm
    QUADNIB        read_dsp, dsp_text
    toneshift      read_sound_table (.spt with its .spd), read_sound_header
    bankloom       read_wavetable (.wt with its .pcm)
    crateline      read_dpf, disc_bytes, read_fst, fst_place
    plaquesmith    read_tpl, rgb5a3_to_rgba, texel_rows, read_banner
    imagewright    read_mrv
    modweld        read_rel, read_module_names (.str), read_import_list
"""
import struct
from collections import namedtuple


class FormatError(Exception):
    pass


def need(condition, what):
    if not condition:
        raise FormatError(what)


def u32_at(blob, offset, order=">"):
    need(offset + 4 <= len(blob), f"a word at {offset} past the end ({len(blob)} bytes)")
    return struct.unpack_from(order + "I", blob, offset)[0]


# ------------------------------------------------------------------ DSP-ADPCM
# 8-byte frames of 14 samples: a header byte (predictor index in the high
# nibble, scale exponent in the low one), then 14 four-bit residuals, high
# nibble first. Addresses count nibbles from the first byte of the data,
# the two header nibbles of every frame included.

def nibble_address(sample):
    return sample // 14 * 16 + sample % 14 + 2


def sample_at_nibble(address):
    """The sample at a nibble address; None for a frame's header nibbles."""
    if address % 16 < 2:
        return None
    return address // 16 * 14 + address % 16 - 2


def adpcm_bytes(samples):
    """Bytes that `samples` samples take: whole frames, the last one cut
    after the byte that holds its last residual."""
    q, r = divmod(samples, 14)
    return 8 * q + (1 + r // 2 + r % 2 if r else 0)


def adpcm_nibbles(samples):
    q, r = divmod(samples, 14)
    return 16 * q + (r + 2 if r else 0)


# The 46-byte parameter record, 23 big-endian 16-bit fields: eight
# coefficient pairs (signed, 11 fraction bits), gain, predictor/scale,
# two history samples, loop predictor/scale, two loop history samples.
ADPCM_RECORD = struct.Struct(">16hHHhhHhh")
AdpcmRecord = namedtuple("AdpcmRecord", "a gain pred_scale yn1 yn2 loop_pred_scale loop_yn1 loop_yn2")


def read_adpcm_record(blob, offset):
    need(offset + ADPCM_RECORD.size <= len(blob), f"DSP-ADPCM record at {offset} past the end")
    f = ADPCM_RECORD.unpack_from(blob, offset)
    return AdpcmRecord([(f[2 * i], f[2 * i + 1]) for i in range(8)], *f[16:])


def decode_adpcm(data, record, samples):
    """The first `samples` samples of DSP-ADPCM data, decoded from zero
    history: each residual r of a frame gives (r * 2^e * 2048 + c0 * h1 +
    c1 * h2 + 1024) >> 11 on 32 bits, clamped to 16 bits, h1 the sample
    before it and h2 the one before that."""
    out = []
    h1 = h2 = 0
    for s in range(samples):
        frame, k = divmod(s, 14)
        header = data[8 * frame]
        c0, c1 = record.a[(header >> 4) & 7]
        scale = 1 << (header & 15)
        if scale == 0x8000:
            scale = -0x8000          # 2^15 read as a signed 16-bit value
        byte = data[8 * frame + 1 + k // 2]
        r = (byte >> 4) if k % 2 == 0 else (byte & 15)
        if r >= 8:
            r -= 16
        total = (r * scale * 2048 + c0 * h1 + c1 * h2 + 1024) & 0xFFFFFFFF
        if total >= 0x80000000:
            total -= 1 << 32
        value = max(-32768, min(32767, total >> 11))
        out.append(value)
        h2, h1 = h1, value
    return out


def check_adpcm_record(record, data, samples, loop_start, what):
    """What every tool puts into a sound's record: gain 0, the first
    frame's header byte, zero history; for a looped sound the header byte
    of the frame that holds the loop start and the two decoded samples
    before it, for any other zeros."""
    need(record.gain == 0, f"{what}: gain {record.gain}, not 0")
    need(record.pred_scale == (data[0] if samples else 0), f"{what}: pred_scale is not the first frame's header")
    need(record.yn1 == 0 and record.yn2 == 0, f"{what}: start history not 0")
    for frame in range(0, adpcm_bytes(samples), 8):
        need(data[frame] >> 4 <= 7, f"{what}: frame at byte {frame} names predictor {data[frame] >> 4}")
    if loop_start is None:
        need((record.loop_pred_scale, record.loop_yn1, record.loop_yn2) == (0, 0, 0), f"{what}: loop fields not 0")
        return
    need(record.loop_pred_scale == data[loop_start // 14 * 8],
         f"{what}: loop_pred_scale is not the header of the loop start's frame")
    before = decode_adpcm(data, record, loop_start)
    need(record.loop_yn1 == (before[-1] if loop_start >= 1 else 0), f"{what}: loop_yn1 is not sample loop start - 1")
    need(record.loop_yn2 == (before[-2] if loop_start >= 2 else 0), f"{what}: loop_yn2 is not sample loop start - 2")


# ------------------------------------------------------------------ QUADNIB .dsp
DSP_HEADER = struct.Struct(">IIIHHIII")   # 28 bytes; the record follows at 28
DSP_FIELDS = "sampleCount nibbleCount sampleRate loopFlag format loopStartAddr endAddr currentAddr".split()
# The header's fields, the parameter record at 28, the data after the
# header, and the samples the addresses name: the loop's first (None when
# not looped) and the last one played.
Dsp = namedtuple("Dsp", DSP_FIELDS + ["record", "data", "loop_start", "last_sample"])


def read_dsp(blob):
    need(len(blob) >= 96, f".dsp of {len(blob)} bytes is shorter than its 96-byte header")
    h = dict(zip(DSP_FIELDS, DSP_HEADER.unpack_from(blob, 0)))
    samples = h["sampleCount"]
    record = read_adpcm_record(blob, 28)
    need(blob[74:96] == bytes(22), ".dsp bytes 74 to 95 are not zero")
    need(h["nibbleCount"] == adpcm_nibbles(samples), f".dsp nibbleCount {h['nibbleCount']} for {samples} samples")
    need(h["loopFlag"] in (0, 1), f".dsp loopFlag {h['loopFlag']}")
    need(h["format"] == 0, f".dsp format {h['format']}, not 0 (DSP-ADPCM)")
    need(h["currentAddr"] == 2, f".dsp currentAddr {h['currentAddr']}, not 2 (sample 0)")
    data = blob[96:]
    need(len(data) == adpcm_bytes(samples), f".dsp holds {len(data)} data bytes for {samples} samples")
    last = sample_at_nibble(h["endAddr"])
    need(last is not None and last < samples, f".dsp endAddr {h['endAddr']:#x} is no sample of the sound")
    loop_start = None
    if h["loopFlag"]:
        loop_start = sample_at_nibble(h["loopStartAddr"])
        need(loop_start is not None and loop_start <= last, f".dsp loopStartAddr {h['loopStartAddr']:#x} is no loop start")
    else:
        need(h["loopStartAddr"] == 2, f".dsp loopStartAddr {h['loopStartAddr']:#x} of a sound that is not looped, not 2")
    check_adpcm_record(record, data, samples, loop_start, ".dsp record")
    return Dsp(**h, record=record, data=data, loop_start=loop_start, last_sample=last)


def dsp_text(dsp, sample_name):
    """The text dump QUADNIB writes for a .dsp header (LF line ends); the
    16-bit fields in hex as stored, so a negative coefficient shows as
    0xF...."""
    h, r = dsp, dsp.record
    u16 = lambda v: v & 0xFFFF
    lines = ["", "Header size: 96 bytes", "", f"Sample     : '{sample_name}'",
             f"Length     : {h.sampleCount} samples", f"Num nibbles: {h.nibbleCount} ADPCM nibbles",
             f"Sample Rate: {h.sampleRate} Hz", "Loop Flag  : " + ("LOOPED" if h.loopFlag == 1 else "NOT LOOPED"),
             "",
             f"Start Addr : 0x{h.loopStartAddr:08X} + ARAM_offset (ADPCM nibble mode)",
             f"End Addr   : 0x{h.endAddr:08X} + ARAM_offset (ADPCM nibble mode)",
             f"Curr Addr  : 0x{h.currentAddr:08X} + ARAM_offset (ADPCM nibble mode)", ""]
    lines += [f"a1[{i}]: 0x{u16(c0):04X} a2[{i}]: 0x{u16(c1):04X} " for i, (c0, c1) in enumerate(r.a)]
    lines += ["", f"Gain      : 0x{r.gain:04X}", f"Pred/Scale: 0x{r.pred_scale:04X}", f"y[n-1]    : 0x{u16(r.yn1):04X}",
              f"y[n-2]    : 0x{u16(r.yn2):04X}", "", f"Loop Pred/Scale: 0x{r.loop_pred_scale:04X}",
              f"Loop y[n-1]    : 0x{u16(r.loop_yn1):04X}", f"Loop y[n-2]    : 0x{u16(r.loop_yn2):04X}"]
    return "\n".join(lines) + "\n"


# ------------------------------------------------------------------ toneshift
SOUND_ENTRY = struct.Struct(">7I")
SOUND_FIELDS = "type sampleRate loopAddr loopEndAddr endAddr currentAddr".split()
# An entry's fields, then what they give: how the data is stored, whether
# the sound is looped, where its data begins in the .spd (bytes), its
# samples, the loop's first and last sample (None when not looped), the
# samples (DSP-ADPCM: the data's bytes) and the DSP-ADPCM record.
Sound = namedtuple("Sound", SOUND_FIELDS + "kind looped data_offset samples loop_start loop_end data record".split())
KINDS = {0: "adpcm", 1: "adpcm", 2: "pcm16", 3: "pcm16", 4: "pcm8", 5: "pcm8"}


def start_of(kind, end):
    """Where a sound's data begins after data that ends at `end`: DSP-ADPCM
    at the next multiple of 8 bytes, 16-bit PCM at the next even byte,
    8-bit PCM right there."""
    if kind == "adpcm":
        return (end + 7) // 8 * 8
    if kind == "pcm16":
        return (end + 1) // 2 * 2
    return end


def read_sound_table(spt, spd):
    """The sound table (.spt) and its sample data (.spd): the sounds in
    table order with their data and, for DSP-ADPCM, their record."""
    count = u32_at(spt, 0)
    entries = [SOUND_ENTRY.unpack_from(spt, 4 + 28 * i) for i in range(count)] if 4 + 28 * count <= len(spt) else None
    need(entries is not None, f".spt of {len(spt)} bytes cannot hold {count} entries")
    for i, e in enumerate(entries):
        need(e[0] in KINDS, f".spt entry {i}: type {e[0]}")
        need(e[6] == 0, f".spt entry {i}: last word {e[6]:#x}, not 0")
    compressed = [i for i, e in enumerate(entries) if KINDS[e[0]] == "adpcm"]
    need(len(spt) == 4 + 28 * count + 46 * len(compressed),
         f".spt is {len(spt)} bytes, not {4 + 28 * count + 46 * len(compressed)} for {count} entries")
    records = {i: read_adpcm_record(spt, 4 + 28 * count + 46 * k) for k, i in enumerate(compressed)}
    sounds = []
    end = 0
    for i, e in enumerate(entries):
        fields = dict(zip(SOUND_FIELDS, e))
        typ, loop_addr, loop_end_addr = fields["type"], fields["loopAddr"], fields["loopEndAddr"]
        end_addr, current = fields["endAddr"], fields["currentAddr"]
        kind, looped = KINDS[typ], typ % 2 == 1
        what = f".spt entry {i}"
        if kind == "adpcm":
            need(current % 16 == 2, f"{what}: currentAddr {current:#x} is not a frame's first sample")
            offset = (current - 2) // 2
            sample = lambda a: sample_at_nibble(a - 2 * offset) if a >= 2 * offset else None
        else:
            offset = current * 2 if kind == "pcm16" else current
            sample = lambda a: a - current if a >= current else None
        last = sample(end_addr)
        need(last is not None, f"{what}: endAddr {end_addr:#x} is no sample")
        samples = last + 1
        size = adpcm_bytes(samples) if kind == "adpcm" else samples * (2 if kind == "pcm16" else 1)
        need(offset == start_of(kind, end), f"{what}: data at byte {offset}, not {start_of(kind, end)}")
        need(spd[end:offset] == bytes(offset - end), f"{what}: the gap before its data is not zero")
        need(offset + size <= len(spd), f"{what}: data past the end of the .spd")
        data = spd[offset:offset + size]
        end = offset + size
        loop_start = loop_end = None
        if looped:
            loop_start, loop_end = sample(loop_addr), sample(loop_end_addr)
            need(loop_start is not None and loop_end is not None and loop_start <= loop_end <= last,
                 f"{what}: loopAddr {loop_addr:#x} to loopEndAddr {loop_end_addr:#x} outside the sound")
        else:
            need(loop_addr == 0 and loop_end_addr == 0, f"{what}: loopAddr or loopEndAddr of a sound that is not looped")
        record = records.get(i)
        if kind == "adpcm":
            check_adpcm_record(record, data, samples, loop_start, f"{what}'s record")
            value = data
        elif kind == "pcm16":
            value = list(struct.unpack(f">{samples}h", data))
        else:
            value = list(struct.unpack(f"{samples}b", data))
        sounds.append(Sound(**fields, kind=kind, looped=looped, data_offset=offset, samples=samples,
                            loop_start=loop_start, loop_end=loop_end, data=value, record=record))
    need(len(spd) == end, f".spd is {len(spd)} bytes, its sounds end at {end}")
    return sounds


def read_sound_header(text, count):
    """The header file: the sounds' names in index order, and the comment
    lines ("//  text")."""
    names, comments = [], []
    for line in text.split("\n")[:-1]:
        if line.startswith("//  "):
            comments.append(line[4:])
            continue
        need(line.startswith("#define ") and "\t\t" in line, f".h line {line!r}")
        name, index = line[8:].rsplit("\t\t", 1)
        need(index == str(len(names)), f".h: {name} has index {index}, not {len(names)}")
        names.append(name)
    need(text.endswith("\n") or text == "", ".h does not end with a line end")
    need(len(names) == count, f".h names {len(names)} sounds, the table holds {count}")
    return names, comments


# ------------------------------------------------------------------ bankloom
WT_FIXED = (24, 24 + 32768, 24 + 2 * 32768)
WT_HEADER = "percussiveInstOffset melodicInstOffset regionOffset artOffset sampleOffset adpcmOffset".split()
REGION = struct.Struct(">BBhiIIII")
Region = namedtuple("Region", "unityNote keyGroup fineTune attn loopStart loopLength articulationIndex sampleIndex")
ART_FIELDS = ("lfoFreq lfoDelay lfoAtten lfoPitch lfoMod2Atten lfoMod2Pitch eg1Attack eg1Decay eg1Sustain "
              "eg1Release eg1Vel2Attack eg1Key2Decay eg2Attack eg2Decay eg2Sustain eg2Release eg2Vel2Attack "
              "eg2Key2Decay eg2Pitch pan").split()
SAMPLE = struct.Struct(">HHIIH2s")
# A WTSAMPLE's fields, then its samples (DSP-ADPCM: the data's bytes).
Sample = namedtuple("Sample", "format sampleRate offset length adpcmIndex data")
# The header's six offsets, then the tables they lead to, named as the
# synthesizer's table pointers: percussiveInst and melodicInst (128
# WTINST each, a WTINST being its 128 region indices), region (WTREGION),
# art (WTART, as dicts of the twenty fields), sample (WTSAMPLE) and adpcm
# (the DSP-ADPCM records).
Wavetable = namedtuple("Wavetable", WT_HEADER + "percussiveInst melodicInst region art sample adpcm".split())
SAMPLE_KIND = {0: "adpcm", 1: "pcm16", 2: "pcm8"}


def read_wavetable(wt, pcm):
    offsets = struct.unpack_from(">6I", wt) if len(wt) >= 24 else None
    need(offsets is not None, ".wt shorter than its header")
    need(offsets[:3] == WT_FIXED, f".wt percussiveInstOffset, melodicInstOffset, regionOffset {offsets[:3]}, not {WT_FIXED}")
    region_at, art_at, sample_at, adpcm_at = offsets[2:]
    sizes = [(art_at - region_at, 24, "regions"), (sample_at - art_at, 80, "articulations"),
             (adpcm_at - sample_at, 16, "samples"), (len(wt) - adpcm_at, 46, "DSP-ADPCM records")]
    for size, each, what in sizes:
        need(size >= 0 and size % each == 0, f".wt {what}: {size} bytes, no whole number of {each}-byte records")
    counts = [size // each for size, each, _ in sizes]
    tables = [[struct.unpack_from(">128H", wt, base + 256 * p) for p in range(128)] for base in WT_FIXED[:2]]
    regions = [Region(*REGION.unpack_from(wt, region_at + 24 * i)) for i in range(counts[0])]
    arts = [dict(zip(ART_FIELDS, struct.unpack_from(">20i", wt, art_at + 80 * i))) for i in range(counts[1])]
    records = [read_adpcm_record(wt, adpcm_at + 46 * i) for i in range(counts[3])]
    for name, table in zip(("percussive", "melodic"), tables):
        for program, keys in enumerate(table):
            for key, region in enumerate(keys):
                need(region == 0xFFFF or region < counts[0], f"{name} program {program} key {key}: region {region}")
    for i, r in enumerate(regions):
        need(r.articulationIndex < counts[1], f"region {i}: articulationIndex {r.articulationIndex} of {counts[1]}")
        need(r.sampleIndex < counts[2], f"region {i}: sampleIndex {r.sampleIndex} of {counts[2]}")
    samples = []
    end = 0
    for i in range(counts[2]):
        fmt, rate, offset, length, index, pad = SAMPLE.unpack_from(wt, sample_at + 16 * i)
        what = f"sample {i}"
        need(fmt in SAMPLE_KIND, f"{what}: format {fmt}")
        need(pad == b"\0\0", f"{what}: padding not zero")
        kind = SAMPLE_KIND[fmt]
        if length == 0:
            # A wave bankloom could not convert keeps a record without data.
            samples.append(Sample(fmt, rate, offset, 0, index, b""))
            continue
        if kind == "adpcm":
            need(offset % 16 == 0, f"{what}: nibble offset {offset:#x} is not a frame's first header nibble")
            start, size = offset // 2, adpcm_bytes(length)
            need(index < counts[3], f"{what}: adpcmIndex {index} of {counts[3]}")
        else:
            start = offset * 2 if kind == "pcm16" else offset
            size = length * (2 if kind == "pcm16" else 1)
            need(index == 0, f"{what}: adpcmIndex {index} of a PCM sample")
        need(start == start_of(kind, end), f"{what}: data at byte {start}, not {start_of(kind, end)}")
        need(pcm[end:start] == bytes(start - end), f"{what}: the gap before its data is not zero")
        need(start + size <= len(pcm), f"{what}: data past the end of the .pcm")
        data = pcm[start:start + size]
        end = start + size
        if kind == "adpcm":
            need(records[index].pred_scale == data[0], f"{what}: its record's pred_scale is not its first header")
            need((records[index].gain, records[index].yn1, records[index].yn2) == (0, 0, 0),
                 f"{what}: its record's gain or history not 0")
        elif kind == "pcm16":
            data = list(struct.unpack(f">{length}h", data))
        else:
            data = list(struct.unpack(f"{length}b", data))
        samples.append(Sample(fmt, rate, offset, length, index, data))
    need(len(pcm) == end, f".pcm is {len(pcm)} bytes, its samples end at {end}")
    return Wavetable(*offsets, tables[0], tables[1], regions, arts, samples, records)


# ------------------------------------------------------------------ crateline
DPF_MAGIC = 0x23FC3E86
DPF_HEADER = "magic reserved1 extraOffset extraSize itemOffset itemCount dataAreaOffset reserved2".split()
# An item's four words, then whether it is a gap (bit 0 of flags) and its
# bytes.
DpfItem = namedtuple("DpfItem", "discOffset dataOffset length flags gap data")


def read_dpf(blob):
    """A packed disc data file: every word little-endian."""
    need(len(blob) >= 32, "dpf shorter than its 32-byte header")
    h = dict(zip(DPF_HEADER, struct.unpack_from("<8I", blob)))
    count, data_area = h["itemCount"], h["dataAreaOffset"]
    need(h["magic"] == DPF_MAGIC, f"dpf magic {h['magic']:#010x}")
    need((h["reserved1"], h["reserved2"]) == (0, 0), "dpf reserved words not 0")
    need((h["extraOffset"], h["extraSize"], h["itemOffset"]) == (32, 0, 32), "dpf extraOffset, extraSize, itemOffset not 32, 0, 32")
    need(data_area == 32 + 16 * count, f"dpf dataAreaOffset {data_area}, not {32 + 16 * count}")
    need(len(blob) >= data_area, "dpf item table past the end")
    items = []
    running = 0
    for i in range(count):
        disc, at, length, flags = struct.unpack_from("<4I", blob, 32 + 16 * i)
        need(at == running, f"dpf item {i}: dataOffset {at}, not {running}")
        need(flags in (0, 1), f"dpf item {i}: flags {flags:#x}")
        need(flags == 0 or length == 0, f"dpf item {i}: a gap of {length} bytes")
        need(data_area + at + length <= len(blob), f"dpf item {i}: data past the end")
        items.append(DpfItem(disc, at, length, flags, flags == 1, blob[data_area + at:data_area + at + length]))
        running += length
    need(len(blob) == data_area + running, f"dpf is {len(blob)} bytes, its data ends at {data_area + running}")
    return items


def disc_bytes(items, offset, n):
    """The disc's bytes at `offset` as crateline reads them from a dpf: from
    the (last) item that holds the offset, running on into the data packed
    after that item."""
    holding = [it for it in items if not it.gap and it.discOffset <= offset < it.discOffset + it.length]
    need(holding, f"no item of the dpf holds disc offset {offset:#010x}")
    item = holding[-1]
    area = b"".join(it.data for it in items)
    start = item.dataOffset + offset - item.discOffset
    need(start + n <= len(area), f"disc range {offset:#x}+{n:#x} runs past the end of the dpf")
    return area[start:start + n]


def fst_place(items):
    """The file-system table's disc offset and length: the big-endian words
    at disc bytes 0x424 and 0x428, in the item that holds the disc header
    (disc bytes 0x420 to 0x43F)."""
    header = disc_bytes(items, 0x420, 32)
    return struct.unpack_from(">II", header, 4)


FstEntry = namedtuple("FstEntry", "index is_dir name word1 word2 path")


def read_fst(table):
    """The disc file-system table: 12-byte big-endian entries (flag byte, 24-bit
    name offset, disc offset or parent, length or next), entry 0 the root
    whose third word is the entry count, then the names."""
    need(len(table) >= 12, "table shorter than its root entry")
    count = u32_at(table, 8)
    need(table[0] != 0 and 1 <= count and 12 * count <= len(table), "bad root entry")
    names = table[12 * count:]
    entries = []
    for i in range(count):
        flag_name, word1, word2 = struct.unpack_from(">III", table, 12 * i)
        is_dir, name_at = flag_name >> 24 != 0, flag_name & 0xFFFFFF
        name = ""
        if i != 0:
            end = names.find(b"\0", name_at)
            need(name_at < len(names) and end >= 0, f"entry {i}: name at {name_at} outside the names")
            name = names[name_at:end].decode("ascii")
        if is_dir and i != 0:
            need(word1 < i and entries[word1].is_dir, f"folder {i}: parent {word1}")
            need(i < word2 <= entries[word1].word2, f"folder {i}: next {word2} outside its parent")
        parent = 0
        for j in range(i - 1, 0, -1):       # the nearest folder whose subtree holds i
            if entries[j].is_dir and entries[j].word2 > i:
                parent = j
                break
        path = name if parent == 0 else f"{entries[parent].path}/{name}"
        entries.append(FstEntry(i, is_dir, name, word1, word2, path))
    return entries


# ------------------------------------------------------------------ plaquesmith
TPL_VERSION = 0x0020AF30
TplImage = namedtuple("TplImage", "height width format texels")


def read_tpl(blob):
    """A texture palette: its images (height, width, format and the offset
    of the texel data); a None entry has no image header."""
    need(len(blob) >= 12, "tpl shorter than its header")
    version, count, table = struct.unpack_from(">III", blob)
    need(version == TPL_VERSION, f"tpl version {version:#010x}")
    need(table + 8 * count <= len(blob), "tpl image table past the end")
    images = []
    for i in range(count):
        header, palette = struct.unpack_from(">II", blob, table + 8 * i)
        if header == 0:
            images.append(None)
            continue
        need(header + 36 <= len(blob), f"tpl image {i}: header past the end")
        height, width, fmt, texels = struct.unpack_from(">HHII", blob, header)
        images.append(TplImage(height, width, fmt, texels))
    return images


def rgb5a3_to_rgba(v):
    """One RGB5A3 texel: top bit 1, five bits each of red, green, blue
    (opaque); top bit 0, three bits of alpha and four each of red, green,
    blue. Widened to 8 bits by repeating the high bits."""
    if v & 0x8000:
        r, g, b = (v >> 10) & 31, (v >> 5) & 31, v & 31
        return (r << 3 | r >> 2, g << 3 | g >> 2, b << 3 | b >> 2, 255)
    a, r, g, b = (v >> 12) & 7, (v >> 8) & 15, (v >> 4) & 15, v & 15
    return (r * 17, g * 17, b * 17, a << 5 | a << 2 | a >> 1)


def texel_rows(texels, width, height):
    """16-bit texels in 4 x 4 tiles (32 bytes each, rows of a tile top to
    bottom), tiles left to right, then down: the picture's rows."""
    rows = [[0] * width for _ in range(height)]
    tiles_across = width // 4
    for y in range(height):
        for x in range(width):
            tile = (y // 4) * tiles_across + x // 4
            rows[y][x] = struct.unpack_from(">H", texels, 32 * tile + 8 * (y % 4) + 2 * (x % 4))[0]
    return rows


BANNER_FIELDS = (("shortTitle", 0, 32), ("shortMaker", 32, 32), ("longTitle", 64, 64), ("longMaker", 128, 64),
                 ("comment", 192, 128))
Banner = namedtuple("Banner", "version picture blocks")


def read_banner(blob):
    """opening.bnr: "BNR1" with one text block (0x1960 bytes) or "BNR2"
    with six (0x1FA0); the 96 x 32 RGB5A3 picture at 0x20, the blocks of
    320 bytes from 0x1820. A field's text runs to its first NUL (or fills
    it); the rest of the field is zero."""
    magic = blob[:4]
    need(magic in (b"BNR1", b"BNR2"), f"banner magic {magic!r}")
    version = int(magic[3:].decode())
    blocks = 1 if version == 1 else 6
    need(len(blob) == 0x1820 + 320 * blocks, f"banner of {len(blob)} bytes for version {version}")
    need(blob[4:0x20] == bytes(28), "banner bytes 4 to 0x1F not zero")
    texts = []
    for b in range(blocks):
        fields = {}
        for name, at, size in BANNER_FIELDS:
            raw = blob[0x1820 + 320 * b + at:0x1820 + 320 * b + at + size]
            text = raw.split(b"\0", 1)[0]
            need(raw[len(text):] == bytes(size - len(text)), f"block {b} {name}: bytes after its text not zero")
            fields[name] = text
        texts.append(fields)
    return Banner(version, blob[0x20:0x1820], texts)


# ------------------------------------------------------------------ imagewright
MRV = struct.Struct(">7I11I7I11I7I11I3I7I")
# A used slot: text or data, its slot number, its offset, address and size
# from the header's lists, and its bytes.
Segment = namedtuple("Segment", "kind slot offset address size data")
# The header's fields (the six lists as tuples, one value per slot), then
# the used slots in file order.
Mrv = namedtuple("Mrv", "textOffset dataOffset textAddress dataAddress textSize dataSize bssAddress bssLength entry "
                        "segments")


def read_mrv(blob):
    need(len(blob) >= 256, ".mrv shorter than its 256-byte header")
    w = MRV.unpack_from(blob)
    text_off, data_off = w[0:7], w[7:18]
    text_addr, data_addr = w[18:25], w[25:36]
    text_size, data_size = w[36:43], w[43:54]
    bss_address, bss_length, entry = w[54:57]
    need(w[57:] == (0,) * 7, ".mrv reserved words not 0")
    segments = []
    end = 256
    for kind, offsets, addresses, sizes in (("text", text_off, text_addr, text_size),
                                            ("data", data_off, data_addr, data_size)):
        used = [i for i in range(len(sizes)) if sizes[i]]
        need(used == list(range(len(used))), f".mrv {kind} slots {used} are not the first ones")
        need(used, f".mrv has no {kind} segment")
        for i in range(len(sizes)):
            if i not in used:
                need(offsets[i] == 0 and addresses[i] == 0, f".mrv unused {kind} slot {i} not 0")
                continue
            need(sizes[i] % 32 == 0, f".mrv {kind} {i}: size {sizes[i]:#x} not a multiple of 32")
            need(offsets[i] == end, f".mrv {kind} {i}: at {offsets[i]:#x}, not {end:#x}")
            segments.append(Segment(kind, i, offsets[i], addresses[i], sizes[i], blob[end:end + sizes[i]]))
            end += sizes[i]
    need(len(blob) == end, f".mrv is {len(blob):#x} bytes, its segments end at {end:#x}")
    return Mrv(text_off, data_off, text_addr, data_addr, text_size, data_size, bss_address, bss_length, entry,
               segments)


# ------------------------------------------------------------------ modweld
REL_HEADER = struct.Struct(">12I4B6I")
REL_FIELDS = ("id next prev numSections sectionInfoOffset nameOffset nameSize version bssSize relOffset impOffset "
              "impSize prologSection epilogSection unresolvedSection reserved prolog epilog unresolved align "
              "bssAlign fixSize").split()
R_MOD_SKIP, R_MOD_SECTION, R_MOD_END = 201, 202, 203
# A patch record of a run: the section it patches and the position there
# (what the section and skip records before it give), then its own fields:
# offset (from the position before it), type, section (the target's
# section) and addend.
Relocation = namedtuple("Relocation", "patched_section position offset type section addend")
Rel = namedtuple("Rel", "header sections contents runs")


def read_rel(blob):
    """A module file: the header, the section table ((offset, size); offset
    bit 0 = executable), each loaded section's contents and the relocation
    runs by the id they are against, each decoded to the positions it
    patches."""
    need(len(blob) >= 76, "module file shorter than its 76-byte header")
    h = dict(zip(REL_FIELDS, REL_HEADER.unpack_from(blob)))
    need(h["version"] == 3, f"module version {h['version']}")
    need((h["next"], h["prev"], h["reserved"]) == (0, 0, 0), "module header's loader fields not 0")
    need(h["sectionInfoOffset"] == 76, f"section table at {h['sectionInfoOffset']}, not 76")
    n = h["numSections"]
    need(76 + 8 * n <= len(blob), "section table past the end")
    sections = [struct.unpack_from(">II", blob, 76 + 8 * i) for i in range(n)]
    need(n == 0 or sections[0] == (0, 0), "section 0 not {0, 0}")
    contents = {}
    end = 76 + 8 * n
    bss = 0
    for i, (offset, size) in enumerate(sections):
        place = offset & ~1
        if place == 0:
            need(offset == 0, f"section {i}: offset {offset:#x}")
            bss += size
            continue
        need(place % 2 == 0 and place >= end, f"section {i}: contents at {place:#x}, before {end:#x}")
        need(blob[end:place] == bytes(place - end), f"section {i}: padding before it not zero")
        need(place + size <= len(blob), f"section {i}: contents past the end")
        contents[i] = blob[place:place + size]
        end = place + size
    need(h["bssSize"] == bss, f"bssSize {h['bssSize']}, the section table's uncontained sizes add up to {bss}")
    for field in ("align", "bssAlign"):
        need(h[field] >= 1 and h[field] & (h[field] - 1) == 0, f"{field} {h[field]} not a power of two")
    for entry in ("prolog", "epilog", "unresolved"):
        sec = h[entry + "Section"]
        if sec == 0:
            need(h[entry] == 0, f"{entry} {h[entry]:#x} without a section")
        else:
            need(sec in contents and h[entry] < len(contents[sec]), f"{entry} {h[entry]:#x} not in section {sec}")
    runs = []
    if h["impSize"] == 0:
        need((h["impOffset"], h["relOffset"]) == (0, 0), "offsets of imports that are not there")
        need(h["fixSize"] == end == len(blob), f"fixSize {h['fixSize']:#x}, file {len(blob):#x}, contents end {end:#x}")
        return Rel(h, sections, contents, runs)
    imp = (end + 3) // 4 * 4
    need(blob[end:imp] == bytes(imp - end), "padding before the import table not zero")
    need(h["impOffset"] == imp, f"impOffset {h['impOffset']:#x}, not {imp:#x}")
    need(h["impSize"] % 8 == 0 and h["relOffset"] == imp + h["impSize"], "import table size or relOffset")
    entries = [struct.unpack_from(">II", blob, imp + 8 * k) for k in range(h["impSize"] // 8)]
    ids = [i for i, _ in entries]
    own = h["id"]
    order = [i for i in ids if i not in (own, 0)] + [i for i in (own, 0) if i in ids]
    need(ids == order and len(set(ids)) == len(ids), f"import ids {ids}: other modules, then itself, then 0")
    fix = next((at for i, at in entries if i in (own, 0)), len(blob))
    need(h["fixSize"] == fix, f"fixSize {h['fixSize']:#x}, not {fix:#x}")
    at = h["relOffset"]
    for k, (target, start) in enumerate(entries):
        need(start == at, f"run of id {target} at {start:#x}, not {at:#x}")
        records = []
        section = position = None
        while True:
            need(at + 8 <= len(blob), f"run of id {target} has no end record")
            offset, typ, sec, addend = struct.unpack_from(">HBBI", blob, at)
            at += 8
            if typ == R_MOD_END:
                need((offset, sec, addend) == (0, 0, 0), f"run of id {target}: end record not 0")
                break
            if typ == R_MOD_SECTION:
                need(offset == 0 and addend == 0 and sec in contents, f"run of id {target}: section record {sec}")
                section, position = sec, 0
                continue
            need(section is not None, f"run of id {target} does not begin with a section record")
            if typ == R_MOD_SKIP:
                need(offset == 0xFFFF and sec == 0 and addend == 0, f"run of id {target}: skip record")
                position += 0xFFFF
                continue
            need(1 <= typ <= 13, f"run of id {target}: record type {typ}")
            position += offset
            need(position < len(contents[section]), f"run of id {target}: position {position:#x} past section {section}")
            records.append(Relocation(section, position, offset, typ, sec, addend))
        runs.append((target, records))
    need(at == len(blob), f"the runs end at {at:#x}, the file at {len(blob):#x}")
    return Rel(h, sections, contents, runs)


def read_module_names(blob, headers):
    """The module path table (.str): each module's name, found by its
    header's nameOffset and nameSize, zero-terminated, back to back in id
    order."""
    names = {}
    at = 0
    for h in sorted(headers, key=lambda h: h["id"]):
        need(h["nameOffset"] == at, f"module {h['id']}: name at {h['nameOffset']}, not {at}")
        raw = blob[at:at + h["nameSize"]]
        need(len(raw) == h["nameSize"] and raw.endswith(b"\0") and b"\0" not in raw[:-1],
             f"module {h['id']}: name of {h['nameSize']} bytes")
        names[h["id"]] = raw[:-1].decode()
        at += h["nameSize"]
    need(at == len(blob), f".str is {len(blob)} bytes, its names end at {at}")
    return names


def read_import_list(text):
    lines = text.split("\n")
    need(lines[-1] == "", "import.lst does not end with a line end")
    names = []
    for line in lines[:-1]:
        need(line.startswith("    ") and len(line) > 4 and " " not in line[4:], f"import.lst line {line!r}")
        names.append(line[4:])
    need(names == sorted(set(names), key=lambda s: s.encode()), "import.lst names not sorted byte-wise, once each")
    return names
