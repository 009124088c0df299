/* OSPanic for a Linux program under qemu-ppc. The checking archives
 * (Marvesk::<module>D) report a failed check through OSPanic, which belongs
 * to the console's run-time library, not to the kit: a program that links
 * one of them supplies its own. This one prints the place and the message,
 * then stops with status 1 (_Exit, not exit: a program that links libos.a
 * would take the console's exit from it; so the program's own output is
 * flushed first). */
#include <marvesk/os/OS.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

void OSPanic(const char* file, int line, const char* fmt, ...)
{
    va_list args;
    fflush(stdout);
    fprintf(stderr, "%s:%d: ", file, line);
    va_start(args, fmt);
    vfprintf(stderr, fmt, args);
    va_end(args);
    fputc('\n', stderr);
    _Exit(1);
}
