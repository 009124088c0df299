// Decoding a graphics command stream (the fake FIFO's main stream, a
// recorded display list, a GD list) into records.
//
// Commands:
//   0x61 + word            register write {id, 24-bit value}. A write to
//                          0xFE sets the mask of the next register write:
//                          only the mask's bits of that register change
//                          (then the mask is all ones again).
//   0x80-0xBF + u16 count  primitive {type = byte & 0xF8, format = byte & 7,
//                          count, payload of count x vertex size bytes}
//   0x40 + word + word     display-list call {address, size}
//   0x00                   NOP (a run of zero bytes is one record)
// Anything else, a command cut off by the end of the bytes, or a
// primitive with vertices in a format whose vertex size is 0 (the
// hardware would take the following commands for its vertex data) stops
// the decoding with an error naming its offset.
//
// NOP bytes are kept as records of their own and counted, never skipped:
// a zero byte is where a command was expected, so a stray zero or a
// vertex write cut short shows up as NOPs. Where a test allows them is
// said with `Nops` (checkNops, decodeStream, decodeBuffer).
#ifndef FK_GXSTREAM_H
#define FK_GXSTREAM_H

#include "fk_gx.h"

#include <array>
#include <string>
#include <vector>

namespace fk::gx {

enum class Kind { Reg, Prim, Call, Nop };

struct Cmd {
    Kind kind = Kind::Nop;
    u32 offset = 0;        // of the command byte
    // Reg
    u8 id = 0;
    u32 value = 0;         // bits 0-23 as written
    u32 mask = 0xFFFFFF;   // fields this write could change
    u32 result = 0;        // the register's 24 bits after the write
    // Prim
    u8 type = 0;           // 0x80 .. 0xB8
    u8 format = 0;
    u16 count = 0;
    std::vector<u8> payload;
    // Call
    u32 address = 0;
    u32 size = 0;
    // Nop
    u32 nopBytes = 0;

    u32 word() const { return u32(id) << 24 | value; }
};

// The registers as the hardware would hold them after a stream.
struct BpState {
    std::array<u32, 256> regs{};     // 24-bit values
    std::array<bool, 256> written{};
    u32 mask = 0xFFFFFF;             // mask for the next write
};

struct Decoded {
    std::vector<Cmd> cmds;
    BpState bp;
    bool ok = true;
    std::string error;               // "... at offset N"
    u32 errorOffset = 0;
    u32 nopBytes = 0;                // zero bytes read as NOP commands
};

using VertexSizes = std::array<u16, 8>;

// Decodes bytes; vertex sizes per format give the primitives' payloads.
// start: the register state before the stream (default all zero).
Decoded decode(const u8* bytes, u32 size, const VertexSizes& sizes, const BpState* start = nullptr);
// The fake's current vertex sizes.
VertexSizes currentVertexSizes();

// Where NOP bytes are allowed.
enum class Nops {
    None,          // nowhere
    // Only the zeros a flush makes: GXFlush's (and a GD list's) padding up
    // to the next 32-byte boundary, and the bytes that complete the last
    // 32-bit word of a flush primitive (0x98, format 0, zero vertices).
    FlushPadding,
};
// A byte range [offset, offset + size) of the decoded bytes.
struct Range {
    u32 offset = 0;
    u32 size = 0;
};
// Empty when the decoded stream's NOPs are as allowed, else the first
// offence with its offset. origin: the decoded bytes' offset in their
// 32-byte aligned sink (for the boundaries). flushed: the padding the
// fake's GXFlush added to these bytes, when known; then FlushPadding is
// exact: every NOP byte must be flush padding and every padding byte must
// decode as a NOP (not as the rest of a vertex written short).
std::string checkNops(const Decoded& d, Nops allowed, u32 origin = 0, const std::vector<Range>* flushed = nullptr);
// The flush padding the fake added to the main stream, or to the buffer
// of the last other CPU FIFO when `bytes` is its base (else nullptr).
const std::vector<Range>* flushPadding(const void* bytes);

// The main stream, with the current vertex sizes (or the given ones); a
// NOP where `allowed` says none may be, or a decoding error, fails the
// test.
Decoded decodeStream(Nops allowed);
Decoded decodeStream(Nops allowed, const VertexSizes& sizes);
// A buffer (display list), with the current vertex sizes; NOPs and errors
// as decodeStream.
Decoded decodeBuffer(const void* bytes, u32 size, Nops allowed);

// The register words written, in order (0xFE mask words included).
std::vector<u32> regWords(const Decoded& d);
// The register words of a stream that must hold register writes only (any
// other command fails the test, naming the first; where NOPs may be is
// the decoding's check: decodeStream, decodeBuffer, checkNops).
std::vector<u32> onlyRegWords(const Decoded& d);
std::vector<Cmd> prims(const Decoded& d);
// Records other than NOPs (whose places the decoding checked).
std::vector<Cmd> withoutNops(const Decoded& d);

// Names from the register table, for failure messages:
// "tevInd2{stage=1 fmt=0 bias=7 ...}"; unknown IDs as "reg 0xNN 0xVVVVVV".
std::string regName(u8 id);
std::string describeWord(u32 word);
std::string describeWords(const std::vector<u32>& words);
// Value of a named field of a register word ("tevInd"-table names), or -1.
long field(u32 word, const char* name);

} // namespace fk::gx

#endif
