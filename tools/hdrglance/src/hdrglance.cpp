// hdrglance: prints the big-endian word at a byte offset of the BI2 record
// as "%d(0x%08x)" on standard output; everything else goes to standard
// error. The record is the -i file, or <drive>:/bi2.bin for -d.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bi2common.h"
#include "kit/byteorder.h"
#include "kit/regularfile.h"

namespace {

// Parses the command line, checks the offset before the file is touched, then reads four bytes
// there and decodes them. Usage is called back without arguments and takes the program name from
// gProgram, so main sets that before parsing. The value is printed only after both the read and
// the close have succeeded.
const char* gProgram = "hdrglance";

void Usage()
{
    fprintf(stderr, "\n");
    fprintf(stderr, "Usage:  %s {-d driveletter | -i infile} [-h] offset\n", gProgram);
    fprintf(stderr, "\n");
    fprintf(stderr, "    -d        Specifies the drive letter for the emulation drive\n");
    fprintf(stderr, "    -i        Specifies input file (defaults to <driveletter>:/bi2.bin)\n");
    fprintf(stderr, "    -h        Prints this message and exit\n");
    fprintf(stderr, "    -v        Turns on verbose mode\n");
    fprintf(stderr, "    offset    Location where to show\n");
    fprintf(stderr, "\n");
    fprintf(stderr, "  Either -d or -i should always be specified.\n");
    fprintf(stderr, "  If both are specified, -d is ignored\n");
    fprintf(stderr, "  4bytes from offset will be printed\n");
    fprintf(stderr, "\n");
}

} // namespace

int main(int argc, char** argv)
{
    gProgram = ProgramNameOf(argv[0]);
    Bi2Command cmd;
    cmd.program = gProgram;
    cmd.fileOption = 'i';
    cmd.usage = Usage;
    int first = ParseBi2Options(cmd, argc, argv);
    if (argc - first != 1) Bi2Refuse(cmd, "%s: You need to specify offset\n", gProgram);
    const uint32_t offset = Bi2Number(cmd, argv[first], false);
    // This tests only the word's first byte: 8189 to 8191 pass although fewer than four bytes
    // remain in a full-size record.
    Bi2CheckOffset(cmd, offset, kBi2Size);
    Bi2Banner(cmd, "Marvesk BI2 peeker.");
    const std::string path = Bi2Path(cmd);

    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            fprintf(stderr, "%s: ERROR: can't find BI2 file\n", gProgram);
            return 1;
        }
        SystemError("stat");
    }
    if (st.st_size != kBi2Size)
        fprintf(stderr, "%s: ERROR: Found %s but the size is not %u\n", gProgram, path.c_str(), kBi2Size);

    int fd = kit::openRegularFile(path.c_str());  // never a FIFO or device
    if (fd < 0) SystemError("open");
    if (lseek(fd, off_t(offset), SEEK_SET) < 0) SystemError("lseek");
    uint8_t word[4];
    const ssize_t got = read(fd, word, sizeof word);
    // close may overwrite errno, so the read's own code is kept for the message below.
    const int readError = errno;
    // Closed before the result is judged, so no way out leaves it open.
    const int closed = close(fd);
    if (got < 0) {
        errno = readError;
        SystemError("read");
    }
    // A word cut off by the end of the file ends here: offset 8190 in 8192 bytes yields only 2,
    // and an offset past the end of a shorter file yields 0.
    if (got != ssize_t(sizeof word)) {
        fprintf(stderr, "%s: ERROR: could not read 4 bytes at offset %u\n", gProgram, offset);
        return 1;
    }
    if (closed != 0) SystemError("close");

    const uint32_t value = kit::loadBe32(word);
    // The same bits appear signed and in hexadecimal: bytes FF FF FF FE print as -2(0xfffffffe),
    // with no newline after them.
    printf("%d(0x%08x)", int32_t(value), value);
    // printf may only fill the buffer, so flushing here lets a failed write change the exit
    // status.
    if (fflush(stdout) != 0) return 1;
    if (cmd.verbose) fprintf(stderr, "\nDone\n");
    return 0;
}
