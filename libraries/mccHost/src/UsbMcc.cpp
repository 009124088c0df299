// The MCC protocol class. Commands are vendor request 0x16, notifications
// requests 0x18 (channel) and 0x1B (system); their fields, the channel
// table's entries, the event words and the replies that are records are
// declared once in usb2exi/MccFirmware.h, for this class and the simulated
// adapter alike. A status byte comes first in a reply that has one. A
// channel's window is adapter memory [top * 8192, (top + length) * 8192).
#include "UsbMcc.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "MccTrace.h"
#include "kit/byteorder.h"
#include "usb2exi/ChannelRecords.h"
#include "usb2exi/MccFirmware.h"
#include "zv/timeouts.h"

using namespace mcc;
using namespace usb2exi;

std::atomic<CUsbMcc*> CUsbMcc::s_instance{nullptr};

namespace {

bool ValidChannel(int channel) { return channel >= 1 && channel <= 15; }

const char* const kStreamEventNames[4] = {"ReadDone", "WriteDone", "ConnectDone", "DisconnectDone"};
const char* const kCreateTraces[4] = {
    "Ch.#%d Stream Create Read Done Event.\n", "Ch.#%d Stream Create Write Done Event.\n",
    "Ch.#%d Stream Create Connect Done Event.\n", "Ch.#%d Stream Create Disconnect Done Event.\n"};
const char* const kResetTraces[4] = {"Ch.#%d Reset Read Done Event.\n", "Ch.#%d Reset Write Done Event.\n",
                                     "Ch.#%d Reset Connect Done Event.\n", "Ch.#%d Reset Disconnect Done Event.\n"};

} // namespace

CUsbMcc::CUsbMcc() : m_status(0)
{
    for (int ch = 0; ch < kChannelCount; ++ch) {
        m_eventMask[ch] = 0;
        m_streamUsed[ch] = 0;
        for (auto& events : m_streamEvents) events[ch] = zv::INVALID_HANDLE_VALUE;
        m_channelClosed[ch] = zv::CreateEventA(nullptr, zv::TRUE, zv::FALSE, nullptr);
        m_streamPeerGone[ch] = zv::CreateEventA(nullptr, zv::TRUE, zv::FALSE, nullptr);
        m_streamRunning[ch] = false;
        m_streamServed[ch] = 0;
    }
    m_sessionEnded = zv::CreateEventA(nullptr, zv::TRUE, zv::FALSE, nullptr);
    MCC_TRACE("%s : CUsbMcc::CUsbMcc()\n", __FILE__);
    s_instance.store(this);
}

CUsbMcc::~CUsbMcc()
{
    MCC_TRACE("%s : CUsbMcc::~CUsbMcc()\n", __FILE__);
    // The stream callback must not reach an object that is going away.
    CUsbMcc* self = this;
    s_instance.compare_exchange_strong(self, nullptr);
    for (int ch = 0; ch < kChannelCount; ++ch) {
        for (int k = 0; k < 4; ++k) {
            zv::HANDLE h = m_streamEvents[k][ch].exchange(zv::INVALID_HANDLE_VALUE);
            if (!zv::IsValidHandleValue(h)) continue;
            MCC_TRACE("Close Ch.#%d %s Event\n", ch, kStreamEventNames[k]);
            zv::CloseHandle(h);
        }
        if (zv::IsValidHandleValue(m_channelClosed[ch])) zv::CloseHandle(m_channelClosed[ch]);
        if (zv::IsValidHandleValue(m_streamPeerGone[ch])) zv::CloseHandle(m_streamPeerGone[ch]);
    }
    if (zv::IsValidHandleValue(m_sessionEnded)) zv::CloseHandle(m_sessionEnded);
}

int CUsbMcc::MccCommand(uint8_t channel, uint8_t command, uint16_t value, uint32_t replySize, void* reply)
{
    return VendorRequest(kReqMccCommand, value, MccCommandIndex(channel, command), uint16_t(replySize), replySize,
                         reply);
}

int CUsbMcc::MccTranslateError()
{
    switch (zv::GetLastError()) {
    case kErrInvalidParameter: return MCC_ERROR_PARAMETER;
    case kErrSemTimeout: return MCC_ERROR_TIMEOUT;
    // Any other failure of the request is still a failure: never 0.
    default: return MCC_ERROR_REQUEST;
    }
}

int CUsbMcc::MccOpen(int channel, uint8_t blocks, bool streamMode)
{
    AdapterLock lock(*this);
    m_status = 0;
    if (!ValidChannel(channel)) return m_status = MCC_ERROR_CHANNEL;
    if (blocks == 0) return m_status = MCC_ERROR_SIZE;
    uint8_t reply = 0;
    if (MccCommand(uint8_t(channel), kMccOpen, blocks, 1, &reply) < 0) return MCC_ERROR_REQUEST;
    // The status returned is this call's: m_status is shared with other
    // threads (a stream running on another channel writes it unlocked).
    const int status = reply;
    m_status = status;
    if (status == 0) {
        m_eventMask[channel] = 0;
        zv::ResetEvent(m_channelClosed[channel]);
        if (streamMode) {
            for (int k = 0; k < 4; ++k) {
                std::atomic<zv::HANDLE>& h = m_streamEvents[k][channel];
                if (!zv::IsValidHandleValue(h.load())) {
                    h = zv::CreateEventA(nullptr, k == kConnectDone ? zv::TRUE : zv::FALSE, zv::FALSE, nullptr);
                    MCC_TRACE(kCreateTraces[k], channel);
                } else {
                    zv::ResetEvent(h);
                    MCC_TRACE(kResetTraces[k], channel);
                }
            }
            // Registered once the events exist, so the first event finds them.
            SetChannelCallback(channel, &CUsbMcc::StreamCallback);
        }
    }
    return status;
}

int CUsbMcc::MccClose(int channel)
{
    AdapterLock lock(*this);
    m_status = 0;
    if (!ValidChannel(channel)) return m_status = MCC_ERROR_CHANNEL;
    if (m_firmwareVersion <= kMccOldFirmware) {
        int r = OldFirmwareClose(channel);
        if (r == 0) zv::SetEvent(m_channelClosed[channel]);
        return r;
    }
    uint8_t reply = 0;
    if (MccCommand(uint8_t(channel), kMccClose, 0, 1, &reply) < 0) return MCC_ERROR_REQUEST;
    const int status = reply;
    m_status = status;
    if (status == 0) zv::SetEvent(m_channelClosed[channel]);
    zv::HANDLE connectDone = m_streamEvents[kConnectDone][channel];
    if (status == 0 && zv::IsValidHandleValue(connectDone)) {
        MCC_TRACE("CUsbMcc::MccClose : Ch.#%d Reset Connect Done Event.\n", channel);
        zv::ResetEvent(connectDone);
    }
    return status;
}

// Old firmware cannot close a channel itself: the host rewrites the table.
int CUsbMcc::OldFirmwareClose(int channel)
{
    MccChannelEntry table[kChannelCount] = {};
    // A table that could not be read is not written back: that would put
    // whatever the buffer held into the firmware's table.
    if (ReadMemory(kChannelTableAddress, sizeof table, table) != sizeof table) return m_status = MCC_ERROR_REQUEST;
    MCC_TRACE("MccClose bug.\n");
    for (int ch = 0; ch < kChannelCount; ++ch) {
        [[maybe_unused]] const MccChannelEntry& e = table[ch];
        if (ch == 0)
            MCC_TRACE("Ch.#%2d : system reserved.\n", ch);
        else
            MCC_TRACE("Ch.#%2d : top=%2d len=%2d connect=%2d lock=%d\n", ch, e.top, e.length, e.connect, e.lock);
    }
    MccChannelEntry& entry = table[channel];
    switch (entry.connect) {
    case MCC_STATE_CLOSED:
        return m_status = MCC_ERROR_NOT_OPEN;
    case MCC_STATE_CONNECTED:
        if (!(m_eventMask[channel] & MCC_EVENT_DISCONNECTED))
            MccSendNotify(channel, MCC_EVENT_DISCONNECTED, false, false);
        entry.connect = MCC_STATE_CLOSING;
        if (WriteMemory(kChannelTableAddress, sizeof table, table) != sizeof table) return m_status = MCC_ERROR_REQUEST;
        MccSendNotify(0, kSysNotifyTableChanged, true, false);
        MccNotifyMe(channel, MCC_EVENT_DISCONNECTED);
        return m_status = 0;
    case MCC_STATE_ONE_SIDE: {
        entry = {};
        if (WriteMemory(kChannelTableAddress, sizeof table, table) != sizeof table) return m_status = MCC_ERROR_REQUEST;
        MccSendNotify(0, kSysNotifyTableChanged, true, false);
        MccFreeBlocksReply scratch;
        MccReadFreeBlocks(&scratch);
        return m_status = 0;
    }
    default:
        return MCC_ERROR_REQUEST;
    }
}

int CUsbMcc::MccLock(int channel, bool lock)
{
    AdapterLock guard(*this);
    m_status = 0;
    if (!ValidChannel(channel)) return m_status = MCC_ERROR_CHANNEL;
    uint8_t reply = 0;
    if (MccCommand(uint8_t(channel), kMccLock, lock ? 1 : 0, 1, &reply) < 0) return MCC_ERROR_REQUEST;
    const int status = reply;
    m_status = status;
    if (m_firmwareVersion <= kMccOldFirmware) {
        uint32_t event = lock ? MCC_EVENT_LOCKED : MCC_EVENT_UNLOCKED;
        if (!(m_eventMask[channel] & event)) MccSendNotify(channel, event, false, false);
        m_status = status;
    }
    return status;
}

int CUsbMcc::MccSendNotify(int channel, uint32_t code, bool system, bool user, std::optional<uint32_t> servedBy)
{
    std::shared_lock<std::shared_mutex> gate(m_postGate, std::defer_lock);
    if (servedBy) gate.lock();
    AdapterLock lock(*this);
    m_status = 0;
    if (servedBy && ProgramGone(*servedBy)) {
        MCC_TRACE("CUsbMcc::MccSendNotify : Ch.#%d program gone, code 0x%06X not sent\n", channel, code);
        return m_status = MCC_ERROR_PROGRAM_GONE;
    }
    uint8_t reply = 0;
    if (system) {
        if (VendorRequest(kReqSystemNotify, NotifyValue(code), NotifyIndex(0, code), 1, 1, &reply) < 0)
            return MCC_ERROR_REQUEST;
        return m_status = reply;
    }
    if (!ValidChannel(channel)) return m_status = MCC_ERROR_CHANNEL;
    if (VendorRequest(kReqChannelNotify, NotifyValue(code), NotifyIndex(NotifyTarget(channel, user), code), 1, 1,
                      &reply) < 0)
        return MCC_ERROR_REQUEST;
    return m_status = reply;
}

int CUsbMcc::MccSendInit()
{
    AdapterLock lock(*this);
    m_status = 0;
    uint8_t reply = 0;
    if (MccCommand(0, kMccInit, 9, 1, &reply) < 0) return MCC_ERROR_REQUEST;
    return m_status = reply;
}

int CUsbMcc::MccSendPing()
{
    AdapterLock lock(*this);
    m_status = 0;
    MccClearStatus(kClearPingAnswer);
    if (MccCommand(0, kMccPing, 0, 0, nullptr) < 0) return m_status = MccTranslateError();
    return m_status = 0;
}

void CUsbMcc::MccClearStatus(uint8_t mask)
{
    AdapterLock lock(*this);
    MccCommand(mask, kMccClearStatus, 0, 0, nullptr);
}

uint32_t CUsbMcc::MccGetEvent()
{
    AdapterLock lock(*this);
    uint8_t reply[4] = {};
    if (MccCommand(0, kMccGetEvent, 0, 4, reply) < 4) return 0;
    return kit::loadLe32(reply);
}

int CUsbMcc::MccSetHostState(std::optional<uint16_t> value, uint8_t* read)
{
    bool ok = true;
    if (read) ok = VendorRequest(kReqHostState, kHostStateRead, 0, 1, 1, read) >= 0;
    if (ok && value) ok = VendorRequest(kReqHostState, *value, 0, 0, 0, nullptr) >= 0;
    return m_status = ok ? 0 : MccTranslateError();
}

int CUsbMcc::MccReadFreeBlocks(MccFreeBlocksReply* reply)
{
    bool ok = MccCommand(0, kMccFreeBlocks, 0, sizeof *reply, reply) >= 0;
    return m_status = ok ? 0 : MccTranslateError();
}

int CUsbMcc::MccGetChannelTable(MccChannelEntry table[kChannelCount])
{
    AdapterLock lock(*this);
    uint8_t raw[kChannelTableSize] = {};
    if (MccCommand(0, kMccChannelTable, 0, sizeof raw, raw) != int(sizeof raw)) return MCC_ERROR_REQUEST;
    std::memcpy(table, raw, sizeof raw);
    return 0;
}

uint16_t CUsbMcc::MccSetEventMask(int channel, uint16_t mask)
{
    AdapterLock lock(*this);
    if (!ValidChannel(channel)) {
        m_status = MCC_ERROR_CHANNEL;
        return 0;
    }
    m_status = MCC_ERROR_PARAMETER;
    MccEventMaskReply reply{};
    if (MccCommand(uint8_t(channel), kMccEventMask, mask, sizeof reply, &reply) < 0) return 0;
    m_status = reply.status;
    if (m_status == 0) m_eventMask[channel] = mask;
    return reply.previous;
}

// Table fetch, state, lock and window checks shared by the transfers. Sizes
// are compared in 64 bits, so offset + size cannot wrap past the window.
int CUsbMcc::CheckWindow(int channel, uint32_t offset, uint32_t size, bool write, uint32_t* address)
{
    // A range no window can hold is refused before any adapter traffic.
    if (offset >= kLargestWindow) return MCC_ERROR_OFFSET;
    if (uint64_t(offset) + size > kLargestWindow) return MCC_ERROR_SIZE;
    MccChannelEntry table[kChannelCount];
    if (int r = MccGetChannelTable(table); r != 0) return r;
    const MccChannelEntry& e = table[channel];
    if (e.connect != MCC_STATE_CONNECTED && e.connect != MCC_STATE_ONE_SIDE) return MCC_ERROR_NOT_OPEN;
    if (write && e.lock == 1) return MCC_ERROR_LOCKED;
    uint64_t window = uint64_t(e.length) * kBlockSize;
    if (offset >= window) return MCC_ERROR_OFFSET;
    if (uint64_t(offset) + size > window) return MCC_ERROR_SIZE;
    *address = uint32_t(e.top) * kBlockSize + offset;
    return 0;
}

// One block transfer, a write from `source` or a read into `target`: the
// window checks, then the address call (with the completion word unless the
// channel's mask holds the done event) and the one ReadFile or WriteFile.
// Only the table fetch takes the object's lock; callers keep to one
// transfer at a time.
int CUsbMcc::Transfer(bool write, int channel, uint32_t offset, uint32_t size, const void* source, void* target,
                      bool direct, std::optional<uint32_t> servedBy)
{
    m_status = 0;
    if (!ValidChannel(channel)) return m_status = MCC_ERROR_CHANNEL;
    uint32_t address = 0;
    uint32_t mask = 0;
    // A transfer for a given program: its look at the program and its
    // completion word are one step against a note.
    std::shared_lock<std::shared_mutex> gate(m_postGate, std::defer_lock);
    if (servedBy) {
        gate.lock();
        if (ProgramGone(*servedBy)) {
            MCC_TRACE("CUsbMcc::Transfer : Ch.#%d program gone, nothing moved\n", channel);
            return m_status = MCC_ERROR_PROGRAM_GONE;
        }
    }
    {
        // The table fetch is the part under the lock; the host mask, which
        // other threads change, is read with it.
        AdapterLock lock(*this);
        if (int r = CheckWindow(channel, offset, size, write, &address); r != 0) return m_status = r;
        mask = m_eventMask[channel];
    }
    if (!direct) return m_status = ReadMemory(address, size, target) == size ? 0 : MCC_ERROR_SHORT_READ;
    uint32_t done = write ? MCC_EVENT_WRITE_DONE : MCC_EVENT_READ_DONE;
    AddressRecord record{address, CompletionWord(channel, done)};
    uint32_t recordSize = (mask & done) ? 4 : 8;
    zv::DWORD moved = 0;
    bool ok = Control(write ? IOCTL_USB2EXI_SET_WRITE_ADDRESS : IOCTL_USB2EXI_SET_READ_ADDRESS, &record, recordSize,
                      nullptr, 0) &&
              (write ? zv::WriteFile(m_hDevice, source, size, &moved, nullptr)
                     : zv::ReadFile(m_hDevice, target, size, &moved, nullptr)) &&
              moved == size;
    return m_status = ok ? 0 : MCC_ERROR_REQUEST;
}

int CUsbMcc::MccWrite(int channel, uint32_t offset, uint32_t size, const void* buffer,
                      std::optional<uint32_t> servedBy)
{
    return Transfer(true, channel, offset, size, buffer, nullptr, true, servedBy);
}

int CUsbMcc::MccRead(int channel, uint32_t offset, uint32_t size, void* buffer, bool direct,
                     std::optional<uint32_t> servedBy)
{
    return Transfer(false, channel, offset, size, nullptr, buffer, direct, servedBy);
}

size_t CUsbMcc::MccNotifyMe(int channel, uint32_t event, int32_t value)
{
    AdapterLock lock(*this);
    if (!ValidChannel(channel)) {
        MCC_TRACE("CUsbMcc::MccNotifyMe : Invalid channel.\n");
        return 0;
    }
    if ((m_eventMask[channel] & event) == event) {
        MCC_TRACE("CUsbMcc::MccNotifyMe : Event masked.\n");
        return 0;
    }
    m_events.push({0, channel, int32_t(event), value});
    return m_events.size();
}

int CUsbMcc::MccPopEvent(MccEvent* record)
{
    AdapterLock lock(*this);
    if (m_events.empty()) return 0;
    *record = m_events.front();
    m_events.pop();
    return 1;
}

void CUsbMcc::StreamCallback(int channel, int event, int)
{
    CUsbMcc* self = s_instance.load();
    if (!self || !ValidChannel(channel)) return;
    int kind;
    switch (event) {
    case MCC_EVENT_CONNECTED:
    case MCC_EVENT_USER_NOTIFY:
        MCC_TRACE("Ch.#%d StreamCallback CONNECTED ,SetEvent\n", channel);
        kind = kConnectDone;
        break;
    case MCC_EVENT_DISCONNECTED:
        MCC_TRACE("Ch.#%d StreamCallback DISCONNECTED ,SetEvent\n", channel);
        kind = kDisconnectDone;
        break;
    case MCC_EVENT_READ_DONE:
        MCC_TRACE("Ch.#%d StreamCallback READ_DONE ,SetEvent\n", channel);
        kind = kReadDone;
        break;
    case MCC_EVENT_WRITE_DONE:
        MCC_TRACE("Ch.#%d StreamCallback WRITE_DONE ,SetEvent\n", channel);
        kind = kWriteDone;
        break;
    default:
        return;
    }
    zv::SetEvent(self->m_streamEvents[kind][channel]);
}

// ---- streams ----------------------------------------------------------------
//
// The sender writes an MccStreamHeader (usb2exi/ChannelRecords.h) at offset
// 0 of the channel's window before the data; the reader ignores its
// reserved bytes. The data then moves through the driver in pieces of at
// most 1 MiB: after request 0x19 a plain WriteFile with no address call,
// after 0x1D a ReadFile armed with the address record {0, 0xFFFFFFFF}.

// kind -1: only a look at the abort events, without waiting.
CUsbMcc::StreamWaitResult CUsbMcc::StreamWait(int kind, int channel)
{
    zv::HANDLE aborts[3] = {m_channelClosed[channel], m_sessionEnded, m_streamPeerGone[channel]};
    if (kind < 0)
        return zv::WaitForMultipleObjects(2, aborts, zv::FALSE, 0) < zv::WAIT_OBJECT_0 + 2 ||
                       ProgramGone(m_streamServed[channel].load())
                   ? StreamWaitResult::kAborted
                   : StreamWaitResult::kTimedOut;
    zv::HANDLE handles[4] = {m_streamEvents[kind][channel], aborts[0], aborts[1], aborts[2]};
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(zv::ScaledTimeout(zv::kTimeout30s));
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        zv::DWORD r = zv::WaitForMultipleObjects(4, handles, zv::FALSE, zv::DWORD(std::max<int64_t>(left, 0)));
        if (r == zv::WAIT_OBJECT_0) return StreamWaitResult::kSignalled;
        if (r == zv::WAIT_OBJECT_0 + 1 || r == zv::WAIT_OBJECT_0 + 2) return StreamWaitResult::kAborted;
        if (r != zv::WAIT_OBJECT_0 + 3) return StreamWaitResult::kTimedOut;
        // A reboot was noted: reset the wake-up before the count is compared,
        // so a note that comes after the comparison sets it again.
        zv::ResetEvent(aborts[2]);
        if (m_rebootsNoted.load() > m_streamServed[channel].load()) return StreamWaitResult::kAborted;
    }
}

void CUsbMcc::AbortStreams() { zv::SetEvent(m_sessionEnded); }

bool CUsbMcc::StreamModeOpened(int channel) const
{
    for (const auto& events : m_streamEvents)
        if (!zv::IsValidHandleValue(events[channel].load())) return false;
    return true;
}

bool CUsbMcc::StreamStarts(int channel, uint32_t served)
{
    {
        std::lock_guard<std::mutex> g(m_streamRunningLock);
        m_streamRunning[channel] = true;
        m_streamServed[channel] = served;
        // Reset before the look below: a note after the look sets it again.
        zv::ResetEvent(m_streamPeerGone[channel]);
    }
    if (!ProgramGone(served)) return true;
    MCC_TRACE("Ch.#%d Stream ended : target rebooted\n", channel);
    return false;
}

void CUsbMcc::StreamEnds(int channel)
{
    std::lock_guard<std::mutex> g(m_streamRunningLock);
    m_streamRunning[channel] = false;
}

void CUsbMcc::SetRebootsNoted(uint32_t count)
{
    m_rebootsNoted = count;
    std::lock_guard<std::mutex> g(m_streamRunningLock);
    for (int ch = 0; ch < kChannelCount; ++ch) {
        if (m_streamRunning[ch] && m_streamServed[ch] < count)
            MCC_TRACE("Ch.#%d Stream ended : target rebooted\n", ch);
        zv::SetEvent(m_streamPeerGone[ch]);
    }
}

uint32_t CUsbMcc::RebootsNow()
{
    AdapterLock lock(*this);
    uint32_t status = 0;
    bool shown = ReadStatus(&status) && (status & kStatusReboot) != 0;
    return m_rebootsNoted.load() + (shown ? 1 : 0);
}

bool CUsbMcc::ProgramGone(uint32_t served) { return RebootsNow() > served; }

// Steps shared by both directions: the opening notification of a channel's
// second and later streams, then the connect state.
//
// The channel table is fetched after ConnectDone has been reset: a CONNECTED
// that arrives between the fetch and the reset would otherwise be lost, and
// the stream would sit out a 30 s wait for it.
int CUsbMcc::StreamBegin(int channel, bool write, uint32_t served, MccChannelEntry* entry)
{
    if (m_streamUsed[channel].exchange(1) != 0) {
        // A user notification for a write, a plain one for a read; a lapsed
        // wait is no failure.
        if (MccSendNotify(channel, 0, false, write, served) == MCC_ERROR_PROGRAM_GONE) return MCC_ERROR_PROGRAM_GONE;
        if (StreamWait(kConnectDone, channel) == StreamWaitResult::kAborted) return MCC_ERROR_TIMEOUT;
    }
    zv::ResetEvent(m_streamEvents[kConnectDone][channel]);
    MccChannelEntry table[kChannelCount];
    if (int r = MccGetChannelTable(table); r != 0) return r;
    *entry = table[channel];
    switch (entry->connect) {
    case MCC_STATE_ONE_SIDE:
        if (!write) MCC_TRACE("CUsbMcc::MccReadStream : waiting connection from target.\n");
        if (StreamWait(kConnectDone, channel) == StreamWaitResult::kAborted) return MCC_ERROR_TIMEOUT;
        return 0;
    case MCC_STATE_CONNECTED:
        return 0;
    default:
        zv::MessageBoxA(nullptr,
                        write ? "CUsbMcc::MccWriteStream Channel Closed" : "CUsbMcc::MccReadStream Channel Closed", "",
                        zv::MB_OK);
        return MCC_ERROR_NOT_OPEN;
    }
}

// A channel without stream events (never opened in stream mode on this
// object: MCCInit's new object has none) cannot wait for the target's
// answers; without this refusal the header and its WRITE_DONE would reach
// the target before the first wait failed.
int CUsbMcc::RefuseWithoutStreamMode([[maybe_unused]] int channel)
{
    MCC_TRACE("Ch.#%d Stream refused : channel not opened in stream mode\n", channel);
    return StreamDone(MCC_ERROR_TIMEOUT);
}

int CUsbMcc::MccWriteStream(int channel, int64_t sizeBytes, const void* buffer, uint32_t served, uint32_t* blocks)
{
    *blocks = 0;
    if (!ValidChannel(channel)) return StreamDone(MCC_ERROR_CHANNEL);
    int status = StreamStarts(channel, served) ? WriteStreamOn(channel, sizeBytes, buffer, served, blocks)
                                               : StreamDone(MCC_ERROR_PROGRAM_GONE);
    StreamEnds(channel);
    return status;
}

int CUsbMcc::WriteStreamOn(int channel, int64_t sizeBytes, const void* buffer, uint32_t served, uint32_t* blocks)
{
    // Whole blocks: a last partial block is sent zero-padded, so the header
    // counts every byte that goes.
    int64_t count = sizeBytes < 0 ? -1 : (sizeBytes + kBlockSize - 1) / kBlockSize;
    if (count < 0 || count > int64_t(kStreamMaxBlocks) || (buffer == nullptr && sizeBytes > 0))
        return StreamDone(MCC_ERROR_PARAMETER);
    if (!StreamModeOpened(channel)) return RefuseWithoutStreamMode(channel);
    MccChannelEntry entry{};
    if (int r = StreamBegin(channel, true, served, &entry); r != 0) return StreamDone(r);
    if (entry.lock == 1) {
        zv::MessageBoxA(nullptr, "CUsbMcc::MccWriteStream Channel Locked", "", zv::MB_OK);
        return StreamDone(MCC_ERROR_LOCKED);
    }
    MccStreamHeader header{};
    header.blocks = count;
    header.channel = uint8_t(channel);
    // Posts WRITE_DONE to the target: for the program the stream serves.
    if (MccWrite(channel, 0, sizeof header, &header, served) == MCC_ERROR_PROGRAM_GONE)
        return StreamDone(MCC_ERROR_PROGRAM_GONE);
    if (StreamWait(kReadDone, channel) != StreamWaitResult::kSignalled) {
        MCC_TRACE("CUsbMcc::MccWriteStream : timeout\n");
        return StreamDone(MCC_ERROR_TIMEOUT);
    }
    // A stream whose waits would end (channel closed by the host, session
    // ended, peer rebooted) sends nothing more: looked at before the start
    // and between two pieces. The wait above gives the target's READ_DONE
    // when it finds that and an abort together.
    auto aborted = [&] { return StreamWait(-1, channel) == StreamWaitResult::kAborted; };
    {
        // The look and the start are one step against a note.
        std::shared_lock<std::shared_mutex> gate(m_postGate);
        AdapterLock lock(*this);
        if (aborted()) return StreamDone(MCC_ERROR_TIMEOUT);
        if (VendorRequest(kReqStreamWriteStart, StreamStartValue(channel), uint16_t(count), 0, 0, nullptr) < 0)
            return StreamDone(MCC_ERROR_REQUEST);
    }
    // The data, outside the object's lock: whole blocks straight from the
    // caller's buffer, then the padded last block.
    zv::HANDLE h = m_hDevice.load();
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    uint64_t whole = uint64_t(sizeBytes) / kBlockSize * kBlockSize;
    uint64_t moved = 0;
    bool ok = true;
    while (ok && moved < whole) {
        if (moved > 0 && aborted()) return StreamDone(MCC_ERROR_TIMEOUT);
        zv::DWORD piece = zv::DWORD(std::min<uint64_t>(whole - moved, kStreamPiece)), put = 0;
        ok = zv::WriteFile(h, bytes + moved, piece, &put, nullptr) && put == piece;
        if (ok) moved += put;
    }
    if (ok && uint64_t(sizeBytes) > whole && moved > 0 && aborted()) return StreamDone(MCC_ERROR_TIMEOUT);
    if (ok && uint64_t(sizeBytes) > whole) {
        std::vector<uint8_t> last(kBlockSize, 0);
        std::memcpy(last.data(), bytes + whole, size_t(uint64_t(sizeBytes) - whole));
        zv::DWORD put = 0;
        if (zv::WriteFile(h, last.data(), kBlockSize, &put, nullptr) && put == kBlockSize) moved += put;
    }
    *blocks = uint32_t(moved >> 13);
    if (StreamWait(kReadDone, channel) != StreamWaitResult::kSignalled) return StreamDone(MCC_ERROR_TIMEOUT);
    return StreamDone(0);
}

int CUsbMcc::MccReadStream(int channel, void* buffer, uint32_t capacityBlocks, uint32_t served, uint32_t* blocks)
{
    *blocks = 0;
    if (!ValidChannel(channel)) return StreamDone(MCC_ERROR_CHANNEL);
    int status = StreamStarts(channel, served) ? ReadStreamOn(channel, buffer, capacityBlocks, served, blocks)
                                               : StreamDone(MCC_ERROR_PROGRAM_GONE);
    StreamEnds(channel);
    return status;
}

int CUsbMcc::ReadStreamOn(int channel, void* buffer, uint32_t capacityBlocks, uint32_t served, uint32_t* blocks)
{
    if (!StreamModeOpened(channel)) return RefuseWithoutStreamMode(channel);
    MccChannelEntry entry{};
    if (int r = StreamBegin(channel, false, served, &entry); r != 0) return StreamDone(r);
    MCC_TRACE("CUsbMcc::MccReadStream : waiting write done.\n");
    if (StreamWait(kWriteDone, channel) != StreamWaitResult::kSignalled) {
        MCC_TRACE("CUsbMcc::MccReadStream : timeout\n");
        return StreamDone(MCC_ERROR_TIMEOUT);
    }
    MccStreamHeader header{};
    // The count comes from the target: a header that could not be read
    // starts no stream.
    if (MccRead(channel, 0, sizeof header, &header, false) != 0) return StreamDone(MCC_ERROR_SHORT_READ);
    uint32_t count = header.blocks;
    // The request carries 16 bits; what the buffer cannot hold is read into
    // a scratch block and dropped, so the protocol stays in step.
    uint32_t streamed = std::min(count, kStreamMaxBlocks);
    uint32_t fits = buffer ? std::min(streamed, capacityBlocks) : 0;
    bool dropped = count > capacityBlocks || count > kStreamMaxBlocks || fits < streamed;
    // The look, the start and its READ_DONE are one step against a note.
    std::shared_lock<std::shared_mutex> gate(m_postGate);
    AdapterLock lock(*this);
    if (StreamWait(-1, channel) == StreamWaitResult::kAborted) return StreamDone(MCC_ERROR_TIMEOUT);
    if (VendorRequest(kReqStreamReadStart, StreamStartValue(channel), uint16_t(streamed), 0, 0, nullptr) < 0)
        return StreamDone(MCC_ERROR_REQUEST);
    MccSendNotify(channel, MCC_EVENT_READ_DONE, false, false);
    gate.unlock();
    zv::HANDLE h = m_hDevice.load();
    const AddressRecord streamAddress{kStreamReadAddress, kStreamReadCompletion};
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t wanted = uint64_t(fits) * kBlockSize, moved = 0;
    bool ok = true;
    while (ok && moved < wanted) {
        zv::DWORD piece = zv::DWORD(std::min<uint64_t>(wanted - moved, kStreamPiece)), got = 0;
        Control(IOCTL_USB2EXI_SET_READ_ADDRESS, &streamAddress, sizeof streamAddress, nullptr, 0);
        ok = zv::ReadFile(h, out + moved, piece, &got, nullptr) && got == piece;
        if (ok) moved += got;
    }
    if (ok && streamed > fits) {
        std::vector<uint8_t> scratch(kBlockSize);
        for (uint32_t left = streamed - fits; ok && left > 0; --left) {
            zv::DWORD got = 0;
            Control(IOCTL_USB2EXI_SET_READ_ADDRESS, &streamAddress, sizeof streamAddress, nullptr, 0);
            ok = zv::ReadFile(h, scratch.data(), kBlockSize, &got, nullptr) && got == kBlockSize;
        }
    }
    // A data phase the driver broke off (the target rebooted, its data
    // never came) moved nothing the caller may use.
    if (!ok) return StreamDone(MCC_ERROR_REQUEST);
    *blocks = uint32_t(moved >> 13);
    return StreamDone(dropped ? MCC_ERROR_PARAMETER : 0);
}
