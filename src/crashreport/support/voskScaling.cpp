#include "crashreport/support/voskScaling.h"

#include <cmath>
#include <new>
#include <vector>

namespace crashreport {

namespace {

// One source tap of a destination coordinate: weight in 16.16 fixed point.
struct Contributor {
    int32_t Pixel;
    int32_t Weight;
};
using ContributorList = std::vector<Contributor>;

// The cubic filter with B = C = 1/3, zero from |x| = 2 on.
long double Filter(float x) noexcept
{
    const long double t = std::fabs(static_cast<long double>(x));
    if (t < 1.0L)
        return (1.1666666666666667L * t - 2.0L) * t * t + 0.8888888888888888L;
    if (t < 2.0L)
        return ((-0.3888888888888889L * t + 2.0L) * t - 3.3333333333333335L) * t + 1.7777777777777777L;
    return 0.0L;
}

int32_t FixedWeight(long double value) noexcept { return static_cast<int32_t>(std::lrintl(value * 65536.0L)); }

// A source index outside 0..length-1 mirrors back at the edge it crossed.
// A source narrower than the filter would mirror past the far edge too: the
// index then mirrors again and is finally held inside the image.
int32_t Mirror(int64_t j, int length) noexcept
{
    if (j < 0)
        j = -j;
    if (j >= length)
        j = 2 * static_cast<int64_t>(length) - j - 1;
    if (j < 0)
        j = 0;
    if (j >= length)
        j = length - 1;
    return static_cast<int32_t>(j);
}

// The taps of every destination index for a source length S and a
// destination length D.
std::vector<ContributorList> Contributors(int S, int D)
{
    std::vector<ContributorList> lists(static_cast<size_t>(D));
    const int64_t s64 = S, d64 = D;
    for (int i = 0; i < D; ++i) {
        ContributorList& list = lists[static_cast<size_t>(i)];
        if (D >= S) {
            // Enlarging: the filter runs in source coordinates around the centre.
            const float scale = static_cast<float>(S) / static_cast<float>(D);
            const float centre = static_cast<float>(i) * scale;
            const int64_t first = (i * s64 - 3 * d64 + 1) / d64;
            const int64_t last = (i * s64 + 3 * d64 - 1) / d64;
            for (int64_t j = first; j <= last; ++j) {
                const float x = std::fabs(centre - static_cast<float>(j));
                if (x >= 2.0f)
                    continue;
                list.push_back({Mirror(j, S), FixedWeight(Filter(x))});
            }
        } else {
            // Reducing: the filter runs in destination coordinates, widened
            // by the scale and its weights lowered by it.
            const float scale = static_cast<float>(D) / static_cast<float>(S);
            const int64_t first = ((i - 2) * s64 - d64 + 1) / d64;
            const int64_t last = ((i + 2) * s64 + d64 - 1) / d64;
            for (int64_t j = first; j <= last; ++j) {
                const float x = std::fabs(static_cast<float>(i) - static_cast<float>(j) * scale);
                if (x >= 2.0f)
                    continue;
                list.push_back({Mirror(j, S), FixedWeight(Filter(x) * scale)});
            }
        }
    }
    return lists;
}

uint8_t Clamp(int32_t sum) noexcept
{
    if (sum < 0)
        return 0;
    if (sum <= 0xFF0000)
        return static_cast<uint8_t>(sum >> 16);
    return 255;
}

}  // namespace

bool Resample(const uint8_t* Source, int SourceWidth, int SourceHeight, uint8_t* Dest, int DestWidth,
              int DestHeight) noexcept
{
    if (Source == nullptr || Dest == nullptr || SourceWidth < 1 || SourceHeight < 1 || DestWidth < 1 || DestHeight < 1)
        return false;
    try {
        const std::vector<ContributorList> columns = Contributors(SourceWidth, DestWidth);
        const std::vector<ContributorList> rows = Contributors(SourceHeight, DestHeight);
        std::vector<uint8_t> column(static_cast<size_t>(SourceHeight) * 3);
        const size_t sourceStride = static_cast<size_t>(SourceWidth) * 4;
        const size_t destStride = static_cast<size_t>(DestWidth) * 4;

        for (int x = 0; x < DestWidth; ++x) {
            const ContributorList& taps = columns[static_cast<size_t>(x)];
            for (int r = 0; r < SourceHeight; ++r) {
                const uint8_t* row = Source + static_cast<size_t>(r) * sourceStride;
                int32_t sum[3] = {0, 0, 0};
                for (const Contributor& tap : taps) {
                    const uint8_t* pixel = row + static_cast<size_t>(tap.Pixel) * 4;
                    for (int c = 0; c < 3; ++c)
                        sum[c] += tap.Weight * pixel[c];
                }
                for (int c = 0; c < 3; ++c)
                    column[static_cast<size_t>(r) * 3 + static_cast<size_t>(c)] = Clamp(sum[c]);
            }
            for (int y = 0; y < DestHeight; ++y) {
                int32_t sum[3] = {0, 0, 0};
                for (const Contributor& tap : rows[static_cast<size_t>(y)]) {
                    const uint8_t* pixel = column.data() + static_cast<size_t>(tap.Pixel) * 3;
                    for (int c = 0; c < 3; ++c)
                        sum[c] += tap.Weight * pixel[c];
                }
                uint8_t* out = Dest + static_cast<size_t>(y) * destStride + static_cast<size_t>(x) * 4;
                for (int c = 0; c < 3; ++c)
                    out[c] = Clamp(sum[c]);
            }
        }
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace crashreport
