// EXIAd16 against the AD16 board model: the exact command bytes and
// transcripts, the identity check, and every EXI failure giving 0 with
// the lock released. Module state is zero at load; ctest runs every case
// in its own process.
#include <fk_ad16.h>
#include <fk_gtest.h>
#include <marvesk/exi/EXIAd16.h>

#include <string>

namespace {

class Ad16 : public fk::FkTest {};

TEST_F(Ad16, RegisterAccessBeforeInitTouchesNothing)
{
    // The board is present, so the zeros below come from the skipped AD16Init and not from an
    // empty port.
    fk_ad16_plug(AD16_ID);
    u32 w = 0x55;
    EXPECT_EQ(AD16WriteReg(1), 0);
    EXPECT_EQ(AD16ReadReg(&w), 0);
    EXPECT_EQ(AD16Probe(), 0);
    EXPECT_EQ(fk_exi_log_count(), 0);
    EXPECT_EQ(w, 0x55u);
}

TEST_F(Ad16, InitIdentifiesTheBoardOnce)
{
    fk_ad16_plug(AD16_ID);
    EXPECT_EQ(AD16Init(), 1);
    EXPECT_STREQ(fk_exi_log_text(),
                 "LOCK 2 0 | SEL 2 0 0 | IMMW 00 00 | IMMR 04 12 00 00 | DESEL 2 | UNLOCK 2");
    EXPECT_EQ(AD16Probe(), 1);
    fk_exi_log_clear();
    // The log was just emptied, so any new bus traffic would show; the answer has to come from
    // state kept by the first call.
    EXPECT_EQ(AD16Init(), 1);
    EXPECT_EQ(fk_exi_log_count(), 0);
}

TEST_F(Ad16, WriteAndReadTheRegister)
{
    fk_ad16_plug(AD16_ID);
    ASSERT_EQ(AD16Init(), 1);
    fk_exi_log_clear();
    EXPECT_EQ(AD16WriteReg(0x12345678), 1);
    EXPECT_STREQ(fk_exi_log_text(),
                 "LOCK 2 0 | SEL 2 0 3 | IMMW A0 | IMMW 12 34 56 78 | DESEL 2 | UNLOCK 2");
    EXPECT_EQ(fk_ad16_reg(), 0x12345678u);
    fk_exi_log_clear();
    // The model's register is changed behind the module's back, so the read passes only if it
    // fetches the value from the board instead of repeating the last one written.
    fk_ad16_set_reg(0xCAFEF00D);
    u32 w = 0;
    EXPECT_EQ(AD16ReadReg(&w), 1);
    EXPECT_STREQ(fk_exi_log_text(),
                 "LOCK 2 0 | SEL 2 0 3 | IMMW A2 | IMMR CA FE F0 0D | DESEL 2 | UNLOCK 2");
    EXPECT_EQ(w, 0xCAFEF00Du);
    EXPECT_EQ(fk_ad16_writes(), 1);
    EXPECT_EQ(fk_ad16_reads(), 1);
}

TEST_F(Ad16, OtherIdentityOrNoBoardIsNotInitialised)
{
    // The first two differ from the accepted 0x04120000 in one half each, so the full 32-bit word
    // has to match.
    const u32 ids[] = {0x04130000, 0x04120001, 0xFFFFFFFF, 0};
    for (u32 id : ids) {
        SCOPED_TRACE(id);
        fk_reset();
        fk_ad16_plug(id);
        EXPECT_EQ(AD16Init(), 0);
        EXPECT_EQ(AD16Probe(), 0);
        EXPECT_FALSE(fk_exi_locked(2));
    }
    fk_reset();
    EXPECT_EQ(AD16Init(), 0);
    // A failed select is not followed by a deselect, but the lock taken before it must still be
    // given back.
    EXPECT_STREQ(fk_exi_log_text(), "LOCK 2 0 | SEL 2 0 0 absent | UNLOCK 2");
}

struct Fault {
    const char* kind;
    int nth;
};
// nth counts from 0. An init or an access makes two immediate transfers, each with its own sync:
// number 0 carries the command and number 1 the identity or register value.
const Fault kFaults[] = {{"LOCK", 0}, {"SEL", 0}, {"IMM", 0}, {"IMM", 1},
                         {"SYNC", 0}, {"SYNC", 1}};

TEST_F(Ad16, EveryEXIFailureOfInitGivesZero)
{
    for (const Fault& f : kFaults) {
        SCOPED_TRACE(std::string(f.kind) + " " + std::to_string(f.nth));
        fk_reset();
        fk_ad16_plug(AD16_ID);
        // Set after fk_reset(), which would put the scripts back to their defaults.
        fk_exi_fail(f.kind, f.nth);
        EXPECT_EQ(AD16Init(), 0);
        EXPECT_EQ(AD16Probe(), 0);
        EXPECT_FALSE(fk_exi_locked(2));
    }
}

TEST_F(Ad16, EveryEXIFailureOfAnAccessGivesZero)
{
    fk_ad16_plug(AD16_ID);
    ASSERT_EQ(AD16Init(), 1);
    for (const Fault& f : kFaults) {
        for (int write = 0; write < 2; write++) {
            SCOPED_TRACE(std::string(f.kind) + " " + std::to_string(f.nth) + (write ? " write" : " read"));
            // This resets the fake world but not the module's own state, so the access still
            // reaches the bus without another AD16Init.
            fk_reset();
            fk_ad16_plug(AD16_ID);
            fk_exi_fail(f.kind, f.nth);
            u32 w = 0;
            EXPECT_EQ(write ? AD16WriteReg(7) : AD16ReadReg(&w), 0);
            EXPECT_FALSE(fk_exi_locked(2));
            // Only a sync failing after the value went out leaves it written.
            const bool valueSent = write && std::string(f.kind) == "SYNC" && f.nth == 1;
            EXPECT_EQ(fk_ad16_writes(), valueSent ? 1 : 0);
        }
    }
}

TEST_F(Ad16, BusyBoardGivesZeroWithoutWaiting)
{
    fk_ad16_plug(AD16_ID);
    ASSERT_EQ(AD16Init(), 1);
    fk_exi_hold_other(2);
    fk_exi_log_clear();
    EXPECT_EQ(AD16WriteReg(1), 0);
    // The lock was never obtained, so no unlock may follow; a single attempt shows that the call
    // does not retry.
    EXPECT_STREQ(fk_exi_log_text(), "LOCK 2 0 busy");
    fk_exi_release_other(2);
}

} // namespace
