// Windows-style module calls over the kit's module loader.
#include "zv/modules.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "modload.h"

namespace zv {
namespace {

// The file a Windows library name stands for.
std::string FileFor(const char* name) {
    std::string n = name;
    // ZV_DLL_MAP is a comma-separated list of name=file items. The first item whose name matches,
    // ignoring case, wins, and it is consulted before the other rules, so it can redirect a name
    // that contains a slash too.
    if (const char* map = std::getenv("ZV_DLL_MAP")) {
        std::string all = map;
        size_t start = 0;
        // The bound is inclusive: a trailing comma leaves start equal to the size and gives one
        // empty item, skipped for lack of '='. After the last item, end + 1 is past the size and
        // ends the loop.
        while (start <= all.size()) {
            size_t end = all.find(',', start);
            if (end == std::string::npos) end = all.size();
            std::string item = all.substr(start, end - start);
            size_t eq = item.find('=');
            if (eq != std::string::npos && strcasecmp(item.substr(0, eq).c_str(), n.c_str()) == 0) {
                return item.substr(eq + 1);
            }
            start = end + 1;
        }
    }
    if (n.find('/') != std::string::npos) return n;
    // "Codec.DLL" becomes "libCodec.so": the suffix is matched in either case, but the stem keeps
    // its own.
    if (n.size() > 4 && strcasecmp(n.c_str() + n.size() - 4, ".dll") == 0) {
        return "lib" + n.substr(0, n.size() - 4) + ".so";
    }
    return n;
}

}  // namespace

HMODULE LoadLibraryA(LPCSTR fileName) {
    if (!fileName || !*fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string file = FileFor(fileName);
    HMODULE h = kit::moduleOpen(file.c_str());
    if (!h) SetLastError(ERROR_MOD_NOT_FOUND);
    return h;
}

BOOL FreeLibrary(HMODULE module) {
    if (!module) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    kit::moduleClose(module);
    return TRUE;
}

void* GetProcAddress(HMODULE module, LPCSTR name) {
    // A null module or name falls into the same ERROR_PROC_NOT_FOUND path as an unknown symbol.
    void* p = (module && name) ? kit::moduleSymbol(module, name) : nullptr;
    // Only the library's own exports, as the Windows call gives.
    if (!p || !kit::moduleOwns(module, p)) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return p;
}

void* GetProcAddressOrdinal(HMODULE module, uint32_t ordinal) {
    void* p = kit::moduleOrdinal(module, ordinal);
    if (!p) SetLastError(ERROR_PROC_NOT_FOUND);
    return p;
}

}  // namespace zv
