// EXIUart against the serial adapter board model: the exact EXI command
// words and transcripts, the queue-room rules of a transmit, line-feed
// conversion in place, board discovery and the identities never probed.
// Module state is zero at load; ctest runs every case in its own process.
#include <fk_gtest.h>
#include <fk_uart.h>
#include <marvesk/exi/EXIUart.h>
#include <marvesk/os/OS.h>

#include <string>
#include <vector>

namespace {

std::string text()
{
    const u8* b;
    int n = fk_uart_text(&b);
    return std::string(reinterpret_cast<const char*>(b), static_cast<size_t>(n));
}

// The development console's serial port at (0, 1), output enabled.
void devConsole()
{
    fk_set_console_type(OS_CONSOLE_DEVELOPMENT | 1);
    fk_uart_plug(0, 1, 0, 0);
    ASSERT_EQ(InitializeUART(115200), UART_READY);
    fk_exi_log_clear();
}

class Uart : public fk::FkTest {};

TEST_F(Uart, WriteBeforeInitialisationIsRefusedWithoutBusTraffic)
{
    fk_uart_plug(0, 1, 0, 0);
    char s[] = "hi";
    EXPECT_EQ(WriteUARTN(s, 2), UART_NOT_INITIALIZED);
    EXPECT_EQ(fk_exi_log_count(), 0);
}

TEST_F(Uart, RetailConsoleWithoutBoardStaysDisabled)
{
    fk_set_console_type(OS_CONSOLE_RETAIL | 3);
    fk_uart_plug(0, 1, 0, 0);
    EXPECT_EQ(InitializeUART(9600), UART_NOT_INITIALIZED);
    char s[] = "x";
    EXPECT_EQ(WriteUARTN(s, 1), UART_NOT_INITIALIZED);
    EXPECT_EQ(fk_exi_log_count(), 0);
}

TEST_F(Uart, ReadIsNotSupported)
{
    devConsole();
    char b[4];
    EXPECT_EQ(ReadUARTN(b, 4), UART_NOT_SUPPORTED);
    EXPECT_EQ(fk_exi_log_count(), 0);
}

TEST_F(Uart, LineFeedBecomesCarriageReturnOnTheWireAndInTheCallersBuffer)
{
    devConsole();
    char s[] = {0x61, 0x0A, 0x62};
    EXPECT_EQ(WriteUARTN(s, 3), UART_READY);
    EXPECT_STREQ(fk_exi_log_text(),
                 "LOCK 0 1 | SEL 0 1 3 | IMMW 20 01 00 00 | IMMR 00 | DESEL 0 | "
                 "SEL 0 1 3 | IMMW A0 01 00 00 | IMMW 61 0D 62 | DESEL 0 | UNLOCK 0");
    EXPECT_EQ(text(), "a\rb");
    EXPECT_EQ(s[1], 0x0D);
}

TEST_F(Uart, DataGoesInWritesOfAtMostFourBytes)
{
    devConsole();
    char s[] = "0123456789";
    EXPECT_EQ(WriteUARTN(s, 10), UART_READY);
    EXPECT_STREQ(fk_exi_log_text(),
                 "LOCK 0 1 | SEL 0 1 3 | IMMW 20 01 00 00 | IMMR 00 | DESEL 0 | "
                 "SEL 0 1 3 | IMMW A0 01 00 00 | IMMW 30 31 32 33 | IMMW 34 35 36 37 | "
                 "IMMW 38 39 | DESEL 0 | UNLOCK 0");
    EXPECT_EQ(text(), "0123456789");
}

TEST_F(Uart, EmptyTextTakesTheLockOnly)
{
    devConsole();
    char s[] = "";
    EXPECT_EQ(WriteUARTN(s, 0), UART_READY);
    EXPECT_STREQ(fk_exi_log_text(), "LOCK 0 1 | UNLOCK 0");
}

// Queue occupancy answers (bytes waiting) -> bursts and status polls. The
// board model fails the test when a burst overruns the reported room.
struct RoomCase {
    const char* name;
    int len;
    std::vector<u8> used;
    std::vector<int> bursts;
    int polls;
};

TEST_F(Uart, TransmitWaitsForRoomAsTheQueueRulesSay)
{
    const RoomCase cases[] = {
        // Room 0, then 11 (below 12 and the 15 left): poll; 12: burst of
        // 12; then 2 for the 3 left: poll; 3: the 3 go at once.
        {"never 12 free, tail of 3", 15, {16, 5, 4, 14, 13}, {12, 3}, 5},
        // Room 13 for 20: 4+4+4, then 1 left over is below 4 and below
        // the 8 remaining, so the burst ends; an empty queue takes 8.
        {"burst stops below 4", 20, {3, 0}, {12, 8}, 2},
        // Room 6 is enough for a 5-byte text: no wait for 12.
        {"short text needs no 12", 5, {10}, {5}, 1},
        // Room 2 for a 6-byte text: poll; then room 7.
        {"short text waits", 6, {14, 9}, {6}, 2},
        // Room 14 for 14: 4+4+4+2.
        {"exact fit", 14, {2}, {14}, 1},
    };
    for (const RoomCase& c : cases) {
        SCOPED_TRACE(c.name);
        fk_reset();
        devConsole();
        fk_uart_status_script(c.used.data(), static_cast<int>(c.used.size()));
        std::string msg;
        for (int i = 0; i < c.len; i++)
            msg += static_cast<char>('A' + i);
        std::string buf = msg;
        EXPECT_EQ(WriteUARTN(buf.data(), static_cast<u32>(c.len)), UART_READY);
        EXPECT_EQ(text(), msg);
        EXPECT_EQ(fk_uart_status_count(), c.polls);
        std::vector<int> bursts;
        for (int i = 0; i < fk_uart_burst_count(); i++)
            bursts.push_back(fk_uart_burst_bytes(i));
        EXPECT_EQ(bursts, c.bursts);
        EXPECT_FALSE(fk_exi_locked(0));
    }
}

TEST_F(Uart, BusyDeviceDropsTheTextUntouched)
{
    devConsole();
    fk_exi_hold_other(0);
    char s[] = {0x61, 0x0A};
    // Nothing sent, and the caller is told: the failed-transfer code.
    EXPECT_EQ(WriteUARTN(s, 2), UART_EXI_FAILED);
    EXPECT_STREQ(fk_exi_log_text(), "LOCK 0 1 busy");
    EXPECT_EQ(s[1], 0x0A);
    EXPECT_EQ(text(), "");
}

TEST_F(Uart, FailedStatusSelectionGivesThree)
{
    devConsole();
    fk_exi_fail("SEL", 0);
    char s[] = "ab";
    EXPECT_EQ(WriteUARTN(s, 2), UART_EXI_FAILED);
    EXPECT_STREQ(fk_exi_log_text(), "LOCK 0 1 | SEL 0 1 3 fail | UNLOCK 0");
}

TEST_F(Uart, FailedTransmitSelectionGivesThree)
{
    devConsole();
    fk_exi_fail("SEL", 1);
    char s[] = "ab";
    EXPECT_EQ(WriteUARTN(s, 2), UART_EXI_FAILED);
    EXPECT_STREQ(fk_exi_log_text(),
                 "LOCK 0 1 | SEL 0 1 3 | IMMW 20 01 00 00 | IMMR 00 | DESEL 0 | "
                 "SEL 0 1 3 fail | UNLOCK 0");
    EXPECT_EQ(text(), "");
}

// A transfer that fails loses text: it is reported, not hidden behind 0.
TEST_F(Uart, FailedTransferIsReportedNotHidden)
{
    const char* kinds[] = {"IMM", "SYNC"};
    for (int n = 0; n < 4; n++) {
        for (const char* kind : kinds) {
            SCOPED_TRACE(std::string(kind) + " " + std::to_string(n));
            fk_reset();
            devConsole();
            fk_exi_fail(kind, n);
            char s[] = "abcdef";
            EXPECT_EQ(WriteUARTN(s, 6), UART_EXI_FAILED);
            EXPECT_FALSE(fk_exi_locked(0));
        }
    }
}

TEST_F(Uart, BoardFoundOnASlotCarriesTheOutput)
{
    fk_set_console_type(OS_CONSOLE_RETAIL);
    fk_uart_plug(1, 0, 0x05050000, 0x00000001);
    __OSEnableQuelpet(1, 0);
    EXPECT_STREQ(fk_exi_log_text(),
                 "ATTACH 1 | LOCK 1 0 | SEL 1 0 0 | IMMW 20 01 13 00 | IMMR 00 00 00 01 | DESEL 1 | UNLOCK 1 | "
                 "DETACH 1");
    fk_exi_log_clear();
    EXPECT_EQ(InitializeUART(0), UART_READY);
    char s[] = "ok\n";
    EXPECT_EQ(WriteUARTN(s, 3), UART_READY);
    EXPECT_EQ(text(), "ok\r");
    EXPECT_EQ(std::string(fk_exi_log_line(0)), "LOCK 1 0");
}

TEST_F(Uart, BoardOnTheDevelopmentPortWinsOverTheConsoleType)
{
    fk_set_console_type(OS_CONSOLE_RETAIL);
    fk_uart_plug(2, 1, 0x07000000, 0x12345678);
    __OSEnableQuelpet(2, 1);
    EXPECT_EQ(fk_uart_identify_count(), 1);
    EXPECT_EQ(InitializeUART(0), UART_READY);
    char s[] = "z";
    fk_exi_log_clear();
    EXPECT_EQ(WriteUARTN(s, 1), UART_READY);
    EXPECT_EQ(std::string(fk_exi_log_line(0)), "LOCK 2 1");
}

TEST_F(Uart, KnownDevicesAreNeverProbed)
{
    const u32 known[] = {4, 8, 0x10, 0x20, 0x80000004, 0x80000008, 0x80000010,
                         0x80000020, 0xFFFFFFFF, 0x01010000, 0x01020000, 0x02020000,
                         0x03010000, 0x04020100, 0x04020200, 0x04020300, 0x04040404,
                         0x04060000, 0x04120000, 0x04130000, 0x04220000};
    for (u32 id : known) {
        SCOPED_TRACE(id);
        fk_reset();
        fk_uart_plug(0, 0, id, 0x00000001);
        __OSEnableQuelpet(0, 0);
        EXPECT_EQ(fk_exi_log_count(), 0);
        EXPECT_EQ(fk_uart_identify_count(), 0);
        EXPECT_EQ(InitializeUART(0), UART_NOT_INITIALIZED);
    }
}

TEST_F(Uart, NoBoardWhenProbeFailsOrAnswersAllOnes)
{
    struct Case {
        const char* name;
        u32 identity;
        const char* fault;
        int nth;
    } cases[] = {
        {"answers all ones", 0xFFFFFFFF, nullptr, 0},
        {"lock busy", 1, "LOCK", 0},
        {"select fails", 1, "SEL", 0},
        {"identify write fails", 1, "IMM", 0},
        {"identity read fails", 1, "SYNC", 1},
        {"no identity", 1, "GETID", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fk_reset();
        fk_uart_plug(1, 0, 0x09000000, c.identity);
        if (c.fault)
            fk_exi_fail(c.fault, c.nth);
        __OSEnableQuelpet(1, 0);
        EXPECT_EQ(InitializeUART(0), UART_NOT_INITIALIZED);
        EXPECT_FALSE(fk_exi_locked(1));
    }
}

TEST_F(Uart, EmptySlotIsLeftAlone)
{
    __OSEnableQuelpet(0, 0);
    EXPECT_STREQ(fk_exi_log_text(), "GETID 0 0 fail");
    EXPECT_EQ(InitializeUART(0), UART_NOT_INITIALIZED);
}

} // namespace
