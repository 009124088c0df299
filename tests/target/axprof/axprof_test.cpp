// Audio frame profile: which ring record each audio frame gets, what a
// collection returns, and the interrupt discipline of the collection.
#include "fk_gtest.h"

#include <marvesk/ax/AXProf.h>

#include <vector>

namespace {

class AxProf : public fk::FkTest {
protected:
    void SetUp() override
    {
        fk::FkTest::SetUp();
        // The state a freshly loaded program has.
        __AXProfile = nullptr;
        __AXMaxProfiles = 0;
        __AXCurrentProfile = 0;
        __AXProfileInitialized = 0;
    }
    // Audio frames as the kit's frame routine runs them: take the next
    // record (at interrupt level) and return its index in the ring.
    std::vector<long> frames(int n, AXPROFILE* ring)
    {
        std::vector<long> got;
        for (int i = 0; i < n; i++) {
            BOOL e = OSDisableInterrupts();
            AXPROFILE* p = __AXGetCurrentProfile();
            OSRestoreInterrupts(e);
            got.push_back(p ? p - ring : -1);
        }
        return got;
    }
    AXPROFILE ring[16] = {};
};

TEST_F(AxProf, NothingBeforeInit)
{
    EXPECT_EQ(__AXGetCurrentProfile(), nullptr);
    EXPECT_EQ(AXGetProfile(), 0u);
    EXPECT_EQ(__AXGetCurrentProfile(), nullptr);
}

TEST_F(AxProf, InitStoresTheRingAndStartsAtRecordZero)
{
    __AXCurrentProfile = 7;
    AXInitProfile(ring, 16);
    EXPECT_EQ(__AXProfile, ring);
    EXPECT_EQ(__AXMaxProfiles, 16u);
    EXPECT_EQ(__AXCurrentProfile, 0u);
    EXPECT_EQ(__AXProfileInitialized, 1u);
}

TEST_F(AxProf, FiveFramesInARingOfSixteen)
{
    AXInitProfile(ring, 16);
    EXPECT_EQ(frames(5, ring), (std::vector<long>{0, 1, 2, 3, 4}));
    EXPECT_EQ(AXGetProfile(), 4u);
    EXPECT_EQ(__AXCurrentProfile, 0u);
    EXPECT_EQ(frames(1, ring), (std::vector<long>{0}));
    // A collection right after one frame returns 0 (the one in use);
    // two in a row with no frame between also return 0.
    EXPECT_EQ(AXGetProfile(), 0u);
    EXPECT_EQ(AXGetProfile(), 0u);
}

TEST_F(AxProf, ARingShorterThanTheIntervalWrapsAndLosesRecords)
{
    AXInitProfile(ring, 4);
    EXPECT_EQ(frames(6, ring), (std::vector<long>{0, 1, 2, 3, 0, 1}));
    EXPECT_EQ(__AXCurrentProfile, 2u);
    EXPECT_EQ(AXGetProfile(), 1u);
    EXPECT_EQ(frames(1, ring), (std::vector<long>{0}));
    // Exactly one full turn leaves the index at 0: the collection sees 0.
    AXInitProfile(ring, 4);
    frames(4, ring);
    EXPECT_EQ(AXGetProfile(), 0u);
}

TEST_F(AxProf, RingOfOneAlwaysHandsOutItsOnlyRecord)
{
    AXInitProfile(ring, 1);
    EXPECT_EQ(frames(3, ring), (std::vector<long>{0, 0, 0}));
    EXPECT_EQ(AXGetProfile(), 0u);
}

TEST_F(AxProf, CollectionResetsTheIndexWithInterruptsDisabled)
{
    AXInitProfile(ring, 16);
    frames(3, ring);
    const int before = fk_irq_disable_count();
    EXPECT_EQ(AXGetProfile(), 2u);
    EXPECT_EQ(fk_irq_disable_count(), before + 1);
    EXPECT_TRUE(fk_irq_enabled());
    // Called with interrupts off, it leaves them off.
    frames(3, ring);
    BOOL e = OSDisableInterrupts();
    EXPECT_EQ(AXGetProfile(), 2u);
    EXPECT_FALSE(fk_irq_enabled());
    OSRestoreInterrupts(e);
}

TEST_F(AxProf, InitWithoutARingIsIgnored)
{
    // The checking build stops on the argument; in both builds the ring in
    // place, its length and its index are kept, and frames go on.
    struct Row { AXPROFILE* profile; u32 maxProfiles; const char* panic; };
    const Row rows[] = {
        {nullptr, 4, "Failed assertion profile"},
        {ring + 8, 0, "Failed assertion maxProfiles"},
        {nullptr, 0, "Failed assertion profile"},
    };
    auto badInit = [](const Row& r) {
#ifndef AXPROF_OPTIMISED
        FK_EXPECT_PANIC(r.panic, AXInitProfile(r.profile, r.maxProfiles));
#else
        (void)r.panic;
        AXInitProfile(r.profile, r.maxProfiles);
#endif
    };
    // Before any ring: still nothing handed out.
    for (const Row& r : rows) {
        badInit(r);
        EXPECT_EQ(__AXProfileInitialized, 0u);
        EXPECT_EQ(__AXGetCurrentProfile(), nullptr);
    }
    AXInitProfile(ring, 4);
    EXPECT_EQ(frames(2, ring), (std::vector<long>{0, 1}));
    for (const Row& r : rows) {
        badInit(r);
        EXPECT_EQ(__AXProfile, ring);
        EXPECT_EQ(__AXMaxProfiles, 4u);
        EXPECT_EQ(__AXProfileInitialized, 1u);
    }
    EXPECT_EQ(frames(3, ring), (std::vector<long>{2, 3, 0}));
    EXPECT_EQ(AXGetProfile(), 0u);  // index 1 after the wrap, minus one
}

} // namespace
