// race_target: the target's side of one run of race.sh, against adapter 0
// of a running usb2exi-simd.
//
//   race_target DIR CHANNEL POST_TO_REBOOT_US NEXT_AFTER_MS [control]
//
// Program A connects, waits for the file-I/O server's presence answer and
// posts an OPEN of keep.txt with create-always (its first request, sequence
// 1), then reboots POST_TO_REBOOT_US microseconds later. NEXT_AFTER_MS later
// (0: at once) the next program starts: it connects, asks for the presence
// until it is answered, opens other.txt for reading (its own first request,
// sequence 1 too) and reads it, with the client that skips a packet that is
// not its reply (FioClient).
//
// "control": program A does not reboot and goes on as the next program, and
// the next program is a naive client that takes the first packet announced
// after each request as that request's reply, whatever its type and
// sequence. A's reply is announced before the presence answer (the server
// answers no query while a request is in service), so the naive client
// takes it after its OPEN; it never takes a reply of its own: the window then
// holds its own request, or the reply to its OPEN and then, after its READ,
// its READ request or the first part of the data (the server writes a READ's
// reply only once the target has read that part, or after a second). So
// both checks must fail: keep.txt changed, and a foreign reply.
//
// One line on standard output:
//
//   reboot_before_ns=B reboot_after_ns=A next=served|lost|foreign|refused first=F skipped=S
//
// B and A: the real-time clock just before and just after the reboot (0 in
// a control run), to place a change of keep.txt (its ctime, fine-grained
// once the file's times have been read) before or after it. served: both
// replies came, each of the type and sequence of its request, and the bytes
// are other.txt's; foreign: a reply came but it was not the answer to the
// next program's request (another type or sequence, or bytes that are not
// other.txt's); refused: each reply was the request's own, but one reports
// an error (its OPEN failed, or its READ found the descriptor closed: a
// restart between the two closes the files); lost: a reply never came.
// F: 1 when the first request (the OPEN) got its own reply without error.
// S: 1 when a packet was announced to the next program that was not the
// reply it waited for (a stray announcement), in either of its calls.
// Status 0 when the run got as far as the next program's requests, 1
// otherwise.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fio_test_bytes.h"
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

// Asks until the server answers (a query the host drops, or one the server
// does not answer yet, is asked again).
bool PresenceAnswered(FioClient& client)
{
    for (auto end = Clock::now() + std::chrono::milliseconds(kWait); Clock::now() < end;)
        if (client.Presence(100)) return true;
    return false;
}

// The naive client of a control run: the request at offset 0, its
// notification, then the packet in the window at the first announcement,
// read at once and whole (a read of the window tells the host that the
// target has read it).
std::optional<FioReply> NaiveCall(TargetPort& port, int channel, uint32_t type, uint32_t seq,
                                  const std::vector<uint8_t>& payload)
{
    if (!port.WriteWindow(channel, 0, EncodeFioPacket(type, seq, payload)) ||
        !port.Notify(channel, kNotifyFioPacket, true) ||
        !port.WaitEvent({TargetEvent::User, channel, 0xFFFFFF, kNotifyFioPacket}, kWait))
        return std::nullopt;
    std::vector<uint8_t> window;
    FioPacketHeader h;
    if (!port.ReadWindow(channel, 0, 8192, window) || !kit::readRecord(window, 0, h)) return std::nullopt;
    FioReply r;
    r.size = h.size;
    r.protocol = h.protocol;
    r.type = h.type;
    r.seq = h.sequence;
    r.payload.assign(window.begin() + sizeof h, window.end());
    return r;
}

std::vector<uint8_t> ReadPayload(uint32_t descriptor, uint32_t n)
{
    std::vector<uint8_t> out;
    kit::BeWriter w(out);
    w.u32(descriptor);
    w.u32(n);
    return out;
}

// The reply is the one to the request of this type and sequence.
bool Of(const std::optional<FioReply>& reply, uint32_t type, uint32_t seq)
{
    return reply && reply->type == type + 1 && reply->seq == seq;
}

// The same, with no error.
bool Answers(const std::optional<FioReply>& reply, uint32_t type, uint32_t seq)
{
    return Of(reply, type, seq) && reply->Word(0) == 0;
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
    if (!port->WriteWindow(channel, 0, EncodeFioPacket(0, 1, fiotest::Words({0x202}, "keep.txt"))) ||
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
    int first = 0, skipped = 0;
    if (next.Connect(kWait) && PresenceAnswered(next)) {
        const uint32_t size = uint32_t(expected.size());
        auto opened = control ? NaiveCall(*port, channel, 0, 1, fiotest::Words({0x1}, "other.txt"))
                              : next.Call(0, fiotest::Words({0x1}, "other.txt"), kWait);
        if (next.foreignReply()) skipped = 1;
        if (opened) {
            outcome = Of(opened, 0, 1) ? "refused" : "foreign";
            first = Answers(opened, 0, 1) ? 1 : 0;
            std::vector<uint8_t> data;
            std::optional<FioReply> read;
            if (first) {
                read = control ? NaiveCall(*port, channel, 4, 2, ReadPayload(opened->Word(1), size))
                               : next.Read(opened->Word(1), size, data, kWait);
                if (next.foreignReply()) skipped = 1;
                if (!read) outcome = "lost";
                else if (!Of(read, 4, 2)) outcome = "foreign";
            }
            if (Answers(read, 4, 2) && read->Word(1) == size) {
                outcome = std::string(data.begin(), data.end()) == expected ? "served" : "foreign";
            }
            // The naive client cannot tell a reply from another's: anything
            // but served is foreign.
            if (control && outcome != "served") outcome = "foreign";
        }
    }
    std::printf("reboot_before_ns=%lld reboot_after_ns=%lld next=%s first=%d skipped=%d\n", (long long)before,
                (long long)after, outcome.c_str(), first, skipped);
    return 0;
}
