// Bitmap scaling: sizes, edges and the independence of the two axes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crashreport/support/voskScaling.h"

using crashreport::Resample;

namespace {

constexpr uint8_t kReserved = 0x5A;  // the destination's fourth byte must keep it

struct Image {
    int width, height;
    std::vector<uint8_t> bytes;
    Image(int w, int h, uint8_t fill = 0) : width(w), height(h), bytes(static_cast<size_t>(w) * h * 4, fill) {}
    uint8_t* At(int x, int y) { return bytes.data() + (static_cast<size_t>(y) * width + x) * 4; }
    void Set(int x, int y, int r, int g, int b)
    {
        uint8_t* p = At(x, y);
        p[0] = static_cast<uint8_t>(b);
        p[1] = static_cast<uint8_t>(g);
        p[2] = static_cast<uint8_t>(r);
    }
    int Red(int x, int y) { return At(x, y)[2]; }
};

Image Scale(const Image& source, int width, int height)
{
    Image dest(width, height, kReserved);
    EXPECT_TRUE(Resample(source.bytes.data(), source.width, source.height, dest.bytes.data(), width, height));
    return dest;
}

}  // namespace

TEST(Scaling, UniformColourStaysAtEverySize)
{
    struct Case {
        int sw, sh, dw, dh;
    };
    const Case cases[] = {
        {1, 1, 1, 1},   {1, 1, 5, 3},        {1, 7, 4, 4}, {7, 1, 3, 9},   {10, 10, 10, 10}, {10, 6, 25, 15},
        {40, 30, 7, 3}, {200, 100, 100, 50}, {3, 3, 1, 1}, {2, 2, 300, 2}, {97, 13, 96, 14},
    };
    const int colours[][3] = {{200, 100, 50}, {255, 255, 255}, {0, 0, 0}, {1, 254, 128}};
    for (const Case& c : cases)
        for (const auto& colour : colours) {
            SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << " colour "
                                            << colour[0] << "," << colour[1] << "," << colour[2]);
            Image source(c.sw, c.sh);
            for (int y = 0; y < c.sh; ++y)
                for (int x = 0; x < c.sw; ++x)
                    source.Set(x, y, colour[0], colour[1], colour[2]);
            Image dest = Scale(source, c.dw, c.dh);
            int worst = 0;
            bool reservedKept = true;
            for (int y = 0; y < c.dh; ++y)
                for (int x = 0; x < c.dw; ++x) {
                    const uint8_t* p = dest.At(x, y);
                    for (int ch = 0; ch < 3; ++ch)
                        worst = std::max(worst, std::abs(p[ch] - colour[2 - ch]));
                    reservedKept = reservedKept && p[3] == kReserved;
                }
            // Each of the two passes truncates, and rounded weights may sum
            // to a little less than one: at most one step lost per pass.
            EXPECT_LE(worst, 2);
            EXPECT_TRUE(reservedKept);
        }
}

TEST(Scaling, SameSizeSoftensAPointByTheFilterWeights)
{
    // At the same size a pixel keeps 8/9 of itself and gives 1/18 to each
    // neighbour per axis (weights 58254 and 3641 of 65536); each pass
    // truncates: 255 -> 226 and 14 across, then 200, 12 and 0.
    Image source(5, 5);
    source.Set(2, 2, 255, 255, 255);
    Image dest = Scale(source, 5, 5);
    const int expected[5][5] = {
        {0, 0, 0, 0, 0}, {0, 0, 12, 0, 0}, {0, 12, 200, 12, 0}, {0, 0, 12, 0, 0}, {0, 0, 0, 0, 0},
    };
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x) {
            SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
            EXPECT_EQ(dest.Red(x, y), expected[y][x]);
            EXPECT_EQ(dest.At(x, y)[0], expected[y][x]);
        }
}

TEST(Scaling, EdgeTapsMirrorIntoTheImage)
{
    // The tap left of pixel 0 is pixel 1, the tap right of the last pixel is
    // the last pixel itself: 0 255 255 255 gives 2 * 1/18 of 255 at the left
    // edge and keeps 255 at the right.
    Image row(4, 1);
    for (int x = 1; x < 4; ++x)
        row.Set(x, 0, 255, 255, 255);
    Image same = Scale(row, 4, 1);
    const int expected[] = {28, 240, 255, 255};
    for (int x = 0; x < 4; ++x)
        EXPECT_EQ(same.Red(x, 0), expected[x]) << "pixel " << x;

    // A one-pixel-wide source mirrors its only column for the taps on both
    // sides: every destination row is one colour (within the rounding of the
    // weights), close to its source row.
    Image column(1, 3);
    column.Set(0, 0, 30, 30, 30);
    column.Set(0, 1, 120, 120, 120);
    column.Set(0, 2, 240, 240, 240);
    Image wide = Scale(column, 6, 3);
    for (int y = 0; y < 3; ++y) {
        SCOPED_TRACE(y);
        for (int x = 1; x < 6; ++x)
            EXPECT_NEAR(wide.Red(x, y), wide.Red(0, y), 1);
        EXPECT_NEAR(wide.Red(0, y), column.Red(0, y), 16);
    }
}

TEST(Scaling, AxesScaleIndependently)
{
    // A picture that varies across only stays so however each axis scales:
    // every destination column is one colour (within the rounding of the
    // weights), and left stays dark, right bright.
    Image source(8, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
            source.Set(x, y, x * 30, 0, 0);
    struct Size {
        int w, h;
    };
    for (Size size : {Size{16, 2}, Size{4, 12}, Size{3, 3}, Size{8, 40}}) {
        SCOPED_TRACE(testing::Message() << size.w << "x" << size.h);
        Image dest = Scale(source, size.w, size.h);
        for (int x = 0; x < size.w; ++x)
            for (int y = 1; y < size.h; ++y)
                ASSERT_NEAR(dest.Red(x, y), dest.Red(x, 0), 1) << "column " << x;
        EXPECT_LT(dest.Red(0, 0), 60);
        EXPECT_GT(dest.Red(size.w - 1, 0), 150);
        EXPECT_LT(dest.Red(0, 0), dest.Red(size.w / 2, 0));
        EXPECT_LT(dest.Red(size.w / 2, 0), dest.Red(size.w - 1, 0));
    }
}

TEST(Scaling, BadArgumentsFailAndLeaveTheDestinationAlone)
{
    Image source(2, 2, 7);
    Image dest(2, 2, kReserved);
    EXPECT_FALSE(Resample(source.bytes.data(), 0, 2, dest.bytes.data(), 2, 2));
    EXPECT_FALSE(Resample(source.bytes.data(), 2, 2, dest.bytes.data(), 2, -1));
    EXPECT_FALSE(Resample(nullptr, 2, 2, dest.bytes.data(), 2, 2));
    EXPECT_FALSE(Resample(source.bytes.data(), 2, 2, nullptr, 2, 2));
    EXPECT_EQ(dest.bytes, std::vector<uint8_t>(16, kReserved));
}
