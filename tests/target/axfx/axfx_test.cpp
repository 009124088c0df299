// The effects' allocation hooks and the two reverbs on the fake kit: what
// is allocated and freed through the hooks (sizes worked from the delay
// lengths), the parameter conversions worked by hand, the range checks,
// allocation failures, the callbacks' skip rules and impulse timings. The
// sample-exact comparison with an independent model is reverb_model.py.
//
// Built twice: against the checking library (the four-channel reverb stops
// on bad parameters, failed allocations and a non-DPL2 mixer) and, with
// AXFX_OPTIMISED, against the optimised one (it returns 0 instead).
#include <fk_axfx.h>
#include <fk_gtest.h>
#include <marvesk/axfx/AXFX.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

#ifdef AXFX_OPTIMISED
// Drives the standard and four-channel reverbs through Init, Settings, Callback and Shutdown, and
// compares the results with values worked out in the tests. The setStd and setHi helpers fill an
// effect's parameters, StdBus and HiBus hold one 160-sample frame per channel, and the impulse
// helpers feed successive frames and join the outputs. The hook tests route allocations through
// recAlloc and recFree, which log into gCalls and gLive; the others use the kit's heap and trace.
// The fixture clears those logs, selects the DPL2 mixer mode before a test and puts the default
// hooks back after it.
constexpr bool kChecking = false;
#else
// Tests branch on this with a plain if, so the panic path and the return-value path both compile
// in each build.
constexpr bool kChecking = true;
#endif

// Copies of the hook pair taken during static initialisation, before a test can change it.
// TearDown restores them and SetHooksNeedsBoth compares against them.
const AXFXAllocFunc kDefaultAlloc = __AXFXAlloc;
const AXFXFreeFunc kDefaultFree = __AXFXFree;

// One entry per hook call, kept in call order, so tests can check the sequence of allocations and
// frees as well as their sizes.
struct HookCall {
    char kind;  // 'A' alloc, 'F' free
    u32 size;   // alloc: requested bytes; free: bytes of that block
    void* p;
    bool irqOff;
};
std::vector<HookCall> gCalls;
// Blocks handed out by recAlloc and not yet given back. The free hook receives only a pointer, so
// the size has to be remembered here.
std::vector<std::pair<void*, u32>> gLive;

// The interrupt state is sampled inside the hook itself, because the tests require the effect to
// hold interrupts off during the call.
void* recAlloc(u32 bytes)
{
    void* p = std::malloc(bytes);
    gCalls.push_back({'A', bytes, p, !fk_irq_enabled()});
    gLive.emplace_back(p, bytes);
    return p;
}
// Looks the block up to log its size, then drops it from gLive. A pointer that is not live, null
// included, is logged as 0xFFFFFFFF, a size no expected list contains, so the comparison of sizes
// fails.
void recFree(void* p)
{
    auto it = std::find_if(gLive.begin(), gLive.end(), [&](auto& e) { return e.first == p; });
    u32 size = it == gLive.end() ? 0xFFFFFFFFu : it->second;
    if (it != gLive.end())
        gLive.erase(it);
    gCalls.push_back({'F', size, p, !fk_irq_enabled()});
    std::free(p);
}

// Filters gCalls by kind and keeps the call order, so comparing the result with a list checks the
// order too.
std::vector<u32> sizes(char kind)
{
    std::vector<u32> v;
    for (auto& c : gCalls)
        if (c.kind == kind)
            v.push_back(c.size);
    return v;
}

class AxfxTest : public fk::FkTest {
protected:
    void SetUp() override
    {
        fk::FkTest::SetUp();
        gCalls.clear();
        gLive.clear();
        // FourChannelNeedsTheDpl2Mode switches the mode, and the four-channel callback works in
        // DPL2 alone, so it is set again for each test.
        fk_ax_set_mode(AX_MODE_DPL2);
    }
    void TearDown() override
    {
        // The hooks are program-wide. Without this, a test that installed the recording pair would
        // leave it in place for the next one.
        AXFXSetHooks(kDefaultAlloc, kDefaultFree);
        fk::FkTest::TearDown();
    }
};

// Zeroes the whole structure first, so its ring pointers and tempDisableFX start clear, then
// stores the parameters without calling Init. The range tests show what Init accepts: coloration,
// mix and damping 0 to 1, time 0.01 to 10 s, pre-delay 0 to 0.1 s.
void setStd(AXFX_STDREVERB& r, f32 col, f32 mix, f32 time, f32 damp, f32 pre)
{
    r = AXFX_STDREVERB{};
    r.coloration = col;
    r.mix = mix;
    r.time = time;
    r.damping = damp;
    r.preDelay = pre;
}
// The counterpart of setStd for the four-channel effect, with the same parameter order, so one
// table of cases can drive both.
void setHi(AXFX_REVERBHI_DPL2& r, f32 col, f32 mix, f32 time, f32 damp, f32 pre)
{
    r = AXFX_REVERBHI_DPL2{};
    r.coloration = col;
    r.mix = mix;
    r.time = time;
    r.damping = damp;
    r.preDelay = pre;
}

// Three channels back to back, as the mixer lays them out.
struct StdBus {
    std::vector<s32> buf = std::vector<s32>(480);
    // These pointers are taken from buf, which therefore has to be declared before u. They stay
    // valid only while buf keeps its storage, so buf must not be resized.
    AXFX_BUFFERUPDATE u{&buf[0], &buf[160], &buf[320]};
    void run(AXFX_STDREVERB& r) { AXFXReverbStdCallback(&u, &r); }
};
// Four separate buffers.
struct HiBus {
    std::vector<s32> ch[4] = {std::vector<s32>(160), std::vector<s32>(160), std::vector<s32>(160),
                              std::vector<s32>(160)};
    // A copied HiBus gets its own vectors, but its u still points into the source's. Copies
    // therefore serve for comparing ch and must not be run.
    AXFX_BUFFERUPDATE_DPL2 u{ch[0].data(), ch[1].data(), ch[2].data(), ch[3].data()};
    void run(AXFX_REVERBHI_DPL2& r) { AXFXReverbHiCallbackDpl2(&u, &r); }
};

// Runs frames of a single channel-0 impulse (all else silent) and returns
// every channel's output laid end to end per channel.
std::vector<std::vector<s32>> stdImpulse(AXFX_STDREVERB& r, int chan, s32 value, int frames)
{
    std::vector<std::vector<s32>> out(3);
    StdBus bus;
    for (int f = 0; f < frames; f++) {
        // The callback writes its output over the input, so the buffers are cleared before each
        // frame; otherwise the last output would be fed back in as new input.
        std::fill(bus.buf.begin(), bus.buf.end(), 0);
        // The impulse sits at sample 0 of the first frame in channel chan, so an index into the
        // joined output is directly the delay in samples: frame f, sample i lands at 160 f + i.
        if (f == 0)
            bus.buf[160 * chan] = value;
        bus.run(r);
        for (int k = 0; k < 3; k++)
            out[k].insert(out[k].end(), bus.buf.begin() + 160 * k, bus.buf.begin() + 160 * (k + 1));
    }
    return out;
}
// Works like stdImpulse, but chans selects which of the four channels get the impulse, so one call
// can excite a single channel or several at once.
std::vector<std::vector<s32>> hiImpulse(AXFX_REVERBHI_DPL2& r, const bool chans[4], s32 value, int frames)
{
    std::vector<std::vector<s32>> out(4);
    HiBus bus;
    for (int f = 0; f < frames; f++) {
        for (int k = 0; k < 4; k++) {
            std::fill(bus.ch[k].begin(), bus.ch[k].end(), 0);
            if (f == 0 && chans[k])
                bus.ch[k][0] = value;
        }
        bus.run(r);
        for (int k = 0; k < 4; k++)
            out[k].insert(out[k].end(), bus.ch[k].begin(), bus.ch[k].end());
    }
    return out;
}
// Returns -1 when all samples are zero, which the tests use as the sign of a silent channel.
int firstNonZero(const std::vector<s32>& v)
{
    for (size_t i = 0; i < v.size(); i++)
        if (v[i] != 0)
            return static_cast<int>(i);
    return -1;
}

// ---- Hooks ----------------------------------------------------------------

TEST_F(AxfxTest, DefaultHooksUseTheCurrentHeap)
{
    // A heap number set just before Init shows that the default hooks pick the heap at call time;
    // it reappears in each trace line.
    __OSCurrHeap = 3;
    AXFX_STDREVERB r;
    setStd(r, 0.5f, 0.5f, 1.0f, 0.5f, 0.05f);
    ASSERT_EQ(AXFXReverbStdInit(&r), 1);
    // Per channel: combs (1789 + 2, 1999 + 2 samples), all-passes (433 + 2,
    // 149 + 2); then three pre-delay buffers of 1600 samples.
    std::string ch = "OSAllocFromHeap 3 7164 | OSAllocFromHeap 3 8004 | OSAllocFromHeap 3 1740 | "
                     "OSAllocFromHeap 3 604";
    // 0.05 s at 32000 samples a second is 1600 samples of 4 bytes, 6400 bytes.
    std::string pre = "OSAllocFromHeap 3 6400";
    EXPECT_EQ(std::string(fk_trace_text()),
              ch + " | " + ch + " | " + ch + " | " + pre + " | " + pre + " | " + pre);
    // Three channels with four rings each, plus three pre-delay buffers: 3 x 4 + 3 = 15.
    EXPECT_EQ(fk_heap_live_blocks(), 15);
    // Empties the trace so that the count after Shutdown covers the frees alone.
    fk_trace_clear();
    EXPECT_EQ(AXFXReverbStdShutdown(&r), 1);
    EXPECT_EQ(fk_trace_count(), 15);
    for (int i = 0; i < fk_trace_count(); i++)
        EXPECT_STREQ(fk_trace_line(i), "OSFreeToHeap 3");
    EXPECT_EQ(fk_heap_live_blocks(), 0);
}

TEST_F(AxfxTest, ApplicationHooksStandardReverb)
{
    // Installed before Init because the blocks have to be freed by the pair that allocated them.
    AXFXSetHooks(recAlloc, recFree);
    AXFX_STDREVERB r;
    setStd(r, 0.5f, 0.5f, 1.0f, 0.5f, 0.1f);
    ASSERT_EQ(AXFXReverbStdInit(&r), 1);
    // The longest pre-delay, 0.1 s, gives 3200 samples or 12800 bytes per buffer. The rings come
    // channel by channel, and the pre-delay buffers follow after the last channel.
    EXPECT_EQ(sizes('A'), (std::vector<u32>{7164, 8004, 1740, 604, 7164, 8004, 1740, 604, 7164, 8004, 1740, 604,
                                            12800, 12800, 12800}));
    ASSERT_EQ(AXFXReverbStdShutdown(&r), 1);
    // All-passes first, then combs, then the pre-delay buffers.
    EXPECT_EQ(sizes('F'), (std::vector<u32>{1740, 604, 1740, 604, 1740, 604, 7164, 8004, 7164, 8004, 7164, 8004,
                                            12800, 12800, 12800}));
    EXPECT_TRUE(gLive.empty()) << "every block freed once";
    for (auto& c : gCalls)
        EXPECT_TRUE(c.irqOff) << "hook called with interrupts enabled";
    EXPECT_EQ(fk_trace_count(), 0) << "the kit's heap was used: " << fk_trace_text();
}

TEST_F(AxfxTest, ApplicationHooksFourChannelReverb)
{
    AXFXSetHooks(recAlloc, recFree);
    AXFX_REVERBHI_DPL2 r;
    setHi(r, 0.5f, 0.5f, 1.0f, 0.5f, 0.01f);
    ASSERT_EQ(AXFXReverbHiInitDpl2(&r), 1);
    const u32 last[4] = {196, 300, 276, 292}; // (47, 73, 67, 71) + 2 samples
    std::vector<u32> want, wantFree;
    // Each channel asks for three combs, then three all-passes. The third comb has a lag of 2333
    // samples: (2333 + 2) x 4 = 9340 bytes. Only the last all-pass differs between channels.
    for (int k = 0; k < 4; k++)
        want.insert(want.end(), {7164, 8004, 9340, 1740, 604, last[k]});
    for (int k = 0; k < 4; k++)
        want.push_back(1280); // T = 320
    EXPECT_EQ(sizes('A'), want);
    ASSERT_EQ(AXFXReverbHiShutdownDpl2(&r), 1);
    // Shutdown goes by kind and not by channel: all-passes of all four channels, then the combs,
    // then the pre-delay buffers. The order therefore differs from the allocation order.
    for (int k = 0; k < 4; k++)
        wantFree.insert(wantFree.end(), {1740, 604, last[k]});
    for (int k = 0; k < 4; k++)
        wantFree.insert(wantFree.end(), {7164, 8004, 9340});
    for (int k = 0; k < 4; k++)
        wantFree.push_back(1280);
    EXPECT_EQ(sizes('F'), wantFree);
    EXPECT_TRUE(gLive.empty());
    for (auto& c : gCalls)
        EXPECT_TRUE(c.irqOff);
}

TEST_F(AxfxTest, SetHooksNeedsBoth)
{
    // A null hook keeps the current pair in both builds (the checking
    // build stops first); the next effect still allocates and frees.
    struct Row { AXFXAllocFunc alloc; AXFXFreeFunc free; } rows[] = {
        {nullptr, recFree}, {recAlloc, nullptr}, {nullptr, nullptr}};
    for (const Row& r : rows) {
        if (kChecking)
            FK_EXPECT_PANIC("Failed assertion alloc && free", AXFXSetHooks(r.alloc, r.free));
        else
            AXFXSetHooks(r.alloc, r.free);
        EXPECT_EQ(__AXFXAlloc, kDefaultAlloc);
        EXPECT_EQ(__AXFXFree, kDefaultFree);
    }
    AXFX_STDREVERB s;
    setStd(s, 0.5f, 0.5f, 1.0f, 0.5f, 0.0f);
    ASSERT_EQ(AXFXReverbStdInit(&s), 1);
    AXFXReverbStdShutdown(&s);
    EXPECT_EQ(fk_heap_live_blocks(), 0);
}

// ---- Parameter conversions --------------------------------------------------

TEST_F(AxfxTest, ParameterConversions)
{
    // Worked rows: damping 0 is raised to 0.05, giving 1 - (0.05 + 0.04) = 0.91, the same as the
    // 0.05 row; damping 0.5 gives 1 - 0.45 = 0.55. A pre-delay of 0.00005 s is 1.6 samples,
    // truncated to 1, which counts as none.
    struct Case {
        f32 damping, preDelay;
        f32 lowPass;   // 1 - (0.05 + 0.8 max(damping, 0.05))
        s32 preDelayT; // 32000 x preDelay, truncated; under 2 means none
    } cases[] = {
        {0.0f, 0.0f, 0.91f, 0},    {0.05f, 0.05f, 0.91f, 1600}, {0.5f, 0.1f, 0.55f, 3200},
        {1.0f, 0.01f, 0.15f, 320}, {0.25f, 0.00005f, 0.75f, 0},
    };
    for (auto& c : cases) {
        AXFX_STDREVERB s;
        setStd(s, 0.25f, 0.75f, 1.0f, c.damping, c.preDelay);
        ASSERT_EQ(AXFXReverbStdInit(&s), 1);
        AXFX_REVERBHI_DPL2 h;
        setHi(h, 0.25f, 0.75f, 1.0f, c.damping, c.preDelay);
        ASSERT_EQ(AXFXReverbHiInitDpl2(&h), 1);
        SCOPED_TRACE(testing::Message() << "damping " << c.damping << " preDelay " << c.preDelay);
        EXPECT_NEAR(s.rv.damping, c.lowPass, 1e-6);
        EXPECT_NEAR(h.rv.damping, c.lowPass, 1e-6);
        EXPECT_EQ(s.rv.preDelayTime, c.preDelayT);
        EXPECT_EQ(h.rv.preDelayTime, c.preDelayT);
        // Buffers exist exactly when the converted pre-delay is not zero, so the first and last
        // rows expect null pointers.
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(s.rv.preDelayLine[k] != nullptr, c.preDelayT != 0);
        // The running pointer starts at the beginning of its buffer; with no pre-delay the two
        // still have to agree.
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(h.rv.preDelayPtr[k], h.rv.preDelayLine[k]);
        // Coloration and mix are passed on unchanged. 0.25 and 0.75 are exact in binary, so the
        // comparison needs no tolerance.
        EXPECT_EQ(s.rv.allPassCoeff, 0.25f);
        EXPECT_EQ(s.rv.level, 0.75f);
        EXPECT_EQ(h.rv.allPassCoeff, 0.25f);
        EXPECT_EQ(h.rv.level, 0.75f);
        // time 1 s: 10^(-3 L / 32000) = 0.67964, 0.64952, 0.60434.
        for (int k = 0; k < 3; k++) {
            // The standard reverb stores two gains per channel, so channel k owns entries 2k and
            // 2k + 1; the four-channel reverb below stores three per channel.
            EXPECT_NEAR(s.rv.combCoef[2 * k], 0.67964f, 1e-5);
            EXPECT_NEAR(s.rv.combCoef[2 * k + 1], 0.64952f, 1e-5);
        }
        for (int k = 0; k < 4; k++) {
            EXPECT_NEAR(h.rv.combCoef[3 * k], 0.67964f, 1e-5);
            EXPECT_NEAR(h.rv.combCoef[3 * k + 1], 0.64952f, 1e-5);
            EXPECT_NEAR(h.rv.combCoef[3 * k + 2], 0.60434f, 1e-5);
        }
        // Rings: 4 bytes per sample, two more than the lag, read point lag behind.
        EXPECT_EQ(s.rv.C[1].length, 4 * 2001);
        EXPECT_EQ(s.rv.C[1].outPoint, 8);
        // With three all-passes per channel, AP[5] is the last one of channel 1, whose lag is 73
        // samples: 73 + 2 = 75.
        EXPECT_EQ(h.rv.AP[5].length, 4 * 75);
        EXPECT_EQ(h.rv.AP[5].outPoint, 8);
        AXFXReverbStdShutdown(&s);
        AXFXReverbHiShutdownDpl2(&h);
    }
    EXPECT_EQ(fk_heap_live_blocks(), 0);
}

// Ten seconds is the longest accepted time, where the comb gains come closest to 1.
TEST_F(AxfxTest, TimeTenSecondsGains)
{
    AXFX_STDREVERB s;
    setStd(s, 0, 0, 10.0f, 0, 0);
    ASSERT_EQ(AXFXReverbStdInit(&s), 1);
    EXPECT_NEAR(s.rv.combCoef[0], 0.962118f, 1e-5); // 10^(-3 x 1789 / 320000)
    EXPECT_NEAR(s.rv.combCoef[1], 0.957766f, 1e-5);
    AXFXReverbStdShutdown(&s);
}

// ---- Range checks -------------------------------------------------------------

struct Params {
    f32 col, mix, time, damp, pre;
};
const Params kGood{0.5f, 0.5f, 1.0f, 0.5f, 0.0f};
// Each row moves one field just outside its range and leaves the others valid. The last row has a
// NaN time: both time < min and time > max are false for it, so a check written that way would let
// it through.
const Params kBad[] = {
    {-0.01f, 0.5f, 1, 0.5f, 0}, {1.01f, 0.5f, 1, 0.5f, 0},   {0.5f, -0.01f, 1, 0.5f, 0},
    {0.5f, 1.01f, 1, 0.5f, 0},  {0.5f, 0.5f, 0.009f, 0.5f, 0}, {0.5f, 0.5f, 10.5f, 0.5f, 0},
    {0.5f, 0.5f, 1, -0.01f, 0}, {0.5f, 0.5f, 1, 1.01f, 0},     {0.5f, 0.5f, 1, 0.5f, -0.001f},
    {0.5f, 0.5f, 1, 0.5f, 0.11f}, {0.5f, 0.5f, NAN, 0.5f, 0},
};
// The lowest and highest values that must still be accepted, so the limits themselves belong to
// the range.
const Params kEdges[] = {{0, 0, 0.01f, 0, 0}, {1, 1, 10, 1, 0.1f}};

TEST_F(AxfxTest, StandardReverbRefusesOutOfRange)
{
    for (auto& p : kBad) {
        AXFX_STDREVERB r;
        setStd(r, p.col, p.mix, p.time, p.damp, p.pre);
        EXPECT_EQ(AXFXReverbStdInit(&r), 0);
    }
    // An empty trace proves that the parameters are checked before the first allocation.
    EXPECT_EQ(fk_trace_count(), 0) << "allocated for refused parameters: " << fk_trace_text();
    for (auto& p : kEdges) {
        AXFX_STDREVERB r;
        setStd(r, p.col, p.mix, p.time, p.damp, p.pre);
        EXPECT_EQ(AXFXReverbStdInit(&r), 1);
        AXFXReverbStdShutdown(&r);
    }
}

TEST_F(AxfxTest, FourChannelReverbRefusesOutOfRange)
{
    for (auto& p : kBad) {
        AXFX_REVERBHI_DPL2 r;
        setHi(r, p.col, p.mix, p.time, p.damp, p.pre);
        if (kChecking)
            FK_EXPECT_PANIC("The value of specified parameter is out of range.", AXFXReverbHiInitDpl2(&r));
        else
            EXPECT_EQ(AXFXReverbHiInitDpl2(&r), 0);
        OSEnableInterrupts(); // a panic left Init with interrupts off
    }
    EXPECT_EQ(fk_trace_count(), 0);
    for (auto& p : kEdges) {
        AXFX_REVERBHI_DPL2 r;
        setHi(r, p.col, p.mix, p.time, p.damp, p.pre);
        EXPECT_EQ(AXFXReverbHiInitDpl2(&r), 1);
        AXFXReverbHiShutdownDpl2(&r);
    }
}

// Two identical effects get the same noise, and one of them is given a refused setting at frame
// 10. If Settings had disturbed a ring, a gain or a position, the outputs would part in one of the
// later frames.
TEST_F(AxfxTest, RefusedSettingsKeepTheEffectSounding)
{
    AXFX_STDREVERB a, b;
    setStd(a, 0.5f, 0.5f, 2.0f, 0.3f, 0.02f);
    setStd(b, 0.5f, 0.5f, 2.0f, 0.3f, 0.02f);
    ASSERT_EQ(AXFXReverbStdInit(&a), 1);
    ASSERT_EQ(AXFXReverbStdInit(&b), 1);
    std::mt19937 rng(5);
    std::uniform_int_distribution<s32> dist(-(1 << 23), 1 << 23);
    for (int f = 0; f < 30; f++) {
        if (f == 10) {
            fk_trace_clear();
            // The field keeps its bad value for the remaining frames, so the match with b also
            // shows that the callback runs on the converted values in rv and not on this one.
            a.time = 10.5f;
            EXPECT_EQ(AXFXReverbStdSettings(&a), 0);
            EXPECT_EQ(a.tempDisableFX, 0);
            EXPECT_EQ(fk_trace_count(), 0) << "rings touched: " << fk_trace_text();
        }
        StdBus x, y;
        for (auto& s : x.buf)
            s = dist(rng);
        // y.u was set from y's own storage, so this relies on the copy reusing it; both vectors
        // hold 480 samples and no growth is needed.
        y.buf = x.buf;
        x.run(a);
        y.run(b);
        ASSERT_EQ(x.buf, y.buf) << "frame " << f;
    }
    AXFXReverbStdShutdown(&a);
    AXFXReverbStdShutdown(&b);
}

// ---- Allocation failures --------------------------------------------------------

TEST_F(AxfxTest, StandardReverbAllocationFailureReleasesEverything)
{
    // Init makes 15 allocations, 12 rings and 3 pre-delay buffers, and each one in turn is made to
    // fail.
    for (int n = 0; n < 15; n++) {
        AXFX_STDREVERB r;
        setStd(r, 0.5f, 0.5f, 1.0f, 0.5f, 0.05f);
        fk_heap_fail_at(n);
        EXPECT_EQ(AXFXReverbStdInit(&r), 0) << "failing allocation " << n;
        EXPECT_EQ(fk_heap_live_blocks(), 0) << "failing allocation " << n;
        for (int i = 0; i < 6; i++)
            EXPECT_TRUE(r.rv.C[i].inputs == nullptr && r.rv.AP[i].inputs == nullptr);
        // The callback leaves the buffers of an effect without rings alone.
        StdBus bus;
        for (int i = 0; i < 480; i++)
            bus.buf[i] = i * 1000 - 7;
        const auto before = bus.buf;
        bus.run(r);
        EXPECT_EQ(bus.buf, before);
    }
    // A negative index switches the injected failure off, so that the next Init can succeed.
    fk_heap_fail_at(-1);
    // The same through Settings: the old rings are gone, the new ones failed.
    AXFX_STDREVERB r;
    setStd(r, 0.5f, 0.5f, 1.0f, 0.5f, 0.0f);
    ASSERT_EQ(AXFXReverbStdInit(&r), 1);
    r.preDelay = 0.1f;
    // Counted from this call, allocations 0 to 11 are the rings and 12 to 14 the pre-delay
    // buffers. Index 13 fails with thirteen new blocks already held, which all have to be given
    // back.
    fk_heap_fail_at(13);
    EXPECT_EQ(AXFXReverbStdSettings(&r), 0);
    EXPECT_EQ(r.tempDisableFX, 0);
    EXPECT_EQ(fk_heap_live_blocks(), 0);
    StdBus bus;
    // The dry path alone would turn this into about 0.6 x 0.5 x 12345 = 3703, so an unchanged
    // sample proves that the callback skipped. The disable flag is 0 here, so the skip comes from
    // the absent rings.
    bus.buf[0] = 12345;
    bus.run(r);
    EXPECT_EQ(bus.buf[0], 12345);
    EXPECT_EQ(AXFXReverbStdShutdown(&r), 1);
}

TEST_F(AxfxTest, FourChannelReverbAllocationFailure)
{
    // Four channels with three combs and three all-passes, plus four pre-delay buffers: 4 x 6 + 4
    // = 28 allocations.
    for (int n = 0; n < 28; n++) {
        AXFX_REVERBHI_DPL2 r;
        setHi(r, 0.5f, 0.5f, 1.0f, 0.5f, 0.05f);
        fk_heap_fail_at(n);
        if (kChecking) {
            FK_EXPECT_PANIC("Can't allocate the memory.", AXFXReverbHiInitDpl2(&r));
            OSEnableInterrupts();
            // After a panic Init has not returned, so there is no result or clean-up to check in
            // this build.
            continue;
        }
        EXPECT_EQ(AXFXReverbHiInitDpl2(&r), 0) << "failing allocation " << n;
        EXPECT_EQ(fk_heap_live_blocks(), 0) << "failing allocation " << n;
        HiBus bus;
        bus.ch[3][7] = 99;
        bus.run(r);
        EXPECT_EQ(bus.ch[3][7], 99);
    }
}

// ---- Standard reverb behaviour -----------------------------------------------------

TEST_F(AxfxTest, MixZeroIsTheDrySignalTimesPointSix)
{
    AXFX_STDREVERB r;
    setStd(r, 0.7f, 0.0f, 3.0f, 0.2f, 0.0f);
    ASSERT_EQ(AXFXReverbStdInit(&r), 1);
    const s32 in[] = {1000, -1000, 5, 1, -7, 0, 8388607, -2147483647 - 1};
    // The last value shows single precision at work: 0.6f is 10066330 / 2^24, and times 2^31 that
    // is 1288490240, where exact arithmetic would give 1288490188.8.
    const s32 out[] = {600, -600, 3, 0, -4, 0, 5033164, -1288490240}; // 0.6 x, truncated
    // Twenty frames are 3200 samples, well past the first comb's 1789, so wet signal leaking
    // through at mix 0 would show up.
    for (int f = 0; f < 20; f++) {
        StdBus bus;
        // Adding f moves the pattern by one sample each frame, so a value does not stay at the
        // same buffer position.
        for (int i = 0; i < 480; i++)
            bus.buf[i] = in[(i + f) % 8];
        bus.run(r);
        for (int i = 0; i < 480; i++)
            ASSERT_EQ(bus.buf[i], out[(i + f) % 8]) << "frame " << f << " sample " << i;
    }
    AXFXReverbStdShutdown(&r);
}

TEST_F(AxfxTest, StandardImpulseTimings)
{
    // coloration 0: all-passes are plain delays. The first wet sample comes
    // after the first comb (1789), the first all-pass (433 + 1) and the
    // second (149 + 1): 2373; it is 0.6 x 0.3 x the impulse. mix 1 leaves
    // no dry signal.
    struct Case {
        f32 pre;
        int first;
    } cases[] = {{0.0f, 2373}, {0.05f, 2373 + 1599}};
    for (auto& c : cases) {
        AXFX_STDREVERB r;
        setStd(r, 0.0f, 1.0f, 1.0f, 0.5f, c.pre);
        ASSERT_EQ(AXFXReverbStdInit(&r), 1);
        // Thirty frames are 4800 samples, enough to reach the later of the two expected positions,
        // 2373 + 1599 = 3972.
        auto out = stdImpulse(r, 1, 1000000, 30);
        EXPECT_EQ(firstNonZero(out[1]), c.first);
        EXPECT_EQ(out[1][c.first], 180000);
        EXPECT_EQ(firstNonZero(out[0]), -1) << "left answered an impulse in the right buffer";
        EXPECT_EQ(firstNonZero(out[2]), -1);
        AXFXReverbStdShutdown(&r);
    }
}

TEST_F(AxfxTest, AllPassDirectPathWorkedByHand)
{
    // coloration 0.5, mix 1, damping 0.5 (low-pass 1 - 0.45 = 0.55), no
    // pre-delay; impulse I = 10^6 at sample 0. It leaves the first comb at
    // sample 1789 (the second comb only at 1999). Each all-pass passes -g
    // times its input at once (its ring still silent), so at 1789:
    //   standard: 0.6 x (-g) x 0.3 x (-g) I       = 0.6 x 0.3 x 0.25 I = 45000
    //   four-channel: 0.6 x (-g) x 0.3 x (-g)(-g) I                    = -22500
    // and at 1790 the standard reverb's low-pass alone feeds the second
    // all-pass: 0.6 x (-g) x 0.55 x (-150000) = 24749.998 in single
    // precision, truncated to 24749.
    AXFX_STDREVERB s;
    setStd(s, 0.5f, 1.0f, 1.0f, 0.5f, 0.0f);
    ASSERT_EQ(AXFXReverbStdInit(&s), 1);
    // Twelve frames are 1920 samples: they reach past 1790 but end before the second comb answers
    // at 1999.
    auto out = stdImpulse(s, 0, 1000000, 12);
    EXPECT_EQ(firstNonZero(out[0]), 1789);
    EXPECT_EQ(out[0][1789], 45000);
    EXPECT_EQ(out[0][1790], 24749);
    AXFXReverbStdShutdown(&s);

    // The direct path does not wait for the all-pass rings, so the channels' different last
    // lengths have no effect on this first sample.
    for (int k = 0; k < 4; k++) {
        AXFX_REVERBHI_DPL2 h;
        setHi(h, 0.5f, 1.0f, 1.0f, 0.5f, 0.0f);
        ASSERT_EQ(AXFXReverbHiInitDpl2(&h), 1);
        bool chans[4] = {};
        chans[k] = true;
        auto hout = hiImpulse(h, chans, 1000000, 12);
        EXPECT_EQ(firstNonZero(hout[k]), 1789) << "channel " << k;
        EXPECT_EQ(hout[k][1789], -22500) << "channel " << k;
        AXFXReverbHiShutdownDpl2(&h);
    }
}

TEST_F(AxfxTest, StandardChannelsShareOneNetwork)
{
    std::vector<std::vector<s32>> resp;
    for (int k = 0; k < 3; k++) {
        AXFX_STDREVERB r;
        setStd(r, 0.6f, 0.8f, 1.5f, 0.4f, 0.01f);
        ASSERT_EQ(AXFXReverbStdInit(&r), 1);
        // Only the driven channel's output is kept; equal responses then show that the three
        // channels use the same lengths and gains.
        resp.push_back(stdImpulse(r, k, -3000000, 25)[k]);
        AXFXReverbStdShutdown(&r);
    }
    EXPECT_EQ(resp[0], resp[1]);
    EXPECT_EQ(resp[0], resp[2]);
    EXPECT_EQ(resp[0][0], -360000); // the dry share, 0.6 x (1 - 0.8)
}

TEST_F(AxfxTest, StandardSkipsWhileDisabledAndAfterShutdown)
{
    AXFX_STDREVERB r;
    setStd(r, 0.5f, 0.5f, 1.0f, 0.5f, 0.0f);
    ASSERT_EQ(AXFXReverbStdInit(&r), 1);
    StdBus bus;
    for (int i = 0; i < 480; i++)
        bus.buf[i] = 1000 + i;
    const auto before = bus.buf;
    // Set by hand while the rings still exist, so this checks the flag alone; the run after
    // Shutdown checks the absent rings with the flag clear.
    r.tempDisableFX = 1;
    bus.run(r);
    EXPECT_EQ(bus.buf, before);
    r.tempDisableFX = 0;
    EXPECT_EQ(AXFXReverbStdShutdown(&r), 1);
    EXPECT_EQ(AXFXReverbStdShutdown(&r), 1) << "a second shutdown frees nothing";
    EXPECT_EQ(fk_heap_live_blocks(), 0);
    bus.run(r);
    EXPECT_EQ(bus.buf, before);
}

// ---- Four-channel reverb behaviour --------------------------------------------------

TEST_F(AxfxTest, FourChannelImpulseStaysInItsChannel)
{
    // First wet sample: 1789 + 434 + 150 + (last all-pass + 1).
    const int first[4] = {2421, 2447, 2441, 2445};
    for (int k = 0; k < 4; k++) {
        AXFX_REVERBHI_DPL2 r;
        setHi(r, 0.0f, 1.0f, 1.0f, 0.5f, 0.0f);
        ASSERT_EQ(AXFXReverbHiInitDpl2(&r), 1);
        bool chans[4] = {};
        chans[k] = true;
        auto out = hiImpulse(r, chans, 1000000, 20);
        for (int j = 0; j < 4; j++) {
            if (j == k) {
                EXPECT_EQ(firstNonZero(out[j]), first[k]) << "channel " << k;
                EXPECT_EQ(out[j][first[k]], 180000);
            } else {
                EXPECT_EQ(firstNonZero(out[j]), -1) << "impulse in " << k << " reached " << j;
            }
        }
        AXFXReverbHiShutdownDpl2(&r);
    }
}

TEST_F(AxfxTest, FourChannelOutputsDecorrelate)
{
    AXFX_REVERBHI_DPL2 r;
    setHi(r, 0.7f, 0.6f, 2.0f, 0.3f, 0.0f);
    ASSERT_EQ(AXFXReverbHiInitDpl2(&r), 1);
    const bool all[4] = {true, true, true, true};
    // The four inputs are identical, so a difference between two outputs can come only from the
    // channels' own last all-pass.
    auto out = hiImpulse(r, all, 2000000, 25);
    for (int i = 0; i < 4; i++)
        for (int j = i + 1; j < 4; j++)
            EXPECT_NE(out[i], out[j]) << "channels " << i << " and " << j;
    AXFXReverbHiShutdownDpl2(&r);
}

TEST_F(AxfxTest, FourChannelPreDelayShiftsEveryFrame)
{
    // 0.01 s: T = 320, a delay of 319 samples; mix 1 leaves only the wet path.
    AXFX_REVERBHI_DPL2 plain, delayed;
    setHi(plain, 0.5f, 1.0f, 1.2f, 0.4f, 0.0f);
    setHi(delayed, 0.5f, 1.0f, 1.2f, 0.4f, 0.01f);
    ASSERT_EQ(AXFXReverbHiInitDpl2(&plain), 1);
    ASSERT_EQ(AXFXReverbHiInitDpl2(&delayed), 1);
    std::mt19937 rng(11);
    std::uniform_int_distribution<s32> dist(-(1 << 22), 1 << 22);
    std::vector<s32> a[4], b[4];
    for (int f = 0; f < 30; f++) {
        HiBus x, y;
        for (int k = 0; k < 4; k++) {
            for (auto& s : x.ch[k])
                s = dist(rng);
            y.ch[k] = x.ch[k];
        }
        x.run(plain);
        y.run(delayed);
        for (int k = 0; k < 4; k++) {
            a[k].insert(a[k].end(), x.ch[k].begin(), x.ch[k].end());
            b[k].insert(b[k].end(), y.ch[k].begin(), y.ch[k].end());
        }
    }
    for (int k = 0; k < 4; k++) {
        // With mix 1 there is no dry signal, so the delayed effect has nothing to put out for the
        // first 319 samples.
        for (int i = 0; i < 319; i++)
            ASSERT_EQ(b[k][i], 0);
        for (size_t i = 319; i < b[k].size(); i++)
            ASSERT_EQ(b[k][i], a[k][i - 319]) << "channel " << k << " sample " << i;
        // Guards against a comparison of two silent signals, which would pass the loop above for
        // the wrong reason.
        EXPECT_NE(firstNonZero(a[k]), -1);
    }
    AXFXReverbHiShutdownDpl2(&plain);
    AXFXReverbHiShutdownDpl2(&delayed);
}

TEST_F(AxfxTest, FourChannelSkipsWhileDisabled)
{
    AXFX_REVERBHI_DPL2 r;
    setHi(r, 0.5f, 0.5f, 1.0f, 0.5f, 0.02f);
    ASSERT_EQ(AXFXReverbHiInitDpl2(&r), 1);
    HiBus bus;
    for (int k = 0; k < 4; k++)
        for (int i = 0; i < 160; i++)
            bus.ch[k][i] = (k + 1) * 100000 + i;
    HiBus before = bus;
    r.tempDisableFX = 1;
    bus.run(r);
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(bus.ch[k], before.ch[k]);
    r.tempDisableFX = 0;
    // The same buffers must change once the flag is cleared, which shows that the flag was what
    // stopped the effect.
    bus.run(r);
    EXPECT_NE(bus.ch[0], before.ch[0]);
    AXFXReverbHiShutdownDpl2(&r);
    EXPECT_EQ(fk_heap_live_blocks(), 0);
}

TEST_F(AxfxTest, FourChannelNeedsTheDpl2Mode)
{
    AXFX_REVERBHI_DPL2 r;
    setHi(r, 0.5f, 0.5f, 1.0f, 0.5f, 0.0f);
    ASSERT_EQ(AXFXReverbHiInitDpl2(&r), 1);
    // Outside DPL2 the mixer hands over fewer buffers than four: the
    // optimised callback touches none of them (the checking one stops).
    for (u32 mode : {0u, 1u, 3u}) {
        fk_ax_set_mode(mode);
        HiBus bus;
        for (int k = 0; k < 4; k++)
            for (int i = 0; i < 160; i++)
                bus.ch[k][i] = 1000 * (k + 1) + i;
        const HiBus before = bus;
        // The count is cumulative, so the difference is what one callback adds. It has to be one
        // in both builds, the panicking one included.
        const u32 queries = fk_ax_mode_queries();
        if (kChecking) {
            FK_EXPECT_PANIC("AX mode isn't AX_MODE_DPL2. AX mode must be AX_MODE_DPL2 for using "
                            "AXFXReverbHiCallbackDpl2",
                            bus.run(r));
        } else {
            bus.run(r);
        }
        EXPECT_EQ(fk_ax_mode_queries() - queries, 1u) << "mode " << mode;
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(bus.ch[k], before.ch[k]) << "mode " << mode << " channel " << k;
    }
    // Back in DPL2 the effect runs again, asking the mode once per call.
    fk_ax_set_mode(AX_MODE_DPL2);
    HiBus bus;
    bus.ch[0][0] = 1000;
    const u32 queries = fk_ax_mode_queries();
    bus.run(r);
    EXPECT_EQ(fk_ax_mode_queries() - queries, 1u);
    // The rings are still silent at sample 0, so only the dry share is left: 1000 x 0.6 x (1 -
    // 0.5) = 300.
    EXPECT_EQ(bus.ch[0][0], 300);
    AXFXReverbHiShutdownDpl2(&r);
}

} // namespace
