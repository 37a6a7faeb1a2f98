// The colour quantizer on small synthetic bitmaps.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "crashreport/support/voskQuantizer.h"

using crashreport::Quantize;

namespace {

struct Rgb {
    int r, g, b;
    auto operator<=>(const Rgb&) const = default;
};

// 32-bit pixels in the bitmap's byte order: blue, green, red, reserved.
class Pixels {
public:
    void Add(Rgb c, int times = 1)
    {
        for (int i = 0; i < times; ++i) {
            bytes_.push_back(static_cast<uint8_t>(c.b));
            bytes_.push_back(static_cast<uint8_t>(c.g));
            bytes_.push_back(static_cast<uint8_t>(c.r));
            bytes_.push_back(0);
        }
    }
    const uint8_t* Data() const { return bytes_.data(); }
    size_t Count() const { return bytes_.size() / 4; }

private:
    std::vector<uint8_t> bytes_;
};

constexpr uint8_t kUntouched = 0xEE;

struct Result {
    int made;
    std::vector<uint8_t> palette;  // 256 entries, prefilled with kUntouched
    Rgb Entry(int k) const { return {palette[k * 3], palette[k * 3 + 1], palette[k * 3 + 2]}; }
    std::vector<Rgb> Entries() const
    {
        std::vector<Rgb> out;
        for (int k = 0; k < made; ++k)
            out.push_back(Entry(k));
        return out;
    }
    bool UntouchedFrom(int first) const
    {
        return std::all_of(palette.begin() + first * 3, palette.end(), [](uint8_t v) { return v == kUntouched; });
    }
};

Result QuantizeInto(const Pixels& pixels, int colours)
{
    Result result{0, std::vector<uint8_t>(256 * 3, kUntouched)};
    result.made = Quantize(pixels.Data(), pixels.Count(), colours, result.palette.data());
    return result;
}

std::vector<Rgb> Sorted(std::vector<Rgb> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

TEST(Quantizer, OneCellGivesItsMeanAndLeavesTheRestAlone)
{
    // Three shades that share one 5-bit cell: one entry, their integer mean.
    Pixels p;
    p.Add({10, 20, 30}, 2);
    p.Add({13, 22, 31});
    const Result r = QuantizeInto(p, 256);
    ASSERT_EQ(r.made, 1);
    EXPECT_EQ(r.Entry(0), (Rgb{(10 * 2 + 13) / 3, (20 * 2 + 22) / 3, (30 * 2 + 31) / 3}));
    EXPECT_TRUE(r.UntouchedFrom(1));
}

TEST(Quantizer, FewColoursComeBackExactlyOnePerCell)
{
    // Colours in distinct cells (black and white included), in uneven counts.
    const std::vector<Rgb> colours = {
        {0, 0, 0}, {255, 255, 255}, {200, 16, 16}, {16, 200, 16}, {16, 16, 200}, {128, 128, 128}, {8, 0, 0},
    };
    Pixels p;
    for (size_t i = 0; i < colours.size(); ++i)
        p.Add(colours[i], static_cast<int>(i * 3 + 1));
    const Result r = QuantizeInto(p, 256);
    ASSERT_EQ(r.made, static_cast<int>(colours.size()));
    EXPECT_EQ(Sorted(r.Entries()), Sorted(colours));
    EXPECT_TRUE(r.UntouchedFrom(r.made));
}

TEST(Quantizer, CutsAtTheBestSplitAndCutsTheFirstOfEqualVariances)
{
    // Reds 0, 8, 16 and 24 lie in four neighbouring cells. Two colours: the
    // split {0, 8} | {16, 24} separates best. Three: both halves have the
    // same variance, so the first box (the lower half) is cut; it keeps the
    // lower part and the new box comes last.
    Pixels p;
    for (int red : {0, 8, 16, 24})
        p.Add({red, 0, 0});

    const Result two = QuantizeInto(p, 2);
    ASSERT_EQ(two.made, 2);
    EXPECT_EQ(two.Entries(), (std::vector<Rgb>{{4, 0, 0}, {20, 0, 0}}));
    EXPECT_TRUE(two.UntouchedFrom(2));

    const Result three = QuantizeInto(p, 3);
    ASSERT_EQ(three.made, 3);
    EXPECT_EQ(three.Entries(), (std::vector<Rgb>{{0, 0, 0}, {20, 0, 0}, {8, 0, 0}}));

    const Result one = QuantizeInto(p, 1);
    ASSERT_EQ(one.made, 1);
    EXPECT_EQ(one.Entry(0), (Rgb{12, 0, 0}));
}

TEST(Quantizer, SeparatedClustersBecomeTheirMeans)
{
    // Eight clusters at the corners of the colour cube, each spread over
    // several cells: eight colours give exactly the eight cluster means.
    Pixels p;
    std::vector<Rgb> means;
    for (int corner = 0; corner < 8; ++corner) {
        const Rgb base{corner & 1 ? 230 : 10, corner & 2 ? 230 : 10, corner & 4 ? 230 : 10};
        std::array<int, 3> sum{};
        int count = 0;
        for (int d = 0; d < 12; ++d) {
            const Rgb c{base.r + (d * 7) % 20, base.g + (d * 5) % 20, base.b + (d * 3) % 20};
            p.Add(c, corner + 1);
            sum[0] += c.r * (corner + 1);
            sum[1] += c.g * (corner + 1);
            sum[2] += c.b * (corner + 1);
            count += corner + 1;
        }
        means.push_back({sum[0] / count, sum[1] / count, sum[2] / count});
    }
    const Result r = QuantizeInto(p, 8);
    ASSERT_EQ(r.made, 8);
    EXPECT_EQ(Sorted(r.Entries()), Sorted(means));
}

TEST(Quantizer, ManyColoursFillThePaletteWithNearColours)
{
    // A 64 x 64 image of 4096 colours in over a thousand cells.
    Pixels p;
    std::vector<Rgb> all;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const Rgb c{x * 4, y * 4, ((x ^ y) & 63) * 4};
            p.Add(c);
            all.push_back(c);
        }
    for (int colours : {16, 256}) {
        SCOPED_TRACE(colours);
        const Result r = QuantizeInto(p, colours);
        ASSERT_EQ(r.made, colours);
        EXPECT_TRUE(r.UntouchedFrom(colours));
        const std::vector<Rgb> entries = r.Entries();
        EXPECT_EQ(std::set<Rgb>(entries.begin(), entries.end()).size(), entries.size());
        // Every pixel finds an entry nearby (sum of channel differences, as
        // the PNG writer searches); more colours bring them nearer.
        int worst = 0;
        for (const Rgb& c : all) {
            int best = 1 << 30;
            for (const Rgb& e : entries)
                best = std::min(best, std::abs(c.r - e.r) + std::abs(c.g - e.g) + std::abs(c.b - e.b));
            worst = std::max(worst, best);
        }
        EXPECT_LE(worst, colours == 16 ? 120 : 30);
    }
}

TEST(Quantizer, BadArgumentsDoNothing)
{
    Pixels p;
    p.Add({1, 2, 3});
    std::vector<uint8_t> palette(3, kUntouched);
    EXPECT_EQ(Quantize(p.Data(), p.Count(), 0, palette.data()), 0);
    EXPECT_EQ(Quantize(nullptr, 5, 1, palette.data()), 0);
    EXPECT_EQ(Quantize(p.Data(), p.Count(), 1, nullptr), 0);
    EXPECT_EQ(palette, std::vector<uint8_t>(3, kUntouched));
    // No pixels: one empty box, nothing written.
    EXPECT_EQ(Quantize(p.Data(), 0, 256, palette.data()), 1);
    EXPECT_EQ(palette, std::vector<uint8_t>(3, kUntouched));
}
