// Self-tests of the memory-card model: the rules it holds a transport to.
#include "fk_card.h"
#include "fk_gtest.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using fk::FkTest;

// Drives the memory-card model with the EXI calls a transport would make and checks what it
// refuses, stores and logs. send() plays one selection of slot 0 from lock to unlock, and the
// tests hand it raw command bytes, an opcode followed by address or dummy bytes. DMA uses one
// fixed buffer in emulated memory, filled beforehand where the content matters. A refusal shows up
// as a panic whose text is compared, while accepted commands are checked through the card image,
// the status and the card log.
u8* buffer() { return reinterpret_cast<u8*>(static_cast<uintptr_t>(0x80300000u)); }

// One selection of slot 0: the bytes, then a DMA of dmaLen (0: none).
void send(const std::vector<u8>& bytes, u32 dmaType = EXI_WRITE, s32 dmaLen = 0)
{
    EXILock(0, 0, nullptr);
    EXISelect(0, 0, EXI_FREQ_16M);
    std::vector<u8> b = bytes;
    if (!b.empty())
        EXIImmEx(0, b.data(), static_cast<s32>(b.size()), EXI_WRITE);
    if (dmaLen > 0) {
        EXIDma(0, buffer(), dmaLen, dmaType, nullptr);
        // The DMA completes when events are pumped; deselecting with it still in flight would
        // panic in the EXI driver.
        fk_run_events();
    }
    EXIDeselect(0);
    EXIUnlock(0);
}

TEST_F(FkTest, CardModelRefusesWhatTheCardWouldNot)
{
    // Address bytes are weighted by position: the second counts units of 0x200, the third units of
    // 0x80 and the fourth single bytes. So F1 00 01 names 0x200, which is no multiple of 8192, and
    // 52 00 00 01 00 names 0x80, which is no multiple of 512.
    struct Row {
        const char* what;
        u16 pageSize;
        std::vector<u8> bytes;
        s32 dmaLen;
        u32 dmaType;
        const char* panic;
    } rows[] = {
        {"unknown byte", 128, {0x99}, 0, EXI_WRITE, "card: unknown command byte 99"},
        {"too few dummies", 128, {0x52, 0, 0, 0, 0, 0xAA}, 512, EXI_READ,
         "card: DMA before a complete command (6 bytes sent)"},
        {"too many dummies", 128, {0x52, 0, 0, 0, 0, 1, 2, 3, 4, 5}, 0, EXI_READ,
         "card: 10 bytes sent for command 52, which takes 9"},
        {"read not 512-aligned", 128, {0x52, 0, 0, 1, 0, 1, 2, 3, 4}, 512, EXI_READ,
         "card: read segment at 00000080"},
        {"page misaligned", 128, {0xF2, 0, 0, 0, 0x10}, 128, EXI_WRITE,
         "card: write page at 00000010 (pages of 128 bytes)"},
        {"page too short", 128, {0xF2, 0, 0, 0, 0}, 64, EXI_WRITE,
         "card: write page data phase type 1 length 64 (page 128)"},
        {"large page without bit 7", 512, {0xF2, 0, 1, 0, 0}, 512, EXI_WRITE,
         "card: write page without bit 7 of A1 on a card with 512-byte pages"},
        {"sector misaligned", 128, {0xF1, 0, 1}, 0, EXI_WRITE,
         "card: erase sector at 00000200 (sectors of 8192 bytes)"},
        {"command cut short", 128, {0xF1, 0}, 0, EXI_WRITE, "card: command F1 ended after 2 of its 3 bytes"},
        {"erase card address", 128, {0xF4, 0, 1}, 0, EXI_WRITE, "card: erase card with address bytes 00 01"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // A panic can leave send() before it deselects and unlocks, so a row must not inherit the
        // channel state of the one before.
        fk_reset();
        FkCardGeometry g{4, r.pageSize, 8192, 64, 0xC221, 4};
        fk_card_plug(0, &g);
        FK_EXPECT_PANIC(r.panic, send(r.bytes, r.dmaType, r.dmaLen));
    }
}

TEST_F(FkTest, CardModelPagesLandOnlyOnErasedFlash)
{
    fk_card_plug(0, nullptr);
    std::memset(buffer(), 0x42, 128);
    send({0xF2, 0, 0x10, 0, 0}, EXI_WRITE, 128);  // 0x2000
    u8 b[2];
    fk_card_image_read(0, 0x2000, b, 2);
    EXPECT_EQ(b[0], 0x42);
    // The first write left 0x42 at 0x2000, so the same page cannot be written again without an
    // erase.
    FK_EXPECT_PANIC("card: page write at 00002000 over unerased byte at 00002000",
                    send({0xF2, 0, 0x10, 0, 0}, EXI_WRITE, 128));
    fk_reset();
    fk_card_plug(0, nullptr);
    // Puts the two 0x42 bytes straight into the image, without a log entry, so that the erase has
    // something to clear.
    fk_card_image_write(0, 0x2000, b, 2);
    send({0xF1, 0, 0x10});
    send({0xF2, 0, 0x10, 0, 0}, EXI_WRITE, 128);
    EXPECT_STREQ(fk_card_log_text(0), "ERASE 00002000 | WRITE 00002000");
    EXPECT_EQ(fk_card_sectors_in_use(0), 1);
}

TEST_F(FkTest, CardModelStatusErrorsAndInterrupts)
{
    fk_card_plug(0, nullptr);
    static int interrupts;
    // The static outlives a run of the test, so it is zeroed by hand; a lambda without captures
    // can still reach it.
    interrupts = 0;
    EXISetExiCallback(0, [](s32, OSContext*) { interrupts++; });
    send({0xF1, 0, 0x10});
    fk_advance(1000000);
    EXPECT_EQ(interrupts, 0);  // interrupt still off
    send({0x81, 0x01});
    EXPECT_TRUE(fk_card_interrupt_enabled(0));
    // The next erase ends with status 0x18, and its interrupt still arrives, 500 ticks after the
    // command: nothing at 499, one at 500.
    fk_card_status_error(0, 0xF1, 0x18, 1);
    fk_card_set_delay(0, 0xF1, 500);
    send({0xF1, 0, 0x10});
    fk_advance(499);
    EXPECT_EQ(interrupts, 0);
    fk_advance(1);
    EXPECT_EQ(interrupts, 1);
    EXPECT_EQ(fk_card_status(0), 0x18);
    // Command 89 clears the error status, which otherwise stays readable after the interrupt.
    send({0x89});
    EXPECT_EQ(fk_card_status(0), 0);
    // The failed erase counts as well as the successful one.
    EXPECT_EQ(fk_card_count(0, 0xF1), 2);
    EXPECT_STREQ(fk_card_log_text(0), "ERASE 00002000 | INT ON | ERASE 00002000 FAIL 18 | CLEAR");
}

} // namespace
