/* The processor context the kit saves on an exception or thread switch:
 * 712 bytes, laid out for the assembly that saves and restores it. The
 * OS_CONTEXT_* offsets are usable from .S files (include with
 * -D__ASSEMBLER__, which gcc sets for .S). */
#ifndef MARVESK_OS_OSCONTEXT_H
#define MARVESK_OS_OSCONTEXT_H

#define OS_CONTEXT_R0      0x000
#define OS_CONTEXT_GPR(n)  (0x000 + 4 * (n))
#define OS_CONTEXT_CR      0x080
#define OS_CONTEXT_LR      0x084
#define OS_CONTEXT_CTR     0x088
#define OS_CONTEXT_XER     0x08C
#define OS_CONTEXT_FPR(n)  (0x090 + 8 * (n))
#define OS_CONTEXT_FPSCR   0x194   /* low word of the 8-byte fpscr slot at 0x190 */
#define OS_CONTEXT_SRR0    0x198
#define OS_CONTEXT_SRR1    0x19C
#define OS_CONTEXT_MODE    0x1A0   /* u16 */
#define OS_CONTEXT_STATE   0x1A2   /* u16 */
#define OS_CONTEXT_GQR(n)  (0x1A4 + 4 * (n))
#define OS_CONTEXT_PSF(n)  (0x1C8 + 8 * (n))
#define OS_CONTEXT_SIZE    0x2C8   /* 712 */

#define OS_CONTEXT_STATE_FPSAVED 0x01
#define OS_CONTEXT_STATE_EXC     0x02

#ifndef __ASSEMBLER__
#include <marvesk/types.h>

MV_EXTERN_C_BEGIN

typedef struct OSContext {
    u32 gpr[32];
    u32 cr;
    u32 lr;
    u32 ctr;
    u32 xer;
    f64 fpr[32];
    u32 fpscr_pad;
    u32 fpscr;
    u32 srr0;
    u32 srr1;
    u16 mode;
    u16 state;
    u32 gqr[8];
    u32 psf_pad;
    f64 psf[32];
} OSContext;

MV_STATIC_ASSERT(sizeof(OSContext) == OS_CONTEXT_SIZE);
MV_STATIC_ASSERT(offsetof(OSContext, cr) == OS_CONTEXT_CR);
MV_STATIC_ASSERT(offsetof(OSContext, fpr) == OS_CONTEXT_FPR(0));
MV_STATIC_ASSERT(offsetof(OSContext, fpscr) == OS_CONTEXT_FPSCR);
MV_STATIC_ASSERT(offsetof(OSContext, srr0) == OS_CONTEXT_SRR0);
MV_STATIC_ASSERT(offsetof(OSContext, mode) == OS_CONTEXT_MODE);
MV_STATIC_ASSERT(offsetof(OSContext, gqr) == OS_CONTEXT_GQR(0));
MV_STATIC_ASSERT(offsetof(OSContext, psf) == OS_CONTEXT_PSF(0));

/* Current-context word in low memory (physical 0xD4 and 0xC0). */
#define OS_CURRENT_CONTEXT_PHYS     0x800000D4
#define OS_CURRENT_CONTEXT_PHYS_OFF 0xC0

void       OSClearContext(OSContext* context);
void       OSSetCurrentContext(OSContext* context);
OSContext* OSGetCurrentContext(void);
/* Resumes the context; does not return to the caller. */
MV_NORETURN void OSLoadContext(OSContext* context);
u32        OSSaveContext(OSContext* context);
void       OSInitContext(OSContext* context, u32 pc, u32 sp);

MV_EXTERN_C_END
#endif /* __ASSEMBLER__ */

#endif
