// race_target: the target's side of one run of race.sh, against adapter 0
// of a running usb2exi-simd.
//
//   race_target DIR CHANNEL POST_TO_REBOOT_US NEXT_AFTER_MS [control]
//
// Program A connects, waits for the file-I/O server's presence answer and
// posts an OPEN of keep.txt with create-always (its first request, sequence
// 1), then reboots POST_TO_REBOOT_US microseconds later ("control": it does
// not reboot, and goes on as the next program). NEXT_AFTER_MS later (0: at
// once) the next program starts: it connects, asks for the presence until it
// is answered, opens other.txt for reading (its own first request, sequence
// 1 too) and reads it. One line on standard output:
//
//   reboot_before_ns=B reboot_after_ns=A next=served|lost|foreign skipped=S
//
// B and A: the real-time clock just before and just after the reboot (0 in
// a control run), to place a change of keep.txt (its ctime, fine-grained
// once the file's times have been read) before or after it. served: both
// replies came and the bytes are other.txt's; foreign: a reply came but it
// was not the answer to the next program's request (the bytes are not
// other.txt's, or its OPEN failed); lost: a reply never came. S: 1 when the
// client skipped a packet as not its own in the next program's last call. Status 0 when
// the run got as far as the next program's requests, 1 otherwise.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "kit/byteorder.h"
#include "usb2exi/Peers.h"

using namespace usb2exi;
using namespace usb2exi::sim;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWait = 10000;

int64_t Now()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::vector<uint8_t> OpenPayload(uint32_t flags, const std::string& name)
{
    std::vector<uint8_t> out;
    kit::BeWriter w(out);
    w.u32(flags);
    w.bytes({reinterpret_cast<const uint8_t*>(name.data()), name.size()});
    w.u8(0);
    return out;
}

// Asks until the server answers (a query the host drops, or one the server
// does not answer yet, is asked again).
bool PresenceAnswered(FioClient& client)
{
    for (auto end = Clock::now() + std::chrono::milliseconds(kWait); Clock::now() < end;)
        if (client.Presence(100)) return true;
    return false;
}

void SpinFor(std::chrono::microseconds span)
{
    for (auto end = Clock::now() + span; Clock::now() < end;) {
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: race_target DIR CHANNEL POST_TO_REBOOT_US NEXT_AFTER_MS [control]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int channel = std::atoi(argv[2]);
    const auto postToReboot = std::chrono::microseconds(std::atol(argv[3]));
    const auto nextAfter = std::chrono::milliseconds(std::atol(argv[4]));
    const bool control = argc > 5 && std::string(argv[5]) == "control";
    std::string why;
    auto port = RemoteTarget::Connect(dir, 0, &why);
    if (!port) {
        std::fprintf(stderr, "race_target: %s\n", why.c_str());
        return 1;
    }
    std::ifstream expectedFile("other.txt", std::ios::binary);
    const std::string expected{std::istreambuf_iterator<char>(expectedFile), std::istreambuf_iterator<char>()};

    // Program A.
    port->Init();
    FioClient a(*port, channel, 1);
    if (!a.Connect(kWait) || !PresenceAnswered(a)) {
        std::fprintf(stderr, "race_target: program A found no server\n");
        return 1;
    }
    a.channel().DropChannelEvents();
    if (!port->WriteWindow(channel, 0, EncodeFioPacket(0, 1, OpenPayload(0x202, "keep.txt"))) ||
        !port->Notify(channel, kNotifyFioPacket, true)) {
        std::fprintf(stderr, "race_target: program A could not post\n");
        return 1;
    }
    SpinFor(postToReboot);
    int64_t before = 0, after = 0;
    if (!control) {
        before = Now();
        port->Reboot();
        after = Now();
    }
    std::this_thread::sleep_for(nextAfter);

    // The next program.
    if (!control) port->Init();
    FioClient next(*port, channel, 1);
    std::string outcome = "lost";
    if (next.Connect(kWait) && PresenceAnswered(next)) {
        auto opened = next.Call(0, OpenPayload(0x1, "other.txt"), kWait);
        if (opened) {
            outcome = "foreign";
            std::vector<uint8_t> data;
            auto read = opened->Word(0) == 0
                            ? next.Read(opened->Word(1), uint32_t(expected.size()), data, kWait)
                            : std::nullopt;
            if (read && read->Word(0) == 0 && std::string(data.begin(), data.end()) == expected) outcome = "served";
        }
    }
    int skipped = next.foreignReply() ? 1 : 0;
    std::printf("reboot_before_ns=%lld reboot_after_ns=%lld next=%s skipped=%d\n", (long long)before,
                (long long)after, outcome.c_str(), skipped);
    return 0;
}
