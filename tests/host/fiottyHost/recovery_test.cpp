// The order of things around a target program's start and its reboot, in
// process: portvane's session on the simulated adapter, the file-I/O server
// on a channel, the target's side driven step by step (each point is waited
// for, never slept for).
//
// A request posted before the server has opened its channel is lost, in
// either order of the program's start and the session's; the program that
// connects and asks for the server's presence first is served.
//
// The host recovers from a target reboot in the middle of a stream, in both
// orders a host program may take on MCC_SYSEVENT_REBOOT: MCCInit first and
// then the server restarted, or the server stopped first, then MCCInit and
// the server started again. The next program is served within a few
// seconds of the reboot: the rebooted program's stream ends when the reboot
// is noted, and MCCInit opens the adapter while the old server still winds
// down.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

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

namespace {

using fiotest::LeaveForStream;
using fiotest::Pattern;
using fiotest::PostRequest;
using fiotest::Words;

constexpr int kWait = 20000;
constexpr int kChannel = 5;
constexpr uint32_t kStreamBytes = 2u << 20;   // 256 blocks: two driver pieces
// The old failures took the 10 s stream time-out and a 30 s MCCInit; a
// recovery takes well under a second.
constexpr auto kPrompt = std::chrono::seconds(5);


std::atomic<int> gReboots{0};
void OnSystem(int event)
{
    if (event == MCC_SYSEVENT_REBOOT) ++gReboots;
}

struct Case {
    bool writeStream;   // the target's WRITE (the host reads a stream), else its READ
    bool initFirst;     // MCCInit, then the server restarted; else the server stopped first
};

class ServedRoot : public AdapterFixture {
protected:
    void SetUp() override
    {
        AdapterFixture::SetUp();
        root = fs::temp_directory_path() / ("recovery-" + std::to_string(std::random_device{}()));
        fs::create_directories(root);
        kittest::writeText(root / "small.txt", "a small file for the next program\n");
        gReboots = 0;
        adapter->SetAutoInit(0);
    }
    void TearDown() override
    {
        QuillhostStop();
        MCCExit();
        fs::remove_all(root);
        AdapterFixture::TearDown();
    }

    fs::path root;
};

class ProgramStart : public ServedRoot, public testing::WithParamInterface<bool> {};

TEST_P(ProgramStart, RequestBeforeTheServerIsLostPresenceFirstIsServed)
{
    const bool postedBeforeSession = GetParam();
    target.Init();
    ASSERT_EQ(target.Open(kChannel, 1), 0);
    // An OPEN with create-always: served, it would make early.txt.
    auto postEarly = [&] {
        ASSERT_TRUE(target.WriteWindow(kChannel, 0, EncodeFioPacket(0, 7, Words({0x202}, "early.txt"))));
        ASSERT_TRUE(target.Notify(kChannel, kNotifyFioPacket, true));
    };
    if (postedBeforeSession) postEarly();
    ASSERT_EQ(MCCInit(0, 5, OnSystem), 1);
    if (!postedBeforeSession) postEarly();
    // The event thread fetches the post while the channel has no callback.
    for (auto end = Clock::now() + std::chrono::milliseconds(kWait); adapter->HostQueueLength() > 0 && Clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(adapter->HostQueueLength(), 0u);
    ASSERT_EQ(QuillhostStart(kChannel, 1, root.c_str()), 1);

    // Connected, the presence asked and answered, then the first request.
    FioClient program(target, kChannel, 1);
    ASSERT_TRUE(program.Connect(kWait));
    ASSERT_TRUE(program.Presence(kWait));
    auto opened = program.Call(0, Words({0x1}, "small.txt"), kWait);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->type, 1u);
    EXPECT_EQ(opened->seq, 1u);
    EXPECT_EQ(opened->Word(0), 0u);
    EXPECT_FALSE(fs::exists(root / "early.txt"));
    EXPECT_EQ(gReboots, 0);
}

INSTANTIATE_TEST_SUITE_P(Orders, ProgramStart, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
    return info.param ? "PostedBeforeTheSession" : "PostedInTheSession";
});

class Recovery : public ServedRoot, public testing::WithParamInterface<Case> {
protected:
    void SetUp() override
    {
        ServedRoot::SetUp();
        big = Pattern(kStreamBytes, 11);
        kittest::writeFile(root / "big.bin", big);
        ASSERT_EQ(MCCInit(0, 5, OnSystem), 1);
        ASSERT_EQ(QuillhostStart(kChannel, 1, root.c_str()), 1);
    }

    // The target's READ of big.bin: the host has written the whole stream
    // and waits for the target's READ_DONE, which never comes.
    void RebootInReadStream()
    {
        FioClient old(target, kChannel, 1);
        ASSERT_TRUE(old.Connect(kWait));
        auto opened = old.Call(0, Words({0x1}, "big.bin"), kWait);
        ASSERT_TRUE(opened && opened->Word(0) == 0);
        ASSERT_NO_FATAL_FAILURE(PostRequest(target, old.channel(), 4, 2, Words({opened->Word(1), kStreamBytes})));
        ASSERT_NO_FATAL_FAILURE(LeaveForStream(target, kChannel, kWait));
        ASSERT_TRUE(target.WaitChannelEvent(kChannel, kEvWriteDone, kWait));   // the stream's header
        std::vector<uint8_t> header, data;
        ASSERT_TRUE(target.ReadWindow(kChannel, 0, 16, header));
        ASSERT_TRUE(target.StreamRead(kChannel, kStreamBytes, data, kWait));
        ASSERT_EQ(data, big);
        target.Reboot();
    }

    // The target's WRITE to up.bin: the host reads the stream's data, has
    // taken its first driver piece and waits for the second.
    void RebootInWriteStream()
    {
        FioClient old(target, kChannel, 1);
        ASSERT_TRUE(old.Connect(kWait));
        auto opened = old.Call(0, Words({0x202}, "up.bin"), kWait);
        ASSERT_TRUE(opened && opened->Word(0) == 0);
        ASSERT_NO_FATAL_FAILURE(PostRequest(target, old.channel(), 6, 2, Words({opened->Word(1), kStreamBytes})));
        ASSERT_NO_FATAL_FAILURE(LeaveForStream(target, kChannel, kWait));
        ASSERT_TRUE(target.WriteWindow(kChannel, 0, EncodeStreamHeader(kStreamBytes / 8192, kChannel)));
        ASSERT_TRUE(target.WaitChannelEvent(kChannel, kEvReadDone, kWait));   // the host's stream read started
        target.StreamWrite(kChannel, std::span(big).first(kStreamBytes / 2));
        const std::string taken = "read stream ch=5 size=1048576 moved=1048576 ok";
        bool firstPiece = false;
        for (auto end = Clock::now() + std::chrono::milliseconds(kWait); !firstPiece && Clock::now() < end;) {
            firstPiece = adapter->TraceText().find(taken) != std::string::npos;
            if (!firstPiece) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(firstPiece);
        target.Reboot();
    }

    std::vector<uint8_t> big;
};

TEST_P(Recovery, NextProgramIsServedPromptly)
{
    const Case c = GetParam();
    if (c.writeStream)
        RebootInWriteStream();
    else
        RebootInReadStream();
    if (HasFatalFailure()) return;
    const auto rebooted = Clock::now();

    // The host program's answer to MCC_SYSEVENT_REBOOT.
    for (auto end = Clock::now() + std::chrono::milliseconds(kWait); gReboots == 0 && Clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(gReboots, 1);
    if (c.initFirst) {
        EXPECT_EQ(MCCInit(0, 5, OnSystem), 1) << int(MCCGetLastError());
        QuillhostStop();
    } else {
        QuillhostStop();
        EXPECT_EQ(MCCInit(0, 5, OnSystem), 1) << int(MCCGetLastError());
    }
    ASSERT_EQ(QuillhostStart(kChannel, 1, root.c_str()), 1);

    // The next program: its own replies, the file's bytes.
    FioClient next(target, kChannel, 1);
    ASSERT_TRUE(next.Connect(kWait));
    auto opened = next.Call(0, Words({0x1}, "small.txt"), kWait);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->type, 1u);
    EXPECT_EQ(opened->seq, 1u);
    EXPECT_EQ(opened->Word(0), 0u);
    const std::string small = kittest::readText(root / "small.txt");
    std::vector<uint8_t> data;
    auto read = next.Read(opened->Word(1), uint32_t(small.size()), data, kWait);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->seq, 2u);
    EXPECT_EQ(std::string(data.begin(), data.end()), small);
    EXPECT_LT(Clock::now() - rebooted, kPrompt);

    EXPECT_EQ(gReboots, 1);
    // Nothing of the rebooted program's stream reached the file.
    if (c.writeStream) {
        EXPECT_EQ(fs::file_size(root / "up.bin"), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(RebootDuringAStream, Recovery,
                         testing::Values(Case{false, true}, Case{false, false}, Case{true, true}, Case{true, false}),
                         [](const testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.writeStream ? "WriteStream" : "ReadStream") +
                                    (info.param.initFirst ? "InitFirst" : "ServerStoppedFirst");
                         });

} // namespace
