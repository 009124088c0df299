// Relocatable module files: writer, relocation resolution and header dump.
//
// A module file is, in order and all big-endian: the 76-byte module header;
// one 8-byte section entry (offset, size) per ELF section, index 0 and
// unloaded sections included, as {0, 0}; the contents of the loaded sections
// that take file space (".init", ".text", ".ctors", ".dtors", ".rodata",
// ".data"; ".bss" takes none), each aligned to its sh_addralign; then, when
// any relocation is left for the console's loader, the import table (8 bytes
// an entry: file id, offset of its run) on a 4-byte boundary and the
// relocation runs behind it: first those against other modules, then the
// one against the module itself, then the one against the executable (id 0).
// A run is R_MOD_SECTION groups of patch and skip records (u16 offset from the
// previous position, u8 type, u8 section, u32 addend) ending in R_MOD_END.
//
// The resolution patches what can be settled at build time (branches inside
// a section, small-data accesses to another file) straight into the section
// bytes of the loaded image and turns the rest into records. A relocation's
// state lives in the low 8 bits of its r_info: the type while it is open, 0
// once handled, 0xCC once handled when the warn flag asks to report a later
// second definition. Section numbers that do not fit a record's byte, targets
// in sections a module does not load, and patches whose value does not fit
// the instruction are refused with a message rather than written wrongly.
#include "rel.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>
#include <vector>

#include "kit/bigendian.h"

namespace {

// ---- writer state ----------------------------------------------------------

struct ImportEntry {
    int32_t id;
    uint32_t relByteOffset; // first record of the run in relTable
};

struct WriterState {
    std::vector<ImportEntry> impTable;
    uint32_t impCurrent = 0;
    std::vector<uint8_t> relTable; // records already in file byte order
    uint32_t relCurrent = 0;
    int32_t currentImportId = -1;
};

WriterState writer;

constexpr size_t kRelRecordSize = 8;

[[noreturn]] void ModuleError(const char* format, const char* a, long b = 0)
{
    std::fprintf(stderr, format, a, b);
    Fail();
}

const char* SectionNameOf(const ElfFile& file, uint32_t index)
{
    if (index == 0 || index >= file.header->e_shnum) return nullptr;
    return GetSectionName(file, GetSectionHeader(file, index)->sh_name);
}

// Section numbers a module file can carry for a symbol of this module.
bool IsLoadedModuleSection(const ElfFile& file, uint32_t index)
{
    return index <= 0xFF && IsLoadedSectionName(SectionNameOf(file, index));
}

void RequireLoadedSection(const ElfFile& file, const char* symbolName, uint32_t index)
{
    if (!IsLoadedModuleSection(file, index))
        ModuleError("ERROR: '%s' lies in section %ld, which a module does not load\n", symbolName, long(index));
}

struct EntryPoint {
    uint8_t section = 0;
    uint32_t value = 0;
};

EntryPoint FindEntryPoint(const ElfFile& module, const char* name)
{
    const Elf32_Sym* sym = LookupSymbol(module, name, 1);
    if (!sym || sym->st_shndx == SHN_UNDEF) return {};
    RequireLoadedSection(module, name, sym->st_shndx);
    return {uint8_t(sym->st_shndx), sym->st_value};
}

bool IsNoBits(const Elf32_Shdr& s) { return s.sh_type == SHT_NOBITS; }

} // namespace

// ---- writer ------------------------------------------------------------------

void WriteModuleHeader(FILE* stream, const ElfFile& module, uint32_t relOffset, uint32_t impOffset,
                       uint32_t bssSize, uint32_t nameOffset, uint32_t nameSize, uint32_t align,
                       uint32_t bssAlign, uint32_t fixSize)
{
    const bool imports = writer.impCurrent != 0;
    EntryPoint prolog = FindEntryPoint(module, "_prolog");
    EntryPoint epilog = FindEntryPoint(module, "_epilog");
    EntryPoint unresolved = FindEntryPoint(module, "_unresolved");

    std::vector<uint8_t> bytes;
    kit::BeWriter w(bytes);
    w.u32(uint32_t(module.id));
    w.u32(0);
    w.u32(0);
    w.u32(module.header->e_shnum);
    w.u32(kModuleHeaderSize);
    w.u32(nameOffset);
    w.u32(nameSize);
    w.u32(kModuleVersion);
    w.u32(bssSize);
    w.u32(imports ? relOffset : 0);
    w.u32(imports ? impOffset : 0);
    w.u32(8 * writer.impCurrent);
    w.u8(prolog.section);
    w.u8(epilog.section);
    w.u8(unresolved.section);
    w.u8(0);
    w.u32(prolog.value);
    w.u32(epilog.value);
    w.u32(unresolved.value);
    w.u32(align);
    w.u32(bssAlign);
    w.u32(fixSize);
    assert(bytes.size() == kModuleHeaderSize);

    SeekFile(stream, 0);
    Write(stream, bytes.data(), bytes.size());
    writer.impCurrent = 0;
    writer.relCurrent = 0;
    writer.currentImportId = -1;
}

void WriteSectionInfo(FILE* stream, const OSSectionInfo& entry)
{
    uint8_t bytes[8];
    kit::storeBe32(bytes, entry.offset);
    kit::storeBe32(bytes + 4, entry.size);
    Write(stream, bytes, sizeof bytes);
}

uint32_t WriteSections(FILE* stream, const ElfFile& module, uint32_t* align, uint32_t* bssAlign)
{
    const uint32_t shnum = module.header->e_shnum;
    assert(TellFile(stream) == long(kModuleHeaderSize));
    uint64_t running = kModuleHeaderSize + 8ull * shnum;
    uint64_t bssSize = 0;
    *align = 1;
    *bssAlign = 1;
    for (uint32_t i = 0; i < shnum; ++i) {
        const Elf32_Shdr& s = *GetSectionHeader(module, i);
        OSSectionInfo info;
        if (i != 0 && IsLoadedSectionName(GetSectionName(module, s.sh_name))) {
            assert(s.sh_addr == 0);
            info.size = s.sh_size;
            if (IsNoBits(s)) {
                bssSize += s.sh_size;
                if (s.sh_addralign > 1 && s.sh_addralign > *bssAlign) *bssAlign = s.sh_addralign;
            } else {
                if (s.sh_addralign > 1) {
                    running = (running + s.sh_addralign - 1) / s.sh_addralign * s.sh_addralign;
                    assert(running % s.sh_addralign == 0);
                    if (s.sh_addralign > *align) *align = s.sh_addralign;
                }
                info.offset = uint32_t(running) | ((s.sh_flags & SHF_EXECINSTR) ? 1u : 0u);
                running += s.sh_size;
            }
            if (running > UINT32_MAX || bssSize > UINT32_MAX)
                ModuleError("ERROR: module '%s' is too large\n", module.path.c_str());
        }
        WriteSectionInfo(stream, info);
    }
    assert(TellFile(stream) == long(kModuleHeaderSize + 8 * shnum));
    for (uint32_t i = 1; i < shnum; ++i) {
        const Elf32_Shdr& s = *GetSectionHeader(module, i);
        if (!IsLoadedSectionName(GetSectionName(module, s.sh_name)) || IsNoBits(s)) continue;
        if (s.sh_addralign > 1) AlignFile(stream, s.sh_addralign);
        Write(stream, SectionData(module, s), s.sh_size);
    }
    return uint32_t(bssSize);
}

void AccumulateImp(int32_t id, uint32_t relByteOffset)
{
    try {
        writer.impTable.resize(writer.impCurrent);
        writer.impTable.push_back({id, relByteOffset});
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "AccumulateImp: ins. memory\n");
        Fail();
    }
    ++writer.impCurrent;
}

uint32_t AccumulateRel(uint32_t offset, uint32_t type, uint32_t section, uint32_t addend)
{
    type &= 0xFF;
    if (!(type <= R_PPC_REL14_BRNTAKEN || (type >= R_MOD_SKIP && type <= R_MOD_END))) {
        std::fprintf(stderr, "ERROR: non-supported relocation type (%d)\n", int(type));
        Fail();
    }
    assert(offset <= 0xFFFF && section <= 0xFF);
    uint8_t record[kRelRecordSize];
    kit::storeBe16(record, uint16_t(offset));
    record[2] = uint8_t(type);
    record[3] = uint8_t(section);
    kit::storeBe32(record + 4, addend);
    try {
        writer.relTable.resize(size_t(writer.relCurrent) * kRelRecordSize);
        writer.relTable.insert(writer.relTable.end(), record, record + kRelRecordSize);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "AccumulateRel: ins. memory\n");
        Fail();
    }
    return ++writer.relCurrent;
}

namespace {

// The import entries in file order: other modules in table order, then the
// module itself, then the executable.
std::vector<uint32_t> RunOrder(int32_t ownId)
{
    std::vector<uint32_t> order;
    for (uint32_t k = 0; k < writer.impCurrent; ++k)
        if (writer.impTable[k].id != 0 && writer.impTable[k].id != ownId) order.push_back(k);
    for (uint32_t k = 0; k < writer.impCurrent; ++k)
        if (writer.impTable[k].id == ownId) order.push_back(k);
    for (uint32_t k = 0; k < writer.impCurrent; ++k)
        if (writer.impTable[k].id == 0 && ownId != 0) order.push_back(k);
    return order;
}

uint32_t RunStart(uint32_t k) { return writer.impTable[k].relByteOffset; }

uint32_t RunEnd(uint32_t k)
{
    return k + 1 < writer.impCurrent ? writer.impTable[k + 1].relByteOffset
                                     : writer.relCurrent * uint32_t(kRelRecordSize);
}

} // namespace

uint32_t WriteImports(FILE* stream, int32_t ownId)
{
    if (writer.impCurrent == 0) return 0;
    AlignFile(stream, 4);
    const uint32_t impOffset = uint32_t(TellFile(stream));
    uint64_t running = impOffset + 8ull * writer.impCurrent;
    for (uint32_t k : RunOrder(ownId)) {
        uint32_t size = RunEnd(k) - RunStart(k);
        if (size == 0) continue;
        uint8_t entry[8];
        kit::storeBe32(entry, uint32_t(writer.impTable[k].id));
        kit::storeBe32(entry + 4, uint32_t(running));
        Write(stream, entry, sizeof entry);
        running += size;
    }
    assert(TellFile(stream) == long(impOffset + 8ull * writer.impCurrent));
    assert(running == impOffset + 8ull * writer.impCurrent + kRelRecordSize * writer.relCurrent);
    return impOffset;
}

uint32_t WriteRelocations(FILE* stream, int32_t ownId, uint32_t* fixSize)
{
    if (writer.relCurrent == 0) {
        *fixSize = uint32_t(TellFile(stream));
        return 0;
    }
    AlignFile(stream, 4);
    const uint32_t relOffset = uint32_t(TellFile(stream));
    // Runs against other modules first; fixing (self, then executable) starts
    // where they end.
    bool fixing = false;
    *fixSize = relOffset;
    for (uint32_t k : RunOrder(ownId)) {
        if (!fixing && (writer.impTable[k].id == ownId || writer.impTable[k].id == 0)) {
            fixing = true;
            *fixSize = uint32_t(TellFile(stream));
        }
        Write(stream, writer.relTable.data() + RunStart(k), RunEnd(k) - RunStart(k));
    }
    if (!fixing) *fixSize = uint32_t(TellFile(stream));
    writer.impTable = {};
    writer.relTable = {};
    return relOffset;
}

void WarnUnloadedSections(const ElfFile& module)
{
    for (uint32_t i = 1; i < module.header->e_shnum; ++i) {
        const Elf32_Shdr& s = *GetSectionHeader(module, i);
        const char* name = GetSectionName(module, s.sh_name);
        if (!(s.sh_flags & SHF_ALLOC) || s.sh_size == 0 || IsLoadedSectionName(name)) continue;
        if (name && (std::strcmp(name, ".eh_frame") == 0 || std::strcmp(name, ".gcc_except_table") == 0)) continue;
        std::fprintf(stderr, "WARNING: section '%s' of '%s' is not loaded by a module\n", name ? name : "",
                     module.path.c_str());
    }
}

// ---- dump ----------------------------------------------------------------------

void DumpModuleInfo(const uint8_t* h)
{
    std::printf("id                %d\n", int32_t(kit::loadBe32(h + 0)));
    std::printf("numSections       %d\n", int32_t(kit::loadBe32(h + 12)));
    std::printf("sectionInfoOffset %08xh\n", kit::loadBe32(h + 16));
    std::printf("nameOffset        %08xh\n", kit::loadBe32(h + 20));
    std::printf("nameSize          %d\n", int32_t(kit::loadBe32(h + 24)));
    std::printf("version           %d\n", int32_t(kit::loadBe32(h + 28)));
    std::printf("\n");
}

void DumpModuleHeader(const uint8_t* h)
{
    DumpModuleInfo(h);
    const uint32_t version = kit::loadBe32(h + 28);
    std::printf("bssSize           %d\n", int32_t(kit::loadBe32(h + 32)));
    std::printf("relOffset         %08xh\n", kit::loadBe32(h + 36));
    std::printf("impOffset         %08xh\n", kit::loadBe32(h + 40));
    std::printf("impSize           %08xh\n", kit::loadBe32(h + 44));
    std::printf("prolog            %08xh\n", kit::loadBe32(h + 52));
    std::printf("epilog            %08xh\n", kit::loadBe32(h + 56));
    std::printf("unresolved        %08xh\n", kit::loadBe32(h + 60));
    if (version > 1) {
        std::printf("align             %08xh\n", kit::loadBe32(h + 64));
        std::printf("bssAlign          %08xh\n", kit::loadBe32(h + 68));
    }
    if (version > 2) std::printf("fixSize           %08xh (%u)\n", kit::loadBe32(h + 72), kit::loadBe32(h + 72));
    std::printf("\n");
}
