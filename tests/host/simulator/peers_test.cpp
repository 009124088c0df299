// The target peers: their records against the Python oracle of the layouts,
// and their choreography against a host scripted here with plain driver
// calls, following the servers' steps.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "kit/byteorder.h"
#include "kit/cmdline.h"
#include "kit_test_support.h"
#include "sim_test_util.h"
#include "usb2exi/MccFirmware.h"
#include "usb2exi/Peers.h"

using namespace usb2exi;
using namespace usb2exi::sim;
using namespace simtest;

namespace {

constexpr int kWait = 10000;

// Evaluates Python expressions over the layout module (one interpreter for
// all of them) and returns each result's text.
std::vector<std::string> Oracle(const std::vector<std::string>& expressions)
{
    std::string script = "import sys; sys.path.insert(0, '" KIT_SOURCE_DIR "/simulator/python'); import mccformats as m";
    for (const auto& e : expressions) script += "; print(" + e + ")";
    auto r = kittest::run({"python3", "-c", script});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(r.out.substr(at, nl - at));
    lines.resize(expressions.size());
    return lines;
}

TEST(PeerRecords, EncodersAgreeWithTheLayoutOracle)
{
    KIT_REQUIRE_PROGRAM("python3");
    const uint8_t payload[] = {0, 0, 0, 7, 0, 0, 0x20, 0};
    auto o = Oracle({"m.fio_packet(4, 9, bytes.fromhex('0000000700002000')).hex()", "m.tty_record(5, b'hello').hex()",
                     "m.stream_header(3, 2).hex()", "hex(m.ioctl_code(3))"});
    EXPECT_EQ(kit::hex(EncodeFioPacket(4, 9, payload)), o[0]);
    EXPECT_EQ(kit::hex(EncodeTtyRecord(5, "hello")), o[1]);
    EXPECT_EQ(kit::hex(EncodeStreamHeader(3, 2)), o[2]);
    EXPECT_EQ(o[3], "0x22200c");
    // Hand-worked: 16 + 8 bytes, protocol 0x0120, type 4, sequence 9.
    EXPECT_EQ(kit::hex(EncodeFioPacket(4, 9, payload)), "000000180000012000000004000000090000000700002000");
}

template <typename Record> std::string RecordHex(const Record& r)
{
    std::vector<uint8_t> bytes;
    kit::LeWriter(bytes).record(r);
    return kit::hex(bytes);
}

std::string Number(uint32_t v) { return std::to_string(v); }

// Every field, word and record the host libraries and the simulated adapter
// share through usb2exi/MccFirmware.h, usb2exi/Usb2ExiDriver.h and
// usb2exi/ChannelRecords.h, against the same layouts written from their
// tables in Python.
TEST(ProtocolRecords, SharedDeclarationsAgreeWithTheLayoutOracle)
{
    KIT_REQUIRE_PROGRAM("python3");
    MccFreeBlocksReply freeBlocks;
    freeBlocks.total = 255;
    freeBlocks.free = 200;
    freeBlocks.largest = 151;
    MccEventMaskReply eventMask;
    eventMask.status = 5;
    eventMask.previous = 0x1234;
    MccStreamHeader stream;
    stream.blocks = 0x10203;
    stream.channel = 9;
    const auto [notifyValue, notifyIndex] = std::pair{NotifyValue(0xABCDEF), NotifyIndex(NotifyTarget(7, true), 0xABCDEF)};
    const HostEvent unpacked = UnpackHostEvent(0x1DABCDEF);
    struct Case {
        std::string mine;
        std::string oracle;
    };
    const std::vector<Case> cases = {
        {RecordHex(MccChannelEntry{4, 2, MCC_STATE_CONNECTED, 1}),
         "m.channel_entry(4, 2, m.CONNECT_STATES['connected'], 1).hex()"},
        {Number(MCC_STATE_CLOSED) + Number(MCC_STATE_ONE_SIDE) + Number(MCC_STATE_CLOSING),
         "'%d%d%d' % (m.CONNECT_STATES['closed'], m.CONNECT_STATES['one_side'], m.CONNECT_STATES['closing'])"},
        {Number(MccCommandIndex(kClearAtSessionEnd, kMccClearStatus)), "m.mcc_index(0x3B, 11)"},
        {Number(IndexHighByte(0x0E0B)) + "," + Number(MccCommandOf(0x0E0B)), "'14,11'"},
        {Number(notifyValue) + "," + Number(notifyIndex), "'%d,%d' % m.notify_fields(0xABCDEF, 7, True)"},
        {Number(NotifyIndex(NotifyTarget(7, false), 0xABCDEF)), "m.notify_fields(0xABCDEF, 7)[1]"},
        {Number(NotifyIndex(0, kSysNotifyTableChanged)) + "," + Number(NotifyValue(kSysNotifyTableChanged)),
         "'%d,%d' % m.notify_fields(5)[::-1]"},
        {Number(NotifyCode(notifyValue, notifyIndex)) + "," + Number(NotifyChannel(notifyIndex)) + "," +
             Number(NotifyIsUser(notifyIndex)),
         "'%d,7,1' % 0xABCDEF"},
        {Number(MailboxValue(0x12345678)) + "," + Number(MailboxIndex(0x12345678)) + "," +
             Number(MailboxWord(0x1234, 0x5678)),
         "'%d,%d,%d' % (m.mailbox_fields(0x12345678) + (0x12345678,))"},
        {Number(StreamStartValue(12)) + "," + Number(StreamStartChannel(0x0C00)),
         "'%d,12' % m.stream_start_value(12)"},
        {Number(kClearTargetPing) + "," + Number(kClearPingAnswer) + "," + Number(kClearEvent) + "," +
             Number(kClearReboot),
         "','.join(str(m.clear_status_mask(b)) for b in ('target_ping', 'ping_answer', 'event', 'reboot'))"},
        {Number(kClearAtSessionStart) + "," + Number(kClearAtSessionEnd),
         "'%d,%d' % (m.clear_status_mask('target_init', 'bit25', 'target_ping', 'ping_answer'), "
         "m.clear_status_mask('target_init', 'bit25', 'target_ping', 'ping_answer', 'event'))"},
        {Number(ClearedStatusBits(kClearAtSessionEnd)),
         "sum(1 << m.STATUS_BITS[b] for b in ('target_init', 'bit25', 'target_ping', 'ping_answer', 'event'))"},
        {Number(CompletionWord(11, MCC_CHANNEL_EVENT_WRITE_DONE)), "m.completion_word(11, 0x20)"},
        {Number(CompletionChannel(0x0B000020)) + "," + Number(CompletionCode(0x0B000020)), "'11,32'"},
        {Number(PackHostEvent(1, 13, 0xABCDEF)), "m.host_event_word(1, 13, 0xABCDEF)"},
        {Number(unpacked.group) + "," + Number(unpacked.channel) + "," + Number(unpacked.code),
         "'1,13,%d' % 0xABCDEF"},
        {RecordHex(freeBlocks), "m.free_blocks_reply(255, 200, 151).hex()"},
        {RecordHex(eventMask), "m.event_mask_reply(5, 0x1234).hex()"},
        {RecordHex(stream), "m.stream_header(0x10203, 9).hex()"},
        {RecordHex(FioPacketHeader{40, 0, kFioProtocol, 5, 9}), "m.fio_header(40, m.FIO_PROTOCOL, 5, 9).hex()"},
        {RecordHex(TtyRecordHeader{18, 0, kTtyProtocol, 200}), "m.tty_record(200, b'hello')[:12].hex()"},
        {Number(PresenceQuery(kFioProtocol)) + "," + Number(PresenceAnswer(kTtyProtocol)),
         "'%d,%d' % (m.presence_query(m.FIO_PROTOCOL), m.presence_answer(m.TTY_PROTOCOL))"},
        {Number(TtyPosted(17)) + "," + Number(TtyAck(300, 17)) + "," + Number(kNotifyFioPacket),
         "'%d,%d,%d' % (m.tty_posted(17), m.tty_ack(300 & 0xFF, 17), m.FIO_PACKET_POSTED)"},
        {Number(NotifyClass(TtyAck(3, 1))) + "," + Number(NotifyClass(kNotifyFioPacket)), "'4,15'"},
    };
    std::vector<std::string> expressions;
    for (const Case& c : cases) expressions.push_back(c.oracle);
    const auto o = Oracle(expressions);
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].mine, o[i]) << cases[i].oracle;
}

// The host side, scripted with the driver calls the libraries make.
class PeerTest : public ::testing::Test {
public:
    void SetUp() override
    {
        install_ = std::make_unique<ScopedInstall>(0, adapter);
        h = OpenAdapter(0, true);
        ASSERT_TRUE(zv::IsValidHandleValue(h));
    }
    void TearDown() override
    {
        zv::CloseHandle(h);
        install_.reset();
    }
    // The next host event word, polled as the event thread does.
    uint32_t NextEvent(int timeoutMs = kWait)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (Status(h) & kStatusEvent) return GetEvent(h);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 0;
    }
    // Skips events until this one comes.
    bool Expect(uint32_t word)
    {
        for (uint32_t w = NextEvent(); w != 0; w = NextEvent())
            if (w == word) return true;
        return false;
    }
    bool WaitState(int ch, bool equal, uint8_t state)
    {
        for (int i = 0; i < kWait; ++i) {
            if ((adapter->Entry(ch).connect == state) == equal) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    uint32_t Base(int ch) { return adapter->Entry(ch).top * 8192u; }
    bool HostWrite(int ch, uint32_t offset, const std::vector<uint8_t>& data, bool completion)
    {
        zv::DWORD n = 0;
        bool set = completion ? SetAddress2(h, true, Base(ch) + offset, uint32_t(ch) << 24 | kEvWriteDone)
                              : SetAddress(h, true, Base(ch) + offset);
        return set && zv::WriteFile(h, data.data(), uint32_t(data.size()), &n, nullptr) && n == data.size();
    }
    std::vector<uint8_t> HostRead(int ch, uint32_t offset, uint32_t size)
    {
        std::vector<uint8_t> out(size);
        zv::DWORD n = 0;
        if (!SetAddress(h, false, Base(ch) + offset) || !zv::ReadFile(h, out.data(), size, &n, nullptr)) out.clear();
        return out;
    }
    void Notify(int ch, uint32_t code, bool user)
    {
        ASSERT_TRUE(Vendor(h, kReqChannelNotify, uint16_t(code), uint16_t((ch | (user ? 0x10 : 0)) << 8 | code >> 16), 1));
    }
    void Reply(int ch, uint32_t type, uint32_t seq, std::vector<uint32_t> words)
    {
        std::vector<uint8_t> r(32 + 4 * words.size());
        kit::storeBe32(&r[0], uint32_t(16 + 4 * words.size() + 16));
        kit::storeBe16(&r[6], kFioProtocol);
        kit::storeBe32(&r[8], type);
        kit::storeBe32(&r[12], seq);
        for (size_t i = 0; i < words.size(); ++i) kit::storeBe32(&r[16 + 4 * i], words[i]);
        ASSERT_TRUE(HostWrite(ch, 0, r, false));
        Notify(ch, kNotifyFioPacket, true);
    }
    static std::vector<uint8_t> Pattern(size_t n)
    {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + (i >> 9));
        return v;
    }

    std::shared_ptr<AdapterSim> adapter = std::make_shared<AdapterSim>();
    LocalTarget target{adapter};
    zv::HANDLE h = zv::INVALID_HANDLE_VALUE;

private:
    std::unique_ptr<ScopedInstall> install_;
};

TEST_F(PeerTest, TtyRecordsGoIntoTheRingAndTheAckComesBack)
{
    KIT_REQUIRE_PROGRAM("python3");
    ASSERT_EQ(Mcc(h, 2, kMccOpen, 1), 0);
    TtyClient tty(target, 2);
    ASSERT_TRUE(tty.Connect(kWait));
    auto o = Oracle({"m.tty_record(0, b'hello').hex()", "m.tty_record(1, b'x' * 30).hex()"});
    const std::string& first = o[0];
    const std::string& second = o[1];
    auto posted = std::async(std::launch::async, [&] { return tty.Post({"hello", std::string(30, 'x')}, kWait); });
    ASSERT_TRUE(Expect(1u << 28 | 2u << 24 | 0x300001));   // key = the last sequence number
    std::string ring = kit::hex(HostRead(2, 0, 96));
    EXPECT_EQ(ring.substr(0, first.size()), first);
    EXPECT_EQ(ring.substr(64, second.size()), second);    // next record 32 bytes on
    Notify(2, 0x400000 | 3 << 8 | 1, true);
    EXPECT_EQ(posted.get(), 0x400301u);
    EXPECT_EQ(tty.ringOffset(), 96u);
    std::vector<std::string> tooMany(128, "0123456789abcdefghij");   // two units each
    EXPECT_FALSE(tty.Post(tooMany, 10));
}

TEST_F(PeerTest, FioPresenceAndAPlainRequest)
{
    ASSERT_EQ(Mcc(h, 3, kMccOpen, 2), 0);
    FioClient fio(target, 3, 2);
    ASSERT_TRUE(fio.Connect(kWait));
    auto present = std::async(std::launch::async, [&] { return fio.Presence(kWait); });
    ASSERT_TRUE(Expect(1u << 28 | 3u << 24 | 0x100120));
    Notify(3, 0x200120, true);
    EXPECT_TRUE(present.get());

    const uint8_t payload[] = {0, 0, 0, 5};
    auto call = std::async(std::launch::async, [&] { return fio.Call(14, payload, kWait); });
    ASSERT_TRUE(Expect(1u << 28 | 3u << 24 | kNotifyFioPacket));
    auto packet = HostRead(3, 0, 20);
    EXPECT_EQ(packet, EncodeFioPacket(14, 1, payload));
    Reply(3, 15, 1, {13});
    auto reply = call.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, 15u);
    EXPECT_EQ(reply->seq, 1u);
    EXPECT_EQ(reply->size, 36u);
    EXPECT_EQ(reply->Word(0), 13u);
}

// A packet announced in place of the request's reply (the answer to a
// request of a program before this one, with another sequence number or
// type, or the request itself still in the window) is skipped and kept to be
// reported; the call waits on and takes its own reply.
TEST_F(PeerTest, FioReplyOfAnotherRequestIsSkippedAndTheOwnOneTaken)
{
    ASSERT_EQ(Mcc(h, 3, kMccOpen, 1), 0);
    FioClient fio(target, 3, 1);
    ASSERT_TRUE(fio.Connect(kWait));
    const uint8_t payload[] = {0, 0, 0, 5};
    struct Stranger {
        uint32_t type;
        uint32_t seqAhead;   // added to the request's own number
    };
    // Another sequence number; the request's own number with another type;
    // the request itself, as it stands in the window.
    const Stranger strangers[] = {{15, 1}, {1, 0}, {14, 0}};
    auto windowReads = [&] { return kittest::countOf(adapter->TraceText(), "target readwindow ch=3"); };
    uint32_t seq = 0;
    for (const Stranger& stranger : strangers) {
        ++seq;
        auto call = std::async(std::launch::async, [&] { return fio.Call(14, payload, kWait); });
        ASSERT_TRUE(Expect(1u << 28 | 3u << 24 | kNotifyFioPacket));
        const size_t readsBefore = windowReads();
        Reply(3, stranger.type, seq + stranger.seqAhead, {0, 13});
        // The client has read the stranger (its header, then the packet)
        // before the own reply takes its place.
        for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
             windowReads() < readsBefore + 2 && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Reply(3, 15, seq, {0});
        auto reply = call.get();
        ASSERT_TRUE(reply.has_value()) << stranger.type;
        EXPECT_EQ(reply->type, 15u);
        EXPECT_EQ(reply->seq, seq);
        ASSERT_TRUE(fio.foreignReply().has_value());
        EXPECT_EQ(fio.foreignReply()->type, stranger.type);
        EXPECT_EQ(fio.foreignReply()->seq, seq + stranger.seqAhead);
    }
    // A call with no stranger reports none.
    auto call = std::async(std::launch::async, [&] { return fio.Call(14, payload, kWait); });
    ASSERT_TRUE(Expect(1u << 28 | 3u << 24 | kNotifyFioPacket));
    Reply(3, 15, seq + 1, {0});
    ASSERT_TRUE(call.get().has_value());
    EXPECT_FALSE(fio.foreignReply().has_value());
}

// The host's side of a READ whose whole windows go as a stream, as the
// file-I/O server runs it: first part, then the stream in stream mode, then
// back to the normal open, then the reply.
void HostServesRead(PeerTest& t, int ch, const std::vector<uint8_t>& file, uint32_t n, uint32_t seq, bool secondStream)
{
    zv::HANDLE h = t.h;
    uint32_t window = 8192, wholeWindows = n / window, firstBytes = (n - wholeWindows * window + 31) / 32 * 32;
    ASSERT_TRUE(t.Expect(1u << 28 | ch << 24 | kNotifyFioPacket));
    auto packet = t.HostRead(ch, 0, 24);
    EXPECT_EQ(kit::loadBe32(&packet[20]), n);
    // First part, with the completion word (the host's mask is 0 here).
    ASSERT_TRUE(t.HostWrite(ch, 0, {file.begin(), file.begin() + firstBytes}, true));
    ASSERT_TRUE(t.Expect(ch << 24 | kEvReadDone));            // the target took it
    // Stream: the target leaves, the host reopens in stream mode.
    ASSERT_TRUE(t.WaitState(ch, false, 3));
    ASSERT_EQ(Mcc(h, ch, kMccClose), 0);
    ASSERT_EQ(Mcc(h, ch, kMccOpen, 1), 0);
    if (secondStream) {
        t.Notify(ch, 0, true);                                 // the opening notification of a later stream
        ASSERT_TRUE(t.Expect(1u << 28 | ch << 24 | 0));        // the target's answer
    }
    ASSERT_TRUE(t.WaitState(ch, true, 3));
    ASSERT_TRUE(t.HostWrite(ch, 0, EncodeStreamHeader(wholeWindows, uint8_t(ch)), true));
    ASSERT_TRUE(t.Expect(ch << 24 | kEvReadDone));            // header read
    ASSERT_TRUE(Vendor(h, kReqStreamWriteStart, uint16_t(ch << 8), uint16_t(wholeWindows), 0));
    zv::DWORD moved = 0;
    ASSERT_TRUE(zv::WriteFile(h, file.data() + firstBytes, wholeWindows * window, &moved, nullptr));
    ASSERT_TRUE(t.Expect(ch << 24 | kEvReadDone));            // data taken
    ASSERT_TRUE(t.WaitState(ch, false, 3));
    ASSERT_EQ(Mcc(h, ch, kMccClose), 0);
    ASSERT_TRUE(t.WaitState(ch, false, 0));
    ASSERT_EQ(Mcc(h, ch, kMccOpen, 1), 0);
    ASSERT_TRUE(t.WaitState(ch, true, 3));
    t.Reply(ch, 5, seq, {0, n});
}

// READ of one window + 100 bytes through a one-block channel: the first
// 128 bytes through the window, one block as a stream, then the reply; a
// second READ's stream begins with the host's notification of code 0.
TEST_F(PeerTest, FioReadTakesTheFirstPartAndTheStream)
{
    const int ch = 3;
    ASSERT_EQ(Mcc(h, ch, kMccOpen, 1), 0);
    FioClient fio(target, ch, 1);
    ASSERT_TRUE(fio.Connect(kWait));
    auto file = Pattern(3 * 8192);
    for (uint32_t seq = 1; seq <= 2; ++seq) {
        std::vector<uint8_t> data;
        uint32_t n = seq == 1 ? 8192 + 100 : 2 * 8192 + 4;
        auto read = std::async(std::launch::async, [&] { return fio.Read(7, n, data, kWait); });
        HostServesRead(*this, ch, file, n, seq, seq == 2);
        auto reply = read.get();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Word(1), n);
        EXPECT_EQ(data, std::vector<uint8_t>(file.begin(), file.begin() + n));
    }
    EXPECT_EQ(adapter->GetCounters().unarmedTransfers, 0u);
}

// WRITE of 10000 bytes: the target streams two blocks, the host reads them.
TEST_F(PeerTest, FioWriteSendsTheDataAsAStream)
{
    const int ch = 4;
    ASSERT_EQ(Mcc(h, ch, kMccOpen, 1), 0);
    FioClient fio(target, ch, 1);
    ASSERT_TRUE(fio.Connect(kWait));
    auto file = Pattern(10000);
    auto write = std::async(std::launch::async, [&] { return fio.Write(9, file, kWait); });
    ASSERT_TRUE(Expect(1u << 28 | ch << 24 | kNotifyFioPacket));
    // The request, read with the completion word the client waits for.
    std::vector<uint8_t> packet(24);
    zv::DWORD taken = 0;
    ASSERT_TRUE(SetAddress2(h, false, Base(ch), uint32_t(ch) << 24 | kEvReadDone));
    ASSERT_TRUE(zv::ReadFile(h, packet.data(), 24, &taken, nullptr));
    EXPECT_EQ(kit::loadBe32(&packet[20]), 10000u);
    ASSERT_TRUE(WaitState(ch, false, 3));
    ASSERT_EQ(Mcc(h, ch, kMccClose), 0);
    ASSERT_EQ(Mcc(h, ch, kMccOpen, 1), 0);
    ASSERT_TRUE(Expect(ch << 24 | kEvWriteDone));           // the target wrote its header
    auto header = HostRead(ch, 0, 16);
    ASSERT_EQ(kit::loadBe32(header.data()), 2u);
    ASSERT_TRUE(Vendor(h, kReqStreamReadStart, ch << 8, 2, 0));
    Notify(ch, kEvReadDone, false);
    std::vector<uint8_t> got(2 * 8192);
    zv::DWORD n = 0;
    ASSERT_TRUE(SetAddress2(h, false, kStreamReadAddress, kStreamReadCompletion));
    ASSERT_TRUE(zv::ReadFile(h, got.data(), uint32_t(got.size()), &n, nullptr));
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 10000), file);
    ASSERT_EQ(Mcc(h, ch, kMccClose), 0);
    ASSERT_TRUE(WaitState(ch, true, 0));
    ASSERT_EQ(Mcc(h, ch, kMccOpen, 1), 0);
    ASSERT_TRUE(WaitState(ch, true, 3));
    Reply(ch, 7, 1, {0, 10000});
    auto reply = write.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Word(1), 10000u);
}

} // namespace
