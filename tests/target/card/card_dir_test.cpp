// Directory update, erase, rename and entry status against the card model
// and the card-core fake. Directory bytes are read back from the card
// image by hand at their stored offsets (entry n at 64 x n: name at 8,
// time at 40; checkCode at 0x1FFA, the checksum pair at 0x1FFC).
#include "card_fixture.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace cardtest;

// Size of a card block and of a directory copy. Multiplying by it turns a block number into an
// image offset: block 5 starts at 5 x 8192 = 0xA000.
constexpr u32 kSector = 8192;

DVDDiskID gDisk;

// Tests edit the directory and FAT in the work area through addFile and chain, run a card call,
// then read the result back from the card image with block. The two edit helpers change memory
// only, so an entry reaches the image when a later directory update writes it. Both need a mounted
// card, because they go through card()->currentDir and card()->currentFat.
class Dir : public CardTest {
protected:
    void SetUp() override
    {
        CardTest::SetUp();
        std::memset(&gDisk, 0, sizeof gDisk);
        std::memcpy(gDisk.gameName, "GMKE", 4);
        std::memcpy(gDisk.company, "01", 2);
    }
    // Mounts slot 0 and names the current game, GMKE by maker 01, which the name searches below
    // match against. A failed ASSERT here returns from this helper only; the calling test carries
    // on.
    void mountWith(const FkCardGeometry* g)
    {
        mount(0, g);
        ASSERT_EQ(CARDSetDiskID(0, &gDisk), 0);
    }
    // The work area holds two directory copies, 0x2000 bytes apart. One of them is in force at a
    // time, and currentDir points to it.
    CARDDir* dir0() { return reinterpret_cast<CARDDir*>(workArea() + 0x2000); }
    CARDDir* dir1() { return reinterpret_cast<CARDDir*>(workArea() + 0x4000); }
    // A file entry of the in-force directory.
    void addFile(int fileNo, const char* game, const char* company, const char* name, u16 start = 5, u16 blocks = 1)
    {
        CARDDir* e = &card()->currentDir[fileNo];
        std::memset(e, 0, sizeof *e);
        std::memcpy(e->gameName, game, 4);
        std::memcpy(e->company, company, 2);
        // The entry was zeroed first and strncpy pads with zeros, so a short name ends in NULs. A
        // name that fills the whole field has no terminator, hence the bounded reads elsewhere.
        std::strncpy(reinterpret_cast<char*>(e->fileName), name, CARD_FILENAME_MAX);
        e->startBlock = start;
        e->length = blocks;
    }
    // Links the blocks in the order given: {5, 9, 7} sets FAT[5] = 9, FAT[9] = 7 and FAT[7] to the
    // end mark. The list needs at least one block, since the last line indexes size() - 1.
    void chain(std::initializer_list<u16> blocks)
    {
        const u16* b = blocks.begin();
        for (size_t i = 0; i + 1 < blocks.size(); i++)
            card()->currentFat[b[i]] = b[i + 1];
        card()->currentFat[b[blocks.size() - 1]] = FK_CARD_FAT_LAST;
    }
    std::vector<u8> block(u32 n)
    {
        std::vector<u8> v(8192);
        // The offset follows the mounted card's sector size while the length is fixed at 8192, so
        // the two agree only for cards with 8192-byte sectors, as used here.
        fk_card_image_read(0, static_cast<u32>(card()->sectorSize) * n, v.data(), 8192);
        return v;
    }
    // The card log's lines that start with prefix, joined with " | ".
    std::string logOf(const char* prefix)
    {
        std::string s;
        for (int i = 0; i < fk_card_log_count(0); i++) {
            std::string line = fk_card_log_line(0, i);
            // rfind with position 0 can match only at the start of the line, which makes this a
            // prefix test.
            if (line.rfind(prefix, 0) == 0)
                s += (s.empty() ? "" : " | ") + line;
        }
        return s;
    }
};

// Builds the value byte by byte, so the host's byte order does not matter. The top bytes are
// widened to u32 before the shift, because a set high bit would not fit in int.
u32 be32(const u8* p) { return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | p[2] << 8 | p[3]; }

// The card-core fake's checksum, computed again from its definition.
void expectChecksum(const std::vector<u8>& blk)
{
    // Both sums wrap at 16 bits and cover the 4094 words before the pair, checkCode included. Each
    // word and its complement add up to 0xFFFF, so sum + inv comes to 0xF002 (that is, -4094)
    // modulo 0x10000 for any content.
    u16 sum = 0, inv = 0;
    for (int i = 0; i < 0x1FFC; i += 2) {
        sum = static_cast<u16>(sum + be16(&blk[i]));
        inv = static_cast<u16>(inv + (be16(&blk[i]) ^ 0xFFFF));
    }
    EXPECT_EQ(be16(&blk[0x1FFC]), sum);
    EXPECT_EQ(be16(&blk[0x1FFE]), inv);
    u16 fkSum, fkInv;
    // Running the fake's own routine over the same bytes ties the hand-made sums to it; a change
    // to either one shows up here.
    __CARDCheckSum(const_cast<u8*>(blk.data()), 0x1FFC, &fkSum, &fkInv);
    EXPECT_EQ(fkSum, sum);
    EXPECT_EQ(fkInv, inv);
}

// The length is capped at 32 because a full-length name is stored without a NUL.
std::string name(const CARDDir& e) { return std::string(reinterpret_cast<const char*>(e.fileName), strnlen(reinterpret_cast<const char*>(e.fileName), 32)); }

// ---- Directory update -------------------------------------------------------------

TEST_F(Dir, TwoUpdatesWriteBlockOneThenBlockTwo)
{
    mountWith(nullptr);
    // The rest of the test depends on this start: dir0 goes to block 1 and dir1 to block 2, so the
    // first update must write block 1.
    ASSERT_EQ(card()->currentDir, dir0());
    addFile(3, "GMKE", "01", "first");
    CARDControl* c;
    // Claims the slot. __CARDUpdateDir gives it back when it finishes, so each update in these
    // tests needs a fresh claim first.
    ASSERT_EQ(__CARDGetControlBlock(0, &c), 0);
    ASSERT_EQ(__CARDUpdateDir(0, apiCallback), 0);
    settle();
    EXPECT_EQ(gApi.text(), "0:0");
    EXPECT_EQ(CARDGetResultCode(0), 0);  // the update released the slot
    std::vector<u8> b1 = block(1);
    // The update raises checkCode by one before writing, here from 0 to 1. The higher number marks
    // the newer of the two blocks.
    EXPECT_EQ(static_cast<s16>(be16(&b1[0x1FFA])), 1);
    expectChecksum(b1);
    EXPECT_EQ(std::memcmp(&b1[3 * 64 + 8], "first", 6), 0);
    EXPECT_EQ(be16(&block(2)[0x1FFA]), 0);  // block 2 untouched
    // Only after a good write is the new content copied to the other buffer and that buffer put in
    // force. The next update therefore goes to the other block and leaves this one as a fallback.
    EXPECT_EQ(card()->currentDir, dir1());
    EXPECT_EQ(std::memcmp(dir0(), dir1(), 8192), 0);
    // The checksum pair and checkCode are set in the work area too, so memory and card match over
    // all 8192 bytes.
    EXPECT_EQ(std::memcmp(dir0(), b1.data(), 8192), 0);

    ASSERT_EQ(__CARDGetControlBlock(0, &c), 0);
    ASSERT_EQ(__CARDUpdateDir(0, apiCallback), 0);
    settle();
    EXPECT_EQ(gApi.text(), "0:0 0:0");
    std::vector<u8> b2 = block(2);
    EXPECT_EQ(static_cast<s16>(be16(&b2[0x1FFA])), 2);
    expectChecksum(b2);
    EXPECT_EQ(block(1), b1);  // the earlier directory stays on the card
    EXPECT_EQ(card()->currentDir, dir0());
    EXPECT_EQ(std::memcmp(dir0(), dir1(), 8192), 0);
    // The order matters: the buffer is stored from the data cache to memory before the write that
    // transfers it.
    EXPECT_STREQ(fk_trace_text(), "DCStoreRange 80402000 2000 | __CARDWrite 0 00002000 2000 | "
                                  "DCStoreRange 80404000 2000 | __CARDWrite 0 00004000 2000");
    EXPECT_EQ(logOf("ERASE"), "ERASE 00002000 | ERASE 00004000");
    // One page program per 128-byte page: 64 for each directory block, 128 for both updates.
    EXPECT_EQ(fk_card_count(0, 0xF2), 2 * 8192 / 128);
}

TEST_F(Dir, FailedWriteLeavesTheCopyInForce)
{
    mountWith(nullptr);
    CARDControl* c;
    fk_card_status_error(0, 0xF2, 0x18, 3);  // the first page fails three times
    ASSERT_EQ(__CARDGetControlBlock(0, &c), 0);
    ASSERT_EQ(__CARDUpdateDir(0, apiCallback), 0);
    settle();
    EXPECT_EQ(gApi.text(), "0:-5");
    EXPECT_EQ(CARDGetResultCode(0), -5);
    // The switch of copies happens on success only, so a retry starts from the same buffer and
    // aims at the same block.
    EXPECT_EQ(card()->currentDir, dir0());
    EXPECT_EQ(block(1)[0x1FFA], 0xFF);  // erased, not written

    ASSERT_EQ(__CARDGetControlBlock(0, &c), 0);
    ASSERT_EQ(__CARDUpdateDir(0, apiCallback), 0);
    settle();
    EXPECT_EQ(gApi.text(), "0:-5 0:0");
    EXPECT_EQ(logOf("ERASE"), "ERASE 00002000 | ERASE 00002000");  // the same block again
    // The failed attempt had already raised checkCode in memory from 0 to 1, so the retry writes
    // 2. Gaps in the sequence are normal after a failure.
    EXPECT_EQ(static_cast<s16>(be16(&block(1)[0x1FFA])), 2);
    EXPECT_EQ(card()->currentDir, dir1());

    // A failed erase: nothing written, the copy in force stays.
    fk_card_status_error(0, 0xF1, 0x18, 3);
    ASSERT_EQ(__CARDGetControlBlock(0, &c), 0);
    ASSERT_EQ(__CARDUpdateDir(0, apiCallback), 0);
    settle();
    EXPECT_EQ(gApi.text(), "0:-5 0:0 0:-5");
    EXPECT_EQ(card()->currentDir, dir1());
    EXPECT_EQ(be16(&block(2)[0x1FFA]), 0);
    // The two are the failed write and its retry. The third update stopped at the erase and did
    // not get as far as a write.
    EXPECT_EQ(fk_cardcore_write_count(), 2);
}

TEST_F(Dir, UpdateChecks)
{
    EXPECT_EQ(__CARDUpdateDir(0, apiCallback), -3);  // no card
    // Checking builds stop with a panic on a bad argument, while the others return -128. Tests of
    // bad arguments need both branches.
    if (kChecking) {
        FK_EXPECT_PANIC("Failed assertion 0 <= chan && chan < 2", __CARDUpdateDir(2, apiCallback));
        EXPECT_STREQ(fk_panic_file(), "CARDDir");
        // Nothing has been mounted in this test, so no directory copy is in force yet.
        FK_EXPECT_PANIC("Failed assertion card->currentDir", __CARDGetDirBlock(card()));
    } else {
        EXPECT_EQ(__CARDUpdateDir(2, apiCallback), -128);
        EXPECT_EQ(__CARDUpdateDir(-1, apiCallback), -128);
    }
}

// ---- Erase ----------------------------------------------------------------------------

TEST_F(Dir, EraseFollowsTheFatChainThenUpdatesTheDirectoryOnce)
{
    // The erase addresses are the chain's blocks times 0x2000: 5 gives 0xA000, 9 gives 0x12000, 7
    // gives 0xE000. The directory's block 1 comes last. pageWrites is one directory block in
    // pages: 8192 / 128 = 64 or 8192 / 512 = 16.
    struct Row {
        u16 pageSize;
        const char* erases;
        int pageWrites;
    } rows[] = {
        {128, "ERASE 0000A000 | ERASE 00012000 | ERASE 0000E000 | ERASE 00002000", 64},
        {512, "", 16},  // these cards erase as they write: no 0xF1 at all
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pageSize);
        // The logs, counters and mounted state of one row would spoil the counts of the next, so
        // each row starts again from reset and CARDInit.
        fk_reset();
        std::memset(__CARDBlock, 0, sizeof __CARDBlock);
        CARDInit();
        gApi.clear();
        FkCardGeometry g{16, r.pageSize, static_cast<s32>(kSector), 251, 0xC221, 4};
        mountWith(&g);
        addFile(3, "GMKE", "01", "data", 5, 3);
        // The chain is out of order on purpose: code that simply counted up from the start block
        // would erase 5, 6, 7 and fail the log check.
        chain({5, 9, 7});
        const u8 used[16] = {0x11, 0x22};
        for (u32 b : {5u, 9u, 7u})
            fk_card_image_write(0, b * kSector, used, sizeof used);
        // The cast keeps the product in 64 bits, as 1234 seconds of ticks overflow 32. The 5 extra
        // ticks must vanish when the time is cut to whole seconds.
        fk_time_set(static_cast<OSTime>(40000000) * 1234 + 5);
        CARDFileInfo fi{};
        fi.chan = 0;
        fi.fileNo = 3;
        EXPECT_EQ(CARDErase(&fi, 3 * static_cast<s32>(kSector), 0), 0);
        EXPECT_EQ(logOf("ERASE"), r.erases);
        EXPECT_EQ(fk_card_count(0, 0xF2), r.pageWrites);
        EXPECT_EQ(fk_cardcore_write_count(), 1);
        EXPECT_EQ(CARDGetResultCode(0), 0);
        // On the 512-byte-page card the data blocks get neither an erase nor a write, since all 16
        // page writes belong to the directory. They keep their old bytes, so only the 128 row can
        // expect 0xFF.
        if (r.pageSize == 128)
            for (u32 b : {5u, 9u, 7u})
                EXPECT_EQ(block(b)[0], 0xFF) << b;
        std::vector<u8> b1 = block(1);
        EXPECT_EQ(be32(&b1[3 * 64 + 40]), 1234u);  // seconds of the OS time base
        EXPECT_EQ(static_cast<s16>(be16(&b1[0x1FFA])), 1);
        // The walk stops on the last block and does not step past it: iBlock stays at 7 and offset
        // at that block's start, 2 x 8192, not at the end of the range.
        EXPECT_EQ(fi.iBlock, 7);
        EXPECT_EQ(fi.offset, 2 * static_cast<s32>(kSector));
    }
}

// How deep the stack was when the directory update started (the test's
// own DCStoreRange recorder, which still traces like the fake kit's).
uintptr_t gStoreRangeStack;
// The address of a local stands for the current stack depth. The trace format must stay as it is,
// because the two-update test compares the whole text.
extern "C" void DCStoreRange(void* addr, u32 n)
{
    volatile char here = 0;
    gStoreRangeStack = reinterpret_cast<uintptr_t>(&here);
    fk_trace("DCStoreRange %08x %x", static_cast<u32>(reinterpret_cast<uintptr_t>(addr)), n);
}

TEST_F(Dir, ErasingALongChainOnALargePageCardKeepsTheStackFlat)
{
    // Every erase completes at once on these cards; 1500 blocks walked by
    // recursion would take tens of kilobytes of stack.
    FkCardGeometry g{128, 512, static_cast<s32>(kSector), 2043, 0xC221, 4};
    mountWith(&g);
    const u16 blocks = 1500;
    addFile(3, "GMKE", "01", "long", 5, blocks);
    // Gives a straight run from 5 to 1504: the loop links 5 to 1503, each to the next, and the
    // line after it ends the chain at 1504.
    for (u16 b = 5; b < 5 + blocks - 1; b++)
        card()->currentFat[b] = static_cast<u16>(b + 1);
    card()->currentFat[5 + blocks - 1] = FK_CARD_FAT_LAST;
    CARDFileInfo fi{};
    fi.chan = 0;
    fi.fileNo = 3;
    volatile char base = 0;
    // Cleared so that the check after the call proves the recorder ran inside CARDEraseAsync,
    // before settle.
    gStoreRangeStack = 0;
    ASSERT_EQ(CARDEraseAsync(&fi, blocks * static_cast<s32>(kSector), 0, apiCallback), 0);
    ASSERT_NE(gStoreRangeStack, 0u);
    // The stack grows downwards, so base minus the recorded address is the depth used. The limit
    // of 4096 leaves under 3 bytes per block, which no recursion over 1500 blocks could meet.
    EXPECT_LT(reinterpret_cast<uintptr_t>(&base) - gStoreRangeStack, 4096u);
    settle();
    EXPECT_EQ(gApi.text(), "0:0");
    EXPECT_EQ(fi.iBlock, 5 + blocks - 1);
}

TEST_F(Dir, EraseErrors)
{
    mountWith(nullptr);
    addFile(3, "GMKE", "01", "data", 5, 2);
    // Block 5 is valid and gets erased. The next link, 3, is then rejected with -6 before the
    // directory is written.
    chain({5, 3});  // the chain leaves the data area
    CARDFileInfo fi{};
    fi.chan = 0;
    fi.fileNo = 3;
    EXPECT_EQ(CARDErase(&fi, 2 * static_cast<s32>(kSector), 0), -6);
    EXPECT_EQ(logOf("ERASE"), "ERASE 0000A000");
    EXPECT_EQ(CARDGetResultCode(0), -6);
    EXPECT_EQ(fk_cardcore_write_count(), 0);

    fk_cardcore_access_result("writable", -10);
    fk_exi_log_clear();
    EXPECT_EQ(CARDErase(&fi, static_cast<s32>(kSector), 0), -10);
    EXPECT_EQ(CARDGetResultCode(0), -10);
    // Write permission is checked before any card traffic, so a refused erase leaves the bus log
    // empty.
    EXPECT_EQ(fk_exi_log_count(), 0);

    // A remaining length that turned negative cancels the erase.
    ASSERT_EQ(CARDEraseAsync(&fi, static_cast<s32>(kSector), 0, apiCallback), 0);
    // The first block's erase has been started but its completion runs in settle, so the walk sees
    // the changed length when it resumes.
    fi.length = -1;
    settle();
    EXPECT_EQ(gApi.text(), "0:-14");
    EXPECT_EQ(CARDGetResultCode(0), -14);

    if (kChecking) {
        FK_EXPECT_PANIC("Failed assertion OFFSET(offset, card->sectorSize) == 0",
                        CARDEraseAsync(&fi, static_cast<s32>(kSector), 4096, apiCallback));
        EXPECT_STREQ(fk_panic_file(), "CARDErase");
        __CARDBlock[0].result = 0;  // the stopped call held the slot
        FK_EXPECT_PANIC("Failed assertion OFFSET(length, card->sectorSize) == 0",
                        CARDEraseAsync(&fi, 4096, 0, apiCallback));
        __CARDBlock[0].result = 0;
        FK_EXPECT_PANIC("Failed assertion 0 < length", CARDEraseAsync(&fi, 0, 0, apiCallback));
    } else {
        EXPECT_EQ(CARDEraseAsync(&fi, static_cast<s32>(kSector), 4096, apiCallback), -128);
        EXPECT_EQ(CARDGetResultCode(0), -128);  // released
        EXPECT_EQ(CARDErase(&fi, 4096, 0), -128);
        EXPECT_EQ(CARDGetResultCode(0), -128);
    }
    // Calls refused by their return value must not run the callback as well; the text still holds
    // just the cancelled erase.
    EXPECT_EQ(gApi.text(), "0:-14");
}

// ---- Rename ---------------------------------------------------------------------------------

class Rename : public Dir {
protected:
    void SetUp() override
    {
        // Must come before the mount, as it fills the disk ID that mountWith passes on.
        Dir::SetUp();
        mountWith(nullptr);
        // The entry numbers are used directly by the tests. 2 and 10 share a name and differ in
        // maker, 8 and 9 are true duplicates, and the even gaps leave empty entries for the search
        // to skip.
        addFile(2, "GMKE", "01", "save1");
        addFile(4, "GMKE", "01", "save2");
        addFile(6, "XXXX", "99", "save3");  // another game's
        addFile(8, "GMKE", "01", "dup");
        addFile(9, "GMKE", "01", "dup");
        addFile(10, "GMKE", "02", "save1");  // another maker's
    }
};

TEST_F(Rename, RenamesTheLastMatchAndWritesTheDirectory)
{
    const char* longest = "abcdefghijklmnopqrstuvwxyz012345";  // 32 bytes
    fk_time_set(static_cast<OSTime>(40000000) * 77);
    EXPECT_EQ(CARDRename(0, "save2", longest), 0);
    CARDDir* e = &card()->currentDir[4];
    EXPECT_EQ(std::memcmp(e->fileName, longest, 32), 0);
    EXPECT_EQ(e->time, 77u);
    std::vector<u8> b1 = block(1);
    EXPECT_EQ(std::memcmp(&b1[4 * 64 + 8], longest, 32), 0);
    EXPECT_EQ(be32(&b1[4 * 64 + 40]), 77u);

    // Entries 8 and 9 both match. The search runs through the whole directory and keeps the last
    // hit, so 9 is renamed and 8 is left alone.
    EXPECT_EQ(CARDRename(0, "dup", "dupx"), 0);
    EXPECT_EQ(name(card()->currentDir[8]), "dup");
    EXPECT_EQ(name(card()->currentDir[9]), "dupx");
    // The new name must fill the field: 4 characters and 28 zeros make 32, with nothing of an
    // older name left behind.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&card()->currentDir[9].fileName[4]), 28), std::string(28, '\0'));
    EXPECT_EQ(fk_cardcore_write_count(), 2);
}

TEST_F(Rename, Refusals)
{
    // claims tells whether the call got as far as taking the slot. Over-long names are turned down
    // before that, so the result code keeps its marker; search failures come after it and are left
    // as the slot's result.
    struct Row {
        const char* from;
        const char* to;
        s32 result;
        bool claims;
    } rows[] = {
        {"save1", "save1", -7, true},   // its own name
        {"save1", "dup", -7, true},     // in use
        {"save3", "other", -4, true},   // only another game has it
        {"nosuch", "other", -4, true},
        {"save1", "abcdefghijklmnopqrstuvwxyz0123456", -12, false},  // 33 bytes
        {"abcdefghijklmnopqrstuvwxyz0123456", "x", -12, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.from) + " -> " + r.to);
        __CARDBlock[0].result = 5;  // marks "not claimed"
        EXPECT_EQ(CARDRename(0, r.from, r.to), r.result);
        EXPECT_EQ(CARDGetResultCode(0), r.claims ? r.result : 5);
    }
    fk_cardcore_access_result("writable", -10);
    EXPECT_EQ(CARDRename(0, "save1", "fresh"), -10);
    EXPECT_EQ(CARDGetResultCode(0), -10);
    EXPECT_EQ(fk_cardcore_write_count(), 0);
    // The refusal must come before the entry is changed in memory, or a later update would write
    // the new name out.
    EXPECT_EQ(name(card()->currentDir[2]), "save1");
}

TEST_F(Rename, BadNamesAndChannels)
{
    // The literal is split because a, b and c are hex digits and would otherwise be read as part
    // of the \xff escape.
    const char ff[] = "\xff" "abc";
    __CARDBlock[0].result = 5;
    if (kChecking) {
        FK_EXPECT_PANIC("Failed assertion *old != 0x00 && *new != 0x00", CARDRename(0, "save1", ""));
        EXPECT_STREQ(fk_panic_file(), "CARDRename");
        FK_EXPECT_PANIC("Failed assertion *old != 0xff && *new != 0xff", CARDRename(0, ff, "x"));
        FK_EXPECT_PANIC("Failed assertion 0 <= chan && chan < 2", CARDRename(2, "a", "b"));
    } else {
        EXPECT_EQ(CARDRename(0, "save1", ""), -128);
        EXPECT_EQ(CARDRename(0, "", "x"), -128);
        EXPECT_EQ(CARDRename(0, ff, "x"), -128);
        EXPECT_EQ(CARDRename(0, "x", ff), -128);
        EXPECT_EQ(CARDRename(2, "a", "b"), -128);
        EXPECT_EQ(CARDRenameAsync(-1, "a", "b", apiCallback), -128);
    }
    EXPECT_EQ(CARDGetResultCode(0), 5);  // never claimed
}

// ---- Entry status ------------------------------------------------------------------------------

class StatEx : public Rename {};

TEST_F(StatEx, GetCopiesTheWholeEntry)
{
    card()->currentDir[2].iconSpeed = 0x1234;
    CARDDir out;
    // A filler that differs from the entry's contents, so that a partial copy, or a write on the
    // refused path, becomes visible.
    std::memset(&out, 0xEE, sizeof out);
    EXPECT_EQ(__CARDGetStatusEx(0, 2, &out), 0);
    EXPECT_EQ(std::memcmp(&out, &card()->currentDir[2], 64), 0);
    EXPECT_EQ(CARDGetResultCode(0), 0);

    std::memset(&out, 0xEE, sizeof out);
    fk_cardcore_access_result("readable", -10);
    EXPECT_EQ(__CARDGetStatusEx(0, 2, &out), -10);
    EXPECT_EQ(out.gameName[0], 0xEE);
    EXPECT_EQ(CARDGetResultCode(0), -10);

    __CARDBlock[0].result = 5;
    // Valid numbers end at 126. Entry 127 would start at 127 x 64 = 0x1FC0 and overlap checkCode
    // and the checksums at the end of the block.
    EXPECT_EQ(__CARDGetStatusEx(0, 127, &out), -128);
    EXPECT_EQ(__CARDGetStatusEx(0, -1, &out), -128);
    EXPECT_EQ(__CARDSetStatusEx(0, 127, &out), -128);
    EXPECT_EQ(CARDGetResultCode(0), 5);  // no claim
    EXPECT_EQ(__CARDGetStatusEx(2, 0, &out), -128);
}

TEST_F(StatEx, SetNormalisesTheCallersEntry)
{
    CARDDir in = card()->currentDir[4];
    std::memcpy(in.fileName, "ab\0xyz", 6);
    in.startBlock = 99;
    in.length = 42;
    in.time = 555;
    in.iconAddr = 0x11223344;
    in.commentAddr = 0x55667788;
    in.copyTimes = 3;
    in.bannerFormat = 2;
    EXPECT_EQ(__CARDSetStatusEx(0, 4, &in), 0);
    EXPECT_EQ(std::memcmp(in.fileName, "ab\0\0\0\0", 6), 0);  // the caller's bytes after the NUL
    CARDDir* e = &card()->currentDir[4];
    EXPECT_EQ(name(*e), "ab");
    EXPECT_EQ(e->startBlock, 5);  // never copied
    EXPECT_EQ(e->length, 1);
    // The time is taken from the caller, unlike rename and erase, which stamp the current clock.
    EXPECT_EQ(e->time, 555u);
    EXPECT_EQ(e->iconAddr, 0x11223344u);
    EXPECT_EQ(e->commentAddr, 0x55667788u);
    EXPECT_EQ(e->copyTimes, 3);
    EXPECT_EQ(e->bannerFormat, 2);
    EXPECT_EQ(fk_cardcore_write_count(), 1);
    EXPECT_EQ(be32(&block(1)[4 * 64 + 40]), 555u);

    // With 0x20 both game and maker are blanked, with 0x40 the game only. The blanking is done in
    // the caller's entry as well as in the directory.
    struct Row {
        u8 permission;
        const char* game;
        const char* company;
    } rows[] = {{0x20, "\0\0\0\0", "\0\0"}, {0x40, "\0\0\0\0", "01"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.permission));
        CARDDir p = card()->currentDir[2];
        // The previous pass stored a blanked identity in entry 2, so it is put back here;
        // otherwise the second row would have nothing left to clear.
        std::memcpy(p.gameName, "GMKE", 4);
        std::memcpy(p.company, "01", 2);
        p.permission = r.permission;
        fk_cardcore_access_result("writable", 0);
        EXPECT_EQ(__CARDSetStatusEx(0, 2, &p), 0);
        EXPECT_EQ(std::memcmp(p.gameName, r.game, 4), 0);
        EXPECT_EQ(std::memcmp(p.company, r.company, 2), 0);
        EXPECT_EQ(std::memcmp(card()->currentDir[2].gameName, r.game, 4), 0);
        EXPECT_EQ(std::memcmp(card()->currentDir[2].company, r.company, 2), 0);
        EXPECT_EQ(card()->currentDir[2].permission, r.permission);
    }
}

TEST_F(StatEx, SetRefusesAClashButSkipsTheSearchWhenTheNameStays)
{
    CARDDir in = card()->currentDir[4];
    // Six bytes include the NUL. The rest of the field is already zero, so this equals entry 2's
    // name over the full 32 bytes.
    std::memcpy(in.fileName, "save1", 6);  // entry 2's name, same game and maker
    EXPECT_EQ(__CARDSetStatusEx(0, 4, &in), -7);
    EXPECT_EQ(CARDGetResultCode(0), -7);
    EXPECT_EQ(name(card()->currentDir[4]), "save2");
    EXPECT_EQ(fk_cardcore_write_count(), 0);

    // Only iconSpeed changes: a search would find the entry itself.
    in = card()->currentDir[4];
    in.iconSpeed = 0x0303;
    EXPECT_EQ(__CARDSetStatusEx(0, 4, &in), 0);
    EXPECT_EQ(card()->currentDir[4].iconSpeed, 0x0303);
    EXPECT_EQ(fk_cardcore_write_count(), 1);
    // iconSpeed is stored at byte 50 of an entry, so entry 4's copy is at 4 x 64 + 50 = 306.
    EXPECT_EQ(be16(&block(1)[4 * 64 + 50]), 0x0303);

    __CARDBlock[0].result = 5;
    // A first byte of 0xFF or 0 is refused before the slot is claimed, which is why the marker 5
    // survives both calls.
    in.fileName[0] = 0xFF;
    EXPECT_EQ(__CARDSetStatusEx(0, 4, &in), -128);
    in.fileName[0] = 0;
    EXPECT_EQ(__CARDSetStatusExAsync(0, 4, &in, apiCallback), -128);
    EXPECT_EQ(CARDGetResultCode(0), 5);
    fk_cardcore_access_result("writable", -10);
    // Restores the name to save2, so that the denied write access is the only reason left to
    // refuse.
    in.fileName[0] = 's';
    EXPECT_EQ(__CARDSetStatusEx(0, 4, &in), -10);
    EXPECT_EQ(CARDGetResultCode(0), -10);
}

}  // namespace
