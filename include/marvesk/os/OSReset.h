/* System reset: restart through the boot loader, hot reset, or shutdown,
 * each after the registered reset functions have brought their modules to
 * rest. */
#ifndef MARVESK_OS_OSRESET_H
#define MARVESK_OS_OSRESET_H

#include <marvesk/types.h>

MV_EXTERN_C_BEGIN

#define OS_RESET_RESTART  0
#define OS_RESET_HOTRESET 1
#define OS_RESET_SHUTDOWN 2

/* Called with final 0 (possibly many times) until it returns nonzero,
 * then once with final 1 just before the machine goes down. */
typedef BOOL (*OSResetFunction)(BOOL final);

typedef struct OSResetFunctionInfo OSResetFunctionInfo;
struct OSResetFunctionInfo {
    OSResetFunction      func;
    u32                  priority;  /* lower first; compared unsigned */
    OSResetFunctionInfo* next;      /* owned by the queue while registered */
    OSResetFunctionInfo* prev;
};

MV_STATIC_ASSERT(sizeof(OSResetFunctionInfo) == 16);

void OSRegisterResetFunction(OSResetFunctionInfo* info);
void OSUnregisterResetFunction(OSResetFunctionInfo* info);
/* Returns only for a shutdown (kinds other than 0 and 1). */
void OSResetSystem(int reset, u32 resetCode, BOOL forceMenu);
u32  OSGetResetCode(void);
/* The executable image the next restart boots; returns the previous one. */
u32  OSSetBootMrv(u32 image);

MV_EXTERN_C_END

#endif
