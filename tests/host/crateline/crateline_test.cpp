// crateline as a program: packing checked against dpf files built by an
// independent python struct script, the round trip through unpacking, the
// command line and its messages, and hostile packed discs.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "held_run.h"
#include "kit_test_support.h"

namespace fs = std::filesystem;
using kittest::run;

namespace {

const std::string kDiscGen = std::string(KIT_SOURCE_DIR) + "/tests/host/crateline/discgen.py";

std::string Tool(const char* name = "cratelineD") { return kittest::binPath(name).string(); }

void DiscGen(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"python3", kDiscGen};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
}

std::set<std::string> Listing(const fs::path& root, const std::string& skipBelow = {})
{
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        if (!skipBelow.empty() && rel.rfind(skipBelow, 0) == 0) continue;
        out.insert(rel + (e.is_directory() ? "/" : ""));
    }
    return out;
}

class CratelinePack : public kittest::TempDirTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CratelinePack, MatchesIndependentlyBuiltDpf)
{
    KIT_REQUIRE_PROGRAM("python3");
    for (const char* kind : {"tree", "mixed"}) {
        fs::path root = dir / kind;
        DiscGen({kind, root.string()});
        auto r = run({Tool(GetParam()), "-d", "src/disc.dlf", "packed.dpf"}, root);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(kittest::readFile(root / "packed.dpf"), kittest::readFile(root / "expected.dpf")) << kind;
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, CratelinePack, ::testing::Values("crateline", "cratelineD"));

class Crateline : public kittest::TempDirTest {};

TEST_F(Crateline, RoundTripNamesItemsFromTheTableAndRepacksIdentically)
{
    KIT_REQUIRE_PROGRAM("python3");
    DiscGen({"tree", dir.string()});
    ASSERT_EQ(run({Tool(), "-d", "src/disc.dlf", "disc.dpf"}, dir).status, 0);
    auto r = run({Tool(), "-u", "-e", "out", "disc.dpf"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(kittest::readText(dir / "out/disc.dlf"),
              "v1.00\n"
              "0x00000000,\"system0\"\n"
              "0x00000440,\"system1\"\n"
              "0x00002440,\"system2\"\n"
              "0x00010000,\"dvdroot/audio/a.bin\"\n"
              "0x00020000,\"\"\n"
              "0x00030000,\"dvdroot/b.bin\"\n"
              "0x00040000,\"dvdroot/x\"\n"
              "0x00040000,\"dvdroot/y\"\n"
              "0x00050000,\"dvdroot/z\"\n"
              "0x00060000,\"system3\"\n");
    std::set<std::string> expected = {"disc.dlf", "system0", "system1", "system2", "system3", "dvdroot/",
                                      "dvdroot/audio/", "dvdroot/audio/a.bin", "dvdroot/b.bin",
                                      "dvdroot/empty/", "dvdroot/x", "dvdroot/y", "dvdroot/z"};
    EXPECT_EQ(Listing(dir / "out"), expected);
    const std::pair<const char*, const char*> same[] = {
        {"system0", "src/boot.bin"}, {"system1", "src/bi2.bin"}, {"system2", "src/fst.bin"},
        {"dvdroot/audio/a.bin", "src/files/audio/a.bin"}, {"dvdroot/b.bin", "src/files/b.bin"},
        {"system3", "src/extra.bin"}, {"dvdroot/x", "src/files/x"}};
    for (auto [got, want] : same)
        EXPECT_EQ(kittest::readFile(dir / "out" / got), kittest::readFile(dir / want)) << got;

    ASSERT_EQ(run({Tool("crateline"), "-d", "out/disc.dlf", "again.dpf"}, dir).status, 0);
    EXPECT_EQ(kittest::readFile(dir / "again.dpf"), kittest::readFile(dir / "disc.dpf"));
}

TEST_F(Crateline, UnpackDefaultsAndRefusals)
{
    KIT_REQUIRE_PROGRAM("python3");
    DiscGen({"tree", dir.string()});
    ASSERT_EQ(run({Tool(), "-d", "src/disc.dlf"}, dir).status, 0);   // writes src/disc.dpf
    ASSERT_TRUE(fs::exists(dir / "src/disc.dpf"));

    // Without -e the folder is the dpf name without its extension; -d is
    // ignored with two warnings on standard output.
    auto r = run({Tool(), "-u", "-d", "x.dlf", "src/disc.dpf"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "cratelineD: Warning: You cannot specify dlf file name when unpacking\n"
                     "cratelineD: Warning: Ignored\n");
    EXPECT_TRUE(fs::exists(dir / "src/disc/disc.dlf"));

    // An existing folder is never written into.
    auto before = Listing(dir / "src/disc");
    r = run({Tool(), "-u", "-e", "src/disc", "src/disc.dpf"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cratelineD: Directory src/disc already exists. Can't extract.\n");
    EXPECT_EQ(Listing(dir / "src/disc"), before);

    // Nor is a symbolic link where the folder should be.
    fs::create_directory(dir / "elsewhere");
    fs::create_directory_symlink("elsewhere", dir / "link");
    r = run({Tool(), "-u", "-e", "link", "src/disc.dpf"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cratelineD: Directory link already exists. Can't extract.\n");
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

struct UnreadableDpfCase {
    const char* what;
    std::string err;
};

TEST_F(Crateline, UnpackCreatesNothingFromADpfItCannotRead)
{
    // The dpf is read and checked before the folder and the new dlf are
    // made: a dpf that fails there leaves the folder it is run in as it was.
    KIT_REQUIRE_PROGRAM("python3");
    DiscGen({"tree", dir.string()});
    ASSERT_EQ(run({Tool(), "-d", "src/disc.dlf", "disc.dpf"}, dir).status, 0);
    const std::vector<uint8_t> good = kittest::readFile(dir / "disc.dpf");
    ASSERT_GT(good.size(), 0x100u);
    auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + ptrdiff_t(n)); };
    std::vector<uint8_t> wrongMagic = good, manyItems = good;
    wrongMagic[0] ^= 0xFF;
    manyItems[23] = 0x7F;   // item count, little-endian word 5
    kittest::writeFile(dir / "header.dpf", cut(20));
    kittest::writeFile(dir / "table.dpf", cut(40));
    kittest::writeFile(dir / "data.dpf", cut(good.size() - 1));
    kittest::writeFile(dir / "magic.dpf", wrongMagic);
    kittest::writeFile(dir / "count.dpf", manyItems);
    kittest::writeFile(dir / "empty.dpf", {});
    fs::create_directory(dir / "folder.dpf");
    const std::string reading = "cratelineD: Error occurred when reading file\n";
    const UnreadableDpfCase cases[] = {
        {"missing", "cratelineD: Error occurred when opening file missing.dpf\nfopen: No such file or directory\n"},
        {"empty", reading},
        {"header", reading},   // shorter than its header
        {"table", "cratelineD: Broken dpf file: the data area begins past the end of the file\n"},
        {"data", "cratelineD: Broken dpf file: an item's data lies past the end of the file\n"},
        {"magic", "cratelineD: Specified file is not a dpf file\n"},
        {"count", "cratelineD: Broken dpf file: the item table overlaps the header or the data area\n"},
        {"folder", reading},
        {"locked", "cratelineD: Error occurred when opening file locked.dpf\nfopen: Permission denied\n"},
    };
    // Permission bits do not stop the superuser: the case is left out there.
    kittest::writeFile(dir / "locked.dpf", good);
    fs::permissions(dir / "locked.dpf", fs::perms::none);
    const bool superuser = geteuid() == 0;
    const auto before = Listing(dir);
    for (const auto& c : cases) {
        const std::string dpf = std::string(c.what) + ".dpf";
        if (superuser && dpf == "locked.dpf") continue;
        for (bool named : {false, true}) {
            SCOPED_TRACE(dpf + (named ? " -e out" : ""));
            std::vector<std::string> argv = {Tool(), "-u"};
            if (named) argv.insert(argv.end(), {"-e", "out"});
            argv.push_back(dpf);
            auto r = run(argv, dir);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(Listing(dir), before);
        }
    }
}

TEST_F(Crateline, UnpackThatFailsPartWayLeavesNoDlf)
{
    // Writes past 4 KiB fail (as on a full disc): system1, 8 KiB, cannot be
    // written. The items before it stay, whole; the one being written goes
    // (it is written under a temporary name), and the new dlf is written
    // only once every item is out. With SIGXFSZ ignored by the caller and
    // with its own action, as under a shell's ulimit -f.
    KIT_REQUIRE_PROGRAM("python3");
    KIT_REQUIRE_PROGRAM("bash");
    DiscGen({"tree", dir.string()});
    ASSERT_EQ(run({Tool(), "-d", "src/disc.dlf", "disc.dpf"}, dir).status, 0);
    for (const char* build : {"crateline", "cratelineD"}) {
        for (const char* signalAction : {"trap '' XFSZ; ", ""}) {
            SCOPED_TRACE(std::string(build) + (*signalAction ? ", SIGXFSZ ignored" : ""));
            fs::remove_all(dir / "out");
            auto r = kittest::shell(std::string("bash -c \"") + signalAction + "ulimit -f 4; exec '" + Tool(build) +
                                        "' -u -e out disc.dpf\"",
                                    dir);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, std::string(build) + ": Error occurred when writing the output file\n");
            EXPECT_EQ(Listing(dir / "out"), (std::set<std::string>{"system0"}));
            EXPECT_EQ(kittest::readFile(dir / "out/system0"), kittest::readFile(dir / "src/boot.bin"));
        }
    }
}

// A run interrupted while an item is half written (held in the middle of
// its copy, then the signal): the items before it stay, whole; the one in
// progress and its temporary name go; no dlf; the run ends by the signal.
TEST_F(Crateline, UnpackInterruptedMidItemLeavesOnlyWholeItems)
{
    KIT_REQUIRE_PROGRAM("python3");
    DiscGen({"tree", dir.string()});
    ASSERT_EQ(run({Tool(), "-d", "src/disc.dlf", "disc.dpf"}, dir).status, 0);
    for (const char* build : {"crateline", "cratelineD"}) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            SCOPED_TRACE(std::string(build) + " " + std::to_string(sig));
            fs::remove_all(dir / "out");
            // system1 (8 KiB) is the second item copied.
            kittest::HeldRun unpack({Tool(build), "-u", "-e", "out", "disc.dpf"}, dir, "hold=copy_file_range#2");
            ASSERT_EQ(unpack.nextCall(), "copy_file_range");
            EXPECT_EQ(Listing(dir / "out").count("system0"), 1u);
            EXPECT_EQ(Listing(dir / "out").size(), 2u);  // and the item in progress
            unpack.signal(sig);
            EXPECT_EQ(unpack.wait(), 128 + sig) << unpack.output();
            EXPECT_EQ(Listing(dir / "out"), (std::set<std::string>{"system0"}));
            EXPECT_EQ(kittest::readFile(dir / "out/system0"), kittest::readFile(dir / "src/boot.bin"));
        }
    }
}

// Every signal that ends a run, held at the open of the new dlf (under
// whatever name it is opened): every item stays, whole; no dlf and no
// temporary file is left; the run ends by the signal.
TEST_F(Crateline, UnpackInterruptedAtTheDlfLeavesNoPartOfIt)
{
    KIT_REQUIRE_PROGRAM("python3");
    DiscGen({"tree", dir.string()});
    ASSERT_EQ(run({Tool(), "-d", "src/disc.dlf", "disc.dpf"}, dir).status, 0);
    ASSERT_EQ(run({Tool(), "-u", "-e", "whole", "disc.dpf"}, dir).status, 0);
    std::set<std::string> items = Listing(dir / "whole");
    ASSERT_EQ(items.erase("disc.dlf"), 1u);
    // SIGQUIT would dump a core into the folder.
    rlimit coreBefore {};
    ::getrlimit(RLIMIT_CORE, &coreBefore);
    const rlimit noCore{0, coreBefore.rlim_max};
    ::setrlimit(RLIMIT_CORE, &noCore);
    for (const char* build : {"crateline", "cratelineD"}) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
            SCOPED_TRACE(std::string(build) + " " + std::to_string(sig));
            fs::remove_all(dir / "out");
            // The signal's own action in the run, also where this test
            // was started with it ignored (an ignored one ends no run).
            struct sigaction ownAction {}, before {};
            ownAction.sa_handler = SIG_DFL;
            ::sigaction(sig, &ownAction, &before);
            kittest::HeldRun unpack({Tool(build), "-u", "-e", "out", "disc.dpf"}, dir, "hold=openat");
            ::sigaction(sig, &before, nullptr);
            std::string call;
            while (!(call = unpack.nextCall()).empty() && call.find("disc.dlf") == std::string::npos)
                unpack.resume();
            ASSERT_NE(call, "") << unpack.output();
            unpack.signal(sig);
            EXPECT_EQ(unpack.wait(), 128 + sig) << unpack.output();
            EXPECT_EQ(Listing(dir / "out"), items);
            for (const std::string& item : items)
                if (item.back() != '/') {
                    EXPECT_EQ(kittest::readFile(dir / "out" / item), kittest::readFile(dir / "whole" / item)) << item;
                }
        }
    }
    ::setrlimit(RLIMIT_CORE, &coreBefore);
}

struct CliCase {
    std::vector<std::string> args;
    int status;
    std::string errStart;     // standard error begins with this
    const char* creates;      // a file that must exist afterwards, or null
};

TEST_F(Crateline, CommandLine)
{
    fs::create_directories(dir / "sub");
    kittest::writeText(dir / "sub/a.bin", "A");
    kittest::writeText(dir / "sub/disc.dlf", "v1.00\n0,\"a.bin\"\n");
    const std::string usage = "\nPack/unpack dlf file and dvdroot\nUsage:  cratelineD [-u] [-e dir] [-d dlf] [-hvV] [dpffile]\n";
    const CliCase cases[] = {
        {{"-h"}, 0, usage, nullptr},
        {{"-v", "-x", "-h"}, 0, usage, nullptr},
        {{"-u", "-V"}, 0, "dlf/dvdroot packager ver.1.01\n", nullptr},
        {{}, 1, "cratelineD: You need to specify dlf file name when packing\n" + usage, nullptr},
        {{"-u", "-d", "sub/disc.dlf"}, 1, "cratelineD: You need to specify dpf file name when unpacking\n", nullptr},
        {{"-d", "sub/disc.dlf", "a.dpf", "b.dpf"}, 1, usage, nullptr},
        {{"-d"}, 1, "cratelineD: Option -d needs an argument\n", nullptr},
        {{"-d", std::string(288, 'n')}, 1, "cratelineD: Name is longer than 287 characters", nullptr},
        {{"-x", "-d", "sub/disc.dlf"}, 0, "", "sub/disc.dpf"},
        {{"-de", "sub/disc.dlf", "folder", "named.dpf"}, 0, "", "named.dpf"},
        {{"-v", "-d", "sub/disc.dlf"}, 0, "suffix: sub/disc\ndlf : sub/disc.dlf\nout : sub/disc.dpf\n", nullptr},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {Tool()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run(argv, dir);
        std::string what = c.args.empty() ? "(none)" : c.args[0] + " ...";
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
        EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart) << what;
        if (c.creates) {
            EXPECT_TRUE(fs::exists(dir / c.creates)) << c.creates;
        }
    }
    auto v = run({Tool(), "-v", "-d", "sub/disc.dlf", "verbose.dpf"}, dir);
    EXPECT_EQ(v.status, 0);
    // Verbose mode copies through the buffer: the same bytes.
    EXPECT_EQ(kittest::readFile(dir / "verbose.dpf"), kittest::readFile(dir / "sub/disc.dpf"));
    // A one-byte file still shows its first bytes as a word.
    EXPECT_NE(v.err.find("name a.bin, offset 0x00000000\n0x00000041\n"), std::string::npos) << v.err;
}

struct DlfCase {
    const char* text;
    std::string err;
};

TEST_F(Crateline, BadLayoutListsAreRefused)
{
    kittest::writeText(dir / "a.bin", "A");
    const std::string version = "cratelineD: Error: Only v1.00 is supported\n";
    const DlfCase cases[] = {
        {"v1.00 \n0,\"a.bin\"\n", "cratelineD: Error: Unsupported version of dlf (v1.00 )\n" + version},
        {"V1.00\n", "cratelineD: Error: Unsupported version of dlf (V1.00)\n" + version},
        {"v1.00\nzz,\"a.bin\"\n", "cratelineD: Wrong dlf file format, offset is wrong\n"},
        {"v1.00\n0x100000000,\"a.bin\"\n", "cratelineD: Wrong dlf file format, offset is wrong\n"},
        {"v1.00\n-1,\"a.bin\"\n", "cratelineD: Wrong dlf file format, offset is wrong\n"},
        {"v1.00\n0x10 \"a.bin\"\n", "cratelineD: Wrong dlf file format, offset is wrong\n"},
        {"v1.00\n0x10,a.bin\n", "cratelineD: Wrong dlf file format, filename is wrong1\n"},
        {"v1.00\n0x10, \"a.bin\"\n", "cratelineD: Wrong dlf file format, filename is wrong1\n"},
        {"v1.00\n0x10,\"a.bin\n", "cratelineD: Wrong dlf file format, filename is wrong\n"},
        {"v1.00\n0,\"missing.bin\"\n", "cratelineD: Error occurred when opening file missing.bin\n"},
        {"v1.00\n0,\".\"\n", "cratelineD: Error occurred when opening file .\n"},
    };
    for (const auto& c : cases) {
        kittest::writeText(dir / "disc.dlf", c.text);
        fs::remove(dir / "disc.dpf");
        auto r = run({Tool(), "-d", "disc.dlf"}, dir);
        EXPECT_EQ(r.status, 1) << c.text;
        EXPECT_EQ(r.err, c.err) << c.text;
        // A failed packing leaves no dpf.
        EXPECT_FALSE(fs::exists(dir / "disc.dpf")) << c.text;
    }
    kittest::writeText(dir / "disc.dlf", "v1.00\n0,\"" + std::string(1020, 'n') + "\"\n");
    auto r = run({Tool(), "-d", "disc.dlf"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("longer than 1023"), std::string::npos) << r.err;
}

TEST_F(Crateline, PackNeverWritesOverItsInputs)
{
    // The dpf is checked against the dlf and every file the dlf names
    // before it is opened; a clash ends the run and nothing is truncated.
    fs::create_directories(dir / "src");
    kittest::writeText(dir / "src/a.bin", "AAAA");
    kittest::writeText(dir / "src/disc.dlf", "v1.00\n0,\"a.bin\"\n");
    fs::create_hard_link(dir / "src/a.bin", dir / "linked.dpf");
    fs::create_symlink("src/disc.dlf", dir / "dlflink.dpf");
    kittest::writeText(dir / "x.dpf", "v1.00\n0,\"src/a.bin\"\n");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-d", "x.dpf"}, "crateline: The output file x.dpf is the dlf file\n"},  // the default dpf name
        {{"-d", "src/disc.dlf", "linked.dpf"}, "crateline: The output file linked.dpf is the file a.bin named in the dlf file\n"},
        {{"-d", "src/disc.dlf", "dlflink.dpf"}, "crateline: The output file dlflink.dpf is the dlf file\n"},
        {{"-d", "src/disc.dlf", "src/a.bin"}, "crateline: The output file src/a.bin is the file a.bin named in the dlf file\n"},
        {{"-d", "src/disc.dlf", "src/../src/disc.dlf"}, "crateline: The output file src/../src/disc.dlf is the dlf file\n"},
    };
    for (const char* tool : {"crateline", "cratelineD"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(tool) + " " + c.args.back());
            std::vector<std::string> argv = {Tool(tool)};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            auto r = run(argv, dir);
            EXPECT_EQ(r.status, 1);
            std::string want = c.err;
            if (std::string(tool) == "cratelineD") want.insert(9, "D");
            EXPECT_EQ(r.err, want);
            EXPECT_EQ(kittest::readText(dir / "src/a.bin"), "AAAA");
            EXPECT_EQ(kittest::readText(dir / "src/disc.dlf"), "v1.00\n0,\"a.bin\"\n");
            EXPECT_EQ(kittest::readText(dir / "x.dpf"), "v1.00\n0,\"src/a.bin\"\n");
        }
    }
}

TEST_F(Crateline, PackOpensOnlyRegularFiles)
{
    // A FIFO would block the open and a device never end: each is a file
    // that cannot be opened, as a dlf or as a listed item.
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    kittest::writeText(dir / "a.dlf", "v1.00\n0,\"pipe\"\n");
    kittest::writeText(dir / "z.dlf", "v1.00\n0,\"/dev/zero\"\n");
    auto r = run({Tool(), "-d", "a.dlf"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cratelineD: Error occurred when opening file pipe\n");
    r = run({Tool(), "-d", "z.dlf"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cratelineD: Error occurred when opening file /dev/zero\n");
    r = run({Tool(), "-d", "pipe", "p.dpf"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "open: Invalid argument\n");
    EXPECT_FALSE(fs::exists(dir / "p.dpf"));
}

struct HostileCase {
    const char* name;
    int status;
    std::string err;
};

TEST_F(Crateline, HostilePackedDiscsStayInsideTheFolder)
{
    KIT_REQUIRE_PROGRAM("python3");
    const std::string renamed =
        "cratelineD: Warning: the disc file-system table gives the item at 0x00010000 an unusable name; "
        "extracted as system3\n";
    const std::string invalid = "cratelineD: Invalid disc file-system table\n";
    const HostileCase cases[] = {
        {"dotdot", 0, renamed}, {"climb", 0, renamed}, {"slash", 0, renamed}, {"quote", 0, renamed},
        {"newline", 0, renamed}, {"absolute", 0, renamed}, {"dot", 0, renamed}, {"drive", 0, renamed},
        {"dirclimb", 0, renamed},
        {"duplicate", 0, "cratelineD: Warning: dvdroot/same cannot be created; the item at 0x00020000 is "
                         "extracted as system3\n"},
        {"rootonly", 0, ""},
        // Names the table allows that the host cannot create (too long).
        {"longname", 0, "cratelineD: Warning: dvdroot/" + std::string(300, 'n') +
                            " cannot be created; the item at 0x00010000 is extracted as system3\n"},
        {"longdir", 0, "cratelineD: Warning: dvdroot/" + std::string(300, 'd') +
                           "/f cannot be created; the item at 0x00010000 is extracted as system3\n"},
        {"cycle", 1, invalid}, {"nameoffset", 1, invalid}, {"count", 1, invalid}, {"nextloop", 1, invalid},
        {"headergap", 1, "cratelineD: Disc offset 0x00000420 is not in the dpf file\n"},
        {"itemcount", 1, "cratelineD: Broken dpf file: the item table overlaps the header or the data area\n"},
        {"dataoffset", 1, "cratelineD: Broken dpf file: an item's data lies past the end of the file\n"},
        {"dataarea", 1, "cratelineD: Broken dpf file: the data area begins past the end of the file\n"},
    };
    std::vector<std::string> gen = {"hostile", dir.string()};
    for (const auto& c : cases) gen.push_back(c.name);
    DiscGen(gen);
    for (const auto& c : cases) {
        fs::path root = dir / c.name;
        fs::path work = root / "w" / "x";
        auto before = Listing(root);
        auto r = run({Tool(), "-u", "-e", "out", "in.dpf"}, work);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        auto after = Listing(root, "w/x/out/");
        // A dpf refused on reading creates no folder.
        if (c.status == 0) before.insert("w/x/out/");
        EXPECT_EQ(after, before) << c.name;
        if (std::string(c.name) == "rootonly") {
            EXPECT_TRUE(fs::is_directory(work / "out/dvdroot"));
            EXPECT_TRUE(fs::exists(work / "out/system3"));
        }
        if (c.status == 0) {
            // The renamed item still packs back to the same disc.
            auto again = run({Tool(), "-d", "out/in.dlf", "again.dpf"}, work);
            EXPECT_EQ(again.status, 0) << again.err;
            EXPECT_EQ(kittest::readFile(work / "again.dpf"), kittest::readFile(work / "in.dpf")) << c.name;
        }
    }
}

// User CPU seconds of the children waited for so far.
double ChildUserSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) / 1e6;
}

TEST_F(Crateline, UnpackTakesTimeInProportionToItsItems)
{
    // 16 times the items must cost about 16 times the work, never the
    // growth of a scan of the table per item. Both sizes are measured in
    // this one run, as the tool's user CPU time: a loaded or slow machine
    // (or a sanitizer build) stretches both alike, waits for a CPU do not
    // count, and the kernel's time for creating the files (linear, but the
    // part that contention on a busy machine makes noisy) is left out; a
    // scan per item is user time. The small size is unpacked 16 times and
    // its mean taken: one run of it lasts a few hundredths of a second,
    // where the user time's sampling and passing load make a single run (or
    // the least of three) vary twofold. A ratio over the bound is measured
    // once more before it fails.
    //
    // Measured on an 8-core machine with a busy loop on every core: the
    // optimised build 11 to 18.5 (6,250 items in 0.034 to 0.051 s,
    // 100,000 in 0.51 to 0.70 s; the least of three small runs gave 10 to
    // 34), the sanitizer build 8 to 10; the same tool with the item lookup
    // made a scan of the table per item 48 to 58 (optimised, 2.5 to 3.3 s
    // for the 100,000 items) and 98 (sanitizer, 36 s). The scan's cost at
    // 100,000 items is only about three times the linear part's, so its
    // ratio stays far below 256; the bound lies between, a factor of about
    // 1.6 from each side.
    KIT_REQUIRE_PROGRAM("python3");
    const int small = 6250, n = 100000;
    const double bound = 30.0;
    // The user time of one unpack of `items`: the mean of `runs` runs.
    auto unpack = [&](int items, const std::string& name, int runs) {
        const fs::path root = dir / name;
        DiscGen({"many", root.string(), std::to_string(items)});
        double total = 0;
        for (int i = 0; i < runs; ++i) {
            fs::remove_all(root / "out");
            const double before = ChildUserSeconds();
            auto r = run({Tool("crateline"), "-u", "-e", "out", "in.dpf"}, root);
            total += ChildUserSeconds() - before;
            EXPECT_EQ(r.status, 0) << r.err;
        }
        return total / runs;
    };
    double smallCpu = unpack(small, "small", n / small), largeCpu = unpack(n, "large", 1);
    double ratio = largeCpu / std::max(smallCpu, 1e-3);
    if (ratio > bound) {
        fs::remove_all(dir / "small");
        fs::remove_all(dir / "large");
        smallCpu = unpack(small, "small", n / small);
        largeCpu = unpack(n, "large", 1);
        ratio = std::min(ratio, largeCpu / std::max(smallCpu, 1e-3));
    }
    EXPECT_LT(ratio, bound) << small << " items took " << smallCpu << " s of user time, " << n << " items " << largeCpu
                            << " s: " << ratio << " times";
    std::printf("unpack user time: %d items %.3f s, %d items %.3f s, ratio %.2f\n", small, smallCpu, n, largeCpu, ratio);

    const fs::path out = dir / "large" / "out";
    const std::string dlf = kittest::readText(out / "in.dlf");
    EXPECT_EQ(std::count(dlf.begin(), dlf.end(), '\n'), n + 4);
    EXPECT_NE(dlf.find("0x00100000,\"dvdroot/f0/0.bin\"\n"), std::string::npos);
    EXPECT_NE(dlf.find("0x0c44f800,\"dvdroot/f99/99999.bin\"\n"), std::string::npos);
    EXPECT_EQ(kittest::readFile(out / "dvdroot/f42/42123.bin"), std::vector<uint8_t>{uint8_t(42123 & 0xFF)});
}

} // namespace
