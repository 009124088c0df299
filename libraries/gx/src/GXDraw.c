/* Ready-made solids drawn straight into the graphics FIFO: cylinder,
 * torus, latitude-longitude sphere, cube, dodecahedron, octahedron,
 * icosahedron and the subdivided icosahedron, plus the table of distinct
 * normals of a subdivided octahedron.
 *
 * Every solid is drawn in vertex format 3 with float positions and
 * normals written directly; the caller's vertex descriptors and format 3
 * are saved at the start of a draw and restored at its end, so a draw
 * leaves the application's vertex set-up as it found it (draws do not
 * nest). Matrices, channels and TEV are the caller's.
 *
 * Counts that would misbehave are made safe:
 *  - a cylinder of more than 99 edges is drawn with 99 (its angle tables
 *    hold 100 entries); the checking build panics first;
 *  - a zero edge, ring, tube, band or segment count draws nothing and
 *    leaves the state alone (it would divide by zero).
 * GXGenNormalTable's table has no size argument: it must hold
 * 4 x 4^depth + 2 entries. Subdivision time grows as 4^depth. */
#define MV_MODULE_FILE "GXDraw"
#include <marvesk/gx/GX.h>
#include <marvesk/os/OS.h>

#include <math.h>

#define PI_F 3.14159265358979323846f

/* Vertex format and primitive codes every solid uses. */
#define SOLID_FMT GX_VTXFMT3

/* The cylinder's angle tables. */
#define CYLINDER_TABLE 100
#define CYLINDER_MAX_EDGES (CYLINDER_TABLE - 1)

/* 1 / sqrt(3): the cube's corners lie on the unit sphere. */
#define CUBE_SCALE 0.57735026f

#define DA 0.809015f
#define DB 0.309015f
#define DH 0.5f

static const f32 verts[20][3] = {
    {-DA, 0, DB},   {-DA, 0, -DB},  {DA, 0, -DB},   {DA, 0, DB},     {DB, -DA, 0},
    {-DB, -DA, 0},  {-DB, DA, 0},   {DB, DA, 0},    {0, DB, -DA},    {0, -DB, -DA},
    {0, -DB, DA},   {0, DB, DA},    {-DH, -DH, DH}, {-DH, -DH, -DH}, {DH, -DH, -DH},
    {DH, -DH, DH},  {-DH, DH, DH},  {-DH, DH, -DH}, {DH, DH, -DH},   {DH, DH, DH},
};

static const u32 polygons[12][5] = {
    {0, 12, 10, 11, 16}, {1, 17, 8, 9, 13},  {2, 14, 9, 8, 18},   {3, 19, 11, 10, 15},
    {4, 14, 2, 3, 15},   {5, 12, 0, 1, 13},  {6, 17, 1, 0, 16},   {7, 19, 3, 2, 18},
    {8, 17, 6, 7, 18},   {9, 14, 4, 5, 13},  {10, 12, 5, 4, 15},  {11, 19, 7, 6, 16},
};

static const f32 odata[6][3] = {
    {1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1},
};

static const u8 ondex[8][3] = {
    {0, 4, 2}, {1, 2, 4}, {0, 3, 4}, {1, 4, 3}, {0, 2, 5}, {1, 5, 2}, {0, 5, 3}, {1, 3, 5},
};

#define IX 0.5257311f
#define IZ 0.8506508f

static const f32 idata[12][3] = {
    {-IX, 0, IZ}, {IX, 0, IZ}, {-IX, 0, -IZ}, {IX, 0, -IZ}, {0, IZ, IX},  {0, IZ, -IX},
    {0, -IZ, IX}, {0, -IZ, -IX}, {IZ, IX, 0}, {-IZ, IX, 0}, {IZ, -IX, 0}, {-IZ, -IX, 0},
};

static const u8 index[20][3] = {
    {0, 4, 1},  {0, 9, 4},  {9, 5, 4},  {4, 5, 8},  {4, 8, 1},   {8, 10, 1}, {8, 3, 10},
    {5, 3, 8},  {5, 2, 3},  {2, 7, 3},  {7, 10, 3}, {7, 6, 10},  {7, 11, 6}, {11, 0, 6},
    {0, 1, 6},  {6, 1, 10}, {9, 0, 11}, {9, 11, 2}, {9, 2, 5},   {7, 2, 11},
};

/* The caller's vertex set-up while a solid is drawn. */
static GXVtxDescList vcd[GX_MAX_VTXDESCLIST_SZ];
static GXVtxAttrFmtList vat[GX_MAX_VTXATTRFMTLIST_SZ];

/* The caller's table while GXGenNormalTable runs. */
static f32 (*nrm_tab)[3];
static u32 nrm_cnt;

/* What an emitted face of the subdivision becomes. */
typedef enum { FACE_DRAW, FACE_TABLE } FaceSink;

static void saveVertexState(void)
{
    GXGetVtxDescv(vcd);
    GXGetVtxAttrFmtv(SOLID_FMT, vat);
}

static void restoreVertexState(void)
{
    GXSetVtxDescv(vcd);
    GXSetVtxAttrFmtv(SOLID_FMT, vat);
}

/* Saves the caller's set-up, then positions and normals as direct floats. */
static void beginSolid(void)
{
    saveVertexState();
    GXClearVtxDesc();
    GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
    GXSetVtxDesc(GX_VA_NRM, GX_DIRECT);
    GXSetVtxAttrFmt(SOLID_FMT, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
    GXSetVtxAttrFmt(SOLID_FMT, GX_VA_NRM, GX_NRM_XYZ, GX_F32, 0);
}

static BOOL attrEnabled(GXAttr attr)
{
    GXAttrType type;

    GXGetVtxDesc(attr, &type);
    return type != GX_NONE;
}

/* The first texture coordinate as two direct floats. */
static void enableFloatTexCoord(void)
{
    GXSetVtxDesc(GX_VA_TEX0, GX_DIRECT);
    GXSetVtxAttrFmt(SOLID_FMT, GX_VA_TEX0, GX_TEX_ST, GX_F32, 0);
}

static void vertex(f32 x, f32 y, f32 z, f32 nx, f32 ny, f32 nz)
{
    GXPosition3f32(x, y, z);
    GXNormal3f32(nx, ny, nz);
}

static void normalise(f32 v[3])
{
    f32 len = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);

    v[0] /= len;
    v[1] /= len;
    v[2] /= len;
}

void GXDrawCylinder(u8 numEdges)
{
    f32 x[CYLINDER_TABLE];
    f32 y[CYLINDER_TABLE];
    u32 edges = numEdges;
    u32 i;

    ASSERTMSG(numEdges <= CYLINDER_MAX_EDGES, "GXDrawCylinder: numEdges too large");
    if (edges == 0)
        return;
    if (edges > CYLINDER_MAX_EDGES)
        edges = CYLINDER_MAX_EDGES;

    for (i = 0; i <= edges; i++) {
        f32 angle = (PI_F * (f32)(2 * i)) / (f32)edges;
        x[i] = cosf(angle);
        y[i] = sinf(angle);
    }

    beginSolid();

    GXBegin(GX_TRIANGLESTRIP, SOLID_FMT, (u16)(2 * (edges + 1)));
    for (i = 0; i <= edges; i++) {
        vertex(x[i], y[i], -1.0f, x[i], y[i], 0.0f);
        vertex(x[i], y[i], 1.0f, x[i], y[i], 0.0f);
    }
    GXEnd();

    GXBegin(GX_TRIANGLEFAN, SOLID_FMT, (u16)(edges + 2));
    vertex(0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f);
    for (i = 0; i <= edges; i++)
        vertex(x[i], -y[i], 1.0f, 0.0f, 0.0f, 1.0f);
    GXEnd();

    GXBegin(GX_TRIANGLEFAN, SOLID_FMT, (u16)(edges + 2));
    vertex(0.0f, 0.0f, -1.0f, 0.0f, 0.0f, -1.0f);
    for (i = 0; i <= edges; i++)
        vertex(x[i], y[i], -1.0f, 0.0f, 0.0f, -1.0f);
    GXEnd();

    restoreVertexState();
}

void GXDrawTorus(f32 rc, u8 numc, u8 numt)
{
    BOOL tex;
    f32 ringRadius = 1.0f - rc;
    u32 i, j, k;

    if (numc == 0 || numt == 0)
        return;

    tex = attrEnabled(GX_VA_TEX0);
    beginSolid();
    if (tex)
        enableFloatTexCoord();

    for (i = 0; i < numc; i++) {
        GXBegin(GX_TRIANGLESTRIP, SOLID_FMT, (u16)(2 * ((u32)numt + 1)));
        for (j = 0; j <= numt; j++) {
            for (k = 2; k-- > 0;) {
                u32 s = (i + k) % numc;
                u32 t = j % numt;
                f32 as = (2.0f * PI_F * (f32)s) / (f32)numc;
                f32 at = (2.0f * PI_F * (f32)t) / (f32)numt;
                f32 cs = cosf(as), ss = sinf(as);
                f32 ct = cosf(at), st = sinf(at);
                f32 r = ringRadius - rc * cs;

                vertex(r * ct, r * st, rc * ss, -cs * ct, -cs * st, ss);
                if (tex)
                    GXTexCoord2f32((f32)(i + k) / (f32)numc, (f32)j / (f32)numt);
            }
        }
        GXEnd();
    }

    restoreVertexState();
}

void GXDrawSphere(u8 numMajor, u8 numMinor)
{
    BOOL tex;
    f32 majorStep, minorStep;
    u32 i, j;

    if (numMajor == 0 || numMinor == 0)
        return;

    majorStep = PI_F / (f32)numMajor;
    minorStep = (2.0f * PI_F) / (f32)numMinor;
    tex = attrEnabled(GX_VA_TEX0);
    beginSolid();
    if (tex)
        enableFloatTexCoord();

    for (i = 0; i < numMajor; i++) {
        f32 a = (f32)i * majorStep;
        f32 b = a + majorStep;
        f32 sa = sinf(a), ca = cosf(a);
        f32 sb = sinf(b), cb = cosf(b);

        GXBegin(GX_TRIANGLESTRIP, SOLID_FMT, (u16)(2 * ((u32)numMinor + 1)));
        for (j = 0; j <= numMinor; j++) {
            f32 g = (f32)j * minorStep;
            f32 cg = cosf(g), sg = sinf(g);
            f32 x, y;

            x = cg * sb;
            y = sg * sb;
            vertex(x, y, cb, x, y, cb);
            if (tex)
                GXTexCoord2f32((f32)j / (f32)numMinor, (f32)(i + 1) / (f32)numMajor);
            x = cg * sa;
            y = sg * sa;
            vertex(x, y, ca, x, y, ca);
            if (tex)
                GXTexCoord2f32((f32)j / (f32)numMinor, (f32)i / (f32)numMajor);
        }
        GXEnd();
    }

    restoreVertexState();
}

/* One face of the cube from its normal n, tangent t and binormal b. */
static void GXDrawCubeFace(f32 nx, f32 ny, f32 nz, f32 tx, f32 ty, f32 tz, f32 bx, f32 by, f32 bz,
                           BOOL nbt, BOOL tex)
{
    static const s8 sign[4][2] = {{1, 1}, {-1, 1}, {-1, -1}, {1, -1}};
    static const u8 st[4][2] = {{1, 1}, {0, 1}, {0, 0}, {1, 0}};
    u32 v;

    for (v = 0; v < 4; v++) {
        f32 ts = (f32)sign[v][0];
        f32 bs = (f32)sign[v][1];

        GXPosition3f32((nx + ts * tx + bs * bx) * CUBE_SCALE, (ny + ts * ty + bs * by) * CUBE_SCALE,
                       (nz + ts * tz + bs * bz) * CUBE_SCALE);
        GXNormal3f32(nx, ny, nz);
        if (nbt) {
            GXNormal3f32(tx, ty, tz);
            GXNormal3f32(bx, by, bz);
        }
        if (tex)
            GXTexCoord2u8(st[v][0], st[v][1]);
    }
}

void GXDrawCube(void)
{
    BOOL tex = attrEnabled(GX_VA_TEX0);
    BOOL nbt = attrEnabled(GX_VA_NBT);

    beginSolid();
    if (tex) {
        GXSetVtxDesc(GX_VA_TEX0, GX_DIRECT);
        /* One byte per component (type code 1). */
        GXSetVtxAttrFmt(SOLID_FMT, GX_VA_TEX0, GX_TEX_ST, GX_S8, 0);
    }
    if (nbt) {
        GXSetVtxDesc(GX_VA_NBT, GX_DIRECT);
        GXSetVtxAttrFmt(SOLID_FMT, GX_VA_NBT, GX_NRM_NBT, GX_F32, 0);
    }

    GXBegin(GX_QUADS, SOLID_FMT, 24);
    GXDrawCubeFace(-1, 0, 0, 0, 0, -1, 0, 1, 0, nbt, tex);
    GXDrawCubeFace(1, 0, 0, 0, 1, 0, 0, 0, -1, nbt, tex);
    GXDrawCubeFace(0, -1, 0, -1, 0, 0, 0, 0, 1, nbt, tex);
    GXDrawCubeFace(0, 1, 0, 0, 0, 1, -1, 0, 0, nbt, tex);
    GXDrawCubeFace(0, 0, -1, 0, -1, 0, 1, 0, 0, nbt, tex);
    GXDrawCubeFace(0, 0, 1, 1, 0, 0, 0, -1, 0, nbt, tex);
    GXEnd();

    restoreVertexState();
}

void GXDrawDodeca(void)
{
    u32 p, v;

    beginSolid();
    for (p = 0; p < 12; p++) {
        const u32* face = polygons[p];
        const f32* v0 = verts[face[0]];
        const f32* v1 = verts[face[1]];
        const f32* v2 = verts[face[2]];
        f32 d1[3], d2[3], n[3];

        for (v = 0; v < 3; v++) {
            d1[v] = v2[v] - v1[v];
            d2[v] = v0[v] - v1[v];
        }
        n[0] = d1[1] * d2[2] - d1[2] * d2[1];
        n[1] = d1[2] * d2[0] - d1[0] * d2[2];
        n[2] = d1[0] * d2[1] - d1[1] * d2[0];
        normalise(n);

        GXBegin(GX_TRIANGLEFAN, SOLID_FMT, 5);
        for (v = 5; v-- > 0;) {
            const f32* q = verts[face[v]];
            vertex(q[0], q[1], q[2], n[0], n[1], n[2]);
        }
        GXEnd();
    }
    restoreVertexState();
}

/* ---- Subdivision -------------------------------------------------------- */

static void addNormal(const f32 v[3])
{
    u32 i;

    for (i = 0; i < nrm_cnt; i++)
        if (nrm_tab[i][0] == v[0] && nrm_tab[i][1] == v[1] && nrm_tab[i][2] == v[2])
            return;
    nrm_tab[nrm_cnt][0] = v[0];
    nrm_tab[nrm_cnt][1] = v[1];
    nrm_tab[nrm_cnt][2] = v[2];
    nrm_cnt++;
}

static void emitFace(const f32 p[3], const f32 q[3], const f32 r[3], FaceSink sink)
{
    if (sink == FACE_TABLE) {
        addNormal(p);
        addNormal(q);
        addNormal(r);
        return;
    }
    GXBegin(GX_TRIANGLES, SOLID_FMT, 3);
    vertex(p[0], p[1], p[2], p[0], p[1], p[2]);
    vertex(q[0], q[1], q[2], q[0], q[1], q[2]);
    vertex(r[0], r[1], r[2], r[0], r[1], r[2]);
    GXEnd();
}

static void midpoint(const f32 a[3], const f32 b[3], f32 out[3])
{
    out[0] = a[0] + b[0];
    out[1] = a[1] + b[1];
    out[2] = a[2] + b[2];
    normalise(out);
}

static void subdivide(const f32 p[3], const f32 q[3], const f32 r[3], u32 depth, FaceSink sink)
{
    f32 pq[3], qr[3], rp[3];

    if (depth == 0) {
        emitFace(p, q, r, sink);
        return;
    }
    midpoint(p, q, pq);
    midpoint(q, r, qr);
    midpoint(r, p, rp);
    subdivide(p, pq, rp, depth - 1, sink);
    subdivide(q, qr, pq, depth - 1, sink);
    subdivide(r, rp, qr, depth - 1, sink);
    subdivide(pq, qr, rp, depth - 1, sink);
}

static void subdivideOctahedron(u32 depth, FaceSink sink)
{
    u32 f;

    for (f = 8; f-- > 0;)
        subdivide(odata[ondex[f][0]], odata[ondex[f][1]], odata[ondex[f][2]], depth, sink);
}

static void subdivideIcosahedron(u32 depth)
{
    u32 f;

    for (f = 20; f-- > 0;)
        subdivide(idata[index[f][0]], idata[index[f][1]], idata[index[f][2]], depth, FACE_DRAW);
}

void GXDrawOctahedron(void)
{
    beginSolid();
    subdivideOctahedron(0, FACE_DRAW);
    restoreVertexState();
}

void GXDrawIcosahedron(void)
{
    beginSolid();
    subdivideIcosahedron(0);
    restoreVertexState();
}

void GXDrawSphere1(u8 depth)
{
    beginSolid();
    subdivideIcosahedron(depth);
    restoreVertexState();
}

u32 GXGenNormalTable(u8 depth, f32 table[][3])
{
    nrm_tab = table;
    nrm_cnt = 0;
    subdivideOctahedron(depth, FACE_TABLE);
    return nrm_cnt;
}
