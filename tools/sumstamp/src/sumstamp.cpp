// sumstamp: CRC-32 values of a full-size master disc image, written to
// "crc9056.dat" in the current folder.
//
// The checksummed range starts at byte 0x8000: 1392 chunks of 1 MiB, then
// one last chunk of 0x58000 bytes, ending at 0x57060000. crc9056.dat is
// 8192 bytes, 2048 big-endian words: the CRC-32 of chunk i in word i (the
// last chunk's in word 1392), zeros, and the four ASCII bytes "9056" as
// word 2047. Each CRC covers its chunk alone. One line per 1 MiB chunk goes
// to standard output so a caller can follow the progress. An image that is
// crc9056.dat itself (by name or a link) is refused before anything is read.
//
// The chunks are independent, so several workers read (pread, each into its
// own small buffer) and checksum them at once; the main thread prints the progress
// lines and fills the table strictly in chunk order. A chunk that cannot be
// read whole stops the run after the lines of the chunks before it, with
// that chunk's "offset" text printed, as a sequential reader would leave it.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include "crc.h"
#include "disctool/disctoolutil.h"
#include "kit/byteorder.h"
#include "kit/outputclash.h"

using namespace disctool;

namespace {

constexpr size_t FILE_SIZE = 8192;
constexpr off_t kRangeStart = 0x8000;
constexpr uint32_t kChunkSize = 0x100000;
constexpr uint32_t kChunkCount = 1392;
constexpr uint32_t kLastChunkSize = 0x58000;
constexpr uint32_t kAllChunks = kChunkCount + 1;  // the 1 MiB chunks and the last one
constexpr unsigned kMaxWorkers = 8;
constexpr size_t kPieceSize = 128 * 1024;
static_assert(kAllChunks < FILE_SIZE / 4, "the table holds every chunk and the tag");

// crc9056.dat as it lies in the file.
struct CrcTable {
    kit::Be32 crc[FILE_SIZE / 4 - 1];  // chunk i's in word i, then zeros
    char tag[4];                       // "9056"
};
static_assert(sizeof(CrcTable) == FILE_SIZE && kit::kIsFileRecord<CrcTable>);
char gOutputName[] = "crc9056.dat";

enum ChunkState : uint8_t { kPending, kDone, kFailed };

struct ChunkResults {
    std::atomic<uint32_t> next{0};       // the next chunk a worker takes
    std::atomic<bool> stop{false};       // a read failed: take no more chunks
    std::atomic<uint8_t> state[kAllChunks] = {};
    uint32_t crc[kAllChunks] = {};
};

size_t ChunkSize(uint32_t i) { return i < kChunkCount ? kChunkSize : kLastChunkSize; }

// Checksums size bytes at offset, read in pieces small enough to stay in
// the core's own cache between the kernel's copy and the CRC; false on an
// error or the end of the file before size bytes.
bool ChecksumRange(int fd, uint8_t* buffer, size_t size, off_t offset, uint32_t& crc)
{
    crc = 0;
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, buffer, std::min(size - done, kPieceSize), offset + static_cast<off_t>(done));
        if (n > 0) {
            crc = ContinueCrc(crc, buffer, static_cast<size_t>(n));
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

void Worker(int fd, ChunkResults& results)
{
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kPieceSize]);
    while (!results.stop.load(std::memory_order_relaxed)) {
        uint32_t i = results.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= kAllChunks) break;
        uint8_t state = kFailed;
        if (ChecksumRange(fd, buffer.get(), ChunkSize(i), kRangeStart + static_cast<off_t>(i) * kChunkSize,
                          results.crc[i])) {
            state = kDone;
        } else {
            results.stop.store(true, std::memory_order_relaxed);
        }
        results.state[i].store(state, std::memory_order_release);
        results.state[i].notify_one();
    }
}

// The processors this process may run on (its affinity mask), which is
// what more workers could use; a container or taskset may allow fewer than
// the machine has.
unsigned UsableCpus()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
}

uint8_t WaitForChunk(ChunkResults& results, uint32_t i)
{
    uint8_t state;
    while ((state = results.state[i].load(std::memory_order_acquire)) == kPending) {
        results.state[i].wait(kPending, std::memory_order_acquire);
    }
    return state;
}

bool ChecksumImage(int fd, CrcTable& table)
{
    // A terminal sees each line as its chunk is done; a pipe or a file gets
    // the same text in large writes.
    const bool live = isatty(STDOUT_FILENO);
    if (!live) setvbuf(stdout, nullptr, _IOFBF, 1 << 16);

    auto results = std::make_unique<ChunkResults>();
    unsigned workers = std::clamp(UsableCpus(), 2u, kMaxWorkers);
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) threads.emplace_back(Worker, fd, std::ref(*results));

    bool ok = true;
    for (uint32_t i = 0; i < kAllChunks; ++i) {
        if (i < kChunkCount) printf("offset 0x%08x ", i * kChunkSize);
        if (WaitForChunk(*results, i) != kDone) {
            ok = false;
            break;
        }
        if (i < kChunkCount) {
            printf("crc 0x%08x \n", results->crc[i]);
            if (live) fflush(stdout);
        }
        table.crc[i] = results->crc[i];
    }
    // A failure stops the workers; every chunk below the failed one was
    // taken before it, so no worker is left waiting for anything.
    results->stop.store(true);
    for (auto& t : threads) t.join();
    fflush(stdout);
    if (!ok) return false;
    std::memcpy(table.tag, "9056", sizeof table.tag);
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
    // crc9056.dat must not be the image (by name or through a link): it is
    // refused before a byte is read, so the image is never truncated.
    ConvertPath(argv[1]);
    const std::string outputs[] = {gOutputName}, inputs[] = {argv[1]};
    if (kit::findOutputClash(outputs, inputs)) {
        fprintf(stderr, "error: %s is the image %s, not written\n", gOutputName, argv[1]);
        return 1;
    }
    FILE* image = PathOpen(argv[1], "rb");
    if (!image) return 1;
    static CrcTable table;
    if (!ChecksumImage(fileno(image), table)) {
        fprintf(stderr, "error: failed to process %s\n", argv[1]);
        return 1;
    }
    fclose(image);
    if (!WriteOutput(gOutputName, &table, sizeof table)) {
        fprintf(stderr, "error: failed to generate %s\n", gOutputName);
        return 1;
    }
    return 0;
}
