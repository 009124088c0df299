// ELF reader of the object-file tools.
//
// Input: big-endian 32-bit PowerPC ELF files, relocatable objects and linked
// executables, as the target compiler and linker write them. The whole file is
// read with one read into one block that stays as read. The header, section
// headers, the symbols of ".symtab" and the relocations of every section
// named ".rela.*" are decoded from it into host-order copies through the
// typed records of kit/elf32.h; section contents stay big-endian in the
// block. Only the magic is checked for ELF-ness: a file that declares
// little-endian data or a 64-bit class is still read as big-endian 32-bit
// (when such a file is refused later, the message says what it declares).
// Everything the tools later follow (section table, string and symbol
// indices, table offsets and sizes, the relocations that modules apply) is
// checked against the file once at load, so that a truncated or damaged file
// is refused with a message instead of being read out of bounds. Because the
// checks read the copies and nothing is converted in place, tables that share
// bytes (a symbol table laid over the section headers, say) cannot change
// what was checked; a section header table that overlaps the ELF header is
// refused outright.
//
// Lookups by name go through a System V hash table: the file's own ".hash"
// when it indexes ".symtab" and is well-formed, otherwise one built here
// with as many buckets as symbols.
#include "elf.hpp"

#include <sys/stat.h>

#include <cassert>
#include <cctype>
#include <cinttypes>
#include <cstring>
#include <new>

#include "kit/byteorder.h"
#include "kit/elf32.h"

using namespace objtool;

// ---- access ----------------------------------------------------------------

Elf32_Shdr* GetSectionHeader(const ElfFile& file, uint32_t index)
{
    if (index >= file.sections.size()) return nullptr;
    return const_cast<Elf32_Shdr*>(&file.sections[index]);
}

const char* GetSectionName(const ElfFile& file, uint32_t offset)
{
    if (offset == 0 || !file.shstrtabSection) return nullptr;
    return reinterpret_cast<const char*>(file.image.data() + file.shstrtabSection->sh_offset + offset);
}

const char* GetSymbolName(const ElfFile& file, uint32_t offset)
{
    if (offset == 0 || !file.strtabSection) return nullptr;
    return reinterpret_cast<const char*>(file.image.data() + file.strtabSection->sh_offset + offset);
}

Elf32_Sym* GetSymbol(const ElfFile& file, uint32_t index)
{
    if (index >= file.symbols.size()) return nullptr;
    return const_cast<Elf32_Sym*>(&file.symbols[index]);
}

uint32_t SymbolCount(const ElfFile& file) { return uint32_t(file.symbols.size()); }

Elf32_Rela* GetRelas(const ElfFile& file, const Elf32_Shdr& section, uint32_t* count)
{
    *count = 0;
    if (file.sections.empty() || &section < file.sections.data() ||
        &section >= file.sections.data() + file.sections.size())
        return nullptr;
    size_t index = size_t(&section - file.sections.data());
    if (index >= file.relas.size() || file.relas[index].empty()) return nullptr;
    auto& relas = const_cast<std::vector<Elf32_Rela>&>(file.relas[index]);
    *count = uint32_t(relas.size());
    return relas.data();
}

uint8_t* SectionData(const ElfFile& file, const Elf32_Shdr& section)
{
    return const_cast<uint8_t*>(file.image.data()) + section.sh_offset;
}

bool IsLoadedSectionName(const char* name)
{
    if (!name) return false;
    for (const char* loaded : kLoadedSections)
        if (std::strcmp(name, loaded) == 0) return true;
    return false;
}

bool IsTakenRelaSection(const ElfFile& file, const Elf32_Shdr& section)
{
    if (section.sh_type != SHT_RELA) return false;
    const char* name = GetSectionName(file, section.sh_name);
    return name && std::strncmp(name, ".rela", 5) == 0 && IsLoadedSectionName(name + 5);
}

// ---- hash table ------------------------------------------------------------

uint32_t ElfHash(const char* name)
{
    uint32_t h = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        h = (h << 4) + *p;
        uint32_t g = h & 0xF0000000u;
        if (g) h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

// The file's own table is only trusted when it indexes .symtab (a linker's
// .hash normally indexes .dynsym) and every index in it is in range.
static bool UseFileHashTable(ElfFile& file)
{
    const Elf32_Ehdr& h = *file.header;
    uint32_t symtabIndex = 0;
    for (uint32_t i = 0; i < h.e_shnum; ++i)
        if (GetSectionHeader(file, i) == file.symtabSection) symtabIndex = i;
    uint32_t symbols = SymbolCount(file);
    for (uint32_t i = 0; i < h.e_shnum; ++i) {
        const Elf32_Shdr& s = *GetSectionHeader(file, i);
        const char* name = GetSectionName(file, s.sh_name);
        if (s.sh_type != SHT_HASH || !name || std::strcmp(name, ".hash") != 0) continue;
        if (i == 0 || s.sh_link != symtabIndex || s.sh_size < 8 || s.sh_offset % 4 != 0) return false;
        const uint8_t* p = SectionData(file, s);
        uint32_t nbucket = kit::loadBe32(p), nchain = kit::loadBe32(p + 4);
        if (nbucket == 0 || nchain != symbols || (uint64_t(nbucket) + nchain + 2) * 4 > s.sh_size) return false;
        std::vector<uint32_t> table(2 + size_t(nbucket) + nchain);
        for (size_t w = 0; w < table.size(); ++w) {
            table[w] = kit::loadBe32(p + 4 * w);
            if (w >= 2 && table[w] >= nchain) return false;
        }
        file.hashTable = std::move(table);
        return true;
    }
    return false;
}

void MakeHashTable(ElfFile& file)
{
    if (!file.hashTable.empty()) return;
    if (UseFileHashTable(file)) return;
    uint32_t n = SymbolCount(file);
    assert(n >= 1);
    std::vector<uint32_t> table(2 + 2 * size_t(n), 0);
    table[0] = n;
    table[1] = n;
    uint32_t* buckets = &table[2];
    uint32_t* chains = &table[2 + n];
    // Tails of the chains, so that appending does not walk them.
    std::vector<uint32_t> tails(n, 0);
    for (uint32_t i = 0; i < n; ++i) {
        const Elf32_Sym& sym = *GetSymbol(file, i);
        if (sym.st_name == 0) continue;
        uint32_t b = ElfHash(GetSymbolName(file, sym.st_name)) % n;
        assert(chains[i] == 0);
        if (buckets[b] == 0) {
            buckets[b] = i;
        } else {
            assert(tails[b] != i);
            chains[tails[b]] = i;
        }
        tails[b] = i;
    }
    file.hashTable = std::move(table);
}

Elf32_Sym* LookupSymbol(const ElfFile& file, const char* name, int minimumBinding)
{
    if (!name || file.hashTable.size() < 2 || file.hashTable[0] == 0) return nullptr;
    uint32_t nbucket = file.hashTable[0], nchain = file.hashTable[1];
    const uint32_t* chains = &file.hashTable[2 + nbucket];
    uint32_t i = file.hashTable[2 + ElfHash(name) % nbucket];
    // A chain never holds more than nchain symbols; the bound also ends a
    // cycle in a damaged table.
    for (uint32_t steps = 0; i != STN_UNDEF && i < nchain && steps < nchain; ++steps, i = chains[i]) {
        Elf32_Sym* sym = GetSymbol(file, i);
        if (sym->st_name == 0 || ELF32_ST_BIND(sym->st_info) < minimumBinding) continue;
        if (std::strcmp(GetSymbolName(file, sym->st_name), name) == 0) return sym;
    }
    return nullptr;
}

// ---- load and validation ---------------------------------------------------

namespace {

struct Corrupt {
    const char* reason;
};

bool Inside(uint64_t offset, uint64_t size, uint64_t limit)
{
    return offset <= limit && size <= limit - offset;
}

bool IsPowerOfTwoOrZero(uint32_t v) { return (v & (v - 1)) == 0; }

bool ContentsInside(const ElfFile& file, const Elf32_Shdr& s)
{
    return s.sh_type != SHT_NOBITS && Inside(s.sh_offset, s.sh_size, file.image.size());
}

bool TerminatedTable(const ElfFile& file, const Elf32_Shdr& s)
{
    return ContentsInside(file, s) && s.sh_size > 0 && file.image[s.sh_offset + s.sh_size - 1] == 0;
}

// Bytes that the resolution may patch or a loader may relocate at r_offset.
uint32_t PatchWidth(uint32_t type, uint32_t offset)
{
    switch (type) {
    case R_PPC_ADDR16: case R_PPC_ADDR16_LO: case R_PPC_ADDR16_HI: case R_PPC_ADDR16_HA:
        return 2;
    case R_PPC_EMB_SDA21:
        return 4 - offset % 4; // the word that holds r_offset
    case R_PPC_ADDR32: case R_PPC_ADDR24: case R_PPC_ADDR14: case R_PPC_ADDR14_BRTAKEN:
    case R_PPC_ADDR14_BRNTAKEN: case R_PPC_REL24: case R_PPC_REL14: case R_PPC_REL14_BRTAKEN:
    case R_PPC_REL14_BRNTAKEN:
        return 4;
    default:
        return 1;
    }
}

void ValidateHeaderAndSections(ElfFile& file)
{
    const uint64_t size = file.image.size();
    if (size < sizeof(Elf32_Ehdr)) throw Corrupt{"header cut short"};
    const Elf32_Ehdr& h = *file.header;
    if (h.e_shstrndx != 0 && h.e_shstrndx >= h.e_shnum) throw Corrupt{"bad section name table index"};
    if (h.e_shnum == 0) return;
    if (h.e_shentsize < sizeof(Elf32_Shdr) || h.e_shentsize % 4 != 0) throw Corrupt{"bad section header size"};
    if (!Inside(h.e_shoff, uint64_t(h.e_shnum) * h.e_shentsize, size)) throw Corrupt{"section headers outside the file"};
    if (h.e_shoff % 4 != 0) throw Corrupt{"section headers misaligned"};
    if (h.e_shoff < sizeof(Elf32_Ehdr)) throw Corrupt{"section headers overlap the ELF header"};
}

void ValidateSections(const ElfFile& file)
{
    const uint64_t size = file.image.size();
    const Elf32_Ehdr& h = *file.header;
    for (uint32_t i = 0; i < h.e_shnum; ++i) {
        const Elf32_Shdr& s = *GetSectionHeader(file, i);
        if (i != 0 && s.sh_type != SHT_NOBITS && !Inside(s.sh_offset, s.sh_size, size))
            throw Corrupt{"section contents outside the file"};
        if (s.sh_type != SHT_NULL && !IsPowerOfTwoOrZero(s.sh_addralign))
            throw Corrupt{"section alignment not a power of two"};
    }
    if (file.shstrtabSection) {
        if (!TerminatedTable(file, *file.shstrtabSection)) throw Corrupt{"bad section name table"};
        for (uint32_t i = 0; i < h.e_shnum; ++i)
            if (GetSectionHeader(file, i)->sh_name >= file.shstrtabSection->sh_size)
                throw Corrupt{"section name outside the name table"};
    }
}

void ValidateSymbolTable(const ElfFile& file)
{
    const Elf32_Shdr& symtab = *file.symtabSection;
    if (!ContentsInside(file, symtab) || symtab.sh_offset % 4 != 0 || symtab.sh_size % sizeof(Elf32_Sym) != 0)
        throw Corrupt{"bad symbol table"};
    if (file.strtabSection && !TerminatedTable(file, *file.strtabSection)) throw Corrupt{"bad symbol name table"};
}

void ValidateSymbols(const ElfFile& file)
{
    uint32_t strtabSize = file.strtabSection ? file.strtabSection->sh_size : 0;
    for (uint32_t i = 0; i < SymbolCount(file); ++i) {
        const Elf32_Sym& sym = *GetSymbol(file, i);
        if (sym.st_name != 0 && sym.st_name >= strtabSize) throw Corrupt{"symbol name outside the name table"};
        if (sym.st_shndx >= file.header->e_shnum && sym.st_shndx < SHN_LORESERVE)
            throw Corrupt{"symbol in a section that does not exist"};
    }
}

bool IsRelaName(const char* name) { return name && std::strncmp(name, ".rela.", 6) == 0; }

void ValidateRelaLayout(const ElfFile& file, const Elf32_Shdr& s)
{
    if (!ContentsInside(file, s) || s.sh_offset % 4 != 0 || s.sh_size % sizeof(Elf32_Rela) != 0)
        throw Corrupt{"bad relocation section"};
}

// The relocations a module carries into the resolution: their symbols and
// the bytes they patch must lie inside the file.
void ValidateTakenRelocations(const ElfFile& file, const Elf32_Shdr& s)
{
    if (s.sh_info == 0 || s.sh_info >= file.header->e_shnum) throw Corrupt{"relocations for a section that does not exist"};
    // The symbol indices are read in .symtab: the table must say so.
    if (s.sh_link >= file.header->e_shnum || GetSectionHeader(file, s.sh_link) != file.symtabSection)
        throw Corrupt{"relocations linked to another symbol table"};
    const Elf32_Shdr& target = *GetSectionHeader(file, s.sh_info);
    if (target.sh_type == SHT_NOBITS) throw Corrupt{"relocations for a section without contents"};
    uint32_t n = 0;
    const Elf32_Rela* relas = GetRelas(file, s, &n);
    uint32_t symbols = SymbolCount(file);
    for (uint32_t i = 0; i < n; ++i) {
        if (ELF32_R_SYM(relas[i].r_info) >= symbols) throw Corrupt{"relocation symbol out of range"};
        uint32_t offset = relas[i].r_offset;
        if (!Inside(offset, PatchWidth(ELF32_R_TYPE(relas[i].r_info), offset), target.sh_size))
            throw Corrupt{"relocation outside its section"};
    }
}

// What a header that is not a 32-bit big-endian PowerPC one declares, for
// messages about files that only look like ELF ("" for the files we read).
std::string DeclaredKind(const ElfFile& file)
{
    const auto& image = file.image;
    uint8_t elfClass = image.size() > EI_CLASS ? image[EI_CLASS] : 0;
    uint8_t data = image.size() > EI_DATA ? image[EI_DATA] : 0;
    // The identification, e_type and e_machine, the last in the byte order
    // the file declares.
    struct {
        uint8_t ident[EI_NIDENT];
        uint8_t type[2];
        uint8_t machine[2];
    } lead;
    static_assert(sizeof lead == 20 && kit::kIsFileRecord<decltype(lead)>);
    if (!kit::readRecord(image, 0, lead)) return "";
    uint16_t machine = data == ELFDATA2LSB ? kit::loadLe16(lead.machine) : kit::loadBe16(lead.machine);
    if (elfClass == ELFCLASS32 && data == ELFDATA2MSB && machine == EM_PPC) return "";
    std::string kind = elfClass == ELFCLASS32   ? "32-bit"
                       : elfClass == ELFCLASS64 ? "64-bit"
                                                : "class " + std::to_string(elfClass);
    kind += data == ELFDATA2MSB ? " big-endian" : data == ELFDATA2LSB ? " little-endian" : " data " + std::to_string(data);
    kind += machine == EM_PPC ? " PowerPC" : " machine " + std::to_string(machine);
    return "; its header declares a " + kind + " file, not a 32-bit big-endian PowerPC one";
}

void DecodeSectionHeaders(ElfFile& file)
{
    const Elf32_Ehdr& h = *file.header;
    file.sections.resize(h.e_shnum);
    for (uint32_t i = 0; i < h.e_shnum; ++i) {
        kit::elf32::SectionHeader record{};
        kit::readRecord(file.image, h.e_shoff + uint64_t(i) * h.e_shentsize, record);
        file.sections[i] = kit::elf32::toHost(record);
    }
}

void DecodeSymbols(ElfFile& file)
{
    const Elf32_Shdr& symtab = *file.symtabSection;
    file.symbols.resize(symtab.sh_size / sizeof(kit::elf32::Symbol));
    for (size_t i = 0; i < file.symbols.size(); ++i) {
        kit::elf32::Symbol record{};
        kit::readRecord(file.image, symtab.sh_offset + i * sizeof record, record);
        file.symbols[i] = kit::elf32::toHost(record);
    }
}

void DecodeRelas(ElfFile& file, uint32_t index)
{
    const Elf32_Shdr& s = file.sections[index];
    std::vector<Elf32_Rela>& relas = file.relas[index];
    relas.resize(s.sh_size / sizeof(kit::elf32::Rela));
    for (size_t i = 0; i < relas.size(); ++i) {
        kit::elf32::Rela record{};
        kit::readRecord(file.image, s.sh_offset + i * sizeof record, record);
        relas[i] = kit::elf32::toHost(record);
    }
}

// The one section of a given name; a second one is refused, since the tools
// would otherwise pick one silently.
void TakeNamedSection(Elf32_Shdr*& slot, Elf32_Shdr& s, const char* reason)
{
    if (slot) throw Corrupt{reason};
    slot = &s;
}

} // namespace

std::unique_ptr<ElfFile> LoadElfFile(std::string& path)
{
    std::unique_ptr<ElfFile> file(new (std::nothrow) ElfFile);
    if (!file) {
        std::fprintf(stderr, "LoadElfFile: ins. memory\n");
        return nullptr;
    }
    auto image = LoadFile(path);
    if (!image) return nullptr;
    file->path = path;
    file->image = std::move(*image);
    if (file->image.size() < 4 || std::memcmp(file->image.data(), ELFMAG, SELFMAG) != 0) {
        std::fprintf(stderr, "LoadElfFile: %s is not an ELF file\n", path.c_str());
        return nullptr;
    }
    try {
        kit::elf32::FileHeader header{};
        if (!kit::readRecord(file->image, 0, header)) throw Corrupt{"header cut short"};
        file->headerRecord = kit::elf32::toHost(header);
        ValidateHeaderAndSections(*file);
        DecodeSectionHeaders(*file);
        const uint32_t shnum = file->header->e_shnum;
        if (file->header->e_shstrndx != 0) file->shstrtabSection = GetSectionHeader(*file, file->header->e_shstrndx);
        ValidateSections(*file);
        for (uint32_t i = 0; i < shnum; ++i) {
            Elf32_Shdr& s = file->sections[i];
            const char* name = GetSectionName(*file, s.sh_name);
            if (!name) continue;
            if (std::strcmp(name, ".symtab") == 0)
                TakeNamedSection(file->symtabSection, s, "two sections named .symtab");
            else if (std::strcmp(name, ".strtab") == 0)
                TakeNamedSection(file->strtabSection, s, "two sections named .strtab");
        }
        if (!file->symtabSection || file->symtabSection->sh_size < sizeof(Elf32_Sym)) {
            std::fprintf(stderr, "LoadElfFile: %s has no symbol table%s\n", path.c_str(), DeclaredKind(*file).c_str());
            return nullptr;
        }
        ValidateSymbolTable(*file);
        DecodeSymbols(*file);
        ValidateSymbols(*file);
        file->relas.resize(shnum);
        for (uint32_t i = 0; i < shnum; ++i) {
            const Elf32_Shdr& s = file->sections[i];
            if (!IsRelaName(GetSectionName(*file, s.sh_name))) continue;
            ValidateRelaLayout(*file, s);
            DecodeRelas(*file, i);
            if (file->header->e_type == ET_REL && IsTakenRelaSection(*file, s)) ValidateTakenRelocations(*file, s);
        }
    } catch (const Corrupt& c) {
        std::fprintf(stderr, "LoadElfFile: %s is corrupt (%s)%s\n", path.c_str(), c.reason, DeclaredKind(*file).c_str());
        return nullptr;
    }
    MakeHashTable(*file);
    return file;
}
