// Run-time init and exit: the cache flush counted on the probe page, the
// hardware hook's order, the constructor and destructor walks, exit and
// abort ending in the halt.
#include "fk_gtest.h"

#include <marvesk/os/PPCArch.h>

#include <string>
#include <vector>

typedef void (*VoidFunc)(void);

extern "C" {
void __flush_cache(void* address, u32 size);
void __init_user(void);
// exit and abort as the hosted test archive names them.
void __kit_exit(int status);
void __kit_abort(void);
// eabi_shim.S: calls __init_hardware keeping the caller's r31.
void call_init_hardware(void);

VoidFunc _ctors[8];
VoidFunc _dtors[8];

// The halt never returns; here it leaves for the test.
void PPCHalt(void)
{
    fk_trace("PPCHalt");
    fk_escape(FK_ESC_HALT, 0);
}

// The first init call notes how far the processor state had got.
void __OSPSInit(void) { fk_trace("__OSPSInit msr=%04x spr-accesses=%d", fk_msr_get() & 0xFFFF, fk_spr_count()); }
}

namespace {

using fk::FkTest;

struct FlushCase {
    u32 offset, size;
    std::vector<u32> blocks;  // offsets of the rounds
};

TEST_F(FkTest, FlushCacheTouchesEveryEightByteStepOfTheRange)
{
    const FlushCase cases[] = {
        {0x104, 4, {0x100, 0x108}},                       // A + 4, 4: two rounds
        {0x100, 0, {0x100}},                              // size 0: the block that holds the address
        {0x100, 32, {0x100, 0x108, 0x110, 0x118, 0x120}},  // five rounds
        {0x11E, 4, {0x110, 0x118, 0x120}},                // bits 1-3 cleared, bit 0 kept
        {0x103, 7, {0x101, 0x109}},                       // start 0x101, n 9
    };
    const u32 base = fk_probe_page();
    for (const FlushCase& c : cases) {
        SCOPED_TRACE(c.offset);
        fk_cacheop_clear();
        __flush_cache(reinterpret_cast<void*>(static_cast<uintptr_t>(base + c.offset)), c.size);
        ASSERT_EQ(fk_cacheop_count(), static_cast<int>(2 * c.blocks.size()));
        for (size_t i = 0; i < c.blocks.size(); i++) {
            EXPECT_STREQ(fk_cacheop_log(static_cast<int>(2 * i))->op, "dcbst");
            EXPECT_EQ(fk_cacheop_log(static_cast<int>(2 * i))->addr, base + c.blocks[i]);
            EXPECT_STREQ(fk_cacheop_log(static_cast<int>(2 * i + 1))->op, "icbi");
            EXPECT_EQ(fk_cacheop_log(static_cast<int>(2 * i + 1))->addr, base + c.blocks[i]);
        }
    }
}

TEST_F(FkTest, InitHardwareEnablesFloatingPointBeforeTheKitHooks)
{
    fk_msr_set(0x0032);
    call_init_hardware();
    EXPECT_EQ(fk_msr_get(), 0x2032u);
    ASSERT_EQ(fk_spr_count(), 2);
    EXPECT_EQ(fk_spr_log(0)->rw, 'R');
    EXPECT_EQ(fk_spr_log(1)->rw, 'W');
    EXPECT_EQ(fk_spr_log(1)->spr, FK_REG_MSR);
    EXPECT_STREQ(fk_trace_text(), "__OSPSInit msr=2032 spr-accesses=2 | __OSFPRInit | __OSCacheInit");
}

void ctorA() { fk_trace("A"); }
void ctorB() { fk_trace("B"); }
void ctorC() { fk_trace("C"); }

void setTable(VoidFunc* table, std::initializer_list<VoidFunc> entries)
{
    size_t i = 0;
    for (VoidFunc f : entries)
        table[i++] = f;
    for (; i < 8; i++)
        table[i] = nullptr;
}

TEST_F(FkTest, ConstructorsRunInTableOrderUntilTheZeroEntry)
{
    setTable(_ctors, {nullptr});
    __init_user();
    EXPECT_EQ(fk_trace_count(), 0);
    setTable(_ctors, {ctorB, ctorA, ctorC, nullptr, ctorA});
    __init_user();
    EXPECT_STREQ(fk_trace_text(), "B | A | C");
}

TEST_F(FkTest, ExitRunsTheDestructorsThenHaltsWhateverTheStatus)
{
    setTable(_ctors, {nullptr});
    setTable(_dtors, {ctorC, ctorA, nullptr, ctorB});
    std::string traces[2];
    const int statuses[2] = {5, 0};
    for (int i = 0; i < 2; i++) {
        fk_trace_clear();
        fk::Escape e = fk::catchEscape([&] { __kit_exit(statuses[i]); });
        EXPECT_EQ(e.kind, FK_ESC_HALT);
        traces[i] = fk_trace_text();
    }
    EXPECT_EQ(traces[0], "C | A | PPCHalt");
    EXPECT_EQ(traces[1], traces[0]);
}

TEST_F(FkTest, AbortHaltsWithoutDestructors)
{
    setTable(_dtors, {ctorA, nullptr});
    fk::Escape e = fk::catchEscape([] { __kit_abort(); });
    EXPECT_EQ(e.kind, FK_ESC_HALT);
    EXPECT_STREQ(fk_trace_text(), "PPCHalt");
}

} // namespace
