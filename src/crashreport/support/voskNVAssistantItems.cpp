// The assistant's items: buttons, labels, edits, check boxes and images, with
// their properties, window creation, sizes, gaps and painting.
#include <algorithm>

#include "crashreport/support/voskNVAssistantClasses.h"
#include "crashreport/support/voskStrings.h"
#include "rtl/Forms.h"
#include "rtl/Handles.h"
#include "rtl/SysUtils.h"

namespace crashreport {

namespace {

// MakeWindow adds the item's index in its owner to this value, so item 0 gets control id 100 and
// item 3 gets 103.
constexpr int kFirstControlId = 100;  // above IDOK and IDCANCEL

// Only "yes" and "true" (compared through IsTextEqual) and the exact text "1" give true. Empty
// text, "0", "no" or any other text gives false.
bool TextToBool(const std::string& Text)
{
    return IsTextEqual(Text, "yes") || IsTextEqual(Text, "true") || Text == "1";
}

// Text that StrToIntDef cannot parse becomes 0, so a malformed numeric property resets to 0
// instead of failing.
int TextToInt(const std::string& Text) { return rtl::StrToIntDef(Text, 0); }

// The text's extent in the DC's font; 0 wide and 13 high when it can't be
// measured.
SIZE TextSize(HDC DC, const std::string& Text)
{
    SIZE size{};
    // A null DC or a failed measurement falls back to one 13-pixel line of no width, so callers
    // still get a usable height.
    if (DC == nullptr || !GetTextExtentPoint32A(DC, Text.c_str(), static_cast<int>(Text.size()), &size))
        return SIZE{0, 13};
    return size;
}

// Fills the rectangle with an opaque ExtTextOut that draws no text, so the background colour
// covers Rect; the DC keeps that background colour afterwards.
void FillSolid(HDC DC, const RECT& Rect, COLORREF Color)
{
    SetBkColor(DC, Color);
    ExtTextOutA(DC, 0, 0, ETO_OPAQUE, &Rect, nullptr, 0, nullptr);
}

// Draws a border Thickness pixels wide inside Rect, one 1-pixel ring per pass. Each pass shrinks
// the local copy by 1 on every side, so thickness 3 on a 10x10 rect draws rings of 10x10, 8x8 and
// 6x6.
void FrameSolid(HDC DC, RECT Rect, COLORREF Color, int Thickness)
{
    for (int i = 0; i < Thickness; ++i) {
        const RECT sides[] = {{Rect.left, Rect.top, Rect.right, Rect.top + 1},
                              {Rect.left, Rect.bottom - 1, Rect.right, Rect.bottom},
                              {Rect.left, Rect.top, Rect.left + 1, Rect.bottom},
                              {Rect.right - 1, Rect.top, Rect.right, Rect.bottom}};
        for (const RECT& side : sides)
            FillSolid(DC, side, Color);
        InflateRect(&Rect, -1, -1);
    }
}

// Selects a font for the lifetime of the guard.
class TSelectFont {
public:
    // SelectObject returns the font selected before, and the destructor puts it back. A null Font
    // selects nothing, and then nothing is restored.
    TSelectFont(HDC DC, HFONT Font) : dc_(DC), old_(Font != nullptr ? SelectObject(DC, Font) : nullptr) {}
    ~TSelectFont()
    {
        if (old_ != nullptr)
            SelectObject(dc_, old_);
    }
    // Copying is disabled so the previous font is restored exactly once.
    TSelectFont(const TSelectFont&) = delete;
    TSelectFont& operator=(const TSelectFont&) = delete;

private:
    HDC dc_;
    HGDIOBJ old_;
};

}  // namespace

// --- the base ----------------------------------------------------------------

TNVItem::~TNVItem()
{
    // A window of this item that still exists goes with it (only its own
    // thread may destroy it; the page normally has taken it down already).
    if (wnd_ != nullptr && IsWindow(wnd_) && GetWindowThreadProcessId(wnd_, nullptr) == GetCurrentThreadId())
        DestroyWindow(wnd_);
}

// Keys not matched here are ignored. Subclasses test their own keys first and then fall back to
// this. OutputType becomes 1 when PosText reports "ownSection" at a position above 0, otherwise 0.
void TNVItem::SetProperty(const std::string& Name, const std::string& Value)
{
    if (IsTextEqual(Name, "Spacing"))
        spacing_ = TextToInt(Value);
    else if (IsTextEqual(Name, "Enabled"))
        enabled_ = TextToBool(Value);
    else if (IsTextEqual(Name, "OutputType"))
        outputType_ = PosText("ownSection", Value) > 0 ? 1 : 0;
    else if (IsTextEqual(Name, "OutputName"))
        outputName_ = Value;
}

// Forgets a window that was destroyed elsewhere, without destroying it. Clearing tabStop_ makes
// Focusable false until MakeWindow runs again.
void TNVItem::WindowGone()
{
    wnd_ = nullptr;
    tabStop_ = false;
}

// All four must hold: the item's own flag, a tab stop granted by MakeWindow, a live window, and
// the window actually enabled, which also reflects disabledByForm_.
bool TNVItem::Focusable() const { return enabled_ && tabStop_ && wnd_ != nullptr && IsWindowEnabled(wnd_); }

// The window is enabled only while the item is enabled and the form has not disabled it. The two
// flags are kept apart so that changing one never overrides the other.
void TNVItem::SetEnabledState(bool Value)
{
    enabled_ = Value;
    if (wnd_ != nullptr)
        EnableWindow(wnd_, enabled_ && !disabledByForm_);
}

void TNVItem::SetDisabledByForm(bool Value)
{
    disabledByForm_ = Value;
    if (wnd_ != nullptr)
        EnableWindow(wnd_, enabled_ && !disabledByForm_);
}

// Focusing an edit selects its whole text (0 to -1), so typing replaces it.
void TNVItem::Focus()
{
    if (wnd_ == nullptr)
        return;
    ::SetFocus(wnd_);
    if (Kind() == TNVItemKind::Edit)
        SendMessageA(wnd_, EM_SETSEL, 0, -1);
}

// Creates the child window on the owner's window at WindowRect when one is given, else at rect_,
// and does nothing before the owner has a window. The id is kFirstControlId plus the item's index,
// so index 2 gets 102. WS_DISABLED follows the same two flags as SetEnabledState.
void TNVItem::MakeWindow(const char* ClassName, DWORD Style, const std::string& Text, bool Focusable,
                         const RECT* WindowRect)
{
    if (owner_ == nullptr || owner_->Wnd() == nullptr)
        return;
    const RECT& r = WindowRect != nullptr ? *WindowRect : rect_;
    DWORD style = WS_CHILD | Style;
    if (Focusable)
        style |= WS_TABSTOP;
    if (!enabled_ || disabledByForm_)
        style |= WS_DISABLED;
    const auto id = static_cast<INT_PTR>(kFirstControlId + owner_->IndexOf(this));
    wnd_ = CreateWindowExA(0, ClassName, Text.c_str(), style, r.left, r.top, r.right - r.left, r.bottom - r.top,
                           owner_->Wnd(), reinterpret_cast<HMENU>(id), rtl::ModuleInstance(), nullptr);
    // The form font is sent only to a window that was actually created.
    if (wnd_ != nullptr)
        SendMessageA(wnd_, WM_SETFONT, reinterpret_cast<WPARAM>(owner_->FormFont()), 0);
    // A tab stop is recorded only when a window exists, so a failed creation leaves the item
    // unfocusable.
    tabStop_ = Focusable && wnd_ != nullptr;
}

// Moves the layout cursor below this item: its bottom plus the owner's gap after it, or no gap
// without an owner. Every CreateWnd here calls this last, after rect_ is set.
void TNVItem::FinishCreate(int& Y, HDC DC) { Y = rect_.bottom + (owner_ != nullptr ? owner_->GapAfter(*this, DC) : 0); }

// Invalidates rect_ grown by 1 pixel on the owner, so frames painted just outside rect_ (as
// TNVEdit::Paint does) are erased and redrawn. The child window is invalidated too.
void TNVItem::Repaint()
{
    if (owner_ != nullptr && owner_->Wnd() != nullptr) {
        RECT r = rect_;
        InflateRect(&r, 1, 1);
        InvalidateRect(owner_->Wnd(), &r, TRUE);
    }
    if (wnd_ != nullptr)
        InvalidateRect(wnd_, nullptr, TRUE);
}

void TNVItem::UpdateFormContinue()
{
    if (owner_ != nullptr)
        owner_->UpdateContinue();
}

// --- button ------------------------------------------------------------------

void TNVButton::SetProperty(const std::string& Name, const std::string& Value)
{
    // Visible is stored inverted as hidden_, so a button stays visible unless Visible is set to
    // text that reads as false.
    if (IsTextEqual(Name, "MinWidth"))
        minWidth_ = TextToInt(Value);
    else if (IsTextEqual(Name, "Caption"))
        caption_ = Value;
    else if (IsTextEqual(Name, "NoOwnerDraw"))
        noOwnerDraw_ = TextToBool(Value);
    else if (IsTextEqual(Name, "Visible"))
        hidden_ = !TextToBool(Value);
    else
        TNVItem::SetProperty(Name, Value);
}

// An empty caption falls back to the item's name. Any exception while copying yields empty text.
std::string TNVButton::GetCaption()
{
    try {
        return caption_.empty() ? name_ : caption_;
    } catch (...) {
        return {};
    }
}

// The window shows GetCaption, so setting an empty caption displays the name. Repaint redraws the
// owner-drawn face.
void TNVButton::SetCaption(const std::string& Value)
{
    try {
        caption_ = Value;
        if (wnd_ != nullptr)
            SetWindowTextA(wnd_, GetCaption().c_str());
        Repaint();
    } catch (...) {
    }
}

// Width is the caption width plus 32, but at least 70 and at least MinWidth; height is the text
// height plus 10. A 50-pixel caption with MinWidth 0 gives max(82, 70, 0) = 82. Hidden buttons get
// neither WS_VISIBLE nor a tab stop. Unless NoOwnerDraw is set, DrawItem paints the button.
void TNVButton::CreateWnd(int X, int& Y, HDC DC)
{
    const std::string caption = GetCaption();
    const SIZE text = TextSize(DC, caption);
    const int width = std::max({static_cast<int>(text.cx) + 32, 70, minWidth_});
    rect_ = RECT{X, Y, X + width, Y + text.cy + 10};
    MakeWindow("Button", BS_NOTIFY | (noOwnerDraw_ ? BS_PUSHBUTTON : BS_OWNERDRAW) | (hidden_ ? 0 : WS_VISIBLE),
               caption, !hidden_);
    FinishCreate(Y, DC);
}

// Sizes the button at the origin without moving the layout cursor or adding a gap; MoveTo
// positions it afterwards.
void TNVButton::CreateDefault(int Width, int Height)
{
    rect_ = RECT{0, 0, Width, Height};
    MakeWindow("Button", BS_NOTIFY | (noOwnerDraw_ ? BS_PUSHBUTTON : BS_OWNERDRAW) | (hidden_ ? 0 : WS_VISIBLE),
               GetCaption(), !hidden_);
}

// Offsetting by the difference keeps the width and height, so (10,20)-(90,45) moved to (100,200)
// becomes (100,200)-(180,225).
void TNVButton::MoveTo(int X, int Y)
{
    OffsetRect(&rect_, X - rect_.left, Y - rect_.top);
    if (wnd_ != nullptr)
        SetWindowPos(wnd_, nullptr, X, Y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Draws the face, then a 1-pixel frame when focused with the edge inside it. The edge is sunken
// while pressed. The caption is centred and moved 1 pixel down-right while pressed, and the focus
// rectangle sits 5 pixels inside.
void TNVButton::DrawItem(const DRAWITEMSTRUCT& Item)
{
    HDC dc = Item.hDC;
    RECT r = Item.rcItem;
    const bool pressed = (Item.itemState & ODS_SELECTED) != 0;
    const bool disabled = (Item.itemState & ODS_DISABLED) != 0;
    const bool focused = (Item.itemState & ODS_FOCUS) != 0;
    FillSolid(dc, r, GetSysColor(COLOR_BTNFACE));
    if (focused)
        FrameSolid(dc, r, GetSysColor(COLOR_WINDOWFRAME), 1);
    RECT edge = r;
    if (focused)
        InflateRect(&edge, -1, -1);
    DrawEdge(dc, &edge, pressed ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT);
    // The previous font returns when the guard leaves scope at the end of the method.
    TSelectFont font(dc, owner_ != nullptr ? owner_->ButtonFont() : nullptr);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(disabled ? COLOR_GRAYTEXT : COLOR_BTNTEXT));
    RECT text = r;
    if (pressed)
        OffsetRect(&text, 1, 1);
    const std::string caption = GetCaption();
    DrawTextA(dc, caption.c_str(), -1, &text, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    if (focused) {
        RECT f = r;
        InflateRect(&f, -5, -5);
        DrawFocusRect(dc, &f);
    }
}

// --- label -------------------------------------------------------------------

void TNVLabel::SetProperty(const std::string& Name, const std::string& Value)
{
    if (IsTextEqual(Name, "Caption"))
        caption_ = Value;
    else
        TNVItem::SetProperty(Name, Value);
}

std::string TNVLabel::GetCaption()
{
    try {
        return caption_.empty() ? name_ : caption_;
    } catch (...) {
        return {};
    }
}

// Unlike the button's SetCaption, no Repaint follows the text change.
void TNVLabel::SetCaption(const std::string& Value)
{
    try {
        caption_ = Value;
        if (wnd_ != nullptr)
            SetWindowTextA(wnd_, GetCaption().c_str());
    } catch (...) {
    }
}

// Measures the caption word-wrapped in a box 46 pixels narrower than the owner's client area.
// DT_CALCRECT only sets r.bottom and draws nothing. Without a DC, or when measuring fails, it
// reports one 13-pixel line.
SIZE TNVLabel::TextBox(HDC DC) const
{
    const int width = owner_ != nullptr ? owner_->ClientWidth() - 46 : 0;
    const std::string caption = caption_.empty() ? name_ : caption_;
    RECT r{0, 0, width, 0};
    if (DC == nullptr || DrawTextA(DC, caption.c_str(), -1, &r, DT_CALCRECT | DT_WORDBREAK) == 0)
        return SIZE{width, 13};
    return SIZE{width, r.bottom - r.top};
}

// A caption label ends in ':' or '?' and fits on one line. Its wrapped height must equal one
// line's height, so a caption that wraps to two lines does not count.
bool TNVLabel::IsCaptionLabel(HDC DC) const
{
    const std::string caption = caption_.empty() ? name_ : caption_;
    if (caption.empty() || (caption.back() != ':' && caption.back() != '?'))
        return false;
    RECT line{0, 0, 1000, 0};
    // Measures "Gg" so ascenders and descenders count. DrawTextA returns 0 on failure, which then
    // falls back to 13.
    const int lineHeight = DC != nullptr ? DrawTextA(DC, "Gg", 2, &line, DT_CALCRECT | DT_SINGLELINE) : 13;
    return TextBox(DC).cy == (lineHeight > 0 ? lineHeight : 13);
}

void TNVLabel::CreateWnd(int X, int& Y, HDC DC)
{
    const SIZE box = TextBox(DC);
    // The label starts 2 pixels above Y and takes the full wrapped height.
    rect_ = RECT{X, Y - 2, X + box.cx, Y - 2 + box.cy};
    MakeWindow("Static", SS_LEFT | WS_VISIBLE, GetCaption(), false);
    FinishCreate(Y, DC);
}

// --- edit --------------------------------------------------------------------

void TNVEdit::SetProperty(const std::string& Name, const std::string& Value)
{
    if (IsTextEqual(Name, "Text")) {
        text_ = Value;
        // The marker %lf% stands for a line break and becomes CR LF, so "a%lf%b" shows as two
        // lines.
        ReplaceText(text_, "%lf%", "\r\n");
    } else if (IsTextEqual(Name, "Lines")) {
        lines_ = TextToInt(Value);
    } else if (IsTextEqual(Name, "Optional")) {
        optional_ = TextToBool(Value);
    } else if (IsTextEqual(Name, "Colored")) {
        // Colored and Valid are stored inverted, as uncolored_ and invalid_.
        uncolored_ = !TextToBool(Value);
    } else if (IsTextEqual(Name, "Valid")) {
        invalid_ = !TextToBool(Value);
    } else {
        TNVItem::SetProperty(Name, Value);
    }
}

void TNVEdit::CreateWnd(int X, int& Y, HDC DC)
{
    const int width = (owner_ != nullptr ? owner_->ClientWidth() : 0) - 46;
    const int height = TextSize(DC, "Gg").cy * (lines_ > 1 ? lines_ : 1) + 2;
    const RECT window{X + 2, Y + 2, X + 2 + width, Y + 2 + height};
    DWORD style = WS_VISIBLE | ES_AUTOHSCROLL;
    if (MultiLine())
        style = WS_VISIBLE | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | WS_VSCROLL;
    rect_ = window;
    InflateRect(&rect_, 2, 2);
    MakeWindow("Edit", style, text_, true, &window);
    FinishCreate(Y, DC);
}

// Paints on the owner's DC, starting 1 pixel outside rect_. When focused, it draws a 3-pixel ring
// in the highlight colour, or dark red when invalid. Otherwise it draws three 1-pixel rings from
// the outside in: page colour, shadow or red, then window colour. Nothing is drawn before the
// window exists.
void TNVEdit::Paint(HDC DC)
{
    if (wnd_ == nullptr)
        return;
    RECT r = rect_;
    InflateRect(&r, 1, 1);
    if (focused_) {
        FrameSolid(DC, r, invalid_ ? RGB(192, 0, 0) : GetSysColor(COLOR_HIGHLIGHT), 3);
    } else {
        FrameSolid(DC, r, TNVItemOwner::PageColor(), 1);
        InflateRect(&r, -1, -1);
        FrameSolid(DC, r, invalid_ ? RGB(192, 0, 0) : GetSysColor(COLOR_BTNSHADOW), 1);
        InflateRect(&r, -1, -1);
        FrameSolid(DC, r, GetSysColor(COLOR_WINDOW), 1);
    }
}

// Optional edits always pass. Others must be valid and non-empty, with the text read live from the
// window when it exists.
bool TNVEdit::IsInputValid() { return optional_ || (!invalid_ && !GetText().empty()); }

// Reads the live window text when there is a window, else the stored text_. The buffer has one
// extra byte for the terminator. The result is cut to the count WM_GETTEXT returned, clamped
// between 0 and the reported length.
std::string TNVEdit::GetText()
{
    try {
        if (wnd_ != nullptr && IsWindow(wnd_)) {
            const auto length = static_cast<int>(SendMessageA(wnd_, WM_GETTEXTLENGTH, 0, 0));
            std::string text(static_cast<size_t>(std::max(length, 0)) + 1, '\0');
            const auto got =
                static_cast<int>(SendMessageA(wnd_, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data())));
            text.resize(static_cast<size_t>(std::clamp(got, 0, length)));
            return text;
        }
        return text_;
    } catch (...) {
        return {};
    }
}

// After the text changes, the owner rechecks whether the form may continue, since IsInputValid
// depends on the text.
void TNVEdit::SetText(const std::string& Value)
{
    try {
        text_ = Value;
        if (wnd_ != nullptr)
            SendMessageA(wnd_, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text_.c_str()));
        UpdateFormContinue();
    } catch (...) {
    }
}

void TNVEdit::SetColored(bool Value)
{
    uncolored_ = !Value;
    Repaint();
}

void TNVEdit::SetValid(bool Value)
{
    invalid_ = !Value;
    Repaint();
    UpdateFormContinue();
}

void TNVEdit::SetOutputType(int Value) { outputType_ = Value != 0 && lines_ >= 2 ? Value : 0; }

std::string TNVEdit::GetOutputName() { return CopyText(outputName_); }

void TNVEdit::SetOutputName(const std::string& Value) { AssignText(outputName_, Value); }

// Stores what the user typed into text_, so GetText still returns it once there is no window.
void TNVEdit::ReadWindowText()
{
    if (wnd_ != nullptr)
        text_ = GetText();
}

// Invalidates the same owner area that Repaint does, so Paint redraws the frame in its focused or
// unfocused form; the edit window itself is not invalidated.
void TNVEdit::SetFocused(bool Value)
{
    focused_ = Value;
    if (owner_ != nullptr && owner_->Wnd() != nullptr) {
        RECT r = rect_;
        InflateRect(&r, 1, 1);
        InvalidateRect(owner_->Wnd(), &r, TRUE);
    }
}

// --- check box ---------------------------------------------------------------

void TNVCheckBox::SetProperty(const std::string& Name, const std::string& Value)
{
    // Caption and Text both set the caption.
    if (IsTextEqual(Name, "Caption") || IsTextEqual(Name, "Text"))
        caption_ = Value;
    else if (IsTextEqual(Name, "Checked"))
        checked_ = TextToBool(Value);
    else
        TNVItem::SetProperty(Name, Value);
}

std::string TNVCheckBox::GetCaption() { return CopyText(caption_); }

void TNVCheckBox::SetCaption(const std::string& Value)
{
    try {
        caption_ = Value;
        if (wnd_ != nullptr)
            SetWindowTextA(wnd_, caption_.c_str());
        Repaint();
    } catch (...) {
    }
}

void TNVCheckBox::SetChecked(bool Value)
{
    checked_ = Value;
    if (wnd_ != nullptr)
        SendMessageA(wnd_, BM_SETCHECK, checked_ ? BST_CHECKED : BST_UNCHECKED, 0);
    Repaint();
}

std::string TNVCheckBox::GetOutputName() { return CopyText(outputName_); }

void TNVCheckBox::SetOutputName(const std::string& Value) { AssignText(outputName_, Value); }

// Width is the caption width plus the check-mark width plus 8. The checked state is sent after
// creation because MakeWindow has no way to set it.
void TNVCheckBox::CreateWnd(int X, int& Y, HDC DC)
{
    const SIZE text = TextSize(DC, caption_);
    const int checkWidth = GetSystemMetrics(SM_CXMENUCHECK);
    const int height = GetSystemMetrics(SM_CYMENUCHECK) > text.cy ? checkWidth : static_cast<int>(text.cy);
    rect_ = RECT{X, Y, X + text.cx + checkWidth + 8, Y + height};
    MakeWindow("Button", WS_VISIBLE | BS_NOTIFY | BS_OWNERDRAW, caption_, true);
    if (wnd_ != nullptr && checked_)
        SendMessageA(wnd_, BM_SETCHECK, BST_CHECKED, 0);
    FinishCreate(Y, DC);
}

// Fills with the page colour, then draws a square box no taller than the item, centred vertically
// at the left. Next come the tick, and the caption 4 pixels right of the box. When focused, a
// focus rectangle surrounds just the caption, 2 pixels wider on each side and clipped to the item.
void TNVCheckBox::DrawItem(const DRAWITEMSTRUCT& Item)
{
    HDC dc = Item.hDC;
    const RECT r = Item.rcItem;
    const bool disabled = (Item.itemState & ODS_DISABLED) != 0;
    FillSolid(dc, r, TNVItemOwner::PageColor());
    const int size = std::min(GetSystemMetrics(SM_CXMENUCHECK), static_cast<int>(r.bottom - r.top));
    RECT box{r.left, r.top + (r.bottom - r.top - size) / 2, r.left + size, 0};
    box.bottom = box.top + size;
    FillSolid(dc, box, GetSysColor(disabled ? COLOR_BTNFACE : COLOR_WINDOW));
    FrameSolid(dc, box, GetSysColor(COLOR_BTNSHADOW), 1);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(disabled ? COLOR_GRAYTEXT : COLOR_WINDOWTEXT));
    // The tick follows checked_, not the window's own check state.
    if (checked_) {
        HFONT marlett = owner_ != nullptr ? owner_->MarlettFont() : nullptr;
        if (marlett != nullptr) {
            TSelectFont mark(dc, marlett);
            // In the Marlett symbol font "a" is the check-mark glyph, centred in the box.
            DrawTextA(dc, "a", 1, &box, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        } else {
            // The same tick drawn by hand.
            rtl::GdiObject pen(CreatePen(PS_SOLID, 2, GetTextColor(dc)));
            HGDIOBJ old = SelectObject(dc, pen.get());
            const int x = box.left, y = box.top, s = size;
            // The points scale with the box size; for s = 13 at (0,0) they are (3,6), (5,9) and
            // (9,3).
            const POINT tick[] = {{x + s / 4, y + s / 2}, {x + s * 2 / 5, y + s * 7 / 10}, {x + s * 3 / 4, y + s / 4}};
            Polyline(dc, tick, 3);
            // The old pen goes back before the GdiObject guard releases the tick pen at the end of
            // the block.
            SelectObject(dc, old);
        }
    }
    TSelectFont font(dc, owner_ != nullptr ? owner_->FormFont() : nullptr);
    RECT text{box.right + 4, r.top, r.right, r.bottom};
    DrawTextA(dc, caption_.c_str(), -1, &text, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
    if ((Item.itemState & ODS_FOCUS) != 0) {
        RECT f = text;
        DrawTextA(dc, caption_.c_str(), -1, &f, DT_CALCRECT | DT_SINGLELINE);
        f.top = r.top;
        f.bottom = r.bottom;
        InflateRect(&f, 2, 0);
        f.right = std::min(f.right, r.right);
        DrawFocusRect(dc, &f);
    }
}

// --- image -------------------------------------------------------------------

void TNVImage::SetProperty(const std::string& Name, const std::string& Value)
{
    if (IsTextEqual(Name, "Width"))
        width_ = TextToInt(Value);
    else if (IsTextEqual(Name, "Height"))
        height_ = TextToInt(Value);
    else if (IsTextEqual(Name, "File"))
        file_ = Value;
    else if (IsTextEqual(Name, "Clickable"))
        clickable_ = TextToBool(Value);
    else if (IsTextEqual(Name, "Border"))
        border_ = TextToBool(Value);
    else
        TNVItem::SetProperty(Name, Value);
}

std::string TNVImage::GetFile() { return CopyText(file_); }

// Loads the bitmap from File once, then picks a size: Width and Height when positive, else the
// bitmap's own size, else 32. Width is capped at the client width minus 42 minus the frame, and
// height at a third of the screen, each at least 1. A bitmap of another size is zoomed; if zooming
// fails, the original is kept and drawn centred.
void TNVImage::CreateWnd(int X, int& Y, HDC DC)
{
    // An existing bitmap is reused, so calling CreateWnd again does not reload the file.
    if (!file_.empty() && !bitmap_)
        bitmap_ = rtl::TIntfRef<INVBitmap>::Attach(LoadBitmapFile(file_));
    const int extra = FrameExtra();
    int width = width_ > 0 ? width_ : bitmap_ ? bitmap_->GetWidth() : 32;
    int height = height_ > 0 ? height_ : bitmap_ ? bitmap_->GetHeight() : 32;
    width = std::max(1, std::min(width, (owner_ != nullptr ? owner_->ClientWidth() : 0) - 42 - extra));
    height = std::max(1, std::min(height, GetSystemMetrics(SM_CYSCREEN) / 3));
    if (bitmap_ && (bitmap_->GetWidth() != width || bitmap_->GetHeight() != height)) {
        if (auto zoomed = rtl::TIntfRef<INVBitmap>::Attach(bitmap_->Zoom(width, height))) {
            bitmap_ = zoomed;
            // The size is read back from the zoomed bitmap, and rect_ follows what was actually
            // produced.
            width = bitmap_->GetWidth();
            height = bitmap_->GetHeight();
        }
    }
    rect_ = RECT{X, Y, X + width + extra, Y + height + extra};
    MakeWindow("Static", WS_VISIBLE | SS_OWNERDRAW, name_, false);
    FinishCreate(Y, DC);
}

// Once the window exists, a new bitmap of a different size is zoomed to the area inside the frame.
// Before that it is kept as given, and a null Value clears the image.
void TNVImage::SetBitmap(INVBitmap* Value)
{
    rtl::TIntfRef<INVBitmap> bitmap(Value);
    if (bitmap && wnd_ != nullptr) {
        const int width = rect_.right - rect_.left - FrameExtra();
        const int height = rect_.bottom - rect_.top - FrameExtra();
        if (width > 0 && height > 0 && (bitmap->GetWidth() != width || bitmap->GetHeight() != height)) {
            if (auto zoomed = rtl::TIntfRef<INVBitmap>::Attach(bitmap->Zoom(width, height)))
                bitmap = zoomed;
        }
    }
    bitmap_ = bitmap;
    Repaint();
}

void TNVImage::SetPressed(bool Value)
{
    // Skips the repaint when the state does not change.
    if (pressed_ == Value)
        return;
    pressed_ = Value;
    Repaint();
}

// Works from the outside in: an optional 1-pixel border, then for clickable images a button face
// with an edge and 3 more pixels of inset. The bitmap is centred in what remains and moved 1 pixel
// while pressed. Without a bitmap the area is filled with the face colour.
void TNVImage::DrawItem(const DRAWITEMSTRUCT& Item)
{
    HDC dc = Item.hDC;
    RECT r = Item.rcItem;
    if (border_) {
        FrameSolid(dc, r, GetSysColor(COLOR_WINDOWFRAME), 1);
        InflateRect(&r, -1, -1);
    }
    if (clickable_) {
        FillSolid(dc, r, GetSysColor(COLOR_BTNFACE));
        DrawEdge(dc, &r, pressed_ ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT);
        InflateRect(&r, -3, -3);
    }
    if (bitmap_) {
        const int shift = pressed_ ? 1 : 0;
        const int x = r.left + (r.right - r.left - bitmap_->GetWidth()) / 2 + shift;
        const int y = r.top + (r.bottom - r.top - bitmap_->GetHeight()) / 2 + shift;
        bitmap_->Draw(dc, x, y);
    } else {
        FillSolid(dc, r, GetSysColor(COLOR_BTNFACE));
    }
}

}  // namespace crashreport
