// The object-file tools' reader of big-endian 32-bit PowerPC ELF files, over
// their file utilities (fileutil.hpp). modweld, modpeer and objweld are all
// built on it.
#ifndef MODWELD_ELF_HPP
#define MODWELD_ELF_HPP

#include <elf.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fileutil.hpp"

// ---- ELF reader -------------------------------------------------------------

// One loaded file. `image` holds the file's bytes as read (big-endian; only
// the relocation resolution patches section contents in it). The header,
// the section headers, the symbols of .symtab and the relocations of every
// ".rela." section are host-order copies decoded from it at load, so
// validation and use never depend on bytes converted in place.
struct ElfFile {
    ElfFile() = default;
    ElfFile(const ElfFile&) = delete;
    ElfFile& operator=(const ElfFile&) = delete;

    int32_t id = 0;
    std::string path;
    std::vector<uint8_t> image;
    Elf32_Ehdr headerRecord{};
    std::vector<Elf32_Shdr> sections;
    std::vector<Elf32_Sym> symbols;
    std::vector<std::vector<Elf32_Rela>> relas; // by section index
    Elf32_Ehdr* header = &headerRecord;
    Elf32_Shdr* shstrtabSection = nullptr;
    Elf32_Shdr* symtabSection = nullptr;
    Elf32_Shdr* strtabSection = nullptr;
    std::vector<uint32_t> hashTable; // nbucket, nchain, buckets, chains
};

std::unique_ptr<ElfFile> LoadElfFile(std::string& path);

Elf32_Shdr* GetSectionHeader(const ElfFile& file, uint32_t index);
const char* GetSectionName(const ElfFile& file, uint32_t offset);
const char* GetSymbolName(const ElfFile& file, uint32_t offset);
Elf32_Sym* GetSymbol(const ElfFile& file, uint32_t index);
uint32_t SymbolCount(const ElfFile& file);
// The relocations of a ".rela." section (one of the file's own headers).
Elf32_Rela* GetRelas(const ElfFile& file, const Elf32_Shdr& section, uint32_t* count);
uint8_t* SectionData(const ElfFile& file, const Elf32_Shdr& section);

uint32_t ElfHash(const char* name);
void MakeHashTable(ElfFile& file);
Elf32_Sym* LookupSymbol(const ElfFile& file, const char* name, int minimumBinding);

// The sections a module loads, in the order the tools search them.
inline constexpr const char* kLoadedSections[] = {
    ".init", ".text", ".ctors", ".dtors", ".rodata", ".data", ".bss",
};
bool IsLoadedSectionName(const char* name);
// A relocation section that module resolution takes: SHT_RELA named ".rela"
// followed by one of the loaded names.
bool IsTakenRelaSection(const ElfFile& file, const Elf32_Shdr& section);

#endif
