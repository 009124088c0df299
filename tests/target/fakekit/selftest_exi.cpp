// Self-tests of the fake EXI driver.
#include "fk_exi.h"
#include "fk_gtest.h"

#include <cstring>
#include <string>

namespace {

using fk::FkTest;

// Checks the fake EXI driver from both sides: the transcript it keeps of the calls made to it, and
// the calls it passes on to a plugged device model. Echo is the state behind that model;
// echoModel() wires it to a table of callbacks, and a test plugs the table into a channel and
// device before locking and selecting. Completions, unlock notices, detach notices and interrupts
// are delivered later, when a test pumps events or advances the virtual clock. Calls made in a
// forbidden state panic, and the tests compare the text.
struct Echo {
    std::string events;
    // Reads hand out consecutive values from here, so a first read of two bytes yields 40 41 and a
    // lost or repeated byte would show.
    u8 next = 0x40;
};

// The callbacks are lambdas without captures, so they find their Echo through the self pointer.
// The Echo must therefore outlive the use of the model.
FkExiModel echoModel(Echo* e)
{
    FkExiModel m{};
    m.select = [](void* s, u32 f) { static_cast<Echo*>(s)->events += "sel" + std::to_string(f) + " "; };
    m.deselect = [](void* s) { static_cast<Echo*>(s)->events += "desel "; };
    // Notes the length alone, which makes the driver's splitting of a transfer visible.
    m.imm_write = [](void* s, const u8*, int n) { static_cast<Echo*>(s)->events += "w" + std::to_string(n) + " "; };
    m.imm_read = [](void* s, u8* b, int n) {
        auto* e = static_cast<Echo*>(s);
        for (int i = 0; i < n; i++)
            b[i] = e->next++;
    };
    m.id = 0x04120000;
    m.self = e;
    return m;
}

TEST_F(FkTest, ExiTranscriptOfATypicalCommand)
{
    Echo e;
    FkExiModel m = echoModel(&e);
    fk_exi_plug(2, 0, &m);
    ASSERT_TRUE(EXILock(2, 0, nullptr));
    ASSERT_TRUE(EXISelect(2, 0, EXI_FREQ_8M));
    u8 cmd[4] = {0xA0, 0x12, 0x34, 0x56};
    EXPECT_TRUE(EXIImm(2, cmd, 4, EXI_WRITE, nullptr));
    EXPECT_TRUE(EXISync(2));
    u8 in[2];
    EXPECT_TRUE(EXIImm(2, in, 2, EXI_READ, nullptr));
    EXPECT_TRUE(EXISync(2));
    EXPECT_EQ(in[0], 0x40);
    EXPECT_EQ(in[1], 0x41);
    EXPECT_TRUE(EXIDeselect(2));
    EXPECT_TRUE(EXIUnlock(2));
    EXPECT_STREQ(fk_exi_log_text(),
                 "LOCK 2 0 | SEL 2 0 3 | IMMW A0 12 34 56 | IMMR 40 41 | DESEL 2 | UNLOCK 2");
    // imm_read adds nothing to events, so the read appears in the driver's transcript but not
    // here.
    EXPECT_EQ(e.events, "sel3 w4 desel ");
    u32 id = 0;
    EXPECT_EQ(EXIGetID(2, 0, &id), 1);
    EXPECT_EQ(id, 0x04120000u);
    EXPECT_EQ(EXIGetID(2, 1, &id), 0);  // nothing there
}

TEST_F(FkTest, ExiSelectionStreamIgnoresChunking)
{
    Echo e;
    FkExiModel m = echoModel(&e);
    fk_exi_plug(0, 1, &m);
    EXILock(0, 1, nullptr);
    EXISelect(0, 1, EXI_FREQ_16M);
    u8 data[7] = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_TRUE(EXIImmEx(0, data, 7, EXI_WRITE));
    EXIDeselect(0);
    EXIUnlock(0);
    const u8* bytes;
    ASSERT_EQ(fk_exi_selection_count(), 1);
    // Stops the test on a wrong length, since the comparison below reads seven bytes through the
    // pointer set here.
    ASSERT_EQ(fk_exi_selection_written(0, &bytes), 7);
    EXPECT_EQ(std::memcmp(bytes, data, 7), 0);
    // The model sees seven bytes as a write of four and one of three, while the selection record
    // above joins them into one stream.
    EXPECT_EQ(e.events, "sel4 w4 w3 desel ");
}

int gUnlocked;
// Adding 10 tells a call for channel 0 from no call at all; channel 1 gives 11.
void onUnlocked(s32 chan, OSContext*) { gUnlocked = 10 + chan; }

TEST_F(FkTest, ExiBusyLockCallsBackWhenReleased)
{
    gUnlocked = 0;
    fk_exi_hold_other(1);
    EXPECT_FALSE(EXILock(1, 0, onUnlocked));
    EXPECT_FALSE(EXILock(1, 0, onUnlocked));  // queued once
    fk_exi_release_other(1);
    // Two refused locks with the same callback lead to one event, not two.
    EXPECT_EQ(fk_run_events(), 1);
    EXPECT_EQ(gUnlocked, 11);
    EXPECT_TRUE(EXILock(1, 0, nullptr));
}

TEST_F(FkTest, ExiFaultsAndRuleBreaches)
{
    Echo e;
    FkExiModel m = echoModel(&e);
    fk_exi_plug(0, 0, &m);
    // Index 0 makes the first select fail; the second one goes through and leaves the channel
    // selected for the unlock check at the end.
    fk_exi_fail("SEL", 0);
    EXILock(0, 0, nullptr);
    EXPECT_FALSE(EXISelect(0, 0, 4));
    EXPECT_TRUE(EXISelect(0, 0, 4));
    void* odd = reinterpret_cast<void*>(0x80001001);
    // The length of 32 is acceptable, so the odd address alone causes the panic.
    FK_EXPECT_PANIC("EXIDma: buffer 80001001 length 32 not 32-byte aligned", EXIDma(0, odd, 32, EXI_READ, nullptr));
    FK_EXPECT_PANIC("EXIImm: length 5 is not 1 to 4", EXIImm(0, odd, 5, EXI_WRITE, nullptr));
    FK_EXPECT_PANIC("EXIUnlock: channel 0 is still selected", EXIUnlock(0));
}

TEST_F(FkTest, ExiRemovalRunsTheDetachCallback)
{
    Echo e;
    FkExiModel m = echoModel(&e);
    static int detached;
    detached = 0;
    EXPECT_FALSE(EXIProbe(1));
    fk_exi_plug(1, 0, &m);
    EXPECT_TRUE(EXIProbe(1));
    EXPECT_TRUE(EXIAttach(1, [](s32 chan, OSContext*) { detached = chan + 1; }));
    fk_exi_remove(1);
    // The probe fails as soon as the device is removed, before the detach callback has run.
    EXPECT_FALSE(EXIProbe(1));
    fk_run_events();
    // The callback stores chan + 1, so 2 proves both that it ran and that it got channel 1.
    EXPECT_EQ(detached, 2);
    EXPECT_STREQ(fk_exi_log_text(), "PROBE 1 0 | PROBE 1 1 | ATTACH 1 | PROBE 1 0");
    // Attaching to an empty channel fails and is logged as absent, yet the detach that follows
    // still succeeds.
    EXPECT_FALSE(EXIAttach(1, nullptr));
    EXPECT_TRUE(EXIDetach(1));
    EXPECT_STREQ(fk_exi_log_line(4), "ATTACH 1 absent");
    EXPECT_STREQ(fk_exi_log_line(5), "DETACH 1");
}

int gInterrupts;
void onInterrupt(s32 chan, OSContext*) { gInterrupts += 1 + chan; }

TEST_F(FkTest, ExiInterruptFindsTheCallbackInstalledWhenItIsDelivered)
{
    gInterrupts = 0;
    EXPECT_EQ(EXISetExiCallback(1, onInterrupt), nullptr);
    fk_exi_interrupt(1);
    // The interrupt above is merely queued. The callback is looked up at delivery, so clearing it
    // now turns the pending interrupt into the "none" entry of the log.
    EXPECT_EQ(EXISetExiCallback(1, nullptr), onInterrupt);  // removed before delivery
    fk_run_events();
    EXPECT_EQ(gInterrupts, 0);
    EXISetExiCallback(1, onInterrupt);
    fk_exi_interrupt(1);
    fk_run_events();
    EXPECT_EQ(gInterrupts, 2);
    EXPECT_STREQ(fk_exi_log_text(),
                 "EXICB 1 set | EXICB 1 null | EXIINT 1 none | EXICB 1 set | EXIINT 1");
}

TEST_F(FkTest, ExiInterruptAfterTheDeselectWaitsOnTheVirtualClock)
{
    Echo e;
    FkExiModel m = echoModel(&e);
    fk_exi_plug(0, 0, &m);
    gInterrupts = 0;
    EXISetExiCallback(0, onInterrupt);
    fk_time_set(1000);
    // Arms the interrupt for the coming deselect; the 500 ticks start there, not here.
    fk_exi_interrupt_after_deselect(0, 500);
    EXILock(0, 0, nullptr);
    EXISelect(0, 0, 4);
    fk_advance(700);  // nothing counts before the deselect
    EXIDeselect(0);
    EXIUnlock(0);
    fk_advance(499);
    fk_run_events();
    EXPECT_EQ(gInterrupts, 0);
    // The deselect came at 1000 + 700 = 1700, so the interrupt is due at 2200. Advancing the clock
    // delivers it without a separate event pump.
    fk_advance(1);
    EXPECT_EQ(gInterrupts, 1);
    EXPECT_EQ(fk_time(), 2200);
    // Delay 0: a queued event.
    fk_exi_interrupt_after_deselect(0, 0);
    EXILock(0, 0, nullptr);
    EXISelect(0, 0, 4);
    EXIDeselect(0);
    EXIUnlock(0);
    EXPECT_EQ(fk_run_events(), 1);
    EXPECT_EQ(gInterrupts, 2);
}

TEST_F(FkTest, ExiDmaInFlightBlocksTheChannel)
{
    Echo e;
    FkExiModel m = echoModel(&e);
    fk_exi_plug(2, 0, &m);
    // Aligned to 32 bytes, as EXIDma demands, so that the panics below come from the transfer in
    // flight and not from the buffer.
    void* buf = reinterpret_cast<void*>(0x80001000);
    static int done;
    done = 0;
    EXILock(2, 0, nullptr);
    EXISelect(2, 0, 4);
    ASSERT_TRUE(EXIDma(2, buf, 64, EXI_WRITE, [](s32, OSContext*) { done++; }));
    EXPECT_TRUE(fk_exi_dma_active(2));
    // The four refused calls leave the transfer untouched: it still completes once, and the
    // channel can then be deselected.
    FK_EXPECT_PANIC("EXIDeselect: channel 2 has a DMA in flight", EXIDeselect(2));
    FK_EXPECT_PANIC("EXIDma: channel 2 has a DMA in flight", EXIDma(2, buf, 32, EXI_WRITE, nullptr));
    FK_EXPECT_PANIC("EXIImm: channel 2 has a DMA in flight", EXIImm(2, buf, 1, EXI_WRITE, nullptr));
    FK_EXPECT_PANIC("EXIUnlock: channel 2 has a DMA in flight", EXIUnlock(2));
    EXPECT_EQ(fk_run_events(), 1);
    EXPECT_EQ(done, 1);
    EXPECT_FALSE(fk_exi_dma_active(2));
    EXPECT_TRUE(EXIDeselect(2));
    ASSERT_TRUE(EXISelect(2, 0, 4));
    ASSERT_TRUE(EXIDma(2, buf, 32, EXI_READ, nullptr));
    EXPECT_EQ(fk_run_events(), 1);  // a completion even without a callback
    EXPECT_TRUE(EXIDeselect(2));
    EXPECT_TRUE(EXIUnlock(2));
}

} // namespace
