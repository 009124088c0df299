// Self-tests of the fake SI driver.
#include "fk_gtest.h"
#include "fk_si.h"

#include <string>

namespace {

using fk::FkTest;

// Checks that the fake SI driver answers type queries and transfers through queued events, and
// that polling hands out commands and responses by channel. A test scripts the answers first,
// makes the SI calls, then pumps events or polls. Callbacks append to one string, which shows
// their order and the values they received.
std::string gSeen;

TEST_F(FkTest, SiTypeAndTransferCompleteAsEvents)
{
    gSeen.clear();
    fk_si_set_type(1, SI_GC_STEERING | SI_ERROR_BUSY);
    // The known type is returned at once and still delivered to the callback as an event, error
    // flag included.
    EXPECT_EQ(SIGetTypeAsync(1, [](s32 chan, u32 type) {
                  gSeen += "type" + std::to_string(chan) + "=" + std::to_string(type >> 24) + " ";
              }),
              SI_GC_STEERING | SI_ERROR_BUSY);
    const u8 answer[3] = {1, 2, 3};
    // The scripted results are used in order: the first transfer is accepted and ends with an
    // error and three bytes, the second is refused on the spot.
    fk_si_script_transfer(1, TRUE, SI_ERROR_NO_RESPONSE, answer, 3);
    fk_si_script_transfer(1, FALSE, 0, nullptr, 0);
    u8 out[1] = {0xFF};
    // Static so that the lambda, which captures nothing, can read the received bytes at
    // completion.
    static u8 in[3];
    EXPECT_TRUE(SITransfer(1, out, 1, in, 3,
                           [](s32 chan, u32 err, OSContext*) {
                               gSeen += "done" + std::to_string(chan) + " err" + std::to_string(err) + " " +
                                        std::to_string(in[2]);
                           },
                           0));
    EXPECT_FALSE(SITransfer(1, out, 1, in, 3, nullptr, 0));
    EXPECT_EQ(gSeen, "");
    EXPECT_EQ(fk_run_events(), 2);
    EXPECT_EQ(gSeen, "type1=8 done1 err8 3");
    EXPECT_STREQ(fk_si_log_text(), "TYPE 1 | XFER 1 FF / 3 | XFER 1 FF / 3 refused");
    // The refused transfer is logged but not counted.
    EXPECT_EQ(fk_si_transfer_count(), 1);
}

TEST_F(FkTest, SiPollingCommandsAndResponses)
{
    static int polls;
    polls = 0;
    SIRegisterPollingHandler([](__OSInterrupt, OSContext*) { polls++; });
    SISetCommand(2, 0x00300680);
    SIEnablePolling(SI_CHAN_BIT(2));
    // Channel n has the bit 0x80000000 >> n, so channel 2 gives 0x20000000.
    EXPECT_EQ(fk_si_polling_mask(), 0x20000000u);
    EXPECT_EQ(fk_si_poll(), 1);
    EXPECT_EQ(polls, 1);
    fk_si_set_response(2, TRUE, 0x12345678, 0x9ABCDEF0);
    u32 words[2] = {0, 0};
    EXPECT_TRUE(SIGetResponse(2, words));
    EXPECT_EQ(words[1], 0x9ABCDEF0u);
    EXPECT_FALSE(SIGetResponse(2, words));  // consumed
    SIDisablePolling(SI_CHAN_BIT(2));
    EXPECT_EQ(fk_si_polling_mask(), 0u);
    EXPECT_STREQ(fk_si_log_text(), "CMD 2 00300680 | POLL+ 20000000 | RESP 2 | RESP 2 | POLL- 20000000");
    fk_vi_set_retrace(42);
    EXPECT_EQ(VIGetRetraceCount(), 42u);
}

} // namespace
