// CUsb2Exi against the simulated adapter.
#include <functional>
#include <thread>

#include "Usb2Exi.h"
#include "kit/cmdline.h"
#include "mcc_fixture.h"
#include "usb2exi/Usb2ExiDriver.h"

using namespace usb2exi;
using namespace usb2exi::sim;

namespace {

using Usb2ExiTest = AdapterFixture;

// The fixture's adapter answers as number 0 and a second one is added as number 2. With 0 hidden,
// a request for -1 has to pass over the gap at 1 and settle on 2; with both present, 0 must win.
TEST_F(Usb2ExiTest, OpenAnyDeviceTakesTheLowestNumber)
{
    auto two = std::make_shared<AdapterSim>();
    ScopedInstall second(2, two);
    adapter->SetPresent(false);
    {
        // The inner scope matters: its end destroys the object and gives back the handle on
        // adapter 2. Without it the later check that adapter 2 has no open handles would count
        // this one.
        CUsb2Exi a;
        ASSERT_TRUE(a.OpenDevice(-1, true));
        EXPECT_EQ(a.DeviceNumber(), 2);
        EXPECT_EQ(a.GetDevicePath(), "\\\\.\\USB2EXI2");
    }
    adapter->SetPresent(true);
    CUsb2Exi a;
    ASSERT_TRUE(a.OpenDevice(-1, true));
    EXPECT_EQ(a.DeviceNumber(), 0);
    EXPECT_EQ(adapter->OpenHandles(), 1);
    // A scan that probed higher numbers and kept a handle would show up here as a non-zero count.
    EXPECT_EQ(two->OpenHandles(), 0);
    EXPECT_NE(Debug().find("Open device [\\\\.\\USB2EXI0]\n"), std::string::npos);
}

TEST_F(Usb2ExiTest, OpenWithNoAdapterFails)
{
    adapter->SetPresent(false);
    CUsb2Exi a;
    EXPECT_FALSE(a.OpenDevice(-1, false));
    // A failed open must leave the object as if never opened, with number -1 and the invalid
    // handle, because other calls test that handle before they reach the driver.
    EXPECT_EQ(a.DeviceNumber(), -1);
    EXPECT_EQ(a.Handle(), zv::INVALID_HANDLE_VALUE);
}

TEST_F(Usb2ExiTest, HeldAdapterIsBusy)
{
    CUsb2Exi holder, second;
    ASSERT_TRUE(holder.OpenDevice(0, true));
    EXPECT_FALSE(second.OpenDevice(0, false));
    EXPECT_EQ(zv::GetLastError(), kErrSharingViolation);
    // The fault is armed while the holder still has the device and is used up by the next open.
    // That open therefore fails with the injected error instead of the sharing violation, which
    // shows that the driver's own code reaches the caller, and the open after it succeeds.
    adapter->InjectFault({.op = FaultOp::Open, .error = kErrGenFailure});
    holder.CloseDevice();
    EXPECT_FALSE(second.OpenDevice(0, true));
    EXPECT_EQ(zv::GetLastError(), kErrGenFailure);
    EXPECT_TRUE(second.OpenDevice(0, true));
}

TEST_F(Usb2ExiTest, FirmwareVersionIsTracedAndOldFirmwareFlagged)
{
    // The version is printed as high byte, dot, low byte, with the high byte in decimal and the
    // low byte in hex. So 0x0196 gives 1.96, 0x95 gives 0.95 with a zero major part, and 0x0A2F
    // gives 10.2F.
    struct Case {
        uint32_t version;
        const char* line;
        bool old;
    };
    for (const Case& c : {Case{0x0196, "Firmware Version = 1.96\n", false}, Case{0x95, "Firmware Version = 0.95\n", true},
                          Case{0x0A2F, "Firmware Version = 10.2F\n", false}}) {
        adapter->SetFirmwareVersion(c.version);
        // The trace text accumulates, so it is emptied for each case; otherwise the warning from
        // the 0.95 round would still be found in the 10.2F round.
        ClearDebug();
        CUsb2Exi a;
        ASSERT_TRUE(a.OpenDevice(0, true));
        EXPECT_EQ(a.FirmwareVersion(), c.version);
        std::string d = Debug();
        EXPECT_NE(d.find(c.line), std::string::npos) << d;
        // Comparing the search result with the flag checks both directions: the warning must
        // appear for 0.95 and must be absent for the other two versions.
        EXPECT_EQ(d.find("MCCLock/Unlock Buggy...\n") != std::string::npos, c.old) << d;
    }
}

TEST_F(Usb2ExiTest, ConstructionAndDestructionTraceWithTheModulePath)
{
    {
        CUsb2Exi a;
        ASSERT_TRUE(a.OpenDevice(0, true));
    }
    // The text is taken after the scope has ended, since the destructor writes two of the three
    // expected lines.
    std::string d = Debug();
    EXPECT_NE(d.find("Usb2Exi.cpp : CUsb2Exi::CUsb2Exi()\n"), std::string::npos);
    EXPECT_NE(d.find("Usb2Exi.cpp : CUsb2Exi::~CUsb2Exi()\n"), std::string::npos);
    EXPECT_NE(d.find("Usb2Exi.cpp : Closed Device\n"), std::string::npos);
}

TEST_F(Usb2ExiTest, DestroyingAnAttachedObjectClosesTheHandleButNotAfterDetach)
{
    // The handle is opened by the test itself, outside any object, so that ownership can be
    // followed as it passes in through Attach and out through Detach.
    zv::HANDLE h = zv::CreateFileA("\\\\.\\USB2EXI0", zv::GENERIC_READ | zv::GENERIC_WRITE, 0, nullptr,
                                   zv::OPEN_EXISTING, 0, nullptr);
    ASSERT_TRUE(zv::IsValidHandleValue(h));
    {
        CUsb2Exi a;
        a.Attach(0, h, "\\\\.\\USB2EXI0");
        // Attach alone has to make the firmware version available, as OpenDevice is not called on
        // this object.
        EXPECT_EQ(a.FirmwareVersion(), 0x0196u);
        // Detach gives up ownership and resets number and path. The destructor then has nothing to
        // close, which is why one handle is still counted after the scope.
        a.Detach();
        EXPECT_EQ(a.DeviceNumber(), -1);
        EXPECT_TRUE(a.GetDevicePath().empty());
    }
    EXPECT_EQ(adapter->OpenHandles(), 1);
    {
        CUsb2Exi a;
        // This time there is no Detach, so the object still owns the handle when it is destroyed
        // and must close it.
        a.Attach(0, h, "\\\\.\\USB2EXI0");
    }
    EXPECT_EQ(adapter->OpenHandles(), 0);
    EXPECT_FALSE(zv::CloseHandle(h));   // already closed by the object
}

TEST_F(Usb2ExiTest, MemoryTransfersAndAFailedAddressCall)
{
    CUsb2Exi a;
    ASSERT_TRUE(a.OpenDevice(0, true));
    const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(a.WriteMemory(0x3000, 6, data), 6u);
    uint8_t back[6] = {};
    EXPECT_EQ(a.ReadMemory(0x3000, 6, back), 6u);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 6), std::vector<uint8_t>(data, data + 6));
    adapter->ClearTrace();
    // The fault is limited to the read-address control code, so it hits the first of the two
    // driver calls that make up a memory read. Going on to the data call would read from an
    // address that was not set.
    adapter->InjectFault({.op = FaultOp::Ioctl, .code = int(IOCTL_USB2EXI_SET_READ_ADDRESS), .error = kErrSemTimeout});
    EXPECT_EQ(a.ReadMemory(0x3000, 6, back), 0u);
    EXPECT_EQ(zv::GetLastError(), kErrSemTimeout);   // the address call's own error
    auto trace = HostTrace();
    ASSERT_EQ(trace.size(), 1u);   // the address call only: no read
    EXPECT_FALSE(trace[0].ok);
    // A failed transfer after a good address call gives 0 as well.
    adapter->ClearTrace();
    adapter->InjectFault({.op = FaultOp::Write, .error = kErrInvalidParameter});
    EXPECT_EQ(a.WriteMemory(0x3000, 6, data), 0u);
    EXPECT_EQ(zv::GetLastError(), kErrInvalidParameter);
    trace = HostTrace();
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0].code, IOCTL_USB2EXI_SET_WRITE_ADDRESS);
    EXPECT_EQ(trace[0].in, (std::vector<uint8_t>{0x00, 0x30, 0x00, 0x00}));   // the 4-byte form
    EXPECT_EQ(trace[1].kind, TraceEntry::Write);
}

TEST_F(Usb2ExiTest, VendorRequestRecordAndResult)
{
    CUsb2Exi a;
    ASSERT_TRUE(a.OpenDevice(0, true));
    adapter->ClearTrace();
    uint8_t reply[4] = {};
    // The result is the number of bytes in the reply. A refused request gives -1, so it can't be
    // mistaken for a successful request with an empty reply.
    EXPECT_EQ(a.VendorRequest(0x15, 0x1234, 0xABCD, 4, 4, reply), 4);
    auto trace = HostTrace();
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].in, (std::vector<uint8_t>{0x15, 0x00, 0x34, 0x12, 0xCD, 0xAB, 0x04, 0x00}));
    EXPECT_EQ(a.VendorRequest(0x77, 0, 0, 0, 0, nullptr), -1);   // a code the firmware does not know
}

// Each operation's one driver call: control code, input bytes and output
// size, worked by hand from the driver's records (little-endian words; the
// vendor record is request, value, index, length as u16).
TEST_F(Usb2ExiTest, EachOperationMakesItsDriverCall)
{
    CUsb2Exi a;
    ASSERT_TRUE(a.OpenDevice(0, true));
    uint8_t buffer[128] = {};
    uint32_t word = 0;
    const uint8_t byte = 0x7F;
    struct Case {
        const char* name;
        std::function<void()> call;
        uint32_t code;
        const char* in;
        uint32_t outSize;
    };
    // Some rows share a control code and differ only in their buffers: 0x222004 reads the control
    // word with no input and sets it with four input bytes. WriteMailbox splits its word over two
    // fields, high half first: 0xA0B0C0D0 becomes value 0xA0B0, sent as b0a0, and index 0xC0D0,
    // sent as d0c0.
    const Case cases[] = {
        {"ReadInfoBlock", [&] { a.ReadInfoBlock(buffer); }, 0x222020, "", 128},
        {"ControlNoData", [&] { a.ControlNoData(); }, 0x222014, "", 0},
        {"SetReadAddress", [&] { a.SetReadAddress(0x12345678); }, 0x22200C, "78563412", 0},
        {"SetWriteAddress", [&] { a.SetWriteAddress(0x00ABCDEF); }, 0x222008, "efcdab00", 0},
        {"GetControlWord", [&] { a.GetControlWord(&word); }, 0x222004, "", 4},
        {"SetControlWord", [&] { a.SetControlWord(0x01020304, nullptr); }, 0x222004, "04030201", 0},
        {"SetControlWord+out", [&] { a.SetControlWord(0x01020304, &word); }, 0x222004, "04030201", 4},
        {"GetFirmwareVersion", [&] { a.GetFirmwareVersion(&word); }, 0x222000, "1500000000000400", 4},
        {"ReadMailbox", [&] { a.ReadMailbox(&word); }, 0x222000, "0f00000000000400", 4},
        {"WriteMailbox", [&] { a.WriteMailbox(0xA0B0C0D0); }, 0x222000, "0e00b0a0d0c00000", 0},
        {"ReadStatus", [&] { a.ReadStatus(&word); }, 0x222010, "", 4},
        {"ReadBytes", [&] { a.ReadBytes(0x0200, 1, buffer); }, 0x222000, "0200000200000100", 1},
        {"WriteBytes", [&] { a.WriteBytes(0x0100, 1, &byte); }, 0x222000, "030000017f000000", 0},
    };
    for (const Case& c : cases) {
        adapter->ClearTrace();
        c.call();
        auto trace = HostTrace();
        // The fatal check stops the test before an empty trace could be indexed.
        ASSERT_EQ(trace.size(), 1u) << c.name;
        EXPECT_EQ(trace[0].code, c.code) << c.name;
        EXPECT_EQ(kit::hex(trace[0].in), c.in) << c.name;
        EXPECT_EQ(trace[0].outSize, c.outSize) << c.name;
    }
}

// Byte reads ask for up to 8 bytes at each position but step by one; byte
// writes send one byte per request in the index.
TEST_F(Usb2ExiTest, ByteAccessWalksOnePositionPerRequest)
{
    CUsb2Exi a;
    ASSERT_TRUE(a.OpenDevice(0, true));
    // Ten bytes are enough to pass the eight-byte limit, so the full-size requests and the
    // shrinking tail both occur.
    std::vector<uint8_t> memory(10);
    for (size_t i = 0; i < memory.size(); ++i) memory[i] = uint8_t(0xA0 + i);
    adapter->PokeMemory(0x0300, memory);
    adapter->ClearTrace();
    uint8_t back[10] = {};
    EXPECT_EQ(a.ReadBytes(0x0300, 10, back), 10);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 10), memory);
    auto trace = HostTrace();
    ASSERT_EQ(trace.size(), 10u);
    // Each length is the smaller of 8 and the bytes left. At position 2 eight are left and 8 are
    // asked for; at position 3 it is 7, and at position 9 just 1.
    const uint16_t lengths[10] = {8, 8, 8, 7, 6, 5, 4, 3, 2, 1};
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(trace[i].request, kReqByteRead) << i;
        EXPECT_EQ(trace[i].value, 0x0300 + i) << i;
        EXPECT_EQ(trace[i].index, 0) << i;
        EXPECT_EQ(trace[i].length, lengths[i]) << i;
        EXPECT_EQ(trace[i].outSize, lengths[i]) << i;
    }
    adapter->ClearTrace();
    const uint8_t data[3] = {0x11, 0x22, 0x33};
    EXPECT_EQ(a.WriteBytes(0x0400, 3, data), 3);
    trace = HostTrace();
    ASSERT_EQ(trace.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(trace[i].request, kReqByteWrite) << i;
        EXPECT_EQ(trace[i].value, 0x0400 + i) << i;
        // The byte itself travels in the index field, so the request needs no data stage and its
        // length is 0.
        EXPECT_EQ(trace[i].index, data[i]) << i;
        EXPECT_EQ(trace[i].length, 0) << i;
    }
    EXPECT_EQ(adapter->PeekMemory(0x0400, 3), std::vector<uint8_t>(data, data + 3));
}

TEST_F(Usb2ExiTest, StatusMailboxesAndByteAccess)
{
    CUsb2Exi a;
    ASSERT_TRUE(a.OpenDevice(0, true));
    uint32_t word = 0;
    target.MailboxWrite(0x11223344);
    ASSERT_TRUE(a.ReadStatus(&word));
    // The bit is set because the target's word is still waiting; it is fetched by the mailbox read
    // that follows.
    EXPECT_TRUE(word & kStatusMailIn);
    ASSERT_TRUE(a.ReadMailbox(&word));
    EXPECT_EQ(word, 0x11223344u);
    ASSERT_TRUE(a.WriteMailbox(0xA0B0C0D0));
    EXPECT_EQ(target.MailboxRead(), 0xA0B0C0D0u);
    // Here the driver call delivers a status word, but one that ReadStatus must report as a
    // failure.
    adapter->InjectFault({.op = FaultOp::Status, .statusWord = kStatusNone});
    EXPECT_FALSE(a.ReadStatus(&word));
    const uint8_t bytes[3] = {7, 8, 9};
    EXPECT_EQ(a.WriteBytes(0x100, 3, bytes), 3);
    uint8_t back[3] = {};
    EXPECT_EQ(a.ReadBytes(0x100, 3, back), 3);
    EXPECT_EQ(back[2], 9);
    adapter->InjectFault({.op = FaultOp::VendorRequest, .code = kReqByteRead});
    EXPECT_EQ(a.ReadBytes(0x100, 3, back), 1);   // stops at the failed request, which counts
}

TEST_F(Usb2ExiTest, CallsWithoutAHandleReportTheAssertionAndFail)
{
    // The object is never opened. Each call must report the failed assertion in the debug text and
    // return its failure value, without ending the process.
    CUsb2Exi a;
    uint32_t word = 0;
    EXPECT_FALSE(a.GetFirmwareVersion(&word));
    EXPECT_EQ(a.ReadMemory(0, 4, &word), 0u);
    EXPECT_NE(Debug().find("m_hDevice != INVALID_HANDLE_VALUE"), std::string::npos);
    EXPECT_EQ(zv::GetLastError(), kErrInvalidHandle);
}

TEST_F(Usb2ExiTest, ConcurrentTransfersNeverOverwriteAnAddress)
{
    CUsb2Exi a;
    ASSERT_TRUE(a.OpenDevice(0, true));
    // A transfer is an address call followed by a data call, and the adapter holds the address
    // between them. If another thread's address call came in between, data would go to the wrong
    // place, so the pair must stay together.
    auto hammer = [&](uint32_t base, bool write) {
        uint8_t buffer[64] = {};
        for (int i = 0; i < 300; ++i) {
            if (write)
                a.WriteMemory(base, sizeof buffer, buffer);
            else
                a.ReadMemory(base, sizeof buffer, buffer);
        }
    };
    std::thread t1(hammer, 0x4000, true), t2(hammer, 0x8000, false), t3(hammer, 0xC000, true);
    // Status reads are single calls made during the transfers, to try whether unrelated traffic
    // can slip in between an address and its data.
    std::thread status([&] {
        uint32_t word = 0;
        for (int i = 0; i < 300; ++i) a.ReadStatus(&word);
    });
    t1.join();
    t2.join();
    t3.join();
    status.join();
    // The counters are read after all four joins, when no call is still running.
    EXPECT_EQ(adapter->GetCounters().addressOverwrites, 0u);
    EXPECT_EQ(adapter->GetCounters().interleavedCalls, 0u);
    EXPECT_EQ(adapter->GetCounters().unarmedTransfers, 0u);
}

} // namespace
