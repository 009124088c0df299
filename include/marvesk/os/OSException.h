/* First-level exception handlers and the OS error table of the console
 * kit. */
#ifndef MARVESK_OS_OSEXCEPTION_H
#define MARVESK_OS_OSEXCEPTION_H

#include <marvesk/types.h>
#include <marvesk/os/OSContext.h>

MV_EXTERN_C_BEGIN

typedef u8 __OSException;
typedef void (*__OSExceptionHandler)(__OSException exception, OSContext* context);

#define __OS_EXCEPTION_SYSTEM_RESET     0
#define __OS_EXCEPTION_MACHINE_CHECK    1
#define __OS_EXCEPTION_DSI              2
#define __OS_EXCEPTION_ISI              3
#define __OS_EXCEPTION_EXTERNAL_INTERRUPT 4
#define __OS_EXCEPTION_ALIGNMENT        5
#define __OS_EXCEPTION_PROGRAM          6
#define __OS_EXCEPTION_FLOATING_POINT   7
#define __OS_EXCEPTION_DECREMENTER      8
#define __OS_EXCEPTION_SYSTEM_CALL      9
#define __OS_EXCEPTION_TRACE            10
#define __OS_EXCEPTION_PERFORMACE_MONITOR 11
#define __OS_EXCEPTION_BREAKPOINT       12
#define __OS_EXCEPTION_MAX              15

/* Installs a handler and returns the previous one. */
__OSExceptionHandler __OSSetExceptionHandler(__OSException exception,
                                             __OSExceptionHandler handler);
__OSExceptionHandler __OSGetExceptionHandler(__OSException exception);

/* OS errors: the application's table of error handlers. Error 15 receives
 * memory-protection faults with (error, context, cause, address). */
typedef u16 OSError;
typedef void (*OSErrorHandler)(OSError error, OSContext* context, ...);

#define OS_ERROR_PROTECTION 15
#define OS_ERROR_MAX        17

extern OSErrorHandler __OSErrorTable[OS_ERROR_MAX];
OSErrorHandler OSSetErrorHandler(OSError error, OSErrorHandler handler);
void __OSUnhandledException(__OSException exception, OSContext* context,
                            u32 dsisr, u32 dar);

MV_EXTERN_C_END

#endif
