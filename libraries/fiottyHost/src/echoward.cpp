// echoward: the TTY server on one MCC channel of one 8 KiB block. The
// target writes text records into a ring that fills the block and posts the
// last record's sequence number (the key); the service thread reads the
// block, hands each text to the host program's print callback and answers
// how many 32-byte units it consumed.
//
// TtyRecord, big-endian, 32-byte aligned in the ring (its header is
// usb2exi::TtyRecordHeader, usb2exi/ChannelRecords.h):
//   0 u32 size (header included; the next record starts size rounded up to
//     32 later, wrapping at 8192)   4 u16, not read   6 u16 protocol 0x0210
//   8 u32 sequence (0-255)          12 the text, ending with a NUL
// Notification codes (24 bits, class in bits 20-23): class 1 with 0x0210 in
// the low 16 bits a presence query, answered 0x200210; class 3 records posted (low 8 bits: key); class 4 the
// acknowledgement 0x400000 | units << 8 | key, or 0x400000 alone for a failed
// read or a bad record.
//
// Reading the ring: a record's bytes past offset 8191 continue at offset 0
// (the target writes them so); the text ends at its NUL or at the record's
// size, whichever comes first, and a record shorter than 13 bytes has an
// empty text; nothing outside the 8192-byte snapshot is read. A drain ends
// with 0x400000 on a bad record, on a record start it has already visited
// (a size-0 record that is not the key, a key no record carries) and before
// a 257th record.
#include <atomic>
#include <bitset>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ServerConsole.h"
#include "echoward/echoward.h"
#include "kit/byteorder.h"
#include "portvane/portvane.h"
#include "usb2exi/ChannelRecords.h"
#include "zv/modules.h"
#include "zv/win32.h"

namespace {

constexpr uint32_t kRingSize = MCC_BLOCK_SIZE;
constexpr uint32_t kUnit = 32;
constexpr uint32_t kMaxRecords = kRingSize / kUnit;
using usb2exi::kTtyAck;
using usb2exi::kTtyProtocol;
using usb2exi::TtyRecordHeader;
// Only user notifications reach the callback.
constexpr uint16_t kServerEventMask = 0xF0;

using fio::Say;

constexpr uint32_t kRecordHeader = sizeof(TtyRecordHeader);

// One server per process. The flags are shared between the event thread
// (callback), the service thread and the caller of start and stop.
struct Server {
    std::mutex startStop;  // EchowardStart and EchowardStop, one at a time
    std::atomic<bool> running{false};
    // The channel is open and the service thread runs: from the last step
    // of the start until the stop begins. The callback's presence answer
    // and its taking of a post look at it and act under serveLock, and the
    // stop ends it under the same lock.
    std::atomic<bool> serving{false};
    std::mutex serveLock;
    std::atomic<bool> stop{false};
    std::atomic<bool> pending{false};
    std::atomic<uint32_t> key{0};
    // The reboot count of the program that posted the pending drain (the
    // count portvane gives in the callback), set before `pending`.
    std::atomic<uint32_t> postedBy{0};
    std::atomic<EchowardPrint> print{nullptr};
    // Read by the callback, whatever channel its event came on.
    std::atomic<int> channel{0};
    uint32_t ringOffset = 0;  // the service thread's while it runs
    std::vector<uint8_t> snapshot = std::vector<uint8_t>(kRingSize);
    std::thread service;
} gServer;

uint32_t RoundUnits(uint32_t size) { return (size + kUnit - 1) / kUnit; }

// The text of the record at `offset`: from offset + 12, wrapping at the
// ring's end, up to its NUL or the record's size.
std::string RecordText(const std::vector<uint8_t>& ring, uint32_t offset, uint32_t size)
{
    std::string text;
    uint32_t room = size > kRecordHeader ? size - kRecordHeader : 0;
    for (uint32_t i = 0; i < room; ++i) {
        char c = char(ring[(offset + kRecordHeader + i) % kRingSize]);
        if (c == '\0') break;
        text += c;
    }
    return text;
}

void DrainTtyRecords(int channel, uint32_t key, uint32_t postedBy)
{
    // The program that posted has rebooted since: its ring is gone, and
    // nothing is read from the next program's or acknowledged to it. The
    // look also makes the reads and acknowledgements below that program's:
    // portvane refuses them once it is gone.
    if (MCCRebootCount() != postedBy) return;
    auto& ring = gServer.snapshot;
    if (MCCRead(channel, 0, ring.data(), kRingSize, MCC_MODE_SYNC) != 1) {
        MCCNotify(channel, kTtyAck);
        return;
    }
    std::bitset<kMaxRecords> visited;
    uint32_t units = 0;
    for (;;) {
        uint32_t offset = gServer.ringOffset;
        // Offsets are multiples of 32 below 8192: the header never wraps.
        TtyRecordHeader header;
        if (!kit::readRecord(ring, offset, header) || visited.test(offset / kUnit) ||
            header.protocol != kTtyProtocol || header.sequence > 255 || header.size > kRingSize) {
            MCCNotify(channel, kTtyAck);
            return;
        }
        uint32_t size = header.size;
        uint32_t sequence = header.sequence;
        visited.set(offset / kUnit);
        if (EchowardPrint print = gServer.print.load()) {
            std::string text = RecordText(ring, offset, size);
            print(text.c_str());
        }
        uint32_t k = RoundUnits(size);
        gServer.ringOffset = (offset + kUnit * k) % kRingSize;
        units += k;
        if (sequence == key) {
            MCCNotify(channel, usb2exi::TtyAck(units, sequence));
            return;
        }
        zv::Sleep(1);
    }
}

void TtyServiceThread()
{
    while (!gServer.stop) {
        if (gServer.pending) {
            DrainTtyRecords(gServer.channel, gServer.key, gServer.postedBy);
            gServer.pending = false;
        }
        zv::Sleep(1);
    }
}

void OnTtyChannelEvent(int channel, int event, int value)
{
    if (event != MCC_CHANNEL_EVENT_USER_NOTIFY) return;
    uint32_t code = uint32_t(value) & 0xFFFFFF;
    uint32_t kind = usb2exi::NotifyClass(code);
    // The callback of a channel a server has left stays registered (a close
    // keeps it): that channel is not served.
    auto serving = [channel] { return gServer.serving && !gServer.stop && channel == gServer.channel; };
    if (kind == usb2exi::kClassPresenceQuery) {
        // A presence query by its class and the protocol id in the low 16
        // bits; bits 16-19 are not looked at. Answered only while the server
        // serves: a program posts once it is answered, and a server that is
        // not yet serving or is stopping would drop what it posts.
        if ((code & 0xFFFF) != kTtyProtocol) return;
        std::lock_guard<std::mutex> g(gServer.serveLock);
        if (serving()) MCCNotify(channel, usb2exi::PresenceAnswer(kTtyProtocol));
    } else if (kind == usb2exi::kClassTtyPosted) {
        // The program that posted: the count portvane gives for this word.
        const uint32_t postedBy = MCCRebootCount();
        // One drain at a time: hold the event thread until the last one is
        // done, but never once the server is stopping or gone.
        for (;;) {
            {
                std::lock_guard<std::mutex> g(gServer.serveLock);
                if (!serving()) return;
                if (!gServer.pending) {
                    gServer.key = code & 0xFF;
                    gServer.postedBy = postedBy;
                    gServer.pending = true;
                    return;
                }
            }
            Say(" *** Server busy.\n");
            zv::Sleep(1);
        }
    }
}

// channelOpen: this server opened the channel (false when its MCCOpen
// failed: the channel may be another's, and is left as it is).
void StopLocked(bool channelOpen = true)
{
    {
        // After a presence answer in progress, before any later one.
        std::lock_guard<std::mutex> g(gServer.serveLock);
        gServer.serving = false;
        gServer.stop = true;
    }
    if (channelOpen) MCCClose(gServer.channel);
    if (gServer.service.joinable()) gServer.service.join();
    gServer.running = false;
    gServer.pending = false;
    gServer.channel = 0;
    gServer.ringOffset = 0;
    gServer.print = nullptr;
    gServer.stop = false;
}

// A host program that ends (or unloads the library) with the server still
// running: stop it before the server's state goes, so the service thread
// never outlives it (a joinable thread would end the process). Defined after
// gServer, so it is destroyed first.
struct StopAtUnload {
    ~StopAtUnload()
    {
        std::lock_guard<std::mutex> g(gServer.startStop);
        if (gServer.running) StopLocked();
    }
} gStopAtUnload;

} // namespace

extern "C" {

ECHOWARD_API int EchowardStart(int channel, EchowardPrint print)
{
    std::lock_guard<std::mutex> g(gServer.startStop);
    Say("TTY server.Start.\n");
    if (!print || gServer.running) {
        Say("TTY server.NG.\n");
        return 0;
    }
    gServer.channel = channel;
    gServer.ringOffset = 0;
    gServer.stop = false;
    gServer.pending = false;
    // Kept before the thread starts, so the first drain already prints.
    gServer.print = print;
    gServer.running = true;
    try {
        gServer.service = std::thread(TtyServiceThread);
    } catch (const std::exception&) {
        Say("Halt TTY server.\n");
        StopLocked(false);
        Say("Halt TTY server.DONE\n");
        Say("TTY server.NG.\n");
        return 0;
    }
    // The channel last, once everything that serves it is ready: a program
    // reaches the server (its presence query answered) only from here on.
    if (MCCOpen(channel, 1, OnTtyChannelEvent) != 1) {
        StopLocked(false);
        Say("TTY server.NG.\n");
        return 0;
    }
    MCCSetChannelEventMask(channel, kServerEventMask);
    {
        std::lock_guard<std::mutex> g(gServer.serveLock);
        gServer.serving = true;
    }
    Say("TTY server.READY.\n");
    return 1;
}

ECHOWARD_API void EchowardStop(void)
{
    std::lock_guard<std::mutex> g(gServer.startStop);
    Say("Halt TTY server.\n");
    if (gServer.running) StopLocked();
    Say("Halt TTY server.DONE\n");
}

extern ZV_EXPORT_TABLE_ATTR const zv::ExportEntry zv_export_table[] = {
    {1, "EchowardStart", reinterpret_cast<void*>(&EchowardStart)},
    {2, "EchowardStop", reinterpret_cast<void*>(&EchowardStop)},
    {0, nullptr, nullptr},
};

} // extern "C"
