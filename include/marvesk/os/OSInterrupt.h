/* Interrupt handlers and the interrupt mask of the console kit. Interrupt
 * numbers 0-3 are the memory interface's four protection channels, 4 its
 * fifth interrupt. A mask word has bit (0x80000000 >> number) per
 * interrupt. */
#ifndef MARVESK_OS_OSINTERRUPT_H
#define MARVESK_OS_OSINTERRUPT_H

#include <marvesk/types.h>
#include <marvesk/os/OSContext.h>

MV_EXTERN_C_BEGIN

typedef s16 __OSInterrupt;
typedef u32 OSInterruptMask;
typedef void (*__OSInterruptHandler)(__OSInterrupt interrupt, OSContext* context);

#define __OS_INTERRUPT_MEM_0        0
#define __OS_INTERRUPT_MEM_1        1
#define __OS_INTERRUPT_MEM_2        2
#define __OS_INTERRUPT_MEM_3        3
#define __OS_INTERRUPT_MEM_ADDRESS  4
#define __OS_INTERRUPT_MAX          32

#define OS_INTERRUPTMASK(interrupt) (0x80000000u >> (interrupt))
#define OS_INTERRUPTMASK_MEM_0       OS_INTERRUPTMASK(__OS_INTERRUPT_MEM_0)
#define OS_INTERRUPTMASK_MEM_1       OS_INTERRUPTMASK(__OS_INTERRUPT_MEM_1)
#define OS_INTERRUPTMASK_MEM_2       OS_INTERRUPTMASK(__OS_INTERRUPT_MEM_2)
#define OS_INTERRUPTMASK_MEM_3       OS_INTERRUPTMASK(__OS_INTERRUPT_MEM_3)
#define OS_INTERRUPTMASK_MEM_ADDRESS OS_INTERRUPTMASK(__OS_INTERRUPT_MEM_ADDRESS)
#define OS_INTERRUPTMASK_MEM_RANGE   0xF0000000u

/* Installs a handler and returns the previous one. */
__OSInterruptHandler __OSSetInterruptHandler(__OSInterrupt interrupt,
                                             __OSInterruptHandler handler);
__OSInterruptHandler __OSGetInterruptHandler(__OSInterrupt interrupt);
/* Mask (disable) or unmask (enable) the interrupts of a mask word; each
 * returns the previous mask word. */
OSInterruptMask __OSMaskInterrupts(OSInterruptMask mask);
OSInterruptMask __OSUnmaskInterrupts(OSInterruptMask mask);

MV_EXTERN_C_END

#endif
