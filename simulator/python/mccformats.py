#!/usr/bin/env python3
"""Byte layouts between host and target, written straight from their tables
with struct, as an oracle independent of the C++ encoders.

Big-endian (target side): FioPacketHeader, StatRecord/PackedTime, DirEntry,
TtyRecord, MccStreamHeader. Little-endian (driver side): VendorRequestRecord.

Command line (hex in, hex out):
  mccformats.py fio-packet TYPE SEQ PAYLOADHEX
  mccformats.py tty-record SEQ TEXT
  mccformats.py stream-header COUNT CHANNEL
  mccformats.py vendor REQUEST VALUE INDEX LENGTH
  mccformats.py ioctl N
  mccformats.py dir-entry ATTR SIZE NAME
"""
import struct
import sys

FIO_PROTOCOL = 0x0120
TTY_PROTOCOL = 0x0210


def fio_header(size, protocol, type_, seq):
    return struct.pack('>IHHII', size, 0, protocol, type_, seq)


def fio_packet(type_, seq, payload=b''):
    return fio_header(16 + len(payload), FIO_PROTOCOL, type_, seq) + payload


def decode_fio_header(data):
    size, _, protocol, type_, seq = struct.unpack_from('>IHHII', data)
    return {'size': size, 'protocol': protocol, 'type': type_, 'seq': seq}


def packed_time(year=0, month=0, day=0, hour=0, minute=0, second=0):
    return struct.pack('>HBBBBBx', year, month, day, hour, minute, second)


def stat_record(attributes, created, accessed, written, size):
    return (struct.pack('>I', attributes) + created + accessed + written +
            struct.pack('>II', size >> 32, size & 0xFFFFFFFF))


def dir_entry(stat, name):
    return stat + name[:256].ljust(256, b'\0')


def tty_record(seq, text):
    return struct.pack('>IHHI', 12 + len(text) + 1, 0, TTY_PROTOCOL, seq) + text + b'\0'


def stream_header(count, channel):
    return struct.pack('>IB3x8x', count, channel)


def vendor_record(request, value, index, length):
    return struct.pack('<HHHH', request, value, index, length)


def ioctl_code(n):
    device_type, method, access = 0x22, 0, 0
    return device_type << 16 | access << 14 | (0x800 + n) << 2 | method


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    cmd, args = argv[1], argv[2:]
    num = lambda s: int(s, 0)
    if cmd == 'fio-packet':
        out = fio_packet(num(args[0]), num(args[1]), bytes.fromhex(args[2]) if len(args) > 2 else b'')
    elif cmd == 'tty-record':
        out = tty_record(num(args[0]), args[1].encode())
    elif cmd == 'stream-header':
        out = stream_header(num(args[0]), num(args[1]))
    elif cmd == 'vendor':
        out = vendor_record(*map(num, args[:4]))
    elif cmd == 'ioctl':
        print('0x%06X' % ioctl_code(num(args[0])))
        return 0
    elif cmd == 'dir-entry':
        zero = packed_time()
        out = dir_entry(stat_record(num(args[0]), zero, zero, zero, num(args[1])), args[2].encode())
    else:
        sys.stderr.write('mccformats.py: unknown command %s\n' % cmd)
        return 2
    print(out.hex())
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
