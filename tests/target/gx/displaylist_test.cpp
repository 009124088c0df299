// Display lists: a recorded buffer decoded with the bench's decoder, the
// state saved and restored around recording, the call command, overflow,
// the misuses the optimised build makes harmless and the checking build's
// panics.
#include "gx_test_support.h"

#include <functional>
#include <string>

namespace {

using gxtest::Words;
using Bytes = std::vector<u8>;
using fk::gx::Kind;

constexpr u8 kUntouched = 0xEE;

// Recording needs 32-byte-aligned memory, hence the alignment of both buffers. SetUp fills only
// buf, so a test that checks other for stray writes must fill it first.
class DisplayListTest : public fk::FkTest {
protected:
    void SetUp() override
    {
        fk::FkTest::SetUp();
        std::memset(buf, kUntouched, sizeof buf);
    }
    alignas(32) u8 buf[512];
    alignas(32) u8 other[512];
};

Bytes stream() { return Bytes(fk_gx_stream(), fk_gx_stream() + fk_gx_stream_size()); }
// Keeps the low 32 bits of the pointer, because the call command carries a 32-bit address.
u32 addressOf(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

// Position only, three 16-bit components: 6 bytes a vertex. Leaves
// dirtyState 0x18.
void positionsOnly()
{
    GXClearVtxDesc();
    GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
    GXSetVtxAttrFmt(GX_VTXFMT0, GX_VA_POS, GX_POS_XYZ, GX_S16, 0);
}

// 11 register writes (55 bytes) and a one-vertex triangle list (9 bytes):
// 64 bytes.
void sixtyFourBytes()
{
    // Each width write takes 5 bytes, and the primitive 3 bytes of header plus 6 of position. The
    // total holds only if positionsOnly() ran earlier and its dirty state was already flushed by
    // GXBeginDisplayList; otherwise GXBegin would have state to send into the list.
    for (u8 i = 1; i <= 11; i++)
        GXSetLineWidth(i, GX_TO_ZERO);
    GXBegin(GX_TRIANGLES, GX_VTXFMT0, 1);
    GXPosition3s16(-1, 0, 1);
    GXEnd();
}

// Compares the whole structure byte by byte, so a field added later is covered without changing
// the tests.
bool sameState(const __GXData_struct& a, const __GXData_struct& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST_F(DisplayListTest, RecordedListDecodesToTheCommandsIssuedPlusPadding)
{
    positionsOnly();
    GXBeginDisplayList(buf, 256);
    EXPECT_EQ(__GXData->inDispList, 1);
    GXSetLineWidth(6, GX_TO_ZERO);
    GXBegin(GX_TRIANGLES, GX_VTXFMT0, 3);
    GXPosition3s16(1, 2, 3);
    GXPosition3s16(4, 5, 6);
    GXPosition3s16(7, 8, -9);
    GXEnd();
    GXSetCoPlanar(1);
    const u32 n = GXEndDisplayList();

    // 5 + 3 + 18 + 10 = 36 bytes, padded to 64.
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(__GXData->inDispList, 0);
    const fk::gx::Decoded d = fk::gx::decodeBuffer(buf, n, fk::gx::Nops::FlushPadding);
    ASSERT_TRUE(d.ok) << d.error;
    const std::vector<fk::gx::Cmd> cmds = fk::gx::withoutNops(d);
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(cmds[0].word(), 0x22000006u);
    EXPECT_EQ(cmds[1].kind, Kind::Prim);
    EXPECT_EQ(cmds[1].type, GX_TRIANGLES);
    EXPECT_EQ(cmds[1].count, 3);
    // Nine big-endian 16-bit values make the 18 bytes; the last one, -9, is 0xFFF7.
    EXPECT_EQ(cmds[1].payload, (Bytes{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0xFF, 0xF7}));
    // GXSetCoPlanar takes two writes, and their order matters: the 0xFE word selects bit
    // 0x00080000 and the word after it carries that bit.
    EXPECT_EQ(cmds[2].word(), 0xFE080000u);
    EXPECT_EQ(cmds[3].word(), 0x00080000u);
    ASSERT_EQ(d.cmds.back().kind, Kind::Nop);
    EXPECT_EQ(d.cmds.back().offset, 36u);
    EXPECT_EQ(d.cmds.back().nopBytes, 28u);
    EXPECT_EQ(d.nopBytes, 28u) << "the flush's padding only";
    // The buffer was given as 256 bytes, so this byte lies inside it but past the 64 that were
    // used. It shows that padding stops at the next 32-byte boundary.
    EXPECT_EQ(buf[64], kUntouched) << "written past the recorded length";

    // Nothing of it reached the main stream; the FIFO is the main one again.
    EXPECT_EQ(fk_gx_stream_size(), 0u);
    EXPECT_EQ(GXGetCPUFifo(), fk_gx_main_fifo());
    // The text must match the trace entry exactly: the address as eight hex digits, then the size.
    // The lambda returns a std::string because its character array ends with it.
    const std::string fifo = "GXSetCPUFifo 0x" + [&] {
        char s[16];
        std::snprintf(s, sizeof s, "%08x", addressOf(buf));
        return std::string(s);
    }() + " 256";
    const int vcd = fk_trace_find("__GXSetVCD"), toList = fk_trace_find(fifo.c_str()),
              reset = fk_trace_find("GXResetWriteGatherPipe"), back = fk_trace_find("GXSetCPUFifo main");
    // The pending vertex set-up has to be dealt with before the FIFO is switched, or it would end
    // up in the list. A found vcd is enough for the lower bound, since the chain forces the later
    // indices above it.
    EXPECT_TRUE(vcd >= 0 && vcd < toList && toList < reset && reset < back) << fk_trace_text();
}

// The record the CPU FIFO is switched to: the caller's buffer, its last
// word as top, both pointers at the start, nothing counted. Watermarks
// and binding flags are never set by the recorder, so they keep the zero
// the record started with.
TEST_F(DisplayListTest, ListFifoRecordDescribesTheBuffer)
{
    // The sizes are one 32-byte block, a size that is not a power of two, and the whole buffer.
    // For 96 bytes the top is buf + 92.
    for (u32 size : {32u, 96u, 512u}) {
        SCOPED_TRACE(size);
        GXBeginDisplayList(buf, size);
        const __GXFifoObj* f = reinterpret_cast<const __GXFifoObj*>(fk_gx_cpu_fifo_record());
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->base, buf);
        EXPECT_EQ(f->top, buf + size - 4);
        EXPECT_EQ(f->size, size);
        EXPECT_EQ(f->rdPtr, buf);
        EXPECT_EQ(f->wrPtr, buf);
        EXPECT_EQ(f->count, 0);
        EXPECT_EQ(f->hiWatermark, 0u);
        EXPECT_EQ(f->loWatermark, 0u);
        EXPECT_EQ(f->bind_cpu, 0);
        EXPECT_EQ(f->bind_gp, 0);
        GXSetLineWidth(1, GX_TO_ZERO);
        // Five bytes are padded to 32 whatever the capacity. Ending the list here also lets the
        // next pass begin a new one.
        EXPECT_EQ(GXEndDisplayList(), 32u);
    }
}

TEST_F(DisplayListTest, DirtyStatePendingAtBeginGoesToTheLiveStream)
{
    // Only marks genMode dirty; nothing is written until the flush in GXBeginDisplayList. The mode
    // goes out as 3 << 14, that is 0xC000.
    GXSetCullMode(GX_CULL_ALL);
    GXBeginDisplayList(buf, 64);
    EXPECT_EQ(__GXData->dirtyState, 0u);
    // Saving the main FIFO flushed it.
    EXPECT_WORDS((Words{0x0000C000}), gxtest::words(fk::gx::Nops::FlushPadding));
    // The 5-byte register write was padded to a full 32 bytes.
    EXPECT_EQ(fk_gx_stream_size(), 32u);
    GXSetPointSize(3, GX_TO_ZERO);
    const u32 n = GXEndDisplayList();
    ASSERT_EQ(n, 32u);
    const fk::gx::Decoded d = fk::gx::decodeBuffer(buf, n, fk::gx::Nops::FlushPadding);
    EXPECT_WORDS((Words{0x22000300}), fk::gx::regWords(d));
    // Restored to the state after the flush: not dirty again.
    EXPECT_EQ(__GXData->dirtyState, 0u);
    EXPECT_WORDS((Words{0x0000C000}), gxtest::words(fk::gx::Nops::FlushPadding));
}

TEST_F(DisplayListTest, SavedContextIsRestoredExceptCpEnable)
{
    ASSERT_EQ(__GXData->dlSaveContext, 1);
    __GXData->cpEnable = 0x11;
    const __GXData_struct before = *__GXData;

    GXBeginDisplayList(buf, 256);
    GXSetCullMode(GX_CULL_FRONT);
    // With no vertices the call is just a way to flush: it adds the 5-byte genMode write and a
    // 3-byte header. With the line width that makes 13 bytes, padded to 32.
    GXBegin(GX_TRIANGLES, GX_VTXFMT0, 0);  // sends genMode into the list
    GXSetLineWidth(9, GX_TO_HALF);
    GXSetCullMode(GX_CULL_BACK);  // left dirty at the end
    __GXData->cpEnable = 0x22;    // the core changed it meanwhile
    // Read after recording, so that only the interrupt disable made by GXEndDisplayList is
    // counted.
    const int disables = fk_irq_disable_count();
    const u32 n = GXEndDisplayList();
    EXPECT_EQ(n, 32u);

    // Everything must return to the snapshot, including the dirty flag left by the last cull mode,
    // except cpEnable, which keeps its newer value.
    __GXData_struct expected = before;
    expected.cpEnable = 0x22;
    EXPECT_TRUE(sameState(expected, *__GXData)) << "genMode " << std::hex << __GXData->genMode << " lpSize "
                                                << __GXData->lpSize << " dirty " << __GXData->dirtyState;
    EXPECT_EQ(__GXData->cpEnable, 0x22u);
    // One disable and one restore around the copy.
    EXPECT_EQ(fk_irq_disable_count(), disables + 1);
    EXPECT_TRUE(fk_irq_enabled());
    // The list kept what was recorded.
    EXPECT_WORDS((Words{0x00008000, 0x22040009}), fk::gx::regWords(fk::gx::decodeBuffer(buf, n, fk::gx::Nops::FlushPadding)));
}

TEST_F(DisplayListTest, RestoreLeavesInterruptsAsTheCallerHadThem)
{
    GXBeginDisplayList(buf, 64);
    // The caller holds interrupts off across the end of the list. GXEndDisplayList must put back
    // that state; enabling them outright would break the caller's critical section.
    const BOOL was = OSDisableInterrupts();
    ASSERT_TRUE(was);
    const int disables = fk_irq_disable_count();
    GXEndDisplayList();
    EXPECT_EQ(fk_irq_disable_count(), disables + 1);
    EXPECT_FALSE(fk_irq_enabled()) << "restored, not enabled";
    OSRestoreInterrupts(was);
}

TEST_F(DisplayListTest, WithoutSavedContextEveryChangeStays)
{
    __GXData->dlSaveContext = 0;
    GXBeginDisplayList(buf, 256);
    GXSetCullMode(GX_CULL_FRONT);
    GXBegin(GX_TRIANGLES, GX_VTXFMT0, 0);
    GXSetLineWidth(9, GX_TO_HALF);
    GXSetCullMode(GX_CULL_BACK);
    const int disables = fk_irq_disable_count();
    EXPECT_EQ(GXEndDisplayList(), 32u);
    // With no copy to restore, interrupts are not disabled at all.
    EXPECT_EQ(fk_irq_disable_count(), disables);
    EXPECT_EQ(__GXData->genMode, 1u << 14);
    EXPECT_EQ(__GXData->lpSize, 0x22040009u);
    // The last cull mode was never sent: ending a list does not flush dirty state, so it stays
    // pending for the live stream.
    EXPECT_EQ(__GXData->dirtyState, 0x4u);
    EXPECT_EQ(__GXData->inDispList, 0);
}

TEST_F(DisplayListTest, SaveSwitchedDuringRecording)
{
    // Switched off: nothing is restored.
    GXBeginDisplayList(buf, 64);
    GXSetLineWidth(9, GX_TO_ZERO);
    __GXData->dlSaveContext = 0;
    GXEndDisplayList();
    EXPECT_EQ(__GXData->lpSize, 0x22000009u);

    // Switched on: there is no saved copy of this recording's start, so
    // the live state stays (an older copy must not come back).
    GXBeginDisplayList(buf, 64);
    GXSetLineWidth(7, GX_TO_ZERO);
    __GXData->dlSaveContext = 1;
    GXEndDisplayList();
    EXPECT_EQ(__GXData->lpSize, 0x22000007u);
    EXPECT_EQ(__GXData->dlSaveContext, 1);
}

TEST_F(DisplayListTest, CallWritesTheAddressAndLengthAsGiven)
{
    struct Case {
        const char* what;
        u16 vNumNot, bpSentNot;
        u32 dirty;
        Bytes before;  // what precedes the call command
    };
    // A flush primitive, 0x98 with a 16-bit count of zero, comes before the call when vNumNot and
    // bpSentNot are both 0 once dirty state has been sent. In the last case vNumNot is 1, so none
    // follows the genMode write.
    const Case cases[] = {
        {"nothing pending", 1, 1, 0, {}},
        {"flush primitive first", 0, 0, 0, {0x98, 0x00, 0x00}},
        // The genMode write clears bpSentNot: with vNumNot 0 a flush
        // primitive follows it.
        {"dirty state, then the flush primitive", 0, 1, 0x4, {0x61, 0x00, 0x00, 0x00, 0x00, 0x98, 0x00, 0x00}},
        {"dirty state only", 1, 1, 0x4, {0x61, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the stream, trace and state of the previous case, so it must come before the
        // fields are set.
        fk_reset();
        __GXData->vNumNot = c.vNumNot;
        __GXData->bpSentNot = c.bpSentNot;
        __GXData->dirtyState = c.dirty;
        // Any 32-byte-aligned address goes out unchanged (here one in the
        // cached window).
        GXCallDisplayList(reinterpret_cast<const void*>(uintptr_t(0x80001020)), 64);
        Bytes expected = c.before;
        // The command is 0x40, then the address and the length 64 (0x40) as big-endian 32-bit
        // words.
        expected.insert(expected.end(), {0x40, 0x80, 0x00, 0x10, 0x20, 0x00, 0x00, 0x00, 0x40});
        EXPECT_EQ(stream(), expected);
        EXPECT_EQ(__GXData->dirtyState, 0u);
        EXPECT_GE(fk_trace_find("__GXShadowDispList 0x80001020 64"), 0) << fk_trace_text();
        const int n = fk_gx_store_count();
        // Guards the index n - 3. The last three stores must be one byte and two whole words,
        // which the byte stream alone could not show.
        ASSERT_GE(n, 3);
        EXPECT_EQ(fk_gx_store(n - 3)->width, 1);
        EXPECT_EQ(fk_gx_store(n - 2)->width, 4);
        EXPECT_EQ(fk_gx_store(n - 1)->width, 4);
    }
}

TEST_F(DisplayListTest, RecordedListIsCalledByItsOwnAddress)
{
    GXBeginDisplayList(buf, 128);
    GXSetLineWidth(1, GX_TO_ZERO);
    const u32 n = GXEndDisplayList();
    GXCallDisplayList(buf, n);
    // No padding is accepted here: nothing was dirty at the start, so the main stream must hold
    // the call command and nothing else.
    const fk::gx::Decoded d = fk::gx::decodeStream(fk::gx::Nops::None);
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(d.cmds.size(), 1u);
    EXPECT_EQ(d.cmds[0].kind, Kind::Call);
    EXPECT_EQ(d.cmds[0].address, addressOf(buf));
    EXPECT_EQ(d.cmds[0].size, 32u);
}

TEST_F(DisplayListTest, ExactlyFullListReturnsItsSize)
{
    positionsOnly();
    GXBeginDisplayList(buf, 64);
    sixtyFourBytes();
    EXPECT_EQ(GXEndDisplayList(), 64u);
    // At exactly 64 bytes the list is full but has not overflowed, so the wrapped flag must stay
    // clear.
    EXPECT_EQ(__piReg[5] & GX_PI_FIFO_WRAPPED, 0u);
    EXPECT_EQ(buf[64], kUntouched);
    const fk::gx::Decoded d = fk::gx::decodeBuffer(buf, 64, fk::gx::Nops::None);
    ASSERT_TRUE(d.ok) << d.error;
    // Eleven line widths and one primitive.
    EXPECT_EQ(fk::gx::withoutNops(d).size(), 12u);
    EXPECT_EQ(d.nopBytes, 0u) << "a full list needs no padding";
}

#ifdef GX_TEST_OPTIMISED
// The checking build panics instead (see the message table).
TEST_F(DisplayListTest, OverflowReturnsZeroAndALaterListWorks)
{
    positionsOnly();
    GXBeginDisplayList(buf, 128);  // flushes the vertex set-up
    // This empty list exists to get the vertex set-up flushed before the snapshot. Otherwise the
    // snapshot would hold dirty bits that the next GXBeginDisplayList clears, and the comparison
    // below would fail.
    GXEndDisplayList();
    const __GXData_struct before = *__GXData;

    GXBeginDisplayList(buf, 64);
    sixtyFourBytes();
    // Adds no bytes, only a dirty flag, so there is changed state for the restore to undo. The
    // overflow comes from the point size, at 64 + 5 = 69 bytes.
    GXSetCullMode(GX_CULL_ALL);
    GXSetPointSize(5, GX_TO_ZERO);  // one command more than fits
    EXPECT_EQ(GXEndDisplayList(), 0u);
    EXPECT_EQ(buf[64], kUntouched) << "written past the buffer";
    EXPECT_EQ(GXGetCPUFifo(), fk_gx_main_fifo());
    EXPECT_EQ(__GXData->inDispList, 0);
    EXPECT_TRUE(sameState(before, *__GXData)) << "the saved state was not restored";

    fk_gx_stream_clear();
    GXSetLineWidth(2, GX_TO_ZERO);
    EXPECT_WORDS((Words{0x22000002}), gxtest::words());

    std::memset(other, kUntouched, sizeof other);
    GXBeginDisplayList(other, 64);
    sixtyFourBytes();
    // An exactly full list is the sharpest check that the earlier overflow left no mark behind: a
    // stale flag would make this return 0.
    EXPECT_EQ(GXEndDisplayList(), 64u);
}
#endif

// ---- Misuse -------------------------------------------------------------------

TEST_F(DisplayListTest, EndWithoutAListChangesNothing)
{
    // Once before any list, once after one (a saved copy exists), and
    // with a flag value other than 0 and 1.
    for (int round = 0; round < 3; round++) {
        // The changes made after the finished list differ from its saved copy, so a restore from
        // that old copy would be seen by sameState below.
        if (round == 1) {
            GXBeginDisplayList(buf, 64);
            GXSetLineWidth(4, GX_TO_ZERO);
            ASSERT_EQ(GXEndDisplayList(), 32u);
            GXSetLineWidth(5, GX_TO_ZERO);
            GXSetCullMode(GX_CULL_FRONT);
        }
        // Only the value 1 counts as recording. The 2 must be rejected and also left in place.
        if (round == 2)
            __GXData->inDispList = 2;
        const __GXData_struct before = *__GXData;
        const u32 streamSize = fk_gx_stream_size();
        const int disables = fk_irq_disable_count();
        // Emptied so that the count of 0 below covers the rejected call alone.
        fk_trace_clear();
        if (gxtest::kChecking) {
            FK_EXPECT_PANIC("GXEndDisplayList: no display list in progress", GXEndDisplayList());
            EXPECT_STREQ(fk_panic_file(), "GXDisplayList");
        } else {
            EXPECT_EQ(GXEndDisplayList(), 0u) << round;
        }
        EXPECT_TRUE(sameState(before, *__GXData)) << round;
        EXPECT_EQ(fk_gx_stream_size(), streamSize);
        EXPECT_EQ(fk_trace_count(), 0) << fk_trace_text();
        EXPECT_EQ(fk_irq_disable_count(), disables);
        EXPECT_EQ(GXGetCPUFifo(), fk_gx_main_fifo());
    }
}

TEST_F(DisplayListTest, SecondBeginWhileRecordingIsIgnored)
{
    std::memset(other, kUntouched, sizeof other);
    GXBeginDisplayList(buf, 64);
    GXSetLineWidth(1, GX_TO_ZERO);
    if (gxtest::kChecking) {
        FK_EXPECT_PANIC("GXBeginDisplayList: display list already in progress", GXBeginDisplayList(other, 64));
    } else {
        GXBeginDisplayList(other, 64);
    }
    GXSetLineWidth(2, GX_TO_ZERO);
    const u32 n = GXEndDisplayList();
    EXPECT_EQ(n, 32u);
    // Both widths are in the first buffer, one from before the rejected call and one from after
    // it, so the recording was neither restarted nor redirected.
    EXPECT_WORDS((Words{0x22000001, 0x22000002}), fk::gx::regWords(fk::gx::decodeBuffer(buf, n, fk::gx::Nops::FlushPadding)));
    EXPECT_EQ(other[0], kUntouched);
    EXPECT_EQ(GXGetCPUFifo(), fk_gx_main_fifo());
    GXSetLineWidth(3, GX_TO_ZERO);
    EXPECT_WORDS((Words{0x22000003}), gxtest::words());
}

#ifdef GX_TEST_OPTIMISED
// The checking build panics instead (see the message table).
TEST_F(DisplayListTest, CallWhileRecordingIsRecordedByTheOptimisedBuild)
{
    GXBeginDisplayList(buf, 64);
    // Only the address of other is recorded; its contents are not read, so it needs no filling.
    GXCallDisplayList(other, 32);
    const u32 n = GXEndDisplayList();
    const fk::gx::Decoded d = fk::gx::decodeBuffer(buf, n, fk::gx::Nops::FlushPadding);
    const std::vector<fk::gx::Cmd> cmds = fk::gx::withoutNops(d);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].kind, Kind::Call);
    EXPECT_EQ(cmds[0].address, addressOf(other));
}
#endif

TEST_F(DisplayListTest, CheckingBuildMessages)
{
    // setUp brings the library into the state a check needs, and call is the single step expected
    // to panic. Both receive the fixture's buffer.
    struct Case {
        const char* message;
        std::function<void(u8*)> setUp;
        std::function<void(u8*)> call;
    };
    const auto nothing = [](u8*) {};
    const auto inBegin = [](u8*) { __GXinBegin = 1; };
    // Records into the upper half of the buffer, leaving the lower half for the call under test.
    const auto recording = [](u8* b) { GXBeginDisplayList(b + 256, 64); };
    const Case cases[] = {
        {"'GXBeginDisplayList' is not allowed between GXBegin/GXEnd", inBegin,
         [](u8* b) { GXBeginDisplayList(b, 64); }},
        {"'GXEndDisplayList' is not allowed between GXBegin/GXEnd", [](u8* b) {
             GXBeginDisplayList(b, 64);
             // Set only after the list has begun, because GXBeginDisplayList itself refuses to run
             // while this flag is set.
             __GXinBegin = 1;
         },
         [](u8*) { GXEndDisplayList(); }},
        {"'GXCallDisplayList' is not allowed between GXBegin/GXEnd", inBegin,
         [](u8* b) { GXCallDisplayList(b, 64); }},
        {"GXBeginDisplayList: display list already in progress", recording,
         [](u8* b) { GXBeginDisplayList(b, 64); }},
        {"GXBeginDisplayList: size is not 32 byte aligned", nothing, [](u8* b) { GXBeginDisplayList(b, 48); }},
        {"GXBeginDisplayList: list is not 32 byte aligned", nothing,
         [](u8* b) { GXBeginDisplayList(b + 4, 64); }},
        {"GXEndDisplayList: no display list in progress", nothing, [](u8*) { GXEndDisplayList(); }},
        {"GXEndDisplayList: display list commands overflowed buffer", [](u8* b) {
             GXBeginDisplayList(b, 32);
             // Seven writes of 5 bytes are 35, just over the 32 available.
             for (u8 i = 0; i < 7; i++)
                 GXSetLineWidth(i, GX_TO_ZERO);
         },
         [](u8*) { GXEndDisplayList(); }},
        {"GXCallDisplayList: display list already in progress", recording,
         [](u8* b) { GXCallDisplayList(b, 64); }},
        {"GXCallDisplayList: nbytes is not 32 byte aligned", nothing, [](u8* b) { GXCallDisplayList(b, 65); }},
        {"GXCallDisplayList: list is not 32 byte aligned", nothing, [](u8* b) { GXCallDisplayList(b + 16, 64); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        fk_reset();
        c.setUp(buf);
        if (gxtest::kChecking) {
            FK_EXPECT_PANIC(c.message, c.call(buf));
            EXPECT_STREQ(fk_panic_file(), "GXDisplayList");
        } else {
            // In the optimised build the same misuse must get through without a panic.
            FK_EXPECT_NO_PANIC(c.call(buf));
        }
    }
}

} // namespace
