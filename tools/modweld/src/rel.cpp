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

#include <cxxabi.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "kit/byteorder.h"

using namespace objtool;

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

constexpr size_t kRelRecordSize = sizeof(RelocationRecord);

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

// The types a record can carry: the PowerPC ones up to R_PPC_REL14_BRNTAKEN
// and the module file's own.
bool IsRecordType(uint32_t type)
{
    return type <= R_PPC_REL14_BRNTAKEN || (type >= R_MOD_SKIP && type <= R_MOD_END);
}

// Bit 0 of a section entry's offset marks executable contents, so contents
// always start at an even offset, even for byte-aligned sections (an odd
// offset would read as a different, executable, offset).
uint32_t ContentAlignment(const Elf32_Shdr& s) { return std::max<uint32_t>(s.sh_addralign, 2); }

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

    ModuleHeaderRecord h{};
    h.id = uint32_t(module.id);
    h.numSections = module.header->e_shnum;
    h.sectionInfoOffset = kModuleHeaderSize;
    h.nameOffset = nameOffset;
    h.nameSize = nameSize;
    h.version = kModuleVersion;
    h.bssSize = bssSize;
    h.relOffset = imports ? relOffset : 0;
    h.impOffset = imports ? impOffset : 0;
    h.impSize = 8 * writer.impCurrent;
    h.prologSection = prolog.section;
    h.epilogSection = epilog.section;
    h.unresolvedSection = unresolved.section;
    h.prolog = prolog.value;
    h.epilog = epilog.value;
    h.unresolved = unresolved.value;
    h.align = align;
    h.bssAlign = bssAlign;
    h.fixSize = fixSize;

    SeekFile(stream, 0);
    Write(stream, &h, sizeof h);
    writer.impCurrent = 0;
    writer.relCurrent = 0;
    writer.currentImportId = -1;
}

void WriteSectionInfo(FILE* stream, const OSSectionInfo& entry)
{
    Write(stream, &entry, sizeof entry);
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
            // sh_addr plays no part: in an object, relocation offsets and
            // symbol values are relative to their section.
            info.size = s.sh_size;
            if (IsNoBits(s)) {
                bssSize += s.sh_size;
                if (s.sh_addralign > 1 && s.sh_addralign > *bssAlign) *bssAlign = s.sh_addralign;
            } else {
                uint32_t contentAlign = ContentAlignment(s);
                running = (running + contentAlign - 1) / contentAlign * contentAlign;
                assert(running % contentAlign == 0);
                if (s.sh_addralign > 1 && s.sh_addralign > *align) *align = s.sh_addralign;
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
        AlignFile(stream, ContentAlignment(s));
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
    if (!IsRecordType(type)) {
        std::fprintf(stderr, "ERROR: non-supported relocation type (%d)\n", int(type));
        Fail();
    }
    assert(offset <= 0xFFFF && section <= 0xFF);
    const RelocationRecord record{uint16_t(offset), uint8_t(type), uint8_t(section), addend};
    try {
        writer.relTable.resize(size_t(writer.relCurrent) * kRelRecordSize);
        kit::BeWriter(writer.relTable).record(record);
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
        const ImportRecord entry{uint32_t(writer.impTable[k].id), uint32_t(running)};
        Write(stream, &entry, sizeof entry);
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

namespace {

ModuleHeaderRecord ModuleHeaderAt(const uint8_t* bytes)
{
    ModuleHeaderRecord h;
    std::memcpy(&h, bytes, sizeof h);
    return h;
}

} // namespace

void DumpModuleInfo(const uint8_t* bytes)
{
    const ModuleHeaderRecord h = ModuleHeaderAt(bytes);
    std::printf("id                %d\n", int32_t(h.id));
    std::printf("numSections       %d\n", int32_t(h.numSections));
    std::printf("sectionInfoOffset %08xh\n", uint32_t(h.sectionInfoOffset));
    std::printf("nameOffset        %08xh\n", uint32_t(h.nameOffset));
    std::printf("nameSize          %d\n", int32_t(h.nameSize));
    std::printf("version           %d\n", int32_t(h.version));
    std::printf("\n");
}

void DumpModuleHeader(const uint8_t* bytes)
{
    DumpModuleInfo(bytes);
    const ModuleHeaderRecord h = ModuleHeaderAt(bytes);
    std::printf("bssSize           %d\n", int32_t(h.bssSize));
    std::printf("relOffset         %08xh\n", uint32_t(h.relOffset));
    std::printf("impOffset         %08xh\n", uint32_t(h.impOffset));
    std::printf("impSize           %08xh\n", uint32_t(h.impSize));
    std::printf("prolog            %08xh\n", uint32_t(h.prolog));
    std::printf("epilog            %08xh\n", uint32_t(h.epilog));
    std::printf("unresolved        %08xh\n", uint32_t(h.unresolved));
    if (h.version > 1) {
        std::printf("align             %08xh\n", uint32_t(h.align));
        std::printf("bssAlign          %08xh\n", uint32_t(h.bssAlign));
    }
    if (h.version > 2) std::printf("fixSize           %08xh (%u)\n", uint32_t(h.fixSize), uint32_t(h.fixSize));
    std::printf("\n");
}

// ---- relocation resolution ----------------------------------------------------

namespace {

bool warnMultiple = false;
constexpr uint8_t kHandled = 0;
constexpr uint8_t kHandledWarn = 0xCC; // handled; a later definition is reported

uint8_t State(const Elf32_Rela& r) { return uint8_t(r.r_info & 0xFF); }
void SetState(Elf32_Rela& r, uint8_t state) { r.r_info = (r.r_info & ~0xFFu) | state; }

// A name for messages: the symbol's own, or its section's for section symbols.
std::string DisplayName(const ElfFile& file, const Elf32_Sym& sym)
{
    if (const char* name = GetSymbolName(file, sym.st_name)) return name;
    if (const char* section = SectionNameOf(file, sym.st_shndx)) return section;
    return "(unnamed symbol)";
}

[[noreturn]] void OutOfRange(const std::string& name)
{
    std::fprintf(stderr, "ERROR: relocation out of range for '%s'\n", name.c_str());
    Fail();
}

// Sets the 24-bit word displacement of the branch at `offset` in `section`.
void PatchBranch(ElfFile& module, uint32_t section, uint32_t offset, int64_t displacement, const std::string& name)
{
    if (displacement < -0x2000000 || displacement > 0x1FFFFFC || displacement % 4 != 0) OutOfRange(name);
    uint8_t* word = SectionData(module, *GetSectionHeader(module, section)) + offset;
    uint32_t insn = kit::loadBe32(word);
    kit::storeBe32(word, (insn & 0xFC000003u) | (uint32_t(displacement) & 0x03FFFFFCu));
}

struct Emitter {
    ElfFile& module;
    const ElfFile& target;
    uint32_t patchedSection;
    uint32_t currentSection = 0;
    uint32_t position = 0;
    bool emitted = false;

    void Emit(Elf32_Rela& rela, const Elf32_Sym& targetSymbol, bool symbolUndefinedInModule)
    {
        // Reported before any record, with what the object asks for: a
        // position-independent or small-data access is found by its symbol.
        if (!IsRecordType(State(rela))) {
            const char* section = SectionNameOf(module, patchedSection);
            std::fprintf(stderr, "ERROR: non-supported relocation type (%d) for '%s' in section '%s' of '%s'\n",
                         int(State(rela)), DisplayName(module, *GetSymbol(module, ELF32_R_SYM(rela.r_info))).c_str(),
                         section ? section : "", module.path.c_str());
            Fail();
        }
        if (writer.currentImportId != target.id) {
            writer.currentImportId = target.id;
            AccumulateImp(target.id, uint32_t(kRelRecordSize) * writer.relCurrent);
        }
        if (currentSection != patchedSection) {
            // A taken relocation section always patches a loaded section,
            // but its number must also fit the record's byte.
            if (patchedSection > 0xFF)
                ModuleError("ERROR: '%s' has relocations in section %ld, which a module file cannot number\n",
                            module.path.c_str(), long(patchedSection));
            AccumulateRel(0, R_MOD_SECTION, patchedSection, 0);
            currentSection = patchedSection;
            position = 0;
        }
        assert(rela.r_offset >= position);
        uint32_t n = rela.r_offset - position;
        while (n > 0xFFFF) {
            AccumulateRel(0xFFFF, R_MOD_SKIP, 0, 0);
            n -= 0xFFFF;
        }
        AccumulateRel(n, State(rela), targetSymbol.st_shndx & 0xFF, targetSymbol.st_value + uint32_t(rela.r_addend));
        // Modules place symbols by section; the executable's are absolute and
        // keep the low byte of their section number as the format stores it.
        // Checked after the type, so that a type no module file can carry
        // (small data of the module itself, say) is reported as such first.
        if (target.id != 0) RequireLoadedSection(target, DisplayName(target, targetSymbol).c_str(), targetSymbol.st_shndx);
        position = rela.r_offset;
        SetState(rela, warnMultiple && symbolUndefinedInModule ? kHandledWarn : kHandled);
        emitted = true;
    }
};

bool IsEntryName(const char* name)
{
    for (const char* entry : {"_ctors", "_dtors", "_prolog", "_epilog", "_unresolved"})
        if (std::strcmp(name, entry) == 0) return true;
    return false;
}

} // namespace

void SetWarnMultipleDefinitions(bool warn) { warnMultiple = warn; }

void SortRelocations(ElfFile& module)
{
    ForEachTakenSection(module, [&](Elf32_Shdr& s) {
        if (!IsLoadedModuleSection(module, s.sh_info))
            ModuleError("ERROR: '%s' has relocations for section %ld, which a module does not load\n",
                        module.path.c_str(), long(s.sh_info));
        uint32_t n = 0;
        Elf32_Rela* relas = GetRelas(module, s, &n);
        std::stable_sort(relas, relas + n,
                         [](const Elf32_Rela& a, const Elf32_Rela& b) { return a.r_offset < b.r_offset; });
    });
}

const char* RelocationSymbolName(const ElfFile& module, const Elf32_Rela& rela)
{
    const Elf32_Sym& sym = *GetSymbol(module, ELF32_R_SYM(rela.r_info));
    const char* name = ELF32_R_SYM(rela.r_info) == 0 ? nullptr : GetSymbolName(module, sym.st_name);
    if (!name) {
        std::fprintf(stderr, "ERROR: relocation without a symbol name in '%s' at 0x%x\n", module.path.c_str(),
                     unsigned(rela.r_offset));
        Fail();
    }
    return name;
}

bool FixLocalBranch(ElfFile& module, Elf32_Rela& rela, const Elf32_Sym& symbol)
{
    if (State(rela) != R_PPC_REL24) return false;
    int64_t displacement = int64_t(symbol.st_value) + rela.r_addend - int64_t(rela.r_offset);
    PatchBranch(module, symbol.st_shndx, rela.r_offset, displacement, DisplayName(module, symbol));
    SetState(rela, kHandled);
    return true;
}

bool FixSda21(ElfFile& module, Elf32_Rela& rela, const Elf32_Shdr& patched, const Elf32_Sym& target,
              const ElfFile& targetFile)
{
    if (State(rela) != R_PPC_EMB_SDA21) return false;
    uint8_t* word = SectionData(module, patched) + (rela.r_offset & ~3u);
    const char* section = SectionNameOf(targetFile, target.st_shndx);
    if (!section) return false;
    struct SmallData {
        const char* data;
        const char* bss;
        uint8_t base;
        const char* baseSymbol;
    };
    static constexpr SmallData kAreas[] = {
        {".sdata", ".sbss", 13, "_SDA_BASE_"},
        {".sdata2", ".sbss2", 2, "_SDA2_BASE_"},
        {".PPC.EMB.sdata0", ".PPC.EMB.sbss0", 0, nullptr},
    };
    const SmallData* area = nullptr;
    for (const SmallData& a : kAreas)
        if (std::strcmp(section, a.data) == 0 || std::strcmp(section, a.bss) == 0) area = &a;
    if (!area) {
        std::fprintf(stderr, "ERROR: incorrect R_PPC_EMB_SDA21 data.\n");
        Fail();
    }
    word[1] = uint8_t((word[1] & 0xE0) | area->base);
    int64_t base = 0;
    if (area->baseSymbol) {
        const Elf32_Sym* baseSym = LookupSymbol(targetFile, area->baseSymbol, 1);
        if (!baseSym) {
            // Not patched: the access goes on to the emitter, which cannot
            // carry its type; say first what is missing.
            std::fprintf(stderr, "ERROR: '%s' not found in '%s'\n", area->baseSymbol, targetFile.path.c_str());
            return false;
        }
        base = baseSym->st_value;
    }
    int64_t displacement = int64_t(target.st_value) + rela.r_addend - base;
    if (displacement < -0x8000 || displacement > 0x7FFF) OutOfRange(DisplayName(targetFile, target));
    kit::storeBe16(word + 2, uint16_t(displacement));
    SetState(rela, kHandled);
    return true;
}

bool ResolveSection(FILE* stream, ElfFile& module, Elf32_Shdr& relaSection, const ElfFile& target)
{
    (void)stream;
    const uint32_t patched = relaSection.sh_info;
    const Elf32_Shdr& patchedSection = *GetSectionHeader(module, patched);
    const Elf32_Sym* unresolved = LookupSymbol(module, "_unresolved", 1);
    Emitter emitter{module, target, patched};
    uint32_t n = 0;
    Elf32_Rela* relas = GetRelas(module, relaSection, &n);
    for (uint32_t i = 0; i < n; ++i) {
        Elf32_Rela& rela = relas[i];
        if (State(rela) == kHandled) continue;
        // Until something resolves it, a call lands in _unresolved.
        if (unresolved && State(rela) == R_PPC_REL24 && unresolved->st_shndx == patched)
            PatchBranch(module, patched, rela.r_offset, int64_t(unresolved->st_value) - int64_t(rela.r_offset),
                        "_unresolved");
        const Elf32_Sym& sym = *GetSymbol(module, ELF32_R_SYM(rela.r_info));
        if (sym.st_shndx != SHN_UNDEF) {
            if (&target != &module) continue;
            if (sym.st_shndx == patched && FixLocalBranch(module, rela, sym)) continue;
            emitter.Emit(rela, sym, false);
            continue;
        }
        if (&target == &module) continue;
        const char* name = RelocationSymbolName(module, rela);
        const Elf32_Sym* found = LookupSymbol(target, name, 1);
        if (!found || found->st_shndx == SHN_UNDEF) continue;
        if (State(rela) == kHandledWarn) {
            std::fprintf(stderr, "WARNING: '%s' is defined in multiple modules.\n", name);
            SetState(rela, kHandled);
            continue;
        }
        if (FixSda21(module, rela, patchedSection, *found, target)) continue;
        if (IsEntryName(name))
            std::fprintf(stderr, "WARNING: '%s' of '%s' resolved against '%s'\n", name, module.path.c_str(),
                         target.path.c_str());
        emitter.Emit(rela, *found, true);
    }
    return emitter.emitted;
}

void ResolveModule(FILE* stream, ElfFile& module, const ElfFile& target)
{
    bool emitted = false;
    ForEachTakenSection(module, [&](Elf32_Shdr& s) { emitted |= ResolveSection(stream, module, s, target); });
    if (emitted) AccumulateRel(0, R_MOD_END, 0, 0);
}

namespace {

// " (<demangled>)" for a C++ name (the C++ ABI's "_Z" prefix) that the
// C++ run time's demangler reads; "" for any other name.
std::string DemangledSuffix(const char* name)
{
    if (std::strncmp(name, "_Z", 2) != 0) return "";
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                          &std::free);
    return status == 0 && demangled ? " (" + std::string(demangled.get()) + ")" : "";
}

} // namespace

int CountUnresolved(const ElfFile& module)
{
    int count = 0;
    ForEachTakenSection(module, [&](Elf32_Shdr& s) {
        uint32_t n = 0;
        const Elf32_Rela* relas = GetRelas(module, s, &n);
        for (uint32_t i = 0; i < n; ++i) {
            if (State(relas[i]) == kHandled || State(relas[i]) == kHandledWarn) continue;
            const char* name = RelocationSymbolName(module, relas[i]);
            std::fprintf(stderr, "ERROR: unresolved '%s'%s\n", name, DemangledSuffix(name).c_str());
            ++count;
        }
    });
    return count;
}
