/* The EXI2 debug transport that the AmcExi2Stubs module stands in for. The
 * argument lists belong to the real transport; the stubs ignore them. */
#ifndef MARVESK_AMC_EXI2STUBS_H
#define MARVESK_AMC_EXI2STUBS_H

#include <marvesk/types.h>

MV_EXTERN_C_BEGIN

typedef void (*AmcEXICallback)(s32 chan, void* context);

void EXI2_Init(vu8** inputPendingPtrRef, AmcEXICallback monitorCallback);
void EXI2_EnableInterrupts(void);
int  EXI2_Poll(void);
int  EXI2_ReadN(void* bytes, u32 length);
int  EXI2_WriteN(const void* bytes, u32 length);
void EXI2_Reserve(void);
void EXI2_Unreserve(void);
/* TRUE in a program linked with the stubs instead of the real transport. */
int  AMC_IsStub(void);

MV_EXTERN_C_END

#endif
