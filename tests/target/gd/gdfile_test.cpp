// The GDL loader against files from the independent python writer on a
// fake disc: pointers into the loaded block, the rounded read, each
// failure with its report, code and clean-up, and malformed files refused
// before anything outside the block is read or changed.
#include <fk_dvdfile.h>
#include <fk_gtest.h>
#include <gdl_fixtures.h>
#include <marvesk/gd/GDFile.h>

#include <cstring>
#include <string>

namespace {

// Loads files by name from the fake disc through GDReadDLFile and compares outputs, report text
// and call trace with exact values. SetUp puts every fixture file on the disc. TearDown then fails
// the test if a file is still open or a heap block is still live, so a test whose load succeeds
// must hand the block to release(), while a failing load must have cleaned up by itself.
class GdFileTest : public fk::FkTest {
protected:
    void SetUp() override
    {
        fk::FkTest::SetUp();
        for (const gdfx::File& f : gdfx::files)
            fk_dvd_add_file(f.name, f.data, f.size);
    }
    void TearDown() override
    {
        EXPECT_EQ(fk_dvd_open_count(), 0) << "file left open";
        EXPECT_EQ(fk_heap_live_blocks(), 0) << "block leaked";
        fk::FkTest::TearDown();
    }
    // Returns the loader's own code: 0 on success, a negative number that depends on the failure
    // otherwise.
    s32 load(const char* name)
    {
        // Garbage first: the loader must set every output.
        numDLs_ = numPLs_ = 0xDEAD;
        // An address that is neither null nor a real block, so an output the loader skipped shows
        // up in both the success and the failure checks.
        dls_ = pls_ = reinterpret_cast<GDGList*>(0x1234);
        return GDReadDLFile(name, &numDLs_, &numPLs_, &dls_, &pls_);
    }
    void expectOutputsZero()
    {
        EXPECT_EQ(numDLs_, 0u);
        EXPECT_EQ(numPLs_, 0u);
        EXPECT_EQ(dls_, nullptr);
        EXPECT_EQ(pls_, nullptr);
    }
    // Takes the start of the block, not a list array. The loader returns no block pointer, so
    // callers subtract the array's file offset from dls_ first.
    void release(void* block) { OSFreeToHeap(__OSCurrHeap, block); }

    u32 numDLs_, numPLs_;
    GDGList* dls_;
    GDGList* pls_;
};

TEST_F(GdFileTest, LoadsAndTurnsOffsetsIntoPointers)
{
    ASSERT_EQ(load("valid.gdl"), 0);
    EXPECT_STREQ(fk_trace_text(),
                 "DVDOpen valid.gdl -> 1 | OSAllocFromHeap 0 192 | DVDReadPrio 192 0 2 -> 192 | DVDClose");
    // The list array lies 0x20 into the file. Its two 8-byte entries end at 0x30, where the second
    // array starts, and the last list ends at 0xA0 + 0x20 = 0xC0, the 192 bytes read.
    u8* block = reinterpret_cast<u8*>(dls_) - 0x20;
    EXPECT_EQ(numDLs_, 2u);
    EXPECT_EQ(numPLs_, 1u);
    EXPECT_EQ(reinterpret_cast<u8*>(pls_), block + 0x30);
    EXPECT_EQ(dls_[0].ptr, block + 0x40);
    EXPECT_EQ(dls_[0].byteLength, 0x20u);
    EXPECT_EQ(dls_[1].ptr, block + 0x60);
    EXPECT_EQ(dls_[1].byteLength, 0x40u);
    EXPECT_EQ(pls_[0].ptr, block + 0xA0);
    EXPECT_EQ(pls_[0].byteLength, 0x20u);
    EXPECT_EQ(0, std::memcmp(dls_[0].ptr, gdfx::listA, sizeof gdfx::listA));
    EXPECT_EQ(0, std::memcmp(dls_[1].ptr, gdfx::listB, sizeof gdfx::listB));
    EXPECT_EQ(0, std::memcmp(pls_[0].ptr, gdfx::listP, sizeof gdfx::listP));
    EXPECT_STREQ(fk_report_text(), "");
    release(block);
}

TEST_F(GdFileTest, HundredByteFileReadAsOneHundredTwentyEight)
{
    // The size is rounded up to a multiple of 32 for both the allocation and the read: 100 becomes
    // 128.
    ASSERT_EQ(load("small100.gdl"), 0);
    EXPECT_STREQ(fk_trace_text(),
                 "DVDOpen small100.gdl -> 1 | OSAllocFromHeap 0 128 | DVDReadPrio 128 0 2 -> 128 | DVDClose");
    u8* block = reinterpret_cast<u8*>(dls_) - 0x18;
    EXPECT_EQ(numDLs_, 1u);
    EXPECT_EQ(dls_[0].ptr, block + 0x40);
    EXPECT_EQ(0, std::memcmp(dls_[0].ptr, gdfx::listA, sizeof gdfx::listA));
    release(block);
}

TEST_F(GdFileTest, ListMayEndInTheLoadedBytesPastTheFile)
{
    ASSERT_EQ(load("tail_list.gdl"), 0);
    u8* block = reinterpret_cast<u8*>(dls_) - 0x18;
    // The list ends at 0x60 + 0x20 = 0x80, so the limit it is held to is the rounded block and not
    // the file's size.
    EXPECT_EQ(dls_[0].ptr, block + 0x60);
    EXPECT_EQ(dls_[0].byteLength, 0x20u);
    release(block);
}

TEST_F(GdFileTest, NoListsKeepTheStoredOffsets)
{
    ASSERT_EQ(load("no_lists.gdl"), 0);
    EXPECT_EQ(numDLs_, 0u);
    EXPECT_EQ(numPLs_, 0u);
    EXPECT_EQ(reinterpret_cast<u8*>(pls_) - reinterpret_cast<u8*>(dls_), 8);
    release(reinterpret_cast<u8*>(dls_) - 0x14);

    // Arrays of no entries are never read, wherever they are said to lie.
    ASSERT_EQ(load("no_lists_far_offsets.gdl"), 0);
    // Pointers are 32 bits wide here, so the sums wrap: adding 0xFFFFFFF8 gives block - 8. The
    // subtraction undoes the loader's addition and recovers the real block.
    u8* block = reinterpret_cast<u8*>(dls_) - 0x7FFFFFF0;
    EXPECT_EQ(reinterpret_cast<u8*>(pls_), block + 0xFFFFFFF8u);
    release(block);
}

TEST_F(GdFileTest, LittleEndianHeaderIsABadVersion)
{
    // Shares code -4 with malformed files; only the report text tells the two apart. The trace
    // shows the whole file is read and closed before the version is refused and the block freed.
    EXPECT_EQ(load("little_endian.gdl"), -4);
    expectOutputsZero();
    EXPECT_STREQ(fk_report_text(), "Bad version number for GDL file little_endian.gdl\n");
    EXPECT_STREQ(fk_trace_text(), "DVDOpen little_endian.gdl -> 1 | OSAllocFromHeap 0 96 | "
                                  "DVDReadPrio 96 0 2 -> 96 | DVDClose | OSFreeToHeap 0");
}

TEST_F(GdFileTest, MissingFile)
{
    EXPECT_EQ(load("missing.gdl"), -3);
    expectOutputsZero();
    EXPECT_STREQ(fk_report_text(), "Can't open file missing.gdl\n");
    // Nothing was opened or allocated, so neither a close nor a free may follow.
    EXPECT_STREQ(fk_trace_text(), "DVDOpen missing.gdl -> 0");
}

TEST_F(GdFileTest, AllocationFails)
{
    // Makes the first allocation fail. The file is already open by then and must still be closed,
    // but there is no block to free.
    fk_heap_fail_at(0);
    EXPECT_EQ(load("valid.gdl"), -5);
    expectOutputsZero();
    EXPECT_STREQ(fk_report_text(), "Alloc failed\n");
    EXPECT_STREQ(fk_trace_text(), "DVDOpen valid.gdl -> 1 | OSAllocFromHeap 0 192 -> fail | DVDClose");
}

TEST_F(GdFileTest, ReadErrors)
{
    // A short read (64 of 192 bytes), an error code and an empty read must all end the same way.
    for (s32 result : {64, -1, 0}) {
        SCOPED_TRACE(result);
        // The positions checked below count from the start of the trace, so each round needs an
        // empty one.
        fk_trace_clear();
        fk_report_clear();
        fk_dvd_script_read(result);
        EXPECT_EQ(load("valid.gdl"), -2);
        expectOutputsZero();
        EXPECT_STREQ(fk_report_text(), "Error occurred when reading valid.gdl\n");
        // Entries 0 to 2 are open, allocate and read; the close comes next and the free last.
        EXPECT_EQ(fk_trace_find("DVDClose"), 3);
        EXPECT_EQ(fk_trace_find("OSFreeToHeap 0"), 4);
    }
}

TEST_F(GdFileTest, MalformedFilesAreRefused)
{
    const char* names[] = {
        "dl_count_wraps",  "dl_array_past_end", "pl_array_straddles_end", "list_past_end",
        "list_offset_past_end", "list_wraps", "arrays_overlap", "empty", "version_only",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const std::string file = std::string(name) + ".gdl";
        fk_report_clear();
        fk_trace_clear();
        EXPECT_EQ(load(file.c_str()), -4);
        expectOutputsZero();
        EXPECT_EQ(std::string(fk_report_text()), "Malformed GDL file " + file + "\n");
        // Open, allocate, read, close, free: each of these files is refused only after it has been
        // loaded, and the block is given back.
        EXPECT_EQ(fk_trace_count(), 5);
        EXPECT_STREQ(fk_trace_line(4), "OSFreeToHeap 0");
    }
}

} // namespace
