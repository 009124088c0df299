// The file-I/O server's host side; the rules are listed in FioHostFs.h.
#include "FioHostFs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kit/byteorder.h"

namespace fio {

namespace {

// The records as a reply carries them (see FioHostFs.h).
struct PackedTimeFields {
    // The Be types hold big-endian values, so a record can be copied to a reply byte for byte. The
    // assertion below pins the size the target expects.
    kit::Be16 year;
    uint8_t month, day, hour, minute, second;
    uint8_t zero;
};
static_assert(sizeof(PackedTimeFields) == kPackedTimeSize && kit::kIsFileRecord<PackedTimeFields>);

struct StatFields {
    kit::Be32 attributes;
    PackedTimeFields created, accessed, written;
    // The 64-bit size is split in two: 0x100000005 is carried as high 1 and low 5.
    kit::Be32 sizeHigh, sizeLow;
};
static_assert(sizeof(StatFields) == kStatRecordSize && kit::kIsFileRecord<StatFields>);

struct DirEntryFields {
    StatFields stat;
    uint8_t name[kDirEntryNameSize];
};
static_assert(sizeof(DirEntryFields) == kDirEntrySize && kit::kIsFileRecord<DirEntryFields>);

PackedTimeFields TimeFields(const PackedTime& t)
{
    return {t.year, t.month, t.day, t.hour, t.minute, t.second, 0};
}

StatFields FieldsOf(const StatRecord& s)
{
    return {s.attributes, TimeFields(s.created), TimeFields(s.accessed), TimeFields(s.written),
            uint32_t(s.size >> 32), uint32_t(s.size)};
}

// Copies a record's bytes into an array; the assertion stops the build if the record and the reply
// size ever drift apart.
template <size_t N, typename Record> std::array<uint8_t, N> BytesOf(const Record& r)
{
    static_assert(sizeof r == N && kit::kIsFileRecord<Record>);
    std::array<uint8_t, N> out;
    std::memcpy(out.data(), &r, N);
    return out;
}

// Set for the whole process once the kernel answers ENOSYS to openat2; from then on OpenBeneath
// goes straight to its component walk.
std::atomic<bool> gNoOpenat2{false};

// Folds ASCII letters only, whatever the locale. Bytes of multi-byte characters are unchanged, so
// accented letters must match exactly.
uint8_t Upper(uint8_t c) { return c >= 'a' && c <= 'z' ? uint8_t(c - 32) : c; }

bool SameIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Upper(uint8_t(a[i])) != Upper(uint8_t(b[i]))) return false;
    return true;
}

// Case-insensitive order, raw bytes as the tie-break so the order is total.
bool ListedBefore(const std::string& a, const std::string& b)
{
    // Puts "." first and ".." second, ahead of names such as "!a" that would otherwise sort before
    // them.
    auto rank = [](const std::string& n) { return n == "." ? 0 : n == ".." ? 1 : 2; };
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        uint8_t x = Upper(uint8_t(a[i])), y = Upper(uint8_t(b[i]));
        if (x != y) return x < y;
    }
    if (a.size() != b.size()) return a.size() < b.size();
    // Reached only by names that differ in case alone: "A" comes before "a".
    return a < b;
}

// A count of 0 gives the empty string, which OpenBeneath takes as the root.
std::string Join(const std::vector<std::string>& components, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i) out += '/';
        out += components[i];
    }
    return out;
}

// NUL needs no test, since the name is cut at it, and neither do the separators, which are gone
// after splitting. Wildcards are judged apart because a pattern may hold them.
bool IsBadNameByte(uint8_t c)
{
    return (c >= 1 && c <= 31) || c == '<' || c == '>' || c == ':' || c == '"' || c == '|';
}

bool IsWildcard(uint8_t c) { return c == '*' || c == '?'; }

// Escapes by `..`, absolute names and links out of the root come back as
// EXDEV (or ELOOP for magic links); both mean "outside".
bool IsEscape(int err) { return err == EXDEV || err == ELOOP; }

ssize_t PlainRead(int fd, void* buffer, size_t size) { return ::read(fd, buffer, size); }
ssize_t PlainWrite(int fd, const void* buffer, size_t size) { return ::write(fd, buffer, size); }

// Goes on after short writes and interruptions. A result of 0 counts as failure, so the loop
// cannot spin without progress.
bool WriteAll(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t r = ::write(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// Builds the target's view of a file from statx data. packed becomes false when one of the three
// times cannot be expressed; that time is then left zero.
StatRecord FromStatx(const struct statx& sx, std::string_view name, bool& packed)
{
    StatRecord r;
    mode_t mode = sx.stx_mode;
    bool dotOrDotDot = name == "." || name == "..";
    if (S_ISDIR(mode)) r.attributes |= kAttrDirectory;
    if (!name.empty() && name[0] == '.' && !dotOrDotDot) r.attributes |= kAttrHidden;
    // Judged by the owner's write bit alone, not by whether this process may write.
    if (!(mode & S_IWUSR)) r.attributes |= kAttrReadOnly;
    // Normal is set only for a regular file with no other attribute, never together with one.
    if (S_ISREG(mode) && r.attributes == 0) r.attributes = kAttrNormal;
    // Not every file system records a birth time; the modification time stands in for it.
    int64_t birth = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec;
    packed = PackTime(birth, r.created);
    // PackTime stands before the && so that it still runs, and fills its field, after an earlier
    // time has failed.
    packed = PackTime(sx.stx_atime.tv_sec, r.accessed) && packed;
    packed = PackTime(sx.stx_mtime.tv_sec, r.written) && packed;
    r.size = sx.stx_size;
    return r;
}

int StatxAt(int dirFd, const char* name, int flags, struct statx& sx)
{
    return statx(dirFd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &sx);
}

// Gives a temporary file with no name in the file system, so its storage goes away when the
// descriptor is closed. Where O_TMPFILE is not supported, a named file is made and unlinked at
// once.
int MakeListingFile()
{
    const char* env = std::getenv("TMPDIR");
    std::string dir = env && *env ? env : "/tmp";
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string name = dir + "/fioXXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    ::unlink(name.c_str());
    ::fchmod(fd, 0600);
    return fd;
}

} // namespace

HostIo DefaultHostIo() { return {PlainRead, PlainWrite}; }

// ---------------------------------------------------------------------------
// Records

bool PackTime(int64_t seconds, PackedTime& out)
{
    // Cleared first, so a failed conversion leaves all zeros. Times are in UTC: 0 seconds becomes
    // 1970-01-01 00:00:00.
    out = {};
    time_t t = time_t(seconds);
    struct tm tm {};
    if (!gmtime_r(&t, &tm)) return false;
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets here and in the month.
    int64_t year = int64_t(tm.tm_year) + 1900;
    if (year < 1601 || year > 30827) return false;
    out.year = uint16_t(year);
    out.month = uint8_t(tm.tm_mon + 1);
    out.day = uint8_t(tm.tm_mday);
    out.hour = uint8_t(tm.tm_hour);
    out.minute = uint8_t(tm.tm_min);
    out.second = uint8_t(tm.tm_sec);
    return true;
}

std::array<uint8_t, kPackedTimeSize> EncodeTime(const PackedTime& t)
{
    return BytesOf<kPackedTimeSize>(TimeFields(t));
}

std::array<uint8_t, kStatRecordSize> EncodeStat(const StatRecord& s)
{
    return BytesOf<kStatRecordSize>(FieldsOf(s));
}

std::array<uint8_t, kDirEntrySize> EncodeDirEntry(const DirEntry& e)
{
    DirEntryFields r{FieldsOf(e.stat), {}};
    std::copy(e.name.begin(), e.name.end(), r.name);
    return BytesOf<kDirEntrySize>(r);
}

// ---------------------------------------------------------------------------
// Names and patterns

TargetName DecodeTargetName(std::span<const uint8_t> bytes, NameUse use)
{
    // Turns the target's bytes into components relative to the root. ".." is resolved here on the
    // text alone, so no component handed on is "..", and error tells the caller whether the rest
    // may be used.
    TargetName out;
    auto nul = std::find(bytes.begin(), bytes.end(), uint8_t(0));
    // A name without its NUL inside the given bytes is refused rather than read further.
    if (nul == bytes.end()) {
        out.error = kFioRefused;
        return out;
    }
    std::string_view name(reinterpret_cast<const char*>(bytes.data()), size_t(nul - bytes.begin()));
    auto isSep = [](char c) { return c == '\\' || c == '/'; };
    // Or-ing 0x20 folds case, so "C:" and "c:" are both seen as drives.
    bool driveLetter = name.size() >= 2 && ((name[0] | 0x20) >= 'a' && (name[0] | 0x20) <= 'z') && name[1] == ':';
    // Absolute, network and drive names are refused. A single leading backslash is not: "\a"
    // splits into an empty part and "a", and so means "a" under the root.
    if ((!name.empty() && name[0] == '/') || name.starts_with("\\\\") || name.starts_with("\\/") || driveLetter) {
        out.error = kFioRefused;
        return out;
    }
    // Kept because splitting drops the empty part after the last separator; OpenListing needs to
    // tell "dir/" from "dir".
    out.trailingSeparator = !name.empty() && isSep(name.back());
    size_t at = 0;
    // The bound includes the end, so an empty name still makes one pass; the step past the last
    // part then ends the loop.
    while (at <= name.size()) {
        size_t end = at;
        while (end < name.size() && !isSep(name[end])) ++end;
        std::string_view part = name.substr(at, end - at);
        // "a/b/../c" becomes "a", "c", while "a/../.." finds nothing left to drop and is refused
        // as leaving the root.
        if (part == "..") {
            if (out.components.empty()) {
                out.error = kFioRefused;
                return out;
            }
            out.components.pop_back();
        } else if (!part.empty() && part != ".") {
            out.components.emplace_back(part);
        }
        at = end + 1;
    }
    // A name that comes down to the root itself turns into "*". For a pattern this means all its
    // entries; for NameUse::File the wildcard check below rejects it.
    if (out.components.empty()) out.components.emplace_back("*");
    // Counts the normalised name with its separators: "ab/c" is 1 + 2 + 1 = 4. Parts removed by
    // "." or ".." do not count towards the limit.
    size_t length = out.components.size() - 1;
    for (const auto& c : out.components) length += c.size();
    if (length > kMaxNameBytes) {
        out.error = kFioRefused;
        return out;
    }
    for (size_t i = 0; i < out.components.size(); ++i) {
        bool last = i + 1 == out.components.size();
        for (uint8_t c : out.components[i]) {
            // Wildcards are allowed in the last component of a pattern only; directories must be
            // named in full.
            if (IsBadNameByte(c) || (IsWildcard(c) && !(use == NameUse::Pattern && last))) {
                out.error = kFioCannotOpen;
                return out;
            }
        }
    }
    return out;
}

bool MatchesPattern(std::string_view pattern, std::string_view name)
{
    // "*.*" also has to match names without a dot, as it does on Windows.
    if (pattern == "*.*") pattern = "*";
    // Iterative match with one backtrack point per '*'.
    size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // Remembers the latest star and first lets it match nothing.
            starP = p++;
            starN = n;
        } else if (p < pattern.size() &&
                   (pattern[p] == '?' || Upper(uint8_t(pattern[p])) == Upper(uint8_t(name[n])))) {
            ++p;
            ++n;
        } else if (starP != std::string_view::npos) {
            // On a mismatch the latest star takes one more byte and matching resumes after it.
            // With "*.c" and "a.b.c", the first dot matches but "b" is not "c", so the star grows
            // until it covers "a.b".
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The name is used up; only trailing stars may remain in the pattern.
    return p == pattern.size();
}

// ---------------------------------------------------------------------------
// Resolution inside the root

FioHostFs::FioHostFs(const std::string& root, HostIo io) : io_(io)
{
    // The root is held as a descriptor, so later lookups stay with this directory even if its path
    // is renamed. It is negative when the open failed.
    rootFd_ = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

FioHostFs::~FioHostFs()
{
    CloseAll();
    if (rootFd_ >= 0) ::close(rootFd_);
}

// Opens a root-relative path ("" is the root); -errno on failure.
int FioHostFs::OpenBeneath(const std::string& path, int flags, mode_t mode, bool followLast) const
{
    // The common way into the root for directories and target files. The kernel's openat2 confines
    // the lookup when it is there; otherwise a stricter walk does, which refuses symbolic links
    // even when they stay inside the root.
    const char* p = path.empty() ? "." : path.c_str();
    flags |= O_CLOEXEC;
    if (!followLast) flags |= O_NOFOLLOW;
    if (!walkOnly_ && !gNoOpenat2.load()) {
        struct open_how how {};
        how.flags = uint64_t(flags);
        // openat2 rejects a nonzero mode when nothing is to be created.
        how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        long fd = syscall(SYS_openat2, rootFd_, p, &how, sizeof how);
        if (fd >= 0) return int(fd);
        // Only a missing system call leads to the walk. Other errors are final, so a refused
        // escape is not tried again another way.
        if (errno != ENOSYS) return -errno;
        gNoOpenat2 = true;
    }
    // Component walk: every component must be a real directory or, last,
    // a file that is not a symlink.
    std::vector<std::string> parts;
    for (size_t at = 0; at < path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    int dir = rootFd_;
    // Closes the current step's directory but not rootFd_, which belongs to the object. It
    // captures dir by reference and so acts on its value at the call.
    auto release = [&] { if (dir != rootFd_) ::close(dir); };
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        struct stat st {};
        if (fstatat(dir, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            int e = errno;
            release();
            return -e;
        }
        // Links are looked for before opening so that they come back as EXDEV, which callers take
        // for an escape, and not as a plain "not a directory".
        if (S_ISLNK(st.st_mode)) {
            release();
            return -EXDEV;
        }
        int next = openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // errno is saved before release, whose close could overwrite it.
        int e = errno;
        release();
        if (next < 0) return -e;
        dir = next;
    }
    const char* last = parts.empty() ? "." : parts.back().c_str();
    struct stat st {};
    if (fstatat(dir, last, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        release();
        return -EXDEV;
    }
    // O_NOFOLLOW is added even when followLast is set, since the walk has no means to confine a
    // link's target. The ELOOP it can give for a link is reported as EXDEV, like the check above.
    int fd = openat(dir, last, flags | O_NOFOLLOW, mode);
    int e = errno;
    release();
    if (fd < 0) return e == ELOOP ? -EXDEV : -e;
    return fd;
}

// The first `count` components joined, each replaced by the directory's
// unique case-insensitive match when no entry has its exact name.
std::string FioHostFs::FixCase(const std::vector<std::string>& components, size_t count) const
{
    // Goes from left to right, as each corrected component is needed to open the parent of the
    // next one.
    std::vector<std::string> fixed(components.begin(), components.begin() + ptrdiff_t(count));
    for (size_t i = 0; i < count; ++i) {
        std::string parent = Join(fixed, i);
        int dir = OpenBeneath(parent, O_RDONLY | O_DIRECTORY, 0);
        // The remaining components stay as given; the caller's own open then meets the error and
        // reports it.
        if (dir < 0) break;
        struct stat st {};
        // An exact name wins at once, even when other entries differ from it only in case.
        if (fstatat(dir, fixed[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            ::close(dir);
            continue;
        }
        // On success the stream owns dir and closedir closes it; on failure it still has to be
        // closed here.
        DIR* d = fdopendir(dir);
        if (!d) {
            ::close(dir);
            break;
        }
        std::string match;
        int found = 0;
        while (struct dirent* e = readdir(d)) {
            if (SameIgnoringCase(e->d_name, fixed[i])) {
                match = e->d_name;
                ++found;
            }
        }
        closedir(d);
        // With both "Foo" and "FOO" present, "foo" is ambiguous and stays unchanged instead of
        // picking one by directory order.
        if (found == 1) fixed[i] = match;
    }
    return Join(fixed, count);
}

namespace {

// The next descriptor number of the process (see FioHostFs.h): a host file
// handle belongs to the process, so its number does too.
std::atomic<uint32_t> gNextDescriptor{1};

// Lets Open and OpenListing give up before they create or truncate anything.
bool DescriptorNumbersLeft() { return gNextDescriptor.load() != kNoDescriptor; }

} // namespace

std::optional<uint32_t> FioHostFs::NewId()
{
    if (objects_.size() >= kMaxOpenObjects) return std::nullopt;
    // Takes the current number and moves the counter on: at 7 it returns 7 and leaves 8. A failed
    // exchange reloads id, so the limit is tested again. The counter only goes up, so a closed
    // descriptor's number is not given out again.
    uint32_t id = gNextDescriptor.load();
    do {
        if (id == kNoDescriptor) return std::nullopt;
    } while (!gNextDescriptor.compare_exchange_weak(id, id + 1));
    return id;
}

FioHostFs::Object* FioHostFs::Find(uint32_t descriptor, bool listingOnly)
{
    // Files and listings share one table. With listingOnly a file's descriptor counts as unknown;
    // without it both kinds are found.
    auto it = objects_.find(descriptor);
    if (it == objects_.end() || (listingOnly && !it->second.listing)) return nullptr;
    return &it->second;
}

// ---------------------------------------------------------------------------
// Files

FioHostFs::Opened FioHostFs::Open(std::span<const uint8_t> nameBytes, uint32_t flags)
{
    Opened out;
    // The default for the plain returns below; only cases with a more exact error change it.
    out.error = kFioCannotOpen;
    TargetName name = DecodeTargetName(nameBytes, NameUse::File);
    if (name.error != kFioOk) {
        out.error = name.error;
        return out;
    }
    // Access and disposition; each later rule overrides the earlier.
    enum class Disposition { None, OpenExisting, CreateAlways, TruncateExisting, CreateNew };
    Disposition disp = Disposition::None;
    bool canRead = flags & kOpenRead, canWrite = flags & kOpenWrite;
    // With read, write and create-always the result is CreateAlways; adding truncate-existing
    // makes it TruncateExisting. The create-new bit counts only together with create-always, and
    // then beats both.
    if (flags & (kOpenRead | kOpenWrite)) disp = Disposition::OpenExisting;
    if (flags & kOpenCreateAlways) disp = Disposition::CreateAlways;
    if (flags & kOpenTruncateExisting) disp = Disposition::TruncateExisting;
    if ((flags & kOpenCreateNewWith200) && (flags & kOpenCreateAlways)) disp = Disposition::CreateNew;
    if (disp == Disposition::None) return out;
    // Truncating an existing file needs write access, as it does on Windows.
    if (disp == Disposition::TruncateExisting && !canWrite) return out;
    if (objects_.size() >= kMaxOpenObjects || !DescriptorNumbersLeft()) return out;

    std::string path = FixCase(name.components, name.components.size());
    bool truncate = disp == Disposition::CreateAlways || disp == Disposition::TruncateExisting;
    int access = canRead && canWrite ? O_RDWR : canWrite ? O_WRONLY : O_RDONLY;
    // ftruncate needs a writable descriptor. canWrite stays false, so Write still refuses a file
    // opened this way.
    if (truncate && access == O_RDONLY) access = O_RDWR;

    int fd = -1;
    // An O_PATH open tells whether the name exists and what it is without opening its contents, so
    // a FIFO or device is not disturbed.
    int probe = OpenBeneath(path, O_PATH, 0);
    if (probe >= 0) {
        struct stat was {};
        bool statted = fstat(probe, &was) == 0;
        ::close(probe);
        if (!statted) return out;
        // Comes before the file type test: a directory of that name also counts as existing.
        if (disp == Disposition::CreateNew) {
            out.error = kFioExists;
            return out;
        }
        if (!S_ISREG(was.st_mode)) return out;
        // A file already open here is refused. Device and inode are compared rather than names, so
        // another hard link to it is caught too.
        for (const auto& [id, o] : objects_)
            if (!o.listing && o.dev == was.st_dev && o.ino == was.st_ino) return out;
        // O_NONBLOCK keeps the open from hanging should a FIFO have taken the file's place since
        // the probe.
        fd = OpenBeneath(path, access | O_NOCTTY | O_NONBLOCK, 0);
        if (fd < 0) {
            if (IsEscape(-fd)) out.error = kFioRefused;
            return out;
        }
        struct stat now {};
        // Truncation waits until the opened file is known to be the one probed; O_TRUNC in the
        // open would already have emptied a file swapped in between.
        if (fstat(fd, &now) != 0 || now.st_dev != was.st_dev || now.st_ino != was.st_ino ||
            (truncate && ftruncate(fd, 0) != 0)) {
            ::close(fd);
            return out;
        }
    } else {
        if (IsEscape(-probe)) {
            out.error = kFioRefused;
            return out;
        }
        // Only a missing file with a creating disposition goes on.
        if (-probe != ENOENT || disp == Disposition::OpenExisting || disp == Disposition::TruncateExisting)
            return out;
        // O_EXCL makes the open fail if the name has appeared since the probe, so an existing file
        // does not get past the checks above.
        fd = OpenBeneath(path, access | O_CREAT | O_EXCL | O_NOCTTY | O_NONBLOCK, 0666);
        if (fd < 0) {
            if (IsEscape(-fd)) out.error = kFioRefused;
            else if (-fd == EEXIST && disp == Disposition::CreateNew) out.error = kFioExists;
            return out;
        }
    }
    struct stat st {};
    // Covers both branches, and st supplies the identity that later opens are compared with.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return out;
    }
    // Non-blocking mode was wanted for the open only; reads and writes should block as usual.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    auto id = NewId();
    // Can still fail after the early check, as another FioHostFs in the process may have taken the
    // last number.
    if (!id) {
        ::close(fd);
        return out;
    }
    Object o;
    o.fd = fd;
    o.canRead = canRead;
    o.canWrite = canWrite;
    o.dev = st.st_dev;
    o.ino = st.st_ino;
    // Keeps the name as the target spelled it; Stat needs it to see a leading dot.
    o.name = name.components.back();
    objects_[*id] = std::move(o);
    out.error = kFioOk;
    out.descriptor = *id;
    return out;
}

int32_t FioHostFs::Close(uint32_t descriptor)
{
    Object* o = Find(descriptor);
    // A listing has to be closed through CloseListing.
    if (!o || o->listing) return kFioBadDescriptor;
    ::close(o->fd);
    objects_.erase(descriptor);
    return kFioOk;
}

int32_t FioHostFs::Read(uint32_t descriptor, std::span<uint8_t> into, uint32_t& got)
{
    got = 0;
    Object* o = Find(descriptor);
    if (!o) return kFioBadDescriptor;
    if (!o->canRead) return kFioHostIo;
    size_t done = 0;
    // Repeats until the buffer is full, so on success a smaller count means the end of the file
    // was reached. On an error got stays 0.
    while (done < into.size()) {
        ssize_t r = io_.read(o->fd, into.data() + done, std::min<size_t>(into.size() - done, 1u << 30));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return kFioHostIo;
        if (r == 0) break;
        done += size_t(r);
    }
    got = uint32_t(done);
    return kFioOk;
}

int32_t FioHostFs::Write(uint32_t descriptor, std::span<const uint8_t> from, uint32_t& put)
{
    put = 0;
    Object* o = Find(descriptor);
    if (!o) return kFioBadDescriptor;
    if (!o->canWrite) return kFioHostIo;
    size_t done = 0;
    while (done < from.size()) {
        ssize_t r = io_.write(o->fd, from.data() + done, std::min<size_t>(from.size() - done, 1u << 30));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            // Unlike Read, a failure still reports the bytes already written.
            put = uint32_t(done);
            return kFioHostIo;
        }
        done += size_t(r);
    }
    put = uint32_t(done);
    return kFioOk;
}

int32_t FioHostFs::Seek(uint32_t descriptor, int32_t offset, uint32_t whence, uint32_t& position)
{
    position = 0;
    Object* o = Find(descriptor);
    if (!o) return kFioBadDescriptor;
    // Whence 1 counts from the current position and 2 from the end; other values count from the
    // start. In a 100-byte file, offset -10 with whence 2 gives 90.
    int64_t base = 0;
    if (whence == 1) {
        base = lseek(o->fd, 0, SEEK_CUR);
    } else if (whence == 2) {
        struct stat st {};
        base = fstat(o->fd, &st) == 0 ? int64_t(st.st_size) : -1;
    }
    if (base < 0) return kFioBadDescriptor;
    int64_t target = base + offset;
    // The range is checked before moving, so a refused seek leaves the position alone. The result
    // has to fit the 32-bit reply.
    if (target < 0 || target > int64_t(0xFFFFFFFE)) return kFioBadDescriptor;
    if (lseek(o->fd, off_t(target), SEEK_SET) < 0) return kFioBadDescriptor;
    position = uint32_t(target);
    return kFioOk;
}

int32_t FioHostFs::Flush(uint32_t descriptor)
{
    Object* o = Find(descriptor);
    // Flushing needs write access, as it does on Windows.
    if (!o || !o->canWrite) return kFioBadDescriptor;
    return fsync(o->fd) == 0 ? kFioOk : kFioBadDescriptor;
}

int32_t FioHostFs::Stat(uint32_t descriptor, StatRecord& out)
{
    out = {};
    Object* o = Find(descriptor);
    if (!o) return kFioBadDescriptor;
    struct statx sx {};
    // With AT_EMPTY_PATH the descriptor itself is examined, so a rename since the open does not
    // matter.
    if (StatxAt(o->fd, "", AT_EMPTY_PATH, sx) != 0) return kFioBadDescriptor;
    // Not looked at afterwards: a time that cannot be packed is reported as zeros here, while
    // FindNext turns it into an error.
    bool packed = true;
    out = FromStatx(sx, o->name, packed);
    return kFioOk;
}

// ---------------------------------------------------------------------------
// Searches and listings

FioHostFs::Matches FioHostFs::Collect(const TargetName& name) const
{
    // Splits the name into a directory and a last-component pattern, and gathers the sorted
    // matches. On success the caller owns search.dirFd and must close it.
    Matches m;
    size_t dirCount = name.components.size() - 1;
    const std::string& pattern = name.components.back();
    int dir = OpenBeneath(FixCase(name.components, dirCount), O_RDONLY | O_DIRECTORY, 0);
    if (dir < 0) {
        m.error = IsEscape(-dir) ? kFioRefused : kFioNoMatch;
        return m;
    }
    // closedir closes the stream's descriptor, while Describe needs the directory afterwards, so
    // the stream gets a duplicate.
    int listFd = dup(dir);
    DIR* d = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (!d) {
        if (listFd >= 0) ::close(listFd);
        ::close(dir);
        m.error = kFioNoMatch;
        return m;
    }
    // The dot entries are put in by hand and skipped while reading, so each is there exactly once
    // before the pattern is applied.
    std::vector<std::string> names{".", ".."};
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    closedir(d);
    std::erase_if(names, [&](const std::string& n) { return !MatchesPattern(pattern, n); });
    std::sort(names.begin(), names.end(), ListedBefore);
    if (names.empty()) {
        ::close(dir);
        m.error = kFioNoMatch;
        return m;
    }
    m.search.dirFd = dir;
    m.search.atRoot = dirCount == 0;
    m.search.names = std::move(names);
    return m;
}

bool FioHostFs::Describe(const Search& s, const std::string& name, DirEntry& out, bool& packed) const
{
    struct statx sx {};
    // ".." of the root would be outside it: the root describes itself.
    int r = name == ".." && s.atRoot ? StatxAt(s.dirFd, "", AT_EMPTY_PATH, sx)
                                     : StatxAt(s.dirFd, name.c_str(), AT_SYMLINK_NOFOLLOW, sx);
    // The entry may have gone since the names were collected; callers skip it.
    if (r != 0) return false;
    out = {};
    out.stat = FromStatx(sx, name, packed);
    // A longer name is cut to the field's size; a shorter one is followed by zeros, as out was
    // just cleared.
    std::copy_n(name.begin(), std::min(name.size(), kDirEntryNameSize), out.name.begin());
    return true;
}

void FioHostFs::EndSearch()
{
    if (search_ && search_->dirFd >= 0) ::close(search_->dirFd);
    search_.reset();
}

int32_t FioHostFs::FindFirst(std::span<const uint8_t> patternBytes, DirEntry& out)
{
    out = {};
    // The previous search ends even if the new pattern turns out bad; FindNext then reports that
    // there is no search.
    EndSearch();
    TargetName name = DecodeTargetName(patternBytes, NameUse::Pattern);
    if (name.error != kFioOk) return name.error;
    Matches m = Collect(name);
    if (m.error != kFioOk) return m.error;
    search_ = std::move(m.search);
    auto next = FindNext(out);
    if (!next || *next == kFioNoMore) {
        // Every match vanished before it could be described.
        EndSearch();
        out = {};
        return kFioNoMatch;
    }
    return *next;
}

std::optional<int32_t> FioHostFs::FindNext(DirEntry& out)
{
    out = {};
    // No value means that no search is open, as distinct from kFioNoMore for one that has run out.
    if (!search_) return std::nullopt;
    while (search_->next < search_->names.size()) {
        // Moves on before describing, so an entry that fails is not met again by the next call.
        const std::string& n = search_->names[search_->next++];
        bool packed = true;
        if (Describe(*search_, n, out, packed)) return packed ? kFioOk : kFioSearchFailed;
    }
    out = {};
    return kFioNoMore;
}

FioHostFs::Opened FioHostFs::OpenListing(std::span<const uint8_t> pathBytes)
{
    Opened out;
    out.error = kFioRefused;
    if (objects_.size() >= kMaxOpenObjects || !DescriptorNumbersLeft()) return out;
    TargetName name = DecodeTargetName(pathBytes, NameUse::Pattern);
    if (name.error != kFioOk) {
        out.error = name.error;
        return out;
    }
    if (name.trailingSeparator && name.components.back() != "*") name.components.emplace_back("*");
    int fd = MakeListingFile();
    if (fd < 0) return out;
    Matches m = Collect(name);
    if (m.error != kFioOk) {
        ::close(fd);
        out.error = m.error;
        return out;
    }
    bool written = true;
    for (const auto& n : m.search.names) {
        DirEntry e;
        bool packed = true;
        // Vanished entries are left out. A time that could not be packed does not drop its entry;
        // the field stays zero.
        if (!Describe(m.search, n, e, packed)) continue;
        auto bytes = EncodeDirEntry(e);
        if (!WriteAll(fd, bytes.data(), bytes.size())) {
            written = false;
            break;
        }
    }
    ::close(m.search.dirFd);
    struct stat st {};
    // Rewound so that the target's first Read starts at the first record.
    if (!written || lseek(fd, 0, SEEK_SET) != 0 || fstat(fd, &st) != 0) {
        ::close(fd);
        return out;
    }
    // Matches were found, but all of them vanished before they could be described.
    if (st.st_size == 0) {
        ::close(fd);
        out.error = kFioNoMatch;
        return out;
    }
    auto id = NewId();
    if (!id) {
        ::close(fd);
        return out;
    }
    Object o;
    o.listing = true;
    o.fd = fd;
    // Lets Read and Seek work on the listing like on a file; its records are all kDirEntrySize
    // bytes long.
    o.canRead = o.canWrite = true;
    o.dev = st.st_dev;
    o.ino = st.st_ino;
    objects_[*id] = std::move(o);
    out.error = kFioOk;
    out.descriptor = *id;
    return out;
}

int32_t FioHostFs::CloseListing(uint32_t listing)
{
    Object* o = Find(listing, true);
    if (!o) return kFioBadDescriptor;
    int r = ::close(o->fd);
    // Forgotten even when close reports an error, as Linux has released the descriptor number by
    // then.
    objects_.erase(listing);
    return r == 0 ? kFioOk : kFioRefused;
}

int32_t FioHostFs::CountListing(uint32_t listing, uint32_t& entries)
{
    entries = 0;
    Object* o = Find(listing, true);
    if (!o) return kFioBadDescriptor;
    struct stat st {};
    if (fstat(o->fd, &st) != 0) return kFioHostIo;
    // Taken from the file's size, so the read position plays no part.
    entries = uint32_t(uint64_t(st.st_size) / kDirEntrySize);
    return kFioOk;
}

int32_t FioHostFs::ProbeListing(uint32_t listing, uint32_t n, uint32_t& available)
{
    available = 0;
    Object* o = Find(listing, true);
    if (!o) return kFioBadDescriptor;
    if (n == 0) return kFioRefused;
    struct stat st {};
    off_t pos = lseek(o->fd, 0, SEEK_CUR);
    if (pos < 0 || fstat(o->fd, &st) != 0) return kFioHostIo;
    // Counts whole records from the read position, which does not move. With 5 records and 2
    // already read, asking for 4 gives 3 and kFioNoMore, asking for 3 gives kFioOk.
    uint64_t left = st.st_size > pos ? uint64_t(st.st_size - pos) / kDirEntrySize : 0;
    available = uint32_t(std::min<uint64_t>(n, left));
    return available == n ? kFioOk : kFioNoMore;
}

void FioHostFs::CloseAll()
{
    // Closes files and listings alike, then the search. The root stays open, so the object can
    // still be used.
    for (auto& [id, o] : objects_) ::close(o.fd);
    objects_.clear();
    EndSearch();
}

} // namespace fio
