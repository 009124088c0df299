/*
 * Gives each card test a zeroed control block and empty recorders before CARDInit runs, and mounts
 * a freshly formatted card on request. The callbacks append channel and result to one of four
 * shared lists, which text() joins with spaces. settle() drives pending work to its end.
 */
#include "card_fixture.h"

#include <cstring>

namespace cardtest {

OSResetFunctionInfo* gResetInfo;
int gResetRegistrations;
Calls gTx, gExi, gApi, gExt;

std::string Calls::text() const
{
    std::string s;
    for (const auto& c : seen)
        s += (s.empty() ? "" : " ") + c;
    return s;
}

static void record(Calls& calls, s32 chan, s32 result)
{
    calls.seen.push_back(std::to_string(chan) + ":" + std::to_string(result));
}

void txCallback(s32 chan, s32 result) { record(gTx, chan, result); }
void exiCallback(s32 chan, s32 result) { record(gExi, chan, result); }
void apiCallback(s32 chan, s32 result) { record(gApi, chan, result); }
void extCallback(s32 chan, s32 result) { record(gExt, chan, result); }

void CardTest::SetUp()
{
    fk::FkTest::SetUp();
    std::memset(__CARDBlock, 0, sizeof __CARDBlock);
    gResetInfo = nullptr;
    gResetRegistrations = 0;
    gTx.clear();
    gExi.clear();
    gApi.clear();
    gExt.clear();
    // Runs last: clearing gResetInfo and the counter after it would wipe what CARDInit registers.
    CARDInit();
}

void CardTest::mount(s32 chan, const FkCardGeometry* g)
{
    fk_card_plug(chan, g);
    fk_cardcore_format(chan, 0);
    ASSERT_EQ(fk_cardcore_mount(chan, workArea()), 0);
    fk_exi_log_clear();
    fk_card_log_clear(chan);
    fk_trace_clear();
}

void CardTest::settle()
{
    for (int guard = 0; guard < 100000; guard++) {
        if (fk_run_events() > 0)
            continue;
        // The clock moves only once no event ran; a fired alarm may queue events, so the loop
        // drains them before the next alarm.
        if (!fk_fire_next_alarm())
            return;
    }
    ADD_FAILURE() << "the card never settled";
}

} // namespace cardtest

// The test's own recorder of the reset-function queue: keeps the record.
extern "C" void OSRegisterResetFunction(OSResetFunctionInfo* info)
{
    cardtest::gResetInfo = info;
    cardtest::gResetRegistrations++;
    fk_trace("OSRegisterResetFunction %u", info->priority);
}
