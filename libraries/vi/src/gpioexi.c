/* The video encoder's I2C lines on the EXI GPIO device (channel 0,
 * device 1, clock code 4). The device has 8-bit registers addressed by a
 * 4-byte command: a write is ((register | 0x02000000) << 6) and one value
 * byte, a read (register << 6) and one byte read back.
 *
 * Line bits (the same in the data and output-enable registers): SDA 0x01
 * and SCL 0x02 are open drain (the data bit stays 0, so enabling the output
 * pulls the line low and disabling it lets the line float high), 0x04 is
 * the encoder's reset (0 held, 1 released) and 0x10 the I2C enable (active
 * low). Both registers are written whole from shadows of their last
 * values, so each line function is one register write. */
#include <marvesk/exi/EXIBios.h>
#include <marvesk/os/OS.h>
#include <marvesk/vi/VI.h>

#define GPIO_CHAN     0
#define GPIO_DEV      1
#define GPIO_FREQ     EXI_FREQ_16M
#define GPIO_REG_DATA 0x00800404u
#define GPIO_REG_OE   0x00800408u
#define GPIO_WRITE    0x02000000u

#define GPIO_SDA         0x01
#define GPIO_SCL         0x02
#define GPIO_VIDEO_RESET 0x04
#define GPIO_I2C_ENABLE  0x10

static u8 shadowGPIOOE;
static u8 shadowGPIOData;

/* One immediate transfer and its sync; a transfer that did not start is
 * not synced. TRUE when both succeeded. */
static BOOL transfer(void* buf, s32 len, u32 type)
{
    if (!EXIImm(GPIO_CHAN, buf, len, type, NULL))
        return FALSE;
    return EXISync(GPIO_CHAN);
}

/* Sends a register command and moves one byte; 1 when it all went through. */
static int gpioAccess(u32 cmd, u8* value, u32 type)
{
    BOOL ok;

    if (!EXILock(GPIO_CHAN, GPIO_DEV, NULL))
        return 0;
    if (!EXISelect(GPIO_CHAN, GPIO_DEV, GPIO_FREQ)) {
        EXIUnlock(GPIO_CHAN);
        return 0;
    }
    ok = transfer(&cmd, 4, EXI_WRITE);
    ok = ok && transfer(value, 1, type);
    EXIDeselect(GPIO_CHAN);
    EXIUnlock(GPIO_CHAN);
    return ok ? 1 : 0;
}

static int gpioOut(u32 addr, u8 value)
{
    return gpioAccess((addr | GPIO_WRITE) << 6, &value, EXI_WRITE);
}

static int gpioInput(u8* p)
{
    u8 value;

    if (!gpioAccess(GPIO_REG_DATA << 6, &value, EXI_READ))
        return 0;
    *p = value;
    return 1;
}

static void gpioOutput(u8 value)
{
    gpioOut(GPIO_REG_DATA, value);
}

static void gpioOE(u8 value)
{
    gpioOut(GPIO_REG_OE, value);
}

static void initGpioExi(void)
{
    shadowGPIOOE = 0;
    shadowGPIOData = 0;
    gpioOutput(0);
    gpioOE(0);
}

static void setVideoReset(int value)
{
    if (value)
        shadowGPIOData |= GPIO_VIDEO_RESET;
    else
        shadowGPIOData &= (u8)~GPIO_VIDEO_RESET;
    shadowGPIOOE |= GPIO_VIDEO_RESET;
    gpioOutput(shadowGPIOData);
    gpioOE(shadowGPIOOE);
}

static void setI2CEnable(int value)
{
    if (value)
        shadowGPIOData &= (u8)~GPIO_I2C_ENABLE;
    else
        shadowGPIOData |= GPIO_I2C_ENABLE;
    shadowGPIOOE |= GPIO_I2C_ENABLE;
    gpioOutput(shadowGPIOData);
    gpioOE(shadowGPIOOE);
}

void __VIInitI2C(void)
{
    OSTime start;
    OSTime wait;

    initGpioExi();
    setVideoReset(0);
    /* Hold the encoder in reset for at least 100 microseconds. */
    wait = OSMicrosecondsToTicks((OSTime)100);
    start = OSGetTime();
    while (OSGetTime() - start < wait)
        ;
    setVideoReset(1);
    setI2CEnable(1);
}

/* Open drain: pulling a line low is enabling its output (data bit 0). */
static void setLine(u8 bit, int value)
{
    shadowGPIOOE &= (u8)~bit;
    if (value == 0)
        shadowGPIOOE |= bit;
    gpioOE(shadowGPIOOE);
}

void __VISetSCL(int value)
{
    setLine(GPIO_SCL, value);
}

void __VISetSDA(int value)
{
    setLine(GPIO_SDA, value);
}

/* A line that could not be read counts as high (released): an I2C sender
 * then sees no acknowledge rather than a false one. */
static int getLine(u8 bit)
{
    u8 levels = 0xFF;

    gpioInput(&levels);
    return (levels & bit) ? 1 : 0;
}

int __VIGetSCL(void)
{
    return getLine(GPIO_SCL);
}

int __VIGetSDA(void)
{
    return getLine(GPIO_SDA);
}
