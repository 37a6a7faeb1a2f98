// PNG writer of the crash reporter: files are parsed by Python (chunks,
// CRCs, zlib stream and its Adler-32) and their pixel rows decoded back.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "crashreport/PngDecode.h"
#include "crashreport/support/voskPng.h"

using namespace crashreport;
using namespace pngtest;
using testsupport::RunHost;
using testsupport::TempDir;
using testsupport::WriteAll;

namespace {

// A 32-bit bitmap as a DIB section holds it: blue, green, red, reserved,
// rows bottom-up. Pixel (x, y) counts y from the top, as the image shows.
class Bitmap {
public:
    Bitmap(int w, int h) : w_(w), h_(h), bits_(static_cast<size_t>(w) * h * 4, 0xCC) {}
    void Set(int x, int y, Rgb c)
    {
        uint8_t* p = &bits_[(static_cast<size_t>(h_ - 1 - y) * w_ + x) * 4];
        p[0] = static_cast<uint8_t>(c.b);
        p[1] = static_cast<uint8_t>(c.g);
        p[2] = static_cast<uint8_t>(c.r);
    }
    Rgb Get(int x, int y) const
    {
        const uint8_t* p = &bits_[(static_cast<size_t>(h_ - 1 - y) * w_ + x) * 4];
        return {p[2], p[1], p[0]};
    }
    std::string Png(int sizeClass) const { return BitmapToPng(bits_.data(), w_, h_, sizeClass); }
    int Width() const { return w_; }
    int Height() const { return h_; }
    const std::vector<uint8_t>& Bits() const { return bits_; }

private:
    int w_, h_;
    std::vector<uint8_t> bits_;
};

constexpr Rgb kBlack{0, 0, 0}, kWhite{255, 255, 255}, kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255},
    kMid{128, 128, 128}, kTeal{16, 136, 120};

}  // namespace

TEST(VoskPng, Adler32)
{
    EXPECT_EQ(Adler32("abc", 3), 0x024D0127u);
    EXPECT_EQ(Adler32(nullptr, 0), 1u);
    // Long runs of the largest byte, where the sums grow fastest.
    const std::vector<uint8_t> ff(200000, 0xFF);
    for (size_t n : {size_t{3854}, size_t{3855}, size_t{5553}, ff.size()})
        EXPECT_EQ(Adler32(ff.data(), n), adler32(1, ff.data(), static_cast<uInt>(n))) << n;
}

// A few colours, each exactly on its own 5-bit cell, so that the quantized
// palette holds them unchanged; the pattern differs top to bottom and left
// to right, so a flipped or shifted row shows.
TEST(VoskPng, ColourImageDecodesBack)
{
    const Rgb colours[] = {kBlack, kWhite, kRed, kGreen, kBlue, kTeal};
    Bitmap bmp(37, 23);
    for (int y = 0; y < bmp.Height(); ++y)
        for (int x = 0; x < bmp.Width(); ++x)
            bmp.Set(x, y, colours[(x / 3 + y * y) % 6]);
    const std::vector<uint8_t> before = bmp.Bits();

    const Decoded d = Decode(bmp.Png(0));
    EXPECT_EQ(d.width, 37);
    EXPECT_EQ(d.height, 23);
    EXPECT_EQ(d.depth, 8);
    EXPECT_EQ(d.colourType, 3);
    ASSERT_EQ(d.palette.size(), 256u);
    // Entries no box fills stay black.
    EXPECT_EQ(d.palette[200], kBlack);
    for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x)
            ASSERT_EQ(d.Colour(x, y), bmp.Get(x, y)) << x << "," << y;
    EXPECT_TRUE(bmp.Bits() == before) << "the bitmap is only read";
}

TEST(VoskPng, OnePixel)
{
    Bitmap bmp(1, 1);
    bmp.Set(0, 0, kTeal);
    const Decoded d = Decode(bmp.Png(0));
    EXPECT_EQ(d.depth, 8);
    EXPECT_EQ(d.dataLength, 2u) << "filter byte and one index";
    ASSERT_EQ(d.indices.size(), 1u);
    EXPECT_EQ(d.Colour(0, 0), kTeal);
}

TEST(VoskPng, GreyImage)
{
    // Grey value (77 r + 151 g + 28 b) shr 8, then the nearest of the 16 levels.
    struct Case {
        Rgb colour;
        int level;
    };
    const Case cases[] = {
        {kBlack, 0}, {kWhite, 15}, {kRed, 3}, {kGreen, 8}, {kBlue, 1}, {kMid, 6}, {{100, 100, 100}, 4},
    };
    constexpr int n = sizeof cases / sizeof cases[0];
    Bitmap bmp(n, 3);  // odd width
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < n; ++x)
            bmp.Set(x, y, cases[(x + y) % n].colour);
    const std::vector<uint8_t> before = bmp.Bits();

    const Decoded d = Decode(bmp.Png(1));
    EXPECT_EQ(d.depth, 4);
    EXPECT_EQ(d.colourType, 3);
    const int levels[16] = {0, 28, 52, 73, 92, 109, 125, 140, 155, 170, 185, 199, 213, 227, 241, 255};
    ASSERT_EQ(d.palette.size(), 16u) << "a 48-byte palette";
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(d.palette[k], (Rgb{levels[k], levels[k], levels[k]})) << k;
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < n; ++x)
            EXPECT_EQ(d.indices[y][x], cases[(x + y) % n].level) << x << "," << y;
        ASSERT_EQ(d.rows[y].size(), 4u);
        EXPECT_EQ(d.rows[y].back() & 0x0F, 0) << "the half-filled last byte";
    }
    EXPECT_TRUE(bmp.Bits() == before) << "the bitmap is only read";
}

// Noise makes a colour image of about 120 KB against a grey one of about
// 60 KB: each size class takes the image its limit allows.
TEST(VoskPng, SizeClassChoosesImage)
{
    Bitmap bmp(400, 300);
    std::mt19937 gen(5);
    for (int y = 0; y < bmp.Height(); ++y)
        for (int x = 0; x < bmp.Width(); ++x)
            bmp.Set(x, y,
                    {static_cast<int>(gen() & 255), static_cast<int>(gen() & 255), static_cast<int>(gen() & 255)});
    const std::string colour = bmp.Png(0);
    const std::string grey = bmp.Png(1);
    ASSERT_GT(colour.size(), 102400u);
    ASSERT_LT(colour.size(), 204800u);
    ASSERT_LT(grey.size(), colour.size());

    struct Case {
        int sizeClass;
        const std::string& expected;
    };
    const Case cases[] = {{0, colour}, {1, grey},   {2, grey},   {3, grey},
                          {4, colour}, {5, colour}, {6, colour}, {-1, colour}};
    for (const auto& c : cases)
        EXPECT_TRUE(bmp.Png(c.sizeClass) == c.expected) << "size class " << c.sizeClass;

    const Decoded d = Decode(grey);
    EXPECT_EQ(d.depth, 4);
    EXPECT_EQ(d.width, 400);
}

TEST(VoskPng, NothingToWrite)
{
    const uint8_t px[4] = {};
    EXPECT_EQ(BitmapToPng(nullptr, 1, 1, 0), "");
    EXPECT_EQ(BitmapToPng(px, 0, 1, 0), "");
    EXPECT_EQ(BitmapToPng(px, 1, -1, 1), "");
}
