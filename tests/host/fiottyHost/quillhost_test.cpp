// quillhost end to end in process: portvane's session on the simulated
// adapter, the server on a channel, the target's FioClient on the other side.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "kit/byteorder.h"
#include "fio_target_steps.h"
#include "fio_test_bytes.h"
#include "kit_test_support.h"
#include "mcc_fixture.h"
#include "portvane/portvane.h"
#include "quillhost/quillhost.h"
#include "usb2exi/Peers.h"

namespace fs = std::filesystem;
using namespace usb2exi;
using namespace usb2exi::sim;
using Clock = std::chrono::steady_clock;

static zvtest::PrivateNamespace gNamespace;

namespace {

using fiotest::Pattern;
using fiotest::Words;

constexpr int kWait = 20000;
constexpr int kChannel = 5;

// Standard output captured, released even when an assertion ends the test.
class StdoutCapture {
public:
    StdoutCapture() { testing::internal::CaptureStdout(); }
    ~StdoutCapture()
    {
        if (!taken_) testing::internal::GetCapturedStdout();
    }
    std::string Take()
    {
        taken_ = true;
        return testing::internal::GetCapturedStdout();
    }

private:
    bool taken_ = false;
};

// Standard output through a pipe, read while the test runs.
class StdoutPipe {
public:
    StdoutPipe()
    {
        std::fflush(stdout);
        if (::pipe2(fds_, O_CLOEXEC) != 0) return;
        saved_ = ::dup(1);
        ::dup2(fds_[1], 1);
    }
    ~StdoutPipe()
    {
        std::fflush(stdout);
        if (saved_ >= 0) {
            ::dup2(saved_, 1);
            ::close(saved_);
        }
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    // Reads until a line equal to `line` has come (bounded); the text read
    // is kept in `text`.
    bool WaitFor(const std::string& line, int ms)
    {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (("\n" + text).find("\n" + line + "\n") != std::string::npos) return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0 || fds_[0] < 0) return false;
            pollfd p{fds_[0], POLLIN, 0};
            if (::poll(&p, 1, int(left)) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::read(fds_[0], chunk, sizeof chunk);
            if (n <= 0) return false;
            text.append(chunk, size_t(n));
        }
    }
    std::string text;

private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
};

class Quillhost : public AdapterFixture {
protected:
    void SetUp() override
    {
        AdapterFixture::SetUp();
        fs::path base = fs::temp_directory_path() / ("quillhost-" + std::to_string(std::random_device{}()));
        root = base / "R";
        fs::create_directories(root / "sub");
        adapter->SetAutoInit(0);
        ASSERT_EQ(MCCInit(0, 5, nullptr), 1);
    }
    void TearDown() override
    {
        QuillhostStop();
        MCCExit();
        fs::remove_all(root.parent_path());
        AdapterFixture::TearDown();
    }
    void Start(int blocks)
    {
        ASSERT_EQ(QuillhostStart(kChannel, uint8_t(blocks), root.c_str()), 1);
        client = std::make_unique<FioClient>(target, kChannel, blocks);
        ASSERT_TRUE(client->Connect(kWait));
    }
    uint32_t Open(const std::string& name, uint32_t flags)
    {
        auto r = client->Call(0, Words({flags}, name), kWait);
        EXPECT_TRUE(r.has_value());
        if (!r) return 0;
        EXPECT_EQ(r->Word(0), 0u) << name;
        return r->Word(1);
    }

    fs::path root;
    std::unique_ptr<FioClient> client;
};

} // namespace

TEST_F(Quillhost, StartAndStopLines)
{
    StdoutCapture out;
    EXPECT_EQ(QuillhostStart(kChannel, 1, (root / "missing").c_str()), 0);
    kittest::writeText(root / "file", "x");
    EXPECT_EQ(QuillhostStart(kChannel, 1, (root / "file").c_str()), 0);
    EXPECT_EQ(QuillhostStart(kChannel, 0, root.c_str()), 0);
    EXPECT_EQ(QuillhostStart(kChannel, 1, root.c_str()), 1);
    EXPECT_EQ(QuillhostStart(kChannel, 1, root.c_str()), 0);
    QuillhostStop();
    QuillhostStop();
    EXPECT_EQ(out.Take(),
              "Start FIO server.NG.\n"
              "Start FIO server.NG.\n"
              "Start FIO server.NG.\n"
              "Start FIO server.READY.\n"
              "Start FIO server.NG.\n"
              "Halt FIO server.\nHalt FIO server.DONE\n"
              "Halt FIO server.\nHalt FIO server.DONE\n");
}

TEST_F(Quillhost, PresenceOnlyForItsProtocol)
{
    Start(1);
    EXPECT_TRUE(client->Presence(kWait));
    ASSERT_TRUE(target.Notify(kChannel, PresenceQuery(0x0210), true));
    EXPECT_FALSE(client->channel().WaitUser(PresenceAnswer(0x0210), 300));
}

// The presence query is any class-1 notification whose low 16 bits are
// 0x0120. Each row is followed by the plain query: the server answers in
// order, so an answered row leaves two answers and an unanswered one leaves
// one before the plain query's answer has come.
TEST_F(Quillhost, PresenceByClassAndLowBits)
{
    Start(1);
    const struct {
        uint32_t code;
        bool answered;
    } rows[] = {{0x100120, true}, {0x110120, true}, {0x1F0120, true}, {0x200120, false}, {0x100121, false}};
    const EventFilter answer{TargetEvent::User, kChannel, 0xFFFFFF, 0x200120};
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << row.code);
        ASSERT_TRUE(target.Notify(kChannel, row.code, true));
        ASSERT_TRUE(target.Notify(kChannel, 0x100120, true));
        for (int i = 0; i < (row.answered ? 2 : 1); ++i) EXPECT_TRUE(target.WaitEvent(answer, kWait).has_value());
        EXPECT_FALSE(target.WaitEvent(answer, 0).has_value());
    }
}

class QuillhostReads : public Quillhost, public testing::WithParamInterface<int> {};

TEST_P(QuillhostReads, ReadsEqualTheHostFile)
{
    const int blocks = GetParam();
    const uint32_t window = uint32_t(blocks) * 8192;
    auto data = Pattern(3 * 1024 * 1024 + 77, 7);
    kittest::writeFile(root / "big.bin", data);
    Start(blocks);
    const uint32_t sizes[] = {0, 1, 100, window - 1, window, window + 1, 2 * window, 300000, 3 * 1024 * 1024};
    for (uint32_t n : sizes) {
        SCOPED_TRACE(n);
        uint32_t d = Open("big.bin", 0x1);
        std::vector<uint8_t> got;
        auto r = client->Read(d, n, got, kWait);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->type, 5u);
        EXPECT_EQ(r->Word(0), 0u);
        EXPECT_EQ(r->Word(1), n);
        ASSERT_EQ(got.size(), n);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
        EXPECT_EQ(client->Call(2, Words({d}), kWait)->Word(0), 0u);
    }
    // The lines of one read.
    std::optional<FioReply> opened, read, closed;
    std::vector<uint8_t> got;
    {
        StdoutCapture capture;
        opened = client->Call(0, Words({0x1}, "big.bin"), kWait);
        if (opened) read = client->Read(opened->Word(1), 300000, got, kWait);
        if (opened) closed = client->Call(2, Words({opened->Word(1)}), kWait);
        std::string out = capture.Take();
        EXPECT_EQ(out, "OPEN. Flag:00000001 Str:big.bin\n::: READR.(Result:0,Size:300000).\nCLOSE. Descriptor:" +
                           std::to_string(opened ? opened->Word(1) : 0) + "\n");
    }
    ASSERT_TRUE(opened && read && closed);
    EXPECT_EQ(got, std::vector<uint8_t>(data.begin(), data.begin() + 300000));
}

INSTANTIATE_TEST_SUITE_P(Windows, QuillhostReads, testing::Values(1, 2));

TEST_F(Quillhost, WritesRoundTripAndTheOtherRequests)
{
    Start(1);
    for (size_t n : {size_t(0), size_t(1), size_t(8192), size_t(20000), size_t(300000)}) {
        SCOPED_TRACE(n);
        auto data = Pattern(n, uint32_t(n));
        uint32_t d = Open("out.bin", 0x2 | 0x200);
        auto r = client->Write(d, data, kWait);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->type, 7u);
        EXPECT_EQ(r->Word(0), 0u);
        EXPECT_EQ(r->Word(1), n);
        // FLUSH, then the file is there.
        EXPECT_EQ(client->Call(10, Words({d}), kWait)->Word(0), 0u);
        EXPECT_EQ(kittest::readFile(root / "out.bin"), data);
        EXPECT_EQ(client->Call(2, Words({d}), kWait)->Word(0), 0u);
    }
    // SEEK and STAT.
    kittest::writeFile(root / "t.bin", Pattern(1000, 3));
    struct timespec times[2] = {{981173106, 0}, {981173106, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (root / "t.bin").c_str(), times, 0), 0);
    uint32_t d = Open("t.bin", 0x1);
    auto s = client->Call(8, Words({d, uint32_t(-10), 2}), kWait);
    EXPECT_EQ(s->size, 40u);
    EXPECT_EQ(s->Word(0), 0u);
    EXPECT_EQ(s->Word(1), 990u);
    s = client->Call(8, Words({d, uint32_t(-1000), 1}), kWait);
    EXPECT_EQ(s->Word(0), 9u);
    EXPECT_EQ(s->Word(1), 0u);
    auto st = client->Call(12, Words({d}), kWait);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->size, 72u);
    EXPECT_EQ(st->Word(0), 0u);
    EXPECT_EQ(st->Word(1), 4u);  // normal
    // Last access and last write: 2001-02-03 04:05:06 UTC.
    EXPECT_EQ(st->Word(4), 0x07D10203u);
    EXPECT_EQ(st->Word(5), 0x04050600u);
    EXPECT_EQ(st->Word(6), 0x07D10203u);
    EXPECT_EQ(st->Word(7), 0x04050600u);
    EXPECT_EQ(st->Word(9), 1000u);
    // FLUSH of a read-only file: 9; ERROR returns it.
    EXPECT_EQ(client->Call(10, Words({d}), kWait)->Word(0), 9u);
    EXPECT_EQ(client->Call(14, Words({0}), kWait)->Word(0), 9u);
}

TEST_F(Quillhost, LyingTargetGetsItsRepliesAndTheNextRequestWorks)
{
    Start(1);
    kittest::writeFile(root / "a.bin", Pattern(100, 1));
    uint32_t d = Open("a.bin", 0x1);
    struct Row {
        const char* what;
        uint32_t type;
        std::vector<uint8_t> payload;
        int64_t sizeField;
        uint32_t replyType, replySize, word0;
    };
    const Row rows[] = {
        {"size 0", 2, Words({d}), 0, 3, 36, 255},
        {"size 15", 8, Words({d, 0, 0}), 15, 9, 40, 255},
        {"size window + 1", 12, Words({12345}), 8193, 13, 72, 9},
        {"size 0xFFFFFFFF", 24, Words({12345}), 0xFFFFFFFF, 25, 40, 9},
        {"OPEN without payload", 0, {}, -1, 1, 40, 255},
        // The last-error word (9, from the DIRCOUNT above) and -1.
        {"DIRREAD of 0xFFFFFFFF entries", 26, Words({12345, 0xFFFFFFFF}), -1, 27, 40, 9},
        {"type 40", 40, Words({1}), -1, 41, 36, 0xFFFFFFFF},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto packet = EncodeFioPacket(r.type, 99, r.payload);
        if (r.sizeField >= 0) kit::storeBe32(packet.data(), uint32_t(r.sizeField));
        client->channel().DropChannelEvents();
        ASSERT_TRUE(target.WriteWindow(kChannel, 0, packet));
        ASSERT_TRUE(target.Notify(kChannel, 0xF00000, true));
        ASSERT_TRUE(client->channel().WaitUser(0xF00000, kWait));
        std::vector<uint8_t> reply;
        ASSERT_TRUE(target.ReadWindow(kChannel, 0, 64, reply));
        EXPECT_EQ(kit::loadBe32(&reply[0]), r.replySize);
        EXPECT_EQ(kit::loadBe32(&reply[8]), r.replyType);
        EXPECT_EQ(kit::loadBe32(&reply[12]), 99u);
        EXPECT_EQ(kit::loadBe32(&reply[16]), r.word0);
    }
    // READ of 0xFFFFFFFF bytes: zeros, an empty stream, 13 and nothing.
    std::vector<uint8_t> got;
    auto big = client->Read(d, 0xFFFFFFFF, got, kWait);
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->Word(0), 13u);
    EXPECT_EQ(big->Word(1), 0u);
    // A WRITE stream announcing more blocks than n: dropped, 131.
    uint32_t w = Open("w.bin", 0x2 | 0x200);
    std::vector<uint8_t> payload = Words({w, 10});
    ASSERT_NO_FATAL_FAILURE(fiotest::PostRequest(target, client->channel(), 6, 100, payload));
    ASSERT_TRUE(target.WaitChannelEvent(kChannel, kEvReadDone, kWait));
    ASSERT_TRUE(client->channel().SendStream(Pattern(3 * 8192, 5), kWait));
    ASSERT_TRUE(client->channel().WaitUser(0xF00000, kWait));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(target.ReadWindow(kChannel, 0, 64, reply));
    EXPECT_EQ(kit::loadBe32(&reply[16]), 131u);
    EXPECT_EQ(fs::file_size(root / "w.bin"), 0u);
    // And the next request works.
    std::vector<uint8_t> small;
    auto r = client->Read(d, 100, small, kWait);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Word(0), 0u);
    EXPECT_EQ(small, Pattern(100, 1));
}

TEST_F(Quillhost, ListingThroughTheChannel)
{
    Start(1);
    kittest::writeText(root / "b.txt", "bb");
    kittest::writeText(root / "A.txt", "a");
    auto open = client->Call(20, Words({}, "*.txt"), kWait);
    ASSERT_EQ(open->Word(0), 0u);
    uint32_t h = open->Word(1);
    EXPECT_EQ(client->Call(24, Words({h}), kWait)->Word(1), 2u);
    auto probe = client->Call(26, Words({h, 5}), kWait);
    EXPECT_EQ(probe->Word(0), 145u);
    EXPECT_EQ(probe->Word(1), 2u);
    std::vector<uint8_t> entries;
    auto r = client->Read(h, 2 * 292, entries, kWait);
    ASSERT_EQ(r->Word(0), 0u);
    ASSERT_EQ(entries.size(), 2u * 292);
    EXPECT_STREQ(reinterpret_cast<const char*>(&entries[36]), "A.txt");
    EXPECT_STREQ(reinterpret_cast<const char*>(&entries[292 + 36]), "b.txt");
    EXPECT_EQ(client->Call(22, Words({h}), kWait)->Word(0), 0u);
    EXPECT_EQ(client->Call(22, Words({h}), kWait)->Word(0), 9u);
}

TEST_F(Quillhost, TargetGoneInTheMiddleOfAReadStream)
{
    Start(1);
    kittest::writeFile(root / "big.bin", Pattern(4 * 8192, 2));
    uint32_t d = Open("big.bin", 0x1);
    // The target asks for two windows, opens its stream side and is gone.
    ASSERT_NO_FATAL_FAILURE(fiotest::PostRequest(target, client->channel(), 4, 50, Words({d, 2 * 8192})));
    ASSERT_NO_FATAL_FAILURE(fiotest::LeaveForStream(target, kChannel, kWait));
    // The host's stream has begun: its header has come.
    ASSERT_TRUE(target.WaitChannelEvent(kChannel, kEvWriteDone, kWait));
    auto begin = Clock::now();
    QuillhostStop();
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(2));
    MCCExit();
}

// A program posts a request with its side of the channel open alone, then
// leaves the channel; the server starts afterwards and takes the posted
// notification. The window still holds the packet, but the program that
// would wait for the reply is gone: the request is dropped (create-always
// would have emptied keep.txt), and the next program is served.
TEST_F(Quillhost, RequestOfAProgramThatLeftTheChannelIsNotCarriedOut)
{
    const std::string kept = "keep these bytes\n";
    kittest::writeText(root / "keep.txt", kept);
    ASSERT_EQ(target.Open(kChannel, 1), 0);
    adapter->DelayHostEvents(60000);
    ASSERT_TRUE(target.WriteWindow(kChannel, 0, EncodeFioPacket(0, 9, Words({0x202}, "keep.txt"))));
    ASSERT_TRUE(target.Notify(kChannel, 0xF00000, true));
    ASSERT_EQ(target.Close(kChannel), 0);
    {
        StdoutPipe out;
        ASSERT_EQ(QuillhostStart(kChannel, 1, root.c_str()), 1);
        adapter->DelayHostEvents(0);
        EXPECT_TRUE(out.WaitFor("Request dropped, target not connected(Ch:5)", kWait)) << out.text;
        EXPECT_EQ(out.text.find("OPEN."), std::string::npos) << out.text;
    }
    EXPECT_EQ(kittest::readText(root / "keep.txt"), kept);
    client = std::make_unique<FioClient>(target, kChannel, 1);
    ASSERT_TRUE(client->Connect(kWait));
    auto r = client->Call(0, Words({0x1}, "keep.txt"), kWait);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->type, 1u);
    EXPECT_EQ(r->seq, 1u);
    EXPECT_EQ(r->Word(0), 0u);
}

// A second packet notification while a request is being served waits on
// the event thread with "server busy." until the first is done; then the
// window is served again, and it now holds the first reply (type 21, which
// has no handler): the second reply is type 22 with -1.
TEST_F(Quillhost, SecondNotificationWhileBusy)
{
    Start(1);
    fs::create_directories(root / "many");
    for (int i = 0; i < 5000; ++i) kittest::writeText(root / "many" / ("f" + std::to_string(i)), "");
    std::string out;
    std::vector<uint8_t> window;
    {
        StdoutCapture capture;
        client->channel().DropChannelEvents();
        adapter->ClearTrace();
        bool posted = target.WriteWindow(kChannel, 0, EncodeFioPacket(20, 7, Words({}, "many\\*"))) &&
                      target.Notify(kChannel, 0xF00000, true) && target.Notify(kChannel, 0xF00000, true);
        EXPECT_TRUE(posted);
        // The second reply may follow the first before the target could read
        // it: the replies are taken from the adapter's record of the host's
        // writes, the window holds the last one.
        for (int i = 0; posted && i < 2; ++i) EXPECT_TRUE(client->channel().WaitUser(0xF00000, kWait)) << i;
        EXPECT_TRUE(target.ReadWindow(kChannel, 0, 64, window));
        out = capture.Take();
    }
    using Reply = std::pair<uint32_t, uint32_t>;  // type, first word
    std::vector<Reply> replies;
    for (const auto& t : HostTrace())
        if (t.kind == TraceEntry::Write && t.ok && t.head.size() >= 20 && kit::loadBe16(&t.head[6]) == 0x0120)
            replies.emplace_back(kit::loadBe32(&t.head[8]), kit::loadBe32(&t.head[16]));
    ASSERT_EQ(window.size(), 64u);
    EXPECT_EQ((Reply{kit::loadBe32(&window[8]), kit::loadBe32(&window[16])}), (Reply{22, 0xFFFFFFFF}));
    EXPECT_NE(out.find("server busy.\n"), std::string::npos);
    EXPECT_EQ(replies, (std::vector<Reply>{{21, 0}, {22, 0xFFFFFFFF}}));
}

// A program that reboots while its request is in service, at three points:
// waiting for a READ's first part, inside a READ stream, and before the data
// of a WRITE. Each time the server drops the dead program's reply (and its
// WRITE writes nothing); the next program's OPEN gets its own reply and a
// READ after it the file's bytes. The dead program had `file` open: the
// reboot closed it, so the next program can open it.
struct InterruptedRequest {
    const char* name;
    const char* file;
    uint32_t openFlags;
    uint32_t type;
    uint32_t count;
};

class QuillhostReboots : public Quillhost, public testing::WithParamInterface<InterruptedRequest> {};

TEST_P(QuillhostReboots, NextProgramGetsItsOwnReplies)
{
    const InterruptedRequest& c = GetParam();
    const auto small = std::vector<uint8_t>{'a', ' ', 's', 'm', 'a', 'l', 'l', ' ', 'f', 'i', 'l', 'e', '\n'};
    const auto big = Pattern(4 * 8192, 2);
    kittest::writeFile(root / "small.txt", small);
    kittest::writeFile(root / "big.bin", big);
    const auto before = kittest::readFile(root / c.file);
    Start(1);
    uint32_t d = Open(c.file, c.openFlags);
    auto out = std::make_unique<StdoutPipe>();
    // What went to the pipe (failure messages included) is shown when the
    // test fails before the pipe is closed.
    struct ShowOnFailure {
        std::unique_ptr<StdoutPipe>& out;
        ~ShowOnFailure()
        {
            if (!out || !testing::Test::HasFailure()) return;
            out->WaitFor("", 100);
            std::string text = out->text;
            out.reset();
            std::fprintf(stderr, "%s", text.c_str());
        }
    } show{out};
    ASSERT_NO_FATAL_FAILURE(fiotest::PostRequest(target, client->channel(), c.type, 2, Words({d, c.count})));
    if (c.count % 8192 != 0) {
        // The first part is written; the program never takes it.
        ASSERT_TRUE(target.WaitChannelEvent(kChannel, kEvWriteDone, kWait));
    } else {
        // The request has been read: the program leaves for the stream and
        // opens its stream side; the host's stream has begun when the
        // header has come (READ) or the host asks for the data (WRITE).
        ASSERT_NO_FATAL_FAILURE(fiotest::LeaveForStream(target, kChannel, kWait));
        if (c.type == 4) {
            ASSERT_TRUE(target.WaitChannelEvent(kChannel, kEvWriteDone, kWait));
        } else {
            ASSERT_TRUE(target.WriteWindow(kChannel, 0, EncodeStreamHeader(c.count / 8192, kChannel)));
            ASSERT_TRUE(target.WaitChannelEvent(kChannel, kEvReadDone, kWait));
        }
    }
    target.Reboot();
    // The next program starts once the server has dropped the dead
    // program's reply (its normal side is open again then: a program that
    // opens its side while the server's stream side is still open loses its
    // first notification) and the host has noted the reboot (what a program
    // posts before that is dropped with the reboot).
    ASSERT_TRUE(out->WaitFor("Reply dropped, target not connected(Ch:5)", kWait));
    ASSERT_TRUE(AwaitRebootNoted(kWait, &MCCRebootCount));
    target.Init();
    FioClient next(target, kChannel, 1);
    ASSERT_TRUE(next.Connect(kWait));
    ASSERT_TRUE(next.Presence(kWait));
    auto opened = next.Call(0, Words({0x1}, c.file), kWait);
    ASSERT_TRUE(opened.has_value()) << (next.foreignReply() ? next.foreignReply()->type : 0);
    EXPECT_EQ(opened->type, 1u);
    EXPECT_EQ(opened->seq, 1u);
    EXPECT_EQ(opened->Word(0), 0u);
    std::vector<uint8_t> got;
    auto read = next.Read(opened->Word(1), uint32_t(before.size()), got, kWait);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->seq, 2u);
    EXPECT_EQ(read->Word(1), uint32_t(before.size()));
    EXPECT_EQ(got, before);
    EXPECT_EQ(kittest::readFile(root / c.file), before);
}

INSTANTIATE_TEST_SUITE_P(Points, QuillhostReboots,
    testing::Values(InterruptedRequest{"FirstPartNeverTaken", "small.txt", 0x1, 4, 13},
                    InterruptedRequest{"InsideAReadStream", "big.bin", 0x1, 4, 2 * 8192},
                    InterruptedRequest{"BeforeTheDataOfAWrite", "big.bin", 0x2, 6, 2 * 8192}),
    [](const testing::TestParamInfo<InterruptedRequest>& i) { return std::string(i.param.name); });

// The files a program had open: a program that closes its side of the
// channel keeps them (its next connection goes on with them), a program that
// reboots does not.
TEST_F(Quillhost, FilesOfARebootedProgramCanBeOpenedAgain)
{
    kittest::writeText(root / "a.txt", "aaaa");
    Start(1);
    uint32_t d = Open("a.txt", 0x1);
    ASSERT_EQ(target.Close(kChannel), 0);
    client = std::make_unique<FioClient>(target, kChannel, 1);
    ASSERT_TRUE(client->Connect(kWait));
    EXPECT_EQ(client->Call(0, Words({0x1}, "a.txt"), kWait)->Word(0), 2u);
    EXPECT_EQ(client->Call(8, Words({d, 0, 2}), kWait)->Word(1), 4u);

    target.Reboot();
    target.Init();
    client = std::make_unique<FioClient>(target, kChannel, 1);
    ASSERT_TRUE(client->Connect(kWait));
    // The reboot is noted before the program's first request.
    ASSERT_TRUE(AwaitRebootNoted(kWait, &MCCRebootCount));
    auto r = client->Call(0, Words({0x1}, "a.txt"), kWait);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Word(0), 0u);
    EXPECT_EQ(client->Call(8, Words({d, 0, 2}), kWait)->Word(0), 9u);
}
