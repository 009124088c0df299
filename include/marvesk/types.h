/* Basic types of the console's run-time kit: fixed-width integers, the
 * kit's BOOL, and the attribute macros the target modules share. The
 * target is 32-bit big-endian PowerPC, so pointers and long are 32 bits;
 * records pinned with MV_STATIC_ASSERT rely on that. */
#ifndef MARVESK_TYPES_H
#define MARVESK_TYPES_H

#include <stddef.h>

typedef unsigned char      u8;
typedef unsigned short     u16;
typedef unsigned int       u32;
typedef unsigned long long u64;
typedef signed char        s8;
typedef signed short       s16;
typedef signed int         s32;
typedef signed long long   s64;
typedef float              f32;
typedef double             f64;

typedef volatile u8  vu8;
typedef volatile u16 vu16;
typedef volatile u32 vu32;
typedef volatile u64 vu64;
typedef volatile s8  vs8;
typedef volatile s16 vs16;
typedef volatile s32 vs32;
typedef volatile s64 vs64;
typedef volatile f32 vf32;
typedef volatile f64 vf64;

typedef int BOOL;
#define TRUE  1
#define FALSE 0

#define MV_WEAK           __attribute__((weak))
#define MV_SECTION(name)  __attribute__((section(name)))
#define MV_NORETURN       __attribute__((noreturn))
#define MV_UNUSED         __attribute__((unused))
#define ATTRIBUTE_ALIGN(n) __attribute__((aligned(n)))

#ifdef __cplusplus
#define MV_STATIC_ASSERT(cond) static_assert(cond, #cond)
#define MV_EXTERN_C_BEGIN extern "C" {
#define MV_EXTERN_C_END   }
#else
#define MV_STATIC_ASSERT(cond) _Static_assert(cond, #cond)
#define MV_EXTERN_C_BEGIN
#define MV_EXTERN_C_END
#endif

/* Checking builds define MV_CHECKING=1; make it a plain 0 otherwise so
 * "#if MV_CHECKING" works everywhere. */
#ifndef MV_CHECKING
#define MV_CHECKING 0
#endif

MV_STATIC_ASSERT(sizeof(u8) == 1 && sizeof(u16) == 2 && sizeof(u32) == 4 && sizeof(u64) == 8);
MV_STATIC_ASSERT(sizeof(void*) == 4);

#endif
