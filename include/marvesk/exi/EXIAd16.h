/* The AD16 register board on EXI channel 2, device 0 (EXIAd16). */
#ifndef MARVESK_EXI_EXIAD16_H
#define MARVESK_EXI_EXIAD16_H

#include <marvesk/types.h>

MV_EXTERN_C_BEGIN

#define AD16_ID 0x04120000u

int AD16Init(void);
int AD16WriteReg(u32 word);
int AD16ReadReg(u32* word);
int AD16Probe(void);

MV_EXTERN_C_END

#endif
