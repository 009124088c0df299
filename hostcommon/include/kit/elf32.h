// The 32-bit big-endian ELF records as they lie in a PowerPC object or
// executable: file header (52 bytes), section header (40), symbol (16),
// relocation with addend (12) and program header (32). Fields carry their
// byte order, so a record copied out of a file image (at any offset) reads
// right without a swap pass, and a record filled in host values is ready to
// write. The conversions to and from <elf.h>'s host-order records serve
// code that keeps its working copies in those.
#ifndef KIT_ELF32_H
#define KIT_ELF32_H

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kit/byteorder.h"

namespace kit::elf32 {

struct FileHeader {
    uint8_t e_ident[EI_NIDENT];
    Be16 e_type;
    Be16 e_machine;
    Be32 e_version;
    Be32 e_entry;
    Be32 e_phoff;
    Be32 e_shoff;
    Be32 e_flags;
    Be16 e_ehsize;
    Be16 e_phentsize;
    Be16 e_phnum;
    Be16 e_shentsize;
    Be16 e_shnum;
    Be16 e_shstrndx;
};

struct SectionHeader {
    Be32 sh_name;
    Be32 sh_type;
    Be32 sh_flags;
    Be32 sh_addr;
    Be32 sh_offset;
    Be32 sh_size;
    Be32 sh_link;
    Be32 sh_info;
    Be32 sh_addralign;
    Be32 sh_entsize;
};

struct Symbol {
    Be32 st_name;
    Be32 st_value;
    Be32 st_size;
    uint8_t st_info;
    uint8_t st_other;
    Be16 st_shndx;
};

struct Rela {
    Be32 r_offset;
    Be32 r_info;
    Be32 r_addend; // signed: converted through uint32_t
};

struct ProgramHeader {
    Be32 p_type;
    Be32 p_offset;
    Be32 p_vaddr;
    Be32 p_paddr;
    Be32 p_filesz;
    Be32 p_memsz;
    Be32 p_flags;
    Be32 p_align;
};

static_assert(sizeof(FileHeader) == 52 && kIsFileRecord<FileHeader>);
static_assert(sizeof(SectionHeader) == 40 && kIsFileRecord<SectionHeader>);
static_assert(sizeof(Symbol) == 16 && kIsFileRecord<Symbol>);
static_assert(sizeof(Rela) == 12 && kIsFileRecord<Rela>);
static_assert(sizeof(ProgramHeader) == 32 && kIsFileRecord<ProgramHeader>);
static_assert(sizeof(FileHeader) == sizeof(Elf32_Ehdr) && sizeof(SectionHeader) == sizeof(Elf32_Shdr) &&
              sizeof(Symbol) == sizeof(Elf32_Sym) && sizeof(Rela) == sizeof(Elf32_Rela) &&
              sizeof(ProgramHeader) == sizeof(Elf32_Phdr));

// One list of fields per record serves both directions: visitFields(a, b,
// fn) calls fn(a.x, b.x) for every field x of the record, whichever of the
// two is the file record and which the host one.
template <typename A, typename B, typename Fn>
    requires requires(A& a) { a.e_shstrndx; }
void visitFields(A& a, B& b, Fn fn)
{
    fn(a.e_ident, b.e_ident), fn(a.e_type, b.e_type), fn(a.e_machine, b.e_machine), fn(a.e_version, b.e_version);
    fn(a.e_entry, b.e_entry), fn(a.e_phoff, b.e_phoff), fn(a.e_shoff, b.e_shoff), fn(a.e_flags, b.e_flags);
    fn(a.e_ehsize, b.e_ehsize), fn(a.e_phentsize, b.e_phentsize), fn(a.e_phnum, b.e_phnum);
    fn(a.e_shentsize, b.e_shentsize), fn(a.e_shnum, b.e_shnum), fn(a.e_shstrndx, b.e_shstrndx);
}

template <typename A, typename B, typename Fn>
    requires requires(A& a) { a.sh_entsize; }
void visitFields(A& a, B& b, Fn fn)
{
    fn(a.sh_name, b.sh_name), fn(a.sh_type, b.sh_type), fn(a.sh_flags, b.sh_flags), fn(a.sh_addr, b.sh_addr);
    fn(a.sh_offset, b.sh_offset), fn(a.sh_size, b.sh_size), fn(a.sh_link, b.sh_link), fn(a.sh_info, b.sh_info);
    fn(a.sh_addralign, b.sh_addralign), fn(a.sh_entsize, b.sh_entsize);
}

template <typename A, typename B, typename Fn>
    requires requires(A& a) { a.st_shndx; }
void visitFields(A& a, B& b, Fn fn)
{
    fn(a.st_name, b.st_name), fn(a.st_value, b.st_value), fn(a.st_size, b.st_size);
    fn(a.st_info, b.st_info), fn(a.st_other, b.st_other), fn(a.st_shndx, b.st_shndx);
}

template <typename A, typename B, typename Fn>
    requires requires(A& a) { a.r_addend; }
void visitFields(A& a, B& b, Fn fn)
{
    fn(a.r_offset, b.r_offset), fn(a.r_info, b.r_info), fn(a.r_addend, b.r_addend);
}

// A record of one kind filled from the same fields of the other (the
// addend, signed in <elf.h>, goes through its unsigned bits).
template <typename To, typename From> To convert(const From& from)
{
    To to{};
    visitFields(to, from, [](auto& field, const auto& value) {
        using Field = std::remove_reference_t<decltype(field)>;
        if constexpr (std::is_array_v<Field>)
            std::memcpy(field, value, sizeof field);
        else if constexpr (std::is_integral_v<Field>)
            field = Field(uint32_t(value));
        else
            field = uint32_t(value);
    });
    return to;
}

inline Elf32_Ehdr toHost(const FileHeader& f) { return convert<Elf32_Ehdr>(f); }
inline FileHeader toFile(const Elf32_Ehdr& h) { return convert<FileHeader>(h); }
inline Elf32_Shdr toHost(const SectionHeader& f) { return convert<Elf32_Shdr>(f); }
inline SectionHeader toFile(const Elf32_Shdr& h) { return convert<SectionHeader>(h); }
inline Elf32_Sym toHost(const Symbol& f) { return convert<Elf32_Sym>(f); }
inline Symbol toFile(const Elf32_Sym& h) { return convert<Symbol>(h); }
inline Elf32_Rela toHost(const Rela& f) { return convert<Elf32_Rela>(f); }
inline Rela toFile(const Elf32_Rela& h) { return convert<Rela>(h); }

} // namespace kit::elf32

#endif
