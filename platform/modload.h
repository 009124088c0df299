// Loading a shared library by file name and taking its entries by name:
// the stand-in for LoadLibraryA / GetProcAddress / FreeLibrary that the
// sound tools use to bind nibblecraft and tonecask at start-up.
//
// Search order for a bare file name, like the Windows loader's "beside the
// executable first": a library of that name (or soname) already loaded in
// the process, the executable's own folder, then ../lib relative to
// it (the staged kit keeps programs in bin/ and libraries in lib/), for a
// program in bin/<sub>/ also lib/<sub>/ (the checking builds), then the
// system's default search. A name containing '/' is opened as given.
#ifndef KIT_MODLOAD_H
#define KIT_MODLOAD_H

namespace kit {

using ModuleHandle = void*;

// nullptr when the library cannot be found or loaded (see moduleLastError).
ModuleHandle moduleOpen(const char* fileName);
// nullptr when the library does not export `name`.
void* moduleSymbol(ModuleHandle module, const char* name);
void moduleClose(ModuleHandle module);

// Entries by ordinal. A library that has them exports one table, named
// kModuleExportTable, of these records ended by ordinal 0; an entry whose
// name is nullptr is reachable by ordinal only (the library keeps it out of
// its dynamic symbols).
struct ModuleExport {
    unsigned ordinal;
    const char* name;
    void* entry;
};
constexpr const char* kModuleExportTable = "zv_export_table";
// nullptr when the library has no table of its own or no such ordinal.
void* moduleOrdinal(ModuleHandle module, unsigned ordinal);
// True when `address` lies in the library itself (not in one it depends on).
bool moduleOwns(ModuleHandle module, const void* address);
// Text of this thread's last failure of moduleOpen or moduleSymbol.
const char* moduleLastError();

} // namespace kit

#endif
