// The simulated adapter as the host libraries see it through the platform
// layer's driver calls, and as the target program sees it.
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "sim_test_util.h"
#include "usb2exi/TargetPort.h"

using namespace usb2exi;
using namespace usb2exi::sim;
using namespace simtest;

namespace {

// Each test gets its own simulator installed as adapter 0. The test drives the host side through
// handles and the program's side through `target`, then checks the simulator's own state through
// `adapter`.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override { install_ = std::make_unique<ScopedInstall>(0, adapter); }
    void TearDown() override
    {
        // Handles are closed while the simulator is still installed; dropping the installation
        // first would leave them to be closed with nothing behind their number.
        for (auto h : open_) zv::CloseHandle(h);
        install_.reset();
    }
    zv::HANDLE Open(bool exclusive = true)
    {
        zv::HANDLE h = OpenAdapter(0, exclusive);
        // Refused opens are not recorded, so TearDown closes only handles that were really opened.
        if (zv::IsValidHandleValue(h)) open_.push_back(h);
        return h;
    }
    void Close(zv::HANDLE h)
    {
        // Forgotten before it is closed, so that TearDown does not close the same handle a second
        // time.
        std::erase(open_, h);
        zv::CloseHandle(h);
    }
    // Must stay declared before `target`, whose initialiser uses it: members are initialised in
    // the order of declaration.
    std::shared_ptr<AdapterSim> adapter = std::make_shared<AdapterSim>();
    LocalTarget target{adapter};
    std::unique_ptr<ScopedInstall> install_;
    std::vector<zv::HANDLE> open_;
};

// A code is the device type shifted left by 16, plus the function number shifted left by 2. For
// function 0x807 that gives 0x220000 + 0x201C = 0x22201C. Host and simulator share these
// constants, so only fixed numbers can reveal a changed layout.
TEST(DriverInterface, ControlCodesFollowTheDeviceTypeAndFunctionLayout)
{
    // CTL_CODE(0x22, 0x800 + n, METHOD_BUFFERED, FILE_ANY_ACCESS), worked by hand.
    EXPECT_EQ(IOCTL_USB2EXI_VENDOR_REQUEST, 0x222000u);
    EXPECT_EQ(IOCTL_USB2EXI_CONTROL_WORD, 0x222004u);
    EXPECT_EQ(IOCTL_USB2EXI_SET_WRITE_ADDRESS, 0x222008u);
    EXPECT_EQ(IOCTL_USB2EXI_SET_READ_ADDRESS, 0x22200Cu);
    EXPECT_EQ(IOCTL_USB2EXI_READ_STATUS, 0x222010u);
    EXPECT_EQ(IOCTL_USB2EXI_CONTROL_NO_DATA, 0x222014u);
    EXPECT_EQ(IOCTL_USB2EXI_WORD_EXCHANGE, 0x22201Cu);
    EXPECT_EQ(IOCTL_USB2EXI_READ_INFO_BLOCK, 0x222020u);
    EXPECT_EQ(IOCTL_USB2EXI_DATA_BLOCK, 0x222024u);
}

TEST_F(SimTest, OpensFollowTheSharingRules)
{
    zv::HANDLE probe = Open(false);
    ASSERT_TRUE(zv::IsValidHandleValue(probe));
    EXPECT_EQ(Open(true), zv::INVALID_HANDLE_VALUE);   // exclusive while a probe is open
    // The last error has to be read before the next driver call, which may replace it.
    EXPECT_EQ(zv::GetLastError(), kErrSharingViolation);
    zv::HANDLE probe2 = Open(false);
    EXPECT_TRUE(zv::IsValidHandleValue(probe2));       // probes share
    Close(probe);
    Close(probe2);
    zv::HANDLE held = Open(true);
    ASSERT_TRUE(zv::IsValidHandleValue(held));
    EXPECT_EQ(Open(false), zv::INVALID_HANDLE_VALUE);  // probe while held
    EXPECT_EQ(zv::GetLastError(), kErrSharingViolation);
    EXPECT_EQ(Open(true), zv::INVALID_HANDLE_VALUE);
    EXPECT_EQ(zv::GetLastError(), kErrSharingViolation);
    // The three refusals are an exclusive open beside a probe, then a probe and an exclusive open
    // beside the exclusive handle. Probes that shared are not counted.
    EXPECT_EQ(adapter->GetCounters().exclusiveRefusals, 3u);
    Close(held);
    EXPECT_TRUE(zv::IsValidHandleValue(Open(true)));   // free again once closed
}

TEST_F(SimTest, AbsentAdaptersAreNotFound)
{
    // Number 1 was never installed, while number 0 below is installed but marked absent; a caller
    // sees the same error for both. The fixture's Open always uses number 0, hence the direct call
    // here.
    EXPECT_EQ(OpenAdapter(1, false), zv::INVALID_HANDLE_VALUE);
    EXPECT_EQ(zv::GetLastError(), kErrFileNotFound);
    adapter->SetPresent(false);
    EXPECT_EQ(Open(false), zv::INVALID_HANDLE_VALUE);
    EXPECT_EQ(zv::GetLastError(), kErrFileNotFound);
}

TEST_F(SimTest, ClosedHandleFailsWithInvalidHandle)
{
    zv::HANDLE h = Open();
    Close(h);
    // Status turns the failed call into kStatusNone, and the cause can still be read from the last
    // error afterwards.
    EXPECT_EQ(Status(h), kStatusNone);
    EXPECT_EQ(zv::GetLastError(), kErrInvalidHandle);
}

TEST_F(SimTest, FirmwareVersionAndUnknownRequests)
{
    zv::HANDLE h = Open();
    std::vector<uint8_t> reply;
    ASSERT_TRUE(Vendor(h, kReqFirmwareVersion, 0, 0, 4, &reply));
    EXPECT_EQ(reply, (std::vector<uint8_t>{0x96, 0x01, 0, 0}));
    adapter->SetFirmwareVersion(0x95);
    ASSERT_TRUE(Vendor(h, kReqFirmwareVersion, 0, 0, 4, &reply));
    EXPECT_EQ(reply[0], 0x95);
    EXPECT_FALSE(Vendor(h, 0x17, 0, 0, 0));
    EXPECT_EQ(zv::GetLastError(), kErrInvalidFunction);
    // This control code is part of the driver interface, yet the simulator refuses it with the
    // same error as an unknown vendor request.
    EXPECT_FALSE(zv::DeviceIoControl(h, IOCTL_USB2EXI_READ_INFO_BLOCK, nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(zv::GetLastError(), kErrInvalidFunction);
}

TEST_F(SimTest, TransferMovesBytesAndAdvancesTheAddress)
{
    zv::HANDLE h = Open();
    const uint8_t data[] = {1, 2, 3, 4, 5, 6, 7, 8};
    zv::DWORD n = 0;
    ASSERT_TRUE(SetAddress(h, true, 0x4000));
    ASSERT_TRUE(zv::WriteFile(h, data, 4, &n, nullptr));
    // No address call comes before this write. The first one moved the address from 0x4000 to
    // 0x4004, so the eight bytes end up contiguous, but the transfer is counted as unarmed.
    ASSERT_TRUE(zv::WriteFile(h, data + 4, 4, &n, nullptr));   // at the advanced address
    EXPECT_EQ(adapter->PeekMemory(0x4000, 8), std::vector<uint8_t>(data, data + 8));
    uint8_t back[8] = {};
    ASSERT_TRUE(SetAddress(h, false, 0x4002));
    ASSERT_TRUE(zv::ReadFile(h, back, 6, &n, nullptr));
    EXPECT_EQ(n, 6u);
    // The read began two bytes into the data, at 0x4002, so it returns the values 3 to 8.
    EXPECT_EQ(std::memcmp(back, data + 2, 6), 0);
    EXPECT_EQ(adapter->GetCounters().unarmedTransfers, 1u);         // the second write
    ASSERT_TRUE(SetAddress(h, true, 0));
    // The first address was never used by a transfer, so setting another counts as one overwrite.
    ASSERT_TRUE(SetAddress(h, true, 0));
    EXPECT_EQ(adapter->GetCounters().addressOverwrites, 1u);
    EXPECT_EQ(adapter->GetCounters().interleavedCalls, 0u);
    Status(h);                                                 // between an address call and its transfer
    EXPECT_EQ(adapter->GetCounters().interleavedCalls, 1u);
    ASSERT_TRUE(zv::WriteFile(h, data, 4, &n, nullptr));
    // Only four bytes remain from this address, and the read asks for eight. The address call
    // itself succeeds; the range is checked when the transfer runs.
    ASSERT_TRUE(SetAddress(h, false, kMemorySize - 4));
    EXPECT_FALSE(zv::ReadFile(h, back, 8, &n, nullptr));      // past the end of memory
    EXPECT_EQ(zv::GetLastError(), kErrInvalidParameter);
}

TEST_F(SimTest, CompletionWordReachesTheTargetOnlyAfterASuccessfulTransfer)
{
    zv::HANDLE h = Open();
    uint8_t word[4] = {9, 9, 9, 9};
    zv::DWORD n = 0;
    // The fault applies to one write: the first write below fails and the second goes through.
    adapter->InjectFault({.op = FaultOp::Write, .error = kErrSemTimeout});
    // The completion word holds the channel in its top byte and the event code below, here channel
    // 3 with WRITE_DONE.
    ASSERT_TRUE(SetAddress2(h, true, 0x2000, 3u << 24 | kEvWriteDone));
    EXPECT_FALSE(zv::WriteFile(h, word, 4, &n, nullptr));
    EXPECT_EQ(zv::GetLastError(), kErrSemTimeout);
    EXPECT_TRUE(adapter->TargetPendingEvents().empty());
    ASSERT_TRUE(SetAddress2(h, true, 0x2000, 3u << 24 | kEvWriteDone));
    ASSERT_TRUE(zv::WriteFile(h, word, 4, &n, nullptr));
    // A wait of 0 finds only what is already queued, so the event must have been delivered by the
    // time WriteFile returns.
    auto e = target.WaitChannelEvent(3, kEvWriteDone, 0);
    ASSERT_TRUE(e);
    ASSERT_TRUE(SetAddress2(h, false, 0x2000, 3u << 24 | kEvReadDone));
    ASSERT_TRUE(zv::ReadFile(h, word, 4, &n, nullptr));
    EXPECT_TRUE(target.WaitChannelEvent(3, kEvReadDone, 0));
}

// The connect value goes 1 (host open), 3 (both open), 2 (one side has left), 3 again and finally
// 0. It is not one bit per side: 2 here means a connected channel that the target closed while the
// host stayed.
TEST_F(SimTest, ChannelGoesThroughItsStatesWithEventsToBothSides)
{
    zv::HANDLE h = Open();
    EXPECT_EQ(Mcc(h, 2, kMccOpen, 1), 0);
    EXPECT_EQ(adapter->Entry(2).connect, 1);
    EXPECT_EQ(adapter->Entry(2).top, 1);                     // first fit from block 1
    EXPECT_EQ(Mcc(h, 2, kMccOpen, 1), kRefuseAlreadyOpen);
    EXPECT_EQ(target.Open(2, 1), 0);
    EXPECT_EQ(adapter->Entry(2).connect, 3);
    EXPECT_TRUE(Status(h) & kStatusEvent);
    EXPECT_EQ(GetEvent(h), 0x02000000u | kEvConnected);
    // Taking the last event off the queue also clears the event bit, so the host can poll the
    // status word and fetch events only while the bit is set.
    EXPECT_FALSE(Status(h) & kStatusEvent);
    EXPECT_EQ(GetEvent(h), 0u);                           // empty queue
    EXPECT_TRUE(target.WaitChannelEvent(2, kEvConnected, 0));
    EXPECT_EQ(target.Close(2), 0);
    EXPECT_EQ(adapter->Entry(2).connect, 2);
    EXPECT_EQ(GetEvent(h), 0x02000000u | kEvDisconnected);
    EXPECT_EQ(target.Open(2, 1), 0);                      // the closer may come back
    EXPECT_EQ(adapter->Entry(2).connect, 3);
    EXPECT_EQ(GetEvent(h), 0x02000000u | kEvConnected);
    EXPECT_EQ(Mcc(h, 2, kMccClose), 0);
    EXPECT_EQ(target.Close(2), 0);
    // The entry is released only after both sides have closed; the order in which they close does
    // not matter for that.
    EXPECT_EQ(adapter->Entry(2).connect, 0);
    EXPECT_EQ(adapter->Entry(2).length, 0);
    EXPECT_EQ(Mcc(h, 2, kMccClose), kRefuseNotOpen);
    EXPECT_EQ(Mcc(h, 0, kMccOpen, 1), kRefuseBadChannel);
    // Channel 2 has given its block back, so all 255 are free. Taking 200 leaves 55: a request for
    // 56 is refused and one for 55 fits exactly.
    EXPECT_EQ(Mcc(h, 3, kMccOpen, 200), 0);
    EXPECT_EQ(Mcc(h, 4, kMccOpen, 56), kRefuseNoBlocks);   // 55 blocks left
    EXPECT_EQ(Mcc(h, 4, kMccOpen, 55), 0);
    std::vector<uint8_t> table;
    // The 64 bytes are 16 entries of four bytes, and the reply must equal the table as it lies in
    // adapter memory.
    ASSERT_TRUE(Vendor(h, kReqMccCommand, 0, kMccChannelTable, 64, &table));
    EXPECT_EQ(table, adapter->PeekMemory(kChannelTableAddress, 64));
}

TEST_F(SimTest, WindowsAreAllocatedFirstFitAndFreeBlocksReported)
{
    zv::HANDLE h = Open();
    ASSERT_EQ(Mcc(h, 1, kMccOpen, 2), 0);   // blocks 1-2
    ASSERT_EQ(Mcc(h, 2, kMccOpen, 3), 0);   // 3-5
    // The target never opened channel 1, so the host's close alone frees its blocks.
    ASSERT_EQ(Mcc(h, 1, kMccClose), 0);
    ASSERT_EQ(Mcc(h, 3, kMccOpen, 1), 0);   // back into block 1
    // Freeing blocks 1-2 does not move the window of channel 2: a window stays where it was
    // allocated until it is closed.
    EXPECT_EQ(adapter->Entry(2).top, 3);
    EXPECT_EQ(adapter->Entry(3).top, 1);
    std::vector<uint8_t> free;
    ASSERT_TRUE(Vendor(h, kReqMccCommand, 0, kMccFreeBlocks, 8, &free));
    EXPECT_EQ(free[0], 255);
    // Blocks 1 and 3-5 are in use, four in all, which leaves 251 free.
    EXPECT_EQ(free[1], 255 - 4);
    // The longest free run, 250 blocks. It is one less than the total because block 2 is free but
    // cut off between two windows.
    EXPECT_EQ(free[4], 255 - 5);             // blocks 6 to 255
}

TEST_F(SimTest, EventMaskFiltersHostEventsAndOpenResetsIt)
{
    zv::HANDLE h = Open();
    ASSERT_EQ(Mcc(h, 4, kMccOpen, 1), 0);
    ASSERT_EQ(target.Open(4, 1), 0);
    std::vector<uint8_t> reply;
    // The value is the new mask and the index names channel 4. The reply is a status byte followed
    // by the previous 16-bit mask, so each call shows what the call before it set.
    ASSERT_TRUE(Vendor(h, kReqMccCommand, 0xF0, 4 << 8 | kMccEventMask, 3, &reply));
    EXPECT_EQ(reply, (std::vector<uint8_t>{0, 0, 0}));
    ASSERT_TRUE(Vendor(h, kReqMccCommand, 0x30, 4 << 8 | kMccEventMask, 3, &reply));
    EXPECT_EQ(reply, (std::vector<uint8_t>{0, 0xF0, 0}));   // previous mask, little-endian
    ASSERT_TRUE(Vendor(h, kReqMccCommand, 0xF0, 4 << 8 | kMccEventMask, 3, &reply));
    // The connect event has to go, or the queue length checked below would not be 0.
    Vendor(h, kReqMccCommand, 0, 0x20 << 8 | kMccClearStatus, 0);   // flush the connect event
    std::vector<uint8_t> bytes(16, 7);
    ASSERT_TRUE(target.WriteWindow(4, 0, bytes));          // WRITE_DONE masked
    EXPECT_EQ(adapter->HostQueueLength(), 0u);
    ASSERT_TRUE(target.Notify(4, 0xF00000));               // user notification passes
    // A user notification has 0x10 added to the channel in the top byte: 0x10 + 4 = 0x14, followed
    // by the 24-bit code 0xF00000.
    EXPECT_EQ(GetEvent(h), 0x14F00000u);
    ASSERT_EQ(Mcc(h, 4, kMccClose), 0);
    // The target side is still open, so this open connects at once and queues CONNECTED. That
    // event must be fetched before WRITE_DONE can be seen.
    ASSERT_EQ(Mcc(h, 4, kMccOpen, 1), 0);                  // a host open clears the mask
    EXPECT_EQ(adapter->EventMask(4), 0);
    GetEvent(h);                                           // CONNECTED
    ASSERT_TRUE(target.WriteWindow(4, 0, bytes));
    EXPECT_EQ(GetEvent(h), 0x04000000u | kEvWriteDone);
}

TEST_F(SimTest, StatusBitsAndClearStatus)
{
    zv::HANDLE h = Open();
    target.Init();
    target.Ping();
    EXPECT_EQ(Status(h) & (kStatusTargetInit | kStatusTargetPing), kStatusTargetInit | kStatusTargetPing);
    // The argument of the clear command selects what is cleared: 0x08 takes the ping bit and
    // leaves the init bit alone.
    Vendor(h, kReqMccCommand, 0, 0x08 << 8 | kMccClearStatus, 0);
    EXPECT_EQ(Status(h) & (kStatusTargetInit | kStatusTargetPing), kStatusTargetInit);
    // The answer bit rises without any action by the test's target side, and the ping is still
    // queued for the target as an event.
    Vendor(h, kReqMccCommand, 0, kMccPing, 0);               // auto-answered
    EXPECT_TRUE(Status(h) & kStatusPingAnswer);
    EXPECT_TRUE(target.WaitEvent({TargetEvent::HostPing, -1, 0, 0}, 0));
    target.Reboot();
    // A reboot sets its own bit and drops the init bit in one step, since the program that had
    // initialised is gone.
    EXPECT_EQ(Status(h) & (kStatusReboot | kStatusTargetInit), kStatusReboot);
    ASSERT_EQ(Mcc(h, 1, kMccOpen, 1), 0);
    ASSERT_EQ(target.Open(1, 1), 0);
    EXPECT_TRUE(Status(h) & kStatusEvent);
    // 0x3B includes 0x20, which empties the event queue, and 0x08, which clears the ping. It does
    // not include 0x80, the one for the reboot bit.
    Vendor(h, kReqMccCommand, 0, 0x3B << 8 | kMccClearStatus, 0);   // as the host's exit does
    EXPECT_EQ(Status(h) & (kStatusEvent | kStatusPingAnswer | kStatusTargetInit), 0u);
    EXPECT_EQ(adapter->HostQueueLength(), 0u);
}

// The reboot bit is the host's to clear: the new program's init leaves it,
// so a host that starts afterwards still learns of the reboot.
TEST_F(SimTest, RebootBitStaysUntilTheHostClearsIt)
{
    zv::HANDLE h = Open();
    target.Init();
    target.Reboot();
    target.Init();
    EXPECT_EQ(Status(h) & (kStatusReboot | kStatusTargetInit), kStatusReboot | kStatusTargetInit);
    // 0x1B lacks 0x80, so it can clear other bits but leaves the reboot bit for the host to find.
    Vendor(h, kReqMccCommand, 0, 0x1B << 8 | kMccClearStatus, 0);   // the host's start handshake
    EXPECT_TRUE(Status(h) & kStatusReboot);
    Vendor(h, kReqMccCommand, 0, 0x80 << 8 | kMccClearStatus, 0);
    EXPECT_FALSE(Status(h) & kStatusReboot);
}

// What the host sent to a program that then rebooted never reaches the next
// program: notifications of both kinds, system notifications, completion
// words and the firmware's own channel events.
TEST_F(SimTest, RebootDiscardsWhatWasQueuedForTheOldProgram)
{
    zv::HANDLE h = Open();
    target.Init();
    ASSERT_EQ(Mcc(h, 3, kMccOpen, 1), 0);
    ASSERT_EQ(target.Open(3, 1), 0);
    // The index is 0x10 for a user notification plus the channel, then the top byte of the code;
    // the value is the code's low 16 bits. So 0x13F0 with 0x0000 gives channel 3 and code
    // 0xF00000.
    ASSERT_TRUE(Vendor(h, kReqChannelNotify, 0x0000, 0x13F0, 1));   // user, channel 3, 0xF00000
    ASSERT_TRUE(Vendor(h, kReqChannelNotify, 0x0010, 0x0300, 1));   // plain READ_DONE on 3
    ASSERT_TRUE(Vendor(h, kReqSystemNotify, 1, 0, 1));
    ASSERT_TRUE(SetAddress2(h, true, 0x2000, 0x03000020));
    uint8_t word[4] = {1, 2, 3, 4};
    zv::DWORD moved = 0;
    ASSERT_TRUE(zv::WriteFile(h, word, 4, &moved, nullptr));
    ASSERT_EQ(adapter->TargetPendingEvents().size(), 5u);            // CONNECTED and the four above
    target.Reboot();
    EXPECT_TRUE(adapter->TargetPendingEvents().empty());
    // The next program hears only what is sent after its start.
    target.Init();
    // The reboot closed the target's side only. The host's side is still open, so this open
    // connects again and raises a new CONNECTED, which arrives even though the reboot bit is still
    // set.
    ASSERT_EQ(target.Open(3, 1), 0);                                 // joins the host's open side
    auto connected = target.WaitEvent({TargetEvent::Channel, 3, 0xFFFFFF, kEvConnected}, 0);
    EXPECT_TRUE(connected.has_value());
    EXPECT_FALSE(target.WaitEvent({TargetEvent::User, 3, 0xFFFFFF, 0xF00000}, 0).has_value());
    // Until the host clears the reboot bit, what it posts is the old
    // program's: dropped, whether a user or a plain notification.
    ASSERT_TRUE(Vendor(h, kReqChannelNotify, 0x0000, 0x13F0, 1));
    ASSERT_TRUE(Vendor(h, kReqChannelNotify, 0x0010, 0x0300, 1));
    EXPECT_TRUE(adapter->TargetPendingEvents().empty());
    Vendor(h, kReqMccCommand, 0, 0x80 << 8 | kMccClearStatus, 0);   // the host notes the reboot
    // The same request as before the clear now arrives, which shows that the reboot bit alone
    // decided whether it was dropped.
    ASSERT_TRUE(Vendor(h, kReqChannelNotify, 0x0000, 0x13F0, 1));
    EXPECT_TRUE(target.WaitEvent({TargetEvent::User, 3, 0xFFFFFF, 0xF00000}, 0).has_value());
    EXPECT_TRUE(adapter->TargetPendingEvents().empty());
}

TEST_F(SimTest, AutoInitAnswersTheHostsInitCommand)
{
    adapter->SetAutoInit(0);
    zv::HANDLE h = Open();
    EXPECT_FALSE(Status(h) & kStatusTargetInit);
    // No target call is made in this test: the init bit rises from the simulator's own answer to
    // the command, and the very next status read must show it.
    EXPECT_EQ(Mcc(h, 0, kMccInit, 9), 0);
    EXPECT_TRUE(Status(h) & kStatusTargetInit);
}

TEST_F(SimTest, MailboxesBothWays)
{
    zv::HANDLE h = Open();
    // The value carries the high half and the index the low half: 0x1234 and 0x5678 make
    // 0x12345678.
    ASSERT_TRUE(Vendor(h, kReqMailboxWrite, 0x1234, 0x5678, 0));
    EXPECT_TRUE(Status(h) & kStatusMailOutBusy);
    EXPECT_EQ(target.MailboxRead(), 0x12345678u);
    // Reading the mailbox is what frees it for the host's next word; a second read then finds
    // nothing.
    EXPECT_FALSE(Status(h) & kStatusMailOutBusy);
    EXPECT_FALSE(target.MailboxRead());
    target.MailboxWrite(0xCAFEF00D);
    EXPECT_TRUE(Status(h) & kStatusMailIn);
    std::vector<uint8_t> reply;
    ASSERT_TRUE(Vendor(h, kReqMailboxRead, 0, 0, 4, &reply));
    // The word comes low byte first, so 0xCAFEF00D arrives as 0D F0 FE CA. Reading it clears the
    // mail bit.
    EXPECT_EQ(reply, (std::vector<uint8_t>{0x0D, 0xF0, 0xFE, 0xCA}));
    EXPECT_FALSE(Status(h) & kStatusMailIn);
}

TEST_F(SimTest, NotificationsReachTheTarget)
{
    zv::HANDLE h = Open();
    std::vector<uint8_t> reply;
    ASSERT_TRUE(Vendor(h, kReqChannelNotify, 0x0000, 0x13F0, 1, &reply));   // user, channel 3, 0xF00000
    EXPECT_EQ(reply[0], 0);
    ASSERT_TRUE(Vendor(h, kReqChannelNotify, 0x0010, 0x0300, 1, &reply));   // plain READ_DONE on 3
    ASSERT_TRUE(Vendor(h, kReqSystemNotify, 1, 0, 1, &reply));
    // Events keep the order in which they were sent. Channel 3 was never opened here, so
    // notifications do not depend on an open channel.
    auto events = adapter->TargetPendingEvents();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, TargetEvent::User);
    EXPECT_EQ(events[0].channel, 3);
    EXPECT_EQ(events[0].code, 0xF00000u);
    EXPECT_EQ(events[1].kind, TargetEvent::Channel);
    EXPECT_EQ(events[1].code, kEvReadDone);
    EXPECT_EQ(events[2].kind, TargetEvent::System);
    EXPECT_EQ(events[2].code, 1u);
}

TEST_F(SimTest, OldFirmwareTableRewriteClosesTheHostSide)
{
    adapter->SetFirmwareVersion(0x95);
    zv::HANDLE h = Open();
    ASSERT_EQ(Mcc(h, 5, kMccOpen, 1), 0);
    ASSERT_EQ(target.Open(5, 1), 0);
    ASSERT_EQ(Mcc(h, 5, kMccLock, 1), 0);
    EXPECT_FALSE(target.WaitChannelEvent(5, kEvLocked, 0));   // old firmware does not tell
    auto table = adapter->PeekMemory(kChannelTableAddress, 64);
    // Channel 5's entry starts at byte 20 of the table, so this is byte 22. Writing 2 there has
    // the effect of a host close, as the refused close below confirms.
    table[5 * 4 + 2] = 2;
    zv::DWORD n = 0;
    ASSERT_TRUE(SetAddress(h, true, kChannelTableAddress));
    ASSERT_TRUE(zv::WriteFile(h, table.data(), 64, &n, nullptr));
    EXPECT_EQ(Mcc(h, 5, kMccClose), kRefuseNotOpen);          // the host side is closed now
    // The target can still close its side after the rewrite, and that releases the entry.
    EXPECT_EQ(target.Close(5), 0);
    EXPECT_EQ(adapter->Entry(5).connect, 0);
}

TEST_F(SimTest, StreamPipesBothWays)
{
    zv::HANDLE h = Open();
    std::vector<uint8_t> down(2 * 8192);
    // The pattern changes with every byte, so a lost, repeated or shifted byte shows up in the
    // comparison.
    for (size_t i = 0; i < down.size(); ++i) down[i] = uint8_t(i * 7);
    // The value holds the channel in its high byte and the index holds the number of 8192-byte
    // blocks.
    ASSERT_TRUE(Vendor(h, kReqStreamWriteStart, 6 << 8, 2, 0));
    zv::DWORD n = 0;
    ASSERT_TRUE(zv::WriteFile(h, down.data(), 5000, &n, nullptr));
    // The two writes, 5000 and 11384 bytes, do not end on block boundaries: only their sum has to
    // make up the two announced blocks.
    ASSERT_TRUE(zv::WriteFile(h, down.data() + 5000, uint32_t(down.size() - 5000), &n, nullptr));
    std::vector<uint8_t> got;
    ASSERT_TRUE(target.StreamRead(6, uint32_t(down.size()), got, 1000));
    EXPECT_EQ(got, down);
    // Stream writes follow the start request without an address call and are not counted as
    // unarmed.
    EXPECT_EQ(adapter->GetCounters().unarmedTransfers, 0u);

    std::vector<uint8_t> up(8192, 0x5A);
    // The target writes once the host's read waits for it.
    bool readWaited = false;
    std::thread writer([&] {
        // Waiting for this line makes sure the read really blocks before data arrives. If the line
        // never comes, the wait gives up and the thread still writes, so join cannot hang. The
        // result is read only after join.
        readWaited = AwaitTraceLine([&] { return adapter->TraceText(); },
                                    "read stream ch=6 size=8192 waits for the target");
        target.StreamWrite(6, up);
    });
    ASSERT_TRUE(Vendor(h, kReqStreamReadStart, 6 << 8, 1, 0));
    std::vector<uint8_t> back(8192);
    ASSERT_TRUE(SetAddress2(h, false, kStreamReadAddress, kStreamReadCompletion));
    EXPECT_TRUE(zv::ReadFile(h, back.data(), 8192, &n, nullptr));   // waits for the target
    writer.join();
    EXPECT_TRUE(readWaited) << "the host's read did not wait for the target";
    EXPECT_EQ(back, up);
}

TEST_F(SimTest, StreamReadTimesOutWithSemaphoreTimeout)
{
    // The simulator is replaced before any handle is opened, and the old one is uninstalled first
    // because both use number 0. `target` was built from the first simulator and is not used in
    // this test.
    install_.reset();
    // Nothing ever writes to the stream, so the read runs into this limit; 30 ms keeps the test
    // short.
    adapter = std::make_shared<AdapterSim>(Options{.streamTimeoutMs = 30});
    install_ = std::make_unique<ScopedInstall>(0, adapter);
    zv::HANDLE h = Open();
    ASSERT_TRUE(Vendor(h, kReqStreamReadStart, 6 << 8, 1, 0));
    std::vector<uint8_t> back(8192);
    zv::DWORD n = 0;
    ASSERT_TRUE(SetAddress2(h, false, kStreamReadAddress, kStreamReadCompletion));
    EXPECT_FALSE(zv::ReadFile(h, back.data(), 8192, &n, nullptr));
    EXPECT_EQ(zv::GetLastError(), kErrSemTimeout);
}

// The rebooted program's streams end: the host's read gets no more of its
// data (a read waiting for it fails at once, one started after the reboot
// is refused), and the rest of the host's write never reaches the next
// program, whose own stream comes whole.
TEST_F(SimTest, RebootEndsTheOldProgramsStreams)
{
    zv::HANDLE h = Open();
    std::vector<uint8_t> old(2 * 8192, 0x11), fresh(8192, 0x22);
    ASSERT_TRUE(Vendor(h, kReqStreamWriteStart, 6 << 8, 2, 0));
    zv::DWORD n = 0;
    ASSERT_TRUE(zv::WriteFile(h, old.data(), 8192, &n, nullptr));
    target.Reboot();
    // The second half of the old stream is accepted in full, so the host sees an ordinary success,
    // but its bytes are thrown away.
    ASSERT_TRUE(zv::WriteFile(h, old.data() + 8192, 8192, &n, nullptr));
    EXPECT_EQ(n, 8192u);
    ASSERT_TRUE(Vendor(h, kReqStreamWriteStart, 6 << 8, 1, 0));
    ASSERT_TRUE(zv::WriteFile(h, fresh.data(), 8192, &n, nullptr));
    std::vector<uint8_t> got;
    ASSERT_TRUE(target.StreamRead(6, 8192, got, 1000));
    EXPECT_EQ(got, fresh);
    // Asking for a single byte without waiting shows that nothing of the old stream is left behind
    // the new one.
    EXPECT_FALSE(target.StreamRead(6, 1, got, 0));

    // The host waits for the target's data (10 s at most) and the target
    // reboots, while it waits or before it asks.
    ASSERT_TRUE(Vendor(h, kReqStreamReadStart, 6 << 8, 1, 0));
    // The thread may run before, between or during the calls below. Both orders are valid, so the
    // check accepts either error.
    std::thread reboot([&] { target.Reboot(); });
    std::vector<uint8_t> back(8192);
    ASSERT_TRUE(SetAddress2(h, false, kStreamReadAddress, kStreamReadCompletion));
    auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(zv::ReadFile(h, back.data(), 8192, &n, nullptr));
    // Saved at once, before join and the checks can make calls that change it.
    uint32_t error = zv::GetLastError();
    reboot.join();
    EXPECT_TRUE(error == kErrOperationAborted || error == kErrInvalidParameter) << error;
    // Five seconds is well below the 10 s stream limit, so a pass means the reboot ended the read
    // and not the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

TEST_F(SimTest, FaultsAreSeenByTheCaller)
{
    zv::HANDLE h = Open();
    adapter->InjectFault({.op = FaultOp::MccCommand, .code = kMccOpen, .count = 2, .error = kErrInvalidParameter});
    EXPECT_EQ(Mcc(h, 1, kMccOpen, 1), 0xEE);
    EXPECT_EQ(zv::GetLastError(), kErrInvalidParameter);
    // This close does not use up one of the two planned faults. It also shows that the failed open
    // left the channel closed.
    EXPECT_EQ(Mcc(h, 1, kMccClose), kRefuseNotOpen);          // other commands unaffected
    EXPECT_EQ(Mcc(h, 1, kMccOpen, 1), 0xEE);
    EXPECT_EQ(Mcc(h, 1, kMccOpen, 1), 0);                     // plan used up
    adapter->InjectFault({.op = FaultOp::Status, .statusWord = kStatusNone});
    EXPECT_EQ(Status(h), kStatusNone);
    adapter->InjectFault({.op = FaultOp::Read, .shortTo = 3});
    uint8_t buffer[8];
    zv::DWORD n = 0;
    ASSERT_TRUE(SetAddress(h, false, 0x2000));
    // A shortened read still reports success; only the moved count, 3 instead of 8, tells the
    // caller that data is missing.
    EXPECT_TRUE(zv::ReadFile(h, buffer, 8, &n, nullptr));
    EXPECT_EQ(n, 3u);
    adapter->InjectFault({.op = FaultOp::Open, .error = kErrGenFailure});
    // The exclusive handle `h` is still open, yet the injected error is reported and not a sharing
    // violation.
    EXPECT_EQ(OpenAdapter(0, false), zv::INVALID_HANDLE_VALUE);
    EXPECT_EQ(zv::GetLastError(), kErrGenFailure);
}

TEST_F(SimTest, HostEventsCanBeDroppedOrDelayed)
{
    zv::HANDLE h = Open();
    ASSERT_EQ(Mcc(h, 1, kMccOpen, 1), 0);
    adapter->DropHostEvents(1);
    ASSERT_EQ(target.Open(1, 1), 0);                      // CONNECTED lost
    EXPECT_FALSE(Status(h) & kStatusEvent);
    // Held back far longer than any test runs, then let go: no timing in the checks.
    adapter->DelayHostEvents(600000);
    ASSERT_TRUE(target.Notify(1, 0x123));
    EXPECT_FALSE(Status(h) & kStatusEvent);
    EXPECT_EQ(GetEvent(h), 0u);
    // A held-back event is already in the queue, but neither the status bit nor a fetch shows it
    // until it is due.
    EXPECT_EQ(adapter->HostQueueLength(), 1u);
    // Setting the delay to 0 releases the event that is already waiting, not just later ones.
    adapter->DelayHostEvents(0);
    EXPECT_TRUE(Status(h) & kStatusEvent);
    EXPECT_EQ(GetEvent(h), 0x11000123u);
    // A short delay has passed once at least that long has gone by.
    adapter->DelayHostEvents(20);
    ASSERT_TRUE(target.Notify(1, 0x124));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    adapter->DelayHostEvents(600000);   // later posts only: the one above stays due
    EXPECT_EQ(GetEvent(h), 0x11000124u);
}

TEST_F(SimTest, StrictPagesRefuseUnsplitCrossings)
{
    // Run by hand to swap in a simulator with other options. No handle is open yet, and the
    // framework's own TearDown at the end cleans up what SetUp creates here.
    TearDown();
    adapter = std::make_shared<AdapterSim>(Options{.strictPages = true});
    SetUp();
    zv::HANDLE h = Open();
    std::vector<uint8_t> buffer(0x40);
    zv::DWORD n = 0;
    ASSERT_TRUE(SetAddress(h, false, 0x3FF0));
    // The range 0x3FF0 to 0x400F crosses 0x4000 and is refused; the next read covers 0x3FC0 to
    // 0x3FFF and ends just before it.
    EXPECT_FALSE(zv::ReadFile(h, buffer.data(), 0x20, &n, nullptr));
    ASSERT_TRUE(SetAddress(h, false, 0x3FC0));                // 64-byte aligned: allowed
    EXPECT_TRUE(zv::ReadFile(h, buffer.data(), 0x40, &n, nullptr));
    EXPECT_EQ(adapter->GetCounters().strictPageRefusals, 1u);
}

TEST_F(SimTest, TraceDecodesEveryCall)
{
    zv::HANDLE h = Open();
    // Drops what the open recorded, so that entry 0 is the channel open below.
    adapter->ClearTrace();
    Mcc(h, 3, kMccOpen, 2);
    SetAddress2(h, true, 0x2000, 0x03000020);
    uint8_t data[16] = {};
    zv::DWORD n = 0;
    zv::WriteFile(h, data, 16, &n, nullptr);
    auto trace = adapter->Trace();
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_EQ(trace[0].request, kReqMccCommand);
    EXPECT_EQ(trace[0].mccCommand, kMccOpen);
    EXPECT_EQ(trace[0].channel, 3);
    // The raw request is four 16-bit fields, low byte first: request 0x16, value 2 (the blocks),
    // index 0x0303 (channel 3, command 3) and reply length 1.
    EXPECT_EQ(trace[0].in, (std::vector<uint8_t>{0x16, 0, 2, 0, 3, 3, 1, 0}));
    EXPECT_EQ(trace[1].address, 0x2000u);
    EXPECT_TRUE(trace[1].hasCompletion);
    EXPECT_EQ(trace[1].completion, 0x03000020u);
    EXPECT_EQ(trace[2].kind, TraceEntry::Write);
    EXPECT_EQ(trace[2].moved, 16u);
    EXPECT_NE(adapter->TraceText().find("mcc=open ch=3"), std::string::npos);
}

TEST_F(SimTest, TargetWindowAccessChecksTheWindow)
{
    zv::HANDLE h = Open();
    std::vector<uint8_t> out;
    std::vector<uint8_t> bytes(8);
    EXPECT_FALSE(target.WriteWindow(7, 0, bytes));            // not open on the target side
    ASSERT_EQ(Mcc(h, 7, kMccOpen, 1), 0);
    ASSERT_EQ(target.Open(7, 1), 0);
    // One block gives a window of 8192 bytes. Offset 8190 plus 8 bytes would end at 8198 and is
    // refused, while 8184 plus 8 ends exactly at 8192.
    EXPECT_FALSE(target.WriteWindow(7, 8190, bytes));
    EXPECT_TRUE(target.WriteWindow(7, 8184, bytes));
    EXPECT_TRUE(target.ReadWindow(7, 0, 8192, out));
    // The length alone would fit; it is the offset of 1 that pushes the end past the window.
    EXPECT_FALSE(target.ReadWindow(7, 1, 8192, out));
}

} // namespace
