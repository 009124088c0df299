/* Run-time init and exit: the hardware hook and cache flush that the boot
 * entry calls before data exists, the static constructor walk before main,
 * and exit/abort, which end in the processor halt. */
#include <marvesk/os/OS.h>
#include <marvesk/os/PPCArch.h>
#include <marvesk/private/os.h>

typedef void (*VoidFunc)(void);

/* Built by the linker from the program's .ctors and .dtors; each ends with
 * a 0 entry. */
extern VoidFunc _ctors[];
extern VoidFunc _dtors[];

void __init_user(void);
void exit(int status);
void abort(void);
MV_NORETURN void _ExitProcess(void);

/* __init_hardware runs before the data sections are copied and keeps its
 * return address in r31 rather than on the stack: the boot entry has just
 * zeroed r14-r31 and nothing below it needs them. */
__asm__(
    "    .section .init,\"ax\"\n"
    "    .globl __init_hardware\n"
    "    .type __init_hardware, @function\n"
    "    .balign 4\n"
    "__init_hardware:\n"
    "    mfmsr   0\n"
    "    ori     0, 0, 0x2000\n"      /* floating point available */
    "    mtmsr   0\n"
    "    mflr    31\n"
    "    bl      __OSPSInit\n"
    "    bl      __OSFPRInit\n"
    "    bl      __OSCacheInit\n"
    "    mtlr    31\n"
    "    blr\n"
    "    .size __init_hardware, . - __init_hardware\n"
    "    .previous\n");

/* __flush_cache(address, size): write back the data cache block and
 * invalidate the instruction cache block at every 8-byte step from the
 * address with bits 1-3 cleared, n / 8 + 1 times, so freshly copied code is
 * fetched from memory. */
__asm__(
    "    .section .init,\"ax\"\n"
    "    .globl __flush_cache\n"
    "    .type __flush_cache, @function\n"
    "    .balign 4\n"
    "__flush_cache:\n"
    "    lis     5, 0xFFFF\n"
    "    ori     5, 5, 0xFFF1\n"
    "    and     5, 5, 3\n"              /* start = address & 0xFFFFFFF1 */
    "    subf    3, 5, 3\n"
    "    add     4, 4, 3\n"              /* n = size + (address - start) */
    "1:  dcbst   0, 5\n"
    "    sync\n"
    "    icbi    0, 5\n"
    "    addi    5, 5, 8\n"
    "    addic.  4, 4, -8\n"
    "    bge     1b\n"
    "    isync\n"
    "    blr\n"
    "    .size __flush_cache, . - __flush_cache\n"
    "    .previous\n");

__attribute__((noinline)) static void __init_cpp(void)
{
    for (VoidFunc* f = _ctors; *f; f++)
        (*f)();
}

/* Nothing calls it: exit walks the table itself. */
__attribute__((used)) static void __fini_cpp(void)
{
    for (VoidFunc* f = _dtors; *f; f++)
        (*f)();
}

void __init_user(void)
{
    __init_cpp();
}

/* The console halts whatever the status. */
MV_WEAK void exit(int status)
{
    (void)status;
    for (VoidFunc* f = _dtors; *f; f++)
        (*f)();
    _ExitProcess();
}

MV_WEAK void abort(void)
{
    _ExitProcess();
}

void _ExitProcess(void)
{
    PPCHalt();
}
