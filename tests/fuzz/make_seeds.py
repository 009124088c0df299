#!/usr/bin/env python3
"""Seed corpora for the fuzz harnesses, made by the tests' own fixture
generators where there is one, by the PowerPC cross compiler for the ELF
readers, and by a few lines of struct otherwise.

  make_seeds.py OUT [HOST_BIN]

OUT/<harness>/ receives the seeds; HOST_BIN (a host build's bin/, when
given and present) lets QUADNIB and streamcut make a .dsp file and a track.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
HOST_TESTS = os.path.join(HERE, "..", "host")


def put(out, harness, name, data):
    folder = os.path.join(out, harness)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def run(args, cwd=None):
    try:
        return subprocess.run(args, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    except OSError:
        return False


def wav_bytes(channels, width, rate, frames):
    path = tempfile.mktemp(suffix=".wav")
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(rate)
        w.writeframes(bytes((i * 37 + 11) & 0xFF for i in range(frames * channels * width)))
    with open(path, "rb") as f:
        data = f.read()
    os.remove(path)
    return data


def aiff_bytes(frames, loop=None):
    chunks = b"COMM" + struct.pack(">IHIH", 18, 1, frames, 16) + bytes([0x40, 0x0E, 0xAC, 0x44]) + bytes(6)
    data = bytes((i * 13) & 0xFF for i in range(frames * 2))
    chunks += b"SSND" + struct.pack(">III", 8 + len(data), 0, 0) + data
    if loop:
        inst = bytes([64, 0, 0, 127, 0, 127]) + struct.pack(">h7H", 0, 1, 0, 1, 1, 0, 0, 0)
        chunks += b"INST" + struct.pack(">I", len(inst)) + inst
        mark = struct.pack(">H", 2)
        for i, p in enumerate(loop):
            mark += struct.pack(">HIB", i, p, 3) + b"abc"
        chunks += b"MARK" + struct.pack(">I", len(mark)) + mark
    return b"FORM" + struct.pack(">I", 4 + len(chunks)) + b"AIFF" + chunks


def sound_seeds(out, host_bin):
    mono = wav_bytes(1, 2, 32000, 40)
    for name, data in (("mono16.wav", mono), ("stereo8.wav", wav_bytes(2, 1, 8000, 30)),
                       ("plain.aif", aiff_bytes(30)), ("looped.aif", aiff_bytes(40, (3, 20)))):
        put(out, "fuzz_tonecask", name, data)
    stereo = wav_bytes(2, 2, 48000, 60)
    put(out, "fuzz_streamcut_wav", "stereo16.wav", stereo)
    scripts = {
        "basic.txt": b"; a script\nPATH .\nBEGIN one FILE mono16.wav OUTPUT 16BIT LOOP 2 30 END\n"
                     b"BEGIN two FILE looped.aif MIX LEFT SAMPLERATE 22050 END\nCOMMENT done\n",
        "include.txt": b"INCLUDE nothere.txt\nBEGIN x FILE mono16.wav OUTPUT ADPCM END ; comment\n",
    }
    for name, data in scripts.items():
        put(out, "fuzz_toneshift_script", name, data)
    if host_bin and os.path.exists(os.path.join(host_bin, "QUADNIB")):
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "m.wav"), "wb") as f:
                f.write(mono)
            if run([os.path.join(host_bin, "QUADNIB"), "-e", "m.wav", "m.dsp", "-l2-30"], cwd=tmp):
                with open(os.path.join(tmp, "m.dsp"), "rb") as f:
                    put(out, "fuzz_quadnib_dsp", "looped.dsp", f.read())
            with open(os.path.join(tmp, "s.wav"), "wb") as f:
                f.write(stereo)
            if run([os.path.join(host_bin, "streamcut"), "s.wav", "s.trk"], cwd=tmp):
                with open(os.path.join(tmp, "s.trk"), "rb") as f:
                    put(out, "fuzz_streamcut_track", "s.trk", f.read())
    put(out, "fuzz_quadnib_dsp", "header.dsp", struct.pack(">3I", 40, 24, 32000) + bytes(84) + bytes(16))
    put(out, "fuzz_streamcut_track", "frame.trk", bytes([0x12, 0x34, 0x12, 0x34]) + bytes(28))


def bank_seeds(out):
    with tempfile.TemporaryDirectory() as tmp:
        if run([sys.executable, os.path.join(HOST_TESTS, "bankloom", "dlsbank.py"), "make", tmp]):
            for name in os.listdir(tmp):
                with open(os.path.join(tmp, name), "rb") as f:
                    put(out, "fuzz_bankloom", name, f.read())


def disc_seeds(out):
    gen = os.path.join(HOST_TESTS, "crateline", "discgen.py")
    with tempfile.TemporaryDirectory() as tmp:
        run([sys.executable, gen, "tree", os.path.join(tmp, "t")])
        run([sys.executable, gen, "mixed", os.path.join(tmp, "m")])
        cases = ["dotdot", "duplicate", "longdir", "rootonly", "cycle", "dataoffset"]
        run([sys.executable, gen, "hostile", os.path.join(tmp, "h")] + cases)
        for src, harness, name in ((("t", "expected.dpf"), "fuzz_crateline_dpf", "tree.dpf"),
                                   (("t", "src", "disc.dlf"), "fuzz_crateline_dlf", "tree.dlf"),
                                   (("m", "src", "disc.dlf"), "fuzz_crateline_dlf", "mixed.dlf")):
            path = os.path.join(tmp, *src)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    put(out, harness, name, f.read())
        for case in cases:
            path = os.path.join(tmp, "h", case, "w", "x", "in.dpf")
            if os.path.exists(path):
                with open(path, "rb") as f:
                    put(out, "fuzz_crateline_dpf", case + ".dpf", f.read())
    put(out, "fuzz_bi2", "bi2.bin", bytes((i * 7) & 0xFF for i in range(8192)))


def banner_seeds(out):
    with tempfile.TemporaryDirectory() as tmp:
        if not run([sys.executable, os.path.join(HOST_TESTS, "plaquesmith", "bannergen.py"), tmp]):
            return
        for root, _, files in os.walk(tmp):
            for name in files:
                path = os.path.join(root, name)
                rel = os.path.relpath(path, tmp).replace(os.sep, "_")
                with open(path, "rb") as f:
                    data = f.read()
                if name.endswith(".tpl") and len(data) < 65536:
                    put(out, "fuzz_texpalette", rel, data)
                elif name.endswith(".txt"):
                    put(out, "fuzz_banner_text", rel, data)


def elf_seeds(out):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "m.c")
        with open(src, "w") as f:
            f.write("extern int other(int);\nint table[4] = {1, 2, 3, 4};\nint *ref = &table[2];\n"
                    "void _prolog(void) {}\nint _start(void) { return other(table[1]) + *ref; }\n"
                    "int other(int x) { return x * 3; }\n")
        cc = shutil.which("powerpc-linux-gnu-gcc")
        if cc and run([cc, "-O1", "-fno-pic", "-c", src, "-o", os.path.join(tmp, "m.o")]):
            with open(os.path.join(tmp, "m.o"), "rb") as f:
                put(out, "fuzz_elf", "module.o", f.read())
        if cc and run([cc, "-O1", "-fno-pic", "-nostdlib", "-static", "-Wl,-e,_start", src,
                       "-o", os.path.join(tmp, "m.elf")]):
            with open(os.path.join(tmp, "m.elf"), "rb") as f:
                data = f.read()
            put(out, "fuzz_imagewright", "static.elf", data)
            put(out, "fuzz_elf", "static.elf", data)
        payload = os.path.join(tmp, "p.bin")
        with open(payload, "wb") as f:
            f.write(b"payload bytes")
        obj = os.path.join(tmp, "o.o")
        if run([sys.executable, os.path.join(HOST_TESTS, "modweld", "objfile.py"), obj, payload, ".data", "4",
                "begin", "end", "begin", "end"]):
            with open(obj, "rb") as f:
                put(out, "fuzz_elf", "object.o", f.read())


def main():
    out = sys.argv[1]
    host_bin = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
    os.makedirs(out, exist_ok=True)
    sound_seeds(out, host_bin)
    bank_seeds(out)
    disc_seeds(out)
    banner_seeds(out)
    elf_seeds(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
