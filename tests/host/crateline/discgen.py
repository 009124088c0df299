#!/usr/bin/env python3
"""Builds crateline fixtures independently of the tool: synthetic discs
(boot region with the table's place at 0x424/0x428, a bi2 region, the disc
file-system table and file data), their host trees and layout lists, and the
packed data files expected for them, written with struct alone.

  discgen.py tree DIR           host tree + DIR/src/disc.dlf + DIR/expected.dpf
  discgen.py mixed DIR          odd layout list (gaps, duplicates, CRLF...) + expected.dpf
  discgen.py hostile DIR CASE...  DIR/CASE/w/x/in.dpf: packed discs with broken or hostile tables
  discgen.py many DIR N         DIR/in.dpf: N one-byte files, 1000 to a folder
"""
import os
import struct
import sys

FST_OFFSET = 0x2440


def fst_bytes(nodes):
    """nodes: list of ('dir', name, [children]) / ('file', name, offset, length)."""
    entries, names = [], bytearray()

    def name_off(n):
        off = len(names)
        names.extend(n + b'\0')
        return off

    entries.append([1, name_off(b''), 0, 0])

    def walk(children, parent):
        for node in children:
            idx = len(entries)
            if node[0] == 'dir':
                entries.append([1, name_off(node[1]), parent, 0])
                walk(node[2], idx)
                entries[idx][3] = len(entries)
            else:
                entries.append([0, name_off(node[1]), node[2], node[3]])
    walk(nodes, 0)
    entries[0][3] = len(entries)
    out = bytearray()
    for flag, off, w1, w2 in entries:
        out += struct.pack('>I', (flag << 24) | off) + struct.pack('>II', w1, w2)
    return out + names, entries


def boot_bytes(fst_len, fst_offset=FST_OFFSET):
    b = bytearray((i * 7 + 3) & 0xFF for i in range(0x440))
    struct.pack_into('>III', b, 0x420, 0x1234, fst_offset, fst_len)
    return bytes(b)


def dpf_bytes(items):
    """items: list of (disc offset, bytes or None for a gap)."""
    n = len(items)
    out = struct.pack('<8I', 0x23FC3E86, 0, 32, 0, 32, n, 32 + 16 * n, 0)
    data = bytearray()
    for off, content in items:
        if content is None:
            out += struct.pack('<4I', off, len(data), 0, 1)
        else:
            out += struct.pack('<4I', off, len(data), len(content), 0)
            data += content
    return out + data


def pattern(n, seed):
    return bytes((i * 31 + seed) & 0xFF for i in range(n))


def standard_disc():
    """Items in disc order: (offset, host name or None, bytes or None)."""
    a, b = pattern(300, 1), pattern(1000, 2)
    tree = [('dir', b'audio', [('file', b'a.bin', 0x10000, len(a))]),
            ('file', b'b.bin', 0x30000, len(b)),
            ('dir', b'empty', []),
            ('file', b'x', 0x40000, 0), ('file', b'y', 0x40000, 0),
            ('file', b'z', 0x50000, 0)]
    fst, _ = fst_bytes(tree)
    return [(0, 'boot.bin', boot_bytes(len(fst))),
            (0x440, 'bi2.bin', pattern(0x2000, 5)),
            (FST_OFFSET, 'fst.bin', bytes(fst)),
            (0x10000, 'files/audio/a.bin', a),
            (0x20000, None, None),
            (0x30000, 'files/b.bin', b),
            (0x40000, 'files/x', b''),
            (0x40000, 'files/y', b''),
            (0x50000, 'files/z', b''),
            (0x60000, 'extra.bin', pattern(77, 9))]


def write_tree(root, items, dlf_text):
    src = os.path.join(root, 'src')
    for _, name, content in items:
        if name is None:
            continue
        path = os.path.join(src, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'wb') as f:
            f.write(content)
    with open(os.path.join(src, 'disc.dlf'), 'wb') as f:
        f.write(dlf_text)
    with open(os.path.join(root, 'expected.dpf'), 'wb') as f:
        f.write(dpf_bytes([(o, c) for o, _, c in items]))


def cmd_tree(root):
    items = standard_disc()
    lines = [b'v1.00'] + [b'0x%x,"%s"' % (o, (n or '').encode()) for o, n, _ in items]
    write_tree(root, items, b'\n'.join(lines) + b'\n')


def cmd_mixed(root):
    one, two = pattern(10, 1), pattern(3, 2)
    items = [(0x100, None, None), (0x1000, 'one.bin', one), (4096, 'two.bin', two),
             (0x2000, None, None), (0x3000, 'one.bin', one), (0o20000, 'empty.bin', b''),
             (0xFFFFFFFF, 'two.bin', two)]
    text = (b'\r\n\nv1.00\r\n0x100,""\r\n0x1000,"one.bin"\r4096,"two.bin" ignored text\n\n\n'
            b'0x2000,""\r\n12288,"one.bin"\n020000,"empty.bin"\n0xffffffff,"two.bin"')
    write_tree(root, items, text)


def hostile(case):
    """A packed disc whose table or packing is hostile; returns dpf bytes."""
    data = pattern(50, 3)
    name = {'dotdot': b'..', 'climb': b'a/../../evil', 'slash': b'a/b', 'quote': b'q"uote',
            'newline': b'new\nline', 'absolute': b'/evil', 'dot': b'.', 'drive': b'c:evil'}.get(case)
    if name is not None:
        tree = [('file', name, 0x10000, len(data))]
    elif case == 'dirclimb':
        tree = [('dir', b'..', [('dir', b'..', [('file', b'evil', 0x10000, len(data))])])]
    elif case == 'duplicate':
        tree = [('file', b'same', 0x10000, len(data)), ('file', b'same', 0x20000, len(data))]
    elif case == 'rootonly':     # a table of the root alone: nothing is named from it
        tree = []
    elif case == 'longname':     # a name the table allows but the host cannot create
        tree = [('file', b'n' * 300, 0x10000, len(data))]
    elif case == 'longdir':
        tree = [('dir', b'd' * 300, [('file', b'f', 0x10000, len(data))])]
    else:
        tree = [('dir', b'd', [('file', b'f', 0x10000, len(data))])]
    fst, entries = fst_bytes(tree)
    fst = bytearray(fst)
    count = len(entries)
    if case == 'cycle':          # the folder names itself as its parent
        struct.pack_into('>I', fst, 12 + 4, 1)
    elif case == 'nameoffset':   # a name past the string table
        struct.pack_into('>I', fst, 24, 0x00FFFF00)
    elif case == 'count':        # more entries than the table holds
        struct.pack_into('>I', fst, 8, 0x40000000)
    elif case == 'nextloop':     # a folder whose subtree ends before itself
        struct.pack_into('>I', fst, 12 + 8, 1)
    items = [(0, boot_bytes(len(fst))), (0x440, pattern(0x2000, 5)), (FST_OFFSET, bytes(fst)),
             (0x10000, data)]
    if case == 'duplicate':
        items.append((0x20000, data))
    if case == 'headergap':
        items[0] = (0, None)
    dpf = bytearray(dpf_bytes(items))
    if case == 'itemcount':
        struct.pack_into('<I', dpf, 20, 0xFFFFFFFF)
    elif case == 'dataoffset':
        struct.pack_into('<I', dpf, 32 + 16 * 3 + 4, 0x7FFFFFF0)
    elif case == 'dataarea':
        struct.pack_into('<I', dpf, 24, 0xFFFFFFF0)
    return bytes(dpf), count


def many(n):
    """A disc of n one-byte files in folders of 1000; returns dpf bytes."""
    folders = [('dir', b'f%d' % k, [('file', b'%d.bin' % i, 0x100000 + 0x800 * i, 1)
                                    for i in range(k * 1000, min(n, (k + 1) * 1000))])
               for k in range((n + 999) // 1000)]
    fst, _ = fst_bytes(folders)
    items = [(0, boot_bytes(len(fst))), (0x440, pattern(0x2000, 5)), (FST_OFFSET, bytes(fst))]
    items += [(0x100000 + 0x800 * i, bytes([i & 0xFF])) for i in range(n)]
    table, data = bytearray(struct.pack('<8I', 0x23FC3E86, 0, 32, 0, 32, len(items), 32 + 16 * len(items), 0)), bytearray()
    for off, content in items:
        table += struct.pack('<4I', off, len(data), len(content), 0)
        data += content
    return bytes(table + data)


def main():
    cmd, root = sys.argv[1], sys.argv[2]
    os.makedirs(root, exist_ok=True)
    if cmd == 'tree':
        cmd_tree(root)
    elif cmd == 'mixed':
        cmd_mixed(root)
    elif cmd == 'hostile':
        # one packed disc per case, at ROOT/<case>/w/x/in.dpf
        for case in sys.argv[3:]:
            work = os.path.join(root, case, 'w', 'x')
            os.makedirs(work, exist_ok=True)
            with open(os.path.join(work, 'in.dpf'), 'wb') as f:
                f.write(hostile(case)[0])
    elif cmd == 'many':
        with open(os.path.join(root, 'in.dpf'), 'wb') as f:
            f.write(many(int(sys.argv[3])))
    else:
        sys.exit('unknown command ' + cmd)


if __name__ == '__main__':
    main()
