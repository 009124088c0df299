/* Fakes for the reset, reboot and drive-error modules: the kit's SRAM and
 * extended-SRAM copies (every lock must be paired with an unlock), the
 * reboot parameter record, the boot code (__OSBootMrv records its
 * arguments and escapes with FK_ESC_BOOT) and a processor-interface reset
 * register model (a write after the value 3 is "the machine resets": an
 * escape with FK_ESC_RESET and the value written). */
#ifndef FK_OSRESET_H
#define FK_OSRESET_H

#include "fakekit.h"
#include <marvesk/private/os.h>

MV_EXTERN_C_BEGIN

/* ---- SRAM ---- */
/* The copy __OSLockSram hands out and the one last committed. */
OSSram*   fk_sram(void);
OSSram*   fk_sram_committed(void);
OSSramEx* fk_sramex(void);
OSSramEx* fk_sramex_committed(void);
/* TRUE while a lock (either kind) is held. */
BOOL      fk_sram_locked(void);
/* Results of the next n __OSSyncSram calls; later calls return TRUE. */
void      fk_sram_sync_script(const BOOL* results, int n);
int       fk_sram_sync_calls(void);

/* ---- Boot code ---- */
typedef struct FkBootCall {
    int        calls;
    u32        bootMrv;
    u32        resetCode;
    void*      argvPointer;   /* the argument as passed */
    u32        argvValue;     /* the word it points at */
    BOOL       irqEnabled;    /* interrupts at the call */
    OSContext* context;       /* current context at the call */
    void*      arenaLo;
    void*      arenaHi;
} FkBootCall;
const FkBootCall* fk_boot_call(void);

/* ---- Processor-interface reset register (HW_PI_RESET) ---- */
void fk_pi_reset_install(void);

MV_EXTERN_C_END

#endif
