// The shared library as the tools see it: exactly the eleven exports,
// loadable by file name through the kit's module loader, which takes no
// other folder for the program's own.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kit_test_support.h"
#include "modload.h"
#include "nibblecraft/nibblecraft.h"

namespace {

const std::set<std::string> kExports = {
    "decode", "encode", "getBytesForAdpcmBuffer", "getBytesForAdpcmInfo", "getBytesForAdpcmSamples",
    "getBytesForPcmBuffer", "getBytesForPcmSamples", "getLoopContext", "getNibbleAddress",
    "getNibblesForNSamples", "getSampleForAdpcmNibble",
};

std::set<std::string> definedDynamicSymbols(const std::filesystem::path& lib)
{
    kittest::RunResult r = kittest::shell("nm -D --defined-only '" + lib.string() + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> names;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string address, type, name;
        if (words >> address >> type >> name)
            names.insert(name);
    }
    return names;
}

TEST(NibbleExports, ExactlyTheApiInBothBuilds)
{
    KIT_REQUIRE_PROGRAM("nm");
    for (const char* lib : {"libnibblecraft.so", "checking/libnibblecraft.so"}) {
        SCOPED_TRACE(lib);
        ASSERT_TRUE(std::filesystem::exists(kittest::binPath(lib)));
        EXPECT_EQ(definedDynamicSymbols(kittest::binPath(lib)), kExports);
    }
}

TEST(ModuleLoader, BindsEveryEntryByName)
{
    kit::ModuleHandle lib = kit::moduleOpen(kittest::binPath("libnibblecraft.so").c_str());
    ASSERT_NE(lib, nullptr) << kit::moduleLastError();
    for (const std::string& name : kExports)
        EXPECT_NE(kit::moduleSymbol(lib, name.c_str()), nullptr) << name;
    auto info = reinterpret_cast<uint32_t (*)()>(kit::moduleSymbol(lib, "getBytesForAdpcmInfo"));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info(), 46u);
    // Internal functions are not reachable.
    EXPECT_EQ(kit::moduleSymbol(lib, "_ZN11nibblecraft18designCoefficientsEPKsjP7WTADPCM"), nullptr);
    EXPECT_NE(std::string(kit::moduleLastError()), "");
    kit::moduleClose(lib);
}

TEST(ModuleLoader, MissingLibraryFailsWithAReason)
{
    EXPECT_EQ(kit::moduleOpen("libno-such-library-anywhere.so"), nullptr);
    EXPECT_NE(std::string(kit::moduleLastError()), "");
    EXPECT_EQ(kit::moduleOpen(""), nullptr);
    EXPECT_EQ(kit::moduleSymbol(nullptr, "decode"), nullptr);
}

// A program started by a name relative to its folder, on a system without
// /proc, that then moves to another folder: the loader does not take that
// folder for the program's own, so a library of the name it loads there
// (a file of the program's name beside it) is not loaded. The second half
// runs in this test program, started again so.
class ModuleLoaderWithoutProc : public kittest::TempDirTest {};

TEST_F(ModuleLoaderWithoutProc, TheFolderAProgramMovedToIsNotTakenForItsOwn)
{
    if (const char* decoys = std::getenv("MODLOAD_DECOY_FOLDER")) {
        ASSERT_EQ(::chdir(decoys), 0);
        kit::ModuleHandle lib = kit::moduleOpen("libnibblecraft.so");
        EXPECT_TRUE(!lib || kit::moduleSymbol(lib, "getBytesForAdpcmInfo")) << "the library there was loaded";
        return;
    }
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe");
    std::filesystem::copy_file(kittest::binPath("libtonecask.so"), dir / "libnibblecraft.so");
    kittest::writeText(dir / program.filename(), "");
    const std::vector<std::string> argv = kittest::withoutProc(
        kittest::Hidden::Proc, {"env", "MODLOAD_DECOY_FOLDER=" + dir.string(), "./" + program.filename().string(),
                                "--gtest_filter=ModuleLoaderWithoutProc.*"});
    if (argv.empty()) GTEST_SKIP() << "cannot hide /proc here";
    const kittest::RunResult r = kittest::run(argv, program.parent_path());
    // The status is not looked at: without /proc the sanitizers' leak check
    // fails every run's end.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out << r.err;
}

} // namespace
