// Packing: the files a dlf names, back to back after a header and an item
// table. The header goes in last, so a dpf whose packing stopped part-way
// carries no valid magic. The dlf is read, and the dpf checked against it
// and every file it names, before the dpf is opened: a dpf that is one of
// them (by name or through a link) is refused and nothing is truncated.
// Only regular files are packed; a FIFO or a device is a file that cannot
// be opened. The dpf is written under a temporary name (kit/pendingoutput.h)
// and put in place only once it is whole: a failed run, which ends the
// process, leaves the file of an earlier run as it was.
#include "crateline.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "kit/byteorder.h"
#include "kit/outputclash.h"
#include "kit/pendingoutput.h"
#include "kit/regularfile.h"

namespace {
const char* Prog() { return gState.programName.c_str(); }
}

void InitDpfHeader(DpfHeader* header, uint32_t extraSize, uint32_t itemCount)
{
    header->magic = kDpfMagic;
    header->reserved1 = 0;
    header->extraOffset = kDpfHeaderSize;
    header->extraSize = extraSize;
    header->itemOffset = header->extraOffset + extraSize;
    header->itemCount = itemCount;
    header->dataAreaOffset = kDpfHeaderSize + extraSize + kDpfItemSize * itemCount;
    header->reserved2 = 0;
}

void SetDpfItem(DpfItem* item, uint32_t discOffset, uint32_t dataOffset, uint32_t length, uint32_t flags)
{
    item->discOffset = discOffset;
    item->dataOffset = dataOffset;
    item->length = length;
    item->flags = flags;
}

static void SeekOutput(FILE* dpf, uint64_t offset)
{
    if (fseeko(dpf, off_t(offset), SEEK_SET) != 0)
        Fail("%s: Error occurred when issuing seek to the output file\n", Prog());
}

static void WriteOutput(FILE* dpf, const void* data, size_t n)
{
    if (n > 0 && fwrite(data, 1, n, dpf) != n)
        Fail("%s: Error occurred when writing the output file\n", Prog());
}

static void WriteDpfItems(FILE* dpf, const DpfItem* items, uint32_t count)
{
    SeekOutput(dpf, kDpfHeaderSize);
    WriteOutput(dpf, items, size_t(count) * sizeof(DpfItem));
}

static void WriteDpfHeader(FILE* dpf, const DpfHeader& header)
{
    SeekOutput(dpf, 0);
    WriteOutput(dpf, &header, sizeof header);
}

// Copies one host file into the data area; returns its length.
static uint32_t AppendFileToDpf(FILE* dpf, const char* name, uint64_t dataBase, uint64_t running)
{
    FILE* in = kit::openRegularStream(name, "rb");
    if (!in) Fail("%s: Error occurred when opening file %s\n", Prog(), name);
    uint64_t size = FileSize(in);
    // Lengths and data offsets are 32-bit words: a larger file would wrap.
    if (running + size > 0xFFFFFFFFu)
        Fail("%s: %s does not fit in a dpf file (the data area is limited to 4 GiB)\n", Prog(), name);
    CopyRange(in, 0, dpf, dataBase + running, size);
    fclose(in);
    return uint32_t(size);
}

// Ends the run when the dpf would be the dlf or one of the files it names
// (item names are relative to the dlf's folder, the current one by now).
static void RefuseDpfOverInputs(const std::string& dpfPath, const char* dpfName, const std::string& dlfPath,
                                const DlfList* list)
{
    const std::string outputs[] = {dpfPath};
    const kit::OutputSet dpf(outputs);
    if (dpf.writesOver(dlfPath))
        Fail("%s: The output file %s is the dlf file\n", Prog(), dpfName);
    for (const DlfEntry* e = list->first; e; e = e->next)
        if (e->name[0] != '\0' && dpf.writesOver(e->name))
            Fail("%s: The output file %s is the file %s named in the dlf file\n", Prog(), dpfName, e->name);
}

void PackDpf(const char* dlfName, const char* dpfName)
{
    DlfList* list = ReadDlf(dlfName);
    uint32_t count = list->count;
    if (count > (0xFFFFFFFFu - kDpfHeaderSize) / kDpfItemSize)
        Fail("%s: Too many items in the dlf file\n", Prog());
    // Both named from the folder the run started in.
    std::error_code ec;
    const std::string dpfPath = std::filesystem::absolute(dpfName, ec).string();
    const std::string dlfPath = std::filesystem::absolute(dlfName, ec).string();
    ChdirToFileDir(dlfName);
    RefuseDpfOverInputs(dpfPath, dpfName, dlfPath, list);
    kit::PendingOutputs pending;
    FILE* dpf = pending.openStream(dpfPath, "wb");
    if (!dpf) {
        int err = errno;
        fprintf(stderr, "%s: Error occurred when opening file %s\n", Prog(), dpfName);
        errno = err;
        perror("fopen");
        exit(1);
    }

    std::unique_ptr<DpfItem[]> items(new DpfItem[count ? count : 1]());
    const uint64_t dataBase = kDpfHeaderSize + uint64_t(kDpfItemSize) * count;
    uint64_t running = 0;
    uint32_t i = 0;
    for (DlfEntry* e = list->first; e; e = e->next, ++i) {
        Verbose("name %s, offset 0x%08x\n", e->name, e->offset);
        if (e->name[0] != '\0') {
            uint32_t size = AppendFileToDpf(dpf, e->name, dataBase, running);
            SetDpfItem(&items[i], e->offset, uint32_t(running), size, 0);
            running += size;
        } else {
            SetDpfItem(&items[i], e->offset, uint32_t(running), 0, kDpfGapFlag);
        }
    }
    WriteDpfItems(dpf, items.get(), count);
    DpfHeader header;
    InitDpfHeader(&header, 0, count);
    WriteDpfHeader(dpf, header);
    FreeDlfList(list);
    CloseWritten(dpf);
    if (!pending.commit()) Fail("%s: Error occurred when writing the output file\n", Prog());
}
