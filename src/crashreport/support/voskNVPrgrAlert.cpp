/*
 * Shows a small progress window with an optional 32 x 32 picture, a caption and a bar running
 * 0..1000, behind the reference-counted IProgressAlert. Work is split into weighted areas. AddArea
 * appends them with running start offsets, SetArea and NextArea pick one, and BarValue maps
 * SetPosition's per-mille within that area onto the whole bar. Show creates the window on the
 * calling thread, and calls from other threads reach its controls through posted messages.
 * AlertWndProc finds the object through the window's extra word, for posted captions, and through
 * the picture button's user data, for drawing; Close clears the latter before the window goes.
 */
#include "crashreport/support/voskNVPrgrAlert.h"

#include <commctrl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "rtl/Forms.h"
#include "rtl/Handles.h"
#include "rtl/Interfaced.h"

namespace crashreport {

namespace {

constexpr char kWindowClass[] = "prgrAlertWndClass";
// Caption of the single area that Show adds when none was added.
constexpr char kDefaultArea[] = "Please wait...";
// Captions wrap at this width in pixels; the text box is never narrower than kMinTextWidth.
constexpr int kTextWrapWidth = 420;
constexpr int kMinTextWidth = 220;
constexpr int kPictureSize = 32;
// Exactly a 40-byte header plus 32 x 32 pixels of 4 bytes, 4136 bytes; a resource of any other
// size is not drawn.
constexpr DWORD kPictureBytes = 40 + kPictureSize * kPictureSize * 4;

// Posted to the window by a thread other than its own: show the caption that
// the LPARAM points to (a heap copy that the window frees).
constexpr UINT WM_PRGR_SETTEXT = WM_APP + 0x2A1;

LRESULT CALLBACK AlertWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept;

// True only on the thread that created window, which may send it messages or destroy it directly.
bool OnOwnThread(HWND window) noexcept
{
    return window != nullptr && GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId();
}

// Keeps areas, position and fonts in plain fields and the window handles in atomics, because other
// threads read the handles.
class TIProgressAlert : public rtl::TInterfaced<IProgressAlert> {
public:
    TIProgressAlert(const std::string& caption, HMODULE module, const std::string& bitmapName)
        : caption_(caption), module_(module), bitmapName_(bitmapName)
    {
    }
    ~TIProgressAlert() override
    {
        // Close comes first, so the window that still points at this object is gone before the DC
        // and font are freed.
        Close();
        if (dc_ != nullptr) {
            if (oldFont_ != nullptr)
                SelectObject(dc_, oldFont_);
            DeleteDC(dc_);
        }
        if (font_ != nullptr)
            DeleteObject(font_);
    }

    std::string STDMETHODCALLTYPE GetCaption() override
    {
        try {
            return caption_;
        } catch (...) {
            return {};
        }
    }

    void STDMETHODCALLTYPE SetCaption(const std::string& Value) override
    {
        try {
            if (Value == caption_)
                return;
            caption_ = Value;
            // This sets the window title; the text control shows the area captions instead.
            if (HWND window = window_.load())
                SetWindowTextA(window, caption_.c_str());
        } catch (...) {
        }
    }

    int STDMETHODCALLTYPE GetPosition() override { return position_; }

    void STDMETHODCALLTYPE SetPosition(int Value) override
    {
        // The position is kept even without a window; DoShow applies it through
        // SetPosition(position_).
        position_ = Value;
        const int value = BarValue();
        HWND bar = bar_.load();
        if (bar == nullptr)
            return;
        // On the window's thread the bar is set at once, and messages are pumped so it repaints
        // during the caller's work. From another thread the update is posted, which does not wait.
        if (OnOwnThread(bar)) {
            SendMessageA(bar, PBM_SETPOS, static_cast<WPARAM>(value), 0);
            ProcessMessages();
        } else {
            PostMessageA(bar, PBM_SETPOS, static_cast<WPARAM>(value), 0);
        }
    }

    void STDMETHODCALLTYPE AddArea(const std::string& Caption, int64_t Weight) override
    {
        try {
            // The area starts where the earlier ones end; after areas of weight 300 and 700, a new
            // one starts at 1000.
            Area area{total_, Weight, Caption};
            // An empty caption repeats the previous area's caption.
            if (area.caption.empty() && !areas_.empty())
                area.caption = areas_.back().caption;
            areas_.push_back(std::move(area));
            total_ += Weight;
        } catch (...) {
        }
    }

    // Leaves the window as it is; the bar keeps its value until the next SetPosition.
    void STDMETHODCALLTYPE ClearAreas() override
    {
        areas_.clear();
        total_ = 0;
        current_ = 0;
    }

    void STDMETHODCALLTYPE NextArea() override { SetArea(current_ + 1); }

    int STDMETHODCALLTYPE GetArea() override { return current_; }

    void STDMETHODCALLTYPE SetArea(int Index) override
    {
        const int count = static_cast<int>(areas_.size());
        // Index == count is accepted as a finished marker. With 3 areas, SetArea(3) leaves
        // current_ at 2 and sets the position to 1000, so BarValue gives the full 1000.
        if (Index == current_ || Index < 0 || Index > count)
            return;
        if (Index < count) {
            current_ = Index;
            // The position is reset only after current_ changes, so the bar value is computed for
            // the new area.
            SetPosition(0);
        } else {
            current_ = count - 1;
            SetPosition(1000);
        }
        if (current_ >= 0 && current_ < count)
            ShowAreaCaption();
    }

    void STDMETHODCALLTYPE ProcessMessages() override
    {
        // Pumps messages only on the window's thread; on any other thread this does nothing.
        if (OnOwnThread(window_.load()))
            rtl::ProcessMessages();
    }

    bool STDMETHODCALLTYPE Show(HWND OwnerWindow, bool Activate) override
    {
        try {
            return DoShow(OwnerWindow, Activate);
        } catch (...) {
            return false;
        }
    }

    void STDMETHODCALLTYPE Close() override
    {
        HWND window = window_.load();
        if (window != nullptr) {
            // The picture's user data is cleared first, so a WM_DRAWITEM during teardown finds no
            // object to draw with.
            if (HWND picture = picture_.load())
                SetWindowLongPtrA(picture, GWLP_USERDATA, 0);
            if (OnOwnThread(window)) {
                DestroyWindow(window);
            } else {
                // Only the window's own thread may destroy it: mark the window
                // so that its procedure lets the close through, and ask.
                SetWindowLongPtrA(window, GWLP_USERDATA, 1);
                // SendMessageA waits until the window's thread has handled the close.
                SendMessageA(window, WM_SYSCOMMAND, SC_CLOSE, 0);
            }
        }
        // Cleared so that later positions and captions no longer reach the window.
        window_ = nullptr;
        picture_ = nullptr;
        text_ = nullptr;
        bar_ = nullptr;
        if (owner_ != nullptr) {
            // Re-enables the owner that DoShow disabled and gives it back the activation.
            EnableWindow(owner_, TRUE);
            SetActiveWindow(owner_);
            owner_ = nullptr;
        }
    }

    // Draws the picture, blended over the button face, into the item's DC.
    // The pixels are laid out as the resource's own header says, but no more
    // of them are blended than the resource holds and the DIB has room for,
    // and only 32-bit pixels (which carry the alpha) are drawn at all.
    void DrawPicture(HDC target) const noexcept
    {
        HRSRC info = FindResourceA(module_, bitmapName_.c_str(), MAKEINTRESOURCEA(2) /* RT_BITMAP */);
        if (info == nullptr || SizeofResource(module_, info) != kPictureBytes)
            return;
        HGLOBAL loaded = LoadResource(module_, info);
        const auto* resource = static_cast<const uint8_t*>(loaded != nullptr ? LockResource(loaded) : nullptr);
        if (resource == nullptr)
            return;

        BITMAPINFO bmi{};
        // The header is copied into a local BITMAPINFO so its fields can be changed without
        // writing to the resource.
        std::memcpy(&bmi.bmiHeader, resource, sizeof(BITMAPINFOHEADER));
        BITMAPINFOHEADER& header = bmi.bmiHeader;
        const int64_t width = header.biWidth;
        const int64_t height = header.biHeight < 0 ? -int64_t{header.biHeight} : int64_t{header.biHeight};
        if (header.biBitCount != 32 || header.biCompression != BI_RGB || width <= 0 || height == 0)
            return;
        // These fields are normalised, but width, height and row direction stay as the resource
        // says, so CreateDIBSection lays the rows out the same way.
        header.biSize = sizeof(BITMAPINFOHEADER);
        header.biPlanes = 1;
        header.biSizeImage = 0;
        header.biClrUsed = 0;
        header.biClrImportant = 0;
        rtl::DeviceContext memory(CreateCompatibleDC(target));
        if (!memory)
            return;
        void* bits = nullptr;
        rtl::GdiObject dib(CreateDIBSection(memory.get(), &bmi, DIB_RGB_COLORS, &bits, nullptr, 0));
        if (dib && bits != nullptr) {
            const COLORREF face = GetSysColor(COLOR_BTNFACE);
            // In the DIB's byte order: blue, green, red.
            const int faceRgb[3] = {GetBValue(face), GetGValue(face), GetRValue(face)};
            const uint8_t* source = resource + 40;
            auto* dest = static_cast<uint8_t*>(bits);
            // Capped at 1024 pixels, what the resource holds, whatever width times height claims.
            const int64_t pixels = std::min<int64_t>(width * height, kPictureSize * kPictureSize);
            for (int64_t i = 0; i < pixels; ++i) {
                // a runs 1..256, so dividing by 256 gives the full pixel colour at alpha 255 and
                // almost all button face at alpha 0. Face 240 over a pixel of 0 with alpha 0 gives
                // (240*255 + 0)/256 = 239.
                const int a = source[i * 4 + 3] + 1;
                for (int c = 0; c < 3; ++c)
                    dest[i * 4 + c] = static_cast<uint8_t>((faceRgb[c] * (256 - a) + source[i * 4 + c] * a) / 256);
                dest[i * 4 + 3] = 0;
            }
            HGDIOBJ old = SelectObject(memory.get(), dib.get());
            // At most 32 x 32 is drawn, the size of the picture button.
            BitBlt(target, 0, 0, static_cast<int>(std::min<int64_t>(width, kPictureSize)),
                   static_cast<int>(std::min<int64_t>(height, kPictureSize)), memory.get(), 0, 0, SRCCOPY);
            SelectObject(memory.get(), old);
        }
    }

    // The window's procedure hands the captions posted from other threads here.
    void ShowText(const std::string& text) noexcept
    {
        // Runs on the window's thread, called from AlertWndProc.
        if (HWND textControl = text_.load())
            SetWindowTextA(textControl, text.c_str());
    }

private:
    struct Area {
        // Sum of the weights of all earlier areas.
        int64_t start;
        int64_t weight;
        std::string caption;
    };

    // The whole bar's value for the position inside the current area; 0 while
    // there is no area or no weight at all.
    int BarValue() const noexcept
    {
        if (total_ == 0 || current_ < 0 || current_ >= static_cast<int>(areas_.size()))
            return 0;
        const Area& area = areas_[static_cast<size_t>(current_)];
        // Example: weights 300 and 700 (total 1000), current the second (start 300), position 500:
        // (700*500/1000 + 300)*1000/1000 = 650.
        return static_cast<int>((area.weight * position_ / 1000 + area.start) * 1000 / total_);
    }

    void ShowAreaCaption() noexcept
    {
        HWND textControl = text_.load();
        if (textControl == nullptr)
            return;
        try {
            const std::string& caption = areas_[static_cast<size_t>(current_)].caption;
            // On the control's own thread the text is set directly; otherwise a heap copy travels
            // with a posted message.
            if (OnOwnThread(textControl)) {
                SetWindowTextA(textControl, caption.c_str());
                return;
            }
            auto copy = std::make_unique<std::string>(caption);
            // Ownership passes to the message only when posting succeeded; otherwise the
            // unique_ptr frees the copy.
            if (PostMessageA(window_.load(), WM_PRGR_SETTEXT, 0, reinterpret_cast<LPARAM>(copy.get())))
                copy.release();
        } catch (...) {
        }
    }

    bool DoShow(HWND ownerWindow, bool activate)
    {
        // A second Show while the window exists fails and changes nothing.
        if (window_.load() != nullptr)
            return false;
        owner_ = ownerWindow;
        // The owner is disabled while the alert shows; Close re-enables it, and so does the
        // failure path below.
        if (owner_ != nullptr)
            EnableWindow(owner_, FALSE);
        // Ensures there is at least one area, so BarValue and the caption always have one.
        if (areas_.empty())
            AddArea(kDefaultArea, 1000);

        const HINSTANCE instance = rtl::ModuleInstance();
        HWND window = CreateAlertWindow(ownerWindow, instance);
        if (window == nullptr) {
            if (owner_ != nullptr)
                EnableWindow(owner_, TRUE);
            owner_ = nullptr;
            return false;
        }
        MakeFont();
        const SIZE text = CreateControls(window, instance);
        // The text box size plus fixed margins, the bar's height, the small caption and the dialog
        // frames give the window size.
        const int width = text.cx + 22 + 2 * GetSystemMetrics(SM_CXDLGFRAME);
        const int height = text.cy + 24 + GetSystemMetrics(SM_CYSMCAPTION) + GetSystemMetrics(SM_CYVSCROLL) + 12 +
                           2 * GetSystemMetrics(SM_CYDLGFRAME);
        if (IsIconic(window))
            ShowWindow(window, SW_RESTORE);
        PlaceWindow(window, width, height, activate);
        // Set after the layout; the SetPosition that follows moves the bar to any position set
        // before Show.
        window_ = window;
        SetPosition(position_);
        return true;
    }

    // The window (its class registered by the first one), without sizing
    // and the other entries of its system menu; nil when there is none.
    HWND CreateAlertWindow(HWND ownerWindow, HINSTANCE instance)
    {
        WNDCLASSA wc{};
        wc.style = CS_CLASSDC | CS_PARENTDC;
        wc.lpfnWndProc = AlertWndProc;
        wc.cbWndExtra = sizeof(LONG_PTR);  // the object, for captions posted from other threads
        wc.hInstance = instance;
        wc.hCursor = LoadCursorA(nullptr, MAKEINTRESOURCEA(32512) /* IDC_ARROW */);
        wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
        wc.lpszClassName = kWindowClass;
        RegisterClassA(&wc);  // already registered by an earlier window: fine

        // The progress bar class must be registered before CreateControls makes the bar.
        INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_PROGRESS_CLASS};
        InitCommonControlsEx(&icc);

        HWND window =
            CreateWindowExA(WS_EX_DLGMODALFRAME | WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kWindowClass, caption_.c_str(),
                            WS_CAPTION, 0, 0, 100, 100, ownerWindow, nullptr, instance, nullptr);
        if (window == nullptr)
            return nullptr;
        // Stored at once, so that a WM_PRGR_SETTEXT finds the object through extra word 0.
        SetWindowLongPtrA(window, 0, reinterpret_cast<LONG_PTR>(this));
        // What remains of the system menu is Move and Close, and AlertWndProc refuses Close unless
        // the object asked for it.
        if (HMENU menu = GetSystemMenu(window, FALSE)) {
            for (UINT command : {SC_SIZE, SC_MINIMIZE, SC_MAXIMIZE, SC_RESTORE})
                DeleteMenu(menu, command, MF_BYCOMMAND);
        }
        return window;
    }

    // The captions' font, selected into the device context that measures
    // them (both made once).
    void MakeFont()
    {
        // A DC kept for measuring captions in CaptionsExtent; the destructor frees it.
        if (dc_ == nullptr)
            dc_ = CreateCompatibleDC(nullptr);
        if (font_ != nullptr)
            return;
        // Height -11 asks for 11-pixel characters in Tahoma; if that cannot be made, MS Sans Serif
        // at 12 is tried.
        font_ = CreateFontA(-11, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, "Tahoma");
        if (font_ == nullptr)
            font_ = CreateFontA(-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, "MS Sans Serif");
        // The previous font is kept so the destructor can reselect it before deleting the DC.
        if (font_ != nullptr && dc_ != nullptr)
            oldFont_ = SelectObject(dc_, font_);
    }

    // The size of the largest caption still to come, wrapped.
    SIZE CaptionsExtent() const
    {
        int textWidth = 0, textHeight = 0;
        // Only captions from the current area on count, so the box is not sized for captions
        // already shown.
        for (size_t i = static_cast<size_t>(std::max(current_, 0)); i < areas_.size(); ++i) {
            RECT r{0, 0, kTextWrapWidth, 0};
            // Without a DC the rectangle stays as set, so each caption counts as 420 wide and 0
            // high.
            if (dc_ != nullptr)
                DrawTextA(dc_, areas_[i].caption.c_str(), -1, &r, DT_CALCRECT | DT_WORDBREAK);
            textWidth = std::max(textWidth, static_cast<int>(r.right - r.left));
            textHeight = std::max(textHeight, static_cast<int>(r.bottom - r.top));
        }
        return {textWidth, textHeight};
    }

    // The picture (when the module has it), the caption's text box, which
    // fits the largest caption still to come, and the bar below it; answers
    // the text box's size.
    SIZE CreateControls(HWND window, HINSTANCE instance)
    {
        SIZE size = CaptionsExtent();
        int textLeft = 11, textTop = 12;
        const bool hasPicture =
            FindResourceA(module_, bitmapName_.c_str(), MAKEINTRESOURCEA(2) /* RT_BITMAP */) != nullptr;
        if (hasPicture) {
            // The text moves right to make room for the 32-pixel picture at 9,9.
            textLeft += 40;
            // A disabled owner-draw button, so the window receives WM_DRAWITEM for it and clicks
            // do nothing; its user data points back at this object.
            HWND picture = CreateWindowExA(0, "Button", "", WS_CHILD | WS_VISIBLE | WS_DISABLED | BS_OWNERDRAW, 9, 9,
                                           kPictureSize, kPictureSize, window, nullptr, instance, nullptr);
            if (picture != nullptr)
                SetWindowLongPtrA(picture, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
            picture_ = picture;
        }
        size.cx = std::max<LONG>(size.cx, kMinTextWidth);
        // With a picture the box is at least 26 high and shorter text is centred; a 13-pixel
        // caption moves down by 6.
        if (hasPicture && size.cy < 26) {
            textTop += (26 - size.cy) / 2;
            size.cy = 26;
        }

        // The current area's caption, or the window title when there is no current area.
        const std::string& caption = current_ >= 0 && current_ < static_cast<int>(areas_.size())
                                         ? areas_[static_cast<size_t>(current_)].caption
                                         : caption_;
        HWND text = CreateWindowExA(0, "Static", caption.c_str(), WS_CHILD | WS_VISIBLE, textLeft, textTop, size.cx,
                                    size.cy, window, nullptr, instance, nullptr);
        if (text != nullptr && font_ != nullptr)
            SendMessageA(text, WM_SETFONT, reinterpret_cast<WPARAM>(font_), 0);
        text_ = text;

        // The bar sits 24 pixels below the text box, as wide as it and one scroll bar tall; its
        // range 0..1000 matches BarValue.
        HWND bar = CreateWindowExA(0, PROGRESS_CLASSA, "", WS_CHILD | WS_VISIBLE, 11, size.cy + 24, size.cx,
                                   GetSystemMetrics(SM_CYVSCROLL), window, nullptr, instance, nullptr);
        if (bar != nullptr)
            SendMessageA(bar, PBM_SETRANGE, 0, MAKELPARAM(0, 1000));
        bar_ = bar;
        return size;
    }

    // Shown in the middle of the screen and activated, or at the bottom
    // right of the work area without taking the activation.
    static void PlaceWindow(HWND window, int width, int height, bool activate)
    {
        if (activate) {
            // Centred on the primary screen.
            SetWindowPos(window, nullptr, (GetSystemMetrics(SM_CXSCREEN) - width) / 2,
                         (GetSystemMetrics(SM_CYSCREEN) - height) / 2, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
            ShowWindow(window, SW_SHOWNORMAL);
            BringWindowToTop(window);
            SetForegroundWindow(window);
            return;
        }
        RECT work{};
        // Fallback work area: the primary screen plus one caption's height.
        if (!SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0))
            work = RECT{0, 0, GetSystemMetrics(SM_CXSCREEN),
                        GetSystemMetrics(SM_CYSCREEN) + GetSystemMetrics(SM_CYCAPTION)};
        // Placed 2 pixels in from the work area's right and bottom edges.
        SetWindowPos(window, nullptr, work.right - width - 2, work.bottom - height - 2, width, height,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        ShowWindow(window, SW_SHOWNOACTIVATE);
    }

    // The window that DoShow disabled; it is re-enabled and reactivated by Close.
    HWND owner_ = nullptr;
    std::string caption_;
    HDC dc_ = nullptr;
    HFONT font_ = nullptr;
    HGDIOBJ oldFont_ = nullptr;
    // Read by other threads (positions and areas are posted to these).
    std::atomic<HWND> window_{nullptr};
    std::atomic<HWND> picture_{nullptr};
    std::atomic<HWND> text_{nullptr};
    std::atomic<HWND> bar_{nullptr};
    std::vector<Area> areas_;
    // Sum of all weights, which scales the bar in BarValue.
    int64_t total_ = 0;
    int current_ = 0;
    // Position within the current area, where 0 is its start and 1000 its end.
    int position_ = 0;
    // Module searched for the picture resource named by bitmapName_.
    HMODULE module_;
    std::string bitmapName_;
};

LRESULT DefaultProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept
{
    // Calls the default procedure that matches the window's character set.
    return IsWindowUnicode(window) ? DefWindowProcW(window, message, wParam, lParam)
                                   : DefWindowProcA(window, message, wParam, lParam);
}

LRESULT CALLBACK AlertWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept
{
    try {
        switch (message) {
        case WM_CLOSE:
            // Only a close asked for by the object itself goes through.
            if (GetWindowLongPtrA(window, GWLP_USERDATA) == 0)
                return 0;
            break;
        case WM_DRAWITEM: {
            const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
            if (item != nullptr && item->CtlType == ODT_BUTTON) {
                // The object comes from the picture button's user data, which Close clears first;
                // without it the button stays unpainted, but the message still counts as handled.
                auto* alert = reinterpret_cast<TIProgressAlert*>(GetWindowLongPtrA(item->hwndItem, GWLP_USERDATA));
                if (alert != nullptr)
                    alert->DrawPicture(item->hDC);
                return 1;
            }
            break;
        }
        case WM_PRGR_SETTEXT: {
            // Takes ownership at once, so the string is freed on every path.
            std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(lParam));
            // Extra word 0 holds the object until WM_DESTROY clears it.
            auto* alert = reinterpret_cast<TIProgressAlert*>(GetWindowLongPtrA(window, 0));
            if (alert != nullptr && text)
                alert->ShowText(*text);
            return 0;
        }
        case WM_DESTROY: {
            // Captions posted but not yet shown are freed with the window.
            SetWindowLongPtrA(window, 0, 0);
            MSG pending;
            // Removes only this window's caption messages; each lParam is a heap string posted by
            // ShowAreaCaption.
            while (PeekMessageA(&pending, window, WM_PRGR_SETTEXT, WM_PRGR_SETTEXT, PM_REMOVE))
                delete reinterpret_cast<std::string*>(pending.lParam);
            break;
        }
        default:
            break;
        }
        return DefaultProc(window, message, wParam, lParam);
    } catch (...) {
        // No exception is let out of the window procedure.
        return 0;
    }
}

}  // namespace

// No window is made until Show; the caller gets the only reference.
IProgressAlert* NewProgressAlert(const std::string& Caption, HMODULE Module, const std::string& BitmapName) noexcept
{
    try {
        // A bad_alloc from new or from the string copies is caught below.
        auto* alert = new TIProgressAlert(Caption, Module, BitmapName);
        alert->AddRef();
        return alert;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace crashreport
