/* GPIO device and I2C encoder model (fk_gpio.h). */
#include "fk_gpio.h"

#include "fk_bytes.h"

#include <stdio.h>
#include <string.h>

/* Drives a pretend GPIO device from the byte stream of each EXI selection and lets an I2C slave
   decoder watch the line levels that result. gpioWrite updates a register and calls linesChanged,
   which hands level changes to sclEdge or sdaEdge; after eight sampled bits byteDone takes the
   byte. Everything lives in the one static G, including the slave's own pull on SDA, so level and
   the decoder feed each other. gpioSelect has to run before a command, as it empties the command
   buffer. */
enum { SDA = 0x01, SCL = 0x02, RESET = 0x04, ENABLE = 0x10 };
enum { CMD_WRITE_DATA = 0xA0010100u, CMD_WRITE_OE = 0xA0010200u, CMD_READ_DATA = 0x20010100u };
enum { ENCODER_ADDR = 0x88, PAIRS_MAX = 512, LOG_MAX = 64 };

static struct {
    u8  data, oe;
    u8  cmd[4];
    int cmdLen;
    /* Set by the one value byte a selection may write or read; a second one fails. */
    BOOL valueDone;
    int dataWrites, oeWrites;
    struct { char reg; u8 value; OSTime time; } log[LOG_MAX];
    int logLen;

    /* Encoder: levels last seen and its state. */
    int  scl, sda;
    BOOL pullSda;      /* acknowledging */
    BOOL inFrame;      /* between START and STOP */
    BOOL addressed;    /* this frame is for us */
    BOOL ackClock;     /* the ninth clock of a byte */
    int  bits;
    u8   shift;
    int  byteIndex;
    u8   sub;
    struct { u8 sub, value; } pairs[PAIRS_MAX];
    int  pairCount, starts, stops, nacks;
    char errors[512];
} G;

FK_ON_RESET(fk_gpio_reset)
{
    memset(&G, 0, sizeof G);
    /* With both outputs disabled level gives 1 for each line, so the levels last seen must start
       at 1 too. Zeros would make the first register write look like two rising edges. */
    G.scl = G.sda = 1;
}

static void error(const char* what)
{
    size_t n = strlen(G.errors);
    snprintf(G.errors + n, sizeof G.errors - n, "%s%s", n ? "; " : "", what);
}

static int level(u8 bit)
{
    if ((G.oe & bit) && !(G.data & bit))
        return 0;
    if (bit == SDA && G.pullSda)
        return 0;
    return 1;
}

static BOOL encoderActive(void)
{
    /* A disabled output floats high, so ENABLE counts as low only when it is driven. */
    return (G.oe & RESET) && (G.data & RESET) && (G.oe & ENABLE) && !(G.data & ENABLE);
}

static void byteDone(u8 b)
{
    BOOL ack = FALSE;
    if (G.byteIndex == 0) {
        /* Decided once per frame, at the address byte; later bytes rely on this flag and do not
           look at reset or enable again. */
        G.addressed = b == ENCODER_ADDR && encoderActive();
        ack = G.addressed;
    } else if (G.addressed) {
        if (G.byteIndex == 1) {
            G.sub = b;
        } else {
            /* Bytes beyond the table are still acknowledged and still advance the sub-address;
               they are just not recorded. */
            if (G.pairCount < PAIRS_MAX) {
                G.pairs[G.pairCount].sub = G.sub;
                G.pairs[G.pairCount].value = b;
                G.pairCount++;
            }
            G.sub++;
        }
        ack = TRUE;
    }
    if (!ack)
        G.nacks++;
    G.byteIndex++;
    G.pullSda = ack;
}

static void sclEdge(int rising)
{
    if (!G.inFrame)
        return;
    if (rising) {
        if (!G.ackClock) {
            /* The cast drops older bits, so shift needs no clearing between bytes. */
            G.shift = (u8)(G.shift << 1 | G.sda);
            G.bits++;
        }
        return;
    }
    /* This falling edge ends the ninth clock. The flag was set at the falling edge after bit 8, so
       the rising edge between them was not sampled as data. */
    if (G.ackClock) {
        G.ackClock = FALSE;
        G.pullSda = FALSE;
    } else if (G.bits == 8) {
        G.bits = 0;
        G.ackClock = TRUE;
        byteDone(G.shift);
    }
}

static void sdaEdge(int rising)
{
    if (!G.scl)
        return;  /* data changing while the clock is low */
    if (!rising) {
        /* A START within a frame begins a new one without a STOP: the next byte is an address
           again. */
        G.starts++;
        G.inFrame = TRUE;
        G.addressed = FALSE;
        G.ackClock = FALSE;
        G.bits = 0;
        G.byteIndex = 0;
    } else if (G.inFrame) {
        G.stops++;
        /* The STOP's own clock pulse shifted one bit in. */
        if (G.bits > 1 || G.ackClock)
            error("STOP inside a byte");
        G.inFrame = FALSE;
    }
}

/* Follows the lines after a register write. */
static void linesChanged(void)
{
    const int scl = level(SCL);
    int sda = level(SDA);
    if (scl != G.scl && sda != G.sda)
        error("SDA and SCL changed together");
    if (scl != G.scl) {
        G.scl = scl;
        /* Runs before G.sda is updated, so a rising clock samples the level SDA had before this
           write. */
        sclEdge(scl);
        /* The encoder may have taken or released SDA on that edge. */
        sda = level(SDA);
        if (sda != G.sda) {
            /* Stored without calling sdaEdge, so the acknowledge's pull and release cannot pass
               for a START or STOP. */
            G.sda = sda;
            return;
        }
    }
    if (sda != G.sda) {
        G.sda = sda;
        sdaEdge(sda);
    }
}

static void gpioSelect(void* self, u32 freq)
{
    (void)self;
    if (freq != EXI_FREQ_16M)
        fk_fail("GPIO: selected at clock code %u, not 4", freq);
    G.cmdLen = 0;
    G.valueDone = FALSE;
}

/* A command cut short does nothing. */
static void gpioDeselect(void* self)
{
    (void)self;
}

static u32 command(void)
{
    return fk_loadBe32(G.cmd);
}

static void gpioWrite(void* self, const u8* b, int len)
{
    (void)self;
    int i = 0;
    /* Command bytes may come in pieces: writes of 4 and 1 bytes or of 2 and 3 both leave exactly
       one value byte. */
    while (i < len && G.cmdLen < 4)
        G.cmd[G.cmdLen++] = b[i++];
    if (i == len)
        return;
    if (len - i != 1 || G.valueDone)
        fk_fail("GPIO: %d bytes after the command, not one", len - i);
    G.valueDone = TRUE;
    const u32 c = command();
    char reg;
    if (c == CMD_WRITE_DATA) {
        G.data = b[i];
        G.dataWrites++;
        reg = 'D';
    } else if (c == CMD_WRITE_OE) {
        G.oe = b[i];
        G.oeWrites++;
        reg = 'E';
    } else {
        fk_fail("GPIO: value written after command %08X", c);
    }
    if (G.logLen < LOG_MAX) {
        G.log[G.logLen].reg = reg;
        G.log[G.logLen].value = b[i];
        G.log[G.logLen].time = fk_time();
        G.logLen++;
    }
    /* Has to follow the register update, because level works from G.data and G.oe. */
    linesChanged();
}

static void gpioRead(void* self, u8* b, int len)
{
    (void)self;
    if (G.cmdLen != 4 || command() != CMD_READ_DATA || len != 1 || G.valueDone)
        fk_fail("GPIO: %d-byte read after command %08X", len, command());
    G.valueDone = TRUE;
    u8 v = 0;
    /* Reports line levels, not the data register: with output enable 0x03 and data 0x00 the result
       is 0xFC. */
    for (int bit = 1; bit < 0x100; bit <<= 1)
        if (level((u8)bit))
            v |= (u8)bit;
    b[0] = v;
}

void fk_gpio_plug(void)
{
    FkExiModel m = {gpioSelect, gpioDeselect, gpioWrite, gpioRead, NULL, 0, NULL};
    fk_exi_plug(0, 1, &m);
}

u8 fk_gpio_data(void) { return G.data; }
u8 fk_gpio_oe(void) { return G.oe; }
int fk_gpio_data_writes(void) { return G.dataWrites; }
int fk_gpio_oe_writes(void) { return G.oeWrites; }
int fk_gpio_write_count(void) { return G.logLen; }
void fk_gpio_write_at(int i, char* reg, u8* value, OSTime* time)
{
    if (i < 0 || i >= G.logLen)
        fk_fail("fk_gpio_write_at: no write %d", i);
    *reg = G.log[i].reg;
    *value = G.log[i].value;
    *time = G.log[i].time;
}

int fk_i2c_pair_count(void) { return G.pairCount; }
void fk_i2c_pair(int i, u8* sub, u8* value)
{
    if (i < 0 || i >= G.pairCount)
        fk_fail("fk_i2c_pair: no pair %d", i);
    *sub = G.pairs[i].sub;
    *value = G.pairs[i].value;
}
int fk_i2c_starts(void) { return G.starts; }
int fk_i2c_stops(void) { return G.stops; }
int fk_i2c_nacks(void) { return G.nacks; }
const char* fk_i2c_errors(void) { return G.errors; }
