// modweld: resolution and the driver. Module files are checked against an
// independent linker (GNU ld placing the same objects at the same
// addresses), against readelf/objdump, and against record values worked out
// by hand from the fixtures.
#include <regex>

#include "kit/byteorder.h"
#include "kit_test_support.h"
#include "ppc_tools.h"
#include "rel.hpp"

namespace fs = std::filesystem;

namespace {

// These flags keep the objects to sections and relocations a module can carry: absolute addressing
// instead of a GOT, no small-data sections, uninitialised globals in .bss instead of common
// symbols, and no unwind tables.
constexpr const char* kCFlags =
    "-O2 -fno-pic -fno-PIE -msdata=none -G0 -fno-common -fno-asynchronous-unwind-tables";

// Fixture for runs of the real program in a temporary folder. Tests build objects and executables
// from source, run modweld on them, and read the module files back either as a text dump or as raw
// words.
class Modweld : public kittest::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        KIT_REQUIRE_PROGRAM("powerpc-linux-gnu-as");
        KIT_REQUIRE_PROGRAM("powerpc-linux-gnu-ld");
    }
    // Runs in the test's folder, so relative arguments and import.lst refer to that folder. The
    // program defaults to modweldD; tests that compare the two builds pass the name.
    kittest::RunResult modweld(std::vector<std::string> args, const char* prog = "modweldD")
    {
        args.insert(args.begin(), kittest::binPath(prog).string());
        return kittest::run(args, dir);
    }
    fs::path as(const std::string& name, const std::string& src) { return ppc::assemble(dir, name, src); }
    // An executable from assembler source, text at 0x10000000.
    fs::path exe(const std::string& name, const std::string& src)
    {
        as(name, src);
        // The sources define no _start, so the entry point is given as 0.
        ppc::sh(dir, "powerpc-linux-gnu-ld -Ttext=0x10000000 -e 0 -o " + name + ".elf " + name + ".o");
        return dir / (name + ".elf");
    }
    // Small-data areas with their global base symbols (start + 0x8000).
    static std::string smallData(const std::string& sdata2, const std::string& sdata)
    {
        // A base 0x8000 past the start lets a signed 16-bit displacement cover the 64 KB from the
        // start of the area: the first byte is at -32768 and the last at 32767. The symbols are
        // made global because modweld looks them up in the executable by name.
        return "    .section .sdata2,\"a\",@progbits\nsdata2_start:\n" + sdata2 +
               "    .globl _SDA2_BASE_\n    .set _SDA2_BASE_, sdata2_start + 0x8000\n"
               "    .section .sdata,\"aw\",@progbits\nsdata_start:\n" + sdata +
               "    .globl _SDA_BASE_\n    .set _SDA_BASE_, sdata_start + 0x8000\n";
    }
    std::string dump(const std::string& rel)
    {
        return ppc::sh(dir, ppc::python() + " " KIT_SOURCE_DIR "/tests/host/modweld/relfile.py dump " + rel);
    }
    // The lines of a dump that name imports and runs.
    std::string runs(const std::string& rel)
    {
        // Keeps the order of the dump, so a comparison with the result also checks the order of
        // imports and of runs. A module without either gives an empty string.
        std::string all = dump(rel), out;
        std::istringstream in(all);
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("import") || line.starts_with("run")) out += line + "\n";
        return out;
    }
    uint32_t symbolValue(const fs::path& file, const std::string& name)
    {
        // The first symbol of that name wins. A missing name fails the test but still returns 0,
        // so the caller runs on and may report further mismatches.
        for (auto& [n, s] : ppc::symbols(file))
            if (n == name) return s.value;
        ADD_FAILURE() << name << " not in " << file;
        return 0;
    }
    // The 32-bit word at `offset` of section `index` in a module file.
    // The module file for `object` against the executable `exe`, written in
    // this process in the driver's calling order (ids 1 and 0, resolved
    // against both in that order), to look at what a run that ends on
    // unresolved references computed: such a run keeps no module file.
    fs::path writeModuleHere(const std::string& object, const std::string& exe, const std::string& rel)
    {
        std::string objectPath = (dir / object).string(), exePath = (dir / exe).string();
        auto module = LoadElfFile(objectPath);
        auto executable = LoadElfFile(exePath);
        EXPECT_TRUE(module && executable);
        module->id = 1;
        executable->id = 0;
        module->path = objectPath;
        executable->path = exePath;
        SortRelocations(*module);
        const fs::path out = dir / rel;
        FILE* f = std::fopen(out.c_str(), "wb");
        EXPECT_TRUE(f);
        const uint32_t nameSize = uint32_t(objectPath.size() + 1);
        // This first header only takes up its room. The relocation and import offsets, the bss
        // size, the alignments and the fix size are known only after the steps below, and the
        // header is then written again with them.
        WriteModuleHeader(f, *module, 0, 0, 0, 0, nameSize, 0, 0, 0);
        uint32_t align = 1, bssAlign = 1;
        const uint32_t bssSize = WriteSections(f, *module, &align, &bssAlign);
        // The module comes before the executable, so a symbol is looked for in the module's own
        // definitions first. References that neither defines are left to the unresolved handling.
        for (const ElfFile* target : {module.get(), executable.get()})
            ResolveModule(f, *module, *target);
        const uint32_t impOffset = WriteImports(f, module->id);
        uint32_t fixSize = 0;
        const uint32_t relOffset = WriteRelocations(f, module->id, &fixSize);
        // The order of the calls matters: each value passed here was returned, or stored through a
        // pointer, by one of the steps above.
        WriteModuleHeader(f, *module, relOffset, impOffset, bssSize, 0, nameSize, align, bssAlign, fixSize);
        WriteSections(f, *module, &align, &bssAlign);
        objtool::CloseOutput(f);
        return out;
    }
    uint32_t relWord(const std::string& rel, int index, uint32_t offset)
    {
        auto bytes = kittest::readFile(dir / rel);
        // The section table starts at byte 76 with 8 bytes an entry, the offset first, so section
        // 1 has its entry at byte 84. Bit 0 of the offset marks executable contents and has to be
        // cleared before the offset is used as a position.
        uint32_t sectionOffset = kit::loadBe32(&bytes[76 + 8 * index]) & ~1u;
        return kit::loadBe32(&bytes[sectionOffset + offset]);
    }
};

// The two modules and the executable refer to each other in every direction that matters: a to b,
// b to a, both to the executable, and a to itself, through calls as well as through pointers in
// data. The .init function adds a second code section, so a module also has a call between its own
// sections.
TEST_F(Modweld, ModuleBytesEqualGnuLdAtTheSameAddresses)
{
    KIT_REQUIRE_PROGRAM("powerpc-linux-gnu-gcc");
    kittest::writeText(dir / "a.c",
                       "extern int b_value; extern int b_func(int);\n"
                       "extern int exe_counter; extern int exe_func(int);\n"
                       "int a_data = 5; int *a_ptr = &b_value; int (*a_fp)(int) = exe_func;\n"
                       "static int table[3] = {1, 2, 3}; int *a_self = &table[2];\n"
                       "__attribute__((noinline)) static int helper(int x) { return x * 3 + table[x & 1]; }\n"
                       "__attribute__((section(\".init\"), noinline)) int a_init(int x) { return x + 1; }\n"
                       "int a_func(int x) { return helper(x) + a_init(x) + b_func(x) + exe_func(x)"
                       " + exe_counter + b_value + a_data; }\n");
    kittest::writeText(dir / "b.c",
                       "extern int a_data; extern int a_func(int); extern int exe_func(int);\n"
                       "int b_value = 7; int *b_ptr = &a_data;\n"
                       "int b_func(int x) { return x + a_data + exe_func(2); }\n"
                       "int b_call(void) { return a_func(3); }\n");
    kittest::writeText(dir / "main.c",
                       "int exe_counter = 11; int exe_func(int x) { return x + exe_counter; }\n"
                       "int main(void) { return exe_func(0); }\n");
    ppc::sh(dir, std::string("powerpc-linux-gnu-gcc ") + kCFlags + " -c a.c b.c && powerpc-linux-gnu-gcc " +
                     kCFlags + " -static -no-pie main.c -o main.elf");
    // Ids follow the command line, so a.o becomes module 1, b.o module 2 and the executable 0.
    auto r = modweld({"a.o", "b.o", "main.elf"});
    ASSERT_EQ(r.status, 0) << r.err;

    // Place every loaded section with contents at its own address, link the
    // same objects there with ld against the executable's symbols, and apply
    // the module files with the reference loader: the bytes must agree.
    std::string script = "SECTIONS {\n", specs;
    // A bl reaches 32 MB either way. This address lies 8 MB above 0x10000000, where ld places
    // PowerPC executables by default, so direct calls from the modules into the executable stay in
    // range.
    uint32_t base = 0x10800000;
    std::vector<std::tuple<std::string, int, std::string>> compare; // module, index, ld section
    for (std::string m : {"a", "b"}) {
        auto secs = ppc::sections(dir / (m + ".o"));
        int count = 0;
        // The bases are looked up by ELF section index, so the list must reach the highest index,
        // including sections that are never placed. Those keep base 0.
        for (auto& [name, s] : secs) count = std::max(count, s.index + 1);
        std::vector<uint32_t> bases(count, 0);
        for (const char* name : {".init", ".text", ".rodata", ".data"}) {
            // The compiler does not emit all four sections for both files, and an empty one has no
            // bytes to compare.
            if (!secs.count(name) || secs[name].size == 0) continue;
            // Each input section gets an output section of its own, such as ".a_text", so that
            // objcopy can later pull out exactly its bytes.
            std::string out = "." + m + "_" + std::string(name + 1);
            char line[160];
            std::snprintf(line, sizeof line, "  %s 0x%x : { %s.o(%s) }\n", out.c_str(), base, m.c_str(), name);
            script += line;
            bases[secs[name].index] = base;
            compare.emplace_back(m, secs[name].index, out);
            // Steps of 64 KB keep the sections apart, as each of these is far smaller than that.
            base += 0x10000;
        }
        specs += " " + m + ".rel:";
        // Builds an argument such as "a.rel:0,276824064,0", with one decimal base for each section
        // index; 276824064 is 0x10800000.
        for (size_t i = 0; i < bases.size(); ++i) specs += (i ? "," : "") + std::to_string(bases[i]);
    }
    script += "  /DISCARD/ : { *(.comment) *(.note.GNU-stack) *(.eh_frame) }\n}\n";
    kittest::writeText(dir / "fixed.ld", script);
    fs::create_directories(dir / "ours");
    // With --just-symbols ld takes only the addresses of main.elf and none of its contents, so
    // references to the executable get the same values as in the module files.
    ppc::sh(dir, "powerpc-linux-gnu-ld -T fixed.ld --just-symbols=main.elf a.o b.o -o ref.elf");
    ppc::sh(dir, ppc::python() + " " KIT_SOURCE_DIR "/tests/host/modweld/relfile.py link ours" + specs);
    // At the least .init, .text and .data of a and .text and .data of b must be there. Without
    // this check a loop over too few sections would pass unnoticed.
    ASSERT_GE(compare.size(), 5u);
    for (auto& [m, index, section] : compare) {
        // ref.bin is overwritten in each round with the raw bytes of a single section.
        ppc::sh(dir, "powerpc-linux-gnu-objcopy -O binary -j " + section + " ref.elf ref.bin");
        auto want = kittest::readFile(dir / "ref.bin");
        auto ours = kittest::readFile(dir / "ours" / (m + ".rel." + std::to_string(index) + ".bin"));
        // Two empty files would compare equal, so the reference must have contents.
        EXPECT_FALSE(want.empty());
        EXPECT_EQ(ours, want) << m << " section " << section;
    }
}

// Modules are numbered from 1 in command-line order and the executable is 0. Each .rel goes beside
// its object, and the path table goes beside the executable.
TEST_F(Modweld, PathsIdsAndPathTable)
{
    fs::create_directories(dir / "objs");
    fs::create_directories(dir / "bin");
    as("objs/one", "    .text\n    .globl fn_one\nfn_one: bl exe_fn\n    bl fn_two\n");
    as("objs/two", "    .text\n    .globl fn_two\nfn_two: bl exe_fn\n    bl fn_one\n");
    exe("bin/main", "    .text\n    .globl exe_fn\nexe_fn: blr\n");
    auto r = modweld({"objs/one.o", "objs/two.o", "bin/main.elf"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    std::string one = (dir / "objs/one.o").string(), two = (dir / "objs/two.o").string();
    // The table holds the full path of each object with a closing NUL, in id order, although the
    // arguments were relative.
    EXPECT_EQ(kittest::readText(dir / "bin/main.str"), one + '\0' + two + '\0');
    EXPECT_TRUE(fs::exists(dir / "objs/one.rel") && fs::exists(dir / "objs/two.rel"));
    auto d1 = dump("objs/one.rel"), d2 = dump("objs/two.rel");
    EXPECT_NE(d1.find("header id=1 "), std::string::npos);
    EXPECT_NE(d1.find(" nameOffset=0 nameSize=" + std::to_string(one.size() + 1) + " "), std::string::npos);
    EXPECT_NE(d2.find("header id=2 "), std::string::npos);
    // The name size counts the NUL, so the second name starts right behind the first one's
    // terminator.
    EXPECT_NE(d2.find(" nameOffset=" + std::to_string(one.size() + 1) + " nameSize=" + std::to_string(two.size() + 1)),
              std::string::npos);
    uint32_t exeFn = symbolValue(dir / "bin/main.elf", "exe_fn");
    // A record prints as distance/type/section/addend and takes 8 bytes. Both runs have three
    // records, 24 bytes each, at the end of the file, hence size - 48 and size - 24. 202 opens a
    // section and 203 ends the run. The call to fn_two lies at offset 4 and is given relative to
    // its section, while exe_fn is given by its final address. The executable's run comes last.
    EXPECT_EQ(runs("objs/one.rel"),
              "import id=2 offset=" + std::to_string(kittest::readFile(dir / "objs/one.rel").size() - 48) + "\n"
              "import id=0 offset=" + std::to_string(kittest::readFile(dir / "objs/one.rel").size() - 24) + "\n"
              "run 2: 0/202/1/0 4/10/1/0 0/203/0/0\n"
              "run 0: 0/202/1/0 0/10/1/" + std::to_string(exeFn) + " 0/203/0/0\n");

    // The executable may come first: ids and run order stay the same.
    fs::remove(dir / "objs/one.rel");
    r = modweld({"bin/main.elf", "objs/one.o", "objs/two.o"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The first module was removed before this run, so an equal dump can only come from the new
    // file.
    EXPECT_EQ(dump("objs/one.rel"), d1);
}

// A branch within one section keeps its distance wherever the module is loaded, so its word can be
// completed at build time. A branch to another section of the same module depends on where both
// end up and needs a record in a run under the module's own id.
TEST_F(Modweld, InPlacePatchesAndSelfRecords)
{
    // f is in .text (patched in place); g is in .init (a self record); h is
    // defined nowhere and lands in _unresolved.
    as("m",
       "    .section .init,\"ax\",@progbits\n    nop\n    .globl g\ng:  blr\n"
       "    .text\n    .globl f, _unresolved\nf:  bl f\n    bl g+8\n    nop\n    bl f\n"
       "_unresolved: blr\n    bl h\n    bl h\n");
    exe("main", "    .text\n    .globl exe_fn\nexe_fn: blr\n");
    auto r = modweld({"m.o", "main.elf"});
    EXPECT_EQ(r.status, 1);
    // There is one line for each reference, not for each name, and then the total.
    EXPECT_EQ(r.err, "ERROR: unresolved 'h'\nERROR: unresolved 'h'\nERROR: 2 unresolved references\n");
    // A failed run leaves no module file and no path table.
    EXPECT_FALSE(fs::exists(dir / "m.rel"));
    EXPECT_FALSE(fs::exists(dir / "main.str"));

    // The same calling order as the program's: with h defined, both write
    // the same module file.
    exe("full", "    .text\n    .globl exe_fn, h\nexe_fn: blr\nh:  blr\n");
    r = modweld({"m.o", "full.elf"});
    ASSERT_EQ(r.status, 0) << r.err;
    writeModuleHere("m.o", "full.elf", "here.rel");
    EXPECT_EQ(kittest::readFile(dir / "here.rel"), kittest::readFile(dir / "m.rel"));

    // What the failed run computed: the calls to h branch to _unresolved.
    writeModuleHere("m.o", "main.elf", "m.rel");
    auto secs = ppc::sections(dir / "m.o");
    int text = secs[".text"].index, init = secs[".init"].index;
    EXPECT_EQ(relWord("m.rel", text, 0), 0x48000001u);  // bl f (itself)
    // The branch at 12 goes back to 0. A distance of -12 leaves 0x03FFFFF4 in the displacement
    // field, and with the opcode and link bit 0x48000001 that makes 0x4BFFFFF5.
    EXPECT_EQ(relWord("m.rel", text, 12), 0x4BFFFFF5u); // bl f from 12
    // _unresolved lies at 16, behind four instructions, so the calls from 20 and 24 go back by 4
    // and by 8.
    EXPECT_EQ(relWord("m.rel", text, 20), 0x4BFFFFFDu); // bl _unresolved from 20
    EXPECT_EQ(relWord("m.rel", text, 24), 0x4BFFFFF9u); // bl _unresolved from 24
    // Only the call to g+8 leaves a record. It lies at offset 4 of .text, and g is at 4 in .init,
    // so its target is 4 + 8 = 12. Nothing refers to the executable, so there is no import with id
    // 0.
    EXPECT_EQ(runs("m.rel"), "import id=1 offset=" +
                                 std::to_string(kittest::readFile(dir / "m.rel").size() - 24) + "\n" +
                                 "run 1: 0/202/" + std::to_string(text) + "/0 4/10/" + std::to_string(init) +
                                 "/12 0/203/0/0\n");
    auto header = dump("m.rel");
    // The header names the section and offset of _unresolved, here 16 in .text. This object
    // defines no prolog or epilog, and their fields stay 0.
    EXPECT_NE(header.find("unresolvedSection=" + std::to_string(text) + " r3=0 prolog=0 epilog=0 unresolved=16 "),
              std::string::npos) << header;
}

// A record holds its distance from the previous one in 16 bits, so a longer gap is bridged by type
// 201 records of 65535 bytes each.
TEST_F(Modweld, SkipRecordsForLongGaps)
{
    as("m", "    .text\n    .long x1\n    .space 0x1FFFC\n    .long x2\n    .space 0x1FFFA\n    .long x3\n");
    exe("main", "    .data\n    .globl x1, x2, x3\nx1: .long 1\nx2: .long 2\nx3: .long 3\n");
    auto r = modweld({"m.o", "main.elf"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto secs = ppc::sections(dir / "main.elf");
    std::string data = std::to_string(secs[".data"].index);
    uint32_t x1 = symbolValue(dir / "main.elf", "x1");
    std::string run = runs("m.rel");
    // x2 lies at 0x20000 = 131072, which is two skips of 65535 and a rest of 2. x3 lies 131070
    // further on, exactly twice 65535: one skip is enough, because the record itself can still
    // carry 65535.
    EXPECT_NE(run.find("run 0: 0/202/1/0 0/1/" + data + "/" + std::to_string(x1) +
                       " 65535/201/0/0 65535/201/0/0 2/1/" + data + "/" + std::to_string(x1 + 4) +
                       " 65535/201/0/0 65535/1/" + data + "/" + std::to_string(x1 + 8) + " 0/203/0/0\n"),
              std::string::npos) << run;
}

// The @sda21 relocation leaves the base register open. It is chosen by the section that holds the
// symbol: r2 for .sdata2, and r13 for .sdata and .sbss. The register goes into the instruction
// together with the displacement from that base.
TEST_F(Modweld, SmallDataPatchedWithBaseRegister)
{
    KIT_REQUIRE_PROGRAM("powerpc-linux-gnu-objdump");
    as("m", "    .text\n    lwz 3, y@sda21(0)\n    lwz 4, z@sda21(0)\n    stw 5, w@sda21(0)\n");
    auto main = exe("main", "    .text\n    blr\n" +
                                smallData("    .long 0\n    .globl y\ny:  .long 1\n",
                                          "    .long 0, 0\n    .globl z\nz:  .long 2\n") +
                                "    .section .sbss,\"aw\",@nobits\n    .globl w\nw:  .space 4\n");
    auto r = modweld({"m.o", "main.elf"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Both the symbols and the bases lie in the executable at fixed addresses, so the instructions
    // are complete at build time and no record is needed.
    EXPECT_EQ(runs("m.rel"), "");
    uint32_t y = symbolValue(main, "y"), z = symbolValue(main, "z"), w = symbolValue(main, "w");
    int32_t sda = int32_t(symbolValue(main, "_SDA_BASE_")), sda2 = int32_t(symbolValue(main, "_SDA2_BASE_"));
    // Byte 84 is the table entry of section 1, which is .text here. Its executable bit is cleared,
    // and the 12 bytes taken are the three instructions.
    ppc::sh(dir, ppc::python() + " -c \"import struct; d = open('m.rel', 'rb').read(); "
                               "o = struct.unpack_from('>I', d, 84)[0] & ~1; open('text.bin', 'wb').write(d[o:o + 12])\"");
    auto dis = ppc::sh(dir, "powerpc-linux-gnu-objdump -D -b binary -m powerpc -EB text.bin");
    char want[3][64];
    // y lies 4 bytes into its area and the base 0x8000, so the displacement is 4 - 32768 = -32764.
    std::snprintf(want[0], sizeof want[0], "lwz     r3,%d(r2)", int32_t(y) - sda2);
    std::snprintf(want[1], sizeof want[1], "lwz     r4,%d(r13)", int32_t(z) - sda);
    std::snprintf(want[2], sizeof want[2], "stw     r5,%d(r13)", int32_t(w) - sda);
    for (auto& line : want) EXPECT_NE(dis.find(line), std::string::npos) << line << "\n" << dis;
}

// x is defined in n.o, main.elf and o.o. The first of them on the command line supplies it even
// though its definition is weak and the later ones are not.
TEST_F(Modweld, DuplicateDefinitionsFirstFileWinsAndWarnFlagReports)
{
    as("m", "    .data\n    .long x\n    .long x\n");
    as("n", "    .data\n    .weak x\nx:  .long 1\n");
    as("o", "    .data\n    .globl x\n    .long 0\nx:  .long 2\n");
    exe("main", "    .data\n    .globl x\nx: .long 3\n");
    for (bool warn : {false, true}) {
        std::vector<std::string> args = {"m.o", "n.o", "main.elf", "o.o"};
        if (warn) args.insert(args.begin(), "-Wall");
        auto r = modweld(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // The flag changes only what is reported: the run succeeds and writes the same records
        // either way.
        EXPECT_EQ(r.err, warn ? "WARNING: 'x' is defined in multiple modules.\n"
                                "WARNING: 'x' is defined in multiple modules.\n"
                              : "");
        // Both words point at offset 0 of section 2 in module 2, which is n.o. The definition in
        // o.o would show as offset 4 in module 3, and the one in main.elf as a run with id 0. Four
        // records take 32 bytes.
        EXPECT_EQ(runs("m.rel"), "import id=2 offset=" + std::to_string(kittest::readFile(dir / "m.rel").size() - 32) +
                                     "\nrun 2: 0/202/2/0 0/1/2/0 4/1/2/0 0/203/0/0\n");
    }
}

// Without an executable among the inputs no module is written. The names that the objects refer to
// go into import.lst instead.
TEST_F(Modweld, ImportListMode)
{
    as("a", "    .text\n    .globl a_fn\na_fn: bl zeta\n    bl b_fn\n    bl a_fn\n    lis 3, Alpha@ha\n");
    as("b", "    .text\n    .globl b_fn\nb_fn: bl zeta\n    bl a_fn\n    .data\n    .long _Z3fooi\n");
    auto r = modweld({"a.o", "b.o"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Each name appears once, even zeta, which both files use, and names that another input
    // defines are listed too. The order is by byte value: capitals, then the underscore, then
    // small letters.
    EXPECT_EQ(kittest::readText(dir / "import.lst"), "    Alpha\n    _Z3fooi\n    a_fn\n    b_fn\n    zeta\n");
    EXPECT_FALSE(fs::exists(dir / "a.rel"));
    // No input at all: an empty list.
    kittest::writeText(dir / "empty.rsp", "# nothing here\n");
    for (auto args : {std::vector<std::string>{"-W"}, {"@empty.rsp"}}) {
        // The list of the previous run must be gone, or the check for its existence would prove
        // nothing.
        fs::remove(dir / "import.lst");
        r = modweld(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::exists(dir / "import.lst"));
        EXPECT_EQ(kittest::readText(dir / "import.lst"), "");
    }
}

TEST_F(Modweld, ResponseFiles)
{
    as("x", "    .text\n    bl one\n");
    fs::create_directories(dir / "my dir");
    as("my dir/a#b", "    .text\n    bl two\n");
    // A name far longer than the old 259-character limit.
    std::string longName = std::string(100, 'L') + "/" + std::string(100, 'M') + "/" + std::string(100, 'N');
    fs::create_directories(dir / longName);
    longName += "/t";
    as(longName, "    .text\n    bl three\n");
    // Blanks, tabs and line ends separate names, and # starts a comment up to the end of the line.
    // There is no y.o, so reading the comment as a name would end the run with an error. A
    // backslash takes the next character literally, which allows a blank or # in a name; one at
    // the very end of the file has no effect.
    kittest::writeText(dir / "list.rsp", "x.o # y.o\n\tmy\\ dir/a\\#b.o\n" + longName + ".o\\");
    auto r = modweld({"@list.rsp"});
    ASSERT_EQ(r.status, 0) << r.err;
    // One symbol from each object proves that all three names were read correctly.
    EXPECT_EQ(kittest::readText(dir / "import.lst"), "    one\n    three\n    two\n");
    r = modweld({"@missing.rsp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: cannot open response file 'missing.rsp'\n");
}

TEST_F(Modweld, CommandLineErrors)
{
    as("a", "    .text\n    .globl a_fn\na_fn: blr\n");
    as("c", "    .text\n    bl a_fn\n");
    // The extension is replaced for the output name, so a.o and a.obj would both be written to
    // a.rel.
    fs::copy_file(dir / "a.o", dir / "a.obj");
    // An input that already ends in .rel has itself as its output, and writing the module would
    // destroy it.
    fs::copy_file(dir / "a.o", dir / "self.rel");
    exe("main", "    .text\n    blr\n");
    fs::copy_file(dir / "main.elf", dir / "main2.elf");
    // A shared library is a valid ELF file but of type 3, neither a relocatable object nor an
    // executable.
    ppc::sh(dir, "powerpc-linux-gnu-ld -shared -o lib.so a.o");
    // "./a.o" and this full path are different strings for one file, so duplicates must be
    // recognised after the paths have been made absolute.
    std::string abs = (dir / "a.o").string();
    // Each command line must end with status 1 and exactly this text, even where the message is
    // called a warning.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-X", "a.o"}, "WARNING: unknown option '-X'\n"},
        {{"a.o", "-"}, "WARNING: unknown option '-'\n"},
        {{"./a.o", abs}, "ERROR: duplicate filename '" + abs + "'.\n"},
        {{"a.o", "main.elf", "main2.elf"}, "ERROR: second executable file '" + (dir / "main2.elf").string() + "' is specified.\n"},
        {{"a.o", "lib.so"}, "ERROR: '" + (dir / "lib.so").string() + "' uses unsupported ELF file type 3.\n"},
        {{"a.o", "nothere.o"}, "ERROR: cannot open file '" + (dir / "nothere.o").string() + "'\n"},
        {{"a.o", "a.obj", "main.elf"},
         "ERROR: output '" + (dir / "a.rel").string() + "' would overwrite '" + (dir / "a.rel").string() + "'\n"},
        {{"self.rel", "main.elf"},
         "ERROR: output '" + (dir / "self.rel").string() + "' would overwrite '" + (dir / "self.rel").string() + "'\n"},
    };
    for (auto& c : cases) {
        auto r = modweld(c.args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        // The checks come before any output is made, so a refused command line leaves neither a
        // module nor an import list.
        EXPECT_FALSE(fs::exists(dir / "a.rel"));
        EXPECT_FALSE(fs::exists(dir / "import.lst"));
    }
    // The refused run must leave the input that shares its output's name byte for byte as it was.
    EXPECT_EQ(kittest::readFile(dir / "self.rel"), kittest::readFile(dir / "a.o"));

    auto r = modweld({});
    EXPECT_EQ(r.status, 1);
    // The build text in the banner differs from build to build, so only the parts around it are
    // matched.
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(^Veltrano Relocatable Module Maker \(Build .*\)\n)"))) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n\nusage: modweld files [@response]\n")) << r.err;
}

TEST_F(Modweld, OutputsThatCannotBeCreated)
{
    // A folder in an output's place cannot be opened for writing, even by root.
    as("a", "    .text\n    .globl a_fn\na_fn: bl exe_fn\n");
    exe("main", "    .text\n    .globl exe_fn\nexe_fn: blr\n");
    const std::string rel = (dir / "a.rel").string(), str = (dir / "main.str").string();
    // A folder of this name is put in the output's place before the run. Null means that the case
    // needs none because the argument itself is at fault.
    struct Case {
        const char* folder;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"a.rel", {"a.o", "main.elf"}, "ERROR: cannot create " + rel + "\n"},
        {"main.str", {"a.o", "main.elf"}, "ERROR: cannot create string table file '" + str + "'\n"},
        {"import.lst", {"a.o"}, "ERROR: cannot create import file\n"},
        {nullptr, {"a.o", ""}, "ERROR: invalid pathname ''.\n"},
    };
    for (auto& c : cases) {
        if (c.folder) fs::create_directory(dir / c.folder);
        auto r = modweld(c.args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        // The folder has to go again, or it would also block the output of the cases that follow.
        if (c.folder) fs::remove_all(dir / c.folder);
    }
}

TEST_F(Modweld, RefusedRelocations)
{
    // y lies in a small-data section, while q lies in a section that belongs to no base register.
    // The plain exe source also leaves out the global base symbols that smallData would add.
    exe("main", "    .text\n    blr\n    .section .sdata2,\"a\",@progbits\n    .globl y\ny:  .long 1\n"
                "    .section .myarea,\"aw\",@progbits\n    .globl q\nq:  .long 2\n");
    // An absolute symbol belongs to no section. ELF marks it with the reserved index 0xFFF1, which
    // is the 65521 in the message.
    as("absn", "    .globl abs_sym\n    .set abs_sym, 0x100\n    .text\n    blr\n");
    as("usesabs", "    .data\n    .long abs_sym\n");
    as("sdaself", "    .text\n    lwz 3, mine@sda21(0)\n    .section .sdata,\"aw\",@progbits\nmine: .long 1\n");
    as("sdabad", "    .text\n    lwz 3, q@sda21(0)\n");
    as("sdanobase", "    .text\n    lwz 3, y@sda21(0)\n");
    // The .reloc directive names a type but no symbol, which gives a relocation that points at
    // symbol 0.
    as("nameless", "    .text\n    .reloc ., R_PPC_ADDR32\n    .long 0\n");
    as("unloaded", "    .data\n    .long in_startup\n    .section .text.startup,\"ax\",@progbits\n"
                   "    .globl in_startup\nin_startup: blr\n");
    // Taking _ctors from another module is allowed but reported, so this is the one case of the
    // table that ends with status 0.
    as("ctorless", "    .data\n    .long _ctors\n");
    as("ctorsrc", "    .section .ctors,\"aw\",@progbits\n    .globl _ctors\n_ctors: .long 0\n");
    struct Case {
        std::vector<std::string> args;
        std::string err;
        int status;
    } cases[] = {
        {{"usesabs.o", "absn.o", "main.elf"}, "ERROR: 'abs_sym' lies in section 65521, which a module does not load\n", 1},
        // Small data of the module itself reaches the emitter, which has no
        // record for its type (the assembler refers to a local label through
        // its section's symbol).
        {{"sdaself.o", "main.elf"},
         "WARNING: section '.sdata' of '" + (dir / "sdaself.o").string() +
             "' is not loaded by a module\nERROR: non-supported relocation type (109) for '.sdata' in section '.text' of '" +
             (dir / "sdaself.o").string() + "'\n",
         1},
        {{"sdabad.o", "main.elf"}, "ERROR: incorrect R_PPC_EMB_SDA21 data.\n", 1},
        // main.elf has no global _SDA2_BASE_ (ld's own is local).
        {{"sdanobase.o", "main.elf"},
         "ERROR: '_SDA2_BASE_' not found in '" + (dir / "main.elf").string() +
             "'\nERROR: non-supported relocation type (109) for 'y' in section '.text' of '" +
             (dir / "sdanobase.o").string() + "'\n",
         1},
        {{"nameless.o", "main.elf"},
         "ERROR: relocation without a symbol name in '" + (dir / "nameless.o").string() + "' at 0x0\n", 1},
        {{"unloaded.o", "main.elf"},
         "WARNING: section '.text.startup' of '" + (dir / "unloaded.o").string() +
             "' is not loaded by a module\nERROR: 'in_startup' lies in section " +
             std::to_string(ppc::sections(dir / "unloaded.o")[".text.startup"].index) +
             ", which a module does not load\n",
         1},
        {{"ctorless.o", "ctorsrc.o", "main.elf"},
         "WARNING: '_ctors' of '" + (dir / "ctorless.o").string() + "' resolved against '" +
             (dir / "ctorsrc.o").string() + "'\n",
         0},
    };
    for (auto& c : cases) {
        auto r = modweld(c.args);
        EXPECT_EQ(r.status, c.status) << c.err;
        EXPECT_EQ(r.err, c.err);
    }
    // A branch inside a module beyond the reach of 24 bits.
    as("farcall", "    .text\n    .globl far_fn\n    bl far_fn\n    .set far_fn, . + 0x3000000\n");
    // The branch lies at 0 and far_fn at 4 + 0x3000000. A bl reaches forward only to 0x1FFFFFC, so
    // the distance does not fit, although both ends lie in the same section.
    auto branch = modweld({"farcall.o", "main.elf"});
    EXPECT_EQ(branch.status, 1);
    EXPECT_EQ(branch.err, "ERROR: relocation out of range for 'far_fn'\n");
    // Small data beyond the reach of a 16-bit displacement.
    exe("far", "    .text\n    blr\n" + smallData("    .space 0x10000\n    .globl far\nfar: .long 1\n", ""));
    // far lies 0x10000 into the area and the base 0x8000, so the displacement is 32768, one more
    // than a signed 16-bit field can hold.
    as("usesfar", "    .text\n    lwz 3, far@sda21(0)\n");
    auto r = modweld({"usesfar.o", "far.elf"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: relocation out of range for 'far'\n");
}

// Code compiled as Debian's cross compiler does by default (position-
// independent): its first access to a global takes the address of its
// .got2 table relative to itself, through R_PPC_REL16_HA (252, readelf
// shows it), which no module record can carry. The message names what to
// look for in the object.
TEST_F(Modweld, PositionIndependentCodeIsRefusedByName)
{
    KIT_REQUIRE_PROGRAM("powerpc-linux-gnu-gcc");
    kittest::writeText(dir / "counter.c", "int counter;\nint Next(void) { return ++counter; }\n");
    ppc::sh(dir, "powerpc-linux-gnu-gcc -O2 -fPIE -msdata=none -G0 -c counter.c -o counter-code.o");
    // The partial link keeps the relocations, so counter.o is still an object that modweld has to
    // resolve.
    ppc::sh(dir, "powerpc-linux-gnu-ld -r -T " KIT_SOURCE_DIR "/demos/own-program/target/module.ld counter-code.o -o counter.o");
    const std::string relocations = ppc::sh(dir, "powerpc-linux-gnu-readelf -r -W counter.o");
    // This makes sure that the compiler really produced the relocation in question. Otherwise the
    // error expected below could be missing for a reason that has nothing to do with modweld.
    EXPECT_TRUE(std::regex_search(relocations, std::regex(R"(R_PPC_REL16_HA\s+00000000\s+\.got2)"))) << relocations;
    exe("main", "    .text\n    blr\n");
    auto r = modweld({"counter.o", "main.elf"});
    EXPECT_EQ(r.status, 1);
    const std::string object = (dir / "counter.o").string();
    EXPECT_EQ(r.err, "WARNING: section '.got2' of '" + object + "' is not loaded by a module\n"
                     "ERROR: non-supported relocation type (252) for '.got2' in section '.text' of '" + object + "'\n");
    // The refused run must not leave a module file that looks usable.
    EXPECT_FALSE(fs::exists(dir / "counter.rel"));
}

// An unresolved C++ name is printed with its demangled form beside it, as
// binutils' c++filt reads it; a C name, and a name the demangler does not
// read, as they stand.
TEST_F(Modweld, UnresolvedCxxNamesAreDemangled)
{
    KIT_REQUIRE_PROGRAM("powerpc-linux-gnu-c++filt");
    // Three C++ names that can be demangled, a plain C name, and one that only starts like a
    // mangled name.
    const std::vector<std::string> names = {"_ZdlPvj", "_ZN5Named4madeE", "_ZTVN10__cxxabiv117__class_type_infoE",
                                            "OSReport", "_Zjunk"};
    std::string source = "    .text\n", want;
    for (const std::string& name : names) {
        // One call for each name, so the errors come in the order of this list.
        source += "    bl " + name + "\n";
        std::string demangled = ppc::sh(dir, "powerpc-linux-gnu-c++filt " + name);
        demangled.pop_back(); // its line feed
        // c++filt returns a name it cannot read unchanged, and the message then carries no second
        // form in brackets.
        want += "ERROR: unresolved '" + name + "'" + (demangled == name ? "" : " (" + demangled + ")") + "\n";
    }
    // One demangled form is fixed by hand. If c++filt left all names as they are, the expected
    // text would lose its brackets and the test its purpose.
    EXPECT_NE(want.find("'_ZdlPvj' (operator delete(void*, unsigned int))"), std::string::npos) << want;
    as("m", source);
    exe("main", "    .text\n    blr\n");
    for (const char* prog : {"modweld", "modweldD"}) {
        auto r = modweld({"m.o", "main.elf"}, prog);
        EXPECT_EQ(r.status, 1) << prog;
        EXPECT_EQ(r.err, want + "ERROR: 5 unresolved references\n") << prog;
    }
    // The import list keeps the names as the object has them.
    ASSERT_EQ(modweld({"m.o"}).status, 0);
    // The order is by byte value again: O comes before the underscore, and after "_Z" the capitals
    // N and T come before d and j.
    EXPECT_EQ(kittest::readText(dir / "import.lst"),
              "    OSReport\n    _ZN5Named4madeE\n    _ZTVN10__cxxabiv117__class_type_infoE\n    _ZdlPvj\n    _Zjunk\n");
}

// The sections are 3, 1 and 4 bytes long and need no more than byte alignment for their data, so
// without padding one could start at an odd position behind another.
TEST_F(Modweld, ByteAlignedContentsStartAtEvenOffsets)
{
    // Bit 0 of an entry's offset means "executable": an odd offset would
    // send the loader to the byte before the contents.
    as("m", "    .section .rodata,\"a\",@progbits\n    .byte 1, 2, 3\n    .data\n    .byte 9\n"
            "    .text\n    .long ext\n");
    exe("main", "    .text\n    .globl ext\next: blr\n");
    ASSERT_EQ(modweld({"m.o", "main.elf"}).status, 0);
    auto bytes = kittest::readFile(dir / "m.rel");
    auto secs = ppc::sections(dir / "m.o");
    for (auto [name, content] : {std::pair<const char*, std::vector<uint8_t>>{".rodata", {1, 2, 3}}, {".data", {9}}}) {
        // The entry is read without clearing bit 0, since for data sections the bit itself is
        // under test.
        uint32_t entry = kit::loadBe32(&bytes[76 + 8 * secs[name].index]);
        EXPECT_EQ(entry % 2, 0u) << name;
        // Comparing the bytes at that offset shows that the contents were really moved to the even
        // position and not just the entry rounded.
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + entry, bytes.begin() + entry + content.size()), content) << name;
    }
    // The bit must still be set for .text, the one section here with instructions.
    EXPECT_EQ(kit::loadBe32(&bytes[76 + 8 * secs[".text"].index]) % 2, 1u);
}

// Between them the inputs have a call to another module, one to the executable, and a pointer to
// the module's own code, so the runs for all three kinds of target are compared.
TEST_F(Modweld, OptimisedBuildWritesTheSameFiles)
{
    as("a", "    .text\n    .globl a_fn\na_fn: bl b_fn\n    bl exe_fn\n    .data\n    .long a_fn\n");
    as("b", "    .text\n    .globl b_fn\nb_fn: bl a_fn\n");
    exe("main", "    .text\n    .globl exe_fn\nexe_fn: blr\n");
    ASSERT_EQ(modweld({"a.o", "b.o", "main.elf"}, "modweldD").status, 0);
    // Both files are read before the second run, which writes to the same names.
    auto a = kittest::readFile(dir / "a.rel"), b = kittest::readFile(dir / "b.rel");
    ASSERT_EQ(modweld({"a.o", "b.o", "main.elf"}, "modweld").status, 0);
    EXPECT_EQ(kittest::readFile(dir / "a.rel"), a);
    EXPECT_EQ(kittest::readFile(dir / "b.rel"), b);
}

} // namespace
