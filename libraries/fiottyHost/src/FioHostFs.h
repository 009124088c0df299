// The file-I/O server's host side: target names become files inside one
// root directory, and the server's open files, listings and directory search
// live here. Plain POSIX, no MCC, so it is tested on its own.
//
// Target names (NUL-terminated bytes inside the request packet):
//   - `\` and `/` both separate components; a leading `\` means the root;
//   - refused with 255: no NUL inside the packet, a leading `/` or `\\`, a
//     drive prefix `X:`, `..` climbing above the root, a root-relative result
//     longer than 259 bytes;
//   - answered 2 (names no file can have): bytes 1-31 and `< > : " |`, and
//     `* ?` anywhere but in the last component of a search pattern;
//   - empty and `.` components drop, `..` pops lexically; a name that leaves
//     nothing (the empty name, `\`) is the search pattern `*`.
// Every name is resolved relative to the root's descriptor with openat2
// (RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS), so `..`, absolute names and
// symlinks leading out of the root (or absolute ones, even pointing inside)
// are refused by the kernel in the same step that opens; the process's
// current directory is never used or changed. Without openat2 (ENOSYS) the
// resolution walks component by component with O_NOFOLLOW and refuses every
// symlink. Per component an exact match wins, else a unique ASCII
// case-insensitive match is taken (also when creating, so no case twins).
//
// Only regular files are opened for I/O: the name is probed with O_PATH, its
// type checked with fstat, and only then opened for real (O_NOCTTY,
// O_NONBLOCK against a FIFO swapped in between) and compared by device and
// inode with the probe. Devices, FIFOs, sockets and directories answer 2 and
// are never opened. A file is held once: opening it again answers 2.
//
// Descriptors given to the target are ids from one counter of the host
// process, shared by files and listings and by every FioHostFs the process
// makes (never raw fds, never 0 or 0xFFFFFFFF): no server, restarted or in a
// new session, hands out a number an earlier one gave, so a stale
// descriptor is refused and never names another file. The counter is the
// loaded library's: unloaded and loaded again, it starts at 1 as in a new
// process. At most 512 files and listings are open at a time in one
// FioHostFs.
//
// Records (big-endian, written by EncodeStat/EncodeDirEntry):
//   PackedTime  8 bytes: u16 year, u8 month, day, hour, minute, second, 0 (UTC;
//               all zero for a time before 1601 or after 30827)
//   StatRecord 36 bytes: u32 attributes (directory 0x1, hidden 0x2, normal 0x4,
//               read-only 0x8, system 0x10), created, accessed, written
//               (PackedTime each), u32 size high, u32 size low
//   DirEntry  292 bytes: StatRecord, then the name in 256 bytes, zero-filled,
//               cut at 256 (no terminator then)
// Attributes on this host: directory from the mode; hidden when the name
// starts with '.' ("." and ".." themselves excepted); read-only when the
// owner has no write bit; system never; normal for a regular file with none
// of the others. The creation time is the birth time where the file system
// records one, else the last write time.
//
// Searches and listings hold the matches of a pattern in the last component
// (`*` any run, `?` one byte, ASCII case-insensitive, `*.*` as `*`), sorted
// case-insensitively with "." and ".." first when the pattern takes them
// (".." of the root is the root itself). Entry data comes from fstatat with
// AT_SYMLINK_NOFOLLOW: a link reveals nothing of what it points at. A listing
// is an anonymous temporary file (O_TMPFILE in $TMPDIR or /tmp, else mkstemp
// and an immediate unlink, mode 0600), gone when closed.
#ifndef FIO_HOSTFS_H
#define FIO_HOSTFS_H

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fio {

// Error words of the replies.
inline constexpr int32_t kFioOk = 0;
inline constexpr int32_t kFioCannotOpen = 2;
inline constexpr int32_t kFioBadDescriptor = 9;
inline constexpr int32_t kFioHostIo = 13;
inline constexpr int32_t kFioExists = 17;
inline constexpr int32_t kFioStreamFailed = 131;
inline constexpr int32_t kFioNoMatch = 144;
inline constexpr int32_t kFioNoMore = 145;
inline constexpr int32_t kFioRefused = 255;
inline constexpr int32_t kFioSearchFailed = -1;

inline constexpr uint32_t kNoDescriptor = 0xFFFFFFFF;
inline constexpr size_t kMaxOpenObjects = 512;
inline constexpr size_t kMaxNameBytes = 259;
inline constexpr size_t kPackedTimeSize = 8;
inline constexpr size_t kStatRecordSize = 36;
inline constexpr size_t kDirEntrySize = 292;
inline constexpr size_t kDirEntryNameSize = 256;

// Open flags of the target.
inline constexpr uint32_t kOpenRead = 0x1;
inline constexpr uint32_t kOpenWrite = 0x2;
inline constexpr uint32_t kOpenCreateAlways = 0x200;
inline constexpr uint32_t kOpenTruncateExisting = 0x400;
inline constexpr uint32_t kOpenCreateNewWith200 = 0x800;

struct PackedTime {
    uint16_t year = 0;
    uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

struct StatRecord {
    uint32_t attributes = 0;
    PackedTime created, accessed, written;
    uint64_t size = 0;
};

struct DirEntry {
    StatRecord stat;
    std::array<uint8_t, kDirEntryNameSize> name{};
};

inline constexpr uint32_t kAttrDirectory = 0x1;
inline constexpr uint32_t kAttrHidden = 0x2;
inline constexpr uint32_t kAttrNormal = 0x4;
inline constexpr uint32_t kAttrReadOnly = 0x8;

// UTC calendar fields of a time; false (and all zero) outside 1601-30827.
bool PackTime(int64_t seconds, PackedTime& out);
std::array<uint8_t, kPackedTimeSize> EncodeTime(const PackedTime& t);
std::array<uint8_t, kStatRecordSize> EncodeStat(const StatRecord& s);
std::array<uint8_t, kDirEntrySize> EncodeDirEntry(const DirEntry& e);

enum class NameUse { File, Pattern };

struct TargetName {
    int32_t error = kFioOk;               // 0, 2 or 255
    std::vector<std::string> components;  // root-relative; {"*"} for the root itself
    bool trailingSeparator = false;       // the name ended with `\` or `/`
};

// Decodes a name that starts at `bytes` and must end with a NUL inside it.
TargetName DecodeTargetName(std::span<const uint8_t> bytes, NameUse use);

// Windows-style wildcard match, ASCII case-insensitive; `*.*` matches as `*`.
bool MatchesPattern(std::string_view pattern, std::string_view name);

// How reads and writes reach the host, replaceable by tests (a short write
// and a read error cannot be made with permissions when tests run as root).
struct HostIo {
    ssize_t (*read)(int fd, void* buffer, size_t size);
    ssize_t (*write)(int fd, const void* buffer, size_t size);
};
HostIo DefaultHostIo();

class FioHostFs {
public:
    // Opens `root` (O_PATH | O_DIRECTORY); check ok() afterwards.
    explicit FioHostFs(const std::string& root, HostIo io = DefaultHostIo());
    ~FioHostFs();
    FioHostFs(const FioHostFs&) = delete;
    FioHostFs& operator=(const FioHostFs&) = delete;

    bool ok() const { return rootFd_ >= 0; }
    // Without openat2, the component walk that refuses symlinks (tests
    // switch it on to exercise it).
    void UseComponentWalk(bool on) { walkOnly_ = on; }

    struct Opened {
        int32_t error = kFioOk;
        uint32_t descriptor = kNoDescriptor;
    };

    Opened Open(std::span<const uint8_t> name, uint32_t flags);
    int32_t Close(uint32_t descriptor);
    // Files and listings: read until `into` is full or the end of the file.
    int32_t Read(uint32_t descriptor, std::span<uint8_t> into, uint32_t& got);
    int32_t Write(uint32_t descriptor, std::span<const uint8_t> from, uint32_t& put);
    int32_t Seek(uint32_t descriptor, int32_t offset, uint32_t whence, uint32_t& position);
    int32_t Flush(uint32_t descriptor);
    int32_t Stat(uint32_t descriptor, StatRecord& out);
    bool IsOpen(uint32_t descriptor) const { return objects_.count(descriptor) != 0; }

    // FindFirst closes any search still open. error 0 (or -1 when one of the
    // entry's times cannot be packed), 144 without a match, 2/255 for names.
    int32_t FindFirst(std::span<const uint8_t> pattern, DirEntry& out);
    // nullopt when no search is open; else 0/-1 with the entry, or 145.
    std::optional<int32_t> FindNext(DirEntry& out);

    Opened OpenListing(std::span<const uint8_t> path);
    int32_t CloseListing(uint32_t listing);
    int32_t CountListing(uint32_t listing, uint32_t& entries);
    // Entries available from the listing's position, at most n; the
    // position stays. 0 when all n are there, 145 when fewer, 255 for n = 0.
    int32_t ProbeListing(uint32_t listing, uint32_t n, uint32_t& available);

    // Closes every file and listing and the search.
    void CloseAll();
    size_t OpenCount() const { return objects_.size(); }

private:
    struct Object {
        bool listing = false;
        int fd = -1;
        bool canRead = false, canWrite = false;
        dev_t dev = 0;
        ino_t ino = 0;
        std::string name;  // last component, for the hidden attribute
    };
    struct Search {
        int dirFd = -1;
        bool atRoot = false;
        std::vector<std::string> names;
        size_t next = 0;
    };
    struct Matches {
        int32_t error = kFioOk;
        Search search;
    };

    int OpenBeneath(const std::string& path, int flags, mode_t mode, bool followLast = true) const;
    std::string FixCase(const std::vector<std::string>& components, size_t count) const;
    Matches Collect(const TargetName& name) const;
    bool Describe(const Search& s, const std::string& name, DirEntry& out, bool& packed) const;
    void EndSearch();
    std::optional<uint32_t> NewId();
    Object* Find(uint32_t descriptor, bool listingOnly = false);

    int rootFd_ = -1;
    HostIo io_;
    bool walkOnly_ = false;
    std::map<uint32_t, Object> objects_;
    std::optional<Search> search_;
};

} // namespace fio

#endif
