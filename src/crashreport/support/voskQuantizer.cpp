#include "crashreport/support/voskQuantizer.h"

#include <memory>
#include <new>

namespace crashreport {

namespace {

constexpr int kSide = 33;                      // 32 cells per axis plus the zero border
constexpr int kCells = kSide * kSide * kSide;  // 35937
constexpr int kMaxColours = 256;

constexpr int Cell(int r, int g, int b) noexcept { return r * kSide * kSide + g * kSide + b; }

// Lower bounds are exclusive, upper bounds inclusive.
struct Box {
    int r0, r1, g0, g1, b0, b1, vol;
};

enum Axis { Red, Green, Blue };

// The cumulative moments of the histogram. The colour sums are 64-bit so that
// a bitmap of any size (a multi-monitor screenshot of many millions of bright
// pixels) cannot overflow them.
struct Moments {
    int64_t wt[kCells];
    int64_t mr[kCells];
    int64_t mg[kCells];
    int64_t mb[kCells];
    double m2[kCells];
};

// Sum of a cumulative array over a box, from its 8 corners.
template <typename T>
T Vol(const Box& c, const T* m) noexcept
{
    return m[Cell(c.r1, c.g1, c.b1)] - m[Cell(c.r1, c.g1, c.b0)] - m[Cell(c.r1, c.g0, c.b1)] +
           m[Cell(c.r1, c.g0, c.b0)] - m[Cell(c.r0, c.g1, c.b1)] + m[Cell(c.r0, c.g1, c.b0)] +
           m[Cell(c.r0, c.g0, c.b1)] - m[Cell(c.r0, c.g0, c.b0)];
}

// The part of Vol that does not depend on the upper bound along the axis
// (with the sign it has in Vol).
int64_t Bottom(const Box& c, Axis dir, const int64_t* m) noexcept
{
    switch (dir) {
    case Red:
        return -m[Cell(c.r0, c.g1, c.b1)] + m[Cell(c.r0, c.g1, c.b0)] + m[Cell(c.r0, c.g0, c.b1)] -
               m[Cell(c.r0, c.g0, c.b0)];
    case Green:
        return -m[Cell(c.r1, c.g0, c.b1)] + m[Cell(c.r1, c.g0, c.b0)] + m[Cell(c.r0, c.g0, c.b1)] -
               m[Cell(c.r0, c.g0, c.b0)];
    case Blue:
    default:
        return -m[Cell(c.r1, c.g1, c.b0)] + m[Cell(c.r1, c.g0, c.b0)] + m[Cell(c.r0, c.g1, c.b0)] -
               m[Cell(c.r0, c.g0, c.b0)];
    }
}

// The rest of Vol with the upper bound along the axis replaced by pos.
int64_t Top(const Box& c, Axis dir, int pos, const int64_t* m) noexcept
{
    switch (dir) {
    case Red:
        return m[Cell(pos, c.g1, c.b1)] - m[Cell(pos, c.g1, c.b0)] - m[Cell(pos, c.g0, c.b1)] +
               m[Cell(pos, c.g0, c.b0)];
    case Green:
        return m[Cell(c.r1, pos, c.b1)] - m[Cell(c.r1, pos, c.b0)] - m[Cell(c.r0, pos, c.b1)] +
               m[Cell(c.r0, pos, c.b0)];
    case Blue:
    default:
        return m[Cell(c.r1, c.g1, pos)] - m[Cell(c.r1, c.g0, pos)] - m[Cell(c.r0, c.g1, pos)] +
               m[Cell(c.r0, c.g0, pos)];
    }
}

double SumOfSquares(double r, double g, double b) noexcept { return r * r + g * g + b * b; }

// Variance of a box: sum of squares minus squared sum over weight.
double Var(const Box& c, const Moments& m) noexcept
{
    const double dr = static_cast<double>(Vol(c, m.mr));
    const double dg = static_cast<double>(Vol(c, m.mg));
    const double db = static_cast<double>(Vol(c, m.mb));
    const double weight = static_cast<double>(Vol(c, m.wt));
    return Vol(c, m.m2) - SumOfSquares(dr, dg, db) / weight;
}

struct Whole {
    int64_t r, g, b, w;
};

// The best cut along one axis over the positions strictly inside the box:
// the first position with the strictly greatest separation wins; positions
// that leave a half empty are skipped. cut stays -1 when none is valid.
double Maximize(const Box& c, Axis dir, int first, int last, int& cut, const Whole& whole, const Moments& m) noexcept
{
    const int64_t baseR = Bottom(c, dir, m.mr);
    const int64_t baseG = Bottom(c, dir, m.mg);
    const int64_t baseB = Bottom(c, dir, m.mb);
    const int64_t baseW = Bottom(c, dir, m.wt);
    double best = 0.0;
    cut = -1;
    for (int i = first; i < last; ++i) {
        int64_t halfR = baseR + Top(c, dir, i, m.mr);
        int64_t halfG = baseG + Top(c, dir, i, m.mg);
        int64_t halfB = baseB + Top(c, dir, i, m.mb);
        int64_t halfW = baseW + Top(c, dir, i, m.wt);
        if (halfW == 0)
            continue;
        double value =
            SumOfSquares(static_cast<double>(halfR), static_cast<double>(halfG), static_cast<double>(halfB)) /
            static_cast<double>(halfW);
        halfR = whole.r - halfR;
        halfG = whole.g - halfG;
        halfB = whole.b - halfB;
        halfW = whole.w - halfW;
        if (halfW == 0)
            continue;
        value += SumOfSquares(static_cast<double>(halfR), static_cast<double>(halfG), static_cast<double>(halfB)) /
                 static_cast<double>(halfW);
        if (value > best) {
            best = value;
            cut = i;
        }
    }
    return best;
}

int Volume(const Box& c) noexcept { return (c.r1 - c.r0) * (c.g1 - c.g0) * (c.b1 - c.b0); }

// Cuts set1 in two: set1 keeps the lower part, set2 takes the upper part.
bool Cut(Box& set1, Box& set2, const Moments& m) noexcept
{
    const Whole whole{Vol(set1, m.mr), Vol(set1, m.mg), Vol(set1, m.mb), Vol(set1, m.wt)};
    int cutR = -1, cutG = -1, cutB = -1;
    const double maxR = Maximize(set1, Red, set1.r0 + 1, set1.r1, cutR, whole, m);
    const double maxG = Maximize(set1, Green, set1.g0 + 1, set1.g1, cutG, whole, m);
    const double maxB = Maximize(set1, Blue, set1.b0 + 1, set1.b1, cutB, whole, m);

    Axis dir;
    if (maxR >= maxG && maxR >= maxB) {
        dir = Red;
        if (cutR < 0)
            return false;
    } else if (maxG >= maxB) {
        dir = Green;
    } else {
        dir = Blue;
    }

    set2.r1 = set1.r1;
    set2.g1 = set1.g1;
    set2.b1 = set1.b1;
    switch (dir) {
    case Red:
        set2.r0 = set1.r1 = cutR;
        set2.g0 = set1.g0;
        set2.b0 = set1.b0;
        break;
    case Green:
        set2.g0 = set1.g1 = cutG;
        set2.r0 = set1.r0;
        set2.b0 = set1.b0;
        break;
    case Blue:
        set2.b0 = set1.b1 = cutB;
        set2.r0 = set1.r0;
        set2.g0 = set1.g0;
        break;
    }
    set1.vol = Volume(set1);
    set2.vol = Volume(set2);
    return true;
}

void Histogram(const uint8_t* pixels, size_t count, Moments& m) noexcept
{
    double squares[256];
    for (int i = 0; i < 256; ++i)
        squares[i] = static_cast<double>(i * i);
    for (size_t p = 0; p < count; ++p) {
        const uint8_t blue = pixels[p * 4];
        const uint8_t green = pixels[p * 4 + 1];
        const uint8_t red = pixels[p * 4 + 2];
        const int index = Cell((red >> 3) + 1, (green >> 3) + 1, (blue >> 3) + 1);
        m.wt[index] += 1;
        m.mr[index] += red;
        m.mg[index] += green;
        m.mb[index] += blue;
        m.m2[index] += squares[red] + squares[green] + squares[blue];
    }
}

// Turns the histogram into 3-D prefix sums: afterwards each cell holds the
// sum over all cells with lower or equal indices on every axis.
template <typename T>
void Accumulate(T* m) noexcept
{
    for (int r = 1; r < kSide; ++r)
        for (int g = 1; g < kSide; ++g)
            for (int b = 1; b < kSide; ++b)
                m[Cell(r, g, b)] += m[Cell(r, g, b - 1)];
    for (int r = 1; r < kSide; ++r)
        for (int g = 1; g < kSide; ++g)
            for (int b = 1; b < kSide; ++b)
                m[Cell(r, g, b)] += m[Cell(r, g - 1, b)];
    for (int r = 1; r < kSide; ++r)
        for (int g = 1; g < kSide; ++g)
            for (int b = 1; b < kSide; ++b)
                m[Cell(r, g, b)] += m[Cell(r - 1, g, b)];
}

}  // namespace

int Quantize(const uint8_t* Pixels, size_t Count, int Colours, uint8_t* Palette) noexcept
{
    if ((Pixels == nullptr && Count > 0) || Palette == nullptr || Colours < 1)
        return 0;
    if (Colours > kMaxColours)
        Colours = kMaxColours;

    std::unique_ptr<Moments> moments(new (std::nothrow) Moments{});
    if (!moments)
        return 0;
    Moments& m = *moments;
    Histogram(Pixels, Count, m);
    Accumulate(m.wt);
    Accumulate(m.mr);
    Accumulate(m.mg);
    Accumulate(m.mb);
    Accumulate(m.m2);

    Box cube[kMaxColours] = {};
    double variance[kMaxColours] = {};
    cube[0] = Box{0, kSide - 1, 0, kSide - 1, 0, kSide - 1, 0};
    cube[0].vol = Volume(cube[0]);

    int next = 0;
    int made = Colours;
    for (int i = 1; i < Colours; ++i) {
        if (Cut(cube[next], cube[i], m)) {
            variance[next] = cube[next].vol > 1 ? Var(cube[next], m) : 0.0;
            variance[i] = cube[i].vol > 1 ? Var(cube[i], m) : 0.0;
        } else {
            // This box cannot be cut: never try it again, and try i anew.
            variance[next] = 0.0;
            --i;
        }
        next = 0;
        double greatest = variance[0];
        for (int k = 1; k <= i; ++k) {
            if (variance[k] > greatest) {
                greatest = variance[k];
                next = k;
            }
        }
        if (greatest <= 0.0) {
            made = i + 1;
            break;
        }
    }

    for (int k = 0; k < made; ++k) {
        const int64_t weight = Vol(cube[k], m.wt);
        if (weight == 0)
            continue;
        Palette[k * 3] = static_cast<uint8_t>(Vol(cube[k], m.mr) / weight);
        Palette[k * 3 + 1] = static_cast<uint8_t>(Vol(cube[k], m.mg) / weight);
        Palette[k * 3 + 2] = static_cast<uint8_t>(Vol(cube[k], m.mb) / weight);
    }
    return made;
}

}  // namespace crashreport
