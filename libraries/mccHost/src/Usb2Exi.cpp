// The adapter access class over the driver calls (control codes and records
// in usb2exi/Usb2ExiDriver.h). The vendor request record carries its
// little-endian order in its fields; replies and words are host order.
#include "Usb2Exi.h"

#include <algorithm>
#include <cstring>

#include "MccTrace.h"
#include "kit/byteorder.h"
#include "usb2exi/MccFirmware.h"

using namespace usb2exi;

// Drives one adapter handle: each operation becomes a device control call, a vendor request, or a
// plain read or write on that handle. The handle comes either from OpenDevice, which searches for
// an adapter and opens it, or from Attach, which borrows one; CloseDevice and Detach are the
// matching ends. Public operations take the object's lock and then go through Control, directly or
// by way of VendorRequest, neither of which locks. Some operations call others while holding the
// lock, so it has to be re-entrant. A handle must be in place before any transfer, as the
// assertions only trace.
CUsb2Exi::CUsb2Exi()
{
    zv::InitializeCriticalSection(&m_lock);
    MCC_TRACE("%s : CUsb2Exi::CUsb2Exi()\n", __FILE__);
    m_hDevice = zv::INVALID_HANDLE_VALUE;
    m_deviceNumber = -1;
    m_firmwareVersion = 0;
}

CUsb2Exi::~CUsb2Exi()
{
    // The lock is gone from here on, so the CloseDevice call below works only because CloseDevice
    // takes no lock.
    zv::DeleteCriticalSection(&m_lock);
    MCC_TRACE("%s : CUsb2Exi::~CUsb2Exi()\n", __FILE__);
    // An object destroyed while still attached closes the handle it holds,
    // so the next open of the adapter starts afresh.
    if (HasDevice()) CloseDevice();
}

bool CUsb2Exi::Control(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                       uint32_t* returned)
{
    zv::DWORD got = 0;
    bool ok = zv::DeviceIoControl(m_hDevice, code, in, inSize, out, outSize, &got, nullptr) != zv::FALSE;
    // The count is forced to 0 on failure, so callers never see a stale or partial length.
    if (returned) *returned = ok ? got : 0;
    return ok;
}

// Returns the number of reply bytes, or -1 when the call failed. A request without a reply gives 0
// on success, so callers test for a negative result, not for zero. It takes no lock itself; the
// callers here already hold it.
int CUsb2Exi::VendorRequest(uint8_t request, uint16_t value, uint16_t index, uint16_t length, uint32_t replySize,
                            void* reply)
{
    MCC_ASSERT_TEXT(HasDevice(), "m_hDevice != INVALID_HANDLE_VALUE");
    const VendorRequestRecord record{request, value, index, length};
    uint32_t got = 0;
    if (!Control(IOCTL_USB2EXI_VENDOR_REQUEST, &record, sizeof record, replySize > 0 ? reply : nullptr, replySize,
                 &got))
        return -1;
    return int(got);
}

// The buffer must have room for 128 bytes, whatever the adapter returns. A result of 0 means
// failure or an empty reply.
uint32_t CUsb2Exi::ReadInfoBlock(void* buffer)
{
    AdapterLock lock(*this);
    MCC_ASSERT_TEXT(HasDevice(), "m_hDevice != INVALID_HANDLE_VALUE");
    uint32_t got = 0;
    return Control(IOCTL_USB2EXI_READ_INFO_BLOCK, nullptr, 0, buffer, 128, &got) ? got : 0;
}

bool CUsb2Exi::ControlNoData()
{
    AdapterLock lock(*this);
    MCC_ASSERT_TEXT(HasDevice(), "m_hDevice != INVALID_HANDLE_VALUE");
    return Control(IOCTL_USB2EXI_CONTROL_NO_DATA, nullptr, 0, nullptr, 0);
}

bool CUsb2Exi::SetReadAddress(uint32_t address)
{
    AdapterLock lock(*this);
    MCC_ASSERT_TEXT(HasDevice(), "m_hDevice != INVALID_HANDLE_VALUE");
    return Control(IOCTL_USB2EXI_SET_READ_ADDRESS, &address, 4, nullptr, 0);
}

bool CUsb2Exi::SetWriteAddress(uint32_t address)
{
    AdapterLock lock(*this);
    MCC_ASSERT_TEXT(HasDevice(), "m_hDevice != INVALID_HANDLE_VALUE");
    return Control(IOCTL_USB2EXI_SET_WRITE_ADDRESS, &address, 4, nullptr, 0);
}

// The lock spans the address call and the transfer, so that nothing else
// is issued on the handle in between.
uint32_t CUsb2Exi::ReadMemory(uint32_t address, uint32_t size, void* pBuffer)
{
    AdapterLock lock(*this);
    MCC_ASSERT_TEXT(HasDevice(), "m_hDevice != INVALID_HANDLE_VALUE");
    MCC_ASSERT_TEXT(pBuffer != nullptr, "pBuffer != NULL");
    // The address is set by a separate call and the read itself carries none, so a failed address
    // call must end here; otherwise the read would run at whatever position was set before.
    if (!SetReadAddress(address)) return 0;
    zv::DWORD got = 0;
    if (!zv::ReadFile(m_hDevice, pBuffer, size, &got, nullptr)) return 0;
    // May be less than size, so callers have to compare the two.
    return got;
}

uint32_t CUsb2Exi::WriteMemory(uint32_t address, uint32_t size, const void* pBuffer)
{
    AdapterLock lock(*this);
    MCC_ASSERT_TEXT(HasDevice(), "m_hDevice != INVALID_HANDLE_VALUE");
    MCC_ASSERT_TEXT(pBuffer != nullptr, "pBuffer != NULL");
    if (!SetWriteAddress(address)) return 0;
    zv::DWORD put = 0;
    if (!zv::WriteFile(m_hDevice, pBuffer, size, &put, nullptr)) return 0;
    return put;
}

// Each request reads up to 8 bytes at the position but the walk moves on by
// one byte; the count includes a failed last request.
uint16_t CUsb2Exi::ReadBytes(uint16_t address, uint16_t count, void* pBuffer)
{
    AdapterLock lock(*this);
    MCC_ASSERT_TEXT(HasDevice(), "m_hDevice != INVALID_HANDLE_VALUE");
    MCC_ASSERT_TEXT(pBuffer != nullptr, "pBuffer != NULL");
    auto* out = static_cast<uint8_t*>(pBuffer);
    uint16_t requests = 0;
    for (uint16_t pos = 0; pos < count; ++pos, ++address) {
        // The length shrinks near the end so that no request writes past the buffer. With count
        // 10, positions 0 to 2 ask for 8 bytes, position 3 for 7 and position 9 for 1: ten
        // overlapping requests, each rewriting bytes the previous one fetched.
        uint16_t n = uint16_t(std::min<int>(count - pos, 8));
        ++requests;
        if (VendorRequest(kReqByteRead, address, 0, n, n, out + pos) < 0) break;
    }
    return requests;
}

uint16_t CUsb2Exi::WriteBytes(uint16_t address, uint16_t count, const void* pData)
{
    AdapterLock lock(*this);
    MCC_ASSERT_TEXT(HasDevice(), "m_hDevice != INVALID_HANDLE_VALUE");
    MCC_ASSERT_TEXT(pData != nullptr, "pData != NULL");
    const auto* data = static_cast<const uint8_t*>(pData);
    uint16_t requests = 0;
    for (uint16_t pos = 0; pos < count; ++pos, ++address) {
        ++requests;
        // The data byte travels in the request's index field, so there is no payload and each
        // request writes exactly one byte.
        if (VendorRequest(kReqByteWrite, address, data[pos], 0, 0, nullptr) < 0) break;
    }
    return requests;
}

bool CUsb2Exi::GetControlWord(uint32_t* out)
{
    AdapterLock lock(*this);
    MCC_ASSERT_TEXT(HasDevice(), "m_hDevice != INVALID_HANDLE_VALUE");
    // The same control code reads and writes the word: without an input buffer it only fetches,
    // while SetControlWord passes the new value as input.
    return Control(IOCTL_USB2EXI_CONTROL_WORD, nullptr, 0, out, 4);
}

bool CUsb2Exi::SetControlWord(uint32_t value, uint32_t* out)
{
    AdapterLock lock(*this);
    MCC_ASSERT_TEXT(HasDevice(), "m_hDevice != INVALID_HANDLE_VALUE");
    // out may be null when the caller doesn't want the word that comes back; the output size then
    // drops to 0 to match.
    return Control(IOCTL_USB2EXI_CONTROL_WORD, &value, 4, out, out ? 4 : 0);
}

bool CUsb2Exi::GetFirmwareVersion(uint32_t* out)
{
    AdapterLock lock(*this);
    MCC_ASSERT_TEXT(HasDevice(), "m_hDevice != INVALID_HANDLE_VALUE");
    // Zeroed first, so bytes missing from a short reply read as 0 instead of stack garbage.
    uint8_t reply[4] = {};
    if (VendorRequest(kReqFirmwareVersion, 0, 0, 4, 4, reply) < 0) return false;
    *out = kit::loadLe32(reply);
    return true;
}

bool CUsb2Exi::ReadMailbox(uint32_t* out)
{
    AdapterLock lock(*this);
    MCC_ASSERT_TEXT(HasDevice(), "m_hDevice != INVALID_HANDLE_VALUE");
    uint8_t reply[4] = {};
    if (VendorRequest(kReqMailboxRead, 0, 0, 4, 4, reply) < 0) return false;
    *out = kit::loadLe32(reply);
    return true;
}

bool CUsb2Exi::WriteMailbox(uint32_t word)
{
    AdapterLock lock(*this);
    MCC_ASSERT_TEXT(HasDevice(), "m_hDevice != INVALID_HANDLE_VALUE");
    // The 32-bit word is split over the value and index fields, so it goes out in a single request
    // without a payload.
    return VendorRequest(kReqMailboxWrite, MailboxValue(word), MailboxIndex(word), 0, 0, nullptr) >= 0;
}

bool CUsb2Exi::ReadStatus(uint32_t* out)
{
    AdapterLock lock(*this);
    MCC_ASSERT_TEXT(HasDevice(), "m_hDevice != INVALID_HANDLE_VALUE");
    // Preset to the "none" value, so a call that succeeds without filling the word still counts as
    // no status. The caller's word is written in either case and holds a real status only when the
    // result is true.
    uint32_t word = kStatusNone;
    bool ok = Control(IOCTL_USB2EXI_READ_STATUS, nullptr, 0, &word, 4);
    *out = word;
    return ok && word != kStatusNone;
}

std::string CUsb2Exi::GetDevicePath()
{
    AdapterLock lock(*this);
    // Copied under the lock, because Attach and Detach change the string while holding it.
    return m_devicePath;
}

void CUsb2Exi::CloseDevice()
{
    // Taken out of the slot first, so the handle is closed once.
    zv::HANDLE h = m_hDevice.exchange(zv::INVALID_HANDLE_VALUE);
    if (zv::IsValidHandleValue(h)) {
        zv::CloseHandle(h);
        MCC_TRACE("%s : Closed Device\n", __FILE__);
    }
    m_deviceNumber = -1;
}

// A negative number tries adapters 0 to kMaxAdapterNumber and keeps the first that opens; any
// other number tries just that one, so 2 gives first = last = 2. Failure returns false with the
// device number at -1.
bool CUsb2Exi::OpenDevice(int number, bool exclusive)
{
    m_firmwareVersion = 0;
    // A share mode of 0 makes other opens of the device fail while this handle is open.
    zv::DWORD share = exclusive ? 0 : zv::FILE_SHARE_READ | zv::FILE_SHARE_WRITE;
    char path[64];
    zv::HANDLE h = zv::INVALID_HANDLE_VALUE;
    int first = number < 0 ? 0 : number;
    int last = number < 0 ? kMaxAdapterNumber : number;
    for (int n = first; n <= last; ++n) {
        std::snprintf(path, sizeof path, "%s%d", kDevicePathPrefix, n);
        h = zv::CreateFileA(path, zv::GENERIC_READ | zv::GENERIC_WRITE, share, nullptr, zv::OPEN_EXISTING, 0, nullptr);
        if (zv::IsValidHandleValue(h)) {
            number = n;
            break;
        }
    }
    if (!zv::IsValidHandleValue(h)) {
        m_deviceNumber = -1;
        return false;
    }
    m_hDevice = h;
    m_deviceNumber = number;
    MCC_TRACE("Open device [%s]\n", path);
    m_devicePath = path;
    uint32_t version = 0;
    // Needs m_hDevice already stored, since the request goes out on it. A failed query leaves the
    // version at 0 and the open still succeeds.
    GetFirmwareVersion(&version);
    m_firmwareVersion = version;
    // The major number is printed in decimal and the minor in hex: 0x0112 shows as 1.12.
    MCC_TRACE("Firmware Version = %d.%02X\n", int((version >> 8) & 0xFF), version & 0xFF);
    if (m_firmwareVersion.load() <= kMccOldFirmware) MCC_TRACE("MCCLock/Unlock Buggy...\n");
    return true;
}

// Takes over a handle opened elsewhere, without opening or checking it. A null path is stored as
// an empty string, and a failed version query leaves version 0.
void CUsb2Exi::Attach(int number, zv::HANDLE handle, const char* path)
{
    AdapterLock lock(*this);
    m_hDevice = handle;
    m_deviceNumber = number;
    m_devicePath = path ? path : "";
    uint32_t version = 0;
    GetFirmwareVersion(&version);
    m_firmwareVersion = version;
}

// Forgets the handle without closing it, so it stays open for whoever lent it. Calling CloseDevice
// instead would close it under the lender.
void CUsb2Exi::Detach()
{
    AdapterLock lock(*this);
    m_hDevice = zv::INVALID_HANDLE_VALUE;
    m_deviceNumber = -1;
    m_devicePath.clear();
}
