/* Memory sizes and the memory interface's four protection channels. */
#ifndef MARVESK_OS_OSMEMORY_H
#define MARVESK_OS_OSMEMORY_H

#include <marvesk/types.h>

MV_EXTERN_C_BEGIN

#define OS_PROTECT_CHAN0 0
#define OS_PROTECT_CHAN1 1
#define OS_PROTECT_CHAN2 2
#define OS_PROTECT_CHAN3 3

/* Accesses a channel's range allows. */
#define OS_PROTECT_CONTROL_NONE  0x00
#define OS_PROTECT_CONTROL_READ  0x01
#define OS_PROTECT_CONTROL_WRITE 0x02
#define OS_PROTECT_CONTROL_RDWR  (OS_PROTECT_CONTROL_READ | OS_PROTECT_CONTROL_WRITE)

u32  OSGetPhysicalMemSize(void);
u32  OSGetConsoleSimulatedMemSize(void);
/* Protects [addr, addr + nBytes), widened to 1 KB bounds; a refused access
 * reaches the OS error handler of OS_ERROR_PROTECTION. */
void OSProtectRange(u32 chan, void* addr, u32 nBytes, u32 control);

MV_EXTERN_C_END

#endif
