// Where the adapter driver's calls go. CreateFileA on "\\.\USB2EXI<n>" (n in
// decimal, 0 to 127) asks the installed backend for a connection; the handle's
// DeviceIoControl, ReadFile and WriteFile calls then go to that connection,
// and CloseHandle closes it (Close is called once, when the handle is closed;
// a call still running on another thread keeps the object alive until it
// returns, but it should fail promptly once Close has been called).
//
// Backends:
// - in process: InstallDeviceBackend(&backend) (the simulator's unit-test
//   backend). It wins over the socket backend.
// - socket: when no backend is installed and ZV_USB2EXI_SIM names a
//   directory, each open is one connection to the Unix socket
//   "<dir>/usb2exi.sock" speaking the frames of zv/devwire.h.
// - neither: every open fails with ERROR_FILE_NOT_FOUND (no adapter).
//
// A failing call returns false and puts its error code in *error (a Windows
// error code: 2, 6, 31, 32, 87, 121, ...); the layer turns it into the
// thread's last error.
#ifndef ZV_DEVICE_H
#define ZV_DEVICE_H

#include <cstdint>
#include <memory>

#include "zv/win32.h"

namespace zv {

constexpr int kMaxAdapterNumber = 127;

class DeviceConnection {
public:
    virtual ~DeviceConnection() = default;
    // DeviceIoControl: *returned gets the reply bytes written to out.
    virtual bool Control(uint32_t code, const void* in, uint32_t inBytes, void* out,
                         uint32_t outBytes, uint32_t* returned, uint32_t* error) = 0;
    virtual bool Read(void* buffer, uint32_t bytes, uint32_t* got, uint32_t* error) = 0;
    virtual bool Write(const void* buffer, uint32_t bytes, uint32_t* put, uint32_t* error) = 0;
    // The handle has been closed: release the adapter (exclusivity ends here).
    virtual void Close() = 0;
};

class DeviceBackend {
public:
    virtual ~DeviceBackend() = default;
    // exclusive: the caller asked for no sharing. On failure return nullptr
    // and set *error (ERROR_SHARING_VIOLATION for a held adapter,
    // ERROR_FILE_NOT_FOUND for an absent one).
    virtual std::unique_ptr<DeviceConnection> Open(int adapter, bool exclusive, uint32_t* error) = 0;
};

// nullptr returns to the default (socket when ZV_USB2EXI_SIM is set). The
// backend must outlive every handle opened through it.
ZV_API void InstallDeviceBackend(DeviceBackend* backend);

// The adapter number of a driver path, or -1 when it is not one.
ZV_API int ParseDevicePath(const char* path);

}  // namespace zv

#endif
