// C++ modules built with the kit's own files alone: the toolchain file's C++
// flags (read from cmake/ppc-linux.cmake by CMake itself) and the target
// examples' module.ld, made into module files by modweld against the
// examples' loader.c and run under qemu-ppc. A module's static objects must
// be constructed by its _prolog and destroyed inside its _epilog, through
// its own tables, and the module must import nothing of the C++ run time
// from the program that loads it.
#include <random>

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
        // The flags a project configured with the toolchain file starts from.
        kittest::writeText(dir / "flags.cmake", "include(" KIT_SOURCE_DIR "/cmake/ppc-linux.cmake)\n"
                                                "file(WRITE c.flags \"${CMAKE_C_FLAGS_INIT}\")\n"
                                                "file(WRITE cxx.flags \"${CMAKE_CXX_FLAGS_INIT}\")\n");
        auto r = kittest::shell("cmake -P flags.cmake", dir);
        if (r.status != 0) {
            setupError = "cmake -P flags.cmake\n" + r.out + r.err;
            return;
        }
        cFlags = kittest::readText(dir / "c.flags");
        cxxFlags = kittest::readText(dir / "cxx.flags");
        // The examples' loader, without libos.a: these modules import only
        // what loader.c defines itself.
        r = kittest::shell("powerpc-linux-gnu-gcc " + cFlags + " -O2 -static -no-pie -Wall -Wextra -Werror -I" KIT_SOURCE_DIR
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

    // Compiles `sources` (in `where`, C++ with the toolchain file's flags and
    // `opt`) and links them with module.ld into where/<name>.o.
    static void linkModule(const fs::path& where, const std::string& name, const std::vector<std::string>& sources,
                           const std::string& opt)
    {
        fs::create_directories(where);
        std::string objects;
        for (size_t i = 0; i < sources.size(); ++i) {
            std::string obj = name + "-" + std::to_string(i) + ".o";
            ppc::sh(where, "powerpc-linux-gnu-g++ " + cxxFlags + " " + opt + " -Wall -Wextra -Werror -I" KIT_SOURCE_DIR
                           "/include -c " + sources[i] + " -o " + obj);
            objects += " " + obj;
        }
        ppc::sh(where, "powerpc-linux-gnu-ld -r -T " + kExamples + "/module.ld" + objects + " -o " + name + ".o");
    }

    // modweld (checking build) against the loader, then the loader under
    // qemu-ppc: what it printed. modweld must not warn.
    static std::string run(const fs::path& where, const std::string& name)
    {
        auto made = kittest::run({kittest::binPath("modweldD").string(), name + ".o", (dir / "loader").string()}, where);
        EXPECT_EQ(made.status, 0) << made.err;
        EXPECT_EQ(made.err, "");
        auto r = kittest::shell("qemu-ppc -cpu 750 " + (dir / "loader").string() + " " + name + ".rel", where);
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

} // namespace
