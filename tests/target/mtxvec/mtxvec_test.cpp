// The plain matrix-vector products under qemu-ppc, against the expected
// bits of mtx_model.py (exact float32 rounding of each product and sum in
// row order), worked-by-hand edge cases, and the checking build's panics.
#include "fk_gtest.h"
#include "mtx_cases.h"

#include <marvesk/mtx/mtx.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

// Feeds matrices and vectors to the four C_MTXMultVec routines and compares the results with
// expected values. For the model cases, load() turns stored bit patterns into floats, the routine
// under test writes once to a separate destination and once over its own source, and expectBits()
// turns the results back into bits. The SR variants leave out the translation column, so a case
// carries two sets of expected results. MTX_OPTIMISED selects the last test: the checking build
// must panic on bad arguments, while the optimised build must honour counts of 0 and 1.
class MtxVec : public fk::FkTest {};

// Copies the bits instead of converting the number, so 0x3F800000 becomes 1.0f and not
// 1065353216.0f.
float f(uint32_t b) { float v; std::memcpy(&v, &b, 4); return v; }
// Inverse of f(). Comparing the bits is stricter than comparing floats: it tells -0 from +0 and
// lets a NaN match itself.
uint32_t b(float v) { uint32_t u; std::memcpy(&u, &v, 4); return u; }

struct Loaded {
    Mtx m;
    std::vector<Vec> src;
};

Loaded load(const MtxCase& c)
{
    Loaded l;
    // The twelve words are stored row by row: i = 7 goes to row 7 / 4 = 1, column 7 % 4 = 3, the
    // translation entry of the second row.
    for (int i = 0; i < 12; i++) l.m[i / 4][i % 4] = f(c.m[i]);
    for (unsigned i = 0; i < c.count; i++) l.src.push_back(Vec{f(c.src[i][0]), f(c.src[i][1]), f(c.src[i][2])});
    return l;
}

// The reference to an array of exactly three words makes the compiler reject a row of any other
// length.
void expectBits(const Vec& got, const uint32_t (&want)[3], const std::string& what)
{
    EXPECT_EQ(b(got.x), want[0]) << what << " x";
    EXPECT_EQ(b(got.y), want[1]) << what << " y";
    EXPECT_EQ(b(got.z), want[2]) << what << " z";
}

TEST_F(MtxVec, OneVectorMatchesTheModelBitForBit)
{
    for (const MtxCase& c : kMtxCases) {
        Loaded l = load(c);
        for (unsigned i = 0; i < c.count; i++) {
            const std::string what = std::string(c.name) + " vector " + std::to_string(i);
            // inPlace is a copy because the calls below overwrite it, while l.src[i] has to stay
            // intact as input for the separate-destination calls.
            Vec dst{}, inPlace = l.src[i];
            C_MTXMultVec(l.m, &l.src[i], &dst);
            expectBits(dst, c.plainPoint[i], what + " point");
            // With source and destination the same, a routine that stored x before computing y and
            // z would use the new x in them and miss the expected bits.
            C_MTXMultVec(l.m, &inPlace, &inPlace);
            expectBits(inPlace, c.plainPoint[i], what + " point in place");
            // The point call replaced the vector with its product, so the input is reloaded before
            // the direction calls.
            inPlace = l.src[i];
            C_MTXMultVecSR(l.m, &l.src[i], &dst);
            expectBits(dst, c.plainDir[i], what + " direction");
            C_MTXMultVecSR(l.m, &inPlace, &inPlace);
            expectBits(inPlace, c.plainDir[i], what + " direction in place");
        }
    }
}

TEST_F(MtxVec, ArraysMatchTheModelAlsoInPlace)
{
    for (const MtxCase& c : kMtxCases) {
        // The checking build panics on a count below 2, so single-vector cases are left to the
        // test above.
        if (c.count < 2) continue;
        Loaded l = load(c);
        for (bool point : {true, false}) {
            auto fn = point ? C_MTXMultVecArray : C_MTXMultVecArraySR;
            // The expected rows are those of the one-vector test, so the array routines must agree
            // bit for bit with the single ones.
            auto& want = point ? c.plainPoint : c.plainDir;
            // One guard vector after the array must stay untouched.
            std::vector<Vec> dst(c.count + 1, Vec{-7.0f, -7.0f, -7.0f});
            fn(l.m, l.src.data(), dst.data(), c.count);
            std::vector<Vec> inPlace = l.src;
            fn(l.m, inPlace.data(), inPlace.data(), c.count);
            for (unsigned i = 0; i < c.count; i++) {
                const std::string what = std::string(c.name) + (point ? " point " : " direction ") + std::to_string(i);
                expectBits(dst[i], want[i], what);
                expectBits(inPlace[i], want[i], what + " in place");
            }
            EXPECT_EQ(dst[c.count].x, -7.0f) << c.name << " wrote past the array";
        }
    }
}

TEST_F(MtxVec, IdentityWithTranslationWorkedByHand)
{
    Mtx m = {{1, 0, 0, 1}, {0, 1, 0, 2}, {0, 0, 1, 3}};
    // out starts at 9, a value neither product yields, so a component that is not written shows
    // up.
    Vec zero{0, 0, 0}, out{9, 9, 9};
    C_MTXMultVec(m, &zero, &out);
    EXPECT_EQ(out.x, 1.0f); EXPECT_EQ(out.y, 2.0f); EXPECT_EQ(out.z, 3.0f);
    // The same zero vector now gives 0 instead of (1, 2, 3), because the translation column takes
    // no part.
    C_MTXMultVecSR(m, &zero, &out);
    EXPECT_EQ(out.x, 0.0f); EXPECT_EQ(out.y, 0.0f); EXPECT_EQ(out.z, 0.0f);
    // (2 -3 4 | 5) . (1 2 3 1) = 2 - 6 + 12 + 5 = 13, and so on.
    Mtx s = {{2, -3, 4, 5}, {-1, 6, 7, -8}, {9, 10, -11, 12}};
    Vec v{1, 2, 3};
    C_MTXMultVec(s, &v, &out);
    // Second row: -1 + 12 + 21 - 8 = 24. Third row: 9 + 20 - 33 + 12 = 8.
    EXPECT_EQ(out.x, 13.0f); EXPECT_EQ(out.y, 24.0f); EXPECT_EQ(out.z, 8.0f);
}

TEST_F(MtxVec, RoundsEachProductAndSumInRowOrder)
{
    // 2^24 + 1 + 1: summed left to right each +1 is lost to rounding (ties
    // to even); a fused or reordered evaluation would keep them.
    Mtx m = {{16777216.0f, 1.0f, 1.0f, 1.0f}, {1.0f, 16777216.0f, -16777216.0f, 0.5f}, {0, 0, 0, 0}};
    Vec v{1.0f, 1.0f, 1.0f}, out{};
    C_MTXMultVec(m, &v, &out);
    EXPECT_EQ(out.x, 16777216.0f);
    EXPECT_EQ(out.y, 0.5f); // (1 + 2^24) rounds to 2^24, minus 2^24, plus 0.5
    C_MTXMultVecSR(m, &v, &out);
    EXPECT_EQ(out.x, 16777216.0f);
    // Without the 0.5 the rounded sum is 2^24 - 2^24 = 0, whereas exact arithmetic would keep the
    // leading 1.
    EXPECT_EQ(out.y, 0.0f);
}

#ifndef MTX_OPTIMISED
TEST_F(MtxVec, CheckingBuildPanicsOnNullPointersAndShortArrays)
{
    Mtx m = {};
    Vec v[2] = {};
    // The call is held in a std::function so that building the table runs nothing; each row's call
    // happens inside FK_EXPECT_PANIC.
    struct Row { const char* text; std::function<void()> call; };
    const Row rows[] = {
        {"MTXMultVec():  NULL MtxPtr 'm' ", [&] { C_MTXMultVec(nullptr, v, v); }},
        {"MTXMultVec():  NULL VecPtr 'src' ", [&] { C_MTXMultVec(m, nullptr, v); }},
        {"MTXMultVec():  NULL VecPtr 'dst' ", [&] { C_MTXMultVec(m, v, nullptr); }},
        {"MTXMultVecArray():  NULL MtxPtr 'm' ", [&] { C_MTXMultVecArray(nullptr, v, v, 2); }},
        {"MTXMultVecArray():  NULL VecPtr 'srcBase' ", [&] { C_MTXMultVecArray(m, nullptr, v, 2); }},
        {"MTXMultVecArray():  NULL VecPtr 'dstBase' ", [&] { C_MTXMultVecArray(m, v, nullptr, 2); }},
        {"MTXMultVecArray():  count must be greater than 1.", [&] { C_MTXMultVecArray(m, v, v, 1); }},
        {"MTXMultVecArray():  count must be greater than 1.", [&] { C_MTXMultVecArray(m, v, v, 0); }},
        {"MTXMultVecSR():  NULL MtxPtr 'm' ", [&] { C_MTXMultVecSR(nullptr, v, v); }},
        {"MTXMultVecSR():  NULL VecPtr 'src' ", [&] { C_MTXMultVecSR(m, nullptr, v); }},
        {"MTXMultVecSR():  NULL VecPtr 'dst' ", [&] { C_MTXMultVecSR(m, v, nullptr); }},
        {"MTXMultVecArraySR():  NULL MtxPtr 'm' ", [&] { C_MTXMultVecArraySR(nullptr, v, v, 2); }},
        {"MTXMultVecArraySR():  NULL VecPtr 'srcBase' ", [&] { C_MTXMultVecArraySR(m, nullptr, v, 2); }},
        {"MTXMultVecArraySR():  NULL VecPtr 'dstBase' ", [&] { C_MTXMultVecArraySR(m, v, nullptr, 2); }},
        {"MTXMultVecArraySR():  count must be greater than 1.", [&] { C_MTXMultVecArraySR(m, v, v, 1); }},
    };
    for (const Row& r : rows) FK_EXPECT_PANIC(r.text, r.call());
    // Two is the smallest count the check accepts, which pins the limit from the other side of the
    // rows with count 1.
    FK_EXPECT_NO_PANIC(C_MTXMultVecArray(m, v, v, 2));
    FK_EXPECT_NO_PANIC(C_MTXMultVecArraySR(m, v, v, 2));
}
#else
TEST_F(MtxVec, OptimisedPlainArraysProcessExactlyCountVectors)
{
    Mtx m = {{1, 0, 0, 1}, {0, 1, 0, 2}, {0, 0, 1, 3}};
    Vec v[2] = {{0, 0, 0}, {5, 5, 5}};
    // A count of 0 must leave the array alone; one round too many would turn v[0].x into 1.
    C_MTXMultVecArray(m, v, v, 0);
    EXPECT_EQ(v[0].x, 0.0f);
    C_MTXMultVecArray(m, v, v, 1);
    EXPECT_EQ(v[0].z, 3.0f);
    // Only v[0] was due. Had the second vector been processed too, its z would be 5 + 3 = 8.
    EXPECT_EQ(v[1].z, 5.0f);
    C_MTXMultVecArraySR(m, v, v, 1);
    // v[0] is (1, 2, 3) by now and the identity part keeps it; adding the translation again would
    // give z = 6.
    EXPECT_EQ(v[0].z, 3.0f);
    EXPECT_EQ(v[1].x, 5.0f);
}
#endif

} // namespace
