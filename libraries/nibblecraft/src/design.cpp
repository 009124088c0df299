// Coefficient design: eight order-2 predictors for one sound.
//
// Every 14-sample frame with energy above 10 gets a least-squares predictor
// (covariance method, LU solve); the stable ones form a training set, and a
// codebook grows from one entry to eight by splitting and two k-means passes
// per split, with the prediction-error energy as the distance.
//
// Results must be the same bits on every machine: all arithmetic is IEEE
// double in exactly the order written here, and the library is built with
// -ffp-contract=off (no fused multiply-add) and without fast-math. Some
// steps deliberately multiply by a reciprocal while others divide; they
// round differently, so keep each as it is.
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "internal.h"

namespace nibblecraft {
namespace {

constexpr double kReflectionLimit = 0.9999999999;

struct Vec3 {
    double v[3];
};

// r[l] = -(sum of x[k] x[k-l]); x points at the frame, with two samples of
// history before it. The sums are of at most 14 products below 2^31, so a
// running double holds them exactly; summing in 64-bit integers gives the
// same values and lets the compiler vectorise.
void frameAutocorrelation(const int16_t* x, double r[3])
{
    for (int l = 0; l < 3; ++l) {
        int64_t acc = 0;
        for (int k = 0; k < 14; ++k)
            acc -= static_cast<int32_t>(x[k]) * x[k - l];
        r[l] = static_cast<double>(acc);
    }
}

// m[i][j] = sum of x[k-i] x[k-j], rows and columns 1..2 (exact, as above).
// Each sum is the frame's own lag sum shifted by one or two samples, so it
// is formed from r (exact integers) by swapping the end terms: the same
// integers as the sums written out.
void frameCovariance(const int16_t* x, const double r[3], double m[3][3])
{
    auto sq = [](int32_t v) { return int64_t(v) * v; };
    const int64_t e0 = -static_cast<int64_t>(r[0]);
    const int64_t e1 = -static_cast<int64_t>(r[1]);
    const int64_t m11 = e0 - sq(x[13]) + sq(x[-1]);
    const int64_t m22 = m11 - sq(x[12]) + sq(x[-2]);
    const int64_t m12 = e1 - int64_t(x[13]) * x[12] + int64_t(x[-1]) * x[-2];
    m[1][1] = static_cast<double>(m11);
    m[1][2] = static_cast<double>(m12);
    m[2][1] = static_cast<double>(m12);
    m[2][2] = static_cast<double>(m22);
}

// Crout's LU decomposition with scaled partial pivoting (rows 1..2, in
// place). Fails on an all-zero row, a zero pivot or a badly conditioned
// result.
bool luDecompose(double m[3][3], int order[3])
{
    double scale[3];
    for (int i = 1; i <= 2; ++i) {
        double big = 0.0;
        for (int j = 1; j <= 2; ++j)
            if (std::fabs(m[i][j]) > big)
                big = std::fabs(m[i][j]);
        if (big == 0.0)
            return false;
        scale[i] = 1.0 / big;
    }
    for (int j = 1; j <= 2; ++j) {
        for (int i = 1; i < j; ++i) {
            double sum = m[i][j];
            for (int k = 1; k < i; ++k)
                sum = sum - m[i][k] * m[k][j];
            m[i][j] = sum;
        }
        double best = 0.0;
        int pivot = j;
        for (int i = j; i <= 2; ++i) {
            double sum = m[i][j];
            for (int k = 1; k < j; ++k)
                sum = sum - m[i][k] * m[k][j];
            m[i][j] = sum;
            double candidate = scale[i] * std::fabs(sum);
            if (candidate >= best) {  // a later row wins a tie
                best = candidate;
                pivot = i;
            }
        }
        if (pivot != j) {
            for (int k = 1; k <= 2; ++k) {
                double t = m[pivot][k];
                m[pivot][k] = m[j][k];
                m[j][k] = t;
            }
            scale[pivot] = scale[j];
        }
        order[j] = pivot;
        if (m[j][j] == 0.0)
            return false;
        if (j < 2) {
            double inv = 1.0 / m[j][j];
            for (int i = j + 1; i <= 2; ++i)
                m[i][j] = m[i][j] * inv;
        }
    }
    double dmin = 1e10, dmax = 0.0;
    for (int i = 1; i <= 2; ++i) {
        double d = std::fabs(m[i][i]);
        if (d < dmin)
            dmin = d;
        if (d > dmax)
            dmax = d;
    }
    return !(dmin / dmax < 1e-10);
}

void luBackSubstitute(const double m[3][3], const int order[3], double b[3])
{
    int first = 0;
    for (int i = 1; i <= 2; ++i) {
        int row = order[i];
        double sum = b[row];
        b[row] = b[i];
        if (first) {
            for (int j = first; j < i; ++j)
                sum = sum - m[i][j] * b[j];
        } else if (sum != 0.0) {
            first = i;
        }
        b[i] = sum;
    }
    for (int i = 2; i >= 1; --i) {
        double sum = b[i];
        for (int j = i + 1; j <= 2; ++j)
            sum = sum - m[i][j] * b[j];
        b[i] = sum / m[i][i];
    }
}

bool predictorToReflection(const double a[3], double k[3])
{
    k[2] = a[2];
    double d = 1.0 - k[2] * k[2];
    if (d == 0.0)
        return false;
    k[1] = (a[1] - a[1] * k[2]) / d;
    return !(std::fabs(k[1]) > 1.0);
}

void clampReflection(double k[3])
{
    for (int i = 1; i <= 2; ++i) {
        if (k[i] >= 1.0)
            k[i] = kReflectionLimit;
        else if (k[i] <= -1.0)
            k[i] = -kReflectionLimit;
    }
}

Vec3 reflectionToPredictor(const double k[3])
{
    return Vec3{{1.0, k[1] * k[2] + k[1], k[2]}};
}

// Order-2 Levinson-Durbin; only the reflection coefficients are used.
void levinsonDurbin(const double r[3], double k[3])
{
    double err = r[0];
    double a1 = err > 0.0 ? -((0.0 + r[1]) / err) : 0.0;
    k[1] = a1;
    err = err * (1.0 - a1 * a1);
    double s = a1 * r[1];
    double a2 = err > 0.0 ? -((s + r[2]) / err) : 0.0;
    k[2] = a2;
}

// Autocorrelation of the AR(2) process of predictor t, averaging form.
Vec3 predictorToAutocorrelation(const Vec3& t)
{
    double b1 = -t.v[1], b2 = -t.v[2];
    double g = 1.0 / (1.0 - b2 * b2);
    double rho1 = (b1 * b2 + b1) * g;
    double rho2 = b1 * rho1 + b2;
    return Vec3{{1.0, rho1, rho2}};
}

// The same quantity in the form used for distances (divides instead).
Vec3 ar2Autocorrelation(const Vec3& t)
{
    double u = -t.v[1], v = -t.v[2];
    double p1 = (v * u + u) / (1.0 - v * v);
    double p2 = p1 * u + v;
    return Vec3{{1.0, p1, p2}};
}

// Prediction-error energy of q on a signal whose autocorrelation is p.
inline double predictionError(const Vec3& q, const Vec3& p)
{
    return (p.v[2] * (q.v[0] * q.v[2]) + p.v[1] * ((q.v[0] + q.v[2]) * q.v[1])) * 2.0 +
           p.v[0] * ((q.v[0] * q.v[0] + q.v[1] * q.v[1]) + q.v[2] * q.v[2]);
}

Vec3 rebuildFromAutocorrelation(const double r[3])
{
    double k[3] = {0.0, 0.0, 0.0};
    levinsonDurbin(r, k);
    clampReflection(k);
    return reflectionToPredictor(k);
}

void splitCodebook(Vec3* book, int s)
{
    for (int j = 0; j < s; ++j) {
        const Vec3& e = book[j];
        book[s + j] = Vec3{{0.01 * 0.0 + e.v[0], 0.01 * -1.0 + e.v[1], 0.01 * 0.0 + e.v[2]}};
    }
}

// Training data: the two free coefficients of each kept predictor. The
// autocorrelation forms are pure functions of them and are recomputed in
// every pass: cheaper than the memory to keep them (page faults dominate).
using Training = std::vector<std::array<double, 2>>;

inline Vec3 predictor(const std::array<double, 2>& t)
{
    return Vec3{{1.0, t[0], t[1]}};
}

void refineCodebook(Vec3* book, int s, const Training& set, int passes)
{
    for (int pass = 0; pass < passes; ++pass) {
        double acc[8][3] = {};
        uint32_t members[8] = {};
        for (const auto& coefficients : set) {
            const Vec3 t = predictor(coefficients);
            const Vec3 p = ar2Autocorrelation(t);
            double best = 1e30;
            int cell = 0;
            for (int q = 0; q < s; ++q) {
                double e = predictionError(book[q], p);
                if (e < best) {  // strict: the lowest index wins a tie
                    best = e;
                    cell = q;
                }
            }
            ++members[cell];
            const Vec3 r = predictorToAutocorrelation(t);
            for (int i = 0; i < 3; ++i)
                acc[cell][i] = acc[cell][i] + r.v[i];
        }
        for (int q = 0; q < s; ++q)
            if (members[q] > 0)
                for (int i = 0; i < 3; ++i)
                    acc[q][i] = acc[q][i] / static_cast<double>(members[q]);
        for (int q = 0; q < s; ++q)
            book[q] = rebuildFromAutocorrelation(acc[q]);
    }
}

uint16_t toFixed(double v)
{
    double w = v * -2048.0;
    int32_t r;
    if (w > 0.0)
        r = w > 32767.0 ? 32767 : static_cast<int32_t>(w + 0.5);
    else
        r = w < -32768.0 ? -32768 : static_cast<int32_t>(w - 0.5);
    return static_cast<uint16_t>(static_cast<int16_t>(r));
}

// Fits a predictor to one frame; false when the frame is skipped.
bool analyseFrame(const int16_t* x, Vec3& out)
{
    double r[3];
    frameAutocorrelation(x, r);
    if (!(std::fabs(r[0]) > 10.0))
        return false;
    double m[3][3];
    frameCovariance(x, r, m);
    int order[3] = {0, 0, 0};
    if (!luDecompose(m, order))
        return false;
    double b[3] = {0.0, r[1], r[2]};
    luBackSubstitute(m, order, b);
    double a[3] = {1.0, b[1], b[2]};
    double k[3] = {0.0, 0.0, 0.0};
    if (!predictorToReflection(a, k))
        return false;
    clampReflection(k);
    out = reflectionToPredictor(k);
    return true;
}

} // namespace

void designCoefficients(const int16_t* pcm, uint32_t n, WTADPCM* info)
{
    Training set;
    set.reserve(n / 14 + 1);

    // The input passes through a chunk of 1024 frames. The frame window
    // keeps the previous frame's samples in front of the current one, so
    // the two samples before a frame are always at hand, across chunks too.
    std::vector<int16_t> chunk(kChunkSamples + kFrameSamples);
    int16_t window[28] = {};
    for (uint32_t done = 0; done < n;) {
        uint32_t count = n - done > kChunkSamples ? kChunkSamples : n - done;
        std::memcpy(chunk.data(), pcm + done, count * sizeof(int16_t));
        std::memset(chunk.data() + count, 0, kFrameSamples * sizeof(int16_t));
        uint32_t frames = (count + 13) / 14;
        for (uint32_t f = 0; f < frames; ++f) {
            std::memcpy(window, window + 14, 14 * sizeof(int16_t));
            std::memcpy(window + 14, chunk.data() + 14 * f, 14 * sizeof(int16_t));
            Vec3 t;
            if (analyseFrame(window + 14, t))
                set.push_back({t.v[1], t.v[2]});
        }
        done += count;
    }

    Vec3 book[8];
    for (Vec3& e : book)
        e = Vec3{{1.0, 0.0, 0.0}};
    if (!set.empty()) {
        double r[3] = {1.0, 0.0, 0.0};
        for (const auto& coefficients : set) {
            const Vec3 rho = predictorToAutocorrelation(predictor(coefficients));
            r[1] = r[1] + rho.v[1];
            r[2] = r[2] + rho.v[2];
        }
        double inv = 1.0 / static_cast<double>(set.size());
        r[1] = r[1] * inv;
        r[2] = r[2] * inv;
        book[0] = rebuildFromAutocorrelation(r);
    }
    // Without training data every cell stays empty and the first pass turns
    // each entry into [1, 0, 0]; entry 0 needs no value of its own then.
    for (int s = 1; s < 8; s *= 2) {
        splitCodebook(book, s);
        refineCodebook(book, 2 * s, set, 2);
    }
    for (int q = 0; q < 8; ++q) {
        info->a[q][0] = toFixed(book[q].v[1]);
        info->a[q][1] = toFixed(book[q].v[2]);
    }
}

} // namespace nibblecraft
