#!/usr/bin/env python3
"""Byte layouts between host and target, written straight from their tables
with struct, as an oracle independent of the C++ encoders.

Big-endian (target side): FioPacketHeader, StatRecord/PackedTime, DirEntry,
TtyRecord, MccStreamHeader, and the servers' notification codes.
Little-endian (driver side): VendorRequestRecord, and the MCC firmware's
fields: the channel table entry and connect states, a command's index, a
notification's value and index, the mailbox word's halves, the stream
requests' value, the clear-status masks (from the status bits they clear),
the completion and host event words, the free-blocks and event-mask replies.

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


# The adapter's status word: bit numbers.
STATUS_BITS = {'mail_in': 2, 'mail_out_busy': 3, 'target_init': 24, 'bit25': 25,
               'target_ping': 27, 'ping_answer': 28, 'event': 29, 'reboot': 31}

# Connect states of a channel table entry.
CONNECT_STATES = {'closed': 0, 'one_side': 1, 'closing': 2, 'connected': 3}


def channel_entry(top, length, connect, lock):
    """One entry of the channel table at 0x700, as it lies in adapter memory."""
    return struct.pack('<BBBB', top, length, connect, lock)


def mcc_index(channel, command):
    """An MCC command's index (request 0x16): the channel in the high byte."""
    return struct.unpack('<H', struct.pack('<BB', command, channel))[0]


def notify_fields(code, channel=0, user=False):
    """(value, index) of a notification (request 0x18, or 0x1B with channel 0):
    the code's low 16 bits as the value; the index's low byte bits 16-23 of
    the code, its high byte the channel, 0x10 added for a user one."""
    target = channel | (0x10 if user else 0)
    value, low = struct.unpack('<HB', struct.pack('<I', code & 0xFFFFFF)[:3])
    return value, struct.unpack('<H', struct.pack('<BB', low, target))[0]


def mailbox_fields(word):
    """(value, index) of a mailbox write (request 0x0E): the word's halves."""
    index, value = struct.unpack('<HH', struct.pack('<I', word))
    return value, index


def stream_start_value(channel):
    """The value of the stream requests 0x19 and 0x1D: the channel's byte high."""
    return struct.unpack('<H', struct.pack('<BB', 0, channel))[0]


def clear_status_mask(*bits):
    """The mask of command 11 that clears these status bits (names of
    STATUS_BITS, all in 24-31): bit n of the mask clears status bit 24 + n."""
    return sum(1 << (STATUS_BITS[b] - 24) for b in bits)


def completion_word(channel, code):
    """An address record's completion word: the channel above the 24-bit code."""
    return struct.unpack('<I', struct.pack('<I', code)[:3] + struct.pack('<B', channel))[0]


def host_event_word(group, channel, code):
    """A host event word (command 9): bit 28 the group, 24-27 the channel."""
    return struct.unpack('<I', struct.pack('<I', code)[:3] + struct.pack('<B', group << 4 | channel))[0]


def free_blocks_reply(total, free, largest):
    """Command 12's reply: 8 bytes, [0] total, [1] free, [4] the longest free run."""
    return struct.pack('<BBxxBxxx', total, free, largest)


def event_mask_reply(status, previous):
    """Command 14's reply: the status byte and the mask the channel had."""
    return struct.pack('<BH', status, previous)


# The servers' notification codes (24 bits, the class in bits 20-23).
def presence_query(protocol):
    return 1 << 20 | protocol


def presence_answer(protocol):
    return 2 << 20 | protocol


def tty_posted(key):
    return 3 << 20 | key


def tty_ack(units, key):
    return 4 << 20 | units << 8 | key


FIO_PACKET_POSTED = 0xF << 20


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
