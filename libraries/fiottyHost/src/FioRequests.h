// The file-I/O server's packets and its fourteen requests, apart from the
// channel: packets come in as bytes read from the channel's window, replies
// go out as bytes for it, and the data phases of READ and WRITE go through a
// FioDataLink (the MCC channel in the server, a fake in tests).
//
// Packet (request and reply), big-endian: the header
// (usb2exi::FioPacketHeader, usb2exi/ChannelRecords.h, shared with the
// simulator's target peer)
//   u32 size      request: packet length with the header; reply: payload + 32
//   u16 0
//   u16 protocol  0x0120
//   u32 type      request even; reply = request + 1
//   u32 sequence  the reply carries the request's
// then the payload from offset 16.
// Requests (payload -> reply payload, reply size):
//   0 OPEN flags,name -> error,descriptor 40     2 CLOSE d -> error 36
//   4 READ d,n -> error,count 40                 6 WRITE d,n -> error,count 40
//   8 SEEK d,s32 offset,whence -> error,pos 40   10 FLUSH d -> error 36
//   12 STAT d -> error,StatRecord 72             14 ERROR d -> last error 36
//   16 FFIRST pattern -> error,DirEntry 328      18 FNEXT - -> error,DirEntry 328
//   20 DIROPEN path -> error,listing 40          22 DIRCLOSE h -> error 36
//   24 DIRCOUNT h -> error,entries 40            26 DIRREAD h,n -> error,entries 40
//
// What is read: the header from the bytes read (a packet shorter than the
// header reads as all zeros: the server always reads at least 128 bytes),
// every payload field through
// a bounded reader over the packet as its size field gives it, never past
// the bytes read; bytes after the packet are stale and never used. A request
// shorter than its fields gets its own reply type with 255 and zero values.
// Another protocol id, or a type without a handler, gets type + 1, the
// request's sequence and one error word -1 (size 36). Every reply is written
// whole (the bytes sent past its payload are zeros).
#ifndef FIO_REQUESTS_H
#define FIO_REQUESTS_H

#include <cstdint>
#include <span>
#include <string>

#include "FioHostFs.h"
#include "kit/byteorder.h"
#include "usb2exi/ChannelRecords.h"

namespace fio {

inline constexpr uint32_t kFioHeaderSize = sizeof(usb2exi::FioPacketHeader);
inline constexpr uint32_t kFioFirstRead = 128;
inline constexpr uint32_t kBlockSize = 8192;
// The firmware's stream request carries the block count in 16 bits.
inline constexpr uint64_t kMaxStreamBlocks = 0xFFFF;

enum FioRequestType : uint32_t {
    kFioOpen = 0, kFioClose = 2, kFioRead = 4, kFioWrite = 6, kFioSeek = 8, kFioFlush = 10,
    kFioStat = 12, kFioError = 14, kFioFindFirst = 16, kFioFindNext = 18, kFioDirOpen = 20,
    kFioDirClose = 22, kFioDirCount = 24, kFioDirRead = 26,
};

// A READ request's arguments, after its header.
struct FioReadArgs {
    kit::Be32 descriptor;
    kit::Be32 length;
};
static_assert(sizeof(FioReadArgs) == 8 && kit::kIsFileRecord<FioReadArgs>);

usb2exi::FioPacketHeader ParseHeader(std::span<const uint8_t> packet);
// Bytes of the window that hold a packet or reply of this size field: the
// size rounded up to 32, at most the window (computed in 64 bits).
uint32_t PacketSpan(uint32_t sizeField, uint32_t window);
// Target bytes for a printed line: bytes below 0x20 and 0x7F as \xNN, up to
// the first NUL or the end of the view.
std::string PrintableName(std::span<const uint8_t> bytes);

// The channel side of READ and WRITE data.
class FioDataLink {
public:
    virtual ~FioDataLink() = default;
    // Writes the first part at offset 0 and waits for the target to read it.
    virtual bool SendFirstPart(std::span<const uint8_t> bytes) = 0;
    // Sends `blocks` whole blocks from `bytes` as one stream (0 blocks: a
    // stream whose header counts 0). False when a step failed.
    virtual bool SendStream(std::span<const uint8_t> bytes, uint32_t blocks) = 0;
    // Takes the target's stream into `into` (its size in whole blocks is the
    // capacity); a longer stream is drained and dropped. Returns the stream
    // status: 0 with the blocks received, 13 when it did not fit, other
    // values when a step failed.
    virtual int ReceiveStream(std::span<uint8_t> into, uint32_t& blocks) = 0;
    // The request in service is not to be carried on (its program is gone,
    // or the server stops): a long host read ends between its pieces.
    virtual bool Abandoned() { return false; }
};

class FioRequests {
public:
    FioRequests(FioHostFs& fs, FioDataLink& link, uint32_t blocks)
        : fs_(fs), link_(link), window_(blocks * kBlockSize) {}

    // Serves the request in `packet` (the bytes read from the window) and
    // builds its reply at the start of `replyArea` (window bytes). Returns
    // the number of bytes to write.
    uint32_t Serve(std::span<const uint8_t> packet, std::span<uint8_t> replyArea);

    int32_t lastError() const { return lastError_; }

private:
    class Reply;
    // A request's handler gets the request's name (for its server line), the
    // payload and the reply to fill.
    using Handler = void (FioRequests::*)(const char* name, std::span<const uint8_t> payload, Reply& reply);
    struct Request {
        uint32_t type;
        const char* name;
        Handler handler;
    };
    // The row of a request type, or nullptr.
    static const Request* Find(uint32_t type);
    // False when the type has no handler.
    bool Dispatch(uint32_t type, std::span<const uint8_t> payload, Reply& reply);

    void Open(const char* name, std::span<const uint8_t> payload, Reply& reply);
    void Close(const char* name, std::span<const uint8_t> payload, Reply& reply);
    void Read(const char* name, std::span<const uint8_t> payload, Reply& reply);
    int32_t ReadInPieces(uint32_t descriptor, std::span<uint8_t> into, uint32_t& got);
    void Write(const char* name, std::span<const uint8_t> payload, Reply& reply);
    void Seek(const char* name, std::span<const uint8_t> payload, Reply& reply);
    void Flush(const char* name, std::span<const uint8_t> payload, Reply& reply);
    void Stat(const char* name, std::span<const uint8_t> payload, Reply& reply);
    void Error(const char* name, std::span<const uint8_t> payload, Reply& reply);
    void FindFirst(const char* name, std::span<const uint8_t> payload, Reply& reply);
    void FindNext(const char* name, std::span<const uint8_t> payload, Reply& reply);
    void DirOpen(const char* name, std::span<const uint8_t> payload, Reply& reply);
    void DirClose(const char* name, std::span<const uint8_t> payload, Reply& reply);
    void DirCount(const char* name, std::span<const uint8_t> payload, Reply& reply);
    void DirRead(const char* name, std::span<const uint8_t> payload, Reply& reply);
    bool SendReadData(std::span<const uint8_t> data, uint32_t firstBytes, bool stream, uint32_t streamBlocks);

    FioHostFs& fs_;
    FioDataLink& link_;
    uint32_t window_;
    int32_t lastError_ = 0;
};

} // namespace fio

#endif
