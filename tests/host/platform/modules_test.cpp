// Loading libraries and finding entries by name and by ordinal.
#include <filesystem>

#include <gtest/gtest.h>

#include "child.h"
#include "kit_test_support.h"
#include "zv/modules.h"

using namespace zv;

namespace {

using IntFn = int (*)();

std::string Lib(const char* name) { return kittest::binPath(name).string(); }

// The library's table lists OrdHidden with a null name under ordinal 2. The symbol itself must
// stay out of the dynamic table, or it could be found by name after all.
TEST(Modules, OrdinalOnlyEntryIsNotADynamicSymbol) {
    KIT_REQUIRE_PROGRAM("nm");
    auto r = kittest::shell("nm -D --defined-only '" + Lib("libzvordA.so") + "'");
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("OrdNamed"), std::string::npos);
    EXPECT_NE(r.out.find("zv_export_table"), std::string::npos);
    EXPECT_EQ(r.out.find("OrdHidden"), std::string::npos);
    EXPECT_EQ(r.out.find("privateValue"), std::string::npos);
}

TEST(Modules, LookupByNameAndByOrdinal) {
    HMODULE m = LoadLibraryA(Lib("libzvordA.so").c_str());
    ASSERT_NE(m, nullptr);
    auto named = reinterpret_cast<IntFn>(GetProcAddress(m, "OrdNamed"));
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named(), 1);
    // Ordinal 1 and the name belong to the same table row, so both lookups give the same address.
    EXPECT_EQ(reinterpret_cast<IntFn>(GetProcAddressOrdinal(m, 1)), named);
    auto hidden = reinterpret_cast<IntFn>(GetProcAddressOrdinal(m, 2));
    ASSERT_NE(hidden, nullptr);
    // OrdHidden returns 1000 + privateValue, and privateValue is 1 in this library.
    EXPECT_EQ(hidden(), 1001);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(m, "OrdHidden"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    // 0 is the ordinal of the row that ends the table and must not match it; 3 is the first one
    // past the last entry.
    for (uint32_t unknown : {0u, 3u, 15u, 65535u}) {
        SetLastError(0);
        EXPECT_EQ(GetProcAddressOrdinal(m, unknown), nullptr) << unknown;
        EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    }
    // Symbols of libraries it depends on are not its exports.
    EXPECT_EQ(GetProcAddress(m, "_ZN2zv12GetLastErrorEv"), nullptr);
    EXPECT_TRUE(FreeLibrary(m));
}

// Both libraries define privateValue and OrdNamed. If the loader merged equal names, the one
// loaded first would win and b would answer 1 and 1001 instead of 2 and 1002.
TEST(Modules, SameNamedGlobalsStayPrivateToEachLibrary) {
    HMODULE a = LoadLibraryA(Lib("libzvordA.so").c_str());
    HMODULE b = LoadLibraryA(Lib("libzvordB.so").c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<IntFn>(GetProcAddress(a, "OrdNamed"))(), 1);
    EXPECT_EQ(reinterpret_cast<IntFn>(GetProcAddress(b, "OrdNamed"))(), 2);
    EXPECT_EQ(reinterpret_cast<IntFn>(GetProcAddressOrdinal(b, 2))(), 1002);
    FreeLibrary(a);
    FreeLibrary(b);
}

// A library already in the process is the one a load by name gives, even
// when it came from another folder: a second copy would be a second
// instance with its own state.
TEST(Modules, LoadByNameReturnsTheLibraryAlreadyLoaded) {
    // mkdtemp writes the chosen name into its argument, so this has to be a writable array.
    char tmpl[] = "/tmp/zvord-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string folder = tmpl;
    std::string copy = folder + "/libzvordA.so";
    std::filesystem::copy_file(Lib("libzvordA.so"), copy, std::filesystem::copy_options::overwrite_existing);
    HMODULE first = LoadLibraryA(copy.c_str());
    ASSERT_NE(first, nullptr);
    HMODULE byName = LoadLibraryA("libzvordA.so");
    ASSERT_NE(byName, nullptr);
    // Equal addresses prove one instance: a second copy would be mapped somewhere else.
    EXPECT_EQ(GetProcAddressOrdinal(byName, 2), GetProcAddressOrdinal(first, 2));
    FreeLibrary(byName);
    FreeLibrary(first);
    std::filesystem::remove_all(folder);
}

TEST(Modules, WindowsNamesAndTheMapSetting) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA("no-such-library.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    // Pairs of name=path separated by commas. The first does not match and is passed over;
    // "ORD.dll" matches the request for "ord.dll", so case is ignored.
    setenv("ZV_DLL_MAP", ("other.dll=/nowhere.so,ORD.dll=" + Lib("libzvordB.so")).c_str(), 1);
    HMODULE m = LoadLibraryA("ord.dll");
    // Cleared before the ASSERT below can leave the test, so the map does not affect later loads.
    unsetenv("ZV_DLL_MAP");
    ASSERT_NE(m, nullptr);
    // The answer 2 is the value of libzvordB.so, the file the map points to.
    EXPECT_EQ(reinterpret_cast<IntFn>(GetProcAddress(m, "OrdNamed"))(), 2);
    FreeLibrary(m);
}

}  // namespace
