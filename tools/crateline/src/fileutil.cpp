// File routines shared by packing and unpacking. Every failure reports and
// ends the program with status 1, so callers never see a half-done step.
#include "crateline.h"
#include "platform_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kit/regularfile.h"

CratelineState gState;

namespace {
// A copy buffer as large as the file would, under overcommit, grow the
// resident set to the file's size. One buffer of this size, kept for the
// whole run, moves big files in few reads and stays in the processor's
// cache, and small files no longer pay for a fresh zeroed block each.
constexpr uint64_t kCopyChunkMax = 1u << 20;

struct CopyBuffer {
    uint8_t* data = nullptr;
    uint64_t size = 0;
    ~CopyBuffer() { free(data); }
};
CopyBuffer gCopyBuffer;
const char* Prog() { return gState.programName.c_str(); }
}

void Fail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    exit(1);
}

void Verbose(const char* format, ...)
{
    if (!gState.verbose) return;
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

void Usage()
{
    fprintf(stderr, "\n");
    fprintf(stderr, "Pack/unpack dlf file and dvdroot\n");
    fprintf(stderr, "Usage:  %s [-u] [-e dir] [-d dlf] [-hvV] [dpffile]\n", Prog());
    fprintf(stderr, "\n");
    fprintf(stderr, "    -u         Unpacks the dpf file\n");
    fprintf(stderr, "    -e         Specifies the directory to extract (only when unpacking)\n");
    fprintf(stderr, "    -d         Specifies the dlf file to pack (only when packing)\n");
    fprintf(stderr, "    dpffile    Specifies dpf file name for output(when packing)/input(when unpacking)\n");
    fprintf(stderr, "    -h         Prints this message and exit\n");
    fprintf(stderr, "    -v         Turns on Verbose mode\n");
    fprintf(stderr, "    -V         Shows version number\n");
}

static FILE* OpenWithMode(const char* name, const char* mode)
{
    FILE* file = fopen(name, mode);
    if (!file) {
        int err = errno;
        fprintf(stderr, "%s: Error occurred when opening file %s\n", Prog(), name);
        errno = err;
        perror("fopen");
        exit(1);
    }
    return file;
}

FILE* OpenWrite(const char* name) { return OpenWithMode(name, "wb"); }
FILE* OpenRead(const char* name) { return OpenWithMode(name, "rb"); }

void CloseWritten(FILE* file)
{
    bool ok = fflush(file) == 0 && !ferror(file);
    ok = (fclose(file) == 0) && ok;
    if (!ok) Fail("%s: Error occurred when writing the output file\n", Prog());
}

std::string LoadWholeFile(const char* name)
{
    // Only a regular file: a FIFO would block the open, a device never end.
    int fd = kit::openRegularFile(name);
    if (fd < 0) { perror("open"); exit(1); }
    struct stat st;
    if (fstat(fd, &st) != 0) { perror("stat"); exit(1); }
    std::string text;
    try {
        text.resize(size_t(st.st_size));
    } catch (const std::bad_alloc&) {
        Fail("malloc failed\n");
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = read(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;   // the file shrank under us
            perror("read");
            exit(1);
        }
        done += size_t(n);
    }
    if (close(fd) != 0) { perror("close"); exit(1); }
    return text;
}

void* AllocZeroed(size_t n)
{
    void* p = calloc(n ? n : 1, 1);
    if (!p) Fail("malloc failed\n");
    return p;
}

void* AllocCopyBuffer(uint64_t n, uint64_t* got)
{
    n = std::min(n, kCopyChunkMax);
    while (n > 0) {
        if (void* p = calloc(size_t(n), 1)) {
            *got = n;
            return p;
        }
        n /= 2;
    }
    Fail("malloc failed\n");
}

uint64_t FileSize(FILE* file)
{
    off_t here = ftello(file);
    off_t end = -1;
    if (here < 0 || fseeko(file, 0, SEEK_END) != 0 || (end = ftello(file)) < 0 ||
        fseeko(file, here, SEEK_SET) != 0)
        Fail("%s: Error occurred when issuing seek to a file\n", Prog());
    return uint64_t(end);
}

// Lets the kernel move the bytes without a round trip through our buffer;
// false (having copied nothing) when this pair of files does not allow it.
static bool KernelCopy(FILE* in, uint64_t inOffset, FILE* out, uint64_t outOffset, uint64_t n)
{
    if (fflush(out) != 0) Fail("%s: Error occurred when writing the output file\n", Prog());
    loff_t inPos = loff_t(inOffset), outPos = loff_t(outOffset);
    uint64_t left = n;
    while (left > 0) {
        ssize_t done = copy_file_range(fileno(in), &inPos, fileno(out), &outPos, size_t(std::min<uint64_t>(left, 1u << 30)), 0);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0 && left == n && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
            return false;
        if (done < 0) Fail("%s: Error occurred when writing the output file\n", Prog());
        if (done == 0) Fail("%s: Error occurred when reading file\n", Prog());
        left -= uint64_t(done);
    }
    // Leave both files positioned as a plain copy would.
    if (fseeko(in, off_t(inPos), SEEK_SET) != 0)
        Fail("%s: Error occurred when issuing seek to the input file\n", Prog());
    if (fseeko(out, off_t(outPos), SEEK_SET) != 0)
        Fail("%s: Error occurred when issuing seek to the output file\n", Prog());
    return true;
}

void CopyRange(FILE* in, uint64_t inOffset, FILE* out, uint64_t outOffset, uint64_t n)
{
    if (n == 0) return;
    // Verbose mode shows every chunk, so it always goes through the buffer.
    if (!gState.verbose && KernelCopy(in, inOffset, out, outOffset, n)) return;
    if (!gCopyBuffer.data)
        gCopyBuffer.data = static_cast<uint8_t*>(AllocCopyBuffer(kCopyChunkMax, &gCopyBuffer.size));
    uint8_t* buffer = gCopyBuffer.data;
    const uint64_t chunk = gCopyBuffer.size;
    if (fseeko(in, off_t(inOffset), SEEK_SET) != 0)
        Fail("%s: Error occurred when issuing seek to the input file\n", Prog());
    if (fseeko(out, off_t(outOffset), SEEK_SET) != 0)
        Fail("%s: Error occurred when issuing seek to the output file\n", Prog());
    uint64_t left = n;
    while (left > 0) {
        size_t step = size_t(std::min(left, chunk));
        if (fread(buffer, 1, step, in) != step)
            Fail("%s: Error occurred when reading file\n", Prog());
        if (gState.verbose) {
            uint32_t first = 0;   // a chunk may be shorter than a word
            std::memcpy(&first, buffer, std::min<size_t>(4, step));
            Verbose("0x%08x\n", first);
        }
        if (fwrite(buffer, 1, step, out) != step)
            Fail("%s: Error occurred when writing the output file\n", Prog());
        Verbose("current seek off %lld\n", static_cast<long long>(ftello(in)));
        Verbose("current seek off %lld\n", static_cast<long long>(ftello(out)));
        left -= step;
    }
}

void ReadAt(FILE* file, void* buffer, uint64_t n, uint64_t offset)
{
    if (offset > uint64_t(INT64_MAX) || fseeko(file, off_t(offset), SEEK_SET) != 0)
        Fail("%s: Error occurred when issuing seek to file\n", Prog());
    if (n > 0 && fread(buffer, 1, size_t(n), file) != n)
        Fail("%s: Error occurred when reading file\n", Prog());
}

static size_t LastSeparator(std::string_view path)
{
    size_t slash = path.rfind('/');
    return slash != std::string_view::npos ? slash : path.rfind('\\');
}

void ChdirToFileDir(const char* path)
{
    std::string_view p(path);
    size_t sep = LastSeparator(p);
    if (sep == std::string_view::npos) return;
    // "/name" lies in the root folder, not in a folder with an empty name.
    std::string dir(p.substr(0, sep == 0 ? 1 : sep));
    if (dir.size() > kDirPathMax) Fail("%s: Directory name is too long: %s\n", Prog(), dir.c_str());
    if (!ChangeDir(dir.c_str())) {
        int code = LastErrorCode();
        fprintf(stderr, "%s: Cannot change directory to %s\n", Prog(), dir.c_str());
        Fail("%s: Error code is %d\n", Prog(), code);
    }
}

std::string StripExtension(std::string_view name)
{
    // Only a '.' in the last path element starts an extension, so "./disc"
    // and "v1.2/disc" keep their folder.
    size_t sep = LastSeparator(name);
    size_t dot = name.rfind('.');
    std::string out(name);
    if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep))
        out.resize(dot);
    Verbose("suffix: %s\n", out.c_str());
    return out;
}

std::string PathTail(std::string_view path)
{
    size_t sep = LastSeparator(path);
    return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}
