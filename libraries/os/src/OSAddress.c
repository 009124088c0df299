/* Conversions between physical addresses and the two fixed windows the
 * processor sees memory through: cached at 0x80000000, uncached at
 * 0xC0000000, each covering the physical range below 0x10000000. */
#define MV_MODULE_FILE "OSAddress"
#include <marvesk/os/OS.h>

#define PHYS_LIMIT     0x10000000u
#define CACHED_BASE    0x80000000u
#define UNCACHED_BASE  0xC0000000u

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
    return (void*)((u32)caddr + (UNCACHED_BASE - CACHED_BASE));
}

void* OSUncachedToCached(const void* ucaddr)
{
    ASSERTMSG((u32)ucaddr - UNCACHED_BASE < PHYS_LIMIT, "OSUncachedToCached(): illegal address.");
    return (void*)((u32)ucaddr - (UNCACHED_BASE - CACHED_BASE));
}
