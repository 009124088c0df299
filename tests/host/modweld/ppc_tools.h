// Test helpers around the PowerPC binutils: assemble and compile fixtures in a
// test's folder and read back what readelf says about them.
#ifndef MODWELD_TEST_PPC_TOOLS_H
#define MODWELD_TEST_PPC_TOOLS_H

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kit_test_support.h"

namespace ppc {

#define PPC_REQUIRE_TOOLS()                              \
    do {                                                 \
        KIT_REQUIRE_PROGRAM("powerpc-linux-gnu-as");     \
        KIT_REQUIRE_PROGRAM("powerpc-linux-gnu-readelf"); \
    } while (0)

// Assembles `source` into dir/<name>.o; fails the test on assembler errors.
std::filesystem::path assemble(const std::filesystem::path& dir, const std::string& name,
                               const std::string& source);

// The system's python3 (the PATH one may be a slow version-manager shim).
std::string python();

// Runs a shell command in dir and fails the test when it does not succeed.
std::string sh(const std::filesystem::path& dir, const std::string& command);

struct Section {
    int index = 0;
    std::string type;
    uint32_t addr = 0, offset = 0, size = 0;
};
// Sections by name, from `readelf -S -W`.
std::map<std::string, Section> sections(const std::filesystem::path& file);

struct Symbol {
    uint32_t value = 0, size = 0;
    std::string type, bind, ndx;
};
// Symbols in table order with their names, from `readelf -s -W`.
std::vector<std::pair<std::string, Symbol>> symbols(const std::filesystem::path& file);

} // namespace ppc

#endif
