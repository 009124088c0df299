/* Enters the installed system-call vector at 0x80000C00 the way the
 * exception would: SRR0 holds the return address. Every general register
 * except r1, r2 and r13 is preloaded with 0x100 + its number, and all of
 * them are stored to out[29] (r0, r3-r12, r14-r31) on return. */
    .text
    .globl run_syscall_vector
    .type run_syscall_vector, @function
run_syscall_vector:
    stwu    r1, -224(r1)
    mflr    r0
    stw     r0, 228(r1)
    stmw    r14, 8(r1)
    stw     r3, 80(r1)
    lis     r4, back@ha
    addi    r4, r4, back@l
    mtspr   26, r4
    lis     r12, 0x8000
    ori     r12, r12, 0x0C00
    mtctr   r12
    li r0, 0x100
    li r3, 0x103
    li r4, 0x104
    li r5, 0x105
    li r6, 0x106
    li r7, 0x107
    li r8, 0x108
    li r9, 0x109
    li r10, 0x10a
    li r11, 0x10b
    li r12, 0x10c
    li r14, 0x10e
    li r15, 0x10f
    li r16, 0x110
    li r17, 0x111
    li r18, 0x112
    li r19, 0x113
    li r20, 0x114
    li r21, 0x115
    li r22, 0x116
    li r23, 0x117
    li r24, 0x118
    li r25, 0x119
    li r26, 0x11a
    li r27, 0x11b
    li r28, 0x11c
    li r29, 0x11d
    li r30, 0x11e
    li r31, 0x11f
    bctr
back:
    stw     r0, 84(r1)
    stw     r3, 88(r1)
    stw     r4, 92(r1)
    stw     r5, 96(r1)
    stw     r6, 100(r1)
    stw     r7, 104(r1)
    stw     r8, 108(r1)
    stw     r9, 112(r1)
    stw     r10, 116(r1)
    stw     r11, 120(r1)
    stw     r12, 124(r1)
    stmw    r14, 128(r1)
    lwz     r5, 80(r1)
    addi    r6, r1, 84
    li      r7, 29
    mtctr   r7
1:  lwz     r8, 0(r6)
    stw     r8, 0(r5)
    addi    r6, r6, 4
    addi    r5, r5, 4
    bdnz    1b
    lmw     r14, 8(r1)
    lwz     r0, 228(r1)
    mtlr    r0
    addi    r1, r1, 224
    blr
    .size run_syscall_vector, . - run_syscall_vector
    .section .note.GNU-stack, "", @progbits
