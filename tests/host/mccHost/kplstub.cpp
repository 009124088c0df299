// A kpl that lacks ordinal 13 (KPLReleaseDevice): portvane must then bind
// none of its ordinal-only entries. Test fixture only, never staged.
#include "zv/modules.h"

namespace {
void RegisterOwner(const char*, void*) {}
void GetDevice(void** handle, char* path)
{
    *handle = nullptr;
    path[0] = '\0';
}
}  // namespace

extern "C" {
extern ZV_EXPORT_TABLE_ATTR const zv::ExportEntry zv_export_table[] = {
    {12, nullptr, reinterpret_cast<void*>(&RegisterOwner)},
    {14, nullptr, reinterpret_cast<void*>(&GetDevice)},
    {0, nullptr, nullptr},
};
}
