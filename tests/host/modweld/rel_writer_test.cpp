// Module writer: module files written from an assembler fixture with
// hand-fed imports and records, decoded by an independent reader
// (relfile.py) and compared with values worked out by hand; and modpeer.
#include "kit_test_support.h"
#include "ppc_tools.h"
#include "rel.hpp"

using namespace objtool;

namespace fs = std::filesystem;

namespace {

// Sections of the fixture (index: name, alignment, size):
//  1 .text 4 0x20018 (exec), 2 .data 8 4, 3 .bss 32 0x40 (nobits), 4 .init 4 4
//  (exec), 5 .rodata 1 4, 6 .comment (not loaded), 7 .rela.comment, 8-10 tables.
// _prolog is global at .text+4; _epilog is only referenced.
constexpr const char* kFixture =
    "    .section .init,\"ax\",@progbits\n    .p2align 2\n    nop\n"
    "    .text\n    .p2align 2\n    nop\n    .globl _prolog\n_prolog:\n    blr\n    .space 0x20010, 0x5A\n"
    "    .data\n    .p2align 3\none: .long 1\n"
    "    .section .rodata,\"a\",@progbits\n    .long 7\n"
    "    .bss\n    .p2align 5\n    .space 0x40\n"
    "    .section .comment\n    .long _epilog\n";

// Header 76 + 11 section entries = 164; .text at 164 (entered as 165), .data
// rounded up to 131264, .init at 131268 (131269), .rodata at 131272, end 131276.
constexpr const char* kSectionLines =
    "section 0 offset=0 size=0\n"
    "section 1 offset=165 size=131096\n"
    "section 2 offset=131264 size=4\n"
    "section 3 offset=0 size=64\n"
    "section 4 offset=131269 size=4\n"
    "section 5 offset=131272 size=4\n"
    "section 6 offset=0 size=0\n"
    "section 7 offset=0 size=0\n"
    "section 8 offset=0 size=0\n"
    "section 9 offset=0 size=0\n"
    "section 10 offset=0 size=0\n";

// Fixture that assembles kFixture, loads it as module 1 and offers the steps the tests share:
// write produces w.rel from fed records, dump decodes it, and header builds the expected first
// line from the four values that vary between tests.
class RelWriter : public kittest::TempDirTest {
protected:
    fs::path object;
    std::unique_ptr<ElfFile> module;

    void SetUp() override
    {
        // The base set-up comes first because assemble needs the test's folder in `dir`.
        TempDirTest::SetUp();
        KIT_REQUIRE_PROGRAM("powerpc-linux-gnu-as");
        KIT_REQUIRE_PROGRAM("python3");
        object = ppc::assemble(dir, "w", kFixture);
        std::string path = object.string();
        module = LoadElfFile(path);
        // A fatal assertion, since the next statement dereferences the module.
        ASSERT_TRUE(module);
        // Imports and records fed under id 1 are therefore the module's relocations against
        // itself; WriteImports and WriteRelocations get the same id and treat that run differently
        // from the others.
        module->id = 1;
    }

    // The driver's calling order, with the resolution replaced by `feed`.
    fs::path write(const std::function<void()>& feed)
    {
        fs::path out = dir / "w.rel";
        FILE* f = std::fopen(out.c_str(), "wb");
        EXPECT_TRUE(f);
        // The offsets, alignments and fixSize are not known yet, so this first header carries
        // zeros and holds the place in front of the sections.
        WriteModuleHeader(f, *module, 0, 0, 0, 16, 5, 0, 0, 0);
        uint32_t align = 0, bssAlign = 0;
        uint32_t bssSize = WriteSections(f, *module, &align, &bssAlign);
        // Records have to be accumulated before the imports are written, because the import
        // table's size decides where the runs start.
        feed();
        uint32_t impOffset = WriteImports(f, module->id);
        uint32_t fixSize = 0;
        uint32_t relOffset = WriteRelocations(f, module->id, &fixSize);
        // Second pass over the front of the file, now with the real values. The sizes the tests
        // expect show that it replaces the first pass instead of adding to the end: with no
        // records the file is still 131276 bytes.
        WriteModuleHeader(f, *module, relOffset, impOffset, bssSize, 16, 5, align, bssAlign, fixSize);
        WriteSections(f, *module, &align, &bssAlign);
        CloseOutput(f);
        return out;
    }

    std::string dump(const fs::path& rel)
    {
        return ppc::sh(dir, ppc::python() + " " KIT_SOURCE_DIR "/tests/host/modweld/relfile.py dump " + rel.string());
    }

    static std::string header(uint32_t relOffset, uint32_t impOffset, uint32_t impSize, uint32_t fixSize)
    {
        // The fixed fields follow from kFixture: 11 sections, 64 bytes of .bss, _prolog at offset
        // 4 of section 1, and the largest alignments, 8 for loaded data and 32 for .bss. The
        // epilog and unresolved fields are 0 because the fixture does not define those symbols.
        char line[512];
        std::snprintf(line, sizeof line,
                      "header id=1 r1=0 r2=0 numSections=11 sectionInfoOffset=76 nameOffset=16 nameSize=5 "
                      "version=3 bssSize=64 relOffset=%u impOffset=%u impSize=%u prologSection=1 "
                      "epilogSection=0 unresolvedSection=0 r3=0 prolog=4 epilog=0 unresolved=0 align=8 "
                      "bssAlign=32 fixSize=%u\n",
                      relOffset, impOffset, impSize, fixSize);
        return line;
    }
};

// With nothing fed there is no import table and no run, so their offsets are 0 and fixSize covers
// the whole file.
TEST_F(RelWriter, NoRelocations)
{
    fs::path rel = write([] {});
    EXPECT_EQ(dump(rel), "size 131276\n" + header(0, 0, 0, 131276) + kSectionLines);
    // The contents are the object's bytes as they are.
    auto bytes = kittest::readFile(rel);
    // objcopy gives an independent copy of the section bytes. The names are relative because sh
    // runs in `dir`.
    ppc::sh(dir, "powerpc-linux-gnu-objcopy -O binary -j .text w.o text.bin && "
                 "powerpc-linux-gnu-objcopy -O binary -j .init w.o init.bin");
    auto text = kittest::readFile(dir / "text.bin");
    auto init = kittest::readFile(dir / "init.bin");
    ASSERT_EQ(text.size(), 0x20018u);
    // The contents start at 164 although the section table says 165: the low bit of the entry
    // marks executable code and is not part of the position. The same holds for .init, at 131268
    // and entered as 131269.
    EXPECT_TRUE(std::equal(text.begin(), text.end(), bytes.begin() + 164));
    EXPECT_TRUE(std::equal(init.begin(), init.end(), bytes.begin() + 131268));
}

// A single import entry of 8 bytes moves the run from 131276 to 131284, and three records of 8
// bytes end the file at 131308. The self run is the first one here, so fixSize equals relOffset.
// In the dump a record reads offset/type/section/addend.
TEST_F(RelWriter, SelfRelocationsOnly)
{
    fs::path rel = write([] {
        AccumulateImp(1, 0);
        AccumulateRel(0, R_MOD_SECTION, 1, 0);
        AccumulateRel(4, R_PPC_ADDR32, 2, 0);
        AccumulateRel(0, R_MOD_END, 0, 0);
    });
    EXPECT_EQ(dump(rel), "size 131308\n" + header(131284, 131276, 8, 131284) + kSectionLines +
                             "import id=1 offset=131284\n"
                             "run 1: 0/202/1/0 4/1/2/0 0/203/0/0\n");
}

// The feed order is executable (id 0), module 2, then self (id 1), which differs from the order
// expected in the file, so the writer has to sort the runs and not just copy them.
TEST_F(RelWriter, RunsOrderedOtherModulesThenSelfThenExecutable)
{
    fs::path rel = write([] {
        // The second argument is the byte position of the run among the accumulated records: 0,
        // then 24 after three records, then 64 after five more. Adding or removing a record means
        // adjusting the later ones.
        AccumulateImp(0, 0);
        AccumulateRel(0, R_MOD_SECTION, 1, 0);
        // An absolute address in the executable. Its top bit is set, and the dump must show it
        // unsigned, as 2147488308.
        AccumulateRel(8, R_PPC_ADDR32, 0, 0x80001234);
        AccumulateRel(0, R_MOD_END, 0, 0);
        AccumulateImp(2, 24);
        AccumulateRel(0, R_MOD_SECTION, 1, 0);
        // Record offsets are steps from the previous place and a step holds at most 0xFFFF. Two
        // skips and a final 2 add up to 131072, which is 0x20000 and still inside the 0x20018
        // bytes of .text.
        AccumulateRel(0xFFFF, R_MOD_SKIP, 0, 0);
        AccumulateRel(0xFFFF, R_MOD_SKIP, 0, 0);
        AccumulateRel(2, R_PPC_REL24, 3, 8);
        AccumulateRel(0, R_MOD_END, 0, 0);
        AccumulateImp(1, 64);
        AccumulateRel(0, R_MOD_SECTION, 2, 0);
        AccumulateRel(0, R_PPC_ADDR32, 4, 0);
        AccumulateRel(0, R_MOD_END, 0, 0);
    });
    // Imports at 131276 (3 entries), runs from 131300: module 2 (40 bytes),
    // self (24) where fixing starts, executable (24).
    EXPECT_EQ(dump(rel), "size 131388\n" + header(131300, 131276, 24, 131340) + kSectionLines +
                             "import id=2 offset=131300\n"
                             "import id=1 offset=131340\n"
                             "import id=0 offset=131364\n"
                             "run 2: 0/202/1/0 65535/201/0/0 65535/201/0/0 2/10/3/8 0/203/0/0\n"
                             "run 1: 0/202/2/0 0/1/4/0 0/203/0/0\n"
                             "run 0: 0/202/1/0 8/1/0/2147488308 0/203/0/0\n");
}

// Without a self or executable run there is no point inside the file where fixing starts, so
// fixSize is the file's end: 131284 plus two records of 8 bytes gives 131300.
TEST_F(RelWriter, OnlyOtherModulesFixSizeIsTheEnd)
{
    fs::path rel = write([] {
        AccumulateImp(3, 0);
        AccumulateRel(0, R_MOD_SECTION, 1, 0);
        AccumulateRel(0, R_MOD_END, 0, 0);
    });
    EXPECT_EQ(dump(rel), "size 131300\n" + header(131284, 131276, 8, 131300) + kSectionLines +
                             "import id=3 offset=131284\n"
                             "run 3: 0/202/1/0 0/203/0/0\n");
}

using RelWriterDeath = RelWriter;

TEST_F(RelWriterDeath, Refusals)
{
    // A refusal ends the process, so each one runs in a child process of the death test. The
    // patterns are anchored at both ends and so cover the complete error output.
    EXPECT_EXIT(AccumulateRel(0, 14, 0, 0), testing::ExitedWithCode(1),
                "^ERROR: non-supported relocation type \\(14\\)\n$");
    EXPECT_EXIT(AccumulateRel(0, R_PPC_EMB_SDA21, 0, 0), testing::ExitedWithCode(1),
                "^ERROR: non-supported relocation type \\(109\\)\n$");
    // An entry point that a module file cannot place.
    fs::path obj = ppc::assemble(dir, "abs", "    .globl _prolog\n    .set _prolog, 0x100\n    .text\n    nop\n");
    std::string path = obj.string();
    auto file = LoadElfFile(path);
    ASSERT_TRUE(file);
    // The exit with status 0 is reached only if the header was accepted, and then fails the
    // expectation of status 1. Section 65521 is 0xFFF1, the ELF index for absolute symbols.
    EXPECT_EXIT(
        {
            FILE* f = std::fopen((dir / "abs.rel").c_str(), "wb");
            WriteModuleHeader(f, *file, 0, 0, 0, 0, 0, 0, 0, 0);
            std::exit(0);
        },
        testing::ExitedWithCode(1), "^ERROR: '_prolog' lies in section 65521, which a module does not load\n$");
}

// ---- modpeer ---------------------------------------------------------------

class Modpeer : public RelWriter {
protected:
    // Runs the tool inside `dir`, so tests pass bare file names and the same names come back in
    // the output.
    kittest::RunResult modpeer(std::vector<std::string> args, const char* prog = "modpeerD")
    {
        args.insert(args.begin(), kittest::binPath(prog).string());
        return kittest::run(args, dir);
    }
};

// Expected text for the file written in GoldenDumps. Three import entries take 24 bytes from
// 131276 (200cch), so the runs start at 131300 (200e4h); the run for module 2 is 16 bytes long,
// which puts fixSize at 131316 (200f4h).
constexpr const char* kVersion3Dump =
    "id                1\n"
    "numSections       11\n"
    "sectionInfoOffset 0000004ch\n"
    "nameOffset        00000010h\n"
    "nameSize          5\n"
    "version           3\n"
    "\n"
    "bssSize           64\n"
    "relOffset         000200e4h\n"
    "impOffset         000200cch\n"
    "impSize           00000018h\n"
    "prolog            00000004h\n"
    "epilog            00000000h\n"
    "unresolved        00000000h\n"
    "align             00000008h\n"
    "bssAlign          00000020h\n"
    "fixSize           000200f4h (131316)\n"
    "\n";

TEST_F(Modpeer, GoldenDumps)
{
    // Three runs of two records each, hence run positions 0, 16 and 32.
    fs::path rel = write([] {
        AccumulateImp(2, 0);
        AccumulateRel(0, R_MOD_SECTION, 1, 0);
        AccumulateRel(0, R_MOD_END, 0, 0);
        AccumulateImp(1, 16);
        AccumulateRel(0, R_MOD_SECTION, 1, 0);
        AccumulateRel(0, R_MOD_END, 0, 0);
        AccumulateImp(0, 32);
        AccumulateRel(0, R_MOD_SECTION, 1, 0);
        AccumulateRel(0, R_MOD_END, 0, 0);
    });
    // Both builds of the tool must print the same text.
    for (const char* prog : {"modpeerD", "modpeer"}) {
        auto r = modpeer({"w.rel"}, prog);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, std::string("w.rel\n") + kVersion3Dump);
    }
    // Version 1: no align, bssAlign or fixSize lines; any 76 bytes dump.
    auto bytes = kittest::readFile(rel);
    // Cutting the file to 76 bytes leaves just the header. Byte 31 is the low byte of the
    // big-endian version word at 28, so this turns version 3 into 1; the other fields keep their
    // values.
    bytes.resize(76);
    bytes[31] = 1;
    kittest::writeFile(dir / "v1.rel", bytes);
    auto r = modpeer({"v1.rel"});
    EXPECT_EQ(r.status, 0);
    std::string v1 = kVersion3Dump;
    v1.replace(v1.find("version           3"), 19, "version           1");
    // Removes the lines from align through fixSize. The search for the blank line starts at "align
    // " because an earlier one follows the version, and the extra 1 takes the newline of the
    // fixSize line while the closing blank line stays.
    v1.erase(v1.find("align "), v1.find("\n\n", v1.find("align ")) - v1.find("align ") + 1);
    EXPECT_EQ(r.out, "v1.rel\n" + v1);
}

TEST_F(Modpeer, Failures)
{
    write([] {});
    // One byte less than the 76-byte header that GoldenDumps shows to be enough.
    kittest::writeFile(dir / "short.rel", std::vector<uint8_t>(75, 1));
    // A file that cannot be opened ends the run with status 1 and no message, and the third
    // argument is not dumped any more.
    auto r = modpeer({"w.rel", "missing.rel", "w.rel"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("w.rel\nid                1\n"));
    // The search starts at 1 to pass over the name that opens the output.
    EXPECT_EQ(r.out.find("w.rel", 1), std::string::npos);

    r = modpeer({"short.rel"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: cannot read file short.rel\n");
    EXPECT_EQ(r.out, "");

    r = modpeer({});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Veltrano Relocatable Module Dump Utility (Build ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n\nusage: modpeer file ...\n")) << r.err;
}

} // namespace
