// hdrnudge: stores a 32-bit value big-endian at a byte offset of the BI2
// record, the -o file or <drive>:/bi2.bin for -d. A record of the wrong
// size is replaced by a zero record carrying only the new word.
//
// The new record is written under a temporary name beside the file and
// renamed over it (kit/pendingoutput.h): a failed or interrupted run leaves
// the file as it was. It replaces the very file whose status was read and
// whose record was read (a name switched to another file meanwhile fails
// the run), so no record's bytes go into another file. A FIFO is refused,
// as hdrglance refuses it (the open would wait for a reader); a device is
// written directly. Runs at once on one file take turns (LockRecord), so
// none loses another's word.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bi2common.h"
#include "kit/byteorder.h"
#include "kit/pendingoutput.h"
#include "kit/regularfile.h"

namespace {

const char* gProgram = "hdrnudge";

void Usage()
{
    fprintf(stderr, "\n");
    fprintf(stderr, "Usage:  %s {-d driveletter | -o outfile} [-h] offset data\n", gProgram);
    fprintf(stderr, "\n");
    fprintf(stderr, "    -d        Specifies the drive letter for the emulation drive\n");
    fprintf(stderr, "    -o        Specifies output file (defaults to <driveletter>:/bi2.bin)\n");
    fprintf(stderr, "    -h        Prints this message and exit\n");
    fprintf(stderr, "    -v        Turns on verbose mode\n");
    fprintf(stderr, "    offset    Location where to modify\n");
    fprintf(stderr, "    data      Data to set to the location\n");
    fprintf(stderr, "\n");
    fprintf(stderr, "  Either -d or -o should always be specified.\n");
    fprintf(stderr, "  If both are specified, -d is ignored\n");
    fprintf(stderr, "\n");
}

// Holds the record for the rest of the run, so that runs at once on one
// file take turns, each reading what the one before it wrote: a lock on
// the file when it exists (a run through another name of it waits too),
// else on the folder it will be made in, taken again when the name
// changed meanwhile. A name that is no regular file, and a file or folder
// that cannot be opened for reading, are not locked. The descriptor stays
// open until the process ends.
void LockRecord(const std::string& path)
{
    for (int tries = 0; tries < 100; ++tries) {
        struct stat before;
        const bool exists = stat(path.c_str(), &before) == 0;
        if ((!exists && errno != ENOENT) || (exists && !S_ISREG(before.st_mode))) return;
        std::string target = path;
        if (!exists) {
            const size_t slash = path.rfind('/');
            target = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        }
        const int fd = open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (exists ? 0 : O_DIRECTORY));
        if (fd < 0) return;
        int locked = flock(fd, LOCK_EX);
        while (locked != 0 && errno == EINTR) locked = flock(fd, LOCK_EX);
        struct stat held, now;
        const bool named = stat(path.c_str(), &now) == 0;
        if (locked != 0) {
            close(fd);
            return;
        }
        if (fstat(fd, &held) == 0 &&
            (exists ? named && now.st_dev == held.st_dev && now.st_ino == held.st_ino : !named))
            return;
        close(fd);
    }
}

// Reads the record of `path`, which must still be the file `examined`.
void ReadRecord(const std::string& path, const kit::FileIdentity& examined, std::vector<uint8_t>& record)
{
    int fd = kit::openRegularFile(path.c_str());
    if (fd < 0) SystemError("open");
    struct stat st;
    if (fstat(fd, &st) != 0) SystemError("open");
    if (st.st_dev != examined.device || st.st_ino != examined.inode) {
        errno = ESTALE;   // the name was switched to another file
        SystemError("open");
    }
    size_t done = 0;
    while (done < record.size()) {
        ssize_t n = read(fd, record.data() + done, record.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) SystemError("read");
        if (n == 0) {
            errno = EIO;   // the file shrank since its size was read
            SystemError("read");
        }
        done += size_t(n);
    }
    if (close(fd) != 0) SystemError("close");
}

// Writes the record over `examined`, the file read (or none).
void WriteRecord(const std::string& path, const std::optional<kit::FileIdentity>& examined,
                 const std::vector<uint8_t>& record)
{
    kit::PendingOutputs pending;
    int fd = pending.open(path, examined);
    if (fd < 0) SystemError("open");
    size_t done = 0;
    while (done < record.size()) {
        ssize_t n = pwrite(fd, record.data() + done, record.size() - done, off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) SystemError("write");
        done += size_t(n);
    }
    if (close(fd) != 0) SystemError("close");
    if (!pending.commit()) SystemError("rename");
}

} // namespace

int main(int argc, char** argv)
{
    gProgram = ProgramNameOf(argv[0]);
    Bi2Command cmd;
    cmd.program = gProgram;
    cmd.fileOption = 'o';
    cmd.usage = Usage;
    int first = ParseBi2Options(cmd, argc, argv);
    if (argc - first != 2) Bi2Refuse(cmd, "%s: You need to specify offset and data\n", gProgram);
    const uint32_t offset = Bi2Number(cmd, argv[first], false);
    const uint32_t value = Bi2Number(cmd, argv[first + 1], true);
    Bi2CheckOffset(cmd, offset, kBi2Size);
    // The whole word must lie inside the record.
    Bi2CheckOffset(cmd, offset, kBi2Size - 3);
    Bi2Banner(cmd, "Marvesk BI2 tickler.");
    const std::string path = Bi2Path(cmd);
    LockRecord(path);

    std::vector<uint8_t> record(kBi2Size, 0);
    std::optional<kit::FileIdentity> examined;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
            errno = EINVAL;
            SystemError("open");
        }
        examined = kit::FileIdentity::of(st);
        if (st.st_size == kBi2Size)
            ReadRecord(path, *examined, record);
        else
            fprintf(stderr, "%s: WARNING: Found %s but the size is not %u: throw it away\n", gProgram, path.c_str(),
                    kBi2Size);
    } else if (errno != ENOENT) {
        SystemError("stat");
    }
    kit::storeBe32(&record[offset], value);
    WriteRecord(path, examined, record);
    if (cmd.verbose) fprintf(stderr, "\nDone\n");
    return 0;
}
