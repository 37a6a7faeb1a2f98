// Colour quantizer of the crash reporter: reduces a 32-bit bitmap to a
// palette of at most 256 colours for its PNG screenshots.
//
// Variance-minimising box cutting in 5-bit-per-channel colour space: a
// histogram of 33 x 33 x 33 cells turned into cumulative moments makes every
// box statistic a constant-time lookup; the box with the greatest variance is
// cut in two along the axis and at the position that best separates its
// colours, until the palette is full or no box can be cut any more.
#pragma once

#include <cstddef>
#include <cstdint>

namespace crashreport {

// Quantizes Count pixels (4 bytes each: blue, green, red, reserved) to at
// most Colours palette entries (Colours is limited to 1..256). Palette holds
// Colours entries of 3 bytes each: red, green, blue; entry k becomes the mean
// colour of the pixels in box k. Entries of boxes that are never made or
// that hold no pixel are left as they are.
// Answers the number of boxes made (1..Colours), or 0 when nothing was done
// (no pixel buffer or palette, Colours below 1, or no memory for the
// histogram). With no pixels at all the one box is empty: nothing is written.
int Quantize(const uint8_t* Pixels, size_t Count, int Colours, uint8_t* Palette) noexcept;

}  // namespace crashreport
