// zvplat: our Linux stand-ins for the Windows services the communication
// libraries are written against (handles, last error, events named across
// processes, threads, critical sections, a named shared mapping, the adapter
// driver's file calls, time, message boxes, debugger output).
//
// Only what those libraries use is provided, with the behaviour they rely on:
// - handle values are never reused while the process lives; every call given
//   an unknown or closed handle fails with ERROR_INVALID_HANDLE, never crashes;
// - the last error is per thread;
// - events (named or not) live in one table shared by the processes of this
//   user, so one wait can mix a named and an unnamed event; auto-reset events
//   hand a set or pulse to the oldest waiter first;
// - a thread handle is waitable (signalled when the thread has ended);
//   waiting on one's own thread handle simply times out;
// - SuspendThread is cooperative: the thread stops the next time it returns
//   from a zv wait or Sleep, until ResumeThread brings the count to 0;
// - named objects live in a directory only this user can reach (see
//   NamespaceDir).
// Not provided: security attributes, inheritance, overlapped I/O, waits for
// all objects, alertable waits, named mutexes or semaphores, wide-character
// calls, windows.
#ifndef ZV_WIN32_H
#define ZV_WIN32_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#define ZV_API __attribute__((visibility("default")))

namespace zv {

using DWORD = uint32_t;
using BOOL = int;
using UINT = unsigned int;
using HANDLE = void*;
using LPVOID = void*;
using LPCSTR = const char*;
using LPSTR = char*;
using HMODULE = void*;
using HWND = void*;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});
// NULL and INVALID_HANDLE_VALUE are both "no handle".
inline bool IsValidHandleValue(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// Error codes (GetLastError).
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_SEM_TIMEOUT = 121;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_TOO_MANY_OBJECTS = 4;   // object table full (ERROR_TOO_MANY_OPEN_FILES)

ZV_API DWORD GetLastError();
ZV_API void SetLastError(DWORD code);

// ---- handles -------------------------------------------------------------
ZV_API BOOL CloseHandle(HANDLE h);

// ---- waits ---------------------------------------------------------------
constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 0x102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 8;

ZV_API DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds);
// waitAll must be FALSE. Returns WAIT_OBJECT_0 + the lowest signalled index.
ZV_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                    DWORD milliseconds);

// ---- events --------------------------------------------------------------
// Security attributes are not supported: pass nullptr.
// Creating an existing name returns it with ERROR_ALREADY_EXISTS and ignores
// manualReset and initialState. A name is at most MaxObjectName characters.
constexpr size_t MaxObjectName = 95;
ZV_API HANDLE CreateEventA(void* security, BOOL manualReset, BOOL initialState, LPCSTR name);
// Opens an existing named event; NULL with ERROR_FILE_NOT_FOUND when there is none.
constexpr DWORD EVENT_ALL_ACCESS = 0x1F0003;
constexpr DWORD SYNCHRONIZE = 0x100000;
constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
ZV_API HANDLE OpenEventA(DWORD access, BOOL inherit, LPCSTR name);
ZV_API BOOL SetEvent(HANDLE h);
ZV_API BOOL ResetEvent(HANDLE h);
ZV_API BOOL PulseEvent(HANDLE h);
// PulseEvent(pulse) and WaitForMultipleObjects(count, handles, FALSE, ms) as
// one step (in the manner of SignalObjectAndWait): the pulse reaches only
// those already waiting, and the caller waits before anyone can answer it.
// Use it to ask on an event and wait for the reply on the same event.
ZV_API DWORD PulseEventAndWait(HANDLE pulse, DWORD count, const HANDLE* handles, DWORD milliseconds);
// How many threads (of any process) wait on the event or thread handle now;
// -1 for a bad handle. Lets a script or test wait until another process
// listens before it pulses (zvplatctl event-waiters).
ZV_API int WaiterCount(HANDLE h);

// ---- threads -------------------------------------------------------------
using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID);
constexpr DWORD CREATE_SUSPENDED = 0x4;
// Security and stack size are ignored. creationFlags may hold CREATE_SUSPENDED.
ZV_API HANDLE CreateThread(void* security, size_t stackSize, LPTHREAD_START_ROUTINE start,
                           LPVOID parameter, DWORD creationFlags, DWORD* threadId);
// Cooperative: see the file comment. Both return the previous suspend count,
// or 0xFFFFFFFF on a bad handle.
ZV_API DWORD SuspendThread(HANDLE thread);
ZV_API DWORD ResumeThread(HANDLE thread);
ZV_API BOOL GetExitCodeThread(HANDLE thread, DWORD* code);
constexpr DWORD STILL_ACTIVE = 259;
ZV_API DWORD GetCurrentThreadId();

// ---- critical sections (recursive) ---------------------------------------
struct CRITICAL_SECTION {
    std::recursive_mutex mutex;
};
ZV_API void InitializeCriticalSection(CRITICAL_SECTION* cs);
ZV_API void DeleteCriticalSection(CRITICAL_SECTION* cs);
ZV_API void EnterCriticalSection(CRITICAL_SECTION* cs);
ZV_API void LeaveCriticalSection(CRITICAL_SECTION* cs);

// ---- named file mapping ---------------------------------------------------
// Only named, paging-file-backed (file == INVALID_HANDLE_VALUE) mappings of
// PAGE_READWRITE. The first creator sees zeros and no ERROR_ALREADY_EXISTS;
// the mapping lives as long as any process holds a handle to it.
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0xF001F;
constexpr DWORD FILE_MAP_WRITE = 0x0002;
constexpr DWORD FILE_MAP_READ = 0x0004;
ZV_API HANDLE CreateFileMappingA(HANDLE file, void* security, DWORD protect, DWORD sizeHigh,
                                 DWORD sizeLow, LPCSTR name);
// Maps the whole mapping (offsets must be 0, bytes 0 or the mapping's size).
ZV_API LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow,
                            size_t bytes);
ZV_API BOOL UnmapViewOfFile(const void* view);

// ---- adapter driver (device files "\\.\USB2EXI<n>") ------------------------
// Only device paths of the adapter driver are opened; anything else fails with
// ERROR_FILE_NOT_FOUND. The calls go to the installed backend (zv/device.h).
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD OPEN_EXISTING = 3;
// shareMode 0 asks for the device alone (exclusive); otherwise a shared open.
ZV_API HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD shareMode, void* security,
                          DWORD disposition, DWORD flags, HANDLE templateFile);
// overlapped must be nullptr.
ZV_API BOOL DeviceIoControl(HANDLE device, DWORD code, const void* in, DWORD inBytes, void* out,
                            DWORD outBytes, DWORD* bytesReturned, void* overlapped);
ZV_API BOOL ReadFile(HANDLE device, void* buffer, DWORD bytes, DWORD* bytesRead, void* overlapped);
ZV_API BOOL WriteFile(HANDLE device, const void* buffer, DWORD bytes, DWORD* bytesWritten,
                      void* overlapped);

// ---- time and process facts ------------------------------------------------
// Sleep(0) yields. Not scaled (see zv/timeouts.h for the long time-outs).
ZV_API void Sleep(DWORD milliseconds);
// Milliseconds of a monotonic clock, wrapping at 2^32.
ZV_API DWORD GetTickCount();
ZV_API DWORD GetCurrentProcessId();
// module must be nullptr (the program). Copies at most size-1 characters and
// a NUL; returns the characters copied.
ZV_API DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);

// ---- user interface and diagnostics ----------------------------------------
constexpr UINT MB_OK = 0x0;
constexpr UINT MB_OKCANCEL = 0x1;
constexpr UINT MB_ABORTRETRYIGNORE = 0x2;
constexpr UINT MB_YESNOCANCEL = 0x3;
constexpr UINT MB_YESNO = 0x4;
constexpr UINT MB_RETRYCANCEL = 0x5;
constexpr UINT MB_ICONERROR = 0x10;
constexpr UINT MB_ICONQUESTION = 0x20;
constexpr UINT MB_ICONWARNING = 0x30;
constexpr UINT MB_ICONINFORMATION = 0x40;
constexpr UINT MB_SETFOREGROUND = 0x10000;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// Never blocks and never reads standard input. Logs
// "MessageBox[<caption>|0x<style>]: <text>" on standard error and answers with
// the hook's answer (SetMessageBoxHook), else the next entry of
// ZV_MSGBOX_ANSWERS (comma-separated: OK, CANCEL, ABORT, RETRY, IGNORE, YES,
// NO), else the first button of the style.
ZV_API int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT style);
// A hook returning 0 lets the normal answer through. nullptr removes it.
using MessageBoxHook = int (*)(const char* text, const char* caption, UINT style, void* context);
ZV_API void SetMessageBoxHook(MessageBoxHook hook, void* context);

// Debugger output: discarded unless ZV_DEBUG_OUTPUT is "stderr" or a file
// path (appended), or a hook is set (the hook sees every string).
ZV_API void OutputDebugStringA(LPCSTR text);
using DebugOutputHook = void (*)(const char* text, void* context);
ZV_API void SetDebugOutputHook(DebugOutputHook hook, void* context);

// snprintf into a buffer of at least 1025 bytes, at most 1024 characters
// (the limit the Windows call has). Returns the characters written.
ZV_API int wsprintfA(LPSTR buffer, LPCSTR format, ...) __attribute__((format(printf, 2, 3)));

// ---- namespace of named objects ---------------------------------------------
// ZV_PLAT_NS, else $XDG_RUNTIME_DIR/zvplat, else /tmp/zvplat-<uid>. Created
// mode 0700 and refused unless it is a real directory of this user that no
// one else can reach. Empty when unusable (named calls then fail with
// ERROR_ACCESS_DENIED and a line on standard error).
ZV_API const std::string& NamespaceDir();

}  // namespace zv

#endif
