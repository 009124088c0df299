// Disc identity helpers and the drive-error record.
#include <fk_gtest.h>
#include <fk_osreset.h>
#include <marvesk/dvd/dvd.h>
#include <marvesk/os/OSBootInfo.h>
#include <marvesk/private/dvd.h>

#include <cstddef>
#include <cstring>

namespace {

// The tests below compare whole structures byte by byte, so the field offsets are pinned at
// compile time; a shifted field stops the build.
MV_STATIC_ASSERT(offsetof(OSBootInfo, magic) == 32);
MV_STATIC_ASSERT(offsetof(OSBootInfo, memorySize) == 40);
MV_STATIC_ASSERT(offsetof(OSBootInfo, FSTMaxLength) == 60);
MV_STATIC_ASSERT(offsetof(DVDDiskID, diskNumber) == 6);
MV_STATIC_ASSERT(offsetof(DVDDiskID, streamingBufSize) == 9);

// Builds an id on zeroed memory, so padding and unset fields compare equal. strlen leaves the
// terminator out and no length is checked: "GA" gives two letters followed by two zero bytes,
// which the malformed-name rows rely on, while a name of more than four letters would run on into
// company.
DVDDiskID id(const char* game, const char* company, u8 disk, u8 version, u8 streaming = 0)
{
    DVDDiskID d;
    std::memset(&d, 0, sizeof d);
    std::memcpy(d.gameName, game, std::strlen(game));
    std::memcpy(d.company, company, std::strlen(company));
    d.diskNumber = disk;
    d.gameVersion = version;
    d.streaming = streaming;
    return d;
}

class DiskIdTest : public fk::FkTest {
protected:
    void TearDown() override
    {
        // Checked after every test of this fixture, so a path that returns with the SRAM still
        // locked fails the test that took it.
        EXPECT_FALSE(fk_sram_locked());
        fk::FkTest::TearDown();
    }
};

TEST_F(DiskIdTest, CompareTable)
{
    // An empty game name matches on either side. The disc wildcard 0xFF is tried in the first id
    // and the version wildcard in the second.
    struct { DVDDiskID a, b; BOOL match; const char* what; } cases[] = {
        {id("GAME", "01", 0, 0), id("GAME", "01", 0, 0), TRUE, "equal"},
        {id("GAME", "01", 0, 0), id("GAMF", "01", 0, 0), FALSE, "game differs"},
        {id("", "01", 0, 0), id("GAMF", "01", 0, 0), TRUE, "first game empty"},
        {id("GAME", "01", 0, 0), id("", "01", 0, 0), TRUE, "second game empty"},
        {id("GAME", "01", 0, 0), id("GAME", "02", 0, 0), FALSE, "company differs"},
        {id("GAME", "01", 0xFF, 0), id("GAME", "01", 0x05, 0), TRUE, "disc wildcard"},
        {id("GAME", "01", 0x01, 0), id("GAME", "01", 0x02, 0), FALSE, "disc differs"},
        {id("GAME", "01", 0, 0x12), id("GAME", "01", 0, 0xFF), TRUE, "version wildcard"},
        {id("GAME", "01", 0, 0x12), id("GAME", "01", 0, 0x13), FALSE, "version differs"},
        {id("GAME", "01", 0, 0, 1), id("GAME", "01", 0, 0, 0), TRUE, "streaming ignored"},
    };
    for (auto& c : cases) {
        // Only b gets the mark while a keeps zero there, so a comparison that took in the padding
        // would break the rows that expect TRUE.
        c.b.padding[5] = 0x77;  // padding is not compared
        EXPECT_EQ(DVDCompareDiskID(&c.a, &c.b), c.match) << c.what;
    }
}

TEST_F(DiskIdTest, CompareChecksInOrder)
{
    DVDDiskID good = id("GAME", "01", 0, 0);
    // With both pointers null the message must name id1, which shows that id1 is checked first.
    // The number rows break one BCD digit at a time: 0x1A has a bad low digit, 0xA0 a bad high
    // one, and 0xFE lies just below the wildcard 0xFF without being accepted as one.
    struct { DVDDiskID a, b; bool nullA, nullB; const char* panic; } cases[] = {
        {good, good, true, true, "DVDCompareDiskID(): Specified id1 is NULL\n"},
        {good, good, false, true, "DVDCompareDiskID(): Specified id2 is NULL\n"},
        {id("GA", "01", 0, 0), good, false, false,
         "DVDCompareDiskID(): Specified game name for id1 is neither NULL nor 4 character long\n"},
        {id("GAME", "", 0, 0), good, false, false, "DVDCompareDiskID(): Specified company name for id1 is NULL\n"},
        {id("GAME", "0", 0, 0), good, false, false,
         "DVDCompareDiskID(): Specified company name for id1 is not 2 character long\n"},
        {id("GAME", "01", 0x1A, 0), good, false, false,
         "DVDCompareDiskID(): Specified disk number for id1 is neither 0xff nor a BCD number"},
        {id("GAME", "01", 0, 0xA0), good, false, false,
         "DVDCompareDiskID(): Specified version number for id1 is neither 0xff nor a BCD number"},
        {good, id("GAM", "01", 0, 0), false, false,
         "DVDCompareDiskID(): Specified game name for id2 is neither NULL nor 4 character long\n"},
        {good, id("GAME", "01", 0, 0xFE), false, false,
         "DVDCompareDiskID(): Specified version number for id2 is neither 0xff nor a BCD number"},
    };
    for (auto& c : cases) {
        FK_EXPECT_PANIC(c.panic, DVDCompareDiskID(c.nullA ? nullptr : &c.a, c.nullB ? nullptr : &c.b));
        EXPECT_STREQ(fk_panic_file(), "dvdidutils");
    }
}

TEST_F(DiskIdTest, Generate)
{
    DVDDiskID d;
    // The 0xAB fill makes leftovers visible: the whole-structure compare passes only if the call
    // also clears the bytes it has no argument for, such as streaming and padding.
    std::memset(&d, 0xAB, sizeof d);
    EXPECT_EQ(DVDGenerateDiskID(&d, nullptr, "01", 0, 0), &d);
    // A null game name must come out as four zero bytes, the same as id() leaves for an empty
    // string.
    DVDDiskID want = id("", "01", 0, 0);
    EXPECT_EQ(0, std::memcmp(&d, &want, sizeof d));
    DVDGenerateDiskID(&d, "ABCD", "99", 0x12, 0xFF);
    want = id("ABCD", "99", 0x12, 0xFF);
    EXPECT_EQ(0, std::memcmp(&d, &want, sizeof d));
}

TEST_F(DiskIdTest, GenerateChecksInOrder)
{
    DVDDiskID d;
    // Names one letter short and one letter long are both refused, so the length must be exactly
    // four. d can stay uninitialised because each row is expected to panic and nothing reads it
    // afterwards.
    struct { DVDDiskID* id; const char* game; const char* company; u8 disk, version; const char* panic; } cases[] = {
        {nullptr, "ABCD", "01", 0, 0, "DVDGenerateDiskID(): Specified id is NULL\n"},
        {&d, "ABC", "01", 0, 0, "DVDGenerateDiskID(): Specified game name is neither NULL nor 4 character long\n"},
        {&d, "ABCDE", "01", 0, 0, "DVDGenerateDiskID(): Specified game name is neither NULL nor 4 character long\n"},
        {&d, "ABCD", nullptr, 0, 0, "DVDGenerateDiskID(): Specified company name is NULL\n"},
        {&d, "ABCD", "012", 0, 0, "DVDGenerateDiskID(): Specified company name is not 2 character long\n"},
        {&d, "ABCD", "01", 0x0A, 0, "DVDGenerateDiskID(): Specified disk number is neither 0xff nor a BCD number"},
        {&d, "ABCD", "01", 0, 0xF0, "DVDGenerateDiskID(): Specified version number is neither 0xff nor a BCD number"},
    };
    for (auto& c : cases)
        FK_EXPECT_PANIC(c.panic, DVDGenerateDiskID(c.id, c.game, c.company, c.disk, c.version));
}

TEST_F(DiskIdTest, StoredErrorNumbers)
{
    // The ordinary rows fit 30 times the top byte plus an index for the low 24 bits: 0x01052100
    // gives 30 + 7 = 37 and 0x02040800 gives 60 + 15 = 75. A top byte of 9 counts as 6, so
    // 0x09052100 gives 180 + 7 = 187. Index 29 serves low parts without an entry of their own,
    // such as 0x123456. 0x01234567 and 0x01234568 bypass the sum and give 255 and 254.
    struct { u32 error; u8 stored; } cases[] = {
        {0x00052100, 7},   {0x01052100, 37},  {0x09052100, 187}, {0x00100003, 17},
        {0x00123456, 29},  {0x01234567, 255}, {0x01234568, 254}, {0, 0},
        {0x00100007, 16},  {0x00100000, 17},  {0x00100008, 17},  {0x00100009, 29},
        {0x060B5A01, 191}, {0x000F0000, 29},  {0x02040800, 75},
    };
    for (auto& c : cases) {
        // No row expects 0xEE, so a call that stores nothing fails, even in the row whose result
        // is 0.
        fk_sramex()->dvdErrorCode = 0xEE;
        fk_trace_clear();
        __DVDStoreErrorCode(c.error);
        EXPECT_EQ(fk_sramex_committed()->dvdErrorCode, c.stored) << std::hex << c.error;
        EXPECT_STREQ(fk_trace_text(), "__OSLockSramEx | __OSUnlockSramEx 1");
    }
}

}  // namespace
