// Hooks for the layer's own tests; nothing else calls them.
#ifndef ZV_TESTHOOKS_H
#define ZV_TESTHOOKS_H

#include "zv/win32.h"

namespace zv::test {

// Takes the object table's lock and never gives it back (a test then kills
// the process to show that the others carry on).
ZV_API void HoldObjectTableLock();
// How many threads (of any process) are waiting on the event or thread
// handle now; -1 for a bad handle.
ZV_API int WaiterCount(HANDLE h);

}  // namespace zv::test

#endif
