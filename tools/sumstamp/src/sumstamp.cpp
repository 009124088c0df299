// sumstamp: CRC-32 values of a full-size master disc image, written to
// "crc9056.dat" in the current folder.
//
// The checksummed range starts at byte 0x8000: 1392 chunks of 1 MiB, then
// one last chunk of 0x58000 bytes, ending at 0x57060000. crc9056.dat is
// 8192 bytes, 2048 big-endian words: the CRC-32 of chunk i in word i (the
// last chunk's in word 1392), zeros, and the four ASCII bytes "9056" as
// word 2047. Each CRC covers its chunk alone. One line per 1 MiB chunk goes
// to standard output so a caller can follow the progress.
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crc.h"
#include "disctool/disctoolutil.h"
#include "kit/bigendian.h"

namespace {

constexpr size_t FILE_SIZE = 8192;
constexpr long kRangeStart = 0x8000;
constexpr uint32_t kChunkSize = 0x100000;
constexpr uint32_t kChunkCount = 1392;
constexpr uint32_t kLastChunkSize = 0x58000;
char gOutputName[] = "crc9056.dat";

uint8_t gChunk[kChunkSize];

bool ReadChunk(FILE* image, size_t size)
{
    return fread(gChunk, 1, size, image) == size;
}

bool ChecksumImage(FILE* image, uint8_t* table)
{
    if (fseek(image, kRangeStart, SEEK_SET) != 0) return false;
    uint32_t i = 0;
    for (; i < kChunkCount; ++i) {
        printf("offset 0x%08x ", i * kChunkSize);
        fflush(stdout);
        if (!ReadChunk(image, kChunkSize)) return false;
        uint32_t crc = ComputeCrc(gChunk, kChunkSize);
        printf("crc 0x%08x \n", crc);
        fflush(stdout);
        kit::storeBe32(table + 4 * i, crc);
    }
    if (!ReadChunk(image, kLastChunkSize)) return false;
    assert(i < FILE_SIZE/4 - 1);
    kit::storeBe32(table + 4 * i, ComputeCrc(gChunk, kLastChunkSize));
    std::memcpy(table + FILE_SIZE - 4, "9056", 4);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    BuildCrcTable();
    if (argc != 2) {
        fprintf(stderr, "usage: sumstamp zvm_file \n");
        return 1;
    }
    FILE* image = PathOpen(argv[1], "rb");
    if (!image) return 1;
    static uint8_t table[FILE_SIZE];
    if (!ChecksumImage(image, table)) {
        fprintf(stderr, "error: failed to process %s\n", argv[1]);
        return 1;
    }
    fclose(image);
    FILE* out = PathOpen(gOutputName, "wb");
    if (!out) {
        fprintf(stderr, "error: failed to generate %s\n", gOutputName);
        return 1;
    }
    Write(out, table, FILE_SIZE);
    CloseWritten(out);
    return 0;
}
