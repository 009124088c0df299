// The performance overlay on the graphics bench: frames built with the
// collector's byte layout, the drawing folded into {colour, line width,
// type, vertices} records. Expected positions are worked by hand from the
// fake's clocks (bus 160 MHz, core 486 MHz: 8,100,000 core cycles per
// 60 Hz frame, 1,333,333 bus transactions at most per frame).
#include <fk_gtest.h>
#include <fk_gx.h>
#include <fk_perf.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

// Colours compared and printed by gtest (found by argument lookup).
inline bool operator==(GXColor a, GXColor b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }
// The casts matter: a u8 channel sent to a stream prints as a character, not as a number.
inline void PrintTo(GXColor c, std::ostream* os)
{
    *os << "(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << "," << int(c.a) << ")";
}

namespace {

using fk::perf::Collector;
using fk::perf::DrawRecord;

constexpr u32 kFrame = 8100000;
// Full scale of the bandwidth band, which is 140 high: this many counts in one frame time fill it,
// half as many reach 70.
constexpr u32 kMaxBus = 1333333;

const GXColor kBackground{200, 200, 200, 200};
const GXColor kFrameColor{25, 25, 25, 200};
const GXColor kFull{255, 0, 255, 200};
const GXColor kCache{0, 150, 0, 200};
const GXColor kConnect{0, 0, 0, 200};
const GXColor kBWBar{50, 50, 50, 200};
const GXColor kIPCBar{0, 0, 90, 170};
// Shared by the transform and the rasteriser band, so a search by this colour finds two records
// while both are on.
const GXColor kGPUBar{90, 0, 0, 170};
const GXColor kIPC{200, 100, 0, 170};
const GXColor kGP{0, 100, 255, 200};
// The colour key draws these from index 0 upwards. The counters in the bandwidth test tie kCP to
// entry 0, kCPURD to 2 and kFI to 9.
const GXColor kBus[10] = {{200, 0, 200, 200}, {0, 200, 0, 200},   {255, 255, 0, 200}, {0, 100, 100, 200},
                          {200, 0, 0, 200},   {150, 150, 50, 200}, {255, 255, 255, 200}, {0, 0, 200, 200},
                          {0, 255, 255, 200}, {200, 100, 100, 200}};
const GXColor kXF{0, 200, 0, 170};
const GXColor kRasIdle{200, 200, 0, 170};

// Comparing bit patterns is stricter than comparing floats: it tells -0 from +0 and shows a
// difference in the last bit.
u32 bits(f32 f)
{
    u32 u;
    std::memcpy(&u, &f, 4);
    return u;
}

int gameDrawInits;
void gameDrawInit() { gameDrawInits++; }

std::vector<DrawRecord> withColor(const std::vector<DrawRecord>& all, GXColor c)
{
    std::vector<DrawRecord> out;
    for (const DrawRecord& r : all)
        if (r.color == c)
            out.push_back(r);
    return out;
}

// A quad's x and y ranges from its four corners.
struct Box {
    f32 x0, x1, y0, y1;
};
// Relies on the corner order bottom left, top left, top right, bottom right: corners 0 and 2 give
// the x range, 0 and 1 the y range. The drawn direction is kept, so y1 is below y0 for a bar that
// hangs down.
Box box(const DrawRecord& r)
{
    EXPECT_EQ(r.type, GX_QUADS);
    EXPECT_EQ(r.vertices.size(), 4u);
    Box b{r.vertices[0].x, r.vertices[2].x, r.vertices[0].y, r.vertices[1].y};
    return b;
}

class PerfDrawTest : public fk::FkTest {
protected:
    // The draw switches are global to the overlay and outlive a test, so each test starts with all
    // four bands on, the colour key off and the scale automatic.
    void SetUp() override
    {
        fk::FkTest::SetUp();
        gameDrawInits = 0;
        PERFSetDrawBWBarKey(FALSE);
        PERFSetDrawBWBar(TRUE);
        PERFSetDrawCPUBar(TRUE);
        PERFSetDrawXFBars(TRUE);
        PERFSetDrawRASBar(TRUE);
        PERFSetDrawFrames(3);
        PERFSetDrawFrames(0);
    }

    // Three events (types 0, 1, 2), installed with the frame.
    void threeEvents()
    {
        ev0 = c.event(PERF_CPU_EVENT, GXColor{10, 20, 30, 255});
        ev1 = c.event(PERF_CPU_GP_EVENT, GXColor{40, 50, 60, 255});
        ev2 = c.event(PERF_GP_EVENT, GXColor{70, 80, 90, 255});
    }

    // Init, pre-draw, then the stream and transcript of the dump alone.
    std::vector<DrawRecord> draw(u32 length, u32 time2 = 0)
    {
        // Samples and events must be filled in before this call, since it installs the frame and
        // draws it in one go.
        c.install(length, time2);
        __PERFDrawInit(gameDrawInit);
        PERFPreDraw();
        // Drops what the set-up produced, so record 0 is the background quad and the tests can
        // address records by index.
        fk_gx_stream_clear();
        fk_trace_clear();
        PERFDumpScreen();
        return fk::perf::drawRecords();
    }

    Collector c;
    u8 ev0 = 0, ev1 = 0, ev2 = 0;
};

TEST_F(PerfDrawTest, PreDrawSetsUpFlatColoursAndTheProjection)
{
    threeEvents();
    c.install(kFrame, 0);
    __PERFDrawInit(gameDrawInit);
    fk_trace_clear();
    PERFPreDraw();
    const f32* m = fk_gx_projection_matrix();
    EXPECT_EQ(fk_gx_projection_type(), GX_ORTHOGRAPHIC);
    // 0.003125 is 2 / 640, and with the offset of -0.95 x = 0 lands 16 units inside the left edge
    // of a 640 wide screen.
    EXPECT_EQ(bits(m[0]), bits(0.003125f));
    EXPECT_EQ(bits(m[3]), bits(-0.95f));
    // The bits of 2 / 480 as a float. The scale is positive, so y grows upwards.
    EXPECT_EQ(bits(m[5]), 0x3B888889u);
    // One bit away from -0.875. The exact pattern pins down the rounding of the calculation, which
    // a tolerance would let through.
    EXPECT_EQ(bits(m[7]), 0xBF600001u);
    EXPECT_EQ(m[10], 1.0f);
    EXPECT_EQ(m[15], 1.0f);
    for (int i : {1, 2, 4, 6, 8, 9, 11, 12, 13, 14})
        EXPECT_EQ(bits(m[i]), 0u) << i;
    EXPECT_STREQ(fk_trace_text(), "GXSetProjection 1 | GXClearVtxDesc | GXInvalidateVtxCache | "
                                  "GXSetBlendMode 1 4 5 0 | GXSetZCompLoc 0 | GXSetNumChans 1 | "
                                  "GXSetChanCtrl 4 0 0 0 0 0 2 | GXSetTevOrder 0 255 255 4 | "
                                  "GXSetTevOp 0 4 | GXSetNumTexGens 0 | GXSetNumTevStages 1 | "
                                  "GXSetZMode 0 7 0 | GXSetVtxDesc 9 1 | GXSetVtxAttrFmt 0 9 1 4 0");
    EXPECT_EQ(fk_gx_stream_size(), 0u);
}

TEST_F(PerfDrawTest, FrameBoxBandsAndSeparators)
{
    threeEvents();
    // 2.5 frame times: auto-scale gives 3 frames.
    const auto recs = draw(kFrame * 5 / 2, kFrame);
    EXPECT_EQ(fk_gx_pos_matrix_id(), u32(GX_PNMTX0));
    EXPECT_EQ(fk_gx_pos_matrix_count(), 1);
    const f32* id = fk_gx_pos_matrix();
    // A 3x4 identity matrix has its ones at 0, 5 and 10, so positions reach the projection
    // unchanged.
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(id[i], (i == 0 || i == 5 || i == 10) ? 1.0f : 0.0f);

    ASSERT_GE(recs.size(), 9u);
    // Rows are 7 apart, and the event area takes one row more than there are events: 7 * (3 + 1) =
    // 28.
    const f32 H = 28;
    // The 616 wide area stands for 3 frames and the recorded frame lasted 2.5 of them, so it ends
    // at about 513.33.
    const f32 L = 616.0f * 2.5f / 3.0f;
    // Background.
    EXPECT_EQ(recs[0].color, kBackground);
    ASSERT_EQ(recs[0].vertices.size(), 4u);
    const f32 bg[4][2] = {{0, 0}, {0, H}, {616, H}, {616, 0}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(recs[0].vertices[i].x, bg[i][0]);
        EXPECT_EQ(recs[0].vertices[i].y, bg[i][1]);
        EXPECT_EQ(recs[0].vertices[i].z, -1.0f);
    }
    // Outline and separators at width 12.
    EXPECT_EQ(recs[1].color, kFrameColor);
    EXPECT_EQ(recs[1].type, GX_LINES);
    EXPECT_EQ(recs[1].lineWidth, 12u);
    EXPECT_EQ(recs[1].vertices.size(), 8u);
    // Three frames need two separators, two vertices each, at 616 / 3 and 2 * 616 / 3.
    ASSERT_EQ(recs[2].vertices.size(), 4u);
    EXPECT_EQ(recs[2].type, GX_LINES);
    EXPECT_NEAR(recs[2].vertices[0].x, 205.33, 0.01);
    EXPECT_NEAR(recs[2].vertices[2].x, 410.67, 0.01);
    EXPECT_EQ(recs[2].vertices[1].y, H);
    // Frame length and second time at width 32.
    EXPECT_EQ(recs[3].color, kFull);
    EXPECT_EQ(recs[3].lineWidth, 32u);
    EXPECT_NEAR(recs[3].vertices[1].x, L, 1e-3);
    EXPECT_EQ(recs[4].color, kCache);
    EXPECT_NEAR(recs[4].vertices[1].x, 616.0 / 3, 1e-3);
    // Bands.
    const struct {
        GXColor color;
        f32 y0, y1;
    } bands[] = {{kBWBar, 35, 175}, {kIPCBar, 182, 232}, {kGPUBar, 239, 289}, {kGPUBar, 296, 346}};
    // Record 7 is left out because the CPU band's midline is drawn right after that band; it is
    // checked below.
    const DrawRecord* band[4] = {&recs[5], &recs[6], &recs[8], &recs[9]};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(band[i]->color, bands[i].color);
        const Box b = box(*band[i]);
        EXPECT_EQ(b.x0, 0.0f);
        EXPECT_NEAR(b.x1, L, 1e-3);
        EXPECT_EQ(b.y0, bands[i].y0);
        EXPECT_EQ(b.y1, bands[i].y1);
    }
    // The CPU band's midline at width 6.
    EXPECT_EQ(recs[7].color, kConnect);
    EXPECT_EQ(recs[7].lineWidth, 6u);
    // 207 is the middle of the CPU band, 182 to 232.
    EXPECT_EQ(recs[7].vertices[0].y, 28.0f + 179.0f);
    // Without samples the overlay is exactly these ten records. The tests below look for sample
    // bars and event lines from record 10 on.
    EXPECT_EQ(recs.size(), 10u);

    // Every primitive's colour is set on colour channel 0 with alpha.
    ASSERT_GE(fk_gx_mat_color_count(), 9);
    for (int i = 0; i < fk_gx_mat_color_count(); i++)
        EXPECT_EQ(fk_gx_mat_color(i)->chan, u32(GX_COLOR0A0));
}

TEST_F(PerfDrawTest, FixedFrameCountAndAutoScale)
{
    threeEvents();
    PERFSetDrawFrames(4);
    auto recs = draw(kFrame * 5 / 2);
    // Four frames across give three separators, at 154, 308 and 462, although the frame itself
    // would scale to 3.
    ASSERT_EQ(recs[2].vertices.size(), 6u);
    EXPECT_NEAR(recs[2].vertices[0].x, 154.0, 1e-3);
    EXPECT_NEAR(recs[2].vertices[4].x, 462.0, 1e-3);
    // 0: auto-scale again (one frame's length: no separators).
    PERFSetDrawFrames(0);
    fk_gx_stream_clear();
    c = Collector();
    threeEvents();
    recs = draw(kFrame / 2);
    // With one frame across there are no separators, so the frame length moves up to index 2. Half
    // a frame ends at 616 / 2 = 308.
    EXPECT_EQ(recs[2].color, kFull);
    EXPECT_NEAR(recs[2].vertices[1].x, 308.0, 1e-3);
}

TEST_F(PerfDrawTest, NothingWithoutACallback)
{
    threeEvents();
    const size_t s = c.sample(ev1);
    c.times(s, 100, 200000, 300000, 900000);
    // The installed sample is complete, so an empty stream can only come from the null callback
    // and not from a lack of data.
    c.install(kFrame, 0);
    __PERFDrawInit(nullptr);
    fk_trace_clear();
    PERFDumpScreen();
    EXPECT_EQ(fk_gx_stream_size(), 0u);
    EXPECT_EQ(fk_trace_count(), 0);
    EXPECT_EQ(fk_gx_mat_color_count(), 0);
}

TEST_F(PerfDrawTest, BandwidthBarsStackAndSkipLowCounters)
{
    threeEvents();
    const size_t s = c.sample(PERF_BANDWIDTH_SAMPLE);
    // One frame's time in a frame of one frame time (2 across): x 0 to 308.
    c.times(s, 0, 0, 0, kFrame);
    c.bus(s, fk::perf::kCP, 1000, 1000 + kMaxBus / 2);      // 70 high
    c.bus(s, fk::perf::kTC, 0, 5000);                        // 0.52: skipped
    c.bus(s, fk::perf::kCPURD, 7, 7 + kMaxBus / 7);          // 20 high
    c.bus(s, fk::perf::kDSP, 0, kMaxBus / 140);              // 1.0: skipped
    // The FI pair wrapped: 1,333,332 counts, drawn as half, 70 high.
    c.bus(s, fk::perf::kFI, 0xFFF00000u, 0xFFF00000u + 1333332u);
    // Copied before drawing, to show that the dump writes nothing back into the sample.
    const PERFSample before = c.samples()[s];

    const auto recs = draw(kFrame);
    std::vector<Box> bars;
    std::vector<GXColor> colors;
    for (size_t i = 10; i < recs.size(); i++) {
        bars.push_back(box(recs[i]));
        colors.push_back(recs[i].color);
    }
    ASSERT_EQ(bars.size(), 3u);
    EXPECT_EQ(colors[0], kBus[0]);
    EXPECT_EQ(colors[1], kBus[2]);
    EXPECT_EQ(colors[2], kBus[9]);
    const f32 H = 28;
    EXPECT_EQ(bars[0].y0, H + 7);
    EXPECT_NEAR(bars[0].y1, H + 7 + 70, 1e-3);
    // Each bar starts exactly where the last drawn one ended, and skipped counters leave no gap.
    // The sum isn't cut to the band: 70 + 20 + 70 is 160 in a band of 140.
    EXPECT_EQ(bars[1].y0, bars[0].y1);
    EXPECT_NEAR(bars[1].y1 - bars[1].y0, 20.0, 1e-3);
    EXPECT_EQ(bars[2].y0, bars[1].y1);
    EXPECT_NEAR(bars[2].y1 - bars[2].y0, 70.0 * 1333332 / 1333333, 1e-3);
    for (const Box& b : bars) {
        EXPECT_EQ(b.x0, 0.0f);
        EXPECT_NEAR(b.x1, 308.0, 1e-3);
    }
    // The sample is untouched, and a redraw draws the same.
    EXPECT_EQ(std::memcmp(&before, &c.samples()[s], sizeof before), 0);
    fk_gx_stream_clear();
    PERFDumpScreen();
    const auto again = fk::perf::drawRecords();
    ASSERT_EQ(again.size(), recs.size());
    // If the dump changed its input, for example by storing the halved count, the second drawing
    // would have other heights.
    for (size_t i = 0; i < recs.size(); i++)
        for (size_t v = 0; v < recs[i].vertices.size(); v++)
            EXPECT_EQ(bits(again[i].vertices[v].y), bits(recs[i].vertices[v].y));
}

TEST_F(PerfDrawTest, CpuTransformAndRasteriserBars)
{
    threeEvents();
    const size_t s = c.sample(PERF_BANDWIDTH_SAMPLE);
    // The second of two frames. A length of 2 * kFrame scales to 3 frames across, so the bars run
    // from 616 / 3 to 2 * 616 / 3.
    c.times(s, 0, 0, kFrame, 2 * kFrame);
    c.pair(s, fk::perf::kInstructions, 5, 5 + kFrame);       // 0.5 x 50 x 1 = 25
    c.pair(s, fk::perf::kCacheMiss, 0, kFrame / 10);         // 5, hanging from the top
    // These 400,000 graphics cycles are the divisor for the transform and rasteriser bars. The two
    // transform counts below add up to 200,000, so that bar is 50 * 200,000 / 400,000 = 25 high.
    c.pair(s, fk::perf::kGpCycles, 1000, 1000 + 400000);
    c.pair(s, fk::perf::kXfIn0, 0, 100000);
    c.pair(s, fk::perf::kXfIn1, 0xFFFFFFFFu, 99999);         // wrapped: 100000
    c.pair(s, fk::perf::kRasIdle, 0, 100000);                // 50 x 1/4
    const auto recs = draw(kFrame * 2);
    const f32 H = 28;
    const struct {
        GXColor color;
        // The miss bar starts at the band's top edge, 28 + 204 = 232, and goes down by 5, so its
        // y0 is the larger value.
        f32 y0, y1;
    } want[] = {{kIPC, H + 154, H + 179}, {kCache, H + 204, H + 199}, {kXF, H + 211, H + 236}, {kRasIdle, H + 268, H + 280.5f}};
    ASSERT_EQ(recs.size(), 10u + 4u);
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        const DrawRecord& r = recs[10 + i];
        EXPECT_EQ(r.color, want[i].color);
        const Box b = box(r);
        EXPECT_NEAR(b.x0, 616.0 / 3, 1e-3);
        EXPECT_NEAR(b.x1, 2 * 616.0 / 3, 1e-3);
        EXPECT_NEAR(b.y0, want[i].y0, 1e-3);
        EXPECT_NEAR(b.y1, want[i].y1, 1e-3);
    }
}

// Bandwidth and CPU bars divide by the sample's length, transform and rasteriser bars by its
// graphics cycles. When a divisor is zero, the pair that needs it must vanish while the other pair
// is still drawn.
TEST_F(PerfDrawTest, ZeroDenominatorsDrawNoBars)
{
    struct Row {
        const char* name;
        u32 gpStart, gpEnd, cyclesStart, cyclesEnd;
        size_t bars;
    };
    // In the last row the end lies before the start, so the unsigned length is 4,289,967,296
    // cycles, about 530 frames. A million bus counts spread over that give a height of about 0.2,
    // which is skipped.
    const Row rows[] = {
        {"zero-length sample", 5000, 5000, 0, 1000, 2},  // transform and rasteriser only
        {"graphics cycles still", 0, kFrame, 77, 77, 4},  // bandwidth x2, CPU x2
        {"both", 123, 123, 9, 9, 0},
        {"wrapped sample", 6000000, 1000000, 0, 1000, 2},  // bandwidth and CPU bars below 1
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        fk_reset();
        c = Collector();
        threeEvents();
        const size_t s = c.sample(PERF_BANDWIDTH_SAMPLE);
        c.times(s, 0, 0, r.gpStart, r.gpEnd);
        c.bus(s, fk::perf::kCP, 0, 1000000);
        c.bus(s, fk::perf::kVI, 0, 1000000);
        c.pair(s, fk::perf::kInstructions, 0, 4000000);
        c.pair(s, fk::perf::kCacheMiss, 0, 4000000);
        c.pair(s, fk::perf::kGpCycles, r.cyclesStart, r.cyclesEnd);
        c.pair(s, fk::perf::kRasIdle, 0, 500);
        const auto recs = draw(kFrame);
        ASSERT_EQ(recs.size(), 10u + r.bars);
        for (const DrawRecord& d : recs)
            for (const auto& v : d.vertices) {
                // A division by zero that slipped through would show up here as an infinite or NaN
                // coordinate.
                EXPECT_TRUE(std::isfinite(v.x) && std::isfinite(v.y));
                EXPECT_LE(std::fabs(v.y), 1000.0f);
            }
    }
}

TEST_F(PerfDrawTest, EventTypes)
{
    threeEvents();
    // The overlay draws nothing for type 7, but the event still takes a row, which raises the
    // event area to 7 * 5 = 35.
    const u8 other = c.event(7, GXColor{1, 2, 3, 4});
    const u32 cpu0 = kFrame / 10, cpu1 = kFrame / 5, gp0 = kFrame / 4, gp1 = kFrame / 2;
    // Units per core cycle.
    const f32 x = 616.0f / (2 * kFrame); // one frame time: 2 across
    // Type 0 with a second-cache part.
    size_t s = c.sample(ev0);
    c.times(s, cpu0, cpu1, gp0, gp1);
    // Drawn over the event's own line: it starts at the same point and is as long as the counted
    // kFrame / 20.
    c.pair(s, fk::perf::kCache2Miss, 10, 10 + kFrame / 20);
    // Type 1, alternate starts selected, no counters.
    s = c.sample(ev1);
    c.times(s, cpu0, cpu1, gp0, gp1);
    // Only the graphics line and the connectors use the alternate starts. The event's row still
    // begins at cpu0.
    c.set(s, fk::perf::kGpSelect, 1);
    c.set(s, fk::perf::kCpuAlt, kFrame / 8);
    c.set(s, fk::perf::kGpStartAlt, kFrame / 3);
    // Type 1 whose graphics end is 0: the row only.
    s = c.sample(ev1);
    c.times(s, cpu0, cpu1, gp0, 0);
    // Type 2: graphics line even with end 0.
    s = c.sample(ev2);
    c.times(s, cpu0, cpu1, gp0, 0);
    // Another type, and an id beyond the table: nothing.
    s = c.sample(other);
    c.times(s, cpu0, cpu1, gp0, gp1);
    s = c.sample(9);
    c.times(s, cpu0, cpu1, gp0, gp1);

    const auto all = draw(kFrame);
    const std::vector<DrawRecord> recs(all.begin() + 10, all.end());
    const f32 H = 7 * 5; // four events
    struct Want {
        GXColor color;
        u32 width;
        std::vector<std::array<f32, 2>> v;
    };
    // In sample order. Event rows lie at 7 times the id plus one, graphics lines at the top of the
    // area. The connector is two lines, from graphics start to CPU start and from graphics end to
    // CPU end.
    const std::vector<Want> want = {
        {{10, 20, 30, 255}, 32, {{cpu0 * x, 7}, {cpu1 * x, 7}}},
        {kCache, 32, {{cpu0 * x, 7}, {(cpu0 + kFrame / 20) * x, 7}}},
        {{40, 50, 60, 255}, 32, {{cpu0 * x, 14}, {cpu1 * x, 14}}},
        {kGP, 32, {{kFrame / 3 * x, H}, {gp1 * x, H}}},
        {kConnect, 6, {{kFrame / 3 * x, H}, {kFrame / 8 * x, 14}, {gp1 * x, H}, {cpu1 * x, 14}}},
        {{40, 50, 60, 255}, 32, {{cpu0 * x, 14}, {cpu1 * x, 14}}},
        {kGP, 32, {{gp0 * x, H}, {0, H}}},
    };
    ASSERT_EQ(recs.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(recs[i].color, want[i].color);
        EXPECT_EQ(recs[i].type, GX_LINES);
        EXPECT_EQ(recs[i].lineWidth, want[i].width);
        ASSERT_EQ(recs[i].vertices.size(), want[i].v.size());
        for (size_t k = 0; k < want[i].v.size(); k++) {
            EXPECT_NEAR(recs[i].vertices[k].x, want[i].v[k][0], 1e-3);
            EXPECT_EQ(recs[i].vertices[k].y, want[i].v[k][1]);
        }
    }
}

TEST_F(PerfDrawTest, LongFramesStayOnTheScreen)
{
    threeEvents();
    // 2^32 / 616 is about 6.97 million cycles, less than one frame. Scaling these times with a
    // 32-bit product would wrap and put the lines in the wrong place.
    const size_t s = c.sample(ev1);
    // Far beyond 2^32 / 616 cycles.
    c.times(s, 0xC0000000u, 0xE0000000u, 0xD0000000u, 0xEFFFFFFFu);
    const auto recs = draw(0xF0000000u);
    // 0xF0000000 / 8,100,000 + 1 = 498 frames: 497 separators.
    EXPECT_EQ(recs[2].vertices.size(), 2u * 497);
    for (const DrawRecord& r : recs)
        for (const auto& v : r.vertices) {
            EXPECT_GE(v.x, 0.0f);
            EXPECT_LE(v.x, 616.0f);
        }
    // About 491.9. The range check alone would miss a wrapped product that happened to land on the
    // screen.
    EXPECT_NEAR(recs[10].vertices[0].x, 616.0 * 0xC0000000u / (498.0 * kFrame), 1e-2);
}

TEST_F(PerfDrawTest, FrameScaleAboveThirtyTwoBits)
{
    threeEvents();
    // 0xFFFFFFFF / 8,100,000 + 1 = 531 frames: the scale is 4,301,100,000
    // cycles, above 2^32.
    const auto recs = draw(0xFFFFFFFFu);
    ASSERT_GE(recs.size(), 4u);
    ASSERT_EQ(recs[2].vertices.size(), 2u * 530);
    // The last separator is one frame short of the right edge, at about 614.84. A scale cut to 32
    // bits would be only 6,132,704 cycles and push it far off the screen.
    EXPECT_NEAR(recs[2].vertices.back().x, 616.0 * 530 / 531, 1e-2);
    EXPECT_NEAR(recs[3].vertices[1].x, 616.0 * 0xFFFFFFFFu / (531.0 * kFrame), 1e-2);
    for (const DrawRecord& r : recs)
        for (const auto& v : r.vertices) {
            EXPECT_GE(v.x, 0.0f);
            EXPECT_LE(v.x, 616.0f);
        }
}

TEST_F(PerfDrawTest, ColourKey)
{
    threeEvents();
    PERFSetDrawBWBarKey(TRUE);
    const auto recs = draw(kFrame);
    ASSERT_EQ(recs.size(), 10u + 10u);
    // The key starts at the lower edge of the bandwidth band, 28 + 7.
    f32 y = 35;
    for (int i = 0; i < 10; i++) {
        const Box b = box(recs[10 + i]);
        EXPECT_EQ(recs[10 + i].color, kBus[i]);
        // 616 * 29 / 30: the key takes the last thirtieth of the width.
        EXPECT_NEAR(b.x0, 595.4667, 1e-4);
        EXPECT_EQ(b.x1, 616.0f);
        EXPECT_EQ(b.y0, y);
        // kMaxBus / 10 rounds down to 133,333, so each field is a hair under 14 high. That is why
        // y is carried on from the last field and not computed as 35 + 14 * i.
        EXPECT_NEAR(b.y1 - b.y0, 140.0 * (kMaxBus / 10) / kMaxBus, 1e-4);
        y = b.y1;
    }
}

TEST_F(PerfDrawTest, SettersAndTogglers)
{
    struct Row {
        const char* name;
        void (*set)(BOOL);
        void (*toggle)();
        GXColor band;
    };
    const Row rows[] = {
        {"bandwidth", PERFSetDrawBWBar, PERFToggleDrawBWBar, kBWBar},
        {"cpu", PERFSetDrawCPUBar, PERFToggleDrawCPUBar, kIPCBar},
        {"transform", PERFSetDrawXFBars, PERFToggleDrawXFBars, kGPUBar},
        {"rasteriser", PERFSetDrawRASBar, PERFToggleDrawRASBar, kGPUBar},
    };
    threeEvents();
    c.install(kFrame, 0);
    __PERFDrawInit(gameDrawInit);
    PERFPreDraw();
    // Redraws the same frame and counts the records of one colour. The stream is cleared first, or
    // the records of earlier drawings would be counted again.
    const auto count = [](GXColor band) {
        fk_gx_stream_clear();
        PERFDumpScreen();
        return withColor(fk::perf::drawRecords(), band).size();
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const size_t on = count(r.band);
        r.toggle();
        // One less rather than zero, because the transform and rasteriser bands share a colour:
        // switching one off leaves the other.
        EXPECT_EQ(count(r.band), on - 1);
        r.toggle();
        EXPECT_EQ(count(r.band), on);
        r.set(FALSE);
        EXPECT_EQ(count(r.band), on - 1);
        // Back on for the next row, whose first count needs all bands.
        r.set(TRUE);
    }
    PERFToggleDrawBWBarKey();
    // No samples are installed, so this colour can only come from the key.
    EXPECT_EQ(count(kBus[3]), 1u);
    PERFToggleDrawBWBarKey();
    EXPECT_EQ(count(kBus[3]), 0u);
}

TEST_F(PerfDrawTest, PostDrawRestoresTheGamesProjection)
{
    threeEvents();
    c.install(kFrame, 0);
    __PERFDrawInit(gameDrawInit);

    // A perspective game sees the perspective matrix rebuilt.
    Mtx44 persp = {{1.5f, 0, 0.25f, 0}, {0, 2.0f, -0.5f, 0}, {0, 0, -1.01f, -2.02f}, {0, 0, -1, 0}};
    GXSetProjection(persp, GX_PERSPECTIVE);
    PERFPreDraw();
    PERFPostDraw();
    EXPECT_EQ(fk_gx_projection_type(), GX_PERSPECTIVE);
    EXPECT_EQ(std::memcmp(fk_gx_projection_matrix(), persp, sizeof persp), 0);
    // Initialisation and the first pair of calls together run the game's callback once; the second
    // pair adds one more.
    EXPECT_EQ(gameDrawInits, 1);

    // An orthographic one stays orthographic.
    Mtx44 ortho = {{0.01f, 0, 0, -1}, {0, 0.02f, 0, 1}, {0, 0, -0.001f, -0.5f}, {0, 0, 0, 1}};
    GXSetProjection(ortho, GX_ORTHOGRAPHIC);
    PERFPreDraw();
    PERFPostDraw();
    EXPECT_EQ(fk_gx_projection_type(), GX_ORTHOGRAPHIC);
    EXPECT_EQ(std::memcmp(fk_gx_projection_matrix(), ortho, sizeof ortho), 0);
    EXPECT_EQ(gameDrawInits, 2);
}

} // namespace
