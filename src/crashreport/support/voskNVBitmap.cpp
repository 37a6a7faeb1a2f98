/*
 * Captures the screen, or a loaded bitmap file, into a 32-bit bottom-up DIB section that is
 * selected into its own memory DC, and hands it out as a reference-counted INVBitmap. Capture is
 * the common path. CaptureScreen and LoadBitmapFile pass it a source DC, and it may narrow the
 * area to this process's uncovered windows, blit into a fresh DIB from CreateDib and wrap it with
 * NewBitmap. The bitmap object owns its TDib until its destructor calls FreeDib. Zoom builds a
 * second DIB through ZoomSize and Resample, and the BMP and PNG outputs read the DIB's bits after
 * GdiFlush so that pending GDI drawing has reached memory.
 */
#include "crashreport/support/voskNVBitmap.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "crashreport/support/voskPng.h"
#include "crashreport/support/voskScaling.h"
#include "rtl/Handles.h"
#include "rtl/Interfaced.h"

namespace crashreport {

namespace {

// Size of the BMP file header that AsBmpStr writes by hand: the signature, a 4-byte file size, two
// reserved words and a 4-byte offset to the bits.
constexpr DWORD kFileHeaderSize = 14;
// The pixel rows follow both headers directly, because a 32-bit BI_RGB header with biClrUsed 0
// carries no colour table.
constexpr DWORD kBitsOffset = kFileHeaderSize + sizeof(BITMAPINFOHEADER);  // 54

// The parts of one 32-bit DIB section selected into its own memory DC.
struct TDib {
    // Kept so the bitmap can report its size and write its BMP header later without asking GDI.
    BITMAPINFOHEADER Header{};
    HBITMAP Bitmap = nullptr;
    // What the DC held before Bitmap was selected; it is put back before the DC is deleted, so the
    // bitmap is no longer selected when it is deleted.
    HGDIOBJ OldObject = nullptr;
    HDC DC = nullptr;
    // Memory owned by the DIB section, valid only while Bitmap exists.
    uint8_t* Bits = nullptr;
};

// Undoes CreateDib in reverse order: deselect the bitmap, delete the DC, then delete the bitmap.
// Every handle is checked, so a half-built TDib is handled too. The reset at the end makes a
// second call do nothing.
void FreeDib(TDib& dib) noexcept
{
    if (dib.DC != nullptr) {
        if (dib.OldObject != nullptr)
            SelectObject(dib.DC, dib.OldObject);
        DeleteDC(dib.DC);
    }
    if (dib.Bitmap != nullptr)
        DeleteObject(dib.Bitmap);
    dib = TDib{};
}

// Makes a zero-filled Width x Height DIB section selected into a new memory
// DC. Sizes whose image would not fit a 32-bit size field fail.
bool CreateDib(int Width, int Height, TDib& dib) noexcept
{
    // Reset first, so the failure paths below and the caller never see stale handles.
    dib = TDib{};
    // Keeps kBitsOffset plus the image size within INT32_MAX, so the 4-byte file size in AsBmpStr
    // cannot overflow. For example, 1920 x 1080 needs 8,294,400 bytes and passes, while 32768 x
    // 16384 needs 2,147,483,648 and fails.
    if (Width < 1 || Height < 1 || int64_t{Width} * 4 * Height > INT32_MAX - int64_t{kBitsOffset})
        return false;
    dib.Header.biSize = sizeof(BITMAPINFOHEADER);
    dib.Header.biWidth = Width;
    // A positive height stores the rows bottom-up, the layout the header file promises.
    dib.Header.biHeight = Height;
    dib.Header.biPlanes = 1;
    dib.Header.biBitCount = 32;
    dib.Header.biCompression = BI_RGB;
    // Each row of Width * 4 bytes is already a multiple of four, so rows need no padding and this
    // is the exact image size.
    dib.Header.biSizeImage = static_cast<DWORD>(Width) * 4 * static_cast<DWORD>(Height);
    dib.DC = CreateCompatibleDC(nullptr);
    if (dib.DC == nullptr)
        return false;
    BITMAPINFO info{};
    info.bmiHeader = dib.Header;
    void* bits = nullptr;
    dib.Bitmap = CreateDIBSection(dib.DC, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    dib.Bits = static_cast<uint8_t*>(bits);
    // OldObject is not set yet, so FreeDib only deletes the DC and whatever bitmap was made.
    if (dib.Bitmap == nullptr || dib.Bits == nullptr) {
        FreeDib(dib);
        return false;
    }
    // With the bitmap selected, BitBlt, FillRect and DrawIconEx on dib.DC draw straight into Bits.
    dib.OldObject = SelectObject(dib.DC, dib.Bitmap);
    return true;
}

// Creates or replaces FileName with Data. A file whose write failed is
// deleted, so that no truncated image is left behind.
bool WriteWholeFile(const std::string& FileName, const std::string& Data) noexcept
{
    // CREATE_ALWAYS truncates an existing file, and share mode 0 opens it exclusively.
    rtl::FileHandle file(
        CreateFileA(FileName.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return false;
    size_t done = 0;
    bool ok = true;
    while (ok && done < Data.size()) {
        DWORD written = 0;
        // Each call writes at most 1 MiB, so the count always fits the DWORD that WriteFile takes;
        // a 3 MiB image takes three calls.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(Data.size() - done, 1u << 20));
        // A short write counts as a failure and ends the loop.
        ok = WriteFile(file.get(), Data.data() + done, chunk, &written, nullptr) && written == chunk;
        done += written;
    }
    // Closed before the delete, because a handle opened without delete sharing would make
    // DeleteFileA fail.
    file.reset();
    if (!ok)
        DeleteFileA(FileName.c_str());
    return ok;
}

// Implements INVBitmap over one TDib that it owns. Copying is disabled so that the handles are
// freed exactly once, by the destructor.
class TINVBitmap : public rtl::TInterfaced<INVBitmap> {
public:
    // Takes over the handles of dib; whoever built it must not free it afterwards.
    explicit TINVBitmap(const TDib& dib) noexcept : dib_(dib) {}
    ~TINVBitmap() override { FreeDib(dib_); }
    TINVBitmap(const TINVBitmap&) = delete;
    TINVBitmap& operator=(const TINVBitmap&) = delete;

    int STDMETHODCALLTYPE GetWidth() override { return dib_.Header.biWidth; }
    int STDMETHODCALLTYPE GetHeight() override { return dib_.Header.biHeight; }

    // Copies from the DIB's own memory DC, where the bitmap stays selected for the object's whole
    // life.
    bool STDMETHODCALLTYPE Draw(HDC DC, int X, int Y) override
    {
        return BitBlt(DC, X, Y, GetWidth(), GetHeight(), dib_.DC, 0, 0, SRCCOPY) != FALSE;
    }

    std::string STDMETHODCALLTYPE AsBmpStr() override
    {
        try {
            // Makes GDI drawing that is still batched for the DIB reach Bits before the bytes are
            // copied.
            GdiFlush();
            const DWORD imageSize = dib_.Header.biSizeImage;
            // Zero-filled and sized as headers plus image; for a 100 x 50 bitmap that is 54 +
            // 20,000 = 20,054 bytes.
            std::string out(kBitsOffset + static_cast<size_t>(imageSize), '\0');
            char* p = out.data();
            // Cannot exceed INT32_MAX, because CreateDib limited the image size.
            const DWORD fileSize = imageSize + kBitsOffset;
            p[0] = 'B';
            p[1] = 'M';
            std::memcpy(p + 2, &fileSize, 4);  // reserved words at 6 and 8 stay zero
            // The offset at which a reader finds the pixel rows.
            std::memcpy(p + 10, &kBitsOffset, 4);
            std::memcpy(p + kFileHeaderSize, &dib_.Header, sizeof(BITMAPINFOHEADER));
            std::memcpy(p + kBitsOffset, dib_.Bits, imageSize);
            return out;
        } catch (...) {
            // An allocation failure ends here as an empty string, which SaveBmp treats as failure.
            return {};
        }
    }

    std::string STDMETHODCALLTYPE BitmapToPng(int SizeClass) override
    {
        try {
            GdiFlush();
            // The bits, the size and the size class go to the PNG encoder; anything it throws
            // becomes an empty string.
            return crashreport::BitmapToPng(dib_.Bits, GetWidth(), GetHeight(), SizeClass);
        } catch (...) {
            return {};
        }
    }

    bool STDMETHODCALLTYPE SaveBmp(const std::string& FileName) override
    {
        try {
            const std::string image = AsBmpStr();
            // The emptiness check keeps a failed encoding from creating or truncating the file.
            return !image.empty() && WriteWholeFile(FileName, image);
        } catch (...) {
            return false;
        }
    }

    bool STDMETHODCALLTYPE SavePng(const std::string& FileName, int SizeClass) override
    {
        try {
            const std::string image = BitmapToPng(SizeClass);
            return !image.empty() && WriteWholeFile(FileName, image);
        } catch (...) {
            return false;
        }
    }

    INVBitmap* STDMETHODCALLTYPE Zoom(int Width, int Height) override;

private:
    TDib dib_;
};

// Wraps a finished DIB into a new bitmap object holding one reference; frees
// the DIB when the object can't be made.
INVBitmap* NewBitmap(TDib& dib) noexcept
{
    // The nothrow form of new turns an allocation failure into nullptr, as a noexcept function
    // needs.
    TINVBitmap* bitmap = new (std::nothrow) TINVBitmap(dib);
    if (bitmap == nullptr) {
        FreeDib(dib);
        return nullptr;
    }
    INVBitmap* result = bitmap;
    // This is the single reference that the caller receives and must Release.
    result->AddRef();
    return result;
}

// Builds a new bitmap and leaves this one unchanged.
INVBitmap* STDMETHODCALLTYPE TINVBitmap::Zoom(int Width, int Height)
{
    int w = 0, h = 0;
    if (!ZoomSize(GetWidth(), GetHeight(), Width, Height, w, h))
        return nullptr;
    TDib dib;
    if (!CreateDib(w, h, dib))
        return nullptr;
    // Flushed so that Resample reads current source pixels.
    GdiFlush();
    if (!Resample(dib_.Bits, GetWidth(), GetHeight(), dib.Bits, w, h)) {
        FreeDib(dib);
        return nullptr;
    }
    // If NewBitmap cannot wrap dib, it frees it.
    return NewBitmap(dib);
}

// The top-level windows of this process that show: visible, not minimised,
// with a non-empty rectangle.
struct TOwnWindows {
    // Taken once, when the struct is made, and compared against each enumerated window's process.
    DWORD ProcessId = GetCurrentProcessId();
    std::vector<HWND> Windows;
    // Set when the list could not grow; Capture then gives up rather than work from a partial
    // list.
    bool Failed = false;
};

// EnumWindows callback whose param is the TOwnWindows to fill. TRUE continues the enumeration, and
// FALSE stops it after an allocation failure.
BOOL CALLBACK CollectOwnWindow(HWND window, LPARAM param) noexcept
{
    auto& own = *reinterpret_cast<TOwnWindows*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    RECT r;
    if (pid != own.ProcessId || !IsWindowVisible(window) || IsIconic(window) || !GetWindowRect(window, &r) ||
        IsRectEmpty(&r))
        return TRUE;
    try {
        own.Windows.push_back(window);
    } catch (...) {
        own.Failed = true;
        return FALSE;
    }
    return TRUE;
}

// The screen area of Windows that no other visible, not minimised window
// above each of them in Z-order covers; nullptr when none is left.
HRGN UncoveredRegion(const std::vector<HWND>& Windows) noexcept
{
    rtl::GdiObject total(CreateRectRgn(0, 0, 0, 0));
    if (!total)
        return nullptr;
    for (HWND window : Windows) {
        RECT r;
        if (!GetWindowRect(window, &r))
            continue;
        rtl::GdiObject part(CreateRectRgnIndirect(&r));
        if (!part)
            return nullptr;
        // Walks up the Z-order, through every top-level window above this one of any process, and
        // cuts each visible, not minimised window's rectangle out of part. Cuts made by this
        // process's own windows come back when their own part is ORed in.
        for (HWND above = GetWindow(window, GW_HWNDPREV); above != nullptr; above = GetWindow(above, GW_HWNDPREV)) {
            RECT a;
            if (!IsWindowVisible(above) || IsIconic(above) || !GetWindowRect(above, &a))
                continue;
            rtl::GdiObject cover(CreateRectRgnIndirect(&a));
            // If a cover region cannot be made, that window is simply not cut out, and the capture
            // does not fail.
            if (cover)
                CombineRgn(static_cast<HRGN>(part.get()), static_cast<HRGN>(part.get()), static_cast<HRGN>(cover.get()),
                           RGN_DIFF);
        }
        CombineRgn(static_cast<HRGN>(total.get()), static_cast<HRGN>(total.get()), static_cast<HRGN>(part.get()),
                   RGN_OR);
    }
    RECT box;
    // NULLREGION means every window was covered completely.
    if (GetRgnBox(static_cast<HRGN>(total.get()), &box) == NULLREGION)
        return nullptr;
    // Ownership of the region passes to the caller.
    return static_cast<HRGN>(total.release());
}

using GetCursorInfoFunc = BOOL(WINAPI*)(PCURSORINFO);

// Draws the mouse cursor into DC, whose point (0, 0) is the screen point
// OriginX, OriginY.
void DrawCursor(HDC DC, int OriginX, int OriginY) noexcept
{
    HCURSOR cursor = nullptr;
    POINT pos{};
    // GetCursorInfo is looked up at run time; when it is missing or fails, the else branch finds
    // the cursor instead.
    const HMODULE user32 = GetModuleHandleA("user32.dll");
    const auto getCursorInfo =
        user32 != nullptr
            ? reinterpret_cast<GetCursorInfoFunc>(reinterpret_cast<void*>(GetProcAddress(user32, "GetCursorInfo")))
            : nullptr;
    CURSORINFO info{};
    info.cbSize = sizeof(info);  // 20
    if (getCursorInfo != nullptr && getCursorInfo(&info)) {
        // A hidden cursor is not drawn.
        if ((info.flags & CURSOR_SHOWING) == 0)
            return;
        cursor = info.hCursor;
        pos = info.ptScreenPos;
    } else {
        // Without the system's cursor state, borrow the input state of the
        // thread that owns the window under the cursor.
        if (!GetCursorPos(&pos))
            return;
        const DWORD own = GetCurrentThreadId();
        const HWND under = WindowFromPoint(pos);
        const DWORD other = under != nullptr ? GetWindowThreadProcessId(under, nullptr) : 0;
        // Attaching the input queues lets GetCursor report the other thread's cursor. This is done
        // only for another existing thread and undone right after.
        const bool attached = other != 0 && other != own && AttachThreadInput(own, other, TRUE);
        cursor = GetCursor();
        if (attached)
            AttachThreadInput(own, other, FALSE);
    }
    if (cursor == nullptr)
        return;
    ICONINFO icon{};
    if (!GetIconInfo(cursor, &icon))
        return;
    // Held only so that the two bitmaps GetIconInfo returns are deleted on return; drawing uses
    // the cursor itself.
    const rtl::GdiObject mask(icon.hbmMask), color(icon.hbmColor);  // copies made for the caller
    // Puts the hotspot at the cursor's screen position, moved into DC coordinates. For example, a
    // cursor at 500,300 with hotspot 0,0 and origin -1920,0 is drawn at 2420,300.
    DrawIconEx(DC, pos.x - static_cast<int>(icon.xHotspot) - OriginX, pos.y - static_cast<int>(icon.yHotspot) - OriginY,
               cursor, 0, 0, 0, nullptr, DI_NORMAL);
}

// Copies Width x Height from Source at X, Y into a new bitmap. With
// OwnWindowsOnly the area shrinks to the box around this process's windows
// and everything of it that they don't show is white.
INVBitmap* Capture(HDC Source, int X, int Y, int Width, int Height, bool OwnWindowsOnly, bool WithCursor) noexcept
{
    // Stays empty unless OwnWindowsOnly is set; whether it holds a region decides the white fill
    // and the clipping below.
    rtl::GdiObject clip;
    if (OwnWindowsOnly) {
        TOwnWindows own;
        EnumWindows(CollectOwnWindow, reinterpret_cast<LPARAM>(&own));
        if (own.Failed || own.Windows.empty())
            return nullptr;
        // Bounding box of the windows, relative to the requested origin X, Y.
        LONG left = LONG_MAX, top = LONG_MAX, right = LONG_MIN, bottom = LONG_MIN;
        for (HWND window : own.Windows) {
            RECT r;
            if (!GetWindowRect(window, &r))
                continue;
            left = std::min(left, r.left - X);
            top = std::min(top, r.top - Y);
            right = std::max(right, r.right - X);
            bottom = std::max(bottom, r.bottom - Y);
        }
        // Clamped to the requested area. With X = -1920, a window spanning screen x 100..900 gives
        // left 2020 and right 2820.
        left = std::max(left, 0L);
        top = std::max(top, 0L);
        right = std::min(right, static_cast<LONG>(Width));
        bottom = std::min(bottom, static_cast<LONG>(Height));
        // None of the windows lies inside the area.
        if (right <= left || bottom <= top)
            return nullptr;
        // The capture area becomes that box; X and Y stay in Source coordinates.
        X += left;
        Y += top;
        Width = right - left;
        Height = bottom - top;
        clip.reset(UncoveredRegion(own.Windows));
        if (!clip)
            return nullptr;
        // The region is in screen coordinates; the bitmap starts at X, Y.
        OffsetRgn(static_cast<HRGN>(clip.get()), -X, -Y);
    }
    TDib dib;
    if (!CreateDib(Width, Height, dib))
        return nullptr;
    if (clip) {
        const RECT all{0, 0, Width, Height};
        // White goes in first and the clip region second, so the blit overwrites only the
        // uncovered window area.
        FillRect(dib.DC, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        SelectClipRgn(dib.DC, static_cast<HRGN>(clip.get()));
    }
    const bool copied = BitBlt(dib.DC, 0, 0, Width, Height, Source, X, Y, SRCCOPY) != FALSE;
    if (clip) {
        // Clipping is removed before the cursor is drawn. SelectClipRgn copies the region, so clip
        // can be freed.
        SelectClipRgn(dib.DC, nullptr);
        clip.reset();
    }
    if (!copied) {
        FreeDib(dib);
        return nullptr;
    }
    if (WithCursor)
        DrawCursor(dib.DC, X, Y);
    // Flushed so that the blit and the cursor are in Bits before the bitmap is handed out.
    GdiFlush();
    return NewBitmap(dib);
}

}  // namespace

bool ZoomSize(int SourceWidth, int SourceHeight, int Width, int Height, int& ResultWidth, int& ResultHeight) noexcept
{
    // Sizes below 1 fail here, before any division.
    if (SourceWidth < 1 || SourceHeight < 1 || Width < 1 || Height < 1)
        return false;
    // Uses 64-bit arithmetic so that products such as sw * Height cannot overflow int.
    const int64_t sw = SourceWidth, sh = SourceHeight;
    const int64_t fitWidth = sw * Height / sh;  // the width at the box's height
    const int64_t fitHeight = sh * Width / sw;  // the height at the box's width
    ResultWidth = Width;
    ResultHeight = Height;
    // The box is returned as it is unless the image scaled to one side overshoots the other. For
    // example, 800 x 600 into 400 x 400 gives fitWidth 533 and fitHeight 300; 400 < 533, so the
    // image is scaled.
    if (Height < fitHeight || Width < fitWidth) {
        // Compares the two ratios in 16.16 fixed point. In the 800 x 600 example, 131072 > 98304,
        // so the width stays 400 and the height becomes fitHeight 300.
        if ((sw << 16) / Width <= (sh << 16) / Height)
            ResultWidth = static_cast<int>(std::max<int64_t>(fitWidth, 1));
        else
            ResultHeight = static_cast<int>(std::max<int64_t>(fitHeight, 1));
    }
    return true;
}

INVBitmap* CaptureScreen(bool OwnWindowsOnly) noexcept
{
    const rtl::DeviceContext screenDc(CreateDCA("DISPLAY", nullptr, nullptr, nullptr));
    const HDC screen = screenDc.get();
    if (screen == nullptr)
        return nullptr;
    int x = 0, y = 0, w, h;
    // Without a monitor count, the primary display's resolution at 0,0 is used. Otherwise the
    // virtual screen is used, whose origin is negative when a monitor lies left of or above the
    // primary.
    if (GetSystemMetrics(SM_CMONITORS) < 1) {
        w = GetDeviceCaps(screen, HORZRES);
        h = GetDeviceCaps(screen, VERTRES);
    } else {
        x = GetSystemMetrics(SM_XVIRTUALSCREEN);
        y = GetSystemMetrics(SM_YVIRTUALSCREEN);
        w = GetSystemMetrics(SM_CXVIRTUALSCREEN);
        h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    }
    // Screen captures always include the cursor.
    return Capture(screen, x, y, w, h, OwnWindowsOnly, true);
}

INVBitmap* LoadBitmapFile(const std::string& FileName) noexcept
{
    // LR_CREATEDIBSECTION keeps the file's own format; blitting it in Capture converts it to 32
    // bits.
    rtl::GdiObject loaded(
        LoadImageA(nullptr, FileName.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE | LR_CREATEDIBSECTION));
    if (!loaded)
        return nullptr;
    BITMAP info{};
    if (GetObjectA(loaded.get(), sizeof(info), &info) == 0)
        return nullptr;
    const rtl::DeviceContext dc(CreateCompatibleDC(nullptr));
    if (!dc)
        return nullptr;
    const HGDIOBJ old = SelectObject(dc.get(), loaded.get());
    INVBitmap* result =
        Capture(dc.get(), 0, 0, info.bmWidth, info.bmHeight < 0 ? -info.bmHeight : info.bmHeight, false, false);
    // The original object is reselected before the DC and the loaded bitmap are destroyed.
    SelectObject(dc.get(), old);
    return result;
}

}  // namespace crashreport
