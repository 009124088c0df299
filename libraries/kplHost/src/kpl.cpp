// kpl device access: finding adapters, the exclusive open of KPLInit,
// KPLExit, memory reads and writes, mailboxes, the status word, the driver
// access layer under them, and the export table.
//
// Choices where the library's contract is silent or unsafe:
// - a negative length makes KPLRead and KPLWrite fail without a transfer
//   (it would otherwise become a 4 GiB driver count);
// - a status read that fails gives the flags 0 (no mail waiting, the host's
//   last word not yet taken), never bits computed from no status word;
// - the probe returns the device path by value, so a concurrent probe cannot
//   change the path KPLInit records.
#include <cstdio>
#include <cstring>

#include "kplstate.h"
#include "usb2exi/Usb2ExiDriver.h"
#include "zv/modules.h"
#include "zv/timeouts.h"

namespace kpl {

State& S() {
    static State* state = [] {
        auto* s = new State;
        zv::InitializeCriticalSection(&s->deviceLock);
        return s;
    }();
    return *state;
}

void CloseSlot(std::atomic<HANDLE>& slot) {
    HANDLE h = slot.exchange(zv::INVALID_HANDLE_VALUE);
    if (zv::IsValidHandleValue(h)) zv::CloseHandle(h);
}

namespace {

// Scoped holder of the status lock.
class DeviceLock {
public:
    DeviceLock() { zv::EnterCriticalSection(&S().deviceLock); }
    ~DeviceLock() { zv::LeaveCriticalSection(&S().deviceLock); }
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;
};

bool DrvSetAddress(HANDLE h, uint32_t code, uint32_t address) {
    zv::DWORD returned = 0;
    return zv::DeviceIoControl(h, code, &address, sizeof address, nullptr, 0, &returned, nullptr) != 0;
}

uint32_t DrvWriteAt(HANDLE h, uint32_t address, const void* buffer, uint32_t n) {
    DrvSetAddress(h, usb2exi::IOCTL_USB2EXI_SET_WRITE_ADDRESS, address);   // result not tested
    zv::DWORD written = 0;
    return zv::WriteFile(h, buffer, n, &written, nullptr) ? written : 0;
}

uint32_t DrvReadAt(HANDLE h, uint32_t address, void* buffer, uint32_t n) {
    DrvSetAddress(h, usb2exi::IOCTL_USB2EXI_SET_READ_ADDRESS, address);    // result not tested
    zv::DWORD got = 0;
    return zv::ReadFile(h, buffer, n, &got, nullptr) ? got : 0;
}

bool DrvVendorRequest(HANDLE h, uint16_t request, uint16_t value, uint16_t index, void* reply, uint16_t length) {
    usb2exi::VendorRequestRecord record{request, value, index, length};
    zv::DWORD returned = 0;
    if (!zv::DeviceIoControl(h, usb2exi::IOCTL_USB2EXI_VENDOR_REQUEST, &record, sizeof record, reply, length,
                             &returned, nullptr)) {
        return false;
    }
    return returned == length;
}

bool DrvReadMailbox(HANDLE h, uint32_t* word, bool flag) {
    return DrvVendorRequest(h, usb2exi::kReqMailboxRead, flag ? 1 : 0, 0, word, 4);
}

bool DrvWriteMailbox(HANDLE h, uint32_t word) {
    return DrvVendorRequest(h, usb2exi::kReqMailboxWrite, usb2exi::MailboxValue(word), usb2exi::MailboxIndex(word),
                            nullptr, 0);
}

using Transfer = uint32_t (*)(HANDLE, uint32_t, void*, uint32_t);

uint32_t ReadTransfer(HANDLE h, uint32_t address, void* buffer, uint32_t n) {
    return DrvReadAt(h, address, buffer, n);
}
uint32_t WriteTransfer(HANDLE h, uint32_t address, void* buffer, uint32_t n) {
    return DrvWriteAt(h, address, buffer, n);
}

// One page split at most: an address off a 64-byte boundary whose first and
// last bytes lie in different 16 KiB pages moves up to the page end first.
int Move(Transfer transfer, uint32_t address, void* buffer, int32_t length) {
    HANDLE h = S().device.load();
    if (!zv::IsValidHandleValue(h) || length < 0) return 0;
    auto* bytes = static_cast<uint8_t*>(buffer);
    uint32_t total = 0;
    if (usb2exi::CrossesPageUnaligned(address, static_cast<uint32_t>(length))) {
        int32_t first = static_cast<int32_t>(usb2exi::BytesToPageEnd(address));
        if (length < first) first = length;
        total += transfer(h, address, bytes, static_cast<uint32_t>(first));
        total += transfer(h, address + static_cast<uint32_t>(first), bytes + first,
                          static_cast<uint32_t>(length - first));
    } else {
        total = transfer(h, address, bytes, static_cast<uint32_t>(length));
    }
    return total == static_cast<uint32_t>(length) ? 1 : 0;
}

}  // namespace

std::string DevicePath(int n) {
    char path[kPathChars];
    std::snprintf(path, sizeof path, "%s%d", usb2exi::kDevicePathPrefix, n);
    return path;
}

HANDLE DrvOpen(const std::string& path, bool exclusive) {
    return zv::CreateFileA(path.c_str(), zv::GENERIC_READ | zv::GENERIC_WRITE,
                           exclusive ? 0 : (zv::FILE_SHARE_READ | zv::FILE_SHARE_WRITE), nullptr,
                           zv::OPEN_EXISTING, 0, nullptr);
}

bool ProbeDevicePath(int n) {
    HANDLE h = DrvOpen(DevicePath(n), false);
    if (h == zv::INVALID_HANDLE_VALUE) return false;   // the caller reads the last error
    zv::DWORD error = zv::GetLastError();
    zv::CloseHandle(h);
    zv::SetLastError(error);
    return true;
}

bool DrvReadStatus(HANDLE h, uint32_t* word) {
    DeviceLock lock;
    zv::DWORD returned = 0;
    return zv::DeviceIoControl(h, usb2exi::IOCTL_USB2EXI_READ_STATUS, nullptr, 0, word, sizeof *word, &returned,
                               nullptr) != 0 &&
           returned == sizeof *word;
}

}  // namespace kpl

using namespace kpl;

extern "C" {

int KPLEnumDevices(KPLEnumCallback callback) {
    if (!callback) return 0;
    for (int n = 0; n <= 126; ++n) {
        bool opened = ProbeDevicePath(n);
        if (opened || zv::GetLastError() == zv::ERROR_SHARING_VIOLATION) {
            if (callback(n) == 0) break;
        }
    }
    return 1;
}

int KPLInit(int port, KPLMailboxCallback mailboxCallback) {
    State& s = S();
    if (port < 0) {
        std::printf("KPLInit:use usb port %d\n", 0);
        std::fflush(stdout);
        port = 0;
    }
    s.appCallback.store(nullptr);
    int counter = -1;
    for (;;) {
        std::string path = DevicePath(port);
        bool opened = ProbeDevicePath(port);
        zv::DWORD error = zv::GetLastError();
        Trace("KPLInit : lpPath = ");
        Trace(path.c_str());
        Trace("\n");
        if (opened) {
            HANDLE h = DrvOpen(path, true);
            if (h == zv::INVALID_HANDLE_VALUE) {
                Trace("Open error\n");
                return 0;
            }
            s.device.store(h);
            RecordOwner(path.c_str());
            uint32_t discard = 0;
            KPLReadMailbox(&discard);
            s.mailboxCallback.store(mailboxCallback);
            if (!mailboxCallback) {
                s.pollThread.store(zv::INVALID_HANDLE_VALUE);
                return 1;
            }
            return StartPollThread(h) ? 1 : 0;
        }
        if (error == zv::ERROR_SHARING_VIOLATION) {
            Trace("KPLInit  : GetLastError() == ERROR_SHARING_VIOLATIO\n");
            switch (BusyAdapterStep(counter)) {
            case BusyOutcome::Fail: return 0;
            case BusyOutcome::Retry: continue;
            case BusyOutcome::Released: counter = 5; break;
            case BusyOutcome::Nothing: break;
            }
        } else {
            Trace("GetLastError() != ERROR_SHARING_VIOLATIO\n");
        }
        if (--counter <= 0) return 0;
        zv::Sleep(zv::ScaledTimeout(zv::kTimeout1s));
    }
}

int KPLInit2(int port, KPLMailboxCallback mailboxCallback, KPLAppCallback appCallback, void* user) {
    if (!KPLInit(port, mailboxCallback)) return 0;
    S().user.store(user);
    S().appCallback.store(appCallback);
    return 1;
}

int KPLInitEx2(int port, int, KPLMailboxCallback mailboxCallback, KPLAppCallback appCallback, void* user) {
    return KPLInit2(port, mailboxCallback, appCallback, user);
}

void KPLExit(void) {
    ShutdownDevice();
    ReleaseOwnerObjects();
}

int KPLRead(uint32_t address, void* buffer, int32_t length) {
    return Move(ReadTransfer, address, buffer, length);
}

int KPLWrite(uint32_t address, const void* buffer, int32_t length) {
    // The write transfer only reads the buffer.
    return Move(WriteTransfer, address, const_cast<void*>(buffer), length);
}

int KPLReadMailbox(uint32_t* word) {
    State& s = S();
    HANDLE h = s.device.load();
    if (!zv::IsValidHandleValue(h)) return 0;
    uint32_t value = 0;
    bool ok = DrvReadMailbox(h, &value, false);
    if (word) *word = value;
    uint32_t status = 0;
    DrvReadStatus(h, &status);
    s.mailboxDelivered.store(false);
    return ok ? 1 : 0;
}

int KPLWriteMailbox(uint32_t word) {
    HANDLE h = S().device.load();
    if (!zv::IsValidHandleValue(h)) return 0;
    bool ok = DrvWriteMailbox(h, word);
    uint32_t status = 0;
    DrvReadStatus(h, &status);
    return ok ? 1 : 0;
}

int KPLReadStatus(uint32_t* flags) {
    HANDLE h = S().device.load();
    if (!zv::IsValidHandleValue(h)) return 0;
    uint32_t status = 0;
    bool ok = DrvReadStatus(h, &status);
    if (flags) {
        *flags = 0;
        if (ok) {
            if (status & usb2exi::kStatusMailIn) *flags |= KPL_STATUS_MAIL_IN;
            if (!(status & usb2exi::kStatusMailOutBusy)) *flags |= KPL_STATUS_MAIL_TAKEN;
        }
    }
    return 1;
}

// Declared here, defined with their parts.
void KPLRegisterOwner(const char* devicePath, KPLAppCallback appCallback);
void KPLReleaseDevice(int ignored);
void KPLGetDevice(void** handle, char* devicePath);

// Entries by ordinal. 12 to 14 have no name and stay out of the dynamic
// symbols (hidden visibility and the export list kpl.map).
extern ZV_EXPORT_TABLE_ATTR const zv::ExportEntry zv_export_table[] = {
    {1, "KPLEnumDevices", reinterpret_cast<void*>(&KPLEnumDevices)},
    {2, "KPLExit", reinterpret_cast<void*>(&KPLExit)},
    {3, "KPLInit", reinterpret_cast<void*>(&KPLInit)},
    {4, "KPLRead", reinterpret_cast<void*>(&KPLRead)},
    {5, "KPLReadAsync", reinterpret_cast<void*>(&KPLReadAsync)},
    {6, "KPLReadMailbox", reinterpret_cast<void*>(&KPLReadMailbox)},
    {7, "KPLReadStatus", reinterpret_cast<void*>(&KPLReadStatus)},
    {8, "KPLWrite", reinterpret_cast<void*>(&KPLWrite)},
    {9, "KPLWriteAsync", reinterpret_cast<void*>(&KPLWriteAsync)},
    {10, "KPLWriteMailbox", reinterpret_cast<void*>(&KPLWriteMailbox)},
    {11, "KPLInitEx2", reinterpret_cast<void*>(&KPLInitEx2)},
    {12, nullptr, reinterpret_cast<void*>(&KPLRegisterOwner)},
    {13, nullptr, reinterpret_cast<void*>(&KPLReleaseDevice)},
    {14, nullptr, reinterpret_cast<void*>(&KPLGetDevice)},
    {16, "KPLInit2", reinterpret_cast<void*>(&KPLInit2)},
    {0, nullptr, nullptr},
};

}  // extern "C"

namespace {
// The library's load and unload (process attach and detach): the state is
// made on load; on unload the library's threads are stopped first, so none
// runs in unmapped code.
__attribute__((constructor)) void KplLoad() { (void)kpl::S(); }
__attribute__((destructor)) void KplUnload() { kpl::StopThreadsForUnload(); }
}  // namespace
