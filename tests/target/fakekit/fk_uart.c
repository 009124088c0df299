/* Serial adapter board model (fk_uart.h). Each selection starts with a
 * 4-byte command; what follows depends on it. */
#include "fk_uart.h"

#include "fk_bytes.h"

#include <string.h>

/* Models the board as four callbacks for the fake bus. Selecting clears the per-selection state,
   writing gathers a command and then takes data, reading answers identify and status, and
   deselecting records a transmit burst. They share U, where each status answer sets the room that
   later transmit bytes use up. A breach of the protocol ends in fk_fail, which does not return. */
enum { CMD_IDENTIFY = 0x20011300u, CMD_STATUS = 0x20010000u, CMD_TRANSMIT = 0xA0010000u };
enum { QUEUE = 16, TEXT_MAX = 4096, SCRIPT_MAX = 256, BURSTS_MAX = 1024 };

static struct {
    u32 identity;
    u8  cmd[4];
    int cmdLen;
    u32 command;       /* the selection's command once 4 bytes came */
    int room;          /* room reported by the last status, less what came since */
    int burst;         /* bytes sent in this transmit burst */
    u8  text[TEXT_MAX];
    int textLen;
    u8  script[SCRIPT_MAX];
    int scriptLen, statusCount, identifyCount;
    int bursts[BURSTS_MAX];
    int burstCount;
} U;

FK_ON_RESET(fk_uart_reset)
{
    /* Zeroed room means a transmit fails on its first byte until a status answer has been read. */
    memset(&U, 0, sizeof U);
}

static void uartSelect(void* self, u32 freq)
{
    (void)self;
    (void)freq;
    U.cmdLen = 0;
    U.command = 0;
    U.burst = 0;
}

static void uartDeselect(void* self)
{
    (void)self;
    /* A selection that sent nothing passes; one that stopped after 1 to 3 bytes fails. */
    if (U.cmdLen != 0 && U.cmdLen != 4)
        fk_fail("serial adapter: selection ended inside a command (%d bytes)", U.cmdLen);
    if (U.command == CMD_TRANSMIT && U.burstCount < BURSTS_MAX)
        U.bursts[U.burstCount++] = U.burst;
}

static void uartWrite(void* self, const u8* b, int len)
{
    (void)self;
    int i = 0;
    /* A command may arrive split over several writes. A 6-byte first write gives 4 command bytes
       and leaves i at the 2 data bytes. */
    while (i < len && U.cmdLen < 4)
        U.cmd[U.cmdLen++] = b[i++];
    /* Zero means not decoded yet, so later writes in the selection do not count the command again. */
    if (U.cmdLen == 4 && U.command == 0) {
        U.command = fk_loadBe32(U.cmd);
        if (U.command != CMD_IDENTIFY && U.command != CMD_STATUS && U.command != CMD_TRANSMIT)
            fk_fail("serial adapter: unknown command %08X", U.command);
        if (U.command == CMD_STATUS)
            U.statusCount++;
        if (U.command == CMD_IDENTIFY)
            U.identifyCount++;
    }
    if (i == len)
        return;
    if (U.command != CMD_TRANSMIT)
        fk_fail("serial adapter: %d data bytes after command %08X", len - i, U.command);
    for (; i < len; i++) {
        /* Room carries over between selections: after an answer of 10 it is 6, so bursts of 4 and
           then 3 fail on the last byte. */
        if (U.room <= 0)
            fk_fail("serial adapter: burst overruns the reported room (%d bytes sent)", U.burst);
        U.room--;
        U.burst++;
        if (U.textLen >= TEXT_MAX)
            fk_fail("serial adapter: more than %d bytes of text", TEXT_MAX);
        U.text[U.textLen++] = b[i];
    }
}

static void uartRead(void* self, u8* b, int len)
{
    (void)self;
    if (U.command == CMD_IDENTIFY && len == 4) {
        fk_storeBe32(b, U.identity);
        U.command = 0xFFFFFFFFu;  /* answered once */
    } else if (U.command == CMD_STATUS && len == 1) {
        /* The count rose when the command was decoded, so the first answer has index 0. With
           script {3, 16} the third status clamps to index 1, answers 16 and leaves no room. */
        int i = U.statusCount - 1;
        u8 used = 0;
        if (U.scriptLen > 0)
            used = U.script[i < U.scriptLen ? i : U.scriptLen - 1];
        b[0] = used;
        U.room = QUEUE - used;
        /* Marks the status as answered, so a second read in this selection fails. */
        U.command = 0xFFFFFFFFu;
    } else {
        fk_fail("serial adapter: unexpected %d-byte read after command %08X", len, U.command);
    }
}

void fk_uart_plug(s32 chan, u32 dev, u32 getId, u32 identity)
{
    FkExiModel m = {uartSelect, uartDeselect, uartWrite, uartRead, NULL, getId, NULL};
    U.identity = identity;
    fk_exi_plug(chan, dev, &m);
}

void fk_uart_status_script(const u8* used, int n)
{
    /* Checking everything before the copy keeps the old script when a new one is rejected, and
       keeps room within 0 to 16. */
    if (n < 0 || n > SCRIPT_MAX)
        fk_fail("fk_uart_status_script: %d answers, at most %d", n, SCRIPT_MAX);
    for (int i = 0; i < n; i++)
        if (used[i] > QUEUE)
            fk_fail("fk_uart_status_script: %u bytes waiting in a %d-byte queue", used[i], QUEUE);
    memcpy(U.script, used, (size_t)n);
    U.scriptLen = n;
}

int fk_uart_text(const u8** bytes)
{
    /* Points into U without a terminator, so use the returned length; a reset wipes the bytes. */
    if (bytes)
        *bytes = U.text;
    return U.textLen;
}
int fk_uart_status_count(void) { return U.statusCount; }
int fk_uart_identify_count(void) { return U.identifyCount; }
int fk_uart_burst_count(void) { return U.burstCount; }
/* -1 tells a bad index from a burst of 0 bytes. */
int fk_uart_burst_bytes(int i) { return i >= 0 && i < U.burstCount ? U.bursts[i] : -1; }
