// objweld: wraps the bytes of any file into a big-endian PowerPC ELF
// relocatable object, so that a target program can link them and find them
// by name.
//
// The object is a fixed template: the ELF header (52 bytes), four zero bytes,
// five section headers (null, .symtab, .shstrtab, .strtab, the payload) at
// 56, .symtab at 256 (begin symbol, and an end symbol with -e), .shstrtab
// (47 bytes and one zero byte), .strtab (the symbol names, at most 96 bytes),
// zero bytes up to the payload's alignment and the file's bytes unchanged.
// The begin symbol is a global object at the start of the data whose size is
// the data's size; the end symbol stands at the end with size 0. The
// template is built in host order and written through the big-endian ELF
// records of kit/elf32.h.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "elf.hpp"
#include "kit/elf32.h"
#include "kit/outputclash.h"

using namespace objtool;

namespace {

constexpr uint32_t kSymtabOffset = 256;
constexpr uint32_t kShstrtabSize = 47;
constexpr uint32_t kStrtabRoom = 96;
constexpr size_t kMaxSymbolName = 31;
constexpr uint32_t kDefaultAlignment = 8;

enum : uint32_t { kShNull, kShSymtab, kShShstrtab, kShStrtab, kShPayload, kSectionCount };
enum : uint32_t { kSymNull, kSymBegin, kSymEnd };

// ".shstrtab": names at 1 (.data), 7 (.rodata), 15, 25, 33 and 41 (.text).
constexpr char kShstrtab[kShstrtabSize + 1] = "\0.data\0.rodata\0.shstrtab\0.strtab\0.symtab\0.text";

struct ObjectTemplate {
    Elf32_Ehdr header{};
    Elf32_Shdr sections[kSectionCount]{};
    Elf32_Sym symbols[3]{};
    char strtab[kStrtabRoom]{};
    uint32_t strtabSize = 1;
    bool hasEnd = false;
    bool hasBegin = false;
    std::string output;
};

void InitObjectTemplate(ObjectTemplate& object)
{
    Elf32_Ehdr& h = object.header;
    std::memcpy(h.e_ident, ELFMAG, SELFMAG);
    h.e_ident[EI_CLASS] = ELFCLASS32;
    h.e_ident[EI_DATA] = ELFDATA2MSB;
    h.e_ident[EI_VERSION] = EV_CURRENT;
    h.e_type = ET_REL;
    h.e_machine = EM_PPC;
    h.e_version = EV_CURRENT;
    h.e_shoff = 56;
    h.e_flags = 0x80000000u;
    h.e_ehsize = sizeof(Elf32_Ehdr);
    h.e_phentsize = sizeof(Elf32_Phdr);
    h.e_shentsize = sizeof(Elf32_Shdr);
    h.e_shnum = kSectionCount;
    h.e_shstrndx = kShShstrtab;

    Elf32_Shdr& symtab = object.sections[kShSymtab];
    symtab.sh_name = 33;
    symtab.sh_type = SHT_SYMTAB;
    symtab.sh_offset = kSymtabOffset;
    symtab.sh_link = kShStrtab;
    symtab.sh_info = 1;
    symtab.sh_entsize = sizeof(Elf32_Sym);
    object.sections[kShShstrtab].sh_name = 15;
    object.sections[kShShstrtab].sh_type = SHT_STRTAB;
    object.sections[kShShstrtab].sh_size = kShstrtabSize;
    object.sections[kShStrtab].sh_name = 25;
    object.sections[kShStrtab].sh_type = SHT_STRTAB;
    Elf32_Shdr& payload = object.sections[kShPayload];
    payload.sh_name = 1;
    payload.sh_type = SHT_PROGBITS;
    payload.sh_flags = SHF_ALLOC | SHF_WRITE;
    payload.sh_addralign = kDefaultAlignment;

    for (uint32_t i : {kSymBegin, kSymEnd}) {
        object.symbols[i].st_info = ELF32_ST_INFO(STB_GLOBAL, STT_OBJECT);
        object.symbols[i].st_shndx = kShPayload;
    }
}

void AddSymbolName(ObjectTemplate& object, Elf32_Sym& symbol, const char* name)
{
    size_t length = std::strlen(name);
    if (length > kMaxSymbolName) {
        std::fprintf(stderr, "ERROR: symbol name '%s' too long.\n", name);
        Fail();
    }
    // Only repeated -b or -e can fill the table; refuse rather than run past it.
    if (object.strtabSize + length + 1 > kStrtabRoom) {
        std::fprintf(stderr, "ERROR: too many symbol names.\n");
        Fail();
    }
    symbol.st_name = object.strtabSize;
    std::memcpy(object.strtab + object.strtabSize, name, length + 1);
    object.strtabSize += uint32_t(length + 1);
}

void SelectSection(ObjectTemplate& object, const char* name)
{
    Elf32_Shdr& payload = object.sections[kShPayload];
    if (std::strcmp(name, ".data") == 0) {
        payload.sh_name = 1;
        payload.sh_flags = SHF_ALLOC | SHF_WRITE;
    } else if (std::strcmp(name, ".rodata") == 0) {
        payload.sh_name = 7;
        payload.sh_flags = SHF_ALLOC;
    } else if (std::strcmp(name, ".text") == 0) {
        payload.sh_name = 41;
        payload.sh_flags = SHF_ALLOC | SHF_EXECINSTR;
    } else {
        std::fprintf(stderr, "ERROR: non-supported section name '%s'.\n", name);
        Fail();
    }
}

void SetAlignment(ObjectTemplate& object, const char* text)
{
    // A decimal number; text that is not one reads as 0. Out-of-range and
    // negative values fail the power-of-two test like any other bad value.
    errno = 0;
    unsigned long long value = std::strtoull(text, nullptr, 10);
    bool ok = errno == 0 && value <= 0x80000000ull && (value & (value - 1)) == 0;
    if (!ok) {
        std::fprintf(stderr, "ERROR: align must be integral powers of two.\n");
        Fail();
    }
    object.sections[kShPayload].sh_addralign = uint32_t(value);
}

void PrintUsage()
{
    PrintBanner("Object Maker");
    std::fprintf(stderr,
                 "Usage: objweld <option(s)> filename\n\n"
                 "  -s section_name         Select section from .data, .rodata or .text\n"
                 "  -b symbol_begin         Set symbol at the start address\n"
                 "  -e symbol_end           Set symbol at the end address\n"
                 "  -o object_filename      Place the output into the file\n"
                 "  -a align                Set the section address alignment constraint\n");
}

std::string ParseOptions(ObjectTemplate& object, int argc, char** argv)
{
    std::string input;
    bool haveInput = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-') {
            if (!haveInput) {
                input = arg;
                haveInput = true;
            }
            continue;
        }
        if (i + 1 >= argc) break; // an option without its value is ignored
        const char* value = argv[++i];
        switch (arg[1]) {
        case 's': SelectSection(object, value); break;
        case 'b':
            AddSymbolName(object, object.symbols[kSymBegin], value);
            object.hasBegin = true;
            break;
        case 'e':
            AddSymbolName(object, object.symbols[kSymEnd], value);
            object.hasEnd = true;
            break;
        case 'o': object.output = value; break;
        case 'a': SetAlignment(object, value); break;
        default: break;
        }
    }
    if (!haveInput) {
        PrintUsage();
        Fail();
    }
    return input;
}

// The input's file name without folders and without its extension.
std::string DefaultSymbolName(const std::string& input)
{
    size_t slash = input.find_last_of("/\\");
    std::string name = input.substr(slash == std::string::npos ? 0 : slash + 1);
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

uint64_t RoundUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

void WriteObject(ObjectTemplate& object, const std::string& input, const std::vector<uint8_t>& data)
{
    const uint32_t symbolCount = object.hasEnd ? 3 : 2;
    const uint32_t symtabSize = symbolCount * sizeof(Elf32_Sym);
    const uint32_t shstrtabOffset = kSymtabOffset + symtabSize;
    const uint32_t strtabOffset = shstrtabOffset + kShstrtabSize + 1;
    Elf32_Shdr& payload = object.sections[kShPayload];
    const uint64_t payloadAlign = payload.sh_addralign < 2 ? kDefaultAlignment : payload.sh_addralign;
    const uint64_t payloadOffset = RoundUp(strtabOffset + object.strtabSize, payloadAlign);
    if (payloadOffset + data.size() > UINT32_MAX) {
        std::fprintf(stderr, "ERROR: file '%s' is too large.\n", input.c_str());
        Fail();
    }
    const uint32_t dataSize = uint32_t(data.size());

    object.sections[kShSymtab].sh_size = symtabSize;
    object.sections[kShShstrtab].sh_offset = shstrtabOffset;
    object.sections[kShStrtab].sh_offset = strtabOffset;
    object.sections[kShStrtab].sh_size = object.strtabSize;
    payload.sh_offset = uint32_t(payloadOffset);
    payload.sh_size = dataSize;
    object.symbols[kSymBegin].st_size = dataSize;
    object.symbols[kSymEnd].st_value = dataSize;

    if (object.output.empty()) object.output = ChangeExtension(input, ".o");
    ConvertPath(object.output);
    // "wb" would truncate the data before it is read back for the object.
    if (kit::sameFileOrPath(object.output, input)) {
        std::fprintf(stderr, "ERROR: output '%s' would overwrite the input.\n", object.output.c_str());
        Fail();
    }
    kit::PendingOutputs outputs;
    FILE* stream = PathOpenOutput(outputs, object.output);
    if (!stream) {
        std::fprintf(stderr, "ERROR: cannot create %s.\n", object.output.c_str());
        Fail();
    }

    const kit::elf32::FileHeader header = kit::elf32::toFile(object.header);
    Write(stream, &header, sizeof header);
    AlignFile(stream, 8);
    for (const Elf32_Shdr& section : object.sections) {
        const kit::elf32::SectionHeader record = kit::elf32::toFile(section);
        Write(stream, &record, sizeof record);
    }
    AlignFile(stream, 8);
    for (uint32_t i = 0; i < symbolCount; ++i) {
        const kit::elf32::Symbol record = kit::elf32::toFile(object.symbols[i]);
        Write(stream, &record, sizeof record);
    }
    AlignFile(stream, 8);
    Write(stream, kShstrtab, kShstrtabSize);
    AlignFile(stream, 8);
    Write(stream, object.strtab, object.strtabSize);
    AlignFile(stream, payloadAlign);
    Write(stream, data.data(), data.size());
    CloseOutput(stream);
    CommitOutputs(outputs);
}

} // namespace

int main(int argc, char** argv)
{
    ObjectTemplate object;
    InitObjectTemplate(object);
    std::string input = ParseOptions(object, argc, argv);
    ConvertPath(input);
    auto data = LoadFile(input);
    if (!data) Fail();
    if (!object.hasBegin) AddSymbolName(object, object.symbols[kSymBegin], DefaultSymbolName(input).c_str());
    WriteObject(object, input, *data);
    return 0;
}
