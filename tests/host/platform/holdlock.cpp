// zvplat_holdlock: takes the object table's lock through the test hook, says
// "holding" and sleeps until killed. Linked with zvplat_testhooks (its own
// copy of the layer), so the hook never reaches libzvplat.so.
#include <cstdio>

#include "zv/testhooks.h"
#include "zv/win32.h"

int main() {
    zv::HANDLE e = zv::CreateEventA(nullptr, zv::FALSE, zv::FALSE, nullptr);
    if (!e) {
        std::fprintf(stderr, "zvplat_holdlock: CreateEventA failed (error %u)\n", zv::GetLastError());
        return 1;
    }
    zv::test::HoldObjectTableLock();
    std::printf("holding\n");
    std::fflush(stdout);
    for (;;) zv::Sleep(1000);
}
