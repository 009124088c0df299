// The file-I/O server in the worst orders a loaded machine can give, forced:
// a thread of the libraries is held at a named call (call_hold.h) while the
// target program reboots, the next one connects, or it asks for the
// server's presence; then let go. In process: portvane on the simulated
// adapter, the target's side driven step by step.
//
// - A request belongs to the program that posted it: held before it looks
//   at its request, the server carries out nothing of a program that has
//   rebooted since, even when the next program is already connected.
// - The presence query is answered only while the server serves: not in
//   the start before its channel is ready, not once its stop has begun. A
//   program that asks after the answer (as it should) is always served.
// - A stream of a program that rebooted before the stream began ends at
//   once, wherever the reboot fell around the stream's open.
// - A stop that begins while the service thread is about to open the
//   stream side (an open that undoes the stop's close of the channel when it
//   comes after it) or has just opened it ends that stream before it
//   starts: the stop returns at once and nothing is sent, whether the
//   program waits or takes its stream.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "call_hold.h"
#include "fio_target_steps.h"
#include "fio_test_bytes.h"
#include "stop_behind_answer.h"
#include "kit/byteorder.h"
#include "kit_test_support.h"
#include "mcc_fixture.h"
#include "portvane/portvane.h"
#include "quillhost/quillhost.h"
#include "usb2exi/Peers.h"

namespace fs = std::filesystem;
using namespace usb2exi;
using namespace usb2exi::sim;
using Clock = std::chrono::steady_clock;

namespace {

CallHold gRebootCountHold;
CallHold gStreamOpenHold;      // before the library's MCCStreamOpen
CallHold gStreamOpenedHold;    // after it
CallHold gEventMaskHold;
CallHold gCloseHold;
CallHold gWriteHold;
CallHold gNotifyHold;
// Held at the first look (MCCRebootCount) that comes once a descriptor of
// the process on gReadPastFile stands at gReadPastBytes or further: the
// server has read that much of the file.
CallHold gLookAfterReadingHold;
std::atomic<bool> gLookAfterReading{false};
std::string gReadPastFile;
off_t gReadPastBytes = 0;
std::atomic<int> gClosesDone{0};   // MCCClose calls that have returned
std::atomic<int> gStreamWritesBegun{0};   // MCCStreamWrite calls that have begun
fiotest::StopBehindAnAnswer gStopBehindAnswer;

// A descriptor of this process open on `path` (the kernel's own account,
// /proc/self/fd and fdinfo) stands at `bytes` or further.
bool FileReadPast(const std::string& path, off_t bytes)
{
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkError;
        if (std::filesystem::read_symlink(fd.path(), linkError) != path) continue;
        std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
        std::string key;
        long long pos = 0;
        if (info >> key >> pos && key == "pos:" && pos >= bytes) return true;
    }
    return false;
}

} // namespace

// The server's calls, held where a test asks.
extern "C" {

uint32_t MCCRebootCount(void)
{
    gRebootCountHold.Pass();
    if (gLookAfterReading && FileReadPast(gReadPastFile, gReadPastBytes)) gLookAfterReadingHold.Pass();
    return RealCall(&MCCRebootCount, "MCCRebootCount")();
}

int MCCStreamOpen(int channel, uint8_t blocks)
{
    gStreamOpenHold.Pass();
    int r = RealCall(&MCCStreamOpen, "MCCStreamOpen")(channel, blocks);
    gStreamOpenedHold.Pass();
    return r;
}

uint16_t MCCSetChannelEventMask(int channel, uint16_t mask)
{
    gEventMaskHold.Pass();
    return RealCall(&MCCSetChannelEventMask, "MCCSetChannelEventMask")(channel, mask);
}

int MCCWrite(int channel, uint32_t offset, const void* buffer, uint32_t size, int mode)
{
    gWriteHold.Pass();
    return RealCall(&MCCWrite, "MCCWrite")(channel, offset, buffer, size, mode);
}

int MCCNotify(int channel, uint32_t code)
{
    gNotifyHold.Pass();
    const bool answer = code == usb2exi::PresenceAnswer(usb2exi::kFioProtocol);
    if (answer) gStopBehindAnswer.AnswerBegins();
    int r = RealCall(&MCCNotify, "MCCNotify")(channel, code);
    if (answer) gStopBehindAnswer.AnswerPosted();
    return r;
}

int MCCStreamWrite(int channel, const void* buffer, uint32_t blocks)
{
    ++gStreamWritesBegun;
    return RealCall(&MCCStreamWrite, "MCCStreamWrite")(channel, buffer, blocks);
}

int MCCClose(int channel)
{
    gStopBehindAnswer.CloseBegins();
    gCloseHold.Pass();
    int r = RealCall(&MCCClose, "MCCClose")(channel);
    ++gClosesDone;
    return r;
}

} // extern "C"

namespace {

using fiotest::PostRequest;
using fiotest::Words;

constexpr int kWait = 20000;
constexpr int kChannel = 5;
// A channel of the test's own: its callback runs on the event thread, which
// tells that thread apart and shows how far the event thread has come.
constexpr int kMarkChannel = 9;
constexpr uint32_t kMark = 0x700001;
// The rebooted program's waits lasted 30 s each; the next program is
// served well within this.
constexpr auto kPrompt = std::chrono::seconds(5);
// A stop whose stream waits lasted 30 s each returns well within this.
constexpr auto kStopPrompt = std::chrono::seconds(2);

std::atomic<int> gReboots{0};
void OnSystem(int event)
{
    if (event == MCC_SYSEVENT_REBOOT) ++gReboots;
}

std::mutex gMarkMutex;
std::thread::id gEventThread;
std::atomic<int> gMarks{0};
void OnMark(int, int event, int value)
{
    if (event == MCC_CHANNEL_EVENT_CONNECTED) {
        std::lock_guard<std::mutex> g(gMarkMutex);
        gEventThread = std::this_thread::get_id();
    }
    if (event == MCC_CHANNEL_EVENT_USER_NOTIFY && uint32_t(value) == kMark) ++gMarks;
}

// Asks until the server answers: a query it does not answer yet (while an
// earlier program's request is still being done with) is asked again.
bool PresenceAnswered(FioClient& client)
{
    for (auto end = Clock::now() + std::chrono::milliseconds(kWait); Clock::now() < end;)
        if (client.Presence(200)) return true;
    return false;
}

class Orders : public AdapterFixture {
protected:
    void SetUp() override
    {
        AdapterFixture::SetUp();
        root = fs::temp_directory_path() / ("orders-" + std::to_string(std::random_device{}()));
        fs::create_directories(root);
        kittest::writeText(root / "keep.txt", kKept);
        kittest::writeText(root / "small.txt", kSmall);
        kittest::writeFile(root / "big.bin", fiotest::Pattern(2 * 8192, 3));
        gReboots = 0;
        gMarks = 0;
        adapter->SetAutoInit(0);
        {
            // The event thread of this test's session: the one of a test
            // before it has ended with its session.
            std::lock_guard<std::mutex> g(gMarkMutex);
            gEventThread = {};
        }
        ASSERT_EQ(MCCInit(0, 5, OnSystem), 1);
        target.Init();
        ASSERT_EQ(MCCOpen(kMarkChannel, 1, OnMark), 1);
        ASSERT_EQ(target.Open(kMarkChannel, 1), 0);
        for (auto end = Clock::now() + std::chrono::milliseconds(kWait); EventThread() == std::thread::id{};) {
            ASSERT_LT(Clock::now(), end) << "the marker channel's CONNECTED never came";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void TearDown() override
    {
        gLookAfterReading = false;
        for (CallHold* h : {&gRebootCountHold, &gStreamOpenHold, &gStreamOpenedHold, &gEventMaskHold, &gCloseHold,
                            &gWriteHold, &gNotifyHold, &gLookAfterReadingHold})
            h->Release();
        QuillhostStop();
        MCCExit();
        fs::remove_all(root);
        AdapterFixture::TearDown();
    }

    static std::thread::id EventThread()
    {
        std::lock_guard<std::mutex> g(gMarkMutex);
        return gEventThread;
    }

    // Everything the target posted before this call has been through the
    // channel callbacks: the marker posted now has reached its own.
    void AwaitEventThreadPast()
    {
        int before = gMarks;
        ASSERT_TRUE(target.Notify(kMarkChannel, kMark, true));
        for (auto end = Clock::now() + std::chrono::milliseconds(kWait); gMarks == before;) {
            ASSERT_LT(Clock::now(), end) << "the marker never reached its callback";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // The target reboots; the host has noted it (what the next program posts
    // from now on reaches the host) and reported it.
    void RebootNoted()
    {
        target.Reboot();
        ASSERT_TRUE(AwaitRebootNoted(kWait, &MCCRebootCount));
        for (auto end = Clock::now() + std::chrono::milliseconds(kWait); gReboots == 0;) {
            ASSERT_LT(Clock::now(), end) << "no MCC_SYSEVENT_REBOOT";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The marker channel's target side went with the reboot.
        target.Init();
        ASSERT_EQ(target.Open(kMarkChannel, 1), 0);
    }

    // A program as the manual says: connected, the presence asked until it
    // is answered, then its OPEN of small.txt and a READ of it, each with its
    // own reply.
    void NextProgramServed()
    {
        FioClient next(target, kChannel, 1);
        ASSERT_TRUE(next.Connect(kWait));
        ASSERT_TRUE(PresenceAnswered(next));
        auto opened = next.Call(0, Words({0x1}, "small.txt"), kWait);
        ASSERT_TRUE(opened.has_value()) << (next.foreignReply() ? int(next.foreignReply()->type) : -1);
        EXPECT_EQ(opened->type, 1u);
        EXPECT_EQ(opened->seq, 1u);
        EXPECT_EQ(opened->Word(0), 0u);
        std::vector<uint8_t> data;
        auto read = next.Read(opened->Word(1), uint32_t(kSmall.size()), data, kWait);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->seq, 2u);
        EXPECT_EQ(std::string(data.begin(), data.end()), kSmall);
    }

    // The reply to `program`'s OPEN of small.txt (sequence `seq`) has come:
    // announced, of its type and sequence, with no error.
    void ReplyCame(FioClient& program, uint32_t seq)
    {
        ASSERT_TRUE(program.channel().WaitUser(kNotifyFioPacket, kWait)) << "the request was lost";
        std::vector<uint8_t> reply;
        ASSERT_TRUE(target.ReadWindow(kChannel, 0, 24, reply));
        EXPECT_EQ(kit::loadBe32(&reply[8]), 1u);
        EXPECT_EQ(kit::loadBe32(&reply[12]), seq);
        EXPECT_EQ(kit::loadBe32(&reply[16]), 0u);
    }

    // The server started, `program` connected and answered, the server
    // stopped; then the program posts its first request (an OPEN of `name`
    // with `flags`), which has been through the callbacks: kept for the
    // next server on the channel.
    void PostWhileStopped(FioClient& program, uint32_t flags, const std::string& name)
    {
        ASSERT_EQ(QuillhostStart(kChannel, 1, root.c_str()), 1);
        ASSERT_TRUE(program.Connect(kWait));
        ASSERT_TRUE(program.Presence(kWait));
        QuillhostStop();
        ASSERT_NO_FATAL_FAILURE(PostRequest(target, program.channel(), 0, 1, Words({flags}, name)));
        ASSERT_NO_FATAL_FAILURE(AwaitEventThreadPast());
    }

    const std::string kKept = "what an earlier program wrote\n";
    const std::string kSmall = "a small file for the next program\n";
    fs::path root;
};

// Program A posts an OPEN of keep.txt with create-always and reboots; the
// host notes the reboot and program B connects, all while the service
// thread is held at its next MCCRebootCount (a thread descheduled between
// the callback's mark and its look at the request). Let go, it finds B on
// the channel: A's request must still not be carried out, nor its reply
// reach B.
TEST_F(Orders, RequestOfAProgramThatRebootedAfterPostingIsNeverCarriedOut)
{
    ASSERT_EQ(QuillhostStart(kChannel, 1, root.c_str()), 1);
    FioClient a(target, kChannel, 1);
    ASSERT_TRUE(a.Connect(kWait));
    gRebootCountHold.Arm(EventThread());
    ASSERT_NO_FATAL_FAILURE(PostRequest(target, a.channel(), 0, 1, Words({0x202}, "keep.txt")));
    ASSERT_TRUE(gRebootCountHold.AwaitHeld(kWait));
    ASSERT_NO_FATAL_FAILURE(AwaitEventThreadPast());   // A's post has been marked pending
    ASSERT_NO_FATAL_FAILURE(RebootNoted());
    FioClient b(target, kChannel, 1);
    ASSERT_TRUE(b.Connect(kWait));
    gRebootCountHold.Release();

    ASSERT_NO_FATAL_FAILURE(NextProgramServed());
    EXPECT_EQ(kittest::readText(root / "keep.txt"), kKept) << "the rebooted program's OPEN was carried out";
}

// The server has looked at program A's request (an OPEN of keep.txt for
// reading) and is held at the write of its reply when A reboots and the
// next program connects and asks for the presence. If it is answered, the
// program posts its own OPEN: A's reply, written once the server goes on,
// must not take its place (the server would then serve its own reply as a
// request and the program would never get an answer, or get A's).
TEST_F(Orders, ReplyOfTheProgramBeforeNeverFallsOnTheNextProgramsRequest)
{
    ASSERT_EQ(QuillhostStart(kChannel, 1, root.c_str()), 1);
    FioClient a(target, kChannel, 1);
    ASSERT_TRUE(a.Connect(kWait));
    gWriteHold.Arm(EventThread());
    ASSERT_NO_FATAL_FAILURE(PostRequest(target, a.channel(), 0, 1, Words({0x1}, "keep.txt")));
    ASSERT_TRUE(gWriteHold.AwaitHeld(kWait));
    ASSERT_NO_FATAL_FAILURE(RebootNoted());
    FioClient next(target, kChannel, 1);
    ASSERT_TRUE(next.Connect(kWait));
    ASSERT_TRUE(target.Notify(kChannel, PresenceQuery(kFioProtocol), true));
    ASSERT_NO_FATAL_FAILURE(AwaitEventThreadPast());
    const bool answered = target.WaitEvent({TargetEvent::User, kChannel, 0xFFFFFF, PresenceAnswer(kFioProtocol)}, 0)
                              .has_value();
    std::future<std::optional<FioReply>> opened;
    if (answered) {
        // Its OPEN of small.txt, in the window and posted (the callback,
        // which waits while A's request is in service, may still hold it).
        const size_t posts = kittest::countOf(adapter->TraceText(), "target notify ch=5 user=1 code=0xF00000");
        opened = std::async(std::launch::async, [&] { return next.Call(0, Words({0x1}, "small.txt"), kWait); });
        for (auto end = Clock::now() + std::chrono::milliseconds(kWait);
             kittest::countOf(adapter->TraceText(), "target notify ch=5 user=1 code=0xF00000") == posts;) {
            ASSERT_LT(Clock::now(), end);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    gWriteHold.Release();
    if (answered) {
        auto reply = opened.get();
        ASSERT_TRUE(reply.has_value()) << "the next program's OPEN got no reply";
        ASSERT_EQ(reply->Word(0), 0u);
        std::vector<uint8_t> data;
        auto read = next.Read(reply->Word(1), uint32_t(kSmall.size()), data, kWait);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(std::string(data.begin(), data.end()), kSmall) << "the next program got the reply of the one before";
    } else {
        ASSERT_NO_FATAL_FAILURE(NextProgramServed());
    }
}

// Program A's READ of small.txt (a first part, no stream): the server is
// held at the first part's MCCWrite, past its last look at A, when A
// reboots, the host notes it and the next program connects. Let go, it must
// neither write A's bytes into the next program's window nor have the
// adapter tell that program the write is done; the next program, which has
// asked nothing yet, is then served as usual.
TEST_F(Orders, FirstPartOfAGoneProgramsReadNeverReachesTheNextProgram)
{
    ASSERT_EQ(QuillhostStart(kChannel, 1, root.c_str()), 1);
    FioClient a(target, kChannel, 1);
    ASSERT_TRUE(a.Connect(kWait));
    auto opened = a.Call(0, Words({0x1}, "small.txt"), kWait);
    ASSERT_TRUE(opened && opened->Word(0) == 0);
    gWriteHold.Arm(EventThread());
    ASSERT_NO_FATAL_FAILURE(
        PostRequest(target, a.channel(), 4, 2, Words({opened->Word(1), uint32_t(kSmall.size())})));
    ASSERT_TRUE(gWriteHold.AwaitHeld(kWait));
    ASSERT_NO_FATAL_FAILURE(RebootNoted());
    FioClient next(target, kChannel, 1);
    ASSERT_TRUE(next.Connect(kWait));
    next.channel().DropChannelEvents();
    gWriteHold.Release();
    // Answered once A's request is done with (no answer while it is).
    ASSERT_TRUE(PresenceAnswered(next));
    EXPECT_FALSE(target.WaitChannelEvent(kChannel, kEvWriteDone, 0)) << "a WRITE_DONE the next program never asked for";
    std::vector<uint8_t> window;
    ASSERT_TRUE(target.ReadWindow(kChannel, 0, 32, window));
    EXPECT_NE(std::string(window.begin(), window.end()).substr(0, 12), kSmall.substr(0, 12))
        << "the gone program's file bytes are in the next program's window";
    ASSERT_NO_FATAL_FAILURE(NextProgramServed());
}

// Program A's READ of a file of 1 MiB + 100 bytes with a one-block window: a
// stream of 128 blocks and a first part of 128 bytes. The server reads the
// file in pieces of 1 MiB and looks at A between them; it is held at that
// look while A reboots, the host notes it and the next program connects.
// The look finds A gone, and the server must then send nothing of the READ:
// neither A's file bytes into the next program's window nor the WRITE_DONE
// of that write, nor a stream.
TEST_F(Orders, ReadWhoseProgramGoesWhileTheFileIsReadSendsNothingToTheNextProgram)
{
    const auto bytes = fiotest::Pattern((1u << 20) + 100, 7);
    kittest::writeFile(root / "huge.bin", bytes);
    ASSERT_EQ(QuillhostStart(kChannel, 1, root.c_str()), 1);
    FioClient a(target, kChannel, 1);
    ASSERT_TRUE(a.Connect(kWait));
    auto opened = a.Call(0, Words({0x1}, "huge.bin"), kWait);
    ASSERT_TRUE(opened && opened->Word(0) == 0);
    gReadPastFile = fs::canonical(root / "huge.bin").string();
    gReadPastBytes = 1 << 20;
    gLookAfterReadingHold.Arm(EventThread());
    gLookAfterReading = true;
    ASSERT_NO_FATAL_FAILURE(
        PostRequest(target, a.channel(), 4, 2, Words({opened->Word(1), uint32_t(bytes.size())})));
    ASSERT_TRUE(gLookAfterReadingHold.AwaitHeld(kWait)) << "the server never looked after its first 1 MiB";
    ASSERT_NO_FATAL_FAILURE(RebootNoted());
    FioClient next(target, kChannel, 1);
    ASSERT_TRUE(next.Connect(kWait));
    next.channel().DropChannelEvents();
    adapter->ClearTrace();
    gLookAfterReadingHold.Release();
    // Answered once A's request is done with (no answer while it is).
    ASSERT_TRUE(PresenceAnswered(next));
    EXPECT_FALSE(target.WaitChannelEvent(kChannel, kEvWriteDone, 0)) << "a WRITE_DONE the next program never asked for";
    std::vector<uint8_t> window;
    ASSERT_TRUE(target.ReadWindow(kChannel, 0, 32, window));
    EXPECT_FALSE(std::equal(window.begin(), window.end(), bytes.begin()))
        << "the gone program's file bytes are in the next program's window";
    EXPECT_EQ(kittest::countOf(adapter->TraceText(), "write stream ch=5"), 0u);
    ASSERT_NO_FATAL_FAILURE(NextProgramServed());
}

// The host's own thread starts the server and never looks at the reboot
// count itself; the host keeps the server through a reboot. That thread's
// posts then reach the next program as any thread's that never looked:
// starting the server binds it to no program.
TEST_F(Orders, ThreadThatStartsTheServerStillPostsToTheNextProgram)
{
    constexpr uint32_t kHello = 0x123456;
    std::promise<int> started;
    std::promise<void> rebooted;
    std::promise<std::pair<int, int>> posted;
    auto start = started.get_future();
    auto result = posted.get_future();
    std::thread host([&] {
        started.set_value(QuillhostStart(kChannel, 1, root.c_str()));
        rebooted.get_future().wait();
        int r = MCCNotify(kMarkChannel, kHello);
        posted.set_value({r, int(MCCGetLastError())});
    });
    const int serverStarted = start.get();
    if (serverStarted == 1) RebootNoted();
    rebooted.set_value();
    auto [r, error] = result.get();
    host.join();
    ASSERT_EQ(serverStarted, 1);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(r, 1) << "last error " << error;
    EXPECT_TRUE(target.WaitEvent({TargetEvent::User, kMarkChannel, 0xFFFFFF, kHello}, kWait).has_value());
}

// A server stopped on one channel and started on another: the first
// channel's callback stays registered with portvane (a close keeps it), so
// a program still there reaches the server. The server does not serve that
// channel: no presence answer there, and the request is not taken for the
// served channel's (whose program would get a reply it never asked for).
// It is kept for its own channel, and the server started next there serves
// it.
TEST_F(Orders, ProgramOnAChannelTheServerLeftIsServedOnlyThere)
{
    constexpr int kOther = 6;
    ASSERT_EQ(QuillhostStart(kChannel, 1, root.c_str()), 1);
    FioClient a(target, kChannel, 1);
    ASSERT_TRUE(a.Connect(kWait));
    ASSERT_TRUE(a.Presence(kWait));
    QuillhostStop();
    ASSERT_EQ(QuillhostStart(kOther, 1, root.c_str()), 1);
    FioClient b(target, kOther, 1);
    ASSERT_TRUE(b.Connect(kWait));
    ASSERT_TRUE(b.Presence(kWait));
    ASSERT_TRUE(target.Notify(kChannel, PresenceQuery(kFioProtocol), true));
    ASSERT_NO_FATAL_FAILURE(PostRequest(target, a.channel(), 0, 1, Words({0x1}, "small.txt")));
    ASSERT_NO_FATAL_FAILURE(AwaitEventThreadPast());
    QuillhostStop();   // what the service thread took is done with
    EXPECT_FALSE(target.WaitEvent({TargetEvent::User, kChannel, 0xFFFFFF, PresenceAnswer(kFioProtocol)}, 0))
        << "answered on a channel the server does not serve";
    EXPECT_FALSE(target.WaitEvent({TargetEvent::User, kOther, 0xFFFFFF, kNotifyFioPacket}, 0))
        << "the served channel's program was announced a reply it never asked for";
    ASSERT_EQ(QuillhostStart(kChannel, 1, root.c_str()), 1);
    ASSERT_NO_FATAL_FAILURE(ReplyCame(a, 1));
}

// Program A's OPEN: the server has looked at A (still there) and is held at
// the post of its reply announcement when A reboots, the host notes the
// reboot and the next program connects. Let go, the announcement is for A
// and must not reach the next program (whose first wait would end on it).
TEST_F(Orders, ReplyAnnouncementLookedUpBeforeTheNoteNeverReachesTheNextProgram)
{
    ASSERT_EQ(QuillhostStart(kChannel, 1, root.c_str()), 1);
    FioClient a(target, kChannel, 1);
    ASSERT_TRUE(a.Connect(kWait));
    gNotifyHold.Arm(EventThread());
    ASSERT_NO_FATAL_FAILURE(PostRequest(target, a.channel(), 0, 1, Words({0x1}, "small.txt")));
    ASSERT_TRUE(gNotifyHold.AwaitHeld(kWait));
    ASSERT_NO_FATAL_FAILURE(RebootNoted());
    FioClient next(target, kChannel, 1);
    ASSERT_TRUE(next.Connect(kWait));
    gNotifyHold.Release();
    ASSERT_TRUE(PresenceAnswered(next));
    EXPECT_FALSE(target.WaitEvent({TargetEvent::User, kChannel, 0xFFFFFF, kNotifyFioPacket}, 0).has_value())
        << "the gone program's reply was announced to the next program";
    ASSERT_NO_FATAL_FAILURE(NextProgramServed());
}

// The presence answer is held in its post (on the event thread, the check
// that the server serves behind it) when QuillhostStop begins. The stop
// must not come between the check and the answer: it waits for the answer
// before it closes the channel (the test lets the answer go once the stop
// waits, or has closed the channel without waiting), so no answer is posted
// after the stop has returned. The program, answered, posts its request;
// the server started next on the channel serves it.
TEST_F(Orders, PresenceAnswerAndTheStopAreOneStep)
{
    ASSERT_EQ(QuillhostStart(kChannel, 1, root.c_str()), 1);
    FioClient program(target, kChannel, 1);
    ASSERT_TRUE(program.Connect(kWait));
    gNotifyHold.Arm();
    ASSERT_TRUE(target.Notify(kChannel, PresenceQuery(kFioProtocol), true));
    ASSERT_TRUE(gNotifyHold.AwaitHeld(kWait));
    gStopBehindAnswer.Run(&QuillhostStop, gNotifyHold, kWait);
    EXPECT_FALSE(gStopBehindAnswer.closedBeforeTheAnswer())
        << "the stop closed the channel while a presence answer was on its way";
    EXPECT_EQ(gStopBehindAnswer.answersAfterStop(), 0)
        << "a presence answer was posted after QuillhostStop had returned";
    ASSERT_TRUE(target.WaitEvent({TargetEvent::User, kChannel, 0xFFFFFF, PresenceAnswer(kFioProtocol)}, kWait));
    ASSERT_NO_FATAL_FAILURE(PostRequest(target, program.channel(), 0, 1, Words({0x1}, "small.txt")));
    ASSERT_NO_FATAL_FAILURE(AwaitEventThreadPast());
    ASSERT_EQ(QuillhostStart(kChannel, 1, root.c_str()), 1);
    ASSERT_NO_FATAL_FAILURE(ReplyCame(program, 1));
}

// A stop and a start in one process lose no request of a program that is
// still there: a request the stopping server took but did not carry out, or
// that came while no server served the channel, is served by the server
// started next on the channel. Where the stop meets the request:
// - HeldBeforeItsLook: taken, the service thread held before it looks at
//   it until the stop's MCCClose has returned;
// - PostedDuringTheStop: posted while the stop is held at its MCCClose
//   (the server no longer serves);
// - PostedBeforeTheRestart: posted once the stop has returned;
// - PostedBeforeANewSession: the same with MCCInit between the stop and
//   the start, as a host that recovers from another thread does.
struct RestartCase {
    const char* name;
    enum { kHeldBeforeItsLook, kPostedDuringTheStop, kPostedBeforeTheRestart, kPostedBeforeANewSession } when;
};
void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class StopAndStart : public Orders, public testing::WithParamInterface<RestartCase> {};

TEST_P(StopAndStart, RequestTheStopTookIsServedByTheNextServer)
{
    const auto when = GetParam().when;
    ASSERT_EQ(QuillhostStart(kChannel, 1, root.c_str()), 1);
    FioClient program(target, kChannel, 1);
    ASSERT_TRUE(program.Connect(kWait));
    ASSERT_TRUE(program.Presence(kWait));
    std::future<void> stopped;
    if (when == RestartCase::kHeldBeforeItsLook) {
        gRebootCountHold.Arm(EventThread());
        ASSERT_NO_FATAL_FAILURE(PostRequest(target, program.channel(), 0, 1, Words({0x1}, "small.txt")));
        ASSERT_TRUE(gRebootCountHold.AwaitHeld(kWait));
        const int closes = gClosesDone;
        stopped = std::async(std::launch::async, [] { QuillhostStop(); });
        for (auto end = Clock::now() + std::chrono::milliseconds(kWait); gClosesDone == closes;) {
            ASSERT_LT(Clock::now(), end) << "the stop's MCCClose never returned";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        gRebootCountHold.Release();
        stopped.get();
    } else if (when == RestartCase::kPostedDuringTheStop) {
        gCloseHold.Arm(EventThread());
        stopped = std::async(std::launch::async, [] { QuillhostStop(); });
        ASSERT_TRUE(gCloseHold.AwaitHeld(kWait));
        ASSERT_NO_FATAL_FAILURE(PostRequest(target, program.channel(), 0, 1, Words({0x1}, "small.txt")));
        ASSERT_NO_FATAL_FAILURE(AwaitEventThreadPast());
        gCloseHold.Release();
        stopped.get();
    } else {
        QuillhostStop();
        ASSERT_NO_FATAL_FAILURE(PostRequest(target, program.channel(), 0, 1, Words({0x1}, "small.txt")));
        ASSERT_NO_FATAL_FAILURE(AwaitEventThreadPast());
        if (when == RestartCase::kPostedBeforeANewSession) {
            ASSERT_EQ(MCCInit(0, 5, OnSystem), 1);
        }
    }
    ASSERT_EQ(QuillhostStart(kChannel, 1, root.c_str()), 1);
    ASSERT_NO_FATAL_FAILURE(ReplyCame(program, 1));
}

INSTANTIATE_TEST_SUITE_P(Orders, StopAndStart,
                         testing::Values(RestartCase{"HeldBeforeItsLook", RestartCase::kHeldBeforeItsLook},
                                         RestartCase{"PostedDuringTheStop", RestartCase::kPostedDuringTheStop},
                                         RestartCase{"PostedBeforeTheRestart", RestartCase::kPostedBeforeTheRestart},
                                         RestartCase{"PostedBeforeANewSession",
                                                     RestartCase::kPostedBeforeANewSession}),
                         [](const testing::TestParamInfo<RestartCase>& i) { return std::string(i.param.name); });

// A request posted while no server serves the channel, by a program that
// then reboots: the server started next does not carry it out (keep.txt,
// opened with create-always, stays as it was) and serves the next program.
TEST_F(Orders, RequestOfAProgramGoneBeforeTheRestartIsNotCarriedOut)
{
    FioClient a(target, kChannel, 1);
    ASSERT_NO_FATAL_FAILURE(PostWhileStopped(a, 0x202, "keep.txt"));
    ASSERT_NO_FATAL_FAILURE(RebootNoted());
    ASSERT_EQ(QuillhostStart(kChannel, 1, root.c_str()), 1);
    ASSERT_NO_FATAL_FAILURE(NextProgramServed());
    EXPECT_EQ(kittest::readText(root / "keep.txt"), kKept) << "the rebooted program's OPEN was carried out";
}

// A request kept for the next server (taken by the stopping server, or
// posted while none served) stays kept only while its program's side stays
// open. A program that closes its side and opens it again has given the
// request up, and its window may hold another packet by then, one it has
// not posted: here an OPEN of keep.txt with create-always. The server
// started next carries out nothing of it (keep.txt stays as it was, no
// reply is announced); the program, answered, then posts the packet and it
// is carried out once.
TEST_F(Orders, KeptRequestEndsWhenItsProgramClosesItsSide)
{
    FioClient program(target, kChannel, 1);
    ASSERT_NO_FATAL_FAILURE(PostWhileStopped(program, 0x1, "small.txt"));
    ASSERT_EQ(target.Close(kChannel), 0);
    ASSERT_EQ(target.Open(kChannel, 1), 0);
    ASSERT_TRUE(target.WriteWindow(kChannel, 0, EncodeFioPacket(0, 2, Words({0x202}, "keep.txt"))));

    ASSERT_EQ(QuillhostStart(kChannel, 1, root.c_str()), 1);
    ASSERT_TRUE(program.Connect(kWait));
    // Answered once nothing is in service.
    ASSERT_TRUE(PresenceAnswered(program));
    EXPECT_FALSE(target.WaitEvent({TargetEvent::User, kChannel, 0xFFFFFF, kNotifyFioPacket}, 0))
        << "a reply was announced for a request the program had given up";
    EXPECT_EQ(kittest::readText(root / "keep.txt"), kKept) << "a packet that was never posted was carried out";

    ASSERT_NO_FATAL_FAILURE(PostRequest(target, program.channel(), 0, 2, Words({0x202}, "keep.txt")));
    ASSERT_NO_FATAL_FAILURE(ReplyCame(program, 2));
    EXPECT_EQ(kittest::readText(root / "keep.txt"), "");
}

// A program's descriptor from before a restart of the server: the server
// started next never hands out that number again, so the stale descriptor
// gets error 9 for WRITE, READ, SEEK and CLOSE and never reaches b.txt,
// which the program opens after the restart. The restart is plain (stop,
// start) or the late one after a reboot (MCCInit, stop, start), whose next
// program holds the number of the program before.
struct DescriptorCase {
    const char* name;
    bool afterAReboot;
};
void PrintTo(const DescriptorCase& c, std::ostream* os) { *os << c.name; }

class StaleDescriptor : public Orders, public testing::WithParamInterface<DescriptorCase> {};

TEST_P(StaleDescriptor, NeverNamesAFileOfTheRestartedServer)
{
    const bool afterAReboot = GetParam().afterAReboot;
    ASSERT_EQ(QuillhostStart(kChannel, 1, root.c_str()), 1);
    auto program = std::make_unique<FioClient>(target, kChannel, 1);
    ASSERT_TRUE(program->Connect(kWait));
    ASSERT_TRUE(PresenceAnswered(*program));
    auto a = program->Call(0, Words({0x2 | 0x200}, "a.txt"), kWait);
    ASSERT_TRUE(a && a->Word(0) == 0);
    const uint32_t stale = a->Word(1);
    if (afterAReboot) {
        ASSERT_NO_FATAL_FAILURE(RebootNoted());
        ASSERT_EQ(MCCInit(0, 5, OnSystem), 1);
    }
    QuillhostStop();
    ASSERT_EQ(QuillhostStart(kChannel, 1, root.c_str()), 1);
    if (afterAReboot) program = std::make_unique<FioClient>(target, kChannel, 1);
    ASSERT_TRUE(program->Connect(kWait));
    ASSERT_TRUE(PresenceAnswered(*program));
    auto b = program->Call(0, Words({0x3 | 0x200}, "b.txt"), kWait);
    ASSERT_TRUE(b && b->Word(0) == 0);
    EXPECT_NE(b->Word(1), stale) << "the restarted server handed out an earlier descriptor again";

    const std::string bytes = "26 bytes meant for a.txt!\n";
    auto written = program->Write(stale, std::vector<uint8_t>(bytes.begin(), bytes.end()), kWait);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->Word(0), 9u);
    EXPECT_EQ(written->Word(1), 0u);
    std::vector<uint8_t> data;
    auto read = program->Read(stale, 26, data, kWait);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->Word(0), 9u);
    EXPECT_EQ(read->Word(1), 0u);
    auto sought = program->Call(8, Words({stale, 4, 0}), kWait);
    ASSERT_TRUE(sought.has_value());
    EXPECT_EQ(sought->Word(0), 9u);
    auto closed = program->Call(2, Words({stale}), kWait);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->Word(0), 9u);

    EXPECT_EQ(kittest::readText(root / "b.txt"), "");
    EXPECT_EQ(kittest::readText(root / "a.txt"), "");
    auto closedB = program->Call(2, Words({b->Word(1)}), kWait);
    ASSERT_TRUE(closedB.has_value());
    EXPECT_EQ(closedB->Word(0), 0u) << "b.txt's descriptor was closed by the stale one";
}

INSTANTIATE_TEST_SUITE_P(Orders, StaleDescriptor,
                         testing::Values(DescriptorCase{"PlainRestart", false},
                                         DescriptorCase{"LateRestartAfterAReboot", true}),
                         [](const testing::TestParamInfo<DescriptorCase>& i) { return std::string(i.param.name); });

// Where the server is not serving yet (held in its start, its channel just
// opened) or no longer (held in its stop, the channel not yet closed), a
// program asks for the presence. It gets no answer there: a server that is
// not serving would drop what it then posts. Once the server serves (the
// start done, or the server restarted), the program asks again, is
// answered and served.
struct Window {
    const char* name;
    bool inStop;   // else in the start
};
void PrintTo(const Window& w, std::ostream* os) { *os << w.name; }

class PresenceWindow : public Orders, public testing::WithParamInterface<Window> {};

TEST_P(PresenceWindow, NoAnswerUntilTheServerServes)
{
    const bool inStop = GetParam().inStop;
    FioClient program(target, kChannel, 1);
    std::future<int> started;
    std::future<void> stopped;
    if (inStop) {
        ASSERT_EQ(QuillhostStart(kChannel, 1, root.c_str()), 1);
        ASSERT_TRUE(program.Connect(kWait));
        gCloseHold.Arm(EventThread());
        stopped = std::async(std::launch::async, [] { QuillhostStop(); });
        ASSERT_TRUE(gCloseHold.AwaitHeld(kWait));
    } else {
        ASSERT_EQ(target.Open(kChannel, 1), 0);
        gEventMaskHold.Arm(EventThread());
        started = std::async(std::launch::async, [this] { return QuillhostStart(kChannel, 1, root.c_str()); });
        ASSERT_TRUE(gEventMaskHold.AwaitHeld(kWait));
        ASSERT_TRUE(program.Connect(kWait));   // the server's channel is open
    }
    ASSERT_TRUE(target.Notify(kChannel, PresenceQuery(kFioProtocol), true));
    ASSERT_NO_FATAL_FAILURE(AwaitEventThreadPast());
    EXPECT_FALSE(target.WaitEvent({TargetEvent::User, kChannel, 0xFFFFFF, PresenceAnswer(kFioProtocol)}, 0))
        << "answered by a server that does not serve";
    gCloseHold.Release();
    gEventMaskHold.Release();
    if (inStop) {
        stopped.get();
        ASSERT_EQ(QuillhostStart(kChannel, 1, root.c_str()), 1);   // the restart
    } else {
        ASSERT_EQ(started.get(), 1);
    }
    ASSERT_NO_FATAL_FAILURE(NextProgramServed());
}

INSTANTIATE_TEST_SUITE_P(Orders, PresenceWindow,
                         testing::Values(Window{"StartBeforeTheChannelIsReady", false},
                                         Window{"StopBeforeTheChannelIsClosed", true}),
                         [](const testing::TestParamInfo<Window>& i) { return std::string(i.param.name); });

// A READ of big.bin (two whole windows: a stream): the program leaves for
// its stream once the host has read the request, and reboots while the
// server is held at its MCCStreamOpen, before the library's open or after
// it. The host keeps its server; the next program is served at once.
class RebootAroundTheStreamOpen : public Orders, public testing::WithParamInterface<bool> {};

TEST_P(RebootAroundTheStreamOpen, NextProgramIsServedAtOnce)
{
    CallHold& hold = GetParam() ? gStreamOpenedHold : gStreamOpenHold;
    ASSERT_EQ(QuillhostStart(kChannel, 1, root.c_str()), 1);
    FioClient old(target, kChannel, 1);
    ASSERT_TRUE(old.Connect(kWait));
    auto opened = old.Call(0, Words({0x1}, "big.bin"), kWait);
    ASSERT_TRUE(opened && opened->Word(0) == 0);
    hold.Arm(EventThread());
    ASSERT_NO_FATAL_FAILURE(PostRequest(target, old.channel(), 4, 2, Words({opened->Word(1), 2 * 8192})));
    if (GetParam()) {
        // The program has opened its stream side on the host's.
        ASSERT_NO_FATAL_FAILURE(fiotest::LeaveForStream(target, kChannel, kWait));
    } else {
        // The program has closed its normal side and waits for the host's
        // stream side.
        ASSERT_TRUE(target.WaitChannelEvent(kChannel, kEvReadDone, kWait));
        ASSERT_EQ(target.Close(kChannel), 0);
    }
    ASSERT_TRUE(hold.AwaitHeld(kWait));
    ASSERT_NO_FATAL_FAILURE(RebootNoted());
    const auto released = Clock::now();
    hold.Release();

    ASSERT_NO_FATAL_FAILURE(NextProgramServed());
    EXPECT_LT(Clock::now() - released, kPrompt);
}

INSTANTIATE_TEST_SUITE_P(Orders, RebootAroundTheStreamOpen, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "AfterTheOpen" : "BeforeTheOpen");
                         });

// A READ of big.bin (two whole windows): the program has closed its normal
// side for the stream, and the service thread is held at MCCStreamOpen when
// QuillhostStop begins: before the library's open (past the thread's last
// look at the stop flag) or after it. It is let go once the stop's MCCClose
// has returned, so the close comes before the stream side's open (which
// undoes it) or after it. The program then waits (it never opens its
// stream side) or goes on to take its stream as it would without the stop.
// Each way the stop returns at once and no stream is sent.
struct StopCase {
    const char* name;
    bool afterTheOpen;
    bool programTakesTheStream;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopAroundTheStreamOpen : public Orders, public testing::WithParamInterface<StopCase> {
protected:
    // The program's side of the stream: its stream side once the host's is
    // open, the header, the data; it gives up once the stop has returned
    // (nothing can come after it). Returns the bytes it took.
    size_t TakeStream(const std::atomic<bool>& stopReturned)
    {
        auto until = [&](auto step) {
            while (!stopReturned)
                if (step()) return true;
            return false;
        };
        if (!until([&] { return target.WaitState(kChannel, uint8_t(1u << MCC_STATE_ONE_SIDE), 1).has_value(); }))
            return 0;
        if (target.Open(kChannel, 1) != 0) return 0;
        if (!until([&] { return target.WaitChannelEvent(kChannel, kEvWriteDone, 1); })) return 0;
        std::vector<uint8_t> header, data;
        if (!target.ReadWindow(kChannel, 0, 16, header)) return 0;
        target.StreamRead(kChannel, kit::loadBe32(header.data()) * 8192u, data, kWait);
        target.Notify(kChannel, kEvReadDone, false);
        return data.size();
    }
};

TEST_P(StopAroundTheStreamOpen, StopIsPromptAndSendsNothing)
{
    ASSERT_EQ(QuillhostStart(kChannel, 1, root.c_str()), 1);
    FioClient program(target, kChannel, 1);
    ASSERT_TRUE(program.Connect(kWait));
    auto opened = program.Call(0, Words({0x1}, "big.bin"), kWait);
    ASSERT_TRUE(opened && opened->Word(0) == 0);
    CallHold& hold = GetParam().afterTheOpen ? gStreamOpenedHold : gStreamOpenHold;
    hold.Arm(EventThread());
    ASSERT_NO_FATAL_FAILURE(PostRequest(target, program.channel(), 4, 2, Words({opened->Word(1), 2 * 8192})));
    ASSERT_TRUE(target.WaitChannelEvent(kChannel, kEvReadDone, kWait));
    ASSERT_EQ(target.Close(kChannel), 0);
    ASSERT_TRUE(hold.AwaitHeld(kWait));

    const int closes = gClosesDone;
    std::atomic<bool> stopReturned{false};
    const auto begun = Clock::now();
    auto stopped = std::async(std::launch::async, [&] {
        QuillhostStop();
        stopReturned = true;
    });
    for (auto end = Clock::now() + std::chrono::milliseconds(kWait); gClosesDone == closes;) {
        ASSERT_LT(Clock::now(), end) << "the stop's MCCClose never returned";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    adapter->ClearTrace();   // from here on: what the host sends after the stop's close
    std::future<size_t> taken;
    if (GetParam().programTakesTheStream)
        taken = std::async(std::launch::async, [&] { return TakeStream(stopReturned); });
    const int streamWrites = gStreamWritesBegun;
    hold.Release();

    // The stop returns, or the service thread goes on to stream (and would
    // wait there for the program).
    for (auto end = Clock::now() + std::chrono::milliseconds(kWait);
         !stopReturned && gStreamWritesBegun == streamWrites && Clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!stopReturned) {
        ADD_FAILURE() << "the stop waits for a stream opened after its close";
        // Its waits end with the program: a reboot, so the test ends now.
        ASSERT_NO_FATAL_FAILURE(RebootNoted());
    }
    stopped.get();
    EXPECT_EQ(gStreamWritesBegun, streamWrites) << "a stream was begun after the stop's close";
    EXPECT_LT(Clock::now() - begun, kStopPrompt);
    if (taken.valid()) {
        EXPECT_EQ(taken.get(), 0u) << "the program took a stream from a server that was stopping";
    }
    const std::string sent = adapter->TraceText();
    EXPECT_EQ(kittest::countOf(sent, "streamwrite ch=5"), 0u);
    EXPECT_EQ(kittest::countOf(sent, "write stream ch=5"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Orders, StopAroundTheStreamOpen,
                         testing::Values(StopCase{"BeforeTheOpenProgramWaits", false, false},
                                         StopCase{"BeforeTheOpenProgramTakesTheStream", false, true},
                                         StopCase{"AfterTheOpenProgramWaits", true, false},
                                         StopCase{"AfterTheOpenProgramTakesTheStream", true, true}),
                         [](const testing::TestParamInfo<StopCase>& i) { return std::string(i.param.name); });

} // namespace
