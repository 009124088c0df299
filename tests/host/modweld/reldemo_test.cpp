// The demo relocatable modules end to end: built with the PowerPC cross
// compiler and the module link step, turned into module files by modweld
// against a test-only loader (tests/target/reldemo/relhost.c, which also
// plays the kit), then loaded and run under qemu-ppc.
#include <random>
#include <regex>

#include "kit_test_support.h"
#include "ppc_tools.h"

namespace fs = std::filesystem;

namespace {

// Builds the modules and the loader once per suite in a shared folder; the tests then run the
// loader there and compare its output.
class RelDemo : public ::testing::Test {
protected:
    // Stays empty when a tool is absent, which SetUp takes as the signal to skip.
    static inline fs::path dir;
    // Collects the failed steps with their output. It is kept for SetUp to assert on, so that
    // every test of the suite reports a broken build.
    static inline std::string buildError;

    static void SetUpTestSuite()
    {
        for (const char* tool : {"powerpc-linux-gnu-gcc", "powerpc-linux-gnu-ld", "qemu-ppc"})
            if (!kittest::haveProgram(tool)) return;
        // The random number keeps runs that happen at the same time out of each other's folder.
        dir = fs::temp_directory_path() / ("kit-RelDemo-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
        const std::string demo = KIT_SOURCE_DIR "/demos/reldemo";
        // The order matters: modweldD reads both objects and the relhost executable, so it comes
        // last.
        const std::string steps[] = {
            "bash " + demo + "/make-module.sh moda.o " + demo + "/module-tables.ld " + demo + "/src/a.c",
            "bash " + demo + "/make-module.sh modb.o " + demo + "/module.ld " + demo + "/src/b.c",
            "powerpc-linux-gnu-gcc -O2 -static -no-pie -fno-pic -msdata=none -G0 -Wall -Wextra -Werror "
            "-Wl,-z,noexecstack " KIT_SOURCE_DIR "/tests/target/reldemo/relhost.c -o relhost",
            kittest::binPath("modweldD").string() + " moda.o modb.o relhost",
        };
        for (auto& step : steps) {
            auto r = kittest::shell(step, dir);
            // Output on stderr counts as a build error even when the step succeeds, so warnings
            // fail the tests. In that case the later steps still run; a non-zero status stops the
            // build at once.
            if (r.status != 0 || !r.err.empty()) {
                buildError += step + "\n" + r.out + r.err;
                if (r.status != 0) return;
            }
        }
    }
    static void TearDownTestSuite()
    {
        // The folder stays behind after a failed build so that its contents can be inspected.
        if (!dir.empty() && buildError.empty()) fs::remove_all(dir);
    }
    void SetUp() override
    {
        if (dir.empty()) GTEST_SKIP() << "PowerPC tools or qemu-ppc not found";
        ASSERT_EQ(buildError, "");
    }
    // Runs the loader on the big-endian PowerPC emulator with the given arguments and expects
    // status 0 and nothing on stderr.
    static std::string run(const std::string& args)
    {
        auto r = kittest::shell("qemu-ppc ./relhost " + args, dir);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return r.out;
    }
    // Frame lines with their addresses masked, and how many there were.
    static std::string masked(const std::string& out, int* frames)
    {
        // The pattern includes the newline, so neighbouring frame lines turn into neighbouring
        // FRAME lines, which the last step folds into a single FRAMES line. The expected text then
        // depends on neither the addresses nor the depth of the stack; the depth is handed back
        // through `frames`.
        static const std::regex frame(R"(0x[0-9a-f]{8}:   0x[0-9a-f]{8}    0x[0-9a-f]{8}\n)");
        *frames = int(std::distance(std::sregex_iterator(out.begin(), out.end(), frame), std::sregex_iterator()));
        std::string once = std::regex_replace(out, frame, "FRAME\n");
        return std::regex_replace(once, std::regex("(FRAME\n)+"), "FRAMES\n");
    }
};

// With B absent, A's call into it ends in A's _unresolved, which prints the error and the stack
// and then returns, so the epilog output still follows.
TEST_F(RelDemo, ModuleAAloneCallsItsUnresolved)
{
    int frames = 0;
    EXPECT_EQ(masked(run("moda.rel"), &frames),
              "Hi! I'm class A! (1)\n"
              "Hi! I'm class A! (2)\n"
              "Hello, I'm MainA()! 0 1\n"
              "Hi! I'm class A! (3)\n"
              "3 + 4 = 7\n"
              "\n"
              "Error: A called an unlinked function.\n"
              "Address:      Back Chain    LR Save\n"
              "FRAMES\n"
              "\n"
              "Bye! I'm class A! (3)\n"
              // _epilog: StaticA02 before StaticA01
              "Bye! I'm class A! (2)\n"
              "Bye! I'm class A! (1)\n");
    // The exact depth depends on how the loader was compiled, so only the limits are checked.
    EXPECT_GE(frames, 1);
    EXPECT_LE(frames, 16);
}

// The same start as with A alone, but the call that was unlinked there now reaches B. The class A
// counter runs on across both modules, which shows that they share one variable.
TEST_F(RelDemo, WithModuleBLoadedBAnswers)
{
    EXPECT_EQ(run("moda.rel modb.rel"),
              "Hi! I'm class A! (1)\n"
              "Hi! I'm class A! (2)\n"
              "Hello, I'm MainA()! 0 1\n"
              "Hi! I'm class A! (3)\n"
              "3 + 4 = 7\n"
              "Yes, I'm B.\n"
              "Bye! I'm class A! (3)\n"
              // B's _prolog: its statics share A's counter
              "Hi! I'm class A! (3)\n"
              "Hi! I'm class B! (1)\n"
              "Hi! I'm class A! (4)\n"
              "Hi! I'm class B! (2)\n"
              "Hello, I'm MainB()!\n"
              "5 + 6 = 11\n"
              "Hi! I'm class A! (5)\n"
              "Hi! I'm class B! (3)\n"
              "Yes, I'm A.\n"
              "Bye! I'm class B! (3)\n"
              "Bye! I'm class A! (5)\n"
              // epilogs in reverse load order, newest static first
              "Bye! I'm class B! (2)\n"
              "Bye! I'm class A! (4)\n"
              "Bye! I'm class B! (1)\n"
              "Bye! I'm class A! (3)\n"
              "Bye! I'm class A! (2)\n"
              "Bye! I'm class A! (1)\n");
}

TEST_F(RelDemo, StackWalkStopsAtSixteenFramesOrTheRootFrame)
{
    const std::string header = "\nError: B called an unlinked function.\nAddress:      Back Chain    LR Save\n";
    // Only the frame count matters here, so the masked text is dropped. Both chains are longer
    // than the limit of 16.
    int frames = 0;
    masked(run("--deep 20 moda.rel"), &frames);
    EXPECT_EQ(frames, 16);
    masked(run("--fake-chain 20,0 modb.rel"), &frames);
    EXPECT_EQ(frames, 16);
    // A crafted chain of three frames whose root ends in 0xFFFFFFFF.
    std::string out = run("--fake-chain 3,0xffffffff modb.rel");
    std::smatch m;
    // The chain's address is known only at run time, so it is taken from the first frame line and
    // the other addresses are derived from it.
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(^0x([0-9a-f]{8}):)", std::regex::multiline)));
    uint32_t f0 = uint32_t(std::stoul(m[1], nullptr, 16));
    char want[256];
    // The frames lie 16 bytes apart, with saved LR values 4 apart. If the first were at 0x1000,
    // the rows would link 0x1000 to 0x1010, 0x1010 to 0x1020, and 0x1020 to 0xffffffff. The root
    // frame is still printed before the walk stops.
    std::snprintf(want, sizeof want,
                  "0x%08x:   0x%08x    0x80003000\n0x%08x:   0x%08x    0x80003004\n"
                  "0x%08x:   0xffffffff    0x80003008\n\n",
                  f0, f0 + 16, f0 + 16, f0 + 32, f0 + 32);
    EXPECT_EQ(out, header + want);
}

// Compares the entry points modpeer prints with the symbol values in the object the module was
// made from.
TEST_F(RelDemo, ModuleFilesCarryTheEntryPoints)
{
    auto r = kittest::run({kittest::binPath("modpeer").string(), "moda.rel"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* entry : {"_prolog", "_epilog", "_unresolved"}) {
        uint32_t value = 0;
        for (auto& [name, sym] : ppc::symbols(dir / "moda.o"))
            if (name == entry) value = sym.value;
        // Zero also means that the symbol was not found, so the test needs entry points away from
        // the start of their section.
        EXPECT_NE(value, 0u) << entry;
        char line[64];
        // Rebuilds a line of the dump: the name without its underscore, padded to 18 columns, then
        // eight hex digits and an h.
        std::snprintf(line, sizeof line, "%-18s%08xh\n", entry + 1, value);
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    }
    // Only the relocation types a module file can carry.
    auto types = ppc::sh(dir, "powerpc-linux-gnu-readelf -rW moda.o modb.o | grep -Eo 'R_PPC_[A-Z0-9_]+' | sort -u");
    EXPECT_EQ(types, "R_PPC_ADDR16_HA\nR_PPC_ADDR16_LO\nR_PPC_ADDR32\nR_PPC_REL24\n");
    // The string file holds the objects' full paths in command-line order, each closed by a NUL,
    // although the link step was given relative names.
    EXPECT_EQ(kittest::readText(dir / "relhost.str"), (dir / "moda.o").string() + '\0' + (dir / "modb.o").string() + '\0');
}

// This link gets the two objects but no loader executable, and the names that need resolving end
// up in import.lst.
TEST_F(RelDemo, ImportListNamesTheKitAndTheOtherModule)
{
    auto r = kittest::run({kittest::binPath("modweld").string(), "moda.o", "modb.o"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string list = kittest::readText(dir / "import.lst");
    // The mangled names are A::count and operator delete(void*). The spaces in front and the
    // newline behind keep a name from matching as part of a longer one.
    for (const char* name : {"IsAThere", "IsBThere", "OSGetStackPointer", "OSReport", "_ZN1A5countE", "_ZdlPv"})
        EXPECT_NE(list.find(std::string("    ") + name + "\n"), std::string::npos) << name << "\n" << list;
}

} // namespace
