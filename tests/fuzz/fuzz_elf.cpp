// The ELF reader of the object-file tools (LoadElfFile), then the walks the
// module maker makes over what it accepted: section and symbol names,
// relocations, the symbol hash table and a lookup.
#include <string>

#include "elf.hpp"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::enterPrivateFolder();
    fuzz::writeInput("in.o", data, size);
    fuzz::runTarget([] {
        std::string path = "in.o";
        std::unique_ptr<ElfFile> file = LoadElfFile(path);
        if (!file)
            return 1;
        for (uint32_t i = 0; i < file->sections.size(); ++i) {
            Elf32_Shdr* s = GetSectionHeader(*file, i);
            if (!s)
                continue;
            (void)GetSectionName(*file, s->sh_name);
            uint32_t count = 0;
            if (s->sh_type == SHT_RELA)
                (void)GetRelas(*file, *s, &count);
        }
        for (uint32_t i = 0; i < SymbolCount(*file); ++i)
            if (Elf32_Sym* sym = GetSymbol(*file, i))
                (void)GetSymbolName(*file, sym->st_name);
        MakeHashTable(*file);
        (void)LookupSymbol(*file, "_prolog", 0);
        return 0;
    });
    return 0;
}
