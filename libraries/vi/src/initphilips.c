/* Video encoder (7120) set-up: reset it through the GPIO lines, then load
 * its registers with the NTSC values, one two-byte I2C write (sub-address,
 * value) per register to the encoder's write address 0x88. Sub-addresses
 * 0x3B-0x59 are left as the reset put them. */
#include <marvesk/vi/VI.h>

#define ENCODER_I2C_ADDR 0x88

static const u8 ntscRange0[4] = {0x00, 0x00, 0x19, 0x1D};
static const u8 value3a = 0x13;
static const u8 ntscRange1[38] = {
    0x2D, 0x76, 0xA5, 0x2A, 0x2E, 0x2E, 0x00, 0x15, 0x3F, 0x1F,
    0x7C, 0xF0, 0x21, 0x55, 0x56, 0x67, 0x58, 0x20, 0xF9, 0x00,
    0xB0, 0x14, 0x80, 0xE8, 0x10, 0x42, 0x03, 0x03, 0x05, 0x16,
    0x04, 0x16, 0x18, 0x38, 0x40, 0x00, 0x00, 0x00,
};

static void writeReg(u8 sub, u8 value)
{
    u8 data[2];

    data[0] = sub;
    data[1] = value;
    __VISendI2CData(ENCODER_I2C_ADDR, data, 2);
}

static void send7120Data(const u8* range0, const u8* range1)
{
    u32 sub;

    for (sub = 0x00; sub <= 0x25; sub++)
        writeReg((u8)sub, 0);
    for (sub = 0x26; sub <= 0x29; sub++)
        writeReg((u8)sub, range0[sub - 0x26]);
    for (sub = 0x2A; sub <= 0x39; sub++)
        writeReg((u8)sub, 0);
    writeReg(0x3A, value3a);
    for (sub = 0x5A; sub <= 0x7F; sub++)
        writeReg((u8)sub, range1[sub - 0x5A]);
}

void __VIInitPhilips(void)
{
    __VIInitI2C();
    send7120Data(ntscRange0, ntscRange1);
}
