/* A minimal I2C master for the tests, standing in for the kit's sender:
 * bit-bangs writes through the line functions of gpioexi. */
#ifndef VII2C_I2C_SENDER_H
#define VII2C_I2C_SENDER_H

#include <marvesk/types.h>

MV_EXTERN_C_BEGIN

/* Clock-high reads that did not see SCL high since the reset of the
 * count. */
int  test_i2c_scl_stuck(void);
void test_i2c_reset(void);

MV_EXTERN_C_END

#endif
