// dlopen-based module loading with the executable-first search order.
#include "modload.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kit {
namespace {

thread_local std::string lastError;

// Folder of the running executable, with a trailing '/'; empty if unknown.
// Without /proc, the name the program was started by (the kernel keeps it
// for the process), its links resolved, when that name is a whole path: a
// name relative to the folder the program started in says nothing once
// the program may have changed its folder, and a library of the same name
// in the folder it is in now is not its own.
std::string executableFolder()
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) {
        path[n] = '\0';
    } else {
        const char* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
        if (!started || started[0] != '/' || !realpath(started, path))
            return {};
    }
    char* slash = std::strrchr(path, '/');
    if (!slash)
        return {};
    slash[1] = '\0';
    return path;
}

ModuleHandle tryOpen(const std::string& path, std::string& errors)
{
    ModuleHandle h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = dlerror();
        if (!errors.empty())
            errors += "; ";
        errors += e ? e : path;
    }
    return h;
}

} // namespace

ModuleHandle moduleOpen(const char* fileName)
{
    std::string errors;
    if (!fileName || !*fileName) {
        lastError = "no library name";
        return nullptr;
    }
    if (!std::strchr(fileName, '/')) {
        // A library of that name already in the process (linked, or loaded
        // through another folder) is the one to use: a second copy from
        // another folder would be a second instance with its own state.
        if (ModuleHandle h = dlopen(fileName, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD))
            return h;
        std::string folder = executableFolder();
        if (!folder.empty()) {
            // bin/X -> X and lib/X; bin/<sub>/X (the checking builds) also
            // lib/<sub>/X.
            std::vector<std::string> candidates = {folder, folder + "../lib/"};
            std::string trimmed = folder.substr(0, folder.size() - 1);
            size_t slash = trimmed.rfind('/');
            if (slash != std::string::npos)
                candidates.push_back(folder + "../../lib/" + trimmed.substr(slash + 1) + "/");
            for (const std::string& candidateFolder : candidates) {
                std::string candidate = candidateFolder + fileName;
                if (access(candidate.c_str(), F_OK) != 0)
                    continue;
                if (ModuleHandle h = tryOpen(candidate, errors))
                    return h;
            }
        }
    }
    if (ModuleHandle h = tryOpen(fileName, errors))
        return h;
    lastError = errors;
    return nullptr;
}

void* moduleSymbol(ModuleHandle module, const char* name)
{
    if (!module || !name) {
        lastError = "no module or no entry name";
        return nullptr;
    }
    dlerror();
    void* p = dlsym(module, name);
    if (!p) {
        const char* e = dlerror();
        lastError = e ? e : std::string(name) + ": entry not found";
    }
    return p;
}

bool moduleOwns(ModuleHandle module, const void* address)
{
    link_map* map = nullptr;
    Dl_info info{};
    if (!module || !address || dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map)
        return false;
    if (!dladdr(address, &info) || !info.dli_fname || !map->l_name)
        return false;
    return std::strcmp(info.dli_fname, map->l_name) == 0;
}

void* moduleOrdinal(ModuleHandle module, unsigned ordinal)
{
    if (!module || ordinal == 0) {
        lastError = "no module or no ordinal";
        return nullptr;
    }
    dlerror();
    auto* table = static_cast<const ModuleExport*>(dlsym(module, kModuleExportTable));
    // dlsym also searches the libraries this one depends on: only its own table counts.
    if (!table || !moduleOwns(module, table)) {
        lastError = "library has no ordinal table";
        return nullptr;
    }
    for (; table->ordinal != 0; ++table) {
        if (table->ordinal == ordinal)
            return table->entry;
    }
    lastError = "ordinal " + std::to_string(ordinal) + " not found";
    return nullptr;
}

void moduleClose(ModuleHandle module)
{
    if (module)
        dlclose(module);
}

const char* moduleLastError()
{
    return lastError.c_str();
}

} // namespace kit
