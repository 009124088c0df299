// quillhost: the file-I/O server on one MCC channel. The channel callback
// (on portvane's event thread) answers the presence query and marks a posted
// request pending; the service thread reads the packet, runs it through
// FioRequests and writes the reply; READ and WRITE data move through
// ChannelLink below (first part through the window, whole windows as
// streams).
//
// Notification codes (24 bits, class in bits 20-23; usb2exi/ChannelRecords.h):
// class 1 with 0x0120 in the low 16 bits a presence query of this protocol,
// answered 0x200120; 0xF00000 a packet posted, both ways.
//
// Packet reading: 128 bytes first; when the size field rounds up (to 32) to
// 128 or more, at most the window, that many bytes are read again. Both
// reads are checked; a failed one drops the request (no reply).
//
// The program that asked: a request belongs to the program that posted it,
// fixed when the callback marks it pending (the reboot count portvane gives
// for the posted word). A count that has moved since (a reboot noted, or
// one the adapter shows) or a channel that is no longer connected when it
// is looked at means that program is gone: its request is not carried out,
// its reply is neither written nor notified, the waits for its data end at
// once, and the normal side is left open for the next program. A reboot
// also closes every file and listing the server holds (the program that
// opened them is gone); a program that merely closes its side keeps them.
//
// The server answers the presence query and takes requests only while it
// serves, and only on its own channel: from the moment its channel is open
// (the last step of the start) until the stop begins.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FioRequests.h"
#include "ServerConsole.h"
#include "kit/byteorder.h"
#include "portvane/portvane.h"
#include "quillhost/quillhost.h"
#include "usb2exi/ChannelRecords.h"
#include "usb2exi/MccFirmware.h"
#include "zv/modules.h"
#include "zv/timeouts.h"
#include "zv/win32.h"

namespace {

using fio::kBlockSize;

// WRITE_DONE, HOST_READ_DONE and HOST_WRITE_DONE are masked for the
// server's transfers. READ_DONE is not: the target learns that its request
// has been read (and may leave for a stream, which it could not do earlier:
// a read of a closing channel fails), and the host when the target has read.
constexpr uint16_t kServerEventMask = 0xE0;
// How long READ waits for the target to take its first part before the
// stream or the reply may overwrite it.
constexpr int kFirstPartWaitMs = 1000;

using fio::Say;

void OnFileChannelEvent(int channel, int event, int value);

// One server per process.
struct Server {
    std::mutex startStop;  // QuillhostStart and QuillhostStop, one at a time
    std::atomic<bool> running{false};
    // The channel is open and the service thread runs; cleared first at stop.
    std::atomic<bool> serving{false};
    // The callback's presence answer and its taking of a request look at
    // `serving` and act under this lock, and the stop ends serving under it:
    // no answer and no take comes after the stop has begun.
    std::mutex serveLock;
    std::atomic<bool> stop{false};
    std::atomic<bool> pending{false};
    // The reboot count of the program that posted the pending request, set
    // by the callback before `pending`.
    std::atomic<uint32_t> postedBy{0};
    std::atomic<bool> readDone{false};
    // Read by the callback, whatever channel its event came on.
    std::atomic<int> channel{0};
    uint8_t blocks = 1;
    // Reboots noted when the files were last closed for one (service thread;
    // its own look when it starts: a look binds the thread that makes it).
    uint32_t rebootsSeen = 0;
    // The reboot count of the program whose request is in service (service
    // thread).
    uint32_t program = 0;
    std::vector<uint8_t> replyArea;
    std::unique_ptr<fio::FioHostFs> fs;
    std::thread service;
} gServer;

// A request a server took and did not carry out because it stopped first
// (or one posted while no server served the channel), by channel: the
// reboot count of the program that posted it. The server started next on
// the channel serves it when that program is still the one connected (the
// packet still waits in the window: the program waits for its reply).
// Outlives the server; guarded by gServer.serveLock.
std::optional<uint32_t> gUnserved[16];

// Ends a kept request of `channel` whose program has closed its side since
// the host's side was closed: that program gave the request up, and its
// window may hold another packet by now, one it has not posted. The host's
// close of a channel whose program is there leaves it closing (2) until
// the program closes too (0); the program's next open makes it one side
// open (1). So the request stays kept only while the channel is still
// closing. Called by the start before it opens the channel, under
// gServer.serveLock; true when it ended one.
bool EndKeptRequestOfAProgramThatLeft(int channel)
{
    std::optional<uint32_t>& kept = gUnserved[channel & 15];
    if (!kept) return false;
    uint32_t state = usb2exi::MCC_STATE_CLOSED;
    if (MCCGetConnectionStatus(channel, &state) == 1 && state == usb2exi::MCC_STATE_CLOSING) return false;
    kept.reset();
    return true;
}

// Kept for the next server on the channel.
void HandOver(int channel, uint32_t program)
{
    std::lock_guard<std::mutex> g(gServer.serveLock);
    gUnserved[channel & 15] = program;
}

uint32_t Window() { return uint32_t(gServer.blocks) * kBlockSize; }

// The program whose request is in service has rebooted. The look also tells
// portvane which program the service thread's next transfers, posts and
// streams are for: once that program has gone they are refused, looked at
// together with the post (against portvane's note of the reboot), so
// nothing the thread sends after a look that passed reaches the next
// program.
bool ProgramGone() { return MCCRebootCount() != gServer.program; }

// The request in service is not to be carried on: its program has gone or
// the server stops.
bool Abandoned() { return gServer.stop || ProgramGone(); }

// The program whose request is in service is still on the channel.
bool StillConnected(int ch)
{
    uint32_t state = usb2exi::MCC_STATE_CLOSED;
    return !ProgramGone() && MCCGetConnectionStatus(ch, &state) == 1 && state == usb2exi::MCC_STATE_CONNECTED &&
           !ProgramGone();
}

// After a reboot the files and listings the program left open are closed,
// so that the next program can open them again. Returns the reboots noted.
uint32_t CloseWhatARebootLeft()
{
    uint32_t now = MCCRebootCount();
    if (now != gServer.rebootsSeen) {
        gServer.fs->CloseAll();
        gServer.rebootsSeen = now;
    }
    return now;
}

// The channel side of READ and WRITE. Every wait on the connect state sleeps
// 1 ms, ends after the platform's (scaled) 30 s, on stop, on a failed
// status call or when the program has rebooted, and then counts as a failed
// step. Once the program has rebooted, no step waits for it any more and
// what it sent is not used; the normal side is opened again all the same.
class ChannelLink final : public fio::FioDataLink {
public:
    bool SendFirstPart(std::span<const uint8_t> bytes) override
    {
        int ch = gServer.channel;
        // A look of its own: the thread's last one may have found the
        // program gone (a READ abandoned while the file was read), and a
        // look binds the thread's posts to the program it finds, the next
        // one included.
        if (ProgramGone()) return false;
        // With the mask 0 the adapter tells the target that the write is
        // done, and the target's READ_DONE reaches the callback.
        uint16_t mask = MCCSetChannelEventMask(ch, 0);
        gServer.readDone = false;
        bool ok = MCCWrite(ch, 0, bytes.data(), uint32_t(bytes.size()), MCC_MODE_SYNC) == 1;
        if (ok) {
            auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(zv::ScaledTimeout(kFirstPartWaitMs));
            while (!gServer.readDone && !gServer.stop && !ProgramGone() && std::chrono::steady_clock::now() < end)
                zv::Sleep(1);
        }
        MCCSetChannelEventMask(ch, mask);
        return ok && !ProgramGone();
    }

    bool SendStream(std::span<const uint8_t> bytes, uint32_t blocks) override
    {
        failed_ = false;
        int ch = gServer.channel;
        if (ProgramGone()) return false;
        uint16_t mask = ReadMask(ch);
        if (LeaveForStream(ch)) {
            if (MCCStreamWrite(ch, bytes.data(), blocks) != 1) {
                Say("MCCStream:MCCStreamWrite.NG\n");
                failed_ = true;
            }
            Wait(ch, [](uint32_t s) { return s == usb2exi::MCC_STATE_CONNECTED; });
            // The target closes its stream side, then opens its normal side
            // once the host has closed too; the host opens after it.
            if (CloseStream(ch)) {
                Wait(ch, [](uint32_t s) { return s == usb2exi::MCC_STATE_CLOSED; });
                ReopenNormal(ch);
            }
        }
        MCCSetChannelEventMask(ch, mask);
        return !failed_;
    }

    int ReceiveStream(std::span<uint8_t> into, uint32_t& blocks) override
    {
        failed_ = false;
        blocks = 0;
        int ch = gServer.channel;
        if (ProgramGone()) return -1;
        uint16_t mask = ReadMask(ch);
        int status = -1;
        if (LeaveForStream(ch)) {
            // The capacity reader: a longer stream is drained and dropped.
            uint8_t scratch[1];
            void* buffer = into.empty() ? scratch : into.data();
            int got = MCCStreamReadMax(ch, buffer, uint32_t(into.size() / kBlockSize));
            status = int(int8_t(MCCGetLastError()));
            if (status == 0 || status == MCC_ERR_PARAMETER) blocks = uint32_t(got);
            if (status != 0 && status != MCC_ERR_PARAMETER) Say("MCCStream:MCCStreamRead.NG\n");
            // The target closes after the host, and the host opens first.
            if (CloseStream(ch)) {
                Wait(ch, [](uint32_t s) { return s != usb2exi::MCC_STATE_CLOSED; });
                if (ReopenNormal(ch)) Wait(ch, [](uint32_t s) { return s != usb2exi::MCC_STATE_CONNECTED; });
            }
            // A program that rebooted meanwhile: nothing it sent is written.
            if ((failed_ || ProgramGone()) && status == 0) status = -1;
        }
        MCCSetChannelEventMask(ch, mask);
        return status;
    }

    bool Abandoned() override { return ::Abandoned(); }

private:
    // The mask, read by setting 0 and putting it back at once.
    static uint16_t ReadMask(int ch)
    {
        uint16_t mask = MCCSetChannelEventMask(ch, 0);
        MCCSetChannelEventMask(ch, mask);
        return mask;
    }

    // Waits while `busy(state)`. A wait that ends without the state it waits
    // for is a failed step; the steps after it still run (they fail by
    // themselves when the target is gone) unless the server is stopping.
    template <typename Predicate>
    void Wait(int ch, Predicate busy)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(zv::ScaledTimeout(zv::kTimeout30s));
        for (;;) {
            uint32_t state = 0;
            if (gServer.stop || ProgramGone() || MCCGetConnectionStatus(ch, &state) != 1) break;
            if (!busy(state)) return;
            if (std::chrono::steady_clock::now() >= end) break;
            zv::Sleep(1);
        }
        failed_ = true;
    }

    // Waits for the target to leave, closes the normal side, opens the
    // stream side. False when the stream cannot run.
    bool LeaveForStream(int ch)
    {
        auto connected = [](uint32_t s) { return s == usb2exi::MCC_STATE_CONNECTED; };
        Wait(ch, connected);
        if (gServer.stop || ProgramGone()) return Fail();
        if (MCCClose(ch) != 1) {
            Say("MCCStream:MCCClose.NG\n");
            return Fail();
        }
        Wait(ch, connected);
        if (ProgramGone()) {
            // The next program finds the normal side open.
            ReopenNormal(ch);
            return Fail();
        }
        if (gServer.stop) return Fail();
        if (MCCStreamOpen(ch, gServer.blocks) != 1) {
            Say("MCCStream:MCCStreamOpen.NG\n");
            // Keep the server reachable for the next request.
            ReopenNormal(ch);
            return Fail();
        }
        // The stream side serves the program on the channel when it was
        // opened (portvane ends its streams at any later reboot): a reboot
        // before that open is looked for here. So is a stop: the open undoes
        // the stop's close of the channel when that close came after the
        // look above, and the stream's waits end only on a close after the
        // open. The stop flag is set before that close, so it shows here.
        if (gServer.stop || ProgramGone()) {
            if (CloseStream(ch)) ReopenNormal(ch);
            return Fail();
        }
        return true;
    }

    bool CloseStream(int ch)
    {
        if (MCCStreamClose(ch) == 1) return true;
        Say("MCCStream:MCCStreamClose.NG\n");
        return Fail();
    }

    bool ReopenNormal(int ch)
    {
        if (gServer.stop) return Fail();
        if (MCCOpen(ch, gServer.blocks, OnFileChannelEvent) == 1) return true;
        Say("MCCStream:MCCOpen.NG\n");
        return Fail();
    }

    bool Fail()
    {
        failed_ = true;
        return false;
    }

    bool failed_ = false;
};

// READ whose data all goes as a stream and WRITE: the target leaves the
// channel for the stream as soon as it learns that its packet was read.
bool MayLeaveOnceRead(std::span<const uint8_t> packet)
{
    usb2exi::FioPacketHeader h = fio::ParseHeader(packet);
    if (h.type == fio::kFioWrite) return true;
    fio::FioReadArgs args{};
    if (h.type != fio::kFioRead || !kit::readRecord(packet, fio::kFioHeaderSize, args)) return false;
    uint32_t n = args.length;
    return n % Window() == 0 && n != 0;
}

// What became of a request the service thread took.
enum class Taken {
    kDone,       // served, or dropped for good
    kHandOver,   // not carried out because the server stops: the next one serves it
};

Taken ProcessRequest(fio::FioRequests& requests)
{
    int ch = gServer.channel;
    CloseWhatARebootLeft();
    gServer.program = gServer.postedBy;
    // A stop that came before the request is carried out hands it to the
    // next server on the channel (its own close of the channel may be what
    // a look or a read below fails on).
    auto stopping = [] { return gServer.stop.load(); };
    if (stopping()) return Taken::kHandOver;
    // The program that posted waits on the channel with its side open; a
    // channel that is not connected now means that program has closed its
    // side or rebooted since (the window may still hold its packet, and a
    // new program's side may open later): its request is dropped, never
    // carried out.
    if (!StillConnected(ch)) {
        if (stopping()) return Taken::kHandOver;
        Say("Request dropped, target not connected(Ch:%d)\n", ch);
        return Taken::kDone;
    }
    std::vector<uint8_t> packet(fio::kFioFirstRead);
    if (MCCRead(ch, 0, packet.data(), fio::kFioFirstRead, MCC_MODE_SYNC) != 1)
        return stopping() ? Taken::kHandOver : Taken::kDone;
    uint32_t n = fio::PacketSpan(fio::ParseHeader(packet).size, Window());
    if (n >= fio::kFioFirstRead) {
        Say("::: PACKET_RELOADING\n");
        try {
            packet.assign(n, 0);
        } catch (const std::bad_alloc&) {
            return Taken::kDone;
        }
        if (MCCRead(ch, 0, packet.data(), n, MCC_MODE_SYNC) != 1) return stopping() ? Taken::kHandOver : Taken::kDone;
    }
    // A READ or WRITE that leaves for its stream once its packet is read
    // cannot be taken again (its program has left the channel's normal
    // side); any other request can: its program still waits for its reply.
    const bool leaves = MayLeaveOnceRead(packet);
    if (stopping() && !leaves) return Taken::kHandOver;
    // Asked again now that the packet is read, before it is carried out:
    // the program may have gone since the first look (a program that leaves
    // for its stream once the packet is read is looked for by the stream).
    if (leaves ? ProgramGone() : !StillConnected(ch)) {
        if (stopping() && !leaves) return Taken::kHandOver;
        Say("Request dropped, target not connected(Ch:%d)\n", ch);
        return Taken::kDone;
    }
    uint32_t replyBytes = requests.Serve(packet, gServer.replyArea);
    if (gServer.stop) return Taken::kDone;
    // The reply is for the program that asked, and only while it is there:
    // asked before it is written and again before it is announced.
    if (!StillConnected(ch)) {
        Say("Reply dropped, target not connected(Ch:%d)\n", ch);
        return Taken::kDone;
    }
    if (MCCWrite(ch, 0, gServer.replyArea.data(), replyBytes, MCC_MODE_SYNC) != 1) {
        Say("Result write.NG(Ch:%d)\n", ch);
        return Taken::kDone;
    }
    if (!StillConnected(ch)) {
        Say("Reply dropped, target not connected(Ch:%d)\n", ch);
        return Taken::kDone;
    }
    if (MCCNotify(ch, usb2exi::kNotifyFioPacket) != 1) Say("MCCNotify.NG(Ch:%d)\n", ch);
    return Taken::kDone;
}

void FileServiceThread()
{
    gServer.rebootsSeen = gServer.program = MCCRebootCount();
    ChannelLink link;
    fio::FioRequests requests(*gServer.fs, link, gServer.blocks);
    while (!gServer.stop) {
        if (gServer.pending) {
            if (ProcessRequest(requests) == Taken::kHandOver) HandOver(gServer.channel, gServer.program);
            gServer.pending = false;
        }
        zv::Sleep(1);
    }
}

void OnFileChannelEvent(int channel, int event, int value)
{
    // The callback of a channel a server has left stays registered (a close
    // keeps it): an event of that channel is not the served channel's.
    if (event == MCC_CHANNEL_EVENT_READ_DONE) {
        if (channel == gServer.channel) gServer.readDone = true;
        return;
    }
    if (event != MCC_CHANNEL_EVENT_USER_NOTIFY) return;
    uint32_t code = uint32_t(value) & 0xFFFFFF;
    uint32_t kind = usb2exi::NotifyClass(code);
    auto serving = [channel] { return gServer.serving && !gServer.stop && channel == gServer.channel; };
    // Posts from here are for the program that posted this word (portvane
    // refuses them once that program is gone).
    if (kind == usb2exi::kClassPresenceQuery) {
        // A presence query by its class and the protocol id in the low 16
        // bits; bits 16-19 are not looked at. Answered only while the server
        // serves (a program asks after the answer, and a server that is not
        // yet serving or is stopping would drop what it asks), and not while
        // a request is in service: a program that starts while the request
        // of the program before it is still served (that program rebooted
        // meanwhile) asks again once it is done, so nothing of that request
        // (its reply written into the window) falls on the new program's
        // first request.
        if ((code & 0xFFFF) != usb2exi::kFioProtocol) return;
        std::lock_guard<std::mutex> g(gServer.serveLock);
        if (serving() && !gServer.pending) MCCNotify(channel, usb2exi::PresenceAnswer(usb2exi::kFioProtocol));
    } else if (kind == usb2exi::kClassFioPacket) {
        // The program that posted: the count portvane gives for this word.
        uint32_t postedBy = MCCRebootCount();
        // One request at a time: hold the event thread until the last one is
        // served, but never once the server is stopping or gone.
        for (;;) {
            {
                std::lock_guard<std::mutex> g(gServer.serveLock);
                if (!serving()) {
                    // The server stops (or has stopped) before taking it,
                    // or serves another channel: the next server on this
                    // channel serves it.
                    gUnserved[channel & 15] = postedBy;
                    return;
                }
                if (!gServer.pending) {
                    gServer.postedBy = postedBy;
                    gServer.pending = true;
                    return;
                }
            }
            Say("server busy.\n");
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
    // Closing the channel ends the service thread's stream waits.
    if (channelOpen) MCCClose(gServer.channel);
    if (gServer.service.joinable()) gServer.service.join();
    // The thread may have reopened the channel on its way out.
    if (channelOpen) MCCClose(gServer.channel);
    // A request marked pending that the thread never began: the next server
    // on the channel serves it.
    if (gServer.pending) HandOver(gServer.channel, gServer.postedBy);
    gServer.running = false;
    gServer.pending = false;
    if (gServer.fs) gServer.fs->CloseAll();
    gServer.fs.reset();
    gServer.replyArea = {};
    gServer.channel = 0;
    gServer.blocks = 1;
    gServer.stop = false;
}

// A host program that ends (or unloads the library) with the server still
// running: stop it before the server's state goes, so the service thread
// never outlives it (a joinable thread would end the process). Defined after
// gServer, so it is destroyed first; portvane, which this library links,
// is still there.
struct StopAtUnload {
    ~StopAtUnload()
    {
        std::lock_guard<std::mutex> g(gServer.startStop);
        if (gServer.running) StopLocked();
    }
} gStopAtUnload;

} // namespace

extern "C" {

QUILLHOST_API int QuillhostStart(int channel, uint8_t blocks, const char* rootDirectory)
{
    std::lock_guard<std::mutex> g(gServer.startStop);
    Say("Start FIO server.");
    if (gServer.running) {
        Say("NG.\n");
        return 0;
    }
    // The root is opened once; a root that is not a directory is a failure,
    // never a quiet fallback to some other folder.
    auto fs = std::make_unique<fio::FioHostFs>(rootDirectory ? rootDirectory : ".");
    if (!fs->ok()) {
        Say("NG.\n");
        return 0;
    }
    gServer.channel = channel;
    gServer.blocks = blocks;
    gServer.stop = false;
    gServer.pending = false;
    gServer.fs = std::move(fs);
    try {
        gServer.replyArea.assign(size_t(blocks) * kBlockSize, 0);
        gServer.running = true;
        gServer.service = std::thread(FileServiceThread);
    } catch (const std::exception&) {
        StopLocked(false);
        Say("NG.\n");
        return 0;
    }
    bool keptRequestEnded = false;
    {
        std::lock_guard<std::mutex> g(gServer.serveLock);
        keptRequestEnded = EndKeptRequestOfAProgramThatLeft(channel);
    }
    // Said once the start's own line has ended.
    auto sayKeptRequestEnded = [&] {
        if (keptRequestEnded) Say("Request dropped, target not connected(Ch:%d)\n", channel);
    };
    // The channel last, once everything that serves it is ready: a program
    // reaches the server (its presence query answered) only from here on.
    if (MCCOpen(channel, blocks, OnFileChannelEvent) != 1) {
        StopLocked(false);
        Say("NG.\n");
        sayKeptRequestEnded();
        return 0;
    }
    MCCSetChannelEventMask(channel, kServerEventMask);
    {
        std::lock_guard<std::mutex> g(gServer.serveLock);
        gServer.serving = true;
        // A request of this channel that no server carried out: served now
        // when its program is still the one connected (the service thread
        // looks), dropped otherwise.
        if (std::optional<uint32_t>& unserved = gUnserved[channel & 15]) {
            gServer.postedBy = *unserved;
            gServer.pending = true;
            unserved.reset();
        }
    }
    Say("READY.\n");
    sayKeptRequestEnded();
    return 1;
}

QUILLHOST_API void QuillhostStop(void)
{
    std::lock_guard<std::mutex> g(gServer.startStop);
    Say("Halt FIO server.\n");
    if (gServer.running) StopLocked();
    Say("Halt FIO server.DONE\n");
}

extern ZV_EXPORT_TABLE_ATTR const zv::ExportEntry zv_export_table[] = {
    {1, "QuillhostStart", reinterpret_cast<void*>(&QuillhostStart)},
    {2, "QuillhostStop", reinterpret_cast<void*>(&QuillhostStop)},
    {0, nullptr, nullptr},
};

} // extern "C"
