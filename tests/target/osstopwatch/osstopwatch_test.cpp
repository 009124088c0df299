// OSStopwatch on the fake kit's virtual time base. The microsecond figures
// are worked by hand: us = ticks * 8 / ((bus clock / 4) / 125000), with
// divisor 324 at a bus clock of 162 MHz and 320 at 160 MHz.
#include <fk_gtest.h>
#include <marvesk/os/OSStopwatch.h>
#include <marvesk/private/hw.h>

#include <cstring>
#include <cstdint>
#include <string>

namespace {

class Stopwatch : public fk::FkTest {
protected:
    OSStopwatch sw;
    char name[16] = "frame";

    void SetUp() override
    {
        fk::FkTest::SetUp();
        std::memset(&sw, 0, sizeof sw);
    }

    // One interval of the given length, starting now.
    void measure(OSTime ticks)
    {
        OSStartStopwatch(&sw);
        fk_time_set(fk_time() + ticks);
        OSStopStopwatch(&sw);
    }

    std::string dump()
    {
        fk_report_clear();
        OSDumpStopwatch(&sw);
        return fk_report_text();
    }
};

std::string report(const char* name, long long total, int hits, long long min, long long max, long long mean)
{
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "Stopwatch [%s]\t:\n\tTotal= %lld us\n\tHits = %d \n\tMin  = %lld us\n\tMax  = %lld us\n"
                  "\tMean = %lld us\n",
                  name, total, hits, min, max, mean);
    return buf;
}

TEST_F(Stopwatch, InitSetsTheCountersAndLeavesStartAndRunning)
{
    sw.last = 0x1122334455667788LL;
    sw.running = 7;
    OSInitStopwatch(&sw, name);
    EXPECT_EQ(sw.name, name);
    EXPECT_EQ(sw.hits, 0u);
    EXPECT_EQ(sw.total, 0);
    EXPECT_EQ(sw.min, INT64_MAX);  // the largest OSTime: any interval is shorter
    EXPECT_EQ(sw.max, 0);
    EXPECT_EQ(sw.last, 0x1122334455667788LL);
    EXPECT_EQ(sw.running, 7);
}

TEST_F(Stopwatch, NeverStoppedDumpsAZeroMinimum)
{
    // No interval, so no minimum: 0, like the mean, not the starting value.
    for (u32 busClock : {162000000u, 160000000u}) {
        fk_lm_w32(HW_LM_BUS_CLOCK, busClock);
        OSInitStopwatch(&sw, name);
        EXPECT_EQ(dump(), report("frame", 0, 0, 0, 0, 0)) << busClock;
    }
}

TEST_F(Stopwatch, DumpAt162MHz)
{
    fk_lm_w32(HW_LM_BUS_CLOCK, 162000000);
    OSInitStopwatch(&sw, name);
    fk_time_set(1000000);
    measure(3240);  // 80 us
    fk_time_set(fk_time() + 99999);
    measure(6480);  // 160 us
    measure(4860);  // 120 us
    EXPECT_EQ(sw.hits, 3u);
    EXPECT_EQ(sw.total, 14580);
    EXPECT_EQ(sw.min, 3240);
    EXPECT_EQ(sw.max, 6480);
    // Total 14580 ticks = 360 us; mean 4860 ticks = 120 us.
    EXPECT_EQ(dump(), report("frame", 360, 3, 80, 160, 120));
}

TEST_F(Stopwatch, DumpAt160MHzTruncates)
{
    fk_lm_w32(HW_LM_BUS_CLOCK, 160000000);
    OSInitStopwatch(&sw, name);
    measure(1001);  // 25.025 us
    measure(1000);  // 25 us
    measure(1002);  // 25.05 us
    // Total 3003 ticks = 75.075 us; the mean is taken in ticks first:
    // 3003 / 3 = 1001 ticks = 25.025 us.
    EXPECT_EQ(dump(), report("frame", 75, 3, 25, 25, 25));
    EXPECT_EQ(sw.min, 1000);
    EXPECT_EQ(sw.max, 1002);

    OSInitStopwatch(&sw, name);
    measure(39);  // 0.975 us: below one microsecond
    measure(41);
    EXPECT_EQ(dump(), report("frame", 2, 2, 0, 1, 1));
}

TEST_F(Stopwatch, LongIntervalsBecomeTheMinimum)
{
    // Intervals of 2^32 ticks and more (about 107 s at 160 MHz) are still
    // the shortest seen when nothing shorter came.
    fk_lm_w32(HW_LM_BUS_CLOCK, 160000000);
    struct {
        long long ticks;
        long long us;
    } cases[] = {
        {0x100000000LL, 107374182},        // 4294967296 * 8 / 320 = 107374182.4
        {0x1000000000LL, 1717986918},      // 68719476736 * 8 / 320 = 1717986918.4
        {0x7FFFFFFFFFFFFFFFLL / 2, 115292150460684697LL},  // 4611686018427387903 * 8 / 320
    };
    for (const auto& c : cases) {
        OSInitStopwatch(&sw, name);
        measure(c.ticks);
        EXPECT_EQ(sw.min, c.ticks);
        EXPECT_EQ(sw.max, c.ticks);
        EXPECT_EQ(dump(), report("frame", c.us, 1, c.us, c.us, c.us)) << c.ticks;
    }
}

TEST_F(Stopwatch, IntervalsCompareSigned)
{
    // The time base set back while running: a negative interval is below
    // every start value of min and never above max's 0.
    fk_lm_w32(HW_LM_BUS_CLOCK, 162000000);
    OSInitStopwatch(&sw, name);
    fk_time_set(10000);
    measure(-3240);  // -80 us
    EXPECT_EQ(sw.total, -3240);
    EXPECT_EQ(sw.min, -3240);
    EXPECT_EQ(sw.max, 0);
    // Signed division truncates towards zero: -3239 ticks = -79.98 us.
    measure(1);
    EXPECT_EQ(sw.total, -3239);
    EXPECT_EQ(sw.max, 1);
    EXPECT_EQ(dump(), report("frame", -79, 2, -80, 0, -39));  // mean -1619 ticks = -39.98 us
}

TEST_F(Stopwatch, StoppingWhenNotRunningChangesNothing)
{
    OSInitStopwatch(&sw, name);
    sw.running = FALSE;
    OSStopStopwatch(&sw);
    EXPECT_EQ(sw.hits, 0u);
    measure(100);
    fk_time_set(fk_time() + 50);
    OSStopStopwatch(&sw);
    EXPECT_EQ(sw.hits, 1u);
    EXPECT_EQ(sw.total, 100);
    EXPECT_FALSE(sw.running);
}

TEST_F(Stopwatch, CheckIncludesTheRunningInterval)
{
    OSInitStopwatch(&sw, name);
    measure(300);
    EXPECT_EQ(OSCheckStopwatch(&sw), 300);
    fk_time_set(1000);
    OSStartStopwatch(&sw);
    EXPECT_EQ(sw.last, 1000);
    fk_time_set(1250);
    EXPECT_EQ(OSCheckStopwatch(&sw), 550);
    fk_time_set(1400);
    EXPECT_EQ(OSCheckStopwatch(&sw), 700);
    EXPECT_EQ(sw.hits, 1u);  // checking changes nothing
    EXPECT_EQ(sw.total, 300);
    EXPECT_TRUE(sw.running);
    OSStopStopwatch(&sw);
    EXPECT_EQ(OSCheckStopwatch(&sw), 700);
}

TEST_F(Stopwatch, ResetOfARunningStopwatchKeepsItsStart)
{
    OSInitStopwatch(&sw, name);
    measure(5000);
    fk_time_set(100000);
    OSStartStopwatch(&sw);
    fk_time_set(100400);
    OSResetStopwatch(&sw);
    EXPECT_EQ(sw.name, name);
    EXPECT_EQ(sw.hits, 0u);
    EXPECT_EQ(sw.total, 0);
    EXPECT_EQ(sw.min, INT64_MAX);
    EXPECT_EQ(sw.max, 0);
    EXPECT_TRUE(sw.running);
    fk_time_set(100900);
    OSStopStopwatch(&sw);
    EXPECT_EQ(sw.total, 900);  // measured from the start before the reset
    EXPECT_EQ(sw.hits, 1u);
}

TEST_F(Stopwatch, ReadsTheTimeOncePerCall)
{
    // Each time-base read moves the clock on by 10 ticks.
    fk_time_autoadvance(10);
    OSInitStopwatch(&sw, name);
    OSStartStopwatch(&sw);  // reads 0
    OSStopStopwatch(&sw);   // reads 10
    EXPECT_EQ(sw.total, 10);
    OSStartStopwatch(&sw);  // reads 20
    EXPECT_EQ(OSCheckStopwatch(&sw), 20);  // reads 30: 10 + (30 - 20)
    EXPECT_EQ(fk_time(), 40);
}

} // namespace
