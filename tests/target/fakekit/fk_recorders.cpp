// Recorders for kit calls that the target modules make only for their
// effect: each appends one line to the transcript (fk_trace). They are weak,
// so a test that needs more (a register snapshot, a scripted result) defines
// its own.
#include "fakekit.h"

extern "C" {

static u32 a32(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

MV_WEAK void DCInvalidateRange(void* addr, u32 n) { fk_trace("DCInvalidateRange %08x %x", a32(addr), n); }
MV_WEAK void DCFlushRange(void* addr, u32 n) { fk_trace("DCFlushRange %08x %x", a32(addr), n); }
MV_WEAK void DCStoreRange(void* addr, u32 n) { fk_trace("DCStoreRange %08x %x", a32(addr), n); }
MV_WEAK void DCFlushRangeNoSync(void* addr, u32 n) { fk_trace("DCFlushRangeNoSync %08x %x", a32(addr), n); }
MV_WEAK void DCStoreRangeNoSync(void* addr, u32 n) { fk_trace("DCStoreRangeNoSync %08x %x", a32(addr), n); }
MV_WEAK void DCZeroRange(void* addr, u32 n) { fk_trace("DCZeroRange %08x %x", a32(addr), n); }
MV_WEAK void ICInvalidateRange(void* addr, u32 n) { fk_trace("ICInvalidateRange %08x %x", a32(addr), n); }
MV_WEAK void ICFlashInvalidate(void) { fk_trace("ICFlashInvalidate"); }
MV_WEAK void LCDisable(void) { fk_trace("LCDisable"); }

MV_WEAK void OSInit(void) { fk_trace("OSInit"); }
MV_WEAK void DBInit(void) { fk_trace("DBInit"); }
MV_WEAK void __OSPSInit(void) { fk_trace("__OSPSInit"); }
MV_WEAK void __OSFPRInit(void) { fk_trace("__OSFPRInit"); }
MV_WEAK void __OSCacheInit(void) { fk_trace("__OSCacheInit"); }
MV_WEAK void DSPInit(void) { fk_trace("DSPInit"); }
MV_WEAK BOOL __PADDisableRecalibration(BOOL disable)
{
    fk_trace("__PADDisableRecalibration %d", disable);
    return FALSE;
}

} // extern "C"
