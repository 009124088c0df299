/* Freestanding scenario runtime (see fk_mini.h). */
#include "fk_mini.h"

#include <sys/ucontext.h>

/* Runs a scenario directly on Linux system calls, with a signal handler standing in for two
   privileged instructions and a fixed buffer collecting trace tokens. Control enters at fk_entry,
   which passes the initial stack pointer to fk_mini_start and so on to fk_scenario_main. The
   scenario has to finish through fk_mini_exit. Names must be registered before the memory calls
   that should show them, because tokens are built at the time of the call. */
#define NR_exit        1
#define NR_write       4
#define NR_mmap        90
#define NR_rt_sigreturn 172
#define NR_rt_sigaction 173

static long sys6(long n, long a, long b, long c, long d, long e, long f)
{
    register long r0 __asm__("r0") = n;
    register long r3 __asm__("r3") = a;
    register long r4 __asm__("r4") = b;
    register long r5 __asm__("r5") = c;
    register long r6 __asm__("r6") = d;
    register long r7 __asm__("r7") = e;
    register long r8 __asm__("r8") = f;
    /* On failure the kernel sets the summary overflow bit in cr0 and leaves a positive error
       number in r3. bns skips the neg on success, so error 22 comes back as -22. */
    __asm__ volatile("sc\n\tbns+ 1f\n\tneg %1,%1\n1:"
                     : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7), "+r"(r8)
                     :
                     : "r9", "r10", "r11", "r12", "cr0", "ctr", "memory");
    return r3;
}

void fk_mini_exit(int status)
{
    /* The loop keeps the function from ever returning, as its declaration promises. */
    for (;;)
        sys6(NR_exit, status, 0, 0, 0, 0, 0);
}

static u32 slen(const char* s)
{
    u32 n = 0;
    while (s[n])
        n++;
    return n;
}

void fk_mini_write(const char* s)
{
    sys6(NR_write, 1, (long)s, (long)slen(s), 0, 0, 0);
}

BOOL fk_mini_map(u32 addr, u32 len)
{
    /* PROT_READ|WRITE|EXEC = 7; MAP_PRIVATE|MAP_ANONYMOUS|MAP_FIXED = 0x32 */
    long r = sys6(NR_mmap, (long)addr, (long)len, 7, 0x32, -1, 0);
    /* A fixed mapping returns exactly addr and a failure returns a negated error number, so one
       comparison covers both. */
    return (u32)r == addr;
}

/* ---- mfmsr/mtmsr emulation --------------------------------------------- */

static volatile u32 gMsr;

/* Laid out as the kernel's rt_sigaction expects, not as the C library's struct sigaction. The mask
   is 8 bytes, the size passed in the system call. */
struct KSigaction {
    void* handler;
    unsigned long flags;
    void* restorer;
    u32 mask[2];
};

void fk_mini_sigreturn(void);
/* The kernel returns from the handler into this stub. It is bare assembly because a compiled
   function could move r1, from which the kernel finds the signal frame. */
__asm__(".text\n.globl fk_mini_sigreturn\nfk_mini_sigreturn:\n li 0, 172\n sc\n");

static void onIll(int sig, void* info, void* ctx)
{
    (void)sig;
    (void)info;
    /* These are the interrupted program's saved registers; changes take effect when the handler
       returns. Index 32 is the address of the trapped instruction. */
    unsigned long* r = ((ucontext_t*)ctx)->uc_mcontext.uc_regs->gregs;
    const u32 insn = *(const u32*)r[32];
    /* For example 0x7C6000A6 has primary opcode 31, rt 3 and xo 83, which is mfmsr r3; xo 146 is
       mtmsr. */
    const u32 rt = (insn >> 21) & 31, xo = (insn >> 1) & 0x3FF;
    if ((insn >> 26) == 31 && xo == 83) {
        r[rt] = gMsr;
    } else if ((insn >> 26) == 31 && xo == 146) {
        gMsr = (u32)r[rt];
    } else {
        fk_mini_write("fk_mini: unexpected privileged instruction\n");
        fk_mini_exit(3);
    }
    /* Steps over the emulated 4-byte instruction; otherwise it would trap again without end. */
    r[32] += 4;
}

void fk_mini_emulate_msr(u32 msr)
{
    struct KSigaction sa = {(void*)onIll, 0x04000004ul /* SA_RESTORER | SA_SIGINFO */, (void*)fk_mini_sigreturn,
                            {0, 0}};
    gMsr = msr;
    sys6(NR_rt_sigaction, 4 /* SIGILL */, (long)&sa, 0, 8, 0, 0);
}

u32 fk_mini_msr(void)
{
    return gMsr;
}

/* ---- Text helpers -------------------------------------------------------- */

int fk_mini_strcmp(const char* a, const char* b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return (unsigned char)*a - (unsigned char)*b;
}

void fk_mini_strcat(char* dst, const char* src)
{
    dst += slen(dst);
    while ((*dst++ = *src++) != 0) {
    }
}

void fk_mini_hex(char* dst, u32 value)
{
    /* Fills from the last digit back, so 0x1A gives "0000001a". dst needs 9 bytes. */
    for (int i = 7; i >= 0; i--) {
        dst[i] = "0123456789abcdef"[value & 15];
        value >>= 4;
    }
    dst[8] = 0;
}

void fk_mini_dec(char* dst, u32 value)
{
    char tmp[12];
    int n = 0;
    /* do-while makes 0 print as "0". Digits come out lowest first, so 405 is held as "504" and
       then reversed. */
    do {
        tmp[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    for (int i = 0; i < n; i++)
        dst[i] = tmp[n - 1 - i];
    dst[n] = 0;
}

/* ---- Trace ------------------------------------------------------------------ */

static char gTrace[8192];
static u32 gTraceLen;
static BOOL gRecordMem;
static struct {
    u32 addr;
    const char* name;
} gNames[16];
static int gNameCount;

void fk_mini_trace(const char* token)
{
    u32 n = slen(token);
    /* Counts the ';' and the terminator before anything is copied, so a token is never stored in
       part. */
    if (gTraceLen + n + 2 >= sizeof gTrace) {
        fk_mini_write("fk_mini: trace full\n");
        fk_mini_exit(3);
    }
    /* gTraceLen stands on the old terminator, which the new token overwrites. */
    for (u32 i = 0; i < n; i++)
        gTrace[gTraceLen++] = token[i];
    gTrace[gTraceLen++] = ';';
    gTrace[gTraceLen] = 0;
}

void fk_mini_trace_hex(const char* prefix, u32 value)
{
    char buf[96];
    buf[0] = 0;
    fk_mini_strcat(buf, prefix);
    char h[9];
    fk_mini_hex(h, value);
    fk_mini_strcat(buf, h);
    fk_mini_trace(buf);
}

const char* fk_mini_trace_text(void)
{
    return gTrace;
}

void fk_mini_record_mem(BOOL on)
{
    gRecordMem = on;
}

void fk_mini_name(u32 addr, const char* name)
{
    /* Names past the sixteenth are ignored and their addresses print as hex. Only the pointer is
       kept, so the string must stay valid. */
    if (gNameCount < 16) {
        gNames[gNameCount].addr = addr;
        gNames[gNameCount].name = name;
        gNameCount++;
    }
}

void fk_mini_append_addr(char* buf, u32 addr)
{
    /* The first entry wins when an address was named twice. */
    for (int i = 0; i < gNameCount; i++)
        if (gNames[i].addr == addr) {
            fk_mini_strcat(buf, gNames[i].name);
            return;
        }
    char h[9];
    fk_mini_hex(h, addr);
    fk_mini_strcat(buf, h);
}

/* ---- The C library pieces start-up needs before the OS exists ------------- */

static void recordMem(const char* fn, void* d, const void* s, u32 n, BOOL withSource)
{
    char buf[96];
    char num[12];
    buf[0] = 0;
    fk_mini_strcat(buf, fn);
    fk_mini_strcat(buf, "(");
    fk_mini_append_addr(buf, (u32)d);
    if (withSource) {
        fk_mini_strcat(buf, ",");
        fk_mini_append_addr(buf, (u32)s);
    }
    fk_mini_strcat(buf, ",");
    /* The count is decimal while unnamed addresses are hex: 32 bytes at an address named "bss"
       give "memset(bss,32)". The fill value is not recorded. */
    fk_mini_dec(num, n);
    fk_mini_strcat(buf, num);
    fk_mini_strcat(buf, ")");
    fk_mini_trace(buf);
}

void* memcpy(void* d, const void* s, unsigned int n)
{
    /* The token is added before the copy, so the trace follows call order. */
    if (gRecordMem)
        recordMem("memcpy", d, s, n, TRUE);
    u8* dp = (u8*)d;
    const u8* sp = (const u8*)s;
    while (n--)
        *dp++ = *sp++;
    return d;
}

void* memset(void* d, int c, unsigned int n)
{
    if (gRecordMem)
        recordMem("memset", d, 0, n, FALSE);
    u8* dp = (u8*)d;
    while (n--)
        *dp++ = (u8)c;
    return d;
}

/* ---- Entry -------------------------------------------------------------------- */

void fk_mini_start(u32* sp);
void fk_mini_start(u32* sp)
{
    /* The initial stack holds argc in its first word, with the argv pointers right after it. */
    fk_scenario_main((int)sp[0], (char**)(sp + 1));
    fk_mini_write("fk_mini: scenario returned\n");
    /* Returning counts as a failure, so a scenario that forgets to exit cannot pass. */
    fk_mini_exit(3);
}

/* The kernel leaves argc at 0(r1), argv from 4(r1). */
__asm__(".text\n"
        ".globl fk_entry\n"
        ".type fk_entry, @function\n"
        "fk_entry:\n"
        "    mr 3, 1\n"
        "    stwu 1, -64(1)\n"
        "    li 0, 0\n"
        "    stw 0, 0(1)\n"
        "    bl fk_mini_start\n"
        "0:  b 0b\n"
        ".size fk_entry, . - fk_entry\n");
