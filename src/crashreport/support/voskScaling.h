// Bitmap scaling of the crash reporter: resamples a 32-bit bitmap to another
// size (the assistant shows screenshots scaled to its image box).
//
// A separable cubic filter (B = C = 1/3) with 16.16 fixed-point weights: each
// destination column and row has its own list of source taps; columns are
// filtered first into a buffer of source height, then rows.
#pragma once

#include <cstdint>

namespace crashreport {

// Resamples Source (SourceWidth x SourceHeight pixels, 4 bytes each: blue,
// green, red, reserved; rows packed one after another) into Dest
// (DestWidth x DestHeight pixels of the same layout). The reserved byte of
// the destination is not written. Taps beyond an edge mirror back into the
// image, however small it is. Answers false, with Dest untouched, when a
// size is below 1, a buffer is missing or there is no memory for the taps.
bool Resample(const uint8_t* Source, int SourceWidth, int SourceHeight, uint8_t* Dest, int DestWidth,
              int DestHeight) noexcept;

}  // namespace crashreport
