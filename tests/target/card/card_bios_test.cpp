// Memory-card transport against the card model: command bytes, data
// phases, time-outs on the virtual clock, retries, the lock queue,
// removal, slot claims, queries, settings, initialisation and reset.
#include "card_fixture.h"

#include <marvesk/private/hw.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace {

using namespace cardtest;

// Runs the memory-card transport against a modelled card or a bare sink device, and checks
// results, logs and the virtual clock. A test prepares the slot through mount or by setting
// control block fields, starts a command, then moves time with fk_run_events, fk_advance or settle
// so that transfers, card interrupts and alarms take place. A start returns 0 or an error at once,
// and the final result arrives through exiCallback or txCallback, recorded in gExi and gTx as
// channel:result. Tests that loop over rows reset the kit, zero __CARDBlock and call CARDInit
// again, since the fixture's set-up covers only the first row.
class Bios : public CardTest {};

// A sink: a device that takes every byte and never interrupts.
FkExiModel sink()
{
    FkExiModel m{};
    return m;
}

// Renders the bytes sent during one device selection as two-digit hex separated by spaces, so that
// command bytes can be compared as text.
std::string written(int selection)
{
    const u8* b;
    int n = fk_exi_selection_written(selection, &b);
    std::string s;
    // Room for a space, two digits and the terminator, the longest piece a byte can produce.
    char t[4];
    for (int i = 0; i < n; i++) {
        std::snprintf(t, sizeof t, "%s%02X", i ? " " : "", b[i]);
        s += t;
    }
    return s;
}

// Varies only the three values that decide command bytes and time-outs in these tests; the rest is
// the same for each card.
FkCardGeometry geometry(u16 pageSize, s32 sectorSize, u16 cBlock)
{
    return FkCardGeometry{16, pageSize, sectorSize, cBlock, 0xC221, 4};
}

// ---- Command bytes ------------------------------------------------------------

TEST_F(Bios, WritePageAddressBytesFollowThePageSize)
{
    // 0x12380: A1 = 0, A2 = 0x91, A3 = 3, A4 = 0 (worked by hand); with
    // 512-byte pages A1 carries 0x80. A sink takes the bytes whatever the
    // alignment.
    struct Row {
        // How the bytes come about: 0x12380 / 512 is 0x91 with 0x180 left over, and 0x180 / 128 =
        // 3 is the 128-byte page inside that block.
        u16 pageSize;
        const char* bytes;
    } rows[] = {{128, "F2 00 91 03 00"}, {512, "F2 80 91 03 00"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pageSize);
        fk_reset();
        // Zeroing is needed here: CARDInit returns without doing anything on blocks that are
        // already initialised, as InitRunsOnceAndRegistersTheVersionBanner checks.
        std::memset(__CARDBlock, 0, sizeof __CARDBlock);
        CARDInit();
        FkExiModel m = sink();
        fk_exi_plug(0, 0, &m);
        // Nothing is mounted in this test, so the fields the page write depends on are set by
        // hand.
        card()->attached = TRUE;
        card()->pageSize = r.pageSize;
        card()->addr = 0x12380;
        card()->buffer = at(kBuffer);
        EXPECT_EQ(__CARDWritePage(0, exiCallback), 0);
        ASSERT_EQ(fk_exi_selection_count(), 1);
        // Five two-digit bytes and four spaces make 14 characters; the page data follows them in
        // the same selection.
        EXPECT_EQ(written(0).substr(0, 14), r.bytes);
        EXPECT_EQ(fk_exi_selection_written(0, nullptr), 5 + r.pageSize);
        fk_run_events();
    }
}

// A segment read is one selection: the command, the dummy bytes the card's latency calls for, then
// 512 bytes by DMA. The function returns once the DMA is started, and txCallback reports its end.
TEST_F(Bios, ReadSegmentSendsLatencyDummiesThenReadsByDma)
{
    mount(0, nullptr);
    u8 pattern[512];
    for (int i = 0; i < 512; i++)
        pattern[i] = static_cast<u8>(i * 7 + 1);
    fk_card_image_write(0, 0x2200, pattern, sizeof pattern);
    // A value that is easy to spot, so the log shows that the dummies are taken from this place in
    // the work area.
    std::memset(workArea() + 512, 0xA5, 4);  // the dummy bytes' source
    card()->addr = 0x2200;
    card()->buffer = at(kBuffer);
    EXPECT_EQ(__CARDReadSegment(0, txCallback), 0);
    // The five command bytes appear as one write of four and one of a single byte. 0x2200 / 512 =
    // 0x11 gives the third byte.
    EXPECT_STREQ(fk_exi_log_text(), "LOCK 0 0 | SEL 0 0 4 | IMMW 52 00 11 00 | IMMW 00 | IMMW A5 A5 A5 A5 | DMAR 512");
    EXPECT_TRUE(fk_exi_dma_active(0));
    // The transfer is still running, so the callback must not have been called yet; the buffer may
    // be read only after it.
    EXPECT_EQ(gTx.text(), "");
    fk_run_events();
    EXPECT_EQ(gTx.text(), "0:0");
    EXPECT_EQ(std::memcmp(at(kBuffer), pattern, 512), 0);
    EXPECT_STREQ(fk_exi_log_text(),
                 "LOCK 0 0 | SEL 0 0 4 | IMMW 52 00 11 00 | IMMW 00 | IMMW A5 A5 A5 A5 | DMAR 512 | DESEL 0 | "
                 "UNLOCK 0 | PROBE 0 1");
    EXPECT_STREQ(fk_card_log_text(0), "READ 00002200");
    EXPECT_EQ(fk_alarm_pending(), 0);  // reads carry no time-out
}

TEST_F(Bios, WritePageLandsInTheImageAndCompletesOnTheInterrupt)
{
    mount(0, nullptr);
    u8* page = at(kBuffer);
    for (int i = 0; i < 128; i++)
        page[i] = static_cast<u8>(0x30 + i);
    card()->addr = 0x12380;
    card()->buffer = page;
    EXPECT_EQ(__CARDWritePage(0, exiCallback), 0);
    settle();
    EXPECT_EQ(gExi.text(), "0:0");
    u8 back[128];
    fk_card_image_read(0, 0x12380, back, sizeof back);
    EXPECT_EQ(std::memcmp(back, page, 128), 0);
    EXPECT_STREQ(fk_card_log_text(0), "WRITE 00012380 | STATUS 00 | CLEAR");
    // Two separate lock periods. The first sends the page and ends with the DMA, leaving the bus
    // free while the card works. The card's interrupt opens the second, in which the status is
    // read (83) and cleared (89).
    EXPECT_STREQ(fk_exi_log_text(),
                 "LOCK 0 0 | SEL 0 0 4 | IMMW F2 00 91 03 | IMMW 00 | DMAW 128 | DESEL 0 | UNLOCK 0 | "
                 "EXIINT 0 | LOCK 0 0 | SEL 0 0 4 | IMMW 83 00 | IMMR 00 | DESEL 0 | SEL 0 0 4 | IMMW 89 | DESEL 0 | "
                 "UNLOCK 0");
    EXPECT_EQ(fk_alarm_pending(), 0);  // the time-out was cancelled
}

TEST_F(Bios, SectorEraseAndCardEraseClearTheImage)
{
    mount(0, nullptr);
    u8 data[64];
    std::memset(data, 0x12, sizeof data);
    fk_card_image_write(0, 0x4000, data, sizeof data);
    fk_card_image_write(0, 0x6000, data, sizeof data);
    // Selections are counted from here, so earlier ones made while mounting do not shift the
    // indexes below.
    const int first = fk_exi_selection_count();
    EXPECT_EQ(__CARDEraseSector(0, 0x4000, exiCallback), 0);
    settle();
    EXPECT_EQ(gExi.text(), "0:0");
    ASSERT_EQ(fk_exi_selection_count(), first + 3);  // the erase, status, clear
    // The sector address is sent in units of 512 bytes: 0x4000 / 512 = 0x20.
    EXPECT_EQ(written(first), "F1 00 20");
    u8 back[64];
    fk_card_image_read(0, 0x4000, back, sizeof back);
    EXPECT_EQ(back[0], 0xFF);
    EXPECT_EQ(back[63], 0xFF);
    // The second sector still has its data, which proves that the erase was limited to the one
    // addressed.
    fk_card_image_read(0, 0x6000, back, sizeof back);
    EXPECT_EQ(back[0], 0x12);

    gExi.clear();
    EXPECT_EQ(__CARDErase(0, exiCallback), 0);
    settle();
    EXPECT_EQ(gExi.text(), "0:0");
    // The sector erase took three selections, so the card erase begins at first + 3.
    EXPECT_EQ(written(first + 3), "F4 00 00");
    EXPECT_EQ(fk_card_sectors_in_use(0), 0);
    EXPECT_STREQ(fk_card_log_text(0), "ERASE 00004000 | STATUS 00 | CLEAR | ERASECARD | STATUS 00 | CLEAR");
}

// With 512-byte pages a sector erase is reported as done without a command: the callback gets 0
// and the bus is not used. Callers must therefore be ready for the callback to run before the
// function returns.
TEST_F(Bios, SectorEraseOnALargePageCardSendsNothing)
{
    FkCardGeometry g = geometry(512, 8192, 251);
    mount(0, &g);
    bool calledFirst = false;
    // Only a lambda without captures converts to a plain function pointer, so the flag is reached
    // through a static.
    static bool* flag;
    flag = &calledFirst;
    s32 r = __CARDEraseSector(0, 0x4000, [](s32 chan, s32 result) {
        EXPECT_EQ(chan, 0);
        EXPECT_EQ(result, 0);
        *flag = true;
    });
    // No events have been run, so the callback can only have come from inside the call.
    EXPECT_TRUE(calledFirst);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(fk_exi_log_count(), 0);
    EXPECT_EQ(fk_alarm_pending(), 0);
}

TEST_F(Bios, CommandFailingAfterItsStartIsAbandonedCleanly)
{
    // On a sink: the card model would refuse the broken command itself.
    struct Row {
        const char* what;
        const char* fault;
        // Zero-based index of the call that fails. For the page write, IMM 1 is the single byte
        // that ends the command; for the segment read, IMM 0 and 1 are the command and IMM 2 the
        // dummies.
        int n;
    } rows[] = {{"write page, DMA", "DMA", 0}, {"write page, command", "IMM", 1},
                {"read segment, dummies", "IMM", 2}, {"erase sector", "IMM", 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        fk_reset();
        std::memset(__CARDBlock, 0, sizeof __CARDBlock);
        CARDInit();
        FkExiModel m = sink();
        fk_exi_plug(0, 0, &m);
        card()->attached = TRUE;
        card()->pageSize = 128;
        card()->sectorSize = 8192;
        card()->latency = 4;
        card()->workArea = workArea();
        card()->buffer = at(kBuffer);
        fk_exi_fail(r.fault, r.n);
        // The first letter of the row's label selects the command, so renaming a row can change
        // what it tests.
        s32 result = r.what[0] == 'w'   ? __CARDWritePage(0, exiCallback)
                     : r.what[0] == 'r' ? __CARDReadSegment(0, txCallback)
                                        : __CARDEraseSector(0, 0x4000, exiCallback);
        // The error is reported by the return value alone. Both callbacks are cleared, so that a
        // later event cannot report the same command a second time.
        EXPECT_EQ(result, -3);
        EXPECT_EQ(card()->exiCallback, nullptr);
        EXPECT_EQ(card()->txCallback, nullptr);
        EXPECT_FALSE(fk_exi_locked(0));
        // No time-out is left to remove the slot's interrupt callback later.
        EXPECT_EQ(fk_alarm_pending(), 0);
        settle();
        EXPECT_EQ(gExi.text() + gTx.text(), "");
    }
}

// ---- Time-outs ------------------------------------------------------------------

TEST_F(Bios, TimeOutsFireAtTheirTickCountsAndDropTheLateInterrupt)
{
    // Bus clock 160 MHz: a second is 40,000,000 ticks.
    struct Row {
        const char* what;
        FkCardGeometry g;
        u8 cmd;
        // In seconds at 40,000,000 ticks each: 0.1, 16, 62 and 4. The second and fourth both come
        // to 2 s for each 8 KiB of sector size.
        OSTime ticks;
    } rows[] = {
        {"write page", geometry(128, 8192, 251), 0xF2, 4000000},
        {"erase of a 64 KiB sector", geometry(128, 65536, 251), 0xF1, 640000000},
        {"erase card, 2043 blocks, 512-byte pages", geometry(512, 8192, 2043), 0xF4, 2480000000LL},
        {"erase card, 128-byte pages, 16 KiB sectors", geometry(128, 16384, 251), 0xF4, 160000000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        fk_reset();
        std::memset(__CARDBlock, 0, sizeof __CARDBlock);
        gExi.clear();
        CARDInit();
        mount(0, &r.g);
        fk_card_set_delay(0, r.cmd, r.ticks + 1000);  // the card answers too late
        card()->addr = 5 * static_cast<u32>(r.g.sectorSize);  // a data block
        card()->buffer = at(kBuffer);
        std::memset(at(kBuffer), 0, 512);
        s32 started = r.cmd == 0xF2   ? __CARDWritePage(0, exiCallback)
                      : r.cmd == 0xF1 ? __CARDEraseSector(0, static_cast<u32>(r.g.sectorSize), exiCallback)
                                      : __CARDErase(0, exiCallback);
        ASSERT_EQ(started, 0);
        fk_run_events();
        // Stops one tick before the deadline. The current time is subtracted because running the
        // transfer may already have moved the clock.
        fk_advance(r.ticks - 1 - fk_time());
        EXPECT_EQ(gExi.text(), "");
        EXPECT_FALSE(fk_exi_locked(0));
        fk_exi_log_clear();
        fk_advance(1);
        EXPECT_EQ(gExi.text(), "0:-5");
        // The clock began at 0 after the reset, so this also shows that the time-out is measured
        // from the moment the command was sent.
        EXPECT_EQ(fk_time(), r.ticks);
        // The time-out removes the interrupt callback and leaves the lock alone.
        EXPECT_STREQ(fk_exi_log_text(), "EXICB 0 null");
        fk_exi_log_clear();
        settle();  // the card's interrupt arrives after all
        // With the handler gone, the late interrupt finds nobody to call, so the command cannot
        // complete twice.
        EXPECT_STREQ(fk_exi_log_text(), "EXIINT 0 none");
        EXPECT_EQ(gExi.text(), "0:-5");
    }
}

// ---- Retries ------------------------------------------------------------------------

TEST_F(Bios, WritePageWithErrorStatusIsSentThreeTimesThenIoError)
{
    mount(0, nullptr);
    // The next three page writes answer with error status 0x18, one for each send that is allowed.
    fk_card_status_error(0, 0xF2, 0x18, 3);
    // Each answer comes 3,000,000 ticks after its send: three sends take
    // 9,000,000, past one 4,000,000 time-out, so the time-out must be
    // re-armed at each send for the status to decide.
    fk_card_set_delay(0, 0xF2, 3000000);
    card()->addr = 0x12380;
    card()->buffer = at(kBuffer);
    std::memset(at(kBuffer), 0x5A, 128);
    EXPECT_EQ(__CARDWritePage(0, exiCallback), 0);
    settle();
    EXPECT_EQ(gExi.text(), "0:-5");
    // Three sends of 3,000,000 ticks each. An end at any other time would mean that a time-out or
    // a further send decided the result.
    EXPECT_EQ(fk_time(), 9000000);
    EXPECT_EQ(fk_card_count(0, 0xF2), 3);
    EXPECT_STREQ(fk_card_log_text(0),
                 "WRITE 00012380 FAIL 18 | STATUS 18 | CLEAR | WRITE 00012380 FAIL 18 | STATUS 18 | CLEAR | "
                 "WRITE 00012380 FAIL 18 | STATUS 18 | CLEAR");
    // A time-out leaves this entry in the log. As it returns the same -5, its absence is what
    // shows that the status ended the command.
    EXPECT_EQ(std::string(fk_exi_log_text()).find("EXICB 0 null"), std::string::npos);
    u8 back[1];
    fk_card_image_read(0, 0x12380, back, 1);
    EXPECT_EQ(back[0], 0xFF);
    EXPECT_EQ(fk_alarm_pending(), 0);
}

TEST_F(Bios, ResendArmsAFreshTimeOut)
{
    mount(0, nullptr);
    // The first send answers with an error after 3,000,000 ticks; the resend
    // is never answered in time, so only the time-out armed at the resend
    // (3,000,000 + 4,000,000) can end the command.
    fk_card_status_error(0, 0xF2, 0x18, 1);
    fk_card_set_delay(0, 0xF2, 3000000);
    card()->addr = 0xA080;
    card()->buffer = at(kBuffer);
    std::memset(at(kBuffer), 0x5A, 128);
    ASSERT_EQ(__CARDWritePage(0, exiCallback), 0);
    fk_run_events();
    // Changed after the first send has its answer under way, so the longer delay applies to the
    // resend.
    fk_card_set_delay(0, 0xF2, 20000000);
    fk_advance(3000000 - fk_time());
    fk_run_events();
    EXPECT_EQ(fk_card_count(0, 0xF2), 2);
    // The resend went out at 3,000,000, so its own time-out falls at 7,000,000 and this is the
    // tick before. The first send's alarm would have ended the command at 4,000,000.
    fk_advance(7000000 - 1 - fk_time());
    EXPECT_EQ(gExi.text(), "");
    fk_exi_log_clear();
    fk_advance(1);
    EXPECT_EQ(gExi.text(), "0:-5");
    EXPECT_STREQ(fk_exi_log_text(), "EXICB 0 null");
    // Lets the very late answer to the resend arrive, which must not add a second callback.
    settle();
    EXPECT_EQ(gExi.text(), "0:-5");
}

TEST_F(Bios, WritePageSucceedsOnTheThirdSend)
{
    mount(0, nullptr);
    // Two failures leave the third and last send to succeed; the caller sees a plain 0 and no sign
    // of the retries.
    fk_card_status_error(0, 0xF2, 0x08, 2);
    card()->addr = 0xA080;
    card()->buffer = at(kBuffer);
    std::memset(at(kBuffer), 0x5A, 128);
    EXPECT_EQ(__CARDWritePage(0, exiCallback), 0);
    settle();
    EXPECT_EQ(gExi.text(), "0:0");
    EXPECT_EQ(fk_card_count(0, 0xF2), 3);
    u8 back[1];
    fk_card_image_read(0, 0xA080, back, 1);
    EXPECT_EQ(back[0], 0x5A);
}

TEST_F(Bios, InterruptWhileAnotherDeviceHoldsTheLockIsFatal)
{
    mount(0, nullptr);
    EXPECT_EQ(__CARDEraseSector(0, 0x2000, exiCallback), 0);
    // Another device takes the bus after the erase command has gone out, so the card's interrupt
    // finds it locked.
    fk_exi_hold_other(0);
    fk_exi_log_clear();
    settle();
    // The interrupt path does not wait in the lock queue as a command start does; it ends the
    // command at once with -128.
    EXPECT_EQ(gExi.text(), "0:-128");
    EXPECT_STREQ(fk_exi_log_text(), "EXIINT 0 | LOCK 0 0 busy");
    fk_exi_release_other(0);
}

// ---- The lock queue -----------------------------------------------------------------

TEST_F(Bios, ReadSegmentQueuedBehindAnotherDeviceStartsOnRelease)
{
    mount(0, nullptr);
    u8 pattern[512];
    std::memset(pattern, 0x3C, sizeof pattern);
    fk_card_image_write(0, 0x400, pattern, sizeof pattern);
    fk_exi_hold_other(0);
    card()->addr = 0x400;
    card()->buffer = at(kBuffer);
    // Returns 0 although nothing has been sent: being queued counts as started, and the result
    // comes later through txCallback.
    EXPECT_EQ(__CARDReadSegment(0, txCallback), 0);
    EXPECT_STREQ(fk_exi_log_text(), "LOCK 0 0 busy");
    EXPECT_NE(card()->unlockCallback, nullptr);
    fk_run_events();
    EXPECT_EQ(gTx.text(), "");
    // The release runs the stored unlockCallback, which takes the lock and starts the read from
    // the address and buffer left in the control block. Those must not change while the command is
    // queued.
    fk_exi_release_other(0);
    settle();
    EXPECT_EQ(gTx.text(), "0:0");
    EXPECT_EQ(std::memcmp(at(kBuffer), pattern, 512), 0);
    EXPECT_STREQ(fk_card_log_text(0), "READ 00000400");
}

TEST_F(Bios, ReadSegmentQueuedWhenTheCardIsRemovedGetsNoCard)
{
    mount(0, nullptr);
    fk_exi_hold_other(0);
    card()->addr = 0x400;
    card()->buffer = at(kBuffer);
    EXPECT_EQ(__CARDReadSegment(0, txCallback), 0);
    // The card goes before the bus is released, so the queued read wakes up without a device. Its
    // start already returned 0, so the error has to reach the caller through txCallback.
    fk_exi_remove(0);
    fk_exi_release_other(0);
    settle();
    EXPECT_EQ(gTx.text(), "0:-3");
    EXPECT_EQ(fk_card_log_count(0), 0);
}

// ---- Removal ---------------------------------------------------------------------------

TEST_F(Bios, RemovalDuringAWriteWaitingForItsInterrupt)
{
    // At mount step 7 or 9 the removal is reported to extCallback, at step 6 it is not. In a
    // claimed slot the result stays -1, because the call in progress still owns it; an unclaimed
    // slot changes to -3 at once.
    struct Row {
        int mountStep;
        bool claimed;
        s32 result;
        const char* ext;
    } rows[] = {
        {7, true, -1, "0:-3"},
        {6, true, -1, ""},
        {9, false, -3, "0:-3"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.mountStep);
        fk_reset();
        std::memset(__CARDBlock, 0, sizeof __CARDBlock);
        gExi.clear();
        gExt.clear();
        CARDInit();
        mount(0, nullptr);
        card()->mountStep = r.mountStep;
        card()->extCallback = extCallback;
        CARDControl* held = nullptr;
        if (r.claimed)
            ASSERT_EQ(__CARDGetControlBlock(0, &held), 0);
        fk_card_set_delay(0, 0xF2, 1000000);
        card()->addr = 0xA000;
        card()->buffer = at(kBuffer);
        std::memset(at(kBuffer), 0, 128);
        ASSERT_EQ(__CARDWritePage(0, exiCallback), 0);
        fk_run_events();  // the page went out; now it waits for the interrupt
        fk_exi_remove(0);
        fk_run_events();
        // Whatever the mount step, the write that was waiting gets its answer, so its caller is
        // not left hanging.
        EXPECT_EQ(gExi.text(), "0:-3");
        EXPECT_EQ(CARDGetResultCode(0), r.result);
        EXPECT_EQ(gExt.text(), r.ext);
        EXPECT_FALSE(card()->attached);
        EXPECT_EQ(fk_alarm_pending(), 1);  // only the card's own interrupt timer
        settle();
        EXPECT_EQ(gExi.text(), "0:-3");
        if (held) {
            // The owner ends its claim with the error, and from then on the slot reads as having
            // no card.
            EXPECT_EQ(__CARDPutControlBlock(held, -3), -3);
            EXPECT_EQ(CARDGetResultCode(0), -3);
        }
    }
}

// ---- Claims -------------------------------------------------------------------------------

TEST_F(Bios, ClaimsAndChannelChecks)
{
    CARDControl* c = nullptr;
    EXPECT_EQ(__CARDGetControlBlock(2, &c), -128);
    EXPECT_EQ(__CARDGetControlBlock(-1, &c), -128);
    EXPECT_EQ(__CARDGetControlBlock(1, &c), -3);  // no card
    mount(0, nullptr);
    EXPECT_EQ(__CARDGetControlBlock(0, &c), 0);
    EXPECT_EQ(c, card());
    // A claim is marked by result -1, so a second claim is turned away with -1 and leaves the
    // first one in place.
    EXPECT_EQ(CARDGetResultCode(0), -1);
    EXPECT_EQ(__CARDGetControlBlock(0, &c), -1);
    EXPECT_EQ(CARDGetResultCode(0), -1);
    // Releasing stores the given result in the slot and returns it, so a caller can pass it
    // straight on.
    EXPECT_EQ(__CARDPutControlBlock(c, 0), 0);
    EXPECT_EQ(CARDGetResultCode(0), 0);

    card()->diskID = nullptr;
    EXPECT_EQ(__CARDGetControlBlock(0, &c), -128);

    EXPECT_EQ(CARDGetResultCode(2), -128);
    EXPECT_EQ(__CARDSync(2), -128);
    EXPECT_EQ(__CARDSync(0), 0);
    // The words an unchecked index would read hold a marker meanwhile, so a
    // read past the two control blocks cannot pass as a zero by chance.
    for (s32 chan : {2, -1}) {
        SCOPED_TRACE(chan);
        const DVDDiskID* marker = &__CARDDiskNone;
        // The casts keep the offset signed. With the unsigned sizeof, channel -1 would become a
        // huge positive number instead of the block before the first.
        u8* word = reinterpret_cast<u8*>(__CARDBlock) + chan * s32(sizeof(CARDControl)) +
                   s32(offsetof(CARDControl, diskID));
        u8 saved[sizeof marker];
        std::memcpy(saved, word, sizeof saved);
        std::memcpy(word, &marker, sizeof marker);
        const DVDDiskID* got = CARDGetDiskID(chan);
        std::memcpy(word, saved, sizeof saved);
        EXPECT_EQ(got, nullptr);
    }
    // A byte copy of both blocks, to show that a refused channel changes nothing in either of
    // them.
    CARDControl before[2];
    std::memcpy(before, __CARDBlock, sizeof before);
    DVDDiskID id{};
    EXPECT_EQ(CARDSetDiskID(2, &id), -128);
    EXPECT_EQ(CARDSetDiskID(-5, &id), -128);
    EXPECT_EQ(std::memcmp(before, __CARDBlock, sizeof before), 0);
    u8 status;
    EXPECT_EQ(__CARDReadStatus(2, &status), -128);
    EXPECT_EQ(__CARDReadSegment(2, txCallback), -128);
    EXPECT_EQ(__CARDStart(3, nullptr, nullptr), -128);
}

TEST_F(Bios, SyncWaitsForTheCallToEnd)
{
    mount(0, nullptr);
    CARDControl* c = nullptr;
    ASSERT_EQ(__CARDGetControlBlock(0, &c), 0);
    card()->apiCallback = nullptr;
    // The slot ends through a page write's completion.
    card()->addr = 0xA000;
    card()->buffer = at(kBuffer);
    std::memset(at(kBuffer), 0, 128);
    // Static for the same reason as the flag above: the callback cannot capture, so it finds the
    // claimed block here.
    static CARDControl* held;
    held = c;
    ASSERT_EQ(__CARDWritePage(0, [](s32 chan, s32 result) {
        // The slot is released before the waiter is woken; in the other order it could wake and
        // still find the result at -1.
        __CARDPutControlBlock(held, result == 0 ? 7 : result);
        __CARDSyncCallback(chan, result);
    }), 0);
    // 7 is not a result of the page write, so seeing it proves that the wait ended with the value
    // stored in the slot.
    EXPECT_EQ(__CARDSync(0), 7);
}

// ---- Queries and settings -------------------------------------------------------------------

TEST_F(Bios, QueriesReadTheMountedCard)
{
    FkCardGeometry g = geometry(512, 16384, 1019);
    g.size = 128;
    fk_card_plug(0, &g);
    fk_cardcore_format(0, 1);
    ASSERT_EQ(fk_cardcore_mount(0, workArea()), 0);
    // This entry holds the number of free blocks, so 17 with 16 KiB sectors gives 17 x 16384 bytes
    // free.
    card()->currentFat[3] = 17;
    card()->currentDir[3].fileName[0] = 0x41;  // used
    card()->currentDir[9].fileName[0] = 0x00;
    card()->currentDir[9].gameName[0] = 0xFF;  // counted by its name byte only
    s32 bytes = 0, files = 0;
    EXPECT_EQ(CARDFreeBlocks(0, &bytes, &files), 0);
    EXPECT_EQ(bytes, 17 * 16384);
    // Two of the 127 directory entries are marked used above: 127 - 2 = 125.
    EXPECT_EQ(files, 125);
    EXPECT_EQ(CARDFreeBlocks(0, nullptr, nullptr), 0);
    // Start values that differ from the expected answers, so a query that returns 0 without
    // storing anything is noticed.
    u16 enc = 9, size = 0;
    u32 sector = 0, mode = 9;
    EXPECT_EQ(CARDGetEncoding(0, &enc), 0);
    EXPECT_EQ(enc, 1);
    EXPECT_EQ(CARDGetMemSize(0, &size), 0);
    EXPECT_EQ(size, 128);
    EXPECT_EQ(CARDGetSectorSize(0, &sector), 0);
    EXPECT_EQ(sector, 16384u);
    EXPECT_EQ(CARDGetCurrentMode(0, &mode), 0);
    EXPECT_EQ(mode, 1u);
    // The mode follows the page size at the time of the call: 1 for the 512-byte pages above, 0
    // for 128.
    card()->pageSize = 128;
    EXPECT_EQ(CARDGetCurrentMode(0, &mode), 0);
    EXPECT_EQ(mode, 0u);
    EXPECT_EQ(CARDGetResultCode(0), 0);

    card()->currentFat = nullptr;
    EXPECT_EQ(CARDFreeBlocks(0, &bytes, &files), -6);
    EXPECT_EQ(CARDGetResultCode(0), -6);  // released, not left busy
    EXPECT_EQ(CARDGetMemSize(1, &size), -3);
}

TEST_F(Bios, SettingsAndDiskIdentity)
{
    EXPECT_FALSE(CARDGetFastMode());
    // Setting returns the previous value, so the first call answers FALSE and the second TRUE.
    EXPECT_FALSE(CARDSetFastMode(TRUE));
    EXPECT_TRUE(CARDGetFastMode());
    EXPECT_TRUE(CARDSetFastMode(FALSE));
    EXPECT_FALSE(CARDGetFastMode());

    __CARDEncode = 0;
    EXPECT_EQ(__CARDSetFontEncode(1), 0);
    EXPECT_EQ(__CARDGetFontEncode(), 1);
    // 2 is not accepted: the call still returns the current encoding, and the setting stays at 1.
    EXPECT_EQ(__CARDSetFontEncode(2), 1);
    EXPECT_EQ(__CARDGetFontEncode(), 1);

    const DVDDiskID* boot = reinterpret_cast<const DVDDiskID*>(static_cast<uintptr_t>(HW_LM_DISK_ID));
    EXPECT_EQ(CARDGetDiskID(0), boot);
    EXPECT_EQ(CARDGetDiskID(1), boot);
    // The internal setter changes both slots, and null there means no disk. In CARDSetDiskID
    // below, null goes back to the boot disk's ID for that one slot.
    __CARDSetDiskID(nullptr);
    EXPECT_EQ(CARDGetDiskID(0), &__CARDDiskNone);
    EXPECT_EQ(CARDGetDiskID(1), &__CARDDiskNone);
    DVDDiskID mine{};
    EXPECT_EQ(CARDSetDiskID(1, &mine), 0);
    EXPECT_EQ(CARDGetDiskID(1), &mine);
    EXPECT_EQ(CARDSetDiskID(1, nullptr), 0);
    EXPECT_EQ(CARDGetDiskID(1), boot);
    // -1 marks the slot as busy, so the change is refused and the old identity stays.
    __CARDBlock[1].result = -1;
    EXPECT_EQ(CARDSetDiskID(1, &mine), -1);
    EXPECT_EQ(CARDGetDiskID(1), boot);
}

TEST_F(Bios, InitRunsOnceAndRegistersTheVersionBanner)
{
    // SetUp ran CARDInit on zeroed blocks.
    std::string banner = __CARDVersion;
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(banner.rfind("<< Marvesk SDK - CARD\t", 0), 0u) << banner;
    EXPECT_NE(banner.find(kChecking ? "\tdebug build: " : "\trelease build: "), std::string::npos) << banner;
    EXPECT_EQ(banner.substr(banner.size() - 11), "(0x2301) >>");
    EXPECT_EQ(gResetRegistrations, 1);
    ASSERT_NE(gResetInfo, nullptr);
    EXPECT_EQ(gResetInfo->priority, 127u);
    for (s32 chan = 0; chan < 2; chan++) {
        EXPECT_EQ(CARDGetResultCode(chan), -3);
        EXPECT_EQ(__CARDBlock[chan].threadQueue.head, nullptr);
    }

    fk_trace_clear();
    CARDInit();
    EXPECT_STREQ(fk_trace_text(), "");
    EXPECT_EQ(gResetRegistrations, 1);

    // With cleared blocks CARDInit runs in full again, so what marks it as done is kept in the
    // blocks themselves. The trace also fixes the order of its steps.
    std::memset(__CARDBlock, 0, sizeof __CARDBlock);
    fk_trace_clear();
    CARDInit();
    EXPECT_EQ(fk_trace_text(), "OSRegisterVersion " + banner + " | DSPInit | OSInitAlarm | OSRegisterResetFunction 127");
}

TEST_F(Bios, ResetUnmountsBothSlots)
{
    ASSERT_NE(gResetInfo, nullptr);
    OSResetFunction onReset = gResetInfo->func;
    // A slot answering -1 is still busy: the reset function returns FALSE, and if it is slot 0,
    // slot 1 is not tried. A missing card, -3, counts as unmounted.
    struct Row {
        s32 slot0, slot1;
        BOOL answer;
        const char* trace;
    } rows[] = {
        {0, 0, TRUE, "CARDUnmount 0 | CARDUnmount 1"},
        {-1, 0, FALSE, "CARDUnmount 0"},
        {0, -1, FALSE, "CARDUnmount 0 | CARDUnmount 1"},
        {-3, -3, TRUE, "CARDUnmount 0 | CARDUnmount 1"},
    };
    for (const Row& r : rows) {
        fk_trace_clear();
        fk_cardcore_unmount_result(0, r.slot0);
        fk_cardcore_unmount_result(1, r.slot1);
        EXPECT_EQ(onReset(FALSE), r.answer);
        EXPECT_STREQ(fk_trace_text(), r.trace);
    }
    fk_trace_clear();
    // Called with TRUE it unmounts nothing and agrees at once.
    EXPECT_TRUE(onReset(TRUE));
    EXPECT_STREQ(fk_trace_text(), "");
}

// ---- Immediate commands -------------------------------------------------------------------------

TEST_F(Bios, ImmediateCommandsAndTheirFailures)
{
    mount(0, nullptr);
    // These commands select the device without taking the lock themselves, as the log texts below
    // show, so the test holds it throughout.
    ASSERT_TRUE(EXILock(0, 0, nullptr));
    u16 vendor = 0;
    u8 status = 0x77;
    EXPECT_EQ(__CARDReadVendorID(0, &vendor), 0);
    EXPECT_EQ(vendor, 0xC221);
    EXPECT_EQ(__CARDReadStatus(0, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(__CARDSleep(0), 0);
    EXPECT_TRUE(fk_card_asleep(0));
    EXPECT_EQ(__CARDWakeup(0), 0);
    EXPECT_FALSE(fk_card_asleep(0));
    EXPECT_EQ(__CARDEnableInterrupt(0, FALSE), 0);
    EXPECT_FALSE(fk_card_interrupt_enabled(0));
    EXPECT_EQ(__CARDEnableInterrupt(0, TRUE), 0);
    EXPECT_EQ(__CARDClearStatus(0), 0);
    EXPECT_STREQ(fk_card_log_text(0), "VENDOR C221 | STATUS 00 | SLEEP | WAKE | INT OFF | INT ON | CLEAR");

    // Failures, on a sink (the card model would refuse a broken command):
    // a failed command byte still reads the reply and deselects.
    FkExiModel m = sink();
    fk_exi_plug(0, 0, &m);
    fk_exi_log_clear();
    fk_exi_fail("IMM", 0);
    EXPECT_EQ(__CARDReadStatus(0, &status), -3);
    EXPECT_STREQ(fk_exi_log_text(), "SEL 0 0 4 | IMM 0 fail | IMMR FF | DESEL 0");
    fk_exi_log_clear();
    fk_exi_fail("SYNC", 1);
    EXPECT_EQ(__CARDReadVendorID(0, &vendor), -3);
    EXPECT_STREQ(fk_exi_log_text(), "SEL 0 0 4 | IMMW 85 00 | SYNC 0 fail | DESEL 0");
    fk_exi_log_clear();
    // If the select fails the device was not selected, so neither a command nor a deselect may
    // follow.
    fk_exi_fail("SEL", 0);
    EXPECT_EQ(__CARDClearStatus(0), -3);
    EXPECT_STREQ(fk_exi_log_text(), "SEL 0 0 4 fail");
    EXIUnlock(0);
}

}  // namespace
