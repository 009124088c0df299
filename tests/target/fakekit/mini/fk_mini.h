/* Freestanding scenario runtime: for programs that must own every register
 * (the boot entry sets r1, r2 and r13, and r2 is the C library's thread
 * pointer), so they run without the C library under qemu-ppc.
 *
 * The program is linked -nostdlib with entry fk_entry, which calls
 * fk_scenario_main(argc, argv) (provided by the program) on the Linux
 * stack. The runtime offers raw system calls for output and exit, memory
 * windows, memcpy/memset (recorded into the trace when asked), a SIGILL
 * emulation of mfmsr/mtmsr against a fake MSR, and a text trace the
 * program compares against what it expects. */
#ifndef FK_MINI_H
#define FK_MINI_H

#include <marvesk/types.h>

void fk_scenario_main(int argc, char** argv);

MV_NORETURN void fk_mini_exit(int status);
void  fk_mini_write(const char* s);
/* Maps len bytes of fresh memory read/write/execute at addr (fixed). */
BOOL  fk_mini_map(u32 addr, u32 len);
/* Installs the mfmsr/mtmsr emulation; msr is the initial fake MSR. */
void  fk_mini_emulate_msr(u32 msr);
u32   fk_mini_msr(void);

/* The trace: tokens separated by ';'. */
void        fk_mini_trace(const char* token);
void        fk_mini_trace_hex(const char* prefix, u32 value);
const char* fk_mini_trace_text(void);
/* When on, memcpy and memset add "memcpy(d,s,n)" / "memset(d,n)" tokens
 * (addresses through fk_mini_name). */
void        fk_mini_record_mem(BOOL on);
/* Gives an address a name in recorded tokens. */
void        fk_mini_name(u32 addr, const char* name);
/* Appends the name of addr, or its hex value, to the trace's last token. */
void        fk_mini_append_addr(char* buf, u32 addr);

int  fk_mini_strcmp(const char* a, const char* b);
void fk_mini_strcat(char* dst, const char* src);
void fk_mini_hex(char* dst, u32 value);   /* 8 digits, NUL-terminated */
void fk_mini_dec(char* dst, u32 value);

#endif
