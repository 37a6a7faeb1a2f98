// Inflating deflated entry data: the inflater, ended on every path, and the
// measuring of deflated data whose sizes and CRC-32 are recorded nowhere
// readable (a streamed entry whose data descriptor is cut off).
#pragma once

#include <zlib.h>

#include <cstdint>

#include "rtl/Streams.h"

namespace zip {

// An inflater of the zlib format (raw deflate data gets the two header bytes
// 0x78 0x01 in front of it; the trailer it lacks is never needed), or of raw
// deflate data, which reports the end of the data as the stream's end.
class TZAInflater {
public:
    explicit TZAInflater(bool raw = false);
    ~TZAInflater();
    TZAInflater(const TZAInflater&) = delete;
    TZAInflater& operator=(const TZAInflater&) = delete;
    bool Ok() const { return ok_; }
    z_stream& Stream() { return stream_; }

private:
    z_stream stream_{};
    bool ok_ = false;
};

// What inflating raw deflate data found: whether the deflate data ended
// before the limit, the bytes it took and gave, and the CRC-32 of what it
// gave (complemented, as stored in a zip header).
struct TZADeflatedExtent {
    bool Ended = false;
    uint64_t Compressed = 0;
    uint64_t Uncompressed = 0;
    uint32_t Crc32 = 0;
};

// Inflates the raw deflate data that starts at position from of the stream,
// reading no further than limit.
TZADeflatedExtent MeasureDeflated(rtl::TStream& stream, int64_t from, int64_t limit);

}  // namespace zip
