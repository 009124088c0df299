/* __init_hardware keeps its return address in r31 (start-up has nothing
 * there); a hosted caller's r31 is saved around it here. */
    .text
    .globl call_init_hardware
    .type call_init_hardware, @function
call_init_hardware:
    stwu    r1, -16(r1)
    mflr    r0
    stw     r0, 20(r1)
    stw     r31, 8(r1)
    bl      __init_hardware
    lwz     r31, 8(r1)
    lwz     r0, 20(r1)
    mtlr    r0
    addi    r1, r1, 16
    blr
    .size call_init_hardware, . - call_init_hardware
    .section .note.GNU-stack, "", @progbits
