// portvane, the MCC library: sixteen channels of 8 KiB blocks in the
// development adapter's memory (0 is the system's, 1 to 15 the users'),
// events from the target, notifications to it, block transfers and streams,
// on the adapter handle that kpl opens and lends. Exports (fixed ordinals,
// all by name too):
//
//   1 MCCInit            2 MCCExit             3 MCCPing
//   4 MCCEnumDevices     5 MCCSetChannelEventMask 6 MCCGetFreeBlocks
//   7 MCCGetLastError    8 MCCNotify           9 MCCGetChannelInfo
//  10 MCCGetConnectionStatus 11 MCCOpen       12 MCCClose
//  13 MCCLock           14 MCCUnlock          15 MCCRead
//  16 MCCWrite          17 MCCCheckAsyncDone  18 MCCWriteStream
//  19 MCCReadStream     20 MCCStreamOpen      21 MCCStreamClose
//  22 MCCStreamRead     23 MCCStreamWrite     24 MCCStreamReadMax
//  25 MCCRebootCount
//
// Results are 1 for success and 0 for failure, except: MCCWriteStream and
// MCCReadStream return the stream status (0 success), MCCStreamRead and
// MCCStreamReadMax the blocks received, and the queries their value. The
// process-wide last error (MccError, below) is read with MCCGetLastError,
// which returns its low byte (so -1 reads back as 255).
//
// Threads: channel callbacks and the system events but one run on the
// library's event thread; MCC_SYSEVENT_DEVICE_RELEASED runs on kpl's
// owner-watch thread, which then ends the session. MCCExit and the stream
// calls must not be called from a callback (they wait for that thread).
#ifndef PORTVANE_PORTVANE_H
#define PORTVANE_PORTVANE_H

#include <stdint.h>

#define PORTVANE_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*MCCSysCallback)(int sysEvent);
typedef void (*MCCChannelCallback)(int channel, int event, int value);
typedef int (*MCCCallbackEnum)(int index);

// System events (the system callback's argument).
enum {
    MCC_SYSEVENT_REBOOT = 1,
    MCC_SYSEVENT_INITIALIZED = 2,
    MCC_PING = 3,
    MCC_SYSEVENT_PING_RESULT = 4,
    MCC_SYSEVENT_DEVICE_RELEASED = 6,
};

// Channel events (bits; the channel callback's `event`). USER_NOTIFY comes
// with the target's 24-bit code as `value`; HOST_READ_DONE and
// HOST_WRITE_DONE with the transfer's status (0 done, else the MccError
// value that refused or failed it: nothing, or not all, was moved); every
// other event with 0.
enum {
    MCC_CHANNEL_EVENT_CONNECTED = 0x1,
    MCC_CHANNEL_EVENT_DISCONNECTED = 0x2,
    MCC_CHANNEL_EVENT_LOCKED = 0x4,
    MCC_CHANNEL_EVENT_UNLOCKED = 0x8,
    MCC_CHANNEL_EVENT_READ_DONE = 0x10,
    MCC_CHANNEL_EVENT_WRITE_DONE = 0x20,
    MCC_CHANNEL_EVENT_HOST_READ_DONE = 0x40,
    MCC_CHANNEL_EVENT_HOST_WRITE_DONE = 0x80,
    MCC_CHANNEL_EVENT_USER_NOTIFY = 0x100,
};

// Last errors (MccError). Other values are the firmware's status byte.
enum {
    MCC_ERR_NONE = 0,
    MCC_ERR_NO_SESSION = 1,
    MCC_ERR_TIMEOUT = 2,
    MCC_ERR_INIT_FAILED = 4,
    MCC_ERR_SHORT_READ = 7,
    MCC_ERR_PARAMETER = 13,
    MCC_ERR_CHANNEL = 14,
    MCC_ERR_SIZE = 15,
    MCC_ERR_OFFSET = 16,
    MCC_ERR_NOT_OPEN = 18,
    MCC_ERR_LOCKED = 19,
    MCC_ERR_ASYNC_PENDING = 21,
    // The program the calling thread serves (the one it last saw with
    // MCCRebootCount) is gone: a target reboot came after that look.
    // Nothing was sent.
    MCC_ERR_PROGRAM_GONE = 22,
    MCC_ERR_REQUEST = -1,
};

// Transfer modes of MCCRead and MCCWrite.
enum {
    MCC_MODE_SYNC = 0,
    MCC_MODE_ASYNC = 1,
};

enum { MCC_BLOCK_SIZE = 8192 };

PORTVANE_API int MCCInit(int device, uint8_t timeoutSeconds, MCCSysCallback systemCallback);
PORTVANE_API void MCCExit(void);
PORTVANE_API int MCCPing(void);
PORTVANE_API int MCCEnumDevices(MCCCallbackEnum callback);
PORTVANE_API uint16_t MCCSetChannelEventMask(int channel, uint16_t mask);
PORTVANE_API uint8_t MCCGetFreeBlocks(int kind);
PORTVANE_API uint8_t MCCGetLastError(void);
PORTVANE_API int MCCNotify(int channel, uint32_t code);
// entry: the channel's table entry as a little-endian word (top block in
// bits 0-7, length 8-15, connect state 16-23, lock 24-31).
PORTVANE_API int MCCGetChannelInfo(int channel, uint32_t* entry);
PORTVANE_API int MCCGetConnectionStatus(int channel, uint32_t* state);
PORTVANE_API int MCCOpen(int channel, uint8_t blocks, MCCChannelCallback callback);
PORTVANE_API int MCCClose(int channel);
PORTVANE_API int MCCLock(int channel);
PORTVANE_API int MCCUnlock(int channel);
// MCCRead/MCCWrite: size bytes at offset of the channel's window; offset and
// size must be multiples of 4, else 0 with last error 13 (MCC_ERR_PARAMETER)
// and nothing sent to the adapter.
// mode MCC_MODE_ASYNC: returns 1 once the transfer is started (0 and the
// last error when it is refused at the call); the buffer must stay valid
// until HOST_READ_DONE / HOST_WRITE_DONE or MCCCheckAsyncDone says it
// ended. The done event's value is the transfer's status: 0 only when it
// was done.
PORTVANE_API int MCCRead(int channel, uint32_t offset, void* buffer, uint32_t size, int mode);
PORTVANE_API int MCCWrite(int channel, uint32_t offset, const void* buffer, uint32_t size, int mode);
// 1 when no asynchronous transfer is pending, and then the last error is
// the status of the last one that ended in the process, across sessions
// too (0 done, or none has ended); 0 while one is pending (last error
// unchanged).
PORTVANE_API int MCCCheckAsyncDone(void);
// Streams: whole 8 KiB blocks through a channel opened with MCCStreamOpen.
// A size that is not a multiple of 8192 sends the last block zero-padded.
PORTVANE_API int MCCWriteStream(int channel, const void* buffer, int32_t sizeBytes, int reserved);
// MCCReadStream and MCCStreamRead take as many blocks as the peer's header
// announces: the buffer must hold the largest stream the peer may send.
// MCCStreamReadMax takes at most maxBlocks and drops the rest (last error
// 13); its last error is the stream status.
PORTVANE_API int MCCReadStream(int channel, void* buffer, int reserved1, int reserved2);
PORTVANE_API int MCCStreamOpen(int channel, uint8_t blocks);
PORTVANE_API int MCCStreamClose(int channel);
PORTVANE_API int MCCStreamRead(int channel, void* buffer);
PORTVANE_API int MCCStreamWrite(int channel, const void* buffer, uint32_t blocks);
PORTVANE_API int MCCStreamReadMax(int channel, void* buffer, uint32_t maxBlocks);
// How many target reboots the process has taken note of (at MCCInit or on
// the event thread, once each), plus one while the adapter shows a reboot
// not yet noted: a server compares it before and after a request to learn
// that the program that asked is gone. The call is a look: until the calling
// thread's next look (or its next MCCInit that starts a session), its
// MCCNotify, MCCRead, MCCWrite and streams are for the program it saw, and
// are refused (last error MCC_ERR_PROGRAM_GONE; a stream so refused ends
// with status 2 and that last error, one already under way with status 2)
// once a later reboot is noted or shows. In a channel callback it gives
// the count when the word being delivered was fetched, and the callback's
// posts are for that program.
PORTVANE_API uint32_t MCCRebootCount(void);

enum {
    MCC_ORDINAL_STREAM_READ_MAX = 24,
    MCC_ORDINAL_REBOOT_COUNT = 25,
};

#ifdef __cplusplus
}
#endif

#endif
