// CUsb2Exi: the MCC library's handle on one USB-to-EXI adapter. It wraps the
// adapter driver's calls in virtual operations and a vendor-request
// primitive, serialised on one recursive lock, and keeps the device path,
// number and firmware version. In the kit it never opens the driver itself:
// the session attaches it to the handle kpl opened and detaches it again.
#ifndef MCCHOST_USB2EXI_H
#define MCCHOST_USB2EXI_H

#include <atomic>
#include <cstdint>
#include <string>

#include "zv/win32.h"

class CUsb2Exi {
public:
    CUsb2Exi();
    virtual ~CUsb2Exi();
    CUsb2Exi(const CUsb2Exi&) = delete;
    CUsb2Exi& operator=(const CUsb2Exi&) = delete;

    // The driver operations. Byte counts are 0 on failure; flags are the
    // call's success.
    virtual uint32_t ReadInfoBlock(void* buffer);                                      // 128 bytes
    virtual bool ControlNoData();
    virtual bool SetReadAddress(uint32_t address);
    virtual uint32_t ReadMemory(uint32_t address, uint32_t size, void* pBuffer);
    virtual bool SetWriteAddress(uint32_t address);
    virtual uint32_t WriteMemory(uint32_t address, uint32_t size, const void* pBuffer);
    virtual uint16_t ReadBytes(uint16_t address, uint16_t count, void* pBuffer);       // requests made
    virtual uint16_t WriteBytes(uint16_t address, uint16_t count, const void* pData);  // requests made
    virtual bool GetControlWord(uint32_t* out);
    virtual bool SetControlWord(uint32_t value, uint32_t* out);
    virtual bool GetFirmwareVersion(uint32_t* out);
    virtual bool ReadMailbox(uint32_t* out);
    virtual bool WriteMailbox(uint32_t word);
    // False when the call fails or the word is 0xFFFFFFFF (no status).
    virtual bool ReadStatus(uint32_t* out);
    // A copy: Detach on another thread may clear the path meanwhile.
    virtual std::string GetDevicePath();
    virtual void CloseDevice();
    // number -1 tries 0 to 127 and keeps the first that opens.
    virtual bool OpenDevice(int number, bool exclusive);

    // One vendor request; the reply (replySize bytes) goes to `reply` only
    // when replySize is above 0. Bytes returned, or -1 when the call failed.
    // Takes no lock: its callers do.
    int VendorRequest(uint8_t request, uint16_t value, uint16_t index, uint16_t length, uint32_t replySize,
                      void* reply);
    // Adopts a handle someone else opened (kpl), then reads the firmware
    // version. Attach and Detach take the object's lock; the handle itself
    // is atomic, since transfers read it outside the lock.
    void Attach(int number, zv::HANDLE handle, const char* path);
    // Forgets the handle without closing it.
    void Detach();

    zv::HANDLE Handle() const { return m_hDevice.load(); }
    uint32_t FirmwareVersion() const { return m_firmwareVersion; }
    int DeviceNumber() const { return m_deviceNumber; }
    void Lock() { zv::EnterCriticalSection(&m_lock); }
    void Unlock() { zv::LeaveCriticalSection(&m_lock); }

protected:
    bool HasDevice() const { return zv::IsValidHandleValue(m_hDevice.load()); }
    bool Control(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                 uint32_t* returned = nullptr);

    zv::CRITICAL_SECTION m_lock;
    std::string m_devicePath;
    std::atomic<zv::HANDLE> m_hDevice;
    std::atomic<uint32_t> m_firmwareVersion;
    std::atomic<int> m_deviceNumber;
};

// Holds an adapter object's lock for a scope.
class AdapterLock {
public:
    explicit AdapterLock(CUsb2Exi& a) : a_(a) { a_.Lock(); }
    ~AdapterLock() { a_.Unlock(); }
    AdapterLock(const AdapterLock&) = delete;
    AdapterLock& operator=(const AdapterLock&) = delete;

private:
    CUsb2Exi& a_;
};

#endif
