/* Video interface calls of the console kit that the target modules use,
 * and the I2C line functions of the video encoder set-up (gpioexi). */
#ifndef MARVESK_VI_VI_H
#define MARVESK_VI_VI_H

#include <marvesk/types.h>

MV_EXTERN_C_BEGIN

u32  VIGetRetraceCount(void);

/* The kit's I2C sender: one write of len bytes to the 8-bit bus address;
 * TRUE when every byte was acknowledged. */
BOOL __VISendI2CData(u8 slaveAddr, u8* data, int len);

void __VIInitI2C(void);
void __VISetSCL(int value);
void __VISetSDA(int value);
int  __VIGetSCL(void);
int  __VIGetSDA(void);
void __VIInitPhilips(void);

MV_EXTERN_C_END

#endif
