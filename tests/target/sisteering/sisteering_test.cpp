// Steering wheels on the fake SI driver: the command bytes, type
// detection, polling set-up, reading and control, error bits and the
// reset function. Expected numbers are worked by hand from the wheel's
// command and answer layout.
#include <fk_gtest.h>
#include <fk_si.h>
#include <marvesk/os/OSContext.h>
#include <marvesk/private/os.h>
#include <marvesk/si/SISteering.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const u32 kWheel = 0x08000000;  // a wheel's type word (high half 0x0800)
// The log is cleared before every test body, so the text of the first SIInitSteering is kept here
// for the init test to compare.
std::string gFirstInitLog;
bool gInitDone;

struct Call {
    s32 chan;
    s32 ret;
    // True when the callback ran on a context other than the test's own, which is how the tests
    // tell that a completion was delivered from a handler.
    bool onTemporaryContext;
};
std::vector<Call> gCalls;
// The context the test body runs on. Tests that call fk_reset and then check contexts must read it
// again, or record and the later comparisons would use an old pointer.
OSContext* gTestContext;

void record(s32 chan, s32 ret)
{
    gCalls.push_back({chan, ret, OSGetCurrentContext() != gTestContext});
}
// Adds 100 to the channel so that an entry of this callback cannot pass for one of record: on
// channel 2 it would show as 102.
void recordOther(s32 chan, s32 ret) { gCalls.push_back({chan + 100, ret, true}); }

// Fixture for all tests here. SIInitSteering runs once per process, so the channel blocks and the
// module's globals are put back by hand before each test.
class SteeringTest : public fk::FkTest {
protected:
    void SetUp() override
    {
        fk::FkTest::SetUp();
        if (!gInitDone) {
            SIInitSteering();
            gFirstInitLog = fk_si_log_text();
            gInitDone = true;
        }
        // The module's state lives for the whole process: start every test
        // from idle channels with no reset begun.
        for (auto& sc : __SISteering) {
            std::memset(&sc, 0, sizeof sc);
            // Must follow the memset, which wipes the queue along with the rest of the block.
            OSInitThreadQueue(&sc.threadQueue);
        }
        // A nonzero value left by an earlier test would make the module ignore completions, and no
        // channel could be enabled.
        __SIResetSteering = 0;
        __SISteeringEnableBits = 0;
        SISetSteeringSamplingCallback(nullptr);
        // Comes after the init and callback calls, so that whatever they log does not show up in a
        // test's expected text.
        fk_si_log_clear();
        gCalls.clear();
        gTestContext = OSGetCurrentContext();
    }
};

TEST_F(SteeringTest, InitRunsOnceRefreshesTheRateAndLeavesBlocksReady)
{
    EXPECT_EQ(gFirstInitLog, "RATE");
    // A marker value: an init that rebuilt the blocks a second time would overwrite the -3.
    __SISteering[2].ret = -3;
    SIInitSteering();
    EXPECT_EQ(__SISteering[2].ret, -3);
    EXPECT_EQ(fk_si_log_count(), 0);
    EXPECT_EQ(sizeof(SISteeringControl), 40u);
    EXPECT_EQ(sizeof(SISteeringStatus), 9u);
    EXPECT_EQ(offsetof(SISteeringControl, input), 3u);
    EXPECT_EQ(offsetof(SISteeringControl, outputBytes), 12u);
    EXPECT_EQ(offsetof(SISteeringControl, callback), 20u);
    EXPECT_EQ(offsetof(SISteeringControl, threadQueue), 28u);
    EXPECT_EQ(offsetof(SISteeringControl, proc), 36u);
    EXPECT_EQ(offsetof(SISteeringStatus, steering), 3u);
    EXPECT_EQ(offsetof(SISteeringStatus, err), 8u);
}

TEST_F(SteeringTest, ResetSendsFFReadsThreeBytesAndStartsPolling)
{
    // The low half is filled to show that only the high half decides whether a wheel is there.
    fk_si_set_type(1, kWheel | 0x1234);
    const u8 answer[3] = {0x08, 0x00, 0x00};
    fk_si_script_transfer(1, TRUE, 0, answer, 3);
    EXPECT_EQ(SIResetSteeringAsync(1, record), 0);
    // The type request is logged by the call itself; everything after it waits for fk_run_events.
    EXPECT_STREQ(fk_si_log_text(), "TYPE 1");
    EXPECT_TRUE(gCalls.empty());
    // Two events: the type answer, which starts the transfer, and then the completion of that
    // transfer.
    EXPECT_EQ(fk_run_events(), 2);
    // The polling command is 0x00300000 plus control 0x600 plus the level field 0x80, which stands
    // for level 0. The polling bit is 0x80000000 shifted right by the channel, so channel 1 gives
    // 0x40000000.
    EXPECT_STREQ(fk_si_log_text(), "TYPE 1 | XFER 1 FF / 3 | RESP 1 | CMD 1 00300680 | POLL+ 40000000");
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].chan, 1);
    EXPECT_EQ(gCalls[0].ret, 0);
    EXPECT_TRUE(gCalls[0].onTemporaryContext);
    EXPECT_EQ(OSGetCurrentContext(), gTestContext);
    EXPECT_EQ(__SISteeringEnableBits, 0x40000000u);
    EXPECT_EQ(fk_si_polling_mask(), 0x40000000u);
    // The callback pointer marks the channel as taken, so it has to be cleared on completion
    // before another reset can be accepted.
    EXPECT_EQ(__SISteering[1].callback, nullptr);
    EXPECT_EQ(std::memcmp(__SISteering[1].input, answer, 3), 0);

    // A second wheel: polling asks for both channels; a repeated reset of an
    // enabled channel does not set it up again.
    fk_si_set_type(3, kWheel);
    EXPECT_EQ(SIResetSteeringAsync(3, nullptr), 0);
    EXPECT_EQ(SIResetSteeringAsync(1, nullptr), 0);
    // Drops the two TYPE entries that the calls above have already logged, so the expected text
    // starts at the transfers.
    fk_si_log_clear();
    fk_run_events();
    EXPECT_STREQ(fk_si_log_text(),
                 "XFER 3 FF / 3 | XFER 1 FF / 3 | RESP 3 | CMD 3 00300680 | POLL+ 50000000");
    // Channel 3 has the bit 0x10000000; together with channel 1's 0x40000000 that makes
    // 0x50000000.
    EXPECT_EQ(__SISteeringEnableBits, 0x50000000u);
}

// Results: -1 when no wheel answers, -2 when the driver refuses the transfer, -3 for the other
// transfer errors. With NO_RESPONSE and COLLISION both set, the missing answer wins and gives -1.
// No failing case may leave the channel enabled.
TEST_F(SteeringTest, ResetOutcomesByTypeQueueingAndErrorBits)
{
    struct Case {
        u32 type;
        BOOL accept;
        u32 errorBits;
        s32 ret;
        const char* log;
    } cases[] = {
        {0, TRUE, 0, -1, "TYPE 0"},                                   // nothing answers
        {0x09000000, TRUE, 0, -1, "TYPE 0"},                          // a pad
        {0x08010000, TRUE, 0, -1, "TYPE 0"},                          // high half not 0x0800
        {kWheel, FALSE, 0, -2, "TYPE 0 | XFER 0 FF / 3 refused"},
        {kWheel, TRUE, SI_ERROR_NO_RESPONSE, -1, "TYPE 0 | XFER 0 FF / 3"},
        {kWheel, TRUE, SI_ERROR_NO_RESPONSE | SI_ERROR_COLLISION, -1, "TYPE 0 | XFER 0 FF / 3"},
        {kWheel, TRUE, SI_ERROR_UNDER_RUN, -3, "TYPE 0 | XFER 0 FF / 3"},
        {kWheel, TRUE, SI_ERROR_OVER_RUN, -3, "TYPE 0 | XFER 0 FF / 3"},
        {kWheel, TRUE, SI_ERROR_COLLISION, -3, "TYPE 0 | XFER 0 FF / 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // Six rows share the type kWheel, so the type alone would not tell which row failed.
        SCOPED_TRACE(c.errorBits);
        fk_reset();
        gTestContext = OSGetCurrentContext();
        fk_si_set_type(0, c.type);
        fk_si_script_transfer(0, c.accept, c.errorBits, nullptr, 0);
        gCalls.clear();
        // The call returns 0 even in the failing cases, because it only starts the type request;
        // the failure arrives later through the callback and the block's ret.
        EXPECT_EQ(SIResetSteeringAsync(0, record), 0);
        fk_run_events();
        ASSERT_EQ(gCalls.size(), 1u);
        EXPECT_EQ(gCalls[0].ret, c.ret);
        EXPECT_TRUE(gCalls[0].onTemporaryContext);
        EXPECT_EQ(OSGetCurrentContext(), gTestContext);
        EXPECT_EQ(__SISteering[0].ret, c.ret);
        EXPECT_STREQ(fk_si_log_text(), c.log);
        EXPECT_EQ(__SISteeringEnableBits, 0u);
        EXPECT_EQ(__SISteering[0].callback, nullptr);
    }
    // Status bits outside the transfer errors do not fail the command.
    fk_reset();
    fk_si_set_type(0, kWheel);
    fk_si_script_transfer(0, TRUE, SI_ERROR_WRST | SI_ERROR_RDST | SI_ERROR_UNKNOWN, nullptr, 0);
    EXPECT_EQ(SIResetSteeringAsync(0, record), 0);
    fk_run_events();
    EXPECT_EQ(__SISteering[0].ret, 0);
    EXPECT_EQ(__SISteeringEnableBits, 0x80000000u);
}

int gProcCalls;
// Takes the place of the internal completion step, so that its calls can be counted apart from
// those of the user callback.
void countProc(s32) { gProcCalls++; }

// Counts the trace lines that are exactly __OSReschedule. It scans the whole trace, so the caller
// clears the trace just before the part it wants to measure.
int reschedules()
{
    int n = 0;
    for (int i = 0; i < fk_trace_count(); i++)
        n += std::string(fk_trace_line(i)) == "__OSReschedule";
    return n;
}

TEST_F(SteeringTest, FailurePathReschedulesOnlyForACallback)
{
    // No wheel, or a transfer the driver refuses: the internal step runs
    // either way; the thread switch check follows only a user callback.
    struct Case {
        u32 type;
        BOOL accept;
        bool callback;
        s32 ret;
    } cases[] = {
        {0, TRUE, true, -1}, {kWheel, FALSE, true, -2},
        {0, TRUE, false, -1}, {kWheel, FALSE, false, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        SCOPED_TRACE(c.callback);
        fk_reset();
        gTestContext = OSGetCurrentContext();
        fk_si_set_type(0, c.type);
        fk_si_script_transfer(0, c.accept, 0, nullptr, 0);
        gCalls.clear();
        gProcCalls = 0;
        // Set directly in the block, since __SISteeringTransfer is given only the internal step
        // and not a user callback.
        __SISteering[0].callback = c.callback ? record : nullptr;
        EXPECT_EQ(__SISteeringTransfer(0, 1, 3, countProc), 0);
        // Cleared after the transfer has been requested, so that only thread switch checks made
        // while the events are delivered are counted.
        fk_trace_clear();
        fk_run_events();
        EXPECT_EQ(gProcCalls, 1);
        EXPECT_EQ(__SISteering[0].proc, nullptr);
        EXPECT_EQ(__SISteering[0].ret, c.ret);
        EXPECT_EQ(gCalls.size(), c.callback ? 1u : 0u);
        EXPECT_EQ(reschedules(), c.callback ? 1 : 0);
        EXPECT_EQ(OSGetCurrentContext(), gTestContext);
    }
}

TEST_F(SteeringTest, SecondResetWhileBusyKeepsTheFirstCallback)
{
    fk_si_set_type(2, kWheel);
    EXPECT_EQ(SIResetSteeringAsync(2, record), 0);
    EXPECT_EQ(SIResetSteeringAsync(2, recordOther), -2);
    // The synchronous form also returns -2 at once on a busy channel, instead of waiting for the
    // reset already under way.
    EXPECT_EQ(SIResetSteering(2), -2);
    EXPECT_EQ(__SISteering[2].callback, &record);
    fk_run_events();
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].chan, 2);
    EXPECT_EQ(fk_si_transfer_count(), 1);
}

// There is no fk_run_events here: SIResetSteering has to wait for the completion itself and return
// the channel's result. The failed resets of channels 1 and 2 leave the enable bits at channel 0's
// 0x80000000.
TEST_F(SteeringTest, SynchronousResetWaitsForTheResult)
{
    fk_si_set_type(0, kWheel);
    EXPECT_EQ(SIResetSteering(0), 0);
    EXPECT_EQ(__SISteeringEnableBits, 0x80000000u);
    fk_si_set_type(1, 0);
    EXPECT_EQ(SIResetSteering(1), -1);
    fk_si_set_type(2, kWheel);
    fk_si_script_transfer(2, TRUE, SI_ERROR_OVER_RUN, nullptr, 0);
    EXPECT_EQ(SIResetSteering(2), -3);
    EXPECT_EQ(__SISteeringEnableBits, 0x80000000u);
}

TEST_F(SteeringTest, BusyTypeWordStopsTheProgram)
{
#if STEERING_LIB_OPTIMISED
    GTEST_SKIP() << "assertions exist only in the checking build";
#endif
    fk_si_set_type(0, kWheel | SI_ERROR_BUSY);
    EXPECT_EQ(SIResetSteeringAsync(0, record), 0);
    // The type word is examined when its answer is delivered, so the panic comes from the event
    // run and not from the reset call.
    FK_EXPECT_PANIC("Failed assertion !(type & SI_ERROR_BUSY)", fk_run_events());
    EXPECT_STREQ(fk_panic_file(), "SISteeringXfer");
}

TEST_F(SteeringTest, CompletionsAfterSystemResetBeganAreIgnored)
{
    fk_si_set_type(0, kWheel);
    EXPECT_EQ(SIResetSteeringAsync(0, record), 0);
    __SIResetSteering = 1;
    fk_run_events();  // type answer ignored: no transfer
    EXPECT_STREQ(fk_si_log_text(), "TYPE 0");
    __SIResetSteering = 0;
    // Wipes what the ignored reset left in the block, so that channel 0 can take a new one.
    std::memset(&__SISteering[0], 0, sizeof __SISteering[0]);
    // Channel 1's answer (no wheel) arrives between channel 0's type answer
    // and its transfer completion, and begins the system reset.
    fk_si_set_type(1, 0);
    fk_si_log_clear();
    EXPECT_EQ(SIResetSteeringAsync(0, record), 0);
    // Channel 1 has no wheel, so its type answer ends in this callback at once. By then channel
    // 0's transfer has started; its completion finds the flag set, so no RESP, CMD or POLL+ entry
    // follows.
    EXPECT_EQ(SIResetSteeringAsync(1, [](s32, s32) { __SIResetSteering = 1; }), 0);
    fk_run_events();
    EXPECT_STREQ(fk_si_log_text(), "TYPE 0 | TYPE 1 | XFER 0 FF / 3");
    EXPECT_TRUE(gCalls.empty());
    EXPECT_EQ(__SISteeringEnableBits, 0u);
}

// Enables a channel without the type request and reset command. Tests that compare the log
// afterwards clear it first.
void enableChannel(s32 chan)
{
    __SISteeringEnable(chan);
}

TEST_F(SteeringTest, ReadOfAChannelNeverResetWritesOnlyErr)
{
    SISteeringStatus st;
    // The fill pattern shows which bytes the read touches: bytes 0 to 7 must keep 0xAA, and only
    // err at offset 8 may change.
    std::memset(&st, 0xAA, sizeof st);
    fk_si_set_response(0, TRUE, 0x01234580, 0x11223344);
    EXPECT_EQ(SIReadSteering(0, &st), -1);
    EXPECT_EQ(st.err, -1);
    for (size_t i = 0; i < 8; i++)
        EXPECT_EQ(reinterpret_cast<const u8*>(&st)[i], 0xAA) << i;
    EXPECT_EQ(fk_si_log_count(), 0);
    EXPECT_EQ(SIReadSteering(0, nullptr), -1);
}

// The first word holds button in its upper 16 bits, then misc, then steering offset by 128; the
// second word holds the four analog bytes from the top down. So 0x7FFFEEFF gives button 0x7FFF,
// misc 0xEE and steering 0xFF - 128 = 127, while a low byte of 0x00 gives -128.
TEST_F(SteeringTest, ReadDecodesTheAnswer)
{
    struct Case {
        u32 w0, w1;
        u16 button;
        u8 misc;
        s8 steering;
        u8 a0, a1, a2, a3;
    } cases[] = {
        {0x01234580, 0x11223344, 0x0123, 0x45, 0, 0x11, 0x22, 0x33, 0x44},
        {0x7FFFEEFF, 0xFF000180, 0x7FFF, 0xEE, 127, 0xFF, 0x00, 0x01, 0x80},
        {0x00000000, 0x00000000, 0x0000, 0x00, -128, 0, 0, 0, 0},
        {0x40000181, 0x0A0B0C0D, 0x4000, 0x01, 1, 0x0A, 0x0B, 0x0C, 0x0D},
    };
    enableChannel(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.w0);
        SISteeringStatus st;
        std::memset(&st, 0xAA, sizeof st);
        fk_si_set_response(3, TRUE, c.w0, c.w1);
        EXPECT_EQ(SIReadSteering(3, &st), 0);
        EXPECT_EQ(st.button, c.button);
        EXPECT_EQ(st.misc, c.misc);
        EXPECT_EQ(st.steering, c.steering);
        EXPECT_EQ(st.analog0, c.a0);
        EXPECT_EQ(st.analog1, c.a1);
        EXPECT_EQ(st.analog2, c.a2);
        EXPECT_EQ(st.analog3, c.a3);
        EXPECT_EQ(st.err, 0);
    }
    fk_si_set_response(3, TRUE, 0x01234580, 0x11223344);
    // A null status is accepted: the read still reports its result, just without storing the
    // fields.
    EXPECT_EQ(SIReadSteering(3, nullptr), 0);
}

TEST_F(SteeringTest, ReadErrors)
{
    enableChannel(1);
    SISteeringStatus st;

    // Busy channel: -2, nothing read.
    fk_si_set_busy(1, TRUE);
    fk_si_log_clear();
    EXPECT_EQ(SIReadSteering(1, &st), -2);
    EXPECT_EQ(st.err, -2);
    EXPECT_EQ(fk_si_log_count(), 0);
    fk_si_set_busy(1, FALSE);

    // No answer waiting, or the error bit of the first word: -3, still polled.
    EXPECT_EQ(SIReadSteering(1, &st), -3);
    EXPECT_EQ(st.err, -3);
    // Bit 31 is the error bit, which is why the buttons of a good answer never go above 0x7FFF.
    fk_si_set_response(1, TRUE, 0x80000080, 0);
    EXPECT_EQ(SIReadSteering(1, &st), -3);
    EXPECT_EQ(__SISteeringEnableBits, 0x40000000u);

    // The wheel stopped answering: polling of the channel stops.
    fk_si_set_status(1, SI_ERROR_NO_RESPONSE);
    fk_si_log_clear();
    EXPECT_EQ(SIReadSteering(1, &st), -1);
    EXPECT_EQ(st.err, -1);
    // The RESP entry shows that the response was asked for before polling was stopped, unlike the
    // busy case, which logs nothing.
    EXPECT_STREQ(fk_si_log_text(), "RESP 1 | POLL- 40000000");
    EXPECT_EQ(__SISteeringEnableBits, 0u);
    EXPECT_EQ(__SISteering[1].ret, -1);
}

// The command is 0x00300000 | (control & 0x600) | level field, where the field is level + 128
// clamped to 0..0x100. Level -1 with control 0x200 gives 0x7F and so 0x0030027F; level 300 would
// give 428 and is clamped to 0x100. The clamp keeps the level from spilling into the control bits.
TEST_F(SteeringTest, ControlCommandWords)
{
    struct Case {
        u32 control;
        s32 level;
        u32 command;
    } cases[] = {
        {0x600, 300, 0x00300700},   // level field 0x100 (clamped), control 0x600
        {0, -200, 0x00300000},      // level field 0 (clamped)
        {0x600, 0, 0x00300680},     // the polling command
        {0x400, 0, 0x00300480},     // motor off at system reset
        {0x200, -1, 0x0030027F},
        {0xFFFFFFFF, 127, 0x003006FF},  // only bits 0x600 of control count
        {0x1800, -127, 0x00300001},
        {0, 128, 0x00300100},
        {0, -128, 0x00300000},
    };
    enableChannel(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        fk_si_log_clear();
        SIControlSteering(2, c.control, c.level);
        char want[64];
        std::snprintf(want, sizeof want, "CMD 2 %08x | CMDS", c.command);
        EXPECT_STREQ(fk_si_log_text(), want);
        EXPECT_EQ(fk_si_command(2), c.command);
    }
    fk_si_log_clear();
    SIControlSteering(0, 0x600, 10);  // not enabled: nothing sent
    EXPECT_EQ(fk_si_log_count(), 0);
}

int gSamples;
bool gSampleOnTemporary;
// The sampling callback gets no arguments, so it leaves its findings in globals for the test to
// read.
void sample()
{
    gSamples++;
    gSampleOnTemporary = OSGetCurrentContext() != gTestContext;
}
void otherSample() {}

TEST_F(SteeringTest, SamplingCallbackRunsFromThePollingHandler)
{
    gSamples = 0;
    EXPECT_EQ(fk_si_poll(), 0);
    // The setter returns the callback that was set before, here none. The poll result goes from 0
    // to 1 once a callback is set, and back to 0 after it is set to null.
    EXPECT_EQ(SISetSteeringSamplingCallback(sample), nullptr);
    EXPECT_EQ(fk_si_poll(), 1);
    EXPECT_EQ(gSamples, 1);
    EXPECT_TRUE(gSampleOnTemporary);
    EXPECT_EQ(OSGetCurrentContext(), gTestContext);
    EXPECT_EQ(SISetSteeringSamplingCallback(otherSample), &sample);
    EXPECT_EQ(fk_si_poll(), 1);  // registered once
    // Still 1: the second poll ran otherSample in place of sample.
    EXPECT_EQ(gSamples, 1);
    EXPECT_EQ(SISetSteeringSamplingCallback(nullptr), &otherSample);
    EXPECT_EQ(fk_si_poll(), 0);
}

// The reset function is called repeatedly until it returns TRUE. The first call sends each enabled
// wheel the motor-off command and notes the start, later calls wait, and polling stops only once
// three retraces have passed.
TEST_F(SteeringTest, ResetFunctionQuietsWheelsThenStopsPollingAfterThreeRetraces)
{
    enableChannel(0);
    enableChannel(2);
    // The elapsed count is an unsigned difference, so the wrap does no harm: 0 - 0xFFFFFFFE is 2
    // and 1 - 0xFFFFFFFE is 3.
    fk_vi_set_retrace(0xFFFFFFFE);  // the count may wrap meanwhile
    fk_si_log_clear();
    EXPECT_EQ(__OSCallResetFunctions(FALSE), FALSE);
    EXPECT_STREQ(fk_si_log_text(), "CMD 0 00300480 | CMDS | CMD 2 00300480 | CMDS");
    EXPECT_EQ(__SIResetSteering, 1);
    fk_si_log_clear();
    fk_vi_set_retrace(0);  // two retraces
    EXPECT_EQ(__OSCallResetFunctions(FALSE), FALSE);
    EXPECT_EQ(fk_si_log_count(), 0);
    fk_vi_set_retrace(1);  // three
    EXPECT_EQ(__OSCallResetFunctions(TRUE), TRUE);
    EXPECT_STREQ(fk_si_log_text(), "POLL- 80000000 | POLL- 20000000");
    EXPECT_EQ(__SISteeringEnableBits, 0u);

    // Once a reset has begun, a successful reset command enables nothing.
    fk_si_set_type(1, kWheel);
    fk_si_log_clear();
    // The request is still accepted and the type asked for, but its answer is ignored because
    // __SIResetSteering is set, so no transfer follows.
    EXPECT_EQ(SIResetSteeringAsync(1, record), 0);
    fk_run_events();
    EXPECT_STREQ(fk_si_log_text(), "TYPE 1");
    EXPECT_EQ(__SISteeringEnableBits, 0u);
}

} // namespace
