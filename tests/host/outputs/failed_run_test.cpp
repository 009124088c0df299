// Every tool × a run that fails once its outputs would be open, in both
// builds of the tool:
// - with no earlier output, the folder holds afterwards just what it held
//   before (no new file, no temporary file);
// - with the outputs of an earlier good run (given an unusual mode), each is
//   afterwards the same file (inode), byte for byte, with the same mode.
// The good run itself writes the bytes the tool wrote before its outputs
// went through kit/pendingoutput.h (SHA-256 of each output, by sha256sum).
//
// A run fails on a spoiled input found after the outputs are open; or on
// a write refused past a file size limit (RLIMIT_FSIZE, as a full disk
// refuses it: the inputs are read in full, the first output write past
// the limit fails), both with SIGXFSZ ignored by the caller and with its
// own action, as under a shell's `ulimit -f`; or, for a tool with several
// outputs, on the rename that puts one of them in place (the folder
// changed under the run), after the outputs before it were renamed.
//
// Adding a tool is one row in kRows, with a maker of its inputs when no
// maker here fits.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "held_run.h"
#include "kit_test_support.h"
#include "other_user.h"
#include "sound_file_bytes.h"

namespace {

namespace fs = std::filesystem;
using kittest::chunkLe;

using Maker = void (*)(const fs::path& dir);

void appendBe(std::vector<uint8_t>& out, uint32_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(uint8_t(value >> (8 * i)));
}

void appendLe(std::vector<uint8_t>& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
}

// Runs a shell command for an input maker; fails the test when it fails.
void sh(const fs::path& dir, const std::string& command)
{
    auto r = kittest::shell(command, dir);
    ASSERT_EQ(r.status, 0) << command << "\n" << r.out << r.err;
}

// ---- inputs ---------------------------------------------------------------

// blob.bin: 5000 bytes of a pattern (objweld's data file).
void makeBlob(const fs::path& dir)
{
    std::vector<uint8_t> blob(5000);
    for (size_t i = 0; i < blob.size(); ++i)
        blob[i] = uint8_t(i * 7 + 3);
    kittest::writeFile(dir / "blob.bin", blob);
}

// a.o and b.o: two PowerPC objects that import names (modweld's list mode).
void makeImportingObjects(const fs::path& dir)
{
    kittest::writeText(dir / "a.s", "    .text\n    .globl a_fn\na_fn: bl zeta\n    bl b_fn\n    lis 3, Alpha@ha\n");
    kittest::writeText(dir / "b.s", "    .text\n    .globl b_fn\nb_fn: bl zeta\n    bl a_fn\n");
    sh(dir, "powerpc-linux-gnu-as -o a.o a.s && powerpc-linux-gnu-as -o b.o b.s && rm a.s b.s");
}

// one.o, a module calling into main.elf, the executable.
void makeModuleAndExecutable(const fs::path& dir)
{
    kittest::writeText(dir / "one.s", "    .text\n    .globl fn_one\nfn_one: bl exe_fn\n    bl fn_one\n"
                                      "    .data\n    .long fn_one\n    .fill 64, 1, 0x11\n");
    kittest::writeText(dir / "main.s", "    .text\n    .globl exe_fn\nexe_fn: blr\n");
    sh(dir, "powerpc-linux-gnu-as -o one.o one.s && powerpc-linux-gnu-as -o main.o main.s && "
            "powerpc-linux-gnu-ld -Ttext=0x10000000 -e 0 -o main.elf main.o && rm one.s main.s main.o");
}

// one.o now calls a function nobody defines.
void spoilModule(const fs::path& dir)
{
    kittest::writeText(dir / "one.s", "    .text\n    .globl fn_one\nfn_one: bl exe_fn\n    bl nowhere_fn\n");
    sh(dir, "powerpc-linux-gnu-as -o one.o one.s && rm one.s");
}

// prog.elf: a linked executable with a text, a data and a bss segment.
void makeExecutable(const fs::path& dir)
{
    kittest::writeText(dir / "prog.s", "    .text\n    .globl _start\n_start:\n    .fill 0x1234, 1, 0xA5\n"
                                       "    .data\n    .fill 0x20, 1, 0x5A\n    .bss\n    .space 0x100\n");
    kittest::writeText(dir / "prog.ld",
                       "PHDRS { text PT_LOAD FLAGS(5); data PT_LOAD FLAGS(6); bss PT_LOAD FLAGS(6); }\n"
                       "ENTRY(_start)\nSECTIONS {\n  . = 0x80003100;\n  .text : { *(.text) } :text\n"
                       "  .data : { *(.data) } :data\n  .bss : { *(.bss) } :bss\n}\n");
    sh(dir, "powerpc-linux-gnu-as -o prog.o prog.s && powerpc-linux-gnu-ld -T prog.ld -o prog.elf prog.o && "
            "rm prog.s prog.ld prog.o");
}

// A 16-bit PCM WAV of `frames` frames of a tone (the same in each channel).
std::vector<uint8_t> wavBytes(uint32_t channels, uint32_t frames, uint32_t rate)
{
    std::vector<uint8_t> data;
    for (uint32_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < channels; ++c)
            appendLe(data, uint32_t(int32_t(std::lround(9000 * std::sin(i * 0.05) + 3000 * std::sin(i * 0.31)))), 2);
    std::vector<uint8_t> chunks;
    chunkLe(chunks, "fmt ", kittest::fmtBody(uint16_t(channels), rate, 16));
    chunkLe(chunks, "data", data);
    return kittest::riff(chunks);
}

// tone.wav (16-bit mono, 20000 samples).
void makeSound(const fs::path& dir) { kittest::writeFile(dir / "tone.wav", wavBytes(1, 20000, 32000)); }

// s.txt, a converter script over tone.wav.
void makeScriptAndSound(const fs::path& dir)
{
    makeSound(dir);
    kittest::writeText(dir / "s.txt", "BEGIN tone FILE tone.wav OUTPUT ADPCM END\nBEGIN raw FILE tone.wav OUTPUT 16BIT END\n");
}

// tone.wav cut to 30 bytes, inside its format chunk.
void cutSound(const fs::path& dir) { fs::resize_file(dir / "tone.wav", 30); }

// tone.dsp, encoded from tone.wav by the optimised QUADNIB.
void makeEncodedSound(const fs::path& dir)
{
    makeSound(dir);
    sh(dir, "'" + kittest::binPath("QUADNIB").string() + "' -e tone.wav tone.dsp >/dev/null && rm tone.wav");
}

// tone.dsp cut inside its sound data.
void cutEncodedSound(const fs::path& dir) { fs::resize_file(dir / "tone.dsp", 200); }

// in.wav: 16-bit stereo, 6000 frames (streamcut).
void makeStereoSound(const fs::path& dir) { kittest::writeFile(dir / "in.wav", wavBytes(2, 6000, 32000)); }

// in.wav's data chunk runs 1000 bytes past the end of the file.
void cutStereoSound(const fs::path& dir)
{
    fs::resize_file(dir / "in.wav", fs::file_size(dir / "in.wav") - 1000);
}

// A list chunk of `type` holding the chunks.
std::vector<uint8_t> riffList(const char* type, const std::vector<std::vector<uint8_t>>& chunks)
{
    std::vector<uint8_t> body(type, type + 4);
    for (const auto& c : chunks)
        body.insert(body.end(), c.begin(), c.end());
    return chunkLe("LIST", body);
}

// b.dls: one instrument over all keys playing one 16-bit wave of 3000
// samples; `spoiled` adds an instrument header too short to read after it.
void writeBank(const fs::path& dir, bool spoiled)
{
    auto words = [](std::initializer_list<std::pair<uint32_t, int>> values) {
        std::vector<uint8_t> out;
        for (auto [value, bytes] : values)
            appendLe(out, value, bytes);
        return out;
    };
    std::vector<uint8_t> samples;
    for (int i = 0; i < 3000; ++i)
        appendLe(samples, uint32_t(int32_t(std::lround(8000 * std::sin(i * 0.07)))), 2);
    std::vector<std::vector<uint8_t>> chunks = {
        chunkLe("colh", words({{1, 4}})),
        riffList("lins", {riffList("ins ", {chunkLe("insh", words({{1, 4}, {0, 4}, {5, 4}})),
                                             riffList("lrgn", {riffList("rgn ", {
                                                 chunkLe("rgnh", words({{0, 2}, {127, 2}, {0, 2}, {127, 2}, {0, 2}, {0, 2}})),
                                                 chunkLe("wlnk", words({{0, 2}, {0, 2}, {1, 4}, {0, 4}}))})})})}),
        riffList("wvpl", {riffList("wave", {
            chunkLe("fmt ", kittest::fmtBody(1, 16000, 16)),
            chunkLe("wsmp", words({{20, 4}, {60, 2}, {0, 2}, {0, 4}, {0, 4}, {0, 4}})),
            chunkLe("data", samples)})}),
    };
    if (spoiled)
        chunks.push_back(chunkLe("insh", words({{1, 4}, {0, 4}})));
    std::vector<uint8_t> body;
    for (const auto& c : chunks)
        body.insert(body.end(), c.begin(), c.end());
    kittest::writeFile(dir / "b.dls", kittest::riff(body, "DLS "));
}

void makeBank(const fs::path& dir) { writeBank(dir, false); }
void spoilBank(const fs::path& dir) { writeBank(dir, true); }

const std::string kDiscGen = std::string(KIT_SOURCE_DIR) + "/tests/host/crateline/discgen.py";

// Copies into `dir` what crateline's fixture script makes of `kind`,
// run once beside the row's folders (python starts slowly).
void fromDiscGen(const fs::path& dir, const std::string& kind, const std::string& more = "")
{
    const fs::path made = dir.parent_path() / ("discgen-" + kind);
    if (!fs::exists(made)) {
        fs::create_directories(made);
        sh(made, "python3 '" + kDiscGen + "' " + kind + " . " + more);
    }
    fs::copy(made, dir, fs::copy_options::recursive);
}

// src/disc.dlf and the files it lists (a disc of a few items).
void makeDiscTree(const fs::path& dir)
{
    fromDiscGen(dir, "tree");
    fs::remove(dir / "expected.dpf");
}

// One of the listed files is gone.
void dropListedFile(const fs::path& dir) { fs::remove(dir / "src/files/b.bin"); }

// in.dpf: a packed disc of two files in one folder.
void makePackedDisc(const fs::path& dir) { fromDiscGen(dir, "many", "2"); }

// in.dpf cut by a byte: its last item's data runs past the end.
void cutPackedDisc(const fs::path& dir) { fs::resize_file(dir / "in.dpf", fs::file_size(dir / "in.dpf") - 1); }

// banner.tpl (one 96x32 RGB5A3 texture) and banner.txt.
void makeBannerInputs(const fs::path& dir)
{
    std::vector<uint8_t> tpl;
    appendBe(tpl, 0x0020AF30, 4);
    appendBe(tpl, 1, 4);              // images
    appendBe(tpl, 12, 4);             // table
    appendBe(tpl, 20, 4);             // image header
    appendBe(tpl, 0, 4);              // no palette
    appendBe(tpl, 32, 2);             // height
    appendBe(tpl, 96, 2);             // width
    appendBe(tpl, 5, 4);              // RGB5A3
    appendBe(tpl, 76, 4);             // texels
    for (uint32_t w = 1; w <= 5; ++w)
        appendBe(tpl, w, 4);
    appendBe(tpl, 0, 4);              // 3 bytes and the unpacked flag
    tpl.resize(76, 0);
    for (int i = 0; i < 96 * 32 * 2; ++i)
        tpl.push_back(uint8_t(i * 13 + 7));
    kittest::writeFile(dir / "banner.tpl", tpl);
    kittest::writeText(dir / "banner.txt", "Short\nMaker\nA longer title\nThe maker's long name\nA comment\nits second line\n");
}

// img.zvm: a sparse full-size disc image with a few marks.
void makeDiscImage(const fs::path& dir)
{
    const fs::path image = dir / "img.zvm";
    kittest::writeText(image, "");
    fs::resize_file(image, 0x57060000);
    const int fd = ::open(image.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    for (off_t at : {off_t(0x8000), off_t(0x8000 + 5 * 0x100000 + 12345), off_t(0x57060000 - 16)})
        ASSERT_EQ(::pwrite(fd, "marks in the image", 16, at), 16);
    ::close(fd);
}

void makeNothing(const fs::path&) {}

// ---- the table ------------------------------------------------------------

struct Row {
    const char* program;                   // the optimised build; the checking one is found beside it
    Maker makeInputs;                      // the inputs of a good run, in the run's folder
    std::vector<std::string> args;
    std::vector<std::string> outputs;      // what a good run writes, relative to the folder
    std::vector<std::string> sha256;       // of each output of a good run ("" when it depends on the folder)
    Maker spoil;                           // spoils the inputs so that the run fails, or nullptr
    long sizeLimit;                        // else: writes past this many bytes fail
};

// The SHA-256 of each output were taken from the tools as they wrote
// before their outputs went through kit/pendingoutput.h.
const Row kRows[] = {
    {"objweld", makeBlob, {"blob.bin"}, {"blob.o"},
     {"89570e7e8f0163e01cecb45fdfdb55ca2848d970a5f51c36a0c8f2769494b25c"}, nullptr, 1024},
    {"modweld", makeImportingObjects, {"a.o", "b.o"}, {"import.lst"},
     {"af632570cb1152591dc310b0f3b4abed94300bd1bc39b5656b3eb9a05f993de1"}, nullptr, 16},
    // The path table holds the modules' absolute paths (it is read back in
    // modweld's own tests).
    {"modweld", makeModuleAndExecutable, {"one.o", "main.elf"}, {"one.rel", "main.str"},
     {"e91bd353de1a9c8fe264eabfd79820de38d3df9b52db53aeb0dc915cded0e2f5", ""}, spoilModule, 0},
    {"modweld", makeModuleAndExecutable, {"one.o", "main.elf"}, {"one.rel", "main.str"},
     {"e91bd353de1a9c8fe264eabfd79820de38d3df9b52db53aeb0dc915cded0e2f5", ""}, nullptr, 64},
    {"imagewright", makeExecutable, {"-f", "prog.elf", "-d", "prog.mrv"}, {"prog.mrv"},
     {"9d851c2857246ee16271c574bb6442662bfe2876364556191dbd2969e73a2181"}, nullptr, 1024},
    {"toneshift", makeScriptAndSound, {"s.txt"}, {"s.h", "s.spt", "s.spd"},
     {"5b3de2c82da94b65fc7b4806aa979963e685d2c8c706dc9454739e0b60cf8e12",
      "71226473bda420351cb64299fe8ead81478b09e5336f8da5a9072076f1e6fa95",
      "ea70dec3018bdb284fa335602bc6aea5d36c4f4a35fe7c559aa1f31770b42ccf"}, nullptr, 4096},
    {"plaquesmith", makeBannerInputs, {"banner.tpl", "banner.txt"}, {"opening.bnr"},
     {"ffbfd82df910868f75185ad6f3738e57f3019ee5a574395578e314a90e6dd1ed"}, nullptr, 1024},
    {"plaquesmith2", makeBannerInputs, {"banner.tpl", "banner.txt"}, {"opening.bnr"},
     {"40534a7c25cff7c78b629f7d6af1a64e9b9dea2aeea62c58a05ebd238575ef45"}, nullptr, 1024},
    {"hdrnudge", makeNothing, {"-o", "bi2.bin", "16", "0x12345678"}, {"bi2.bin"},
     {"a203be714c94f5f8eb31a1158021db9b356bc47f2f81ce77cc30951a351baa29"}, nullptr, 4096},
    {"sumstamp", makeDiscImage, {"img.zvm"}, {"crc9056.dat"},
     {"d4fa8e8013044199ef60aa3bd09d6f95a5e1aaf969219c14eaef1b7b1bbe5585"}, nullptr, 4096},
    // QUADNIB encoding (the sound and its text dump) and decoding.
    {"QUADNIB", makeSound, {"-e", "tone.wav", "tone.dsp", "-ctone.txt"}, {"tone.dsp", "tone.txt"},
     {"465af686e90771192d49970d9f99a63a8efebf8a7a32f2e9ffc9f46de2295b0c",
      "2a0a5f362e6df25cc57a8386ec3c8f5fb29428cce30d83555520154fc3f28e77"}, cutSound, 0},
    {"QUADNIB", makeSound, {"-e", "tone.wav", "tone.dsp", "-ctone.txt"}, {"tone.dsp", "tone.txt"},
     {"465af686e90771192d49970d9f99a63a8efebf8a7a32f2e9ffc9f46de2295b0c",
      "2a0a5f362e6df25cc57a8386ec3c8f5fb29428cce30d83555520154fc3f28e77"}, nullptr, 4096},
    {"QUADNIB", makeEncodedSound, {"-d", "tone.dsp", "out.wav"}, {"out.wav"},
     {"d053b5e5b8625db2087b31392eda9223dde64e15ad21675684811d611d0a88bc"}, cutEncodedSound, 0},
    {"QUADNIB", makeEncodedSound, {"-d", "tone.dsp", "out.wav"}, {"out.wav"},
     {"d053b5e5b8625db2087b31392eda9223dde64e15ad21675684811d611d0a88bc"}, nullptr, 4096},
    {"bankloom", makeBank, {"b.dls"}, {"b.wt", "b.pcm"},
     {"fa72daefd828f93d436581fb7f19390655495053a23108e57c87f957bc528f4b",
      "7010d7c88c8b74001c0e301b22e6f0ad67215abbcc18b6a127da9772754df2a7"}, spoilBank, 0},
    {"bankloom", makeBank, {"b.dls"}, {"b.wt", "b.pcm"},
     {"fa72daefd828f93d436581fb7f19390655495053a23108e57c87f957bc528f4b",
      "7010d7c88c8b74001c0e301b22e6f0ad67215abbcc18b6a127da9772754df2a7"}, nullptr, 4096},
    {"streamcut", makeStereoSound, {"in.wav", "out.trk", "out.wav"}, {"out.trk", "out.wav"},
     {"b8e3506efcb3f28873b50e9dc66d24c8602051028e02f065cf73effe7305c5ee",
      "bdb2354edd07ba814fdd0b7d30929210b547ab6e0349857c7d05dd08876b6acb"}, cutStereoSound, 0},
    {"streamcut", makeStereoSound, {"in.wav", "out.trk", "out.wav"}, {"out.trk", "out.wav"},
     {"b8e3506efcb3f28873b50e9dc66d24c8602051028e02f065cf73effe7305c5ee",
      "bdb2354edd07ba814fdd0b7d30929210b547ab6e0349857c7d05dd08876b6acb"}, nullptr, 4096},
    {"crateline", makeDiscTree, {"-d", "src/disc.dlf", "out.dpf"}, {"out.dpf"},
     {"63686fc5454ebacff99bb81bc3d3abae8ba9df3453d44ec5a49b8b399e933573"}, dropListedFile, 0},
    {"crateline", makeDiscTree, {"-d", "src/disc.dlf", "out.dpf"}, {"out.dpf"},
     {"63686fc5454ebacff99bb81bc3d3abae8ba9df3453d44ec5a49b8b399e933573"}, nullptr, 4096},
    // Unpacking: the folder, its dlf and the items ("" for a folder). A
    // damaged dpf is refused before the folder is made; a write that fails
    // part way may leave the items already out, so it is not a row here.
    {"crateline", makePackedDisc, {"-u", "-e", "out", "in.dpf"},
     {"out", "out/in.dlf", "out/system0", "out/system1", "out/system2", "out/dvdroot", "out/dvdroot/f0",
      "out/dvdroot/f0/0.bin", "out/dvdroot/f0/1.bin"},
     {"", "8174f603c2a061576347565bf9d9bec8a2a12094ea93a087cf524ada29b91915",
      "2f8af4a3e3a71f8aae55d5ea2c4404ae6e6e777c38b34d9f812e91ba71e9b3bd",
      "22a0984b97ce83e671c7c6a15f845c2af68c055e6ab8372ee9efe8fb95b672b2",
      "423c97dcf691e7e69e655c46a2205ddd8b9898df9d6b249bef956008fe3f5668", "", "",
      "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d",
      "4bf5122f344554c53bde2ebb8cd2b7e3d1600ad631c385a5d7cce23c7785459a"}, cutPackedDisc, 0},
};

// The tool's programs: the optimised build and the checking one.
std::vector<std::string> buildsOf(const std::string& program)
{
    std::vector<std::string> builds{program};
    for (const std::string& checking : {program + "D", "checking/" + program})
        if (fs::exists(kittest::binPath(checking))) {
            builds.push_back(checking);
            break;
        }
    return builds;
}

struct Outcome {
    int status = -1;     // exit status, or 128 + signal
    std::string said;    // standard output and error together
};

// Runs the program in `folder`, with writes limited to `sizeLimit` bytes
// when it is not 0 (SIGXFSZ ignored, or with its own action when
// `sizeSignal`); standard input is /dev/null.
Outcome runIn(const fs::path& folder, const std::string& program, const std::vector<std::string>& args,
              long sizeLimit, bool sizeSignal = false)
{
    std::vector<std::string> argv{kittest::binPath(program).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(pipeFds[1], 1) < 0 || ::dup2(pipeFds[1], 2) < 0 ||
            ::chdir(folder.c_str()) != 0)
            ::_exit(127);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        if (sizeLimit > 0) {
            std::signal(SIGXFSZ, sizeSignal ? SIG_DFL : SIG_IGN);
            const rlimit limit{rlim_t(sizeLimit), rlim_t(sizeLimit)};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                ::_exit(127);
        }
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    Outcome outcome;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        outcome.said.append(buffer, size_t(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

// Every name under `folder` (files and folders, hidden ones too).
std::set<std::string> namesIn(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        names.insert(fs::relative(e.path(), folder).string());
    return names;
}

struct FileState {
    std::vector<uint8_t> bytes;
    mode_t mode = 0;
    ino_t inode = 0;
    bool operator==(const FileState&) const = default;
};

// A folder's bytes are left empty.
FileState stateOf(const fs::path& file)
{
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return {S_ISDIR(st.st_mode) ? std::vector<uint8_t>{} : kittest::readFile(file), mode_t(st.st_mode & 07777),
            st.st_ino};
}

std::string sha256Of(const fs::path& file)
{
    auto r = kittest::run({"sha256sum", file.string()});
    return r.out.substr(0, 64);
}

class FailedRun : public kittest::TempDirTest, public ::testing::WithParamInterface<size_t> {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        // A folder whose path has the same length on every run, since
        // modweld's module files hold the length of their absolute paths.
        // In memory where there is a memory file system: the disc image is
        // sparse and 1.4 GB long, and reading its holes from there costs a
        // tenth of reading them from disk. (Both bases are 8 characters.)
        std::error_code ec;
        const bool memory = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0;
        std::string pattern = std::string(memory ? "/dev/shm" : "/var/tmp") + "/kit-failed-run.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        fs::remove_all(dir, ec);
        dir = pattern;
    }

    // A fresh folder with the row's inputs in it.
    fs::path folderWithInputs(const Row& row, const std::string& name)
    {
        const fs::path folder = dir / name;
        fs::create_directories(folder);
        row.makeInputs(folder);
        return folder;
    }

    // How a run is made to fail.
    struct Failure {
        std::string name;      // for the folder's name
        bool spoil = false;    // the row's spoiled input
        bool sizeSignal = false;  // past the size limit, SIGXFSZ with its own action
        std::string renameFails;  // the output whose rename fails
    };

    // The ways this row's runs fail.
    static std::vector<Failure> failuresOf(const Row& row)
    {
        if (row.spoil)
            return {{"spoiled", true, false, ""}};
        std::vector<Failure> failures = {{"limit", false, false, ""}, {"limit-signal", false, true, ""}};
        // The rename of each output but the first fails (of regular files:
        // a tool with several puts them in place together).
        for (size_t i = 1; i < row.outputs.size(); ++i)
            failures.push_back({"rename" + std::to_string(i), false, false, row.outputs[i]});
        return failures;
    }

    // Spoils the inputs, limits the writes or fails a rename, runs, and
    // expects a failure that leaves the folder's names as they were.
    static void failIn(const fs::path& folder, const Row& row, const std::string& program, const Failure& how)
    {
        if (how.spoil)
            row.spoil(folder);
        const auto before = namesIn(folder);
        Outcome run;
        if (!how.renameFails.empty()) {
            std::vector<std::string> argv{kittest::binPath(program).string()};
            argv.insert(argv.end(), row.args.begin(), row.args.end());
            kittest::HeldRun held(argv, folder, "fail=rename/" + fs::path(how.renameFails).filename().string() + "#1");
            run.status = held.wait();
            run.said = held.output();
        } else {
            run = runIn(folder, program, row.args, how.spoil ? 0 : row.sizeLimit, how.sizeSignal);
        }
        EXPECT_NE(run.status, 0) << run.said;
        EXPECT_LT(run.status, 128) << run.said;
        EXPECT_EQ(namesIn(folder), before) << run.said;
    }

    void checkRow(const Row& row)
    {
        for (const std::string& program : buildsOf(row.program)) {
            SCOPED_TRACE(program);
            // Of one length for both builds (see SetUp).
            const std::string tag = program == row.program ? "o" : "c";

            // A good run: the outputs with the bytes of before, nothing else new.
            const fs::path good = folderWithInputs(row, tag + "-good");
            const auto inputs = namesIn(good);
            auto run = runIn(good, program, row.args, 0);
            ASSERT_EQ(run.status, 0) << run.said;
            auto expected = inputs;
            expected.insert(row.outputs.begin(), row.outputs.end());
            EXPECT_EQ(namesIn(good), expected);
            for (size_t i = 0; i < row.outputs.size(); ++i) {
                if (!row.sha256[i].empty()) {
                    EXPECT_EQ(sha256Of(good / row.outputs[i]), row.sha256[i]) << row.outputs[i];
                }
            }

            for (const Failure& how : failuresOf(row)) {
                SCOPED_TRACE(how.name);
                // A failed run with no earlier output leaves the folder as it was.
                const fs::path fresh = folderWithInputs(row, tag + "-fresh-" + how.name);
                failIn(fresh, row, program, how);

                // A failed run over an earlier good run's outputs leaves each as it was.
                const fs::path again = folderWithInputs(row, tag + "-again-" + how.name);
                run = runIn(again, program, row.args, 0);
                ASSERT_EQ(run.status, 0) << run.said;
                std::map<std::string, FileState> earlier;
                for (const std::string& output : row.outputs) {
                    ::chmod((again / output).c_str(), fs::is_directory(again / output) ? 0705 : 0604);
                    earlier[output] = stateOf(again / output);
                }
                failIn(again, row, program, how);
                for (const std::string& output : row.outputs)
                    EXPECT_TRUE(stateOf(again / output) == earlier[output]) << output;
            }
        }
    }
};

TEST_P(FailedRun, LeavesNothingNewAndEarlierOutputsAsTheyWere)
{
    KIT_REQUIRE_PROGRAM("powerpc-linux-gnu-as");
    KIT_REQUIRE_PROGRAM("powerpc-linux-gnu-ld");
    KIT_REQUIRE_PROGRAM("sha256sum");
    KIT_REQUIRE_PROGRAM("python3");
    const Row& row = kRows[GetParam()];
    if (!fs::exists(kittest::binPath(row.program)))
        GTEST_SKIP() << row.program << " is not built";
    checkRow(row);
}

using kittest::asOtherUser;
using kittest::kOtherGroup;
using kittest::kOtherUser;

// The permission bits an ordinary create for writing gives a new file in
// `folder` (the umask, or the folder's default ACL where it has one).
mode_t plainCreateMode(const fs::path& folder)
{
    const fs::path plain = folder / "plain-create";
    const int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    EXPECT_GE(fd, 0) << plain;
    ::close(fd);
    const mode_t mode = stateOf(plain).mode;
    fs::remove(plain);
    return mode;
}

// The first row of each program and arguments (the rows repeat them with
// other failures).
std::vector<size_t> firstRowOfEachRun()
{
    std::vector<size_t> rows;
    for (size_t i = 0; i < std::size(kRows); ++i) {
        bool repeated = false;
        for (size_t j : rows)
            repeated = repeated || (std::string(kRows[j].program) == kRows[i].program && kRows[j].args == kRows[i].args);
        if (!repeated)
            rows.push_back(i);
    }
    return rows;
}

// This process's umask for a scope.
struct ScopedUmask {
    explicit ScopedUmask(mode_t mask) : before(::umask(mask)) {}
    ~ScopedUmask() { ::umask(before); }
    mode_t before;
};

class ReplacedOutput : public FailedRun {};

// Root replaces its own outputs, of mode 0600 and then of mode 0644, in a
// folder open to everyone: while the tool is held right after each open
// (an input's, an output's temporary file's) until the commit opens a
// temporary file again (the data is written then), another user can open
// for reading none of the outputs' temporary files there at that moment (a
// file of mode 0644 beside them shows that user can read there). Afterwards each output still has its mode, root as its owner and
// its `user.` attribute; and the outputs of a run with no earlier ones have
// the mode an ordinary create gives them.
TEST_P(ReplacedOutput, IsReadableByNoOtherUserWhileItIsWrittenAndKeepsModeOwnerAndAttributes)
{
    KIT_REQUIRE_PROGRAM("powerpc-linux-gnu-as");
    KIT_REQUIRE_PROGRAM("powerpc-linux-gnu-ld");
    KIT_REQUIRE_PROGRAM("python3");
    const Row& row = kRows[GetParam()];
    if (!fs::exists(kittest::binPath(row.program)))
        GTEST_SKIP() << row.program << " is not built";
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to look as another user";
    // A mask that lets others read a new file, so a temporary file made
    // with an ordinary mode would be open to them.
    const ScopedUmask mask(022);
    for (const std::string& program : buildsOf(row.program)) {
        SCOPED_TRACE(program);
        const std::string tag = program == row.program ? "o" : "c";
        const fs::path folder = folderWithInputs(row, tag + "-modes");
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        auto run = runIn(folder, program, row.args, 0);
        ASSERT_EQ(run.status, 0) << run.said;
        bool hasFolder = false;
        for (const std::string& output : row.outputs) {
            const fs::path path = folder / output;
            if (fs::is_directory(path)) {
                hasFolder = true;
                continue;
            }
            EXPECT_EQ(stateOf(path).mode, plainCreateMode(path.parent_path())) << output;
        }
        if (hasFolder)
            continue;  // an extraction folder is never replaced
        kittest::writeText(folder / "readable", "open to everyone");
        ASSERT_EQ(::chmod((folder / "readable").c_str(), 0644), 0);

        for (mode_t mode : {mode_t(0600), mode_t(0644)}) {
            SCOPED_TRACE(std::to_string(mode));
            // A `user.` attribute on each, where the file system takes one.
            bool attributes = true;
            for (const std::string& output : row.outputs) {
                ASSERT_EQ(::chmod((folder / output).c_str(), mode), 0);
                attributes = attributes && ::setxattr((folder / output).c_str(), "user.note", "kept", 4, 0) == 0;
            }
            std::vector<std::string> argv{kittest::binPath(program).string()};
            argv.insert(argv.end(), row.args.begin(), row.args.end());
            kittest::HeldRun held(argv, folder, "hold=openat");
            std::set<std::string> looked, opened;
            bool written = false;
            for (std::string call; !(call = held.nextCall()).empty(); held.resume()) {
                const std::string opening = call.substr(call.find(' ') + 1);
                for (const std::string& output : row.outputs)
                    if (opening.rfind("." + output + ".", 0) == 0)
                        written = written || !opened.insert(opening).second;  // a temporary file opened again
                if (written)
                    continue;
                for (const auto& entry : fs::directory_iterator(folder)) {
                    const std::string leaf = entry.path().filename().string();
                    for (const std::string& output : row.outputs) {
                        if (leaf.rfind("." + output + ".", 0) != 0)
                            continue;
                        looked.insert(output);
                        const int seen = asOtherUser(folder, [&] {
                            const int control = ::open("readable", O_RDONLY);
                            if (control < 0)
                                return 3;
                            ::close(control);
                            const int fd = ::open(leaf.c_str(), O_RDONLY);
                            return fd >= 0 ? 1 : errno == EACCES ? 0 : errno == ENOENT ? 0 : 2;
                        });
                        EXPECT_EQ(seen, 0) << leaf << " at " << call << " (1: another user opened it for reading)";
                    }
                }
            }
            EXPECT_EQ(held.wait(), 0) << held.output();
            EXPECT_EQ(looked, std::set<std::string>(row.outputs.begin(), row.outputs.end()));
            for (const std::string& output : row.outputs) {
                struct stat st {};
                ASSERT_EQ(::stat((folder / output).c_str(), &st), 0) << output;
                EXPECT_EQ(st.st_mode & 07777, mode) << output;
                EXPECT_EQ(st.st_uid, 0u) << output;
                char note[8] = {};
                if (attributes) {
                    EXPECT_EQ(::getxattr((folder / output).c_str(), "user.note", note, sizeof note), 4) << output;
                    EXPECT_STREQ(note, "kept") << output;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryTool, FailedRun, ::testing::Range(size_t(0), std::size(kRows)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::to_string(info.param) + "_" + kRows[info.param].program;
                         });

INSTANTIATE_TEST_SUITE_P(EveryTool, ReplacedOutput, ::testing::ValuesIn(firstRowOfEachRun()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::to_string(info.param) + "_" + kRows[info.param].program;
                         });

} // namespace
