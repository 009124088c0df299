/* Processor register access (PPCArch): the machine state register, the
 * special-purpose registers and the FPSCR of the console's processor, plus
 * the halt, sync and I/O-barrier primitives. */
#ifndef MARVESK_OS_PPCARCH_H
#define MARVESK_OS_PPCARCH_H

/* Machine state register bits. */
#define MSR_EE 0x00008000u  /* external interrupts */
#define MSR_FP 0x00002000u  /* floating point available */
#define MSR_IR 0x00000020u  /* instruction translation */
#define MSR_DR 0x00000010u  /* data translation */
#define MSR_RI 0x00000002u

/* HID0 bits. */
#define HID0_SPD  0x00000200u  /* speculative access disabled */
#define HID0_ABE  0x00000008u  /* address-only broadcast (for eieio) */
#define HID0_ICFI 0x00000800u
#define HID0_DCFI 0x00000400u

/* FPSCR bits. */
#define FPSCR_NI 0x00000004u  /* non-IEEE mode */

/* Special-purpose register numbers. */
#define SPR_DEC   22
#define SPR_SRR0  26
#define SPR_SRR1  27
#define SPR_PVR   287
#define SPR_IBAT0U 528
#define SPR_IBAT0L 529
#define SPR_DBAT0U 536
#define SPR_DBAT0L 537
#define SPR_GQR0  912
#define SPR_GQR1  913
#define SPR_HID2  920
#define SPR_WPAR  921
#define SPR_DMA_U 922
#define SPR_DMA_L 923
#define SPR_MMCR0 952
#define SPR_PMC1  953
#define SPR_PMC2  954
#define SPR_SIA   955
#define SPR_MMCR1 956
#define SPR_PMC3  957
#define SPR_PMC4  958
#define SPR_HID0  1008
#define SPR_HID1  1009
#define SPR_L2CR  1017

#ifndef __ASSEMBLER__
#include <marvesk/types.h>

MV_EXTERN_C_BEGIN

u32  PPCMfmsr(void);
void PPCMtmsr(u32 value);
u32  PPCOrMsr(u32 value);
u32  PPCAndMsr(u32 value);
u32  PPCAndCMsr(u32 value);
u32  PPCMfhid0(void);
void PPCMthid0(u32 value);
u32  PPCMfhid1(void);
u32  PPCMfl2cr(void);
void PPCMtl2cr(u32 value);
void PPCMtdec(u32 value);
u32  PPCMfdec(void);
void PPCSync(void);
void PPCEieio(void);
MV_NORETURN void PPCHalt(void);
u32  PPCMfmmcr0(void);
void PPCMtmmcr0(u32 value);
u32  PPCMfmmcr1(void);
void PPCMtmmcr1(u32 value);
u32  PPCMfpmc1(void);
void PPCMtpmc1(u32 value);
u32  PPCMfpmc2(void);
void PPCMtpmc2(u32 value);
u32  PPCMfpmc3(void);
void PPCMtpmc3(u32 value);
u32  PPCMfpmc4(void);
void PPCMtpmc4(u32 value);
u32  PPCMfsia(void);
void PPCMtsia(u32 value);
u32  PPCMffpscr(void);
void PPCMtfpscr(u32 value);
u32  PPCMfhid2(void);
void PPCMthid2(u32 value);
u32  PPCMfwpar(void);
void PPCMtwpar(u32 value);
u32  PPCMfdmaU(void);
void PPCMtdmaU(u32 value);
u32  PPCMfdmaL(void);
void PPCMtdmaL(u32 value);
u32  PPCMfpvr(void);
void PPCEnableSpeculation(void);
void PPCDisableSpeculation(void);
void PPCSetFpIEEEMode(void);
void PPCSetFpNonIEEEMode(void);

MV_EXTERN_C_END
#endif

#endif
