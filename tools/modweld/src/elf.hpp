// The object-file tools' shared layer: file utilities (path conversion, whole
// file load, checked writes) and the reader of big-endian 32-bit PowerPC ELF
// files. modweld, modpeer and objweld are all built on it.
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


// ---- file utilities -------------------------------------------------------

// Rewrites "/cygdrive/x/..." and "//x/..." (x a drive letter) into "x:/...".
// On this host the result stays a literal path string: "c:/src" is a
// relative path whose first folder is named "c:".
void ConvertPath(std::string& path);

// ConvertPath on the caller's text, then fopen with the given mode.
FILE* PathOpen(std::string& path, const char* mode);

// The whole file in a heap block; prints why and returns none on failure
// (an empty file fails with the read message).
std::optional<std::vector<uint8_t>> LoadFile(std::string& path, size_t* size = nullptr);

// The path with the extension of its file-name component replaced (or, when
// that component has none, appended); folders are never touched.
std::string ChangeExtension(std::string_view path, std::string_view extension);

// Checked output: every failure prints "ERROR: ins. disk space" and ends the
// program with status 1.
void Write(FILE* stream, const void* data, size_t size);
void Padding(FILE* stream, uint64_t count);
void AlignFile(FILE* stream, uint64_t alignment);
void SeekFile(FILE* stream, long position);
long TellFile(FILE* stream);
void CloseOutput(FILE* stream);

// Closes input streams (and abandoned outputs) when a scope ends.
struct FileCloser {
    void operator()(FILE* f) const
    {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

[[noreturn]] void Fail();

// "Veltrano <title> (Build <date> <time>)", the maker's notice and an empty
// line, on the standard error stream: the opening of every usage text.
void PrintBanner(const char* title);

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
