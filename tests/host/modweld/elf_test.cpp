// ELF reader: loads compiler and assembler output, agrees with readelf,
// finds symbols by name, and refuses damaged files with a message.
#include <cstring>
#include <random>

#include "elf.hpp"
#include "kit/byteorder.h"
#include "kit/elf32.h"
#include "kit_test_support.h"
#include "ppc_tools.h"

using namespace objtool;

namespace fs = std::filesystem;

namespace {

// Fixture for the tests of the reader: the tests write or build an object under `dir`, load it in
// this process and compare the result with readelf, with raw bytes or with an expected refusal.
class ElfReader : public kittest::TempDirTest {
protected:
    // Gives null for a refused file, with the reason on stderr. A test that checks the message
    // must capture stderr around this call.
    std::unique_ptr<ElfFile> load(const fs::path& p)
    {
        std::string path = p.string();
        return LoadElfFile(path);
    }
};

// A word of a section header in a raw file image, in the file's byte order.
kit::Be32& ShdrWordAt(std::vector<uint8_t>& image, uint32_t index, uint32_t word)
{
    // The place of the table and the size of its entries come from the image itself, so a patch
    // that also changes either must do so after this call. With 40-byte entries, word 5 (sh_size)
    // of section 2 is at shoff + 80 + 20. The returned reference points into the vector's buffer,
    // so resizing the image invalidates it.
    uint32_t shoff = kit::loadBe32(&image[32]);
    uint16_t entsize = kit::loadBe16(&image[46]);
    return *reinterpret_cast<kit::Be32*>(&image[shoff + index * entsize + 4 * word]);
}

// Both builds of modweld on the same files: what each says and its status.
struct BothBuilds {
    kittest::RunResult optimised, checking;
};

// Runs the two programs one after the other in the same folder with the same arguments. Both write
// the same output names, so a module found afterwards is the one the checking build wrote last.
BothBuilds RunBothBuilds(const fs::path& dir, const std::vector<std::string>& files)
{
    BothBuilds r;
    for (auto [program, result] : {std::pair{"modweld", &r.optimised}, std::pair{"modweldD", &r.checking}}) {
        std::vector<std::string> args{kittest::binPath(program).string()};
        args.insert(args.end(), files.begin(), files.end());
        *result = kittest::run(args, dir);
    }
    return r;
}

// Hand-built relocatable objects whose tables share bytes. Each has a valid
// header; the reader must refuse them cleanly, whatever order it checks in.
std::vector<uint8_t> ObjectWithSharedTables(int which)
{
    using namespace kit::elf32;
    // A header, the name table at 52, zeros up to the section headers and
    // the headers (null first) at `shoff`.
    auto object = [](uint32_t shoff, uint16_t shstrndx, std::string_view names,
                     std::initializer_list<Elf32_Shdr> sections) {
        // Value-initialised, so the fields not set below, such as the entry point and the flags,
        // are zero in the image.
        Elf32_Ehdr h{};
        std::memcpy(h.e_ident, "\177ELF\1\2\1", 7); // 32-bit, big-endian, version 1
        h.e_type = ET_REL, h.e_machine = EM_PPC, h.e_version = EV_CURRENT, h.e_shoff = shoff;
        h.e_ehsize = sizeof(FileHeader), h.e_shentsize = sizeof(SectionHeader);
        // The callers leave the null header out of `sections`, hence the 1 added here. Section
        // indices used in links and in `shstrndx` therefore count from 1 for the first listed
        // header.
        h.e_shnum = uint16_t(sections.size() + 1), h.e_shstrndx = shstrndx;
        std::vector<uint8_t> image;
        kit::BeWriter w(image);
        w.record(toFile(h));
        w.bytes({reinterpret_cast<const uint8_t*>(names.data()), names.size()});
        // Here the table starts inside bytes already written, so no header is recorded and
        // `sections` matters by its length alone. For offset 4 and two headers, the 52 bytes of
        // the ELF header grow by 4 + 80 - 52 = 32 zeros to 84.
        if (shoff < image.size()) { // a table over the header: only zeros past it
            w.zeros(shoff + sizeof(SectionHeader) * h.e_shnum - image.size());
            return image;
        }
        w.zeros(shoff - image.size());
        w.record(SectionHeader{});
        for (const Elf32_Shdr& s : sections) w.record(toFile(s));
        return image;
    };
    // name, type, flags, addr, offset, size, link, info, addralign, entsize
    std::vector<uint8_t> image;
    // `which` is both the selector and the expected size of the image in bytes.
    switch (which) {
    case 84: // two section headers at offset 4: entry 0 covers e_shoff itself
        image = object(4, 0, "", {Elf32_Shdr{}});
        break;
    // Section name offsets 1, 9 and 17 index the 27 name bytes at 52, which serve as both string
    // tables. The view needs its explicit length because the names hold NUL bytes. The four
    // headers take 160 bytes from 96, read as ten symbols of 16 bytes. Symbol 3 covers bytes 48 to
    // 63 of the table, so its st_shndx is the low half of the first listed header's sh_size, 160,
    // far beyond the four sections.
    case 256: // .symtab's bytes are the section header table
        image = object(96, 3, std::string_view("\0.symtab\0.strtab\0.shstrtab\0", 27),
                       {{1, SHT_SYMTAB, 0, 0, 96, 160, 2, 0, 0, 16},
                        {9, SHT_STRTAB, 0, 0, 52, 27, 0, 0, 0, 0},
                        {17, SHT_STRTAB, 0, 0, 52, 27, 0, 0, 0, 0}});
        break;
    // The names end at 82, and the zeros up to 116 hold the null symbol at 84. The relocation
    // section takes 156 of the 160 header bytes, the largest multiple of 12 that fits, and applies
    // to section 1. Relocation 5 starts at byte 60 of the table, where section 1's sh_size lies,
    // so its r_offset reads as 16: the first byte past that 16-byte section.
    case 276: // .rela.text's bytes are the section header table; one null symbol at 84
        image = object(116, 2, std::string_view("\0.symtab\0.shstrtab\0.rela.text\0", 30),
                       {{1, SHT_SYMTAB, 0, 0, 84, 16, 0, 0, 0, 16},
                        {9, SHT_STRTAB, 0, 0, 52, 30, 0, 0, 0, 0},
                        {19, SHT_RELA, 0, 0, 116, 156, 1, 1, 0, 12}});
        break;
    }
    // Guards the hand-computed offsets above: a changed name or header count would shift the
    // tables and the overlap would no longer be the intended one. A `which` without a case leaves
    // the image empty and fails here too.
    EXPECT_EQ(image.size(), size_t(which));
    return image;
}

// Takes readelf as the reference for sections, symbols and relocations of one real object. The
// source has initialised, zero-initialised and constant data and a call, so that several kinds of
// section and symbol appear.
TEST_F(ElfReader, AgreesWithReadelfOnCompilerOutput)
{
    PPC_REQUIRE_TOOLS();
    KIT_REQUIRE_PROGRAM("powerpc-linux-gnu-gcc");
    kittest::writeText(dir / "m.c",
                       "int counter = 3; static int hidden[40]; const char msg[] = \"hi\";\n"
                       "int f(int x) { return x + counter + hidden[x]; }\n"
                       "int g(void) { return f(2) + msg[0]; }\n");
    ppc::sh(dir, "powerpc-linux-gnu-gcc -O2 -fno-pic -msdata=none -c m.c -o m.o");
    auto file = load(dir / "m.o");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->header->e_type, ET_REL);
    EXPECT_EQ(file->header->e_machine, EM_PPC);
    auto want = ppc::sections(dir / "m.o");
    // Drops readelf's entry for the null section, which has an empty name. The count that follows
    // therefore expects e_shnum - 1, and the loop starts at 1.
    want.erase("");
    ASSERT_EQ(want.size(), file->header->e_shnum - 1u);
    for (uint32_t i = 1; i < file->header->e_shnum; ++i) {
        const Elf32_Shdr& s = *GetSectionHeader(*file, i);
        const char* name = GetSectionName(*file, s.sh_name);
        ASSERT_TRUE(name);
        ASSERT_TRUE(want.count(name)) << name;
        EXPECT_EQ(want[name].index, int(i));
        EXPECT_EQ(want[name].offset, s.sh_offset) << name;
        EXPECT_EQ(want[name].size, s.sh_size) << name;
    }
    auto syms = ppc::symbols(dir / "m.o");
    ASSERT_EQ(syms.size(), SymbolCount(*file));
    for (uint32_t i = 0; i < SymbolCount(*file); ++i) {
        const Elf32_Sym& sym = *GetSymbol(*file, i);
        EXPECT_EQ(sym.st_value, syms[i].second.value) << i;
        EXPECT_EQ(sym.st_size, syms[i].second.size) << i;
        const char* name = GetSymbolName(*file, sym.st_name);
        // A section symbol usually has no name of its own, and readelf shows the section's name in
        // its place, so the two are not compared.
        if (syms[i].second.type != "SECTION") {
            EXPECT_EQ(name ? name : "", syms[i].first);
        }
        // readelf prints words rather than numbers for these special indices, so they cannot be
        // compared with st_shndx as text.
        if (syms[i].second.ndx != "UND" && syms[i].second.ndx != "ABS") {
            EXPECT_EQ(std::to_string(sym.st_shndx), syms[i].second.ndx) << i;
        }
    }
    // The relocations of .rela.text are host order: readelf lists the same.
    auto relocs = ppc::sh(dir, "powerpc-linux-gnu-readelf -rW m.o | grep -E '^[0-9a-f]{8} ' | tr -s ' ' | cut -d' ' -f1,2");
    std::string ours;
    // Walks the sections in header order, the order in which readelf lists relocation sections, so
    // that the two texts can be compared whole. The fields are printed straight from the
    // structures without a byte-order load: a table left in file order would show up as a
    // difference on a little-endian host.
    for (uint32_t i = 0; i < file->header->e_shnum; ++i) {
        const Elf32_Shdr& s = *GetSectionHeader(*file, i);
        if (s.sh_type != SHT_RELA) continue;
        uint32_t n;
        Elf32_Rela* r = GetRelas(*file, s, &n);
        char line[64];
        for (uint32_t k = 0; k < n; ++k) {
            std::snprintf(line, sizeof line, "%08x %08x\n", r[k].r_offset, r[k].r_info);
            ours += line;
        }
    }
    EXPECT_FALSE(ours.empty());
    EXPECT_EQ(ours, relocs);
}

// Checks which symbol wins when several share a name. The words are 4 bytes each, so st_value
// tells the candidates apart: the two called `a` are at 0 (local) and 4 (global), the two called
// `g` at 8 and 12 (both global).
TEST_F(ElfReader, LookupRules)
{
    PPC_REQUIRE_TOOLS();
    KIT_REQUIRE_PROGRAM("powerpc-linux-gnu-objcopy");
    ppc::assemble(dir, "raw",
                  "    .data\n"
                  "a1: .long 1\n"
                  "    .globl a2, g1, g2\n"
                  "a2: .long 2\n"
                  "g1: .long 3\n"
                  "g2: .long 4\n"
                  "    .weak w\n"
                  "w:  .long 5\n"
                  "    .long undefined_one\n");
    // Duplicate names cannot be assembled; rename into them.
    ppc::sh(dir, "powerpc-linux-gnu-objcopy --redefine-sym a1=a --redefine-sym g1=g raw.o one.o && "
                 "powerpc-linux-gnu-objcopy --redefine-sym a2=a --redefine-sym g2=g one.o dup.o");
    auto file = load(dir / "dup.o");
    ASSERT_TRUE(file);
    Elf32_Sym* a = LookupSymbol(*file, "a", 1);
    ASSERT_TRUE(a);
    EXPECT_EQ(ELF32_ST_BIND(a->st_info), STB_GLOBAL);
    // The global at 4 is preferred although the local at 0 comes earlier in the symbol table,
    // where locals precede globals.
    EXPECT_EQ(a->st_value, 4u);
    Elf32_Sym* g = LookupSymbol(*file, "g", 1);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->st_value, 8u); // the lower index of the two
    Elf32_Sym* w = LookupSymbol(*file, "w", 1);
    ASSERT_TRUE(w);
    EXPECT_EQ(ELF32_ST_BIND(w->st_info), STB_WEAK);
    Elf32_Sym* u = LookupSymbol(*file, "undefined_one", 1);
    ASSERT_TRUE(u);
    // Section index 0 marks an undefined symbol: a lookup finds it all the same, so a caller has
    // to check the index before using the value.
    EXPECT_EQ(u->st_shndx, 0);
    // Absent names miss, including those whose bucket other symbols share.
    uint32_t nbucket = file->hashTable[0];
    // Counts the absent names whose bucket is occupied. The table starts with the bucket count and
    // the chain count, so buckets begin at word 2, and 0 means an empty bucket because symbol 0 is
    // the null symbol.
    int sharedBuckets = 0;
    for (int i = 0; i < 200; ++i) {
        std::string name = "absent" + std::to_string(i);
        if (file->hashTable[2 + ElfHash(name.c_str()) % nbucket] != 0) ++sharedBuckets;
        EXPECT_EQ(LookupSymbol(*file, name.c_str(), 1), nullptr) << name;
    }
    // Without an occupied bucket the misses would prove nothing about walking a chain and
    // comparing names.
    EXPECT_GT(sharedBuckets, 0);
}

// Checks ElfHash against a table the linker built: if the two hash functions differed, following a
// name's bucket would not in general lead to that name's symbol.
TEST_F(ElfReader, ElfHashAgreesWithLinkerHashSection)
{
    PPC_REQUIRE_TOOLS();
    KIT_REQUIRE_PROGRAM("powerpc-linux-gnu-gcc");
    std::string src;
    for (int i = 0; i < 60; ++i) src += "int fn_" + std::to_string(i * 7919) + "(void) { return " + std::to_string(i) + "; }\n";
    src += "int VeryLongSymbolNameThatSpillsIntoTheHighNibbles_abcdefghijklmnop(void) { return 1; }\n";
    kittest::writeText(dir / "so.c", src);
    // The sysv style is asked for because a GNU-style table uses another hash function and another
    // layout.
    ppc::sh(dir, "powerpc-linux-gnu-gcc -shared -fPIC -nostdlib -Wl,--hash-style=sysv so.c -o so.so");
    auto file = load(dir / "so.so");
    ASSERT_TRUE(file);
    const Elf32_Shdr *hash = nullptr, *dynsym = nullptr, *dynstr = nullptr;
    for (uint32_t i = 0; i < file->header->e_shnum; ++i) {
        const Elf32_Shdr* s = GetSectionHeader(*file, i);
        std::string name = GetSectionName(*file, s->sh_name) ?: "";
        if (name == ".hash") hash = s;
        if (name == ".dynsym") dynsym = s;
        if (name == ".dynstr") dynstr = s;
    }
    ASSERT_TRUE(hash && dynsym && dynstr);
    // The linker's table indexes .dynsym, so the reader keeps its own.
    EXPECT_EQ(file->hashTable[0], SymbolCount(*file));
    const uint8_t* h = SectionData(*file, *hash);
    uint32_t nbucket = kit::loadBe32(h), nchain = kit::loadBe32(h + 4);
    // The chain array runs parallel to .dynsym, one word per 16-byte symbol, so its length gives
    // the number of symbols to check.
    ASSERT_EQ(nchain, dynsym->sh_size / 16);
    int checked = 0;
    for (uint32_t i = 1; i < nchain; ++i) {
        const uint8_t* sym = SectionData(*file, *dynsym) + 16 * i;
        const char* name = reinterpret_cast<const char*>(SectionData(*file, *dynstr) + kit::loadBe32(sym));
        // Buckets start after the two count words, at byte 8, and chains after the buckets, at 8 +
        // 4 * nbucket. The walk ends at symbol i, at the end of the chain (0) or after nchain
        // steps, so a looping chain fails the comparison below instead of hanging the test.
        uint32_t at = kit::loadBe32(h + 8 + 4 * (ElfHash(name) % nbucket));
        for (uint32_t steps = 0; at != 0 && at != i && steps < nchain; ++steps)
            at = kit::loadBe32(h + 8 + 4 * nbucket + 4 * at);
        EXPECT_EQ(at, i) << name;
        ++checked;
    }
    // 60 numbered functions and the long one make 61 symbols. The lower bound leaves room for
    // symbols the linker adds itself.
    EXPECT_GE(checked, 61);
}

// A section called exactly `.rela` holds plain data here, while `.rela.text` holds relocations.
// The first must keep its file bytes and the second must be in host order.
TEST_F(ElfReader, OnlyRelaDotSectionsAreConverted)
{
    PPC_REQUIRE_TOOLS();
    ppc::assemble(dir, "r",
                  "    .text\n"
                  "    .globl f\n"
                  "f:  bl ext\n"
                  "    .section .rela,\"a\",@progbits\n"
                  "    .long 0x11223344\n");
    auto file = load(dir / "r.o");
    ASSERT_TRUE(file);
    bool sawRela = false, sawRelaText = false;
    for (uint32_t i = 0; i < file->header->e_shnum; ++i) {
        const Elf32_Shdr& s = *GetSectionHeader(*file, i);
        std::string name = GetSectionName(*file, s.sh_name) ?: "";
        if (name == ".rela") {
            sawRela = true;
            // The big-endian load gives the assembled value if the bytes were left alone. Had they
            // been swapped on a little-endian host, it would give 0x44332211.
            EXPECT_EQ(kit::loadBe32(SectionData(*file, s)), 0x11223344u);
        } else if (name == ".rela.text") {
            sawRelaText = true;
            uint32_t n;
            Elf32_Rela* r = GetRelas(*file, s, &n);
            ASSERT_EQ(n, 1u);
            EXPECT_EQ(ELF32_R_TYPE(r[0].r_info), unsigned(R_PPC_REL24));
            EXPECT_STREQ(GetSymbolName(*file, GetSymbol(*file, ELF32_R_SYM(r[0].r_info))->st_name), "ext");
        }
    }
    EXPECT_TRUE(sawRela && sawRelaText);
}

TEST_F(ElfReader, OnlyTheMagicIsChecked)
{
    PPC_REQUIRE_TOOLS();
    fs::path obj = ppc::assemble(dir, "m", "    .globl x\n    .data\nx: .long 1\n");
    auto image = kittest::readFile(obj);
    // Changes the declared byte order and class but none of the tables. The file must still be
    // read as 32-bit big-endian, and finding `x` shows that the symbol table was.
    image[EI_DATA] = ELFDATA2LSB;
    image[EI_CLASS] = ELFCLASS64;
    kittest::writeFile(dir / "odd.o", image);
    auto file = load(dir / "odd.o");
    ASSERT_TRUE(file);
    EXPECT_TRUE(LookupSymbol(*file, "x", 1));
}

TEST_F(ElfReader, DamagedFilesAreRefusedWithAMessage)
{
    // Each damaged object is loaded here and given to both builds of
    // modweld (with an executable that defines what it calls): a refusal is
    // the same message and status 1 from both, a file that loads becomes a
    // module in both.
    PPC_REQUIRE_TOOLS();
    fs::path obj = ppc::assemble(dir, "m",
                                 "    .text\n    .globl f\nf:  bl ext\n    nop\n"
                                 "    .section .hash,\"a\",@progbits\n    .space 256\n");
    ppc::assemble(dir, "x", "    .text\n    .globl ext\next: blr\n");
    // The entry address is given because the object defines no start symbol. The program exists to
    // define `ext`, which the damaged object calls.
    ppc::sh(dir, "powerpc-linux-gnu-ld -Ttext=0x10000000 -e 0 -o x.elf x.o");
    const auto good = kittest::readFile(obj);
    auto secs = ppc::sections(obj);
    int relaText = secs[".rela.text"].index, text = secs[".text"].index, symtab = secs[".symtab"].index,
        strtab = secs[".strtab"].index, hash = secs[".hash"].index;
    uint32_t relaOffset = secs[".rela.text"].offset, symOffset = secs[".symtab"].offset;
    // Looking up a missing name in `secs` would insert an entry rather than fail, so the section
    // the patches depend on is checked here.
    ASSERT_GT(relaText, 0);
    const uint32_t symbolCount = secs[".symtab"].size / 16, hashOffset = secs[".hash"].offset;
    // The cyclic hash table needs two count words, one bucket and one chain word per symbol: at 60
    // symbols that is 63 words or 252 bytes, which fits the 256 bytes reserved for .hash.
    ASSERT_LE(symbolCount, 60u);
    const uint32_t shoff = kit::loadBe32(&good[32]);

    using Patch = std::function<void(std::vector<uint8_t>&)>;
    // `message` is matched as a prefix of what follows the path, so "is corrupt" accepts a detail
    // after it, while a message ending in a newline must match to its end.
    struct Case {
        const char* name;
        Patch patch;
        const char* message; // empty: loads
        std::function<void(const ElfFile&)> loaded = nullptr;
    } cases[] = {
        {"cut after 100 bytes", [](auto& im) { im.resize(100); }, "is corrupt"},
        {"cut inside the header", [](auto& im) { im.resize(40); }, "is corrupt"},
        {"not elf", [](auto& im) { im[1] = 'X'; }, "is not an ELF file"},
        {"section headers beyond the end", [](auto& im) { kit::storeBe32(&im[32], uint32_t(im.size())); }, "is corrupt"},
        {"section headers misaligned", [&](auto& im) { kit::storeBe32(&im[32], shoff - 2); },
         "is corrupt (section headers misaligned)"},
        {"section header size too small", [](auto& im) { kit::storeBe16(&im[46], 16); }, "is corrupt"},
        {"name table index beyond the table", [](auto& im) { kit::storeBe16(&im[50], 200); }, "is corrupt"},
        {"section name past the name table",
         [&](auto& im) { ShdrWordAt(im, text, 0) = 0x7FFFFFF0; }, "is corrupt"},
        {"section contents beyond the end",
         [&](auto& im) { ShdrWordAt(im, text, 5) = 0x10000; }, "is corrupt"},
        {"second section named .symtab",
         [&](auto& im) { ShdrWordAt(im, hash, 0) = uint32_t(ShdrWordAt(im, symtab, 0)); },
         "is corrupt (two sections named .symtab)"},
        {"second section named .strtab",
         [&](auto& im) { ShdrWordAt(im, hash, 0) = uint32_t(ShdrWordAt(im, strtab, 0)); },
         "is corrupt (two sections named .strtab)"},
        {"symbol name past the name table",
         [&](auto& im) { kit::storeBe32(&im[symOffset + 16], 0x00FFFFFF); }, "is corrupt"},
        {"symbol in a missing section",
         [&](auto& im) { kit::storeBe16(&im[symOffset + 16 + 14], 0x00F0); }, "is corrupt"},
        {"relocation symbol out of range",
         [&](auto& im) { kit::storeBe32(&im[relaOffset + 4], (200u << 8) | R_PPC_REL24); }, "is corrupt"},
        {"relocation beyond its section",
         [&](auto& im) { kit::storeBe32(&im[relaOffset], 0x100); }, "is corrupt"},
        {"relocations linked to another symbol table",
         [&](auto& im) { ShdrWordAt(im, relaText, 6) = uint32_t(text); }, "is corrupt"},
        {"relocation table of odd size",
         [&](auto& im) { ShdrWordAt(im, relaText, 5) = 13; }, "is corrupt"},
        {"no symbol table",
         [&](auto& im) { ShdrWordAt(im, symtab, 0) = 0; }, "has no symbol table\n"},
        // A 64-bit little-endian x86-64 header over our sections: the
        // refusal says what the file declares.
        {"no symbol table in a file that declares another machine",
         [&](auto& im) {
             im[EI_CLASS] = ELFCLASS64;
             im[EI_DATA] = ELFDATA2LSB;
             // Stored little-endian to agree with the byte order just declared. Read big-endian,
             // the same two bytes would give 15872 instead of the 62 the message must show.
             kit::storeLe16(&im[18], EM_X86_64);
             ShdrWordAt(im, symtab, 0) = 0;
         },
         "has no symbol table; its header declares a 64-bit little-endian machine 62 file, not a 32-bit "
         "big-endian PowerPC one\n"},
        // A .hash that indexes .symtab but loops: used, and lookups still end.
        {"cyclic hash table",
         [&](auto& im) {
             // The section is assembled as plain data, so it counts as a hash table only after its
             // type is changed and it is linked to .symtab.
             ShdrWordAt(im, hash, 1) = SHT_HASH;
             ShdrWordAt(im, hash, 6) = uint32_t(symtab);
             // one bucket holding symbol 1, whose chain word points at itself
             const uint32_t words[] = {1, symbolCount, 1, 0, 1};
             // The five words are bucket count, chain count, bucket 0, chain 0 and chain 1. Bucket
             // 0 leads to symbol 1 and chain 1 leads back to 1. The remaining chain words stay
             // zero from the reserved space.
             for (uint32_t w = 0; w < 5; ++w) kit::storeBe32(&im[hashOffset + 4 * w], words[w]);
         },
         "",
         [&](const ElfFile& file) {
             // Two counts, one bucket and a chain word per symbol: this size shows that the file's
             // table was kept, since a table the reader builds itself has a bucket per symbol.
             EXPECT_EQ(file.hashTable.size(), 3u + symbolCount);
             EXPECT_EQ(LookupSymbol(file, "nothing", 1), nullptr);
         }},
        // Offsets in an object are section-relative: an address changes
        // nothing in the module.
        {".text at address 0x100", [&](auto& im) { ShdrWordAt(im, text, 3) = 0x100; }, ""},
    };
    // The reference module is made under the same file names as the cases use, so that a later
    // comparison differs in the contents of the object alone. It must run before the loop, which
    // overwrites bad.o.
    const auto goodModule = [&] {
        kittest::writeFile(dir / "bad.o", good);
        EXPECT_EQ(RunBothBuilds(dir, {"bad.o", "x.elf"}).optimised.status, 0);
        return kittest::readFile(dir / "bad.rel");
    }();
    for (auto& c : cases) {
        auto image = good;
        c.patch(image);
        fs::path p = dir / "bad.o";
        kittest::writeFile(p, image);
        // googletest allows one stderr capture at a time, so it is closed right after the load,
        // before an assertion can leave the test.
        testing::internal::CaptureStderr();
        auto file = load(p);
        std::string err = testing::internal::GetCapturedStderr();
        // A module left by the reference run or by an earlier case would otherwise make the check
        // that a refused file yields no module fail.
        fs::remove(dir / "bad.rel");
        BothBuilds programs = RunBothBuilds(dir, {"bad.o", "x.elf"});
        EXPECT_EQ(programs.optimised.status, programs.checking.status) << c.name;
        EXPECT_EQ(programs.optimised.err, programs.checking.err) << c.name;
        if (*c.message == 0) {
            ASSERT_TRUE(file) << c.name << ": " << err;
            if (c.loaded) c.loaded(*file);
            EXPECT_EQ(programs.optimised.status, 0) << c.name << ": " << programs.optimised.err;
            if (std::string_view(c.name).starts_with(".text at")) {
                EXPECT_EQ(kittest::readFile(dir / "bad.rel"), goodModule) << c.name;
            }
            continue;
        }
        EXPECT_FALSE(file) << c.name;
        EXPECT_EQ(err.rfind("LoadElfFile: " + p.string() + " " + c.message, 0), 0u) << c.name << ": " << err;
        EXPECT_EQ(err.back(), '\n');
        EXPECT_EQ(programs.optimised.status, 1) << c.name;
        EXPECT_NE(programs.optimised.err.find(std::string("bad.o ") + c.message), std::string::npos)
            << c.name << ": " << programs.optimised.err;
        EXPECT_FALSE(fs::exists(dir / "bad.rel")) << c.name;
    }
}

TEST_F(ElfReader, TablesThatShareBytesAreRefusedInBothBuilds)
{
    // Section headers inside the ELF header; a symbol table, and a
    // relocation section, laid over the section header table. Reading them
    // once crashed both builds: the bytes were converted in place after they
    // were checked.
    struct Case {
        // Selects the image, gives its length in bytes and makes the file name distinct.
        int size;
        const char* message;
    } cases[] = {
        {84, "is corrupt (section headers overlap the ELF header)"},
        {256, "is corrupt (symbol in a section that does not exist)"},
        {276, "is corrupt (relocation outside its section)"},
    };
    for (const Case& c : cases) {
        fs::path p = dir / ("shared" + std::to_string(c.size) + ".o");
        kittest::writeFile(p, ObjectWithSharedTables(c.size));
        testing::internal::CaptureStderr();
        auto file = load(p);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(file) << c.size;
        EXPECT_EQ(err, "LoadElfFile: " + p.string() + " " + c.message + "\n");
        BothBuilds programs = RunBothBuilds(dir, {p.filename().string()});
        EXPECT_EQ(programs.optimised.status, 1) << c.size;
        EXPECT_EQ(programs.checking.status, 1) << c.size;
        EXPECT_EQ(programs.optimised.err, "LoadElfFile: " + p.string() + " " + c.message + "\n");
        EXPECT_EQ(programs.checking.err, programs.optimised.err);
    }
}

TEST_F(ElfReader, RandomDamageNeverReadsOutsideTheFile)
{
    // Bytes of a compiler object flipped at random (section names kept, so
    // that most damage reaches the tables): every result is a loaded file
    // whose lookups work, or a message. Run under the sanitizers, this finds
    // stray reads.
    PPC_REQUIRE_TOOLS();
    KIT_REQUIRE_PROGRAM("powerpc-linux-gnu-gcc");
    kittest::writeText(dir / "m.c", "int v = 1; extern int e; int f(int x) { return x + v + e; }\n");
    ppc::sh(dir, "powerpc-linux-gnu-gcc -O2 -fno-pic -msdata=none -c m.c -o m.o");
    const auto good = kittest::readFile(dir / "m.o");
    auto secs = ppc::sections(dir / "m.o");
    // Damage to the section names would mostly end in a refusal for a missing table, so this range
    // and the sh_name words are left out below.
    const uint32_t namesStart = secs[".shstrtab"].offset, namesEnd = namesStart + secs[".shstrtab"].size;
    const uint32_t shoff = kit::loadBe32(&good[32]), shnum = kit::loadBe16(&good[48]);
    // A fixed seed and plain remainders, without a library distribution, give the same sequence of
    // damage on every run, so a failing round can be repeated.
    std::mt19937 random(12345);
    int loaded = 0, refused = 0;
    for (int round = 0; round < 400; ++round) {
        auto image = good;
        // Draws one to four positions. A protected position uses up its turn without a change, and
        // a new byte can equal the old one, so some rounds leave the image intact.
        for (int flips = 1 + int(random() % 4); flips > 0; --flips) {
            uint32_t at = random() % image.size();
            if (at >= namesStart && at < namesEnd) continue;
            if (at >= shoff && at < shoff + 40 * shnum && (at - shoff) % 40 < 4) continue; // sh_name
            image[at] = uint8_t(random());
        }
        // Cuts the file in 58 of the 400 rounds (0, 7, up to 399), to a length from 0 to one byte
        // less than the whole.
        if (round % 7 == 0) image.resize(random() % image.size());
        fs::path p = dir / "fuzz.o";
        kittest::writeFile(p, image);
        testing::internal::CaptureStderr();
        auto file = load(p);
        std::string err = testing::internal::GetCapturedStderr();
        if (file) {
            ++loaded;
            // The results are ignored because damage may have changed names or values. What counts
            // is that the lookups end and stay inside the file's tables, for two defined names, an
            // undefined one and an absent one.
            for (const char* name : {"f", "v", "e", "nothing"}) LookupSymbol(*file, name, 1);
        } else {
            ++refused;
            EXPECT_TRUE(err.starts_with("LoadElfFile: ") || err.starts_with("ERROR: cannot read file")) << err;
        }
    }
    // Both outcomes must occur, or one of the two branches above would have gone untested.
    EXPECT_GT(loaded, 0);
    EXPECT_GT(refused, 0);
}

} // namespace
