/* The performance overlay: the collector's current frame drawn over the
 * game's picture as a timeline (one row per event, the graphics
 * processor's work on the top edge, lines joining the two, separators at
 * each 60 Hz frame boundary) with stacked bars of bus bandwidth, CPU
 * instructions per cycle, transform-unit input and rasteriser idle time,
 * and an optional colour key.
 *
 * Layout: positions (x, y, -1) in vertex format 0; x = 616 x time /
 * DrawFrameMax (time in core cycles); the projection maps x to
 * x / 320 - 0.95 and y to y / 240 - 0.875. Event e's row lies at
 * y = 7 (e + 1), the graphics work at H = 7 (events + 1); above the frame
 * box the bandwidth band (H+7 .. H+147), the CPU band (H+154 .. H+204),
 * the transform band (H+211 .. H+261) and the rasteriser band
 * (H+268 .. H+318). Each primitive's flat colour is the channel's material
 * colour, set before it.
 *
 * What the code makes sure of:
 *  - positions and bar heights are computed in floating point (cycle
 *    counts reach 2^32; 616 x time does not fit 32 bits), and the frame
 *    width in cycles (DrawFrameMax) in 64 bits;
 *  - a bar whose denominator is 0 (a sample whose graphics start equals
 *    its end, a graphics-cycle pair that did not move) is not drawn, nor
 *    are a sample's bandwidth bars when the bus clock gives no maximum;
 *  - counter and time differences are taken modulo 2^32 (a counter that
 *    wrapped gives its true difference); the FI pair counts half its
 *    difference, computed without touching the collector's sample, so a
 *    redraw of the same frame draws the same bars;
 *  - a sample whose event id is neither below PERFNumEvents nor 0xFF is
 *    skipped (it would index past the event table); missing frame or
 *    sample tables draw nothing;
 *  - at most 32767 separators are drawn (one primitive's vertex count);
 *  - PERFPostDraw gives the game back its projection with the type it
 *    had: an orthographic projection stays orthographic. */
#define MV_MODULE_FILE "perfdraw"
#include <marvesk/gx/GX.h>
#include <marvesk/os/OS.h>
#include <marvesk/perf/perf.h>

/* Width of the timeline in projection units. */
#define FRAME_W 616.0f
/* Rows are 7 units apart. */
#define ROW_H 7.0f
#define Z (-1.0f)

/* Bands above the frame box, from H. */
#define BW_BOTTOM 7.0f
#define BW_HEIGHT 140.0f
#define CPU_BOTTOM 154.0f
#define CPU_TOP 204.0f
#define CPU_MID 179.0f
#define XF_BOTTOM 211.0f
#define RAS_BOTTOM 268.0f
#define BAR_HEIGHT 50.0f

/* The key's left edge (616 x 29/30). */
#define KEY_LEFT 595.4667f

#define MAX_SEPARATORS 32767u

#define BUS_COUNTERS 10
#define BUS_FI 9

/* Line widths (in the line-size register's units). */
#define OUTLINE_WIDTH 12
#define WORK_WIDTH 32
#define CONNECT_WIDTH 6

static BOOL bDrawBWBarKey = FALSE;
static BOOL bDrawBWBar = TRUE;
static BOOL bDrawCPUBar = TRUE;
static BOOL bDrawXFBars = TRUE;
static BOOL bDrawRASBar = TRUE;
static BOOL bAutoScale = TRUE;
static u32 DrawNumFrames = 3;

static const GXColor DrawFrameBGColor = {200, 200, 200, 200};
static const GXColor DrawFrameColor = {25, 25, 25, 200};
static const GXColor DrawFullColor = {255, 0, 255, 200};
static const GXColor DrawCPUCacheColor = {0, 150, 0, 200};
static const GXColor DrawConnectColor = {0, 0, 0, 200};
static const GXColor DrawBWBarColor = {50, 50, 50, 200};
static const GXColor DrawIPCBarColor = {0, 0, 90, 170};
static const GXColor DrawGPUBarColor = {90, 0, 0, 170};
static const GXColor DrawIPCColor = {200, 100, 0, 170};
static const GXColor DrawGPColor = {0, 100, 255, 200};
static const GXColor DrawCPColor = {200, 0, 200, 200};
static const GXColor DrawTCColor = {0, 200, 0, 200};
static const GXColor DrawCPURDColor = {255, 255, 0, 200};
static const GXColor DrawCPUWRColor = {0, 100, 100, 200};
static const GXColor DrawDSPColor = {200, 0, 0, 200};
static const GXColor DrawIOColor = {150, 150, 50, 200};
static const GXColor DrawVIColor = {255, 255, 255, 200};
static const GXColor DrawPEColor = {0, 0, 200, 200};
static const GXColor DrawRFColor = {0, 255, 255, 200};
static const GXColor DrawFIColor = {200, 100, 100, 200};
static const GXColor DrawGPXFIColor = {0, 200, 0, 170};
static const GXColor DrawGPRASIDLEColor = {200, 200, 0, 170};

/* The bus counters' colours in key order. */
static const GXColor* const busColors[BUS_COUNTERS] = {
    &DrawCPColor, &DrawTCColor, &DrawCPURDColor, &DrawCPUWRColor, &DrawDSPColor,
    &DrawIOColor, &DrawVIColor, &DrawPEColor,    &DrawRFColor,    &DrawFIColor,
};

static f32 DrawFrameH;
static u32 MaxBusTransactions;
static u64 DrawFrameMax;
static f32 lastx;
static Mtx mID;
static Mtx44 mProj;
static f32 pSave[7];
static PERFDrawCallback GameDrawInit;

/* Core cycles of one 60 Hz frame. */
static u32 frameCycles(void)
{
    return OS_CORE_CLOCK / 60;
}

static f32 timeToX(f64 cycles)
{
    return (f32)(616.0 * cycles / (f64)DrawFrameMax);
}

static f32 rowY(u32 event)
{
    return ROW_H * ((f32)event + 1.0f);
}

static void setColor(GXColor color)
{
    GXSetChanMatColor(GX_COLOR0A0, color);
}

static void vertex(f32 x, f32 y)
{
    GXPosition3f32(x, y, Z);
}

static void quad(GXColor color, f32 x0, f32 x1, f32 y0, f32 y1)
{
    setColor(color);
    GXBegin(GX_QUADS, GX_VTXFMT0, 4);
    vertex(x0, y0);
    vertex(x0, y1);
    vertex(x1, y1);
    vertex(x1, y0);
    GXEnd();
}

static void line(GXColor color, f32 x0, f32 y0, f32 x1, f32 y1)
{
    setColor(color);
    GXBegin(GX_LINES, GX_VTXFMT0, 2);
    vertex(x0, y0);
    vertex(x1, y1);
    GXEnd();
}

/* Difference of a (start, end) counter pair, modulo 2^32. */
static u32 pairDiff(const u32 pair[2])
{
    return pair[1] - pair[0];
}

void __PERFDrawInit(PERFDrawCallback callback)
{
    PSMTXIdentity(mID);
    GameDrawInit = callback;
    DrawFrameH = ROW_H * ((f32)PERFNumEvents + 1.0f);
    DrawFrameMax = (u64)frameCycles() * DrawNumFrames;
    MaxBusTransactions = OS_BUS_CLOCK / 120;
}

void PERFPreDraw(void)
{
    u32 r, c;

    GXGetProjectionv(pSave);
    for (r = 0; r < 4; r++)
        for (c = 0; c < 4; c++)
            mProj[r][c] = 0.0f;
    mProj[0][0] = 0.003125f;
    mProj[0][3] = -0.95f;
    mProj[1][1] = 0.004166667f;
    mProj[1][3] = -0.87500006f;
    mProj[2][2] = 1.0f;
    mProj[3][3] = 1.0f;
    GXSetProjection(mProj, GX_ORTHOGRAPHIC);

    GXClearVtxDesc();
    GXInvalidateVtxCache();
    GXSetBlendMode(GX_BM_BLEND, GX_BL_SRCALPHA, GX_BL_INVSRCALPHA, GX_LO_CLEAR);
    GXSetZCompLoc(0);
    GXSetNumChans(1);
    GXSetChanCtrl(GX_COLOR0A0, FALSE, GX_SRC_REG, GX_SRC_REG, 0, GX_DF_NONE, GX_AF_NONE);
    GXSetTevOrder(GX_TEVSTAGE0, GX_TEXCOORD_NULL, GX_TEXMAP_NULL, GX_COLOR0A0);
    GXSetTevOp(GX_TEVSTAGE0, GX_PASSCLR);
    GXSetNumTexGens(0);
    GXSetNumTevStages(1);
    GXSetZMode(FALSE, GX_ALWAYS, FALSE);
    GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
    GXSetVtxAttrFmt(GX_VTXFMT0, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
}

/* The sample's bars between the positions of its graphics start and end. */
static void drawBars(const PERFSample* s)
{
    f32 H = DrawFrameH;
    u32 gpCycles = s->gpEnd - s->gpStart;
    f32 x0 = timeToX(s->gpStart);
    f32 x1 = timeToX(s->gpEnd);
    u32 total = pairDiff(s->gpCycles);
    f32 h;

    if (lastx - x0 < 1.0f && x0 - lastx < 1.0f)
        x0 = lastx;
    lastx = x1;

    if (bDrawBWBar && gpCycles != 0 && MaxBusTransactions != 0) {
        f32 frames = (f32)gpCycles / (f32)frameCycles();
        f32 full = (f32)MaxBusTransactions * frames;
        f32 y = H + BW_BOTTOM;
        u32 c;

        for (c = 0; c < BUS_COUNTERS; c++) {
            u32 diff = pairDiff(s->bus[c]);

            if (c == BUS_FI)
                diff >>= 1;
            h = BW_HEIGHT * (f32)diff / full;
            if (h > 1.0f) {
                quad(*busColors[c], x0, x1, y, y + h);
                y += h;
            }
        }
    }

    if (bDrawCPUBar && gpCycles != 0) {
        h = BAR_HEIGHT * 0.5f * (f32)pairDiff(s->instructions) / (f32)gpCycles;
        if (h > 1.0f)
            quad(DrawIPCColor, x0, x1, H + CPU_BOTTOM, H + CPU_BOTTOM + h);
        h = BAR_HEIGHT * (f32)pairDiff(s->cacheMiss) / (f32)gpCycles;
        if (h > 1.0f)
            quad(DrawCPUCacheColor, x0, x1, H + CPU_TOP, H + CPU_TOP - h);
    }

    if (bDrawXFBars && total != 0) {
        u64 inputs = (u64)pairDiff(s->xfIn0) + pairDiff(s->xfIn1);

        if (total >= inputs) {
            h = BAR_HEIGHT * (f32)(total - (u32)inputs) / (f32)total;
            if (h > 1.0f)
                quad(DrawGPXFIColor, x0, x1, H + XF_BOTTOM, H + XF_BOTTOM + h);
        }
    }

    if (bDrawRASBar && total != 0) {
        h = BAR_HEIGHT * (f32)pairDiff(s->rasIdle) / (f32)total;
        if (h > 1.0f)
            quad(DrawGPRASIDLEColor, x0, x1, H + RAS_BOTTOM, H + RAS_BOTTOM + h);
    }
}

/* The event's CPU work on its row, with the second-cache part. */
static void drawCpuRow(const PERFSample* s, const PERFEvent* ev, f32 y)
{
    u32 cache2 = pairDiff(s->cache2Miss);

    GXSetLineWidth(WORK_WIDTH, GX_TO_ZERO);
    line(ev->color, timeToX(s->cpuStart), y, timeToX(s->cpuEnd), y);
    if (cache2 != 0)
        line(DrawCPUCacheColor, timeToX(s->cpuStart), y, timeToX((f64)s->cpuStart + cache2), y);
}

/* The graphics processor's work on the top edge; its start as x. */
static f32 drawGpLine(const PERFSample* s)
{
    f32 start = timeToX(s->gpStartSelect ? s->gpStartAlt : s->gpStart);

    GXSetLineWidth(WORK_WIDTH, GX_TO_ZERO);
    line(DrawGPColor, start, DrawFrameH, timeToX(s->gpEnd), DrawFrameH);
    return start;
}

static void drawSample(const PERFSample* s)
{
    const PERFEvent* ev;
    f32 row, gpStartX;

    if (s->id == PERF_BANDWIDTH_SAMPLE) {
        drawBars(s);
        return;
    }
    if (s->id >= PERFNumEvents || PERFEvents == NULL)
        return;
    ev = &PERFEvents[s->id];
    row = rowY(s->id);

    switch (ev->type) {
    case PERF_CPU_EVENT:
        drawCpuRow(s, ev, row);
        break;
    case PERF_CPU_GP_EVENT:
        drawCpuRow(s, ev, row);
        if (s->gpEnd == 0)
            break;
        gpStartX = drawGpLine(s);
        drawBars(s);
        GXSetLineWidth(CONNECT_WIDTH, GX_TO_ZERO);
        setColor(DrawConnectColor);
        GXBegin(GX_LINES, GX_VTXFMT0, 4);
        vertex(gpStartX, DrawFrameH);
        vertex(timeToX(s->gpStartSelect ? s->cpuAlt : s->cpuStart), row);
        vertex(timeToX(s->gpEnd), DrawFrameH);
        vertex(timeToX(s->cpuEnd), row);
        GXEnd();
        break;
    case PERF_GP_EVENT:
        drawGpLine(s);
        drawBars(s);
        break;
    default:
        break;
    }
}

static void drawKey(void)
{
    f32 y = DrawFrameH + BW_BOTTOM;
    f32 h;
    u32 c;

    if (MaxBusTransactions == 0)
        return;
    h = BW_HEIGHT * (f32)(MaxBusTransactions / 10) / (f32)MaxBusTransactions;
    for (c = 0; c < BUS_COUNTERS; c++) {
        quad(*busColors[c], KEY_LEFT, FRAME_W, y, y + h);
        y += h;
    }
}

void PERFDumpScreen(void)
{
    const PERFFrame* f;
    f32 H = DrawFrameH;
    u32 frame = frameCycles();
    f32 L;
    u32 i;

    if (GameDrawInit == NULL || PERFFrames == NULL || frame == 0)
        return;
    f = &PERFFrames[PERFCurrFrame];

    if (bAutoScale)
        DrawNumFrames = f->length / frame + 1;
    DrawFrameMax = (u64)frame * DrawNumFrames;
    L = timeToX(f->length);

    GXLoadPosMtxImm(mID, GX_PNMTX0);

    quad(DrawFrameBGColor, 0.0f, FRAME_W, 0.0f, H);

    GXSetLineWidth(OUTLINE_WIDTH, GX_TO_ZERO);
    setColor(DrawFrameColor);
    GXBegin(GX_LINES, GX_VTXFMT0, 8);
    vertex(0.0f, 0.0f);
    vertex(0.0f, H);
    vertex(0.0f, 0.0f);
    vertex(FRAME_W, 0.0f);
    vertex(FRAME_W, 0.0f);
    vertex(FRAME_W, H);
    vertex(0.0f, H);
    vertex(FRAME_W, H);
    GXEnd();
    if (DrawNumFrames > 1) {
        u32 n = DrawNumFrames - 1;

        if (n > MAX_SEPARATORS)
            n = MAX_SEPARATORS;
        GXBegin(GX_LINES, GX_VTXFMT0, (u16)(2 * n));
        for (i = 1; i <= n; i++) {
            f32 x = timeToX((f64)i * frame);
            vertex(x, 0.0f);
            vertex(x, H);
        }
        GXEnd();
    }

    GXSetLineWidth(WORK_WIDTH, GX_TO_ZERO);
    line(DrawFullColor, 0.0f, 0.0f, L, 0.0f);
    line(DrawCPUCacheColor, 0.0f, 0.0f, timeToX(f->time2), 0.0f);

    if (bDrawBWBar)
        quad(DrawBWBarColor, 0.0f, L, H + BW_BOTTOM, H + BW_BOTTOM + BW_HEIGHT);
    if (bDrawCPUBar) {
        quad(DrawIPCBarColor, 0.0f, L, H + CPU_BOTTOM, H + CPU_TOP);
        GXSetLineWidth(CONNECT_WIDTH, GX_TO_ZERO);
        line(DrawConnectColor, 0.0f, H + CPU_MID, L, H + CPU_MID);
    }
    if (bDrawXFBars)
        quad(DrawGPUBarColor, 0.0f, L, H + XF_BOTTOM, H + XF_BOTTOM + BAR_HEIGHT);
    if (bDrawRASBar)
        quad(DrawGPUBarColor, 0.0f, L, H + RAS_BOTTOM, H + RAS_BOTTOM + BAR_HEIGHT);

    if (f->samples != NULL)
        for (i = 0; i < f->nSamples; i++)
            drawSample(&f->samples[i]);

    if (bDrawBWBarKey)
        drawKey();
}

void PERFPostDraw(void)
{
    u32 r, c;
    GXProjectionType type = pSave[0] == (f32)GX_ORTHOGRAPHIC ? GX_ORTHOGRAPHIC : GX_PERSPECTIVE;

    for (r = 0; r < 4; r++)
        for (c = 0; c < 4; c++)
            mProj[r][c] = 0.0f;
    mProj[0][0] = pSave[1];
    mProj[1][1] = pSave[3];
    mProj[2][2] = pSave[5];
    mProj[2][3] = pSave[6];
    if (type == GX_ORTHOGRAPHIC) {
        mProj[0][3] = pSave[2];
        mProj[1][3] = pSave[4];
        mProj[3][3] = 1.0f;
    } else {
        mProj[0][2] = pSave[2];
        mProj[1][2] = pSave[4];
        mProj[3][2] = -1.0f;
    }
    GXSetProjection(mProj, type);
    if (GameDrawInit != NULL)
        GameDrawInit();
}

void PERFSetDrawBWBarKey(BOOL flag) { bDrawBWBarKey = flag; }
void PERFSetDrawBWBar(BOOL flag) { bDrawBWBar = flag; }
void PERFSetDrawCPUBar(BOOL flag) { bDrawCPUBar = flag; }
void PERFSetDrawXFBars(BOOL flag) { bDrawXFBars = flag; }
void PERFSetDrawRASBar(BOOL flag) { bDrawRASBar = flag; }

void PERFToggleDrawBWBarKey(void) { bDrawBWBarKey = bDrawBWBarKey ? FALSE : TRUE; }
void PERFToggleDrawBWBar(void) { bDrawBWBar = bDrawBWBar ? FALSE : TRUE; }
void PERFToggleDrawCPUBar(void) { bDrawCPUBar = bDrawCPUBar ? FALSE : TRUE; }
void PERFToggleDrawXFBars(void) { bDrawXFBars = bDrawXFBars ? FALSE : TRUE; }
void PERFToggleDrawRASBar(void) { bDrawRASBar = bDrawRASBar ? FALSE : TRUE; }

void PERFSetDrawFrames(u32 n)
{
    if (n > 0) {
        DrawNumFrames = n;
        bAutoScale = FALSE;
    } else {
        bAutoScale = TRUE;
    }
}
