// Loading the kit's shared libraries by their Windows file names and taking
// their entries by name or by ordinal.
//
// A library that has entries by ordinal defines one exported table
//     extern "C" ZV_EXPORT_TABLE_ATTR const zv::ExportEntry zv_export_table[] =
//         {{1, "KPLEnumDevices", (void*)&KPLEnumDevices}, ..., {12, nullptr, (void*)&Reg}, {0, nullptr, nullptr}};
// (ended by ordinal 0; inside an extern "C" { } block write `extern` before
// it, or the const table gets internal linkage). An entry with a null name is reachable by ordinal
// only: the library must keep that function out of its dynamic symbols
// (hidden visibility plus an export list), so no name lookup finds it.
#ifndef ZV_MODULES_H
#define ZV_MODULES_H

#include <cstdint>

#include "modload.h"
#include "zv/win32.h"

namespace zv {

// {ordinal (1..65535; 0 ends the table), name (nullptr: by ordinal only), entry}
using ExportEntry = kit::ModuleExport;

#define ZV_EXPORT_TABLE_ATTR __attribute__((visibility("default"), used))
constexpr const char* kExportTableSymbol = "zv_export_table";

// "kpl.dll" -> "libkpl.so"; ZV_DLL_MAP="kpl.dll=/path/stub.so,..." names
// a file for a library name instead (for tests). (a name without ".dll", or with a '/', is used as
// it is). A library of that file name already loaded in the process (by
// its soname) is returned as it is, so a library linked by a program and
// loaded again by name is one instance; else it is looked for in the
// executable's folder first, then the loader's default path. nullptr with ERROR_MOD_NOT_FOUND when it cannot be loaded.
ZV_API HMODULE LoadLibraryA(LPCSTR fileName);
ZV_API BOOL FreeLibrary(HMODULE module);
// By name: nullptr with ERROR_PROC_NOT_FOUND when the library does not export it.
ZV_API void* GetProcAddress(HMODULE module, LPCSTR name);
// By ordinal, through the library's zv_export_table: nullptr with
// ERROR_PROC_NOT_FOUND for an ordinal it does not have.
ZV_API void* GetProcAddressOrdinal(HMODULE module, uint32_t ordinal);

}  // namespace zv

#endif
