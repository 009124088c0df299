// The command-stream decoder and the register table (fk_gxstream.h).
#include "fk_gxstream.h"

#include "fk_bytes.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>

namespace fk::gx {

namespace {

// Builds the text of the decoder's errors. The offset is that of the command byte, so a message
// points at the start of a cut-off command and not at the byte where the data ran out.
std::string at(const char* what, u8 byte, u32 offset)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s 0x%02X at offset %u", what, byte, offset);
    return buf;
}

// A bit field of a register's 24-bit value: `shift` counts from the least significant bit and
// `width` is in bits, so {"func", 1, 3} is bits 1 to 3.
struct Field {
    const char* name;
    u8 shift, width;
};
// `first` and `last` are inclusive. `indexBase` lets two separate ID ranges share one name with
// running numbers: 0x80-0x83 give texMode0_0 to texMode0_3, and 0xA0-0xA3, with base 4, give
// texMode0_4 to texMode0_7.
struct Reg {
    u8 first, last;      // IDs covered
    const char* name;    // index appended when first != last
    u8 indexBase;        // index of `first`
    std::vector<Field> fields;
};

// Built once, on first use, and not changed afterwards, so the entry pointers lookup() returns
// stay valid. The ID ranges must not overlap, because lookup() takes the first match. An entry
// without fields (fog) is printed as raw hex by describeWord().
const std::vector<Reg>& table()
{
    static const std::vector<Reg> t = {
        {0x00, 0x00, "genMode", 0, {{"nTexGens", 0, 4}, {"nChans", 4, 3}, {"nTevStagesM1", 10, 4}, {"cull", 14, 2}, {"nIndStages", 16, 3}, {"coplanar", 19, 1}}},
        {0x06, 0x06, "indMtxA0", 0, {{"m00", 0, 11}, {"m10", 11, 11}, {"scale", 22, 2}}},
        {0x07, 0x07, "indMtxB0", 0, {{"m01", 0, 11}, {"m11", 11, 11}, {"scale", 22, 2}}},
        {0x08, 0x08, "indMtxC0", 0, {{"m02", 0, 11}, {"m12", 11, 11}, {"scale", 22, 2}}},
        {0x09, 0x09, "indMtxA1", 0, {{"m00", 0, 11}, {"m10", 11, 11}, {"scale", 22, 2}}},
        {0x0A, 0x0A, "indMtxB1", 0, {{"m01", 0, 11}, {"m11", 11, 11}, {"scale", 22, 2}}},
        {0x0B, 0x0B, "indMtxC1", 0, {{"m02", 0, 11}, {"m12", 11, 11}, {"scale", 22, 2}}},
        {0x0C, 0x0C, "indMtxA2", 0, {{"m00", 0, 11}, {"m10", 11, 11}, {"scale", 22, 2}}},
        {0x0D, 0x0D, "indMtxB2", 0, {{"m01", 0, 11}, {"m11", 11, 11}, {"scale", 22, 2}}},
        {0x0E, 0x0E, "indMtxC2", 0, {{"m02", 0, 11}, {"m12", 11, 11}, {"scale", 22, 2}}},
        {0x0F, 0x0F, "indMask", 0, {{"mask", 0, 8}}},
        {0x10, 0x1F, "tevInd", 0, {{"stage", 0, 2}, {"fmt", 2, 2}, {"bias", 4, 3}, {"alpha", 7, 2}, {"mtx", 9, 4}, {"wrapS", 13, 3}, {"wrapT", 16, 3}, {"utcLod", 19, 1}, {"addPrev", 20, 1}}},
        {0x22, 0x22, "lpSize", 0, {{"lineWidth", 0, 8}, {"pointSize", 8, 8}, {"lineOffset", 16, 3}, {"pointOffset", 19, 3}}},
        {0x25, 0x26, "indScale", 0, {{"s0", 0, 4}, {"t0", 4, 4}, {"s1", 8, 4}, {"t1", 12, 4}}},
        {0x27, 0x27, "iref", 0, {{"map0", 0, 3}, {"coord0", 3, 3}, {"map1", 6, 3}, {"coord1", 9, 3}, {"map2", 12, 3}, {"coord2", 15, 3}, {"map3", 18, 3}, {"coord3", 21, 3}}},
        {0x28, 0x2F, "tref", 0, {{"map0", 0, 3}, {"coord0", 3, 3}, {"enable0", 6, 1}, {"chan0", 7, 3}, {"map1", 12, 3}, {"coord1", 15, 3}, {"enable1", 18, 1}, {"chan1", 19, 3}}},
        {0x40, 0x40, "zMode", 0, {{"enable", 0, 1}, {"func", 1, 3}, {"update", 4, 1}}},
        {0x41, 0x41, "blendMode", 0, {{"blend", 0, 1}, {"logic", 1, 1}, {"dither", 2, 1}, {"colorUpdate", 3, 1}, {"alphaUpdate", 4, 1}, {"dst", 5, 3}, {"src", 8, 3}, {"subtract", 11, 1}, {"logicOp", 12, 4}}},
        {0x42, 0x42, "dstAlpha", 0, {{"alpha", 0, 8}, {"enable", 8, 1}}},
        {0x60, 0x60, "loadBlock", 0, {{"addr", 0, 21}}},
        {0x61, 0x61, "loadEven", 0, {{"addr", 0, 15}}},
        {0x62, 0x62, "loadOdd", 0, {{"addr", 0, 15}}},
        {0x63, 0x63, "loadCount", 0, {{"tiles", 0, 15}, {"fmt", 15, 2}}},
        {0x64, 0x64, "tlutSrc", 0, {{"addr", 0, 21}}},
        {0x65, 0x65, "tlutDst", 0, {{"offset", 0, 10}, {"size", 10, 11}}},
        {0x66, 0x66, "invalidate", 0, {{"addr", 0, 9}, {"count", 9, 4}}},
        {0x80, 0x83, "texMode0_", 0, {{"wrapS", 0, 2}, {"wrapT", 2, 2}, {"mag", 4, 1}, {"min", 5, 3}, {"noEdgeLod", 8, 1}, {"bias", 9, 8}, {"aniso", 19, 2}, {"biasClamp", 21, 1}}},
        {0xA0, 0xA3, "texMode0_", 4, {{"wrapS", 0, 2}, {"wrapT", 2, 2}, {"mag", 4, 1}, {"min", 5, 3}, {"noEdgeLod", 8, 1}, {"bias", 9, 8}, {"aniso", 19, 2}, {"biasClamp", 21, 1}}},
        {0x84, 0x87, "texMode1_", 0, {{"minLod", 0, 8}, {"maxLod", 8, 8}}},
        {0xA4, 0xA7, "texMode1_", 4, {{"minLod", 0, 8}, {"maxLod", 8, 8}}},
        {0x88, 0x8B, "texImage0_", 0, {{"widthM1", 0, 10}, {"heightM1", 10, 10}, {"fmt", 20, 4}}},
        {0xA8, 0xAB, "texImage0_", 4, {{"widthM1", 0, 10}, {"heightM1", 10, 10}, {"fmt", 20, 4}}},
        {0x8C, 0x8F, "texImage1_", 0, {{"addr", 0, 15}, {"cw", 15, 3}, {"ch", 18, 3}, {"preloaded", 21, 1}}},
        {0xAC, 0xAF, "texImage1_", 4, {{"addr", 0, 15}, {"cw", 15, 3}, {"ch", 18, 3}, {"preloaded", 21, 1}}},
        {0x90, 0x93, "texImage2_", 0, {{"addr", 0, 15}, {"cw", 15, 3}, {"ch", 18, 3}}},
        {0xB0, 0xB3, "texImage2_", 4, {{"addr", 0, 15}, {"cw", 15, 3}, {"ch", 18, 3}}},
        {0x94, 0x97, "texImage3_", 0, {{"addr", 0, 21}}},
        {0xB4, 0xB7, "texImage3_", 4, {{"addr", 0, 21}}},
        {0x98, 0x9B, "texTlut", 0, {{"offset", 0, 10}, {"fmt", 10, 2}}},
        {0xB8, 0xBB, "texTlut", 4, {{"offset", 0, 10}, {"fmt", 10, 2}}},
        {0xEE, 0xF2, "fog", 0, {}},
        {0xFE, 0xFE, "mask", 0, {{"mask", 0, 24}}},
    };
    return t;
}

const Field kSuFields[] = {{"sizeM1", 0, 16}, {"bias", 16, 1}, {"cylWrap", 17, 1}, {"lineOffset", 18, 1}, {"pointOffset", 19, 1}};

// The table entry of an ID; suTs0/suTs1 are made up on the fly.
const Reg* lookup(u8 id, Reg& scratch)
{
    // These IDs alternate between two registers, even for suTs0 and odd for suTs1, which a
    // contiguous range in the table cannot express. The entry is written into the caller's
    // `scratch`, so the returned pointer lives no longer than that object. regName() works out the
    // index itself.
    if (id >= 0x30 && id <= 0x3F) {
        scratch.first = scratch.last = id;
        scratch.name = (id & 1) ? "suTs1_" : "suTs0_";
        scratch.indexBase = 0;
        scratch.fields.assign(std::begin(kSuFields), std::end(kSuFields));
        return &scratch;
    }
    for (const Reg& r : table())
        if (id >= r.first && id <= r.last)
            return &r;
    return nullptr;
}

} // namespace

// Walks the bytes once, each branch moving `i` past exactly one command. On an error the records
// before it are kept and the offending command is not added, so callers must look at `ok` before
// taking `cmds` as the whole stream.
Decoded decode(const u8* p, u32 n, const VertexSizes& sizes, const BpState* start)
{
    Decoded d;
    // The copy includes the pending mask, so a mask write that ended an earlier stream still
    // applies to the first register write of this one.
    if (start)
        d.bp = *start;
    u32 i = 0;
    // Records the error without leaving the loop; each use has to be followed by a break, or the
    // same byte would be decoded again.
    auto fail = [&](std::string why, u32 off) {
        d.ok = false;
        d.error = std::move(why);
        d.errorOffset = off;
    };
    while (i < n) {
        const u8 op = p[i];
        Cmd c;
        c.offset = i;
        // Zeros inside a command are consumed with that command's length, so a zero seen here
        // stands where a command byte was expected. The whole run becomes one record.
        if (op == 0x00) {
            u32 j = i;
            while (j < n && p[j] == 0)
                j++;
            c.kind = Kind::Nop;
            c.nopBytes = j - i;
            d.nopBytes += c.nopBytes;
            d.cmds.push_back(std::move(c));
            i = j;
        } else if (op == GX_BP_CMD) {
            // Comparing the bytes left, `n - i`, cannot wrap because the loop guarantees i < n.
            if (n - i < 5) {
                fail(at("register write cut off: command", op, i), i);
                break;
            }
            // The ID is the top byte of the big-endian word: 61 40 00 00 17 gives id 0x40 and
            // value 0x17, which is zMode with enable 1, func 3 and update 1.
            const u32 w = fk_loadBe32(p + i + 1);
            c.kind = Kind::Reg;
            c.id = u8(w >> 24);
            c.value = w & 0xFFFFFF;
            // A mask write is not itself masked. It replaces any pending mask, so of two in a row
            // the second counts.
            if (c.id == GX_BP_REG_MASK) {
                c.mask = 0xFFFFFF;
                d.bp.regs[c.id] = c.value;
                d.bp.written[c.id] = true;
                c.result = c.value;
                d.bp.mask = c.value;
            } else {
                // Merges under the mask: a register holding 0x123456, written with 0xABCDEF under
                // mask 0x0000FF, becomes 0x1234EF. The mask serves one write, hence the reset to
                // all ones after the result is taken.
                c.mask = d.bp.mask;
                d.bp.regs[c.id] = (d.bp.regs[c.id] & ~c.mask) | (c.value & c.mask);
                d.bp.written[c.id] = true;
                c.result = d.bp.regs[c.id];
                d.bp.mask = 0xFFFFFF;
            }
            d.cmds.push_back(std::move(c));
            i += 5;
        } else if (op >= 0x80 && op <= 0xBF) {
            if (n - i < 3) {
                fail(at("primitive header cut off: command", op, i), i);
                break;
            }
            c.kind = Kind::Prim;
            // The low three bits select the vertex format and the rest the primitive type: 0x9A is
            // type 0x98 in format 2.
            c.type = op & 0xF8;
            c.format = op & 7;
            c.count = fk_loadBe16(p + i + 1);
            // With a count of 0 the vertex size does not matter, so such a primitive is accepted
            // with an empty payload even in a format of size 0.
            if (c.count != 0 && sizes[c.format] == 0) {
                fail(at("primitive of a vertex format with no size: command", op, i), i);
                break;
            }
            // The product fits in 32 bits even at the extreme, 65535 x 65535 = 4294836225. The
            // check below subtracts the header from the bytes left, since adding 3 to `bytes`
            // could wrap.
            const u32 bytes = u32(c.count) * sizes[c.format];
            if (n - i - 3 < bytes) {
                fail(at("primitive data cut off: command", op, i), i);
                break;
            }
            c.payload.assign(p + i + 3, p + i + 3 + bytes);
            d.cmds.push_back(std::move(c));
            i += 3 + bytes;
        } else if (op == 0x40) {
            if (n - i < 9) {
                fail(at("display-list call cut off: command", op, i), i);
                break;
            }
            // The call is recorded but not followed: registers written by the called list do not
            // show up in `bp`.
            c.kind = Kind::Call;
            c.address = fk_loadBe32(p + i + 1);
            c.size = fk_loadBe32(p + i + 5);
            d.cmds.push_back(std::move(c));
            i += 9;
        } else {
            fail(at("unknown command", op, i), i);
            break;
        }
    }
    return d;
}

VertexSizes currentVertexSizes()
{
    VertexSizes s{};
    fk_gx_vertex_sizes(s.data());
    return s;
}

namespace {

// Here the offset is that of the first offending zero byte, and the size is the length of the
// offending stretch.
std::string nopError(const char* what, u32 offset, u32 size)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s at offset %u (%u byte%s)", what, offset, size, size == 1 ? "" : "s");
    return buf;
}

// A primitive as __GXSendFlushPrim writes it: a format-0 strip of zero
// vertices, whose zero words may end past the vertex bytes.
bool isFlushPrimitive(const Cmd& c)
{
    if (c.kind != Kind::Prim || c.type != 0x98 || c.format != 0)
        return false;
    // An empty payload passes too; checkNops() then computes zero completing bytes for it, so
    // nothing extra is allowed.
    for (u8 b : c.payload)
        if (b != 0)
            return false;
    return true;
}

// Must agree with how far decode() advances for each kind, since checkNops() derives the end of
// the decoded bytes and the place of the padding from it.
u32 cmdSize(const Cmd& c)
{
    switch (c.kind) {
    case Kind::Reg:
        return 5;
    case Kind::Prim:
        return 3 + u32(c.payload.size());
    case Kind::Call:
        return 9;
    case Kind::Nop:
        return c.nopBytes;
    }
    return 0;
}

} // namespace

// Works in two directions: first every NOP byte must lie in an allowed place, then, if the flushes
// are known, every padding byte must have been read as a NOP. The allowed places are marked byte
// by byte because one NOP record can join zeros of different origin.
std::string checkNops(const Decoded& d, Nops allowed, u32 origin, const std::vector<Range>* flushed)
{
    if (allowed == Nops::None) {
        for (const Cmd& c : d.cmds)
            if (c.kind == Kind::Nop)
                return nopError("NOP bytes where none may be", c.offset, c.nopBytes);
        return {};
    }
    // The bytes of the decoded stream that may be NOPs.
    const u32 end = d.cmds.empty() ? 0 : d.cmds.back().offset + cmdSize(d.cmds.back());
    // One flag per byte up to the end of the last record. Ranges may reach past that point, after
    // a decoding error for instance, so `allow` clips them to `end`.
    std::vector<bool> mayBeNop(end, false);
    auto allow = [&](u32 from, u32 size) {
        for (u32 k = from; k < from + size && k < end; k++)
            mayBeNop[k] = true;
    };
    // The last record is left out because no NOP can follow it. Writing the bound as `k + 1 <`
    // also keeps an empty list from wrapping the unsigned size.
    for (size_t k = 0; k + 1 < d.cmds.size(); k++) {
        const Cmd& c = d.cmds[k];
        if (!isFlushPrimitive(c))
            continue;
        const u32 vertexBytes = u32(c.payload.size());
        // Bytes needed to bring the vertex data up to a multiple of 4: 30 bytes leave 2 to allow,
        // 24 leave none thanks to the outer `% 4`.
        allow(c.offset + 3 + vertexBytes, (4 - vertexBytes % 4) % 4);
    }
    // Known ranges are taken as they are. Without them the place has to be inferred: with origin
    // 0, 14 zeros at offset 50 end at 64 and pass, while 14 zeros at offset 40 end at 54 and do
    // not.
    if (flushed) {
        for (const Range& r : *flushed)
            allow(r.offset, r.size);
    } else {
        // Unknown flushes: a run shorter than a burst that ends on one.
        for (const Cmd& c : d.cmds)
            if (c.kind == Kind::Nop && c.nopBytes < 32 && (origin + c.offset + c.nopBytes) % 32 == 0)
                allow(c.offset, c.nopBytes);
    }
    for (const Cmd& c : d.cmds) {
        if (c.kind != Kind::Nop)
            continue;
        for (u32 k = c.offset; k < c.offset + c.nopBytes; k++)
            if (!mayBeNop[k]) {
                // Measures just the disallowed stretch, not the whole record: if a run covers
                // bytes 10 to 19 and 16 to 19 are allowed, the message says offset 10, 6 bytes.
                u32 run = k;
                while (run < c.offset + c.nopBytes && !mayBeNop[run])
                    run++;
                return nopError("NOP bytes that no flush made", k, run - k);
            }
    }
    // The loop above cannot see this case. If a vertex is 4 bytes short, the primitive takes the
    // first 4 padding zeros as its data, and the zeros left over are still legitimate NOPs.
    if (flushed) {
        // Padding swallowed by a command: a vertex written short (or a
        // command written after the flush over its padding).
        std::vector<bool> isNop(end, false);
        for (const Cmd& c : d.cmds)
            if (c.kind == Kind::Nop)
                for (u32 k = c.offset; k < c.offset + c.nopBytes; k++)
                    isNop[k] = true;
        for (const Range& r : *flushed)
            for (u32 k = r.offset; k < r.offset + r.size && k < end; k++)
                if (!isNop[k])
                    return nopError("flush padding read as part of a command", r.offset, r.size);
    }
    return {};
}

namespace {

// Reports problems as non-fatal test failures and returns what was decoded, so the caller carries
// on. After a decoding error the NOP check is skipped, as the records are incomplete.
Decoded decodeChecked(const u8* bytes, u32 size, const VertexSizes& sizes, Nops allowed, const char* what)
{
    Decoded d = decode(bytes, size, sizes);
    if (!d.ok) {
        ADD_FAILURE() << what << ": " << d.error;
        return d;
    }
    // Origin 0 treats the start of the bytes as 32-byte aligned. flushPadding() recognises a
    // buffer by its base address; for any other pointer it gives nullptr and checkNops() falls
    // back on the boundary rule.
    const std::string nops = checkNops(d, allowed, 0, flushPadding(bytes));
    if (!nops.empty())
        ADD_FAILURE() << what << ": " << nops;
    return d;
}

} // namespace

// Uses the vertex sizes in force now, not those in force when the bytes were written. A test that
// has changed its descriptors since should pass the sizes itself.
Decoded decodeStream(Nops allowed) { return decodeStream(allowed, currentVertexSizes()); }

Decoded decodeStream(Nops allowed, const VertexSizes& sizes)
{
    return decodeChecked(fk_gx_stream(), fk_gx_stream_size(), sizes, allowed, "main stream");
}

// `bytes` should be the base of the recorded buffer: a pointer into its middle loses the known
// flush padding and shifts the 32-byte boundaries.
Decoded decodeBuffer(const void* bytes, u32 size, Nops allowed)
{
    return decodeChecked(static_cast<const u8*>(bytes), size, currentVertexSizes(), allowed, "buffer");
}

// Gives the words as written, before masking; the merged register value is in each record's
// `result`.
std::vector<u32> regWords(const Decoded& d)
{
    std::vector<u32> w;
    for (const Cmd& c : d.cmds)
        if (c.kind == Kind::Reg)
            w.push_back(c.word());
    return w;
}

// Names the first foreign command and stops looking, but still returns all the register words. The
// `ok` test matters for a result taken straight from decode(), which raises no test failure of its
// own.
std::vector<u32> onlyRegWords(const Decoded& d)
{
    for (const Cmd& c : d.cmds)
        if (c.kind != Kind::Reg && c.kind != Kind::Nop) {
            ADD_FAILURE() << "not a register write at offset " << c.offset;
            break;
        }
    if (!d.ok)
        ADD_FAILURE() << d.error;
    return regWords(d);
}

// Copies the records with their payloads, so the result outlives `d`.
std::vector<Cmd> prims(const Decoded& d)
{
    std::vector<Cmd> v;
    for (const Cmd& c : d.cmds)
        if (c.kind == Kind::Prim)
            v.push_back(c);
    return v;
}

std::vector<Cmd> withoutNops(const Decoded& d)
{
    std::vector<Cmd> v;
    for (const Cmd& c : d.cmds)
        if (c.kind != Kind::Nop)
            v.push_back(c);
    return v;
}

std::string regName(u8 id)
{
    Reg scratch;
    const Reg* r = lookup(id, scratch);
    char buf[32];
    if (!r) {
        std::snprintf(buf, sizeof buf, "reg 0x%02X", id);
        return buf;
    }
    // A lone register with no index base goes by its bare name. The entries made up in lookup()
    // also cover a single ID, so they have to be excluded here to get their number.
    if (r->first == r->last && r->indexBase == 0 && !(id >= 0x30 && id <= 0x3F))
        return r->name;
    // For example 0x35 becomes suTs1_2, from (0x35 - 0x30) / 2, and 0xA1 becomes texMode0_5, from
    // 4 + 1.
    const unsigned index = (id >= 0x30 && id <= 0x3F) ? unsigned(id - 0x30) / 2 : unsigned(r->indexBase + (id - r->first));
    std::snprintf(buf, sizeof buf, "%s%u", r->name, index);
    return buf;
}

// 0x40000017 reads "zMode{enable=1 func=3 update=1}". Registers that are unknown or have no fields
// get their value in hex instead.
std::string describeWord(u32 word)
{
    const u8 id = u8(word >> 24);
    Reg scratch;
    const Reg* r = lookup(id, scratch);
    char buf[64];
    if (!r || r->fields.empty()) {
        std::snprintf(buf, sizeof buf, "%s 0x%06X", regName(id).c_str(), word & 0xFFFFFF);
        return buf;
    }
    std::string s = regName(id) + "{";
    bool first = true;
    // Collects the bits the named fields account for, so that set bits outside them are shown and
    // not silently lost: 0x40000037 adds "other=0x000020".
    u32 covered = 0;
    for (const Field& f : r->fields) {
        const u32 v = (word >> f.shift) & ((1u << f.width) - 1);
        covered |= ((1u << f.width) - 1) << f.shift;
        std::snprintf(buf, sizeof buf, "%s%s=%u", first ? "" : " ", f.name, v);
        s += buf;
        first = false;
    }
    if (word & 0xFFFFFF & ~covered) {
        std::snprintf(buf, sizeof buf, " other=0x%06X", word & 0xFFFFFF & ~covered);
        s += buf;
    }
    return s + "}";
}

// One line per word, the raw hex first and then its decoded form.
std::string describeWords(const std::vector<u32>& words)
{
    std::string s;
    for (u32 w : words) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%08X ", w);
        s += buf + describeWord(w) + "\n";
    }
    return s;
}

// Reads the word as given, without any mask applied. Fields are at most 24 bits wide, so a real
// value is never negative and -1 can stand for an unknown register or field name.
long field(u32 word, const char* name)
{
    Reg scratch;
    const Reg* r = lookup(u8(word >> 24), scratch);
    if (!r)
        return -1;
    for (const Field& f : r->fields)
        if (std::strcmp(f.name, name) == 0)
            return long((word >> f.shift) & ((1u << f.width) - 1));
    return -1;
}

} // namespace fk::gx
