// The graphics bench itself: every store form the trap decodes reaches
// the FIFO model with its width and kind; the decoder's records, mask
// semantics and errors (with offsets); the sink following CPU FIFO
// switches, padding and overflow; vertex sizes and the GXEnd check; the
// state block after a reset.
#include <fk_gtest.h>
#include <fk_gx.h>
#include <fk_gxstream.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<u8>;
using fk::gx::Kind;

// Copies the main stream's bytes, so the result stays valid and comparable after later stores or a
// clear.
Bytes stream() { return Bytes(fk_gx_stream(), fk_gx_stream() + fk_gx_stream_size()); }

// The one address that feeds the FIFO. The store functions below pick base and offset so that
// their sum lands exactly here.
const u32 kPipe = GX_WGPIPE_ADDR;

// One store instruction per row, each through its own form.
struct StoreForm {
    const char* name;
    void (*store)();
    // The bytes expected in the stream, in the order they arrive.
    Bytes bytes;
    // Size of the single store in bytes; the trap must report one store, not several smaller ones.
    u8 width;
    // True for stores from a floating-point register, including stfiwx, which moves integer bits.
    bool isFloat;
};

// The "b" constraint keeps the base out of r0, which the instruction would read as the number
// zero. The memory clobber stops the compiler from moving other memory accesses across the store.
void stb() { asm volatile("stb %0,0(%1)" ::"r"(0xA1), "b"(kPipe) : "memory"); }
void stbu()
{
    // Update forms write the effective address back into the base register, hence a local that
    // starts short of the pipe and the read-write "+b" operand.
    u32 base = kPipe - 4;
    asm volatile("stbu %1,4(%0)" : "+b"(base) : "r"(0xA2) : "memory");
}
// Indexed form: the address is the sum of two registers, here (kPipe - 0x10) + 0x10.
void stbx() { asm volatile("stbx %0,%1,%2" ::"r"(0xA3), "b"(kPipe - 0x10), "r"(0x10) : "memory"); }
void stbux()
{
    u32 base = kPipe - 0x20;
    asm volatile("stbux %1,%0,%2" : "+b"(base) : "r"(0xA4), "r"(0x20) : "memory");
}
void sth() { asm volatile("sth %0,0(%1)" ::"r"(0xB1B2), "b"(kPipe) : "memory"); }
void sthu()
{
    u32 base = kPipe - 2;
    asm volatile("sthu %1,2(%0)" : "+b"(base) : "r"(0xB3B4) : "memory");
}
void sthx() { asm volatile("sthx %0,%1,%2" ::"r"(0xB5B6), "b"(kPipe - 8), "r"(8) : "memory"); }
// Byte-reversed store: 0xB7B8 must arrive as B8 B7.
void sthbrx() { asm volatile("sthbrx %0,%1,%2" ::"r"(0xB7B8), "b"(kPipe - 8), "r"(8) : "memory"); }
void stw() { asm volatile("stw %0,0(%1)" ::"r"(0xC1C2C3C4), "b"(kPipe) : "memory"); }
void stwu()
{
    // Starts above the pipe so that the displacement is negative, which checks that it is
    // sign-extended.
    u32 base = kPipe + 4;
    asm volatile("stwu %1,-4(%0)" : "+b"(base) : "r"(0xC5C6C7C8) : "memory");
}
void stwx() { asm volatile("stwx %0,%1,%2" ::"r"(0xD1D2D3D4), "b"(kPipe - 0x40), "r"(0x40) : "memory"); }
void stwux()
{
    u32 base = kPipe - 0x40;
    asm volatile("stwux %1,%0,%2" : "+b"(base) : "r"(0xD5D6D7D8), "r"(0x40) : "memory");
}
// Byte-reversed word: 0x11223344 must arrive as 44 33 22 11.
void stwbrx() { asm volatile("stwbrx %0,%1,%2" ::"r"(0x11223344), "b"(kPipe - 4), "r"(4) : "memory"); }
// The register holds a double and the instruction narrows it to single precision: 1.5 arrives as
// 3F C0 00 00.
void stfs() { asm volatile("stfs %0,0(%1)" ::"f"(1.5), "b"(kPipe) : "memory"); }
void stfsu()
{
    u32 base = kPipe - 4;
    asm volatile("stfsu %1,4(%0)" : "+b"(base) : "f"(-2.0) : "memory");
}
void stfsx() { asm volatile("stfsx %0,%1,%2" ::"f"(0.25), "b"(kPipe - 4), "r"(4) : "memory"); }
void stfd() { asm volatile("stfd %0,0(%1)" ::"f"(1.0), "b"(kPipe) : "memory"); }
void stfdu()
{
    u32 base = kPipe - 8;
    asm volatile("stfdu %1,8(%0)" : "+b"(base) : "f"(-0.5) : "memory");
}
void stfdx() { asm volatile("stfdx %0,%1,%2" ::"f"(2.0), "b"(kPipe - 8), "r"(8) : "memory"); }
void stfiwx()
{
    // stfiwx stores the low word of the register without converting it. The bits are copied into a
    // double so that 0x12345678 sits in that low half; an ordinary conversion from a number would
    // change them.
    double d;
    const u64 bits = 0x0000000012345678ull;
    std::memcpy(&d, &bits, 8);
    asm volatile("stfiwx %0,%1,%2" ::"f"(d), "b"(kPipe - 4), "r"(4) : "memory");
}
// What the public vertex writers and the library's helpers compile to.
void unionStores()
{
    // Three floats, two bytes and one halfword: six stores and 12 + 2 + 2 = 16 bytes.
    GXPosition3f32(1.0f, 0.0f, -1.0f);
    GXTexCoord2u8(7, 9);
    GXColor1u16(0xABCD);
}

// Adds nothing to FkTest but a name for the suite. Tests rely on starting with an empty stream and
// the main FIFO current, and several compare the whole stream without clearing it first.
class GxBenchTest : public fk::FkTest {};

TEST_F(GxBenchTest, EveryStoreFormReachesTheStreamWithItsWidth)
{
    const StoreForm forms[] = {
        {"stb", stb, {0xA1}, 1, false},
        {"stbu", stbu, {0xA2}, 1, false},
        {"stbx", stbx, {0xA3}, 1, false},
        {"stbux", stbux, {0xA4}, 1, false},
        {"sth", sth, {0xB1, 0xB2}, 2, false},
        {"sthu", sthu, {0xB3, 0xB4}, 2, false},
        {"sthx", sthx, {0xB5, 0xB6}, 2, false},
        {"sthbrx", sthbrx, {0xB8, 0xB7}, 2, false},
        {"stw", stw, {0xC1, 0xC2, 0xC3, 0xC4}, 4, false},
        {"stwu", stwu, {0xC5, 0xC6, 0xC7, 0xC8}, 4, false},
        {"stwx", stwx, {0xD1, 0xD2, 0xD3, 0xD4}, 4, false},
        {"stwux", stwux, {0xD5, 0xD6, 0xD7, 0xD8}, 4, false},
        {"stwbrx", stwbrx, {0x44, 0x33, 0x22, 0x11}, 4, false},
        {"stfs", stfs, {0x3F, 0xC0, 0x00, 0x00}, 4, true},
        {"stfsu", stfsu, {0xC0, 0x00, 0x00, 0x00}, 4, true},
        {"stfsx", stfsx, {0x3E, 0x80, 0x00, 0x00}, 4, true},
        {"stfd", stfd, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, 8, true},
        {"stfdu", stfdu, {0xBF, 0xE0, 0, 0, 0, 0, 0, 0}, 8, true},
        {"stfdx", stfdx, {0x40, 0x00, 0, 0, 0, 0, 0, 0}, 8, true},
        {"stfiwx", stfiwx, {0x12, 0x34, 0x56, 0x78}, 4, true},
    };
    for (const StoreForm& f : forms) {
        SCOPED_TRACE(f.name);
        // Each form starts from an empty stream, which is why its store must be number 0 at offset
        // 0.
        fk_gx_stream_clear();
        f.store();
        EXPECT_EQ(stream(), f.bytes);
        // Stops the test when the count is wrong, since the record is dereferenced right after.
        ASSERT_EQ(fk_gx_store_count(), 1);
        EXPECT_EQ(fk_gx_store(0)->offset, 0u);
        EXPECT_EQ(fk_gx_store(0)->width, f.width);
        EXPECT_EQ(fk_gx_store(0)->isFloat, f.isFloat);
    }
    // The pipe stays out of the general access log.
    EXPECT_EQ(fk_mmio_count(), 0);
}

TEST_F(GxBenchTest, VertexWritersStoreFloatsBytesAndHalves)
{
    unionStores();
    EXPECT_EQ(stream(), (Bytes{0x3F, 0x80, 0, 0, 0, 0, 0, 0, 0xBF, 0x80, 0, 0, 7, 9, 0xAB, 0xCD}));
    // One entry per component, not per call: x, y, z, then the two texture coordinates, then the
    // colour.
    const u8 widths[] = {4, 4, 4, 1, 1, 2};
    const bool floats[] = {true, true, true, false, false, false};
    ASSERT_EQ(fk_gx_store_count(), 6);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(fk_gx_store(i)->width, widths[i]) << i;
        EXPECT_EQ(fk_gx_store(i)->isFloat, floats[i]) << i;
    }
}

TEST_F(GxBenchTest, RegisterHelperWritesTheCommandAndTheVerificationCopy)
{
    __GXWriteBPReg(0x12345678);
    EXPECT_EQ(stream(), (Bytes{0x61, 0x12, 0x34, 0x56, 0x78}));
    // The top byte of the word, 0x12, is the register id and also the index of the copy, which
    // keeps the whole word. The 0x61 command byte goes to the stream only.
    EXPECT_EQ(__gxVerif->rasRegs[0x12], 0x12345678u);
}

TEST_F(GxBenchTest, StoresElsewhereInThePipePageFail)
{
    // The trap covers the addresses around the pipe as well, so a store four bytes off is reported
    // with both addresses instead of being taken as FIFO data.
    FK_EXPECT_PANIC("graphics FIFO store at 0xcc008004, not 0xcc008000",
                    *reinterpret_cast<volatile u32*>(0xCC008004u) = 1);
}

// ---- Decoder ------------------------------------------------------------------

TEST_F(GxBenchTest, DecoderReadsEachCommandKind)
{
    // Bytes per vertex, indexed by vertex format: 3 for format 0 and 12 for format 7. The stream
    // does not carry these sizes, so the decoder needs them to find where a primitive ends.
    const fk::gx::VertexSizes sizes = {3, 0, 0, 0, 0, 0, 0, 12};
    // The lengths add up to the offsets checked below: 5 for the register write, 3 + 6 for the
    // triangles and 9 for the call put the padding at 23.
    const Bytes b = {
        0x61, 0x22, 0x00, 0x00, 0x06,                   // register 0x22
        0x90, 0x00, 0x02, 1, 2, 3, 4, 5, 6,              // triangles, format 0, 2 x 3 bytes
        0x40, 0x80, 0x12, 0x34, 0x00, 0x00, 0x00, 0x00, 0x40,  // call
        0x00, 0x00, 0x00,                                // padding
        0xBF, 0x00, 0x00,                                // points, format 7, no vertices
    };
    const fk::gx::Decoded d = fk::gx::decode(b.data(), u32(b.size()), sizes);
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(d.cmds.size(), 5u);
    EXPECT_EQ(d.cmds[0].kind, Kind::Reg);
    EXPECT_EQ(d.cmds[0].word(), 0x22000006u);
    EXPECT_EQ(d.cmds[1].kind, Kind::Prim);
    EXPECT_EQ(d.cmds[1].offset, 5u);
    EXPECT_EQ(d.cmds[1].type, 0x90);
    EXPECT_EQ(d.cmds[1].format, 0);
    EXPECT_EQ(d.cmds[1].count, 2);
    EXPECT_EQ(d.cmds[1].payload, (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(d.cmds[2].kind, Kind::Call);
    EXPECT_EQ(d.cmds[2].address, 0x80123400u);
    EXPECT_EQ(d.cmds[2].size, 0x40u);
    EXPECT_EQ(d.cmds[3].kind, Kind::Nop);
    EXPECT_EQ(d.cmds[3].offset, 23u);
    EXPECT_EQ(d.cmds[3].nopBytes, 3u);
    EXPECT_EQ(d.nopBytes, 3u);
    // The command byte 0xBF splits into the primitive type 0xB8 and the format 7 in its low three
    // bits.
    EXPECT_EQ(d.cmds[4].type, 0xB8);
    EXPECT_EQ(d.cmds[4].format, 7);
}

TEST_F(GxBenchTest, MaskWriteLimitsOnlyTheNextRegisterWrite)
{
    const Bytes b = {
        0x61, 0x00, 0xFF, 0xFF, 0xFF,  // genMode all ones
        0x61, 0xFE, 0x08, 0x00, 0x00,  // mask: bit 19 only
        0x61, 0x00, 0x00, 0x00, 0x00,  // genMode: only bit 19 clears
        0x61, 0x00, 0x00, 0x00, 0x01,  // mask back to all: whole word
    };
    const fk::gx::Decoded d = fk::gx::decode(b.data(), u32(b.size()), {});
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(d.cmds.size(), 4u);
    EXPECT_EQ(d.cmds[1].id, GX_BP_REG_MASK);
    // The mask belongs to the write after the mask command: 0xFFFFFF with only bit 19 replaced by
    // 0 gives 0xF7FFFF.
    EXPECT_EQ(d.cmds[2].mask, 0x080000u);
    EXPECT_EQ(d.cmds[2].result, 0xF7FFFFu);
    // The mask has gone back to all 24 bits without another command, so this write replaces the
    // whole value.
    EXPECT_EQ(d.cmds[3].mask, 0xFFFFFFu);
    EXPECT_EQ(d.cmds[3].result, 0x000001u);
    // The register state keeps the last masked result, without the id byte.
    EXPECT_EQ(d.bp.regs[0], 0x000001u);
}

TEST_F(GxBenchTest, DecoderErrorsNameTheOffset)
{
    struct Case {
        Bytes bytes;
        const char* error;
        // Where the offending command starts, not where its bytes run out.
        u32 offset;
    };
    // Only format 0 has a size, so a primitive of any other format with a vertex count above zero
    // is an error.
    const fk::gx::VertexSizes sizes = {4, 0, 0, 0, 0, 0, 0, 0};
    // The cut-off rows lack one or more bytes. The 0x98 primitive with two vertices needs 2 x 4 =
    // 8 data bytes and has 7; the call needs eight bytes after 0x40 and has seven.
    const Case cases[] = {
        {{0x61, 0, 0, 0, 1, 0x08, 1, 2}, "unknown command 0x08 at offset 5", 5},
        {{0x00, 0x00, 0x10}, "unknown command 0x10 at offset 2", 2},
        {{0xC0}, "unknown command 0xC0 at offset 0", 0},
        {{0x61, 0x12, 0x00, 0x00}, "register write cut off: command 0x61 at offset 0", 0},
        {{0x00, 0x98, 0x00}, "primitive header cut off: command 0x98 at offset 1", 1},
        {{0x98, 0x00, 0x02, 1, 2, 3, 4, 5, 6, 7}, "primitive data cut off: command 0x98 at offset 0", 0},
        {{0x61, 0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0}, "display-list call cut off: command 0x40 at offset 5", 5},
        // Vertices of a format with no size: the hardware would read the
        // commands (or zeros) after the header as their data.
        {{0x91, 0x00, 0x02, 0x61, 0x22, 0x00, 0x00, 0x01, 0x61, 0x22, 0x00, 0x00, 0x02},
         "primitive of a vertex format with no size: command 0x91 at offset 0", 0},
        {{0x91, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}, "primitive of a vertex format with no size: command 0x91 at offset 0", 0},
        {{0x61, 0x22, 0, 0, 1, 0xBF, 0x01, 0x00}, "primitive of a vertex format with no size: command 0xBF at offset 5", 5},
    };
    for (const Case& c : cases) {
        const fk::gx::Decoded d = fk::gx::decode(c.bytes.data(), u32(c.bytes.size()), sizes);
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(d.error, c.error);
        EXPECT_EQ(d.errorOffset, c.offset);
    }
    // No vertices of an unsized format is an empty primitive.
    const Bytes empty = {0x91, 0x00, 0x00, 0x61, 0x22, 0x00, 0x00, 0x01};
    const fk::gx::Decoded d = fk::gx::decode(empty.data(), u32(empty.size()), sizes);
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(d.cmds.size(), 2u);
    EXPECT_EQ(d.cmds[0].count, 0);
    EXPECT_EQ(d.cmds[1].word(), 0x22000001u);
}

// Zero bytes decode as NOPs; where they may be is checked apart.
TEST_F(GxBenchTest, NopsOutsideAFlushsPaddingAreRefusedWithTheirOffset)
{
    using fk::gx::Nops;
    using fk::gx::Range;
    struct Case {
        const char* what;
        Bytes bytes;
        // What the caller tolerates: no zero bytes at all, or those that a flush can have written.
        Nops allowed;
        // Position of the first byte within the sink. Flushes pad to a multiple of 32 in the sink,
        // not in the decoded bytes.
        u32 origin;
        std::vector<Range> flushed;  // empty: unknown
        // Keeps "flushes unknown" apart from "known, and there were none"; an empty list alone
        // could mean either.
        bool knownFlushes;
        const char* error;          // "" when allowed
    };
    // Format 0 takes 5 bytes per vertex and format 1 takes 4; both sizes are used in the padding
    // sums below.
    const fk::gx::VertexSizes sizes = {5, 4, 0, 0, 0, 0, 0, 0};
    // Five bytes, so 27 zeros bring the stream to the 32-byte boundary.
    const Bytes reg1 = {0x61, 0x22, 0x00, 0x00, 0x01};
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes b;
        for (const Bytes& p : parts)
            b.insert(b.end(), p.begin(), p.end());
        return b;
    };
    // The header and 15 data bytes end at offset 18. The sixteenth zero is left over there and
    // decodes as a NOP, though a flush made it.
    const Bytes flushPrim = cat({{0x98, 0x00, 0x03}, Bytes(16, 0)});  // 3 x 5 bytes in four words
    // Without known flushes a run passes only if it ends on a boundary and is shorter than a
    // burst: 5 + 27 = 32 passes and 5 + 26 = 31 does not, unless the origin is 1. 5 + 59 = 64 ends
    // on a boundary too, but is longer than one flush pads. With known flushes, the run must match
    // the recorded range.
    const Case cases[] = {
        {"no zeros", cat({reg1, reg1}), Nops::None, 0, {}, false, ""},
        {"stray zero between commands", cat({reg1, {0x00}, reg1}), Nops::None, 0, {}, false,
         "NOP bytes where none may be at offset 5 (1 byte)"},
        {"stray zero between commands, flushes allowed", cat({reg1, {0x00}, reg1}), Nops::FlushPadding, 0, {}, false,
         "NOP bytes that no flush made at offset 5 (1 byte)"},
        {"padding to the boundary", cat({reg1, Bytes(27, 0)}), Nops::FlushPadding, 0, {}, false, ""},
        {"padding to the boundary, none allowed", cat({reg1, Bytes(27, 0)}), Nops::None, 0, {}, false,
         "NOP bytes where none may be at offset 5 (27 bytes)"},
        {"padding short of the boundary", cat({reg1, Bytes(26, 0)}), Nops::FlushPadding, 0, {}, false,
         "NOP bytes that no flush made at offset 5 (26 bytes)"},
        {"the boundary counted from the sink", cat({reg1, Bytes(26, 0)}), Nops::FlushPadding, 1, {}, false, ""},
        {"a whole burst of zeros", cat({reg1, Bytes(59, 0)}), Nops::FlushPadding, 0, {}, false,
         "NOP bytes that no flush made at offset 5 (59 bytes)"},
        {"zeros after a vertex format's primitive", cat({{0x91, 0x00, 0x02}, Bytes(8, 0xAB), Bytes(21, 0)}), Nops::FlushPadding,
         0, {}, false, ""},
        {"the flush primitive's last word", cat({flushPrim, {0x90, 0x00, 0x00}}), Nops::FlushPadding, 0, {}, false, ""},
        {"the flush primitive's last word, none allowed", cat({flushPrim, {0x90, 0x00, 0x00}}), Nops::None, 0, {}, false,
         "NOP bytes where none may be at offset 18 (1 byte)"},
        {"a zero past the flush primitive's last word", cat({flushPrim, {0x00, 0x90, 0x00, 0x00}}), Nops::FlushPadding, 0,
         {}, false, "NOP bytes that no flush made at offset 19 (1 byte)"},
        // The fake knows where its flushes padded: exact.
        {"known padding", cat({reg1, Bytes(27, 0)}), Nops::FlushPadding, 0, {{5, 27}}, true, ""},
        {"known padding and a stray zero", cat({reg1, {0x00}, reg1, Bytes(21, 0)}), Nops::FlushPadding, 0, {{11, 21}}, true,
         "NOP bytes that no flush made at offset 5 (1 byte)"},
        {"no flush at all", cat({reg1, Bytes(27, 0)}), Nops::FlushPadding, 0, {}, true,
         "NOP bytes that no flush made at offset 5 (27 bytes)"},
        // One vertex byte short before the flush: the padding's first
        // zero completes the vertex.
        {"vertex written short", cat({{0x91, 0x00, 0x02}, Bytes(7, 0xAB), Bytes(22, 0)}), Nops::FlushPadding, 0, {{10, 22}},
         true, "flush padding read as part of a command at offset 10 (22 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fk::gx::Decoded d = fk::gx::decode(c.bytes.data(), u32(c.bytes.size()), sizes);
        // Zeros are never a decoding error, so even the refused rows decode; the verdict comes
        // from checkNops alone.
        ASSERT_TRUE(d.ok) << d.error;
        // A null pointer makes the checker infer flushes from the boundaries; a pointer, even to
        // an empty list, makes it compare with the recorded ranges.
        EXPECT_EQ(fk::gx::checkNops(d, c.allowed, c.origin, c.knownFlushes ? &c.flushed : nullptr), c.error);
    }
}

TEST_F(GxBenchTest, DecoderCountsNopBytes)
{
    const Bytes b = {0x00, 0x00, 0x61, 0x22, 0x00, 0x00, 0x01, 0x00, 0x61, 0x22, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00};
    const fk::gx::Decoded d = fk::gx::decode(b.data(), u32(b.size()), {});
    ASSERT_TRUE(d.ok) << d.error;
    // Zeros in a row share one record: runs of 2, 1 and 3 bytes give three NOP records and a total
    // of 6.
    EXPECT_EQ(d.nopBytes, 6u);
    ASSERT_EQ(d.cmds.size(), 5u);
    const u32 offsets[] = {0, 2, 7, 8, 13};
    const Kind kinds[] = {Kind::Nop, Kind::Reg, Kind::Nop, Kind::Reg, Kind::Nop};
    const u32 nops[] = {2, 0, 1, 0, 3};
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(d.cmds[i].offset, offsets[i]) << i;
        EXPECT_EQ(d.cmds[i].kind, kinds[i]) << i;
        EXPECT_EQ(d.cmds[i].nopBytes, nops[i]) << i;
    }
    // Only the two register writes remain.
    EXPECT_EQ(fk::gx::withoutNops(d).size(), 2u);
}

TEST_F(GxBenchTest, RegisterTableNamesFieldsForMessages)
{
    // The low bits 0x271 are 1 + (7 << 4) + (1 << 9): stage 1, bias 7 and matrix 1, with every
    // other field zero.
    EXPECT_EQ(fk::gx::describeWord(0x12000271),
              "tevInd2{stage=1 fmt=0 bias=7 alpha=0 mtx=1 wrapS=0 wrapT=0 utcLod=0 addPrev=0}");
    EXPECT_EQ(fk::gx::regName(0xB5), "texImage3_5");
    EXPECT_EQ(fk::gx::regName(0x33), "suTs1_1");
    // An id that the table does not name falls back to the raw id and value instead of failing.
    EXPECT_EQ(fk::gx::describeWord(0x77ABCDEF), "reg 0x77 0xABCDEF");
    EXPECT_EQ(fk::gx::field(0x12000271, "bias"), 7);
}

// ---- Sink ------------------------------------------------------------------------

class GxSinkTest : public GxBenchTest {
protected:
    // Builds the FIFO record by hand, without the library's init call, so that tests can spoil
    // single fields. The watermarks stay zero from the memset.
    void SetUp() override
    {
        GxBenchTest::SetUp();
        // A filler that the tests do not write, so an untouched byte can be told from a written
        // one.
        std::memset(buf_, 0xEE, sizeof buf_);
        std::memset(&fifo_, 0, sizeof fifo_);
        __GXFifoObj* f = reinterpret_cast<__GXFifoObj*>(&fifo_);
        f->base = buf_;
        // Top is the address of the last word, base + 60 for 64 bytes, not one past the end;
        // GXSetCPUFifo refuses any other value.
        f->top = buf_ + kSize - 4;
        f->size = kSize;
        f->rdPtr = f->wrPtr = buf_;
    }
    // The public object is opaque; this reads the same memory as the library's internal record.
    __GXFifoObj* view() { return reinterpret_cast<__GXFifoObj*>(&fifo_); }
    static std::string hex(const void* p)
    {
        char s[16];
        std::snprintf(s, sizeof s, "%08x", u32(reinterpret_cast<uintptr_t>(p)));
        return s;
    }
    // The flag the sink raises at the first byte that does not fit. It belongs to the FIFO being
    // set, and the next GXSetCPUFifo clears it.
    static u32 wrapBit() { return __piReg[5] & GX_PI_FIFO_WRAPPED; }

    // Two 32-byte bursts: room for two padded flushes and no more.
    static constexpr u32 kSize = 64;
    // The extra 32 bytes catch a store past the end without damaging other members.
    alignas(32) u8 buf_[kSize + 32];
    GXFifoObj fifo_;
};

TEST_F(GxSinkTest, StoresFollowTheCurrentCpuFifo)
{
    EXPECT_EQ(GXGetCPUFifo(), fk_gx_main_fifo());
    // One byte goes to the main stream before and one after the switch, so a store sent to the
    // wrong sink shows up in one of the two comparisons.
    __GXWriteU8(0x11);
    GXSetCPUFifo(&fifo_);
    EXPECT_EQ(GXGetCPUFifo(), &fifo_);
    __GXWriteBPReg(0x22000006);
    __GXWriteU16(0x3344);
    GXSetCPUFifo(fk_gx_main_fifo());
    __GXWriteU8(0x55);
    EXPECT_EQ(stream(), (Bytes{0x11, 0x55}));
    // The eighth byte is still the filler: nothing after the 5 + 2 written bytes was touched.
    EXPECT_EQ(Bytes(buf_, buf_ + 8), (Bytes{0x61, 0x22, 0x00, 0x00, 0x06, 0x33, 0x44, 0xEE}));
    // Still the position in fifo_, 5 + 2, although the main FIFO is current again and its stream
    // holds only two bytes.
    EXPECT_EQ(fk_gx_sink_position(), 7u);
}

TEST_F(GxSinkTest, FlushPadsToWholeBurstsAndSaveRecordsTheCount)
{
    GXSetCPUFifo(&fifo_);
    __GXWriteBPReg(0x22000006);
    // Five bytes are in the buffer, so the flush adds 27 zeros to complete the burst.
    GXFlush();
    __GXSaveCPUFifoAux(view());
    EXPECT_EQ(view()->count, 32);
    EXPECT_EQ(view()->wrPtr, buf_ + 32);
    const fk::gx::Decoded d = fk::gx::decodeBuffer(buf_, u32(view()->count), fk::gx::Nops::FlushPadding);
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(d.cmds.size(), 2u);
    EXPECT_EQ(d.cmds[1].kind, Kind::Nop);
    EXPECT_EQ(d.cmds[1].nopBytes, 27u);
    // On a boundary a flush has nothing to complete; a second burst of zeros would change the
    // count and buf_[32].
    GXFlush();  // already whole
    __GXSaveCPUFifoAux(view());
    EXPECT_EQ(view()->count, 32);
    EXPECT_EQ(buf_[32], 0xEE);
}

TEST_F(GxSinkTest, ExactlyFullIsNoOverflowOneMoreByteIs)
{
    GXSetCPUFifo(&fifo_);
    // Sixteen words fill the 64 bytes exactly.
    for (u32 i = 0; i < kSize / 4; i++)
        __GXWriteU32(0x01020304);
    EXPECT_EQ(wrapBit(), 0u);
    __GXSaveCPUFifoAux(view());
    EXPECT_EQ(view()->count, s32(kSize));
    __GXWriteU8(0x99);
    EXPECT_EQ(wrapBit(), GX_PI_FIFO_WRAPPED);
    // This byte is the first of the guard area behind the FIFO.
    EXPECT_EQ(buf_[kSize], 0xEE) << "nothing stored past the buffer";
    // The rest is dropped even where it would fit byte for byte.
    __GXSaveCPUFifoAux(view());
    // The count stays at the FIFO's size and does not include the dropped byte.
    EXPECT_EQ(view()->count, s32(kSize));
    // Setting a FIFO clears the wrap bit; the main stream saw nothing.
    GXSetCPUFifo(fk_gx_main_fifo());
    EXPECT_EQ(wrapBit(), 0u);
    EXPECT_EQ(fk_gx_stream_size(), 0u);
}

TEST_F(GxSinkTest, FlushPaddingIsKnownToTheDecoding)
{
    GXSetCPUFifo(&fifo_);
    __GXWriteBPReg(0x22000006);
    GXFlush();
    __GXWriteBPReg(0x22000007);
    GXFlush();
    __GXSaveCPUFifoAux(view());
    ASSERT_EQ(view()->count, 64);
    // Padding is looked up by the buffer's start address. The offsets count from there: the second
    // command fills 32 to 36, so its padding starts at 37.
    const std::vector<fk::gx::Range>* pads = fk::gx::flushPadding(buf_);
    ASSERT_NE(pads, nullptr);
    ASSERT_EQ(pads->size(), 2u);
    EXPECT_EQ((*pads)[0].offset, 5u);
    EXPECT_EQ((*pads)[0].size, 27u);
    EXPECT_EQ((*pads)[1].offset, 37u);
    EXPECT_EQ((*pads)[1].size, 27u);
    const fk::gx::Decoded d = fk::gx::decodeBuffer(buf_, 64, fk::gx::Nops::FlushPadding);
    // Both runs of 27 are found by the decoder as well.
    EXPECT_EQ(d.nopBytes, 54u);
    // The main stream's padding is its own.
    GXSetCPUFifo(fk_gx_main_fifo());
    // The same five bytes as a register command, written by hand to the main stream.
    __GXWriteU8(0x61);
    __GXWriteU32(0x22000001);
    GXFlush();
    ASSERT_EQ(fk::gx::flushPadding(fk_gx_stream())->size(), 1u);
    EXPECT_EQ((*fk::gx::flushPadding(fk_gx_stream()))[0].offset, 5u);
    fk_gx_stream_clear();
    // Clearing the stream must also drop its recorded padding, or old ranges would be matched
    // against new bytes.
    EXPECT_TRUE(fk::gx::flushPadding(fk_gx_stream())->empty());
}

TEST_F(GxSinkTest, FifoRecordIsCheckedWhenSet)
{
    struct Case {
        const char* what;
        // Breaks one rule in a record that is otherwise valid.
        void (*spoil)(__GXFifoObj*);
        const char* error;  // %08x: top, then base
    };
    // The rules for 64 bytes: top is base + 60, the watermarks lie within the size with low not
    // above high, and both pointers lie inside the buffer.
    const Case cases[] = {
        {"top past the end", [](__GXFifoObj* f) { f->top = f->base + f->size; },
         "GXSetCPUFifo: top 0x%08x is not base + size - 4 (base 0x%08x, size 64)"},
        {"top a word short", [](__GXFifoObj* f) { f->top = f->base + f->size - 8; },
         "GXSetCPUFifo: top 0x%08x is not base + size - 4 (base 0x%08x, size 64)"},
        {"top unset", [](__GXFifoObj* f) { f->top = nullptr; },
         "GXSetCPUFifo: top 0x%08x is not base + size - 4 (base 0x%08x, size 64)"},
        {"high watermark past the end", [](__GXFifoObj* f) { f->hiWatermark = 68; },
         "GXSetCPUFifo: watermarks high 68, low 0 do not fit a FIFO of 64 bytes"},
        {"low above high", [](__GXFifoObj* f) { f->hiWatermark = 32; f->loWatermark = 48; },
         "GXSetCPUFifo: watermarks high 32, low 48 do not fit a FIFO of 64 bytes"},
        {"write pointer past the end", [](__GXFifoObj* f) { f->wrPtr = f->base + 68; },
         "GXSetCPUFifo: read or write pointer outside the FIFO"},
        {"read pointer before the start", [](__GXFifoObj* f) { f->rdPtr = f->base - 4; },
         "GXSetCPUFifo: read or write pointer outside the FIFO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Saved before spoiling and put back at the end of the round, so each row breaks the
        // record in its own way only.
        const __GXFifoObj good = *view();
        c.spoil(view());
        char message[160];
        // Messages without %08x simply ignore the two extra arguments, so every row can share this
        // call.
        std::snprintf(message, sizeof message, c.error, u32(reinterpret_cast<uintptr_t>(view()->top)),
                      u32(reinterpret_cast<uintptr_t>(buf_)));
        // The check comes before the switch, which is why the main FIFO is still current
        // afterwards.
        FK_EXPECT_PANIC(message, GXSetCPUFifo(&fifo_));
        EXPECT_EQ(GXGetCPUFifo(), fk_gx_main_fifo()) << "a refused FIFO is not set";
        *view() = good;
    }
    // Watermarks inside the FIFO are fine; the record is kept as set.
    view()->hiWatermark = 48;
    view()->loWatermark = 16;
    FK_EXPECT_NO_PANIC(GXSetCPUFifo(&fifo_));
    // The fake's own copy of the record, taken when the FIFO was set.
    const __GXFifoObj* kept = reinterpret_cast<const __GXFifoObj*>(fk_gx_cpu_fifo_record());
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->top, buf_ + kSize - 4);
    EXPECT_EQ(kept->hiWatermark, 48u);
    EXPECT_EQ(kept->loWatermark, 16u);
}

TEST_F(GxSinkTest, FifoRecordMayNotChangeWhileCurrent)
{
    GXSetCPUFifo(&fifo_);
    // Changes the record behind the library's back; the next call that uses the current FIFO
    // compares it with the copy kept when it was set.
    view()->top = buf_ + kSize;
    char message[200];
    std::snprintf(message, sizeof message,
                  "__GXSaveCPUFifoAux: the CPU FIFO's base, top, size, watermarks or binding changed since it was set "
                  "(top 0x%08x, was 0x%08x; watermarks 0/0, were 0/0)",
                  u32(reinterpret_cast<uintptr_t>(buf_ + kSize)), u32(reinterpret_cast<uintptr_t>(buf_ + kSize - 4)));
    FK_EXPECT_PANIC(message, __GXSaveCPUFifoAux(view()));
    // Top is put back first, so the second message can only come from the watermark; it prints the
    // same address for top twice.
    view()->top = buf_ + kSize - 4;
    view()->hiWatermark = 32;
    // Switching away checks the FIFO being left, not just the one being set.
    FK_EXPECT_PANIC("GXSetCPUFifo: the CPU FIFO's base, top, size, watermarks or binding changed since it was set "
                    "(top 0x" + hex(buf_ + kSize - 4) + ", was 0x" + hex(buf_ + kSize - 4) + "; watermarks 32/0, were 0/0)",
                    GXSetCPUFifo(fk_gx_main_fifo()));
}

TEST_F(GxSinkTest, SaveCpuFifoFlushesFirstAndSwitchesAreRecorded)
{
    __GXWriteU8(0x61);
    GXSaveCPUFifo(fk_gx_main_fifo());
    // The single byte was padded with 31 zeros, which shows that the save flushed.
    EXPECT_EQ(fk_gx_stream_size(), 32u);
    GXSetCPUFifo(&fifo_);
    GXResetWriteGatherPipe();
    __GXShadowDispList(buf_, 64);
    char line[64];
    std::snprintf(line, sizeof line, "GXSetCPUFifo 0x%08x 64", u32(reinterpret_cast<uintptr_t>(buf_)));
    // The search gives the position of the entry, negative when there is none; the order of these
    // entries is not checked.
    EXPECT_GE(fk_trace_find(line), 0) << fk_trace_text();
    EXPECT_GE(fk_trace_find("GXResetWriteGatherPipe"), 0);
    std::snprintf(line, sizeof line, "__GXShadowDispList 0x%08x 64", u32(reinterpret_cast<uintptr_t>(buf_)));
    EXPECT_GE(fk_trace_find(line), 0) << fk_trace_text();
}

// ---- Vertex formats and GXEnd ------------------------------------------------------

TEST_F(GxBenchTest, VertexSizesFollowDescriptorsAndFormats)
{
    struct Step {
        const char* what;
        void (*apply)();
        u32 size;  // of format 3 afterwards
    };
    // The steps build on each other, so their order matters. Replacing the 12-byte normal by nine
    // floats gives 26 - 12 + 36 = 50. A 16-bit index in place of the 12-byte position gives 55 -
    // 12 + 2 = 45, and two direct s16 values then give 47.
    const Step steps[] = {
        {"nothing", [] {}, 0},
        {"pos xyz f32", [] { GXSetVtxDesc(GX_VA_POS, GX_DIRECT); GXSetVtxAttrFmt(GX_VTXFMT3, GX_VA_POS, GX_POS_XYZ, GX_F32, 0); }, 12},
        {"nrm xyz f32", [] { GXSetVtxDesc(GX_VA_NRM, GX_DIRECT); GXSetVtxAttrFmt(GX_VTXFMT3, GX_VA_NRM, GX_NRM_XYZ, GX_F32, 0); }, 24},
        {"tex0 st u8", [] { GXSetVtxDesc(GX_VA_TEX0, GX_DIRECT); GXSetVtxAttrFmt(GX_VTXFMT3, GX_VA_TEX0, GX_TEX_ST, GX_U8, 0); }, 26},
        {"nbt replaces nrm", [] { GXSetVtxDesc(GX_VA_NBT, GX_DIRECT); GXSetVtxAttrFmt(GX_VTXFMT3, GX_VA_NBT, GX_NRM_NBT, GX_F32, 0); }, 50},
        {"clr0 rgba8", [] { GXSetVtxDesc(GX_VA_CLR0, GX_DIRECT); GXSetVtxAttrFmt(GX_VTXFMT3, GX_VA_CLR0, GX_CLR_RGBA, GX_RGBA8, 0); }, 54},
        {"pnmtx index", [] { GXSetVtxDesc(GX_VA_PNMTXIDX, GX_DIRECT); }, 55},
        {"pos indexed 16", [] { GXSetVtxDesc(GX_VA_POS, GX_INDEX16); }, 45},
        {"pos xy s16 direct", [] { GXSetVtxDesc(GX_VA_POS, GX_DIRECT); GXSetVtxAttrFmt(GX_VTXFMT3, GX_VA_POS, GX_POS_XY, GX_S16, 0); }, 47},
        {"cleared", [] { GXClearVtxDesc(); }, 0},
    };
    for (const Step& s : steps) {
        s.apply();
        EXPECT_EQ(fk_gx_vertex_size(3), s.size) << s.what;
    }
    // Both flags are still set after the clear: they mark changes not yet sent, not what is
    // described.
    EXPECT_EQ(__GXData->dirtyState, GX_DIRTY_VCD | GX_DIRTY_VAT);
}

TEST_F(GxBenchTest, DescriptorListsRoundTrip)
{
    GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
    GXSetVtxDesc(GX_VA_TEX3, GX_INDEX8);
    GXSetVtxAttrFmt(GX_VTXFMT3, GX_VA_TEX3, GX_TEX_S, GX_S16, 5);
    // One entry more than the highest attribute needs, for the end marker: the setters below take
    // no count and must find the end in the list itself.
    GXVtxDescList desc[GX_VA_MAX_ATTR + 1];
    GXVtxAttrFmtList fmt[GX_VA_MAX_ATTR + 1];
    GXGetVtxDescv(desc);
    GXGetVtxAttrFmtv(GX_VTXFMT3, fmt);
    // Overwrites the state between reading and restoring it; otherwise the checks would pass even
    // if the list setters did nothing.
    GXClearVtxDesc();
    GXSetVtxAttrFmt(GX_VTXFMT3, GX_VA_TEX3, GX_TEX_ST, GX_F32, 0);
    GXSetVtxDescv(desc);
    // The format list does not say which format it is for, so the same one must be named when
    // reading and when writing.
    GXSetVtxAttrFmtv(GX_VTXFMT3, fmt);
    GXAttrType t;
    GXGetVtxDesc(GX_VA_TEX3, &t);
    EXPECT_EQ(t, GX_INDEX8);
    GXGetVtxDesc(GX_VA_POS, &t);
    EXPECT_EQ(t, GX_DIRECT);
    GXCompCnt c;
    GXCompType ty;
    u8 frac;
    GXGetVtxAttrFmt(GX_VTXFMT3, GX_VA_TEX3, &c, &ty, &frac);
    EXPECT_EQ(c, GX_TEX_S);
    EXPECT_EQ(ty, GX_S16);
    EXPECT_EQ(frac, 5);
}

TEST_F(GxBenchTest, CoreFlushCallsAreRecordedAndVLimIsFormatZero)
{
    GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
    // Format 0 takes 3 x 2 = 6 bytes and format 1 takes 3 x 4 = 12, so the limit of 6 below can
    // only come from format 0.
    GXSetVtxAttrFmt(GX_VTXFMT0, GX_VA_POS, GX_POS_XYZ, GX_S16, 0);
    GXSetVtxAttrFmt(GX_VTXFMT1, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
    // The comparison covers the whole trace, so entries from the setup must go first.
    fk_trace_clear();
    __GXSetVCD();
    __GXSetVAT();
    __GXCalculateVLim();
    EXPECT_STREQ(fk_trace_text(), "__GXSetVCD | __GXSetVAT | __GXCalculateVLim");
    EXPECT_EQ(__GXData->vLim, 6);
}

TEST_F(GxBenchTest, GXEndAcceptsAWholePrimitiveAndRefusesAShortOne)
{
    GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
    GXSetVtxAttrFmt(GX_VTXFMT2, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
    __GXWriteBPReg(0x22000006);
    // Primitive type and vertex format share the command byte: 0x90 | 2 is the 0x92 named in the
    // message.
    __GXWriteU8(0x90 | 2);
    __GXWriteU16(1);
    GXPosition3f32(1, 2, 3);
    FK_EXPECT_NO_PANIC(GXEnd());
    __GXWriteU8(0x90 | 2);
    __GXWriteU16(1);
    // Two floats give 8 of the 12 bytes that the vertex needs.
    GXPosition2f32(1, 2);
    // Each check starts where the last accepted one ended: 5 + 3 + 12 = 20. The first offset
    // counts from there, the one in brackets from the start of the stream.
    FK_EXPECT_PANIC("GXEnd: primitive data cut off: command 0x92 at offset 0 (from offset 20)", GXEnd());
    // The refused call counts too.
    EXPECT_EQ(fk_gx_end_count(), 2);
}

TEST_F(GxBenchTest, GXEndRefusesStrayZerosAndUnsizedVertices)
{
    GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
    GXSetVtxAttrFmt(GX_VTXFMT2, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
    // A flush between two commands pads to the boundary: allowed.
    __GXWriteBPReg(0x22000006);
    // Pads the five bytes to 32. The fake recorded this range, so the check can tell it from the
    // zero written by hand below.
    GXFlush();
    __GXWriteU8(0x90 | 2);
    __GXWriteU16(1);
    GXPosition3f32(1, 2, 3);
    FK_EXPECT_NO_PANIC(GXEnd());
    // A zero byte nobody flushed.
    const u32 from = fk_gx_stream_size();
    __GXWriteBPReg(0x22000007);
    // Directly after a five-byte command, so the message names offset 5, counted from the position
    // saved above.
    __GXWriteU8(0);
    __GXWriteU8(0x90 | 2);
    __GXWriteU16(1);
    GXPosition3f32(1, 2, 3);
    char message[128];
    std::snprintf(message, sizeof message, "GXEnd: NOP bytes that no flush made at offset 5 (1 byte) (from offset %u)", from);
    FK_EXPECT_PANIC(message, GXEnd());
    // Vertices with no attribute described (every format's size 0): the
    // register writes after the header would be taken for them.
    GXClearVtxDesc();
    // Restarts the stream at 0; the bytes refused above would otherwise be checked again.
    fk_gx_stream_clear();
    __GXWriteU8(0x90 | 1);
    __GXWriteU16(2);
    // These ten bytes are whole, valid commands; the only fault is that the header before them
    // announces two vertices without a size.
    __GXWriteBPReg(0x22000001);
    __GXWriteBPReg(0x22000002);
    FK_EXPECT_PANIC("GXEnd: primitive of a vertex format with no size: command 0x91 at offset 0 (from offset 0)", GXEnd());
}

TEST_F(GxBenchTest, ResetGivesTheCoreRegisterIds)
{
    const __GXData_struct& d = *__GXData;
    // The top byte of each shadow word is the register id, so a later write can send the word as
    // it stands. Losing it would send the value to another register.
    EXPECT_EQ(d.lpSize, 0x22000000u);
    EXPECT_EQ(d.genMode, 0x00000000u);
    EXPECT_EQ(d.bpMask, 0x0F0000FFu);
    EXPECT_EQ(d.IndTexScale0, 0x25000000u);
    EXPECT_EQ(d.IndTexScale1, 0x26000000u);
    EXPECT_EQ(d.iref, 0x27000000u);
    for (u32 i = 0; i < 8; i++) {
        // The two scale words of a coordinate have neighbouring ids: 0x30 and 0x31 for the first,
        // 0x3E and 0x3F for the last.
        EXPECT_EQ(d.suTs0[i], (0x30 + 2 * i) << 24);
        EXPECT_EQ(d.suTs1[i], (0x31 + 2 * i) << 24);
        EXPECT_EQ(d.tref[i], (0x28 + i) << 24);
    }
    for (u32 m : d.texmapId)
        EXPECT_EQ(m, u32(GX_TEXMAP_NULL));
    EXPECT_EQ(d.dirtyState, 0u);
    // Reading the two fields together accepts 1 in either of them but no other bit.
    EXPECT_EQ(d.vNumNot | d.bpSentNot, 1u);
    EXPECT_EQ(__GXinBegin, 0);
}

TEST_F(GxBenchTest, TevOrderAndStageCountKeepRealState)
{
    GXSetTevOrder(GX_TEVSTAGE3, GX_TEXCOORD5, GX_TEXMAP6, GX_COLOR0A0);
    EXPECT_EQ(__GXData->texmapId[3], 6u);
    // Each word serves two stages; stage 3 is the odd one of word 1, so its fields are moved up by
    // 12 bits. 6 + 40 + 64 + 512 = 0x26E, which makes the whole word 0x2926E000.
    EXPECT_EQ(__GXData->tref[1], 0x29000000u | ((6u | 5u << 3 | 1u << 6 | 4u << 7) << 12));
    EXPECT_EQ(__GXData->tevTcEnab, 1u << 3);
    GXSetNumTevStages(4);
    // The field holds the number of stages minus one: 4 is stored as 3.
    EXPECT_EQ((__GXData->genMode >> 10) & 0xF, 3u);
    // One flag from each of the two calls; nothing has sent the registers yet, as the empty stream
    // below confirms.
    EXPECT_EQ(__GXData->dirtyState, GX_DIRTY_SU_TEX | GX_DIRTY_GEN_MODE);
    EXPECT_EQ(fk_gx_stream_size(), 0u) << "core calls write nothing";
}

TEST_F(GxBenchTest, ProjectionReadsBackAsSevenFloats)
{
    Mtx44 m = {};
    // Each entry used has a different value, so a swapped pair would show. All of them are exact
    // in binary, which allows comparing floats for equality.
    m[0][0] = 2;
    m[0][3] = -0.5f;
    m[1][1] = 3;
    m[1][3] = 0.25f;
    m[2][2] = 4;
    m[2][3] = 5;
    m[3][3] = 1;
    GXSetProjection(m, GX_ORTHOGRAPHIC);
    f32 p[7];
    GXGetProjectionv(p);
    // The projection type comes first, 1 for orthographic, then the scale and offset of each of
    // the first three rows. The offsets come from column 3, and m[3][3] is not returned.
    const f32 expected[7] = {1, 2, -0.5f, 3, 0.25f, 4, 5};
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(p[i], expected[i]) << i;
    EXPECT_EQ(fk_gx_projection_type(), 1);
    // The matrix is kept row by row, so index 3 is m[0][3].
    EXPECT_EQ(fk_gx_projection_matrix()[3], -0.5f);
    EXPECT_EQ(fk_gx_projection_count(), 1);
}

} // namespace
