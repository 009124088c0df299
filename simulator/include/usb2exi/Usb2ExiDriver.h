// The USB-to-EXI adapter driver's interface as its callers see it: device
// paths, control codes, the vendor request and address records and the
// status bits. The records are the driver's little-endian input, declared
// with fields that carry their byte order; everything else is in host byte
// order. Shared by kpl and portvane, and by the simulator that stands in
// for the driver.
#ifndef USB2EXI_USB2EXIDRIVER_H
#define USB2EXI_USB2EXIDRIVER_H

#include <cstdint>

#include "kit/byteorder.h"

namespace usb2exi {

// "\\.\USB2EXI" followed by the adapter number in decimal ("%s%d").
inline constexpr const char* kDevicePathPrefix = "\\\\.\\USB2EXI";
inline constexpr int kMaxAdapterNumber = 127;

// Device type 0x22, function 0x800 + n, buffered, any access.
constexpr uint32_t Usb2ExiControlCode(uint32_t n) { return (0x22u << 16) | ((0x800u + n) << 2); }

inline constexpr uint32_t IOCTL_USB2EXI_VENDOR_REQUEST = Usb2ExiControlCode(0);     // 0x222000
inline constexpr uint32_t IOCTL_USB2EXI_CONTROL_WORD = Usb2ExiControlCode(1);       // 0x222004
inline constexpr uint32_t IOCTL_USB2EXI_SET_WRITE_ADDRESS = Usb2ExiControlCode(2);  // 0x222008
inline constexpr uint32_t IOCTL_USB2EXI_SET_READ_ADDRESS = Usb2ExiControlCode(3);   // 0x22200C
inline constexpr uint32_t IOCTL_USB2EXI_READ_STATUS = Usb2ExiControlCode(4);        // 0x222010
inline constexpr uint32_t IOCTL_USB2EXI_CONTROL_NO_DATA = Usb2ExiControlCode(5);    // 0x222014
inline constexpr uint32_t IOCTL_USB2EXI_WORD_EXCHANGE = Usb2ExiControlCode(7);      // 0x22201C
inline constexpr uint32_t IOCTL_USB2EXI_READ_INFO_BLOCK = Usb2ExiControlCode(8);    // 0x222020
inline constexpr uint32_t IOCTL_USB2EXI_DATA_BLOCK = Usb2ExiControlCode(9);         // 0x222024

// Eight bytes: four little-endian u16. The reply length is 0 for none.
struct VendorRequestRecord {
    kit::Le16 request;
    kit::Le16 value;
    kit::Le16 index;
    kit::Le16 length;
};
static_assert(sizeof(VendorRequestRecord) == 8 && kit::kIsFileRecord<VendorRequestRecord>);

// The address calls take the address alone (its first four bytes) or both
// words: the adapter posts `completion` to the target when the transfer
// after it ends.
struct AddressRecord {
    kit::Le32 address;
    kit::Le32 completion;
};
static_assert(sizeof(AddressRecord) == 8 && kit::kIsFileRecord<AddressRecord>);

// A transfer that starts off a 64-byte boundary and crosses a 16 KiB page
// of adapter memory may be refused (the simulator's strict pages do): kpl
// moves such a transfer in two, up to the page's end first.
inline constexpr uint32_t kTransferPageSize = 0x4000;
inline constexpr uint32_t kTransferAlignment = 64;
constexpr bool CrossesPageUnaligned(uint32_t address, uint32_t size)
{
    return size > 0 && address % kTransferAlignment != 0 &&
           address / kTransferPageSize != (address + size - 1) / kTransferPageSize;
}
constexpr uint32_t BytesToPageEnd(uint32_t address) { return kTransferPageSize - address % kTransferPageSize; }

// Read address form of MCC stream mode.
inline constexpr uint32_t kStreamReadAddress = 0;
inline constexpr uint32_t kStreamReadCompletion = 0xFFFFFFFFu;
// Largest piece of a stream transfer.
inline constexpr uint32_t kStreamPieceMax = 0x100000;

// AdapterStatus bits.
inline constexpr uint32_t kStatusMailIn = 1u << 2;       // target-to-host mailbox full
inline constexpr uint32_t kStatusMailOutBusy = 1u << 3;  // host-to-target word not yet taken
inline constexpr uint32_t kStatusTargetInit = 1u << 24;  // target initialised
inline constexpr uint32_t kStatusBit25 = 1u << 25;
inline constexpr uint32_t kStatusTargetPing = 1u << 27;  // the target pinged the host
inline constexpr uint32_t kStatusPingAnswer = 1u << 28;  // answer to the host's ping
inline constexpr uint32_t kStatusEvent = 1u << 29;       // a channel event is waiting
inline constexpr uint32_t kStatusReboot = 1u << 31;      // the target rebooted
// A status read that gives this word counts as no status.
inline constexpr uint32_t kStatusNone = 0xFFFFFFFFu;

// Vendor request codes.
inline constexpr uint16_t kReqByteRead = 0x02;
inline constexpr uint16_t kReqByteWrite = 0x03;
inline constexpr uint16_t kReqMailboxWrite = 0x0E;
inline constexpr uint16_t kReqMailboxRead = 0x0F;
inline constexpr uint16_t kReqFirmwareVersion = 0x15;
inline constexpr uint16_t kReqMccCommand = 0x16;
inline constexpr uint16_t kReqChannelNotify = 0x18;
inline constexpr uint16_t kReqStreamWriteStart = 0x19;
inline constexpr uint16_t kReqHostState = 0x1A;
inline constexpr uint16_t kReqSystemNotify = 0x1B;
inline constexpr uint16_t kReqStreamReadStart = 0x1D;

// Request kReqHostState with this value reads the host state byte; any
// other value sets it.
inline constexpr uint16_t kHostStateRead = 0x100;

// Request kReqMailboxWrite carries the host's word: its high half as the
// value, its low half as the index.
constexpr uint16_t MailboxValue(uint32_t word) { return uint16_t(word >> 16); }
constexpr uint16_t MailboxIndex(uint32_t word) { return uint16_t(word & 0xFFFF); }
constexpr uint32_t MailboxWord(uint16_t value, uint16_t index) { return uint32_t(value) << 16 | index; }

// MCC commands (vendor request 0x16, index = channel << 8 | command).
inline constexpr uint16_t kMccInit = 1;
inline constexpr uint16_t kMccPing = 2;
inline constexpr uint16_t kMccOpen = 3;
inline constexpr uint16_t kMccClose = 4;
inline constexpr uint16_t kMccLock = 7;
inline constexpr uint16_t kMccGetEvent = 9;
inline constexpr uint16_t kMccChannelTable = 10;
inline constexpr uint16_t kMccClearStatus = 11;
inline constexpr uint16_t kMccFreeBlocks = 12;
inline constexpr uint16_t kMccEventMask = 14;

// The firmware's channel table lives in adapter memory (its entries, the
// connect states and the rest of the MCC protocol: MccFirmware.h).
inline constexpr uint32_t kChannelTableAddress = 0x700;
inline constexpr uint32_t kChannelTableSize = 64;
inline constexpr uint32_t kMccBlockSize = 8192;

// Windows error codes the driver's calls leave as the last error.
inline constexpr uint32_t kErrInvalidFunction = 1;
inline constexpr uint32_t kErrFileNotFound = 2;
inline constexpr uint32_t kErrInvalidHandle = 6;
inline constexpr uint32_t kErrGenFailure = 31;
inline constexpr uint32_t kErrSharingViolation = 32;
inline constexpr uint32_t kErrInvalidParameter = 87;
inline constexpr uint32_t kErrSemTimeout = 121;
inline constexpr uint32_t kErrOperationAborted = 995;

} // namespace usb2exi

#endif
