// CUsbMcc against the simulated adapter's firmware and target.
#include <cstring>
#include <map>
#include <numeric>

#include "UsbMcc.h"
#include "kit/cmdline.h"
#include "kit_test_support.h"
#include "mcc_fixture.h"
#include "usb2exi/SimDaemonProcess.h"
#include "usb2exi/Usb2ExiDriver.h"

using namespace mcc;
using namespace usb2exi;
using namespace usb2exi::sim;

// The session's callback table, as the tests see it.
static std::map<int, MccChannelCallback> gRegistered;
// This stands outside the unnamed namespace so that the code under test links to it when a
// stream-mode open registers its callback. A later registration for the same channel replaces the
// earlier one.
void SetChannelCallback(int channel, MccChannelCallback callback) { gRegistered[channel] = callback; }

namespace {

// Each test starts with device 0 open and an empty trace, so trace positions count only the calls
// the test itself makes. Tests that need a working channel call Connect first.
class UsbMccTest : public AdapterFixture {
protected:
    void SetUp() override
    {
        AdapterFixture::SetUp();
        // The map is shared by the whole program, so entries left by an earlier test have to be
        // removed.
        gRegistered.clear();
        ASSERT_TRUE(mcc.OpenDevice(0, true));
        adapter->ClearTrace();
    }
    // Channel open on both sides; trace and queues cleared afterwards.
    void Connect(int channel, uint8_t blocks = 1)
    {
        ASSERT_EQ(mcc.MccOpen(channel, blocks, false), 0);
        ASSERT_EQ(target.Open(channel, blocks), 0);
        // An empty filter with a zero timeout takes whatever event is waiting and ends the loop
        // once there is none, so events caused by opening can't satisfy a later wait.
        while (target.WaitEvent({}, 0)) {
        }
        mcc.MccClearStatus(0x20);
        // Clearing the status is itself a request that gets traced, so the trace must be emptied
        // last.
        adapter->ClearTrace();
    }
    static std::vector<uint8_t> Pattern(size_t n, int seed)
    {
        std::vector<uint8_t> v(n);
        // Multiplying by 31 alone would repeat every 256 bytes, as 256 * 31 is 0 modulo 256.
        // Adding i >> 8 makes neighbouring pages differ: with seed 1, byte 0 is 1 and byte 256 is
        // 2. Data that lands a page off is therefore noticed.
        for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 31 + seed + (i >> 8));
        return v;
    }
    // As a member of the derived class it is destroyed before the base fixture's own members.
    CUsbMcc mcc;
};

TEST_F(UsbMccTest, RefusedOpensSendNothing)
{
    EXPECT_EQ(mcc.MccOpen(1, 0, false), MCC_ERROR_SIZE);
    EXPECT_EQ(mcc.Status(), MCC_ERROR_SIZE);
    // Channels 0 and 16 lie just outside the usable range of 1 to 15. Both are refused on the
    // host, before any driver call.
    EXPECT_EQ(mcc.MccOpen(0, 1, false), MCC_ERROR_CHANNEL);
    EXPECT_EQ(mcc.MccOpen(16, 1, false), MCC_ERROR_CHANNEL);
    EXPECT_TRUE(HostTrace().empty());
}

TEST_F(UsbMccTest, OpenRecordMatchesTheLayoutPackedIndependently)
{
    KIT_REQUIRE_PROGRAM("python3");
    ASSERT_EQ(mcc.MccOpen(3, 2, false), 0);
    auto trace = HostTrace();
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].code, IOCTL_USB2EXI_VENDOR_REQUEST);
    // Python packs the expected record so that the test doesn't rely on the packing code it
    // checks. The value holds the block count 2, the index holds the channel in its high byte and
    // the command in its low byte, giving 0x0303, and the length asks for one reply byte.
    auto r = kittest::shell(
        "python3 -c \"import struct,sys; sys.stdout.write(struct.pack('<HHHH', 0x16, 2, 3 << 8 | 3, 1).hex())\"");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(kit::hex(trace[0].in), r.out);
    // With only the host's side open the entry shows 1; it becomes MCC_STATE_CONNECTED once the
    // target opens too.
    EXPECT_EQ(adapter->Entry(3).connect, 1);
}

TEST_F(UsbMccTest, NotificationAndClearStatusEncodings)
{
    struct Case {
        std::function<void()> call;
        int request;
        uint16_t value, index, length;
    };
    // A notification puts the low 16 bits of its message in the value and the next 8 in the low
    // byte of the index. The index's high byte is the channel, plus 0x10 when the last argument is
    // true: channel 3 with 0xF00000 gives value 0x0000 and index 0x13F0. Commands under request
    // 0x16 keep their code in the low byte of the index, so locking channel 5 gives 0x0507.
    std::vector<Case> cases = {
        {[&] { mcc.MccSendNotify(3, 0xF00000, false, true); }, 0x18, 0x0000, 0x13F0, 1},
        {[&] { mcc.MccSendNotify(3, 0x000010, false, false); }, 0x18, 0x0010, 0x0300, 1},
        {[&] { mcc.MccSendNotify(0, 1, true, false); }, 0x1B, 0x0001, 0x0000, 1},
        {[&] { mcc.MccClearStatus(0x3B); }, 0x16, 0x0000, 0x3B0B, 0},
        {[&] { mcc.MccSendInit(); }, 0x16, 0x0009, 0x0001, 1},
        {[&] { mcc.MccSetHostState(1); }, 0x1A, 0x0001, 0x0000, 0},
        {[&] { mcc.MccGetEvent(); }, 0x16, 0x0000, 0x0009, 4},
        {[&] { mcc.MccLock(5, true); }, 0x16, 0x0001, 0x0507, 1},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        adapter->ClearTrace();
        cases[i].call();
        auto trace = HostTrace();
        ASSERT_EQ(trace.size(), 1u) << i;
        EXPECT_EQ(trace[0].request, cases[i].request) << i;
        EXPECT_EQ(trace[0].value, cases[i].value) << i;
        EXPECT_EQ(trace[0].index, cases[i].index) << i;
        EXPECT_EQ(trace[0].length, cases[i].length) << i;
    }
    EXPECT_EQ(mcc.MccSendNotify(16, 1, false, true), MCC_ERROR_CHANNEL);
}

TEST_F(UsbMccTest, PingClearsTheAnswerBitFirst)
{
    ASSERT_EQ(mcc.MccSendPing(), 0);
    auto trace = HostTrace();
    ASSERT_EQ(trace.size(), 2u);
    // This is the clear-status command, 0x0B, with bit 0x10 as its argument. It has to go before
    // the ping, since clearing afterwards could wipe out the answer to this very ping.
    EXPECT_EQ(trace[0].index, 0x100B);
    EXPECT_EQ(trace[1].mccCommand, kMccPing);
    EXPECT_EQ(trace[1].length, 0);
}

TEST_F(UsbMccTest, WriteInAOneBlockWindowIsOneAddressCallAndOneWrite)
{
    Connect(2);
    auto data = Pattern(8192, 1);
    ASSERT_EQ(mcc.MccWrite(2, 0, 8192, data.data()), 0);
    auto trace = HostTrace();
    ASSERT_EQ(trace.size(), 3u);
    // The channel table is fetched before each transfer, because the window's position, its size
    // and the lock state come from there.
    EXPECT_EQ(trace[0].mccCommand, kMccChannelTable);
    EXPECT_EQ(trace[1].code, IOCTL_USB2EXI_SET_WRITE_ADDRESS);
    // The entry gives the window's start as a block number, and a block is 8192 bytes: block 1
    // starts at 0x2000.
    uint32_t top = adapter->Entry(2).top * 8192u;
    EXPECT_EQ(trace[1].address, top);
    ASSERT_TRUE(trace[1].hasCompletion);
    // The completion word goes along with the address call. It has the channel in the top byte and
    // the event bit below, so channel 2 with 0x20 gives 0x02000020.
    EXPECT_EQ(trace[1].completion, 0x02000020u);
    EXPECT_EQ(trace[2].kind, TraceEntry::Write);
    EXPECT_EQ(trace[2].moved, 8192u);
    EXPECT_EQ(adapter->PeekMemory(top, 8192), data);
    // A timeout of 0 is enough because the event must already be queued when MccWrite returns.
    auto e = target.WaitChannelEvent(2, MCC_EVENT_WRITE_DONE, 0);
    EXPECT_TRUE(e);
}

TEST_F(UsbMccTest, TransfersOutsideTheWindowAreRefusedWithoutMemoryTraffic)
{
    Connect(2);
    std::vector<uint8_t> buffer(8192);
    // The window is one block of 8192 bytes. Offset 4 with size 8192 ends at 8196 and is a size
    // error, while offset 8192 is already past the last byte and is an offset error. Offset 4 with
    // 0xFFFFFFFC would wrap to 0 in 32 bits and seem to fit, so such values are refused before the
    // table is even fetched.
    struct Case {
        uint32_t offset, size;
        int expected;
        size_t traffic;   // driver calls made: the table fetch, or none
    };
    for (const Case& c : {Case{4, 8192, MCC_ERROR_SIZE, 1}, Case{8192, 4, MCC_ERROR_OFFSET, 1},
                          Case{4, 0xFFFFFFFCu, MCC_ERROR_SIZE, 0}, Case{0x7FFFFFF0u, 16, MCC_ERROR_OFFSET, 0},
                          Case{8188, 8, MCC_ERROR_SIZE, 1}}) {
        adapter->ClearTrace();
        EXPECT_EQ(mcc.MccWrite(2, c.offset, c.size, buffer.data()), c.expected) << c.offset;
        EXPECT_EQ(mcc.Status(), c.expected);
        EXPECT_EQ(mcc.MccRead(2, c.offset, c.size, buffer.data()), c.expected) << c.offset;
        auto trace = HostTrace();
        // Each case runs one write and one read, hence twice the calls.
        EXPECT_EQ(trace.size(), 2 * c.traffic) << c.offset;
        for (auto& t : trace) EXPECT_EQ(t.mccCommand, kMccChannelTable) << c.offset;   // nothing toward the window
    }
    EXPECT_EQ(mcc.MccWrite(0, 0, 4, buffer.data()), MCC_ERROR_CHANNEL);
    // Channel 9 is a valid number that was not opened, so the error differs from the one for
    // channel 0.
    EXPECT_EQ(mcc.MccRead(9, 0, 4, buffer.data()), MCC_ERROR_NOT_OPEN);
}

TEST_F(UsbMccTest, LockedChannelRefusesWritesButNotReads)
{
    Connect(4);
    ASSERT_EQ(mcc.MccLock(4, true), 0);
    EXPECT_TRUE(target.WaitChannelEvent(4, MCC_EVENT_LOCKED, 0));   // the firmware tells the target
    uint8_t buffer[16] = {};
    EXPECT_EQ(mcc.MccWrite(4, 0, 16, buffer), MCC_ERROR_LOCKED);
    EXPECT_EQ(mcc.MccRead(4, 0, 16, buffer), 0);
    ASSERT_EQ(mcc.MccLock(4, false), 0);
    EXPECT_EQ(mcc.MccWrite(4, 0, 16, buffer), 0);
}

TEST_F(UsbMccTest, MaskedCompletionUsesTheShortAddressFormUntilReopened)
{
    Connect(6);
    // The call returns the previous mask, which is 0 here. As a failure also returns 0, Status has
    // to be checked to tell the two apart.
    EXPECT_EQ(mcc.MccSetEventMask(6, MCC_EVENT_WRITE_DONE | MCC_EVENT_READ_DONE), 0);
    EXPECT_EQ(mcc.Status(), 0);
    EXPECT_EQ(mcc.MccSetEventMask(6, MCC_EVENT_WRITE_DONE), MCC_EVENT_WRITE_DONE | MCC_EVENT_READ_DONE);
    uint8_t buffer[32] = {};
    adapter->ClearTrace();
    ASSERT_EQ(mcc.MccWrite(6, 0, 32, buffer), 0);
    ASSERT_EQ(mcc.MccRead(6, 0, 32, buffer), 0);
    auto trace = HostTrace();
    // Each transfer makes three calls: table, address, data. The address calls are therefore
    // entries 1 for the write and 4 for the read.
    ASSERT_EQ(trace.size(), 6u);
    EXPECT_FALSE(trace[1].hasCompletion);   // write: WRITE_DONE masked
    EXPECT_TRUE(trace[4].hasCompletion);    // read: READ_DONE not masked
    EXPECT_EQ(trace[4].completion, 0x06000010u);
    ASSERT_EQ(mcc.MccClose(6), 0);
    ASSERT_EQ(mcc.MccOpen(6, 1, false), 0);
    // Opening the channel again resets its mask, so the next write carries a completion word once
    // more.
    EXPECT_EQ(mcc.EventMask(6), 0u);
    adapter->ClearTrace();
    ASSERT_EQ(mcc.MccWrite(6, 0, 32, buffer), 0);
    EXPECT_TRUE(HostTrace()[1].hasCompletion);
}

// The reply {status, previous mask as little-endian u16}: a mask with a
// bit in its high byte comes back whole.
TEST_F(UsbMccTest, EventMaskReplyAndChannelTableLayout)
{
    Connect(4, 3);
    ASSERT_EQ(mcc.MccLock(4, true), 0);
    adapter->ClearTrace();
    EXPECT_EQ(mcc.MccSetEventMask(4, 0x0130), 0);
    EXPECT_EQ(mcc.MccSetEventMask(4, 0x0001), 0x0130);
    EXPECT_EQ(mcc.EventMask(4), 0x0001u);
    auto trace = HostTrace();
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(kit::hex(trace[0].in), "160030010e040300");   // 0x16, value 0x0130, index 4 << 8 | 14, length 3
    MccChannelEntry table[16] = {};
    ASSERT_EQ(mcc.MccGetChannelTable(table), 0);
    // First fit from block 1: blocks 1-3, connected, locked.
    EXPECT_EQ(table[4].top, 1);
    EXPECT_EQ(table[4].length, 3);
    EXPECT_EQ(table[4].connect, MCC_STATE_CONNECTED);
    EXPECT_EQ(table[4].lock, 1);
    // Entry 0 belongs to the reserved channel and stays empty.
    EXPECT_EQ(table[0].top + table[0].length + table[0].connect + table[0].lock, 0);
}

TEST_F(UsbMccTest, EventMaskRequestFailureAndBadChannel)
{
    EXPECT_EQ(mcc.MccSetEventMask(0, 0xF0), 0);
    EXPECT_EQ(mcc.Status(), MCC_ERROR_CHANNEL);
    // The fault makes the firmware command itself fail. The call then returns 0, Status holds the
    // reason, and the mask kept on the host stays as it was.
    adapter->InjectFault({.op = FaultOp::MccCommand, .code = kMccEventMask});
    EXPECT_EQ(mcc.MccSetEventMask(3, 0xF0), 0);
    EXPECT_EQ(mcc.Status(), MCC_ERROR_PARAMETER);
    EXPECT_EQ(mcc.EventMask(3), 0u);
}

TEST_F(UsbMccTest, NotifyMeQueuesUnlessEveryBitIsMasked)
{
    EXPECT_EQ(mcc.MccNotifyMe(0, MCC_EVENT_HOST_READ_DONE), 0u);
    // The result is the number of events now waiting in the host's queue, and 0 means the event
    // was not queued.
    EXPECT_EQ(mcc.MccNotifyMe(1, MCC_EVENT_HOST_READ_DONE), 1u);
    EXPECT_EQ(mcc.MccNotifyMe(1, MCC_EVENT_HOST_WRITE_DONE), 2u);
    Connect(7);
    mcc.MccSetEventMask(7, 0x40);
    EXPECT_EQ(mcc.MccNotifyMe(7, MCC_EVENT_HOST_READ_DONE), 0u);
    // Bit 0x40 is masked but 0x80 is not, so the event is queued. The count is 3 because the two
    // events for channel 1 are still waiting: Connect doesn't touch this queue.
    EXPECT_EQ(mcc.MccNotifyMe(7, 0x40 | 0x80), 3u);   // not every bit masked
    MccEvent e{};
    // Events come out in the order they were queued, so channel 1's read event is first and
    // channel 7's is last.
    ASSERT_EQ(mcc.MccPopEvent(&e), 1);
    EXPECT_EQ(e.channel, 1);
    EXPECT_EQ(e.event, int(MCC_EVENT_HOST_READ_DONE));
    EXPECT_EQ(e.group, 0);
    ASSERT_EQ(mcc.MccPopEvent(&e), 1);
    ASSERT_EQ(mcc.MccPopEvent(&e), 1);
    EXPECT_EQ(e.channel, 7);
    EXPECT_EQ(mcc.MccPopEvent(&e), 0);
    EXPECT_NE(Debug().find("CUsbMcc::MccNotifyMe : Event masked.\n"), std::string::npos);
    EXPECT_NE(Debug().find("CUsbMcc::MccNotifyMe : Invalid channel.\n"), std::string::npos);
}

TEST_F(UsbMccTest, HostAndTargetExchangeABlockBothWays)
{
    Connect(3, 2);
    auto down = Pattern(16384, 5);
    ASSERT_EQ(mcc.MccWrite(3, 0, 16384, down.data()), 0);
    ASSERT_TRUE(target.WaitChannelEvent(3, MCC_EVENT_WRITE_DONE, 1000));
    std::vector<uint8_t> got;
    ASSERT_TRUE(target.ReadWindow(3, 0, 16384, got));
    EXPECT_EQ(got, down);
    auto up = Pattern(4096, 9);
    // Offset 8192 is the start of the second block, so this also checks addressing beyond a single
    // block.
    ASSERT_TRUE(target.WriteWindow(3, 8192, up));
    // The events arrive in the order of the target's actions: it read the window first and wrote
    // to it afterwards. The top byte names channel 3.
    EXPECT_EQ(mcc.MccGetEvent(), 0x03000000u | MCC_EVENT_READ_DONE);
    EXPECT_EQ(mcc.MccGetEvent(), 0x03000000u | MCC_EVENT_WRITE_DONE);
    std::vector<uint8_t> back(4096);
    ASSERT_EQ(mcc.MccRead(3, 8192, 4096, back.data()), 0);
    EXPECT_EQ(back, up);
    EXPECT_TRUE(target.WaitChannelEvent(3, MCC_EVENT_READ_DONE, 1000));
    std::vector<uint8_t> plain(4096);
    adapter->ClearTrace();
    ASSERT_EQ(mcc.MccRead(3, 8192, 4096, plain.data(), false), 0);   // plain path: no completion word
    EXPECT_EQ(plain, up);
    EXPECT_FALSE(HostTrace()[1].hasCompletion);
    ASSERT_TRUE(target.Notify(3, 0xF00000));
    // A user notification has 0x10 added to the channel in the top byte and its message in the 24
    // bits below: 0x13 followed by 0xF00000.
    EXPECT_EQ(mcc.MccGetEvent(), 0x13F00000u);
}

TEST_F(UsbMccTest, FailedRequestsAndTransfersNeverReadAsSuccess)
{
    Connect(2);
    uint8_t buffer[64] = {};
    adapter->InjectFault({.op = FaultOp::Write, .error = kErrGenFailure});
    EXPECT_EQ(mcc.MccWrite(2, 0, 64, buffer), MCC_ERROR_REQUEST);
    EXPECT_EQ(mcc.Status(), MCC_ERROR_REQUEST);
    // Ten of 64 bytes arrive. The default path reports this as a failed request, whereas the plain
    // path used next has a separate code for a short read.
    adapter->InjectFault({.op = FaultOp::Read, .shortTo = 10});
    EXPECT_EQ(mcc.MccRead(2, 0, 64, buffer), MCC_ERROR_REQUEST);
    adapter->InjectFault({.op = FaultOp::Read, .shortTo = 10});
    EXPECT_EQ(mcc.MccRead(2, 0, 64, buffer, false), MCC_ERROR_SHORT_READ);
    adapter->InjectFault({.op = FaultOp::Ioctl, .code = int(IOCTL_USB2EXI_SET_WRITE_ADDRESS)});
    EXPECT_EQ(mcc.MccWrite(2, 0, 64, buffer), MCC_ERROR_REQUEST);
    // If the table can't be fetched, the window is unknown and the write must fail too.
    adapter->InjectFault({.op = FaultOp::MccCommand, .code = kMccChannelTable});
    EXPECT_EQ(mcc.MccWrite(2, 0, 64, buffer), MCC_ERROR_REQUEST);
    adapter->InjectFault({.op = FaultOp::MccCommand, .code = kMccOpen});
    EXPECT_EQ(mcc.MccOpen(5, 1, false), MCC_ERROR_REQUEST);
    adapter->InjectFault({.op = FaultOp::MccCommand, .code = kMccGetEvent});
    EXPECT_EQ(mcc.MccGetEvent(), 0u);
    // Ping, host state and free blocks translate the system's error.
    struct Case {
        uint32_t error;
        int status;
    };
    for (const Case& c : {Case{kErrInvalidParameter, MCC_ERROR_PARAMETER}, Case{kErrSemTimeout, MCC_ERROR_TIMEOUT},
                          Case{kErrGenFailure, MCC_ERROR_REQUEST}}) {
        adapter->InjectFault({.op = FaultOp::MccCommand, .code = kMccPing, .error = c.error});
        EXPECT_EQ(mcc.MccSendPing(), c.status) << c.error;
        // The host state has a request code of its own instead of being a command under 0x16, so
        // the fault has to be set for the vendor request.
        adapter->InjectFault({.op = FaultOp::VendorRequest, .code = kReqHostState, .error = c.error});
        EXPECT_EQ(mcc.MccSetHostState(1), c.status) << c.error;
        MccFreeBlocksReply free;
        adapter->InjectFault({.op = FaultOp::MccCommand, .code = kMccFreeBlocks, .error = c.error});
        EXPECT_EQ(mcc.MccReadFreeBlocks(&free), c.status) << c.error;
    }
}

TEST_F(UsbMccTest, HostStateAndFreeBlocks)
{
    // The odd starting value shows that the 1 checked below was really written by the call.
    uint8_t state = 0xEE;
    ASSERT_EQ(mcc.MccSetHostState(1), 0);
    // Passing no value reads the state without changing it.
    ASSERT_EQ(mcc.MccSetHostState(std::nullopt, &state), 0);
    EXPECT_EQ(state, 1);
    MccFreeBlocksReply free;
    Connect(1, 4);
    ASSERT_EQ(mcc.MccReadFreeBlocks(&free), 0);
    // The simulator's window of 4 blocks lies first-fit from block 1.
    EXPECT_EQ(free.total, 255);
    EXPECT_EQ(free.free, 255 - 4);
    // The channel takes blocks 1 to 4, which leaves blocks 5 to 255 as a single run. The largest
    // free piece therefore equals the free total of 251.
    EXPECT_EQ(free.largest, 255 - 4);
}

TEST_F(UsbMccTest, NewFirmwareCloseUsesTheCommand)
{
    Connect(5);
    ASSERT_EQ(mcc.MccClose(5), 0);
    auto trace = HostTrace();
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].mccCommand, kMccClose);
    // State 2 means closing: the entry is not released until the target closes its side as well.
    EXPECT_EQ(adapter->Entry(5).connect, 2);
    EXPECT_TRUE(target.WaitChannelEvent(5, MCC_EVENT_DISCONNECTED, 0));
    EXPECT_EQ(mcc.MccClose(0), MCC_ERROR_CHANNEL);
    EXPECT_EQ(mcc.MccClose(5), kRefuseNotOpen);   // the firmware's own refusal byte
}

class OldFirmwareTest : public UsbMccTest {
protected:
    void SetUp() override
    {
        // The version must be set before the base SetUp opens the device, because the object
        // learns it while opening and later picks its way of closing and locking by it.
        adapter->SetFirmwareVersion(0x95);
        UsbMccTest::SetUp();
    }
};

TEST_F(OldFirmwareTest, CloseOfAConnectedChannelRewritesTheTable)
{
    Connect(5);
    // The copy covers the whole table, 16 entries of 4 bytes each.
    auto before = adapter->PeekMemory(kChannelTableAddress, 64);
    ASSERT_EQ(mcc.MccClose(5), 0);
    auto trace = HostTrace();
    // With this firmware the host does the close itself in six calls: two to read the table, one
    // to notify the target, two to write the table back, and a system notification naming the
    // channel.
    ASSERT_EQ(trace.size(), 6u);
    EXPECT_EQ(trace[0].code, IOCTL_USB2EXI_SET_READ_ADDRESS);
    EXPECT_EQ(trace[0].address, kChannelTableAddress);
    EXPECT_EQ(trace[1].kind, TraceEntry::Read);
    EXPECT_EQ(trace[1].size, 64u);
    EXPECT_EQ(trace[2].request, kReqChannelNotify);   // DISCONNECTED to the target, not a user notification
    EXPECT_EQ(trace[2].value, MCC_EVENT_DISCONNECTED);
    EXPECT_EQ(trace[2].index, 0x0500);
    EXPECT_EQ(trace[3].code, IOCTL_USB2EXI_SET_WRITE_ADDRESS);
    EXPECT_EQ(trace[3].address, kChannelTableAddress);
    EXPECT_EQ(trace[4].kind, TraceEntry::Write);
    EXPECT_EQ(trace[4].size, 64u);
    EXPECT_EQ(trace[5].request, kReqSystemNotify);
    EXPECT_EQ(trace[5].value, 5);
    auto after = adapter->PeekMemory(kChannelTableAddress, 64);
    // Entry 5 starts at byte 20 and its connect field is the third byte, so only byte 22 may
    // change. Comparing all 64 bytes proves that the rewrite left the other channels alone.
    before[5 * 4 + 2] = MCC_STATE_CLOSING;
    EXPECT_EQ(after, before);
    MccEvent e{};
    // The host also queues the disconnect for itself, so its own side hears of the close.
    ASSERT_EQ(mcc.MccPopEvent(&e), 1);
    EXPECT_EQ(e.channel, 5);
    EXPECT_EQ(e.event, int(MCC_EVENT_DISCONNECTED));
    EXPECT_TRUE(target.WaitChannelEvent(5, MCC_EVENT_DISCONNECTED, 0));
    std::string d = Debug();
    EXPECT_NE(d.find("MccClose bug.\n"), std::string::npos);
    EXPECT_NE(d.find("Ch.# 0 : system reserved.\n"), std::string::npos);
    // The table is printed as it was read, so the line shows state 3 and not the closing state
    // written afterwards.
    EXPECT_NE(d.find("Ch.# 5 : top= 1 len= 1 connect= 3 lock=0\n"), std::string::npos);

    EXPECT_EQ(mcc.MccClose(5), MCC_ERROR_REQUEST);   // closing: -1
}

TEST_F(OldFirmwareTest, CloseByStateOfTheEntry)
{
    uint8_t scratch[4];
    EXPECT_EQ(mcc.MccClose(3), MCC_ERROR_NOT_OPEN);   // closed
    ASSERT_EQ(mcc.MccOpen(3, 2, false), 0);          // open on the host's side only
    adapter->ClearTrace();
    ASSERT_EQ(mcc.MccClose(3), 0);
    auto entry = adapter->Entry(3);
    // As the target never opened the channel, there is no one to wait for: the entry is cleared at
    // once instead of going to the closing state.
    EXPECT_EQ(entry.top + entry.length + entry.connect + entry.lock, 0);
    auto trace = HostTrace();
    ASSERT_EQ(trace.size(), 6u);
    // The system notification is the fifth call here, not the sixth as for a connected channel,
    // and a request for the free blocks follows it.
    EXPECT_EQ(trace[4].request, kReqSystemNotify);
    EXPECT_EQ(trace[5].mccCommand, kMccFreeBlocks);
    EXPECT_EQ(mcc.MccOpen(3, 1, false), 0);          // the firmware took the rewrite
    // A table that cannot be read is not written back.
    adapter->ClearTrace();
    // Only 10 of the table's 64 bytes arrive. Writing such a partial copy back would damage the
    // entries of other channels, so the close must stop there.
    adapter->InjectFault({.op = FaultOp::Read, .shortTo = 10});
    EXPECT_EQ(mcc.MccClose(3), MCC_ERROR_REQUEST);
    for (auto& t : HostTrace()) EXPECT_NE(t.kind, TraceEntry::Write);
    (void)scratch;
}

TEST_F(OldFirmwareTest, LockNotifiesTheTargetItself)
{
    Connect(4);
    ASSERT_EQ(mcc.MccLock(4, true), 0);
    auto e = target.WaitChannelEvent(4, MCC_EVENT_LOCKED, 0);
    ASSERT_TRUE(e);
    EXPECT_FALSE(target.WaitChannelEvent(4, MCC_EVENT_LOCKED, 0));   // once: from the host, not the firmware
    // Masking the unlock event keeps the host from sending its notification, which leaves the lock
    // command as the only call.
    mcc.MccSetEventMask(4, MCC_EVENT_UNLOCKED);
    adapter->ClearTrace();
    ASSERT_EQ(mcc.MccLock(4, false), 0);
    EXPECT_EQ(HostTrace().size(), 1u);   // masked: no notification
}

TEST_F(UsbMccTest, StreamModeOpenMakesTheEventsAndRegistersTheCallback)
{
    ASSERT_EQ(mcc.MccOpen(8, 1, true), 0);
    EXPECT_EQ(gRegistered[8], &CUsbMcc::StreamCallback);
    // A stream channel has four events, numbered by the same constants that are used below, such
    // as kWriteDone.
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(zv::IsValidHandleValue(mcc.StreamEvent(k, 8)));
    std::string d = Debug();
    EXPECT_NE(d.find("Ch.#8 Stream Create Read Done Event.\n"), std::string::npos);
    EXPECT_NE(d.find("Ch.#8 Stream Create Disconnect Done Event.\n"), std::string::npos);
    EXPECT_EQ(CUsbMcc::Instance(), &mcc);
    // The callback is static and gets only a channel number, so it finds the object through
    // Instance.
    CUsbMcc::StreamCallback(8, MCC_EVENT_WRITE_DONE, 0);
    EXPECT_EQ(zv::WaitForSingleObject(mcc.StreamEvent(CUsbMcc::kWriteDone, 8), 0), zv::WAIT_OBJECT_0);
    EXPECT_EQ(zv::WaitForSingleObject(mcc.StreamEvent(CUsbMcc::kWriteDone, 8), 0), zv::WAIT_TIMEOUT);   // auto-reset
    CUsbMcc::StreamCallback(8, MCC_EVENT_USER_NOTIFY, 0x123);
    EXPECT_EQ(zv::WaitForSingleObject(mcc.StreamEvent(CUsbMcc::kConnectDone, 8), 0), zv::WAIT_OBJECT_0);
    // The second wait succeeds as well because a manual-reset event stays signalled until it is
    // reset, which the close below does.
    EXPECT_EQ(zv::WaitForSingleObject(mcc.StreamEvent(CUsbMcc::kConnectDone, 8), 0), zv::WAIT_OBJECT_0);   // manual
    ASSERT_EQ(target.Open(8, 1), 0);
    ASSERT_EQ(mcc.MccClose(8), 0);
    EXPECT_EQ(zv::WaitForSingleObject(mcc.StreamEvent(CUsbMcc::kConnectDone, 8), 0), zv::WAIT_TIMEOUT);
    // The target has to close too; until then the entry is still closing and the channel can't be
    // opened again.
    ASSERT_EQ(target.Close(8), 0);
    // The handle is noted before reopening, to prove that the event is reused and not created
    // anew.
    zv::HANDLE readDone = mcc.StreamEvent(CUsbMcc::kReadDone, 8);
    ClearDebug();
    ASSERT_EQ(mcc.MccOpen(8, 1, true), 0);
    EXPECT_EQ(mcc.StreamEvent(CUsbMcc::kReadDone, 8), readDone);   // kept and reset
    EXPECT_NE(Debug().find("Ch.#8 Reset Read Done Event.\n"), std::string::npos);
}

// The plain fixture is used because UsbMccTest holds a CUsbMcc of its own, which would keep a
// handle open and disturb the checks on the single instance.
TEST_F(AdapterFixture, DestroyingTheObjectClosesItsStreamEventsAndItsHandle)
{
    {
        CUsbMcc mcc;
        ASSERT_TRUE(mcc.OpenDevice(0, true));
        ASSERT_EQ(mcc.MccOpen(2, 1, true), 0);
    }
    std::string d = Debug();
    EXPECT_NE(d.find("UsbMcc.cpp : CUsbMcc::CUsbMcc()\n"), std::string::npos);
    EXPECT_NE(d.find("UsbMcc.cpp : CUsbMcc::~CUsbMcc()\n"), std::string::npos);
    EXPECT_NE(d.find("Close Ch.#2 ConnectDone Event\n"), std::string::npos);
    EXPECT_EQ(adapter->OpenHandles(), 0);
    EXPECT_EQ(CUsbMcc::Instance(), nullptr);
    CUsbMcc::StreamCallback(2, MCC_EVENT_CONNECTED, 0);   // no instance: nothing happens
}

} // namespace

namespace {

// The same object over the simulator daemon's socket, the target in the
// daemon driven from here: block exchange and the old-firmware close.
class UsbMccDaemonTest : public kittest::TempDirTest {};

TEST_F(UsbMccDaemonTest, ExchangeAndOldFirmwareCloseOverTheSocket)
{
    // The simulated adapters inside this process are removed first, so that the open below goes to
    // the daemon through the socket.
    UninstallAll();
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/u2e-XXXXXX";   // short: socket paths are limited to 108 bytes
    ASSERT_NE(::mkdtemp(path), nullptr);
    std::string sock = path;
    ::setenv("ZV_USB2EXI_SIM", sock.c_str(), 1);
    {
        // Objects in this scope are destroyed in reverse order, so the CUsbMcc closes its device
        // while the daemon is still running. The environment variable is removed only after that.
        SimDaemonProcess daemon(kittest::binPath("usb2exi-simd").string(), sock, {"--fw", "0x95"});
        ASSERT_TRUE(daemon.ready());
        auto target = RemoteTarget::Connect(sock, 0);
        ASSERT_TRUE(target);
        CUsbMcc mcc;
        ASSERT_TRUE(mcc.OpenDevice(0, true));
        EXPECT_EQ(mcc.FirmwareVersion(), 0x95u);
        ASSERT_EQ(mcc.MccOpen(3, 1, false), 0);
        ASSERT_EQ(target->Open(3, 1), 0);
        std::vector<uint8_t> down(8192);
        // The counter is a byte and wraps, so the data runs from 3 to 255 and goes on from 0.
        std::iota(down.begin(), down.end(), uint8_t(3));
        ASSERT_EQ(mcc.MccWrite(3, 0, 8192, down.data()), 0);
        // The event has to come from another process, so the wait gets two seconds instead of 0.
        ASSERT_TRUE(target->WaitChannelEvent(3, MCC_EVENT_WRITE_DONE, 2000));
        std::vector<uint8_t> got;
        ASSERT_TRUE(target->ReadWindow(3, 0, 8192, got));
        EXPECT_EQ(got, down);
        std::vector<uint8_t> up(256, 0xA5);
        ASSERT_TRUE(target->WriteWindow(3, 4096, up));
        std::vector<uint8_t> back(256);
        ASSERT_EQ(mcc.MccRead(3, 4096, 256, back.data()), 0);
        EXPECT_EQ(back, up);
        ASSERT_EQ(mcc.MccClose(3), 0);
        // The rewritten table is checked from the target's side: the entry stays at closing until
        // the target closes too, and then returns to 0.
        EXPECT_EQ(target->Entry(3).connect, 2);
        EXPECT_TRUE(target->WaitChannelEvent(3, MCC_EVENT_DISCONNECTED, 2000));
        ASSERT_EQ(target->Close(3), 0);
        EXPECT_EQ(target->Entry(3).connect, 0);
    }
    ::unsetenv("ZV_USB2EXI_SIM");
    std::filesystem::remove_all(sock);
}

} // namespace
