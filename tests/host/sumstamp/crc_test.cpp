// The CRC-32 against its published check values and the portable path
// against the fast one.
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "crc.h"

namespace {

// Googletest calls SetUp before each test, so when the tests share a process BuildCrcTable must
// bear being called again.
class Crc : public ::testing::Test {
protected:
    void SetUp() override { BuildCrcTable(); }
};

TEST_F(Crc, TableAndCheckValues)
{
    // CRCTable is a pointer; a null one ends the test here, before it is indexed.
    ASSERT_NE(CRCTable, nullptr);
    EXPECT_EQ(CRCTable[0], 0u);
    EXPECT_EQ(CRCTable[1], 0x77073096u);
    // Index 128 has only its top bit set: seven right shifts bring that bit to the bottom and the
    // eighth XORs in the reflected polynomial, so this entry is the polynomial itself.
    EXPECT_EQ(CRCTable[128], 0xEDB88320u);
    EXPECT_EQ(CRCTable[255], 0x2D02EF8Du);
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(ComputeCrc(check, sizeof check), 0xCBF43926u);
    EXPECT_EQ(ComputeCrcPortable(check, sizeof check), 0xCBF43926u);
    EXPECT_EQ(ComputeCrc(check, 0), 0u);
    EXPECT_EQ(ComputeCrcPortable(check, 0), 0u);
    std::vector<uint8_t> zeros(0x100000, 0);
    EXPECT_EQ(ComputeCrc(zeros.data(), zeros.size()), 0xA738EA1Cu);
    EXPECT_EQ(ComputeCrc(zeros.data(), 0x58000), 0xB182208Du);
    EXPECT_EQ(ComputeCrcPortable(zeros.data(), 0x58000), 0xB182208Du);
}

TEST_F(Crc, PiecesGiveTheWholeBlocksValue)
{
    // "123456789" split at every point, through both paths.
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // Cuts 0 and 9 leave one piece empty, so a zero length must hand back the running value
    // unchanged.
    for (size_t cut = 0; cut <= sizeof check; ++cut) {
        EXPECT_EQ(ContinueCrc(ContinueCrc(0, check, cut), check + cut, sizeof check - cut), 0xCBF43926u) << cut;
        EXPECT_EQ(ContinueCrcPortable(ContinueCrcPortable(0, check, cut), check + cut, sizeof check - cut),
                  0xCBF43926u)
            << cut;
    }
    // 1 MiB of zeros in 128 KiB pieces, as sumstamp reads a chunk.
    std::vector<uint8_t> zeros(0x20000, 0);
    uint32_t crc = 0;
    // 8 * 0x20000 = 0x100000 bytes, hence the value the one-call test expects.
    for (int i = 0; i < 8; ++i) crc = ContinueCrc(crc, zeros.data(), zeros.size());
    EXPECT_EQ(crc, 0xA738EA1Cu);
}

TEST_F(Crc, PortableAndFastAgreeOnEveryLengthAndAlignment)
{
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(9056);
    // The furthest read ends at 7 + 4096 = 4103, inside the 4112 bytes.
    std::vector<uint8_t> data(4096 + 16);
    for (auto& b : data) b = uint8_t(rng());
    for (size_t offset = 0; offset < 8; ++offset)
        for (size_t length : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(63), size_t(64),
                              size_t(65), size_t(255), size_t(1000), size_t(4096)})
            EXPECT_EQ(ComputeCrc(&data[offset], length), ComputeCrcPortable(&data[offset], length))
                << offset << " " << length;
}

} // namespace
