/* Debug text output over EXI: through the serial adapter board when one was
 * found on an EXI device, else through the development console's serial
 * port (channel 0, device 1). Output only; nothing is ever read.
 *
 * The board takes 32-bit commands, sent big-endian as 4 bytes: identify
 * (answers 4 bytes, all ones meaning no board), transmit-queue status
 * (answers the number of bytes waiting in its 16-byte queue) and transmit
 * (the data bytes follow in the same selection). */
#include <marvesk/exi/EXIBios.h>
#include <marvesk/exi/EXIUart.h>
#include <marvesk/os/OS.h>

#define UART_MAGIC        0xA5FF005Au
#define UART_CMD_IDENTIFY 0x20011300u
#define UART_CMD_STATUS   0x20010000u
#define UART_CMD_TRANSMIT 0xA0010000u
#define UART_QUEUE_SIZE   16
#define UART_NO_BOARD     0xFFFFFFFFu

static s32 Chan;
static u32 Dev;
static u32 Enabled;
static u32 QuelpetEnabled;

/* Identities of devices known not to be a serial adapter board: probing
 * them with the board's identify command could upset them. */
static const u32 KnownIds[] = {
    4, 8, 0x10, 0x20,
    0x80000004, 0x80000008, 0x80000010, 0x80000020,
    0xFFFFFFFF,
    0x01010000, 0x01020000, 0x02020000, 0x03010000,
    0x04020100, 0x04020200, 0x04020300, 0x04040404,
    0x04060000, 0x04120000, 0x04130000, 0x04220000,
};

/* One immediate transfer and its sync; a transfer that did not start is
 * not synced. TRUE when both succeeded. */
static BOOL Transfer(s32 chan, void* buf, s32 len, u32 type)
{
    if (!EXIImm(chan, buf, len, type, NULL))
        return FALSE;
    return EXISync(chan);
}

static BOOL ProbeQuelpet(s32 chan, u32 dev, u32* id)
{
    BOOL attached = FALSE;
    BOOL err = FALSE;
    u32 cmd;

    if (chan != 2 && dev == 0) {
        if (!EXIAttach(chan, NULL))
            return FALSE;
        attached = TRUE;
    }
    if (!EXILock(chan, dev, NULL)) {
        err = TRUE;
    } else {
        if (!EXISelect(chan, dev, EXI_FREQ_1M)) {
            err = TRUE;
        } else {
            cmd = UART_CMD_IDENTIFY;
            err = !Transfer(chan, &cmd, 4, EXI_WRITE);
            err = err || !Transfer(chan, id, 4, EXI_READ);
            err |= !EXIDeselect(chan);
        }
        EXIUnlock(chan);
    }
    if (attached)
        EXIDetach(chan);
    if (err)
        return FALSE;
    return *id != UART_NO_BOARD;
}

void __OSEnableQuelpet(s32 chan, u32 dev)
{
    u32 id;
    u32 i;

    if (!EXIGetID(chan, dev, &id))
        return;
    for (i = 0; i < sizeof KnownIds / sizeof KnownIds[0]; i++)
        if (id == KnownIds[i])
            return;
    if (ProbeQuelpet(chan, dev, &id)) {
        Chan = chan;
        Dev = dev;
        QuelpetEnabled = UART_MAGIC;
        Enabled = UART_MAGIC;
    }
}

u32 InitializeUART(u32 baudRate)
{
    (void)baudRate;
    if (QuelpetEnabled == UART_MAGIC)
        return UART_READY;
    if (OSGetConsoleType() & OS_CONSOLE_DEVELOPMENT) {
        Chan = 0;
        Dev = 1;
        Enabled = UART_MAGIC;
        return UART_READY;
    }
    Enabled = 0;
    return UART_NOT_INITIALIZED;
}

u32 ReadUARTN(void* buf, u32 len)
{
    (void)buf;
    (void)len;
    return UART_NOT_SUPPORTED;
}

/* Free room in the board's transmit queue, or -1 when the board could not
 * be asked. The caller holds the lock. */
static int QueueLength(void)
{
    u32 cmd = UART_CMD_STATUS;
    u8 used;
    BOOL ok;

    if (!EXISelect(Chan, Dev, EXI_FREQ_8M))
        return -1;
    ok = Transfer(Chan, &cmd, 4, EXI_WRITE);
    ok = ok && Transfer(Chan, &used, 1, EXI_READ);
    EXIDeselect(Chan);
    if (!ok)
        return -1;
    return UART_QUEUE_SIZE - (int)used;
}

u32 WriteUARTN(void* buf, u32 len)
{
    u8* p = (u8*)buf;
    u32 result = UART_READY;
    u32 cmd;
    u32 i;
    int room;

    if (Enabled != UART_MAGIC)
        return UART_NOT_INITIALIZED;
    /* A busy device drops the text: say so, as for a failed transfer. */
    if (!EXILock(Chan, Dev, NULL))
        return UART_EXI_FAILED;

    /* The terminal on the other side expects carriage returns. */
    for (i = 0; i < len; i++)
        if (p[i] == '\n')
            p[i] = '\r';

    while (len != 0) {
        room = QueueLength();
        if (room < 0) {
            result = UART_EXI_FAILED;
            break;
        }
        /* Wait for a worthwhile burst, or room for all that is left. */
        if (room < 12 && (u32)room < len)
            continue;
        if (!EXISelect(Chan, Dev, EXI_FREQ_8M)) {
            result = UART_EXI_FAILED;
            break;
        }
        cmd = UART_CMD_TRANSMIT;
        if (!Transfer(Chan, &cmd, 4, EXI_WRITE))
            result = UART_EXI_FAILED;
        while (result == UART_READY && room > 0 && len != 0) {
            u32 n;
            if (room < 4 && (u32)room < len)
                break;
            n = len < 4 ? len : 4;
            if (!Transfer(Chan, p, (s32)n, EXI_WRITE))
                result = UART_EXI_FAILED;
            p += n;
            len -= n;
            room -= (int)n;
        }
        EXIDeselect(Chan);
        if (result != UART_READY)
            break;
    }
    EXIUnlock(Chan);
    return result;
}
