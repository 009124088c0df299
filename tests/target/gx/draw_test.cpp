// Ready-made solids: the primitives and vertex counts decoded from the
// stream, geometric invariants of every vertex (unit normals, positions on
// the unit sphere or the torus, face normals orthogonal to their edges),
// the few exact vertices worked by hand, the normal table against its
// guard, counts out of range, and the caller's vertex set-up after every
// draw.
#include "gx_test_support.h"

#include <functional>

namespace {

// Exactly three packed floats, 12 bytes, the same size as one vector in the stream. Several tests
// compare whole V3 values with memcmp, which is stricter than ==: there -0.0 and 0.0 differ.
struct V3 {
    f32 x, y, z;
};

// Builds the word by shifts because the stream is big-endian, so the result doesn't depend on the
// host's byte order: 3F 80 00 00 becomes 0x3F800000, which is 1.0f. The memcpy reinterprets the
// bits without breaking aliasing rules.
f32 beFloat(const u8* b)
{
    const u32 w = u32(b[0]) << 24 | u32(b[1]) << 16 | u32(b[2]) << 8 | b[3];
    f32 f;
    std::memcpy(&f, &w, 4);
    return f;
}
V3 v3(const u8* b) { return V3{beFloat(b), beFloat(b + 4), beFloat(b + 8)}; }
// The squares are summed in double so that rounding here doesn't use up the 1e-6 tolerances of the
// callers.
double len(V3 v) { return std::sqrt(double(v.x) * v.x + double(v.y) * v.y + double(v.z) * v.z); }
double dot(V3 a, V3 b) { return double(a.x) * b.x + double(a.y) * b.y + double(a.z) * b.z; }
V3 sub(V3 a, V3 b) { return V3{a.x - b.x, a.y - b.y, a.z - b.z}; }

// The stream's primitives decoded with format 3 of the given vertex size.
std::vector<fk::gx::Cmd> primsOf(u16 fmt3Size)
{
    // The other formats keep size zero, since the solids are expected to draw with format 3 alone.
    // The size must match the attributes enabled for the draw: 24 bytes for position and normal as
    // floats, 32 with two float texture coordinates.
    fk::gx::VertexSizes sizes{};
    sizes[3] = fmt3Size;
    const fk::gx::Decoded d = fk::gx::decode(fk_gx_stream(), fk_gx_stream_size(), sizes);
    // EXPECT rather than ASSERT, because the fatal form needs a function returning void. After a
    // failed decode the caller still gets a list, so each test checks its length before indexing.
    EXPECT_TRUE(d.ok) << d.error;
    for (const fk::gx::Cmd& c : d.cmds)
        EXPECT_EQ(c.kind, fk::gx::Kind::Prim) << "offset " << c.offset;
    return fk::gx::prims(d);
}

// One vertex of a primitive: position, normal (its first three floats)
// and the bytes after position and normal.
struct Vtx {
    // The normal follows the position directly, at byte 12 of the vertex.
    V3 pos, nrm;
    // Points into the command's payload, so use it only while the decoded primitives are still
    // held. With 24-byte vertices nothing is left here for this vertex.
    const u8* rest;
};
// The size is the stride and must be the one passed to primsOf. The index is not checked against
// the vertex count, so callers keep it below c.count.
Vtx vtx(const fk::gx::Cmd& c, u32 i, u32 size)
{
    const u8* p = c.payload.data() + i * size;
    return Vtx{v3(p), v3(p + 12), p + 24};
}

class DrawTest : public fk::FkTest {};

TEST_F(DrawTest, CylinderOfFourEdges)
{
    // Four edges need five pairs in the side strip, as the first pair is repeated to close it: 2 *
    // (4 + 1) = 10. Each cap is a centre plus five rim vertices, 6 in all.
    GXDrawCylinder(4);
    const auto p = primsOf(24);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].type, GX_TRIANGLESTRIP);
    EXPECT_EQ(p[0].count, 10);
    EXPECT_EQ(p[1].type, GX_TRIANGLEFAN);
    EXPECT_EQ(p[1].count, 6);
    EXPECT_EQ(p[2].type, GX_TRIANGLEFAN);
    EXPECT_EQ(p[2].count, 6);
    for (const auto& c : p)
        EXPECT_EQ(c.format, GX_VTXFMT3);

    // Vertex 0 of a fan is the centre, so the rim starts at 1. Angle zero gives exact coordinates;
    // the quarter turn goes through rounded trigonometry and needs a tolerance.
    const Vtx top1 = vtx(p[1], 1, 24), top2 = vtx(p[1], 2, 24);
    EXPECT_EQ(top1.pos.x, 1.0f);
    EXPECT_EQ(top1.pos.y, 0.0f);
    EXPECT_EQ(top1.pos.z, 1.0f);
    EXPECT_NEAR(top2.pos.x, 0.0, 1e-6);
    EXPECT_NEAR(top2.pos.y, -1.0, 1e-6);
    EXPECT_EQ(top2.pos.z, 1.0f);
    const Vtx centre = vtx(p[2], 0, 24), bottom2 = vtx(p[2], 2, 24);
    EXPECT_EQ(centre.pos.z, -1.0f);
    EXPECT_EQ(centre.nrm.z, -1.0f);
    // The bottom fan turns the other way.
    EXPECT_NEAR(bottom2.pos.x, 0.0, 1e-6);
    EXPECT_NEAR(bottom2.pos.y, 1.0, 1e-6);
    EXPECT_EQ(bottom2.pos.z, -1.0f);

    // Side: bottom then top of each edge, normal along the radius.
    for (u32 i = 0; i < 10; i++) {
        const Vtx v = vtx(p[0], i, 24);
        EXPECT_EQ(v.pos.z, (i % 2) ? 1.0f : -1.0f);
        // Exact equality holds because the cylinder has radius 1: the outward normal has the same
        // x and y as the position.
        EXPECT_EQ(v.nrm.x, v.pos.x);
        EXPECT_EQ(v.nrm.y, v.pos.y);
        EXPECT_EQ(v.nrm.z, 0.0f);
        EXPECT_NEAR(len(v.nrm), 1.0, 1e-6);
    }
    int floats = 0;
    for (int i = 0; i < fk_gx_store_count(); i++)
        floats += fk_gx_store(i)->isFloat && fk_gx_store(i)->width == 4;
    // 10 + 6 + 6 = 22 vertices, each with three position and three normal floats, give 132 stores.
    // The primitive headers are narrower and not counted.
    EXPECT_EQ(floats, 22 * 6);
}

TEST_F(DrawTest, CylinderEdgeCounts)
{
    struct Row {
        u8 edges;
        u16 strip; // 0: nothing drawn
        bool panics;
    };
    // n edges give a strip of 2 * (n + 1), so 99 is the largest count drawn as asked, with 200
    // vertices. In a build without checks 100 and 255 are cut down to that same strip.
    const Row rows[] = {{0, 0, false}, {1, 4, false}, {99, 200, false}, {100, 200, true}, {255, 200, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(int(r.edges));
        fk_reset();
        if (r.panics && gxtest::kChecking) {
            FK_EXPECT_PANIC("GXDrawCylinder: numEdges too large", GXDrawCylinder(r.edges));
            // After the panic there is no complete drawing to decode.
            continue;
        }
        GXDrawCylinder(r.edges);
        if (r.strip == 0) {
            EXPECT_EQ(fk_gx_stream_size(), 0u);
            // The empty trace shows that no traced call was made either, so a zero count leaves
            // the vertex set-up alone as well.
            EXPECT_EQ(fk_trace_count(), 0);
            continue;
        }
        const auto p = primsOf(24);
        ASSERT_EQ(p.size(), 3u);
        EXPECT_EQ(p[0].count, r.strip);
        // A cap has n + 2 vertices: for 99 edges 200 / 2 + 1 = 101, for one edge 4 / 2 + 1 = 3.
        EXPECT_EQ(p[1].count, r.strip / 2 + 1);
        for (const auto& c : p)
            for (u32 i = 0; i < c.count; i++)
                EXPECT_TRUE(std::isfinite(vtx(c, i, 24).pos.x));
    }
}

TEST_F(DrawTest, SphereOfTwoBandsAndFourSegments)
{
    GXDrawSphere(2, 4);
    const auto p = primsOf(24);
    ASSERT_EQ(p.size(), 2u);
    for (const auto& c : p) {
        EXPECT_EQ(c.type, GX_TRIANGLESTRIP);
        EXPECT_EQ(c.count, 10);
        for (u32 i = 0; i < c.count; i++) {
            const Vtx v = vtx(c, i, 24);
            EXPECT_NEAR(len(v.pos), 1.0, 1e-6);
            EXPECT_EQ(v.nrm.x, v.pos.x);
            EXPECT_EQ(v.nrm.y, v.pos.y);
            EXPECT_EQ(v.nrm.z, v.pos.z);
        }
    }
    // Each pair holds the band's lower edge first, then its upper edge. In the first of two bands
    // that is the equator, then the north pole.
    const Vtx first = vtx(p[0], 0, 24), second = vtx(p[0], 1, 24);
    EXPECT_EQ(first.pos.x, 1.0f);
    EXPECT_EQ(first.pos.y, 0.0f);
    EXPECT_NEAR(first.pos.z, 0.0, 1e-7);
    EXPECT_EQ(second.pos.x, 0.0f);
    EXPECT_EQ(second.pos.y, 0.0f);
    EXPECT_EQ(second.pos.z, 1.0f);
    // The second band ends at the south pole.
    EXPECT_NEAR(vtx(p[1], 0, 24).pos.z, -1.0, 1e-6);
}

TEST_F(DrawTest, SphereAndTorusTextureCoordinates)
{
    // Any type other than GX_NONE turns the coordinates on. The solid still sends them directly,
    // as two floats, which makes the vertex 24 + 8 = 32 bytes.
    GXSetVtxDesc(GX_VA_TEX0, GX_INDEX8);
    GXDrawSphere(3, 5);
    auto p = primsOf(32);
    ASSERT_EQ(p.size(), 3u);
    for (u32 i = 0; i < 3; i++)
        for (u32 j = 0; j <= 5; j++) {
            // Even vertices lie on the band's lower edge, odd ones on its upper edge. For i = 2, j
            // = 5 they carry (1, 1) and (1, 2/3). The expected values use the same f32 division,
            // so they can be compared exactly.
            const Vtx b = vtx(p[i], 2 * j, 32), a = vtx(p[i], 2 * j + 1, 32);
            EXPECT_EQ(beFloat(b.rest), f32(j) / 5.0f);
            EXPECT_EQ(beFloat(b.rest + 4), f32(i + 1) / 3.0f);
            EXPECT_EQ(beFloat(a.rest), f32(j) / 5.0f);
            EXPECT_EQ(beFloat(a.rest + 4), f32(i) / 3.0f);
        }

    // Clears only the bytes: TEX0 must stay enabled for the torus to have 32-byte vertices too.
    fk_gx_stream_clear();
    const f32 rc = 0.25f;
    GXDrawTorus(rc, 3, 4);
    p = primsOf(32);
    ASSERT_EQ(p.size(), 3u);
    for (u32 i = 0; i < 3; i++) {
        EXPECT_EQ(p[i].type, GX_TRIANGLESTRIP);
        ASSERT_EQ(p[i].count, 10);
        for (u32 j = 0; j <= 4; j++)
            for (u32 k = 0; k < 2; k++) {
                const Vtx v = vtx(p[i], 2 * j + k, 32);
                // k = 1 first: the next ring, then this one (the seam reaches 1.0).
                EXPECT_EQ(beFloat(v.rest), f32(i + 1 - k) / 3.0f);
                EXPECT_EQ(beFloat(v.rest + 4), f32(j) / 4.0f);
                const double ring = std::sqrt(double(v.pos.x) * v.pos.x + double(v.pos.y) * v.pos.y);
                // The tube's centre line is a circle of radius 1 - rc = 0.75 around the z axis.
                // Every vertex must be rc = 0.25 from it, so the squares add up to 0.0625.
                EXPECT_NEAR((ring - (1 - rc)) * (ring - (1 - rc)) + double(v.pos.z) * v.pos.z, rc * rc, 1e-6);
                EXPECT_NEAR(len(v.nrm), 1.0, 1e-6);
                // The normal points from the tube's centre line to the vertex.
                const double s = (1 - rc) / ring;
                const V3 centre{f32(v.pos.x * s), f32(v.pos.y * s), 0};
                const V3 out = sub(v.pos, centre);
                // The offset has length rc and the normal length 1, so their product reaches rc
                // only when both point the same way; a reversed normal would give -0.25.
                EXPECT_NEAR(dot(out, v.nrm), rc, 1e-5);
            }
    }
}

TEST_F(DrawTest, ZeroCountsDrawNothing)
{
    const std::function<void()> calls[] = {
        [] { GXDrawTorus(0.3f, 0, 8); }, [] { GXDrawTorus(0.3f, 8, 0); },
        [] { GXDrawSphere(0, 8); },      [] { GXDrawSphere(8, 0); },
    };
    for (const auto& call : calls) {
        fk_reset();
        call();
        EXPECT_EQ(fk_gx_stream_size(), 0u);
        // No primitive may be opened and closed empty either.
        EXPECT_EQ(fk_gx_end_count(), 0);
    }
}

TEST_F(DrawTest, SubdividedSolidsAreSeparateUnitTriangles)
{
    struct Row {
        const char* name;
        std::function<void()> draw;
        size_t triangles;
    };
    // Each subdivision turns one triangle into four, so GXDrawSphere1 gives 20 * 4^depth: 20, 80,
    // and 20 * 64 = 1280 at depth 3.
    const Row rows[] = {
        {"octahedron", [] { GXDrawOctahedron(); }, 8},
        {"icosahedron", [] { GXDrawIcosahedron(); }, 20},
        {"sphere1(0)", [] { GXDrawSphere1(0); }, 20},
        {"sphere1(1)", [] { GXDrawSphere1(1); }, 80},
        {"sphere1(3)", [] { GXDrawSphere1(3); }, 1280},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        fk_reset();
        r.draw();
        const auto p = primsOf(24);
        ASSERT_EQ(p.size(), r.triangles);
        EXPECT_EQ(size_t(fk_gx_end_count()), r.triangles);
        for (const auto& c : p) {
            ASSERT_EQ(c.type, GX_TRIANGLES);
            ASSERT_EQ(c.format, GX_VTXFMT3);
            ASSERT_EQ(c.count, 3);
            for (u32 i = 0; i < 3; i++) {
                const Vtx v = vtx(c, i, 24);
                // Fatal, so one wrong solid doesn't report thousands of vertices: depth 3 has
                // 3840.
                ASSERT_NEAR(len(v.pos), 1.0, 1e-6);
                ASSERT_EQ(std::memcmp(&v.pos, &v.nrm, sizeof(V3)), 0);
            }
        }
    }
}

TEST_F(DrawTest, OctahedronFacesFromTheLast)
{
    GXDrawOctahedron();
    const auto p = primsOf(24);
    ASSERT_EQ(p.size(), 8u);
    // Face 7 is (1, 3, 5): (-1, 0, 0), (0, -1, 0), (0, 0, -1); face 0 is (0, 4, 2).
    const Vtx a = vtx(p[0], 0, 24), b = vtx(p[0], 1, 24), c = vtx(p[0], 2, 24);
    // Only the nonzero component is checked. The unit length tested in
    // SubdividedSolidsAreSeparateUnitTriangles keeps the other two near zero.
    EXPECT_EQ(a.pos.x, -1.0f);
    EXPECT_EQ(b.pos.y, -1.0f);
    EXPECT_EQ(c.pos.z, -1.0f);
    const Vtx d = vtx(p[7], 0, 24), e = vtx(p[7], 1, 24), f = vtx(p[7], 2, 24);
    EXPECT_EQ(d.pos.x, 1.0f);
    EXPECT_EQ(e.pos.z, 1.0f);
    EXPECT_EQ(f.pos.y, 1.0f);
}

// Midpoint of an edge pushed out to the unit sphere. The sum needn't be halved, as normalising
// removes the factor: (-1, 0, 0) and (0, -1, 0) give about (-0.7071, -0.7071, 0). Opposite points
// would divide by zero, but no edge used here joins such a pair.
V3 mid(V3 a, V3 b)
{
    const V3 m{a.x + b.x, a.y + b.y, a.z + b.z};
    const f32 l = f32(len(m));
    return V3{m.x / l, m.y / l, m.z / l};
}

void expectNear(V3 a, V3 b)
{
    EXPECT_NEAR(a.x, b.x, 1e-6);
    EXPECT_NEAR(a.y, b.y, 1e-6);
    EXPECT_NEAR(a.z, b.z, 1e-6);
}

// The last icosahedron face (7, 2, 11) comes first, split into
// (P, PQ, RP), (Q, QR, PQ), (R, RP, QR), (PQ, QR, RP).
TEST_F(DrawTest, SubdivisionOrder)
{
    GXDrawSphere1(1);
    const auto p = primsOf(24);
    ASSERT_EQ(p.size(), 80u);
    // X * X + Z * Z is 1 to float precision, so the corners are already on the unit sphere.
    const f32 X = 0.5257311f, Z = 0.8506508f;
    const V3 P{0, -Z, -X}, Q{-X, 0, -Z}, R{-Z, -X, 0};
    const V3 PQ = mid(P, Q), QR = mid(Q, R), RP = mid(R, P);
    const V3 want[4][3] = {{P, PQ, RP}, {Q, QR, PQ}, {R, RP, QR}, {PQ, QR, RP}};
    for (u32 t = 0; t < 4; t++)
        for (u32 i = 0; i < 3; i++) {
            SCOPED_TRACE(testing::Message() << t << " " << i);
            expectNear(vtx(p[t], i, 24).pos, want[t][i]);
        }
}

TEST_F(DrawTest, NormalTable)
{
    // No component of a unit vector can have this value, so an untouched entry is unmistakable.
    const f32 guard = -12345.0f;
    // Must stay larger than the biggest count tested, 258, so that entries remain behind it to
    // show an overrun.
    std::vector<std::array<f32, 3>> table(300, {guard, guard, guard});
    auto* t = reinterpret_cast<f32(*)[3]>(table.data());

    ASSERT_EQ(GXGenNormalTable(0, t), 6u);
    const f32 order[6][3] = {{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (int i = 0; i < 6; i++)
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(table[i][k], order[i][k]) << i;
    EXPECT_EQ(table[6][0], guard);

    // Depth 1 starts with the last octahedron face (1, 3, 5) split.
    ASSERT_EQ(GXGenNormalTable(1, t), 18u);
    const V3 P{-1, 0, 0}, Q{0, -1, 0}, R{0, 0, -1};
    // The order of first use in the four split triangles: the first adds P, PQ and RP, the second
    // Q and QR, the third only R, and the fourth nothing new.
    const V3 first[6] = {P, mid(P, Q), mid(R, P), Q, mid(Q, R), R};
    for (int i = 0; i < 6; i++)
        expectNear(V3{table[i][0], table[i][1], table[i][2]}, first[i]);

    // The counts follow 4^(depth + 1) + 2. At depth 1 that is 6 corners plus 12 edge midpoints,
    // each midpoint shared by two faces but entered once.
    const struct {
        u8 depth;
        u32 count;
    } rows[] = {{1, 18}, {2, 66}, {3, 258}};
    for (const auto& r : rows) {
        SCOPED_TRACE(int(r.depth));
        // Refilled for each depth, otherwise entries left by an earlier call could hide a missing
        // or extra write.
        std::fill(table.begin(), table.end(), std::array<f32, 3>{guard, guard, guard});
        ASSERT_EQ(GXGenNormalTable(r.depth, t), r.count);
        for (u32 i = 0; i < r.count; i++) {
            EXPECT_NEAR(len(V3{table[i][0], table[i][1], table[i][2]}), 1.0, 1e-6);
            for (u32 j = 0; j < i; j++)
                EXPECT_FALSE(table[i] == table[j]) << i << " " << j;
        }
        for (u32 i = r.count; i < table.size(); i++)
            ASSERT_EQ(table[i], (std::array<f32, 3>{guard, guard, guard})) << i;
    }
    // The table is filled without drawing.
    EXPECT_EQ(fk_gx_stream_size(), 0u);
}

// A face's normal and the two directions that span it. In each row the cross product of b and t
// gives n; keep that when editing, since it fixes the order in which the corners run.
struct CubeFace {
    V3 n, t, b;
};
const CubeFace kCubeFaces[6] = {
    {{-1, 0, 0}, {0, 0, -1}, {0, 1, 0}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, -1}},
    {{0, -1, 0}, {-1, 0, 0}, {0, 0, 1}}, {{0, 1, 0}, {0, 0, 1}, {-1, 0, 0}},
    {{0, 0, -1}, {0, -1, 0}, {1, 0, 0}}, {{0, 0, 1}, {1, 0, 0}, {0, -1, 0}},
};

TEST_F(DrawTest, CubeLayouts)
{
    struct Row {
        const char* name;
        GXAttrType tex, nbt;
        u16 size;
    };
    // The attribute types vary on purpose: only GX_NONE or not matters. Texture coordinates add 2
    // bytes, the two extra NBT vectors add 24, so both together give 24 + 24 + 2 = 50.
    const Row rows[] = {
        {"plain", GX_NONE, GX_NONE, 24},
        {"tex0", GX_DIRECT, GX_NONE, 26},
        {"nbt", GX_NONE, GX_INDEX16, 48},
        {"tex0 and nbt", GX_INDEX8, GX_DIRECT, 50},
    };
    const int signs[4][2] = {{1, 1}, {-1, 1}, {-1, -1}, {1, -1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        fk_reset();
        GXSetVtxDesc(GX_VA_TEX0, r.tex);
        GXSetVtxDesc(GX_VA_NBT, r.nbt);
        GXDrawCube();
        const auto p = primsOf(r.size);
        ASSERT_EQ(p.size(), 1u);
        EXPECT_EQ(p[0].type, GX_QUADS);
        ASSERT_EQ(p[0].count, 24);
        EXPECT_EQ(p[0].payload.size(), 24u * r.size);
        const bool nbt = r.nbt != GX_NONE;
        for (u32 f = 0; f < 6; f++)
            for (u32 k = 0; k < 4; k++) {
                const Vtx v = vtx(p[0], 4 * f + k, r.size);
                const CubeFace& c = kCubeFaces[f];
                // One over the square root of three, which puts the corners on the unit sphere.
                // Face 1, corner 0 is (1, 1, -1) times this.
                const f32 s = 0.57735026f;
                const f32 ts = f32(signs[k][0]), bs = f32(signs[k][1]);
                EXPECT_NEAR(v.pos.x, (c.n.x + ts * c.t.x + bs * c.b.x) * s, 1e-7);
                EXPECT_NEAR(v.pos.y, (c.n.y + ts * c.t.y + bs * c.b.y) * s, 1e-7);
                EXPECT_NEAR(v.pos.z, (c.n.z + ts * c.t.z + bs * c.b.z) * s, 1e-7);
                EXPECT_NEAR(len(v.pos), 1.0, 1e-6);
                EXPECT_EQ(std::memcmp(&v.nrm, &c.n, sizeof(V3)), 0);
                const u8* rest = v.rest;
                if (nbt) {
                    const V3 t = v3(rest), b = v3(rest + 12);
                    EXPECT_EQ(std::memcmp(&t, &c.t, sizeof(V3)), 0);
                    EXPECT_EQ(std::memcmp(&b, &c.b, sizeof(V3)), 0);
                    // The texture bytes come after all three NBT vectors, so step over the last
                    // two.
                    rest += 24;
                }
                if (r.tex != GX_NONE) {
                    // A coordinate is 1 where the corner's sign is positive and 0 where it is
                    // negative.
                    const u8 st[4][2] = {{1, 1}, {0, 1}, {0, 0}, {1, 0}};
                    EXPECT_EQ(rest[0], st[k][0]);
                    EXPECT_EQ(rest[1], st[k][1]);
                }
            }
        // Format 3's texture coordinate: one byte per component (type code 1).
        if (r.tex != GX_NONE)
            EXPECT_GE(fk_trace_find("GXSetVtxAttrFmt 3 13 1 1 0"), 0);
        // The trace is searched because the caller's formats are back in place once the draw
        // returns.
        if (nbt)
            EXPECT_GE(fk_trace_find("GXSetVtxAttrFmt 3 25 1 4 0"), 0);
    }
}

TEST_F(DrawTest, DodecahedronFlatFaces)
{
    GXDrawDodeca();
    const auto p = primsOf(24);
    ASSERT_EQ(p.size(), 12u);
    // Face 0 is (0, 12, 10, 11, 16), drawn from its last vertex.
    const f32 a = 0.809015f, b = 0.309015f, h = 0.5f;
    const V3 face0[5] = {{-h, h, h}, {0, b, a}, {0, -b, a}, {-h, -h, h}, {-a, 0, b}};
    for (u32 i = 0; i < 5; i++) {
        const V3 v = vtx(p[0], i, 24).pos;
        EXPECT_EQ(std::memcmp(&face0[i], &v, sizeof(V3)), 0) << i;
    }
    for (const auto& c : p) {
        EXPECT_EQ(c.type, GX_TRIANGLEFAN);
        ASSERT_EQ(c.count, 5);
        const V3 n = vtx(c, 0, 24).nrm;
        EXPECT_NEAR(len(n), 1.0, 1e-6);
        for (u32 i = 0; i < 5; i++) {
            // The modulo wraps to vertex 0, so the closing edge is checked too.
            const Vtx v = vtx(c, i, 24), w = vtx(c, (i + 1) % 5, 24);
            EXPECT_EQ(std::memcmp(&v.nrm, &n, sizeof(V3)), 0);
            // The table's constants are rounded: faces are flat to 1e-5.
            EXPECT_NEAR(dot(n, sub(w.pos, v.pos)), 0.0, 1e-5);
            // The face planes lie about 0.69 from the centre, so an outward normal clears 0.5 and
            // an inward one gives about -0.69.
            EXPECT_GT(dot(n, v.pos), 0.5) << "normal points outward";
        }
    }
}

TEST_F(DrawTest, VertexStoresAreFloats)
{
    GXDrawSphere(2, 3);
    int floats = 0;
    for (int i = 0; i < fk_gx_store_count(); i++) {
        const FkGxStore* s = fk_gx_store(i);
        if (s->width == 4)
            EXPECT_TRUE(s->isFloat) << i;
        floats += s->isFloat;
    }
    // Two strips of 2 * (3 + 1) = 8 vertices with six floats each, 96 stores.
    EXPECT_EQ(floats, 2 * 8 * 6);
}

TEST_F(DrawTest, CallersVertexSetUpIsRestored)
{
    struct Row {
        const char* name;
        std::function<void()> draw;
    };
    const Row rows[] = {
        {"cylinder", [] { GXDrawCylinder(5); }},   {"torus", [] { GXDrawTorus(0.2f, 3, 3); }},
        {"sphere", [] { GXDrawSphere(2, 3); }},    {"cube", [] { GXDrawCube(); }},
        {"dodeca", [] { GXDrawDodeca(); }},        {"octahedron", [] { GXDrawOctahedron(); }},
        {"icosahedron", [] { GXDrawIcosahedron(); }}, {"sphere1", [] { GXDrawSphere1(1); }},
    };
    for (const bool nbt : {false, true})
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + (nbt ? " nbt" : ""));
            fk_reset();
            GXSetVtxDesc(GX_VA_PNMTXIDX, GX_DIRECT);
            GXSetVtxDesc(GX_VA_POS, GX_INDEX16);
            GXSetVtxDesc(GX_VA_NRM, GX_INDEX8);
            GXSetVtxDesc(GX_VA_CLR0, GX_DIRECT);
            GXSetVtxDesc(GX_VA_TEX0, GX_INDEX16);
            GXSetVtxDesc(GX_VA_TEX7, GX_DIRECT);
            if (nbt)
                GXSetVtxDesc(GX_VA_NBT, GX_INDEX8);
            // Count, type and shift are derived from the attribute number so that neighbours
            // differ and a value restored to the wrong attribute shows up. TEX0, number 13, gets
            // 1, 3 and 16.
            for (u32 a = GX_VA_POS; a <= GX_VA_TEX7; a++)
                GXSetVtxAttrFmt(GX_VTXFMT3, GXAttr(a), GXCompCnt(a & 1), GXCompType(a % 5), u8(a + 3));
            // NBT lies outside the loop's range and has to be set by itself.
            GXSetVtxAttrFmt(GX_VTXFMT3, GX_VA_NBT, GX_NRM_NBT3, GX_S16, 6);
            // A second format is filled as well, so that damage outside format 3 is noticed.
            GXSetVtxAttrFmt(GX_VTXFMT2, GX_VA_POS, GX_POS_XYZ, GX_S8, 7);
            // decltype keeps the array types, so sizeof below covers the whole tables.
            decltype(__GXData->vtxDesc) desc;
            decltype(__GXData->vtxFmt) fmts;
            std::memcpy(desc, __GXData->vtxDesc, sizeof desc);
            std::memcpy(fmts, __GXData->vtxFmt, sizeof fmts);
            r.draw();
            // Unchanged state proves nothing unless something was really drawn.
            EXPECT_GT(fk_gx_end_count(), 0);
            EXPECT_EQ(std::memcmp(desc, __GXData->vtxDesc, sizeof desc), 0);
            EXPECT_EQ(std::memcmp(fmts, __GXData->vtxFmt, sizeof fmts), 0);
        }
}

} // namespace
