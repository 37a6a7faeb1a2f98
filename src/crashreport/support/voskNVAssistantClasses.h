// The classes behind the assistant's interfaces (voskNVAssistant.h): the
// items, the page and the assistant. Shared by the two source files of the
// unit; nothing outside it includes this.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crashreport/support/voskNVAssistant.h"
#include "rtl/ComponentStream.h"
#include "rtl/Handles.h"
#include "rtl/Interfaced.h"

namespace crashreport {

class TNVForm;
class TNVAssistant;

enum class TNVItemKind { Button, Label, Edit, CheckBox, Image };

// Text copies for interface methods, which never raise (an allocation that
// fails gives an empty text or leaves the target as it was).
inline std::string CopyText(const std::string& Text) noexcept
{
    try {
        return Text;
    } catch (...) {
        return {};
    }
}
inline void AssignText(std::string& Target, const std::string& Text) noexcept
{
    try {
        Target = Text;
    } catch (...) {
    }
}

// A colour between A (0) and B (100).
inline COLORREF Mix(COLORREF A, COLORREF B, int PercentOfB)
{
    auto channel = [&](int a, int b) { return static_cast<BYTE>(a + (b - a) * PercentOfB / 100); };
    return RGB(channel(GetRValue(A), GetRValue(B)), channel(GetGValue(A), GetGValue(B)),
               channel(GetBValue(A), GetBValue(B)));
}

class TNVItem;

// What an item asks of the page that holds it: the page (TNVForm) hands
// itself in as each item's owner, and the items call nothing else of it.
class TNVItemOwner {
public:
    // The page's window; nil while the page is not shown.
    virtual HWND Wnd() const = 0;
    virtual int ClientWidth() const = 0;
    virtual HFONT FormFont() const = 0;
    virtual HFONT ButtonFont() const = 0;
    // The check-mark font; nil when the system has no Marlett.
    virtual HFONT MarlettFont() const = 0;
    // The item's place on the page; -1 when it is not the page's.
    virtual int IndexOf(const TNVItem* Item) const = 0;
    // The gap below the item: automatic when its spacing is 0.
    virtual int GapAfter(const TNVItem& Item, HDC DC) const = 0;
    // Enables Continue only when every field's input is valid.
    virtual void UpdateContinue() = 0;

    // The colour of the page behind the fields.
    static COLORREF PageColor() { return Mix(GetSysColor(COLOR_BTNFACE), RGB(255, 255, 255), 55); }

protected:
    ~TNVItemOwner() = default;
};

// The state and behaviour every item shares. The owner pointer is cleared by
// the page when the page goes, so an item that outlives its page never
// reaches it.
class TNVItem {
public:
    TNVItem(TNVItemOwner* Owner, std::string Name) : owner_(Owner), name_(std::move(Name)) {}
    virtual ~TNVItem();
    TNVItem(const TNVItem&) = delete;
    TNVItem& operator=(const TNVItem&) = delete;

    virtual TNVItemKind Kind() const = 0;
    // This object's INVItem (no reference added).
    virtual INVItem* Intf() = 0;

    // A property from the page stream; unknown names are ignored.
    virtual void SetProperty(const std::string& Name, const std::string& Value);
    // Creates the child window with its top left at (X, Y) and moves Y below
    // the item plus the gap to the next item.
    virtual void CreateWnd(int X, int& Y, HDC DC) = 0;
    // Paints what the item draws on the page (frames, pictures).
    virtual void Paint(HDC /*DC*/) {}
    // Draws an owner-drawn control.
    virtual void DrawItem(const DRAWITEMSTRUCT& /*Item*/) {}
    virtual bool IsInputValid() { return true; }
    // The page's window is being destroyed (the child windows go with it).
    virtual void WindowGone();

    const std::string& Name() const { return name_; }
    HWND Wnd() const { return wnd_; }
    const RECT& Rect() const { return rect_; }
    bool TabStop() const { return tabStop_; }
    bool Enabled() const { return enabled_; }
    int Spacing() const { return spacing_; }
    // Whether the focus may go here.
    bool Focusable() const;
    void Detach() { owner_ = nullptr; }
    void SetEnabledState(bool Value);
    // Disabled by the page (Continue while the input is not valid), whatever
    // its own Enabled property says.
    void SetDisabledByForm(bool Value);
    void Focus();

protected:
    // Creates the child window for rect_ (or WindowRect when given).
    void MakeWindow(const char* ClassName, DWORD Style, const std::string& Text, bool Focusable,
                    const RECT* WindowRect = nullptr);
    // Moves Y below the item and adds the automatic or given gap.
    void FinishCreate(int& Y, HDC DC);
    void Repaint();
    void UpdateFormContinue();

    TNVItemOwner* owner_;
    std::string name_;
    HWND wnd_ = nullptr;
    bool tabStop_ = false;
    bool enabled_ = true;
    bool disabledByForm_ = false;
    int spacing_ = 0;
    RECT rect_{};
    int outputType_ = 0;
    std::string outputName_;
};

// The INVItem part of every item; I is the item's specific interface.
template <typename I>
class TNVItemOf : public TNVItem, public rtl::TInterfaced<INVItemEx, I> {
public:
    using TNVItem::TNVItem;

    INVItem* Intf() override { return static_cast<INVItemEx*>(this); }
    std::string STDMETHODCALLTYPE GetName() override { return CopyText(name_); }
    HWND STDMETHODCALLTYPE GetHandle() override { return wnd_; }
    bool STDMETHODCALLTYPE GetVisible() override { return tabStop_; }
    int STDMETHODCALLTYPE GetSpacing() override { return spacing_; }
    bool STDMETHODCALLTYPE GetEnabled() override { return enabled_; }
    void STDMETHODCALLTYPE SetEnabled(bool Value) override { SetEnabledState(Value); }
    void STDMETHODCALLTYPE SetFocus() override { Focus(); }
    TNVItem* STDMETHODCALLTYPE GetSelf() override { return this; }

protected:
    void* GetInterface(REFIID iid) override
    {
        if (IsEqualGUID(iid, __uuidof(INVItem)))
            return Intf();
        return rtl::TInterfaced<INVItemEx, I>::GetInterface(iid);
    }
};

class TNVButton : public TNVItemOf<INVButton> {
public:
    using TNVItemOf::TNVItemOf;
    TNVItemKind Kind() const override { return TNVItemKind::Button; }
    void SetProperty(const std::string& Name, const std::string& Value) override;
    void CreateWnd(int X, int& Y, HDC DC) override;
    void DrawItem(const DRAWITEMSTRUCT& Item) override;

    std::string STDMETHODCALLTYPE GetCaption() override;
    void STDMETHODCALLTYPE SetCaption(const std::string& Value) override;
    int STDMETHODCALLTYPE GetMinWidth() override { return minWidth_; }

    bool NoOwnerDraw() const { return noOwnerDraw_; }
    bool Hidden() const { return hidden_; }
    // The default buttons are sized and placed by the page.
    void CreateDefault(int Width, int Height);
    void MoveTo(int X, int Y);
    int Width() const { return rect_.right - rect_.left; }

private:
    int minWidth_ = 0;
    std::string caption_;
    bool noOwnerDraw_ = false;
    bool hidden_ = false;
};

class TNVLabel : public TNVItemOf<INVLabel> {
public:
    using TNVItemOf::TNVItemOf;
    TNVItemKind Kind() const override { return TNVItemKind::Label; }
    void SetProperty(const std::string& Name, const std::string& Value) override;
    void CreateWnd(int X, int& Y, HDC DC) override;

    std::string STDMETHODCALLTYPE GetCaption() override;
    void STDMETHODCALLTYPE SetCaption(const std::string& Value) override;

    // A caption ending in ":" or "?" that fits on one line.
    bool IsCaptionLabel(HDC DC) const;

private:
    SIZE TextBox(HDC DC) const;
    std::string caption_;
};

class TNVEdit : public TNVItemOf<INVEdit> {
public:
    using TNVItemOf::TNVItemOf;
    TNVItemKind Kind() const override { return TNVItemKind::Edit; }
    void SetProperty(const std::string& Name, const std::string& Value) override;
    void CreateWnd(int X, int& Y, HDC DC) override;
    void Paint(HDC DC) override;
    bool IsInputValid() override;

    int STDMETHODCALLTYPE GetLines() override { return lines_; }
    bool STDMETHODCALLTYPE GetOptional() override { return optional_; }
    std::string STDMETHODCALLTYPE GetText() override;
    void STDMETHODCALLTYPE SetText(const std::string& Value) override;
    bool STDMETHODCALLTYPE GetColored() override { return !uncolored_; }
    void STDMETHODCALLTYPE SetColored(bool Value) override;
    bool STDMETHODCALLTYPE GetValid() override { return !invalid_; }
    void STDMETHODCALLTYPE SetValid(bool Value) override;
    int STDMETHODCALLTYPE GetOutputType() override { return outputType_; }
    void STDMETHODCALLTYPE SetOutputType(int Value) override;
    std::string STDMETHODCALLTYPE GetOutputName() override;
    void STDMETHODCALLTYPE SetOutputName(const std::string& Value) override;

    bool MultiLine() const { return lines_ >= 2; }
    // Keeps the window's text (when the page is continued).
    void ReadWindowText();
    void SetFocused(bool Value);

private:
    int lines_ = 0;
    bool optional_ = false;
    std::string text_;
    bool uncolored_ = false;
    bool invalid_ = false;
    bool focused_ = false;
};

class TNVCheckBox : public TNVItemOf<INVCheckBox> {
public:
    using TNVItemOf::TNVItemOf;
    TNVItemKind Kind() const override { return TNVItemKind::CheckBox; }
    void SetProperty(const std::string& Name, const std::string& Value) override;
    void CreateWnd(int X, int& Y, HDC DC) override;
    void DrawItem(const DRAWITEMSTRUCT& Item) override;

    std::string STDMETHODCALLTYPE GetCaption() override;
    void STDMETHODCALLTYPE SetCaption(const std::string& Value) override;
    bool STDMETHODCALLTYPE GetChecked() override { return checked_; }
    void STDMETHODCALLTYPE SetChecked(bool Value) override;
    std::string STDMETHODCALLTYPE GetOutputName() override;
    void STDMETHODCALLTYPE SetOutputName(const std::string& Value) override;

private:
    std::string caption_;
    bool checked_ = false;
};

class TNVImage : public TNVItemOf<INVImage> {
public:
    using TNVItemOf::TNVItemOf;
    TNVItemKind Kind() const override { return TNVItemKind::Image; }
    void SetProperty(const std::string& Name, const std::string& Value) override;
    void CreateWnd(int X, int& Y, HDC DC) override;
    void DrawItem(const DRAWITEMSTRUCT& Item) override;

    std::string STDMETHODCALLTYPE GetFile() override;
    rtl::TIntfRef<INVBitmap> STDMETHODCALLTYPE GetBitmap() override { return bitmap_; }
    void STDMETHODCALLTYPE SetBitmap(INVBitmap* Value) override;
    bool STDMETHODCALLTYPE GetClickable() override { return clickable_; }
    bool STDMETHODCALLTYPE GetBorder() override { return border_; }
    int STDMETHODCALLTYPE GetWidth() override { return width_; }
    int STDMETHODCALLTYPE GetHeight() override { return height_; }

    void SetPressed(bool Value);

private:
    int FrameExtra() const { return (clickable_ ? 6 : 0) + (border_ ? 2 : 0); }

    int width_ = 0;
    int height_ = 0;
    std::string file_;
    bool clickable_ = false;
    bool border_ = false;
    bool pressed_ = false;
    rtl::TIntfRef<INVBitmap> bitmap_;
};

// One page of an assistant.
class TNVForm : public rtl::TInterfaced<INVForm>, public TNVItemOwner {
public:
    // Makes the page with its default buttons, reads the stream and fires
    // the created action.
    static rtl::TIntfRef<TNVForm> Create(TNVAssistant* Owner, int FormCount, int FormNo, IUnknown* Data,
                                         const std::string& Name, const std::string& Stream, const std::string& Title);
    ~TNVForm() override;

    // INVForm
    rtl::TIntfRef<INVAssistant> STDMETHODCALLTYPE GetAssistant() override;
    std::string STDMETHODCALLTYPE GetName() override;
    std::string STDMETHODCALLTYPE GetTitle() override;
    void STDMETHODCALLTYPE SetTitle(const std::string& Value) override;
    std::string STDMETHODCALLTYPE GetMessage() override;
    void STDMETHODCALLTYPE SetMessage(const std::string& Value) override;
    int STDMETHODCALLTYPE GetItemCount() override { return static_cast<int>(items_.size()); }
    rtl::TIntfRef<INVItem> STDMETHODCALLTYPE GetItem(int Index) override;
    rtl::TIntfRef<INVButton> STDMETHODCALLTYPE GetContinueButton() override { return Button(0); }
    rtl::TIntfRef<INVButton> STDMETHODCALLTYPE GetSkipButton() override { return Button(1); }
    rtl::TIntfRef<INVButton> STDMETHODCALLTYPE GetCancelButton() override { return Button(2); }
    std::string STDMETHODCALLTYPE GetActiveControl() override;
    void STDMETHODCALLTYPE SetActiveControl(const std::string& Value) override;
    int STDMETHODCALLTYPE GetTimer() override { return timer_; }
    HWND STDMETHODCALLTYPE GetHandle() override { return wnd_; }
    uint8_t STDMETHODCALLTYPE GetModalResult() override { return modalResult_; }
    TNVActionHandler STDMETHODCALLTYPE GetOnAction() override { return onAction_; }
    void STDMETHODCALLTYPE SetOnAction(TNVActionHandler Value) override { onAction_ = Value; }
    rtl::TIntfRef<INVEdit> STDMETHODCALLTYPE FindEdit(const std::string& Name) override;
    rtl::TIntfRef<INVLabel> STDMETHODCALLTYPE FindLabel(const std::string& Name) override;
    rtl::TIntfRef<INVButton> STDMETHODCALLTYPE FindButton(const std::string& Name) override;
    rtl::TIntfRef<INVCheckBox> STDMETHODCALLTYPE FindCheckBox(const std::string& Name) override;
    rtl::TIntfRef<INVImage> STDMETHODCALLTYPE FindImage(const std::string& Name) override;
    void STDMETHODCALLTYPE Close() override;
    uint8_t STDMETHODCALLTYPE ShowModal(HWND Parent) override;
    rtl::TIntfRef<IUnknown> STDMETHODCALLTYPE GetData() override { return data_; }
    void STDMETHODCALLTYPE SetData(IUnknown* Value) override { data_ = Value; }
    int32_t STDMETHODCALLTYPE GetTag() override { return tag_; }
    void STDMETHODCALLTYPE SetTag(int32_t Value) override { tag_ = Value; }

    // TNVItemOwner: for the items.
    HWND Wnd() const override { return wnd_; }
    int ClientWidth() const override { return clientWidth_; }
    HFONT FormFont() const override { return formFont_.get(); }
    HFONT ButtonFont() const override { return buttonFont_.get(); }
    HFONT MarlettFont() const override { return marlettFont_.get(); }
    int IndexOf(const TNVItem* Item) const override;
    int GapAfter(const TNVItem& Item, HDC DC) const override;
    void UpdateContinue() override;

    // Fires an action with the page's handler and the assistant's.
    void Fire(uint8_t Action, TNVItem* Item);
    void Detach() { owner_ = nullptr; }
    TNVItem* Item(int Index) const;

    // The window procedure's part: the window being created, its messages.
    void Attach(HWND Window) { wnd_ = Window; }
    LRESULT WindowProc(UINT Message, WPARAM wParam, LPARAM lParam);

private:
    TNVForm(TNVAssistant* Owner, int FormCount, int FormNo, IUnknown* Data, const std::string& Name,
            const std::string& Title);
    struct TItemRef {
        rtl::TIntfRef<INVItem> Intf;
        TNVItem* Self;
    };
    template <typename T>
    T* Append(const std::string& Name);
    void ReadStream(const std::string& Stream);
    bool ReadObject(rtl::TReader& Reader, std::string ClassName, int Depth);
    void SetPageProperty(const std::string& Name, const std::string& Value);
    TNVItem* ItemOf(HWND Window) const;
    rtl::TIntfRef<INVButton> Button(int Index);
    template <typename I>
    rtl::TIntfRef<I> Find(const std::string& Name, TNVItemKind Kind);

    bool Layout(HWND Parent);
    bool CreateFormWindow(HWND Parent);
    int CreateDefaultButtons(HDC DC);
    void PlaceDefaultButtons();
    void MakeFonts();
    void FreeFonts();
    void FocusFirst();
    void MoveFocus(int Step);
    void ItemClicked(TNVItem* Item);
    void EndWith(uint8_t Result);
    void RunLoop();
    bool IsOwnWindow(HWND Window) const;
    TNVImage* ClickableImageAt(POINT Point) const;
    void PaintBackground(HDC DC);
    HBRUSH EditBrush(TNVEdit* Edit, HDC DC);
    // The window's messages; none: the default handling.
    std::optional<LRESULT> DrawItem(const DRAWITEMSTRUCT* Draw);
    void PaintItems();
    void Command(WORD Code, WORD Id, HWND Control);
    std::optional<LRESULT> MouseButton(bool Down, POINT Point);
    std::optional<LRESULT> HandCursor(WORD HitTest);
    std::optional<LRESULT> ControlColor(UINT Message, HDC DC, HWND Control);
    std::optional<LRESULT> Activate(bool Active);
    std::optional<LRESULT> CloseRequested();
    void WindowDestroyed();
    void StopTimer();

    TNVAssistant* owner_;
    std::string name_;
    std::string title_;
    std::string message_;
    std::vector<TItemRef> items_;
    int formCount_;
    int formNo_;
    HWND wnd_ = nullptr;
    HWND focused_ = nullptr;
    UINT_PTR timerId_ = 0;
    int minWidth_ = 0;
    int clientWidth_ = 0;
    int clientHeight_ = 0;
    uint8_t modalResult_ = kNVResultNone;
    std::string activeControl_;
    int timer_ = 0;
    TNVActionHandler onAction_ = nullptr;
    rtl::TIntfRef<IUnknown> data_;
    int32_t tag_ = 0;
    TNVImage* pressedImage_ = nullptr;

    rtl::Font formFont_;
    rtl::Font buttonFont_;
    rtl::Font headerFont_;
    rtl::Font marlettFont_;
    rtl::Brush pageBrush_;
    rtl::Brush coloredBrush_;
    rtl::Brush invalidBrush_;
};

class TNVAssistant : public rtl::TInterfaced<INVAssistant> {
public:
    TNVAssistant(const std::string& Title, IUnknown* Data);
    ~TNVAssistant() override;
    // Appends a page read from its stream.
    void AddForm(const std::string& Name, const std::string& Stream, int FormCount);

    std::string STDMETHODCALLTYPE GetTitle() override;
    void STDMETHODCALLTYPE SetTitle(const std::string& Value) override;
    int STDMETHODCALLTYPE GetFormCount() override { return static_cast<int>(forms_.size()); }
    rtl::TIntfRef<INVForm> STDMETHODCALLTYPE GetForm(int Index) override;
    rtl::TIntfRef<INVForm> STDMETHODCALLTYPE FormByName(const std::string& Name) override;
    uint8_t STDMETHODCALLTYPE GetModalResult() override { return modalResult_; }
    int32_t STDMETHODCALLTYPE GetUserValue() override { return userValue_; }
    void STDMETHODCALLTYPE SetUserValue(int32_t Value) override { userValue_ = Value; }
    uint8_t STDMETHODCALLTYPE ShowModal(HWND Parent) override;
    rtl::TIntfRef<IUnknown> STDMETHODCALLTYPE GetData() override { return data_; }
    void STDMETHODCALLTYPE SetData(IUnknown* Value) override { data_ = Value; }
    int32_t STDMETHODCALLTYPE GetTag() override { return tag_; }
    void STDMETHODCALLTYPE SetTag(int32_t Value) override { tag_ = Value; }

    void SetActionHandler(TNVActionHandler Handler, void* Tag)
    {
        handler_ = Handler;
        handlerTag_ = Tag;
    }
    TNVActionHandler ActionHandler() const { return handler_; }
    void* ActionHandlerTag() const { return handlerTag_; }

private:
    std::string title_;
    std::vector<rtl::TIntfRef<TNVForm>> forms_;
    uint8_t modalResult_ = kNVResultNone;
    rtl::TIntfRef<IUnknown> data_;
    TNVActionHandler handler_ = nullptr;
    void* handlerTag_ = nullptr;
    int32_t userValue_ = 0;
    int32_t tag_ = 0;
};

}  // namespace crashreport
