// The debugger stubs answer their fixed values whatever they are passed.
#include "fk_gtest.h"

#include <marvesk/amc/Exi2Stubs.h>
#include <marvesk/db/DB.h>

namespace {

using fk::FkTest;

TEST_F(FkTest, StubsAnswerTheirFixedValues)
{
    char buf[16] = {};
    vu8* flag = nullptr;
    struct {
        const char* name;
        int got, want;
    } cases[] = {
        {"Hu_IsStub", Hu_IsStub(), 1},
        {"DBQueryData", static_cast<int>(DBQueryData()), 0},
        {"DBRead", static_cast<int>(DBRead(buf, sizeof buf)), 0},
        {"DBWrite", static_cast<int>(DBWrite(buf, sizeof buf)), 0},
        {"EXI2_Poll", EXI2_Poll(), 0},
        {"EXI2_ReadN", EXI2_ReadN(buf, sizeof buf), 0},
        {"EXI2_WriteN", EXI2_WriteN(buf, sizeof buf), 0},
        {"AMC_IsStub", AMC_IsStub(), 1},
    };
    for (auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;

    // The do-nothing calls leave memory and registers alone.
    DBInitComm(&flag, nullptr);
    DBInitInterrupts();
    DBOpen();
    DBClose();
    EXI2_Init(&flag, nullptr);
    EXI2_EnableInterrupts();
    EXI2_Reserve();
    EXI2_Unreserve();
    EXPECT_EQ(flag, nullptr);
    for (char ch : buf)
        EXPECT_EQ(ch, 0);
    EXPECT_EQ(fk_spr_count(), 0);
    EXPECT_EQ(fk_mmio_count(), 0);
}

TEST_F(FkTest, StubsIgnoreExtraArguments)
{
    // Callers of the real layers pass other argument lists; the ppc32 calling
    // convention makes extra ones harmless.
    auto read = reinterpret_cast<u32 (*)(int, int, int, int, int, int, int, int)>(DBRead);
    auto poll = reinterpret_cast<int (*)(int, int, int)>(EXI2_Poll);
    EXPECT_EQ(read(1, 2, 3, 4, 5, 6, 7, 8), 0u);
    EXPECT_EQ(poll(9, 9, 9), 0);
}

} // namespace
