// A run's output files, put in place only when the whole run succeeded.
//
// Each output is written under a temporary name in the folder of the file
// it will replace (".<name>.XXXXXX", <name> cut to fit a file name's
// length limit; made with O_CREAT|O_EXCL) and renamed
// over its name by commit(), once every output of the run was written and
// closed. A run that fails (commit() is never called: the object is
// destroyed, the process calls exit(), or it gets SIGINT, SIGTERM, SIGHUP,
// SIGQUIT or SIGPIPE) removes every temporary file: no new file, no
// temporary file, earlier outputs byte for byte as they were.
//
// What it keeps of the name being replaced:
// - The file replaced is the one the kernel finds for the name when the
//   output opens (one lookup, its links followed by the kernel with its own
//   protections, fs.protected_symlinks among them), and what is kept comes
//   from that same file. A name switched to another file meanwhile is not
//   replaced: the output fails (ESTALE) when it opens, or commit() does.
//   The folder that file lies in is held open from then on, and every later
//   step (the temporary file, the renames, what is put back or removed)
//   acts in it: a folder on the way that is switched meanwhile, for a link
//   to another folder, changes nothing there. (A signal handler removes
//   the temporary files by their names.)
// - A new file gets the mode an open for writing gives it (0666 less the
//   umask, or what the folder's default ACL gives) and this process's
//   owner and group.
// - A file that exists keeps its owner and group where this process may
//   give them (root, or the owner giving a group of its own), its `user.`
//   extended attributes and access ACL where the file systems take them,
//   and its permission bits; set-user-ID and set-group-ID stay only when
//   both owner and group are kept; `security.` and `trusted.` attributes
//   do not stay. Its other hard links keep the old bytes: the name is
//   detached from them. Its temporary file is open to this process's user
//   alone (0600) while it is written; commit() gives it the rest once the
//   data is written (so that no write clears the set-ID bits).
// - A symbolic link stays a link: the file it leads to is the one replaced,
//   and the temporary file is written beside that file.
// - A name that exists and is not a regular file (/dev/null, a FIFO, a
//   terminal), or that leads into /proc or /sys (/dev/stdout, /dev/fd/N),
//   is written directly, with nothing to rename or remove: the file the
//   lookup found, opened again through /proc/self/fd (else by its name,
//   checked to be it: ESTALE), never created or truncated by name.
// - A tool that changes a file it read says which file it read
//   (open(name, replaces)): the output replaces that one or fails (ESTALE).
// - prepare() hands out no name another user could switch: where
//   /proc/self/fd does not lead to the file it made, it refuses (ENOTSUP).
// - An existing file this user may not write is refused (EACCES), as an
//   open for writing refuses it; one that may be written, in a folder where
//   no new file can be made, is written in place as before.
// - An existing file the rename may not replace though it may be written
//   (another user's file in a sticky folder: EPERM; a file mounted over the
//   name: EBUSY) gets the new bytes written into it by commit(), after
//   every other output is in place; its earlier bytes are copied aside
//   first (where this user may read them) and written back when a later
//   one of these writes fails.
//
// What it assumes:
// - The caller checks its own writes and its close (fclose, close, a
//   stream's state) and calls commit() only when all of them succeeded.
//   While outputs are open SIGXFSZ is ignored, so a write past the file
//   size limit fails (EFBIG) as a full disk makes it fail, and the caller's
//   check sees it. Nothing is synced to disk.
// - Each rename is atomic, and each earlier file stays under the temporary
//   name (the two names are exchanged) until every output is in place. When
//   one fails (the folder changed under the run), the outputs before it are
//   put back and the rest removed: the earlier outputs are as they were.
//   What can be left: on a file system that can neither exchange two names
//   nor link one, an output already renamed stays new; an earlier file that
//   cannot be put back stays under its temporary name; an output written in
//   place whose earlier bytes could not be read, or not written back, stays
//   as the failed write left it (the copy, if any, under a hidden name).
//   SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE wait while commit() works,
//   on whatever thread they come: one that comes then ends the run once
//   every output is in place. So they do while a temporary file is made,
//   until the handlers know it (and remove it). Once a handler has removed
//   the temporary files to end the process, no thread makes another or
//   starts a commit (it waits for the end, or for a handler the tool runs
//   after it to return); no name is freed while a handler reads it.
// - When the first output opens, an exit handler (atexit) and handlers for
//   those five signals (not for an ignored one) are installed. They
//   remove the temporary files, then run the handler that was there
//   before, or end the process by the same signal (so its status stays the
//   signal's). A handler the tool installs later is wrapped the same way
//   when the next output opens; one that must run while outputs are open
//   calls PendingOutputs::removeTemporaries() itself (async-signal-safe).
//   At most kSignalSlots temporary files at once are known to the
//   handlers; further ones are still removed on every other path.
//
// Use: PendingOutputs outs; FILE* f = outs.openStream(name, "wb") (or
// int fd = outs.open(name), or std::ofstream(outs.prepare(name))); write,
// close and check; then if (!outs.commit()) report outs.failedName() and
// errno.
#ifndef KIT_PENDINGOUTPUT_H
#define KIT_PENDINGOUTPUT_H

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kit {

namespace pendingoutput_detail {

// The signals that end a run: each removes the temporary files first.
inline constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
inline constexpr int kSignalCount = int(std::size(kSignals));
inline constexpr int kSignalSlots = 256;

// The temporary files that exist now, for the signal handler; a slot holds
// a name of its own (malloc'd) or nullptr.
inline std::atomic<char*> gTemporaries[kSignalSlots];
inline struct sigaction gPrevious[kSignalCount];
inline bool gExitHandlerInstalled = false;

// How many PendingOutputs (and PendingTemporary) have files open, and what
// SIGXFSZ did before the first of them ignored it; changed with the names
// held (NamesHeld), so that no set opens while another sets SIGXFSZ aside.
inline int gOpenSets = 0;
inline struct sigaction gSizeLimitBefore;

// Who may act on the temporary names now: 0 no one; -N N signal handlers
// removing them; 1 a thread changing them (a commit, for which they may
// hold earlier files, a temporary file made or forgotten); 1 + S the same,
// during which signal S came on a thread that did not hold it.
inline std::atomic<int> gNames{0};

// How many handlers are ending the process (that removed the temporary
// files and have not returned). While there are any, no temporary file is
// made and no commit starts: nobody would remove what they leave.
inline std::atomic<int> gEnding{0};

// For a handler that would remove the names: true when it may, and then
// leaveNames() once it has; false while a commit is under way, which then
// ends the run by `sig` (0: nothing to hand on) once every output is in
// place. Async-signal-safe.
inline bool enterNames(int sig)
{
    int state = gNames.load();
    for (;;) {
        if (state <= 0) {
            if (gNames.compare_exchange_weak(state, state - 1))
                return true;
        } else if (state > 1 || sig == 0) {
            return false;
        } else if (gNames.compare_exchange_weak(state, 1 + sig)) {
            return false;
        }
    }
}

inline void leaveNames() { gNames.fetch_add(1); }

inline void removeTemporariesNow()
{
    for (std::atomic<char*>& slot : gTemporaries)
        if (const char* name = slot.load())
            ::unlink(name);
}

// The temporary files go, unless a commit is under way; the process ends
// after this (exit(), or a tool's own handler), so none is made again.
inline void removeTemporaries()
{
    if (enterNames(0)) {
        gEnding.fetch_add(1);
        removeTemporariesNow();
        leaveNames();
    }
}

inline std::atomic<int> gInHandler{0};

inline void onSignal(int sig, siginfo_t* info, void* context)
{
    const int saved = errno;
    // During a commit (on another thread: the committing one holds these
    // signals) the temporary names may hold the earlier files: they stay,
    // and the commit ends the run by this signal once it is done.
    if (!enterNames(sig)) {
        errno = saved;
        return;
    }
    // This handler ends the process, unless one it runs returns: until then
    // no temporary file is made that nobody would remove.
    gEnding.fetch_add(1);
    removeTemporariesNow();
    leaveNames();
    int i = 0;
    while (kSignals[i] != sig)
        ++i;
    const struct sigaction& before = gPrevious[i];
    // A handler installed later that calls back into this one ends the chain.
    const bool chain = !gInHandler;
    gInHandler = 1;
    if (chain && (before.sa_flags & SA_SIGINFO)) {
        before.sa_sigaction(sig, info, context);
    } else if (chain && before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
        before.sa_handler(sig);
    } else {
        // End by the signal itself, as if no handler had been there.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(sig, &dfl, nullptr);
        sigset_t only;
        ::sigemptyset(&only);
        ::sigaddset(&only, sig);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(sig);
    }
    gInHandler = 0;
    gEnding.fetch_sub(1);
    errno = saved;
}

// Installs the handlers where they are not (the first time, or after the
// tool put its own in their place: that one then runs after them).
inline void installHandlers()
{
    if (!gExitHandlerInstalled) {
        gExitHandlerInstalled = true;
        std::atexit([] { removeTemporaries(); });
    }
    struct sigaction ours {};
    ours.sa_sigaction = onSignal;
    ours.sa_flags = SA_SIGINFO | SA_RESTART;
    ::sigemptyset(&ours.sa_mask);
    for (int sig : kSignals)
        ::sigaddset(&ours.sa_mask, sig);
    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction now {};
        ::sigaction(kSignals[i], nullptr, &now);
        if ((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == onSignal)
            continue;
        if (!(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN)
            continue;  // nohup and the like: the signal does not end the run
        gPrevious[i] = now;
        ::sigaction(kSignals[i], &ours, nullptr);
    }
}

// Blocks those signals for a scope, so that a temporary file and its
// slot come and go together.
class SignalsHeld {
public:
    SignalsHeld()
    {
        sigset_t set;
        ::sigemptyset(&set);
        for (int sig : kSignals)
            ::sigaddset(&set, sig);
        ::pthread_sigmask(SIG_BLOCK, &set, &before_);
    }
    ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t before_;
};

// The temporary names in this thread's hands (a commit under way, or a
// temporary file made and not yet known to the handlers): those signals
// held on this thread, and the handlers of other threads kept off the
// names; a signal one of them took meanwhile is raised again here at the
// end, so that it ends the run, as one held here does, once the names are
// as they should be (every output in place, or the new file known).
// With `toMake` (a temporary file made, a commit), it also waits while a
// handler is ending the process: until the process ends, or that handler's
// chained one returns.
class NamesHeld {
public:
    explicit NamesHeld(bool toMake = false)
    {
        // A handler removing the names ends the run, or returns at once.
        for (;;) {
            int idle = 0;
            if (gNames.compare_exchange_weak(idle, 1)) {
                if (!toMake || gEnding.load() == 0)
                    return;
                release();
            }
            ::sched_yield();
        }
    }
    ~NamesHeld() { release(); }
    NamesHeld(const NamesHeld&) = delete;
    NamesHeld& operator=(const NamesHeld&) = delete;

private:
    static void release()
    {
        const int state = gNames.exchange(0);
        if (state > 1)
            ::raise(state - 1);  // pending until `held_` lets it through
    }
    SignalsHeld held_;  // made before the names are taken, ended after
};

inline void ignoreSizeLimitSignal()
{
    NamesHeld held;
    if (gOpenSets++ == 0) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGXFSZ, &ignore, &gSizeLimitBefore);
    }
}

inline void restoreSizeLimitSignal()
{
    NamesHeld held;
    if (--gOpenSets == 0)
        ::sigaction(SIGXFSZ, &gSizeLimitBefore, nullptr);
}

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
        const int was = fd;
        fd = -1;
        return was < 0 || ::close(was) == 0;
    }
};

inline bool sameFile(const struct stat& st, dev_t device, ino_t inode)
{
    return st.st_dev == device && st.st_ino == inode;
}

// Copies every byte of `in` to `out`, both from their start.
inline bool copyBytes(int in, int out)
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

inline char* registerTemporary(const std::string& name)
{
    char* copy = ::strdup(name.c_str());
    if (!copy)
        return nullptr;
    for (std::atomic<char*>& slot : gTemporaries) {
        char* empty = nullptr;
        if (slot.compare_exchange_strong(empty, copy))
            return copy;
    }
    std::free(copy);
    return nullptr;
}

// The caller holds the names (NamesHeld): no handler reads the slot while
// its name is freed.
inline void forgetTemporary(char* registered)
{
    if (!registered)
        return;
    for (std::atomic<char*>& slot : gTemporaries) {
        char* mine = registered;
        if (slot.compare_exchange_strong(mine, nullptr))
            break;
    }
    std::free(registered);
}

// The folder part of `path` ("." for a bare name) and its last component.
inline std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

inline const char* leafOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

// True when `path` names something in the kernel's own folders (/proc,
// /sys) once its folder is resolved: /proc/self/fd/1, which /dev/stdout and
// /dev/fd/1 lead to, stands for an open file that must be written as it is.
inline bool inKernelFolder(const std::string& path)
{
    const std::string folder = folderOf(path);
    char resolved[PATH_MAX];
    if (!::realpath(folder.c_str(), resolved))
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
    bool exists = false;  // `path` exists (as the lstat `st`)
    struct stat st {};
};

inline LinkEnd followLinks(std::string path)
{
    LinkEnd end;
    for (int hops = 0;; ++hops) {
        end.kernel = inKernelFolder(path);
        end.exists = !end.kernel && ::lstat(path.c_str(), &end.st) == 0;
        if (!end.exists || !S_ISLNK(end.st.st_mode) || hops == 40)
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

inline constexpr char kAccessAcl[] = "system.posix_acl_access";

// What a replacement keeps of the earlier file, taken when the output opens.
struct EarlierFile {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    std::vector<std::pair<std::string, std::vector<char>>> attributes;  // `user.` ones and the access ACL
};

// "/proc/self/fd/N": the name that leads to what descriptor N holds.
inline std::string heldName(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// True when /proc/self/fd leads to what `fd` holds, the file `is`.
inline bool heldNameLeadsTo(int fd, const struct stat& is)
{
    struct stat st {};
    return ::stat(heldName(fd).c_str(), &st) == 0 && sameFile(st, is.st_dev, is.st_ino);
}

// Opens again, with `flags`, the file `held` holds (a descriptor of any
// kind, O_PATH too), through /proc/self/fd: -1 with errno ENOENT when that
// does not lead to it (no /proc, or another process's), else as the open
// failed. Nothing is created or truncated.
inline int reopenHeld(int held, const struct stat& is, int flags)
{
    Descriptor fd(::open(heldName(held).c_str(), flags & ~(O_CREAT | O_TRUNC | O_EXCL)));
    struct stat st {};
    if (fd.fd < 0)
        return -1;
    if (::fstat(fd.fd, &st) != 0 || !sameFile(st, is.st_dev, is.st_ino)) {
        errno = ENOENT;
        return -1;
    }
    return fd.release();
}

// Opens `leaf` in the open folder `folder` (a link there is not followed)
// with `flags`: -1 (errno set) when it cannot, or when it is not the file
// `is` (ESTALE: the name leads elsewhere now). Nothing is created or
// truncated.
inline int openInFolder(int folder, const char* leaf, const struct stat& is, int flags)
{
    Descriptor fd(::openat(folder, leaf, (flags & ~(O_CREAT | O_TRUNC | O_EXCL)) | O_NOFOLLOW));
    struct stat st {};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0)
        return -1;
    if (!sameFile(st, is.st_dev, is.st_ino)) {
        errno = ESTALE;
        return -1;
    }
    return fd.release();
}

// Opens for writing the file a lookup found (`object`, O_PATH; `found`, not
// a regular file or in /proc or /sys), creating and truncating nothing by
// name: through /proc/self/fd, else by `name`, checked to be that file
// (ESTALE). A FIFO found as one waits for its reader, as an open of it
// does; anything else is opened without waiting (a FIFO put in its place
// meanwhile never holds the run). A regular file is then emptied.
inline int openFound(const std::string& name, int object, const struct stat& found)
{
    const int flags = O_WRONLY | O_CLOEXEC | (S_ISFIFO(found.st_mode) ? 0 : O_NONBLOCK);
    Descriptor out(reopenHeld(object, found, flags));
    if (out.fd < 0 && errno == ENOENT) {
        out = Descriptor(::open(name.c_str(), flags));
        struct stat st {};
        if (out.fd < 0 || ::fstat(out.fd, &st) != 0)
            return -1;
        if (!sameFile(st, found.st_dev, found.st_ino)) {
            errno = ESTALE;
            return -1;
        }
    }
    if (out.fd < 0)
        return -1;
    const int status = ::fcntl(out.fd, F_GETFL);
    if (status < 0 || ::fcntl(out.fd, F_SETFL, status & ~O_NONBLOCK) != 0)
        return -1;
    if (S_ISREG(found.st_mode) && ::ftruncate(out.fd, 0) != 0)
        return -1;
    return out.release();
}

// The earlier file's `user.` attributes and access ACL (one that cannot be
// read is left out). Never `security.` (file capabilities, which a write
// drops as it drops the set-ID bits; labels) nor `trusted.`. Read through
// a descriptor of that very file: `object` (the kernel's lookup, O_PATH)
// opened again for reading, else the file of its name in `folder`, checked
// to be it; a file this user may not read (whose `user.` attributes it may
// not read either) through /proc/self/fd where that leads to it. False
// (errno ESTALE) when the name in `folder` leads to another file now.
inline bool readAttributes(int object, const struct stat& is, int folder, const char* leaf, EarlierFile& earlier)
{
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    Descriptor readable(reopenHeld(object, is, flags));
    if (readable.fd < 0 && errno == ENOENT)
        readable = Descriptor(openInFolder(folder, leaf, is, flags));
    if (readable.fd < 0 && errno == ESTALE)
        return false;
    const std::string byName = heldName(object);
    if (readable.fd < 0 && !heldNameLeadsTo(object, is))
        return true;  // nothing that can be read of it
    auto list = [&](char* names, size_t size) {
        return readable.fd >= 0 ? ::flistxattr(readable.fd, names, size) : ::listxattr(byName.c_str(), names, size);
    };
    auto get = [&](const char* name, void* value, size_t size) {
        return readable.fd >= 0 ? ::fgetxattr(readable.fd, name, value, size)
                                : ::getxattr(byName.c_str(), name, value, size);
    };
    ssize_t listed = list(nullptr, 0);
    std::vector<char> names;
    if (listed > 0) {
        names.resize(size_t(listed));
        listed = list(names.data(), names.size());
    }
    for (ssize_t at = 0; at < listed; at += ssize_t(std::strlen(&names[size_t(at)])) + 1) {
        const char* name = &names[size_t(at)];
        if (std::strcmp(name, kAccessAcl) != 0 && std::strncmp(name, "user.", 5) != 0)
            continue;
        ssize_t size = get(name, nullptr, 0);
        if (size < 0)
            continue;
        std::vector<char> value(static_cast<size_t>(size));
        size = get(name, value.data(), value.size());
        if (size < 0)
            continue;
        value.resize(size_t(size));
        earlier.attributes.emplace_back(name, std::move(value));
    }
    return true;
}

inline std::string temporaryNameBeside(const std::string& path)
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
inline int makeFileBeside(int folder, const std::string& path, mode_t mode, std::string& made)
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

} // namespace pendingoutput_detail

// A file by its device and inode.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    static FileIdentity of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
};

class PendingOutputs {
public:
    static constexpr int kSignalSlots = pendingoutput_detail::kSignalSlots;

    // Why prepare() fails with ENOTSUP, for a tool's message.
    static constexpr const char* kNoSafeName =
        "no /proc/self/fd here to name its temporary file by, and a name another user could switch is not handed out";

    PendingOutputs() = default;
    PendingOutputs(const PendingOutputs&) = delete;
    PendingOutputs& operator=(const PendingOutputs&) = delete;
    ~PendingOutputs() { discard(); }

    // Starts the output `name`: a descriptor open for writing (close-on-
    // exec; the caller closes it), or -1 with errno set.
    int open(const std::string& name) { return start(name, true, nullptr); }

    // The same for a tool that changes a file it read first: `replaces` is
    // the file it read (or looked at) under that name, or none when the
    // name led to no file. The output replaces that very file, or makes a
    // new one where there was none; when the name leads elsewhere now, the
    // open fails with ESTALE.
    int open(const std::string& name, const std::optional<FileIdentity>& replaces)
    {
        return start(name, true, &replaces);
    }

    // The same as a stdio stream ("w", "wb"); nullptr with errno set.
    std::FILE* openStream(const std::string& name, const char* mode)
    {
        const int fd = open(name);
        if (fd < 0)
            return nullptr;
        std::FILE* f = ::fdopen(fd, mode);
        if (!f) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
        }
        return f;
    }

    // For a writer that opens by name (std::ofstream): the name to open
    // for `name`'s bytes; "" with errno set. The name leads, through a
    // descriptor kept open until commit() or discard(), "/proc/self/fd/N",
    // to the temporary file made here (empty), or to the file written
    // directly as the lookup of `name` found it: a writer that opens it
    // writes that file whatever becomes of the names on the way (a
    // temporary name, or a folder, switched for a link meanwhile). Where
    // /proc/self/fd does not lead there (no /proc), no name is safe from
    // another user who may write the folder: "" with errno ENOTSUP
    // (kNoSafeName says why), and nothing is left.
    std::string prepare(const std::string& name)
    {
        namespace d = pendingoutput_detail;
        const int fd = start(name, false, nullptr);
        if (fd < 0 && !directFound_.has_value())
            return std::string();
        if (fd < 0) {
            // Written directly: the file the lookup found, held as it is.
            d::Descriptor found(std::exchange(directFound_, std::nullopt)->release());
            struct stat is {};
            if (::fstat(found.fd, &is) != 0)
                return std::string();
            if (!d::heldNameLeadsTo(found.fd, is)) {
                errno = ENOTSUP;
                return std::string();
            }
            std::string held = d::heldName(found.fd);
            directHeld_.push_back(std::move(found));
            return held;
        }
        Entry& e = entries_.back();
        e.held = d::Descriptor(fd);
        struct stat made {};
        made.st_dev = e.madeDevice;
        made.st_ino = e.madeInode;
        if (!d::heldNameLeadsTo(fd, made)) {
            d::NamesHeld held;
            dropLastEntry();
            errno = ENOTSUP;
            return std::string();
        }
        return d::heldName(fd);
    }

    // Puts every output in place. Call it once all of them were written
    // and closed without error. False (errno the system's reason,
    // failedName() the output) when one cannot be put in place; the
    // outputs already in place are then put back and the rest removed.
    bool commit()
    {
        bool ok = true;
        {
            // A signal that comes meanwhile, on any thread, waits until every
            // output is in place: it never finds some renamed and removes the
            // rest, nor the earlier files kept under the temporary names.
            pendingoutput_detail::NamesHeld underWay(true);
            size_t placed = 0;
            for (size_t i = 0; ok && i < entries_.size(); ++i)
                ok = !entries_[i].replaces || giveEarlierFile(entries_[i]);
            for (; ok && placed < entries_.size(); ++placed)
                ok = place(entries_[placed]);
            // The files a rename may not replace, once every rename is done.
            for (size_t i = 0; ok && i < entries_.size(); ++i)
                if (entries_[i].state == State::InPlaceLater && !writeInPlace(entries_[i]))
                    ok = false;
            const int saved = errno;
            if (!ok)
                for (size_t i = placed; i-- > 0;)
                    putBack(entries_[i]);
            for (Entry& e : entries_)
                ok ? finish(e) : removeTemporary(e);
            entries_.clear();
            errno = saved;
        }
        const int saved = errno;
        directHeld_.clear();
        endOpenSet();
        errno = saved;
        return ok;
    }

    // Removes every temporary file not yet put in place.
    void discard()
    {
        {
            pendingoutput_detail::NamesHeld held;
            for (Entry& e : entries_)
                removeTemporary(e);
            entries_.clear();
        }
        directHeld_.clear();
        endOpenSet();
    }

    // The output that could not be put in place by commit().
    const std::string& failedName() const { return failed_; }

    // Removes the temporary files of every PendingOutputs of the process
    // (none while one of them commits); async-signal-safe, for a signal
    // handler a tool installs itself.
    static void removeTemporaries() { pendingoutput_detail::removeTemporaries(); }

private:
    // Where an output stands in commit().
    enum class State {
        Written,       // the new bytes under the temporary name
        Exchanged,     // in place; the earlier file under the temporary name
        LinkedEarlier, // in place; the earlier file under `backup`
        Created,       // in place; there was no file of that name
        Replaced,      // in place; the earlier file is gone
        InPlaceLater,  // to be written into the earlier file
        InPlace,       // written into the earlier file; its earlier bytes under `backup`, if any
        Settled,       // put back, or left as it is: nothing to remove
    };

    struct Entry {
        std::string name;       // as the caller named it
        std::string final;      // the file the rename replaces
        // The folder `final` lies in, as found when the output opened. Every
        // later step acts in it by the last component of `final`,
        // `temporary` and `backup`: a folder on the way that is switched
        // meanwhile (for a link to another folder) changes nothing.
        pendingoutput_detail::Descriptor folder;
        std::string temporary;
        pendingoutput_detail::Descriptor held;  // the temporary file, for the name prepare() gives
        char* registered = nullptr;  // its slot's copy
        bool replaces = false;  // `final` was a regular file when the output opened
        dev_t device = 0;       // that file's
        ino_t inode = 0;
        pendingoutput_detail::EarlierFile earlier;  // what is kept of it
        dev_t madeDevice = 0;   // the temporary file's
        ino_t madeInode = 0;
        State state = State::Written;
        std::string backup;     // LinkedEarlier: the earlier file's second name; InPlace: its bytes' copy
    };

    // Removes the temporary file of an output not put in place (the names
    // held).
    static void removeTemporary(Entry& e)
    {
        if (e.state == State::Written || e.state == State::InPlaceLater)
            ::unlinkat(e.folder.fd, pendingoutput_detail::leafOf(e.temporary), 0);
        pendingoutput_detail::forgetTemporary(e.registered);
        e.registered = nullptr;
    }

    // The output just started goes again, its temporary file removed (the
    // names held).
    void dropLastEntry()
    {
        removeTemporary(entries_.back());
        entries_.pop_back();
    }

    // Renames one output over its name, keeping the earlier file until the
    // run's outputs are all in place. False (errno set) when it cannot.
    bool place(Entry& e)
    {
        if (!renameOver(e))
            return false;
        // A new output reached through a link: the name, as the kernel
        // follows it (with its link protections), must lead to the new
        // file, else the links were switched after the output opened and
        // the file goes again (putBack()).
        if (!e.replaces && e.final != e.name && !leadsTo(e.name, e.madeDevice, e.madeInode))
            return fail(e, errno);
        return true;
    }

    bool renameOver(Entry& e)
    {
        namespace d = pendingoutput_detail;
        const int dir = e.folder.fd;
        const char* from = d::leafOf(e.temporary);
        const char* to = d::leafOf(e.final);
        if (::renameat2(dir, from, dir, to, RENAME_EXCHANGE) == 0) {
            // What went to the temporary name must be the earlier file (a
            // new output's: anything but a folder, which a rename would not
            // replace), and the name must hold the new file: else the names
            // were switched meanwhile, and go back.
            struct stat went {}, now {};
            const bool wentThere = ::fstatat(dir, from, &went, AT_SYMLINK_NOFOLLOW) == 0;
            int error = 0;
            if (wentThere && S_ISDIR(went.st_mode))
                error = EISDIR;
            else if (::fstatat(dir, to, &now, AT_SYMLINK_NOFOLLOW) != 0 || !d::sameFile(now, e.madeDevice, e.madeInode) ||
                     (e.replaces && !(wentThere && d::sameFile(went, e.device, e.inode))))
                error = ESTALE;
            if (error) {
                if (::renameat2(dir, from, dir, to, RENAME_EXCHANGE) != 0)
                    e.state = State::Settled;  // what went there stays under the temporary name
                return fail(e, error);
            }
            e.state = State::Exchanged;
            return true;
        }
        int error = errno;
        struct stat st;
        if ((error == ENOENT || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) &&
            ::fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
            // No file of that name: nothing to keep.
            if (::renameat2(dir, from, dir, to, 0) != 0)
                return fail(e, errno);
            e.state = State::Created;
            return true;
        }
        if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
            // A file system that cannot exchange two names: a second link
            // keeps the earlier file, where links can be made; it must be
            // the file the output replaces.
            std::string backup = pendingoutput_detail::temporaryNameBeside(e.final);
            const bool linked = ::linkat(dir, to, dir, d::leafOf(backup), 0) == 0;
            struct stat kept {};
            if (linked && e.replaces &&
                !(::fstatat(dir, d::leafOf(backup), &kept, AT_SYMLINK_NOFOLLOW) == 0 &&
                  d::sameFile(kept, e.device, e.inode))) {
                ::unlinkat(dir, d::leafOf(backup), 0);
                return fail(e, ESTALE);
            }
            if (::renameat2(dir, from, dir, to, 0) == 0) {
                e.state = linked ? State::LinkedEarlier : State::Replaced;
                e.backup = linked ? backup : std::string();
                return true;
            }
            error = errno;
            if (linked)
                ::unlinkat(dir, d::leafOf(backup), 0);
        }
        if ((error == EPERM || error == EBUSY) && e.replaces) {
            e.state = State::InPlaceLater;
            return true;
        }
        return fail(e, error);
    }

    // True when `name`, followed by the kernel, is that file; else false
    // with errno the reason (ESTALE: another file).
    static bool leadsTo(const std::string& name, dev_t device, ino_t inode)
    {
        pendingoutput_detail::Descriptor object(::open(name.c_str(), O_PATH | O_CLOEXEC));
        struct stat st;
        if (object.fd < 0 || ::fstat(object.fd, &st) != 0)
            return false;
        if (!pendingoutput_detail::sameFile(st, device, inode)) {
            errno = ESTALE;
            return false;
        }
        return true;
    }

    bool fail(const Entry& e, int error)
    {
        failed_ = e.name;
        errno = error;
        return false;
    }

    // Opens the earlier file itself (by the name the output replaces, not
    // following a link there) with `flags`: -1 (errno set) when it cannot,
    // or when the name leads to another file now (ESTALE).
    static int openEarlier(const Entry& e, int flags)
    {
        pendingoutput_detail::Descriptor out(
            ::openat(e.folder.fd, pendingoutput_detail::leafOf(e.final), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        if (out.fd < 0 || ::fstat(out.fd, &st) != 0)
            return -1;
        if (!S_ISREG(st.st_mode) || !pendingoutput_detail::sameFile(st, e.device, e.inode)) {
            errno = ESTALE;  // the name leads elsewhere now
            return -1;
        }
        return out.release();
    }

    // Copies the temporary file's bytes into the earlier file itself (the
    // same file as when the output opened), then removes the temporary.
    // The earlier bytes are copied aside first, where they may be read, so
    // that putBack() can write them back; a write that fails puts them back
    // at once.
    bool writeInPlace(Entry& e)
    {
        namespace d = pendingoutput_detail;
        d::Descriptor in(::openat(e.folder.fd, d::leafOf(e.temporary), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (in.fd < 0)
            return fail(e, errno);
        d::Descriptor out(openEarlier(e, O_RDWR));
        const bool readable = out.fd >= 0;
        if (!readable && errno == EACCES)
            out.fd = openEarlier(e, O_WRONLY);  // written, but not read: no copy to put back
        if (out.fd < 0)
            return fail(e, errno);
        if (readable && !copyAside(e, out.fd))
            return fail(e, errno);
        bool ok = ::ftruncate(out.fd, 0) == 0 && d::copyBytes(in.fd, out.fd);
        ok = out.close() && ok;
        if (!ok) {
            const int error = errno;
            restoreInPlace(e);  // else the copy stays under `backup`
            return fail(e, error);
        }
        ::unlinkat(e.folder.fd, d::leafOf(e.temporary), 0);
        pendingoutput_detail::forgetTemporary(e.registered);
        e.registered = nullptr;
        e.state = State::InPlace;
        return true;
    }

    // The earlier file's bytes (open as `earlier`) into a new file beside
    // it, `e.backup`, open to this process's user alone.
    bool copyAside(Entry& e, int earlier)
    {
        namespace d = pendingoutput_detail;
        std::string backup;
        d::Descriptor copy(d::makeFileBeside(e.folder.fd, e.final, 0600, backup));
        if (copy.fd < 0)
            return false;
        if (!d::copyBytes(earlier, copy.fd) || !copy.close()) {
            const int error = errno;
            ::unlinkat(e.folder.fd, d::leafOf(backup), 0);
            errno = error;
            return false;
        }
        e.backup = std::move(backup);
        return true;
    }

    // Writes the copied earlier bytes back into the earlier file: true when
    // they are back (or there was no copy to write) and the copy is gone.
    bool restoreInPlace(Entry& e)
    {
        namespace d = pendingoutput_detail;
        if (e.backup.empty())
            return false;
        d::Descriptor copy(::openat(e.folder.fd, d::leafOf(e.backup), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        d::Descriptor out(openEarlier(e, O_WRONLY));
        bool ok = copy.fd >= 0 && out.fd >= 0 && ::ftruncate(out.fd, 0) == 0 && d::copyBytes(copy.fd, out.fd);
        ok = out.close() && ok;
        if (ok) {
            ::unlinkat(e.folder.fd, d::leafOf(e.backup), 0);
            e.backup.clear();
        }
        return ok;
    }

    // Undoes place() for a run that failed: the earlier file under its name
    // again, and the new bytes, if any, under the temporary name (removed
    // by discard()).
    void putBack(Entry& e)
    {
        namespace d = pendingoutput_detail;
        const int dir = e.folder.fd;
        switch (e.state) {
        case State::Exchanged:
            if (::renameat2(dir, d::leafOf(e.temporary), dir, d::leafOf(e.final), RENAME_EXCHANGE) == 0)
                e.state = State::Written;
            else
                e.state = State::Settled;  // the earlier file stays under the temporary name
            break;
        case State::LinkedEarlier:
            ::renameat2(dir, d::leafOf(e.backup), dir, d::leafOf(e.final), 0);  // else it stays under `backup`
            e.state = State::Settled;
            break;
        case State::Created:
            ::unlinkat(dir, d::leafOf(e.final), 0);
            e.state = State::Settled;
            break;
        case State::InPlace:
            restoreInPlace(e);  // else the earlier bytes stay under `backup`
            e.state = State::Settled;
            break;
        default:
            break;
        }
    }

    // Once every output is in place: what was kept of the earlier files goes.
    void finish(Entry& e)
    {
        namespace d = pendingoutput_detail;
        if (e.state == State::Exchanged)
            ::unlinkat(e.folder.fd, d::leafOf(e.temporary), 0);
        else if ((e.state == State::LinkedEarlier || e.state == State::InPlace) && !e.backup.empty())
            ::unlinkat(e.folder.fd, d::leafOf(e.backup), 0);
        pendingoutput_detail::forgetTemporary(e.registered);
        e.registered = nullptr;
    }

    void beginOpenSet()
    {
        if (!openSet_) {
            openSet_ = true;
            pendingoutput_detail::ignoreSizeLimitSignal();
        }
    }

    void endOpenSet()
    {
        if (openSet_) {
            openSet_ = false;
            pendingoutput_detail::restoreSizeLimitSignal();
        }
    }

    // Opens the temporary file for `name`; or, for an output written
    // directly, with `openDirect` the file itself, else -1 with the file the
    // lookup found kept in `directFound_`. With `replaces`, the file the
    // caller read must be the one found (ESTALE).
    int start(const std::string& name, bool openDirect, const std::optional<FileIdentity>* replaces)
    {
        namespace d = pendingoutput_detail;
        directFound_.reset();
        // The one lookup: the file the kernel finds for the name, following
        // its links with its own protections. What is kept comes from it,
        // and it is the file replaced; the links are read after it only to
        // find its name in its folder, which must lead to that same file.
        d::Descriptor object(::open(name.c_str(), O_PATH | O_CLOEXEC));
        struct stat st {};
        const bool exists = object.fd >= 0 && ::fstat(object.fd, &st) == 0;
        if (!exists && (object.fd >= 0 || errno != ENOENT))
            return -1;
        if (replaces && (exists != replaces->has_value() ||
                         (exists && !d::sameFile(st, (*replaces)->device, (*replaces)->inode)))) {
            errno = ESTALE;  // not the file the caller read
            return -1;
        }
        const d::LinkEnd end = d::followLinks(name);
        beginOpenSet();
        if ((exists && !S_ISREG(st.st_mode)) || end.kernel) {
            if (!exists) {
                errno = ENOENT;  // nothing can be made there
                return -1;
            }
            if (!openDirect) {
                directFound_ = std::move(object);
                return -1;
            }
            return d::openFound(name, object.fd, st);
        }
        const std::string& final = end.path;
        // The folder the output is put in, held from here on; its entry of
        // that name must be the file found (or none, for a new file).
        Entry e;
        e.folder = d::Descriptor(::open(d::folderOf(final).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (e.folder.fd < 0)
            return -1;
        struct stat there {};
        const bool named = ::fstatat(e.folder.fd, d::leafOf(final), &there, AT_SYMLINK_NOFOLLOW) == 0;
        if (exists ? !(named && d::sameFile(there, st.st_dev, st.st_ino)) : named) {
            errno = ESTALE;  // the name was switched to another file meanwhile
            return -1;
        }
        if (exists && ::faccessat(e.folder.fd, d::leafOf(final), W_OK, AT_EACCESS) != 0)
            return -1;

        e.name = name;
        e.final = final;
        e.replaces = exists;
        e.device = st.st_dev;
        e.inode = st.st_ino;
        if (exists) {
            e.earlier.owner = st.st_uid;
            e.earlier.group = st.st_gid;
            e.earlier.mode = st.st_mode & 07777;
            if (!d::readAttributes(object.fd, st, e.folder.fd, d::leafOf(final), e.earlier))
                return -1;
        }

        int fd = -1;
        {
            // A signal on another thread waits until the file is known to
            // the handlers, which then remove it.
            d::NamesHeld held(true);
            d::installHandlers();
            // A replacement is open to no one else while it is written
            // (commit() gives it the earlier file's owner and mode); a new
            // output is made as an ordinary create makes it (the umask, or
            // the folder's default ACL): it is open to no one who could not
            // read it once in place.
            fd = d::makeFileBeside(e.folder.fd, final, exists ? 0600 : 0666, e.temporary);
            if (fd >= 0)
                e.registered = d::registerTemporary(e.temporary);
        }
        if (fd < 0) {
            if (exists && (errno == EACCES || errno == EPERM)) {
                // A folder that takes no new file: write in place, as before.
                if (!openDirect) {
                    directFound_ = std::move(object);
                    return -1;
                }
                d::Descriptor out(openEarlier(e, O_WRONLY));
                if (out.fd < 0 || ::fcntl(out.fd, F_SETFL, 0) != 0 || ::ftruncate(out.fd, 0) != 0)
                    return -1;
                return out.release();
            }
            return -1;
        }
        // Whatever the umask, this user can open it again in commit().
        struct stat made {};
        if ((exists && ::fchmod(fd, 0600) != 0) || ::fstat(fd, &made) != 0) {
            const int saved = errno;
            ::close(fd);
            d::NamesHeld held;
            removeTemporary(e);
            errno = saved;
            return -1;
        }
        e.madeDevice = made.st_dev;
        e.madeInode = made.st_ino;
        entries_.push_back(std::move(e));
        return fd;
    }

    // Gives the temporary file, once its data is written, the earlier
    // file's owner and group where this process may give them (before the
    // mode: a change of owner clears the set-ID bits), its attributes (an
    // ACL the folder's default ACL gave it goes when the earlier file had
    // none; after the owner: the ACL's group entries are about the file's
    // group), then its permission bits, without set-user-ID and
    // set-group-ID unless both owner and group are the earlier file's.
    // After the data, as a write by a user without the privilege to keep
    // them clears those bits.
    bool giveEarlierFile(Entry& e)
    {
        namespace d = pendingoutput_detail;
        d::Descriptor fd(::openat(e.folder.fd, d::leafOf(e.temporary), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat made {};
        if (fd.fd < 0 || ::fstat(fd.fd, &made) != 0)
            return fail(e, errno);
        if (!d::sameFile(made, e.madeDevice, e.madeInode))
            return fail(e, ESTALE);  // another file under the temporary name
        const d::EarlierFile& earlier = e.earlier;
        if (::fchown(fd.fd, earlier.owner, earlier.group) != 0)
            (void)::fchown(fd.fd, uid_t(-1), earlier.group);
        bool aclKept = false;
        for (const auto& [name, value] : earlier.attributes)
            if (::fsetxattr(fd.fd, name.c_str(), value.data(), value.size(), 0) == 0 && name == d::kAccessAcl)
                aclKept = true;
        if (!aclKept)
            (void)::fremovexattr(fd.fd, d::kAccessAcl);
        mode_t mode = earlier.mode;
        if (::fstat(fd.fd, &made) != 0 || made.st_uid != earlier.owner || made.st_gid != earlier.group)
            mode &= ~mode_t(S_ISUID | S_ISGID);
        ::fchmod(fd.fd, mode);
        return true;
    }

    std::vector<Entry> entries_;
    // An output written directly that start() found for prepare(), and those
    // prepare() named: held until commit() or discard().
    std::optional<pendingoutput_detail::Descriptor> directFound_;
    std::vector<pendingoutput_detail::Descriptor> directHeld_;
    std::string failed_;
    bool openSet_ = false;
};

// A temporary file a writer makes itself (relative to a folder's
// descriptor, say) and renames into place, known to the same handlers as
// PendingOutputs' own files: while it is pending it is removed on exit()
// and on SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE, and by this
// object's end; and from the first one on, SIGXFSZ is ignored while the
// object lives. One file at a time.
class PendingTemporary {
public:
    PendingTemporary() = default;
    PendingTemporary(const PendingTemporary&) = delete;
    PendingTemporary& operator=(const PendingTemporary&) = delete;
    ~PendingTemporary()
    {
        if (pending_)
            ::unlink(path_.c_str());
        settle();
        if (sizeLimitIgnored_)
            pendingoutput_detail::restoreSizeLimitSignal();
    }

    // The name PendingOutputs would give a temporary file beside `path`
    // (".<name>.XXXXXX" in its folder).
    static std::string nameBeside(const std::string& path) { return pendingoutput_detail::temporaryNameBeside(path); }

    // Makes the file: `make()` creates it and returns its descriptor or -1
    // (errno set), with those signals held (on other threads too, until the
    // file is known to the handlers) so that the file and its removal come
    // together; `path` names it from the current folder.
    template <class Make>
    int create(const std::string& path, Make&& make)
    {
        namespace d = pendingoutput_detail;
        if (!sizeLimitIgnored_) {
            sizeLimitIgnored_ = true;
            d::ignoreSizeLimitSignal();
        }
        d::NamesHeld held(true);
        if (!handlersInstalled_) {
            handlersInstalled_ = true;
            d::installHandlers();
        }
        const int fd = make();
        if (fd >= 0) {
            path_ = path;
            pending_ = true;
            registered_ = d::registerTemporary(path);
        }
        return fd;
    }

    // The file was renamed into place or removed: nothing left to remove.
    // (A signal just before this finds no file under the name.)
    void settle()
    {
        pendingoutput_detail::NamesHeld held;
        pendingoutput_detail::forgetTemporary(registered_);
        registered_ = nullptr;
        pending_ = false;
    }

private:
    std::string path_;
    char* registered_ = nullptr;
    bool pending_ = false;
    bool sizeLimitIgnored_ = false;
    bool handlersInstalled_ = false;
};

} // namespace kit

#endif
