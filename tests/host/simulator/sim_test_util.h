// Driver calls as the host libraries make them, through the platform layer.
#ifndef SIM_TEST_UTIL_H
#define SIM_TEST_UTIL_H

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "usb2exi/AdapterSim.h"
#include "zv/win32.h"

namespace simtest {

using namespace usb2exi;

// Maps `exclusive` to a share mode of 0, so no second handle can exist beside this one. On failure
// it returns INVALID_HANDLE_VALUE and leaves the cause in GetLastError; the caller owns a valid
// handle.
inline zv::HANDLE OpenAdapter(int n, bool exclusive)
{
    std::string path = std::string(kDevicePathPrefix) + std::to_string(n);
    return zv::CreateFileA(path.c_str(), zv::GENERIC_READ | zv::GENERIC_WRITE,
                           exclusive ? 0 : zv::FILE_SHARE_READ | zv::FILE_SHARE_WRITE, nullptr, zv::OPEN_EXISTING,
                           0, nullptr);
}

// Vendor request; the reply (length bytes) into `reply`. False on failure.
inline bool Vendor(zv::HANDLE h, uint16_t request, uint16_t value, uint16_t index, uint16_t length,
                   std::vector<uint8_t>* reply = nullptr)
{
    VendorRequestRecord r{request, value, index, length};
    std::vector<uint8_t> out(length);
    zv::DWORD got = 0;
    bool ok = zv::DeviceIoControl(h, IOCTL_USB2EXI_VENDOR_REQUEST, &r, sizeof r, length ? out.data() : nullptr,
                                  length, &got, nullptr);
    // Copied at the full requested length whatever `got` says, so callers may index up to
    // `length`; after a failure `reply` keeps its old contents.
    if (ok && reply) *reply = out;
    return ok;
}

// The channel travels in the high byte of the index and the command in the low byte: channel 2
// with command 3 gives 0x0203. 0xEE means the driver call itself failed, not that the adapter
// refused.
inline uint8_t Mcc(zv::HANDLE h, int channel, uint16_t command, uint16_t value = 0)
{
    std::vector<uint8_t> reply;
    if (!Vendor(h, kReqMccCommand, value, uint16_t(channel << 8 | command), 1, &reply)) return 0xEE;
    return reply[0];
}

inline uint32_t Status(zv::HANDLE h)
{
    uint32_t word = 0;
    zv::DWORD got = 0;
    if (!zv::DeviceIoControl(h, IOCTL_USB2EXI_READ_STATUS, nullptr, 0, &word, 4, &got, nullptr)) return kStatusNone;
    return word;
}

inline bool SetAddress(zv::HANDLE h, bool write, uint32_t address)
{
    return zv::DeviceIoControl(h, write ? IOCTL_USB2EXI_SET_WRITE_ADDRESS : IOCTL_USB2EXI_SET_READ_ADDRESS, &address,
                               4, nullptr, 0, nullptr, nullptr);
}

inline bool SetAddress2(zv::HANDLE h, bool write, uint32_t address, uint32_t completion)
{
    // The eight-byte record adds a completion word to the address, where SetAddress sends the four
    // address bytes alone.
    AddressRecord r{address, completion};
    return zv::DeviceIoControl(h, write ? IOCTL_USB2EXI_SET_WRITE_ADDRESS : IOCTL_USB2EXI_SET_READ_ADDRESS, &r,
                               8, nullptr, 0, nullptr, nullptr);
}

// Waits until the trace that `text` gives holds `line` at least `count`
// times (the line of a wait that has begun, say); false after `timeoutMs`.
template <typename TraceText>
bool AwaitTraceLine(TraceText text, const std::string& line, size_t count = 1, int timeoutMs = 20000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const std::string trace = text();
        size_t n = 0;
        for (size_t at = trace.find(line); at != std::string::npos; at = trace.find(line, at + 1)) ++n;
        if (n >= count) return true;
        // Checked after counting, so the trace is examined at least once even with a timeout of 0.
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Returns 0 when the queue is empty and 0xDEAD when the call fails; otherwise the channel is in
// the top byte and the code below it.
inline uint32_t GetEvent(zv::HANDLE h)
{
    std::vector<uint8_t> reply;
    if (!Vendor(h, kReqMccCommand, 0, kMccGetEvent, 4, &reply)) return 0xDEAD;
    uint32_t w;
    std::memcpy(&w, reply.data(), 4);
    return w;
}

} // namespace simtest

#endif
