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
//   0x00                   padding (a run of zero bytes is one record)
// Anything else, or a command cut off by the end of the bytes, stops the
// decoding with an error naming its offset.
#ifndef FK_GXSTREAM_H
#define FK_GXSTREAM_H

#include "fk_gx.h"

#include <array>
#include <string>
#include <vector>

namespace fk::gx {

enum class Kind { Reg, Prim, Call, Pad };

struct Cmd {
    Kind kind = Kind::Pad;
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
    // Pad
    u32 padBytes = 0;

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
};

using VertexSizes = std::array<u16, 8>;

// Decodes bytes; vertex sizes per format give the primitives' payloads.
// start: the register state before the stream (default all zero).
Decoded decode(const u8* bytes, u32 size, const VertexSizes& sizes, const BpState* start = nullptr);
// The fake's current vertex sizes.
VertexSizes currentVertexSizes();
// The main stream, with the current vertex sizes.
Decoded decodeStream();
// A buffer (display list), with the current vertex sizes.
Decoded decodeBuffer(const void* bytes, u32 size);

// The register words written, in order (0xFE mask words included).
std::vector<u32> regWords(const Decoded& d);
// The register words without the padding and primitives check: the
// stream must hold register writes only (else a failure names the first
// other command).
std::vector<u32> onlyRegWords(const Decoded& d);
std::vector<Cmd> prims(const Decoded& d);
// Records other than padding.
std::vector<Cmd> withoutPadding(const Decoded& d);

// Names from the register table, for failure messages:
// "tevInd2{stage=1 fmt=0 bias=7 ...}"; unknown IDs as "reg 0xNN 0xVVVVVV".
std::string regName(u8 id);
std::string describeWord(u32 word);
std::string describeWords(const std::vector<u32>& words);
// Value of a named field of a register word ("tevInd"-table names), or -1.
long field(u32 word, const char* name);

} // namespace fk::gx

#endif
