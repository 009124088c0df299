// Recorders for kit calls that the target modules make only for their
// effect: each appends one line to the transcript (fk_trace).
#include "fakekit.h"

extern "C" {

static u32 a32(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

void DCInvalidateRange(void* addr, u32 n) { fk_trace("DCInvalidateRange %08x %x", a32(addr), n); }
void DCFlushRange(void* addr, u32 n) { fk_trace("DCFlushRange %08x %x", a32(addr), n); }
void DCStoreRange(void* addr, u32 n) { fk_trace("DCStoreRange %08x %x", a32(addr), n); }
void DCFlushRangeNoSync(void* addr, u32 n) { fk_trace("DCFlushRangeNoSync %08x %x", a32(addr), n); }
void DCStoreRangeNoSync(void* addr, u32 n) { fk_trace("DCStoreRangeNoSync %08x %x", a32(addr), n); }
void DCZeroRange(void* addr, u32 n) { fk_trace("DCZeroRange %08x %x", a32(addr), n); }
void ICInvalidateRange(void* addr, u32 n) { fk_trace("ICInvalidateRange %08x %x", a32(addr), n); }
void ICFlashInvalidate(void) { fk_trace("ICFlashInvalidate"); }
void LCDisable(void) { fk_trace("LCDisable"); }

void OSInit(void) { fk_trace("OSInit"); }
void DBInit(void) { fk_trace("DBInit"); }
void __OSPSInit(void) { fk_trace("__OSPSInit"); }
void __OSFPRInit(void) { fk_trace("__OSFPRInit"); }
void __OSCacheInit(void) { fk_trace("__OSCacheInit"); }
BOOL __PADDisableRecalibration(BOOL disable)
{
    fk_trace("__PADDisableRecalibration %d", disable);
    return FALSE;
}

} // extern "C"
