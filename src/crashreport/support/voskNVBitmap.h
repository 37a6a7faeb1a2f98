// Bitmap object of the crash reporter: a screenshot held as a 32-bit
// device-independent bitmap behind a reference-counted interface. The engine
// captures the screen (or only the program's own windows) for a bug report,
// attaches it as PNG or BMP, and the assistant shows a copy scaled to its
// image box; an edited screenshot file is read back with LoadBitmapFile.
//
// Pixel layout: a 40-byte BITMAPINFOHEADER with a positive height (rows
// stored bottom-up), 1 plane, 32 bits per pixel, BI_RGB, image size
// width * 4 * height; each pixel is blue, green, red, reserved (0).
//
// Lifecycle: every bitmap owns its DIB section, a memory device context and
// the DIB's selection into it; it lives as long as an interface reference to
// it. Functions that make a bitmap answer it with one reference that the
// caller owns (Release), or nullptr.
//
// Nothing here raises: every failure answers nullptr, false or an empty
// string.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <string>

namespace crashreport {

struct INVBitmap : public IUnknown {
    virtual int STDMETHODCALLTYPE GetWidth() = 0;
    virtual int STDMETHODCALLTYPE GetHeight() = 0;
    // Copies the whole bitmap into DC at X, Y.
    virtual bool STDMETHODCALLTYPE Draw(HDC DC, int X, int Y) = 0;
    // The bytes of a BMP file of the bitmap: the 14-byte file header, the
    // 40-byte bitmap header, the pixel rows.
    virtual std::string STDMETHODCALLTYPE AsBmpStr() = 0;
    // The bytes of a PNG file of the bitmap for the size class (see
    // voskPng.h); empty when it can't be made.
    virtual std::string STDMETHODCALLTYPE BitmapToPng(int SizeClass) = 0;
    // Write the BMP or PNG file, replacing an existing one. True only when
    // every byte was written; a file whose write failed is deleted. SavePng
    // leaves the file alone when no PNG could be made.
    virtual bool STDMETHODCALLTYPE SaveBmp(const std::string& FileName) = 0;
    virtual bool STDMETHODCALLTYPE SavePng(const std::string& FileName, int SizeClass) = 0;
    // A copy resampled to fit the box Width x Height with the aspect ratio
    // kept (ZoomSize); nullptr when it can't be made.
    virtual INVBitmap* STDMETHODCALLTYPE Zoom(int Width, int Height) = 0;
};

// The size of a SourceWidth x SourceHeight image fitted into the box
// Width x Height with its aspect ratio kept: the box itself when the image
// scaled to either side fits, else the box's width or height with the other
// side scaled down (at least 1). False when a size is below 1.
bool ZoomSize(int SourceWidth, int SourceHeight, int Width, int Height, int& ResultWidth, int& ResultHeight) noexcept;

// Captures the screen (the virtual screen over all monitors) with the mouse
// cursor drawn in. With OwnWindowsOnly only the box around the visible,
// not minimised top-level windows of this process is captured, and what
// other windows cover of them, or what lies outside them, is white; nullptr
// when no such window shows.
INVBitmap* CaptureScreen(bool OwnWindowsOnly) noexcept;

// Reads a bitmap file (any format LoadImage reads as a bitmap) into a new
// 32-bit bitmap; nullptr when the file can't be loaded.
INVBitmap* LoadBitmapFile(const std::string& FileName) noexcept;

}  // namespace crashreport

__CRT_UUID_DECL(crashreport::INVBitmap, 0x3EE757B5, 0xCC56, 0x4610, 0xA9, 0x17, 0xE8, 0x73, 0x17, 0x37, 0xD5, 0xBE)
