// The relocatable module file (".rel"): its writer, the relocation
// resolution that fills it, and the header dump.
#ifndef MODWELD_REL_HPP
#define MODWELD_REL_HPP

#include <cstdint>
#include <cstdio>

#include "elf.hpp"
#include "kit/byteorder.h"

inline constexpr uint32_t kModuleHeaderSize = 76;
inline constexpr uint32_t kModuleVersion = 3;

// The module header as it lies in the file.
struct ModuleHeaderRecord {
    kit::Be32 id;
    kit::Be32 next, prev; // links of the console's loader, 0 in the file
    kit::Be32 numSections;
    kit::Be32 sectionInfoOffset;
    kit::Be32 nameOffset;
    kit::Be32 nameSize;
    kit::Be32 version;
    kit::Be32 bssSize;
    kit::Be32 relOffset;
    kit::Be32 impOffset;
    kit::Be32 impSize;
    uint8_t prologSection, epilogSection, unresolvedSection, bssSection;
    kit::Be32 prolog, epilog, unresolved;
    kit::Be32 align, bssAlign; // version 2 on
    kit::Be32 fixSize;         // version 3 on
};
static_assert(sizeof(ModuleHeaderRecord) == kModuleHeaderSize && kit::kIsFileRecord<ModuleHeaderRecord>);

// Relocation record types beside the PowerPC ones (1 to 13).
enum : uint8_t {
    R_MOD_SKIP = 201,    // advance by offset (0xFFFF), patch nothing
    R_MOD_SECTION = 202, // patch module section `section` from position 0
    R_MOD_END = 203,     // end of a run
};

// One entry of the section table: file offset (bit 0: executable) and size.
struct OSSectionInfo {
    kit::Be32 offset = 0;
    kit::Be32 size = 0;
};
static_assert(sizeof(OSSectionInfo) == 8 && kit::kIsFileRecord<OSSectionInfo>);

// One entry of the import table: the module a run of relocations is
// against (0 the executable) and the file offset of the run.
struct ImportRecord {
    kit::Be32 id;
    kit::Be32 offset;
};
static_assert(sizeof(ImportRecord) == 8 && kit::kIsFileRecord<ImportRecord>);

// One relocation: the distance from the previous one in its section, the
// type, the section the target lies in and the addend.
struct RelocationRecord {
    kit::Be16 offset;
    uint8_t type;
    uint8_t section;
    kit::Be32 addend;
};
static_assert(sizeof(RelocationRecord) == 8 && kit::kIsFileRecord<RelocationRecord>);

// ---- writer (state per module, reset by every header write) ----
void WriteModuleHeader(FILE* stream, const ElfFile& module, uint32_t relOffset, uint32_t impOffset,
                       uint32_t bssSize, uint32_t nameOffset, uint32_t nameSize, uint32_t align,
                       uint32_t bssAlign, uint32_t fixSize);
uint32_t WriteSections(FILE* stream, const ElfFile& module, uint32_t* align, uint32_t* bssAlign);
void WriteSectionInfo(FILE* stream, const OSSectionInfo& entry);
void AccumulateImp(int32_t id, uint32_t relByteOffset);
uint32_t AccumulateRel(uint32_t offset, uint32_t type, uint32_t section, uint32_t addend);
uint32_t WriteImports(FILE* stream, int32_t ownId);
uint32_t WriteRelocations(FILE* stream, int32_t ownId, uint32_t* fixSize);

// Warns about allocated sections with contents that a module does not load.
void WarnUnloadedSections(const ElfFile& module);

// ---- header dump (76 bytes as read from a file) ----
void DumpModuleInfo(const uint8_t* header);
void DumpModuleHeader(const uint8_t* header);

// ---- relocation resolution ----
// A taken relocation section: SHT_RELA named ".rela" + a loaded section name.
template <typename Fn> void ForEachTakenSection(const ElfFile& file, Fn fn)
{
    for (uint32_t i = 1; i < file.header->e_shnum; ++i) {
        Elf32_Shdr& s = *GetSectionHeader(file, i);
        if (IsTakenRelaSection(file, s)) fn(s);
    }
}

// With the warn flag, a symbol that a later file defines again is reported.
void SetWarnMultipleDefinitions(bool warn);
void SortRelocations(ElfFile& module);
void ResolveModule(FILE* stream, ElfFile& module, const ElfFile& target);
bool ResolveSection(FILE* stream, ElfFile& module, Elf32_Shdr& relaSection, const ElfFile& target);
bool FixLocalBranch(ElfFile& module, Elf32_Rela& rela, const Elf32_Sym& symbol);
bool FixSda21(ElfFile& module, Elf32_Rela& rela, const Elf32_Shdr& patched, const Elf32_Sym& target,
              const ElfFile& targetFile);
int CountUnresolved(const ElfFile& module);

// The relocation's symbol name, refusing relocations without one.
const char* RelocationSymbolName(const ElfFile& module, const Elf32_Rela& rela);

#endif
