// gpioexi and initphilips against the GPIO device model and its own I2C
// encoder decoder: the exact GPIO command words, the register values the
// line functions leave, the reset hold time, the I2C lines end to end,
// and the NTSC register load checked pair by pair against a table.
#include "i2c_sender.h"

#include <fk_gpio.h>
#include <fk_gtest.h>
#include <marvesk/os/OS.h>
#include <marvesk/private/hw.h>
#include <marvesk/vi/VI.h>

#include <string>
#include <utility>
#include <vector>

namespace {

class ViI2C : public fk::FkTest {
protected:
    void SetUp() override
    {
        fk::FkTest::SetUp();
        fk_gpio_plug();
        fk_time_autoadvance(1);
        test_i2c_reset();
    }
};

std::string writes()
{
    std::string s;
    for (int i = 0; i < fk_gpio_write_count(); i++) {
        char reg;
        u8 v;
        OSTime t;
        fk_gpio_write_at(i, &reg, &v, &t);
        char b[8];
        snprintf(b, sizeof b, "%s%c%02X", i ? " " : "", reg, v);
        s += b;
    }
    return s;
}

TEST_F(ViI2C, OneRegisterWriteIsOneLockedSelection)
{
    __VISetSDA(0);
    EXPECT_STREQ(fk_exi_log_text(),
                 "LOCK 0 1 | SEL 0 1 4 | IMMW A0 01 02 00 | IMMW 01 | DESEL 0 | UNLOCK 0");
}

TEST_F(ViI2C, ReadingALineReadsTheDataRegister)
{
    EXPECT_EQ(__VIGetSDA(), 1);
    EXPECT_STREQ(fk_exi_log_text(),
                 "LOCK 0 1 | SEL 0 1 4 | IMMW 20 01 01 00 | IMMR FF | DESEL 0 | UNLOCK 0");
}

TEST_F(ViI2C, InitI2CHoldsResetThenReleasesAndEnables)
{
    __VIInitI2C();
    EXPECT_EQ(fk_gpio_data(), 0x04);
    EXPECT_EQ(fk_gpio_oe(), 0x14);
    EXPECT_EQ(writes(), "D00 E00 D00 E04 D04 E04 D04 E14");
}

TEST_F(ViI2C, ResetIsHeldAtLeast100Microseconds)
{
    // (bus / 4) / 125000 ticks per 8 microseconds: 160 MHz gives 4000
    // ticks for 100 us, 162 MHz gives 324 * 100 / 8 = 4050.
    const std::pair<u32, OSTime> clocks[] = {{160000000, 4000}, {162000000, 4050}};
    for (const auto& [bus, ticks] : clocks) {
        SCOPED_TRACE(bus);
        fk_reset();
        fk_gpio_plug();
        fk_time_autoadvance(1);
        fk_lm_w32(HW_LM_BUS_CLOCK, bus);
        fk_time_set(-100);  // the wait spans a negative start
        __VIInitI2C();
        char reg;
        u8 v;
        OSTime held, released;
        fk_gpio_write_at(3, &reg, &v, &held);
        ASSERT_EQ(reg, 'E');
        fk_gpio_write_at(4, &reg, &v, &released);
        ASSERT_EQ(reg, 'D');
        ASSERT_EQ(v, 0x04);
        EXPECT_GE(released - held, ticks);
        EXPECT_LE(released - held, ticks + 3);
    }
}

TEST_F(ViI2C, LineFunctionsTouchOnlyTheirOutputEnableBit)
{
    __VIInitI2C();
    const int dataWrites = fk_gpio_data_writes();
    struct Step {
        void (*fn)(int);
        int value;
        u8 oe;
    } steps[] = {
        {__VISetSDA, 0, 0x15}, {__VISetSCL, 0, 0x17}, {__VISetSDA, 1, 0x16},
        {__VISetSCL, 7, 0x14}, {__VISetSCL, -1, 0x14}, {__VISetSDA, 1, 0x14},
    };
    for (const Step& s : steps) {
        s.fn(s.value);
        EXPECT_EQ(fk_gpio_oe(), s.oe);
    }
    EXPECT_EQ(fk_gpio_data(), 0x04);
    EXPECT_EQ(fk_gpio_data_writes(), dataWrites);
}

TEST_F(ViI2C, SdaPulledThenReleasedNeverWritesData)
{
    __VISetSDA(0);
    __VISetSDA(1);
    EXPECT_EQ(fk_gpio_oe() & 0x01, 0);
    EXPECT_EQ(fk_gpio_data_writes(), 0);
    EXPECT_EQ(fk_gpio_oe_writes(), 2);
}

TEST_F(ViI2C, GetReadsTheLineLevels)
{
    EXPECT_EQ(__VIGetSCL(), 1);
    EXPECT_EQ(__VIGetSDA(), 1);
    __VISetSCL(0);
    EXPECT_EQ(__VIGetSCL(), 0);
    EXPECT_EQ(__VIGetSDA(), 1);
    __VISetSDA(0);
    __VISetSCL(1);
    EXPECT_EQ(__VIGetSCL(), 1);
    EXPECT_EQ(__VIGetSDA(), 0);
}

// A line that cannot be read counts as released, so a sender sees no
// acknowledge rather than a false one.
TEST_F(ViI2C, UnreadableLineCountsAsHigh)
{
    __VISetSDA(0);
    const char* faults[] = {"LOCK", "SEL", "IMM", "SYNC"};
    for (const char* f : faults) {
        SCOPED_TRACE(f);
        fk_exi_fail(f, 0);
        EXPECT_EQ(__VIGetSDA(), 1);
        EXPECT_FALSE(fk_exi_locked(0));
    }
    EXPECT_EQ(__VIGetSDA(), 0);
}

TEST_F(ViI2C, BytesReachTheEncoderThroughTheLines)
{
    __VIInitI2C();
    u8 msg[] = {0x10, 0xAB, 0xCD};
    EXPECT_TRUE(__VISendI2CData(0x88, msg, 3));
    ASSERT_EQ(fk_i2c_pair_count(), 2);
    u8 sub, v;
    fk_i2c_pair(0, &sub, &v);
    EXPECT_EQ(sub, 0x10);
    EXPECT_EQ(v, 0xAB);
    fk_i2c_pair(1, &sub, &v);
    EXPECT_EQ(sub, 0x11);
    EXPECT_EQ(v, 0xCD);
    EXPECT_EQ(fk_i2c_starts(), 1);
    EXPECT_EQ(fk_i2c_stops(), 1);
    EXPECT_EQ(fk_i2c_nacks(), 0);
    EXPECT_STREQ(fk_i2c_errors(), "");
    EXPECT_EQ(test_i2c_scl_stuck(), 0);
}

TEST_F(ViI2C, EncoderAnswersOnlyItsAddressOutOfResetAndEnabled)
{
    u8 msg[] = {0x00, 0x01};
    EXPECT_FALSE(__VISendI2CData(0x88, msg, 2));  // still in reset
    __VIInitI2C();
    EXPECT_FALSE(__VISendI2CData(0x8A, msg, 2));
    EXPECT_FALSE(__VISendI2CData(0x89, msg, 2));
    EXPECT_EQ(fk_i2c_pair_count(), 0);
    EXPECT_EQ(fk_i2c_nacks(), 3);
    EXPECT_TRUE(__VISendI2CData(0x88, msg, 2));
    EXPECT_EQ(fk_i2c_pair_count(), 1);
}

TEST_F(ViI2C, InitPhilipsLoadsTheNtscRegisters)
{
    // The encoder's NTSC set-up, worked from the register map by hand:
    // zero below 0x26, four range-0 values, zero to 0x39, 0x3A, and 38
    // range-1 values from 0x5A.
    std::vector<std::pair<int, int>> want;
    for (int s = 0x00; s <= 0x25; s++)
        want.push_back({s, 0});
    const int range0[] = {0x00, 0x00, 0x19, 0x1D};
    for (int i = 0; i < 4; i++)
        want.push_back({0x26 + i, range0[i]});
    for (int s = 0x2A; s <= 0x39; s++)
        want.push_back({s, 0});
    want.push_back({0x3A, 0x13});
    const int range1[] = {0x2D, 0x76, 0xA5, 0x2A, 0x2E, 0x2E, 0x00, 0x15, 0x3F, 0x1F,
                          0x7C, 0xF0, 0x21, 0x55, 0x56, 0x67, 0x58, 0x20, 0xF9, 0x00,
                          0xB0, 0x14, 0x80, 0xE8, 0x10, 0x42, 0x03, 0x03, 0x05, 0x16,
                          0x04, 0x16, 0x18, 0x38, 0x40, 0x00, 0x00, 0x00};
    for (int i = 0; i < 38; i++)
        want.push_back({0x5A + i, range1[i]});
    ASSERT_EQ(want.size(), 97u);

    __VIInitPhilips();

    std::vector<std::pair<int, int>> got;
    for (int i = 0; i < fk_i2c_pair_count(); i++) {
        u8 sub, v;
        fk_i2c_pair(i, &sub, &v);
        got.push_back({sub, v});
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(fk_i2c_starts(), 97);  // one two-byte write per register
    EXPECT_EQ(fk_i2c_stops(), 97);
    EXPECT_EQ(fk_i2c_nacks(), 0);
    EXPECT_STREQ(fk_i2c_errors(), "");
    EXPECT_EQ(test_i2c_scl_stuck(), 0);
    EXPECT_EQ(fk_gpio_data(), 0x04);
    EXPECT_FALSE(fk_exi_locked(0));
}

} // namespace
