// Modules built with the kit's own files alone: the toolchain file's flags
// (as CMake itself gives them to a project configured with
// cmake/ppc-linux.cmake) and the target examples' module.ld, made into
// module files by modweld against the examples' loader.c and run under
// qemu-ppc. A module's static objects must be constructed by its _prolog
// and destroyed inside its _epilog, through its own tables, and the module
// must import nothing of the C++ run time from the program that loads it
// but what the program defines. The loader places every module file modweld
// writes with its code on a word, and refuses code it would run off one
// before any module runs.
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "kit/byteorder.h"

#include "kit_test_support.h"
#include "ppc_tools.h"

namespace fs = std::filesystem;

namespace {

const std::string kExamples = KIT_SOURCE_DIR "/demos/own-program/target";

class CxxModule : public ::testing::Test {
protected:
    static inline fs::path dir;
    static inline std::string cFlags, cxxFlags;
    static inline std::string setupError;

    static void SetUpTestSuite()
    {
        for (const char* tool : {"powerpc-linux-gnu-gcc", "powerpc-linux-gnu-g++", "powerpc-linux-gnu-ld", "qemu-ppc", "cmake"})
            if (!kittest::haveProgram(tool)) return;
        dir = fs::temp_directory_path() / ("kit-CxxModule-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
        // The flags a project configured with the toolchain file compiles with.
        ProjectFlags flags = projectFlags(dir / "flags", "");
        if (!flags.error.empty()) {
            setupError = flags.error;
            return;
        }
        cFlags = flags.c;
        cxxFlags = flags.cxx;
        // The examples' loader, without libos.a: these modules import only
        // what loader.c defines itself.
        auto r = kittest::shell("powerpc-linux-gnu-gcc " + cFlags + " -O2 -static -no-pie -Wall -Wextra -Werror -I" KIT_SOURCE_DIR
                           "/include " + kExamples + "/loader.c -o loader",
                           dir);
        if (r.status != 0) setupError = "loader.c\n" + r.out + r.err;
    }
    static void TearDownTestSuite()
    {
        if (!dir.empty() && setupError.empty()) fs::remove_all(dir);
    }
    void SetUp() override
    {
        if (dir.empty()) GTEST_SKIP() << "PowerPC tools, qemu-ppc or cmake not found";
        ASSERT_EQ(setupError, "");
    }

    // A fresh folder of the suite's, dir/<name>.
    static fs::path folder(const std::string& name)
    {
        fs::create_directories(dir / name);
        return dir / name;
    }

    struct ProjectFlags {
        std::string c, cxx; // the flags of a C and of a C++ file's command line
        std::string error;
    };
    // A project of one C and one C++ file configured in `where` with the
    // toolchain file and `cmakeArguments`: the flags CMake's compile
    // commands give each file (between the compiler and its output).
    static ProjectFlags projectFlags(const fs::path& where, const std::string& cmakeArguments)
    {
        fs::create_directories(where);
        kittest::writeText(where / "CMakeLists.txt", "cmake_minimum_required(VERSION 3.25)\n"
                                                     "project(flags LANGUAGES C CXX)\n"
                                                     "add_library(flags OBJECT c.c cxx.cpp)\n");
        kittest::writeText(where / "c.c", "int c;\n");
        kittest::writeText(where / "cxx.cpp", "int cxx;\n");
        const std::string configure = "cmake -S . -B build -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "
                                      "-DCMAKE_TOOLCHAIN_FILE=" KIT_SOURCE_DIR "/cmake/ppc-linux.cmake " +
                                      cmakeArguments;
        auto r = kittest::shell(configure, where);
        if (r.status != 0) return {"", "", configure + "\n" + r.out + r.err};
        r = kittest::shell(ppc::python() + " -c 'import json, shlex\n"
                                           "for e in json.load(open(\"build/compile_commands.json\")):\n"
                                           "    argv = shlex.split(e[\"command\"])\n"
                                           "    print(e[\"file\"].rsplit(\".\")[-1], \" \".join(argv[1:argv.index(\"-o\")]))'",
                           where);
        ProjectFlags flags;
        for (const std::string& line : kittest::lines(r.out)) {
            if (line.starts_with("c ")) flags.c = line.substr(2);
            if (line.starts_with("cpp ")) flags.cxx = line.substr(4);
        }
        if (r.status != 0 || flags.c.empty() || flags.cxx.empty()) flags.error = "compile_commands.json\n" + r.out + r.err;
        return flags;
    }

    // Compiles `sources` (in `where`: C or C++ with the toolchain file's
    // flags and `opt`, or assembler source, ".s") and links them with
    // module.ld into where/<name>.o.
    static void linkModule(const fs::path& where, const std::string& name, const std::vector<std::string>& sources,
                           const std::string& opt)
    {
        fs::create_directories(where);
        std::string objects;
        for (size_t i = 0; i < sources.size(); ++i) {
            std::string obj = name + "-" + std::to_string(i) + ".o";
            const std::string& source = sources[i];
            if (source.ends_with(".s"))
                ppc::sh(where, "powerpc-linux-gnu-as " + source + " -o " + obj);
            else
                ppc::sh(where, (source.ends_with(".c") ? "powerpc-linux-gnu-gcc " + cFlags : "powerpc-linux-gnu-g++ " + cxxFlags) +
                                   " " + opt + " -Wall -Wextra -Werror -I" KIT_SOURCE_DIR "/include -c " + source + " -o " + obj);
            objects += " " + obj;
        }
        ppc::sh(where, "powerpc-linux-gnu-ld -r -T " + kExamples + "/module.ld" + objects + " -o " + name + ".o");
    }

    // modweld (checking build) makes where/<name>.rel of each module object
    // against the loader, without a warning; then the loader runs them
    // under qemu-ppc, in this order.
    static kittest::RunResult load(const fs::path& where, const std::vector<std::string>& names)
    {
        std::vector<std::string> made = {kittest::binPath("modweldD").string()};
        std::string rels;
        for (const std::string& name : names) {
            made.push_back(name + ".o");
            rels += " " + name + ".rel";
        }
        made.push_back((dir / "loader").string());
        auto r = kittest::run(made, where);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return kittest::shell("qemu-ppc -cpu 750 " + (dir / "loader").string() + rels, where);
    }

    // One module, loaded and run: what it printed.
    static std::string run(const fs::path& where, const std::string& name)
    {
        auto r = load(where, {name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return r.out;
    }
};

// The examples' statics.cpp as the examples' CMake project builds it (no
// optimisation: every inline member out of line, in a COMDAT group) and as
// docs/using-the-kit.md builds it by hand (-O2).
TEST_F(CxxModule, StaticsConstructedBeforePrologAndDestroyedInsideEpilog)
{
    for (const char* opt : {"-O0", "-O2"}) {
        SCOPED_TRACE(opt);
        fs::path where = dir / (std::string("statics") + opt);
        linkModule(where, "statics", {kExamples + "/statics.cpp"}, opt);

        auto listed = kittest::run({kittest::binPath("modweld").string(), "statics.o"}, where);
        ASSERT_EQ(listed.status, 0) << listed.err;
        // Neither __cxa_atexit/atexit (the program's exit would run the
        // destructors) nor __dso_handle, nor tables of another file.
        EXPECT_EQ(kittest::readText(where / "import.lst"), "    OSReport\n");

        EXPECT_EQ(run(where, "statics"),
                  "statics: constructed first, 1 made\n"
                  "statics: constructed second, 2 made\n"
                  "statics: _prolog: first is number 1, second is number 2\n"
                  "statics: _epilog begins\n"
                  "statics: destroyed second\n"
                  "statics: destroyed first\n"
                  "statics: _epilog ends\n");
    }
}

// A module walks both tables whichever entries it has: module.ld gives it
// both as soon as it has one entry.
TEST_F(CxxModule, BothTablesWhateverEntriesTheModuleHas)
{
    const std::string entries = "#include <marvesk/os/OS.h>\n"
                                "extern \"C\" {\n"
                                "typedef void (*TableEntry)(void);\n"
                                "extern const TableEntry _ctors[];\n"
                                "extern const TableEntry _dtors[];\n"
                                "void _prolog(void)\n"
                                "{\n"
                                "    for (const TableEntry* t = _ctors; *t; ++t) (*t)();\n"
                                "    OSReport(\"_prolog\\n\");\n"
                                "}\n"
                                "void _epilog(void)\n"
                                "{\n"
                                "    OSReport(\"_epilog\\n\");\n"
                                "    for (const TableEntry* t = _dtors; *t; ++t) (*t)();\n"
                                "}\n"
                                "}\n";
    struct Case {
        const char* name;
        const char* objects;
        const char* output;
    } cases[] = {
        {"constructors", "static int Make() { OSReport(\"made\\n\"); return 1; }\nint made = Make();\n",
         "made\n_prolog\n_epilog\n"},
        // Constant-initialised: a destructor entry and no constructor.
        {"destructors", "struct Last { constexpr Last() {} ~Last() { OSReport(\"last\\n\"); } };\nLast last;\n",
         "_prolog\n_epilog\nlast\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path where = dir / c.name;
        fs::create_directories(where);
        kittest::writeText(where / "module.cpp", entries + c.objects);
        linkModule(where, c.name, {"module.cpp"}, "-O2");
        EXPECT_EQ(run(where, c.name), c.output);
    }
}

// A module without any entry (hello.c, in C) gets no tables: its object,
// and so its module file, is what it was before module.ld knew of them.
TEST_F(CxxModule, ModuleWithoutEntriesGetsNoTables)
{
    fs::path where = dir / "hello";
    fs::create_directories(where);
    ppc::sh(where, "powerpc-linux-gnu-gcc " + cFlags + " -O2 -I" KIT_SOURCE_DIR "/include -c " + kExamples +
                       "/hello.c -o hello-code.o");
    ppc::sh(where, "powerpc-linux-gnu-ld -r -T " + kExamples + "/module.ld hello-code.o -o hello.o");
    auto sections = ppc::sections(where / "hello.o");
    EXPECT_EQ(sections.count(".ctors"), 0u);
    EXPECT_EQ(sections.count(".dtors"), 0u);
    for (auto& [name, sym] : ppc::symbols(where / "hello.o")) {
        EXPECT_NE(name, "_ctors");
        EXPECT_NE(name, "_dtors");
    }
}

// Addresses as the compiler builds them: the examples' loader takes every
// module a compiler makes of valid code. A loop that reads values[i - 1]
// from i = 1, over an array another file of the module defines, is
// compiled at -O2 to start from `values - 4` (the address the loop's
// update-form loads step from), which lies before the array's section
// when the array is its first object (readelf shows that relocation); a
// pointer in data just past the last object of its section is the
// address one past an array.
TEST_F(CxxModule, AddressesTheCompilerBuildsOutsideAnObjectAreTaken)
{
    const std::string entries = "void _epilog(void) {}\n"
                                "void _unresolved(void) {}\n";
    struct Case {
        const char* name;
        const char* defines;  // file 1: the array, first in its section
        const char* uses;     // file 2
        const char* relocation;  // what readelf shows for the module object
        const char* output;
    } cases[] = {
        {"loop", "int values[16];\n",
         "#include <marvesk/os/OS.h>\n"
         "extern int values[];\n"
         "int Sum(int n) { int t = 0; for (int i = 1; i <= n; ++i) t += values[i - 1]; return t; }\n"
         "void _prolog(void) { for (int i = 0; i < 16; ++i) values[i] = i + 1; OSReport(\"sum %d\\n\", Sum(16)); }\n",
         "R_PPC_ADDR16_HA        00000000   values - 4", "sum 136\n"},
        {"past the end", "int last[2] = {5, 6};\n",
         "#include <marvesk/os/OS.h>\n"
         "extern int last[2];\n"
         "int* const end = last + 2;\n"
         "void _prolog(void) { OSReport(\"before the end %d\\n\", end[-1]); }\n",
         "R_PPC_ADDR32           00000000   last + 8", "before the end 6\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path where = dir / (std::string("addresses-") + (c.name[0] == 'l' ? "loop" : "end"));
        fs::create_directories(where);
        kittest::writeText(where / "defines.c", c.defines);
        kittest::writeText(where / "uses.c", std::string(c.uses) + entries);
        for (const char* file : {"defines", "uses"})
            ppc::sh(where, "powerpc-linux-gnu-gcc " + cFlags + " -O2 -Wall -Wextra -Werror -I" KIT_SOURCE_DIR
                           "/include -c " + file + ".c -o " + file + "-code.o");
        ppc::sh(where, "powerpc-linux-gnu-ld -r -T " + kExamples + "/module.ld defines-code.o uses-code.o -o module.o");
        const std::string relocations = ppc::sh(where, "powerpc-linux-gnu-readelf -r -W module.o");
        EXPECT_NE(relocations.find(c.relocation), std::string::npos) << relocations;
        EXPECT_EQ(run(where, "module"), c.output);
    }
}

// The toolchain file's flags reach every file of a project whatever flags
// the user gives: CMAKE_<LANG>_FLAGS, which a user sets, only starts from a
// toolchain file's defaults, and a user's own would replace them. They
// follow the user's on the command line, so none of the user's undoes them
// (-fPIC here).
TEST_F(CxxModule, ConsoleFlagsSurviveTheUsersOwn)
{
    const std::string console = "-mcpu=750 -fno-pic -fno-PIE -msdata=none -G 0";
    EXPECT_EQ(cFlags, console);
    EXPECT_EQ(cxxFlags, console + " -fno-use-cxa-atexit");
    ProjectFlags own = projectFlags(dir / "own-flags", "-DCMAKE_C_FLAGS='-O2 -g' -DCMAKE_CXX_FLAGS='-O2 -g -fPIC'");
    ASSERT_EQ(own.error, "");
    EXPECT_EQ(own.c, "-O2 -g " + console);
    EXPECT_EQ(own.cxx, "-O2 -g -fPIC " + console + " -fno-use-cxa-atexit");
}

// A module with an abstract class, Shape, whose virtual destructor has
// `destructorBody`, and a class derived from it whose area _prolog prints.
std::string abstractShapes(const std::string& destructorBody)
{
    return "#include <marvesk/os/OS.h>\n"
           "extern \"C\" void _prolog(void);\n"
           "class Shape {\n"
           "public:\n"
           "    virtual ~Shape() " + destructorBody + "\n"
           "    virtual int Area() const = 0;\n"
           "};\n"
           "class Square : public Shape {\n"
           "public:\n"
           "    explicit Square(int side) : side_(side) {}\n"
           "    int Area() const override { return side_ * side_; }\n"
           "private:\n"
           "    int side_;\n"
           "};\n"
           "static int AreaOf(const Shape& shape) { return shape.Area(); }\n"
           "void _prolog(void) { Square square(3); OSReport(\"area %d\\n\", AreaOf(square)); }\n";
}

// A debug build (no optimisation) of a module with an abstract class: g++
// emits the abstract class's table of virtual functions, which names
// __cxa_pure_virtual in place of the pure virtual function. The examples'
// loader defines it, as a program that loads such a module must. Built
// with the flags using-the-kit.md gives a module in C++, the module imports
// nothing else of the C++ run time but operator delete.
TEST_F(CxxModule, DebugBuildOfAnAbstractClass)
{
    const fs::path where = folder("abstract");
    kittest::writeText(where / "shapes.cpp", abstractShapes("{}"));
    linkModule(where, "shapes", {"shapes.cpp"},
               "-O0 -g -fno-rtti -fno-sized-deallocation -fno-exceptions -fno-threadsafe-statics");
    auto listed = kittest::run({kittest::binPath("modweld").string(), "shapes.o"}, where);
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(kittest::readText(where / "import.lst"), "    OSReport\n    _ZdlPv\n    __cxa_pure_virtual\n");
    EXPECT_EQ(run(where, "shapes"), "area 9\n");
}

// An optimised build keeps the abstract class's table, and so imports
// __cxa_pure_virtual, as soon as the class's destructor does some work; with
// an empty destructor the name is dropped. A program that loads modules in
// C++ defines it whatever the build.
TEST_F(CxxModule, OptimisedAbstractClassImportsPureVirtualWhenItsDestructorWorks)
{
    const fs::path where = folder("abstract-optimised");
    struct Case {
        const char* destructor;
        const char* opt;
        const char* imports;
        const char* output;
    } cases[] = {
        {"{ OSReport(\"shape gone\\n\"); }", "-O2", "    OSReport\n    _ZdlPv\n    __cxa_pure_virtual\n",
         "area 9\nshape gone\n"},
        {"{ OSReport(\"shape gone\\n\"); }", "-Os", "    OSReport\n    _ZdlPv\n    __cxa_pure_virtual\n",
         "area 9\nshape gone\n"},
        {"{}", "-O2", "    OSReport\n    _ZdlPv\n", "area 9\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.opt) + " " + c.destructor);
        kittest::writeText(where / "shapes.cpp", abstractShapes(c.destructor));
        linkModule(where, "shapes", {"shapes.cpp"},
                   std::string(c.opt) + " -fno-rtti -fno-sized-deallocation -fno-exceptions -fno-threadsafe-statics");
        auto listed = kittest::run({kittest::binPath("modweld").string(), "shapes.o"}, where);
        ASSERT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(kittest::readText(where / "import.lst"), c.imports);
        EXPECT_EQ(run(where, "shapes"), c.output);
    }
}

// The page's table of what a module in C++ imports from the C++ run time
// and the flag that avoids it, held against the compiler: for each row, a
// module that has what the row names imports each name the row gives
// without the flag, and none of them with it. Every case here has its row.
TEST_F(CxxModule, RunTimeNamesAndTheFlagsThatAvoidThem)
{
    const std::map<std::string, std::string> modules = {
        {"-fno-use-cxa-atexit", "struct Last { ~Last(); };\nLast last;\n"},
        {"-fno-rtti", "struct Shape { virtual int Area() const; };\nint Shape::Area() const { return 0; }\n"},
        {"-fno-sized-deallocation", "struct Shape { virtual ~Shape(); };\nShape::~Shape() {}\n"},
        {"-fno-exceptions", "struct Noisy { ~Noisy(); };\nvoid Work();\nint Use() { Noisy n; Work(); return 1; }\n"},
        {"-fno-threadsafe-statics",
         "struct Counter { Counter(); int n; };\nint Next() { static Counter c; return ++c.n; }\n"},
    };
    // The rows: | what the module has | the names, in backquotes | the flag, first in backquotes |
    const std::string page = kittest::readText(KIT_SOURCE_DIR "/docs/using-the-kit.md");
    const std::string header = "| a module that has | imports | unless compiled with |\n|---|---|---|\n";
    size_t at = page.find(header);
    ASSERT_NE(at, std::string::npos) << "no table of the C++ run time's names in using-the-kit.md";
    std::istringstream rows(page.substr(at + header.size()));
    const std::regex quoted("`([^`]*)`"), symbol("[A-Za-z_][A-Za-z0-9_]*");
    std::set<std::string> covered;
    for (std::string row; std::getline(rows, row) && row.starts_with("|");) {
        SCOPED_TRACE(row);
        std::vector<std::string> columns;
        for (size_t from = 1, bar; (bar = row.find('|', from)) != std::string::npos; from = bar + 1)
            columns.push_back(row.substr(from, bar - from));
        ASSERT_EQ(columns.size(), 3u);
        std::vector<std::string> names;
        for (std::sregex_iterator m(columns[1].begin(), columns[1].end(), quoted), end; m != end; ++m)
            if (std::regex_match((*m)[1].str(), symbol)) names.push_back((*m)[1]);
        std::smatch flagMatch;
        ASSERT_TRUE(std::regex_search(columns[2], flagMatch, quoted));
        const std::string flag = flagMatch[1];
        ASSERT_TRUE(modules.contains(flag)) << "no case here for " << flag;
        ASSERT_FALSE(names.empty());
        covered.insert(flag);

        const fs::path where = folder("names" + flag);
        kittest::writeText(where / "module.cpp", modules.at(flag));
        std::string without = " " + cxxFlags + " ";
        if (size_t given = without.find(" " + flag + " "); given != std::string::npos) without.erase(given, flag.size() + 1);
        for (bool with : {false, true}) {
            ppc::sh(where, "powerpc-linux-gnu-g++" + without + (with ? flag : "") +
                               " -O2 -c module.cpp -o code.o && powerpc-linux-gnu-ld -r -T " + kExamples +
                               "/module.ld code.o -o module.o");
            auto listed = kittest::run({kittest::binPath("modweld").string(), "module.o"}, where);
            ASSERT_EQ(listed.status, 0) << listed.err;
            const std::string imports = kittest::readText(where / "import.lst");
            for (const std::string& name : names)
                EXPECT_EQ(imports.find("    " + name + "\n") != std::string::npos, !with)
                    << name << (with ? " with " : " without ") << flag << ":\n" << imports;
        }
    }
    for (const auto& [flag, source] : modules) EXPECT_TRUE(covered.contains(flag)) << flag << " has no row";
}

// A module placed after one whose .bss ends off a word: its code lands on a
// word whatever alignment of 1 or 2 its header gives, as modweld writes it
// for an assembler's code section (which asks for no alignment) and as a
// damaged header may say. pad's .bss is 41 bytes.
TEST_F(CxxModule, CodeLandsOnAWordAfterAnOddSizedBss)
{
    const fs::path where = folder("odd-bss");
    kittest::writeText(where / "pad.c", "#include <marvesk/os/OS.h>\n"
                                        "void _prolog(void);\nvoid _epilog(void);\n"
                                        "char pad[41] __attribute__((aligned(4)));\n"
                                        "void _prolog(void) { pad[40] = 1; OSReport(\"pad: _prolog\\n\"); }\n"
                                        "void _epilog(void) { OSReport(\"pad: _epilog %d\\n\", pad[40]); }\n");
    kittest::writeText(where / "word.s", "    .section .rodata\nmessage: .string \"word: _prolog\\n\"\n"
                                         "    .text\n    .globl _prolog\n_prolog:\n"
                                         "    mflr 0\n    stwu 1, -16(1)\n    stw 0, 20(1)\n"
                                         "    lis 3, message@ha\n    addi 3, 3, message@l\n    crxor 6, 6, 6\n"
                                         "    bl OSReport\n"
                                         "    lwz 0, 20(1)\n    addi 1, 1, 16\n    mtlr 0\n    blr\n");
    kittest::writeText(where / "word.c", "#include <marvesk/os/OS.h>\n"
                                         "void _prolog(void);\n"
                                         "void _prolog(void) { OSReport(\"word: _prolog\\n\"); }\n");
    linkModule(where, "pad", {"pad.c"}, "-O2");
    const std::string want = "pad: _prolog\nword: _prolog\npad: _epilog 1\n";
    struct Case {
        const char* name;
        const char* source;
        uint32_t align; // written into the header, 0 to keep modweld's
    } cases[] = {
        {"assembled", "word.s", 0},
        {"align 1", "word.c", 1},
        {"align 2", "word.c", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        linkModule(where, "word", {c.source}, "-O2");
        auto made = kittest::run({kittest::binPath("modweldD").string(), "pad.o", "word.o", (dir / "loader").string()}, where);
        ASSERT_EQ(made.status, 0) << made.err;
        auto pad = kittest::readFile(where / "pad.rel"), word = kittest::readFile(where / "word.rel");
        ASSERT_EQ(kit::loadBe32(&pad[32]), 41u); // bssSize
        if (c.align != 0) {
            kit::storeBe32(&word[64], c.align);
            kittest::writeFile(where / "word.rel", word);
        }
        EXPECT_EQ(kit::loadBe32(&word[64]), c.align ? c.align : 1u); // align
        auto r = kittest::shell("qemu-ppc -cpu 750 " + (dir / "loader").string() + " pad.rel word.rel", where);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, want);
    }
}

// What the loader refuses of code, before any module runs (pad, loaded
// first, prints from its _prolog): files modweld writes from objects
// assembled so, with code it would run off a word or past its section.
TEST_F(CxxModule, LoaderRefusesCodeOffAWordBeforeAnyModuleRuns)
{
    const fs::path where = folder("off-word");
    kittest::writeText(where / "pad.c", "#include <marvesk/os/OS.h>\n"
                                        "void _prolog(void);\n"
                                        "void _prolog(void) { OSReport(\"pad: _prolog\\n\"); }\n");
    linkModule(where, "pad", {"pad.c"}, "-O2");
    struct Case {
        const char* name;
        const char* source;
        bool moduleLd; // linked with module.ld, or the assembler's object as it is
        const char* reason;
    } cases[] = {
        // .init (aligned to 1) follows the 2 bytes of .text in the object.
        {"code", "    .text\n    .short 0\n    .section .init,\"ax\",@progbits\n    .globl _prolog\n_prolog: blr\n", false,
         "a section of code lies off a word"},
        // _epilog's word runs 2 bytes past the end of .text.
        {"entry", "    .text\n    .globl _prolog, _epilog\n_prolog: blr\n_epilog: .short 0x4e80\n", true,
         "an entry point lies outside its section"},
        // A branch into the program, 2 bytes into OSReport.
        {"branch", "    .text\n    .globl _prolog\n_prolog: b OSReport+2\n", true, "a branch's target lies off a word"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("off-") + c.name;
        kittest::writeText(where / (name + ".s"), c.source);
        if (c.moduleLd)
            linkModule(where, name, {name + ".s"}, "");
        else
            ppc::sh(where, "powerpc-linux-gnu-as " + name + ".s -o " + name + ".o");
        auto r = load(where, {"pad", name});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "loader: " + name + ".rel: " + c.reason + "\n");
    }
}

} // namespace
