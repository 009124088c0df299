// The file-I/O server's requests; packet layouts in FioRequests.h.
#include "FioRequests.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ServerConsole.h"
#include "kit/byteorder.h"

namespace fio {

namespace {

struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};
using HostBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

// Zero-filled, and nullptr instead of an exception when memory is short.
HostBuffer Allocate(uint64_t size)
{
    if (size > SIZE_MAX) return nullptr;
    return HostBuffer(static_cast<uint8_t*>(std::calloc(size_t(std::max<uint64_t>(size, 1)), 1)));
}

uint64_t RoundUp(uint64_t n, uint64_t unit) { return (n + unit - 1) / unit * unit; }

// Payload length of each reply type's answer.
size_t ReplyPayloadSize(uint32_t requestType)
{
    switch (requestType) {
    case kFioClose: case kFioFlush: case kFioError: case kFioDirClose: return 4;
    case kFioStat: return 4 + kStatRecordSize;
    case kFioFindFirst: case kFioFindNext: return 4 + kDirEntrySize;
    default: return 8;
    }
}

} // namespace

usb2exi::FioPacketHeader ParseHeader(std::span<const uint8_t> packet)
{
    usb2exi::FioPacketHeader h{};
    kit::readRecord(packet, 0, h);
    return h;
}

uint32_t PacketSpan(uint32_t sizeField, uint32_t window)
{
    return uint32_t(std::min<uint64_t>(RoundUp(sizeField, 32), window));
}

std::string PrintableName(std::span<const uint8_t> bytes)
{
    std::string out;
    for (uint8_t c : bytes) {
        if (c == 0) break;
        if (c < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out;
}

class FioRequests::Reply {
public:
    explicit Reply(uint32_t requestType) : type_(requestType), w_(payload) {}
    void Word(uint32_t v) { w_.u32(v); }
    void Bytes(std::span<const uint8_t> b) { w_.bytes(b); }
    // A request shorter than its fields: 255 and zero values.
    void Short()
    {
        payload.clear();
        w_.u32(uint32_t(kFioRefused));
        w_.zeros(ReplyPayloadSize(type_) - 4);
    }
    std::vector<uint8_t> payload;

private:
    uint32_t type_;
    kit::BeWriter w_;
};

uint32_t FioRequests::Serve(std::span<const uint8_t> packet, std::span<uint8_t> replyArea)
{
    usb2exi::FioPacketHeader h = ParseHeader(packet);
    size_t bound = size_t(std::min<uint64_t>(h.size, packet.size()));
    std::span<const uint8_t> payload =
        bound > kFioHeaderSize ? packet.subspan(kFioHeaderSize, bound - kFioHeaderSize) : std::span<const uint8_t>{};
    Reply reply(h.type);
    if (h.protocol != usb2exi::kFioProtocol || !Dispatch(h.type, payload, reply)) {
        reply.payload.clear();
        reply.Word(uint32_t(-1));
    }
    uint32_t size = uint32_t(reply.payload.size() + 2 * kFioHeaderSize);
    uint32_t n = std::min<uint32_t>(PacketSpan(size, window_), uint32_t(replyArea.size()));
    std::fill_n(replyArea.begin(), n, uint8_t(0));
    const usb2exi::FioPacketHeader replyHeader{size, 0, usb2exi::kFioProtocol, h.type + 1, h.sequence};
    std::memcpy(replyArea.data(), &replyHeader, sizeof replyHeader);
    std::copy(reply.payload.begin(), reply.payload.end(), replyArea.begin() + kFioHeaderSize);
    return n;
}

// One row a request: its type, the name its server lines begin with and its
// handler. Every handler reads its fields through a bounded reader and
// answers a request shorter than its fields with Reply::Short.
const FioRequests::Request* FioRequests::Find(uint32_t type)
{
    static constexpr Request kRequests[] = {
        {kFioOpen, "OPEN", &FioRequests::Open},
        {kFioClose, "CLOSE", &FioRequests::Close},
        {kFioRead, "READ", &FioRequests::Read},
        {kFioWrite, "WRITE", &FioRequests::Write},
        {kFioSeek, "SEEK", &FioRequests::Seek},
        {kFioFlush, "FLUSH", &FioRequests::Flush},
        {kFioStat, "STAT", &FioRequests::Stat},
        {kFioError, "ERROR", &FioRequests::Error},
        {kFioFindFirst, "FFIRST", &FioRequests::FindFirst},
        {kFioFindNext, "FNEXT", &FioRequests::FindNext},
        {kFioDirOpen, "DIROPEN", &FioRequests::DirOpen},
        {kFioDirClose, "DIRCLOSE", &FioRequests::DirClose},
        {kFioDirCount, "DIRCOUNT", &FioRequests::DirCount},
        {kFioDirRead, "DIRREAD", &FioRequests::DirRead},
    };
    for (const Request& r : kRequests)
        if (r.type == type) return &r;
    return nullptr;
}

bool FioRequests::Dispatch(uint32_t type, std::span<const uint8_t> payload, Reply& reply)
{
    const Request* request = Find(type);
    if (!request) return false;
    (this->*request->handler)(request->name, payload, reply);
    return true;
}

void FioRequests::Open(const char* name, std::span<const uint8_t> payload, Reply& reply)
{
    kit::BeReader in(payload);
    uint32_t flags = in.u32();
    if (!in.ok()) return reply.Short();
    auto path = payload.subspan(in.pos());   // the name: the rest of the payload
    Say("%s. Flag:%08X Str:%s\n", name, flags, PrintableName(path).c_str());
    auto o = fs_.Open(path, flags);
    lastError_ = o.error;
    reply.Word(uint32_t(o.error));
    reply.Word(o.descriptor);
}

void FioRequests::Close(const char* name, std::span<const uint8_t> payload, Reply& reply)
{
    kit::BeReader in(payload);
    uint32_t d = in.u32();
    if (!in.ok()) return reply.Short();
    Say("%s. Descriptor:%d\n", name, int32_t(d));
    lastError_ = fs_.Close(d);
    reply.Word(uint32_t(lastError_));
}

void FioRequests::Seek(const char* name, std::span<const uint8_t> payload, Reply& reply)
{
    kit::BeReader in(payload);
    uint32_t d = in.u32();
    int32_t offset = int32_t(in.u32());
    uint32_t whence = in.u32();
    if (!in.ok()) return reply.Short();
    Say("%s. Descriptor:%d, Offset:%d, Base:%d\n", name, int32_t(d), offset, int32_t(whence));
    uint32_t position = 0;
    lastError_ = fs_.Seek(d, offset, whence, position);
    reply.Word(uint32_t(lastError_));
    reply.Word(position);
}

void FioRequests::Flush(const char* name, std::span<const uint8_t> payload, Reply& reply)
{
    kit::BeReader in(payload);
    uint32_t d = in.u32();
    if (!in.ok()) return reply.Short();
    Say("%s. Descriptor:%d\n", name, int32_t(d));
    lastError_ = fs_.Flush(d);
    reply.Word(uint32_t(lastError_));
}

void FioRequests::Stat(const char* name, std::span<const uint8_t> payload, Reply& reply)
{
    kit::BeReader in(payload);
    uint32_t d = in.u32();
    if (!in.ok()) return reply.Short();
    Say("%s. Descriptor:%d\n", name, int32_t(d));
    StatRecord s;
    lastError_ = fs_.Stat(d, s);
    reply.Word(uint32_t(lastError_));
    reply.Bytes(EncodeStat(s));
}

// Answers with the last error and leaves it as it is.
void FioRequests::Error(const char* name, std::span<const uint8_t> payload, Reply& reply)
{
    kit::BeReader in(payload);
    uint32_t d = in.u32();
    if (!in.ok()) return reply.Short();
    Say("%s. Descriptor:%d\n", name, int32_t(d));
    reply.Word(uint32_t(lastError_));
}

// The whole payload is the pattern.
void FioRequests::FindFirst(const char* name, std::span<const uint8_t> payload, Reply& reply)
{
    Say("%s. Filename:%s\n", name, PrintableName(payload).c_str());
    DirEntry e;
    lastError_ = fs_.FindFirst(payload, e);
    reply.Word(uint32_t(lastError_));
    reply.Bytes(EncodeDirEntry(e));
}

// A search that cannot go on answers with the error it last had (or
// "search failed") and keeps it.
void FioRequests::FindNext(const char* name, std::span<const uint8_t>, Reply& reply)
{
    Say("%s. ", name);
    DirEntry e;
    auto r = fs_.FindNext(e);
    int32_t error = r ? *r : lastError_ != 0 ? lastError_ : kFioSearchFailed;
    if (r) lastError_ = *r;
    reply.Word(uint32_t(error));
    reply.Bytes(EncodeDirEntry(e));
}

// The whole payload is the folder's name.
void FioRequests::DirOpen(const char*, std::span<const uint8_t> payload, Reply& reply)
{
    auto o = fs_.OpenListing(payload);
    lastError_ = o.error;
    reply.Word(uint32_t(o.error));
    reply.Word(o.descriptor);
}

void FioRequests::DirClose(const char*, std::span<const uint8_t> payload, Reply& reply)
{
    kit::BeReader in(payload);
    uint32_t h = in.u32();
    if (!in.ok()) return reply.Short();
    lastError_ = fs_.CloseListing(h);
    reply.Word(uint32_t(lastError_));
}

void FioRequests::DirCount(const char*, std::span<const uint8_t> payload, Reply& reply)
{
    kit::BeReader in(payload);
    uint32_t h = in.u32();
    if (!in.ok()) return reply.Short();
    uint32_t entries = 0;
    lastError_ = fs_.CountListing(h, entries);
    reply.Word(uint32_t(lastError_));
    reply.Word(entries);
}

void FioRequests::DirRead(const char*, std::span<const uint8_t> payload, Reply& reply)
{
    kit::BeReader in(payload);
    uint32_t h = in.u32();
    uint32_t n = in.u32();
    if (!in.ok()) return reply.Short();
    // The entries are counted, not read: the target fetches them with
    // READ on the listing.
    if (uint64_t(n) * kDirEntrySize > 0xFFFFFFFFu) {
        reply.Word(uint32_t(lastError_));
        reply.Word(kNoDescriptor);
        return;
    }
    uint32_t available = 0;
    lastError_ = fs_.ProbeListing(h, n, available);
    reply.Word(uint32_t(lastError_));
    reply.Word(available);
}

// Sends the data phase the target expects from n alone. False when a step
// failed.
bool FioRequests::SendReadData(std::span<const uint8_t> data, uint32_t firstBytes, bool stream, uint32_t streamBlocks)
{
    bool ok = true;
    if (firstBytes > 0 && !link_.SendFirstPart(data.first(firstBytes))) ok = false;
    // A failed first part still leaves the stream to the target, which
    // waits for it.
    if (stream && !link_.SendStream(data.subspan(firstBytes), streamBlocks)) ok = false;
    return ok;
}

// The file's bytes for READ, 1 MiB at a time: a request that is abandoned
// meanwhile (its program rebooted) stops reading at the next piece instead of
// reading a whole large file nobody will take.
int32_t FioRequests::ReadInPieces(uint32_t d, std::span<uint8_t> into, uint32_t& got)
{
    constexpr size_t kPiece = 1u << 20;
    got = 0;
    size_t done = 0;
    do {
        if (done > 0 && link_.Abandoned()) return kFioHostIo;
        size_t piece = std::min(into.size() - done, kPiece);
        uint32_t part = 0;
        // A failed read counts nothing, as a read in one piece would.
        if (int32_t error = fs_.Read(d, into.subspan(done, piece), part); error != kFioOk) return error;
        done += part;
        if (part < piece) break;   // end of file
    } while (done < into.size());
    got = uint32_t(done);
    return kFioOk;
}

void FioRequests::Read(const char* name, std::span<const uint8_t> payload, Reply& reply)
{
    kit::BeReader in(payload);
    uint32_t d = in.u32();
    uint32_t n = in.u32();
    if (!in.ok()) {
        reply.Short();
        return;
    }
    uint64_t blocks = window_ / kBlockSize;
    uint64_t wholeWindows = n / window_;
    uint32_t firstBytes = uint32_t(RoundUp(n - wholeWindows * window_, 32));
    uint64_t streamBlocks = wholeWindows * blocks;
    int32_t error = kFioOk;
    uint32_t got = 0;
    if (n == 0) {
        error = fs_.Read(d, {}, got);
    } else {
        uint64_t total = firstBytes + wholeWindows * window_;
        HostBuffer buffer = streamBlocks <= kMaxStreamBlocks ? Allocate(total) : nullptr;
        bool sent;
        if (buffer) {
            error = ReadInPieces(d, std::span(buffer.get(), n), got);
            sent = SendReadData(std::span(buffer.get(), size_t(total)), firstBytes, wholeWindows > 0,
                                uint32_t(streamBlocks));
        } else {
            // Nothing can be sent: zeros for the first part, an empty stream.
            HostBuffer zeros = Allocate(firstBytes);
            error = kFioHostIo;
            sent = zeros && SendReadData(std::span(zeros.get(), firstBytes), firstBytes, wholeWindows > 0, 0);
        }
        if (!sent) error = kFioStreamFailed;
    }
    lastError_ = error;
    // The line of READ's result, once the data has gone.
    Say("::: %sR.(Result:%d,Size:%d).\n", name, error, int32_t(got));
    reply.Word(uint32_t(error));
    reply.Word(got);
}

void FioRequests::Write(const char*, std::span<const uint8_t> payload, Reply& reply)
{
    kit::BeReader in(payload);
    uint32_t d = in.u32();
    uint32_t n = in.u32();
    uint32_t blocks = 0;
    // The target sends its stream before it sees any reply: it is always
    // taken, and dropped when it cannot be used.
    if (!in.ok()) {
        link_.ReceiveStream({}, blocks);
        reply.Short();
        return;
    }
    uint64_t expected = RoundUp(n, kBlockSize) / kBlockSize;
    int32_t error = kFioOk;
    uint32_t put = 0;
    HostBuffer buffer = fs_.IsOpen(d) && expected <= kMaxStreamBlocks ? Allocate(expected * kBlockSize) : nullptr;
    if (!buffer) {
        link_.ReceiveStream({}, blocks);
        error = fs_.IsOpen(d) ? kFioHostIo : kFioBadDescriptor;
    } else {
        int status = link_.ReceiveStream(std::span(buffer.get(), size_t(expected * kBlockSize)), blocks);
        if (status != 0 || blocks != expected)
            error = kFioStreamFailed;
        else
            error = fs_.Write(d, std::span(buffer.get(), n), put);
    }
    lastError_ = error;
    reply.Word(uint32_t(error));
    reply.Word(put);
}

} // namespace fio
