// kpl, the host I/O library: one process at a time owns the development
// adapter through it. Exports (fixed ordinals; 12 to 14 by ordinal only,
// reached with zv::GetProcAddressOrdinal; 15 is not assigned):
//
//   1 KPLEnumDevices   2 KPLExit        3 KPLInit          4 KPLRead
//   5 KPLReadAsync     6 KPLReadMailbox 7 KPLReadStatus    8 KPLWrite
//   9 KPLWriteAsync   10 KPLWriteMailbox 11 KPLInitEx2
//  12 KPLRegisterOwner 13 KPLReleaseDevice 14 KPLGetDevice  16 KPLInit2
//
// Results are 1 for success and 0 for failure unless said otherwise.
// Callbacks run on kpl's threads: the mailbox callback on the poll thread,
// `done` on a transfer's worker thread, the application callback on the
// owner-watch thread.
#ifndef KPL_KPL_H
#define KPL_KPL_H

#include <stdint.h>

#define KPL_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*KPLEnumCallback)(int index);         // 0 stops the walk
typedef void (*KPLMailboxCallback)(void);
typedef void (*KPLDoneCallback)(void);
// event 1: another process asks for the adapter; answer 0 refuses, 1 gives
// it up, any other value says it is released without giving it up.
// event 2: the adapter has been given up (answer ignored).
typedef int (*KPLAppCallback)(int event, void* user);

enum {
    KPL_APP_EVENT_REQUEST = 1,
    KPL_APP_EVENT_RELEASED = 2,
};
// Bits of KPLReadStatus's flags.
enum {
    KPL_STATUS_MAIL_TAKEN = 1u << 0,   // the host's last mailbox word has been taken
    KPL_STATUS_MAIL_IN = 1u << 1,      // a word from the target is waiting
};

KPL_API int KPLEnumDevices(KPLEnumCallback callback);
KPL_API void KPLExit(void);
KPL_API int KPLInit(int port, KPLMailboxCallback mailboxCallback);
KPL_API int KPLRead(uint32_t address, void* buffer, int32_t length);
KPL_API int KPLReadAsync(uint32_t address, void* buffer, int32_t length, KPLDoneCallback done);
KPL_API int KPLReadMailbox(uint32_t* word);
KPL_API int KPLReadStatus(uint32_t* flags);
KPL_API int KPLWrite(uint32_t address, const void* buffer, int32_t length);
KPL_API int KPLWriteAsync(uint32_t address, const void* buffer, int32_t length, KPLDoneCallback done);
KPL_API int KPLWriteMailbox(uint32_t word);
KPL_API int KPLInitEx2(int port, int reserved, KPLMailboxCallback mailboxCallback, KPLAppCallback appCallback,
                       void* user);
KPL_API int KPLInit2(int port, KPLMailboxCallback mailboxCallback, KPLAppCallback appCallback, void* user);

// By ordinal only (no exported name); bind them through these types.
typedef void (*KPLRegisterOwnerFn)(const char* devicePath, KPLAppCallback appCallback);   // 12
typedef void (*KPLReleaseDeviceFn)(int ignored);                                           // 13
// handle: this process's adapter handle (a zv::HANDLE; INVALID_HANDLE_VALUE
// when it holds none) when an owner is recorded, else NULL. devicePath: at
// least 260 characters; gets the recorded device path.
typedef void (*KPLGetDeviceFn)(void** handle, char* devicePath);                           // 14

enum {
    KPL_ORDINAL_REGISTER_OWNER = 12,
    KPL_ORDINAL_RELEASE_DEVICE = 13,
    KPL_ORDINAL_GET_DEVICE = 14,
};

#ifdef __cplusplus
}
#endif

#endif
