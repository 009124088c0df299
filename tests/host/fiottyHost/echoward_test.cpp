// echoward in process: portvane's session on the simulated adapter, the
// server on a channel, rings written by hand (or by TtyClient) on the
// target's side.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <future>

#include "call_hold.h"
#include "child.h"
#include "echoward/echoward.h"
#include "kit/byteorder.h"
#include "kit_test_support.h"
#include "mcc_fixture.h"
#include "portvane/portvane.h"
#include "stop_behind_answer.h"
#include "usb2exi/Peers.h"

using namespace usb2exi;
using namespace usb2exi::sim;

static zvtest::PrivateNamespace gNamespace;

// Holds the start between its channel's open and its mask, and a presence
// answer in its post: the program's own definitions, passed on to the
// library's.
static CallHold gEventMaskHold;
static CallHold gNotifyHold;
static fiotest::StopBehindAnAnswer gStopBehindAnswer;

extern "C" uint16_t MCCSetChannelEventMask(int channel, uint16_t mask)
{
    gEventMaskHold.Pass();
    return RealCall(&MCCSetChannelEventMask, "MCCSetChannelEventMask")(channel, mask);
}

extern "C" int MCCNotify(int channel, uint32_t code)
{
    gNotifyHold.Pass();
    const bool answer = code == usb2exi::PresenceAnswer(usb2exi::kTtyProtocol);
    if (answer) gStopBehindAnswer.AnswerBegins();
    int r = RealCall(&MCCNotify, "MCCNotify")(channel, code);
    if (answer) gStopBehindAnswer.AnswerPosted();
    return r;
}

extern "C" int MCCClose(int channel)
{
    gStopBehindAnswer.CloseBegins();
    return RealCall(&MCCClose, "MCCClose")(channel);
}

namespace {

constexpr int kWait = 10000;
constexpr int kChannel = 6;

std::mutex gPrinted;
std::vector<std::string> gTexts;
std::atomic<bool> gPrintedOnCaller{false};
std::thread::id gCaller;

void Print(const char* text)
{
    std::lock_guard<std::mutex> g(gPrinted);
    if (std::this_thread::get_id() == gCaller) gPrintedOnCaller = true;
    gTexts.emplace_back(text);
}

std::vector<std::string> Texts()
{
    std::lock_guard<std::mutex> g(gPrinted);
    return gTexts;
}

// A record as the target lays it out: {size, 0, 0x0210, seq} then `body`
// (the caller's bytes, NUL or not), padded with `fill` to `span` bytes.
std::vector<uint8_t> Record(uint32_t size, uint32_t seq, const std::string& body, uint16_t protocol = 0x0210)
{
    std::vector<uint8_t> out;
    kit::BeWriter w(out);
    w.u32(size);
    w.u16(0);
    w.u16(protocol);
    w.u32(seq);
    w.bytes({reinterpret_cast<const uint8_t*>(body.data()), body.size()});
    return out;
}

// A text record of exactly `size` bytes: text of size - 13 characters, NUL.
std::vector<uint8_t> TextRecord(uint32_t size, uint32_t seq, char fill = 'a')
{
    return Record(size, seq, std::string(size - 13, fill) + std::string(1, '\0'));
}

class Echoward : public AdapterFixture {
protected:
    void SetUp() override
    {
        AdapterFixture::SetUp();
        {
            std::lock_guard<std::mutex> g(gPrinted);
            gTexts.clear();
        }
        gCaller = std::this_thread::get_id();
        gPrintedOnCaller = false;
        adapter->SetAutoInit(0);
        ASSERT_EQ(MCCInit(0, 5, nullptr), 1);
    }
    void TearDown() override
    {
        gEventMaskHold.Release();
        gNotifyHold.Release();
        EchowardStop();
        MCCExit();
        AdapterFixture::TearDown();
    }
    void Start()
    {
        ASSERT_EQ(EchowardStart(kChannel, Print), 1);
        ASSERT_EQ(target.Open(kChannel, 1), 0);
        ASSERT_TRUE(target.WaitState(kChannel, 1u << 3, kWait).has_value());
    }
    void Put(uint32_t offset, const std::vector<uint8_t>& bytes)
    {
        ASSERT_TRUE(target.WriteWindow(kChannel, offset, bytes));
    }
    // Posts `key` and returns the acknowledgement.
    std::optional<uint32_t> Post(uint8_t key)
    {
        if (!target.Notify(kChannel, TtyPosted(key), true)) return std::nullopt;
        auto ack = target.WaitEvent({TargetEvent::User, kChannel, 0xF00000, 0x400000}, kWait);
        if (!ack) return std::nullopt;
        return ack->code;
    }
};

// A channel of the test's own: a notification posted on it has reached its
// callback once everything the target posted before it has been through
// the channel callbacks.
constexpr int kMarkChannel = 9;
std::atomic<int> gMarks{0};
void OnMark(int, int event, int)
{
    if (event == MCC_CHANNEL_EVENT_USER_NOTIFY) ++gMarks;
}

} // namespace

// The program connects while the server is held in its start (its channel
// just opened, its mask not yet set) and asks for the presence. It gets no
// answer there: a server that does not serve yet would drop what it posts.
// Once the start is done it asks again, is answered, and its record is
// printed and acknowledged.
TEST_F(Echoward, AProgramAskingDuringTheStartIsAnsweredOnceTheServerServes)
{
    ASSERT_EQ(MCCOpen(kMarkChannel, 1, OnMark), 1);
    ASSERT_EQ(target.Open(kMarkChannel, 1), 0);
    ASSERT_EQ(target.Open(kChannel, 1), 0);
    gEventMaskHold.Arm();
    auto started = std::async(std::launch::async, [] { return EchowardStart(kChannel, Print); });
    ASSERT_TRUE(gEventMaskHold.AwaitHeld(kWait));
    ASSERT_TRUE(target.WaitState(kChannel, 1u << 3, kWait).has_value());
    ASSERT_TRUE(target.Notify(kChannel, PresenceQuery(kTtyProtocol), true));
    const int before = gMarks;
    ASSERT_TRUE(target.Notify(kMarkChannel, 0x700001, true));
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait); gMarks == before;) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the marker never reached its callback";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const EventFilter answer{TargetEvent::User, kChannel, 0xFFFFFF, PresenceAnswer(kTtyProtocol)};
    EXPECT_FALSE(target.WaitEvent(answer, 0).has_value()) << "answered by a server that does not serve yet";
    gEventMaskHold.Release();
    ASSERT_EQ(started.get(), 1);
    Put(0, TextRecord(40, 1, 'q'));
    ASSERT_TRUE(target.Notify(kChannel, PresenceQuery(kTtyProtocol), true));
    ASSERT_TRUE(target.WaitEvent(answer, kWait).has_value());
    ASSERT_TRUE(target.Notify(kChannel, TtyPosted(1), true));
    auto ack = target.WaitEvent({TargetEvent::User, kChannel, 0xF00000, 0x400000}, kWait);
    ASSERT_TRUE(ack.has_value()) << "the program was answered, then its post was lost";
    EXPECT_EQ(ack->code, 0x400201u);
    EXPECT_EQ(Texts(), (std::vector<std::string>{std::string(27, 'q')}));
}

// A server stopped on one channel and started on another: the first
// channel's callback stays registered with portvane (a close keeps it), so
// a program still there reaches the server. That channel is not served: its
// presence query gets no answer, and its post drains nothing (the served
// channel's ring, read with another program's key, would be acknowledged to
// a program that posted nothing).
TEST_F(Echoward, ProgramOnAChannelTheServerLeftIsNotServed)
{
    constexpr int kOther = 7;
    ASSERT_EQ(MCCOpen(kMarkChannel, 1, OnMark), 1);
    ASSERT_EQ(target.Open(kMarkChannel, 1), 0);
    Start();
    EchowardStop();
    ASSERT_EQ(EchowardStart(kOther, Print), 1);
    ASSERT_EQ(target.Open(kOther, 1), 0);
    ASSERT_TRUE(target.WaitState(kOther, 1u << 3, kWait).has_value());
    ASSERT_TRUE(target.WriteWindow(kOther, 0, TextRecord(40, 3, 'o')));
    ASSERT_TRUE(target.Notify(kChannel, PresenceQuery(kTtyProtocol), true));
    ASSERT_TRUE(target.Notify(kChannel, TtyPosted(3), true));
    const int before = gMarks;
    ASSERT_TRUE(target.Notify(kMarkChannel, 0x700001, true));
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait); gMarks == before;) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the marker never reached its callback";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EchowardStop();   // a drain the post started is done
    EXPECT_FALSE(target.WaitEvent({TargetEvent::User, kChannel, 0xFFFFFF, PresenceAnswer(kTtyProtocol)}, 0))
        << "answered on a channel the server does not serve";
    EXPECT_FALSE(target.WaitEvent({TargetEvent::User, kOther, 0xF00000, 0x400000}, 0))
        << "the served channel's program was acknowledged a post it never made";
    EXPECT_TRUE(Texts().empty());
}

// The presence answer is held in its post (on the event thread, the look at
// whether the server serves behind it) when EchowardStop begins. The stop
// waits for it before it closes the channel (the test lets the answer go
// once the stop waits, or has closed the channel without waiting): no
// answer is posted after the stop has returned.
TEST_F(Echoward, PresenceAnswerAndTheStopAreOneStep)
{
    Start();
    gNotifyHold.Arm();
    ASSERT_TRUE(target.Notify(kChannel, PresenceQuery(kTtyProtocol), true));
    ASSERT_TRUE(gNotifyHold.AwaitHeld(kWait));
    gStopBehindAnswer.Run(&EchowardStop, gNotifyHold, kWait);
    EXPECT_FALSE(gStopBehindAnswer.closedBeforeTheAnswer())
        << "the stop closed the channel while a presence answer was on its way";
    EXPECT_EQ(gStopBehindAnswer.answersAfterStop(), 0)
        << "a presence answer was posted after EchowardStop had returned";
    EXPECT_TRUE(target.WaitEvent({TargetEvent::User, kChannel, 0xFFFFFF, PresenceAnswer(kTtyProtocol)}, kWait));
}

TEST_F(Echoward, TwoRecordsPrintedAndAcknowledged)
{
    Start();
    Put(0, TextRecord(40, 5, 'x'));
    Put(64, TextRecord(20, 6, 'y'));
    EXPECT_EQ(Post(6), 0x400306u);
    EXPECT_EQ(Texts(), (std::vector<std::string>{std::string(27, 'x'), std::string(7, 'y')}));
    EXPECT_FALSE(gPrintedOnCaller);
    // The ring offset is now 96: a record there is the next one read.
    Put(96, TextRecord(32, 7, 'z'));
    EXPECT_EQ(Post(7), 0x400107u);
    EXPECT_EQ(Texts().back(), std::string(19, 'z'));
}

TEST_F(Echoward, RingEndWrapsToZero)
{
    Start();
    // One record of 255 units brings the ring offset to 8160.
    Put(0, TextRecord(8160, 1));
    EXPECT_EQ(Post(1), 0x40FF01u);
    Put(8160, TextRecord(32, 2, 'e'));
    EXPECT_EQ(Post(2), 0x400102u);
    Put(0, TextRecord(32, 3, 's'));
    EXPECT_EQ(Post(3), 0x400103u);
    auto texts = Texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[1], std::string(19, 'e'));
    EXPECT_EQ(texts[2], std::string(19, 's'));
}

// Drains that cannot end on their key end with 0x400000 and leave the ring
// offset on the record that failed.
TEST_F(Echoward, DrainsThatCannotFindTheirKeyFail)
{
    Start();
    struct Case {
        const char* what;
        std::vector<uint8_t> ring;
        uint8_t key;
        size_t printed;
    };
    std::vector<uint8_t> sizeZero = Record(0, 1, "");
    std::vector<uint8_t> twoThenNothing = TextRecord(32, 1);
    auto second = TextRecord(32, 2);
    twoThenNothing.insert(twoThenNothing.end(), second.begin(), second.end());
    twoThenNothing.resize(8192, 0);
    std::vector<uint8_t> wrongProtocol = Record(32, 1, std::string(20, '\0'), 0x0120);
    std::vector<uint8_t> bigSequence = Record(32, 256, std::string(20, '\0'));
    std::vector<uint8_t> tooLong = Record(8193, 1, std::string(20, '\0'));
    // Every unit a valid record of a sequence other than the key: without the
    // visited guard the walk would go round for ever.
    std::vector<uint8_t> fullRing;
    for (int i = 0; i < 256; ++i) {
        auto r = TextRecord(32, 7);
        fullRing.insert(fullRing.end(), r.begin(), r.end());
    }
    const Case cases[] = {
        {"a size-0 record that is not the key", sizeZero, 9, 1},
        {"a key no record carries", twoThenNothing, 9, 2},
        {"another protocol id", wrongProtocol, 1, 0},
        {"a sequence above 255", bigSequence, 1, 0},
        {"a size above 8192", tooLong, 1, 0},
        {"a full ring without the key", fullRing, 9, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Back to ring offset 0 with a fresh server.
        EchowardStop();
        target.Close(kChannel);
        {
            std::lock_guard<std::mutex> g(gPrinted);
            gTexts.clear();
        }
        Start();
        std::vector<uint8_t> ring = c.ring;
        ring.resize(8192, 0);
        Put(0, ring);
        EXPECT_EQ(Post(c.key), 0x400000u);
        EXPECT_EQ(Texts().size(), c.printed);
    }
    // The offset stayed on the failed record: once it is mended the next
    // drain starts there.
    Put(0, TextRecord(32, 9));
    EXPECT_EQ(Post(9), 0x400109u);
}

TEST_F(Echoward, RecordPastTheRingEndWrittenByTheTargetsWriter)
{
    Start();
    TtyClient client(target, kChannel);
    ASSERT_EQ(client.Post({std::string(8160 - 13, 'p')}, kWait), 0x40FF00u);
    ASSERT_EQ(client.ringOffset(), 8160u);
    const std::string text = "forty bytes of text across the ring end!";
    ASSERT_EQ(text.size(), 40u);
    // 53 bytes from 8160: 32 before the end, 21 from offset 0.
    EXPECT_EQ(client.Post({text}, kWait), 0x400201u);
    EXPECT_EQ(Texts().back(), text);
    EXPECT_EQ(client.Post({"next"}, kWait), 0x400102u);
    EXPECT_EQ(Texts().back(), "next");
}

TEST_F(Echoward, TextsWithoutTheirNulAreBounded)
{
    Start();
    // Size 40, no NUL anywhere in the ring: the text ends at the record's size.
    std::vector<uint8_t> ring(8192, 'B');
    auto head = Record(40, 1, "");
    std::copy(head.begin(), head.end(), ring.begin());
    Put(0, ring);
    EXPECT_EQ(Post(1), 0x400201u);
    EXPECT_EQ(Texts().back(), std::string(28, 'B'));
    // Size 8192 from offset 64, no NUL but in its own header: the text wraps
    // and ends 8180 bytes later, still inside the snapshot.
    ring.assign(8192, 'B');
    head = Record(8192, 2, "");
    std::copy(head.begin(), head.end(), ring.begin() + 64);
    Put(0, ring);
    EXPECT_EQ(Post(2), 0x400002u);
    EXPECT_EQ(Texts().back().size(), 8180u);
    // Size 12: an empty text.
    Put(64, Record(12, 3, ""));
    EXPECT_EQ(Post(3), 0x400103u);
    EXPECT_EQ(Texts().back(), "");
    // Size 5, shorter than its own header, text bytes after it: empty too.
    Put(96, Record(5, 4, "BBBB"));
    EXPECT_EQ(Post(4), 0x400104u);
    EXPECT_EQ(Texts().back(), "");
}

TEST_F(Echoward, ReadFailureIsAnswered)
{
    Start();
    Put(0, TextRecord(32, 1));
    adapter->InjectFault({FaultOp::Read, -1, 1});
    EXPECT_EQ(Post(1), 0x400000u);
    EXPECT_TRUE(Texts().empty());
    EXPECT_EQ(Post(1), 0x400101u);
}

TEST_F(Echoward, StartAndStopLinesAndNoPrint)
{
    testing::internal::CaptureStdout();
    adapter->ClearTrace();
    int withoutPrint = EchowardStart(kChannel, nullptr);
    std::string trace = adapter->TraceText();
    int first = EchowardStart(kChannel, Print);
    int second = EchowardStart(kChannel, Print);
    EchowardStop();
    EchowardStop();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "TTY server.Start.\nTTY server.NG.\n"
              "TTY server.Start.\nTTY server.READY.\n"
              "TTY server.Start.\nTTY server.NG.\n"
              "Halt TTY server.\nHalt TTY server.DONE\n"
              "Halt TTY server.\nHalt TTY server.DONE\n");
    EXPECT_EQ(withoutPrint, 0);
    EXPECT_EQ(trace.find("mcc=open"), std::string::npos) << trace;
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
}

TEST_F(Echoward, PresenceOnlyForItsProtocol)
{
    Start();
    TtyClient client(target, kChannel);
    EXPECT_TRUE(client.Presence(kWait));
    ASSERT_TRUE(target.Notify(kChannel, PresenceQuery(0x0120), true));
    EXPECT_FALSE(target.WaitEvent({TargetEvent::User, kChannel, 0xFFFFFF, PresenceAnswer(0x0120)}, 300));
}

// The presence query is any class-1 notification whose low 16 bits are
// 0x0210. Each row is followed by the plain query: the server answers in
// order, so an answered row leaves two answers and an unanswered one leaves
// one before the plain query's answer has come.
TEST_F(Echoward, PresenceByClassAndLowBits)
{
    Start();
    const struct {
        uint32_t code;
        bool answered;
    } rows[] = {{0x100210, true}, {0x110210, true}, {0x1F0210, true}, {0x200210, false}, {0x100211, false}};
    const EventFilter answer{TargetEvent::User, kChannel, 0xFFFFFF, 0x200210};
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << row.code);
        ASSERT_TRUE(target.Notify(kChannel, row.code, true));
        ASSERT_TRUE(target.Notify(kChannel, 0x100210, true));
        for (int i = 0; i < (row.answered ? 2 : 1); ++i) EXPECT_TRUE(target.WaitEvent(answer, kWait).has_value());
        EXPECT_FALSE(target.WaitEvent(answer, 0).has_value());
    }
}

TEST_F(Echoward, NotificationAtOnceAfterStartIsPrinted)
{
    ASSERT_EQ(target.Open(kChannel, 1), 0);
    Put(0, TextRecord(32, 0, 'n'));
    ASSERT_EQ(EchowardStart(kChannel, Print), 1);
    ASSERT_TRUE(target.WaitState(kChannel, 1u << 3, kWait).has_value());
    EXPECT_EQ(Post(0), 0x400100u);
    EXPECT_EQ(Texts(), std::vector<std::string>{std::string(19, 'n')});
}

// A stop with a drain pending (the event thread held in the callback's busy
// wait) ends at once, and a late notification after it changes nothing.
TEST_F(Echoward, StopEndsWithPostsInFlight)
{
    Start();
    // A long first drain (255 records, a 1 ms pause each) keeps the posts
    // behind it waiting in the callback.
    std::vector<uint8_t> longRing;
    for (uint32_t i = 0; i < 255; ++i) {
        auto r = TextRecord(32, i);
        longRing.insert(longRing.end(), r.begin(), r.end());
    }
    Put(0, longRing);
    ASSERT_TRUE(target.Notify(kChannel, TtyPosted(254), true));
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait); Texts().empty();) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the first drain never began";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const size_t queued = adapter->HostQueueLength();
    for (int i = 0; i < 20; ++i) {
        Put(0, TextRecord(32, uint32_t(i)));
        ASSERT_TRUE(target.Notify(kChannel, TtyPosted(uint8_t(i)), true));
    }
    // The event thread has taken the first of them: it waits in the
    // callback while the drain runs.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
         adapter->HostQueueLength() >= queued + 20;) {
        ASSERT_LT(std::chrono::steady_clock::now(), end);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_LT(Texts().size(), 255u) << "the first drain ended before the stop";
    auto begin = std::chrono::steady_clock::now();
    EchowardStop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    EXPECT_TRUE(target.Notify(kChannel, TtyPosted(1), true));
    // The event thread is free while no server runs: another channel's
    // notification reaches its callback.
    static std::atomic<int> otherEvents{0};
    otherEvents = 0;
    const int other = kChannel + 1;
    ASSERT_EQ(MCCOpen(other, 1, [](int, int event, int) {
                  if (event == MCC_CHANNEL_EVENT_USER_NOTIFY) ++otherEvents;
              }),
              1);
    MCCSetChannelEventMask(other, 0xF0);
    ASSERT_EQ(target.Open(other, 1), 0);
    ASSERT_TRUE(target.WaitState(other, 1u << 3, kWait).has_value());
    ASSERT_TRUE(target.Notify(other, TtyPosted(1), true));
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait); otherEvents == 0;) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the other channel's notification never came";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(otherEvents, 1);
    MCCClose(other);
    target.Close(other);
    // The event thread was not left waiting: a new server is served once
    // the notifications still queued for the old one have gone by.
    target.Close(kChannel);
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
         adapter->HostQueueLength() > 0;) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the notifications for the old server never went by";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Start();
    // What the old server answered before its stop is not the new one's.
    while (target.WaitEvent({TargetEvent::User, kChannel, 0, 0}, 0)) {
    }
    Put(0, TextRecord(32, 4));
    EXPECT_EQ(Post(4), 0x400104u);
}

// Both servers loaded in one process keep their own state: the libraries
// export only their entries and the ordinal table.
TEST(EchowardLibrary, ExportsOnlyItsEntries)
{
    KIT_REQUIRE_PROGRAM("nm");
    for (const char* name : {"libechoward.so", "libechowardD.so"}) {
        auto path = kittest::binPath(name);
        auto r = kittest::shell("nm -D --defined-only " + path.string() + " | awk '{print $3}' | sort");
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "EchowardStart\nEchowardStop\nzv_export_table\n") << name;
    }
}
