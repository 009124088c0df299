// portvane's streams and asynchronous transfers in process, against the
// simulated adapter and the target's side of the stream choreography
// (TargetChannel, docs/simulator.md).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "kit/cmdline.h"
#include "kit_test_support.h"
#include "call_hold.h"
#include "mcc_fixture.h"
#include "portvane/portvane.h"
#include "usb2exi/Peers.h"
#include "usb2exi/Usb2ExiDriver.h"
#include "zv/timeouts.h"

using namespace usb2exi;
using namespace usb2exi::sim;
using Clock = std::chrono::steady_clock;

// Holds the writer of a stream once its first 1 MiB driver piece has gone,
// or once its header is in the window: the program's own definition of the
// platform's WriteFile, passed on to the library's.
static CallHold gFirstPiece;
static CallHold gHeaderWritten;
static std::atomic<int> gPieces{0};
// Hold a thread in MCCStreamOpen, before the library's open or after it: the
// program's own definition, passed on to the library's.
static CallHold gStreamOpenHold;
static CallHold gStreamOpenedHold;

extern "C" int MCCStreamOpen(int channel, uint8_t blocks)
{
    gStreamOpenHold.Pass();
    int r = RealCall(&MCCStreamOpen, "MCCStreamOpen")(channel, blocks);
    gStreamOpenedHold.Pass();
    return r;
}

namespace zv {
BOOL WriteFile(HANDLE device, const void* buffer, DWORD bytes, DWORD* bytesWritten, void* overlapped)
{
    BOOL r = RealCall(&zv::WriteFile, "_ZN2zv9WriteFileEPvPKvjPjS0_")(device, buffer, bytes, bytesWritten, overlapped);
    if (bytes == 0x100000 && ++gPieces == 1) gFirstPiece.Pass();
    if (bytes == sizeof(usb2exi::MccStreamHeader)) gHeaderWritten.Pass();
    return r;
}
}  // namespace zv

static zvtest::PrivateNamespace gNamespace;

namespace {

constexpr int kWait = 10000;

std::mutex gLinesMutex;
std::vector<std::string> gLines;

void ChannelCallback(int ch, int ev, int v)
{
    char text[64];
    std::snprintf(text, sizeof text, "CH %d 0x%X 0x%X", ch, unsigned(ev), unsigned(v));
    std::lock_guard<std::mutex> g(gLinesMutex);
    gLines.push_back(text);
}

std::vector<std::string> Lines()
{
    std::lock_guard<std::mutex> g(gLinesMutex);
    return gLines;
}

bool AwaitLine(const std::string& line, int ms = kWait)
{
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        for (auto& l : Lines())
            if (l == line) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// MCCRebootCount asked on a thread of its own: once it has answered, a note
// of a reboot in progress is complete, and the calling thread's own look
// (the program it serves) stays as it was.
uint32_t CountOnAnotherThread() { return std::async(std::launch::async, MCCRebootCount).get(); }

std::vector<uint8_t> Pattern(size_t n, int seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + seed + (i >> 13));
    return v;
}

uint32_t ConnectState(int ch)
{
    uint32_t state = 0xFF;
    MCCGetConnectionStatus(ch, &state);
    return state;
}

bool AwaitState(int ch, uint32_t state)
{
    auto end = Clock::now() + std::chrono::milliseconds(kWait);
    while (ConnectState(ch) != state)
        if (Clock::now() > end) return false;
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

class Streams : public AdapterFixture {
protected:
    void SetUp() override
    {
        AdapterFixture::SetUp();
        {
            std::lock_guard<std::mutex> g(gLinesMutex);
            gLines.clear();
        }
        adapter->SetAutoInit(0);
        ASSERT_EQ(MCCInit(0, 5, nullptr), 1);
        ASSERT_EQ(MCCOpen(3, 1, ChannelCallback), 1);
        ASSERT_TRUE(channel.Connect(kWait));
        channel.DropChannelEvents();
    }
    void TearDown() override
    {
        for (CallHold* h : {&gStreamOpenHold, &gStreamOpenedHold}) h->Release();
        MCCExit();
        zv::SetTimeoutScale(1);
        AdapterFixture::TearDown();
    }
    // Every channel event the adapter has queued for the host so far has
    // been through its callback: a user notification posted now on channel
    // 3 has reached the fixture's own callback (the host takes the queue in
    // order).
    void AwaitHostEventsDelivered()
    {
        static uint32_t marks = 0;
        const uint32_t mark = 0x7A0000 | ++marks;
        ASSERT_TRUE(target.Notify(3, mark, true));
        char line[64];
        std::snprintf(line, sizeof line, "CH 3 0x%X 0x%X", unsigned(MCC_CHANNEL_EVENT_USER_NOTIFY), unsigned(mark));
        ASSERT_TRUE(AwaitLine(line)) << "the marker never reached its callback";
    }
    // The host's side around a stream, as the file-I/O server does it:
    // once the target has left the connected state, close and reopen in
    // stream mode.
    void IntoStreamMode()
    {
        auto end = Clock::now() + std::chrono::milliseconds(kWait);
        while (ConnectState(3) == 3 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(MCCClose(3), 1);
        ASSERT_EQ(MCCStreamOpen(3, 1), 1);
    }
    // After a stream the host wrote: the target reopens its normal side.
    void BackAfterWrite()
    {
        ASSERT_EQ(MCCStreamClose(3), 1);
        ASSERT_TRUE(AwaitState(3, 1));
        ASSERT_EQ(MCCOpen(3, 1, ChannelCallback), 1);
    }
    // After a stream the host read: the target waits for the host's side.
    void BackAfterRead()
    {
        ASSERT_EQ(MCCStreamClose(3), 1);
        ASSERT_TRUE(AwaitState(3, 0));
        ASSERT_EQ(MCCOpen(3, 1, ChannelCallback), 1);
    }
    // One host stream write taken by the target.
    std::vector<uint8_t> WriteOne(const std::vector<uint8_t>& data, int* result)
    {
        std::vector<uint8_t> got;
        auto peer = std::async(std::launch::async, [&] { return channel.ReceiveStream(got, kWait); });
        IntoStreamMode();
        *result = MCCStreamWrite(3, data.data(), uint32_t(data.size() / 8192));
        BackAfterWrite();
        EXPECT_TRUE(peer.get());
        return got;
    }
    std::vector<TraceEntry> Entries(const std::string& prefix)
    {
        std::vector<TraceEntry> out;
        for (auto& t : HostTrace())
            if (t.text.find(prefix) != std::string::npos) out.push_back(t);
        return out;
    }

    TargetChannel channel{target, 3, 1};
};

TEST_F(Streams, WriteOfThreeBlocksSendsTheHeaderTheStartAndTheData)
{
    auto data = Pattern(3 * 8192, 5);
    adapter->ClearTrace();
    int result = 0;
    auto got = WriteOne(data, &result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(got, data);
    // The header, as the simulator's own Python model packs it.
    auto py = kittest::shell("/usr/bin/python3 -c \"import sys; sys.path.insert(0, '" KIT_SOURCE_DIR
                             "/simulator/python'); import mccformats; print(mccformats.stream_header(3, 3).hex())\"");
    ASSERT_EQ(py.status, 0) << py.err;
    auto header = adapter->PeekMemory(uint32_t(adapter->Entry(3).top) * 8192, 16);
    EXPECT_EQ(kit::hex(header) + "\n", py.out);
    EXPECT_EQ(Entries("vendor req=0x19 value=0x0300 index=0x0003").size(), 1u);
    auto pieces = Entries("write stream ch=3");
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].size, 24576u);
    EXPECT_EQ(pieces[0].moved, 24576u);
}

TEST_F(Streams, LongStreamGoesInPiecesOfOneMebibyte)
{
    auto data = Pattern(2621440, 9);   // 2.5 MiB
    adapter->ClearTrace();
    int result = 0;
    auto got = WriteOne(data, &result);
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(got == data);
    std::vector<uint32_t> sizes;
    for (auto& t : Entries("write stream ch=3")) sizes.push_back(t.size);
    EXPECT_EQ(sizes, (std::vector<uint32_t>{1048576, 1048576, 524288}));
}

// The channel closed by the host while the writer is between two pieces
// (held once its first has gone):
// nothing more goes, and the stream fails at once (a stopped server's
// 64 MiB stream does not send its remaining pieces to nobody).
TEST_F(Streams, WriterSendsNoPieceAfterTheStreamWasAborted)
{
    auto data = Pattern(4 << 20, 4);
    std::vector<uint8_t> got;
    // The target takes the header and then waits for data that never comes
    // whole; its own wait ends it.
    auto peer = std::async(std::launch::async, [&] { return channel.ReceiveStream(got, 3000); });
    IntoStreamMode();
    adapter->ClearTrace();
    gPieces = 0;
    gFirstPiece.Arm();
    auto writer = std::async(std::launch::async,
                             [&] { return MCCStreamWrite(3, data.data(), uint32_t(data.size() / 8192)); });
    ASSERT_TRUE(gFirstPiece.AwaitHeld(kWait));
    auto t0 = Clock::now();
    EXPECT_EQ(MCCStreamClose(3), 1);
    gFirstPiece.Release();
    EXPECT_EQ(writer.get(), 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(Entries("write stream ch=3").size(), 1u) << "pieces went after the close";
    EXPECT_FALSE(peer.get());
}

// The channel closed by the host once the target has read the stream's
// header, before the writer has taken that READ_DONE (held once its header
// is in the window): the writer finds both the answer and the close, and
// starts no stream.
TEST_F(Streams, WriterStartsNoStreamWhenTheChannelClosedDuringItsHeaderWait)
{
    ASSERT_EQ(target.Close(3), 0);
    ASSERT_NO_FATAL_FAILURE(IntoStreamMode());
    ASSERT_TRUE(target.WaitState(3, uint8_t(1u << MCC_STATE_ONE_SIDE), kWait));
    ASSERT_EQ(target.Open(3, 1), 0);
    ASSERT_TRUE(AwaitState(3, MCC_STATE_CONNECTED));
    auto data = Pattern(2 * 8192, 6);
    gHeaderWritten.Arm();
    auto writer = std::async(std::launch::async, [&] { return MCCStreamWrite(3, data.data(), 2); });
    ASSERT_TRUE(gHeaderWritten.AwaitHeld(kWait));
    // The target reads the header; its READ_DONE has reached the writer's
    // event (the checking build's trace line).
    ASSERT_TRUE(target.WaitChannelEvent(3, kEvWriteDone, kWait));
    std::vector<uint8_t> header;
    ASSERT_TRUE(target.ReadWindow(3, 0, 16, header));
    for (auto end = Clock::now() + std::chrono::milliseconds(kWait);
         Debug().find("Ch.#3 StreamCallback READ_DONE ,SetEvent") == std::string::npos;) {
        ASSERT_LT(Clock::now(), end) << "the header's READ_DONE never reached the stream";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(MCCStreamClose(3), 1);
    adapter->ClearTrace();
    gHeaderWritten.Release();
    EXPECT_EQ(writer.get(), 0);
    EXPECT_TRUE(Entries("vendor req=0x19").empty()) << "the stream started after the close";
    EXPECT_TRUE(Entries("write stream ch=3").empty()) << "data went after the close";
}

TEST_F(Streams, SizeThatIsNoMultipleOfTheBlockIsPaddedAndCounted)
{
    auto data = Pattern(8192 + 100, 3);
    std::vector<uint8_t> got;
    auto peer = std::async(std::launch::async, [&] { return channel.ReceiveStream(got, kWait); });
    IntoStreamMode();
    EXPECT_EQ(MCCWriteStream(3, data.data(), int32_t(data.size()), 0), 0);
    BackAfterWrite();
    ASSERT_TRUE(peer.get());
    ASSERT_EQ(got.size(), 2u * 8192);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
    EXPECT_TRUE(std::all_of(got.begin() + long(data.size()), got.end(), [](uint8_t b) { return b == 0; }));
    // Sizes the header cannot count are refused before any traffic. The
    // event thread's fetch of the reopening's events is no part of it.
    for (int i = 0; i < 5000 && adapter->HostQueueLength() > 0; ++i) zv::Sleep(1);
    adapter->ClearTrace();
    EXPECT_EQ(MCCWriteStream(3, data.data(), -8192, 0), 13);
    EXPECT_EQ(MCCStreamWrite(3, data.data(), 0x10000), 0);
    EXPECT_TRUE(Entries("vendor").empty());
}

TEST_F(Streams, SecondStreamBeginsWithTheHostsNotificationAndTheAnswer)
{
    int result = 0;
    auto first = Pattern(8192, 1);
    EXPECT_EQ(WriteOne(first, &result), first);
    adapter->ClearTrace();
    auto second = Pattern(2 * 8192, 2);
    EXPECT_EQ(WriteOne(second, &result), second);
    EXPECT_EQ(result, 1);
    // A user notification of code 0 before the header (the reader's would
    // be a plain one).
    auto trace = HostTrace();
    size_t notify = trace.size(), header = trace.size();
    for (size_t i = 0; i < trace.size(); ++i) {
        if (notify == trace.size() && trace[i].text.find("notify ch=3 user=1 code=0x000000") != std::string::npos)
            notify = i;
        if (header == trace.size() && trace[i].text.find("write address=") != std::string::npos) header = i;
    }
    EXPECT_LT(notify, header);
}

TEST_F(Streams, ReaderTakesWhatTheTargetSends)
{
    auto data = Pattern(5 * 8192, 4);
    for (int round = 0; round < 2; ++round) {
        auto peer = std::async(std::launch::async, [&] { return channel.SendStream(data, kWait); });
        IntoStreamMode();
        std::vector<uint8_t> buffer(8 * 8192, 0xEE);
        EXPECT_EQ(MCCStreamReadMax(3, buffer.data(), 8), 5) << round;
        EXPECT_EQ(MCCGetLastError(), 0);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
        EXPECT_EQ(buffer[5 * 8192], 0xEE) << "nothing past the stream";
        BackAfterRead();
        ASSERT_TRUE(peer.get());
    }
    // The second began with a plain notification of code 0.
    EXPECT_FALSE(Entries("notify ch=3 user=0 code=0x000000").empty());
}

TEST_F(Streams, LongerStreamThanTheBufferIsDrainedAndDropped)
{
    auto data = Pattern(100 * 8192, 6);
    auto peer = std::async(std::launch::async, [&] { return channel.SendStream(data, kWait); });
    IntoStreamMode();
    // Exactly two blocks of room, so a sanitizer sees any write past them.
    std::vector<uint8_t> buffer(2 * 8192);
    EXPECT_EQ(MCCStreamReadMax(3, buffer.data(), 2), 0);
    EXPECT_EQ(MCCGetLastError(), 13);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), data.begin()));
    BackAfterRead();
    ASSERT_TRUE(peer.get());
    // The protocol is still in step: the next stream works.
    auto next = Pattern(8192, 8);
    auto peer2 = std::async(std::launch::async, [&] { return channel.SendStream(next, kWait); });
    IntoStreamMode();
    std::vector<uint8_t> again(8192);
    EXPECT_EQ(MCCStreamRead(3, again.data()), 1);
    EXPECT_EQ(again, next);
    BackAfterRead();
    ASSERT_TRUE(peer2.get());
}

TEST_F(Streams, HeaderThatCannotBeReadStartsNoStream)
{
    auto data = Pattern(8192, 4);
    auto peer = std::async(std::launch::async, [&] { return channel.SendStream(data, 3000); });
    IntoStreamMode();
    Fault f;
    f.op = FaultOp::Read;   // the first ReadFile is the header's
    adapter->InjectFault(f);
    adapter->ClearTrace();
    std::vector<uint8_t> buffer(8192);
    EXPECT_EQ(MCCReadStream(3, buffer.data(), 0, 0), 7);
    EXPECT_TRUE(Entries("req=0x1D").empty()) << "no stream start";
    EXPECT_FALSE(peer.get()) << "the target still waits for the host's READ_DONE";
}

TEST_F(Streams, EmptyStreamReadsNoBlocks)
{
    auto peer = std::async(std::launch::async, [&] { return channel.SendStream({}, kWait); });
    IntoStreamMode();
    uint8_t buffer[8] = {};
    EXPECT_EQ(MCCReadStream(3, buffer, 0, 0), 0);
    BackAfterRead();
    ASSERT_TRUE(peer.get());
}

TEST_F(Streams, ClosingAndLockedChannelsAreRefusedWithABox)
{
    std::vector<std::string> boxes;
    zv::SetMessageBoxHook(
        [](const char* text, const char*, zv::UINT, void* ctx) {
            static_cast<std::vector<std::string>*>(ctx)->push_back(text);
            return 0;
        },
        &boxes);
    // Each call is its channel's first stream (a later one would first wait
    // for the target's answer to its opening notification). The host's
    // sides in stream mode: channels 3 and 4 then closed by the target
    // (state 2), channel 5 connected and locked by it.
    ASSERT_EQ(MCCClose(3), 1);
    for (int ch : {3, 4, 5}) {
        ASSERT_EQ(MCCStreamOpen(ch, 1), 1);
        if (ch != 3) {
            ASSERT_EQ(target.Open(ch, 1), 0);
        }
        ASSERT_TRUE(AwaitState(ch, 3));
    }
    ASSERT_EQ(target.Close(3), 0);
    ASSERT_EQ(target.Close(4), 0);
    ASSERT_EQ(target.Lock(5, true), 0);
    ASSERT_TRUE(AwaitState(3, 2));
    ASSERT_TRUE(AwaitState(4, 2));
    auto data = Pattern(8192, 1);
    EXPECT_EQ(MCCWriteStream(3, data.data(), 8192, 0), 18);
    uint8_t buffer[8192];
    EXPECT_EQ(MCCReadStream(4, buffer, 0, 0), 18);
    EXPECT_EQ(MCCWriteStream(5, data.data(), 8192, 0), 19);
    zv::SetMessageBoxHook(nullptr, nullptr);
    EXPECT_EQ(boxes, (std::vector<std::string>{"CUsbMcc::MccWriteStream Channel Closed",
                                               "CUsbMcc::MccReadStream Channel Closed",
                                               "CUsbMcc::MccWriteStream Channel Locked"}));
}

TEST_F(Streams, SilentPeerFailsAfterTheScaledWaitOrAtOnceWhenTheChannelCloses)
{
    // Stream channels connected on both sides; the target then says nothing.
    for (int ch : {6, 7}) {
        ASSERT_EQ(MCCStreamOpen(ch, 1), 1);
        ASSERT_EQ(target.Open(ch, 1), 0);
        ASSERT_TRUE(AwaitState(ch, 3));
    }
    // The host has taken the channels' CONNECTED events: none of them comes
    // late and stands for the target's answer to the second stream's opening
    // notification below (the reader would then not wait for it).
    ASSERT_NO_FATAL_FAILURE(AwaitHostEventsDelivered());
    zv::SetTimeoutScale(0.01);   // 30 s -> 300 ms
    auto data = Pattern(8192, 1);
    auto t0 = Clock::now();
    EXPECT_EQ(MCCWriteStream(6, data.data(), 8192, 0), 2);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(290));
    // With the full wait, another thread's close ends it at once.
    zv::SetTimeoutScale(1);
    std::vector<uint8_t> buffer(8192);
    t0 = Clock::now();
    auto reader = std::async(std::launch::async, [&] { return MCCReadStream(6, buffer.data(), 0, 0); });
    // The reader is in its stream: it has sent the opening notification of
    // the channel's second stream and waits for the answer.
    ASSERT_TRUE(target.WaitEvent({TargetEvent::Channel, 6, 0xFFFFFF, 0}, kWait).has_value());
    EXPECT_EQ(MCCStreamClose(6), 1) << int(MCCGetLastError());
    EXPECT_EQ(reader.get(), 2);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    // And so does the end of the session.
    t0 = Clock::now();
    auto writer = std::async(std::launch::async, [&] { return MCCWriteStream(7, data.data(), 8192, 0); });
    // The writer is in its stream: its header has reached the target, and
    // it waits for the target to read it.
    ASSERT_TRUE(target.WaitChannelEvent(7, kEvWriteDone, kWait));
    MCCExit();
    EXPECT_EQ(writer.get(), 2);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
}

// The target's side of one stream on a channel both sides keep open in
// stream mode: the answer to the host's opening notification of a second
// stream (`answer`: a user one for a host write), the header, the data and
// the READ_DONE.
bool TargetTakes(TargetPort& port, int ch, bool answer, std::vector<uint8_t>& data)
{
    if (answer && (!port.WaitEvent({TargetEvent::User, ch, 0xFFFFFF, 0}, kWait) || !port.Notify(ch, 0, true)))
        return false;
    std::vector<uint8_t> header;
    if (!port.WaitChannelEvent(ch, kEvWriteDone, kWait) || !port.ReadWindow(ch, 0, 16, header)) return false;
    return port.StreamRead(ch, kit::loadBe32(header.data()) * 8192u, data, kWait) &&
           port.Notify(ch, kEvReadDone, false);
}

// Bytes the host's stream reads on the channel have taken so far.
uint64_t StreamBytesTakenByTheHost(const AdapterSim& sim, int ch)
{
    const std::string piece = "read stream ch=" + std::to_string(ch) + " ";
    uint64_t taken = 0;
    for (const TraceEntry& t : sim.Trace())
        if (t.kind == TraceEntry::Read && t.ok && t.text.find(piece) != std::string::npos) taken += t.moved;
    return taken;
}

// The same for a stream the host reads (its opening notification is a plain
// one): true once the host has taken every byte sent.
bool TargetSends(TargetPort& port, const AdapterSim& sim, int ch, const std::vector<uint8_t>& data)
{
    if (!port.WaitEvent({TargetEvent::Channel, ch, 0xFFFFFF, 0}, kWait) || !port.Notify(ch, 0, true)) return false;
    if (!port.WriteWindow(ch, 0, EncodeStreamHeader(uint32_t(data.size() / 8192), uint8_t(ch)))) return false;
    if (!port.WaitChannelEvent(ch, kEvReadDone, kWait)) return false;
    const uint64_t before = StreamBytesTakenByTheHost(sim, ch);
    port.StreamWrite(ch, data);
    for (auto end = Clock::now() + std::chrono::milliseconds(kWait);
         StreamBytesTakenByTheHost(sim, ch) - before < data.size();) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return StreamBytesTakenByTheHost(sim, ch) - before == data.size();
}

// One MCCStreamOpen runs any number of streams until MCCStreamClose, across
// a target reboot too: once the next program has its side open, the host's
// streams on the channel it kept open are that program's, whether the
// calling thread looked at the reboot count after the reboot or never
// looked. Each stream runs on a thread of its own (a thread that never
// looked, unless the case looks first).
class KeptStreamChannel : public Streams, public testing::WithParamInterface<bool> {};

TEST_P(KeptStreamChannel, StreamsToTheNextProgram)
{
    const bool looks = GetParam();
    constexpr int ch = 4;
    ASSERT_EQ(MCCStreamOpen(ch, 1), 1);
    ASSERT_EQ(target.Open(ch, 1), 0);
    ASSERT_TRUE(AwaitState(ch, 3));
    auto write = [&](const std::vector<uint8_t>& d) {
        return std::async(std::launch::async, [&, looks] {
            if (looks) MCCRebootCount();
            return MCCStreamWrite(ch, d.data(), uint32_t(d.size() / 8192));
        });
    };
    // The first program's stream.
    auto first = Pattern(8192, 1);
    auto wrote = write(first);
    std::vector<uint8_t> got;
    ASSERT_TRUE(TargetTakes(target, ch, false, got));
    EXPECT_EQ(wrote.get(), 1);
    EXPECT_EQ(got, first);

    // The reboot, noted; the next program opens its side of the channel.
    target.Reboot();
    ASSERT_TRUE(AwaitRebootNoted(kWait));
    target.Init();
    ASSERT_EQ(target.Open(ch, 1), 0);
    ASSERT_TRUE(AwaitState(ch, 3));

    // Its streams, both ways, go on the channel the host kept.
    auto second = Pattern(2 * 8192, 2);
    const auto t0 = Clock::now();
    wrote = write(second);
    got.clear();
    EXPECT_TRUE(TargetTakes(target, ch, true, got));
    EXPECT_EQ(wrote.get(), 1) << "the next program's stream failed; last error " << int(MCCGetLastError());
    EXPECT_EQ(got, second);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));

    auto third = Pattern(3 * 8192, 3);
    std::vector<uint8_t> buffer(4 * 8192);
    auto read = std::async(std::launch::async, [&, looks] {
        if (looks) MCCRebootCount();
        return MCCStreamReadMax(ch, buffer.data(), 4);
    });
    EXPECT_TRUE(TargetSends(target, *adapter, ch, third));
    EXPECT_EQ(read.get(), 3);
    EXPECT_TRUE(std::equal(third.begin(), third.end(), buffer.begin()));
}

INSTANTIATE_TEST_SUITE_P(Streams, KeptStreamChannel, testing::Bool(), [](const testing::TestParamInfo<bool>& i) {
    return std::string(i.param ? "CallerLooksAfterTheReboot" : "CallerNeverLooks");
});

// A caller looks at the reboot count (the program it serves), then opens a
// channel in stream mode and streams, as the file-I/O server does. The
// target reboots while the caller is held in MCCStreamOpen, before the
// library's open or after it; the host notes the reboot and the next program
// opens its side. Let go, the caller's stream is for the program that is
// gone: it ends at once, and nothing of it reaches the next program.
class RebootInTheStreamOpen : public Streams, public testing::WithParamInterface<bool> {};

TEST_P(RebootInTheStreamOpen, StreamOfTheProgramLookedAtEndsAtOnce)
{
    constexpr int ch = 4;
    CallHold& hold = GetParam() ? gStreamOpenedHold : gStreamOpenHold;
    auto data = Pattern(8192, 5);
    hold.Arm();
    auto caller = std::async(std::launch::async, [&] {
        MCCRebootCount();
        if (MCCStreamOpen(ch, 1) != 1) return -1;
        const auto t0 = Clock::now();
        int r = MCCStreamWrite(ch, data.data(), 1);
        return Clock::now() - t0 < std::chrono::seconds(5) ? r : -2;
    });
    ASSERT_TRUE(hold.AwaitHeld(kWait));
    target.Reboot();
    ASSERT_TRUE(AwaitRebootNoted(kWait));
    target.Init();
    ASSERT_EQ(target.Open(ch, 1), 0);
    adapter->ClearTrace();
    hold.Release();
    EXPECT_EQ(caller.get(), 0) << "-2: the stream waited for the program that is gone";
    EXPECT_FALSE(target.WaitChannelEvent(ch, kEvWriteDone, 0)) << "the gone program's header reached the next one";
    EXPECT_TRUE(Entries("write address=").empty());
    EXPECT_TRUE(Entries("vendor req=0x19").empty());
}

INSTANTIATE_TEST_SUITE_P(Streams, RebootInTheStreamOpen, testing::Bool(), [](const testing::TestParamInfo<bool>& i) {
    return std::string(i.param ? "AfterTheLibrarysOpen" : "BeforeTheLibrarysOpen");
});

// MCCInit makes a new adapter object, which has none of a channel's stream
// events. Until the channel is opened in stream mode again, a stream on it
// ends at once with status 2 and sends the target nothing: no header, no
// WRITE_DONE, no opening notification, no stream start. The channel's
// host side stayed open across the reboot and the next program's side is
// open, so anything sent would reach that program. Opened again, the
// channel's next stream delivers exactly its blocks.
TEST_F(Streams, StreamBeforeTheStreamModeOpenAfterMccInitIsRefusedBeforeAnythingIsSent)
{
    constexpr int ch = 4;
    ASSERT_EQ(MCCStreamOpen(ch, 1), 1);
    ASSERT_EQ(target.Open(ch, 1), 0);
    ASSERT_TRUE(AwaitState(ch, MCC_STATE_CONNECTED));
    target.Reboot();
    ASSERT_TRUE(AwaitRebootNoted(kWait, &CountOnAnotherThread));
    ASSERT_EQ(MCCInit(0, 5, nullptr), 1);   // the reboot ended the session: a new object
    ASSERT_EQ(target.Open(ch, 1), 0);
    ASSERT_TRUE(AwaitState(ch, MCC_STATE_CONNECTED));
    while (target.WaitEvent({}, 0)) {
    }
    adapter->ClearTrace();

    auto data = Pattern(3 * 8192, 7);
    std::vector<uint8_t> buffer(3 * 8192, 0xEE);
    EXPECT_EQ(MCCStreamWrite(ch, data.data(), 3), 0);
    EXPECT_EQ(MCCWriteStream(ch, data.data(), int32_t(data.size()), 0), 2);
    EXPECT_EQ(MCCStreamRead(ch, buffer.data()), 0);
    EXPECT_EQ(MCCReadStream(ch, buffer.data(), 0, 0), 2);
    EXPECT_TRUE(adapter->TargetPendingEvents().empty()) << "the next program was sent something";
    for (const char* sent : {"write address=", "notify", "vendor req=0x19", "vendor req=0x1D"})
        EXPECT_TRUE(Entries(sent).empty()) << sent;

    ASSERT_EQ(MCCStreamClose(ch), 1);
    ASSERT_EQ(MCCStreamOpen(ch, 1), 1);
    ASSERT_TRUE(AwaitState(ch, MCC_STATE_CONNECTED));
    std::vector<uint8_t> got;
    auto wrote = std::async(std::launch::async, [&] { return MCCStreamWrite(ch, data.data(), 3); });
    EXPECT_TRUE(TargetTakes(target, ch, false, got));
    EXPECT_EQ(wrote.get(), 1);
    EXPECT_EQ(got, data) << got.size() / 8192 << " blocks arrived";
}

// A thread that looked at the reboot count serves the program it saw. Once
// that program's reboot is noted and the next program has its sides open,
// every post, transfer and stream of the thread is refused by the library
// itself: the result says so (0; status 2 from the two calls that return
// the stream status), the last error is 22, no asynchronous transfer is
// started, and the next program gets nothing. The adapter no longer shows
// the reboot, so whatever the host sent would reach that program.
TEST_F(Streams, EveryCallForAProgramThatIsGoneAnswersTheRefusal)
{
    constexpr int streamCh = 5;
    ASSERT_EQ(MCCStreamOpen(streamCh, 1), 1);
    ASSERT_EQ(target.Open(streamCh, 1), 0);
    ASSERT_TRUE(AwaitState(streamCh, MCC_STATE_CONNECTED));
    MCCRebootCount();   // the program this thread serves from now on
    target.Reboot();
    ASSERT_TRUE(AwaitRebootNoted(kWait, &CountOnAnotherThread));
    target.Init();
    for (int ch : {3, streamCh}) {
        ASSERT_EQ(target.Open(ch, 1), 0);
        ASSERT_TRUE(AwaitState(ch, MCC_STATE_CONNECTED));
    }
    // The event thread has fetched the opens' CONNECTED words: its fetches
    // are no traffic of the calls below.
    ASSERT_NO_FATAL_FAILURE(AwaitHostEventsDelivered());
    while (target.WaitEvent({}, 0)) {
    }
    const uint32_t window = uint32_t(adapter->Entry(3).top) * 8192;
    const auto before = adapter->PeekMemory(window, 64);
    auto data = Pattern(8192, 9);
    std::vector<uint8_t> buffer(8192, 0xEE);
    struct Case {
        const char* name;
        std::function<int()> call;
        int refused;
    } cases[] = {
        {"MCCNotify", [] { return MCCNotify(3, 0xF00000); }, 0},
        {"MCCWrite", [&] { return MCCWrite(3, 0, data.data(), 64, MCC_MODE_SYNC); }, 0},
        {"MCCRead", [&] { return MCCRead(3, 0, buffer.data(), 64, MCC_MODE_SYNC); }, 0},
        {"MCCWrite asynchronous", [&] { return MCCWrite(3, 0, data.data(), 64, MCC_MODE_ASYNC); }, 0},
        {"MCCRead asynchronous", [&] { return MCCRead(3, 0, buffer.data(), 64, MCC_MODE_ASYNC); }, 0},
        {"MCCStreamWrite", [&] { return MCCStreamWrite(streamCh, data.data(), 1); }, 0},
        {"MCCWriteStream", [&] { return MCCWriteStream(streamCh, data.data(), 8192, 0); }, 2},
        {"MCCStreamRead", [&] { return MCCStreamRead(streamCh, buffer.data()); }, 0},
        {"MCCStreamReadMax", [&] { return MCCStreamReadMax(streamCh, buffer.data(), 1); }, 0},
        {"MCCReadStream", [&] { return MCCReadStream(streamCh, buffer.data(), 0, 0); }, 2},
    };
    for (const Case& c : cases) {
        uint32_t entry = 0;
        ASSERT_EQ(MCCGetChannelInfo(3, &entry), 1) << c.name;   // last error 0
        adapter->ClearTrace();
        EXPECT_EQ(c.call(), c.refused) << c.name;
        EXPECT_EQ(MCCGetLastError(), MCC_ERR_PROGRAM_GONE) << c.name;
        for (const TraceEntry& t : TrafficBesidesStatusReads()) ADD_FAILURE() << c.name << " sent: " << t.text;
        EXPECT_EQ(MCCCheckAsyncDone(), 1) << c.name << ": a transfer was started";
    }
    EXPECT_TRUE(adapter->TargetPendingEvents().empty()) << "the next program was sent something";
    EXPECT_EQ(adapter->PeekMemory(window, 64), before);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xEE; }));
    // No done event was queued for a refused transfer: the HOST_WRITE_DONE
    // of a thread that looks afresh comes behind anything queued before it.
    auto marker = std::async(std::launch::async, [&] {
        MCCRebootCount();
        return MCCWrite(3, 0, data.data(), 64, MCC_MODE_SYNC);
    });
    ASSERT_EQ(marker.get(), 1);
    ASSERT_TRUE(AwaitLine("CH 3 0x80 0x0"));
    std::vector<std::string> ends;
    for (const std::string& l : Lines())
        if (l.rfind("CH 3 0x40 ", 0) == 0 || l.rfind("CH 3 0x80 ", 0) == 0) ends.push_back(l);
    EXPECT_EQ(ends, (std::vector<std::string>{"CH 3 0x80 0x0"})) << "a refused transfer reported an end";
}

std::atomic<int> gStreamFromCallback{-1};
void StreamingCallback(int ch, int, int)
{
    uint8_t block[8192] = {};
    gStreamFromCallback = MCCWriteStream(ch, block, 8192, 0);
}

TEST_F(Streams, StreamCallsRefuseTheEventThread)
{
    ASSERT_EQ(MCCOpen(4, 1, StreamingCallback), 1);
    ASSERT_EQ(target.Open(4, 1), 0);
    auto end = Clock::now() + std::chrono::seconds(5);
    while (gStreamFromCallback < 0 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(gStreamFromCallback.load(), 13);
    EXPECT_EQ(MCCGetLastError(), 13);
    EXPECT_TRUE(Entries("mcc=table").empty()) << "not even the table fetch";
}

// ---- asynchronous transfers -------------------------------------------------

// Holds every asynchronous transfer thread at its start until released
// (through the checking build's trace). One object for the whole program:
// a trace call in flight may still reach it after the hook is removed.
class AsyncGate {
public:
    static AsyncGate& Get()
    {
        static AsyncGate* gate = new AsyncGate;
        return *gate;
    }
    void Close()
    {
        {
            std::lock_guard<std::mutex> g(mutex_);
            open_ = false;
            held_ = 0;
            ended_ = 0;
            closing_ = false;
        }
        zv::SetDebugOutputHook(&AsyncGate::Hook, this);
    }
    void Open()
    {
        std::lock_guard<std::mutex> g(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    int Ended()
    {
        std::lock_guard<std::mutex> g(mutex_);
        return ended_;
    }
    // `count` transfer threads have ended since the gate was closed.
    bool AwaitEnded(int count)
    {
        std::unique_lock<std::mutex> g(mutex_);
        return cv_.wait_for(g, std::chrono::milliseconds(kWait), [&] { return ended_ >= count; });
    }
    // MCCClose has begun (its trace line).
    void AwaitClose()
    {
        std::unique_lock<std::mutex> g(mutex_);
        cv_.wait_for(g, std::chrono::seconds(5), [this] { return closing_; });
    }
    bool AwaitHeld()
    {
        std::unique_lock<std::mutex> g(mutex_);
        return cv_.wait_for(g, std::chrono::seconds(5), [this] { return held_ > 0; });
    }

private:
    static void Hook(const char* text, void* self)
    {
        auto* gate = static_cast<AsyncGate*>(self);
        if (std::strstr(text, " : MCCClose\n") != nullptr) {
            std::lock_guard<std::mutex> g(gate->mutex_);
            gate->closing_ = true;
            gate->cv_.notify_all();
            return;
        }
        if (std::strcmp(text, "    AsyncThread end\n") == 0) {
            std::lock_guard<std::mutex> g(gate->mutex_);
            ++gate->ended_;
            gate->cv_.notify_all();
            return;
        }
        if (std::strcmp(text, "    AsyncThread start\n") != 0) return;
        std::unique_lock<std::mutex> g(gate->mutex_);
        ++gate->held_;
        gate->cv_.notify_all();
        gate->cv_.wait(g, [gate] { return gate->open_; });
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = true;
    int held_ = 0;
    int ended_ = 0;
    bool closing_ = false;
};

// Closes the gate for a scope and opens it again at the end.
struct GateClosed {
    GateClosed() { AsyncGate::Get().Close(); }
    ~GateClosed() { AsyncGate::Get().Open(); }
};

// With the gate closed: an asynchronous write of `bytes` on channel 3 whose
// thread is held at its start, and an MCCClose whose wait for that thread
// lapses (30 s scaled to 300 ms), so the transfer is discarded unfinished.
void WriteDiscardedByALapsedClose(const std::vector<uint8_t>& bytes)
{
    ASSERT_EQ(MCCWrite(3, 0, bytes.data(), uint32_t(bytes.size()), MCC_MODE_ASYNC), 1);
    ASSERT_TRUE(AsyncGate::Get().AwaitHeld());
    zv::SetTimeoutScale(0.01);
    EXPECT_EQ(MCCClose(3), 1);
    zv::SetTimeoutScale(1);
}

bool AwaitAsyncDone()
{
    auto end = Clock::now() + std::chrono::seconds(10);
    while (!MCCCheckAsyncDone() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return MCCCheckAsyncDone() == 1;
}

// The end of an asynchronous transfer tells a refused one from a done one:
// HOST_WRITE_DONE carries the status (19, the channel is locked), and
// MCCCheckAsyncDone, once it answers 1, leaves it as the last error.
TEST_F(Streams, AsynchronousWriteIntoALockedChannelReportsTheRefusalAndWritesNothing)
{
    ASSERT_EQ(target.Lock(3, true), 0);
    auto before = adapter->PeekMemory(uint32_t(adapter->Entry(3).top) * 8192, 16);
    std::vector<uint8_t> data(16, 0x5A);
    {
        GateClosed closed;
        EXPECT_EQ(MCCWrite(3, 0, data.data(), 16, 1), 1);
        ASSERT_TRUE(AsyncGate::Get().AwaitHeld());
        EXPECT_EQ(MCCCheckAsyncDone(), 0);
        adapter->ClearTrace();
        EXPECT_EQ(MCCWrite(3, 0, data.data(), 16, 1), 0);
        EXPECT_EQ(MCCGetLastError(), 21);
        uint8_t back[4];
        EXPECT_EQ(MCCRead(5, 0, back, 4, 0), 0) << "any channel, either mode";
        EXPECT_EQ(MCCGetLastError(), 21);
        EXPECT_TRUE(Entries("mcc=table").empty()) << "refused before the table fetch";
    }
    EXPECT_TRUE(AwaitLine("CH 3 0x80 0x13"));
    EXPECT_TRUE(AwaitAsyncDone());
    EXPECT_EQ(MCCGetLastError(), MCC_ERR_LOCKED);
    EXPECT_EQ(adapter->PeekMemory(uint32_t(adapter->Entry(3).top) * 8192, 16), before);
}

// Each way an asynchronous transfer ends on its thread, refused or failed
// or done: the call started it (1); its done event carries the transfer's
// status as the value (0 only when done), and MCCCheckAsyncDone, once it
// answers 1, leaves that status as the last error (it was 13 before).
TEST_F(Streams, AsynchronousTransferEndsWithItsStatus)
{
    ASSERT_EQ(MCCOpen(6, 1, ChannelCallback), 1);
    ASSERT_EQ(MCCClose(6), 1);   // closed again; its callback stays registered
    std::vector<uint8_t> bytes(64, 0x3C);
    struct Case {
        const char* name;
        int channel;
        uint32_t offset;
        bool write;
        std::optional<FaultOp> fault;
        int status;
    } cases[] = {
        {"write done", 3, 0, true, std::nullopt, 0},
        {"read done", 3, 0, false, std::nullopt, 0},
        {"write at the window's end", 3, 8192, true, std::nullopt, MCC_ERR_OFFSET},
        {"read past the window's end", 3, 8192 - 32, false, std::nullopt, MCC_ERR_SIZE},
        {"read of a closed channel", 6, 0, false, std::nullopt, MCC_ERR_NOT_OPEN},
        {"write the driver fails", 3, 0, true, FaultOp::Write, MCC_ERR_REQUEST},
        {"read the driver fails", 3, 0, false, FaultOp::Read, MCC_ERR_REQUEST},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> g(gLinesMutex);
            gLines.clear();
        }
        uint8_t unused[4];
        ASSERT_EQ(MCCRead(3, 0, unused, 4, 2), 0) << c.name;   // last error 13, nothing sent
        if (c.fault) {
            Fault f;
            f.op = *c.fault;
            adapter->InjectFault(f);
        }
        const int started = c.write ? MCCWrite(c.channel, c.offset, bytes.data(), 64, MCC_MODE_ASYNC)
                                    : MCCRead(c.channel, c.offset, bytes.data(), 64, MCC_MODE_ASYNC);
        ASSERT_EQ(started, 1) << c.name;
        char end[64];
        std::snprintf(end, sizeof end, "CH %d 0x%X 0x%X", c.channel,
                      unsigned(c.write ? MCC_CHANNEL_EVENT_HOST_WRITE_DONE : MCC_CHANNEL_EVENT_HOST_READ_DONE),
                      unsigned(c.status));
        EXPECT_TRUE(AwaitLine(end)) << c.name << ": no " << end;
        ASSERT_TRUE(AwaitAsyncDone()) << c.name;
        EXPECT_EQ(MCCGetLastError(), uint8_t(c.status)) << c.name;
        adapter->ClearFaults();
    }
}

// MCCClose's wait for a running transfer lapses (held at its start; 30 s
// scaled to 300 ms): the transfer is discarded unfinished, and
// MCCCheckAsyncDone says so (1 with last error 2), never that it was done.
// The thread, let go later, leaves that answer as it is.
TEST_F(Streams, TransferDiscardedByACloseWhoseWaitLapsedIsNoDoneOne)
{
    std::vector<uint8_t> bytes(64, 0x44);
    {
        GateClosed closed;
        ASSERT_NO_FATAL_FAILURE(WriteDiscardedByALapsedClose(bytes));
        EXPECT_EQ(MCCCheckAsyncDone(), 1);
        EXPECT_EQ(MCCGetLastError(), MCC_ERR_TIMEOUT);
    }   // the thread goes on, on a channel the host has closed
    ASSERT_TRUE(AsyncGate::Get().AwaitEnded(1)) << "the transfer's thread never ended";
    EXPECT_EQ(MCCCheckAsyncDone(), 1);
    EXPECT_EQ(MCCGetLastError(), MCC_ERR_TIMEOUT);
}

// The same discard, and the caller goes on as it may: it opens the channel
// again and starts the next transfer (a write at the window's end, status
// 16). The discarded transfer's thread, let go only then, has been told
// the transfer is over: it moves nothing (the caller may have reused its
// buffer) and reports no end, so the one done event that comes is the next
// transfer's, with its own status.
TEST_F(Streams, DiscardedTransferMovesNothingAndReportsNoEnd)
{
    const uint32_t window = uint32_t(adapter->Entry(3).top) * 8192;
    const auto before = adapter->PeekMemory(window, 64);
    std::vector<uint8_t> discarded(64, 0x44), next(64, 0x55);
    {
        GateClosed closed;
        ASSERT_NO_FATAL_FAILURE(WriteDiscardedByALapsedClose(discarded));
        ASSERT_EQ(MCCCheckAsyncDone(), 1);
        ASSERT_EQ(MCCOpen(3, 1, ChannelCallback), 1);   // the target's side is still open
        ASSERT_TRUE(AwaitState(3, MCC_STATE_CONNECTED));
        ASSERT_EQ(MCCWrite(3, 8192, next.data(), 64, MCC_MODE_ASYNC), 1);
        AsyncGate::Get().Open();
        ASSERT_TRUE(AsyncGate::Get().AwaitEnded(2)) << "the transfers' threads never ended";
    }
    ASSERT_TRUE(AwaitAsyncDone());
    EXPECT_EQ(MCCGetLastError(), MCC_ERR_OFFSET);
    // A synchronous read's HOST_READ_DONE is queued behind every end the
    // two threads queued.
    uint8_t word[4];
    ASSERT_EQ(MCCRead(3, 0, word, 4, MCC_MODE_SYNC), 1);
    ASSERT_TRUE(AwaitLine("CH 3 0x40 0x0"));
    std::vector<std::string> ends;
    for (const std::string& l : Lines())
        if (l.rfind("CH 3 0x80 ", 0) == 0) ends.push_back(l);
    EXPECT_EQ(ends, (std::vector<std::string>{"CH 3 0x80 0x10"})) << "the discarded transfer reported an end";
    EXPECT_EQ(adapter->PeekMemory(window, 64), before) << "the discarded transfer wrote after its discard";
}

// A transfer that failed on its thread (a write into a locked channel,
// status 19) before anybody asked how it ended, then the session ends
// (MCCExit: the host program's own, or kpl's watch thread on a device
// release). With its done event masked, MCCCheckAsyncDone is the only
// answer left, and after the end of the session too it says how the
// transfer ended: never 1 with last error 0, which reads as done.
TEST_F(Streams, TransferThatFailedBeforeTheSessionEndedStillAnswersSo)
{
    ASSERT_EQ(target.Lock(3, true), 0);
    MCCSetChannelEventMask(3, MCC_CHANNEL_EVENT_HOST_WRITE_DONE);
    std::vector<uint8_t> data(16, 0x5A);
    // The gate, open, counts the transfer threads that end from here on.
    AsyncGate::Get().Close();
    AsyncGate::Get().Open();
    ASSERT_EQ(MCCWrite(3, 0, data.data(), 16, MCC_MODE_ASYNC), 1);
    ASSERT_TRUE(AsyncGate::Get().AwaitEnded(1)) << "the transfer's thread never ended";
    MCCExit();
    EXPECT_EQ(MCCCheckAsyncDone(), 1);
    EXPECT_EQ(MCCGetLastError(), MCC_ERR_LOCKED) << "a refused transfer answered as done once the session ended";
}

// The program an asynchronous transfer serves (its caller looked) reboots
// while the transfer's thread is held at its start, and the next program
// connects: the thread refuses the transfer, and its end says so (value
// and last error 22). The next program gets nothing, though the adapter no
// longer shows the reboot.
class AsyncForAProgramGone : public Streams, public testing::WithParamInterface<bool> {};

TEST_P(AsyncForAProgramGone, IsRefusedOnItsThreadAndReportedAsSuch)
{
    const bool write = GetParam();
    const uint32_t window = uint32_t(adapter->Entry(3).top) * 8192;
    const auto before = adapter->PeekMemory(window, 64);
    std::vector<uint8_t> bytes(64, 0x6B);
    MCCRebootCount();
    {
        GateClosed closed;
        ASSERT_EQ(write ? MCCWrite(3, 0, bytes.data(), 64, MCC_MODE_ASYNC)
                        : MCCRead(3, 0, bytes.data(), 64, MCC_MODE_ASYNC),
                  1);
        ASSERT_TRUE(AsyncGate::Get().AwaitHeld());
        target.Reboot();
        ASSERT_TRUE(AwaitRebootNoted(kWait, &CountOnAnotherThread));
        target.Init();
        ASSERT_EQ(target.Open(3, 1), 0);
        ASSERT_TRUE(AwaitState(3, MCC_STATE_CONNECTED));
        while (target.WaitEvent({}, 0)) {
        }
    }   // the thread goes on
    EXPECT_TRUE(AwaitLine(write ? "CH 3 0x80 0x16" : "CH 3 0x40 0x16"));
    ASSERT_TRUE(AwaitAsyncDone());
    EXPECT_EQ(MCCGetLastError(), MCC_ERR_PROGRAM_GONE);
    EXPECT_TRUE(adapter->TargetPendingEvents().empty()) << "the next program was sent something";
    EXPECT_EQ(adapter->PeekMemory(window, 64), before);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0x6B; }));
}

INSTANTIATE_TEST_SUITE_P(Streams, AsyncForAProgramGone, testing::Bool(), [](const testing::TestParamInfo<bool>& i) {
    return std::string(i.param ? "Write" : "Read");
});

TEST_F(Streams, MaskedReadDoneEndsWithoutACallback)
{
    MCCSetChannelEventMask(3, 0x40);
    std::vector<uint8_t> buffer(8);
    EXPECT_EQ(MCCRead(3, 0, buffer.data(), 8, 1), 1);
    EXPECT_TRUE(AwaitAsyncDone());
    // A synchronous write's HOST_WRITE_DONE is queued after the masked
    // event would have been: once it has come, that one never will.
    EXPECT_EQ(MCCWrite(3, 0, buffer.data(), 8, 0), 1);
    EXPECT_TRUE(AwaitLine("CH 3 0x80 0x0"));
    for (auto& l : Lines()) EXPECT_EQ(l.find("0x40 "), std::string::npos) << l;
}

TEST_F(Streams, CloseDuringAPendingTransferThenANewOne)
{
    std::vector<uint8_t> data(64, 0x11);
    std::vector<uint8_t> more(64, 0x22);
    {
        GateClosed closed;
        EXPECT_EQ(MCCWrite(3, 0, data.data(), 64, 1), 1);
        ASSERT_TRUE(AsyncGate::Get().AwaitHeld());
        // The gate opens once MCCClose has begun.
        auto opener = std::async(std::launch::async, [] {
            AsyncGate::Get().AwaitClose();
            AsyncGate::Get().Open();
        });
        EXPECT_EQ(MCCClose(3), 1);   // waits for the running transfer
        EXPECT_EQ(AsyncGate::Get().Ended(), 1) << "MCCClose returned while the transfer's thread was still running";
        EXPECT_EQ(MCCCheckAsyncDone(), 1);
        opener.get();
    }
    ASSERT_EQ(MCCOpen(3, 1, ChannelCallback), 1);   // the target's side is still open
    EXPECT_EQ(MCCWrite(3, 0, more.data(), 64, 1), 1);
    EXPECT_TRUE(AwaitAsyncDone());
    std::vector<uint8_t> seen;
    ASSERT_TRUE(target.ReadWindow(3, 0, 64, seen));
    EXPECT_EQ(seen, more);
    EXPECT_EQ(adapter->GetCounters().addressOverwrites, 0u);
}

}  // namespace
