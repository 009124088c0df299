// A simulated USB-to-EXI adapter: the driver's handles and calls, the
// adapter's memory, status word and mailboxes, and the MCC firmware with its
// channel table, event queues and stream pipes, plus the target program's
// side of all of it. Test infrastructure: it models what the host libraries
// rely on, not the real firmware's timing or internals.
//
// Model (values the firmware chooses are this simulator's own):
//  - 2 MiB of memory in 256 blocks of 8 KiB; block 0 is the system's and
//    holds the channel table at 0x700 (16 MccChannelEntry records of
//    usb2exi/MccFirmware.h, as the host reads them). Windows are allocated
//    first-fit from block 1. The table bytes are the truth: a host that
//    rewrites them through plain memory (old firmware close) changes the
//    channel's state.
//  - Connect states: closed, open on one side, connected (CONNECTED to
//    both sides), closing after one side closed a connected channel
//    (DISCONNECTED to the other side), closed again when the second side
//    closes (window freed). Firmware refusal bytes: kRefuse* below.
//  - Each channel has a firmware event mask (command 14, reset by a host
//    open) that filters host-bound events: a channel event whose code has a
//    bit in the mask, a user notification when the mask has 0x100.
//  - Status bit 29 is derived: the host event queue is not empty. Clearing
//    bit 29 flushes that queue.
//  - An address call arms the next transfer of its direction; the transfer
//    moves the bytes, advances the address and, for the two-word form,
//    posts the completion word to the target after it succeeded.
#ifndef USB2EXI_ADAPTERSIM_H
#define USB2EXI_ADAPTERSIM_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "portvane/portvane.h"
#include "usb2exi/MccFirmware.h"

#define USB2EXI_SIM_API __attribute__((visibility("default")))

namespace usb2exi::sim {

inline constexpr uint32_t kMemorySize = 256 * kMccBlockSize;
inline constexpr int kBlockCount = 256;

// Firmware status bytes of refused MCC commands (the simulator's choice).
inline constexpr uint8_t kRefuseAlreadyOpen = 0x01;
inline constexpr uint8_t kRefuseNoBlocks = 0x02;
inline constexpr uint8_t kRefuseNotOpen = 0x03;
inline constexpr uint8_t kRefuseBadChannel = 0x05;

// Channel event codes: the MCC library's public values.
inline constexpr uint32_t kEvConnected = MCC_CHANNEL_EVENT_CONNECTED;
inline constexpr uint32_t kEvDisconnected = MCC_CHANNEL_EVENT_DISCONNECTED;
inline constexpr uint32_t kEvLocked = MCC_CHANNEL_EVENT_LOCKED;
inline constexpr uint32_t kEvUnlocked = MCC_CHANNEL_EVENT_UNLOCKED;
inline constexpr uint32_t kEvReadDone = MCC_CHANNEL_EVENT_READ_DONE;
inline constexpr uint32_t kEvWriteDone = MCC_CHANNEL_EVENT_WRITE_DONE;
inline constexpr uint32_t kEvUserNotify = MCC_CHANNEL_EVENT_USER_NOTIFY;

// A set of connect states for TargetWaitState.
constexpr uint8_t ConnectStateBit(MccConnectState state) { return uint8_t(1u << state); }

// What reaches the target program.
struct TargetEvent {
    enum Kind : uint8_t {
        Channel = 1,     // firmware channel event, completion word, or host channel notification
        User = 2,        // host user notification (code: 24 bits)
        System = 4,      // host system notification (kSysNotify* codes)
        HostPing = 8,    // MCC command 2
    };
    Kind kind = Channel;
    int channel = 0;
    uint32_t code = 0;
};

// Which target events a wait takes: kind in kindMask, channel (or -1 for
// any), (code & codeMask) == codeValue.
struct EventFilter {
    uint8_t kindMask = 0xFF;
    int channel = -1;
    uint32_t codeMask = 0;
    uint32_t codeValue = 0;
    bool Matches(const TargetEvent& e) const
    {
        return (kindMask & e.kind) != 0 && (channel < 0 || channel == e.channel) &&
               (e.code & codeMask) == codeValue;
    }
};

struct TraceEntry {
    // Wait: a call that has to wait for the other side (a target's wait for
    // an event, a state or stream data; a host's stream read for the
    // target's data), recorded as its wait begins.
    enum Kind : uint8_t { Open, Close, Ioctl, Read, Write, Target, Wait };
    Kind kind = Ioctl;
    uint64_t handle = 0;
    uint32_t code = 0;             // control code
    std::vector<uint8_t> in;       // control call input, as given
    uint32_t outSize = 0;          // control call output capacity
    int request = -1;              // vendor request code, -1 for none
    uint16_t value = 0, index = 0, length = 0;
    int mccCommand = -1;           // MCC command of request 0x16
    int channel = -1;              // channel the request names
    uint32_t address = 0;          // address call, or the transfer's start
    bool hasCompletion = false;
    uint32_t completion = 0;
    uint32_t size = 0;             // transfer size asked
    uint32_t moved = 0;            // bytes moved
    bool ok = true;
    uint32_t error = 0;
    std::vector<uint8_t> head;     // window write: its first bytes (at most 32)
    std::string text;              // the trace line
};

enum class FaultOp : uint8_t {
    Open,           // host opens
    Ioctl,          // any control call, or one code
    VendorRequest,  // vendor requests, or one request code
    MccCommand,     // request 0x16 with one command (or any)
    Read,           // ReadFile
    Write,          // WriteFile
    Status,         // IOCTL_USB2EXI_READ_STATUS
};

// Fails (or shortens) the next `count` matching calls.
struct Fault {
    FaultOp op = FaultOp::Ioctl;
    int code = -1;                 // -1: any
    int count = 1;
    uint32_t error = kErrGenFailure;
    int shortTo = -1;              // Read/Write: succeed but move only this many bytes
    std::optional<uint32_t> statusWord;  // Status: succeed with this word
};

struct Counters {
    uint64_t unarmedTransfers = 0;     // transfer with no address call since the last one (not a stream)
    uint64_t addressOverwrites = 0;    // address call while the previous one was still unused
    uint64_t exclusiveRefusals = 0;    // opens refused with 32
    uint64_t strictPageRefusals = 0;
    // Other control calls on a handle between an address call and its transfer.
    uint64_t interleavedCalls = 0;
};

struct Options {
    uint32_t firmwareVersion = 0x0196;
    int autoInitDelayMs = -1;          // >= 0: the target sets bit 24 this long after the host's init command
    bool autoAnswerPing = true;        // the target answers the host's ping (bit 28)
    int streamTimeoutMs = 10000;       // a host stream read waits this long for target data
    bool strictPages = false;          // refuse transfers off 64-byte alignment that cross a 16 KiB page
    std::string traceFile;             // also append every trace line here (OpenTraceFile)
    size_t traceLimit = 65536;         // Trace() keeps the last this many entries (0: none)
};

// Ends a target call's wait early (its caller has gone); polled between
// slices of the wait.
using WaitAbandoned = std::function<bool()>;

class USB2EXI_SIM_API AdapterSim {
public:
    explicit AdapterSim(Options options = {});
    ~AdapterSim();
    AdapterSim(const AdapterSim&) = delete;
    AdapterSim& operator=(const AdapterSim&) = delete;

    // --- driver side (the backend calls these) -------------------------
    bool HostOpen(bool exclusive, uint64_t* handle, uint32_t* error);
    void HostClose(uint64_t handle);
    bool HostIoctl(uint64_t handle, uint32_t code, const void* in, uint32_t inSize, void* out,
                   uint32_t outSize, uint32_t* returned, uint32_t* error);
    // A stream read waits for the target's data (Options::streamTimeoutMs);
    // `abandoned` ends that wait early (the caller's connection has gone or
    // is shut), with ERROR_OPERATION_ABORTED.
    bool HostRead(uint64_t handle, void* buffer, uint32_t size, uint32_t* moved, uint32_t* error,
                  const WaitAbandoned& abandoned = {});
    bool HostWrite(uint64_t handle, const void* buffer, uint32_t size, uint32_t* moved,
                   uint32_t* error);

    // --- target side ------------------------------------------------------
    void TargetInit();                 // status bit 24 (bit 31 stays: the host clears it)
    // Bit 31, clears 24, closes the target's sides and discards the events
    // queued for the old program. Its streams end: their bytes are dropped,
    // a host stream read waiting for its data fails at once with
    // ERROR_OPERATION_ABORTED, and the rest of a host stream write is taken
    // and dropped.
    void TargetReboot();
    void TargetPing();                 // bit 27
    uint8_t TargetOpen(int channel, int blocks);   // firmware status byte, 0 = done
    uint8_t TargetClose(int channel);
    uint8_t TargetLock(int channel, bool lock);
    // Window access; posts READ_DONE / WRITE_DONE to the host. False when
    // the channel is not open on the target side or the range is outside.
    bool TargetReadWindow(int channel, uint32_t offset, uint32_t size, std::vector<uint8_t>& out);
    bool TargetWriteWindow(int channel, uint32_t offset, std::span<const uint8_t> data);
    // Notification to the host: user (group 1, 24-bit code) or a plain
    // channel event (group 0).
    bool TargetNotify(int channel, uint32_t code, bool user = true);
    std::optional<TargetEvent> TargetWaitEvent(const EventFilter& filter, int timeoutMs,
                                               const WaitAbandoned& abandoned = {});
    std::vector<TargetEvent> TargetPendingEvents() const;
    // Waits until the channel's connect state is in stateMask (bit s = state
    // s: ConnectStateBit).
    std::optional<uint8_t> TargetWaitState(int channel, uint8_t stateMask, int timeoutMs,
                                           const WaitAbandoned& abandoned = {});
    std::optional<uint32_t> TargetMailboxRead();   // takes the host's word (clears bit 3)
    void TargetMailboxWrite(uint32_t word);        // bit 2
    void TargetStreamWrite(int channel, std::span<const uint8_t> data);   // up-pipe
    bool TargetStreamRead(int channel, uint32_t size, std::vector<uint8_t>& out, int timeoutMs,
                          const WaitAbandoned& abandoned = {});

    // --- inspection and set-up --------------------------------------------
    MccChannelEntry Entry(int channel) const;
    std::vector<uint8_t> PeekMemory(uint32_t address, uint32_t size) const;
    void PokeMemory(uint32_t address, std::span<const uint8_t> data);
    uint32_t PeekStatus() const;
    uint16_t EventMask(int channel) const;
    size_t HostQueueLength() const;
    int OpenHandles() const;
    void SetPresent(bool present);     // an absent adapter refuses opens with 2
    void SetFirmwareVersion(uint32_t version);
    void SetAutoInit(int delayMs);
    void InjectFault(const Fault& fault);
    void ClearFaults();
    void DropHostEvents(int count);    // the next `count` host-bound events are lost
    // Host-bound events posted from now on show (status bit 29, command 9)
    // only this long after they were posted; 0 ends the delay and shows the
    // events still held back at once.
    void DelayHostEvents(int ms);
    Counters GetCounters() const;
    std::vector<TraceEntry> Trace() const;
    std::string TraceText() const;
    void ClearTrace();

private:
    struct HandleState {
        bool exclusive = false;
        bool haveWrite = false, writeArmed = false;
        uint32_t writeAddress = 0;
        std::optional<uint32_t> writeCompletion;
        bool haveRead = false, readArmed = false;
        uint32_t readAddress = 0;
        std::optional<uint32_t> readCompletion;
    };
    struct ChannelSides {
        bool host = false;
        bool target = false;
        uint16_t mask = 0;
        std::deque<uint8_t> down;   // host -> target stream bytes
        std::deque<uint8_t> up;     // target -> host stream bytes
    };
    using Lock = std::unique_lock<std::mutex>;
    static constexpr std::chrono::milliseconds kAbandonPoll{20};
    bool WaitSlice(Lock& lock, std::chrono::steady_clock::time_point deadline, const WaitAbandoned& abandoned);

    // All below run with mutex_ held.
    MccChannelEntry EntryLocked(int channel) const;
    void SetEntry(int channel, const MccChannelEntry& e);
    int AllocateBlocks(int blocks) const;
    void PostHost(int group, int channel, uint32_t code);
    void PostTarget(TargetEvent::Kind kind, int channel, uint32_t code);
    // What the host posts: dropped while the reboot bit is set.
    void PostFromHost(TargetEvent::Kind kind, int channel, uint32_t code);
    uint8_t OpenSide(bool host, int channel, int blocks);
    uint8_t CloseSide(bool host, int channel);
    uint8_t LockSide(bool host, int channel, bool lock);
    void ReconcileTable();
    void CloseTargetSides();
    uint32_t StatusLocked();
    bool TakeFault(FaultOp op, int code, Fault* out);
    bool VendorRequest(TraceEntry& t, const VendorRequestRecord& r, uint8_t* out, uint32_t outSize,
                       uint32_t* returned, uint32_t* error, Lock& lock);
    // Vendor requests and MCC commands by table (AdapterSim.cpp), one row
    // and one handler each. A vendor handler adds its answer to `reply` and
    // returns false for a request the firmware refuses as unknown; a row's
    // describe function names the fields in the trace entry and gives the
    // trace line's words after the common head.
    struct VendorCall;
    struct MccCall;
    static const VendorCall* FindVendorCall(int request);
    static const MccCall* FindMccCall(int command);
    static std::string DescribeMcc(const char* name, const VendorRequestRecord& r, TraceEntry& t);
    static std::string DescribeNotify(const char* name, const VendorRequestRecord& r, TraceEntry& t);
    static std::string DescribeSystemNotify(const char* name, const VendorRequestRecord& r, TraceEntry& t);
    static std::string DescribeStream(const char* name, const VendorRequestRecord& r, TraceEntry& t);
    bool ByteRead(const VendorRequestRecord& r, TraceEntry& t, std::vector<uint8_t>& reply);
    bool ByteWrite(const VendorRequestRecord& r, TraceEntry& t, std::vector<uint8_t>& reply);
    bool MailboxWrite(const VendorRequestRecord& r, TraceEntry& t, std::vector<uint8_t>& reply);
    bool MailboxRead(const VendorRequestRecord& r, TraceEntry& t, std::vector<uint8_t>& reply);
    bool FirmwareVersion(const VendorRequestRecord& r, TraceEntry& t, std::vector<uint8_t>& reply);
    bool MccCommand(const VendorRequestRecord& r, TraceEntry& t, std::vector<uint8_t>& reply);
    bool ChannelNotify(const VendorRequestRecord& r, TraceEntry& t, std::vector<uint8_t>& reply);
    bool SystemNotify(const VendorRequestRecord& r, TraceEntry& t, std::vector<uint8_t>& reply);
    bool HostState(const VendorRequestRecord& r, TraceEntry& t, std::vector<uint8_t>& reply);
    bool StreamWriteStart(const VendorRequestRecord& r, TraceEntry& t, std::vector<uint8_t>& reply);
    bool StreamReadStart(const VendorRequestRecord& r, TraceEntry& t, std::vector<uint8_t>& reply);
    void MccInit(const VendorRequestRecord& r, std::vector<uint8_t>& reply);
    void MccPing(const VendorRequestRecord& r, std::vector<uint8_t>& reply);
    void MccOpen(const VendorRequestRecord& r, std::vector<uint8_t>& reply);
    void MccClose(const VendorRequestRecord& r, std::vector<uint8_t>& reply);
    void MccLock(const VendorRequestRecord& r, std::vector<uint8_t>& reply);
    void MccGetEvent(const VendorRequestRecord& r, std::vector<uint8_t>& reply);
    void MccChannelTable(const VendorRequestRecord& r, std::vector<uint8_t>& reply);
    void MccClearStatus(const VendorRequestRecord& r, std::vector<uint8_t>& reply);
    void MccFreeBlocks(const VendorRequestRecord& r, std::vector<uint8_t>& reply);
    void MccEventMask(const VendorRequestRecord& r, std::vector<uint8_t>& reply);
    bool WindowRange(int channel, uint32_t offset, uint32_t size, uint32_t* address) const;
    void Record(TraceEntry t);
    // The line of a call whose wait begins now (TraceEntry::Wait).
    void RecordWait(int channel, std::string text);

    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint8_t> memory_;
    std::map<uint64_t, HandleState> handles_;
    uint64_t nextHandle_ = 1;
    bool present_ = true;
    uint32_t status_ = 0;
    std::optional<std::chrono::steady_clock::time_point> initDue_;
    uint32_t mailToTarget_ = 0;
    uint32_t mailToHost_ = 0;
    uint8_t hostState_ = 0;
    ChannelSides channels_[kMccChannelCount];
    struct HostEvent {
        uint32_t word;
        std::chrono::steady_clock::time_point visible;
    };
    bool HostEventReady() const;
    std::deque<HostEvent> hostQueue_;
    int hostEventDelayMs_ = 0;
    std::deque<TargetEvent> targetQueue_;
    int dropHostEvents_ = 0;
    int downChannel_ = -1;
    uint64_t downLeft_ = 0;
    int upChannel_ = -1;
    uint64_t upLeft_ = 0;
    bool downDropped_ = false;   // the target of the stream write rebooted
    uint64_t reboots_ = 0;
    std::vector<Fault> faults_;
    Counters counters_;
    std::deque<TraceEntry> trace_;
    std::FILE* traceFile_ = nullptr;
};

// Opens a trace file for appending: created 0600 when missing, never
// through a symbolic link as its last component nor through a link owned by
// another user than this one or root on the way, and only when it is a
// regular file with one hard link (a FIFO, a device or a folder is refused
// without waiting or writing). nullptr with a message naming the file in
// `error` (when given) otherwise.
USB2EXI_SIM_API std::FILE* OpenTraceFile(const std::string& path, std::string* error);

// In-process backend: opens of "\\.\USB2EXI<number>" in this process reach
// `sim` until it is uninstalled. Installing over a number replaces it.
USB2EXI_SIM_API void Install(int number, std::shared_ptr<AdapterSim> sim);
USB2EXI_SIM_API void Uninstall(int number);
USB2EXI_SIM_API void UninstallAll();

// Installs for the lifetime of the object.
class ScopedInstall {
public:
    ScopedInstall(int number, std::shared_ptr<AdapterSim> sim) : number_(number) { Install(number, std::move(sim)); }
    ~ScopedInstall() { Uninstall(number_); }
    ScopedInstall(const ScopedInstall&) = delete;
    ScopedInstall& operator=(const ScopedInstall&) = delete;

private:
    int number_;
};

} // namespace usb2exi::sim

#endif
