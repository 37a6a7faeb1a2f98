#include "crashreport/support/voskPng.h"

#include <array>
#include <cstdlib>
#include <vector>

#include "crashreport/support/voskQuantizer.h"
#include "crashreport/support/voskZip.h"

namespace crashreport {

namespace {

constexpr int kColours = 256;
constexpr size_t kColourPalette = kColours * 3;  // 768 bytes: an 8-bit image
constexpr uint16_t kEmpty = 0xFFFF;

// Colour images longer than this (by size class 2 to 5) give way to grey.
int64_t ColourLimit(int SizeClass)
{
    switch (SizeClass) {
    case 2:
        return 51200;
    case 3:
        return 102400;
    case 4:
        return 204800;
    case 5:
        return 307200;
    default:
        return -1;  // no limit
    }
}

// The 16 grey levels: spaced more closely in the dark, where the eye tells
// shades apart better.
constexpr std::array<uint8_t, 16> kGreyLevels = {0,   28,  52,  73,  92,  109, 125, 140,
                                                 155, 170, 185, 199, 213, 227, 241, 255};

void PutBE32(std::string& s, uint32_t v)
{
    s += static_cast<char>(v >> 24);
    s += static_cast<char>(v >> 16);
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v);
}

// Length, type, data and the CRC-32 over type and data.
void AppendChunk(std::string& png, const char* Type, const std::string& Data)
{
    PutBE32(png, static_cast<uint32_t>(Data.size()));
    const size_t start = png.size();
    png.append(Type, 4);
    png += Data;
    const uint32_t crc = UpdateCrc32(0xFFFFFFFFu, png.data() + start, static_cast<uint32_t>(png.size() - start));
    PutBE32(png, ~crc);
}

// The whole file around the filtered image data; empty when it does not
// deflate.
std::string AssemblePng(int Width, int Height, const std::string& Palette, const std::string& ImageData)
{
    const int64_t bound = static_cast<int64_t>(ImageData.size()) * 11 / 10 + 12;
    if (bound > INT32_MAX)
        return {};
    std::string deflated(static_cast<size_t>(bound), '\0');
    const int64_t packed = Compress(ImageData.data(), deflated.data(), static_cast<int32_t>(ImageData.size()),
                                    static_cast<int32_t>(bound));
    if (packed < 1)
        return {};
    deflated.resize(static_cast<size_t>(packed));

    std::string png("\x89PNG\r\n\x1A\n", 8);

    std::string header;
    PutBE32(header, static_cast<uint32_t>(Width));
    PutBE32(header, static_cast<uint32_t>(Height));
    header += static_cast<char>(Palette.size() == kColourPalette ? 8 : 4);  // bit depth
    header += '\x03';                                                       // palette colour
    header.append(3, '\0');  // deflate, no filtering method beyond 0, no interlace
    AppendChunk(png, "IHDR", header);

    if (!Palette.empty())
        AppendChunk(png, "PLTE", Palette);

    // A zlib stream: header 78 01 (32 KB window, fastest), the raw deflate
    // data and the Adler-32 of the uncompressed data.
    std::string stream("\x78\x01", 2);
    stream += deflated;
    PutBE32(stream, Adler32(ImageData.data(), ImageData.size()));
    AppendChunk(png, "IDAT", stream);

    AppendChunk(png, "IEND", {});
    return png;
}

// The first pixel of PNG row r: the bitmap is stored bottom-up.
const uint8_t* RowOf(const uint8_t* Bits, int Width, int Height, int r)
{
    return Bits + static_cast<size_t>(Height - 1 - r) * static_cast<size_t>(Width) * 4;
}

std::string ColourImage(const uint8_t* Bits, int Width, int Height)
{
    uint8_t palette[kColourPalette] = {};
    if (Quantize(Bits, static_cast<size_t>(Width) * static_cast<size_t>(Height), kColours, palette) < 1)
        return {};

    // Nearest palette entry per 5-bit colour, filled on first use; every one
    // of the 256 entries takes part, filled or not.
    std::vector<uint16_t> cache(32768, kEmpty);
    const auto indexOf = [&](const uint8_t* px) -> uint8_t {
        const int b = px[0], g = px[1], r = px[2];
        uint16_t& slot = cache[((b >> 3) << 10) + ((g >> 3) << 5) + (r >> 3)];
        if (slot == kEmpty) {
            int best = 0, bestDistance = 1 << 30;
            for (int k = 0; k < kColours; ++k) {
                const int d =
                    std::abs(palette[k * 3] - r) + std::abs(palette[k * 3 + 1] - g) + std::abs(palette[k * 3 + 2] - b);
                if (d < bestDistance) {
                    bestDistance = d;
                    best = k;
                }
            }
            slot = static_cast<uint16_t>(best);
        }
        return static_cast<uint8_t>(slot);
    };

    std::string data;
    data.reserve(static_cast<size_t>(Height) * (static_cast<size_t>(Width) + 1));
    for (int r = 0; r < Height; ++r) {
        data += '\0';  // filter: none
        const uint8_t* px = RowOf(Bits, Width, Height, r);
        for (int x = 0; x < Width; ++x, px += 4)
            data += static_cast<char>(indexOf(px));
    }
    return AssemblePng(Width, Height, std::string(reinterpret_cast<const char*>(palette), sizeof palette), data);
}

std::string GreyImage(const uint8_t* Bits, int Width, int Height)
{
    // The nearest of the 16 levels for every grey value (the first on ties).
    std::array<uint8_t, 256> level{};
    for (int v = 0; v < 256; ++v) {
        int best = 0;
        for (int k = 1; k < 16; ++k)
            if (std::abs(kGreyLevels[k] - v) < std::abs(kGreyLevels[best] - v))
                best = k;
        level[v] = static_cast<uint8_t>(best);
    }
    std::string palette;
    for (uint8_t v : kGreyLevels)
        palette.append(3, static_cast<char>(v));

    const size_t rowBytes = (static_cast<size_t>(Width) + 1) / 2;
    std::string data;
    data.reserve(static_cast<size_t>(Height) * (rowBytes + 1));
    for (int r = 0; r < Height; ++r) {
        data += '\0';  // filter: none
        const uint8_t* px = RowOf(Bits, Width, Height, r);
        for (int x = 0; x < Width; x += 2, px += 8) {
            const auto greyLevel = [&](const uint8_t* p) { return level[(p[2] * 77 + p[1] * 151 + p[0] * 28) >> 8]; };
            uint8_t byte = static_cast<uint8_t>(greyLevel(px) << 4);
            if (x + 1 < Width)
                byte |= greyLevel(px + 4);
            data += static_cast<char>(byte);
        }
    }
    return AssemblePng(Width, Height, palette, data);
}

}  // namespace

uint32_t Adler32(const void* Buf, size_t Len) noexcept
{
    // Both sums are reduced every 3854 bytes, long before b could pass 32
    // bits.
    constexpr size_t kBlock = 3854;
    constexpr uint32_t kBase = 65521;
    uint32_t a = 1, b = 0;
    const auto* p = static_cast<const uint8_t*>(Buf);
    while (Len > 0) {
        const size_t n = Len < kBlock ? Len : kBlock;
        for (size_t i = 0; i < n; ++i) {
            a += p[i];
            b += a;
        }
        a %= kBase;
        b %= kBase;
        p += n;
        Len -= n;
    }
    return (b << 16) + a;
}

std::string BitmapToPng(const uint8_t* Bits, int Width, int Height, int SizeClass) noexcept
{
    if (!Bits || Width < 1 || Height < 1)
        return {};
    try {
        std::string colour;
        if (SizeClass != 1)
            colour = ColourImage(Bits, Width, Height);
        const int64_t limit = ColourLimit(SizeClass);
        if (SizeClass != 1 && !colour.empty() && (limit < 0 || static_cast<int64_t>(colour.size()) <= limit))
            return colour;
        std::string grey = GreyImage(Bits, Width, Height);
        if (colour.empty() || grey.size() < colour.size())
            return grey;
        return colour;
    } catch (...) {
        // No memory for the image data.
        return {};
    }
}

}  // namespace crashreport
