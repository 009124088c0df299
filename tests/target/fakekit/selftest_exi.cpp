// Self-tests of the fake EXI driver.
#include "fk_exi.h"
#include "fk_gtest.h"

#include <cstring>
#include <string>

namespace {

using fk::FkTest;

struct Echo {
    std::string events;
    u8 next = 0x40;
};

FkExiModel echoModel(Echo* e)
{
    FkExiModel m{};
    m.select = [](void* s, u32 f) { static_cast<Echo*>(s)->events += "sel" + std::to_string(f) + " "; };
    m.deselect = [](void* s) { static_cast<Echo*>(s)->events += "desel "; };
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
    ASSERT_EQ(fk_exi_selection_written(0, &bytes), 7);
    EXPECT_EQ(std::memcmp(bytes, data, 7), 0);
    EXPECT_EQ(e.events, "sel4 w4 w3 desel ");
}

int gUnlocked;
void onUnlocked(s32 chan, OSContext*) { gUnlocked = 10 + chan; }

TEST_F(FkTest, ExiBusyLockCallsBackWhenReleased)
{
    gUnlocked = 0;
    fk_exi_hold_other(1);
    EXPECT_FALSE(EXILock(1, 0, onUnlocked));
    EXPECT_FALSE(EXILock(1, 0, onUnlocked));  // queued once
    fk_exi_release_other(1);
    EXPECT_EQ(fk_run_events(), 1);
    EXPECT_EQ(gUnlocked, 11);
    EXPECT_TRUE(EXILock(1, 0, nullptr));
}

TEST_F(FkTest, ExiFaultsAndRuleBreaches)
{
    Echo e;
    FkExiModel m = echoModel(&e);
    fk_exi_plug(0, 0, &m);
    fk_exi_fail("SEL", 0);
    EXILock(0, 0, nullptr);
    EXPECT_FALSE(EXISelect(0, 0, 4));
    EXPECT_TRUE(EXISelect(0, 0, 4));
    void* odd = reinterpret_cast<void*>(0x80001001);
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
    EXPECT_FALSE(EXIProbe(1));
    fk_run_events();
    EXPECT_EQ(detached, 2);
}

} // namespace
