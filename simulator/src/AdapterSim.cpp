// The simulated adapter: see AdapterSim.h for the model. One mutex guards
// all state; target waits and host stream reads wait on one condition
// variable that every change signals.
#include "usb2exi/AdapterSim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "kit/byteorder.h"
#include "kit/cmdline.h"

namespace usb2exi::sim {

namespace {

// The text is cut at 255 characters, so pieces of open length, such as the reply bytes of a vendor
// request, are appended to the finished string instead of being passed through here.
std::string Fmt(const char* format, auto... args)
{
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, format, args...);
    return buffer;
}

// Guards every index into channels_ that comes from a caller's channel number. Channel 0 has a
// table entry but cannot be opened, so it counts as invalid here.
bool ValidChannel(int channel) { return channel >= 1 && channel <= 15; }

// The channel an MCC command names.
int IndexChannel(const VendorRequestRecord& r) { return IndexHighByte(r.index); }

// Opens the folder that holds the last component of `path` and returns its
// descriptor (O_PATH), with that component in `leaf`; -1 with the reason in
// `why` otherwise. The folders are opened one by one from "/" or the current
// folder, each without following a link: a link on the way is followed here
// only when this user or root owns it (another user could have put it in a
// folder of theirs, pointing where only this user may write), read from the
// link itself so it cannot be swapped between the check and the read.
int OpenTraceFolder(const std::string& path, std::string* leaf, std::string* why)
{
    // Empty names between slashes are dropped: "/a//b/" gives "a" and "b".
    auto split = [](const std::string& text) {
        std::vector<std::string> names;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('/', at);
            if (end == std::string::npos) end = text.size();
            if (end > at) names.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return names;
    };
    // For "logs/run/trace.txt" the leaf becomes "trace.txt" and "logs" and "run" are left to walk.
    // An empty path gives no names; that is tested first because back() needs at least one
    // character.
    std::vector<std::string> names = split(path);
    // A name ending in '/' names a folder: its last component is ".".
    if (names.empty() || path.back() == '/') names.push_back(".");
    *leaf = names.back();
    names.pop_back();
    std::deque<std::string> ahead(names.begin(), names.end());

    // The descriptor serves as the base for the openat and fstatat calls that follow, and O_PATH
    // is enough for that.
    int dir = ::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        *why = std::strerror(errno);
        return -1;
    }
    // Counts links over the whole walk, not per component, so links that point at each other end
    // with ELOOP instead of looping for ever.
    int links = 0;
    while (!ahead.empty()) {
        const std::string name = ahead.front();
        ahead.pop_front();
        // With O_PATH and O_NOFOLLOW a link is opened as itself. The fstat below and the later
        // readlinkat with an empty name then look at this same object, whatever the name leads to
        // by then.
        int fd = ::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st{};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            *why = std::strerror(errno);
            if (fd >= 0) ::close(fd);
            ::close(dir);
            return -1;
        }
        // A folder becomes the new base, and the descriptor of the one before it is closed, so the
        // walk holds one base at a time.
        if (S_ISDIR(st.st_mode)) {
            ::close(dir);
            dir = fd;
            continue;
        }
        if (!S_ISLNK(st.st_mode)) {
            *why = std::strerror(ENOTDIR);
        } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
            *why = "passes through " + name + ", a symbolic link owned by another user";
        } else if (++links > 40) {
            *why = std::strerror(ELOOP);
        } else {
            // Two bytes more than the length fstat gave. A result that fills the buffer means the
            // text is longer than reported and may be cut, so it is refused: for a length of 10
            // the buffer is 12, and 12 bytes read is an error.
            std::vector<char> target(size_t(st.st_size) + 2);
            ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
            if (n < 0 || size_t(n) >= target.size()) {
                *why = n < 0 ? std::strerror(errno) : "a symbolic link on the way changed";
            } else {
                ::close(fd);
                const std::string to(target.data(), size_t(n));
                std::vector<std::string> more = split(to);
                // The link's own components go before those still ahead. With "a/b/c/f" and b
                // linking to "../x", the list {c} becomes {.., x, c}. They are resolved from
                // `dir`, which is still the folder that holds the link.
                ahead.insert(ahead.begin(), more.begin(), more.end());
                // An absolute target restarts the walk at "/". Should that open fail, the old base
                // and the link are already closed, so nothing is left to release.
                if (!to.empty() && to[0] == '/') {
                    int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                    ::close(dir);
                    dir = root;
                    if (dir < 0) {
                        *why = std::strerror(errno);
                        return -1;
                    }
                }
                continue;
            }
        }
        ::close(fd);
        ::close(dir);
        return -1;
    }
    // The caller owns the descriptor and must close it.
    return dir;
}

} // namespace

// Gives a stream that appends to `path`, which the caller must fclose, or nullptr with the path
// and the reason in `error` (which may be null). It walks to the folder, looks at the name, opens
// it relative to that folder, then looks at both the descriptor and the name again before trusting
// the result.
std::FILE* OpenTraceFile(const std::string& path, std::string* error)
{
    auto refuse = [&](const std::string& why) -> std::FILE* {
        if (error) *error = path + ": " + why;
        return nullptr;
    };
    std::string leaf, why;
    const int dir = OpenTraceFolder(path, &leaf, &why);
    if (dir < 0) return refuse(why);
    // An existing name that is not a regular file is refused before any open
    // (opening a device may act on it); the open follows no link, does not
    // wait for a FIFO's reader, and its descriptor is checked again. A file
    // with another hard link could be someone else's file linked in here:
    // a file this open did not create must have one link and still be the
    // file the name leads to, both seen after the open (a link removed
    // between the open and the look would otherwise pass).
    struct stat st{};
    // A failed look is not an error here: the usual case is a name that does not exist yet, which
    // the open below creates. A leaf of "." is a folder and ends here.
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        ::close(dir);
        return refuse(S_ISLNK(st.st_mode) ? "is a symbolic link, not a regular file" : "not a regular file");
    }
    // O_APPEND keeps earlier traces and puts each write at the file's end.
    constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    // O_EXCL makes success mean that this call created the file, which exempts it from the link
    // and name checks below. The second open leaves out O_CREAT, so a file removed in between
    // gives an error instead of being created without `created` saying so.
    int fd = ::openat(dir, leaf.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    const bool created = fd >= 0;
    if (!created && errno == EEXIST) fd = ::openat(dir, leaf.c_str(), kFlags);
    // Kept aside because the close below may change errno.
    const int openError = errno;
    if (fd < 0) {
        ::close(dir);
        return refuse(openError == ELOOP ? "is a symbolic link, not a regular file" : std::strerror(openError));
    }
    // O_NONBLOCK was wanted for the open alone; it is taken off again so that trace writes behave
    // as usual.
    int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        ::close(dir);
        return refuse("not a regular file");
    }
    // Device and inode together identify a file, so equal pairs mean that the name still leads to
    // what was opened.
    struct stat named{};
    const bool stillNamed = ::fstatat(dir, leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                            named.st_dev == st.st_dev && named.st_ino == st.st_ino;
    ::close(dir);
    // The link count is taken from two looks, through the descriptor and through the name. A
    // second link seen in either one refuses the file.
    if (!created && (st.st_nlink > 1 || (stillNamed && named.st_nlink > 1))) {
        ::close(fd);
        return refuse("has more than one hard link");
    }
    if (!created && !stillNamed) {
        ::close(fd);
        return refuse("changed while it was opened");
    }
    // From here the stream owns the descriptor and fclose closes it; if fdopen fails it must still
    // be closed by hand.
    std::FILE* f = ::fdopen(fd, "a");
    if (!f) {
        ::close(fd);
        return refuse(std::strerror(errno));
    }
    return f;
}

// A trace file that cannot be opened is not reported from here: traceFile_ stays null and the
// trace goes to memory alone. A caller that needs the reason can call OpenTraceFile itself.
AdapterSim::AdapterSim(Options options) : options_(std::move(options)), memory_(kMemorySize, 0)
{
    if (!options_.traceFile.empty()) traceFile_ = OpenTraceFile(options_.traceFile, nullptr);
}

AdapterSim::~AdapterSim()
{
    if (traceFile_) std::fclose(traceFile_);
}

// ---------------------------------------------------------------------------
// Table and events

// The table's entries lie in adapter memory as MccChannelEntry records.
MccChannelEntry AdapterSim::EntryLocked(int channel) const
{
    // Copied out with memcpy because the table is plain bytes in memory_. With four-byte entries
    // channel 3 lies at 0x700 + 12 = 0x70C. The caller holds the mutex and has checked the
    // channel; nothing is checked here.
    MccChannelEntry e;
    std::memcpy(&e, &memory_[kChannelTableAddress + sizeof e * channel], sizeof e);
    return e;
}

// The signal matters to TargetWaitState, which watches the connect byte of the entry.
void AdapterSim::SetEntry(int channel, const MccChannelEntry& e)
{
    std::memcpy(&memory_[kChannelTableAddress + sizeof e * channel], &e, sizeof e);
    changed_.notify_all();
}

// First fit from block 1 over the windows the table names.
int AdapterSim::AllocateBlocks(int blocks) const
{
    // Block 0 counts as used from the start because the channel table at 0x700 lies inside it.
    // With blocks 1-3 and 6-7 taken, a request for three skips the gap at 4-5 and gets 8, if
    // memory reaches that far.
    bool used[kBlockCount] = {};
    used[0] = true;
    for (int ch = 1; ch < kMccChannelCount; ++ch) {
        MccChannelEntry e = EntryLocked(ch);
        for (int b = e.top; b < e.top + e.length && b < kBlockCount; ++b) used[b] = true;
    }
    for (int start = 1; start + blocks <= kBlockCount; ++start) {
        bool fits = true;
        // On a used block `start` jumps to that block and the outer loop steps past it, since no
        // run that contains it can fit.
        for (int b = start; b < start + blocks; ++b)
            if (used[b]) { fits = false; start = b; break; }
        if (fits) return start;
    }
    return -1;
}

// Queues an event for the host, to be fetched with MccGetEvent. A set mask bit suppresses: group 0
// events are dropped when their code shares a bit with the channel's mask, other groups when
// kEvUserNotify is set. Masked events return first, so they do not use up the count of events to
// drop.
void AdapterSim::PostHost(int group, int channel, uint32_t code)
{
    if (ValidChannel(channel)) {
        uint16_t mask = channels_[channel].mask;
        if (group == 0 && (code & mask) != 0) return;
        if (group != 0 && (mask & kEvUserNotify) != 0) return;
    }
    if (dropHostEvents_ > 0) {
        --dropHostEvents_;
        return;
    }
    // The event is queued now but shows after the delay. Readers look at the front entry alone, so
    // an event with a long delay also holds back those behind it and the order is kept.
    hostQueue_.push_back({PackHostEvent(group, channel, code),
                          std::chrono::steady_clock::now() + std::chrono::milliseconds(hostEventDelayMs_)});
    changed_.notify_all();
}

// Waiting target calls scan the queue again after the signal. An event that no filter matches
// stays queued until a later wait takes it or a reboot clears the queue.
void AdapterSim::PostTarget(TargetEvent::Kind kind, int channel, uint32_t code)
{
    targetQueue_.push_back({kind, channel, code});
    changed_.notify_all();
}

// This simulator's model of a reboot: until the host has noted it (cleared
// bit 31), what the host posts to the target (its channel notifications and
// the completion words of its transfers) is meant for the program that is
// gone, and the next program never gets it.
void AdapterSim::PostFromHost(TargetEvent::Kind kind, int channel, uint32_t code)
{
    // The bit is cleared by MccClearStatus. System notifications, pings and channel state events
    // go straight to PostTarget and are queued in either case.
    if (!(status_ & kStatusReboot)) PostTarget(kind, channel, code);
}

// The first side to open gets a window of `blocks` blocks; the second joins that window and its
// own `blocks` is ignored. If the host opens channel 3 with two blocks on an empty table, the
// entry becomes top 1, length 2, one side. When the target then opens channel 3 the entry turns
// connected and both queues get kEvConnected. A side that closed and opens again while the other
// stayed also rejoins the old window.
uint8_t AdapterSim::OpenSide(bool host, int channel, int blocks)
{
    if (!ValidChannel(channel)) return kRefuseBadChannel;
    ChannelSides& c = channels_[channel];
    bool& mine = host ? c.host : c.target;
    bool other = host ? c.target : c.host;
    if (mine) return kRefuseAlreadyOpen;
    MccChannelEntry e = EntryLocked(channel);
    // A new host open starts with nothing masked. This comes before the events are posted, so a
    // mask left from an earlier session cannot swallow kEvConnected.
    if (host) c.mask = 0;
    if (!other) {
        if (blocks <= 0) return kRefuseNoBlocks;
        int top = AllocateBlocks(blocks);
        if (top < 0) return kRefuseNoBlocks;
        mine = true;
        SetEntry(channel, {uint8_t(top), uint8_t(blocks), MCC_STATE_ONE_SIDE, 0});
        return 0;
    }
    mine = true;
    e.connect = MCC_STATE_CONNECTED;
    SetEntry(channel, e);
    PostHost(0, channel, kEvConnected);
    PostTarget(TargetEvent::Channel, channel, kEvConnected);
    return 0;
}

// While the other side is still open the window stays reserved and the entry goes to the closing
// state. The second close clears the entry, and its zero length is what makes the blocks free for
// AllocateBlocks.
uint8_t AdapterSim::CloseSide(bool host, int channel)
{
    if (!ValidChannel(channel)) return kRefuseBadChannel;
    ChannelSides& c = channels_[channel];
    bool& mine = host ? c.host : c.target;
    bool other = host ? c.target : c.host;
    if (!mine) return kRefuseNotOpen;
    mine = false;
    MccChannelEntry e = EntryLocked(channel);
    if (other) {
        e.connect = MCC_STATE_CLOSING;
        SetEntry(channel, e);
        if (host)
            PostTarget(TargetEvent::Channel, channel, kEvDisconnected);
        else
            PostHost(0, channel, kEvDisconnected);
    } else {
        SetEntry(channel, {});
    }
    return 0;
}

// The lock is one flag in the table entry, shared by both sides, and the side that asks must have
// the channel open. Either side can overwrite the other's setting, and setting the same value
// again succeeds.
uint8_t AdapterSim::LockSide(bool host, int channel, bool lock)
{
    if (!ValidChannel(channel)) return kRefuseBadChannel;
    ChannelSides& c = channels_[channel];
    if (!(host ? c.host : c.target)) return kRefuseNotOpen;
    MccChannelEntry e = EntryLocked(channel);
    e.lock = lock ? 1 : 0;
    SetEntry(channel, e);
    // With firmware up to kMccOldFirmware the flag changes in the table and no event tells the
    // other side.
    if (options_.firmwareVersion > kMccOldFirmware) {
        uint32_t code = lock ? kEvLocked : kEvUnlocked;
        if (host && c.target) PostTarget(TargetEvent::Channel, channel, code);
        if (!host && c.host) PostHost(0, channel, code);
    }
    return 0;
}

// The host rewrote the table through plain memory (old firmware close):
// follow what it wrote.
void AdapterSim::ReconcileTable()
{
    // Brings the open flags in channels_ into line with the table. It does not post events, so the
    // target sees such a close through the connect state or through what the host sends it.
    for (int ch = 1; ch < kMccChannelCount; ++ch) {
        MccChannelEntry e = EntryLocked(ch);
        ChannelSides& c = channels_[ch];
        if (e.connect == MCC_STATE_CLOSED) {
            c.host = c.target = false;
        } else if (e.connect == MCC_STATE_CLOSING && c.host && c.target) {
            // With both sides still marked open, a closing state that came in through the host's
            // write means that the host is the side that left.
            c.host = false;
        }
    }
    changed_.notify_all();
}

// Goes through CloseSide, so for each channel the host still has open it is told of the disconnect
// and the window stays reserved until it closes too.
void AdapterSim::CloseTargetSides()
{
    for (int ch = 1; ch < kMccChannelCount; ++ch)
        if (channels_[ch].target) CloseSide(false, ch);
}

// There is no timer behind the automatic init: the first status read at or after the due time sets
// the bit. The caller holds the mutex.
uint32_t AdapterSim::StatusLocked()
{
    if (initDue_ && std::chrono::steady_clock::now() >= *initDue_) {
        status_ |= kStatusTargetInit;
        initDue_.reset();
    }
    // The event bit is worked out from the queue at each read and not kept in status_, so it
    // cannot disagree with what MccGetEvent would return.
    uint32_t s = status_ & ~kStatusEvent;
    if (HostEventReady()) s |= kStatusEvent;
    return s;
}

bool AdapterSim::HostEventReady() const
{
    return !hostQueue_.empty() && std::chrono::steady_clock::now() >= hostQueue_.front().visible;
}

// Uses up one count of the first matching fault, in the order they were injected. A fault with a
// negative code matches each call of its kind; callers without a code pass -1, which a fault bound
// to a code does not match. A fault with count 2 therefore hits two calls and is then removed.
bool AdapterSim::TakeFault(FaultOp op, int code, Fault* out)
{
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->op != op || (it->code >= 0 && it->code != code)) continue;
        *out = *it;
        if (--it->count <= 0) faults_.erase(it);
        return true;
    }
    return false;
}

// Turns a channel offset into an adapter address. With top 3 and length 2 the window is 16384
// bytes from 0x6000: offset 8192 with size 8192 gives 0x8000, and size 8193 is refused. A closed
// channel has length 0 and accepts nothing but an empty range at offset 0.
bool AdapterSim::WindowRange(int channel, uint32_t offset, uint32_t size, uint32_t* address) const
{
    if (!ValidChannel(channel)) return false;
    MccChannelEntry e = EntryLocked(channel);
    uint64_t window = uint64_t(e.length) * kMccBlockSize;
    // Summed in 64 bits, because a large offset plus a size could wrap round in 32 bits and seem
    // to fit.
    if (uint64_t(offset) + size > window) return false;
    *address = uint32_t(e.top) * kMccBlockSize + offset;
    return true;
}

// Completes the line and stores it, with the mutex held by the caller. A 64-byte read of the
// channel table on handle 3 ends as "h=3 read address=0x00000700 size=64 moved=64 ok".
void AdapterSim::Record(TraceEntry t)
{
    // Plain texts for calls that ended before they could describe themselves, such as a read on an
    // unknown handle.
    if (t.text.empty()) {
        switch (t.kind) {
        case TraceEntry::Open: t.text = "open"; break;
        case TraceEntry::Close: t.text = "close"; break;
        case TraceEntry::Ioctl: t.text = Fmt("ioctl 0x%06X", t.code); break;
        case TraceEntry::Read: t.text = Fmt("read size=%u", t.size); break;
        case TraceEntry::Write: t.text = Fmt("write size=%u", t.size); break;
        case TraceEntry::Target: t.text = "target"; break;
        case TraceEntry::Wait: t.text = "wait"; break;
        }
    }
    if (t.kind != TraceEntry::Target && t.kind != TraceEntry::Wait)
        t.text = Fmt("h=%llu ", (unsigned long long)t.handle) + t.text;
    if (t.kind == TraceEntry::Read || t.kind == TraceEntry::Write) t.text += Fmt(" moved=%u", t.moved);
    // A wait's line says that it begins; its outcome is the call's own line
    // (or none).
    if (t.kind != TraceEntry::Wait) t.text += t.ok ? " ok" : Fmt(" fail=%u", t.error);
    // Flushed line by line, so the file can be followed while the daemon runs and keeps its last
    // lines if the process is killed.
    if (traceFile_) {
        std::fprintf(traceFile_, "%s\n", t.text.c_str());
        std::fflush(traceFile_);
    }
    // The file keeps everything; memory only the latest entries, so a busy
    // poll over hours does not grow the daemon without bound.
    if (options_.traceLimit == 0) return;
    if (trace_.size() >= options_.traceLimit) trace_.pop_front();
    trace_.push_back(std::move(t));
}

// Recorded under the lock just before the call's first wait slice: whoever
// sees the line (the trace takes the same lock) knows the call is waiting,
// or has been woken since.
void AdapterSim::RecordWait(int channel, std::string text)
{
    Record({.kind = TraceEntry::Wait, .channel = channel, .text = std::move(text)});
}

// ---------------------------------------------------------------------------
// Driver side

bool AdapterSim::HostOpen(bool exclusive, uint64_t* handle, uint32_t* error)
{
    Lock lock(mutex_);
    TraceEntry t{.kind = TraceEntry::Open};
    t.text = Fmt("open exclusive=%d", exclusive ? 1 : 0);
    Fault f;
    uint32_t err = 0;
    // An absent adapter is checked before the faults, so a fault injected for opens is not used up
    // while the adapter is gone.
    if (!present_) {
        err = kErrFileNotFound;
    } else if (TakeFault(FaultOp::Open, -1, &f)) {
        err = f.error;
    } else {
        // One exclusive handle keeps out each further open, and an exclusive open needs that no
        // handle is open at all.
        bool anyExclusive = false;
        for (auto& [h, s] : handles_) anyExclusive |= s.exclusive;
        if (anyExclusive || (exclusive && !handles_.empty())) {
            err = kErrSharingViolation;
            ++counters_.exclusiveRefusals;
        }
    }
    if (err) {
        t.ok = false;
        t.error = err;
        *error = err;
        Record(std::move(t));
        return false;
    }
    // Numbers come from a counter and are not handed out again, so a handle used after its close
    // fails with kErrInvalidHandle instead of reaching a newer one.
    uint64_t h = nextHandle_++;
    handles_[h].exclusive = exclusive;
    t.handle = h;
    Record(std::move(t));
    *handle = h;
    return true;
}

void AdapterSim::HostClose(uint64_t handle)
{
    Lock lock(mutex_);
    // Closing an unknown handle leaves no trace line. The signal below wakes a stream read that
    // waits on this handle; it then finds the handle gone and ends.
    if (handles_.erase(handle)) Record({.kind = TraceEntry::Close, .handle = handle});
    changed_.notify_all();
}

// Checks the handle, then the injected faults, then runs the control code. The set-address codes
// only store an address on the handle, which the next HostRead or HostWrite uses. Vendor requests
// go on to VendorRequest, which records the trace entry itself.
bool AdapterSim::HostIoctl(uint64_t handle, uint32_t code, const void* in, uint32_t inSize, void* out,
                           uint32_t outSize, uint32_t* returned, uint32_t* error)
{
    Lock lock(mutex_);
    TraceEntry t{.kind = TraceEntry::Ioctl, .handle = handle, .code = code, .outSize = out ? outSize : 0};
    const auto* inBytes = static_cast<const uint8_t*>(in);
    if (in && inSize) t.in.assign(inBytes, inBytes + inSize);
    *returned = 0;
    // Moves the entry into the trace, so a caller must return at once. A call that has no text yet
    // is shown with its input bytes.
    auto fail = [&](uint32_t err) {
        t.ok = false;
        t.error = err;
        *error = err;
        if (t.text.empty()) t.text = Fmt("ioctl 0x%06X in=%s", code, kit::hex(t.in).c_str());
        Record(std::move(t));
        return false;
    };
    auto it = handles_.find(handle);
    if (it == handles_.end()) return fail(kErrInvalidHandle);
    HandleState& hs = it->second;
    // Some call came between setting an address and the transfer meant for it on this handle. This
    // is counted for tests and does not make the call fail.
    if ((hs.readArmed || hs.writeArmed) && code != IOCTL_USB2EXI_SET_WRITE_ADDRESS &&
        code != IOCTL_USB2EXI_SET_READ_ADDRESS)
        ++counters_.interleavedCalls;
    Fault f;
    if (TakeFault(FaultOp::Ioctl, int(code), &f)) return fail(f.error);

    switch (code) {
    case IOCTL_USB2EXI_READ_STATUS: {
        t.text = "status";
        if (outSize < 4 || !out) return fail(kErrInvalidParameter);
        // Worked out before the fault is looked at, so an init that has come due takes effect even
        // when the answer is replaced. A fault with a status word makes the call succeed with that
        // word; one without makes it fail.
        uint32_t word = StatusLocked();
        if (TakeFault(FaultOp::Status, -1, &f)) {
            if (!f.statusWord) return fail(f.error);
            word = *f.statusWord;
        }
        kit::storeLe32(static_cast<uint8_t*>(out), word);
        *returned = 4;
        t.text = Fmt("status 0x%08X", word);
        Record(std::move(t));
        return true;
    }
    case IOCTL_USB2EXI_SET_WRITE_ADDRESS:
    case IOCTL_USB2EXI_SET_READ_ADDRESS: {
        bool write = code == IOCTL_USB2EXI_SET_WRITE_ADDRESS;
        if (!in || (inSize != 4 && inSize != 8)) return fail(kErrInvalidParameter);
        AddressRecord a{};   // the one-word form fills the address alone
        std::memcpy(&a, inBytes, inSize);
        t.address = a.address;
        // The length of the input alone tells whether the next transfer posts a completion word.
        t.hasCompletion = inSize == sizeof a;
        if (t.hasCompletion) t.completion = a.completion;
        t.text = t.hasCompletion ? Fmt("%s address=0x%08X completion=0x%08X", write ? "setwrite" : "setread",
                                       t.address, t.completion)
                                 : Fmt("%s address=0x%08X", write ? "setwrite" : "setread", t.address);
        // Armed holds for a single transfer, while haveWrite or haveRead stays set once an address
        // was given. Setting the address twice without a transfer between is counted, and the
        // later address wins.
        bool& armed = write ? hs.writeArmed : hs.readArmed;
        if (armed) ++counters_.addressOverwrites;
        armed = true;
        if (write) {
            hs.haveWrite = true;
            hs.writeAddress = t.address;
            hs.writeCompletion = t.hasCompletion ? std::optional<uint32_t>(t.completion) : std::nullopt;
        } else {
            hs.haveRead = true;
            hs.readAddress = t.address;
            hs.readCompletion = t.hasCompletion ? std::optional<uint32_t>(t.completion) : std::nullopt;
        }
        Record(std::move(t));
        return true;
    }
    case IOCTL_USB2EXI_VENDOR_REQUEST: {
        VendorRequestRecord r;
        // The record must be exactly eight bytes and the output must hold the full reply length,
        // because VendorRequest copies that many bytes without a further check.
        if (!in || inSize != sizeof r || !kit::readRecord({inBytes, inSize}, 0, r)) return fail(kErrInvalidParameter);
        if (r.length > 0 && (!out || outSize < r.length)) return fail(kErrInvalidParameter);
        return VendorRequest(t, r, static_cast<uint8_t*>(out), outSize, returned, error, lock);
    }
    default:
        return fail(kErrInvalidFunction);
    }
}

// Reads adapter memory at the handle's address, or the target's stream when the address was set in
// the special stream form. `abandoned` may be empty; when given it is asked during a stream wait
// whether the caller has gone.
bool AdapterSim::HostRead(uint64_t handle, void* buffer, uint32_t size, uint32_t* moved, uint32_t* error,
                          const WaitAbandoned& abandoned)
{
    Lock lock(mutex_);
    TraceEntry t{.kind = TraceEntry::Read, .handle = handle, .size = size};
    *moved = 0;
    auto fail = [&](uint32_t err) {
        t.ok = false;
        t.error = err;
        *error = err;
        Record(std::move(t));
        return false;
    };
    auto it = handles_.find(handle);
    if (it == handles_.end()) return fail(kErrInvalidHandle);
    HandleState& hs = it->second;
    // Must be settled before readArmed is cleared below. Each piece of a stream therefore needs
    // its own set-read call with address 0 and completion 0xFFFFFFFF; a read without it goes to
    // memory.
    bool stream = hs.readArmed && hs.readAddress == kStreamReadAddress && hs.readCompletion &&
                  *hs.readCompletion == kStreamReadCompletion;
    t.address = hs.readAddress;
    if (!hs.readArmed) ++counters_.unarmedTransfers;
    // Cleared before the checks that can fail, so a failed read uses up the arming too.
    hs.readArmed = false;
    if (!hs.haveRead) return fail(kErrInvalidParameter);
    Fault f;
    // A fault with a negative shortTo fails the read. Otherwise the read succeeds with fewer
    // bytes: size 512 and shortTo 100 moves 100.
    bool shortened = TakeFault(FaultOp::Read, -1, &f);
    if (shortened && f.shortTo < 0) return fail(f.error);
    uint32_t n = shortened ? std::min<uint32_t>(size, uint32_t(f.shortTo)) : size;

    if (stream) {
        t.text = Fmt("read stream ch=%d size=%u", upChannel_, size);
        if (upChannel_ < 1 || upChannel_ > 15 || upLeft_ == 0) return fail(kErrInvalidParameter);
        // A read gets no more than is left of what StreamReadStart announced, so the last piece
        // may be shorter than asked.
        n = uint32_t(std::min<uint64_t>(n, upLeft_));
        auto& up = channels_[upChannel_].up;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.streamTimeoutMs);
        bool gone = false;
        // A reboot during the wait raises reboots_. Without this copy the read could wait on and
        // return bytes of the new program as if they belonged to the old stream.
        const uint64_t reboots = reboots_;
        if (up.size() < n)
            RecordWait(upChannel_, Fmt("h=%llu read stream ch=%d size=%u waits for the target",
                                       (unsigned long long)handle, upChannel_, n));
        // WaitSlice lets go of the mutex, so HostClose may erase the handle meanwhile. It is
        // looked up by number after each slice, and `hs` must not be used from here on.
        while (up.size() < n && handles_.count(handle) && !gone && reboots_ == reboots)
            gone = !WaitSlice(lock, deadline, abandoned);
        // The order decides the error: a closed handle first, then a reboot, then missing data.
        // Missing data counts as a time-out unless the caller went away before the deadline, which
        // gives kErrOperationAborted.
        if (!handles_.count(handle)) return fail(kErrInvalidHandle);
        if (reboots_ != reboots) return fail(kErrOperationAborted);
        if (up.size() < n)
            return fail(abandoned && std::chrono::steady_clock::now() < deadline ? kErrOperationAborted : kErrSemTimeout);
        // The bytes leave the queue only on success, so those that had arrived before a time-out
        // are still there for the next read.
        std::copy_n(up.begin(), n, static_cast<uint8_t*>(buffer));
        up.erase(up.begin(), up.begin() + n);
        upLeft_ -= n;
        *moved = t.moved = n;
        Record(std::move(t));
        return true;
    }
    t.text = Fmt("read address=0x%08X size=%u", hs.readAddress, size);
    // Range and page checks use the size asked for, not the length shortened by a fault, so the
    // same call is refused or accepted with or without one.
    if (uint64_t(hs.readAddress) + size > kMemorySize) return fail(kErrInvalidParameter);
    // With strict pages, 32 bytes at 0x3FF0 are refused: the address is not a multiple of 64 and
    // the last byte, 0x400F, lies in the next page. 128 bytes at 0x3FC0 pass because the start is
    // aligned.
    if (options_.strictPages && CrossesPageUnaligned(hs.readAddress, size)) {
        ++counters_.strictPageRefusals;
        return fail(kErrInvalidParameter);
    }
    if (n > 0) std::memcpy(buffer, &memory_[hs.readAddress], n);
    // The address moves on by what was moved, so a further read without a new address continues
    // there. It is counted as unarmed.
    hs.readAddress += n;
    *moved = t.moved = n;
    // The word is posted once the bytes have been copied. It stays on the handle, so a further
    // read without a new address posts it again.
    if (hs.readCompletion)
        PostFromHost(TargetEvent::Channel, CompletionChannel(*hs.readCompletion), CompletionCode(*hs.readCompletion));
    Record(std::move(t));
    return true;
}

// Writes to adapter memory or to the current stream. The choice is the reverse of HostRead's: an
// armed write goes to memory, and an unarmed one feeds the stream while StreamWriteStart's count
// lasts.
bool AdapterSim::HostWrite(uint64_t handle, const void* buffer, uint32_t size, uint32_t* moved,
                           uint32_t* error)
{
    Lock lock(mutex_);
    TraceEntry t{.kind = TraceEntry::Write, .handle = handle, .size = size};
    *moved = 0;
    auto fail = [&](uint32_t err) {
        t.ok = false;
        t.error = err;
        *error = err;
        Record(std::move(t));
        return false;
    };
    auto it = handles_.find(handle);
    if (it == handles_.end()) return fail(kErrInvalidHandle);
    HandleState& hs = it->second;
    // Copied before the flag is cleared, since it picks the branch below and a failed write uses
    // up the arming as well.
    bool armed = hs.writeArmed;
    hs.writeArmed = false;
    Fault f;
    bool shortened = TakeFault(FaultOp::Write, -1, &f);
    if (shortened && f.shortTo < 0) return fail(f.error);
    uint32_t n = shortened ? std::min<uint32_t>(size, uint32_t(f.shortTo)) : size;

    if (!armed && downLeft_ > 0 && downChannel_ >= 1 && downChannel_ <= 15) {
        t.text = Fmt("write stream ch=%d size=%u", downChannel_, size);
        // After a start with count 2, 16384 bytes are open: writes of 10000 and 10000 move 10000
        // and then 6384.
        n = uint32_t(std::min<uint64_t>(n, downLeft_));
        const auto* p = static_cast<const uint8_t*>(buffer);
        // After a target reboot the rest of the stream is still counted and reported as moved, so
        // the host can finish its write, but the bytes are not kept.
        if (!downDropped_) channels_[downChannel_].down.insert(channels_[downChannel_].down.end(), p, p + n);
        downLeft_ -= n;
        changed_.notify_all();
        *moved = t.moved = n;
        Record(std::move(t));
        return true;
    }
    if (!armed) ++counters_.unarmedTransfers;
    t.address = hs.writeAddress;
    t.text = Fmt("write address=0x%08X size=%u", hs.writeAddress, size);
    if (!hs.haveWrite) return fail(kErrInvalidParameter);
    if (uint64_t(hs.writeAddress) + size > kMemorySize) return fail(kErrInvalidParameter);
    if (options_.strictPages && CrossesPageUnaligned(hs.writeAddress, size)) {
        ++counters_.strictPageRefusals;
        return fail(kErrInvalidParameter);
    }
    uint32_t start = hs.writeAddress;
    if (n > 0) std::memcpy(&memory_[start], buffer, n);
    // The trace keeps at most the first 32 bytes, to show what was written without storing whole
    // transfers.
    t.head.assign(&memory_[start], &memory_[start] + std::min<uint32_t>(n, 32));
    hs.writeAddress += n;
    *moved = t.moved = n;
    // True when the write touches the table at 0x700 to 0x73F: four bytes at 0x73C do, four bytes
    // at 0x6FC end just before it. This runs before the completion is posted, so the target finds
    // the sides up to date when it wakes.
    if (start < kChannelTableAddress + kChannelTableSize && start + n > kChannelTableAddress) ReconcileTable();
    if (hs.writeCompletion)
        PostFromHost(TargetEvent::Channel, CompletionChannel(*hs.writeCompletion), CompletionCode(*hs.writeCompletion));
    Record(std::move(t));
    return true;
}

// ---------------------------------------------------------------------------
// Vendor requests and MCC commands: one row and one small handler each. A
// request's trace line comes from its rows alone: the common head, what the
// row's describe function says (led by the row's name; nothing for a row
// without one), for an MCC command the reply word its row names, then the
// reply. Handlers only act.

struct AdapterSim::VendorCall {
    int request;
    const char* name;
    // Runs before the fault checks and the handler, and also fills fields of the trace entry that
    // later steps read. It may be null.
    std::string (*describe)(const char* name, const VendorRequestRecord& r, TraceEntry& t);
    // Returns false when the request is not supported, which the caller sees as
    // kErrInvalidFunction. Refusals by the firmware are a status byte in `reply` with a result of
    // true.
    bool (AdapterSim::*handler)(const VendorRequestRecord& r, TraceEntry& t, std::vector<uint8_t>& reply);
};

// `tracedWord`: the trace also gives the reply's first word under this name.
struct AdapterSim::MccCall {
    int command;
    const char* name;
    // Has no result to return, since each command in the table is supported; refusals go into
    // `reply`.
    void (AdapterSim::*handler)(const VendorRequestRecord& r, std::vector<uint8_t>& reply);
    const char* tracedWord;
};

const AdapterSim::VendorCall* AdapterSim::FindVendorCall(int request)
{
    static constexpr VendorCall kCalls[] = {
        {kReqByteRead, "byteread", nullptr, &AdapterSim::ByteRead},
        {kReqByteWrite, "bytewrite", nullptr, &AdapterSim::ByteWrite},
        {kReqMailboxWrite, "mailboxwrite", nullptr, &AdapterSim::MailboxWrite},
        {kReqMailboxRead, "mailboxread", nullptr, &AdapterSim::MailboxRead},
        {kReqFirmwareVersion, "version", nullptr, &AdapterSim::FirmwareVersion},
        {kReqMccCommand, "mcc", &AdapterSim::DescribeMcc, &AdapterSim::MccCommand},
        {kReqChannelNotify, "notify", &AdapterSim::DescribeNotify, &AdapterSim::ChannelNotify},
        {kReqSystemNotify, "sysnotify", &AdapterSim::DescribeSystemNotify, &AdapterSim::SystemNotify},
        {kReqHostState, "hoststate", nullptr, &AdapterSim::HostState},
        {kReqStreamWriteStart, "streamwrite", &AdapterSim::DescribeStream, &AdapterSim::StreamWriteStart},
        {kReqStreamReadStart, "streamread", &AdapterSim::DescribeStream, &AdapterSim::StreamReadStart},
    };
    for (const VendorCall& c : kCalls)
        if (c.request == request) return &c;
    return nullptr;
}

const AdapterSim::MccCall* AdapterSim::FindMccCall(int command)
{
    static constexpr MccCall kCalls[] = {
        {kMccInit, "init", &AdapterSim::MccInit, nullptr},
        {kMccPing, "ping", &AdapterSim::MccPing, nullptr},
        {kMccOpen, "open", &AdapterSim::MccOpen, nullptr},
        {kMccClose, "close", &AdapterSim::MccClose, nullptr},
        {kMccLock, "lock", &AdapterSim::MccLock, nullptr},
        {kMccGetEvent, "getevent", &AdapterSim::MccGetEvent, "event"},
        {kMccChannelTable, "table", &AdapterSim::MccChannelTable, nullptr},
        {kMccClearStatus, "clearstatus", &AdapterSim::MccClearStatus, nullptr},
        {kMccFreeBlocks, "freeblocks", &AdapterSim::MccFreeBlocks, nullptr},
        {kMccEventMask, "eventmask", &AdapterSim::MccEventMask, nullptr},
    };
    for (const MccCall& c : kCalls)
        if (c.command == command) return &c;
    return nullptr;
}

// Traces, applies faults, runs the handler and copies its reply. The caller has checked that `out`
// holds r.length bytes.
bool AdapterSim::VendorRequest(TraceEntry& t, const VendorRequestRecord& r, uint8_t* out, uint32_t,
                               uint32_t* returned, uint32_t* error, Lock&)
{
    t.request = r.request;
    t.value = r.value;
    t.index = r.index;
    t.length = r.length;
    const VendorCall* call = FindVendorCall(r.request);
    t.text = Fmt("vendor req=0x%02X value=0x%04X index=0x%04X len=%u", r.request.get(), r.value.get(), r.index.get(),
                 r.length.get());
    // For an MCC command this call also sets t.mccCommand, on which the fault check below and
    // MccCommand depend, so it has to come first.
    if (call && call->describe) t.text += call->describe(call->name, r, t);
    auto fail = [&](uint32_t err) {
        t.ok = false;
        t.error = err;
        *error = err;
        Record(std::move(t));
        return false;
    };
    Fault f;
    // Faults strike before the handler, so a request failed this way leaves the adapter's state as
    // it was.
    if (TakeFault(FaultOp::VendorRequest, r.request, &f)) return fail(f.error);
    if (t.mccCommand >= 0 && TakeFault(FaultOp::MccCommand, t.mccCommand, &f)) return fail(f.error);
    std::vector<uint8_t> reply;
    if (!call || !(this->*call->handler)(r, t, reply)) return fail(kErrInvalidFunction);
    if (r.length > 0) {
        // The host gets exactly the length it asked for: a shorter reply is filled up with zeros,
        // a longer one is cut. With length 0 the handler's reply is dropped although the command
        // took effect.
        reply.resize(r.length, 0);
        std::memcpy(out, reply.data(), r.length);
        *returned = r.length;
        t.text += " reply=" + kit::hex(reply);
    }
    Record(std::move(t));
    return true;
}

std::string AdapterSim::DescribeMcc(const char* name, const VendorRequestRecord& r, TraceEntry& t)
{
    // Index 0x0203 means channel 2, command 3, which is kMccOpen.
    t.mccCommand = MccCommandOf(r.index);
    t.channel = IndexChannel(r);
    const MccCall* call = FindMccCall(t.mccCommand);
    return Fmt(" %s=%s ch=%d", name, call ? call->name : "unknown", t.channel);
}

std::string AdapterSim::DescribeNotify(const char* name, const VendorRequestRecord& r, TraceEntry& t)
{
    t.channel = NotifyChannel(r.index);
    return Fmt(" %s ch=%d user=%d code=0x%06X", name, t.channel, NotifyIsUser(r.index) ? 1 : 0,
               NotifyCode(r.value, r.index));
}

std::string AdapterSim::DescribeSystemNotify(const char* name, const VendorRequestRecord& r, TraceEntry&)
{
    return Fmt(" %s code=0x%06X", name, NotifyCode(r.value, r.index));
}

std::string AdapterSim::DescribeStream(const char* name, const VendorRequestRecord& r, TraceEntry& t)
{
    t.channel = StreamStartChannel(r.value);
    return Fmt(" %s ch=%d count=%u", name, t.channel, r.index.get());
}

// At most 8 bytes of the first 64 KiB.
bool AdapterSim::ByteRead(const VendorRequestRecord& r, TraceEntry&, std::vector<uint8_t>& reply)
{
    uint32_t n = std::min<uint32_t>(r.length, 8);
    // Addresses wrap at 64 KiB: four bytes from 0xFFFE come from 0xFFFE, 0xFFFF, 0 and 1.
    for (uint32_t i = 0; i < n; ++i) reply.push_back(memory_[(r.value + i) & 0xFFFF]);
    return true;
}

bool AdapterSim::ByteWrite(const VendorRequestRecord& r, TraceEntry&, std::vector<uint8_t>&)
{
    // The value is the address and the low byte of the index the data: index 0x1234 stores 0x34.
    memory_[r.value] = uint8_t(r.index);
    return true;
}

bool AdapterSim::MailboxWrite(const VendorRequestRecord& r, TraceEntry&, std::vector<uint8_t>&)
{
    // The mailbox holds one word, and a word the target has not taken yet is overwritten. Value
    // 0x1234 with index 0x5678 gives 0x12345678.
    mailToTarget_ = MailboxWord(r.value, r.index);
    status_ |= kStatusMailOutBusy;
    changed_.notify_all();
    return true;
}

bool AdapterSim::MailboxRead(const VendorRequestRecord&, TraceEntry&, std::vector<uint8_t>& reply)
{
    reply.resize(4);
    // Answers without looking at the full bit, so reading again before the target writes gives the
    // same word. The host tells new mail by kStatusMailIn.
    kit::storeLe32(reply.data(), mailToHost_);
    status_ &= ~kStatusMailIn;
    return true;
}

bool AdapterSim::FirmwareVersion(const VendorRequestRecord&, TraceEntry&, std::vector<uint8_t>& reply)
{
    reply.resize(4);
    kit::storeLe32(reply.data(), options_.firmwareVersion);
    return true;
}

// False for a command the firmware does not have.
bool AdapterSim::MccCommand(const VendorRequestRecord& r, TraceEntry& t, std::vector<uint8_t>& reply)
{
    // Uses the command number that DescribeMcc put into the trace entry.
    const MccCall* call = FindMccCall(t.mccCommand);
    if (!call) return false;
    (this->*call->handler)(r, reply);
    // Loads four bytes, so a row may name a traced word only if its handler replies with at least
    // that many.
    if (call->tracedWord) t.text += Fmt(" %s=0x%08X", call->tracedWord, kit::loadLe32(reply.data()));
    return true;
}

bool AdapterSim::ChannelNotify(const VendorRequestRecord& r, TraceEntry&, std::vector<uint8_t>& reply)
{
    int channel = NotifyChannel(r.index);
    bool user = NotifyIsUser(r.index);
    if (!ValidChannel(channel)) {
        reply.push_back(kRefuseBadChannel);
    } else {
        // Answered with 0 even when PostFromHost discards the event because of a reboot the host
        // has not noted.
        PostFromHost(user ? TargetEvent::User : TargetEvent::Channel, channel, NotifyCode(r.value, r.index));
        reply.push_back(0);
    }
    return true;
}

bool AdapterSim::SystemNotify(const VendorRequestRecord& r, TraceEntry&, std::vector<uint8_t>& reply)
{
    uint32_t code = NotifyCode(r.value, r.index);
    // Queued even while the reboot bit is set, unlike channel notifications.
    PostTarget(TargetEvent::System, 0, code);
    if (code == kSysNotifyTableChanged) ReconcileTable();
    reply.push_back(0);
    return true;
}

// Value kHostStateRead reads the byte, any other value sets it.
bool AdapterSim::HostState(const VendorRequestRecord& r, TraceEntry&, std::vector<uint8_t>& reply)
{
    // Setting keeps the low byte of the value.
    if (r.value == kHostStateRead)
        reply.push_back(hostState_);
    else
        hostState_ = uint8_t(r.value);
    return true;
}

bool AdapterSim::StreamWriteStart(const VendorRequestRecord& r, TraceEntry&, std::vector<uint8_t>&)
{
    // The adapter has one host-to-target stream at a time, and a new start replaces the old count.
    // Index 3 opens 3 * 8192 = 24576 bytes. The channel is not checked here but in HostWrite,
    // before it is used.
    downChannel_ = StreamStartChannel(r.value);
    downLeft_ = uint64_t(r.index) * kMccBlockSize;
    downDropped_ = false;
    return true;
}

bool AdapterSim::StreamReadStart(const VendorRequestRecord& r, TraceEntry&, std::vector<uint8_t>&)
{
    // Bytes the target queued before this start are kept and count towards the stream. HostRead
    // checks the channel.
    upChannel_ = StreamStartChannel(r.value);
    upLeft_ = uint64_t(r.index) * kMccBlockSize;
    return true;
}

void AdapterSim::MccInit(const VendorRequestRecord&, std::vector<uint8_t>& reply)
{
    reply.push_back(0);
    // The reply comes at once, while the init bit follows in a later status read. A negative delay
    // turns this off, and the target has to call TargetInit; 0 makes the bit show in the next
    // status read.
    if (options_.autoInitDelayMs >= 0)
        initDue_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.autoInitDelayMs);
}

void AdapterSim::MccPing(const VendorRequestRecord&, std::vector<uint8_t>&)
{
    PostTarget(TargetEvent::HostPing, 0, 0);
    // Without the automatic answer the ping sits in the target's queue and no answer bit is set
    // here.
    if (options_.autoAnswerPing) status_ |= kStatusPingAnswer;
}

void AdapterSim::MccOpen(const VendorRequestRecord& r, std::vector<uint8_t>& reply)
{
    reply.push_back(OpenSide(true, IndexChannel(r), r.value));
}

void AdapterSim::MccClose(const VendorRequestRecord& r, std::vector<uint8_t>& reply)
{
    reply.push_back(CloseSide(true, IndexChannel(r)));
}

void AdapterSim::MccLock(const VendorRequestRecord& r, std::vector<uint8_t>& reply)
{
    reply.push_back(LockSide(true, IndexChannel(r), r.value != 0));
}

// The oldest host event that shows, or 0.
void AdapterSim::MccGetEvent(const VendorRequestRecord&, std::vector<uint8_t>& reply)
{
    uint32_t word = 0;
    // An event whose delay has not passed is left in place and the host gets 0, as if the queue
    // were empty.
    if (HostEventReady()) {
        word = hostQueue_.front().word;
        hostQueue_.pop_front();
    }
    reply.resize(4);
    kit::storeLe32(reply.data(), word);
}

void AdapterSim::MccChannelTable(const VendorRequestRecord&, std::vector<uint8_t>& reply)
{
    reply.assign(memory_.begin() + kChannelTableAddress, memory_.begin() + kChannelTableAddress + kChannelTableSize);
}

// The index's high byte holds the status bits 24-31 to clear; bit 29 also
// flushes the host event queue.
void AdapterSim::MccClearStatus(const VendorRequestRecord& r, std::vector<uint8_t>&)
{
    const uint8_t mask = uint8_t(IndexHighByte(r.index));
    status_ &= ~ClearedStatusBits(mask);
    // The event bit is derived from the queue, so emptying the queue is what clears it. Events
    // still held back by a delay are dropped as well.
    if (mask & kClearEvent) hostQueue_.clear();
}

// Blocks in all, free, and the longest free run.
void AdapterSim::MccFreeBlocks(const VendorRequestRecord&, std::vector<uint8_t>& reply)
{
    bool used[kBlockCount] = {};
    used[0] = true;
    for (int ch = 1; ch < kMccChannelCount; ++ch) {
        MccChannelEntry e = EntryLocked(ch);
        for (int b = e.top; b < e.top + e.length && b < kBlockCount; ++b) used[b] = true;
    }
    // `run` grows over neighbouring free blocks and starts again at a used one. Of blocks 1-10
    // with 1-3 and 6-7 taken, five are free and the longest run is three. Like AllocateBlocks this
    // leaves out block 0, so `largest` is the biggest open that can succeed.
    int free = 0, run = 0, best = 0;
    for (int b = 1; b < kBlockCount; ++b) {
        if (used[b]) { run = 0; continue; }
        ++free;
        best = std::max(best, ++run);
    }
    MccFreeBlocksReply answer;
    answer.total = uint8_t(kBlockCount - 1);
    answer.free = uint8_t(free);
    answer.largest = uint8_t(best);
    reply.clear();
    kit::LeWriter(reply).record(answer);
}

// Sets the channel's event mask; answers the status and the previous mask.
void AdapterSim::MccEventMask(const VendorRequestRecord& r, std::vector<uint8_t>& reply)
{
    int channel = IndexChannel(r);
    MccEventMaskReply answer;
    answer.status = ValidChannel(channel) ? 0 : kRefuseBadChannel;
    // Read before the new mask is stored. A set bit keeps events back, as PostHost applies it, so
    // a mask of 0 lets everything through.
    answer.previous = ValidChannel(channel) ? channels_[channel].mask : 0;
    if (answer.status == 0) channels_[channel].mask = r.value;
    reply.clear();
    kit::LeWriter(reply).record(answer);
}

// ---------------------------------------------------------------------------
// Target side

// The reboot bit stays until the host clears it (mask 0x80): a host that
// starts its session after the new program's init still learns that the
// program it may have heard from is gone.
void AdapterSim::TargetInit()
{
    Lock lock(mutex_);
    status_ |= kStatusTargetInit;
    Record({.kind = TraceEntry::Target, .text = "target init"});
    changed_.notify_all();
}

// Ends the running target program as seen from both ends. The sides are closed before the queue is
// cleared, because closing may involve the target's events, and the mutex is held throughout so
// that no waiting call sees a half-done reboot. The host's own queue is kept, so it still gets the
// disconnects.
void AdapterSim::TargetReboot()
{
    Lock lock(mutex_);
    status_ |= kStatusReboot;
    status_ &= ~kStatusTargetInit;
    initDue_.reset();
    CloseTargetSides();
    // What the host sent to the old program (notifications, completion
    // words, the close events just posted) is not the new program's.
    targetQueue_.clear();
    // Nor are the old program's streams: a host read waiting for its data
    // ends, the rest of a host write goes nowhere.
    ++reboots_;
    for (auto& c : channels_) {
        c.down.clear();
        c.up.clear();
    }
    // Further stream reads are refused until the host starts a new one, while a stream write under
    // way keeps its count and has its bytes dropped.
    upLeft_ = 0;
    if (downLeft_ > 0) downDropped_ = true;
    Record({.kind = TraceEntry::Target, .text = "target reboot"});
    changed_.notify_all();
}

void AdapterSim::TargetPing()
{
    Lock lock(mutex_);
    status_ |= kStatusTargetPing;
    Record({.kind = TraceEntry::Target, .text = "target ping"});
}

uint8_t AdapterSim::TargetOpen(int channel, int blocks)
{
    Lock lock(mutex_);
    uint8_t s = OpenSide(false, channel, blocks);
    Record({.kind = TraceEntry::Target, .channel = channel, .text = Fmt("target open ch=%d blocks=%d status=%u", channel, blocks, s)});
    return s;
}

uint8_t AdapterSim::TargetClose(int channel)
{
    Lock lock(mutex_);
    uint8_t s = CloseSide(false, channel);
    Record({.kind = TraceEntry::Target, .channel = channel, .text = Fmt("target close ch=%d status=%u", channel, s)});
    return s;
}

uint8_t AdapterSim::TargetLock(int channel, bool lock)
{
    Lock guard(mutex_);
    uint8_t s = LockSide(false, channel, lock);
    Record({.kind = TraceEntry::Target, .channel = channel, .text = Fmt("target lock ch=%d lock=%d status=%u", channel, lock ? 1 : 0, s)});
    return s;
}

bool AdapterSim::TargetReadWindow(int channel, uint32_t offset, uint32_t size, std::vector<uint8_t>& out)
{
    Lock lock(mutex_);
    uint32_t address = 0;
    // The target needs its own side open; whether the host has joined does not matter.
    bool ok = ValidChannel(channel) && channels_[channel].target && WindowRange(channel, offset, size, &address);
    Record({.kind = TraceEntry::Target, .channel = channel, .address = address, .size = size, .ok = ok,
            .text = Fmt("target readwindow ch=%d offset=%u size=%u", channel, offset, size)});
    if (!ok) return false;
    out.assign(memory_.begin() + address, memory_.begin() + address + size);
    // Tells the host that its data has been taken, unless the host masked that event.
    PostHost(0, channel, kEvReadDone);
    return true;
}

bool AdapterSim::TargetWriteWindow(int channel, uint32_t offset, std::span<const uint8_t> data)
{
    Lock lock(mutex_);
    uint32_t address = 0;
    uint32_t size = uint32_t(data.size());
    // The full length is compared first, because `size` keeps 32 bits of it and a huge span could
    // otherwise look small.
    bool ok = data.size() <= kMemorySize && ValidChannel(channel) && channels_[channel].target &&
              WindowRange(channel, offset, size, &address);
    Record({.kind = TraceEntry::Target, .channel = channel, .address = address, .size = size, .ok = ok,
            .text = Fmt("target writewindow ch=%d offset=%u size=%u", channel, offset, size)});
    if (!ok) return false;
    std::copy(data.begin(), data.end(), memory_.begin() + address);
    PostHost(0, channel, kEvWriteDone);
    return true;
}

bool AdapterSim::TargetNotify(int channel, uint32_t code, bool user)
{
    Lock lock(mutex_);
    bool ok = ValidChannel(channel);
    Record({.kind = TraceEntry::Target, .channel = channel, .ok = ok,
            .text = Fmt("target notify ch=%d user=%d code=0x%06X", channel, user ? 1 : 0, code & 0xFFFFFF)});
    // Codes are limited to 24 bits. A user notification goes out as group 1, a plain one as group
    // 0, and the channel's mask treats the two differently.
    if (ok) PostHost(user ? 1 : 0, channel, code & 0xFFFFFF);
    return ok;
}

std::optional<TargetEvent> AdapterSim::TargetWaitEvent(const EventFilter& filter, int timeoutMs,
                                                       const WaitAbandoned& abandoned)
{
    Lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    // The queue is searched before the deadline is looked at, so a timeout of 0 or less still
    // takes an event that is already there. `waiting` is false in the first round alone, which
    // keeps the trace to one wait line per call.
    for (bool waiting = false;; waiting = true) {
        for (auto it = targetQueue_.begin(); it != targetQueue_.end(); ++it) {
            if (!filter.Matches(*it)) continue;
            TargetEvent e = *it;
            // Takes the oldest match and leaves the others in order, so waits with different
            // filters do not steal from each other.
            targetQueue_.erase(it);
            return e;
        }
        if (!waiting && timeoutMs > 0)
            RecordWait(filter.channel, Fmt("target waits for an event ch=%d kinds=0x%02X code&0x%06X=0x%06X",
                                           filter.channel, filter.kindMask, filter.codeMask, filter.codeValue));
        if (!WaitSlice(lock, deadline, abandoned)) return std::nullopt;
    }
}

// Waits for a change until the deadline, in slices when the caller may go
// away; false once the deadline has passed or the caller has gone.
bool AdapterSim::WaitSlice(Lock& lock, std::chrono::steady_clock::time_point deadline,
                           const WaitAbandoned& abandoned)
{
    // A result of true promises nothing but that the caller should look again: it also follows a
    // wake-up for some other change or the end of a slice. Each caller therefore tests its
    // condition in a loop.
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    if (!abandoned) {
        changed_.wait_until(lock, deadline);
        return true;
    }
    changed_.wait_until(lock, std::min(deadline, now + kAbandonPoll));
    // The check runs without the mutex so that it cannot hold up other calls. State may change in
    // that gap, and a signal may go unheard, which does no harm because the caller tests its
    // condition again under the lock.
    lock.unlock();
    bool gone = abandoned();
    lock.lock();
    return !gone;
}

std::vector<TargetEvent> AdapterSim::TargetPendingEvents() const
{
    Lock lock(mutex_);
    return {targetQueue_.begin(), targetQueue_.end()};
}

std::optional<uint8_t> AdapterSim::TargetWaitState(int channel, uint8_t stateMask, int timeoutMs,
                                                   const WaitAbandoned& abandoned)
{
    if (!ValidChannel(channel)) return std::nullopt;
    Lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    // Bit n of the mask accepts state n: 0x06 matches states 1 and 2.
    auto matches = [&] { return (stateMask >> (EntryLocked(channel).connect & 7)) & 1; };
    if (!matches() && timeoutMs > 0)
        RecordWait(channel, Fmt("target waits for a state ch=%d states=0x%02X", channel, stateMask));
    while (!matches())
        if (!WaitSlice(lock, deadline, abandoned)) return std::nullopt;
    return EntryLocked(channel).connect;
}

std::optional<uint32_t> AdapterSim::TargetMailboxRead()
{
    Lock lock(mutex_);
    // No word is waiting. Otherwise clearing the bit tells the host that its word was taken and
    // the mailbox is free again.
    if (!(status_ & kStatusMailOutBusy)) return std::nullopt;
    status_ &= ~kStatusMailOutBusy;
    return mailToTarget_;
}

void AdapterSim::TargetMailboxWrite(uint32_t word)
{
    Lock lock(mutex_);
    // Replaces a word the host has not read yet.
    mailToHost_ = word;
    status_ |= kStatusMailIn;
    Record({.kind = TraceEntry::Target, .text = Fmt("target mailbox 0x%08X", word)});
    changed_.notify_all();
}

void AdapterSim::TargetStreamWrite(int channel, std::span<const uint8_t> data)
{
    if (!ValidChannel(channel)) return;
    Lock lock(mutex_);
    auto& up = channels_[channel].up;
    // Appended whatever the host has announced, and kept until HostRead takes it or a reboot
    // clears it.
    up.insert(up.end(), data.begin(), data.end());
    Record({.kind = TraceEntry::Target, .channel = channel, .size = uint32_t(data.size()),
            .text = Fmt("target streamwrite ch=%d size=%zu", channel, data.size())});
    changed_.notify_all();
}

bool AdapterSim::TargetStreamRead(int channel, uint32_t size, std::vector<uint8_t>& out, int timeoutMs,
                                  const WaitAbandoned& abandoned)
{
    if (!ValidChannel(channel)) return false;
    Lock lock(mutex_);
    auto& down = channels_[channel].down;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    if (down.size() < size && timeoutMs > 0)
        RecordWait(channel, Fmt("target waits for stream data ch=%d size=%u", channel, size));
    // Gives the full size or nothing: after a time-out the bytes that did arrive stay queued for
    // the next call.
    while (down.size() < size && WaitSlice(lock, deadline, abandoned)) {
    }
    bool ok = down.size() >= size;
    Record({.kind = TraceEntry::Target, .channel = channel, .size = size, .ok = ok,
            .text = Fmt("target streamread ch=%d size=%u", channel, size)});
    if (!ok) return false;
    out.assign(down.begin(), down.begin() + size);
    down.erase(down.begin(), down.begin() + size);
    return true;
}

// ---------------------------------------------------------------------------
// Inspection and set-up

MccChannelEntry AdapterSim::Entry(int channel) const
{
    Lock lock(mutex_);
    // Unlike ValidChannel this lets channel 0 through, so a test can look at its raw entry.
    if (channel < 0 || channel > 15) return {};
    return EntryLocked(channel);
}

std::vector<uint8_t> AdapterSim::PeekMemory(uint32_t address, uint32_t size) const
{
    Lock lock(mutex_);
    // A range outside memory gives an empty result, the same as a size of 0.
    if (uint64_t(address) + size > kMemorySize) return {};
    return {memory_.begin() + address, memory_.begin() + address + size};
}

void AdapterSim::PokeMemory(uint32_t address, std::span<const uint8_t> data)
{
    Lock lock(mutex_);
    if (uint64_t(address) + data.size() > kMemorySize) return;
    // Writes bytes and nothing more: entries changed here do not alter which sides count as open.
    // The signal lets TargetWaitState notice a changed connect byte.
    std::copy(data.begin(), data.end(), memory_.begin() + address);
    changed_.notify_all();
}

uint32_t AdapterSim::PeekStatus() const
{
    Lock lock(mutex_);
    // StatusLocked may set an init bit that has come due, so it is not const; looking at the
    // status here has the same effect as the host reading it.
    return const_cast<AdapterSim*>(this)->StatusLocked();
}

uint16_t AdapterSim::EventMask(int channel) const
{
    Lock lock(mutex_);
    return ValidChannel(channel) ? channels_[channel].mask : 0;
}

size_t AdapterSim::HostQueueLength() const
{
    Lock lock(mutex_);
    return hostQueue_.size();
}

int AdapterSim::OpenHandles() const
{
    Lock lock(mutex_);
    return int(handles_.size());
}

void AdapterSim::SetPresent(bool present)
{
    Lock lock(mutex_);
    // HostOpen looks at this flag. Handles that are already open go on working.
    present_ = present;
}

void AdapterSim::SetFirmwareVersion(uint32_t version)
{
    Lock lock(mutex_);
    options_.firmwareVersion = version;
}

void AdapterSim::SetAutoInit(int delayMs)
{
    Lock lock(mutex_);
    // Used by the next MccInit; an init that is already pending keeps its time.
    options_.autoInitDelayMs = delayMs;
}

void AdapterSim::InjectFault(const Fault& fault)
{
    Lock lock(mutex_);
    // A count of 0 or less is ignored here because TakeFault would still apply such a fault once
    // before removing it.
    if (fault.count > 0) faults_.push_back(fault);
}

void AdapterSim::ClearFaults()
{
    Lock lock(mutex_);
    faults_.clear();
}

void AdapterSim::DropHostEvents(int count)
{
    Lock lock(mutex_);
    // Sets the number of coming events to lose and does not add to an earlier one.
    dropHostEvents_ = count;
}

void AdapterSim::DelayHostEvents(int ms)
{
    Lock lock(mutex_);
    hostEventDelayMs_ = std::max(ms, 0);
    // Going back to 0 also releases the events already held back. Any other delay applies to
    // events posted from now on.
    if (hostEventDelayMs_ == 0) {
        auto now = std::chrono::steady_clock::now();
        for (auto& e : hostQueue_) e.visible = std::min(e.visible, now);
        changed_.notify_all();
    }
}

Counters AdapterSim::GetCounters() const
{
    Lock lock(mutex_);
    return counters_;
}

std::vector<TraceEntry> AdapterSim::Trace() const
{
    Lock lock(mutex_);
    return {trace_.begin(), trace_.end()};
}

std::string AdapterSim::TraceText() const
{
    Lock lock(mutex_);
    std::string s;
    for (const auto& t : trace_) s += t.text + "\n";
    return s;
}

void AdapterSim::ClearTrace()
{
    Lock lock(mutex_);
    // Lines already written to the trace file stay there.
    trace_.clear();
}

} // namespace usb2exi::sim
