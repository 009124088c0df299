// The development tools' command lines, one row per run: -h and --help print
// the usage on standard output with status 0; a missing or bad command
// prints one line of reason and the same usage on standard error with a
// non-zero status; a step that fails ends the run non-zero. No message
// points at a source file. docs/tools.md holds the same usage texts, and
// what it says the kit's programs do on help and on the usual slips.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit_test_support.h"
#include "usb2exi/SimDaemonProcess.h"

namespace {

namespace fs = std::filesystem;

enum class Usage { None, OnOut, OnErr };

struct Row {
    const char* program;
    std::vector<std::string> args;   // "{SIM}" is the simulator's folder
    int status;
    Usage usage;
    std::string reason;              // the first line on standard error ("" when none)
    std::string out;                 // standard output when the usage is not there
};

class CommandLines : public kittest::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        fs::create_directories(dir / "ns");
        fs::permissions(dir / "ns", fs::perms::owner_all);
        setenv("ZV_PLAT_NS", (dir / "ns").c_str(), 1);
        unsetenv("ZV_USB2EXI_SIM");
    }

    // The usage as --help prints it; the base name without the checking
    // build's "D".
    std::string helpOf(const std::string& program)
    {
        auto r = kittest::run({kittest::binPath(program).string(), "--help"});
        return r.out;
    }

    void check(const std::vector<Row>& rows, const std::string& sim = "")
    {
        for (const Row& row : rows) {
            std::vector<std::string> argv{kittest::binPath(row.program).string()};
            std::string shown = row.program;
            for (std::string a : row.args) {
                if (a == "{SIM}") a = sim;
                argv.push_back(a);
                shown += " " + a;
            }
            auto r = kittest::run(argv, dir);
            SCOPED_TRACE(shown);
            EXPECT_EQ(r.status, row.status) << r.out << r.err;
            const std::string usage = helpOf(row.program);
            ASSERT_EQ(usage.rfind("usage: ", 0), 0u) << usage;
            switch (row.usage) {
            case Usage::OnOut:
                EXPECT_EQ(r.out, usage);
                EXPECT_EQ(r.err, "");
                break;
            case Usage::OnErr:
                EXPECT_EQ(r.out, row.out);
                EXPECT_EQ(r.err, row.reason + "\n" + usage);
                break;
            case Usage::None:
                EXPECT_EQ(r.out, row.out);
                EXPECT_EQ(r.err, row.reason.empty() ? "" : row.reason + "\n");
                break;
            }
            for (const std::string* text : {&r.out, &r.err})
                EXPECT_EQ(text->find(".cpp"), std::string::npos) << "points at a source file: " << *text;
        }
    }
};

TEST_F(CommandLines, HelpOnStandardOutputAndStatusZero)
{
    std::vector<Row> rows;
    for (const char* program :
         {"mccctl", "mccctlD", "kplctl", "kplctlD", "zvplatctl", "zvplatctlD", "usb2exi-peer", "usb2exi-simd"}) {
        for (const char* help : {"-h", "--help"})
            rows.push_back({program, {help}, 0, Usage::OnOut, "", ""});
    }
    check(rows);
    // The usage names the program as it is delivered and lists its commands.
    EXPECT_NE(helpOf("mccctlD").find("usage: mccctl COMMAND"), std::string::npos);
    for (const char* command : {"\n  fio-start CH BLOCKS ROOT ", "\n  stream-write-bytes CH N SEED ", "\n  sleep MS "})
        EXPECT_NE(helpOf("mccctl").find(command), std::string::npos) << command;
    for (const char* command : {"\n  init2 N refuse|give|released ", "\n  raw-hold N MS "})
        EXPECT_NE(helpOf("kplctl").find(command), std::string::npos) << command;
    for (const char* command : {"\n  event-waiters NAME N MS ", "\n  mapping NAME SIZE MS "})
        EXPECT_NE(helpOf("zvplatctl").find(command), std::string::npos) << command;
    const std::string peer = helpOf("usb2exi-peer");
    for (const char* step : {"\n  fio CH TYPE HEX ", "\n  fio-read CH FD N FILE ", "\n  tty CH TEXT ", "\n  init "})
        EXPECT_NE(peer.find(step), std::string::npos) << step;
    EXPECT_NE(peer.find("Each word of a step is its own\nargument"), std::string::npos) << peer;
    const std::string simd = helpOf("usb2exi-simd");
    for (const char* option : {"\n  --dir D ", "\n  --adapters N,N... ", "\n  --auto-init[=MS] ", "\n  --trace FILE ",
                               "\n  --strict-pages "})
        EXPECT_NE(simd.find(option), std::string::npos) << option;
}

TEST_F(CommandLines, MissingOrBadCommandsGiveTheReasonAndTheUsage)
{
    check({
        {"mccctl", {}, 2, Usage::OnErr, "mccctl: no command", ""},
        {"mccctlD", {}, 2, Usage::OnErr, "mccctl: no command", ""},
        {"mccctl", {"bogus"}, 2, Usage::OnErr, "mccctl: unknown command 'bogus'", ""},
        // The whole line is checked first: the steps before a bad word do
        // not run (lasterror and ping would print).
        {"mccctl", {"lasterror", "open", "1"}, 2, Usage::OnErr, "mccctl: open: missing BLOCKS", ""},
        {"mccctl", {"ping", "--help"}, 2, Usage::OnErr, "mccctl: unknown command '--help'", ""},
        {"mccctl", {"write", "1", "0", "abc"}, 2, Usage::OnErr, "mccctl: write: HEX 'abc' is not hex digits, two a byte",
         ""},
        {"mccctl", {"write", "1", "0", "zz"}, 2, Usage::OnErr, "mccctl: write: HEX 'zz' is not hex digits, two a byte",
         ""},
        {"mccctl", {"write", "1", "0", "0x00"}, 2, Usage::OnErr,
         "mccctl: write: HEX '0x00' is not hex digits, two a byte", ""},
        {"mccctl", {"init", "0", "256"}, 2, Usage::OnErr, "mccctl: init: T '256' is not a number from 0 to 255", ""},
        {"mccctl", {"lasterror", "read", "1", "0", "4", "async", "async"}, 2, Usage::OnErr,
         "mccctl: unknown command 'async'", ""},
        {"kplctl", {}, 2, Usage::OnErr, "kplctl: no command", ""},
        {"kplctlD", {"bogus"}, 2, Usage::OnErr, "kplctl: unknown command 'bogus'", ""},
        {"kplctl", {"init2", "0", "maybe"}, 2, Usage::OnErr,
         "kplctl: init2: 'maybe' is not one of refuse|give|released", ""},
        {"kplctl", {"sleep", "0", "read", "0x10"}, 2, Usage::OnErr, "kplctl: read: missing LEN", ""},
        {"kplctl", {"enum", "raw-hold", "128", "0"}, 2, Usage::OnErr,
         "kplctl: raw-hold: N '128' is not a number from 0 to 127", ""},
        {"zvplatctl", {}, 2, Usage::OnErr, "zvplatctl: no command", ""},
        {"zvplatctl", {"bogus"}, 2, Usage::OnErr, "zvplatctl: unknown command 'bogus'", ""},
        {"zvplatctl", {"-h", "x"}, 2, Usage::OnErr, "zvplatctl: unknown command '-h'", ""},
        {"zvplatctl", {"mapping", "m", "0", "10"}, 2, Usage::OnErr,
         "zvplatctl: mapping: SIZE '0' is not a number from 1 to 1048576", ""},
        {"zvplatctlD", {"event-wait", "e", "sometimes", "10"}, 2, Usage::OnErr,
         "zvplatctl: event-wait: 'sometimes' is not one of auto|manual", ""},
        {"zvplatctl", {"event-wait", "e", "auto", "-1"}, 2, Usage::OnErr,
         "zvplatctl: event-wait: MS '-1' is not a number from 0 to 4294967295", ""},
        {"zvplatctl", {"event-set"}, 2, Usage::OnErr, "zvplatctl: event-set: missing NAME", ""},
        {"zvplatctl", {"event-set", "e", "event-set", "e"}, 2, Usage::OnErr,
         "zvplatctl: event-set: extra word 'event-set' (one command a run)", ""},
        {"usb2exi-peer", {}, 2, Usage::OnErr, "usb2exi-peer: --dir is required", ""},
        {"usb2exi-peer", {"--dir", "d"}, 2, Usage::OnErr, "usb2exi-peer: no steps", ""},
        {"usb2exi-peer", {"--dir", "d", "--adapter", "200", "ping"}, 2, Usage::OnErr,
         "usb2exi-peer: bad number '200'", ""},
        {"usb2exi-peer", {"--bogus-flag", "--dir", "x"}, 2, Usage::OnErr, "usb2exi-peer: unknown option '--bogus-flag'",
         ""},
        {"usb2exi-peer", {"--dir", "d", "-h"}, 2, Usage::OnErr, "usb2exi-peer: unknown option '-h'", ""},
        {"usb2exi-peer", {"--dir"}, 2, Usage::OnErr, "usb2exi-peer: --dir needs a value", ""},
        {"usb2exi-simd", {}, 2, Usage::OnErr, "usb2exi-simd: --dir is required", ""},
        {"usb2exi-simd", {"--dir", "d", "--bogus"}, 2, Usage::OnErr, "usb2exi-simd: unknown argument --bogus", ""},
        {"usb2exi-simd", {"--dir", "d", "--help"}, 2, Usage::OnErr, "usb2exi-simd: unknown argument --help", ""},
        {"usb2exi-simd", {"--dir", "d", "--fw", "x"}, 2, Usage::OnErr, "usb2exi-simd: bad --fw value", ""},
        {"usb2exi-simd", {"--dir", "d", "--adapters", "0,128"}, 2, Usage::OnErr,
         "usb2exi-simd: bad adapter number '128'", ""},
        {"usb2exi-simd", {"--dir"}, 2, Usage::OnErr, "usb2exi-simd: --dir needs a folder", ""},
    });
}

// The results of the calls are printed as they came; a step whose call
// reports failure (0 where 1 is success, a stream status other than 0), that
// could not set up or did not see what it waited for makes the status 1, and
// the later steps run. Without an adapter every call that needs one fails.
TEST_F(CommandLines, FailingStepsEndTheRunNonZero)
{
    fs::create_directories(dir / "root");
    check({
        {"mccctl", {"fio-start", "1", "2", "ROOT"}, 1, Usage::None, "", "Start FIO server.NG.\nfio-start 0\n"},
        {"mccctlD", {"fio-start", "1", "2", "root", "lasterror"}, 1, Usage::None, "",
         "Start FIO server.NG.\nfio-start 0\nlastError 1\n"},
        {"mccctl", {"load", "no-such-library.dll", "lasterror"}, 1, Usage::None, "", "load 0\nlastError 0\n"},
        {"mccctl", {"await", "1", "0"}, 1, Usage::None, "", "await 0\n"},
        {"mccctl", {"await-state", "1", "2", "0"}, 1, Usage::None, "", "await-state 0\n"},
        {"mccctl", {"async-wait", "0"}, 0, Usage::None, "", "async-wait 1 \n"},
        {"mccctl", {"ping", "open", "1", "1", "lasterror"}, 1, Usage::None, "", "ping 0\nopen 0\nlastError 1\n"},
        {"mccctlD", {"init", "0", "0", "exit"}, 1, Usage::None, "", "MCCInit=0 lastError=4\nMCCExit done\n"},
        // The empty stream's digest is SHA-256 of no bytes.
        {"mccctl", {"info", "1", "stream-write-bytes", "1", "0", "0", "stream-read", "1", "0"}, 1, Usage::None, "",
         "info 0 0x00000000\nstream-write-bytes 1\n"
         "stream-read 0 lastError=1 sha256=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"},
        {"mccctl", {"read", "1", "0", "4", "write", "1", "0", "00", "stream-write", "1", "1", "0"}, 1, Usage::None, "",
         "read 0 00000000\nwrite 0\nstream-write 0\n"},
        // Values, not successes: these never fail the run.
        {"mccctl", {"mask", "1", "0", "free", "0", "lasterror", "hold", "0", "sleep", "0", "exit"}, 0, Usage::None, "",
         "mask 0x0\nfree 0\nlastError 1\nholding\nheld\nMCCExit done\n"},
        {"kplctl", {"raw-hold", "0", "0", "sleep", "0"}, 1, Usage::None, "", "raw 0\n"},
        {"kplctl", {"init", "0", "exit"}, 1, Usage::None, "", "init 0\nexit\n"},
        {"kplctlD", {"init2", "0", "give"}, 1, Usage::None, "", "init2 0\n"},
        {"kplctl", {"status", "mbread", "mbwrite", "1", "read", "0", "4", "write", "0", "00"}, 1, Usage::None, "",
         "status 0 0x00\nmbread 0 0x00000000\nmbwrite 0\nread 0 00000000\nwrite 0\n"},
        {"kplctl", {"enum", "hold", "0", "sleep", "0", "exit"}, 0, Usage::None, "", "enum 1\nholding\nheld\nexit\n"},
        {"zvplatctl", {"event-wait", "e", "auto", "0"}, 2, Usage::None, "", "ready\ntimeout\n"},
        {"zvplatctl", {"event-set", "none"}, 1, Usage::None, "zvplatctl: OpenEventA failed (error 2)", ""},
        {"usb2exi-peer", {"--dir", "nowhere", "ping"}, 1, Usage::None,
         "usb2exi-peer: cannot reach adapter 0 of the simulator in nowhere: No such file or directory", ""},
    });
}

// The whole line is checked before the first step: a bad step is a usage
// error and nothing runs; a step that fails ends the run with status 1 (the
// peer's at once, the host programs' after the remaining steps), a run
// whose calls all succeed 0.
TEST_F(CommandLines, StepsAgainstTheSimulator)
{
    const std::string sim = (dir / "sim").string();
    fs::create_directories(sim);
    fs::permissions(sim, fs::perms::owner_all);
    auto daemon = usb2exi::sim::StartSimDaemon(kittest::binPath("usb2exi-simd").string(), sim,
                                               {"--adapters", "0", "--auto-init=0"});
    ASSERT_TRUE(daemon->ready());
    setenv("ZV_USB2EXI_SIM", sim.c_str(), 1);
    check(
        {
            {"kplctl", {"init", "0", "write", "0x100", "0011", "read", "0x100", "2", "mbwrite", "0x1234", "status", "exit"},
             0, Usage::None, "", "init 1\nwrite 1\nread 1 0011\nmbwrite 1\nstatus 1 0x00\nexit\n"},
            {"kplctl", {"init", "0", "read", "0x100", "-1", "exit"}, 1, Usage::None, "", "init 1\nread 0 \nexit\n"},
            // Channel 2: top block 1, one block, opened by the host (state 1).
            {"mccctl", {"init", "0", "5", "open", "2", "1", "info", "2", "close", "2", "exit"}, 0, Usage::None, "",
             "MCCInit=1 lastError=0\nopen 1\ninfo 1 0x00010101\nclose 1\nMCCExit done\n"},
            {"mccctl", {"init", "0", "5", "open", "16", "1", "write", "2", "0", "00112233", "lasterror", "exit"}, 1,
             Usage::None, "", "MCCInit=1 lastError=0\nopen 0\nwrite 0\nlastError 18\nMCCExit done\n"},
            {"usb2exi-peer", {"--dir", "{SIM}", "ping"}, 0, Usage::None, "", "ping\n"},
            {"usb2exi-peer", {"--dir", "{SIM}", "ping", "bogus", "ping"}, 2, Usage::OnErr,
             "usb2exi-peer: unknown step 'bogus'", ""},
            {"usb2exi-peer", {"--dir", "{SIM}", "fio", "3"}, 2, Usage::OnErr, "usb2exi-peer: fio: missing TYPE", ""},
            {"usb2exi-peer", {"--dir", "{SIM}", "tty-connect", "16"}, 2, Usage::OnErr,
             "usb2exi-peer: tty-connect: CH '16' is not a number from 1 to 15", ""},
            {"usb2exi-peer", {"--dir", "{SIM}", "fio", "3", "0", "0g"}, 2, Usage::OnErr,
             "usb2exi-peer: fio: HEX '0g' is not hex digits, two a byte", ""},
            {"usb2exi-peer", {"--dir", "{SIM}", "fio-presence", "3", "ping"}, 1, Usage::None,
             "usb2exi-peer: fio-presence: channel not connected (fio-connect first)", ""},
        },
        sim);
}

// A bad word anywhere on the line is refused before the first step runs:
// the steps before it would have reached the adapter (the daemon's trace
// stays empty) or made a named object (no file in the platform's folder).
// The same lines without the bad word show that those traces are there.
TEST_F(CommandLines, ABadWordAnywhereRunsNothing)
{
    const std::string sim = (dir / "sim").string();
    fs::create_directories(sim);
    fs::permissions(sim, fs::perms::owner_all);
    const fs::path trace = dir / "trace";
    auto daemon = usb2exi::sim::StartSimDaemon(kittest::binPath("usb2exi-simd").string(), sim,
                                               {"--adapters", "0", "--auto-init=0", "--trace", trace.string()});
    ASSERT_TRUE(daemon->ready());
    setenv("ZV_USB2EXI_SIM", sim.c_str(), 1);
    check(
        {
            {"mccctl", {"init", "0", "5", "fio-start", "3", "300", "root"}, 2, Usage::OnErr,
             "mccctl: fio-start: BLOCKS '300' is not a number from 0 to 255", ""},
            {"mccctlD", {"init", "0", "5", "open", "2", "1", "write", "2", "0", "00112233", "exit", "bogus"}, 2,
             Usage::OnErr, "mccctl: unknown command 'bogus'", ""},
            {"kplctl", {"init", "0", "write", "0x100", "0011", "read", "0x100"}, 2, Usage::OnErr,
             "kplctl: read: missing LEN", ""},
            {"kplctlD", {"init", "0", "mbwrite", "1", "init2", "0", "maybe"}, 2, Usage::OnErr,
             "kplctl: init2: 'maybe' is not one of refuse|give|released", ""},
            {"zvplatctl", {"mapping", "m", "16", "0", "extra"}, 2, Usage::OnErr,
             "zvplatctl: mapping: extra word 'extra' (one command a run)", ""},
            {"zvplatctlD", {"event-hold", "e", "auto", "0", "0"}, 2, Usage::OnErr,
             "zvplatctl: event-hold: extra word '0' (one command a run)", ""},
            {"usb2exi-peer", {"--dir", "{SIM}", "init", "bogus-step"}, 2, Usage::OnErr,
             "usb2exi-peer: unknown step 'bogus-step'", ""},
            {"usb2exi-peer", {"--dir", "{SIM}", "init", "fio-read", "3", "0", "16", "read.bin", "tty", "3"}, 2,
             Usage::OnErr, "usb2exi-peer: tty: missing TEXT", ""},
        },
        sim);
    EXPECT_EQ(kittest::readText(trace), "");
    EXPECT_FALSE(fs::exists(dir / "ns" / "map.m"));
    EXPECT_FALSE(fs::exists(dir / "read.bin"));

    check(
        {
            {"mccctl", {"init", "0", "5", "exit"}, 0, Usage::None, "", "MCCInit=1 lastError=0\nMCCExit done\n"},
            {"zvplatctl", {"mapping", "m", "16", "0"}, 0, Usage::None, "", "created\nzero\n"},
            {"usb2exi-peer", {"--dir", "{SIM}", "init"}, 0, Usage::None, "", "init\n"},
        },
        sim);
    EXPECT_NE(kittest::readText(trace).find(" open exclusive=1 ok\n"), std::string::npos);
    EXPECT_NE(kittest::readText(trace).find("target init ok\n"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "ns" / "map.m"));
}

// The usage in docs/tools.md is the one the programs print.
TEST_F(CommandLines, ToolsDocHoldsTheUsageTexts)
{
    const std::string doc = kittest::readText(fs::path(KIT_SOURCE_DIR) / "docs/tools.md");
    for (const char* program : {"mccctl", "kplctl", "usb2exi-peer", "zvplatctl", "usb2exi-simd"}) {
        const std::string usage = helpOf(program);
        ASSERT_FALSE(usage.empty()) << program;
        EXPECT_NE(doc.find("```\n" + usage + "```\n"), std::string::npos) << program << " --help differs from docs/tools.md";
    }
}

// The kit's own programs keep their texts and statuses; these are the
// behaviours docs/tools.md warns about. Expected streams are prefixes; ""
// is an empty stream.
TEST_F(CommandLines, KitProgramsAsTheDocSaysOnHelpAndSlips)
{
    struct Case {
        const char* program;
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const Case cases[] = {
        {"modpeer", {"missing.rel"}, 1, "", ""},
        {"modpeer", {"-h"}, 1, "", ""},
        {"sumstamp", {"-h"}, 1, "", ""},
        {"sumstamp", {}, 1, "", "usage: sumstamp zvm_file \n"},
        {"streamcut", {}, 255, "streamcut v1.4\n\nusage: streamcut <input file>", ""},
        {"streamcut", {"-h"}, 255, "streamcut v1.4\n\nusage: streamcut <input file>", ""},
        {"streamcut", {"missing.wav", "out.trk"}, 254, "streamcut v1.4\n\ncannot open input file missing.wav", ""},
        {"QUADNIB", {"-h"}, 1, "\nQUADNIB v2.3 - DSP-ADPCM encoder\n", ""},
        {"toneshift", {"-h"}, 1, "\ntoneshift.exe v1.2\nSound converter for Marvesk AX sound player.\n\nUsage:", ""},
        {"bankloom", {"-h"}, 1, "\nBANKLOOM v1.5 - DLS Converter for SYN\n\nInput file needs an extension \".dls\"!", ""},
        {"modweld", {"-h"}, 1, "", "WARNING: unknown option '-h'\n"},
        {"objweld", {"-h"}, 1, "", "Veltrano Object Maker"},
        {"imagewright", {"-h"}, 0, "", "usage: "},
        // -h after an unknown letter still ends with the usage and status 0.
        {"imagewright", {"--help"}, 0, "",
         kittest::binPath("imagewright").string() + ": invalid option -- '-'\nunknown option ?\nusage: "},
        {"crateline", {"-h"}, 0, "", "\nPack/unpack dlf file and dvdroot\nUsage:"},
        // Letters that are no option are skipped: this is -h.
        {"crateline", {"--help"}, 0, "", "\nPack/unpack dlf file and dvdroot\nUsage:"},
        {"hdrglance", {"-h"}, 0, "", "\nUsage:  hdrglance"},
        {"hdrnudge", {"-h"}, 0, "", "\nUsage:  hdrnudge"},
        {"plaquesmith", {"-h"}, 1, "", "usage: plaquesmith banner.tpl banner.txt\n"},
    };
    for (const Case& c : cases) {
        if (!fs::exists(kittest::binPath(c.program))) continue;   // a tree without that component
        std::vector<std::string> argv{kittest::binPath(c.program).string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = kittest::run(argv, dir);
        SCOPED_TRACE(std::string(c.program) + (c.args.empty() ? "" : " " + c.args[0]));
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        const std::string gotOut = r.out.substr(0, c.out.empty() ? std::string::npos : c.out.size());
        const std::string gotErr = r.err.substr(0, c.err.empty() ? std::string::npos : c.err.size());
        EXPECT_EQ(gotOut, c.out) << r.out;
        EXPECT_EQ(gotErr, c.err) << r.err;
    }
    // None of these slips left a file behind.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ns"}));
}

}  // namespace
