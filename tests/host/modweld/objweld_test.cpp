// objweld: the object layout against readelf, the payload against objcopy, a
// PowerPC program that links the object under qemu-ppc, and every error.
#include <sys/stat.h>

#include "kit/byteorder.h"
#include "kit_test_support.h"
#include "ppc_tools.h"

namespace fs = std::filesystem;
using kittest::run;

namespace {

// Fixture for the tests below: each starts with a 100-byte logo.bin in dir, and relative names in
// the arguments and shell commands refer to that directory.
class Objweld : public kittest::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        std::vector<uint8_t> data(100);
        // The multiplier is odd, so the values, taken modulo 256, do not repeat within 100 bytes:
        // 11, 48, 85, and at i = 7, 270 wraps to 14. A shifted, swapped or dropped byte therefore
        // shows up in the payload comparisons.
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 37 + 11);
        kittest::writeFile(dir / "logo.bin", data);
    }
    // Takes args by value because the program path is inserted at the front. It runs objweldD;
    // tests that need the objweld binary call run themselves.
    kittest::RunResult objweld(std::vector<std::string> args)
    {
        args.insert(args.begin(), kittest::binPath("objweldD").string());
        return run(args, dir);
    }
};

TEST_F(Objweld, DefaultObjectHasThePartsLayout)
{
    PPC_REQUIRE_TOOLS();
    auto r = objweld({"logo.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    auto header = ppc::sh(dir, "powerpc-linux-gnu-readelf -h logo.o");
    // The ELF32 header takes 52 bytes, so a section table at 56 implies four bytes of padding.
    // Five headers of 40 bytes then end at 256, where .symtab is expected.
    for (const char* want : {"ELF32", "big endian", "REL (Relocatable file)", "PowerPC", "0x80000000",
                             "Start of section headers:          56 (bytes", "Number of section headers:         5",
                             "Section header string table index: 2"})
        EXPECT_NE(header.find(want), std::string::npos) << want << "\n" << header;
    auto s = ppc::sections(dir / "logo.o");
    // The parts follow each other: two 16-byte symbols bring 256 to 288, and 47 bytes of section
    // names end at 335, so .strtab starts at 336 after one byte of padding.
    EXPECT_EQ(s[".symtab"].offset, 256u);
    EXPECT_EQ(s[".symtab"].size, 32u);
    EXPECT_EQ(s[".shstrtab"].offset, 288u);
    EXPECT_EQ(s[".shstrtab"].size, 47u);
    EXPECT_EQ(s[".strtab"].offset, 336u);
    EXPECT_EQ(s[".strtab"].size, 6u);
    // The six bytes of .strtab are a NUL, "logo" and its NUL. They end at 342, and the default
    // alignment of 8 moves the payload to 344.
    EXPECT_EQ(s[".data"].offset, 344u);
    EXPECT_EQ(s[".data"].size, 100u);
    EXPECT_EQ(s[".data"].index, 4);
    auto flags = ppc::sh(dir, "powerpc-linux-gnu-readelf -SW logo.o | grep ' .data'");
    EXPECT_NE(flags.find(" WA "), std::string::npos) << flags;
    auto syms = ppc::symbols(dir / "logo.o");
    // Entry 0 is the null symbol that ELF requires, so the first real symbol is at index 1.
    ASSERT_EQ(syms.size(), 2u);
    EXPECT_EQ(syms[1].first, "logo");
    EXPECT_EQ(syms[1].second.value, 0u);
    EXPECT_EQ(syms[1].second.size, 100u);
    EXPECT_EQ(syms[1].second.type, "OBJECT");
    EXPECT_EQ(syms[1].second.bind, "GLOBAL");
    EXPECT_EQ(syms[1].second.ndx, "4");
    ppc::sh(dir, "powerpc-linux-gnu-objcopy -O binary -j .data logo.o x && cmp x logo.bin");
    // The payload is the last part of the file: 344 + 100 = 444, with nothing after it.
    EXPECT_EQ(kittest::readFile(dir / "logo.o").size(), 444u);
}

TEST_F(Objweld, BytesEqualTheTemplateBuiltIndependently)
{
    KIT_REQUIRE_PROGRAM("python3");
    kittest::writeText(dir / "odd.bin", "seventeen bytes!!");
    // In expect, the input, section and alignment come first, then the begin and end symbols, with
    // "-" for no end, then the names in string table order. A repeated -b or -e replaces the
    // symbol but keeps the earlier name in the table: "-b x -b yy" defines yy yet stores x and yy.
    // A default begin name is stored last, after any -e name.
    struct Case {
        std::vector<std::string> args;
        std::string out, expect; // expect: objfile.py's arguments after OUT
    } cases[] = {
        {{"logo.bin"}, "logo.o", "logo.bin .data 8 logo - logo"},
        {{"-e", "logo_end", "logo.bin"}, "logo.o", "logo.bin .data 8 logo logo_end logo_end logo"},
        {{"-s", ".text", "-a", "4096", "-b", "B", "-e", "E", "logo.bin"}, "logo.o", "logo.bin .text 4096 B E B E"},
        {{"-s", ".rodata", "-a", "0", "odd.bin"}, "odd.o", "odd.bin .rodata 0 odd - odd"},
        {{"-b", "x", "-b", "yy", "-a", "1", "odd.bin"}, "odd.o", "odd.bin .data 1 yy - x yy"},
        {{"-e", "E1", "-e", "E2", "-b", "B", "-a", "2", "logo.bin"}, "logo.o", "logo.bin .data 2 B E2 E1 E2 B"},
    };
    for (auto& c : cases) {
        auto r = objweld(c.args);
        ASSERT_EQ(r.status, 0) << c.expect << r.err;
        // c.expect is appended unquoted so that the shell splits it into separate arguments.
        // KIT_SOURCE_DIR has to be a string literal, since it is joined to its neighbours at
        // compile time.
        ppc::sh(dir, ppc::python() + " " KIT_SOURCE_DIR "/tests/host/modweld/objfile.py want.o " + c.expect);
        EXPECT_EQ(kittest::readFile(dir / c.out), kittest::readFile(dir / "want.o")) << c.expect;
    }
}

TEST_F(Objweld, OptionVariants)
{
    PPC_REQUIRE_TOOLS();
    // offset follows from the symbol names and the alignment. With logo and logo_end, .strtab
    // starts at 352 and holds 1 + 5 + 9 = 15 bytes, so it ends at 367 and the payload goes to 368.
    // With only logo it ends at 342, which alignment 16 raises to 352 and 4096 to 4096. Alignments
    // 0 and 1 still give 344. The -xq row shows that an unknown option takes the next argument
    // with it, that a second filename is ignored, and that a trailing -o leaves the default output
    // name.
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string section;
        uint32_t offset, align;
        std::string flags;
        std::vector<std::pair<std::string, uint32_t>> symbols; // name, value (size: begin only)
    } cases[] = {
        {{"-e", "logo_end", "logo.bin"}, "logo.o", ".data", 368, 8, "WA", {{"logo", 0}, {"logo_end", 100}}},
        {{"-a", "4096", "logo.bin"}, "logo.o", ".data", 4096, 4096, "WA", {{"logo", 0}}},
        {{"-a", "0", "logo.bin"}, "logo.o", ".data", 344, 0, "WA", {{"logo", 0}}},
        {{"-a", "1", "logo.bin"}, "logo.o", ".data", 344, 1, "WA", {{"logo", 0}}},
        {{"-a", "16", "-s", ".rodata", "logo.bin"}, "logo.o", ".rodata", 352, 16, "A", {{"logo", 0}}},
        {{"-s", ".text", "-b", "start", "-o", "t.o", "logo.bin"}, "t.o", ".text", 344, 8, "AX", {{"start", 0}}},
        {{"-xq", "ignored", "logo.bin", "other.bin", "-o"}, "logo.o", ".data", 344, 8, "WA", {{"logo", 0}}},
        {{"-e", "E", "-b", "B", "-o", "sub/../both.o", "logo.bin"}, "both.o", ".data", 360, 8, "WA", {{"B", 0}, {"E", 100}}},
    };
    // The path sub/../both.o only resolves if sub exists.
    fs::create_directories(dir / "sub");
    for (auto& c : cases) {
        // Several cases write logo.o, so the old one is removed first; otherwise a run that wrote
        // nothing could pass on an earlier case's object.
        fs::remove(dir / c.out);
        auto r = objweld(c.args);
        ASSERT_EQ(r.status, 0) << c.args[0] << r.err;
        fs::path obj = dir / c.out;
        auto s = ppc::sections(obj);
        ASSERT_TRUE(s.count(c.section)) << c.args[0];
        EXPECT_EQ(s[c.section].offset, c.offset) << c.args[0];
        EXPECT_EQ(s[c.section].size, 100u);
        // Two named symbols plus the null entry make three, 48 bytes instead of 32, which moves
        // the following tables by 16.
        bool three = c.symbols.size() == 2;
        EXPECT_EQ(s[".symtab"].size, three ? 48u : 32u);
        EXPECT_EQ(s[".shstrtab"].offset, three ? 304u : 288u);
        EXPECT_EQ(s[".strtab"].offset, three ? 352u : 336u);
        // The backslash makes grep treat the leading dot of the section name literally.
        auto line = ppc::sh(dir, "powerpc-linux-gnu-readelf -SW " + c.out + " | grep ' \\" + c.section + " '");
        char tail[64];
        // Rebuilds the end of a readelf -SW row: flags, link 0, info 0 and alignment, padded to
        // two columns, so 8 has to appear as " 8".
        std::snprintf(tail, sizeof tail, " %s  0   0 %2u", c.flags.c_str(), c.align);
        EXPECT_NE(line.find(tail), std::string::npos) << line << " wants '" << tail << "'";
        auto syms = ppc::symbols(obj);
        ASSERT_EQ(syms.size(), c.symbols.size() + 1);
        for (size_t i = 0; i < c.symbols.size(); ++i) {
            EXPECT_EQ(syms[i + 1].first, c.symbols[i].first);
            EXPECT_EQ(syms[i + 1].second.value, c.symbols[i].second);
            // The begin symbol carries the payload size, while the end symbol is only an address
            // with size 0. Begin comes first even when -e precedes -b.
            EXPECT_EQ(syms[i + 1].second.size, i == 0 ? 100u : 0u);
            EXPECT_EQ(syms[i + 1].second.bind, "GLOBAL");
            EXPECT_EQ(syms[i + 1].second.ndx, "4");
        }
        ppc::sh(dir, "powerpc-linux-gnu-objcopy -O binary -j " + c.section + " " + c.out + " x && cmp x logo.bin");
    }
}

TEST_F(Objweld, Errors)
{
    kittest::writeText(dir / "empty.bin", "");
    kittest::writeText(dir / "data.o", "payload");
    std::string name32(32, 'n');
    // Alignment 4294967296 is a power of two but does not fit in 32 bits, and is refused like 12
    // and -8. The name32 file does not exist yet, so the open error is expected ahead of the name
    // length error. The ./logo.bin row needs more than a comparison of spellings to be caught. In
    // the last row each 31-character name is within the length limit, but replaced names still
    // take up room, so the three together are refused.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-s", ".bss", "logo.bin"}, "ERROR: non-supported section name '.bss'.\n"},
        {{"-a", "12", "logo.bin"}, "ERROR: align must be integral powers of two.\n"},
        {{"-a", "4294967296", "logo.bin"}, "ERROR: align must be integral powers of two.\n"},
        {{"-a", "-8", "logo.bin"}, "ERROR: align must be integral powers of two.\n"},
        {{"-b", name32, "logo.bin"}, "ERROR: symbol name '" + name32 + "' too long.\n"},
        {{name32 + ".bin"}, "ERROR: cannot open file '" + name32 + ".bin'\n"},
        {{"empty.bin"}, "ERROR: cannot read file 'empty.bin'\n"},
        {{"missing.bin"}, "ERROR: cannot open file 'missing.bin'\n"},
        {{"-o", "nodir/x.o", "logo.bin"}, "ERROR: cannot create nodir/x.o.\n"},
        {{"data.o"}, "ERROR: output 'data.o' would overwrite the input.\n"},
        {{"-o", "./logo.bin", "logo.bin"}, "ERROR: output './logo.bin' would overwrite the input.\n"},
        {{"-b", std::string(31, 'b'), "-b", std::string(31, 'c'), "-e", std::string(31, 'e'), "logo.bin"},
         "ERROR: too many symbol names.\n"},
    };
    for (auto& c : cases) {
        auto r = objweld(c.args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // The input is untouched by the refusals.
    EXPECT_EQ(kittest::readText(dir / "data.o"), "payload");
    EXPECT_EQ(kittest::readFile(dir / "logo.bin").size(), 100u);
    // A too-long default name goes through the same check.
    kittest::writeText(dir / (name32 + ".bin"), "x");
    // The file must be created only after the loop, because the case table expects opening it to
    // fail.
    auto r = objweld({name32 + ".bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: symbol name '" + name32 + "' too long.\n");
}

TEST_F(Objweld, UsageWithoutInput)
{
    // The first element spells out its type so that the list's element type can be deduced; the
    // bare braces after it then convert. None of the three names an input, and -e also lacks its
    // value.
    for (auto args : {std::vector<std::string>{}, {"-o", "x.o"}, {"-e"}}) {
        auto r = objweld(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // Only the start and end of the message are compared, which leaves the build text between
        // them free to vary.
        EXPECT_TRUE(r.err.starts_with("Veltrano Object Maker (Build ")) << r.err;
        EXPECT_TRUE(r.err.ends_with("Usage: objweld <option(s)> filename\n\n"
                                    "  -s section_name         Select section from .data, .rodata or .text\n"
                                    "  -b symbol_begin         Set symbol at the start address\n"
                                    "  -e symbol_end           Set symbol at the end address\n"
                                    "  -o object_filename      Place the output into the file\n"
                                    "  -a align                Set the section address alignment constraint\n"))
            << r.err;
    }
}

TEST_F(Objweld, FullDiskIsAnErrorNotATruncatedSuccess)
{
    for (const char* prog : {"objweldD", "objweld"}) {
        // On Linux /dev/full opens normally but fails writes with "no space left", so this reaches
        // the write error rather than the "cannot create" one.
        auto r = run({kittest::binPath(prog).string(), "-o", "/dev/full", "logo.bin"}, dir);
        EXPECT_EQ(r.status, 1) << prog;
        EXPECT_EQ(r.err, "ERROR: ins. disk space\n") << prog;
    }
}

TEST_F(Objweld, LinkedProgramReadsTheDataBackUnderQemu)
{
    PPC_REQUIRE_TOOLS();
    KIT_REQUIRE_PROGRAM("powerpc-linux-gnu-gcc");
    KIT_REQUIRE_PROGRAM("qemu-ppc");
    auto r = run({kittest::binPath("objweld").string(), "-e", "logo_end", "-s", ".rodata", "-a", "32", "logo.bin"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    kittest::writeText(dir / "main.c",
                       "#include <stdio.h>\n#include <stdint.h>\n"
                       "extern const unsigned char logo[], logo_end[];\n"
                       "int main(void) { unsigned sum = 0; for (const unsigned char* p = logo; p < logo_end; ++p)"
                       " sum = sum * 31 + *p;\n"
                       " printf(\"%d %u %d\\n\", (int)(logo_end - logo), sum, (int)((uintptr_t)logo % 32)); return 0; }\n");
    // Static linking spares qemu-ppc from needing a PowerPC dynamic loader and shared C library.
    ppc::sh(dir, "powerpc-linux-gnu-gcc -static -no-pie -fno-pic -O2 -Wl,-z,noexecstack main.c logo.o -o main");
    auto out = ppc::sh(dir, "qemu-ppc ./main");
    uint32_t sum = 0;
    // The same order-dependent sum as in main.c: 11, then 11 * 31 + 48 = 389, then 389 * 31 + 85 =
    // 12144. Both sides wrap at 32 bits, so the results agree on host and target.
    for (uint8_t b : kittest::readFile(dir / "logo.bin")) sum = sum * 31 + b;
    EXPECT_EQ(out, "100 " + std::to_string(sum) + " 0\n");
}

} // namespace
