// How kit/pendingoutput.h keeps its promise (docs/tools.md states it).
//
// - One lookup: open(name, O_PATH) finds the file the output replaces,
//   following links with the kernel's own protections; what is kept of it
//   (owner, group, mode, `user.` attributes, access ACL) is taken from
//   that file, through a descriptor of it. The links are then read only to
//   find its name in its folder, which must lead to the same device and
//   inode (else ESTALE).
// - That folder is held open (O_PATH) from then on, and every later step
//   acts in it by the last component (openat, renameat2, fstatat,
//   unlinkat): a folder on the way switched for a link changes nothing
//   elsewhere.
// - The new bytes go to ".<name>.XXXXXX" beside the file (O_CREAT|O_EXCL;
//   0600 for a replacement until commit() gives it the earlier file's
//   owner, group, attributes and mode once its bytes are written).
// - commit() exchanges the two names (RENAME_EXCHANGE) and checks that the
//   earlier file is what went to the temporary name, so that every earlier
//   file stays until all outputs are in place and goes back when a later
//   one fails; without exchange, a second link keeps it. A file the rename
//   may not replace (EPERM, EBUSY) is written into once every rename is
//   done, its earlier bytes copied aside first.
// - A name that is not a regular file, or that leads into /proc or /sys,
//   is written directly: the file the lookup found, opened again through
//   /proc/self/fd, else by name checked against it; never created or
//   truncated by name. prepare() names only what /proc/self/fd leads to.
// - The temporary files are known to the exit and signal handlers
//   (pendingsignals.cpp), which remove them by name.
#include "kit/pendingoutput.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "pendingsignals.h"

namespace kit {

namespace {

using pending::RegistryHeld;

// A descriptor closed when it goes.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int opened) : fd(opened) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other) {
            close();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Hands the descriptor to the caller, who closes it.
    int release() { return std::exchange(fd, -1); }
    // Closes it now: false (errno set) when the close reports an error.
    bool close()
    {
        const int was = std::exchange(fd, -1);
        return was < 0 || ::close(was) == 0;
    }
};

bool sameFile(const struct stat& st, const FileIdentity& file)
{
    return st.st_dev == file.device && st.st_ino == file.inode;
}

// The folder part of `path` ("." for a bare name) and its last component.
std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

const char* leafOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

// ---- finding the file a name leads to -------------------------------------

// True when `path` names something in the kernel's own folders (/proc,
// /sys) once its folder is resolved: /proc/self/fd/1, which /dev/stdout and
// /dev/fd/1 lead to, stands for an open file that must be written as it is.
bool inKernelFolder(const std::string& path)
{
    char resolved[PATH_MAX];
    if (!::realpath(folderOf(path).c_str(), resolved))
        return false;
    const std::string_view r(resolved);
    return r == "/proc" || r.starts_with("/proc/") || r == "/sys" || r.starts_with("/sys/");
}

// Where a name's links end: the name that is not a link (which may not
// exist), found by reading the links. It only says where the file the
// kernel found has its name; what that file is comes from the kernel.
struct LinkEnd {
    std::string path;
    bool kernel = false;  // a step is in /proc or /sys
};

LinkEnd followLinks(std::string path)
{
    LinkEnd end;
    for (int hops = 0;; ++hops) {
        end.kernel = inKernelFolder(path);
        struct stat st {};
        if (end.kernel || ::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || hops == 40)
            break;
        char target[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        if (n <= 0 || size_t(n) >= sizeof target)
            break;
        std::string next(target, size_t(n));
        if (next[0] != '/') {
            const size_t slash = path.rfind('/');
            next = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + next;
        }
        path = std::move(next);
    }
    end.path = std::move(path);
    return end;
}

// What the one lookup of a name found: the file (O_PATH) and its status,
// or nothing (`object` closed, errno ENOENT).
struct Lookup {
    Descriptor object;
    struct stat st {};
    bool exists() const { return object.fd >= 0; }
    FileIdentity identity() const { return FileIdentity::of(st); }
};

// False (errno set) when the name cannot be looked up, other than by
// leading to no file.
bool lookUp(const std::string& name, Lookup& found)
{
    found.object = Descriptor(::open(name.c_str(), O_PATH | O_CLOEXEC));
    if (found.object.fd < 0)
        return errno == ENOENT;
    return ::fstat(found.object.fd, &found.st) == 0;
}

// ---- opening what a descriptor holds ---------------------------------------

// "/proc/self/fd/N": the name that leads to what descriptor N holds.
std::string heldName(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

bool heldNameLeadsTo(int fd, const FileIdentity& file)
{
    struct stat st {};
    return ::stat(heldName(fd).c_str(), &st) == 0 && sameFile(st, file);
}

constexpr int kNeverMade = O_CREAT | O_TRUNC | O_EXCL;

// Opens again, with `flags`, the file `held` holds (a descriptor of any
// kind, O_PATH too), through /proc/self/fd: -1 with errno ENOENT when that
// does not lead to it (no /proc, or another process's), else as the open
// failed. Nothing is created or truncated.
int reopenHeld(int held, const FileIdentity& file, int flags)
{
    Descriptor fd(::open(heldName(held).c_str(), flags & ~kNeverMade));
    struct stat st {};
    if (fd.fd < 0)
        return -1;
    if (::fstat(fd.fd, &st) != 0 || !sameFile(st, file)) {
        errno = ENOENT;
        return -1;
    }
    return fd.release();
}

// Opens `leaf` in the open folder `folder`, not following a link there,
// with `flags`: -1 (errno set) when it cannot, or when it is not `file`
// (ESTALE: the name leads elsewhere now). Nothing is created or truncated.
int openInFolder(int folder, const char* leaf, const FileIdentity& file, int flags)
{
    Descriptor fd(::openat(folder, leaf, (flags & ~kNeverMade) | O_NOFOLLOW));
    struct stat st {};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0)
        return -1;
    if (!sameFile(st, file)) {
        errno = ESTALE;
        return -1;
    }
    return fd.release();
}

// Opens for writing the file a lookup found to be written directly:
// through /proc/self/fd, else by `name` checked to be it (ESTALE). A FIFO
// found as one waits for its reader, as an open of it does; anything else
// is opened without waiting, so a FIFO put in its place never holds the
// run. A regular file is then emptied.
int openFoundForWriting(const std::string& name, const Lookup& found)
{
    const int flags = O_WRONLY | O_CLOEXEC | (S_ISFIFO(found.st.st_mode) ? 0 : O_NONBLOCK);
    Descriptor out(reopenHeld(found.object.fd, found.identity(), flags));
    if (out.fd < 0 && errno == ENOENT) {
        out = Descriptor(::open(name.c_str(), flags));
        struct stat st {};
        if (out.fd < 0 || ::fstat(out.fd, &st) != 0)
            return -1;
        if (!sameFile(st, found.identity())) {
            errno = ESTALE;
            return -1;
        }
    }
    const int status = out.fd < 0 ? -1 : ::fcntl(out.fd, F_GETFL);
    if (status < 0 || ::fcntl(out.fd, F_SETFL, status & ~O_NONBLOCK) != 0)
        return -1;
    if (S_ISREG(found.st.st_mode) && ::ftruncate(out.fd, 0) != 0)
        return -1;
    return out.release();
}

// ---- what a replacement keeps ---------------------------------------------

constexpr char kAccessAcl[] = "system.posix_acl_access";

// What a replacement keeps of the earlier file, taken when the output opens.
struct EarlierFile {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    std::vector<std::pair<std::string, std::vector<char>>> attributes;  // `user.` ones and the access ACL
};

// Where the earlier file's attributes are read: a descriptor of that very
// file open for reading, else (a file this user may not read, whose
// `user.` attributes it may not read either) its /proc/self/fd name.
struct AttributeSource {
    Descriptor readable;
    std::string name;

    ssize_t list(char* names, size_t size) const
    {
        return readable.fd >= 0 ? ::flistxattr(readable.fd, names, size) : ::listxattr(name.c_str(), names, size);
    }
    ssize_t get(const char* attribute, void* value, size_t size) const
    {
        return readable.fd >= 0 ? ::fgetxattr(readable.fd, attribute, value, size)
                                : ::getxattr(name.c_str(), attribute, value, size);
    }
};

// The earlier file (`found`, its name `leaf` in `folder`) for reading:
// opened again through /proc/self/fd, else by its name in the folder,
// checked to be it. False (errno ESTALE) when that name leads elsewhere
// now; true with no source when nothing of it can be read.
bool attributeSourceOf(const Lookup& found, int folder, const char* leaf, AttributeSource& source)
{
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    source.readable = Descriptor(reopenHeld(found.object.fd, found.identity(), flags));
    if (source.readable.fd < 0 && errno == ENOENT)
        source.readable = Descriptor(openInFolder(folder, leaf, found.identity(), flags));
    if (source.readable.fd < 0 && errno == ESTALE)
        return false;
    if (source.readable.fd < 0 && heldNameLeadsTo(found.object.fd, found.identity()))
        source.name = heldName(found.object.fd);
    return true;
}

// The earlier file's `user.` attributes and access ACL (one that cannot be
// read is left out). Never `security.` (file capabilities, which a write
// drops as it drops the set-ID bits; labels) nor `trusted.`.
void readAttributes(const AttributeSource& source, EarlierFile& earlier)
{
    if (source.readable.fd < 0 && source.name.empty())
        return;
    ssize_t listed = source.list(nullptr, 0);
    std::vector<char> names;
    if (listed > 0) {
        names.resize(size_t(listed));
        listed = source.list(names.data(), names.size());
    }
    for (ssize_t at = 0; at < listed; at += ssize_t(std::strlen(&names[size_t(at)])) + 1) {
        const char* name = &names[size_t(at)];
        if (std::strcmp(name, kAccessAcl) != 0 && std::strncmp(name, "user.", 5) != 0)
            continue;
        ssize_t size = source.get(name, nullptr, 0);
        if (size < 0)
            continue;
        std::vector<char> value(static_cast<size_t>(size));
        size = source.get(name, value.data(), value.size());
        if (size < 0)
            continue;
        value.resize(size_t(size));
        earlier.attributes.emplace_back(name, std::move(value));
    }
}

// ---- temporary files -------------------------------------------------------

std::string temporaryNameBeside(const std::string& path)
{
    static unsigned counter = 0;
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long seed = (unsigned long long)now.tv_nsec ^ ((unsigned long long)::getpid() << 32) ^
                              (unsigned long long)(++counter) * 0x9E3779B97F4A7C15ull;
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string_view base = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    // A name as long as the folder takes leaves no room for the dots and
    // the six characters: the temporary name keeps the start of it.
    constexpr size_t kAdded = 1 + 1 + 6;
    if (base.size() + kAdded > NAME_MAX)
        base = base.substr(0, NAME_MAX - kAdded);
    name += '.';
    name += base;
    name += '.';
    for (int i = 0; i < 6; ++i) {
        name += kDigits[seed % 62];
        seed /= 62;
    }
    return name;
}

// Makes a new file of `mode` under a fresh name beside `path` (its last
// component, in the open folder `folder`): the descriptor, open for
// writing, and the name in `made`; -1 (errno set) when none can be made.
int makeFileBeside(int folder, const std::string& path, mode_t mode, std::string& made)
{
    int fd = -1;
    for (int tries = 0; tries < 100 && fd < 0; ++tries) {
        made = temporaryNameBeside(path);
        fd = ::openat(folder, leafOf(made), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    return fd;
}

// Copies every byte of `in` to `out`, both from their start.
bool copyBytes(int in, int out)
{
    char buffer[65536];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(in, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::pwrite(out, buffer + done, size_t(n - done), at + done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                if (w == 0)
                    errno = EIO;
                return false;
            }
            done += w;
        }
        at += n;
    }
}

// ---- one output ------------------------------------------------------------

// Where an output stands in commit().
enum class State {
    Written,        // the new bytes under the temporary name
    Exchanged,      // in place; the earlier file under the temporary name
    LinkedEarlier,  // in place; the earlier file under `backup`
    Created,        // in place; there was no file of that name
    Replaced,       // in place; the earlier file is gone
    InPlaceLater,   // to be written into the earlier file
    InPlace,        // written into the earlier file; its earlier bytes under `backup`, if any
    Settled,        // put back, or left as it is: nothing to remove
};

struct OutputFile {
    std::string name;   // as the caller named it
    std::string final;  // the file the rename replaces
    // The folder `final` lies in, as found when the output opened. Every
    // later step acts in it by the last component of `final`, `temporary`
    // and `backup`.
    Descriptor folder;
    std::string temporary;
    Descriptor held;              // the temporary file, for the name prepare() gives
    char* registered = nullptr;   // its name as the handlers know it
    bool replaces = false;        // `final` was a regular file when the output opened
    FileIdentity earlierFile;     // that file
    EarlierFile earlier;          // what is kept of it
    FileIdentity temporaryFile;
    State state = State::Written;
    std::string backup;  // LinkedEarlier: the earlier file's second name; InPlace: its bytes' copy

    const char* leaf() const { return leafOf(final); }
    const char* temporaryLeaf() const { return leafOf(temporary); }
};

// With the registry held: the temporary file goes, if it is still there,
// and the handlers forget it.
void removeTemporary(OutputFile& o)
{
    if (o.state == State::Written || o.state == State::InPlaceLater)
        ::unlinkat(o.folder.fd, o.temporaryLeaf(), 0);
    pending::forgetTemporary(std::exchange(o.registered, nullptr));
}

// With the registry held, once every output is in place: what was kept of
// the earlier file goes.
void finish(OutputFile& o)
{
    if (o.state == State::Exchanged)
        ::unlinkat(o.folder.fd, o.temporaryLeaf(), 0);
    else if ((o.state == State::LinkedEarlier || o.state == State::InPlace) && !o.backup.empty())
        ::unlinkat(o.folder.fd, leafOf(o.backup), 0);
    pending::forgetTemporary(std::exchange(o.registered, nullptr));
}

// The folder `o.final` lies in, held from here on; its entry of that name
// must be the file the lookup found (or none, for a new file), and one
// replaced must be open to writing. False (errno set) otherwise.
bool holdFolder(OutputFile& o, const Lookup& found)
{
    o.folder = Descriptor(::open(folderOf(o.final).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (o.folder.fd < 0)
        return false;
    struct stat there {};
    const bool named = ::fstatat(o.folder.fd, o.leaf(), &there, AT_SYMLINK_NOFOLLOW) == 0;
    if (found.exists() ? !(named && sameFile(there, found.identity())) : named) {
        errno = ESTALE;  // the name was switched to another file meanwhile
        return false;
    }
    return !found.exists() || ::faccessat(o.folder.fd, o.leaf(), W_OK, AT_EACCESS) == 0;
}

// What a replacement keeps of the file found. False (errno set) when its
// name leads elsewhere now.
bool takeEarlierFile(OutputFile& o, const Lookup& found)
{
    o.replaces = true;
    o.earlierFile = found.identity();
    o.earlier.owner = found.st.st_uid;
    o.earlier.group = found.st.st_gid;
    o.earlier.mode = found.st.st_mode & 07777;
    AttributeSource source;
    if (!attributeSourceOf(found, o.folder.fd, o.leaf(), source))
        return false;
    readAttributes(source, o.earlier);
    return true;
}

// Makes the temporary file and registers it, as one step for the
// handlers. A replacement is open to no one else while it is written
// (commit() gives it the earlier file's owner and mode); a new output is
// made as an ordinary create makes it (the umask, or the folder's default
// ACL): it is open to no one who could not read it once in place.
int makeTemporary(OutputFile& o)
{
    RegistryHeld held(RegistryHeld::Use::MakeOrCommit);
    pending::installHandlers();
    const int fd = makeFileBeside(o.folder.fd, o.final, o.replaces ? 0600 : 0666, o.temporary);
    if (fd >= 0)
        o.registered = pending::registerTemporary(o.temporary);
    return fd;
}

// The temporary file `fd` as made: 0600 for a replacement whatever the
// umask (commit() opens it again), and its identity. False (errno set,
// the file removed) when that fails.
bool settleTemporary(OutputFile& o, int fd)
{
    struct stat made {};
    if ((!o.replaces || ::fchmod(fd, 0600) == 0) && ::fstat(fd, &made) == 0) {
        o.temporaryFile = FileIdentity::of(made);
        return true;
    }
    const int error = errno;
    RegistryHeld held(RegistryHeld::Use::Change);
    removeTemporary(o);
    errno = error;
    return false;
}

// The earlier file itself, by its name in the folder (a link there not
// followed), with `flags`: -1 (errno set) when it cannot be opened or the
// name leads to another file now (ESTALE).
int openEarlier(const OutputFile& o, int flags)
{
    Descriptor out(openInFolder(o.folder.fd, o.leaf(), o.earlierFile, flags | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (out.fd >= 0 && (::fstat(out.fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        errno = ESTALE;
        return -1;
    }
    return out.release();
}

// An output written directly (not a regular file, or a name in /proc or
// /sys): opened for writing, or the file found, for a name (O_PATH).
int startDirect(const std::string& name, Lookup& found, bool forWriting)
{
    if (!found.exists()) {
        errno = ENOENT;  // nothing can be made in /proc or /sys
        return -1;
    }
    return forWriting ? openFoundForWriting(name, found) : found.object.release();
}

// A file in a folder that takes no new file (EACCES, EPERM) is written in
// place as the run goes: the earlier file, opened and emptied.
int openEarlierToWriteNow(const OutputFile& o)
{
    Descriptor out(openEarlier(o, O_WRONLY));
    if (out.fd < 0 || ::fcntl(out.fd, F_SETFL, 0) != 0 || ::ftruncate(out.fd, 0) != 0)
        return -1;
    return out.release();
}

// ---- putting one output in place -------------------------------------------

// Gives the temporary file, once its data is written, the earlier file's
// owner and group where this process may give them (before the mode: a
// change of owner clears the set-ID bits), its attributes (an ACL the
// folder's default ACL gave it goes when the earlier file had none; after
// the owner: the ACL's group entries are about the file's group), then its
// permission bits, without set-user-ID and set-group-ID unless both owner
// and group are the earlier file's. After the data, as a write by a user
// without the privilege to keep them clears those bits.
bool giveEarlierFile(OutputFile& o)
{
    Descriptor fd(::openat(o.folder.fd, o.temporaryLeaf(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat made {};
    if (fd.fd < 0 || ::fstat(fd.fd, &made) != 0)
        return false;
    if (!sameFile(made, o.temporaryFile)) {
        errno = ESTALE;  // another file under the temporary name
        return false;
    }
    const EarlierFile& earlier = o.earlier;
    if (::fchown(fd.fd, earlier.owner, earlier.group) != 0)
        (void)::fchown(fd.fd, uid_t(-1), earlier.group);
    bool aclKept = false;
    for (const auto& [name, value] : earlier.attributes)
        if (::fsetxattr(fd.fd, name.c_str(), value.data(), value.size(), 0) == 0 && name == kAccessAcl)
            aclKept = true;
    if (!aclKept)
        (void)::fremovexattr(fd.fd, kAccessAcl);
    mode_t mode = earlier.mode;
    if (::fstat(fd.fd, &made) != 0 || made.st_uid != earlier.owner || made.st_gid != earlier.group)
        mode &= ~mode_t(S_ISUID | S_ISGID);
    ::fchmod(fd.fd, mode);
    return true;
}

// After an exchange: what went to the temporary name must be the earlier
// file (a new output's: anything but a folder, which a rename would not
// replace), and the name must hold the new file; 0, or the reason.
int exchangeProblem(const OutputFile& o)
{
    struct stat went {}, now {};
    const bool wentThere = ::fstatat(o.folder.fd, o.temporaryLeaf(), &went, AT_SYMLINK_NOFOLLOW) == 0;
    if (wentThere && S_ISDIR(went.st_mode))
        return EISDIR;
    if (::fstatat(o.folder.fd, o.leaf(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(now, o.temporaryFile))
        return ESTALE;
    if (o.replaces && !(wentThere && sameFile(went, o.earlierFile)))
        return ESTALE;
    return 0;
}

// Exchanges the temporary name and the output's name, and back when they
// were switched meanwhile (ESTALE, EISDIR). -1 with errno set when the
// exchange cannot be made at all.
int exchangeNames(OutputFile& o)
{
    const int dir = o.folder.fd;
    if (::renameat2(dir, o.temporaryLeaf(), dir, o.leaf(), RENAME_EXCHANGE) != 0)
        return -1;
    if (const int problem = exchangeProblem(o)) {
        if (::renameat2(dir, o.temporaryLeaf(), dir, o.leaf(), RENAME_EXCHANGE) != 0)
            o.state = State::Settled;  // what went there stays under the temporary name
        errno = problem;
        return 0;
    }
    o.state = State::Exchanged;
    return 1;
}

bool cannotExchange(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// Renames the new file over the earlier one on a file system that cannot
// exchange two names: a second link keeps the earlier file, where links
// can be made; it must be the file the output replaces. False (errno set)
// when it cannot.
bool renameKeepingALink(OutputFile& o)
{
    const int dir = o.folder.fd;
    std::string backup = temporaryNameBeside(o.final);
    const bool linked = ::linkat(dir, o.leaf(), dir, leafOf(backup), 0) == 0;
    struct stat kept {};
    if (linked && o.replaces &&
        !(::fstatat(dir, leafOf(backup), &kept, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(kept, o.earlierFile))) {
        ::unlinkat(dir, leafOf(backup), 0);
        errno = ESTALE;
        return false;
    }
    if (::renameat2(dir, o.temporaryLeaf(), dir, o.leaf(), 0) != 0) {
        const int error = errno;
        if (linked)
            ::unlinkat(dir, leafOf(backup), 0);
        errno = error;
        return false;
    }
    o.state = linked ? State::LinkedEarlier : State::Replaced;
    o.backup = linked ? backup : std::string();
    return true;
}

// Renames the temporary file over the output's name, keeping the earlier
// file until the run's outputs are all in place. False (errno set) when it
// cannot.
bool renameOver(OutputFile& o)
{
    const int exchanged = exchangeNames(o);
    if (exchanged >= 0)
        return exchanged == 1;
    int error = errno;
    struct stat st {};
    if ((error == ENOENT || cannotExchange(error)) &&
        ::fstatat(o.folder.fd, o.leaf(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        // No file of that name: nothing to keep.
        if (::renameat2(o.folder.fd, o.temporaryLeaf(), o.folder.fd, o.leaf(), 0) != 0)
            return false;
        o.state = State::Created;
        return true;
    }
    if (cannotExchange(error)) {
        if (renameKeepingALink(o))
            return true;
        error = errno;
    }
    if ((error == EPERM || error == EBUSY) && o.replaces) {
        o.state = State::InPlaceLater;  // written into, once every rename is done
        return true;
    }
    errno = error;
    return false;
}

// True when `name`, followed by the kernel, is `file`; else false with
// errno the reason (ESTALE: another file).
bool leadsTo(const std::string& name, const FileIdentity& file)
{
    Descriptor object(::open(name.c_str(), O_PATH | O_CLOEXEC));
    struct stat st {};
    if (object.fd < 0 || ::fstat(object.fd, &st) != 0)
        return false;
    if (!sameFile(st, file)) {
        errno = ESTALE;
        return false;
    }
    return true;
}

// Puts one output in place. A new output reached through a link: the
// name, as the kernel follows it (with its link protections), must lead
// to the new file, else the links were switched after the output opened
// and the file goes again (putBack()).
bool place(OutputFile& o)
{
    if (!renameOver(o))
        return false;
    return o.replaces || o.final == o.name || leadsTo(o.name, o.temporaryFile);
}

// The earlier file's bytes (open as `earlier`) into a new file beside it,
// `o.backup`, open to this process's user alone.
bool copyAside(OutputFile& o, int earlier)
{
    std::string backup;
    Descriptor copy(makeFileBeside(o.folder.fd, o.final, 0600, backup));
    if (copy.fd < 0)
        return false;
    if (!copyBytes(earlier, copy.fd) || !copy.close()) {
        const int error = errno;
        ::unlinkat(o.folder.fd, leafOf(backup), 0);
        errno = error;
        return false;
    }
    o.backup = std::move(backup);
    return true;
}

// Writes the copied earlier bytes back into the earlier file: true when
// they are back and the copy is gone; false when there was no copy, or
// when they could not be written (the copy then stays).
bool restoreInPlace(OutputFile& o)
{
    if (o.backup.empty())
        return false;
    Descriptor copy(::openat(o.folder.fd, leafOf(o.backup), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    Descriptor out(openEarlier(o, O_WRONLY));
    bool ok = copy.fd >= 0 && out.fd >= 0 && ::ftruncate(out.fd, 0) == 0 && copyBytes(copy.fd, out.fd);
    ok = out.close() && ok;
    if (ok) {
        ::unlinkat(o.folder.fd, leafOf(o.backup), 0);
        o.backup.clear();
    }
    return ok;
}

// Copies the temporary file's bytes into the earlier file itself (the
// same file as when the output opened), then removes the temporary file.
// The earlier bytes are copied aside first, where they may be read, so
// that putBack() can write them back; a write that fails puts them back
// at once.
bool writeInPlace(OutputFile& o)
{
    Descriptor in(::openat(o.folder.fd, o.temporaryLeaf(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.fd < 0)
        return false;
    Descriptor out(openEarlier(o, O_RDWR));
    const bool readable = out.fd >= 0;
    if (!readable && errno == EACCES)
        out.fd = openEarlier(o, O_WRONLY);  // written, but not read: no copy to put back
    if (out.fd < 0 || (readable && !copyAside(o, out.fd)))
        return false;
    bool ok = ::ftruncate(out.fd, 0) == 0 && copyBytes(in.fd, out.fd);
    ok = out.close() && ok;
    if (!ok) {
        const int error = errno;
        restoreInPlace(o);  // else the copy stays under `backup`
        errno = error;
        return false;
    }
    ::unlinkat(o.folder.fd, o.temporaryLeaf(), 0);
    pending::forgetTemporary(std::exchange(o.registered, nullptr));
    o.state = State::InPlace;
    return true;
}

// Undoes place() for a run that failed: the earlier file under its name
// again, and the new bytes, if any, under the temporary name (removed
// with the rest).
void putBack(OutputFile& o)
{
    const int dir = o.folder.fd;
    switch (o.state) {
    case State::Exchanged:
        if (::renameat2(dir, o.temporaryLeaf(), dir, o.leaf(), RENAME_EXCHANGE) == 0)
            o.state = State::Written;
        else
            o.state = State::Settled;  // the earlier file stays under the temporary name
        break;
    case State::LinkedEarlier:
        ::renameat2(dir, leafOf(o.backup), dir, o.leaf(), 0);  // else it stays under `backup`
        o.state = State::Settled;
        break;
    case State::Created:
        ::unlinkat(dir, o.leaf(), 0);
        o.state = State::Settled;
        break;
    case State::InPlace:
        restoreInPlace(o);  // else the earlier bytes stay under `backup`
        o.state = State::Settled;
        break;
    default:
        break;
    }
}

} // namespace

struct PendingOutputs::Output : OutputFile {};

PendingOutputs::PendingOutputs() = default;

PendingOutputs::~PendingOutputs()
{
    discard();
}

int PendingOutputs::open(const std::string& name)
{
    return start(name, For::Writing, nullptr);
}

int PendingOutputs::open(const std::string& name, const std::optional<FileIdentity>& replaces)
{
    return start(name, For::Writing, &replaces);
}

std::FILE* PendingOutputs::openStream(const std::string& name, const char* mode)
{
    const int fd = open(name);
    if (fd < 0)
        return nullptr;
    std::FILE* f = ::fdopen(fd, mode);
    if (!f) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return f;
}

std::string PendingOutputs::prepare(const std::string& name)
{
    const size_t before = outputs_.size();
    Descriptor fd(start(name, For::Naming, nullptr));
    if (fd.fd < 0)
        return {};
    const bool direct = outputs_.size() == before;  // `fd` is then the file the lookup found
    struct stat st {};
    if (::fstat(fd.fd, &st) == 0 && heldNameLeadsTo(fd.fd, FileIdentity::of(st))) {
        const std::string held = heldName(fd.fd);
        if (direct)
            heldDirect_.push_back(fd.release());
        else
            outputs_.back().held = std::move(fd);
        return held;
    }
    if (!direct) {
        RegistryHeld held(RegistryHeld::Use::Change);
        removeTemporary(outputs_.back());
        outputs_.pop_back();
    }
    errno = ENOTSUP;
    return {};
}

int PendingOutputs::start(const std::string& name, For use, const std::optional<FileIdentity>* replaces)
{
    Lookup found;
    if (!lookUp(name, found))
        return -1;
    if (replaces && (found.exists() != replaces->has_value() ||
                     (found.exists() && !sameFile(found.st, **replaces)))) {
        errno = ESTALE;  // not the file the caller read
        return -1;
    }
    const LinkEnd end = followLinks(name);
    if (!sizeLimitSetAside_) {
        sizeLimitSetAside_ = true;
        pending::setSizeLimitSignalAside();
    }
    if ((found.exists() && !S_ISREG(found.st.st_mode)) || end.kernel)
        return startDirect(name, found, use == For::Writing);
    Output o;
    o.name = name;
    o.final = end.path;
    if (!holdFolder(o, found) || (found.exists() && !takeEarlierFile(o, found)))
        return -1;
    const int fd = makeTemporary(o);
    if (fd < 0 && found.exists() && (errno == EACCES || errno == EPERM))
        return use == For::Writing ? openEarlierToWriteNow(o) : found.object.release();
    if (fd < 0 || !settleTemporary(o, fd)) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    outputs_.push_back(std::move(o));
    return fd;
}

bool PendingOutputs::commit()
{
    bool ok = false;
    {
        // A signal that comes meanwhile, on any thread, waits until every
        // output is in place: it never finds some renamed and removes the
        // rest, nor the earlier files kept under the temporary names.
        RegistryHeld underWay(RegistryHeld::Use::MakeOrCommit);
        ok = putInPlace();
        const int error = errno;
        for (Output& o : outputs_)
            ok ? finish(o) : removeTemporary(o);
        outputs_.clear();
        errno = error;
    }
    endRun();
    return ok;
}

bool PendingOutputs::putInPlace()
{
    for (Output& o : outputs_)
        if (o.replaces && !giveEarlierFile(o))
            return failedAt(o, 0);
    for (size_t i = 0; i < outputs_.size(); ++i)
        if (!place(outputs_[i]))
            return failedAt(outputs_[i], i + 1);
    // The files a rename may not replace, once every rename is done.
    for (Output& o : outputs_)
        if (o.state == State::InPlaceLater && !writeInPlace(o))
            return failedAt(o, outputs_.size());
    return true;
}

bool PendingOutputs::failedAt(const Output& output, size_t placed)
{
    const int error = errno;
    failed_ = output.name;
    while (placed-- > 0)
        putBack(outputs_[placed]);
    errno = error;
    return false;
}

void PendingOutputs::discard()
{
    {
        RegistryHeld held(RegistryHeld::Use::Change);
        for (Output& o : outputs_)
            removeTemporary(o);
        outputs_.clear();
    }
    endRun();
}

void PendingOutputs::endRun()
{
    const int error = errno;
    for (int fd : heldDirect_)
        ::close(fd);
    heldDirect_.clear();
    if (sizeLimitSetAside_) {
        sizeLimitSetAside_ = false;
        pending::restoreSizeLimitSignal();
    }
    errno = error;
}

void PendingOutputs::removeTemporaries()
{
    pending::removeTemporariesBeforeTheEnd();
}

PendingTemporary::~PendingTemporary()
{
    if (pending_)
        ::unlink(path_.c_str());
    settle();
    if (sizeLimitSetAside_)
        pending::restoreSizeLimitSignal();
}

std::string PendingTemporary::nameBeside(const std::string& path)
{
    return temporaryNameBeside(path);
}

int PendingTemporary::create(const std::string& path, const std::function<int()>& make)
{
    if (!sizeLimitSetAside_) {
        sizeLimitSetAside_ = true;
        pending::setSizeLimitSignalAside();
    }
    RegistryHeld held(RegistryHeld::Use::MakeOrCommit);
    pending::installHandlers();
    const int fd = make();
    if (fd >= 0) {
        path_ = path;
        pending_ = true;
        registered_ = pending::registerTemporary(path);
    }
    return fd;
}

void PendingTemporary::settle()
{
    RegistryHeld held(RegistryHeld::Use::Change);
    pending::forgetTemporary(std::exchange(registered_, nullptr));
    pending_ = false;
}

} // namespace kit
