// imagewright: ELF executables to .mrv images. Inputs are either linked by
// the PowerPC binutils from a small assembly fixture and a linker script, or
// built byte by byte here when a case needs program headers that no linker
// writes (too many segments, broken sizes).
#include <sys/stat.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "kit/byteorder.h"
#include "kit_test_support.h"

namespace fs = std::filesystem;
using kittest::readFile;
using kittest::run;
using kittest::RunResult;

namespace {

// The text length 0x1234 is deliberately no multiple of 32, so the image has to pad it to 0x1240.
// The two fill bytes differ from each other and from zero, which lets a byte comparison tell text,
// data and padding apart.
const char* kSegSource =
    "    .text\n"
    "    .globl _start\n"
    "_start:\n"
    "    .fill 0x1234, 1, 0xA5\n"
    "    .data\n"
    "    .fill 0x20, 1, 0x5A\n"
    "    .bss\n"
    "    .space 0x100\n";

// PHDRS order `order` (text, data, bss in some order), one load segment each.
std::string linkerScript(const std::string& order)
{
    // Only the program header order varies. The section order and addresses stay fixed, so data
    // starts at 0x80003100 + 0x1234 and bss 0x20 bytes later, whatever order is passed in. The
    // names after the colons must match those declared in the PHDRS strings.
    return "PHDRS { " + order + " }\n"
           "ENTRY(_start)\n"
           "SECTIONS {\n"
           "  . = 0x80003100;\n"
           "  .text : { *(.text) } :text\n"
           "  .data : { *(.data) } :data\n"
           "  .bss : { *(.bss) } :bss\n"
           "}\n";
}

// FLAGS(5) is read and execute, FLAGS(6) read and write. The converter sorts segments into text
// and data by these flags, so they are set here instead of being left to the linker.
const std::string kTextPh = "text PT_LOAD FLAGS(5);";
const std::string kDataPh = "data PT_LOAD FLAGS(6);";
const std::string kBssPh = "bss PT_LOAD FLAGS(6);";

// One program header in the making. Tests fill it by position as {type, flags, vaddr, filesz,
// memsz}, so the field order must not change. Nothing checks that memsz is at least filesz, and a
// filesz of 0 with a nonzero memsz describes zero fill.
struct Seg {
    uint32_t type = 1; // PT_LOAD
    uint32_t flags = 6;
    uint32_t vaddr = 0;
    uint32_t filesz = 0;
    uint32_t memsz = 0;
};
constexpr uint32_t kX = 5; // R+X
constexpr uint32_t kRW = 6;

// Defaults describe a valid executable, and each field breaks one thing. Tests set these by
// position too: {2, 32, 0, 0x1000} keeps the type and entry size, sets the entry to 0 and moves
// e_phoff from 52 to 0x1034.
struct ElfOptions {
    uint16_t type = 2;
    // Changes only the size claimed in the file header. The program headers themselves are still
    // written 32 bytes apart.
    uint16_t phentsize = 32;
    uint32_t entry = 0x80003100;
    uint32_t phoffDelta = 0;   // moves e_phoff past where the headers are
    uint32_t segOffDelta = 0;  // moves every p_offset
};

// A big-endian ELF32 file: header, program headers, then each segment's
// file bytes (segment i filled with 0x10 + i).
std::vector<uint8_t> makeElf(const std::vector<Seg>& segs, const ElfOptions& o = {})
{
    // The writer appends to this vector, so the order of the calls below is the file layout.
    std::vector<uint8_t> out;
    kit::BeWriter w(out);
    const uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 1, 2, 1};
    w.bytes(ident);
    w.u16(o.type);
    w.u16(20); // EM_PPC
    w.u32(1);
    w.u32(o.entry);
    // Program headers directly follow the 52-byte ELF header. The delta falsifies the pointer
    // without moving the headers.
    w.u32(52 + o.phoffDelta);
    w.u32(0);
    w.u32(0);
    w.u16(52);
    w.u16(o.phentsize);
    w.u16(uint16_t(segs.size()));
    w.u16(40);
    w.u16(0);
    w.u16(0);
    // Segment bytes start after the last program header. With two segments that is 52 + 64 = 116,
    // and a first segment of 0x40 bytes puts the second at 180.
    uint32_t offset = 52 + 32 * uint32_t(segs.size());
    for (const Seg& s : segs) {
        w.u32(s.type);
        w.u32(offset + o.segOffDelta);
        w.u32(s.vaddr);
        w.u32(s.vaddr);
        w.u32(s.filesz);
        w.u32(s.memsz);
        w.u32(s.flags);
        w.u32(4);
        // Advances by the file size alone, with no alignment, so it stays in step with the bytes
        // appended below. A segment without file bytes shares its offset with the next one.
        offset += s.filesz;
    }
    // The fill value counts program headers, not slots. An ignored or empty segment still uses up
    // its number, so a byte in the image tells which header it came from.
    for (size_t i = 0; i < segs.size(); ++i) out.insert(out.end(), segs[i].filesz, uint8_t(0x10 + i));
    return out;
}

// The image header as 64 words: 7 text and 11 data slots, with offsets in words 0 to 17, addresses
// in 18 to 35 and sizes in 36 to 53. Then come the bss address, bss length and entry, and words 57
// to 63 are expected to be zero. Indexes are not checked, so textOffset(7) would return the first
// data offset.
struct Header {
    uint32_t word[64];
    uint32_t textOffset(int i) const { return word[i]; }
    uint32_t dataOffset(int i) const { return word[7 + i]; }
    uint32_t textAddress(int i) const { return word[18 + i]; }
    uint32_t dataAddress(int i) const { return word[25 + i]; }
    uint32_t textSize(int i) const { return word[36 + i]; }
    uint32_t dataSize(int i) const { return word[43 + i]; }
    uint32_t bssAddress() const { return word[54]; }
    uint32_t bssLength() const { return word[55]; }
    uint32_t entry() const { return word[56]; }
};

// An image shorter than 256 bytes gives an all-zero header instead of a read past its end.
// Expectations of zero would then pass, so a test needs some nonzero field or a size check as
// well.
Header readHeader(const std::vector<uint8_t>& image)
{
    Header h{};
    if (image.size() >= 256)
        for (int i = 0; i < 64; ++i) h.word[i] = kit::loadBe32(&image[4 * i]);
    return h;
}

class Imagewright : public kittest::TempDirTest {
protected:
    RunResult convert(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{kittest::binPath("imagewright").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // Runs in the test's directory, so tests pass bare file names and can compare messages
        // that repeat those names exactly.
        return run(argv, dir);
    }
    // Writes `elf` as in.elf and converts it to out.mrv.
    RunResult convertBytes(const std::vector<uint8_t>& elf)
    {
        // Each call overwrites in.elf, but out.mrv is not removed first. A test that expects no
        // output has to delete an earlier one itself.
        kittest::writeFile(dir / "in.elf", elf);
        return convert({"-f", "in.elf", "-d", "out.mrv"});
    }
    // Assembles the fixture and links it with the given PHDRS order.
    void linkFixture(const std::string& phdrs, const std::string& name)
    {
        kittest::writeText(dir / "seg.s", kSegSource);
        kittest::writeText(dir / (name + ".ld"), linkerScript(phdrs));
        // Commands run in the test's directory and rebuild seg.o on every call, so a test can link
        // several names in turn. The assembler must succeed before the linker starts.
        auto r = kittest::shell("powerpc-linux-gnu-as -o seg.o seg.s && powerpc-linux-gnu-ld -T " + name +
                                    ".ld -o " + name + " seg.o",
                                dir);
        // A fatal assertion returns from this helper only. The calling test records the failure
        // but carries on with its next statement.
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

TEST_F(Imagewright, OneSegmentEachMatchesHandWorkedLayoutAndElfBytes)
{
    KIT_REQUIRE_PROGRAM("powerpc-linux-gnu-ld");
    linkFixture(kTextPh + kDataPh + kBssPh, "seg.elf");
    auto r = convert({"-f", "seg.elf", "-d", "seg.mrv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");

    auto image = readFile(dir / "seg.mrv");
    // 0x100 of header, 0x1240 of padded text and 0x20 of data make 0x1360. The bss adds no bytes
    // to the file.
    ASSERT_EQ(image.size(), 0x1360u);
    Header h = readHeader(image);
    EXPECT_EQ(h.textOffset(0), 0x100u);
    EXPECT_EQ(h.textSize(0), 0x1240u);
    EXPECT_EQ(h.textAddress(0), 0x80003100u);
    EXPECT_EQ(h.dataOffset(0), 0x1340u);
    EXPECT_EQ(h.dataSize(0), 0x20u);
    // The load address follows the true text length 0x1234, while the file offset 0x1340 above
    // follows the padded length 0x1240.
    EXPECT_EQ(h.dataAddress(0), 0x80003100u + 0x1234u);
    EXPECT_EQ(h.bssAddress(), 0x80003100u + 0x1254u);
    EXPECT_EQ(h.bssLength(), 0x100u);
    EXPECT_EQ(h.entry(), 0x80003100u);
    // Every other word (unused slots, reserved) is zero.
    for (int i : {1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17})
        EXPECT_EQ(h.word[i], 0u) << i;
    for (int i = 57; i < 64; ++i) EXPECT_EQ(h.word[i], 0u) << i;

    // The segment bytes are the ELF's at the offsets readelf reports.
    auto entry = kittest::shell("powerpc-linux-gnu-readelf -hW seg.elf | awk '/Entry/{print $4}'", dir);
    EXPECT_EQ(std::stoul(entry.out, nullptr, 16), h.entry());
    // With -W, readelf puts each segment on one line. Field 2 is the file offset and field 5 the
    // file size.
    auto loads = kittest::shell("powerpc-linux-gnu-readelf -lW seg.elf | awk '$1==\"LOAD\"{print $2, $5}'", dir);
    std::istringstream lines(loads.out);
    std::vector<std::pair<unsigned long, unsigned long>> segs;
    std::string off, size;
    while (lines >> off >> size) segs.emplace_back(std::stoul(off, nullptr, 16), std::stoul(size, nullptr, 16));
    ASSERT_EQ(segs.size(), 3u);
    // Pairs with the first two LOAD lines, which are text and data because the fixture was linked
    // in that order. The third is bss, which has no bytes to compare.
    uint32_t imageOffsets[2] = {h.textOffset(0), h.dataOffset(0)};
    for (int i = 0; i < 2; ++i) {
        auto [o, n] = segs[i];
        auto part = "seg" + std::to_string(i) + ".bin";
        // A block size of 1 makes skip and count plain byte numbers. The expected bytes come from
        // outside tools, independent of the converter's own reading of the ELF.
        auto dd = kittest::shell("dd if=seg.elf of=" + part + " bs=1 skip=" + std::to_string(o) +
                                     " count=" + std::to_string(n) + " status=none",
                                 dir);
        ASSERT_EQ(dd.status, 0) << dd.err;
        auto want = readFile(dir / part);
        ASSERT_EQ(want.size(), n);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), image.begin() + imageOffsets[i])) << "segment " << i;
    }
    // Padding after the text is zero.
    for (uint32_t i = 0x100 + 0x1234; i < 0x1340; ++i) EXPECT_EQ(image[i], 0) << i;
}

TEST_F(Imagewright, ReversedProgramHeaderOrderGivesTheSameImage)
{
    KIT_REQUIRE_PROGRAM("powerpc-linux-gnu-ld");
    linkFixture(kTextPh + kDataPh + kBssPh, "fwd.elf");
    linkFixture(kBssPh + kDataPh + kTextPh, "rev.elf");
    // Field 7 is the flags column. Bss shows as RW, while text would show as R E and yield just R,
    // so RW on the first line proves that text does not come first.
    auto rev = kittest::shell("powerpc-linux-gnu-readelf -lW rev.elf | awk '$1==\"LOAD\"{print $7}' | head -n1", dir);
    ASSERT_EQ(rev.out, "RW\n"); // the linker kept the reversed order
    ASSERT_EQ(convert({"-f", "fwd.elf", "-d", "fwd.mrv"}).status, 0);
    ASSERT_EQ(convert({"-f", "rev.elf", "-d", "rev.mrv"}).status, 0);
    EXPECT_EQ(readFile(dir / "fwd.mrv"), readFile(dir / "rev.mrv"));
}

TEST_F(Imagewright, VerboseLinesDescribeTheLayout)
{
    // This run without -v puts in.elf in place for the two verbose runs that follow.
    auto r = convertBytes(makeElf({{1, kX, 0x80003100, 0x1234, 0x1234}, {1, kRW, 0x80005000, 0x20, 0x20}}));
    ASSERT_EQ(r.status, 0) << r.err;
    // Repeating -v must be accepted. Only the status is checked here; the text is compared after
    // the single -v run.
    ASSERT_EQ(convert({"-v", "-v", "-f", "in.elf", "-d", "out.mrv"}).status, 0);
    r = convert({"-v", "-f", "in.elf", "-d", "out.mrv"});
    EXPECT_EQ(r.err.rfind("Marvesk elf-to-mrv converter.", 0), 0u) << r.err;
    // The lines before this point include the build line, whose content varies, so the exact
    // comparison starts at the first line that depends on the input alone.
    auto tail = r.err.substr(r.err.find("Generating"));
    // 0x1234 is 4660, and the next multiple of 32 is 4672, hence 12 pad bytes. Data then starts at
    // 256 + 4672 = 4928, which is 0x1340. Its 32 bytes need no padding, so no pad line follows
    // them.
    EXPECT_EQ(tail,
              "Generating out.mrv in .mrv format\n"
              "Size of MrvImage header = 256\n"
              "TEXT 0 - Offset = 0x100, + len 4660 (rounded 4672)\n"
              "DATA 0 - Offset = 0x1340, + len 32 (rounded 32)\n"
              "Writing TEXT[0].  Length 4672\n"
              "Adding 12 pad bytes\n"
              "Writing DATA[0].  Length 32\n"
              "Successfully generated out.mrv\n");
    EXPECT_NE(r.err.find("\nBuilt : "), std::string::npos);
}

TEST_F(Imagewright, ZeroFillRegionSpansAllZeroFillSegmentsInAnyOrder)
{
    const uint32_t A = 0x80010000;
    Seg text{1, kX, 0x80003100, 0x40, 0x40}, data{1, kRW, 0x80008000, 0x20, 0x20};
    // The region runs from the lowest start to the highest end, gap included: 0x200 + 0x80 =
    // 0x280, although the two segments hold only 0x180 bytes between them.
    Seg low{1, kRW, A, 0, 0x100}, high{1, kRW, A + 0x200, 0, 0x80};
    // The second order puts the high segment first, so taking the start from the first zero-fill
    // segment or the end from the last one would fail.
    for (auto order : {std::vector<Seg>{text, data, low, high}, std::vector<Seg>{high, data, low, text}}) {
        auto r = convertBytes(makeElf(order));
        ASSERT_EQ(r.status, 0) << r.err;
        Header h = readHeader(readFile(dir / "out.mrv"));
        EXPECT_EQ(h.bssAddress(), A);
        EXPECT_EQ(h.bssLength(), 0x280u);
    }
    // A zero-fill segment at address 0 still starts the region.
    auto r = convertBytes(makeElf({text, data, {1, kRW, 0, 0, 0x40}, {1, kRW, 0x100, 0, 0x40}}));
    ASSERT_EQ(r.status, 0) << r.err;
    Header h = readHeader(readFile(dir / "out.mrv"));
    // Zero is a real address here, not a sign that no region was found yet. Treating it as unset
    // would let the second segment move the start to 0x100; the right length is 0x100 + 0x40.
    EXPECT_EQ(h.bssAddress(), 0u);
    EXPECT_EQ(h.bssLength(), 0x140u);
}

TEST_F(Imagewright, SegmentsThatCarryNothingTakeNoSlot)
{
    auto r = convertBytes(makeElf({
        {4, kRW, 0x80000000, 0x10, 0x10},    // PT_NOTE: ignored
        {1, kRW, 0x80001000, 0, 0},          // empty load: ignored
        {1, kX, 0x80002000, 0, 0x40},        // executable without bytes: no slot, not zero fill
        {1, kX, 0x80003000, 0x44, 0x44},     // text slot 0
        {1, kRW, 0x80004000, 0x20, 0x20},    // data slot 0
    }));
    ASSERT_EQ(r.status, 0) << r.err;
    // The number is the program header index, counted with the ignored headers, and not a slot
    // number. The 64 bytes are the 0x40 of memory size without file bytes. Exact equality also
    // proves that the other segments give no warning.
    EXPECT_EQ(r.err, "warning: segment 2 has 64 bytes of zero fill not in the image\n");
    auto image = readFile(dir / "out.mrv");
    Header h = readHeader(image);
    EXPECT_EQ(h.textAddress(0), 0x80003000u);
    // 0x44 rounds up to 0x60, so data lands at 0x100 + 0x60 = 0x160 and the file ends at 0x180.
    EXPECT_EQ(h.textSize(0), 0x60u);
    EXPECT_EQ(h.textSize(1), 0u);
    EXPECT_EQ(h.dataAddress(0), 0x80004000u);
    EXPECT_EQ(h.dataOffset(0), 0x160u);
    EXPECT_EQ(h.bssAddress(), 0u);
    EXPECT_EQ(h.bssLength(), 0u);
    ASSERT_EQ(image.size(), 0x180u);
    EXPECT_EQ(image[0x100], 0x13); // fill byte of program header 3
    EXPECT_EQ(image[0x160], 0x14);
}

TEST_F(Imagewright, FullSlotTablesAreLaidOutInSlotOrder)
{
    std::vector<Seg> segs;
    // Sizes 1 to 7 all round up to 32, so the seven text slots take 224 bytes and data starts at
    // 0x1E0.
    for (uint32_t i = 0; i < 7; ++i) segs.push_back({1, kX, 0x80100000 + 0x1000 * i, 1 + i, 1 + i});
    // File sizes 33 to 43 all round up to 64. Each memory size is 7 larger than its file size,
    // which produces the warning checked at the end.
    for (uint32_t i = 0; i < 11; ++i) segs.push_back({1, kRW, 0x80200000 + 0x1000 * i, 33 + i, 40 + i});
    auto r = convertBytes(makeElf(segs));
    ASSERT_EQ(r.status, 0) << r.err;
    auto image = readFile(dir / "out.mrv");
    Header h = readHeader(image);
    uint32_t offset = 0x100;
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(h.textOffset(i), offset);
        EXPECT_EQ(h.textSize(i), 32u);
        EXPECT_EQ(image.at(offset), 0x10 + i);
        offset += 32;
    }
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(h.dataOffset(i), offset);
        EXPECT_EQ(h.dataSize(i), 64u);
        // Data slot i holds 33 + i bytes, so its last one is at offset 32 + i. Its fill is 0x17 +
        // i because seven text headers come before it.
        EXPECT_EQ(image.at(offset + 32 + i), 0x17 + i); // last byte of the segment
        EXPECT_EQ(image.at(offset + 33 + i), 0);         // then padding
        offset += 64;
    }
    EXPECT_EQ(image.size(), offset);
    // The larger memory sizes are reported, not silently lost.
    EXPECT_NE(r.err.find("warning: segment 7 has 7 bytes of zero fill not in the image\n"), std::string::npos) << r.err;
}

// The message is the first line expected on standard error. For an ELF type other than 2 the loop
// builds that line from the type instead, so those cases leave it empty.
struct ErrorCase {
    const char* name;
    std::vector<Seg> segs;
    ElfOptions options;
    const char* message;
};

TEST_F(Imagewright, RefusedInputsGiveTheirMessagesAndStatusOne)
{
    Seg text{1, kX, 0x80003100, 0x40, 0x40}, data{1, kRW, 0x80008000, 0x20, 0x20};
    // One more than the 7 text and 11 data slots. The data list also gets a text segment, so the
    // number of data segments is its only defect.
    std::vector<Seg> eightText(8, text), twelveData(12, data);
    twelveData.insert(twelveData.begin(), text);
    const std::string load = "unable to load elf file in.elf\n";
    std::vector<ErrorCase> cases = {
        {"text only", {text}, {}, "No data segment!\n"},
        {"data only", {data}, {}, "No text segment!\n"},
        {"no program headers", {}, {}, "No text segment!\n"},
        // Reading no program headers cannot fail, wherever e_phoff points.
        {"no program headers, offset past the end", {}, {2, 32, 0, 0x1000}, "No text segment!\n"},
        {"no program headers, entry size 0", {}, {2, 0}, "mismatch in elf prg headers\n"},
        {"eight text", eightText, {}, "Too many text segments!\n"},
        {"twelve data", twelveData, {}, "Too many data segments!\n"},
        {"object", {text, data}, {1}, ""},
        {"shared", {text, data}, {3}, ""},
        {"entry size", {text, data}, {2, 56}, "mismatch in elf prg headers\n"},
        {"headers past the end", {text, data}, {2, 32, 0, 0x1000}, "unable to read program headers\n"},
        {"segment past the end", {text, data}, {2, 32, 0, 0, 0x1000}, "unable to read segment 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what an earlier case may have left, so that the existence check below speaks for
        // this run alone.
        fs::remove(dir / "out.mrv");
        auto r = convertBytes(makeElf(c.segs, c.options));
        EXPECT_EQ(r.status, 1);
        std::string want = c.message;
        if (c.options.type != 2) want = "invalid elf header - " + std::to_string(c.options.type) + " should be 2\n";
        // The two "No ... segment!" messages stand alone. The other refusals come from loading the
        // file and are followed by the general load line, so the prefix is enough to tell them
        // apart.
        bool loadFailure = want.rfind("No ", 0) != 0;
        if (loadFailure) want += load;
        EXPECT_EQ(r.err, want);
        // Read failures stop before the image is created.
        if (loadFailure) {
            EXPECT_FALSE(fs::exists(dir / "out.mrv"));
        }
    }
    // Four bytes hold the right magic but fall short of the 52-byte header.
    kittest::writeFile(dir / "short.elf", {0x7f, 'E', 'L', 'F'});
    auto r = convert({"-f", "short.elf", "-d", "out.mrv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "unable to read elf header\nunable to load elf file short.elf\n");
    r = convert({"-f", "missing.elf", "-d", "out.mrv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "unable to open missing.elf\nunable to load elf file missing.elf\n");
    ASSERT_EQ(mkfifo((dir / "pipe.elf").c_str(), 0600), 0);  // would block the open
    r = convert({"-f", "pipe.elf", "-d", "out.mrv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "unable to open pipe.elf\nunable to load elf file pipe.elf\n");
}

TEST_F(Imagewright, ImagesPastFourGibibytesAreRefusedBeforeAnythingIsRead)
{
    // Two text segments of 2 GiB each over the same bytes of a sparse file:
    // every segment lies within the file, but the image would need offsets
    // past 32 bits (256 + 2 x 2 GiB + 32 for the data). Refused from the
    // headers alone: nothing is allocated or read.
    auto elf = makeElf({{1, kX, 0x80003100, 4, 4}, {1, kX, 0x80004000, 4, 4}, {1, kRW, 0x80008000, 4, 4}});
    // Patches the two text headers in place: 52 skips the file header, 32 is one program header,
    // and 4, 16 and 20 are the field positions inside it.
    for (int i = 0; i < 2; ++i) {
        kit::storeBe32(&elf[52 + 32 * i + 4], 0);            // p_offset
        kit::storeBe32(&elf[52 + 32 * i + 16], 0x80000000u); // p_filesz
        kit::storeBe32(&elf[52 + 32 * i + 20], 0x80000000u); // p_memsz
    }
    kittest::writeFile(dir / "in.elf", elf);
    // Extends the file to exactly 2 GiB, so a segment of 0x80000000 bytes at offset 0 just fits
    // and the per-segment range check cannot be what refuses it.
    fs::resize_file(dir / "in.elf", 0x80000000u);
    auto r = convert({"-f", "in.elf", "-d", "out.mrv"});
    EXPECT_EQ(r.status, 1);
    // 256 + 4294967296 + 32 = 4294967584. Added up in 32 bits this would wrap to 288 and look like
    // a small, valid image.
    EXPECT_EQ(r.err, "image of 4294967584 bytes is too large for its 32-bit offsets\n"
                     "unable to load elf file in.elf\n");
    EXPECT_FALSE(fs::exists(dir / "out.mrv"));
}

TEST_F(Imagewright, CompilerObjectsAndPositionIndependentExecutablesAreRefused)
{
    KIT_REQUIRE_PROGRAM("powerpc-linux-gnu-gcc");
    kittest::writeText(dir / "m.c", "int x = 5;\nint main(void) { return x; }\n");
    // The -c output is a relocatable object, ELF type 1, and a position-independent executable has
    // type 3. Only type 2, with fixed addresses, is accepted.
    auto b = kittest::shell("powerpc-linux-gnu-gcc -c m.c -o m.o && powerpc-linux-gnu-gcc -pie -fPIE m.c -o m.pie", dir);
    ASSERT_EQ(b.status, 0) << b.err;
    auto r = convert({"-f", "m.o", "-d", "o.mrv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "invalid elf header - 1 should be 2\nunable to load elf file m.o\n");
    r = convert({"-f", "m.pie", "-d", "o.mrv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "invalid elf header - 3 should be 2\nunable to load elf file m.pie\n");
    // Both conversions name the same output, so one check covers them.
    EXPECT_FALSE(fs::exists(dir / "o.mrv"));
}

TEST_F(Imagewright, StaticProgramConvertsAndEveryLoadedByteIsAtItsAddress)
{
    KIT_REQUIRE_PROGRAM("powerpc-linux-gnu-gcc");
    KIT_REQUIRE_PROGRAM("python3");
    kittest::writeText(dir / "hello.c",
                       "#include <stdio.h>\nint counter = 7;\nchar buffer[4096];\n"
                       "int main(void) { buffer[0] = 'x'; printf(\"hi %d\\n\", counter); return 0; }\n");
    // Static and non-PIE gives ELF type 2. The program has an initialised variable, a zeroed
    // buffer and library code, so text, data and zero fill all occur.
    auto b = kittest::shell("powerpc-linux-gnu-gcc -static -no-pie -O1 hello.c -o hello", dir);
    ASSERT_EQ(b.status, 0) << b.err;
    auto r = convert({"-f", "hello", "-d", "hello.mrv"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto check = kittest::run({"python3", std::string(IMAGEWRIGHT_TEST_DIR) + "/check_mrv.py", "hello", "hello.mrv"}, dir);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(check.out.rfind("ok ", 0), 0u) << check.out;
}

TEST_F(Imagewright, CommandLine)
{
    const std::string usage = "  -f file       # input file\n"
                              "  -d file.mrv   # .mrv output\n"
                              "  -v            # verbose mode\n";
    const std::string prog = kittest::binPath("imagewright").string();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string before; // what comes before the usage
    } cases[] = {
        {{"-h"}, 0, ""},
        {{}, 1, ""},
        {{"-f", "a.elf"}, 1, ""},
        {{"-d", "a.mrv"}, 1, ""},
        {{"-x", "-f", "a", "-d", "b"}, 1, "unknown option ?\n"},
        {{"-f"}, 1, "unknown option ?\n"},
    };
    for (const auto& c : cases) {
        auto r = convert(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        // getopt's own diagnostic precedes ours.
        auto at = r.err.find(c.before + "usage: " + prog + " [args]\n" + usage);
        EXPECT_NE(at, std::string::npos) << r.err;
        // The usage must be the very end of the output. 7 is the length of "usage: " and 8 that of
        // " [args]" with its newline.
        EXPECT_EQ(at + c.before.size() + 7 + prog.size() + 8 + usage.size(), r.err.size());
    }
    // Arguments that are not options are ignored.
    kittest::writeFile(dir / "in.elf", makeElf({{1, kX, 0x80003100, 4, 4}, {1, kRW, 0x80004000, 4, 4}}));
    // The stray word stands before -d, so option parsing has to continue past it for the output
    // name to be found.
    EXPECT_EQ(convert({"-f", "in.elf", "stray", "-d", "out.mrv", "more"}).status, 0);
}

TEST_F(Imagewright, DrivePathsAreRewrittenWithoutACygdriveStep)
{
    // A directory literally named q: lets the rewritten path q:/in.elf resolve inside the test's
    // directory on a host without drives.
    fs::create_directories(dir / "q:");
    kittest::writeFile(dir / "q:" / "in.elf", makeElf({{1, kX, 0x80003100, 4, 4}, {1, kRW, 0x80004000, 4, 4}}));
    auto r = convert({"-f", "//q/in.elf", "-d", "//q/out.mrv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / "q:" / "out.mrv"));
    r = convert({"-f", "/cygdrive/q/in.elf", "-d", "x.mrv"});
    EXPECT_EQ(r.status, 1);
    // The message repeats the path unchanged, which shows that the /cygdrive form was not
    // rewritten.
    EXPECT_EQ(r.err, "unable to open /cygdrive/q/in.elf\nunable to load elf file /cygdrive/q/in.elf\n");
}

TEST_F(Imagewright, WriteFailuresAreReportedWithStatusOne)
{
    // Small enough to sit in the stream's buffer: the failure shows at close.
    kittest::writeFile(dir / "small.elf", makeElf({{1, kX, 0x80003100, 4, 4}, {1, kRW, 0x80004000, 4, 4}}));
    // /dev/full opens normally but fails every write for lack of space. The image is only 256 + 32
    // + 32 = 320 bytes, so nothing reaches the device until the stream is flushed.
    auto r = convert({"-f", "small.elf", "-d", "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR >>> Unable to close /dev/full\n");
    // 0x10000 bytes of text are too many to stay buffered, so the error already appears while the
    // text segment is being written.
    kittest::writeFile(dir / "big.elf", makeElf({{1, kX, 0x80003100, 0x10000, 0x10000}, {1, kRW, 0x80004000, 4, 4}}));
    r = convert({"-f", "big.elf", "-d", "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR >>> Unable to write text segment 0\n");
    r = convert({"-f", "small.elf", "-d", "no/such/dir/out.mrv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Unable to open .mrv output file\n");
}

TEST_F(Imagewright, OutputNamingTheInputIsRefused)
{
    auto elf = makeElf({{1, kX, 0x80003100, 4, 4}, {1, kRW, 0x80004000, 4, 4}});
    kittest::writeFile(dir / "in.elf", elf);
    fs::create_directories(dir / "sub");
    // The directory sub must exist for this path to resolve. The two names differ as strings, so a
    // plain comparison of names would miss that they are one file.
    auto r = convert({"-f", "in.elf", "-d", "sub/../in.elf"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "output file sub/../in.elf is the input file\n");
    // The refusal must come before the output is opened for writing, since that would truncate the
    // input.
    EXPECT_EQ(readFile(dir / "in.elf"), elf);
}

TEST_F(Imagewright, CheckingBuildWritesTheSameImageAndMessages)
{
    const auto checking = kittest::binPath("checking/imagewright").string();
    // Text of 0x44 bytes and data of 0x21 bytes both need padding, the text has a larger memory
    // size, and the third segment is pure zero fill. The two builds are thus compared over several
    // paths at once.
    kittest::writeFile(dir / "in.elf", makeElf({{1, kX, 0x80003100, 0x44, 0x60}, {1, kRW, 0x80004000, 0x21, 0x21},
                                                {1, kRW, 0x80005000, 0, 0x100}}));
    auto opt = convert({"-f", "in.elf", "-d", "opt.mrv"});
    auto chk = run({checking, "-f", "in.elf", "-d", "chk.mrv"}, dir);
    ASSERT_EQ(opt.status, 0) << opt.err;
    EXPECT_EQ(chk.status, 0) << chk.err;
    EXPECT_EQ(chk.err, opt.err);
    EXPECT_EQ(readFile(dir / "chk.mrv"), readFile(dir / "opt.mrv"));
    auto h = run({checking, "-h"}, dir);
    EXPECT_EQ(h.status, 0);
    // The usage names the program by the path it was started with, so the expected text differs
    // from the other build's only in that path.
    EXPECT_EQ(h.err.rfind("usage: " + checking + " [args]\n", 0), 0u) << h.err;
}

} // namespace
