// The process-wide side of kit/pendingoutput.h: the registry of the
// temporary files that exist now, which the exit and signal handlers
// remove, the handlers themselves, and SIGXFSZ set aside while outputs are
// open. Used by pendingoutput.cpp alone.
#ifndef KIT_PENDINGSIGNALS_H
#define KIT_PENDINGSIGNALS_H

#include <signal.h>

#include <string>

namespace kit::pending {

// The registry held by this thread, for a scope: the five signals that end
// a run held on this thread, and the handlers of other threads kept off the
// registry (one that comes meanwhile is raised again here at the end, so
// that it ends the run once the registry is as it should be: every output
// in place, or a new file registered). Only a handler removing the files
// makes it wait, and only for as long as the removal takes.
class RegistryHeld {
public:
    enum class Use {
        Change,          // register or forget a file, count an open set
        MakeOrCommit,    // make a temporary file, or put outputs in place
    };
    // With Use::MakeOrCommit it also waits while a handler is ending the
    // process (the temporary files removed): until the process ends, or
    // that handler's chained one returns. Nothing is made that nobody
    // would remove.
    explicit RegistryHeld(Use use);
    ~RegistryHeld();
    RegistryHeld(const RegistryHeld&) = delete;
    RegistryHeld& operator=(const RegistryHeld&) = delete;

private:
    sigset_t before_;
};

// With the registry held: installs the exit and signal handlers where they
// are not (the first time, or after the tool put its own in their place:
// that one then runs after them).
void installHandlers();

// With the registry held: makes `path` (a name from the current folder)
// known to the handlers; the copy it keeps, or nullptr when every slot is
// taken.
char* registerTemporary(const std::string& path);

// With the registry held: the handlers forget `registered` (a value of
// registerTemporary(), or nullptr), and it is freed.
void forgetTemporary(char* registered);

// Without the registry held: counts an open set of outputs in or out;
// SIGXFSZ is ignored while any is open.
void setSizeLimitSignalAside();
void restoreSizeLimitSignal();

// Removes every registered temporary file, unless a commit is under way,
// and lets none be made again: the process ends after this.
// Async-signal-safe.
void removeTemporariesBeforeTheEnd();

} // namespace kit::pending

#endif
