// Compression of the crash reporter: raw deflate and inflate of memory
// buffers (zlib, 32 KB window, memory level 8), compressed strings with a
// small header, the CRC-32 used across the crash reporter, and a minimal zip
// writer that packs the bug report and its screenshot into one archive.
// Every routine reports failure by its result (0, empty, false); none raises.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace crashreport {

// Raw deflate (no zlib header, no checksum) of SrcLen bytes into Dst, the
// whole input finished in one call. Answers the number of bytes written, 0
// on failure (including a destination too small). A destination of
// SrcLen * 11 / 10 + 12 bytes is always large enough.
int64_t Compress(const void* Src, void* Dst, int32_t SrcLen, int32_t DstLen) noexcept;

// Raw inflate of SrcLen bytes into at most DstLen bytes. Answers the number
// of bytes produced, 0 on failure: a corrupt or truncated stream, or one
// that does not fit into DstLen bytes.
int64_t Uncompress(const void* Src, void* Dst, int32_t SrcLen, int32_t DstLen) noexcept;

// A compressed string is a 12-byte header (offset 0: uncompressed size,
// offset 8: CRC-32 of the uncompressed data, both 32-bit little-endian;
// bytes 4..7 unused) followed by raw deflate data. Answers the uncompressed
// data, or an empty string when S is 12 bytes or shorter, the data does not
// inflate or its CRC does not match.
std::string UncompressString(const std::string& S) noexcept;

// Continues a reflected CRC-32 (polynomial 0xEDB88320) over Len bytes, with
// no inversion at either end: start from 0xFFFFFFFF and invert the result.
uint32_t UpdateCrc32(uint32_t Crc, const void* Buf, uint32_t Len) noexcept;

// Writes a new zip archive ZipName (replacing an existing file) holding the
// given files, deflated, in order. Entry i is named by EntryNames[i] when
// given, else by the file's name, either without any folder part (after the
// last "\", "/" or ":"; an entry name that names no file, such as ".." or
// "NUL", gives way to the file's name). Files that cannot be opened or
// read are skipped. Answers true when at least one file was stored and every
// write succeeded; on failure no archive is left behind.
bool ZipFiles(const std::wstring& ZipName, const std::vector<std::wstring>& Files,
              const std::vector<std::wstring>& EntryNames) noexcept;

}  // namespace crashreport
