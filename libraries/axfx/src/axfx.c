/* The effects' allocation hooks. Effects never call the heap themselves:
 * every delay line and buffer comes from __AXFXAlloc and goes back through
 * __AXFXFree, which start as the kit's current heap so effects work with
 * no set-up, and which an application may point at its own allocator. */
#define MV_MODULE_FILE "axfx"
#include <marvesk/os/OS.h>
#include <marvesk/axfx/AXFX.h>

static void* __AXFXAllocFunction(u32 bytes)
{
    return OSAllocFromHeap(__OSCurrHeap, bytes);
}

static void __AXFXFreeFunction(void* p)
{
    OSFreeToHeap(__OSCurrHeap, p);
}

AXFXAllocFunc __AXFXAlloc = __AXFXAllocFunction;
AXFXFreeFunc __AXFXFree = __AXFXFreeFunction;

void AXFXSetHooks(AXFXAllocFunc alloc, AXFXFreeFunc free)
{
    ASSERT(alloc && free);
    /* A null hook would be called by the next effect Init or Shutdown:
     * keep the pair in place instead. */
    if (alloc == NULL || free == NULL)
        return;
    __AXFXAlloc = alloc;
    __AXFXFree = free;
}
