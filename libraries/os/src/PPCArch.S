/* Processor register access: the machine state register, the special-
 * purpose registers, the floating-point status and control register, and
 * the halt, sync and I/O-barrier primitives. Every function is a leaf that
 * touches only the register it names; only the two FPSCR functions open a
 * frame, to save and restore f31, which they use as scratch. */

#define FUNC(name)          \
    .globl name;            \
    .type name, @function;  \
    .balign 4;              \
name:

#define WEAKFUNC(name)      \
    .weak name;             \
    .type name, @function;  \
    .balign 4;              \
name:

#define END(name) .size name, . - name

#define SPR_READ(name, spr)  FUNC(name) mfspr r3, spr; blr; END(name)
#define SPR_WRITE(name, spr) FUNC(name) mtspr spr, r3; blr; END(name)

    .text

FUNC(PPCMfmsr)
    mfmsr   r3
    blr
END(PPCMfmsr)

FUNC(PPCMtmsr)
    mtmsr   r3
    blr
END(PPCMtmsr)

/* The three MSR arithmetic helpers return the value; the MSR is unchanged. */
FUNC(PPCOrMsr)
    mfmsr   r4
    or      r3, r4, r3
    blr
END(PPCOrMsr)

FUNC(PPCAndMsr)
    mfmsr   r4
    and     r3, r4, r3
    blr
END(PPCAndMsr)

FUNC(PPCAndCMsr)
    mfmsr   r4
    andc    r3, r4, r3
    blr
END(PPCAndCMsr)

SPR_READ(PPCMfhid0, 1008)
SPR_WRITE(PPCMthid0, 1008)
SPR_READ(PPCMfhid1, 1009)
SPR_READ(PPCMfl2cr, 1017)
SPR_WRITE(PPCMtl2cr, 1017)

WEAKFUNC(PPCMtdec)
    mtspr   22, r3
    blr
END(PPCMtdec)

SPR_READ(PPCMfdec, 22)

/* The system-call handler installed at 0xC00 performs the synchronisation. */
FUNC(PPCSync)
    sc
    blr
END(PPCSync)

/* Ordered I/O with external interrupts off and HID0 bit 0x8 set for the
 * duration of the barrier. */
FUNC(PPCEieio)
    mfmsr   r5
    rlwinm  r6, r5, 0, 17, 15       /* clear MSR[EE] (0x8000) */
    mtmsr   r6
    mfspr   r3, 1008
    ori     r4, r3, 0x8
    mtspr   1008, r4
    isync
    eieio
    isync
    mtspr   1008, r3
    mtmsr   r5
    isync
    blr
END(PPCEieio)

WEAKFUNC(PPCHalt)
    sync
0:  b       0b
END(PPCHalt)

SPR_READ(PPCMfmmcr0, 952)
SPR_WRITE(PPCMtmmcr0, 952)
SPR_READ(PPCMfmmcr1, 956)
SPR_WRITE(PPCMtmmcr1, 956)
SPR_READ(PPCMfpmc1, 953)
SPR_WRITE(PPCMtpmc1, 953)
SPR_READ(PPCMfpmc2, 954)
SPR_WRITE(PPCMtpmc2, 954)
SPR_READ(PPCMfpmc3, 957)
SPR_WRITE(PPCMtpmc3, 957)
SPR_READ(PPCMfpmc4, 958)
SPR_WRITE(PPCMtpmc4, 958)
SPR_READ(PPCMfsia, 955)
SPR_WRITE(PPCMtsia, 955)

/* Low word of mffs; f31 is scratch and kept. */
FUNC(PPCMffpscr)
    stwu    r1, -24(r1)
    stfd    f31, 16(r1)
    mffs    f31
    stfd    f31, 8(r1)
    lwz     r3, 12(r1)
    lfd     f31, 16(r1)
    addi    r1, r1, 24
    blr
END(PPCMffpscr)

/* All eight fields from a double whose high word is 0 and low word value. */
FUNC(PPCMtfpscr)
    stwu    r1, -24(r1)
    stfd    f31, 16(r1)
    li      r4, 0
    stw     r4, 8(r1)
    stw     r3, 12(r1)
    lfd     f31, 8(r1)
    mtfsf   0xFF, f31
    lfd     f31, 16(r1)
    addi    r1, r1, 24
    blr
END(PPCMtfpscr)

SPR_READ(PPCMfhid2, 920)
SPR_WRITE(PPCMthid2, 920)

/* WPAR reads are ordered behind outstanding write-gather stores. */
FUNC(PPCMfwpar)
    sync
    mfspr   r3, 921
    blr
END(PPCMfwpar)

SPR_WRITE(PPCMtwpar, 921)
SPR_READ(PPCMfdmaU, 922)
SPR_WRITE(PPCMtdmaU, 922)
SPR_READ(PPCMfdmaL, 923)
SPR_WRITE(PPCMtdmaL, 923)

FUNC(PPCMfpvr)
    mfspr   r3, 287
    blr
END(PPCMfpvr)

/* Speculative access: HID0 bit 0x200 set disables it. The return address
 * stays in r12, which PPCMfhid0 and PPCMthid0 leave alone, so no frame is
 * needed. */
FUNC(PPCEnableSpeculation)
    mflr    r12
    bl      PPCMfhid0
    rlwinm  r3, r3, 0, 23, 21       /* clear 0x200 */
    bl      PPCMthid0
    mtlr    r12
    blr
END(PPCEnableSpeculation)

FUNC(PPCDisableSpeculation)
    mflr    r12
    bl      PPCMfhid0
    ori     r3, r3, 0x200
    bl      PPCMthid0
    mtlr    r12
    blr
END(PPCDisableSpeculation)

/* FPSCR bit 29 (mask 0x4) is the non-IEEE mode bit. */
FUNC(PPCSetFpIEEEMode)
    mtfsb0  29
    blr
END(PPCSetFpIEEEMode)

FUNC(PPCSetFpNonIEEEMode)
    mtfsb1  29
    blr
END(PPCSetFpNonIEEEMode)

    .section .note.GNU-stack, "", @progbits
