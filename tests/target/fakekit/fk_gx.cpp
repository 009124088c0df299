// The graphics bench's fake core (fk_gx.h): the FIFO model at 0xCC008000,
// the state block and the core calls the graphics library's modules make.
#include "fk_gx.h"
#include "fk_gxstream.h"

#include <marvesk/perf/perf.h>
#include <marvesk/private/hw.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Captures what graphics code stores to the write-gather pipe and keeps the state block that the
// GX calls here fill in. A store arrives in pipeWrite and goes to append, which picks the sink by
// gCurrent: a growing vector for the main FIFO, the caller's own buffer for another one. GXFlush
// pads through the same route. GXSetCPUFifo switches sinks and moves gEndFrom, the offset from
// which GXEnd decodes and checks the commands. The state calls put no bytes in the stream; they
// update the block, keep copies for the bench or leave a trace line.
constexpr u32 kPipeModelSize = 0x1000;    // stores anywhere else here are errors
constexpr u32 kPiFifoWrapReg = HW_PI_FIFO_WPTR;

__GXData_struct gData;
__GXVerifyData gVerify;

std::vector<u8> gStream;
std::vector<FkGxStore> gStores;
// Serves as an identity: isMain compares addresses, and the main FIFO's bytes are in gStream, not
// behind this record's pointers.
GXFifoObj gMainFifo;
// Borrowed from the caller. The record must outlive its time as CPU FIFO, since GXEnd and
// checkSinkRecordKept read through it.
GXFifoObj* gCurrent;
u32 gSinkPos;        // bytes in the current non-main sink
u32 gSinkEnd;        // its capacity: top + 4 - base, as set
bool gSinkOverflow;  // a store did not fit: the rest is dropped
// The last non-main FIFO record as GXSetCPUFifo received it; its fields
// must stay so while it is the CPU FIFO.
__GXFifoObj gSinkRecord;
// Stays true after a switch back to the main FIFO, so the last record and its padding can still be
// queried.
bool gSinkSet;
// The zero runs GXFlush added: to the main stream, and to the buffer of
// the last non-main FIFO (gSinkRecord.base).
std::vector<fk::gx::Range> gMainPads;
std::vector<fk::gx::Range> gSinkPads;
// An offset into the current sink, so it has to be set anew whenever the sink changes.
u32 gEndFrom;        // where GXEnd's check starts
bool gCheckEnd;
int gEnds;

f32 gProjection[16];
int gProjectionType;
int gProjections;
f32 gPosMatrix[12];
u32 gPosMatrixId;
int gPosMatrices;
std::vector<FkGxMatColor> gMatColors;

bool isMain(const GXFifoObj* f) { return f == &gMainFifo; }
__GXFifoObj* view(GXFifoObj* f) { return reinterpret_cast<__GXFifoObj*>(f); }

u32 sinkPosition() { return isMain(gCurrent) ? static_cast<u32>(gStream.size()) : gSinkPos; }

// Read, change, write back: the register's other bits are kept.
void setWrapBit(bool on)
{
    u32 v = static_cast<u32>(fk_mmio_plain_read(kPiFifoWrapReg, 4));
    v = on ? (v | GX_PI_FIFO_WRAPPED) : (v & ~GX_PI_FIFO_WRAPPED);
    fk_mmio_plain_write(kPiFifoWrapReg, 4, v);
}

// A store's bytes (isStore) or a flush's padding (not isStore).
void append(const u8* b, u32 n, bool isStore, bool isFloat)
{
    if (isMain(gCurrent)) {
        // Taken before the insert, so the entry holds the offset of its first byte.
        const u32 at = static_cast<u32>(gStream.size());
        if (isStore)
            gStores.push_back(FkGxStore{at, static_cast<u8>(n), static_cast<u8>(isFloat)});
        else
            gMainPads.push_back(fk::gx::Range{at, n});
        gStream.insert(gStream.end(), b, b + n);
        return;
    }
    // The end is the FIFO's top (its last word), as the hardware takes it
    // when the FIFO is set; size must agree (checked then).
    if (gSinkOverflow || gSinkPos + n > gSinkEnd) {
        // Sticks until the next GXSetCPUFifo or reset. With 30 of 32 bytes used, a 4-byte store is
        // dropped whole, and so is a 1-byte store after it that would have fit.
        gSinkOverflow = true;
        setWrapBit(true);
        return;
    }
    // Lands directly in the caller's memory. Unlike the main stream, this sink gets no FkGxStore
    // entries.
    std::memcpy(gSinkRecord.base + gSinkPos, b, n);
    if (!isStore)
        gSinkPads.push_back(fk::gx::Range{gSinkPos, n});
    gSinkPos += n;
}

// Keeps the low 32 bits, enough for the 0x%08x messages and traces.
u32 addr32(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

// The fields the library set up, unchanged while the FIFO is current.
void checkSinkRecordKept(const char* when)
{
    if (!gSinkSet || isMain(gCurrent))
        return;
    // The read and write pointers and the count are left out of the comparison, because
    // __GXSaveCPUFifoAux itself changes wrPtr and count.
    const __GXFifoObj* f = view(gCurrent);
    const __GXFifoObj& r = gSinkRecord;
    if (f->base != r.base || f->top != r.top || f->size != r.size || f->hiWatermark != r.hiWatermark ||
        f->loWatermark != r.loWatermark || f->bind_cpu != r.bind_cpu || f->bind_gp != r.bind_gp)
        fk_fail("%s: the CPU FIFO's base, top, size, watermarks or binding changed since it was set "
                "(top 0x%08x, was 0x%08x; watermarks %u/%u, were %u/%u)",
                when, addr32(f->top), addr32(r.top), f->hiWatermark, f->loWatermark, r.hiWatermark,
                r.loWatermark);
}

u64 pipeRead(void*, u32 addr, int)
{
    // Nothing is returned after this call, so the function relies on fk_fail not coming back.
    fk_fail("load from the graphics FIFO at 0x%08x", addr);
}

void pipeWrite(void*, u32 addr, int width, u64 value)
{
    if (addr != GX_WGPIPE_ADDR)
        fk_fail("graphics FIFO store at 0x%08x, not 0x%08x", addr, GX_WGPIPE_ADDR);
    // Splits the value most significant byte first, whatever the host's order: a 2-byte store of
    // 0x1234 appends 0x12, then 0x34.
    u8 b[8];
    for (int i = 0; i < width; i++)
        b[i] = static_cast<u8>(value >> (8 * (width - 1 - i)));
    append(b, static_cast<u32>(width), true, fk_mmio_access_is_float() != 0);
}

const FkMmioModel kPipe = {pipeRead, pipeWrite, nullptr};

// Puts the state block, sinks, logs and bench copies back to their starting values and registers
// the pipe model. A new global needs a line here, or its value leaks into the next test.
void resetState()
{
    std::memset(&gData, 0, sizeof gData);
    __GXData_struct& d = gData;
    d.vNum = 0;
    d.vNumNot = 1;
    d.bpSentNot = 1;
    // Each shadow word carries its register number in the GX_REG_ID field from the start, so later
    // calls need to change only the payload fields.
    d.lpSize = GX_MASKED(GX_BP_REG_LPSIZE, GX_REG_ID);
    d.genMode = GX_MASKED(GX_BP_REG_GENMODE, GX_REG_ID);
    for (u32 i = 0; i < 8; i++) {
        // The two register families interleave, hence the step of 2: coordinate 3 uses
        // GX_BP_REG_SUTS0 + 6 and GX_BP_REG_SUTS1 + 6.
        d.suTs0[i] = GX_MASKED(GX_BP_REG_SUTS0 + 2 * i, GX_REG_ID);
        d.suTs1[i] = GX_MASKED(GX_BP_REG_SUTS1 + 2 * i, GX_REG_ID);
        d.tref[i] = GX_MASKED(GX_BP_REG_TREF + i, GX_REG_ID);
    }
    // Zero would name a real texture map, so the memset's value does not do for "none".
    for (u32& m : d.texmapId)
        m = GX_TEXMAP_NULL;
    d.IndTexScale0 = GX_MASKED(GX_BP_REG_INDSCALE0, GX_REG_ID);
    d.IndTexScale1 = GX_MASKED(GX_BP_REG_INDSCALE1, GX_REG_ID);
    d.iref = GX_MASKED(GX_BP_REG_IREF, GX_REG_ID);
    d.bpMask = GX_MASKED(GX_BP_REG_INDMASK, GX_REG_ID) | GX_MASKED(0xFF, GX_INDMASK_BITS);
    d.dlSaveContext = 1;
    std::memset(&gVerify, 0, sizeof gVerify);
    __GXinBegin = 0;

    gStream.clear();
    // fk_gx_stream hands out a raw pointer into this vector. Up to 1 << 20 bytes can be appended
    // without a reallocation that would leave it dangling.
    gStream.reserve(1 << 20);
    gStores.clear();
    gStores.reserve(1 << 18);
    std::memset(&gMainFifo, 0, sizeof gMainFifo);
    gCurrent = &gMainFifo;
    gSinkPos = 0;
    gSinkEnd = 0;
    gSinkOverflow = false;
    std::memset(&gSinkRecord, 0, sizeof gSinkRecord);
    gSinkSet = false;
    gMainPads.clear();
    gSinkPads.clear();
    gEndFrom = 0;
    gCheckEnd = true;
    gEnds = 0;
    std::memset(gProjection, 0, sizeof gProjection);
    gProjectionType = 0;
    gProjections = 0;
    std::memset(gPosMatrix, 0, sizeof gPosMatrix);
    gPosMatrixId = 0;
    gPosMatrices = 0;
    gMatColors.clear();
    PERFFrames = nullptr;
    PERFCurrFrame = 0;
    PERFEvents = nullptr;
    PERFNumEvents = 0;
    fk_mmio_register_unlogged(GX_WGPIPE_ADDR, kPipeModelSize, &kPipe);
}

FK_ON_RESET(fk_gx_reset) { resetState(); }

u32 compSize(u32 type) { return type == GX_U8 || type == GX_S8 ? 1 : type == GX_U16 || type == GX_S16 ? 2 : 4; }
u32 colourSize(u32 type)
{
    static const u8 size[] = {2, 3, 4, 2, 3, 4};
    // The table is indexed by the colour type; a type above 5 counts as 4 bytes.
    return type < 6 ? size[type] : 4;
}

void checkAttr(const char* call, u32 attr)
{
    // The attribute indexes vtxDesc and the rows of vtxFmt, so callers check it before touching
    // either.
    if (attr >= GX_VA_MAX_ATTR)
        fk_fail("%s: attribute %u out of range", call, attr);
}
void checkFmt(const char* call, u32 fmt)
{
    if (fmt >= GX_MAX_VTXFMT)
        fk_fail("%s: vertex format %u out of range", call, fmt);
}

} // namespace

extern "C" {

// Library modules reach the state through this pointer, so they and the functions here work on the
// same block.
__GXData_struct* __GXData = &gData;
u8 __GXinBegin;
__GXVerifyData* __gxVerif = &gVerify;
vu32* __piReg = reinterpret_cast<vu32*>(HW_PI_BASE);

PERFFrame* PERFFrames;
u32 PERFCurrFrame;
PERFEvent* PERFEvents;
u32 PERFNumEvents;

// ---- Bench API ------------------------------------------------------------

const u8* fk_gx_stream(void) { return gStream.data(); }
u32 fk_gx_stream_size(void) { return static_cast<u32>(gStream.size()); }
void fk_gx_stream_clear(void)
{
    gStream.clear();
    gStores.clear();
    gMainPads.clear();
    // Offsets into the main stream start again at 0. With another FIFO current, gEndFrom belongs
    // to that sink and must stay.
    if (isMain(gCurrent))
        gEndFrom = 0;
}
int fk_gx_store_count(void) { return static_cast<int>(gStores.size()); }
// Gives a null pointer outside the range. The entry sits in a vector, so do not hold the pointer
// across fk_gx_stream_clear or a reset.
const FkGxStore* fk_gx_store(int i)
{
    return i >= 0 && i < static_cast<int>(gStores.size()) ? &gStores[static_cast<size_t>(i)] : nullptr;
}
GXFifoObj* fk_gx_main_fifo(void) { return &gMainFifo; }
u32 fk_gx_sink_position(void) { return gSinkPos; }
// A snapshot from the last GXSetCPUFifo with a non-main FIFO: its write pointer does not follow
// later stores. Null until such a call.
const GXFifoObj* fk_gx_cpu_fifo_record(void)
{
    return gSinkSet ? reinterpret_cast<const GXFifoObj*>(&gSinkRecord) : nullptr;
}

// Adds up the bytes each enabled attribute takes in one vertex. A direct XYZ float position (12),
// a direct 4-byte colour (4) and a 16-bit texture coordinate index (2) make 18.
u32 fk_gx_vertex_size(u32 fmt)
{
    checkFmt("fk_gx_vertex_size", fmt);
    const __GXData_struct& d = *__GXData;
    const __GXVtxFmtEntry* f = d.vtxFmt[fmt];
    u32 size = 0;
    for (u32 a = 0; a < GX_VA_MAX_ATTR; a++) {
        const u32 t = d.vtxDesc[a];
        // The array names lie inside the attribute range but put nothing in a vertex.
        if (t == GX_NONE || (a >= GX_POS_MTX_ARRAY && a <= GX_LIGHT_ARRAY))
            continue;
        // The normal-binormal-tangent attribute takes the normal's place.
        if (a == GX_VA_NRM && d.vtxDesc[GX_VA_NBT] != GX_NONE)
            continue;
        // Matrix indices take one byte whatever the descriptor type says.
        if (a <= GX_VA_TEX7MTXIDX) {
            size += 1;
            continue;
        }
        // The normal's own slot can also hold all three vectors: any count other than GX_NRM_XYZ
        // means nine components instead of three.
        const bool nbt = a == GX_VA_NBT || (a == GX_VA_NRM && f[a].cnt != GX_NRM_XYZ);
        if (t == GX_INDEX8 || t == GX_INDEX16) {
            const u32 one = t == GX_INDEX8 ? 1 : 2;
            // GX_NRM_NBT3 sends a separate index for each of the three vectors, so GX_INDEX16
            // takes 6 bytes rather than 2.
            size += (nbt && f[a].cnt == GX_NRM_NBT3) ? 3 * one : one;
            continue;
        }
        // Only direct data gets this far, so the size is the component count times the component
        // size.
        if (a == GX_VA_POS)
            size += (f[a].cnt == GX_POS_XY ? 2 : 3) * compSize(f[a].type);
        else if (a == GX_VA_NRM || a == GX_VA_NBT)
            size += (nbt ? 9 : 3) * compSize(f[a].type);
        else if (a == GX_VA_CLR0 || a == GX_VA_CLR1)
            size += colourSize(f[a].type);
        else
            size += (f[a].cnt == GX_TEX_S ? 1 : 2) * compSize(f[a].type);
    }
    return size;
}

void fk_gx_vertex_sizes(u16 sizes[8])
{
    for (u32 i = 0; i < 8; i++)
        sizes[i] = static_cast<u16>(fk_gx_vertex_size(i));
}

int fk_gx_end_count(void) { return gEnds; }
void fk_gx_check_end(BOOL on) { gCheckEnd = on != 0; }
const f32* fk_gx_projection_matrix(void) { return gProjection; }
int fk_gx_projection_type(void) { return gProjectionType; }
int fk_gx_projection_count(void) { return gProjections; }
const f32* fk_gx_pos_matrix(void) { return gPosMatrix; }
u32 fk_gx_pos_matrix_id(void) { return gPosMatrixId; }
int fk_gx_pos_matrix_count(void) { return gPosMatrices; }
int fk_gx_mat_color_count(void) { return static_cast<int>(gMatColors.size()); }
const FkGxMatColor* fk_gx_mat_color(int i)
{
    return i >= 0 && i < static_cast<int>(gMatColors.size()) ? &gMatColors[static_cast<size_t>(i)] : nullptr;
}

// ---- Vertex set-up -----------------------------------------------------------

void GXClearVtxDesc(void)
{
    // GX_NONE is 0, so clearing the bytes disables every attribute.
    std::memset(__GXData->vtxDesc, 0, sizeof __GXData->vtxDesc);
    __GXData->dirtyState |= GX_DIRTY_VCD;
    fk_trace("GXClearVtxDesc");
}

void GXSetVtxDesc(GXAttr attr, GXAttrType type)
{
    checkAttr("GXSetVtxDesc", attr);
    if (type > GX_INDEX16)
        fk_fail("GXSetVtxDesc: type %u out of range", static_cast<u32>(type));
    __GXData->vtxDesc[attr] = static_cast<u8>(type);
    __GXData->dirtyState |= GX_DIRTY_VCD;
    fk_trace("GXSetVtxDesc %u %u", static_cast<u32>(attr), static_cast<u32>(type));
}

void GXSetVtxDescv(const GXVtxDescList* list)
{
    // The list must end with GX_VA_NULL. Each entry goes through GXSetVtxDesc, so it is checked
    // and traced on its own, and entries ahead of a bad one have already taken effect.
    for (; list->attr != GX_VA_NULL; list++)
        GXSetVtxDesc(list->attr, list->type);
}

void GXGetVtxDesc(GXAttr attr, GXAttrType* type)
{
    checkAttr("GXGetVtxDesc", attr);
    *type = static_cast<GXAttrType>(__GXData->vtxDesc[attr]);
}

// Every attribute but the four array names, then GX_VA_NULL (27 entries).
void GXGetVtxDescv(GXVtxDescList* list)
{
    for (u32 a = 0; a < GX_VA_MAX_ATTR; a++) {
        if (a >= GX_POS_MTX_ARRAY && a <= GX_LIGHT_ARRAY)
            continue;
        list->attr = static_cast<GXAttr>(a);
        list->type = static_cast<GXAttrType>(__GXData->vtxDesc[a]);
        list++;
    }
    list->attr = GX_VA_NULL;
    list->type = GX_NONE;
}

void GXSetVtxAttrFmt(GXVtxFmt vtxfmt, GXAttr attr, GXCompCnt cnt, GXCompType type, u8 frac)
{
    checkFmt("GXSetVtxAttrFmt", vtxfmt);
    checkAttr("GXSetVtxAttrFmt", attr);
    __GXVtxFmtEntry& e = __GXData->vtxFmt[vtxfmt][attr];
    e.cnt = static_cast<u8>(cnt);
    e.type = static_cast<u8>(type);
    e.frac = frac;
    // Marks the format registers as out of date; nothing is sent from here.
    __GXData->dirtyState |= GX_DIRTY_VAT;
    fk_trace("GXSetVtxAttrFmt %u %u %u %u %u", static_cast<u32>(vtxfmt), static_cast<u32>(attr),
             static_cast<u32>(cnt), static_cast<u32>(type), static_cast<u32>(frac));
}

void GXSetVtxAttrFmtv(GXVtxFmt vtxfmt, const GXVtxAttrFmtList* list)
{
    for (; list->attr != GX_VA_NULL; list++)
        GXSetVtxAttrFmt(vtxfmt, list->attr, list->cnt, list->type, list->frac);
}

void GXGetVtxAttrFmt(GXVtxFmt vtxfmt, GXAttr attr, GXCompCnt* cnt, GXCompType* type, u8* frac)
{
    checkFmt("GXGetVtxAttrFmt", vtxfmt);
    checkAttr("GXGetVtxAttrFmt", attr);
    const __GXVtxFmtEntry& e = __GXData->vtxFmt[vtxfmt][attr];
    *cnt = static_cast<GXCompCnt>(e.cnt);
    *type = static_cast<GXCompType>(e.type);
    *frac = e.frac;
}

// Positions to the last texture coordinate, then the normal-binormal-
// tangent attribute, then GX_VA_NULL (14 entries).
void GXGetVtxAttrFmtv(GXVtxFmt vtxfmt, GXVtxAttrFmtList* list)
{
    checkFmt("GXGetVtxAttrFmtv", vtxfmt);
    for (u32 a = GX_VA_POS; a <= GX_VA_NBT; a++) {
        // The array names between the last texture coordinate and GX_VA_NBT have no format to
        // report.
        if (a > GX_VA_TEX7 && a < GX_VA_NBT)
            continue;
        const __GXVtxFmtEntry& e = __GXData->vtxFmt[vtxfmt][a];
        list->attr = static_cast<GXAttr>(a);
        list->cnt = static_cast<GXCompCnt>(e.cnt);
        list->type = static_cast<GXCompType>(e.type);
        list->frac = e.frac;
        list++;
    }
    // Only attr is written in the terminator; its other fields keep what the caller had there.
    list->attr = GX_VA_NULL;
}

void GXInvalidateVtxCache(void) { fk_trace("GXInvalidateVtxCache"); }

// Neither call emits register bytes or clears dirtyState; the trace line is the whole effect.
void __GXSetVCD(void) { fk_trace("__GXSetVCD"); }
void __GXSetVAT(void) { fk_trace("__GXSetVAT"); }
// The flush primitive is a format-0 triangle strip, so vLim is the size
// of a format-0 vertex.
void __GXCalculateVLim(void)
{
    __GXData->vLim = static_cast<u16>(fk_gx_vertex_size(0));
    fk_trace("__GXCalculateVLim");
}

// Decodes all bytes since the last accepted GXEnd, or since the sink was set, and requires whole
// commands, zeros only where a flush put them, and a primitive at the end.
void GXEnd(void)
{
    gEnds++;
    // While checking is off gEndFrom stays put, so the first GXEnd after it is turned on again
    // also covers the bytes written meanwhile.
    if (!gCheckEnd)
        return;
    const u8* base = isMain(gCurrent) ? gStream.data() : view(gCurrent)->base;
    const u32 end = sinkPosition();
    // With the mark beyond the end there is nothing to decode; checking resumes from the present
    // end.
    if (gEndFrom > end) {
        gEndFrom = end;
        return;
    }
    const fk::gx::Decoded d = fk::gx::decode(base + gEndFrom, end - gEndFrom, fk::gx::currentVertexSizes());
    if (!d.ok)
        fk_fail("GXEnd: %s (from offset %u)", d.error.c_str(), gEndFrom);
    // Zeros between the commands only where a flush put them.
    std::vector<fk::gx::Range> pads;
    // The decoder counts from gEndFrom, so padding offsets are shifted to match: a run at 96 with
    // the mark at 64 becomes 32. Runs before the mark were covered by an earlier check.
    for (const fk::gx::Range& r : isMain(gCurrent) ? gMainPads : gSinkPads)
        if (r.offset >= gEndFrom)
            pads.push_back(fk::gx::Range{r.offset - gEndFrom, r.size});
    const std::string nops = fk::gx::checkNops(d, fk::gx::Nops::FlushPadding, gEndFrom, &pads);
    if (!nops.empty())
        fk_fail("GXEnd: %s (from offset %u)", nops.c_str(), gEndFrom);
    if (d.cmds.empty() || d.cmds.back().kind != fk::gx::Kind::Prim)
        fk_fail("GXEnd: the stream since offset %u does not end with a primitive", gEndFrom);
    // Reached only when every check passed, so the next call starts right after this primitive.
    gEndFrom = end;
}

// ---- CPU FIFO ----------------------------------------------------------------

GXFifoObj* GXGetCPUFifo(void) { return gCurrent; }

// A FIFO record as the hardware would take it: base, top (its last word,
// base + size - 4), watermarks within the FIFO, both pointers inside it.
static void checkFifoRecord(const __GXFifoObj* f)
{
    // For a 256-byte FIFO top must be base + 252. A size under 4 has no last word at all.
    if (f->size < 4 || f->top != f->base + f->size - 4)
        fk_fail("GXSetCPUFifo: top 0x%08x is not base + size - 4 (base 0x%08x, size %u)", addr32(f->top),
                addr32(f->base), f->size);
    // The order required is low <= high <= size; equal values pass.
    if (f->hiWatermark > f->size || f->loWatermark > f->hiWatermark)
        fk_fail("GXSetCPUFifo: watermarks high %u, low %u do not fit a FIFO of %u bytes", f->hiWatermark,
                f->loWatermark, f->size);
    const u8* wr = static_cast<const u8*>(f->wrPtr);
    const u8* rd = static_cast<const u8*>(f->rdPtr);
    // A pointer equal to base + size is accepted, which is where the write pointer stands when the
    // buffer is full.
    if (wr < f->base || wr > f->base + f->size || rd < f->base || rd > f->base + f->size)
        fk_fail("GXSetCPUFifo: read or write pointer outside the FIFO");
}

void GXSetCPUFifo(GXFifoObj* fifo)
{
    if (!fifo)
        fk_fail("GXSetCPUFifo: no FIFO");
    // Has to come before gCurrent changes, as it inspects the FIFO being left.
    checkSinkRecordKept("GXSetCPUFifo");
    if (!isMain(fifo))
        checkFifoRecord(view(fifo));
    gCurrent = fifo;
    gSinkOverflow = false;
    setWrapBit(false);
    if (isMain(fifo)) {
        fk_trace("GXSetCPUFifo main");
        // The main stream carries on at its end whatever the record's pointers say, and what was
        // written to it before the switch is not decoded again.
        gEndFrom = static_cast<u32>(gStream.size());
        return;
    }
    const __GXFifoObj* f = view(fifo);
    // Padding offsets are relative to the buffer, so they survive setting the same base again but
    // mean nothing for another one.
    if (!gSinkSet || gSinkRecord.base != f->base)
        gSinkPads.clear();
    gSinkRecord = *f;
    gSinkSet = true;
    // Equals size, which checkFifoRecord has just compared with top.
    gSinkEnd = static_cast<u32>(f->top + 4 - f->base);
    // Writing resumes at the caller's write pointer; one equal to base starts the buffer over. A
    // padding run ending at 64 is kept when the pointer is at 64 and dropped when it is at 32.
    gSinkPos = static_cast<u32>(static_cast<const u8*>(f->wrPtr) - f->base);
    // Padding the write pointer has moved back over is gone.
    while (!gSinkPads.empty() && gSinkPads.back().offset + gSinkPads.back().size > gSinkPos)
        gSinkPads.pop_back();
    gEndFrom = gSinkPos;
    fk_trace("GXSetCPUFifo 0x%08x %u", addr32(f->base), f->size);
}

void __GXSaveCPUFifoAux(__GXFifoObj* fifo)
{
    // A FIFO that is not current has received nothing since it was left, so its record is not
    // touched. For the main FIFO only count is updated, since it has no buffer for wrPtr to point
    // into.
    if (reinterpret_cast<GXFifoObj*>(fifo) == gCurrent) {
        checkSinkRecordKept("__GXSaveCPUFifoAux");
        if (isMain(gCurrent)) {
            fifo->count = static_cast<s32>(gStream.size());
        } else {
            fifo->wrPtr = fifo->base + gSinkPos;
            fifo->count = static_cast<s32>(gSinkPos);
        }
    }
    fk_trace("__GXSaveCPUFifoAux%s", isMain(reinterpret_cast<GXFifoObj*>(fifo)) ? " main" : "");
}

void GXSaveCPUFifo(GXFifoObj* fifo)
{
    // Flushing first puts the padding into the saved count: 40 bytes written are saved as 64.
    GXFlush();
    __GXSaveCPUFifoAux(view(fifo));
}

void GXResetWriteGatherPipe(void) { fk_trace("GXResetWriteGatherPipe"); }

// The pipe sends whole 32-byte bursts: the rest of the last one is zeros.
void GXFlush(void)
{
    static const u8 zeros[32] = {};
    // At position 40 this gives 24. At 64 the inner difference is 32, and the outer remainder
    // turns it into 0, so an aligned sink gets no extra burst. The position counts from the start
    // of the sink, not from an address.
    const u32 pad = (32 - sinkPosition() % 32) % 32;
    if (pad)
        append(zeros, pad, false, false);
    fk_trace("GXFlush");
}

void __GXShadowDispList(const void* list, u32 nbytes)
{
    fk_trace("__GXShadowDispList 0x%08x %u", static_cast<u32>(reinterpret_cast<uintptr_t>(list)), nbytes);
}

// ---- Transforms ----------------------------------------------------------------

void GXSetProjection(const Mtx44 mtx, GXProjectionType type)
{
    // The full matrix is kept for the bench, while the state block below gets only the six entries
    // that vary with the projection.
    std::memcpy(gProjection, mtx, sizeof gProjection);
    gProjectionType = static_cast<int>(type);
    gProjections++;
    __GXData->projectionType = static_cast<u32>(type);
    f32* p = __GXData->projection;
    p[0] = mtx[0][0];
    p[2] = mtx[1][1];
    p[4] = mtx[2][2];
    p[5] = mtx[2][3];
    // The two offsets sit in the last column of an orthographic matrix but in the third column of
    // a perspective one.
    if (type == GX_ORTHOGRAPHIC) {
        p[1] = mtx[0][3];
        p[3] = mtx[1][3];
    } else {
        p[1] = mtx[0][2];
        p[3] = mtx[1][2];
    }
    fk_trace("GXSetProjection %u", static_cast<u32>(type));
}

void GXGetProjectionv(f32* p)
{
    // Fills seven floats: the type converted to a float, then the six stored values, so p needs
    // room for all seven.
    p[0] = static_cast<f32>(__GXData->projectionType);
    for (int i = 0; i < 6; i++)
        p[i + 1] = __GXData->projection[i];
}

void GXLoadPosMtxImm(const Mtx mtx, u32 id)
{
    // Only the latest matrix and id are kept; the counter tells how many loads there were. Inside
    // the function mtx is a pointer, so the size comes from the destination.
    std::memcpy(gPosMatrix, mtx, sizeof gPosMatrix);
    gPosMatrixId = id;
    gPosMatrices++;
    fk_trace("GXLoadPosMtxImm %u", id);
}

// The kit's matrix library: the identity the overlay loads.
void PSMTXIdentity(Mtx m)
{
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 4; c++)
            m[r][c] = r == c ? 1.0f : 0.0f;
    fk_trace("PSMTXIdentity");
}

// ---- Channels, TEV, pixel state ---------------------------------------------------

void GXSetNumChans(u8 nChans) { fk_trace("GXSetNumChans %u", nChans); }

void GXSetChanCtrl(GXChannelID chan, u8 enable, GXColorSrc amb_src, GXColorSrc mat_src,
                   u32 light_mask, GXDiffuseFn diff_fn, GXAttnFn attn_fn)
{
    fk_trace("GXSetChanCtrl %u %u %u %u %u %u %u", static_cast<u32>(chan), enable, static_cast<u32>(amb_src),
             static_cast<u32>(mat_src), light_mask, static_cast<u32>(diff_fn), static_cast<u32>(attn_fn));
}

void GXSetChanAmbColor(GXChannelID chan, GXColor c)
{
    fk_trace("GXSetChanAmbColor %u %u %u %u %u", static_cast<u32>(chan), c.r, c.g, c.b, c.a);
}

void GXSetChanMatColor(GXChannelID chan, GXColor c)
{
    // The offset ties the colour to the stream: bytes of that sink at or after it were stored
    // after this call.
    gMatColors.push_back(FkGxMatColor{sinkPosition(), static_cast<u32>(chan), c});
    fk_trace("GXSetChanMatColor %u %u %u %u %u", static_cast<u32>(chan), c.r, c.g, c.b, c.a);
}

void GXSetNumTexGens(u8 nTexGens) { fk_trace("GXSetNumTexGens %u", nTexGens); }

// TEV stages - 1 in genMode, sent with the next flush.
void GXSetNumTevStages(u8 nStages)
{
    // The field holds the count less one: 3 stages are stored as 2.
    GX_SET_FIELD_UNCHECKED(__GXData->genMode, nStages - 1, GX_GENMODE_TEV_STAGES_MINUS_1);
    __GXData->dirtyState |= GX_DIRTY_GEN_MODE;
    fk_trace("GXSetNumTevStages %u", nStages);
}

// The stage's map and coordinate (tref, texmapId, tevTcEnab), sent later.
void GXSetTevOrder(GXTevStageID stage, GXTexCoordID coord, GXTexMapID map, GXChannelID color)
{
    if (stage >= GX_MAX_TEVSTAGE)
        fk_fail("GXSetTevOrder: stage %u out of range", static_cast<u32>(stage));
    __GXData_struct& d = *__GXData;
    // Two stages share a word: stage 5 uses the odd half of tref[2], stage 4 its even half.
    u32& t = d.tref[stage / 2];
    const u32 mapField = (map == GX_TEXMAP_NULL) ? 0 : static_cast<u32>(map);
    const u32 coordField = (coord == GX_TEXCOORD_NULL) ? 0 : static_cast<u32>(coord);
    // A null map is written as map number 0, so this bit is what keeps it from sampling map 0. A
    // map flagged GX_TEX_DISABLE is switched off as well.
    const u32 enable = (map != GX_TEXMAP_NULL && !(map & GX_TEX_DISABLE)) ? 1 : 0;
    if (stage & 1) {
        GX_SET_FIELD_UNCHECKED(t, mapField, GX_TREF_ODD_MAP);
        GX_SET_FIELD_UNCHECKED(t, coordField, GX_TREF_ODD_COORD);
        GX_SET_FIELD_UNCHECKED(t, enable, GX_TREF_ODD_ENABLE);
        GX_SET_FIELD_UNCHECKED(t, color, GX_TREF_ODD_COLOR);
    } else {
        GX_SET_FIELD_UNCHECKED(t, mapField, GX_TREF_EVEN_MAP);
        GX_SET_FIELD_UNCHECKED(t, coordField, GX_TREF_EVEN_COORD);
        GX_SET_FIELD_UNCHECKED(t, enable, GX_TREF_EVEN_ENABLE);
        GX_SET_FIELD_UNCHECKED(t, color, GX_TREF_EVEN_COLOR);
    }
    // Keeps the value as passed, including GX_TEXMAP_NULL and the disable flag, which the packed
    // word cannot give back.
    d.texmapId[stage] = static_cast<u32>(map);
    // One bit per stage tells a null coordinate from coordinate 0, since both are packed as 0;
    // stage 5 uses 0x20.
    if (coord != GX_TEXCOORD_NULL)
        d.tevTcEnab |= 1u << stage;
    else
        d.tevTcEnab &= ~(1u << stage);
    d.dirtyState |= GX_DIRTY_SU_TEX;
    fk_trace("GXSetTevOrder %u %u %u %u", static_cast<u32>(stage), static_cast<u32>(coord),
             static_cast<u32>(map), static_cast<u32>(color));
}

void GXSetTevOp(GXTevStageID id, GXTevMode mode)
{
    // Leaves the state block alone, as do the blend, Z mode and Z compare calls below: a test can
    // see them only in the trace.
    fk_trace("GXSetTevOp %u %u", static_cast<u32>(id), static_cast<u32>(mode));
}

void GXSetBlendMode(GXBlendMode type, GXBlendFactor src_factor, GXBlendFactor dst_factor, GXLogicOp op)
{
    fk_trace("GXSetBlendMode %u %u %u %u", static_cast<u32>(type), static_cast<u32>(src_factor),
             static_cast<u32>(dst_factor), static_cast<u32>(op));
}

void GXSetZMode(u8 compare_enable, GXCompare func, u8 update_enable)
{
    fk_trace("GXSetZMode %u %u %u", compare_enable, static_cast<u32>(func), update_enable);
}

void GXSetZCompLoc(u8 before_tex) { fk_trace("GXSetZCompLoc %u", before_tex); }

} // extern "C"

namespace fk::gx {

const std::vector<Range>* flushPadding(const void* bytes)
{
    // Matches only the start address of a sink, so a pointer into its middle finds nothing. The
    // list returned is the live one: later flushes extend it, and a clear, a reset or a FIFO
    // change can shorten it.
    if (bytes == gStream.data())
        return &gMainPads;
    if (gSinkSet && bytes == gSinkRecord.base)
        return &gSinkPads;
    return nullptr;
}

} // namespace fk::gx
