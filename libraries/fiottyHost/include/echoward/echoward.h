// echoward, the TTY server: takes a target program's console text from one
// MCC channel and hands each text to the host program's print callback.
// Exports (also in zv_export_table): 1 EchowardStart, 2 EchowardStop.
//
// Call EchowardStart after MCCInit and EchowardStop before MCCExit. The
// server prints its progress lines on standard output.
#ifndef ECHOWARD_ECHOWARD_H
#define ECHOWARD_ECHOWARD_H

#define ECHOWARD_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Receives one text; runs on the server's own thread, never the caller's.
typedef void (*EchowardPrint)(const char* text);

// Opens `channel` (1-15) with one block and serves it. 1 when the server
// runs; 0 ("TTY server.NG.") without `print`, when the channel cannot be
// opened, or when a server already runs.
ECHOWARD_API int EchowardStart(int channel, EchowardPrint print);
// Closes the channel and waits for the service thread.
ECHOWARD_API void EchowardStop(void);

typedef int (*EchowardStartFn)(int, EchowardPrint);
typedef void (*EchowardStopFn)(void);

#ifdef __cplusplus
}
#endif

#endif
