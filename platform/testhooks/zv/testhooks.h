// Hooks for the layer's own tests, only in the static test build of the
// layer (zvplat_testhooks, compiled with ZV_TEST_HOOKS); libzvplat.so has
// none. A program that links zvplat_testhooks must link no other kit
// library: it holds its own copy of the layer.
#ifndef ZV_TESTHOOKS_H
#define ZV_TESTHOOKS_H

#include "zv/win32.h"

namespace zv::test {

// Takes the object table's lock and never gives it back (a test then kills
// the process to show that the others carry on).
ZV_API void HoldObjectTableLock();

}  // namespace zv::test

#endif
