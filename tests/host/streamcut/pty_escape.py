#!/usr/bin/env python3
"""Runs streamcut on a pseudo-terminal and presses a key while it encodes.

usage: pty_escape.py TOOL DIR KEY       KEY: esc, letter, arrow or sigint
                                        (SIGINT sent instead of a key)

The WAV comes through a named pipe, so the key is sure to be waiting before
the encoder reads the next block: the header and 20 blocks go first, then
(once the tool has said "encoding") the key, then the rest block by block.
Prints what it saw as "status=N aborted=0|1 restored=0|1 raw=0|1 track=N|none
files=NAME,...", the files being every name left in DIR.
"""
import fcntl
import os
import select
import signal
import struct
import subprocess
import sys
import termios
import time

BLOCK = 112
BLOCKS = 400


def wav_header(data_bytes):
    return (b"RIFF" + struct.pack("<I", data_bytes + 36) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 2, 32000, 128000, 4, 16) +
            b"data" + struct.pack("<I", data_bytes))


def block(n):
    return bytes((n * 7 + i) & 0xFF for i in range(BLOCK))


def drain(master, out, timeout):
    r, _, _ = select.select([master], [], [], timeout)
    if r:
        try:
            out += os.read(master, 4096)
        except OSError:
            pass
    return out


def main(tool, work, key):
    keys = {"esc": b"\x1b", "letter": b"a", "arrow": b"\x1b[A", "sigint": None}[key]
    fifo = os.path.join(work, "in.wav")
    track = os.path.join(work, "out.trk")
    os.mkfifo(fifo)
    master, slave = os.openpty()
    before = termios.tcgetattr(slave)

    def take_terminal():
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen([tool, fifo, track], stdin=slave, stdout=slave, stderr=slave,
                            start_new_session=True, preexec_fn=take_terminal, cwd=work)
    out = b""
    raw = 0
    with open(fifo, "wb", buffering=0) as feed:
        feed.write(wav_header(BLOCKS * BLOCK))
        for n in range(20):
            feed.write(block(n))
        deadline = time.time() + 20
        while b"encoding" not in out and time.time() < deadline:
            out = drain(master, out, 0.1)
        mode = termios.tcgetattr(slave)
        raw = int(not (mode[3] & termios.ICANON) and not (mode[3] & termios.ECHO))
        if keys is None:
            proc.send_signal(signal.SIGINT)
        else:
            os.write(master, keys)
        time.sleep(0.05)
        try:
            for n in range(20, BLOCKS):
                feed.write(block(n))
                if n % 50 == 0:
                    if proc.poll() is not None:
                        break
                    out = drain(master, out, 0)
        except BrokenPipeError:
            pass
    deadline = time.time() + 20
    while proc.poll() is None and time.time() < deadline:
        out = drain(master, out, 0.05)
    out = drain(master, out, 0.1)
    status = proc.wait(timeout=5)
    after = termios.tcgetattr(slave)
    os.close(master)
    os.close(slave)
    size = str(os.path.getsize(track)) if os.path.exists(track) else "none"
    sys.stdout.write(out.decode("latin-1").replace("\r\n", "\n"))
    print("status=%d aborted=%d restored=%d raw=%d track=%s files=%s"
          % (status, b"user aborted program!" in out, before == after, raw, size, ",".join(sorted(os.listdir(work)))))


if __name__ == "__main__":
    main(*sys.argv[1:4])
