/* The system-call exception handler, which the processor-register
 * module's PPCSync enters, and its installation at physical 0xC00. */
#include <marvesk/os/OS.h>
#include <marvesk/private/os.h>

#include <string.h>

/* Seven instructions, r9 and r10 only: HID0 | 0x8 around an isync/sync,
 * then return from the exception. Copied, so position-independent. */
__asm__(
    "    .text\n"
    "    .globl SystemCallVector\n"
    "    .globl __OSSystemCallVectorStart\n"
    "    .globl __OSSystemCallVectorEnd\n"
    "    .type SystemCallVector, @function\n"
    "    .balign 4\n"
    "SystemCallVector:\n"
    "__OSSystemCallVectorStart:\n"
    "    mfspr   9, 1008\n"
    "    ori     10, 9, 0x8\n"
    "    mtspr   1008, 10\n"
    "    isync\n"
    "    sync\n"
    "    mtspr   1008, 9\n"
    "    rfi\n"
    "__OSSystemCallVectorEnd:\n"
    "    .size SystemCallVector, . - SystemCallVector\n");

#define SYSCALL_VECTOR_PHYS 0xC00u
#define SYSCALL_VECTOR_AREA 0x100u

void __OSInitSystemCall(void)
{
    void* addr = OSPhysicalToCached(SYSCALL_VECTOR_PHYS);
    memcpy(addr, __OSSystemCallVectorStart,
           (size_t)(__OSSystemCallVectorEnd - __OSSystemCallVectorStart));
    DCFlushRangeNoSync(addr, SYSCALL_VECTOR_AREA);
    __asm__ volatile("sync" ::: "memory");
    ICInvalidateRange(addr, SYSCALL_VECTOR_AREA);
}
