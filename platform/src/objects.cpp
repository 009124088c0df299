// The object table: events (named and unnamed) and thread latches of every
// process of this user that uses the layer, in one file "objects" of the
// namespace directory, mapped shared.
//
// Layout (host order, fixed size, version in the magic): a header with one
// robust process-shared mutex, the table of live processes, the event slots
// and the waiter records. Every change happens under the mutex; a process
// that dies holding it leaves it to the next locker (EOWNERDEAD is answered
// with pthread_mutex_consistent). A waiter blocks on the futex word of its own
// record, which a setter bumps after writing the waiter's result, so a wake is
// never lost and a hand-off goes to exactly one chosen waiter. Auto-reset
// hand-offs go to the oldest waiter (by ticket). References and waiters of
// processes that have died are dropped when the table is next used to create
// or open an object, or when a hand-off would pick them.
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "internal.h"
#ifdef ZV_TEST_HOOKS
#include "zv/testhooks.h"
#endif

namespace zv {
namespace detail {
namespace {

// Attach compares this with the mapped file, where 0 means a table not yet initialised. Processes
// share the structs below byte for byte, so a change to their layout needs a new value here; the
// size check alone misses a change that leaves sizeof(Table) the same.
constexpr uint32_t kMagic = 0x5A565031;   // "ZVP1": layout version 1
constexpr int kSlots = 512;
constexpr int kWaiters = 256;
constexpr int kProcs = 64;
// The limit is on processes per slot, not handles: further references from one process only raise
// the count in its single Ref.
constexpr int kRefs = 8;

struct ProcEntry {
    int32_t pid;
    uint32_t pad;
};
struct Ref {
    int32_t pid;
    uint32_t count;
};
// Slots are reused, so a SlotRef carries the generation as well as the index, and Valid compares
// both. Creating and freeing each add 1: a fresh slot is created as generation 1, freed to 2 and
// created again as 3, so a SlotRef still holding 1 no longer matches.
struct Slot {
    uint32_t inUse;
    uint32_t generation;
    uint8_t manual;
    uint8_t state;
    uint8_t named;
    uint8_t pad;
    char name[MaxObjectName + 1];
    Ref refs[kRefs];
};
// One blocked TableWait call. A setter fills in result but leaves inUse alone; the waiting thread
// clears it once it has read the result, so the record cannot be reassigned in between. wake is
// not reset between uses, so a waiter compares it with the value read at registration, not with 0.
struct Waiter {
    uint32_t inUse;
    int32_t pid;
    uint64_t ticket;
    uint32_t count;
    int32_t result;   // -1 while waiting, else the index handed over
    uint32_t slot[MAXIMUM_WAIT_OBJECTS];
    uint32_t generation[MAXIMUM_WAIT_OBJECTS];
    std::atomic<uint32_t> wake;
    uint32_t pad;
};
// Each process maps this at an address of its own, so the records refer to each other by index,
// pid and generation, not by pointer.
struct Table {
    std::atomic<uint32_t> magic;
    uint32_t size;
    pthread_mutex_t mutex;
    uint64_t nextTicket;
    ProcEntry procs[kProcs];
    Slot slots[kSlots];
    Waiter waiters[kWaiters];
};

Table* gTable = nullptr;
std::once_flag gAttachOnce;
// True only once this process has a row in procs. gTable can be set while this is false, namely
// when all rows are taken.
bool gAttached = false;

// Callers pass the plain FUTEX_WAIT and FUTEX_WAKE, without the private flag, because the waiter
// and the waker may be in different processes.
long Futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

// Signal 0 delivers nothing; kill only reports whether the pid can be signalled.
bool Alive(int32_t pid) { return pid > 0 && kill(pid, 0) == 0; }

class TableLock {
public:
    TableLock() {
        int rc = pthread_mutex_lock(&gTable->mutex);
        // Unless the mutex is marked consistent before it is unlocked, it becomes permanently
        // unusable for every process.
        if (rc == EOWNERDEAD) pthread_mutex_consistent(&gTable->mutex);
    }
    ~TableLock() { pthread_mutex_unlock(&gTable->mutex); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
};

void FreeSlot(Slot& s) {
    s.inUse = 0;
    s.generation++;
    s.state = 0;
    s.named = 0;
    s.name[0] = '\0';
    std::memset(s.refs, 0, sizeof s.refs);
}

// Erases a process from the table; the caller holds the lock. A slot left with no reference is
// freed on the way, so a caller holding a Slot must check inUse again afterwards. The pid is
// passed by value because callers hand in fields that these loops set to 0.
void ForgetPid(int32_t pid) {
    for (Slot& s : gTable->slots) {
        if (!s.inUse) continue;
        bool any = false;
        for (Ref& r : s.refs) {
            if (r.pid == pid) r = Ref{0, 0};
            if (r.pid != 0) any = true;
        }
        if (!any) FreeSlot(s);
    }
    for (Waiter& w : gTable->waiters) {
        if (w.inUse && w.pid == pid) w.inUse = 0;
    }
    for (ProcEntry& p : gTable->procs) {
        if (p.pid == pid) p.pid = 0;
    }
}

void PruneDead() {
    for (ProcEntry& p : gTable->procs) {
        if (p.pid != 0 && !Alive(p.pid)) ForgetPid(p.pid);
    }
}

void InitTable(Table* t) {
    std::memset(static_cast<void*>(t), 0, sizeof(Table));
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&t->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    t->size = sizeof(Table);
    t->nextTicket = 1;
    // The magic goes in last. A process that dies halfway through leaves it 0, and the next one to
    // attach starts the initialisation again.
    t->magic.store(kMagic, std::memory_order_release);
}

void Attach() {
    const std::string& ns = NamespaceDir();
    if (ns.empty()) return;
    std::string path = ns + "/objects";
    // O_NOFOLLOW refuses a symbolic link as the last part of the path; the fstat check below then
    // turns away whatever is not a regular file owned by this uid.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "zvplat: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) {
        std::fprintf(stderr, "zvplat: %s is not a file of this user\n", path.c_str());
        close(fd);
        return;
    }
    // Only the first user initialises the table; flock keeps that step to one process.
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    bool ok = true;
    // ftruncate extends a file with zeros, so a new table reads as magic 0 and is recognised below
    // as uninitialised.
    if (static_cast<size_t>(st.st_size) < sizeof(Table) && ftruncate(fd, sizeof(Table)) != 0) ok = false;
    void* p = ok ? mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (p == MAP_FAILED) {
        std::fprintf(stderr, "zvplat: cannot map %s: %s\n", path.c_str(), std::strerror(errno));
        flock(fd, LOCK_UN);
        close(fd);
        return;
    }
    Table* t = static_cast<Table*>(p);
    uint32_t magic = t->magic.load(std::memory_order_acquire);
    if (magic == 0) {
        InitTable(t);
    } else if (magic != kMagic || t->size != sizeof(Table)) {
        std::fprintf(stderr, "zvplat: %s was made by another version of the layer; remove it\n", path.c_str());
        munmap(p, sizeof(Table));
        flock(fd, LOCK_UN);
        close(fd);
        return;
    }
    flock(fd, LOCK_UN);
    // The mapping stays valid after the descriptor is closed.
    close(fd);
    // TableLock reaches the mutex through gTable, so this must be set before the lock is taken.
    // The flock is no longer needed, since the mutex is initialised by now.
    gTable = t;
    TableLock lock;
    PruneDead();
    int32_t me = getpid();
    ForgetPid(me);   // anything under our pid is left from an earlier process
    for (ProcEntry& pe : gTable->procs) {
        // The row is what lets PruneDead in other processes find this one after it has died and
        // drop its references.
        if (pe.pid == 0) {
            pe.pid = me;
            gAttached = true;
            return;
        }
    }
    std::fprintf(stderr, "zvplat: too many processes use %s\n", path.c_str());
}

bool EnsureTable() {
    // Attach runs once per process. A failure is not retried: gAttached stays false and each later
    // call fails here.
    std::call_once(gAttachOnce, Attach);
    if (!gAttached) {
        SetLastError(NamespaceDir().empty() ? ERROR_ACCESS_DENIED : ERROR_TOO_MANY_OBJECTS);
        return false;
    }
    return true;
}

// Adds one reference for this process, with the table locked. It returns false when the other
// processes in refs fill it and are all alive, or when the slot itself was freed during the
// clean-up.
bool AddRefLocked(Slot& s) {
    int32_t me = getpid();
    Ref* free = nullptr;
    for (Ref& r : s.refs) {
        if (r.pid == me) {
            r.count++;
            return true;
        }
        if (r.pid == 0 && !free) free = &r;
    }
    if (!free) {
        // Make room by dropping dead processes, then try once more.
        for (Ref& r : s.refs) {
            if (r.pid != 0 && !Alive(r.pid)) ForgetPid(r.pid);
        }
        for (Ref& r : s.refs) {
            if (r.pid == 0) {
                free = &r;
                break;
            }
        }
        // If the dead processes were the only holders, ForgetPid has freed the slot itself. There
        // is room then, but no object left to refer to.
        if (!free || !s.inUse) return false;
    }
    *free = Ref{me, 1};
    return true;
}

Slot* Valid(const SlotRef& ref) {
    if (ref.slot >= static_cast<uint32_t>(kSlots)) return nullptr;
    Slot& s = gTable->slots[ref.slot];
    if (!s.inUse || s.generation != ref.generation) return nullptr;
    return &s;
}

// Hands the slot to a waiter that WaitsOn has accepted. The result is the position in that
// waiter's own list: a wait on slots 7 and 4 that is given slot 4 gets result 1. A slot listed
// twice reports its first position.
void Give(Waiter& w, uint32_t slot) {
    for (uint32_t i = 0; i < w.count; ++i) {
        if (w.slot[i] == slot) {
            w.result = static_cast<int32_t>(i);
            break;
        }
    }
    // The bump covers a waiter that has released the lock but not yet gone to sleep: its
    // FUTEX_WAIT finds a word different from the one it read and returns at once.
    w.wake.fetch_add(1, std::memory_order_release);
    Futex(&w.wake, FUTEX_WAKE, INT_MAX, nullptr);
}

bool WaitsOn(const Waiter& w, uint32_t slot, uint32_t generation) {
    // A waiter that already has a result but has not run yet no longer counts. A second set of an
    // auto-reset event therefore goes to the next waiter, or into state, instead of being spent on
    // the same one.
    if (!w.inUse || w.result >= 0) return false;
    for (uint32_t i = 0; i < w.count; ++i) {
        if (w.slot[i] == slot && w.generation[i] == generation) return true;
    }
    return false;
}

// The oldest live waiter on the slot, or nullptr.
Waiter* OldestWaiter(uint32_t slot, uint32_t generation) {
    for (;;) {
        Waiter* best = nullptr;
        for (Waiter& w : gTable->waiters) {
            if (WaitsOn(w, slot, generation) && (!best || w.ticket < best->ticket)) best = &w;
        }
        if (!best || Alive(best->pid)) return best;
        // Dropping the dead process clears its waiter records, so the next pass picks a later
        // ticket. It may also free the slot, and then there is nothing left to wait on.
        ForgetPid(best->pid);
        if (!gTable->slots[slot].inUse) return nullptr;
    }
}

// An absolute time on the monotonic clock, so changes to the wall clock do not move it. With now
// at 10.7 s and ms = 1500, ns is 700000000 + 500000000 = 1200000000; its whole second is carried,
// which gives 12 s and 200000000 ns.
timespec Deadline(DWORD ms) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ns = now.tv_nsec + static_cast<long long>(ms % 1000) * 1000000LL;
    timespec d{now.tv_sec + static_cast<time_t>(ms / 1000) + static_cast<time_t>(ns / 1000000000LL),
               static_cast<long>(ns % 1000000000LL)};
    return d;
}

// Time left until the deadline; false when it has passed.
bool Remaining(const timespec& deadline, timespec* left) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond difference may be negative; summing in one unit settles the borrow. From 10.9
    // s to 12.2 s this is 2000000000 - 700000000 = 1300000000, split into 1 s and 300000000 ns.
    long long ns = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000000000LL +
                   (deadline.tv_nsec - now.tv_nsec);
    if (ns <= 0) return false;
    left->tv_sec = static_cast<time_t>(ns / 1000000000LL);
    left->tv_nsec = static_cast<long>(ns % 1000000000LL);
    return true;
}

}  // namespace

bool TableCreateEvent(bool manual, bool initial, const char* name, bool openOnly, SlotRef* out,
                      bool* existed) {
    *existed = false;
    // Slot::name has room for MaxObjectName characters and the terminator, and the strcpy below
    // relies on this check.
    if (name && std::strlen(name) > MaxObjectName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!EnsureTable()) return false;
    TableLock lock;
    // Pruning comes before the name search, so an event held only by dead processes is gone and is
    // not reported as existing.
    PruneDead();
    if (name) {
        for (uint32_t i = 0; i < static_cast<uint32_t>(kSlots); ++i) {
            Slot& s = gTable->slots[i];
            if (s.inUse && s.named && std::strcmp(s.name, name) == 0) {
                // An existing event keeps its own type and state; the manual and initial arguments
                // are ignored.
                if (!AddRefLocked(s)) {
                    SetLastError(ERROR_TOO_MANY_OBJECTS);
                    return false;
                }
                *out = SlotRef{i, s.generation};
                *existed = true;
                return true;
            }
        }
    }
    if (openOnly) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    for (uint32_t i = 0; i < static_cast<uint32_t>(kSlots); ++i) {
        Slot& s = gTable->slots[i];
        if (s.inUse) continue;
        // The generation has to survive the memset. Starting again from 0 could make an old
        // SlotRef match the new object.
        uint32_t generation = s.generation;
        std::memset(static_cast<void*>(&s), 0, sizeof s);
        s.generation = generation + 1;
        s.inUse = 1;
        s.manual = manual ? 1 : 0;
        s.state = initial ? 1 : 0;
        if (name) {
            s.named = 1;
            std::strcpy(s.name, name);
        }
        s.refs[0] = Ref{getpid(), 1};
        *out = SlotRef{i, s.generation};
        return true;
    }
    SetLastError(ERROR_TOO_MANY_OBJECTS);
    return false;
}

bool TableAddRef(const SlotRef& ref) {
    if (!EnsureTable()) return false;
    TableLock lock;
    Slot* s = Valid(ref);
    if (!s || !AddRefLocked(*s)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

// A stale or unknown reference is ignored without an error. The slot is freed only when no process
// holds an entry any more, not when this one has finished with it.
void TableRelease(const SlotRef& ref) {
    if (!gTable) return;
    TableLock lock;
    Slot* s = Valid(ref);
    if (!s) return;
    int32_t me = getpid();
    bool any = false;
    for (Ref& r : s->refs) {
        // With two references in this process the count goes 2, 1, 0, and only at 0 is the entry
        // given up.
        if (r.pid == me && r.count > 0 && --r.count == 0) r.pid = 0;
        if (r.pid != 0) any = true;
    }
    if (!any) FreeSlot(*s);
}

namespace {
// Set, reset or pulse with the table locked.
bool SignalLocked(const SlotRef& ref, int op) {
    // op is 0 for set, 1 for reset and 2 for pulse.
    Slot* s = Valid(ref);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (op == 1) {   // reset
        s->state = 0;
        return true;
    }
    if (s->manual) {
        // A manual-reset event releases every current waiter, and none of them uses it up.
        for (Waiter& w : gTable->waiters) {
            if (WaitsOn(w, ref.slot, ref.generation)) Give(w, ref.slot);
        }
        // A pulse leaves the event reset even if it was set before.
        s->state = (op == 0) ? 1 : 0;
        return true;
    }
    Waiter* w = OldestWaiter(ref.slot, ref.generation);
    if (w) {
        // The signal goes straight to the waiter and state stays 0, so no later wait can take the
        // same signal.
        Give(*w, ref.slot);
    } else if (op == 0 && s->inUse) {
        s->state = 1;   // a pulse with no waiter is lost
    }
    return true;
}
}  // namespace

bool TableSignal(const SlotRef& ref, int op) {
    if (!gTable) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    TableLock lock;
    return SignalLocked(ref, op);
}

// Returns the index of the object that ended the wait, or WAIT_TIMEOUT or WAIT_FAILED. The count
// must not exceed MAXIMUM_WAIT_OBJECTS, the size of the arrays in Waiter; WaitAny checks that.
DWORD TableWait(const SlotRef* refs, uint32_t count, DWORD milliseconds, const SlotRef* pulseFirst) {
    if (!gTable) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    Waiter* w = nullptr;
    uint32_t seen = 0;
    {
        TableLock lock;
        // All references are checked before the pulse, so a wait refused for a bad one has not
        // released anybody.
        for (uint32_t i = 0; i < count; ++i) {
            if (!Valid(refs[i])) {
                SetLastError(ERROR_INVALID_HANDLE);
                return WAIT_FAILED;
            }
        }
        // The pulse reaches only those already waiting, and this waiter is
        // registered before anyone can answer it.
        if (pulseFirst && !SignalLocked(*pulseFirst, 2)) return WAIT_FAILED;
        // The lowest index that is set wins, and only that one is consumed; other auto-reset
        // events that are set keep their state.
        for (uint32_t i = 0; i < count; ++i) {
            Slot& s = gTable->slots[refs[i].slot];
            if (s.state) {
                if (!s.manual) s.state = 0;
                return i;
            }
        }
        // A zero timeout only polls and never takes a waiter record.
        if (milliseconds == 0) return WAIT_TIMEOUT;
        for (Waiter& candidate : gTable->waiters) {
            if (!candidate.inUse) {
                w = &candidate;
                break;
            }
        }
        if (!w) {
            PruneDead();
            for (Waiter& candidate : gTable->waiters) {
                if (!candidate.inUse) {
                    w = &candidate;
                    break;
                }
            }
        }
        if (!w) {
            SetLastError(ERROR_TOO_MANY_OBJECTS);
            return WAIT_FAILED;
        }
        w->inUse = 1;
        w->pid = getpid();
        // Tickets are handed out under the lock, so their order is the order in which waits were
        // registered, across processes.
        w->ticket = gTable->nextTicket++;
        w->count = count;
        w->result = -1;
        for (uint32_t i = 0; i < count; ++i) {
            w->slot[i] = refs[i].slot;
            w->generation[i] = refs[i].generation;
        }
        seen = w->wake.load(std::memory_order_acquire);
    }
    // For INFINITE the deadline is a placeholder that is never compared.
    timespec deadline = Deadline(milliseconds == INFINITE ? 0 : milliseconds);
    // FUTEX_WAIT may return early, for instance on a signal, so its return value is not used. Each
    // pass decides from the record under the lock, and the fixed deadline keeps early returns from
    // lengthening the wait.
    for (;;) {
        timespec left{};
        bool timed = milliseconds != INFINITE;
        if (timed && !Remaining(deadline, &left)) left = timespec{0, 0};
        if (!timed || left.tv_sec != 0 || left.tv_nsec != 0) {
            Futex(&w->wake, FUTEX_WAIT, seen, timed ? &left : nullptr);
        }
        TableLock lock;
        // The result is looked at before the deadline. A hand-off that arrives just as time runs
        // out still counts; reporting a timeout would lose the signal, since the setter did not
        // store it in state.
        if (w->result >= 0) {
            DWORD r = static_cast<DWORD>(w->result);
            w->inUse = 0;
            return r;
        }
        if (timed && !Remaining(deadline, &left)) {
            w->inUse = 0;
            return WAIT_TIMEOUT;
        }
        seen = w->wake.load(std::memory_order_acquire);
    }
}

}  // namespace detail

// ---- events ----------------------------------------------------------------
namespace {
// Owns one table reference, taken before construction and given back in OnClose, not in a
// destructor.
class EventObject : public detail::HandleObject {
public:
    explicit EventObject(detail::SlotRef ref) : ref_(ref) {}
    bool WaitTarget(uint32_t* slot, uint32_t* generation) const override {
        *slot = ref_.slot;
        *generation = ref_.generation;
        return true;
    }
    void OnClose() override { detail::TableRelease(ref_); }
    const detail::SlotRef& Ref() const { return ref_; }

private:
    detail::SlotRef ref_;
};

// Takes over the caller's reference: the handle's object owns it from here, or it is released if
// no handle could be made.
HANDLE MakeEventHandle(const detail::SlotRef& ref) {
    HANDLE h = detail::AddHandle(std::make_shared<EventObject>(ref));
    if (!h) detail::TableRelease(ref);
    return h;
}

BOOL Signal(HANDLE h, int op) {
    auto e = detail::LookupAs<EventObject>(h);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return detail::TableSignal(e->Ref(), op) ? TRUE : FALSE;
}
}  // namespace

HANDLE CreateEventA(void* security, BOOL manualReset, BOOL initialState, LPCSTR name) {
    // Security attributes are not supported, so only null is accepted. A null name means an
    // unnamed event, while an empty one is an error.
    if (security != nullptr || (name && *name == '\0')) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    detail::SlotRef ref;
    bool existed = false;
    if (!detail::TableCreateEvent(manualReset != FALSE, initialState != FALSE, name, false, &ref, &existed)) {
        return nullptr;
    }
    HANDLE h = MakeEventHandle(ref);
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

// The access and inherit arguments are ignored. With openOnly set, the two false flags have no
// effect, as nothing is created.
HANDLE OpenEventA(DWORD, BOOL, LPCSTR name) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    detail::SlotRef ref;
    bool existed = false;
    if (!detail::TableCreateEvent(false, false, name, true, &ref, &existed)) return nullptr;
    return MakeEventHandle(ref);
}

BOOL SetEvent(HANDLE h) { return Signal(h, 0); }
BOOL ResetEvent(HANDLE h) { return Signal(h, 1); }
BOOL PulseEvent(HANDLE h) { return Signal(h, 2); }

namespace {
DWORD WaitAny(HANDLE pulse, DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    // Waiting for all objects is not supported: a true waitAll is refused even for a single
    // handle.
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr || waitAll) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::shared_ptr<EventObject> pulsed;
    if (pulse) {
        pulsed = detail::LookupAs<EventObject>(pulse);
        if (!pulsed) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    detail::SlotRef refs[MAXIMUM_WAIT_OBJECTS];
    // These pointers keep the handle objects alive for the whole wait, even if another thread
    // closes one of the handles meanwhile.
    std::shared_ptr<detail::HandleObject> keep[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < count; ++i) {
        keep[i] = detail::LookupHandle(handles[i]);
        if (!keep[i] || !keep[i]->WaitTarget(&refs[i].slot, &refs[i].generation)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    DWORD r = detail::TableWait(refs, count, milliseconds, pulsed ? &pulsed->Ref() : nullptr);
    // A thread suspended during its wait stops here, after the wait has been settled. The signal
    // it received is already its own and is returned once it resumes.
    detail::SuspendPoint();
    return r == WAIT_TIMEOUT || r == WAIT_FAILED ? r : WAIT_OBJECT_0 + r;
}
}  // namespace

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    return WaitAny(nullptr, count, handles, waitAll, milliseconds);
}

DWORD PulseEventAndWait(HANDLE pulse, DWORD count, const HANDLE* handles, DWORD milliseconds) {
    // WaitAny reads a null pulse as no pulse at all, so it has to be refused here.
    if (!pulse) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return WaitAny(pulse, count, handles, FALSE, milliseconds);
}

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) {
    return WaitForMultipleObjects(1, &h, FALSE, milliseconds);
}

int WaiterCount(HANDLE h) {
    auto object = detail::LookupHandle(h);
    detail::SlotRef ref;
    // -1 stands for a handle that cannot be waited on or a table that was never attached, as
    // distinct from 0 waiters.
    if (!object || !object->WaitTarget(&ref.slot, &ref.generation) || !detail::gTable) return -1;
    detail::TableLock lock;
    int n = 0;
    for (const detail::Waiter& w : detail::gTable->waiters) {
        if (detail::WaitsOn(w, ref.slot, ref.generation)) ++n;
    }
    return n;
}

#ifdef ZV_TEST_HOOKS
// Only in the static test build of the layer (zvplat_testhooks), never in
// libzvplat.so.
void test::HoldObjectTableLock() {
    if (!detail::EnsureTable()) return;
    // Returns with the mutex still held, so other users of the table block until the holding
    // thread ends; the robust mutex then passes to the next locker.
    int rc = pthread_mutex_lock(&detail::gTable->mutex);
    if (rc == EOWNERDEAD) pthread_mutex_consistent(&detail::gTable->mutex);
}
#endif

}  // namespace zv
