/* EXI2 debug-transport stubs: linked in place of the real transport when a
 * program wants none. Every call does nothing and answers a fixed value. */
#include <marvesk/amc/Exi2Stubs.h>

void EXI2_Init(vu8** inputPendingPtrRef, AmcEXICallback monitorCallback)
{
    (void)inputPendingPtrRef;
    (void)monitorCallback;
}

void EXI2_EnableInterrupts(void)
{
}

int EXI2_Poll(void)
{
    return 0;
}

int EXI2_ReadN(void* bytes, u32 length)
{
    (void)bytes;
    (void)length;
    return 0;
}

int EXI2_WriteN(const void* bytes, u32 length)
{
    (void)bytes;
    (void)length;
    return 0;
}

void EXI2_Reserve(void)
{
}

void EXI2_Unreserve(void)
{
}

int AMC_IsStub(void)
{
    return 1;
}
