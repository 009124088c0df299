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
// the program's start-up code clears on its own; we warn about it.
#include <getopt.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/byteorder.h"
#include "kit/elf32.h"

namespace {

constexpr int kTextSlots = 7;
constexpr int kDataSlots = 11;
constexpr uint32_t kHeaderSize = 256;
constexpr uint16_t kEtExec = ET_EXEC;
constexpr uint32_t kPtLoad = PT_LOAD;
constexpr uint32_t kPfX = PF_X;

using ElfHeader = kit::elf32::FileHeader;
using ProgramHeader = kit::elf32::ProgramHeader;

// The header as written, in host order while it is built.
struct MrvImage {
    uint32_t textOffset[kTextSlots];
    uint32_t dataOffset[kDataSlots];
    uint32_t textAddress[kTextSlots];
    uint32_t dataAddress[kDataSlots];
    uint32_t textSize[kTextSlots];
    uint32_t dataSize[kDataSlots];
    uint32_t bssAddress;
    uint32_t bssLength;
    uint32_t entry;
    uint32_t reserved[7];
};
static_assert(sizeof(MrvImage) == kHeaderSize);

// The header plus what only exists while the image is built: each used
// slot's bytes (a slot is used when it holds bytes).
struct ImageInMemory {
    MrvImage header{};
    std::array<std::vector<uint8_t>, kTextSlots> text;
    std::array<std::vector<uint8_t>, kDataSlots> data;
};

int verbose = 0;

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

uint32_t RoundUp32(uint32_t n) { return (n + 31u) & ~31u; }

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

// Reads exactly n bytes at offset; a short file is a failed read, so a
// garbage size never turns into a huge allocation. Reading nothing always
// succeeds, wherever the offset points (no program headers at all).
bool ReadAt(FILE* f, uint64_t fileSize, uint32_t offset, uint32_t n, std::vector<uint8_t>& out)
{
    out.clear();
    if (n == 0) return true;
    if (uint64_t(offset) + n > fileSize) return false;
    out.resize(n);
    if (std::fseek(f, long(offset), SEEK_SET) != 0) return false;
    return std::fread(out.data(), 1, n, f) == n;
}

// The image carries only file bytes; memory beyond them is left to the
// program's start-up code, which is worth a word to the user.
void WarnZeroFill(size_t index, const ProgramHeader& p)
{
    if (p.p_memsz > p.p_filesz)
        std::fprintf(stderr, "warning: segment %d has %u bytes of zero fill not in the image\n", int(index),
                     unsigned(p.p_memsz - p.p_filesz));
}

std::unique_ptr<ImageInMemory> LoadSegments(FILE* f, uint64_t fileSize, const ElfHeader& eh,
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

        std::vector<uint8_t>* bytes = nullptr;
        if (p.p_flags & kPfX) {
            int slot = 0;
            while (slot < kTextSlots && !image->text[slot].empty()) ++slot;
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
            bytes = &image->text[slot];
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
                h.bssAddress = std::min(h.bssAddress, start);
                bssEnd = std::max(bssEnd, end);
            }
            h.bssLength = bssEnd - h.bssAddress;
            continue;
        } else {
            int slot = 0;
            while (slot < kDataSlots && !image->data[slot].empty()) ++slot;
            if (slot == kDataSlots) {
                std::fprintf(stderr, "Too many data segments!\n");
                return nullptr;
            }
            h.dataAddress[slot] = p.p_vaddr;
            h.dataSize[slot] = p.p_filesz;
            bytes = &image->data[slot];
        }
        if (!ReadAt(f, fileSize, p.p_offset, p.p_filesz, *bytes)) {
            std::fprintf(stderr, "unable to read segment %d\n", int(i));
            return nullptr;
        }
        WarnZeroFill(i, p);
    }
    return image;
}

std::unique_ptr<ImageInMemory> ReadElfExecutable(const std::string& path)
{
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        std::fprintf(stderr, "unable to open %s\n", path.c_str());
        return nullptr;
    }
    struct stat st {};
    uint64_t fileSize = (fstat(fileno(f.get()), &st) == 0) ? uint64_t(st.st_size) : 0;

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
    std::vector<uint8_t> raw;
    if (!ReadAt(f.get(), fileSize, eh.e_phoff, uint32_t(eh.e_phentsize) * eh.e_phnum, raw)) {
        std::fprintf(stderr, "unable to read program headers\n");
        return nullptr;
    }
    std::vector<ProgramHeader> phdrs(eh.e_phnum);
    kit::BeReader in(raw);
    for (ProgramHeader& p : phdrs) in.record(p);
    return LoadSegments(f.get(), fileSize, eh, phdrs);
}

void PadTo32(FILE* out, uint32_t written)
{
    if (written % 32 == 0) return;
    uint32_t pad = 32 - written % 32;
    if (verbose) std::fprintf(stderr, "Adding %d pad bytes\n", int(pad));
    for (uint32_t i = 0; i < pad; ++i) {
        if (std::fputc(0, out) == EOF) {
            std::fprintf(stderr, "ERROR >>> unable to pad!\n");
            std::exit(1);
        }
    }
}

// Lays out one kind of slot from `offset` on; returns the offset after it.
uint32_t LayOut(const char* kind, int count, uint32_t offset, uint32_t* offsets, uint32_t* sizes)
{
    for (int i = 0; i < count; ++i) {
        if (sizes[i] == 0) continue;
        uint32_t rounded = RoundUp32(sizes[i]);
        if (verbose)
            std::fprintf(stderr, "%s %d - Offset = 0x%x, + len %d (rounded %d)\n", kind, i, offset,
                         int(sizes[i]), int(rounded));
        offsets[i] = RoundUp32(offset);
        sizes[i] = rounded;
        offset += rounded;
    }
    return offset;
}

void WriteSegments(FILE* out, const char* kind, const uint32_t* sizes,
                   const std::vector<uint8_t>* bytes, int count)
{
    for (int i = 0; i < count; ++i) {
        if (bytes[i].empty()) continue;
        if (verbose) std::fprintf(stderr, "Writing %s[%d].  Length %d\n", kind, i, int(sizes[i]));
        if (std::fwrite(bytes[i].data(), 1, bytes[i].size(), out) != bytes[i].size()) {
            std::fprintf(stderr, "ERROR >>> Unable to write %s segment %d\n",
                         kind[0] == 'T' ? "text" : "data", i);
            std::exit(1);
        }
        PadTo32(out, uint32_t(bytes[i].size()));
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
    File out(std::fopen(path.c_str(), "wb"));
    if (!out) {
        std::fprintf(stderr, "Unable to open .mrv output file\n");
        std::exit(1);
    }
    if (verbose) std::fprintf(stderr, "Size of MrvImage header = %d\n", int(sizeof(MrvImage)));

    uint32_t offset = kHeaderSize;
    offset = LayOut("TEXT", kTextSlots, offset, h.textOffset, h.textSize);
    LayOut("DATA", kDataSlots, offset, h.dataOffset, h.dataSize);

    uint32_t words[kHeaderSize / 4];
    std::copy_n(reinterpret_cast<const uint8_t*>(&h), kHeaderSize, reinterpret_cast<uint8_t*>(words));
    std::vector<uint8_t> bytes;
    kit::BeWriter header(bytes);
    for (uint32_t w : words) header.u32(w);
    size_t written = std::fwrite(bytes.data(), 1, kHeaderSize, out.get());
    if (written != kHeaderSize) {
        std::fprintf(stderr, "ERROR >>> Unable to write header\n");
        std::fprintf(stderr, "sizeof header - %d, bytes written - %d\n", int(kHeaderSize), int(written));
        std::exit(1);
    }
    WriteSegments(out.get(), "TEXT", h.textSize, image.text.data(), kTextSlots);
    WriteSegments(out.get(), "DATA", h.dataSize, image.data.data(), kDataSlots);

    // Buffered writes surface a full disk only here.
    if (std::fclose(out.release()) != 0) {
        std::fprintf(stderr, "ERROR >>> Unable to close %s\n", path.c_str());
        std::exit(1);
    }
}

bool SameFile(const std::string& a, const std::string& b)
{
    struct stat sa {}, sb {};
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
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
    if (SameFile(*input, *output)) {
        std::fprintf(stderr, "output file %s is the input file\n", output->c_str());
        return 1;
    }
    if (verbose) std::fprintf(stderr, "Generating %s in .mrv format\n", output->c_str());
    WriteMrvImage(*image, *output);
    if (verbose) std::fprintf(stderr, "Successfully generated %s\n", output->c_str());
    return 0;
}
