// Frame coding for the socket device backend (format in zv/devwire.h).
#include "zv/devwire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "kit/byteorder.h"

namespace zv::wire {
namespace {

// Builds and parses the messages exchanged with the daemon and moves them over a stream socket. A
// frame is a 4-byte little-endian length followed by that many payload bytes. A request payload
// starts with an opcode byte, a reply payload with ReplyHead. The Encode functions produce
// payloads only; SendFrame adds the length and RecvFrame strips it. Nothing here locks, so callers
// must keep frames on one socket from overlapping.
void Put32(std::vector<uint8_t>& out, uint32_t v) { kit::LeWriter(out).u32(v); }

// The fixed part of a reply; its data follows.
struct ReplyHead {
    uint8_t ok;
    uint8_t zero[3];
    kit::Le32 error;
    kit::Le32 count;
};
// The struct is the wire layout itself, 1 + 3 + 4 + 4 bytes, so padding would shift error and
// count.
static_assert(sizeof(ReplyHead) == 12 && kit::kIsFileRecord<ReplyHead>);

bool SendAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        // A stream socket may take only part of the data, hence the loop. MSG_NOSIGNAL turns a
        // vanished peer into an error return instead of a SIGPIPE that could end the process.
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}
bool RecvAll(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t k = recv(fd, p, n, 0);
        if (k < 0 && errno == EINTR) continue;
        // Zero means the peer closed its side, which is a failure here because n bytes are still
        // owed.
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

}  // namespace

bool SendFrame(int fd, std::span<const uint8_t> payload) {
    if (payload.size() > kMaxFrame) return false;
    std::vector<uint8_t> frame;
    frame.reserve(4 + payload.size());
    Put32(frame, static_cast<uint32_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return SendAll(fd, frame.data(), frame.size());
}

bool RecvFrame(int fd, std::vector<uint8_t>& payload) {
    uint8_t head[4];
    if (!RecvAll(fd, head, 4)) return false;
    uint32_t n = kit::loadLe32(head);
    // Tested before the resize, so a bad length cannot trigger an allocation of up to 4 GiB.
    if (n > kMaxFrame) return false;
    payload.resize(n);
    return n == 0 || RecvAll(fd, payload.data(), n);
}

std::vector<uint8_t> EncodeHello(uint8_t role, bool exclusive, uint32_t adapter) {
    // Five single bytes, the last two zero, put the adapter number at offset 5 of a 9-byte
    // payload.
    std::vector<uint8_t> out{OP_HELLO, role, static_cast<uint8_t>(exclusive ? 1 : 0), 0, 0};
    Put32(out, adapter);
    return out;
}

std::vector<uint8_t> EncodeIoctl(uint32_t code, uint32_t outCap, std::span<const uint8_t> in) {
    std::vector<uint8_t> out{OP_IOCTL};
    Put32(out, code);
    Put32(out, outCap);
    // The input has no length field of its own: it runs from offset 9 to the end of the payload.
    out.insert(out.end(), in.begin(), in.end());
    return out;
}

std::vector<uint8_t> EncodeRead(uint32_t bytes) {
    std::vector<uint8_t> out{OP_READ};
    Put32(out, bytes);
    return out;
}

std::vector<uint8_t> EncodeWrite(std::span<const uint8_t> data) {
    std::vector<uint8_t> out{OP_WRITE};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::vector<uint8_t> EncodeReply(const Reply& reply) {
    std::vector<uint8_t> out;
    kit::LeWriter(out).record(ReplyHead{static_cast<uint8_t>(reply.ok ? 1 : 0), {}, reply.error, reply.count});
    out.insert(out.end(), reply.data.begin(), reply.data.end());
    return out;
}

bool DecodeReply(std::span<const uint8_t> payload, Reply& reply) {
    ReplyHead head;
    if (!kit::readRecord(payload, 0, head)) return false;
    reply.ok = head.ok != 0;
    reply.error = head.error;
    reply.count = head.count;
    // Whatever follows the 12-byte head is data, so a 20-byte payload yields 8 bytes. count is
    // passed on without being compared with that size.
    reply.data.assign(payload.begin() + sizeof head, payload.end());
    return true;
}

}  // namespace zv::wire
