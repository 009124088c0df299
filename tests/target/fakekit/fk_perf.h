// The performance collector's data for overlay tests (C++).
//
//  - Collector: builds events, one frame and its samples by writing the
//    collector's bytes at their fixed offsets (frame and event records 16
//    bytes, samples 176), then installs them in PERFFrames, PERFCurrFrame,
//    PERFEvents and PERFNumEvents.
//  - drawRecords: folds what was drawn into records {colour, line width,
//    primitive type, float vertices}: the colour is the last
//    GXSetChanMatColor before the primitive, the line width the line-size
//    register's width field as last written before it.
#ifndef FK_PERF_H
#define FK_PERF_H

#include "fk_bytes.h"
#include "fk_gx.h"
#include "fk_gxstream.h"

#include <marvesk/perf/perf.h>

#include <cstring>
#include <vector>

namespace fk::perf {

// Byte offsets of a sample's fields.
enum SampleOffset : u32 {
    kId = 0,
    kCpuStart = 4,
    kCpuEnd = 8,
    kGpStart = 12,
    kGpEnd = 16,
    kGpSelect = 20,
    kCpuAlt = 24,
    kGpStartAlt = 28,
    kCacheMiss = 32,    // pair
    kCache2Miss = 40,   // pair
    kInstructions = 48, // pair
    kBus = 64,          // ten pairs: CP TC CPURD CPUWR DSP IO VI PE RF FI
    kXfIn0 = 144,       // pair
    kXfIn1 = 152,       // pair
    kRasIdle = 160,     // pair
    kGpCycles = 168,    // pair
    kSampleSize = 176,
};
enum BusCounter : u32 { kCP, kTC, kCPURD, kCPUWR, kDSP, kIO, kVI, kPE, kRF, kFI };

static_assert(sizeof(PERFSample) == kSampleSize);
static_assert(offsetof(PERFSample, gpStartSelect) == kGpSelect);
static_assert(offsetof(PERFSample, cache2Miss) == kCache2Miss);
static_assert(offsetof(PERFSample, bus) == kBus);
static_assert(offsetof(PERFSample, xfIn1) == kXfIn1);
static_assert(sizeof(PERFFrame) == 16 && sizeof(PERFEvent) == 16);

class Collector {
public:
    // An event of the given type and colour; returns its id.
    u8 event(u32 type, GXColor color)
    {
        u8 rec[16] = {};
        put(rec, 4, type);
        std::memcpy(rec + 12, &color, 4);
        events_.emplace_back();
        std::memcpy(&events_.back(), rec, 16);
        return static_cast<u8>(events_.size() - 1);
    }

    // A zeroed sample with its id; its index.
    size_t sample(u8 id)
    {
        samples_.emplace_back();
        std::memset(&samples_.back(), 0, sizeof(PERFSample));
        reinterpret_cast<u8*>(&samples_.back())[kId] = id;
        return samples_.size() - 1;
    }
    void set(size_t s, u32 offset, u32 value) { put(reinterpret_cast<u8*>(&samples_[s]), offset, value); }
    void pair(size_t s, u32 offset, u32 start, u32 end)
    {
        set(s, offset, start);
        set(s, offset + 4, end);
    }
    void bus(size_t s, BusCounter c, u32 start, u32 end) { pair(s, kBus + 8 * c, start, end); }
    // CPU and graphics times of a sample.
    void times(size_t s, u32 cpuStart, u32 cpuEnd, u32 gpStart, u32 gpEnd)
    {
        set(s, kCpuStart, cpuStart);
        set(s, kCpuEnd, cpuEnd);
        set(s, kGpStart, gpStart);
        set(s, kGpEnd, gpEnd);
    }
    u32 get(size_t s, u32 offset) const
    {
        u32 v;
        std::memcpy(&v, reinterpret_cast<const u8*>(&samples_[s]) + offset, 4);
        return v;
    }
    PERFSample* samples() { return samples_.data(); }

    // Frame 0 (of frames) becomes the current frame; events and samples
    // must not be added afterwards.
    void install(u32 length, u32 time2, u32 frames = 1, u32 current = 0)
    {
        frames_.assign(frames, PERFFrame{});
        u8 rec[16] = {};
        PERFSample* base = samples_.empty() ? nullptr : samples_.data();
        std::memcpy(rec, &base, 4);
        put(rec, 4, static_cast<u32>(samples_.size()));
        put(rec, 8, length);
        put(rec, 12, time2);
        std::memcpy(&frames_[current], rec, 16);
        PERFFrames = frames_.data();
        PERFCurrFrame = current;
        PERFEvents = events_.empty() ? nullptr : events_.data();
        PERFNumEvents = static_cast<u32>(events_.size());
    }

private:
    static void put(u8* p, u32 offset, u32 v) { fk_storeBe32(p + offset, v); }

    std::vector<PERFEvent> events_;
    std::vector<PERFSample> samples_;
    std::vector<PERFFrame> frames_;
};

struct Vertex {
    f32 x, y, z;
};

struct DrawRecord {
    GXColor color{};
    u32 lineWidth = 0;
    u8 type = 0;
    u8 format = 0;
    std::vector<Vertex> vertices;
};

// The main stream's primitives as draw records; format-0 vertices must be
// three floats.
inline std::vector<DrawRecord> drawRecords()
{
    gx::VertexSizes sizes = gx::currentVertexSizes();
    sizes[0] = 12;
    const gx::Decoded d = gx::decode(fk_gx_stream(), fk_gx_stream_size(), sizes);
    std::vector<DrawRecord> out;
    if (!d.ok)
        fk_fail("drawRecords: %s", d.error.c_str());
    // The overlay never flushes: not one zero byte between its commands.
    const std::string nops = gx::checkNops(d, gx::Nops::None);
    if (!nops.empty())
        fk_fail("drawRecords: %s", nops.c_str());
    u32 lineWidth = 0;
    for (const gx::Cmd& c : d.cmds) {
        if (c.kind == gx::Kind::Reg && c.id == GX_BP_REG_LPSIZE)
            lineWidth = c.result & 0xFF;
        if (c.kind != gx::Kind::Prim)
            continue;
        DrawRecord r;
        r.type = c.type;
        r.format = c.format;
        r.lineWidth = lineWidth;
        for (int i = fk_gx_mat_color_count() - 1; i >= 0; i--)
            if (fk_gx_mat_color(i)->offset <= c.offset) {
                r.color = fk_gx_mat_color(i)->color;
                break;
            }
        if (c.format == 0)
            for (size_t v = 0; v + 12 <= c.payload.size(); v += 12) {
                f32 xyz[3];
                for (int k = 0; k < 3; k++) {
                    const u8* b = &c.payload[v + 4 * k];
                    const u32 w = fk_loadBe32(b);
                    std::memcpy(&xyz[k], &w, 4);
                }
                r.vertices.push_back(Vertex{xyz[0], xyz[1], xyz[2]});
            }
        out.push_back(std::move(r));
    }
    return out;
}

} // namespace fk::perf

#endif
