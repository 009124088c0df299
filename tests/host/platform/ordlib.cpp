// A test library with an entry by name, an entry by ordinal only and a
// private global under a name every copy of this library uses.
#include "zv/modules.h"

#ifndef ORDLIB_VALUE
#define ORDLIB_VALUE 1
#endif

int privateValue = ORDLIB_VALUE;   // hidden: each library keeps its own

extern "C" __attribute__((visibility("default"))) int OrdNamed() { return privateValue; }
extern "C" int OrdHidden() { return 1000 + privateValue; }

extern "C" ZV_EXPORT_TABLE_ATTR const zv::ExportEntry zv_export_table[] = {
    {1, "OrdNamed", reinterpret_cast<void*>(&OrdNamed)},
    {2, nullptr, reinterpret_cast<void*>(&OrdHidden)},
    {0, nullptr, nullptr},
};
