/* Calls an exception handler the way the kit's first-level code enters
 * it: r3 = exception, r4 = context, and every other general register but
 * r1, r2 and r13 holding a known value, taken from a 32-word table indexed
 * by register number (r0, r6-r12, r14-r31; r5 is the table pointer, as the
 * first-level code leaves r3-r5 already saved). The stack pointer at the
 * call is kept in dec_shim_sp. A handler that works never comes back (it
 * ends in OSLoadContext); if it does, the caller's registers are restored.
 *
 *   void call_exception_handler(handler, u32 exception, OSContext* context,
 *                               const u32 regs[32]);                      */
    .text
    .globl call_exception_handler
    .type call_exception_handler, @function
call_exception_handler:
    stwu    r1, -96(r1)
    mflr    r0
    stw     r0, 100(r1)
    stmw    r14, 16(r1)
    mtctr   r3
    mr      r3, r4
    mr      r4, r5
    mr      r5, r6
    lis     r12, dec_shim_sp@ha
    stw     r1, dec_shim_sp@l(r12)
    lwz     r0, 0(r5)
    lwz     r6, 24(r5)
    lwz     r7, 28(r5)
    lwz     r8, 32(r5)
    lwz     r9, 36(r5)
    lwz     r10, 40(r5)
    lwz     r11, 44(r5)
    lwz     r12, 48(r5)
    lmw     r14, 56(r5)
    bctrl
    lmw     r14, 16(r1)
    lwz     r0, 100(r1)
    mtlr    r0
    addi    r1, r1, 96
    blr
    .size call_exception_handler, . - call_exception_handler

    .bss
    .globl dec_shim_sp
    .balign 4
dec_shim_sp:
    .space 4
    .section .note.GNU-stack, "", @progbits
