/* Preloaded into a program under test (LD_PRELOAD) so that a test can put
 * the program and itself in a chosen order: at a named call the program
 * reports, waits for the test, or gets a failure. kittest::HeldRun
 * (held_run.h) starts programs with it.
 *
 * KIT_CALLS holds directives separated by ';', each ACTION=CALL[/LEAF][#N]:
 *   report=CALL  writes "CALL LEAF\n" (or "CALL\n") to descriptor
 *                KIT_CALLS_TO, then the call goes on;
 *   hold=CALL    reports the same, then waits for one byte on descriptor
 *                KIT_CALLS_FROM before it goes on;
 *   fail=CALL    the call is not made: it fails with EIO.
 * /LEAF takes only calls whose file (the new name of a rename, the path of
 * an open) has that last component; #N only the Nth call the directive
 * takes (from 1), else every one.
 *
 * The calls and where a hold or report comes:
 *   rename           rename, renameat, renameat2: before the call;
 *   openat           open, openat and their 64-bit forms that succeed:
 *                    after the file was opened, before the caller has the
 *                    descriptor;
 *   copy_file_range  after half of the bytes asked for were copied (that
 *                    half is what the call returns);
 *   flock            before the call;
 *   listen           after a call that succeeded (connections are taken);
 *   stat             stat and stat64 (the name is followed): after a call
 *                    that succeeded, before the caller has the result (a
 *                    failure drops that result);
 *   unlink           before the call;
 *   sigaction        before the call;
 *   sched_yield      before the call (a thread that waits its turn).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

enum Action { kReport, kHold, kFail };

struct Directive {
    enum Action action;
    char call[32];
    char leaf[256];   /* "" for any */
    long nth;         /* 0 for every one */
    long seen;
};

static struct Directive gDirectives[16];
static int gCount;
static int gTo = -1, gFrom = -1;

__attribute__((constructor)) static void ReadDirectives(void)
{
    const char* to = getenv("KIT_CALLS_TO");
    const char* from = getenv("KIT_CALLS_FROM");
    const char* calls = getenv("KIT_CALLS");
    if (to) gTo = atoi(to);
    if (from) gFrom = atoi(from);
    if (!calls) return;
    char text[1024];
    snprintf(text, sizeof text, "%s", calls);
    char* save = NULL;
    for (char* item = strtok_r(text, ";", &save); item && gCount < 16; item = strtok_r(NULL, ";", &save)) {
        struct Directive* d = &gDirectives[gCount];
        char* eq = strchr(item, '=');
        if (!eq) continue;
        *eq = '\0';
        if (strcmp(item, "report") == 0) d->action = kReport;
        else if (strcmp(item, "hold") == 0) d->action = kHold;
        else if (strcmp(item, "fail") == 0) d->action = kFail;
        else continue;
        char* call = eq + 1;
        char* hash = strchr(call, '#');
        if (hash) {
            *hash = '\0';
            d->nth = atol(hash + 1);
        }
        char* slash = strchr(call, '/');
        if (slash) {
            *slash = '\0';
            snprintf(d->leaf, sizeof d->leaf, "%s", slash + 1);
        }
        snprintf(d->call, sizeof d->call, "%s", call);
        ++gCount;
    }
}

static const char* LeafOf(const char* path)
{
    if (!path) return "";
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

static void Say(const char* call, const char* leaf)
{
    char line[320];
    int n = snprintf(line, sizeof line, *leaf ? "%s %s\n" : "%s\n", call, leaf);
    if (gTo >= 0 && n > 0) (void)!write(gTo, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
}

static void Wait(void)
{
    char c;
    while (gFrom >= 0 && read(gFrom, &c, 1) < 0 && errno == EINTR) {
    }
}

/* What the directives ask of this call: each directive that takes it
 * counts it, and the call fails, is held or is reported by those whose
 * turn it is. */
struct Asked {
    int fail, hold, report;
};

static struct Asked Ask(const char* call, const char* path)
{
    struct Asked asked = {0, 0, 0};
    const char* leaf = LeafOf(path);
    for (int i = 0; i < gCount; ++i) {
        struct Directive* d = &gDirectives[i];
        if (strcmp(d->call, call) != 0 || (d->leaf[0] && strcmp(d->leaf, leaf) != 0)) continue;
        long seen = __atomic_add_fetch(&d->seen, 1, __ATOMIC_SEQ_CST);
        if (d->nth && seen != d->nth) continue;
        if (d->action == kFail) asked.fail = 1;
        else if (d->action == kHold) asked.hold = 1;
        else asked.report = 1;
    }
    return asked;
}

/* Reports the call and, when it is held, waits for the test. */
static void Meet(struct Asked asked, const char* call, const char* path)
{
    if (asked.hold || asked.report) Say(call, LeafOf(path));
    if (asked.hold) Wait();
}

static void* Next(const char* name)
{
    return dlsym(RTLD_NEXT, name);
}

#define BEFORE(call, path, failValue)             \
    do {                                          \
        struct Asked asked = Ask(call, path);     \
        if (asked.fail) {                         \
            errno = EIO;                          \
            return failValue;                     \
        }                                         \
        Meet(asked, call, path);                  \
    } while (0)

int rename(const char* from, const char* to)
{
    BEFORE("rename", to, -1);
    return ((int (*)(const char*, const char*))Next("rename"))(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to)
{
    BEFORE("rename", to, -1);
    return ((int (*)(int, const char*, int, const char*))Next("renameat"))(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags)
{
    BEFORE("rename", to, -1);
    return ((int (*)(int, const char*, int, const char*, unsigned))Next("renameat2"))(fromDir, from, toDir, to,
                                                                                       flags);
}

int flock(int fd, int operation)
{
    BEFORE("flock", "", -1);
    return ((int (*)(int, int))Next("flock"))(fd, operation);
}

int unlink(const char* path)
{
    BEFORE("unlink", path, -1);
    return ((int (*)(const char*))Next("unlink"))(path);
}

int sigaction(int sig, const struct sigaction* action, struct sigaction* before)
{
    BEFORE("sigaction", "", -1);
    return ((int (*)(int, const struct sigaction*, struct sigaction*))Next("sigaction"))(sig, action, before);
}

int sched_yield(void)
{
    BEFORE("sched_yield", "", -1);
    return ((int (*)(void))Next("sched_yield"))();
}

/* Opens: the file is opened first, then held or reported. */
static int AfterOpen(const char* path, int fd)
{
    if (fd < 0) return fd;
    struct Asked asked = Ask("openat", path);
    if (asked.fail) {
        close(fd);
        errno = EIO;
        return -1;
    }
    Meet(asked, "openat", path);
    return fd;
}

int listen(int fd, int backlog)
{
    int r = ((int (*)(int, int))Next("listen"))(fd, backlog);
    if (r == 0) {
        const int saved = errno;
        Meet(Ask("listen", ""), "listen", "");
        errno = saved;
    }
    return r;
}

/* A name looked up: what it found is held back until the test lets it go. */
static int AfterStat(const char* path, int result)
{
    if (result != 0) return result;
    const int saved = errno;
    struct Asked asked = Ask("stat", path);
    if (asked.fail) {
        errno = EIO;
        return -1;
    }
    Meet(asked, "stat", path);
    errno = saved;
    return result;
}

int stat(const char* path, struct stat* st)
{
    return AfterStat(path, ((int (*)(const char*, struct stat*))Next("stat"))(path, st));
}

int stat64(const char* path, struct stat64* st)
{
    return AfterStat(path, ((int (*)(const char*, struct stat64*))Next("stat64"))(path, st));
}

#define OPEN_MODE(flags, mode)                                          \
    mode_t mode = 0;                                                    \
    if ((flags) & (O_CREAT | __O_TMPFILE)) {                           \
        va_list args;                                                   \
        va_start(args, flags);                                          \
        mode = va_arg(args, mode_t);                                    \
        va_end(args);                                                   \
    }

int open(const char* path, int flags, ...)
{
    OPEN_MODE(flags, mode);
    int saved, fd = ((int (*)(const char*, int, ...))Next("open"))(path, flags, mode);
    saved = errno;
    fd = AfterOpen(path, fd);
    if (fd >= 0) errno = saved;
    return fd;
}

int open64(const char* path, int flags, ...)
{
    OPEN_MODE(flags, mode);
    int saved, fd = ((int (*)(const char*, int, ...))Next("open64"))(path, flags, mode);
    saved = errno;
    fd = AfterOpen(path, fd);
    if (fd >= 0) errno = saved;
    return fd;
}

int openat(int dir, const char* path, int flags, ...)
{
    OPEN_MODE(flags, mode);
    int saved, fd = ((int (*)(int, const char*, int, ...))Next("openat"))(dir, path, flags, mode);
    saved = errno;
    fd = AfterOpen(path, fd);
    if (fd >= 0) errno = saved;
    return fd;
}

int openat64(int dir, const char* path, int flags, ...)
{
    OPEN_MODE(flags, mode);
    int saved, fd = ((int (*)(int, const char*, int, ...))Next("openat64"))(dir, path, flags, mode);
    saved = errno;
    fd = AfterOpen(path, fd);
    if (fd >= 0) errno = saved;
    return fd;
}

ssize_t copy_file_range(int in, off_t* inOffset, int out, off_t* outOffset, size_t length, unsigned flags)
{
    ssize_t (*real)(int, off_t*, int, off_t*, size_t, unsigned) =
        (ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned))Next("copy_file_range");
    struct Asked asked = Ask("copy_file_range", "");
    if (asked.fail) {
        errno = EIO;
        return -1;
    }
    if (!asked.hold) {
        Meet(asked, "copy_file_range", "");
        return real(in, inOffset, out, outOffset, length, flags);
    }
    ssize_t done = real(in, inOffset, out, outOffset, length > 1 ? length / 2 : length, flags);
    const int saved = errno;
    Meet(asked, "copy_file_range", "");
    errno = saved;
    return done;
}
