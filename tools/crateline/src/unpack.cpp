// Unpacking: reads the disc's file-system table out of the packed data as
// the console would read it from the disc, names every item from it and
// writes the items under a fresh extraction folder with a new dlf.
//
// The dpf and its table are outside input. Their structure is checked
// before any item is written, and every name taken from the table is
// checked component by component: a name that could leave the extraction
// folder, break the dlf line it goes into, or collide with an item already
// written is replaced by a generated "system<k>" name, with a warning, so
// that packing the new dlf still gives the same items. So is a name the
// host cannot create for a reason of its own (too long for the host's file
// system, say). Items and folders are created through ExtractTree, never
// through a link; each item is written under a temporary name beside it
// and renamed when complete; so is the new dlf, in the extraction folder,
// once every item is out. So a run that fails or is interrupted part-way
// leaves the items it extracted, each whole, and no dlf.
//
// The table is indexed once (files by disc offset and length, every
// entry's folder), so an unpack takes time in proportion to its items.
#include "crateline.h"
#include "platform_fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "kit/byteorder.h"

namespace {

const char* Prog() { return gState.programName.c_str(); }

// The 32 bytes the disc holds at 0x420 (big-endian); only the table's
// place is read from them.
constexpr uint32_t kDiscHeaderOffset = 0x420;
struct DiscHeaderWords {
    kit::Be32 before;
    kit::Be32 fstOffset;
    kit::Be32 fstLength;
    kit::Be32 after[5];
};
static_assert(sizeof(DiscHeaderWords) == 32 && kit::kIsFileRecord<DiscHeaderWords>);
constexpr char kRootName[] = "dvdroot";
// "0x%08x,\"%s\"" must stay within one dlf line.
constexpr size_t kDlfNameMax = kDlfLineMax - 13;

struct PackedDisc {
    FILE* file = nullptr;
    std::vector<DpfItem> items;
    uint64_t dataAreaOffset = 0;
    uint64_t dataAreaSize = 0;
};

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
using Block = std::unique_ptr<uint8_t, FreeDeleter>;

void MakeExtractDir(const char* path)
{
    switch (MakeDir(path)) {
    case MakeDirResult::Ok:
        return;
    case MakeDirResult::Exists:
        Fail("%s: Directory %s already exists. Can't extract.\n", Prog(), path);
    case MakeDirResult::Error: {
        int code = LastErrorCode();
        fprintf(stderr, "%s: Failed to create directory %s\n", Prog(), path);
        Fail("last error: %d\n", code);
    }
    }
}

[[noreturn]] void BadDpf(const char* what)
{
    Fail("%s: Broken dpf file: %s\n", Prog(), what);
}

DpfHeader ReadDpfHeader(FILE* dpf)
{
    DpfHeader header;
    ReadAt(dpf, &header, sizeof header, 0);
    if (header.magic != kDpfMagic) Fail("%s: Specified file is not a dpf file\n", Prog());
    return header;
}

void ReadDpfItems(PackedDisc& disc, const DpfHeader& header, uint64_t fileSize)
{
    const uint64_t tableEnd = uint64_t(header.itemOffset) + uint64_t(kDpfItemSize) * header.itemCount;
    if (header.itemOffset < kDpfHeaderSize || tableEnd > header.dataAreaOffset)
        BadDpf("the item table overlaps the header or the data area");
    if (header.dataAreaOffset > fileSize) BadDpf("the data area begins past the end of the file");
    disc.dataAreaOffset = header.dataAreaOffset;
    disc.dataAreaSize = fileSize - header.dataAreaOffset;
    disc.items.resize(header.itemCount);
    ReadAt(disc.file, disc.items.data(), size_t(tableEnd - header.itemOffset), header.itemOffset);
    for (const DpfItem& item : disc.items) {
        if (!(item.flags & kDpfGapFlag) && uint64_t(item.dataOffset) + item.length > disc.dataAreaSize)
            BadDpf("an item's data lies past the end of the file");
    }
}

// The bytes the disc holds at `offset`: taken from the packed item that
// covers that offset, running on into the data that follows it.
Block ReadDiscRange(const PackedDisc& disc, uint32_t offset, uint32_t n)
{
    const DpfItem* found = nullptr;
    for (const DpfItem& item : disc.items) {
        if (!(item.flags & kDpfGapFlag) && item.discOffset <= offset &&
            uint64_t(offset) < uint64_t(item.discOffset) + item.length)
            found = &item;
    }
    if (!found) Fail("%s: Disc offset 0x%08x is not in the dpf file\n", Prog(), offset);
    const uint64_t start = uint64_t(found->dataOffset) + (offset - found->discOffset);
    if (start + n > disc.dataAreaSize)
        Fail("%s: Disc range 0x%08x, 0x%x bytes long, runs past the end of the dpf file\n", Prog(), offset, n);
    Block block(static_cast<uint8_t*>(AllocZeroed(n)));
    ReadAt(disc.file, block.get(), n, disc.dataAreaOffset + start);
    return block;
}

// The table, indexed once after it has been checked.
struct FstIndex {
    // Files as (disc offset, length, entry), sorted: entries of one offset
    // and length stay in table order.
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> files;
    // The folder that holds each entry (the root holds itself).
    std::vector<uint32_t> parent;
    uint32_t zeroLookups = 0;
    uint32_t zeroOffset = 0;

    void Build()
    {
        const uint32_t count = FstCount();
        parent.assign(count, 0);
        files.clear();
        // Folders whose subtree holds the entry being looked at, innermost
        // last: the innermost earlier folder whose "next" lies beyond it.
        std::vector<uint32_t> open = {0};
        for (uint32_t i = 1; i < count; ++i) {
            while (open.size() > 1 && FstWord2(open.back()) <= i) open.pop_back();
            parent[i] = open.back();
            if (FstIsDir(i)) open.push_back(i);
            else files.emplace_back(FstWord1(i), FstWord2(i), i);
        }
        std::sort(files.begin(), files.end());
    }

    int32_t FindFile(uint32_t offset, uint32_t length)
    {
        // A run of zero-length items at one offset takes the table's
        // zero-length files there in table order; the run ends at any other
        // lookup.
        Verbose("0x%08x\n", offset);
        if (length != 0) {
            zeroLookups = 0;
        } else {
            if (zeroLookups > 0 && offset != zeroOffset) zeroLookups = 0;
            ++zeroLookups;
            zeroOffset = offset;
        }
        auto first = std::lower_bound(files.begin(), files.end(), std::make_tuple(offset, length, 0u));
        const size_t skip = length != 0 ? 0 : zeroLookups - 1;
        if (size_t(files.end() - first) <= skip) return -1;
        auto it = first + ptrdiff_t(skip);
        if (std::get<0>(*it) != offset || std::get<1>(*it) != length) return -1;
        return int32_t(std::get<2>(*it));
    }
};

bool SafeComponent(const char* name)
{
    size_t n = std::strlen(name);
    if (n == 0 || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    if (n >= 2 && name[1] == ':') return false;   // a drive prefix
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '"') return false;
    }
    return true;
}

// True when the table path of `entry` can name a host file or folder under
// the extraction folder and fits a dlf line once "dvdroot" is put before it.
bool UsableFstPath(const FstIndex& index, uint32_t entry)
{
    size_t length = sizeof kRootName - 1;
    uint32_t dir = entry;
    if (!FstIsDir(entry)) {
        if (!SafeComponent(FstName(entry))) return false;
        length += 1 + std::strlen(FstName(entry));
        dir = index.parent[entry];
    } else {
        length += 1;   // the '/' after a folder
    }
    for (uint32_t e = dir; e != 0; e = FstWord1(e)) {
        if (!SafeComponent(FstName(e))) return false;
        length += 1 + std::strlen(FstName(e));
        if (length > kDlfNameMax) return false;
    }
    return length <= kDlfNameMax;
}

// "dvdroot" and the table path of a usable entry; a folder's ends in '/'.
std::string FstPathName(const FstIndex& index, uint32_t entry)
{
    std::vector<uint32_t> chain;
    for (uint32_t e = FstIsDir(entry) ? entry : index.parent[entry]; e != 0; e = FstWord1(e)) chain.push_back(e);
    std::string path = kRootName;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) (path += '/') += FstName(*it);
    path += '/';
    if (!FstIsDir(entry)) path += FstName(entry);
    return path;
}

ExtractTree::Result ExtractItem(ExtractTree& tree, FILE* dpf, const std::string& extractDir, const std::string& name,
                                const DpfItem& item, uint64_t dataBase)
{
    int fd = -1;
    if (tree.CreateFile(name, &fd) != ExtractTree::Result::Done) return ExtractTree::Result::NameTaken;
    FILE* out = fdopen(fd, "wb");
    if (!out) Fail("%s: Error occurred when opening file %s/%s\n", Prog(), extractDir.c_str(), name.c_str());
    CopyRange(dpf, dataBase + item.dataOffset, out, 0, item.length);
    CloseWritten(out);
    return tree.FinishFile();
}

void AppendDlfLine(std::string& dlf, uint32_t offset, const std::string& name)
{
    char head[16];
    snprintf(head, sizeof head, "0x%08x,\"", offset);
    ((dlf += head) += name) += "\"\n";
}

// The new dlf, written as the items are: under a temporary name in the
// extraction folder, renamed to its name (never over another file) once it
// is whole. Until then a failed or interrupted run removes it, whatever
// signal ends the run: no run leaves a part of one.
void WriteNewDlf(ExtractTree& tree, const char* newDlfName, const std::string& text)
{
    int fd = -1;
    FILE* dlf = nullptr;
    if (tree.CreateFile(PathTail(newDlfName), &fd) == ExtractTree::Result::Done) {
        dlf = fdopen(fd, "w");
        if (!dlf) close(fd);
    }
    if (!dlf) {
        int err = errno;
        fprintf(stderr, "%s: Error occurred when opening file %s\n", Prog(), newDlfName);
        errno = err;
        perror("open");
        exit(1);
    }
    fwrite(text.data(), 1, text.size(), dlf);  // a short write shows in the close's check
    CloseWritten(dlf);
    if (tree.FinishFile() != ExtractTree::Result::Done) {
        fprintf(stderr, "%s: Error occurred when opening file %s\n", Prog(), newDlfName);
        perror("open");
        exit(1);
    }
}

void MakeEmptyDirs(ExtractTree& tree, const FstIndex& index, const std::string& extractDir)
{
    for (uint32_t i = 0; i < FstCount(); ++i) {
        if (!FstIsDir(i) || FstWord2(i) != i + 1) continue;
        if (!UsableFstPath(index, i)) {
            fprintf(stderr, "%s: Warning: empty directory %u of the disc file-system table has an unusable name; skipped\n",
                    Prog(), i);
            continue;
        }
        std::string name = FstPathName(index, i);
        if (tree.MakeDirs(name) != ExtractTree::Result::Done)
            fprintf(stderr, "%s: Warning: %s/%s cannot be created as a plain directory; skipped\n", Prog(),
                    extractDir.c_str(), name.c_str());
    }
}

} // namespace

void UnpackDpf(const char* dpfName, const char* extractDir, const char* newDlfName)
{
    // The dpf is opened and its header, item table and file-system table
    // read and checked before the folder is made: a dpf that cannot be read
    // or is not one creates nothing.
    PackedDisc disc;
    disc.file = OpenRead(dpfName);
    // Closed on every way out, also when a refusal is caught rather than
    // ending the process.
    struct Closer {
        FILE*& file;
        ~Closer() { if (file) fclose(file); }
    } closeDpf{disc.file};

    const uint64_t fileSize = FileSize(disc.file);
    DpfHeader header = ReadDpfHeader(disc.file);
    ReadDpfItems(disc, header, fileSize);

    DiscHeaderWords discHeader;
    std::memcpy(&discHeader, ReadDiscRange(disc, kDiscHeaderOffset, sizeof discHeader).get(), sizeof discHeader);
    const uint32_t fstOffset = discHeader.fstOffset;
    const uint32_t fstLength = discHeader.fstLength;
    Block fst = ReadDiscRange(disc, fstOffset, fstLength);
    if (!ValidateFst(fst.get(), fstLength)) Fail("%s: Invalid disc file-system table\n", Prog());
    DVDFstSetup(fst.get());
    FstIndex index;
    index.Build();

    MakeExtractDir(extractDir);
    ExtractTree tree(extractDir);

    std::string dlf = "v1.00\n";
    const std::string ext(extractDir);
    uint32_t systemCount = 0;
    for (const DpfItem& item : disc.items) {
        if (item.flags & kDpfGapFlag) {
            AppendDlfLine(dlf, item.discOffset, "");
            continue;
        }
        int32_t entry = index.FindFile(item.discOffset, item.length);
        Verbose("%d\n", entry);
        std::string name;
        if (entry >= 0 && UsableFstPath(index, uint32_t(entry))) {
            name = FstPathName(index, uint32_t(entry));
            if (ExtractItem(tree, disc.file, ext, name, item, disc.dataAreaOffset) == ExtractTree::Result::NameTaken) {
                fprintf(stderr, "%s: Warning: %s cannot be created; the item at 0x%08x is extracted as system%u\n",
                        Prog(), name.c_str(), uint32_t(item.discOffset), systemCount);
                name.clear();
            }
        } else if (entry >= 0) {
            fprintf(stderr, "%s: Warning: the disc file-system table gives the item at 0x%08x an unusable name; "
                    "extracted as system%u\n", Prog(), uint32_t(item.discOffset), systemCount);
        }
        if (name.empty()) {
            name = "system" + std::to_string(systemCount++);
            if (ExtractItem(tree, disc.file, ext, name, item, disc.dataAreaOffset) != ExtractTree::Result::Done)
                Fail("%s: Error occurred when opening file %s/%s\n", Prog(), extractDir, name.c_str());
        }
        AppendDlfLine(dlf, item.discOffset, name);
    }
    MakeEmptyDirs(tree, index, ext);
    WriteNewDlf(tree, newDlfName, dlf);
}
