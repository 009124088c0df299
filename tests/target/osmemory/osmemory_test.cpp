// OSMemory on the fake kit: protection registers, the interrupt handler,
// the reset function, and the block address translation set-up seen in
// the special-register log.
#include <fk_gtest.h>
#include <fk_osreset.h>
#include <marvesk/os/OSMemory.h>
#include <marvesk/os/OSReset.h>
#include <marvesk/private/hw.h>
#include <marvesk/private/os.h>

#include <string>
#include <vector>

// A set bit means masked. Channel n is bit 0x80000000 >> n, so unmasking channel 0 from all ones
// leaves 0x7FFFFFFF.
extern "C" OSInterruptMask fk_interrupt_mask(void);
extern "C" void fk_set_interrupt_mask(OSInterruptMask mask);
extern "C" BOOL fk_fire_interrupt(__OSInterrupt interrupt, OSContext* context);

namespace {

// Global because the error handler gets no user pointer. SetUp zeroes it, so calls counts the
// faults of one test only.
struct Fault {
    int calls;
    OSError error;
    OSContext* context;
    u32 cause, addr;
} gFault;

// The cause and the address arrive as variadic u32 arguments after the context and must be read in
// that order.
void onProtection(OSError error, OSContext* context, ...)
{
    va_list ap;
    va_start(ap, context);
    gFault.calls++;
    gFault.error = error;
    gFault.context = context;
    gFault.cause = va_arg(ap, u32);
    gFault.addr = va_arg(ap, u32);
    va_end(ap);
}

BOOL ready(BOOL) { return TRUE; }

// __OSInitMemoryProtection registers its record (priority 127) each time
// it runs; a test that runs it again first takes the record out, found as
// the last record before one of the highest priority.
void removeMemoryResetFunction()
{
    // Static because the queue links the record itself, as probe.prev shows.
    static OSResetFunctionInfo probe = {ready, 0xFFFFFFFFu, nullptr, nullptr};
    OSRegisterResetFunction(&probe);
    // Read while the probe is still linked; its predecessor is then the last of the other records.
    OSResetFunctionInfo* mem = probe.prev;
    OSUnregisterResetFunction(&probe);
    // Null means the probe was alone in the queue. With the priority check this makes the helper
    // harmless in tests that never ran __OSInitMemoryProtection.
    if (mem != nullptr && mem->priority == 127)
        OSUnregisterResetFunction(mem);
}

// Reads are listed too, in log order, so a read-modify-write shows up as an R line followed by a W
// line.
std::vector<std::string> mmioWrites()
{
    std::vector<std::string> out;
    for (int i = 0; i < fk_mmio_count(); i++) {
        const FkMmioAccess* a = fk_mmio_log(i);
        char line[40];
        std::snprintf(line, sizeof line, "%c %08x %x", a->rw, a->addr, (unsigned)a->value);
        out.push_back(line);
    }
    return out;
}

class MemoryTest : public fk::FkTest {
protected:
    void TearDown() override
    {
        removeMemoryResetFunction();
        fk::FkTest::TearDown();
    }
    void SetUp() override
    {
        fk::FkTest::SetUp();
        gFault = Fault{};
        // Start with both control bits of all four channels set and every interrupt masked, so a
        // test can see exactly which bits a call clears.
        fk_mmio_plain_write(HW_MI_CONTROL, 2, 0xFF);
        fk_set_interrupt_mask(0xFFFFFFFFu);
    }
};

TEST_F(MemoryTest, Sizes)
{
    fk_lm_w32(HW_LM_MEMORY_SIZE, 0x3000000);
    fk_lm_w32(HW_LM_SIMULATED_MEM, 0x1800000);
    EXPECT_EQ(OSGetPhysicalMemSize(), 0x3000000u);
    EXPECT_EQ(OSGetConsoleSimulatedMemSize(), 0x1800000u);
}

TEST_F(MemoryTest, ProtectRangeWritesTheChannelRegisters)
{
    fk_trace_clear();
    fk_mmio_clear();
    // One byte at 0x80001234 widens to the 1 KB page around it: flush 0x400 bytes from 0x80001000,
    // start page 0x1000 >> 10 = 4, end page 5, which is exclusive.
    OSProtectRange(0, (void*)0x80001234, 1, OS_PROTECT_CONTROL_WRITE);
    EXPECT_EQ(std::string(fk_trace_text()),
              "DCFlushRange 80001000 400 | __OSMaskInterrupts 80000000 | __OSUnmaskInterrupts 80000000");
    EXPECT_EQ(mmioWrites(), (std::vector<std::string>{"W cc004000 4", "W cc004002 5", "R cc004010 ff",
                                                      "W cc004010 fe"}));
    EXPECT_TRUE(fk_irq_enabled());
    EXPECT_EQ(fk_interrupt_mask(), 0x7FFFFFFFu);
}

TEST_F(MemoryTest, ControlOfEachChannelTouchesOnlyItsBits)
{
    // Channel n owns the two control bits at shift 2 * n. For channel 1 and control 1, 0xFF loses
    // 0x0C and gains 0x04, giving 0xF7. Control 3 is the one value that leaves the channel's
    // interrupt masked.
    struct { u32 chan, control; u16 before, after; bool unmasked; } cases[] = {
        {0, 0, 0xFF, 0xFC, true},  {1, 1, 0xFF, 0xF7, true},  {2, 2, 0x00, 0x20, true},
        {3, 3, 0x00, 0xC0, false}, {3, 0, 0xFF, 0x3F, true},  {2, 3, 0x0F, 0x3F, false},
    };
    for (auto& c : cases) {
        fk_mmio_plain_write(HW_MI_CONTROL, 2, c.before);
        fk_set_interrupt_mask(0xFFFFFFFFu);
        OSProtectRange(c.chan, (void*)0x80100000, 0x800, c.control);
        EXPECT_EQ(fk_mmio_plain_read(HW_MI_CONTROL, 2), c.after) << "chan " << c.chan << " control " << c.control;
        // The registers hold 1 KB page numbers without the 0x80000000 base: 0x100000 >> 10 =
        // 0x400, and 0x800 bytes more give 0x402.
        EXPECT_EQ(fk_mmio_plain_read(HW_MI_RANGE_START(c.chan), 2), 0x400u);
        EXPECT_EQ(fk_mmio_plain_read(HW_MI_RANGE_END(c.chan), 2), 0x402u);
        bool masked = fk_interrupt_mask() & (0x80000000u >> c.chan);
        EXPECT_EQ(!masked, c.unmasked) << "chan " << c.chan << " control " << c.control;
    }
}

TEST_F(MemoryTest, ProtectRangeChecks)
{
    // Each call breaks one rule only: here the control is valid and 4 is the first bad channel;
    // below, the channel is valid and 4 is the first control bit outside the allowed two.
    FK_EXPECT_PANIC("Failed assertion chan < 4", OSProtectRange(4, (void*)0x80000000, 4, 3));
    EXPECT_STREQ(fk_panic_file(), "OSMemory");
    FK_EXPECT_PANIC("Failed assertion (control & ~(OS_PROTECT_CONTROL_RDWR)) == 0",
                    OSProtectRange(0, (void*)0x80000000, 4, 4));
}

TEST_F(MemoryTest, InterruptReportsTheFaultToErrorFifteen)
{
    OSSetErrorHandler(OS_ERROR_PROTECTION, onProtection);
    // With 64 MB for both sizes the init writes no BAT registers, so only the interrupt side
    // matters here.
    fk_lm_w32(HW_LM_SIMULATED_MEM, 0x4000000);
    fk_lm_w32(HW_LM_MEMORY_SIZE, 0x4000000);
    __OSInitMemoryProtection();
    fk_set_interrupt_mask(0);
    fk_mmio_plain_write(HW_MI_INT_CAUSE, 2, 0x0002);
    fk_mmio_plain_write(HW_MI_INT_ADDR_LO, 2, 0x1234);
    // The top six bits must be dropped: 0xFC01 counts as 0x0001, which over the low half 0x1234
    // gives 0x00011234.
    fk_mmio_plain_write(HW_MI_INT_ADDR_HI, 2, 0xFC01);
    // Seeded after the init, which writes 0 here itself; otherwise the handler's own clear could
    // not be seen.
    fk_mmio_plain_write(HW_MI_INT_CLEAR, 2, 0xFFFF);
    OSContext ctx{};
    ASSERT_TRUE(fk_fire_interrupt(2, &ctx));
    EXPECT_EQ(gFault.calls, 1);
    EXPECT_EQ(gFault.error, OS_ERROR_PROTECTION);
    EXPECT_EQ(gFault.context, &ctx);
    EXPECT_EQ(gFault.cause, 2u);
    EXPECT_EQ(gFault.addr, 0x00011234u);
    EXPECT_EQ(fk_mmio_plain_read(HW_MI_INT_CLEAR, 2), 0u);

    // Without a handler the same fault, raised through another interrupt number, must end in
    // __OSUnhandledException with the same cause and address.
    OSSetErrorHandler(OS_ERROR_PROTECTION, nullptr);
    fk_trace_clear();
    ASSERT_TRUE(fk_fire_interrupt(4, &ctx));
    EXPECT_EQ(std::string(fk_trace_text()), "__OSUnhandledException 15 00000002 00011234");
}

TEST_F(MemoryTest, ResetFunctionOpensAllChannelsOnTheFinalCall)
{
    fk_lm_w32(HW_LM_SIMULATED_MEM, 0x4000000);
    fk_lm_w32(HW_LM_MEMORY_SIZE, 0x4000000);
    __OSInitMemoryProtection();
    // Set after the init, which opens all channels itself. A value other than 0xFF shows that the
    // non-final call leaves the register alone.
    fk_mmio_plain_write(HW_MI_CONTROL, 2, 0x12);
    fk_set_interrupt_mask(0);
    EXPECT_EQ(__OSCallResetFunctions(FALSE), TRUE);
    EXPECT_EQ(fk_mmio_plain_read(HW_MI_CONTROL, 2), 0x12u);
    EXPECT_EQ(fk_interrupt_mask(), 0u);
    EXPECT_EQ(__OSCallResetFunctions(TRUE), TRUE);
    EXPECT_EQ(fk_mmio_plain_read(HW_MI_CONTROL, 2), 0xFFu);
    // The final call also masks the four channel interrupts, 0x80000000 down to 0x10000000.
    EXPECT_EQ(fk_interrupt_mask(), 0xF0000000u);
}

struct BatWrite {
    int spr;
    u32 value;
};

// SPRs 528 to 535 are the instruction BATs and 536 to 543 the data BATs, with upper and lower
// registers alternating. Reads and other registers are left out and the order is kept.
std::vector<BatWrite> batWrites()
{
    std::vector<BatWrite> out;
    for (int i = 0; i < fk_spr_count(); i++) {
        const FkSprAccess* a = fk_spr_log(i);
        if (a->rw == 'W' && a->spr >= 528 && a->spr <= 543)
            out.push_back({a->spr, a->value});
    }
    return out;
}

// Upper and lower values for BAT pairs 0 and 2. In 0x800001FF the length field is 0x7F, or 128
// blocks of 128 KB = 16 MB; 0x810000FF adds 8 MB behind it, making 24 MB.
struct SizeCase {
    u32 physical, simulated;
    u32 u0, l0, u2, l2;  // 0: no BAT writes
    bool simulate24;
};

TEST_F(MemoryTest, InitSetsUpTranslationForTheSimulatedSize)
{
    const SizeCase cases[] = {
        {0x3000000, 0x1800000, 0x800001FF, 0x00000002, 0x810000FF, 0x01000002, true},
        {0x1800000, 0x1800000, 0x800001FF, 0x00000002, 0x810000FF, 0x01000002, false},
        {0x3000000, 0x3000000, 0x800003FF, 0x00000002, 0x820001FF, 0x02000002, false},
        {0x4000000, 0x4000000, 0, 0, 0, 0, false},
    };
    for (auto& c : cases) {
        fk_reset();
        fk_set_interrupt_mask(0);
        fk_lm_w32(HW_LM_MEMORY_SIZE, c.physical);
        fk_lm_w32(HW_LM_SIMULATED_MEM, c.simulated);
        // Bits 0x30 are IR and DR. They start set so that the check after the call can tell
        // whether translation came back on.
        fk_msr_set(0x00009032);
        fk_spr_clear();
        fk_trace_clear();
        fk_mmio_clear();
        __OSInitMemoryProtection();
        auto w = batWrites();
        if (c.u0) {
            std::vector<int> sprs;
            for (auto& b : w)
                sprs.push_back(b.spr);
            // Each pair is written upper, lower, upper. The first write is 0 and makes the entry
            // invalid, so it is never valid with a half-changed mapping. Instruction and data BATs
            // get the same values.
            EXPECT_EQ(sprs, (std::vector<int>{528, 529, 528, 536, 537, 536, 532, 533, 532, 540, 541, 540}));
            // Must stop the test on a mismatch, since the loop below indexes twelve entries.
            ASSERT_EQ(w.size(), 12u);
            u32 values[12] = {0, c.l0, c.u0, 0, c.l0, c.u0, 0, c.l2, c.u2, 0, c.l2, c.u2};
            for (int i = 0; i < 12; i++)
                EXPECT_EQ(w[i].value, values[i]) << "write " << i << " size " << std::hex << c.simulated;
            // Translation off through rfi, and back on at the caller.
            int rfis = 0;
            for (int i = 0; i < fk_spr_count(); i++)
                rfis += fk_spr_log(i)->spr == FK_REG_RFI;
            EXPECT_EQ(rfis, 2);
        } else {
            EXPECT_TRUE(w.empty());
        }
        EXPECT_EQ(fk_msr_get(), 0x00009032u) << "MSR restored, IR and DR on";
        // Registers: interrupt clear, all channels open, maybe the 24 MB mode.
        auto m = mmioWrites();
        std::vector<std::string> want = {"W cc004020 0", "W cc004010 ff"};
        // The mode is expected only where 48 MB of physical memory simulates 24 MB, not where 24
        // MB is the real size.
        if (c.simulate24)
            want.push_back("W cc004028 2");
        EXPECT_EQ(m, want);
        std::string trace = fk_trace_text();
        // The channel interrupts are masked before handlers 0 to 4 go in. Only interrupt 4,
        // 0x80000000 >> 4, is unmasked at the end; a channel's own waits for OSProtectRange.
        std::string expect = "__OSMaskInterrupts f0000000 | __OSSetInterruptHandler 0 | "
                             "__OSSetInterruptHandler 1 | __OSSetInterruptHandler 2 | "
                             "__OSSetInterruptHandler 3 | __OSSetInterruptHandler 4 | ";
        // The range begins 24 MB above 0x80000000 and covers the other 24 MB of the 48.
        if (c.simulate24)
            expect += "DCInvalidateRange 81800000 1800000 | ";
        expect += "__OSUnmaskInterrupts 08000000";
        EXPECT_EQ(trace, expect);
        EXPECT_TRUE(fk_irq_enabled());
        // Registered once with priority 127: the final call opens the channels.
        fk_mmio_plain_write(HW_MI_CONTROL, 2, 0);
        __OSCallResetFunctions(TRUE);
        EXPECT_EQ(fk_mmio_plain_read(HW_MI_CONTROL, 2), 0xFFu);
        // Needed in every pass, because the next one runs the init again before TearDown gets a
        // chance to remove the record.
        removeMemoryResetFunction();
    }
}

}  // namespace
