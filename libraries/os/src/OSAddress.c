/* Conversions between physical addresses and the two fixed windows the
 * processor sees memory through (HW_CACHED_BASE, HW_UNCACHED_BASE), each
 * covering the physical range below HW_PHYS_LIMIT. */
#define MV_MODULE_FILE "OSAddress"
#include <marvesk/os/OS.h>
#include <marvesk/private/hw.h>

/* The u32 casts make the sums, differences and comparisons below unsigned, which the range checks
   depend on. */
#define PHYS_LIMIT     ((u32)HW_PHYS_LIMIT)
#define CACHED_BASE    ((u32)HW_CACHED_BASE)
#define UNCACHED_BASE  ((u32)HW_UNCACHED_BASE)

void* OSPhysicalToCached(u32 paddr)
{
    ASSERTMSG(paddr < PHYS_LIMIT, "OSPhysicalToCached(): illegal address.");
    return (void*)(paddr + CACHED_BASE);
}

void* OSPhysicalToUncached(u32 paddr)
{
    ASSERTMSG(paddr < PHYS_LIMIT, "OSPhysicalToUncached(): illegal address.");
    return (void*)(paddr + UNCACHED_BASE);
}

u32 OSCachedToPhysical(const void* caddr)
{
    /* One unsigned comparison checks both ends of the window: an address below the base wraps to a
       large number and fails just like one past the end. */
    ASSERTMSG((u32)caddr - CACHED_BASE < PHYS_LIMIT, "OSCachedToPhysical(): illegal address.");
    return (u32)caddr - CACHED_BASE;
}

u32 OSUncachedToPhysical(const void* ucaddr)
{
    ASSERTMSG((u32)ucaddr - UNCACHED_BASE < PHYS_LIMIT, "OSUncachedToPhysical(): illegal address.");
    return (u32)ucaddr - UNCACHED_BASE;
}

void* OSCachedToUncached(const void* caddr)
{
    ASSERTMSG((u32)caddr - CACHED_BASE < PHYS_LIMIT, "OSCachedToUncached(): illegal address.");
    /* Shifting by the distance between the windows keeps the physical address the same. Only the
       pointer changes: no cache line is written back or invalidated here. */
    return (void*)((u32)caddr + (UNCACHED_BASE - CACHED_BASE));
}

void* OSUncachedToCached(const void* ucaddr)
{
    ASSERTMSG((u32)ucaddr - UNCACHED_BASE < PHYS_LIMIT, "OSUncachedToCached(): illegal address.");
    return (void*)((u32)ucaddr - (UNCACHED_BASE - CACHED_BASE));
}
