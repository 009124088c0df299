/* Debugger-communication stubs: linked in place of the real DB layer when
 * a program wants no debugger link. Every call does nothing and answers
 * a fixed value. */
#include <marvesk/db/DB.h>

MV_WEAK int Hu_IsStub(void)
{
    return 1;
}

void DBInitComm(vu8** inputFlagPtr, DBCommCallback monitorCallback)
{
    (void)inputFlagPtr;
    (void)monitorCallback;
}

void DBInitInterrupts(void)
{
}

u32 DBQueryData(void)
{
    return 0;
}

u32 DBRead(void* data, u32 size)
{
    (void)data;
    (void)size;
    return 0;
}

u32 DBWrite(const void* data, u32 size)
{
    (void)data;
    (void)size;
    return 0;
}

void DBOpen(void)
{
}

void DBClose(void)
{
}
