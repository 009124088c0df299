// The target program's side of the servers' protocols, for tests: the
// target peers of the file-I/O server (FioClient) and of the TTY server
// (TtyClient), on any TargetPort, and the target side of MCC streams
// (TargetChannel). Their records and notification codes are the servers'
// own declarations (usb2exi/ChannelRecords.h): a file-I/O packet is its
// FioPacketHeader and the payload, a reply's size its payload length + 32;
// a TTY record is its TtyRecordHeader, the text and a NUL, records 32-byte
// aligned in a ring that wraps at 8192; a stream starts with its
// MccStreamHeader.
//
// The stream choreography (what the target does around the host's stream
// calls) is described in docs/simulator.md.
#ifndef USB2EXI_PEERS_H
#define USB2EXI_PEERS_H

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "usb2exi/ChannelRecords.h"
#include "usb2exi/TargetPort.h"

namespace usb2exi::sim {

USB2EXI_SIM_API std::vector<uint8_t> EncodeFioPacket(uint32_t type, uint32_t seq, std::span<const uint8_t> payload);
USB2EXI_SIM_API std::vector<uint8_t> EncodeTtyRecord(uint32_t seq, std::string_view text);
USB2EXI_SIM_API std::vector<uint8_t> EncodeStreamHeader(uint32_t count, uint8_t channel);

struct USB2EXI_SIM_API FioReply {
    uint32_t size = 0;
    uint16_t protocol = 0;
    uint32_t type = 0;
    uint32_t seq = 0;
    std::vector<uint8_t> payload;                // what follows the 16-byte header
    uint32_t Word(size_t index) const;           // big-endian u32 at payload offset 4 * index (0 past the end)
};

// One channel as the target sees it, with the target side of streams.
class USB2EXI_SIM_API TargetChannel {
public:
    TargetChannel(TargetPort& port, int channel, int blocks) : port_(port), channel_(channel), blocks_(blocks) {}
    int channel() const { return channel_; }
    uint32_t window() const { return uint32_t(blocks_) * 8192; }
    // Opens the target's side and waits until the host's side is open too.
    bool Connect(int timeoutMs);
    // Waits for a user notification with exactly this code.
    bool WaitUser(uint32_t code, int timeoutMs);
    // Takes a stream the host writes (the host's stream write), leaving the
    // channel connected again afterwards.
    bool ReceiveStream(std::vector<uint8_t>& data, int timeoutMs);
    // Sends `data` as a stream the host reads (padded to whole blocks).
    bool SendStream(std::span<const uint8_t> data, int timeoutMs);
    // Drops channel events still queued for this channel.
    void DropChannelEvents();

private:
    bool AnswerSecondStream(uint8_t kind, int timeoutMs);
    TargetPort& port_;
    int channel_;
    int blocks_;
    int streams_ = 0;
};

// The target's file-I/O client.
class USB2EXI_SIM_API FioClient {
public:
    FioClient(TargetPort& port, int channel, int blocks) : port_(port), ch_(port, channel, blocks) {}
    bool Connect(int timeoutMs) { return ch_.Connect(timeoutMs); }
    bool Presence(int timeoutMs);
    // Writes the request at offset 0, posts it and waits for the reply.
    std::optional<FioReply> Call(uint32_t type, std::span<const uint8_t> payload, int timeoutMs);
    // READ (type 4) of n bytes: the first part through the window, whole
    // windows as a stream. `data` receives what arrived, cut to n bytes.
    // Before it leaves the channel for a stream (here and in Write) the
    // client waits for the READ_DONE of the host's read of the request.
    std::optional<FioReply> Read(uint32_t descriptor, uint32_t n, std::vector<uint8_t>& data, int timeoutMs);
    // WRITE (type 6): the data goes as a stream.
    std::optional<FioReply> Write(uint32_t descriptor, std::span<const uint8_t> data, int timeoutMs);
    TargetChannel& channel() { return ch_; }
    // The last packet the last call found announced in place of its own
    // reply (another sequence number or type: the answer to a request of an
    // earlier program); the call skipped it and waited on for its own.
    const std::optional<FioReply>& foreignReply() const { return foreign_; }
    uint32_t sequence() const { return seq_; }

private:
    bool Post(uint32_t type, std::span<const uint8_t> payload);
    std::optional<FioReply> TakeReply(int timeoutMs);
    TargetPort& port_;
    TargetChannel ch_;
    uint32_t seq_ = 0;
    uint32_t asked_ = 0;   // the type of the request in flight
    std::optional<FioReply> foreign_;
};

// The target's TTY writer: records in the one-block ring of its channel.
class USB2EXI_SIM_API TtyClient {
public:
    TtyClient(TargetPort& port, int channel) : port_(port), ch_(port, channel, 1) {}
    bool Connect(int timeoutMs) { return ch_.Connect(timeoutMs); }
    bool Presence(int timeoutMs);
    // Writes one record per text from the ring offset, posts the last
    // sequence number as the key and waits for the acknowledgement, which it
    // returns. Refuses (nullopt) a batch of more than 255 units.
    std::optional<uint32_t> Post(const std::vector<std::string>& texts, int timeoutMs);
    uint32_t ringOffset() const { return offset_; }

private:
    TargetPort& port_;
    TargetChannel ch_;
    uint32_t offset_ = 0;
    uint32_t seq_ = 0;
};

} // namespace usb2exi::sim

#endif
