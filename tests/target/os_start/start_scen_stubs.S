/* __OSPSInit of the start-up scenarios: snapshots r0-r31 as the boot entry
 * left them (fk_snap[n] = rn at entry), then checks them in C. */
    .text
    .globl __OSPSInit
    .type __OSPSInit, @function
__OSPSInit:
    stwu    r1, -32(r1)
    stw     r3, 8(r1)
    lis     r3, fk_snap@ha
    addi    r3, r3, fk_snap@l
    stw     r0, 0(r3)
    stw     r2, 8(r3)
    stmw    r4, 16(r3)
    lwz     r4, 8(r1)
    stw     r4, 12(r3)
    addi    r4, r1, 32
    stw     r4, 4(r3)
    mflr    r0
    stw     r0, 36(r1)
    bl      __OSPSInitChecked
    lwz     r0, 36(r1)
    mtlr    r0
    addi    r1, r1, 32
    blr
    .size __OSPSInit, . - __OSPSInit
    .section .note.GNU-stack, "", @progbits
