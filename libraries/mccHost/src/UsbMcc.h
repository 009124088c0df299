// CUsbMcc: the MCC protocol on top of CUsb2Exi. It turns channel operations
// into firmware requests, moves blocks between host buffers and a channel's
// window in adapter memory, and keeps the host's copy of each channel's
// event mask and a local queue of events for the event thread.
//
// Every operation returns a status: 0 success, -1 when the driver request
// itself failed, an MccError value for a refusal, or the firmware's status
// byte. A block transfer whose address call or transfer fails, or moves
// fewer bytes than asked, reports -1 (7 for a short read through the plain
// memory path), never 0.
#ifndef MCCHOST_USBMCC_H
#define MCCHOST_USBMCC_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <queue>
#include <shared_mutex>

#include "MccTypes.h"
#include "Usb2Exi.h"

// Registers a channel callback with the session (the event thread's table);
// the library that owns the session defines it.
void SetChannelCallback(int channel, mcc::MccChannelCallback callback);

class CUsbMcc : public CUsb2Exi {
public:
    CUsbMcc();
    ~CUsbMcc() override;

    int MccOpen(int channel, uint8_t blocks, bool streamMode);
    int MccClose(int channel);
    int MccStreamClose(int channel) { return MccClose(channel); }
    int MccLock(int channel, bool lock);
    // servedBy: the program the post is for (the reboots counted when its
    // sender looked); given, the post is refused with MCC_ERROR_PROGRAM_GONE
    // when a later reboot is noted or shows. The look and the post are one
    // step against a note (HoldPosts).
    int MccSendNotify(int channel, uint32_t code, bool system, bool user,
                      std::optional<uint32_t> servedBy = std::nullopt);
    int MccSendInit();
    int MccSendPing();
    void MccClearStatus(uint8_t mask);
    uint32_t MccGetEvent();
    // Sets the host state when `value` is given; reads one byte into `read`
    // when it is not NULL.
    int MccSetHostState(std::optional<uint16_t> value, uint8_t* read = nullptr);
    int MccReadFreeBlocks(usb2exi::MccFreeBlocksReply* reply);
    int MccGetChannelTable(usb2exi::MccChannelEntry table[mcc::kChannelCount]);
    // Returns the previous mask; the status tells whether it was taken.
    uint16_t MccSetEventMask(int channel, uint16_t mask);
    // servedBy as for MccSendNotify: the completion word the transfer posts
    // is for that program; the look and the whole transfer are one step
    // against a note.
    int MccWrite(int channel, uint32_t offset, uint32_t size, const void* buffer,
                 std::optional<uint32_t> servedBy = std::nullopt);
    // direct: the transfer posts READ_DONE to the target; otherwise a plain
    // memory read.
    int MccRead(int channel, uint32_t offset, uint32_t size, void* buffer, bool direct = true,
                std::optional<uint32_t> servedBy = std::nullopt);
    // Queues a local event (delivered as channel, event, value); the queue's
    // new length, or 0 (bad channel, or every bit of the event masked).
    size_t MccNotifyMe(int channel, uint32_t event, int32_t value = 0);
    int MccPopEvent(mcc::MccEvent* record);
    int MccTranslateError();

    // Streams of whole 8 KiB blocks (the channel opened in stream mode),
    // each for the program after `served` reboots. The writer sends
    // sizeBytes (a last partial block zero-padded); the reader takes at most
    // capacityBlocks into `buffer` and drops the rest of a longer stream
    // (status 13). Both return the status and the blocks moved. They end at
    // once, with status 2, when the host closes the channel, the session
    // ends (AbortStreams) or a reboot after `served` is noted or shows (in
    // every wait: that program will never answer). A stream refused before
    // it has posted anything because that program is gone returns
    // MCC_ERROR_PROGRAM_GONE. A channel not opened in stream mode on this
    // object has no stream events: its streams are refused at once with
    // status 2, before any traffic. A data phase the driver breaks off is
    // status -1, with no blocks counted.
    int MccWriteStream(int channel, int64_t sizeBytes, const void* buffer, uint32_t served, uint32_t* blocks);
    int MccReadStream(int channel, void* buffer, uint32_t capacityBlocks, uint32_t served, uint32_t* blocks);
    void AbortStreams();
    // Held (exclusively) by whoever takes note of a reboot: the note waits
    // for a post in progress for a given program, and no such post looks
    // and posts across a note.
    std::unique_lock<std::shared_mutex> HoldPosts() { return std::unique_lock<std::shared_mutex>(m_postGate); }
    // The reboots the process has noted: set by each note (under
    // HoldPosts and the object's lock, with the status bit's clearing) and
    // when the object is made. It wakes every stream wait, which then ends when its program is
    // among the rebooted.
    void SetRebootsNoted(uint32_t count);
    // Under the object's lock: the program after `served` reboots is gone
    // (a later reboot is noted, or the adapter shows one not yet noted).
    bool ProgramGone(uint32_t served);
    // The reboots noted plus one while the adapter shows a reboot not yet
    // noted, read under the object's lock.
    uint32_t RebootsNow();
    // The firmware's stream requests carry the count in 16 bits.
    static constexpr uint32_t kStreamMaxBlocks = 0xFFFF;
    static constexpr uint32_t kStreamPiece = 0x100000;

    int Status() const { return m_status; }
    uint32_t EventMask(int channel) const { return m_eventMask[channel & 15]; }
    zv::HANDLE StreamEvent(int which, int channel) const { return m_streamEvents[which][channel & 15]; }

    // The stream channels' callback: sets the channel's stream events on
    // the one recorded instance.
    static void StreamCallback(int channel, int event, int value);
    static CUsbMcc* Instance() { return s_instance.load(); }

    enum StreamEventKind { kReadDone = 0, kWriteDone = 1, kConnectDone = 2, kDisconnectDone = 3 };

private:
    int MccCommand(uint8_t channel, uint8_t command, uint16_t value, uint32_t replySize, void* reply);
    int OldFirmwareClose(int channel);
    int CheckWindow(int channel, uint32_t offset, uint32_t size, bool write, uint32_t* address);
    int Transfer(bool write, int channel, uint32_t offset, uint32_t size, const void* source, void* target,
                 bool direct, std::optional<uint32_t> servedBy);
    enum class StreamWaitResult { kSignalled, kTimedOut, kAborted };
    StreamWaitResult StreamWait(int kind, int channel);
    // The channel was opened in stream mode on this object (its stream
    // events exist).
    bool StreamModeOpened(int channel) const;
    // Brackets a stream call: marks the channel's stream running for the
    // program after `served` reboots (false when that program is gone
    // already) and unmarks it.
    bool StreamStarts(int channel, uint32_t served);
    void StreamEnds(int channel);
    int WriteStreamOn(int channel, int64_t sizeBytes, const void* buffer, uint32_t served, uint32_t* blocks);
    int ReadStreamOn(int channel, void* buffer, uint32_t capacityBlocks, uint32_t served, uint32_t* blocks);
    int StreamBegin(int channel, bool write, uint32_t served, usb2exi::MccChannelEntry* entry);
    int StreamDone(int status) { return m_status = status; }
    int RefuseWithoutStreamMode(int channel);

    // Written by the asynchronous transfer thread as well as under the lock.
    std::atomic<int32_t> m_status;
    uint32_t m_eventMask[mcc::kChannelCount];
    std::queue<mcc::MccEvent> m_events;
    std::atomic<int32_t> m_streamUsed[mcc::kChannelCount];
    // Made by the first stream-mode open of a channel, read by the stream
    // waits and the event thread's StreamCallback.
    std::atomic<zv::HANDLE> m_streamEvents[4][mcc::kChannelCount];
    // Manual-reset: set when the host closes the channel (reset by its next
    // open), and when the session ends; they end the stream waits.
    zv::HANDLE m_channelClosed[mcc::kChannelCount];
    zv::HANDLE m_sessionEnded;
    // Manual-reset, per channel: a wake-up, set at every note of a reboot
    // and reset as a stream starts (before it compares the count, so no
    // note is missed); a wait it ends looks at the count again.
    zv::HANDLE m_streamPeerGone[mcc::kChannelCount];
    std::atomic<uint32_t> m_rebootsNoted{0};
    // Shared by a post for a given program from its look to its end; taken
    // whole by a note. Taken before the object's lock, never under it.
    std::shared_mutex m_postGate;
    // The program each channel's running stream serves.
    std::atomic<uint32_t> m_streamServed[mcc::kChannelCount];
    bool m_streamRunning[mcc::kChannelCount];   // guarded by m_streamRunningLock; for the trace
    std::mutex m_streamRunningLock;

    static std::atomic<CUsbMcc*> s_instance;
};

#endif
