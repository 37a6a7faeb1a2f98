// Test helper: decodes a PNG file with Python (signature, chunk CRCs, the
// zlib stream with its Adler-32, filter bytes) and answers its header,
// palette and pixel rows. Any fault Python finds fails the calling test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "common/TestSupport.h"

namespace pngtest {

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};
// Failure messages show a colour as its three values.
inline void PrintTo(const Rgb& c, std::ostream* os) { *os << "rgb(" << c.r << ", " << c.g << ", " << c.b << ")"; }

// Parses a PNG strictly and prints: "width height depth colourtype" and the
// length of the inflated image data; the palette in hex; then each row's
// bytes behind its filter byte, in hex. Any fault exits non-zero.
inline const char* const kPngDecode = R"(import sys, struct, zlib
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
    std::vector<std::vector<int>> indices;   // per row, per pixel
    std::vector<std::vector<uint8_t>> rows;  // the raw row bytes
    Rgb Colour(int x, int y) const { return palette.at(indices.at(y).at(x)); }
};

inline std::vector<uint8_t> FromHex(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Writes the PNG to a file and decodes it with Python; fails the test when
// Python rejects it.
inline Decoded Decode(const std::string& png)
{
    testsupport::TempDir dir;
    testsupport::WriteAll(dir / "decode.py", kPngDecode);
    testsupport::WriteAll(dir / "image.png", png);
    std::string out;
    const int rc = testsupport::RunHost("/usr/bin/python3", {"decode.py", "image.png"}, dir.Path(), &out);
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

}  // namespace pngtest
