// The shared library as the tools see it: exactly the eleven exports,
// loadable by file name through the kit's module loader.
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

} // namespace
