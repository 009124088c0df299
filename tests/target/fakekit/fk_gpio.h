/* GPIO device model for the fake EXI bus (channel 0, device 1) with the
 * video encoder hanging on its I2C lines.
 *
 * Registers: data (write command 0xA0010100, read command 0x20010100) and
 * output enable (write command 0xA0010200), one byte each. Bits: SDA 0x01,
 * SCL 0x02, encoder reset 0x04 (1 released), I2C enable 0x10 (active low).
 * A line reads low when its output is enabled with a 0 data bit or when
 * the encoder pulls it; otherwise high (open drain with pull-ups).
 *
 * The encoder is an I2C slave decoder of its own, watching only line
 * levels: START and STOP, 8 bits sampled on the rising clock edge, its
 * acknowledge (it pulls SDA low for the ninth clock). It answers write
 * address 0x88 while out of reset and enabled, and records each data byte
 * of a write as (sub-address, value), the sub-address counting up from the
 * first data byte. */
#ifndef FK_GPIO_H
#define FK_GPIO_H

#include "fk_exi.h"

MV_EXTERN_C_BEGIN

void fk_gpio_plug(void);

/* Register contents and write counts. */
u8   fk_gpio_data(void);
u8   fk_gpio_oe(void);
int  fk_gpio_data_writes(void);
int  fk_gpio_oe_writes(void);
/* The first 64 register writes: reg 'D' (data) or 'E' (output enable),
 * the value and the virtual time of the write. */
int  fk_gpio_write_count(void);
void fk_gpio_write_at(int i, char* reg, u8* value, OSTime* time);

/* Encoder side. */
int  fk_i2c_pair_count(void);
void fk_i2c_pair(int i, u8* sub, u8* value);
int  fk_i2c_starts(void);
int  fk_i2c_stops(void);
/* Bytes not acknowledged by the encoder (wrong address, not enabled). */
int  fk_i2c_nacks(void);
/* Protocol errors seen ("" when none): a STOP inside a byte, SDA and SCL
 * changed by one write. */
const char* fk_i2c_errors(void);

MV_EXTERN_C_END

#endif
