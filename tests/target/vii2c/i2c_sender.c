/* The kit's I2C sender as the tests see it: START, the address byte and
 * the data bytes most significant bit first, each followed by an
 * acknowledge clock with SDA released, then STOP. */
#include "i2c_sender.h"

#include <marvesk/vi/VI.h>

static int sclStuck;

void test_i2c_reset(void) { sclStuck = 0; }
int test_i2c_scl_stuck(void) { return sclStuck; }

static void clockHigh(void)
{
    __VISetSCL(1);
    if (!__VIGetSCL())
        sclStuck++;
}

/* TRUE when the slave acknowledged. */
static BOOL sendByte(u8 b)
{
    int bit;
    BOOL ack;

    for (bit = 7; bit >= 0; bit--) {
        __VISetSDA((b >> bit) & 1);
        clockHigh();
        __VISetSCL(0);
    }
    __VISetSDA(1);
    clockHigh();
    ack = __VIGetSDA() == 0;
    __VISetSCL(0);
    return ack;
}

BOOL __VISendI2CData(u8 slaveAddr, u8* data, int len)
{
    BOOL ok;
    int i;

    __VISetSDA(1);
    clockHigh();
    __VISetSDA(0);  /* START */
    __VISetSCL(0);
    ok = sendByte(slaveAddr);
    for (i = 0; ok && i < len; i++)
        ok = sendByte(data[i]);
    __VISetSDA(0);
    clockHigh();
    __VISetSDA(1);  /* STOP */
    return ok;
}
