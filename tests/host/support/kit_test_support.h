// Helpers for host tests: run a program and capture what it says, work in a
// fresh temporary folder, read and write whole files, find outside tools.
#ifndef KIT_TEST_SUPPORT_H
#define KIT_TEST_SUPPORT_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kittest {

struct RunResult {
    int status = -1;        // exit status, or 128+signal when killed
    std::string out;        // standard output
    std::string err;        // standard error
};

// Runs argv[0] with the given arguments (no shell), in cwd when not empty,
// feeding `input` on standard input.
RunResult run(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {},
              const std::string& input = {});

// Runs a shell command line (for pipelines with outside tools).
RunResult shell(const std::string& command, const std::filesystem::path& cwd = {});

// Path of a program or library built in this tree (bin/<name>).
std::filesystem::path binPath(const std::string& name);

// True when an outside program is on PATH.
bool haveProgram(const std::string& name);

// argv as it runs on a system without /proc (Hidden::Proc), or where
// /proc/self/fd does not lead to the program's descriptors
// (Hidden::Descriptors): in a mount namespace of its own (unshare(1)), an
// empty file system mounted over that folder. Empty where that cannot be
// set up here (not root, no unshare, no mount namespaces).
enum class Hidden { Proc, Descriptors };
std::vector<std::string> withoutProc(Hidden hidden, const std::vector<std::string>& argv);

std::vector<uint8_t> readFile(const std::filesystem::path& path);
std::string readText(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& data);
void writeText(const std::filesystem::path& path, const std::string& text);

// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::filesystem::path& folder);

// The lines of a program's output, each ended by a newline (an unended last
// line is left out).
std::vector<std::string> lines(const std::string& text);

// How many times `piece` stands in `text` (a trace, a program's output).
size_t countOf(const std::string& text, const std::string& piece);

// A fixture that gives each test its own empty folder, removed afterwards.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::filesystem::path dir;
};

} // namespace kittest

#define KIT_REQUIRE_PROGRAM(name)                                             \
    do {                                                                      \
        if (!::kittest::haveProgram(name)) GTEST_SKIP() << name " not found"; \
    } while (0)

#endif
