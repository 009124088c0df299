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

inline Elf32_Ehdr toHost(const FileHeader& f)
{
    Elf32_Ehdr h;
    std::memcpy(h.e_ident, f.e_ident, EI_NIDENT);
    h.e_type = f.e_type;
    h.e_machine = f.e_machine;
    h.e_version = f.e_version;
    h.e_entry = f.e_entry;
    h.e_phoff = f.e_phoff;
    h.e_shoff = f.e_shoff;
    h.e_flags = f.e_flags;
    h.e_ehsize = f.e_ehsize;
    h.e_phentsize = f.e_phentsize;
    h.e_phnum = f.e_phnum;
    h.e_shentsize = f.e_shentsize;
    h.e_shnum = f.e_shnum;
    h.e_shstrndx = f.e_shstrndx;
    return h;
}

inline FileHeader toFile(const Elf32_Ehdr& h)
{
    FileHeader f;
    std::memcpy(f.e_ident, h.e_ident, EI_NIDENT);
    f.e_type = h.e_type;
    f.e_machine = h.e_machine;
    f.e_version = h.e_version;
    f.e_entry = h.e_entry;
    f.e_phoff = h.e_phoff;
    f.e_shoff = h.e_shoff;
    f.e_flags = h.e_flags;
    f.e_ehsize = h.e_ehsize;
    f.e_phentsize = h.e_phentsize;
    f.e_phnum = h.e_phnum;
    f.e_shentsize = h.e_shentsize;
    f.e_shnum = h.e_shnum;
    f.e_shstrndx = h.e_shstrndx;
    return f;
}

inline Elf32_Shdr toHost(const SectionHeader& f)
{
    return {f.sh_name, f.sh_type, f.sh_flags, f.sh_addr, f.sh_offset,
            f.sh_size, f.sh_link, f.sh_info, f.sh_addralign, f.sh_entsize};
}

inline SectionHeader toFile(const Elf32_Shdr& h)
{
    SectionHeader f;
    f.sh_name = h.sh_name;
    f.sh_type = h.sh_type;
    f.sh_flags = h.sh_flags;
    f.sh_addr = h.sh_addr;
    f.sh_offset = h.sh_offset;
    f.sh_size = h.sh_size;
    f.sh_link = h.sh_link;
    f.sh_info = h.sh_info;
    f.sh_addralign = h.sh_addralign;
    f.sh_entsize = h.sh_entsize;
    return f;
}

inline Elf32_Sym toHost(const Symbol& f)
{
    Elf32_Sym h;
    h.st_name = f.st_name;
    h.st_value = f.st_value;
    h.st_size = f.st_size;
    h.st_info = f.st_info;
    h.st_other = f.st_other;
    h.st_shndx = f.st_shndx;
    return h;
}

inline Symbol toFile(const Elf32_Sym& h)
{
    Symbol f;
    f.st_name = h.st_name;
    f.st_value = h.st_value;
    f.st_size = h.st_size;
    f.st_info = h.st_info;
    f.st_other = h.st_other;
    f.st_shndx = h.st_shndx;
    return f;
}

inline Elf32_Rela toHost(const Rela& f)
{
    return {f.r_offset, f.r_info, int32_t(uint32_t(f.r_addend))};
}

inline Rela toFile(const Elf32_Rela& h)
{
    Rela f;
    f.r_offset = h.r_offset;
    f.r_info = h.r_info;
    f.r_addend = uint32_t(h.r_addend);
    return f;
}

} // namespace kit::elf32

#endif
