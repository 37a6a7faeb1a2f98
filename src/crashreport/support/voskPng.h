// PNG writer of the crash reporter: turns a 32-bit screenshot into the bytes
// of a PNG file for bug-report attachments, either an 8-bit palette image
// made by the colour quantizer or, when that is too large for the requested
// size class, a 4-bit image in 16 grey levels. Chunks, the zlib stream
// wrapper and its Adler-32 are written here; deflate and CRC-32 come from
// the compression unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace crashreport {

// Bits holds Width x Height pixels of 4 bytes (blue, green, red, reserved),
// rows packed bottom-up as in a 32-bit DIB section; the bitmap is only read.
// SizeClass 1 always gives the grey image; 2 to 5 give the colour image
// unless it is longer than 50, 100, 200 or 300 KB, when the grey image is
// taken instead if it is shorter; any other class gives the colour image.
// An empty colour image falls back to grey. Answers the PNG file's bytes,
// empty on failure (no bitmap, a size below 1, no memory, deflate failed).
std::string BitmapToPng(const uint8_t* Bits, int Width, int Height, int SizeClass) noexcept;

// The Adler-32 checksum of a zlib stream; 1 for an empty buffer.
uint32_t Adler32(const void* Buf, size_t Len) noexcept;

}  // namespace crashreport
