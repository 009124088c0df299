// Target peers of the servers; record layouts in Peers.h, choreography in
// docs/simulator.md. Big-endian fields go through kit/byteorder.h.
#include "usb2exi/Peers.h"

#include <algorithm>
#include <chrono>

#include "kit/byteorder.h"

namespace usb2exi::sim {

namespace {

constexpr uint32_t kEvChannel = TargetEvent::Channel;
constexpr uint32_t kEvUser = TargetEvent::User;

uint32_t RoundUp(uint64_t n, uint32_t unit) { return uint32_t((n + unit - 1) / unit * unit); }

} // namespace

std::vector<uint8_t> EncodeFioPacket(uint32_t type, uint32_t seq, std::span<const uint8_t> payload)
{
    std::vector<uint8_t> out;
    kit::BeWriter w(out);
    w.record(FioPacketHeader{uint32_t(sizeof(FioPacketHeader) + payload.size()), 0, kFioProtocol, type, seq});
    w.bytes(payload);
    return out;
}

std::vector<uint8_t> EncodeTtyRecord(uint32_t seq, std::string_view text)
{
    std::vector<uint8_t> out;
    kit::BeWriter w(out);
    w.record(TtyRecordHeader{uint32_t(sizeof(TtyRecordHeader) + text.size() + 1), 0, kTtyProtocol, seq});
    w.bytes({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    w.u8(0);
    return out;
}

std::vector<uint8_t> EncodeStreamHeader(uint32_t count, uint8_t channel)
{
    std::vector<uint8_t> out;
    kit::BeWriter(out).record(MccStreamHeader{count, channel, {}, {}});
    return out;
}

uint32_t FioReply::Word(size_t index) const
{
    return 4 * index + 4 <= payload.size() ? kit::loadBe32(&payload[4 * index]) : 0;
}

// ---------------------------------------------------------------------------

bool TargetChannel::Connect(int timeoutMs)
{
    uint8_t s = port_.Open(channel_, blocks_);
    if (s != 0 && s != kRefuseAlreadyOpen) return false;
    return port_.WaitState(channel_, ConnectStateBit(MCC_STATE_CONNECTED), timeoutMs).has_value();
}

bool TargetChannel::WaitUser(uint32_t code, int timeoutMs)
{
    return port_.WaitEvent({uint8_t(kEvUser), channel_, 0xFFFFFF, code}, timeoutMs).has_value();
}

void TargetChannel::DropChannelEvents()
{
    while (port_.WaitEvent({uint8_t(kEvChannel), channel_, 0, 0}, 0)) {
    }
}

// Every stream after the first on a channel begins with the host's
// notification of code 0 (user for a host write, plain for a host read);
// the host waits for any user notification as the answer.
bool TargetChannel::AnswerSecondStream(uint8_t kind, int timeoutMs)
{
    if (streams_ == 0) return true;
    if (!port_.WaitEvent({kind, channel_, 0xFFFFFF, 0}, timeoutMs)) return false;
    return port_.Notify(channel_, 0, true);
}

bool TargetChannel::ReceiveStream(std::vector<uint8_t>& data, int timeoutMs)
{
    // Leave the normal side; the host closes its side and opens in stream mode.
    if (port_.Close(channel_) != 0) return false;
    if (!port_.WaitState(channel_, ConnectStateBit(MCC_STATE_ONE_SIDE), timeoutMs)) return false;
    if (port_.Open(channel_, blocks_) != 0) return false;
    if (!AnswerSecondStream(uint8_t(kEvUser), timeoutMs)) return false;
    // The header, announced by the host's completion word.
    if (!port_.WaitChannelEvent(channel_, kEvWriteDone, timeoutMs)) return false;
    std::vector<uint8_t> header;
    MccStreamHeader head;
    if (!port_.ReadWindow(channel_, 0, sizeof head, header) || !kit::readRecord(header, 0, head)) return false;
    uint32_t count = head.blocks;
    if (!port_.StreamRead(channel_, count * 8192u, data, timeoutMs)) return false;
    if (!port_.Notify(channel_, kEvReadDone, false)) return false;
    ++streams_;
    // Close the stream side first; once the host has closed too, reopen the
    // normal side for the host to join.
    if (port_.Close(channel_) != 0) return false;
    if (!port_.WaitState(channel_, ConnectStateBit(MCC_STATE_CLOSED), timeoutMs)) return false;
    return port_.Open(channel_, blocks_) == 0 &&
           port_.WaitState(channel_, ConnectStateBit(MCC_STATE_CONNECTED), timeoutMs).has_value();
}

bool TargetChannel::SendStream(std::span<const uint8_t> data, int timeoutMs)
{
    if (port_.Close(channel_) != 0) return false;
    if (!port_.WaitState(channel_, ConnectStateBit(MCC_STATE_ONE_SIDE), timeoutMs)) return false;
    if (port_.Open(channel_, blocks_) != 0) return false;
    if (!AnswerSecondStream(uint8_t(kEvChannel), timeoutMs)) return false;
    uint32_t count = RoundUp(data.size(), 8192) / 8192;
    if (!port_.WriteWindow(channel_, 0, EncodeStreamHeader(count, uint8_t(channel_)))) return false;
    // The host's READ_DONE notification follows its stream-read request.
    if (!port_.WaitChannelEvent(channel_, kEvReadDone, timeoutMs)) return false;
    std::vector<uint8_t> padded(data.begin(), data.end());
    padded.resize(size_t(count) * 8192, 0);
    port_.StreamWrite(channel_, padded);
    ++streams_;
    if (!port_.WaitState(channel_, ConnectStateBit(MCC_STATE_CLOSING), timeoutMs)) return false;
    if (port_.Close(channel_) != 0) return false;
    if (!port_.WaitState(channel_, ConnectStateBit(MCC_STATE_ONE_SIDE), timeoutMs)) return false;
    return port_.Open(channel_, blocks_) == 0;
}

// ---------------------------------------------------------------------------

bool FioClient::Presence(int timeoutMs)
{
    return port_.Notify(ch_.channel(), PresenceQuery(kFioProtocol), true) &&
           ch_.WaitUser(PresenceAnswer(kFioProtocol), timeoutMs);
}

bool FioClient::Post(uint32_t type, std::span<const uint8_t> payload)
{
    ch_.DropChannelEvents();
    asked_ = type;
    foreign_.reset();
    return port_.WriteWindow(ch_.channel(), 0, EncodeFioPacket(type, ++seq_, payload)) &&
           port_.Notify(ch_.channel(), kNotifyFioPacket, true);
}

std::optional<FioReply> FioClient::TakeReply(int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!ch_.WaitUser(kNotifyFioPacket, int(std::max<int64_t>(left.count(), 0)))) return std::nullopt;
        std::vector<uint8_t> head;
        FioPacketHeader h;
        if (!port_.ReadWindow(ch_.channel(), 0, sizeof h, head) || !kit::readRecord(head, 0, h)) return std::nullopt;
        FioReply r;
        r.size = h.size;
        r.protocol = h.protocol;
        r.type = h.type;
        r.seq = h.sequence;
        uint32_t n = std::min(RoundUp(std::max<uint32_t>(r.size, sizeof h), 32), ch_.window());
        std::vector<uint8_t> all;
        if (!port_.ReadWindow(ch_.channel(), 0, n, all)) return std::nullopt;
        r.payload.assign(all.begin() + sizeof h, all.end());
        if (r.seq == seq_ && r.type == asked_ + 1) return r;
        // Not the reply to this request (the answer to a request of a
        // program before this one, announced late, or the request itself
        // still in the window): kept to be reported, and the wait for this
        // request's own reply goes on.
        foreign_ = std::move(r);
    }
}

std::optional<FioReply> FioClient::Call(uint32_t type, std::span<const uint8_t> payload, int timeoutMs)
{
    if (!Post(type, payload)) return std::nullopt;
    return TakeReply(timeoutMs);
}

std::optional<FioReply> FioClient::Read(uint32_t descriptor, uint32_t n, std::vector<uint8_t>& data, int timeoutMs)
{
    std::vector<uint8_t> payload;
    kit::BeWriter w(payload);
    w.u32(descriptor);
    w.u32(n);
    uint32_t window = ch_.window();
    uint32_t wholeWindows = n / window;
    uint32_t firstBytes = RoundUp(n - uint64_t(wholeWindows) * window, 32);
    if (!Post(4, payload)) return std::nullopt;
    // Leaving for the stream before the host has read the request would
    // refuse its read (the channel is closing): wait for the host's read to
    // complete. With a first part, its WRITE_DONE comes later still.
    if (wholeWindows > 0 && firstBytes == 0 && !port_.WaitChannelEvent(ch_.channel(), kEvReadDone, timeoutMs))
        return std::nullopt;
    data.clear();
    if (firstBytes > 0) {
        if (!port_.WaitChannelEvent(ch_.channel(), kEvWriteDone, timeoutMs)) return std::nullopt;
        if (!port_.ReadWindow(ch_.channel(), 0, firstBytes, data)) return std::nullopt;
    }
    if (wholeWindows > 0) {
        std::vector<uint8_t> stream;
        if (!ch_.ReceiveStream(stream, timeoutMs)) return std::nullopt;
        data.insert(data.end(), stream.begin(), stream.end());
    }
    if (data.size() > n) data.resize(n);
    return TakeReply(timeoutMs);
}

std::optional<FioReply> FioClient::Write(uint32_t descriptor, std::span<const uint8_t> data, int timeoutMs)
{
    std::vector<uint8_t> payload;
    kit::BeWriter w(payload);
    w.u32(descriptor);
    w.u32(uint32_t(data.size()));
    if (!Post(6, payload)) return std::nullopt;
    // The stream starts once the host has read the request (see Read).
    if (!port_.WaitChannelEvent(ch_.channel(), kEvReadDone, timeoutMs)) return std::nullopt;
    if (!ch_.SendStream(data, timeoutMs)) return std::nullopt;
    return TakeReply(timeoutMs);
}

// ---------------------------------------------------------------------------

bool TtyClient::Presence(int timeoutMs)
{
    return port_.Notify(ch_.channel(), PresenceQuery(kTtyProtocol), true) &&
           ch_.WaitUser(PresenceAnswer(kTtyProtocol), timeoutMs);
}

std::optional<uint32_t> TtyClient::Post(const std::vector<std::string>& texts, int timeoutMs)
{
    if (texts.empty()) return std::nullopt;
    uint32_t units = 0;
    for (const auto& t : texts) units += RoundUp(sizeof(TtyRecordHeader) + t.size() + 1, 32) / 32;
    // The acknowledgement counts units in 8 bits.
    if (units > 255) return std::nullopt;
    uint32_t key = 0;
    for (const auto& t : texts) {
        key = seq_;
        seq_ = (seq_ + 1) & 0xFF;
        auto record = EncodeTtyRecord(key, t);
        // A record that runs past the ring's end continues at its start.
        size_t first = std::min<size_t>(record.size(), 8192 - offset_);
        if (!port_.WriteWindow(ch_.channel(), offset_, std::span(record).first(first))) return std::nullopt;
        if (first < record.size() && !port_.WriteWindow(ch_.channel(), 0, std::span(record).subspan(first)))
            return std::nullopt;
        offset_ = (offset_ + RoundUp(record.size(), 32)) % 8192;
    }
    if (!port_.Notify(ch_.channel(), TtyPosted(uint8_t(key)), true)) return std::nullopt;
    auto ack = port_.WaitEvent({uint8_t(kEvUser), ch_.channel(), kNotifyClassMask, kTtyAck}, timeoutMs);
    if (!ack) return std::nullopt;
    return ack->code;
}

} // namespace usb2exi::sim
