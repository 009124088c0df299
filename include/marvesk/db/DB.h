/* The debugger link of the console kit, and the debugger-communication
 * layer (DB*) that the odemustubs module stands in for. The argument lists
 * belong to the real layer; the stubs ignore them. */
#ifndef MARVESK_DB_DB_H
#define MARVESK_DB_DB_H

#include <marvesk/types.h>

MV_EXTERN_C_BEGIN

/* The kit's debugger-link initialisation, called once at start-up. */
void DBInit(void);

typedef void (*DBCommCallback)(u32 event, void* context);

/* TRUE in a program linked with the stubs instead of the real layer. */
int  Hu_IsStub(void);
void DBInitComm(vu8** inputFlagPtr, DBCommCallback monitorCallback);
void DBInitInterrupts(void);
u32  DBQueryData(void);
u32  DBRead(void* data, u32 size);
u32  DBWrite(const void* data, u32 size);
void DBOpen(void);
void DBClose(void);

MV_EXTERN_C_END

#endif
