// The file-I/O server's requests against byte buffers and a recording data
// link: packet bounds, replies, the data phases of READ and WRITE, a lying
// target.
#include <filesystem>
#include <string>
#include <vector>

#include "FioRequests.h"
#include "kit/byteorder.h"
#include "fio_test_bytes.h"
#include "kit_test_support.h"

namespace fs = std::filesystem;
using namespace fio;

namespace {

using fiotest::Words;

// The default -1 writes the honest size, header plus payload, so one payload word gives 16 + 4 =
// 20. Another value goes into the size field unchecked while the payload stays as it is. The
// parameter is 64 bits wide so that 0xFFFFFFFF can be passed without being mistaken for -1.
std::vector<uint8_t> Packet(uint32_t type, uint32_t seq, std::vector<uint8_t> payload, int64_t sizeField = -1)
{
    std::vector<uint8_t> out;
    kit::BeWriter w(out);
    w.u32(sizeField < 0 ? uint32_t(16 + payload.size()) : uint32_t(sizeField));
    w.u16(0);
    w.u16(usb2exi::kFioProtocol);
    w.u32(type);
    w.u32(seq);
    w.bytes(payload);
    return out;
}

// What the channel would carry, recorded; WRITE streams come from `incoming`.
struct RecordingLink : FioDataLink {
    // Records the bytes and the call before it returns firstOk, so a test can look at what was
    // offered even when the link reports a failure.
    bool SendFirstPart(std::span<const uint8_t> bytes) override
    {
        first.assign(bytes.begin(), bytes.end());
        ++firstParts;
        return firstOk;
    }
    // Copies whole blocks, so the caller's span must hold at least blocks * kBlockSize bytes. A
    // count of 0 leaves the record empty but still counts as a stream.
    bool SendStream(std::span<const uint8_t> bytes, uint32_t blocks) override
    {
        stream.assign(bytes.begin(), bytes.begin() + size_t(blocks) * kBlockSize);
        ++streams;
        streamBlocks = blocks;
        return true;
    }
    // Plays the target's side of a WRITE. The length of `incoming` is rounded up to whole blocks:
    // 10 bytes make 1 block, 8202 make 2. If they do not fit into the caller's buffer it returns
    // 13 and copies nothing.
    int ReceiveStream(std::span<uint8_t> into, uint32_t& blocks) override
    {
        ++receives;
        uint32_t count = uint32_t((incoming.size() + kBlockSize - 1) / kBlockSize);
        // Noted before the fit is checked, so the room the server offered is known for a refused
        // stream too.
        capacity = uint32_t(into.size() / kBlockSize);
        if (count > capacity) {
            blocks = capacity;
            return 13;
        }
        std::copy(incoming.begin(), incoming.end(), into.begin());
        blocks = count;
        return 0;
    }
    bool firstOk = true;
    int firstParts = 0, streams = 0, receives = 0;
    uint32_t streamBlocks = 0, capacity = 0;
    std::vector<uint8_t> first, stream, incoming;
};

// A reply taken apart: the header fields as read from the area, the first payload words, and the
// byte count that Serve returned with a copy of those bytes.
struct Answer {
    uint32_t size, protocol, type, seq;
    std::vector<uint32_t> words;
    uint32_t written;
    std::vector<uint8_t> bytes;
};

class RequestsTest : public kittest::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        fs::create_directories(dir / "R");
        // Three whole blocks and a tail of 500 bytes, so a READ of the whole file needs both data
        // phases.
        data.resize(3 * kBlockSize + 500);
        // i * 13 alone repeats every 256 bytes, which would make all the whole blocks equal. The i
        // / 251 term shifts the pattern, so a block sent from the wrong offset shows.
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + i / 251);
        kittest::writeFile(dir / "R" / "data.bin", data);
        host = std::make_unique<FioHostFs>((dir / "R").string());
        requests = std::make_unique<FioRequests>(*host, link, 1);
        // The filler is not zero, so a byte the server leaves unwritten stands out where the tests
        // expect zero padding.
        area.assign(kBlockSize, 0xCC);
    }

    // The packet as the window would hold it: earlier bytes stay behind it.
    Answer Serve(std::vector<uint8_t> packet)
    {
        std::vector<uint8_t> window(kBlockSize, 0);
        std::string stale = "stale.bin";
        // Offset 20 is where an OPEN's name stands, after the header and the flags word. A packet
        // that ends before it leaves this name in the window, and a server that reads past the
        // packet's stated size would open it.
        std::copy(stale.begin(), stale.end(), window.begin() + 16 + 4);
        std::copy(packet.begin(), packet.end(), window.begin());
        uint32_t size = kit::loadBe32(window.data());
        uint32_t n = PacketSpan(size, kBlockSize);
        // A size field of 0 or 15 would give a span too short for the header. The lower bound of
        // kFioFirstRead lets the server still see type and sequence, which its reply repeats.
        std::span<const uint8_t> read(window.data(), std::max<uint32_t>(n, kFioFirstRead));
        Answer a;
        a.written = requests->Serve(read, area);
        a.size = kit::loadBe32(&area[0]);
        a.protocol = kit::loadBe16(&area[6]);
        a.type = kit::loadBe32(&area[8]);
        a.seq = kit::loadBe32(&area[12]);
        // The size field of a reply is 16 more than header and payload together, so the payload
        // ends at size - 16. For size 40 the words are at 16 and 20. The limit of 64 keeps at most
        // 12 words of a long reply.
        for (uint32_t at = 16; at + 4 <= std::min<uint32_t>(a.size - 16, 64); at += 4) a.words.push_back(kit::loadBe32(&area[at]));
        a.bytes.assign(area.begin(), area.begin() + a.written);
        return a;
    }

    // Opens data.bin and returns its descriptor, the second word of the reply; the first is the
    // error.
    uint32_t OpenData()
    {
        auto a = Serve(Packet(kFioOpen, 1, Words({0x1}, "data.bin")));
        EXPECT_EQ(a.words.at(0), 0u);
        return a.words.at(1);
    }

    std::vector<uint8_t> data;
    std::unique_ptr<FioHostFs> host;
    // The tests reset this by assigning a fresh RecordingLink to it, not by replacing the object,
    // because `requests` was built on this very one.
    RecordingLink link;
    std::unique_ptr<FioRequests> requests;
    std::vector<uint8_t> area;
};

} // namespace

TEST(FioPackets, ReplyWithAnEightBytePayloadSays40AndWrites64)
{
    FioHostFs host("/");
    RecordingLink link;
    FioRequests requests(host, link, 1);
    std::vector<uint8_t> area(kBlockSize, 0xCC);
    auto packet = Packet(kFioDirCount, 0x01020304, Words({77}));
    // The packet has 20 bytes. This test calls Serve without the fixture's window, so it supplies
    // the zeros behind the packet itself.
    packet.resize(128, 0);
    EXPECT_EQ(requests.Serve(packet, area), 64u);
    // Oracle: the header as Python's struct lays it out.
    auto py = kittest::run({"/usr/bin/python3", "-c",
                            "import sys; sys.path.insert(0, sys.argv[1]); import mccformats as m\n"
                            "print((m.fio_header(40, 0x120, 25, 0x01020304) + bytes.fromhex('0000000900000000') + bytes(40)).hex())",
                            std::string(KIT_SOURCE_DIR) + "/simulator/python"});
    ASSERT_EQ(py.status, 0) << py.err;
    static const char* digits = "0123456789abcdef";
    std::string ours;
    // All 64 bytes are compared: 16 of header, 8 of payload and 40 of zero padding. An unwritten
    // byte would show up as cc.
    for (size_t i = 0; i < 64; ++i) {
        ours += digits[area[i] >> 4];
        ours += digits[area[i] & 15];
    }
    // DIRCOUNT of an unknown listing: 9 with zero entries.
    EXPECT_EQ(ours + "\n", py.out);
    EXPECT_EQ(PacketSpan(0xFFFFFFFF, 8192), 8192u);
    // Spans are rounded up to a multiple of 32, so 97 gives 128; the line above shows the cap at
    // the window size.
    EXPECT_EQ(PacketSpan(97, 8192), 128u);
    // Control bytes and 0x7F are escaped, 0xE9 passes unchanged, and the name ends at the zero
    // byte. The literal is split because \xE9b would be read as one hex escape.
    EXPECT_EQ(PrintableName(std::vector<uint8_t>{'a', 0x01, 0x7F, 0xE9, 'b', 0, 'c'}), "a\\x01\\x7F\xE9" "b");
}

TEST_F(RequestsTest, LyingTargetTable)
{
    uint32_t d = OpenData();
    struct Row {
        const char* what;
        std::vector<uint8_t> packet;
        uint32_t type, size;
        std::vector<uint32_t> words;
    };
    // The order of the rows matters: DIRREAD expects the 255 that the OPEN before it left as last
    // error. The CLOSE with size 0 must not close d, since d is used again after the table.
    const Row rows[] = {
        {"size 0", Packet(kFioClose, 5, Words({d}), 0), 3, 36, {255}},
        {"size 15", Packet(kFioSeek, 5, Words({d, 0, 0}), 15), 9, 40, {255, 0}},
        {"size window+1", Packet(kFioStat, 5, Words({99}), kBlockSize + 1), 13, 72, {9, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"size 0xFFFFFFFF", Packet(kFioDirCount, 5, Words({99}), 0xFFFFFFFF), 25, 40, {9, 0}},
        {"OPEN without payload (the stale name is not used)", Packet(kFioOpen, 5, {}), 1, 40, {255, 0}},
        {"OPEN with flags, name cut off", Packet(kFioOpen, 5, Words({1}, "stale.bin", false), 20), 1, 40, {255, 0xFFFFFFFF}},
        // The last-error word (255 from the OPEN above) and -1.
        {"DIRREAD of 0xFFFFFFFF entries", Packet(kFioDirRead, 5, Words({99, 0xFFFFFFFF})), 27, 40, {255, 0xFFFFFFFF}},
        {"type 40", Packet(40, 5, Words({1, 2, 3})), 41, 36, {0xFFFFFFFF}},
        {"type 3 (odd)", Packet(3, 5, {}), 4, 36, {0xFFFFFFFF}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto a = Serve(r.packet);
        EXPECT_EQ(a.type, r.type);
        EXPECT_EQ(a.seq, 5u);
        EXPECT_EQ(a.size, r.size);
        EXPECT_EQ(a.protocol, usb2exi::kFioProtocol);
        EXPECT_EQ(a.words, r.words);
        // The write is the size rounded up to 32: 36 and 40 give 64, 72 gives 96.
        EXPECT_EQ(a.written, (r.size + 31) / 32 * 32);
        // Written whole: nothing of the earlier area shows through.
        for (size_t i = r.size - 16 + 16; i < a.written; ++i) ASSERT_EQ(a.bytes[i], 0) << i;
    }
    // Another protocol id: the same fresh reply.
    auto other = Packet(kFioClose, 6, Words({d}));
    kit::storeBe16(&other[6], 0x0210);
    auto a = Serve(other);
    EXPECT_EQ(a.type, 3u);
    EXPECT_EQ(a.words, (std::vector<uint32_t>{0xFFFFFFFF}));
    // And the next request works.
    a = Serve(Packet(kFioClose, 7, Words({d})));
    // Error 0 proves that d was still open, so neither the undersized CLOSE nor the one under the
    // other protocol id was carried out.
    EXPECT_EQ(a.words, (std::vector<uint32_t>{0}));
    EXPECT_EQ(a.seq, 7u);
}

TEST_F(RequestsTest, ReadDataPhases)
{
    uint32_t d = OpenData();
    struct Row {
        uint32_t n;
        uint32_t firstBytes, streamBlocks;
    };
    // window + 100: bytes 0-127 first, one block of 128-8319 in the stream.
    const Row rows[] = {{0, 0, 0}, {1, 32, 0}, {100, 128, 0}, {kBlockSize - 1, kBlockSize, 0}, {kBlockSize, 0, 1},
                        {kBlockSize + 100, 128, 1}, {2 * kBlockSize, 0, 2}, {uint32_t(data.size()), 512, 3},
                        {5 * kBlockSize, 0, 5}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.n);
        uint32_t pos = 0;
        // Each READ moves the file position, and the rows share one descriptor.
        ASSERT_EQ(host->Seek(d, 0, 0, pos), 0);
        link = RecordingLink{};
        auto a = Serve(Packet(kFioRead, 9, Words({d, r.n})));
        uint32_t expectCount = std::min<uint32_t>(r.n, uint32_t(data.size()));
        EXPECT_EQ(a.words, (std::vector<uint32_t>{0, expectCount}));
        EXPECT_EQ(link.firstParts, r.firstBytes ? 1 : 0);
        EXPECT_EQ(link.first.size(), r.firstBytes);
        EXPECT_EQ(link.streams, r.streamBlocks ? 1 : 0);
        EXPECT_EQ(link.streamBlocks, r.streamBlocks);
        std::vector<uint8_t> sent = link.first;
        sent.insert(sent.end(), link.stream.begin(), link.stream.end());
        std::vector<uint8_t> expect(data.begin(), data.begin() + expectCount);
        // This also covers the rounding inside the file: n = 100 sends 128 bytes, and the last 28
        // must be zeros although the file goes on.
        expect.resize(sent.size(), 0);  // past the end of the file: zeros
        EXPECT_EQ(sent, expect);
    }
}

TEST_F(RequestsTest, ReadThatCannotBeSentOrFails)
{
    uint32_t d = OpenData();
    // A stream above the firmware's 16-bit count: zeros first, an empty
    // stream, 13 and no bytes.
    auto a = Serve(Packet(kFioRead, 1, Words({d, 0xFFFFFFFF})));
    // 0xFFFFFFFF is 524287 blocks and a remainder of 8191, so the first part is a whole window.
    EXPECT_EQ(a.words, (std::vector<uint32_t>{13, 0}));
    EXPECT_EQ(link.first, std::vector<uint8_t>(kBlockSize, 0));
    EXPECT_EQ(link.streams, 1);
    EXPECT_EQ(link.streamBlocks, 0u);
    // Bad descriptor: the data phase still follows n, with zeros.
    link = RecordingLink{};
    a = Serve(Packet(kFioRead, 2, Words({424242, 100})));
    EXPECT_EQ(a.words, (std::vector<uint32_t>{9, 0}));
    EXPECT_EQ(link.first, std::vector<uint8_t>(128, 0));
    // A failed first part: the stream still goes from buffer + firstBytes; 131.
    link = RecordingLink{};
    link.firstOk = false;
    // There is no Seek before this READ, yet file bytes from 128 on are expected in its stream.
    // The refused READ of the same descriptor must therefore have left the position at 0.
    a = Serve(Packet(kFioRead, 3, Words({d, kBlockSize + 100})));
    EXPECT_EQ(a.words, (std::vector<uint32_t>{131, kBlockSize + 100}));
    // Bytes 128-8319 of the buffer: the file up to n, then zeros.
    std::vector<uint8_t> expect(data.begin() + 128, data.begin() + kBlockSize + 100);
    expect.resize(kBlockSize, 0);
    EXPECT_EQ(link.stream, expect);
}

// A READ whose program goes while the host reads the file (the link says
// so from the first byte read on) reads no further piece of it: a dead
// program's 64 MiB READ does not hold its server's stop until the whole
// file is read. The same READ with the program there reads it all.
namespace abandoned {
// CountingRead sets these and GoingLink reads gGone; the test resets both before each run.
size_t gBytesRead = 0;
bool gGone = false;
ssize_t CountingRead(int fd, void* buffer, size_t size)
{
    ssize_t r = ::read(fd, buffer, size);
    if (r > 0) {
        gBytesRead += size_t(r);
        // Set by the first read that returns data, so the program counts as gone from then on. End
        // of file and errors change nothing.
        gGone = true;
    }
    return r;
}
struct GoingLink : RecordingLink {
    bool Abandoned() override { return goes && gGone; }
    bool goes = true;
};
} // namespace abandoned

TEST_F(RequestsTest, ReadOfAProgramThatWentStopsAtTheNextPiece)
{
    // 8 MiB is a whole number of blocks and several times the 1 MiB that may be read after the
    // program has gone.
    constexpr uint32_t kBig = 8u << 20;
    kittest::writeFile(dir / "R" / "big.bin", fiotest::Pattern(kBig, 5));
    for (bool goes : {true, false}) {
        FioHostFs counted((dir / "R").string(), HostIo{&abandoned::CountingRead, DefaultHostIo().write});
        abandoned::GoingLink going;
        going.goes = goes;
        FioRequests served(counted, going, 1);
        auto o = counted.Open(std::vector<uint8_t>{'b', 'i', 'g', '.', 'b', 'i', 'n', 0}, 0x1);
        ASSERT_EQ(o.error, 0);
        // Reset after the Open, so that the count holds the READ's own bytes.
        abandoned::gBytesRead = 0;
        abandoned::gGone = false;
        auto packet = Packet(kFioRead, 1, Words({o.descriptor, kBig}));
        packet.resize(kFioFirstRead, 0);
        served.Serve(packet, area);
        if (goes)
            EXPECT_LE(abandoned::gBytesRead, size_t(1) << 20) << "the file was read on after the program went";
        else
            EXPECT_EQ(abandoned::gBytesRead, size_t(kBig));
    }
}

TEST_F(RequestsTest, WriteAlwaysTakesTheStream)
{
    auto o = Serve(Packet(kFioOpen, 1, Words({0x3 | 0x200}, "out.bin")));
    ASSERT_EQ(o.words.at(0), 0u);
    uint32_t d = o.words.at(1);
    std::vector<uint8_t> payload(kBlockSize + 10);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i ^ 0x5A);
    struct Row {
        const char* what;
        uint32_t descriptor, n;
        size_t sent;
        std::vector<uint32_t> words;
        // The blocks of room the server must offer for n: 8202 needs 2 and 10 needs 1. It is 0
        // where no data can be accepted, and the stream is received even then.
        uint32_t capacity;
    };
    const Row rows[] = {
        {"good", d, uint32_t(payload.size()), payload.size(), {0, uint32_t(payload.size())}, 2},
        {"bad descriptor", 999, 10, 10, {9, 0}, 0},
        {"more blocks than n", d, 10, payload.size(), {131, 0}, 1},
        {"fewer blocks than n", d, uint32_t(payload.size()), 10, {131, 0}, 2},
        {"n above any stream", d, 0xFFFFFFFF, 10, {13, 0}, 0},
        {"empty", d, 0, 0, {0, 0}, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        link = RecordingLink{};
        // With n = 10 and 8202 bytes sent, 2 blocks meet room for 1, so the link returns 13 and
        // the reply says 131. In the opposite case 1 block arrives where 2 are due, also 131.
        link.incoming.assign(payload.begin(), payload.begin() + r.sent);
        auto a = Serve(Packet(kFioWrite, 4, Words({r.descriptor, r.n})));
        EXPECT_EQ(a.words, r.words);
        EXPECT_EQ(link.receives, 1);
        EXPECT_EQ(link.capacity, r.capacity);
    }
    // Read after all the rows: the failed WRITEs on the same descriptor must have added nothing to
    // what the good one wrote.
    EXPECT_EQ(kittest::readFile(dir / "R" / "out.bin"), payload);
    // A WRITE without its fields still drains the stream.
    link = RecordingLink{};
    auto a = Serve(Packet(kFioWrite, 5, Words({d})));
    EXPECT_EQ(a.words, (std::vector<uint32_t>{255, 0}));
    EXPECT_EQ(link.receives, 1);
}

TEST_F(RequestsTest, LastErrorAndSearchReplies)
{
    // Must start before the first request, since the whole log is compared at the end.
    testing::internal::CaptureStdout();
    auto a = Serve(Packet(kFioOpen, 1, Words({0x1}, "no\x01such")));
    EXPECT_EQ(a.words.at(0), 2u);
    a = Serve(Packet(kFioError, 2, Words({0})));
    EXPECT_EQ(a.words, (std::vector<uint32_t>{2}));
    // FNEXT without a search: the last-error word, -1 when it is 0.
    a = Serve(Packet(kFioFindNext, 3, {}));
    EXPECT_EQ(a.size, 328u);
    // Still the 2 of the failed OPEN: asking for the last error does not clear it.
    EXPECT_EQ(a.words.at(0), 2u);
    a = Serve(Packet(kFioFindFirst, 4, Words({}, "*.bin")));
    EXPECT_EQ(a.words.at(0), 0u);
    // The name follows the 16-byte header, the result word and 36 bytes of the entry.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&area[16 + 4 + 36])), "data.bin");
    a = Serve(Packet(kFioFindNext, 5, {}));
    EXPECT_EQ(a.words.at(0), 145u);
    a = Serve(Packet(kFioFindNext, 6, {}));
    // Asking again after the end of the search gives 145 again, not the reply for a missing
    // search.
    EXPECT_EQ(a.words.at(0), 145u);
    a = Serve(Packet(kFioSeek, 7, Words({12345, 0, 0})));
    EXPECT_EQ(a.words, (std::vector<uint32_t>{9, 0}));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "OPEN. Flag:00000001 Str:no\\x01such\n"
              "ERROR. Descriptor:0\n"
              "FNEXT. FFIRST. Filename:*.bin\n"
              "FNEXT. FNEXT. SEEK. Descriptor:12345, Offset:0, Base:0\n");
}
