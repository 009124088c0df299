// imagewright: converts a linked big-endian PowerPC ELF executable into the
// console's executable image (.mrv).
//
// Image format (every field a big-endian u32):
//   0x00 textOffset[7]   file offset of each text segment, 0 when unused
//   0x1C dataOffset[11]  file offset of each data segment, 0 when unused
//   0x48 textAddress[7]  load address of each text segment
//   0x64 dataAddress[11] load address of each data segment
//   0x90 textSize[7]     size of each text segment, rounded up to 32
//   0xAC dataSize[11]    size of each data segment, rounded up to 32
//   0xD8 bssAddress      start of the zero-filled region
//   0xDC bssLength       its length in bytes
//   0xE0 entry           entry point
//   0xE4 reserved[7]     0
// The 256-byte header is followed by the used text slots, then the used data
// slots, each starting on a multiple of 32 and padded with zeros to the next.
//
// What is read from the ELF file: the file header (only e_type is checked:
// it must be ET_EXEC; the magic is not looked at) and the program headers.
// Loadable segments with the execute flag become text, loadable segments
// without file bytes make up the zero-filled region, the rest become data.
// Only a segment's file bytes go into the image: a segment whose memory size
// is larger (GNU ld folds .bss into the data segment) loses that tail, which
// the program's start-up code clears on its own; we warn about it. An image
// that would end past 4 GiB cannot be described by the header and is refused.
//
// The whole image is laid out before anything is read: each segment is then
// read once, straight into its place in one buffer of the image's size, and
// only the padding after it is zeroed.
#include <getopt.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/byteorder.h"
#include "kit/elf32.h"
#include "kit/filebuffer.h"
#include "kit/outputclash.h"
#include "kit/pendingoutput.h"
#include "kit/regularfile.h"

namespace {

constexpr int kTextSlots = 7;
constexpr int kDataSlots = 11;
constexpr uint32_t kHeaderSize = 256;
constexpr uint16_t kEtExec = ET_EXEC;
constexpr uint32_t kPtLoad = PT_LOAD;
constexpr uint32_t kPfX = PF_X;

using ElfHeader = kit::elf32::FileHeader;
using ProgramHeader = kit::elf32::ProgramHeader;

// The header as it lies at the start of the image.
struct MrvImage {
    kit::Be32 textOffset[kTextSlots];
    kit::Be32 dataOffset[kDataSlots];
    kit::Be32 textAddress[kTextSlots];
    kit::Be32 dataAddress[kDataSlots];
    kit::Be32 textSize[kTextSlots];
    kit::Be32 dataSize[kDataSlots];
    kit::Be32 bssAddress;
    kit::Be32 bssLength;
    kit::Be32 entry;
    kit::Be32 reserved[7];
};
static_assert(sizeof(MrvImage) == kHeaderSize && kit::kIsFileRecord<MrvImage>);

// Where a used slot's bytes come from (a slot is used when it holds bytes).
struct SegmentSource {
    int index = 0;        // program header index, for messages
    uint32_t offset = 0;  // in the ELF file
    uint32_t size = 0;    // file bytes; 0 for an unused slot
};

// The header plus what only exists while the image is built: where each used
// slot comes from, and the image itself (header, then the slots at their
// offsets, each followed by its zero padding).
struct ImageInMemory {
    MrvImage header{};
    std::array<SegmentSource, kTextSlots> text;
    std::array<SegmentSource, kDataSlots> data;
    kit::ByteBuffer bytes;
};

int verbose = 0;

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

[[noreturn]] void Usage(const char* program, int status)
{
    std::fprintf(stderr, "usage: %s [args]\n", program);
    std::fprintf(stderr, "  -f file       # input file\n");
    std::fprintf(stderr, "  -d file.mrv   # .mrv output\n");
    std::fprintf(stderr, "  -v            # verbose mode\n");
    std::exit(status);
}

// //c/x names drive c: as a POSIX shell on the PC spells it.
void FixDrivePath(std::string& path)
{
    if (path.size() >= 3 && path[0] == '/' && path[1] == '/')
        path = std::string(1, path[2]) + ":" + path.substr(3);
}

// Whether n bytes at offset lie within the file: checked before anything is
// allocated, so a garbage size never turns into a huge allocation. Nothing
// always fits, wherever the offset points (no program headers at all).
bool InFile(uint64_t fileSize, uint32_t offset, uint32_t n)
{
    return n == 0 || uint64_t(offset) + n <= fileSize;
}

// The image carries only file bytes; memory beyond them is left to the
// program's start-up code, which is worth a word to the user.
void WarnZeroFill(size_t index, const ProgramHeader& p)
{
    if (p.p_memsz > p.p_filesz)
        std::fprintf(stderr, "warning: segment %d has %u bytes of zero fill not in the image\n", int(index),
                     unsigned(p.p_memsz - p.p_filesz));
}

// Sorts the load segments into slots and the zero-filled region; reads
// nothing yet.
std::unique_ptr<ImageInMemory> PlanSegments(uint64_t fileSize, const ElfHeader& eh,
                                            const std::vector<ProgramHeader>& phdrs)
{
    auto image = std::make_unique<ImageInMemory>();
    MrvImage& h = image->header;
    h.entry = eh.e_entry;

    bool haveBss = false;
    uint32_t bssEnd = 0;
    for (size_t i = 0; i < phdrs.size(); ++i) {
        const ProgramHeader& p = phdrs[i];
        if (p.p_type != kPtLoad || (p.p_filesz == 0 && p.p_memsz == 0)) continue;

        SegmentSource* source = nullptr;
        if (p.p_flags & kPfX) {
            int slot = 0;
            while (slot < kTextSlots && image->text[slot].size != 0) ++slot;
            if (slot == kTextSlots) {
                std::fprintf(stderr, "Too many text segments!\n");
                return nullptr;
            }
            // A slot is used only once it holds bytes: an executable segment
            // without file bytes leaves its slot to the next one.
            if (p.p_filesz == 0) {
                WarnZeroFill(i, p);
                continue;
            }
            h.textAddress[slot] = p.p_vaddr;
            h.textSize[slot] = p.p_filesz;
            source = &image->text[slot];
        } else if (p.p_filesz == 0) {
            // The region runs from the lowest start to the highest end of
            // the zero-fill segments, whatever their order or addresses.
            uint32_t start = p.p_vaddr;
            uint32_t end = p.p_vaddr + p.p_memsz;
            if (!haveBss) {
                h.bssAddress = start;
                bssEnd = end;
                haveBss = true;
            } else {
                h.bssAddress = std::min<uint32_t>(h.bssAddress, start);
                bssEnd = std::max(bssEnd, end);
            }
            h.bssLength = bssEnd - h.bssAddress;
            continue;
        } else {
            int slot = 0;
            while (slot < kDataSlots && image->data[slot].size != 0) ++slot;
            if (slot == kDataSlots) {
                std::fprintf(stderr, "Too many data segments!\n");
                return nullptr;
            }
            h.dataAddress[slot] = p.p_vaddr;
            h.dataSize[slot] = p.p_filesz;
            source = &image->data[slot];
        }
        if (!InFile(fileSize, p.p_offset, p.p_filesz)) {
            std::fprintf(stderr, "unable to read segment %d\n", int(i));
            return nullptr;
        }
        *source = {int(i), p.p_offset, p.p_filesz};
        WarnZeroFill(i, p);
    }
    return image;
}

// Lays out one kind of slot from `offset` on: each used slot gets the next
// offset and its size rounded up to 32. Returns the offset after them.
uint64_t LayOut(int count, uint64_t offset, kit::Be32* offsets, kit::Be32* sizes)
{
    for (int i = 0; i < count; ++i) {
        if (sizes[i] == 0) continue;
        uint64_t rounded = (uint64_t(sizes[i]) + 31u) & ~uint64_t(31);
        offsets[i] = uint32_t(offset);
        sizes[i] = uint32_t(rounded);
        offset += rounded;
    }
    return offset;
}

// Reads each used slot into its place in the image and zeroes its padding.
bool ReadSlots(int fd, const SegmentSource* sources, const kit::Be32* offsets, const kit::Be32* sizes, int count,
               uint8_t* image)
{
    for (int i = 0; i < count; ++i) {
        const SegmentSource& s = sources[i];
        if (s.size == 0) continue;
        uint8_t* place = image + offsets[i];
        if (!kit::ReadExactly(fd, s.offset, {place, s.size})) {
            std::fprintf(stderr, "unable to read segment %d\n", s.index);
            return false;
        }
        std::fill(place + s.size, place + sizes[i], uint8_t(0));
    }
    return true;
}

std::unique_ptr<ImageInMemory> ReadElfExecutable(const std::string& path)
{
    File f(kit::openRegularStream(path.c_str(), "rb"));  // never a FIFO or device
    if (!f) {
        std::fprintf(stderr, "unable to open %s\n", path.c_str());
        return nullptr;
    }
    const int fd = fileno(f.get());
    struct stat st {};
    uint64_t fileSize = (fstat(fd, &st) == 0) ? uint64_t(st.st_size) : 0;

    ElfHeader eh{};
    if (std::fread(&eh, sizeof eh, 1, f.get()) != 1) {
        std::fprintf(stderr, "unable to read elf header\n");
        return nullptr;
    }
    if (eh.e_type != kEtExec) {
        std::fprintf(stderr, "invalid elf header - %d should be %d\n", int(eh.e_type), int(kEtExec));
        return nullptr;
    }
    // Checked before reading so that a garbage entry size cannot ask for a
    // huge read.
    if (eh.e_phentsize != sizeof(ProgramHeader)) {
        std::fprintf(stderr, "mismatch in elf prg headers\n");
        return nullptr;
    }
    const uint32_t tableSize = uint32_t(eh.e_phentsize) * eh.e_phnum;
    std::vector<uint8_t> raw(InFile(fileSize, eh.e_phoff, tableSize) ? tableSize : 0);
    if (raw.size() != tableSize || !kit::ReadExactly(fd, eh.e_phoff, raw)) {
        std::fprintf(stderr, "unable to read program headers\n");
        return nullptr;
    }
    std::vector<ProgramHeader> phdrs(eh.e_phnum);
    kit::BeReader in(raw);
    for (ProgramHeader& p : phdrs) in.record(p);

    auto image = PlanSegments(fileSize, eh, phdrs);
    if (!image) return nullptr;
    MrvImage& h = image->header;
    uint64_t end = LayOut(kTextSlots, kHeaderSize, h.textOffset, h.textSize);
    end = LayOut(kDataSlots, end, h.dataOffset, h.dataSize);
    if (end > (uint64_t(1) << 32)) {
        std::fprintf(stderr, "image of %llu bytes is too large for its 32-bit offsets\n", (unsigned long long)end);
        return nullptr;
    }
    image->bytes = kit::ByteBuffer(size_t(end));
    if (!ReadSlots(fd, image->text.data(), h.textOffset, h.textSize, kTextSlots, image->bytes.data()) ||
        !ReadSlots(fd, image->data.data(), h.dataOffset, h.dataSize, kDataSlots, image->bytes.data()))
        return nullptr;
    return image;
}

void ReportLayout(const char* kind, const SegmentSource* sources, const kit::Be32* offsets, const kit::Be32* sizes,
                  int count)
{
    for (int i = 0; i < count; ++i) {
        if (sources[i].size == 0) continue;
        std::fprintf(stderr, "%s %d - Offset = 0x%x, + len %d (rounded %d)\n", kind, i, unsigned(offsets[i]),
                     int(sources[i].size), int(sizes[i]));
    }
}

// Writes n bytes of the image; false when the stream refuses them.
bool Write(FILE* out, const uint8_t* bytes, size_t n)
{
    return std::fwrite(bytes, 1, n, out) == n;
}

void WriteSegments(FILE* out, const char* kind, const SegmentSource* sources, const kit::Be32* offsets,
                   const kit::Be32* sizes, int count, const uint8_t* image)
{
    for (int i = 0; i < count; ++i) {
        const uint32_t fileBytes = sources[i].size;
        if (fileBytes == 0) continue;
        if (verbose) std::fprintf(stderr, "Writing %s[%d].  Length %d\n", kind, i, int(sizes[i]));
        const uint8_t* place = image + offsets[i];
        if (!Write(out, place, fileBytes)) {
            std::fprintf(stderr, "ERROR >>> Unable to write %s segment %d\n",
                         kind[0] == 'T' ? "text" : "data", i);
            std::exit(1);
        }
        const uint32_t pad = sizes[i] - fileBytes;
        if (pad == 0) continue;
        if (verbose) std::fprintf(stderr, "Adding %d pad bytes\n", int(pad));
        if (!Write(out, place + fileBytes, pad)) {
            std::fprintf(stderr, "ERROR >>> unable to pad!\n");
            std::exit(1);
        }
    }
}

void WriteMrvImage(ImageInMemory& image, const std::string& path)
{
    MrvImage& h = image.header;
    if (h.textSize[0] == 0) {
        std::fprintf(stderr, "No text segment!\n");
        std::exit(1);
    }
    if (h.dataSize[0] == 0) {
        std::fprintf(stderr, "No data segment!\n");
        std::exit(1);
    }
    kit::PendingOutputs pending;
    File out(pending.openStream(path, "wb"));
    if (!out) {
        std::fprintf(stderr, "Unable to open .mrv output file\n");
        std::exit(1);
    }
    if (verbose) {
        std::fprintf(stderr, "Size of MrvImage header = %d\n", int(sizeof(MrvImage)));
        ReportLayout("TEXT", image.text.data(), h.textOffset, h.textSize, kTextSlots);
        ReportLayout("DATA", image.data.data(), h.dataOffset, h.dataSize, kDataSlots);
    }

    uint8_t* bytes = image.bytes.data();
    std::memcpy(bytes, &h, kHeaderSize);
    size_t written = std::fwrite(bytes, 1, kHeaderSize, out.get());
    if (written != kHeaderSize) {
        std::fprintf(stderr, "ERROR >>> Unable to write header\n");
        std::fprintf(stderr, "sizeof header - %d, bytes written - %d\n", int(kHeaderSize), int(written));
        std::exit(1);
    }
    WriteSegments(out.get(), "TEXT", image.text.data(), h.textOffset, h.textSize, kTextSlots, bytes);
    WriteSegments(out.get(), "DATA", image.data.data(), h.dataOffset, h.dataSize, kDataSlots, bytes);

    // Buffered writes surface a full disk only here.
    if (std::fclose(out.release()) != 0) {
        std::fprintf(stderr, "ERROR >>> Unable to close %s\n", path.c_str());
        std::exit(1);
    }
    if (!pending.commit()) {
        std::fprintf(stderr, "ERROR >>> Unable to replace %s\n", path.c_str());
        std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::optional<std::string> input, output;
    int errors = 0;
    int c;
    while ((c = getopt(argc, argv, "hf:d:v")) != -1) {
        switch (c) {
        case 'h': Usage(argv[0], 0);
        case 'f': input = optarg; break;
        case 'd': output = optarg; break;
        case 'v': ++verbose; break;
        default:
            std::fprintf(stderr, "unknown option %c\n", c);
            ++errors;
            break;
        }
    }
    if (verbose) {
        std::fprintf(stderr, "Marvesk elf-to-mrv converter. Part of the Marvesk development kit.\n");
        std::fprintf(stderr, "Built : %s %s\n", __DATE__, __TIME__);
    }
    if (!input || !output || errors) Usage(argv[0], 1);

    FixDrivePath(*input);
    FixDrivePath(*output);

    auto image = ReadElfExecutable(*input);
    if (!image) {
        std::fprintf(stderr, "unable to load elf file %s\n", input->c_str());
        return 1;
    }
    // Writing over the executable would destroy the program being converted.
    if (kit::sameFileOrPath(*input, *output)) {
        std::fprintf(stderr, "output file %s is the input file\n", output->c_str());
        return 1;
    }
    if (verbose) std::fprintf(stderr, "Generating %s in .mrv format\n", output->c_str());
    WriteMrvImage(*image, *output);
    if (verbose) std::fprintf(stderr, "Successfully generated %s\n", output->c_str());
    return 0;
}
