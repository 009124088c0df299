// The standard library's time hooks against the virtual clock.
#include "fk_gtest.h"

#include <marvesk/private/hw.h>
#include <marvesk/private/os.h>

extern "C" {
// These are called here directly, with no standard library function in between.
s64 __get_clock(void);
u32 __get_time(void);
int __to_gm_time(void);
}

namespace {

using fk::FkTest;

// datetime(2000, 1, 1) - datetime(1900, 1, 1), in seconds.
constexpr u32 k1900To2000 = 3155673600u;

TEST_F(FkTest, CalendarTimeCountsFrom1900)
{
    const s64 perSecond = 160000000 / 4;
    struct {
        s64 ticks;
        // Only 32 bits are kept, so the last case expects 3155673600 + 1200000000 = 4355673600
        // less 2^32, which is 60706304.
        u32 want;
    } cases[] = {
        {0, k1900To2000},
        {perSecond - 1, k1900To2000},
        {perSecond * 86400, k1900To2000 + 86400},
        {-1, k1900To2000},                         // signed division truncates toward zero
        {-perSecond * 86400, k1900To2000 - 86400},
        {perSecond * 1200000000LL, k1900To2000 + 1200000000u},  // wraps modulo 2^32
    };
    for (auto& c : cases) {
        fk_time_set(c.ticks);
        EXPECT_EQ(__get_time(), c.want) << c.ticks;
    }
}

TEST_F(FkTest, CalendarTimeFollowsTheBusClockWord)
{
    // A quarter of this word is the tick rate: 162000000 / 4 = 40500000 ticks per second, so the
    // 405000000 ticks set below are 10 seconds.
    fk_lm_w32(HW_LM_BUS_CLOCK, 162000000);
    fk_time_set(40500000LL * 10);
    EXPECT_EQ(__get_time(), k1900To2000 + 10);
}

TEST_F(FkTest, ClockIsSystemTimeAndThereIsNoZoneOffset)
{
    fk_time_set(123456789);
    EXPECT_EQ(__get_clock(), 123456789);
    EXPECT_EQ(__to_gm_time(), 0);
}

} // namespace
