#!/usr/bin/env python3
"""Builds banner-maker fixtures independently of the tools: texture palettes
(.tpl) written with struct, text files, and the banners expected for them
from the banner layout alone.

  bannergen.py DIR   writes DIR/text/<case>/{in.txt,expected1.bnr,expected2.bnr},
                     DIR/good.tpl and DIR/bad/<case>.tpl
"""
import os
import struct
import sys

TEXELS = bytes((i * 13 + 7) & 0xFF for i in range(0x1800))


def tpl(images, extra=b'', count=None, table=12, version=0x0020AF30):
    """images: list of dicts (height, width, fmt, data offset or None, palette)."""
    n = len(images)
    head = struct.pack('>III', version, n if count is None else count, table)
    body = bytearray(head)
    body += bytes(table - len(body))
    hdr_at = table + 8 * n
    entries, headers = bytearray(), bytearray()
    for i, im in enumerate(images):
        img_off = hdr_at + 48 * i if im.get('header', True) else 0
        pal_off = hdr_at + 48 * i + 36 if im.get('palette', False) else 0
        entries += struct.pack('>II', img_off, pal_off)
        headers += struct.pack('>HHII5I3xB', im['h'], im['w'], im['fmt'], im['data'], 1, 2, 3, 4, 5, 0)
        headers += struct.pack('>HBxII', 0x1234, 0, 0x11223344, 0)
    body += entries + headers
    return bytes(body) + extra


def good_tpl(**kw):
    base = 12 + 8 + 48
    im = dict(h=32, w=96, fmt=5, data=base + 8)
    im.update(kw)
    return tpl([im], extra=bytes(8) + TEXELS)


def lines_of(text):
    """The lines the tools read: LF ends a line, one CR before it goes with it."""
    parts = text.split(b'\n')
    out = []
    for i, p in enumerate(parts):
        last = i == len(parts) - 1
        if last and p == b'':
            break
        if not last and p.endswith(b'\r'):
            p = p[:-1]
        out.append(p[:255].split(b'\0')[0])
    return out


def text_block(lines):
    def field(i, size):
        return (lines[i][:size] if i < len(lines) else b'').ljust(size, b'\0')
    block = field(0, 32) + field(1, 32) + field(2, 64) + field(3, 64)
    comment = b''
    if len(lines) > 4:
        comment = lines[4][:128]
        if len(lines) > 5 and len(lines[4]) < 128:
            comment = lines[4] + b'\n' + lines[5][:127 - len(lines[4])]
    return block + comment.ljust(128, b'\0')


def banner(version, text):
    lines = lines_of(text)
    blocks = 1 if version == 1 else 6
    out = (b'BNR1' if version == 1 else b'BNR2') + bytes(28) + TEXELS
    for b in range(blocks):
        out += text_block(lines[6 * b:6 * b + 6])
    assert len(out) == (0x1960 if version == 1 else 0x1FA0)
    return out


def numbered(n, crlf=False):
    end = b'\r\n' if crlf else b'\n'
    return b''.join(b'line %d' % i + end for i in range(1, n + 1))


TEXTS = {
    'four_lines': b'Title\nMaker\nLong title\nLong maker\n',
    'comment_128': b'T\nM\nLT\nLM\n' + b'c' * 128 + b'\nsixth\n',
    'comment_127': b'T\nM\nLT\nLM\n' + b'c' * 127 + b'\nsixth\n',
    'empty_sixth': b'T\nM\nLT\nLM\nfive\n\n',
    'title_40': b'T' * 40 + b'\nM\n',
    'long_300': b'x' * 300 + b'\n' + b'M' * 10 + b'\nLT\n',
    'exact_255': b'y' * 255 + b'\nM\n',
    'lf': b'Title\nMaker\nLong title\nLong maker\nComment one\nComment two\n',
    'crlf': b'Title\r\nMaker\r\nLong title\r\nLong maker\r\nComment one\r\nComment two\r\n',
    'no_last_end': b'Title\nMaker\nLong title\nLong maker\nComment one\nComment two',
    'twelve': numbered(12),
    'languages': b''.join(s.encode(enc) + b'\r\n' for s, enc in [
        ('Spiel', 'utf-8'), ('Hersteller', 'utf-8'), ('Ein langer Titel \u00e4\u00f6\u00fc', 'utf-8'),
        ('M', 'utf-8'), ('Kommentar', 'cp1252'), ('zwei \u00df', 'cp1252')] * 5
        + [('\u30b2\u30fc\u30e0', 'shift_jis')] * 6),
    'forty': numbered(40),
}

BAD = {
    'format4': good_tpl(fmt=4),
    'width95': good_tpl(w=95),
    'swapped': good_tpl(h=96, w=32),
    'texel_tail': good_tpl(data=12 + 8 + 48 + 8 + 1),
    'no_images': tpl([]),
    'no_header': tpl([dict(h=32, w=96, fmt=5, data=0, header=False)]),
}
INVALID = {
    'short_header': struct.pack('>II', 0x0020AF30, 1),
    'table_past_end': struct.pack('>III', 0x0020AF30, 1, 0x1000),
    'huge_count': struct.pack('>III', 0x0020AF30, 70000, 12) + bytes(64),
    'header_past_end': struct.pack('>IIIII', 0x0020AF30, 1, 12, 0x7FFFFFF0, 0),
    'palette_past_end': struct.pack('>IIIII', 0x0020AF30, 1, 12, 0, 0xFFFFFFF0),
    'texels_past_end': tpl([dict(h=32, w=96, fmt=5, data=0x10000)]),
}


def main():
    root = sys.argv[1]
    for name, text in TEXTS.items():
        d = os.path.join(root, 'text', name)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, 'in.txt'), 'wb') as f:
            f.write(text)
        for v in (1, 2):
            with open(os.path.join(d, 'expected%d.bnr' % v), 'wb') as f:
                f.write(banner(v, text))
    with open(os.path.join(root, 'good.tpl'), 'wb') as f:
        f.write(good_tpl())
    os.makedirs(os.path.join(root, 'bad'), exist_ok=True)
    os.makedirs(os.path.join(root, 'invalid'), exist_ok=True)
    for name, data in BAD.items():
        with open(os.path.join(root, 'bad', name + '.tpl'), 'wb') as f:
            f.write(data)
    for name, data in INVALID.items():
        with open(os.path.join(root, 'invalid', name + '.tpl'), 'wb') as f:
            f.write(data)
    good = good_tpl()
    os.makedirs(os.path.join(root, 'version'), exist_ok=True)
    for bit in range(32):
        with open(os.path.join(root, 'version', 'bit%02d.tpl' % bit), 'wb') as f:
            f.write(struct.pack('>I', 0x0020AF30 ^ (1 << bit)) + good[4:])


if __name__ == '__main__':
    main()
