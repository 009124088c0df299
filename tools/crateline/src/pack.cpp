// Packing: the files a dlf names, back to back after a header and an item
// table. The header goes in last, so a dpf whose packing stopped part-way
// carries no valid magic.
#include "crateline.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <vector>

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

void EncodeDpfHeader(const DpfHeader& h, uint8_t out[kDpfHeaderSize])
{
    const uint32_t words[8] = {h.magic, h.reserved1, h.extraOffset, h.extraSize,
                               h.itemOffset, h.itemCount, h.dataAreaOffset, h.reserved2};
    for (int i = 0; i < 8; ++i) StoreLe32(out + 4 * i, words[i]);
}

DpfHeader DecodeDpfHeader(const uint8_t in[kDpfHeaderSize])
{
    return {LoadLe32(in), LoadLe32(in + 4), LoadLe32(in + 8), LoadLe32(in + 12),
            LoadLe32(in + 16), LoadLe32(in + 20), LoadLe32(in + 24), LoadLe32(in + 28)};
}

void EncodeDpfItem(const DpfItem& item, uint8_t out[kDpfItemSize])
{
    StoreLe32(out, item.discOffset);
    StoreLe32(out + 4, item.dataOffset);
    StoreLe32(out + 8, item.length);
    StoreLe32(out + 12, item.flags);
}

DpfItem DecodeDpfItem(const uint8_t in[kDpfItemSize])
{
    return {LoadLe32(in), LoadLe32(in + 4), LoadLe32(in + 8), LoadLe32(in + 12)};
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
    std::vector<uint8_t> bytes(size_t(count) * kDpfItemSize);
    for (uint32_t i = 0; i < count; ++i) EncodeDpfItem(items[i], &bytes[size_t(i) * kDpfItemSize]);
    WriteOutput(dpf, bytes.data(), bytes.size());
}

static void WriteDpfHeader(FILE* dpf, const DpfHeader& header)
{
    uint8_t bytes[kDpfHeaderSize];
    EncodeDpfHeader(header, bytes);
    SeekOutput(dpf, 0);
    WriteOutput(dpf, bytes, sizeof bytes);
}

// Copies one host file into the data area; returns its length.
static uint32_t AppendFileToDpf(FILE* dpf, const char* name, uint64_t dataBase, uint64_t running)
{
    FILE* in = fopen(name, "rb");
    struct stat st;
    if (in && (fstat(fileno(in), &st) != 0 || !S_ISREG(st.st_mode))) {
        fclose(in);   // a folder opens on this system but holds no data
        in = nullptr;
    }
    if (!in) Fail("%s: Error occurred when opening file %s\n", Prog(), name);
    uint64_t size = FileSize(in);
    // Lengths and data offsets are 32-bit words: a larger file would wrap.
    if (running + size > 0xFFFFFFFFu)
        Fail("%s: %s does not fit in a dpf file (the data area is limited to 4 GiB)\n", Prog(), name);
    CopyRange(in, 0, dpf, dataBase + running, size);
    fclose(in);
    return uint32_t(size);
}

void PackDpf(const char* dlfName, const char* dpfName)
{
    FILE* dpf = OpenWrite(dpfName);
    DlfList* list = ReadDlf(dlfName);
    uint32_t count = list->count;
    if (count > (0xFFFFFFFFu - kDpfHeaderSize) / kDpfItemSize)
        Fail("%s: Too many items in the dlf file\n", Prog());
    ChdirToFileDir(dlfName);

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
}
