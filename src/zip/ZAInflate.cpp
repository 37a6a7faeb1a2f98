#include "zip/ZAInflate.h"

#include <algorithm>
#include <vector>

#include "zip/ZAUtils.h"

namespace zip {

TZAInflater::TZAInflater(bool raw)
{
    stream_.zalloc = Z_NULL;
    stream_.zfree = Z_NULL;
    stream_.opaque = Z_NULL;
    ok_ = (raw ? inflateInit2(&stream_, -MAX_WBITS) : inflateInit(&stream_)) == Z_OK;
    // The zlib trailer never comes: its Adler-32 would be computed over every
    // byte for nothing (sizes and CRC-32 are checked by the archiver).
    if (ok_ && !raw)
        inflateValidate(&stream_, 0);
}

TZAInflater::~TZAInflater()
{
    if (ok_)
        inflateEnd(&stream_);
}

TZADeflatedExtent MeasureDeflated(rtl::TStream& stream, int64_t from, int64_t limit)
{
    constexpr size_t kChunk = 65536;
    TZADeflatedExtent extent;
    TZAInflater inflater(true);
    if (!inflater.Ok() || from >= limit)
        return extent;
    z_stream& z = inflater.Stream();
    std::vector<uint8_t> in(kChunk), out(kChunk);
    uint32_t crc = 0xFFFFFFFF;
    int64_t pos = from;
    stream.SetPosition(from);
    while (pos < limit) {
        const auto want = static_cast<int32_t>(std::min<int64_t>(limit - pos, static_cast<int64_t>(kChunk)));
        const int32_t got = stream.Read(in.data(), want);
        if (got <= 0)
            break;
        pos += got;
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(got);
        int result = Z_OK;
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            result = inflate(&z, Z_NO_FLUSH);
            const size_t produced = out.size() - z.avail_out;
            crc = UpdateCrc32(crc, out.data(), static_cast<int64_t>(produced));
            extent.Uncompressed += produced;
        } while (result == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
        if (result == Z_STREAM_END) {
            extent.Ended = true;
            extent.Compressed = static_cast<uint64_t>(pos - from) - z.avail_in;
            extent.Crc32 = ~crc;
            return extent;
        }
        if (result != Z_OK && result != Z_BUF_ERROR)
            break;
    }
    return extent;
}

}  // namespace zip
