// The registry of temporary files and the handlers that remove them
// (pendingsignals.h).
//
// One atomic word, gRegistryState, says who acts on the registry now:
//   0       nobody;
//   -N      N signal handlers (on any threads) removing the files;
//   1       a thread that holds it (RegistryHeld): a commit, for which the
//           temporary names may hold earlier files, or a file registered
//           or forgotten;
//   1 + S   the same, during which signal S came on another thread: that
//           handler returned at once, and the holder raises S on itself
//           when it lets go.
// A handler never waits. A holder waits only while handlers remove the
// files, and (to make a file or commit) while gHandlersEnding says a
// handler removed them to end the process.
#include "pendingsignals.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace kit::pending {

namespace {

// The signals that end a run: each removes the temporary files first.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
constexpr int kEndingSignalCount = int(std::size(kEndingSignals));

// The temporary files that exist now: a slot holds a name of its own
// (malloc'd), or nullptr. Read by the handlers; written, and a name freed,
// only with the registry held.
std::atomic<char*> gSlots[256];

std::atomic<int> gRegistryState{0};

// Handlers that removed the temporary files to end the process and have
// not returned (a handler they ran may return).
std::atomic<int> gHandlersEnding{0};

// What those signals did before our handlers: the handler to run after
// ours. Written with the registry held, read by a handler that removes.
struct sigaction gHandlerBefore[kEndingSignalCount];
bool gExitHandlerInstalled = false;

// 1 while a handler runs the one that was there before: a handler
// installed later that calls back into ours ends the chain there.
std::atomic<int> gRunningHandlerBefore{0};

// Open sets of outputs, and what SIGXFSZ did before the first of them set
// it aside; changed with the registry held.
int gOpenSets = 0;
struct sigaction gSizeLimitBefore;

sigset_t endingSignals()
{
    sigset_t set;
    ::sigemptyset(&set);
    for (int sig : kEndingSignals)
        ::sigaddset(&set, sig);
    return set;
}

// For a handler that would remove the files (`sig`, or 0 for the exit
// handler): true when it may, and then endRemoval() once it has; false
// while a thread holds the registry, which then ends the run by `sig`
// once it lets go (0: nothing to hand on).
bool beginRemoval(int sig)
{
    int state = gRegistryState.load();
    for (;;) {
        if (state <= 0) {
            if (gRegistryState.compare_exchange_weak(state, state - 1))
                return true;
        } else if (state > 1 || sig == 0) {
            return false;
        } else if (gRegistryState.compare_exchange_weak(state, 1 + sig)) {
            return false;
        }
    }
}

void endRemoval()
{
    gRegistryState.fetch_add(1);
}

void unlinkRegistered()
{
    for (std::atomic<char*>& slot : gSlots)
        if (const char* name = slot.load())
            ::unlink(name);
}

// Runs the handler that was there before ours, or, where there was none,
// ends the process by the signal itself. Returns when that handler does.
void runHandlerBefore(int sig, siginfo_t* info, void* context)
{
    int i = 0;
    while (kEndingSignals[i] != sig)
        ++i;
    const struct sigaction& before = gHandlerBefore[i];
    const bool chain = gRunningHandlerBefore.exchange(1) == 0;
    if (chain && (before.sa_flags & SA_SIGINFO)) {
        before.sa_sigaction(sig, info, context);
    } else if (chain && before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
        before.sa_handler(sig);
    } else {
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        ::sigaction(sig, &byDefault, nullptr);
        sigset_t only;
        ::sigemptyset(&only);
        ::sigaddset(&only, sig);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(sig);
    }
    gRunningHandlerBefore = 0;
}

void onEndingSignal(int sig, siginfo_t* info, void* context)
{
    const int saved = errno;
    // While a thread holds the registry (a commit: the temporary names may
    // hold the earlier files) the files stay, and that thread ends the run
    // by this signal once it lets go.
    if (!beginRemoval(sig)) {
        errno = saved;
        return;
    }
    gHandlersEnding.fetch_add(1);
    unlinkRegistered();
    endRemoval();
    runHandlerBefore(sig, info, context);
    gHandlersEnding.fetch_sub(1);  // the handler before returned: the run goes on
    errno = saved;
}

} // namespace

RegistryHeld::RegistryHeld(Use use)
{
    const sigset_t ending = endingSignals();
    ::pthread_sigmask(SIG_BLOCK, &ending, &before_);
    for (;;) {
        int idle = 0;
        if (gRegistryState.compare_exchange_weak(idle, 1)) {
            if (use == Use::Change || gHandlersEnding.load() == 0)
                return;
            const int state = gRegistryState.exchange(0);
            if (state > 1)
                ::raise(state - 1);
        }
        ::sched_yield();
    }
}

RegistryHeld::~RegistryHeld()
{
    const int state = gRegistryState.exchange(0);
    if (state > 1)
        ::raise(state - 1);  // pending until the mask below lets it through
    ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

void installHandlers()
{
    if (!gExitHandlerInstalled) {
        gExitHandlerInstalled = true;
        std::atexit(removeTemporariesBeforeTheEnd);
    }
    struct sigaction ours {};
    ours.sa_sigaction = onEndingSignal;
    ours.sa_flags = SA_SIGINFO | SA_RESTART;
    ours.sa_mask = endingSignals();
    for (int i = 0; i < kEndingSignalCount; ++i) {
        struct sigaction now {};
        ::sigaction(kEndingSignals[i], nullptr, &now);
        if ((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == onEndingSignal)
            continue;
        if (!(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN)
            continue;  // nohup and the like: the signal does not end the run
        gHandlerBefore[i] = now;
        ::sigaction(kEndingSignals[i], &ours, nullptr);
    }
}

char* registerTemporary(const std::string& path)
{
    char* copy = ::strdup(path.c_str());
    if (!copy)
        return nullptr;
    for (std::atomic<char*>& slot : gSlots) {
        char* empty = nullptr;
        if (slot.compare_exchange_strong(empty, copy))
            return copy;
    }
    std::free(copy);
    return nullptr;
}

void forgetTemporary(char* registered)
{
    if (!registered)
        return;
    for (std::atomic<char*>& slot : gSlots) {
        char* mine = registered;
        if (slot.compare_exchange_strong(mine, nullptr))
            break;
    }
    std::free(registered);
}

void setSizeLimitSignalAside()
{
    RegistryHeld held(RegistryHeld::Use::Change);
    if (gOpenSets++ == 0) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGXFSZ, &ignore, &gSizeLimitBefore);
    }
}

void restoreSizeLimitSignal()
{
    RegistryHeld held(RegistryHeld::Use::Change);
    if (--gOpenSets == 0)
        ::sigaction(SIGXFSZ, &gSizeLimitBefore, nullptr);
}

void removeTemporariesBeforeTheEnd()
{
    if (beginRemoval(0)) {
        gHandlersEnding.fetch_add(1);
        unlinkRegistered();
        endRemoval();
    }
}

} // namespace kit::pending
