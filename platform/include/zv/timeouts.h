// The long time-outs of the communication libraries, in one place, so tests
// can shorten them all alike (their order stays as it is).
//
// ZV_TIMEOUT_SCALE (read once, default 1.0, accepted range 0.001 to 1000)
// multiplies every value given to ScaledTimeout; SetTimeoutScale overrides it in
// process. 1 ms ticks, Sleep(0), Sleep(1) and INFINITE are never scaled.
#ifndef ZV_TIMEOUTS_H
#define ZV_TIMEOUTS_H

#include "zv/win32.h"

namespace zv {

constexpr DWORD kTimeout60s = 60000;   // an owner's answer to a release request
constexpr DWORD kTimeout30s = 30000;   // stopping the mailbox poll thread; stream connects
constexpr DWORD kTimeout5s = 5000;     // the owner-watch thread's wait step
constexpr DWORD kTimeout3s = 3000;     // stopping the owner-watch and event threads
constexpr DWORD kTimeout1s = 1000;     // between adapter probes

ZV_API double TimeoutScale();
ZV_API void SetTimeoutScale(double scale);
// ms scaled (at least 1 when ms > 0); INFINITE stays INFINITE.
ZV_API DWORD ScaledTimeout(DWORD ms);

}  // namespace zv

#endif
