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
#include "crashreport/support/voskPng.h"

using namespace crashreport;
using testsupport::RunHost;
using testsupport::TempDir;
using testsupport::WriteAll;

namespace {

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};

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

// Parses a PNG strictly and prints: "width height depth colourtype" and the
// length of the inflated image data; the palette in hex; then each row's
// bytes behind its filter byte, in hex. Any fault exits non-zero.
const char* const kPngDecode = R"(import sys, struct, zlib
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n', 'signature'
pos, chunks = 8, []
while pos < len(data):
    n, kind = struct.unpack('>I4s', data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    crc, = struct.unpack('>I', data[pos + 8 + n:pos + 12 + n])
    assert zlib.crc32(kind + body) == crc, 'CRC of ' + kind.decode()
    chunks.append((kind, body))
    pos += 12 + n
kinds = [k for k, _ in chunks]
assert kinds[0] == b'IHDR' and kinds[-1] == b'IEND' and chunks[-1][1] == b'', kinds
w, h, depth, ctype, comp, filt, inter = struct.unpack('>IIBBBBB', chunks[0][1])
assert (comp, filt, inter) == (0, 0, 0)
plte = b''.join(b for k, b in chunks if k == b'PLTE')
idat = b''.join(b for k, b in chunks if k == b'IDAT')
assert idat[:2] == b'\x78\x01', 'zlib header'
raw = zlib.decompress(idat)  # checks the Adler-32 as well
stride = (w * depth + 7) // 8
assert len(raw) == h * (stride + 1), 'image data length'
print(w, h, depth, ctype, len(raw))
print(plte.hex())
for y in range(h):
    row = raw[y * (stride + 1):(y + 1) * (stride + 1)]
    assert row[0] == 0, 'filter byte'
    print(row[1:].hex())
)";

struct Decoded {
    int width = 0, height = 0, depth = 0, colourType = 0;
    size_t dataLength = 0;
    std::vector<Rgb> palette;
    std::vector<std::vector<int>> indices;  // per row, per pixel
    std::vector<std::vector<uint8_t>> rows;  // the raw row bytes
    Rgb Colour(int x, int y) const { return palette.at(indices.at(y).at(x)); }
};

std::vector<uint8_t> FromHex(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Writes the PNG to a file and decodes it with Python; fails the test when
// Python rejects it.
Decoded Decode(const std::string& png)
{
    TempDir dir;
    WriteAll(dir / "decode.py", kPngDecode);
    WriteAll(dir / "image.png", png);
    std::string out;
    const int rc = RunHost("/usr/bin/python3", {"decode.py", "image.png"}, dir.Path(), &out);
    Decoded d;
    EXPECT_EQ(rc, 0) << out;
    if (rc != 0)
        return d;
    std::istringstream in(out);
    std::string line;
    std::getline(in, line);
    std::istringstream(line) >> d.width >> d.height >> d.depth >> d.colourType >> d.dataLength;
    std::getline(in, line);
    const auto plte = FromHex(line);
    for (size_t i = 0; i + 2 < plte.size(); i += 3)
        d.palette.push_back({plte[i], plte[i + 1], plte[i + 2]});
    while (std::getline(in, line)) {
        d.rows.push_back(FromHex(line));
        std::vector<int> idx;
        for (uint8_t b : d.rows.back()) {
            if (d.depth == 8) {
                idx.push_back(b);
            } else {
                idx.push_back(b >> 4);
                idx.push_back(b & 15);
            }
        }
        idx.resize(static_cast<size_t>(d.width));
        d.indices.push_back(idx);
    }
    EXPECT_EQ(d.rows.size(), static_cast<size_t>(d.height));
    return d;
}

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
            bmp.Set(x, y, {static_cast<int>(gen() & 255), static_cast<int>(gen() & 255), static_cast<int>(gen() & 255)});
    const std::string colour = bmp.Png(0);
    const std::string grey = bmp.Png(1);
    ASSERT_GT(colour.size(), 102400u);
    ASSERT_LT(colour.size(), 204800u);
    ASSERT_LT(grey.size(), colour.size());

    struct Case {
        int sizeClass;
        const std::string& expected;
    };
    const Case cases[] = {{0, colour}, {1, grey}, {2, grey}, {3, grey}, {4, colour}, {5, colour}, {6, colour}, {-1, colour}};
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
