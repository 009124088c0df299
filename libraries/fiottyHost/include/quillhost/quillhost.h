// quillhost, the file-I/O server: serves one MCC channel for a target
// program, whose requests open, read, write, seek, flush, close and inspect
// files inside one host directory, search it and list it. Exports (also in
// zv_export_table): 1 QuillhostStart, 2 QuillhostStop.
//
// Call QuillhostStart after MCCInit and QuillhostStop before MCCExit. The
// server prints its progress lines on standard output.
#ifndef QUILLHOST_QUILLHOST_H
#define QUILLHOST_QUILLHOST_H

#include <stdint.h>

#define QUILLHOST_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Opens `channel` (1-15) with a window of `blocks` 8 KiB blocks and serves
// the files under `rootDirectory` (NULL: the current directory, opened once
// now). 1 when the server runs; 0 ("NG.") when the root is not a directory
// that can be opened, the channel cannot be opened, or a server already runs.
QUILLHOST_API int QuillhostStart(int channel, uint8_t blocks, const char* rootDirectory);
// Stops the server: closes the channel, waits for the service thread, then
// closes every file, listing and the search.
QUILLHOST_API void QuillhostStop(void);

typedef int (*QuillhostStartFn)(int, uint8_t, const char*);
typedef void (*QuillhostStopFn)(void);

#ifdef __cplusplus
}
#endif

#endif
