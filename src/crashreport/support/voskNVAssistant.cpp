// The assistant's pages (reading, layout, painting, keyboard, modal loop),
// the assistant itself, its loader and the resolution of "OnAction" names.
#include "crashreport/support/voskNVAssistant.h"

#include <windowsx.h>

#include <algorithm>
#include <optional>

#include "crashreport/support/voskDisAsm.h"
#include "crashreport/support/voskMapFile.h"
#include "crashreport/support/voskNVAssistantClasses.h"
#include "crashreport/support/voskStackTrace.h"
#include "crashreport/support/voskStrings.h"
#include "crashreport/support/voskTools.h"
#include "rtl/Forms.h"
#include "rtl/ResourceModules.h"
#include "rtl/SysUtils.h"

namespace crashreport {

// Until something assigns it, this stays null, and a page whose OnAction is
// "voskExcept.HandleContactForm" gets no page handler. ResolveActionHandler reads it while the
// page stream is read, so it must be set before LoadAssistant.
TNVActionHandler ContactFormHandler = nullptr;
TNVActionHandler ScreenshotFormHandler = nullptr;
// LoadAssistant calls this once, after every page has been read, with the new assistant and the
// Data it was given.
TNVAssistantCreatedHook AssistantCreatedHook = nullptr;

namespace {

// CreateFormWindow registers this class for every page it shows; a failed repeat registration is
// ignored.
constexpr char kWindowClass[] = "voskNVAssistantWnd";
// The id given to SetTimer and KillTimer. WM_TIMER handling acts only on this id.
constexpr UINT_PTR kTimerId = 777;
// The window has a caption and a system menu but no sizing border. The same style is passed to
// AdjustWindowRectEx, so the client area gets the size Layout computed.
constexpr DWORD kStyle = WS_CAPTION | WS_SYSMENU;
constexpr DWORD kExStyle = WS_EX_DLGMODALFRAME;
// Each page number takes a 17-pixel box plus a 2-pixel gap. The header reserves formCount_ * 19
// pixels for them, e.g. 76 for four pages.
constexpr int kNumberPitch = 19;  // page numbers in the header
// ReadObject gives up past this depth, which bounds its recursion on a stream that nests without
// end.
constexpr int kMaxNesting = 32;   // objects inside objects in a page stream

LRESULT CALLBACK FormWndProc(HWND Window, UINT Message, WPARAM wParam, LPARAM lParam) noexcept;

// The font is selected only for the measurement and the DC's own font is put back. A null Font
// measures with the DC's current font. If the measurement fails, the answer is 0 wide and 13 high.
SIZE TextExtent(HDC DC, HFONT Font, const std::string& Text)
{
    SIZE size{};
    HGDIOBJ old = Font != nullptr ? SelectObject(DC, Font) : nullptr;
    const bool ok = GetTextExtentPoint32A(DC, Text.c_str(), static_cast<int>(Text.size()), &size) != FALSE;
    if (old != nullptr)
        SelectObject(DC, old);
    return ok ? size : SIZE{0, 13};
}

// ExtTextOutA with ETO_OPAQUE and no text only fills the rectangle with the background colour. The
// DC's background colour stays changed afterwards.
void Fill(HDC DC, const RECT& Rect, COLORREF Color)
{
    SetBkColor(DC, Color);
    ExtTextOutA(DC, 0, 0, ETO_OPAQUE, &Rect, nullptr, 0, nullptr);
}

// The value of a property as text; false for a value type pages don't take.
enum class TValueRead { Ok, Truncated, BadType };
// Called after the type byte is read. Integers become decimal text, booleans become "1" or "0",
// and strings are taken as they are. Truncated means the reader ran out inside the value. BadType
// leaves the value's bytes unread, so the stream cannot be followed past it.
TValueRead ReadValueText(rtl::TReader& Reader, uint8_t Type, std::string& Text)
{
    bool ok = true;
    switch (Type) {
    case rtl::kValueInt8: {
        int8_t v = 0;
        ok = Reader.Value(v);
        Text = std::to_string(v);
        break;
    }
    case rtl::kValueInt16: {
        int16_t v = 0;
        ok = Reader.Value(v);
        Text = std::to_string(v);
        break;
    }
    case rtl::kValueInt32: {
        int32_t v = 0;
        ok = Reader.Value(v);
        Text = std::to_string(v);
        break;
    }
    case rtl::kValueString:
    case rtl::kValueIdent:
        ok = Reader.Short(Text);
        break;
    case rtl::kValueFalse:
    case rtl::kValueTrue:
        // A boolean carries no payload: the type byte alone is the value.
        Text = Type == rtl::kValueTrue ? "1" : "0";
        break;
    case rtl::kValueLongString:
        ok = Reader.Long(Text);
        break;
    default:
        return TValueRead::BadType;
    }
    return ok ? TValueRead::Ok : TValueRead::Truncated;
}

// Whether the routine at Address returns only with "ret 4" (C2 04 00), the
// return of a handler's calling form: every return the function walker finds
// in it, and at least one. Code the walker does not reach (the landing pads
// of exception handling, which the unwinder enters) does not count.
bool ReturnsAsHandler(uint32_t Address, const TRuntimeHandlers& Handlers)
{
    TFunctionInfo info;
    // The walker fills info with the routine's code areas. The runtime handlers are passed on to
    // it.
    WalkFunction(Address, nullptr, &Handlers, info);
    if (!info.Valid)
        return false;
    int returns = 0;
    for (const TCodeArea& area : info.CodeAreas) {
        // The area's last instruction is the one that ended it.
        TInstructionInfo last{};
        // Every instruction from the area's start through End is decoded to reach the last one.
        // One failed decode rejects the whole routine.
        for (uint32_t at = area.Start; at <= area.End;) {
            at = DecodeInstructionInfo(at, last);
            if (!last.Valid || at == 0)
                return false;
        }
        const uint16_t op = last.Opcode;
        // C2, C3, CA, CB and CF are the x86 return forms (near and far ret with or without an
        // immediate, and iret). An area that ends any other way, such as with a jump, is skipped.
        if (op != 0xC2 && op != 0xC3 && op != 0xCA && op != 0xCB && op != 0xCF)
            continue;
        uint8_t bytes[3] = {};
        // Only the three bytes C2 04 00 count. For example, "ret 8" (C2 08 00) or a plain ret (C3)
        // rejects the whole routine.
        if (last.Next - last.This != 3 || !ReadMemorySafe(last.This, bytes, 3) || bytes[0] != 0xC2 ||
            bytes[1] != 0x04 || bytes[2] != 0x00)
            return false;
        ++returns;
    }
    // A routine whose areas all end in something other than a return answers false.
    return returns > 0;
}

// Where the stdcall suffix of this toolchain's symbols ("@" and the bytes of
// the parameters, "Ignore@16") begins in a routine name; npos without one.
size_t StdcallSuffixAt(const std::string& Name)
{
    // Only the last '@' matters. Examples: "Ignore@16" gives 6; "@16", "Name@" and "Name@1x" give
    // npos.
    const size_t at = Name.rfind('@');
    if (at == std::string::npos || at == 0 || at + 1 == Name.size())
        return std::string::npos;
    for (size_t i = at + 1; i < Name.size(); ++i)
        if (Name[i] < '0' || Name[i] > '9')
            return std::string::npos;
    return at;
}

}  // namespace

// --- the page ----------------------------------------------------------------

TNVForm::TNVForm(TNVAssistant* Owner, int FormCount, int FormNo, IUnknown* Data, const std::string& Name,
                 const std::string& Title)
    : owner_(Owner), name_(Name), title_(Title), formCount_(FormCount), formNo_(FormNo), data_(Data)
{
    // Every page starts with these three buttons, so items 0, 1 and 2 are always Continue, Skip
    // and Cancel, and input items begin at index 3. UpdateContinue, Layout, ItemClicked, RunLoop
    // and Command all depend on this order.
    Append<TNVButton>("ContinueBtn")->SetCaption("Next >");
    Append<TNVButton>("SkipBtn")->SetCaption("Skip");
    Append<TNVButton>("CancelBtn")->SetCaption("Cancel");
}

rtl::TIntfRef<TNVForm> TNVForm::Create(TNVAssistant* Owner, int FormCount, int FormNo, IUnknown* Data,
                                       const std::string& Name, const std::string& Stream, const std::string& Title)
{
    // The stream is read before Created fires, so the handlers already see the page's items and
    // the OnAction handler resolved from the stream.
    rtl::TIntfRef<TNVForm> form(new TNVForm(Owner, FormCount, FormNo, Data, Name, Title));
    form->ReadStream(Stream);
    form->Fire(kNVActionCreated, nullptr);
    return form;
}

TNVForm::~TNVForm()
{
    // The user data is cleared first, so FormWndProc passes any later message to DefWindowProcA
    // instead of this object. DestroyWindow works only on the window's own thread; from any other
    // thread the window is asked to close by a posted WM_CLOSE.
    if (wnd_ != nullptr && IsWindow(wnd_)) {
        // The window must not reach this object any more while it goes.
        SetWindowLongPtrA(wnd_, GWLP_USERDATA, 0);
        if (GetWindowThreadProcessId(wnd_, nullptr) == GetCurrentThreadId())
            DestroyWindow(wnd_);
        else
            PostMessageA(wnd_, WM_CLOSE, 0, 0);
    }
    // Each item is told its window is gone and is detached from the page before the page goes
    // away.
    for (TItemRef& item : items_) {
        item.Self->WindowGone();
        item.Self->Detach();
    }
    FreeFonts();
}

template <typename T>
T* TNVForm::Append(const std::string& Name)
{
    // Each item is kept twice: the interface reference keeps it alive, and the raw pointer serves
    // the page's own code.
    auto* item = new T(this, Name);
    items_.push_back(TItemRef{rtl::TIntfRef<INVItem>(item->Intf()), item});
    return item;
}

void TNVForm::ReadStream(const std::string& Stream)
{
    // The root object is read only after a valid signature and a non-empty class name. If reading
    // stops part way, the page keeps whatever was read up to that point.
    rtl::TReader reader(Stream);
    std::string className;
    if (reader.Signature() && reader.Short(className) && !className.empty())
        ReadObject(reader, className, 0);
}

// An object whose class name was read: its name, properties and children.
// False when the reading stops (a bad value type or the end of the data).
bool TNVForm::ReadObject(rtl::TReader& Reader, std::string ClassName, int Depth)
{
    std::string objectName;
    if (Depth > kMaxNesting || !Reader.Short(objectName))
        return false;
    // The class name's first letter is replaced, so names match whatever letter the stream uses,
    // e.g. "XNVLabel" becomes "TNVLabel". The name is never empty here: ReadStream and the child
    // loop both stop on an empty name.
    ClassName[0] = 'T';
    // A button named "AbortBtn" is taken as the default Cancel button.
    if (IsTextEqual(objectName, "AbortBtn"))
        objectName = "CancelBtn";
    TNVItem* target = nullptr;
    // A button named like one of the three default buttons only receives properties on that
    // existing button; a button with any other name is appended as a new item.
    if (IsTextEqual(ClassName, "TNVButton")) {
        for (int i = 0; i < 3 && target == nullptr; ++i)
            if (IsTextEqual(items_[i].Self->Name(), objectName))
                target = items_[i].Self;
        if (target == nullptr)
            target = Append<TNVButton>(objectName);
    } else if (IsTextEqual(ClassName, "TNVLabel")) {
        // Items are appended flat in stream order, so a child's position in the nesting is not
        // kept. Class names that match none of these, such as the root's, leave target null, and
        // their properties go to the page.
        target = Append<TNVLabel>(objectName);
    } else if (IsTextEqual(ClassName, "TNVEdit")) {
        target = Append<TNVEdit>(objectName);
    } else if (IsTextEqual(ClassName, "TNVCheckBox")) {
        target = Append<TNVCheckBox>(objectName);
    } else if (IsTextEqual(ClassName, "TNVImage")) {
        target = Append<TNVImage>(objectName);
    }
    // Each property is a name, a type byte and a value. An empty name ends the list.
    for (;;) {
        std::string property, text;
        uint8_t type = 0;
        if (!Reader.Short(property))
            return false;
        if (property.empty())
            break;
        if (!Reader.Value(type))
            return false;
        switch (ReadValueText(Reader, type, text)) {
        case TValueRead::Ok:
            break;
        case TValueRead::Truncated:
            return false;
        case TValueRead::BadType:
            MessageBoxA(nullptr,
                        ("Internal error: Invalid assistant resource (" + UIntToHexPad(type, 1, '0') + ").").c_str(),
                        "voskExcept", MB_OK | MB_ICONERROR);
            return false;
        }
        if (target != nullptr)
            target->SetProperty(property, text);
        else
            SetPageProperty(property, text);
    }
    // Each child is a class name followed by the child's object, one level deeper. An empty class
    // name ends the list, and that is the only way this object's reading succeeds.
    for (;;) {
        std::string childClass;
        if (!Reader.Short(childClass))
            return false;
        if (childClass.empty())
            return true;
        if (!ReadObject(Reader, childClass, Depth + 1))
            return false;
    }
}

void TNVForm::SetPageProperty(const std::string& Name, const std::string& Value)
{
    // Unknown property names are ignored. Numbers that do not parse become 0, so a bad "Timer"
    // value means no timer.
    if (IsTextEqual(Name, "MinWidth"))
        minWidth_ = rtl::StrToIntDef(Value, 0);
    else if (IsTextEqual(Name, "Message"))
        message_ = Value;
    else if (IsTextEqual(Name, "ActiveControl"))
        activeControl_ = Value;
    else if (IsTextEqual(Name, "Timer"))
        timer_ = rtl::StrToIntDef(Value, 0);
    else if (IsTextEqual(Name, "OnAction"))
        onAction_ = ResolveActionHandler(Value);
}

rtl::TIntfRef<INVAssistant> TNVForm::GetAssistant() { return owner_; }

std::string TNVForm::GetName() { return CopyText(name_); }

std::string TNVForm::GetTitle() { return CopyText(title_); }

// Any exception is swallowed. The caption changes at once only while the window exists; otherwise
// the window is created later with title_.
void TNVForm::SetTitle(const std::string& Value)
{
    try {
        title_ = Value;
        if (wnd_ != nullptr)
            SetWindowTextA(wnd_, title_.c_str());
    } catch (...) {
    }
}

std::string TNVForm::GetMessage() { return CopyText(message_); }

// The invalidation erases the background, so PaintBackground redraws the header with the new
// message.
void TNVForm::SetMessage(const std::string& Value)
{
    try {
        message_ = Value;
        if (wnd_ != nullptr)
            InvalidateRect(wnd_, nullptr, TRUE);
    } catch (...) {
    }
}

rtl::TIntfRef<INVItem> TNVForm::GetItem(int Index)
{
    // An index out of range answers null.
    return Index >= 0 && Index < static_cast<int>(items_.size()) ? items_[Index].Intf : nullptr;
}

TNVItem* TNVForm::Item(int Index) const
{
    return Index >= 0 && Index < static_cast<int>(items_.size()) ? items_[Index].Self : nullptr;
}

int TNVForm::IndexOf(const TNVItem* Item) const
{
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i].Self == Item)
            return static_cast<int>(i);
    return -1;
}

TNVItem* TNVForm::ItemOf(HWND Window) const
{
    if (Window == nullptr)
        return nullptr;
    for (const TItemRef& item : items_)
        if (item.Self->Wnd() == Window)
            return item.Self;
    return nullptr;
}

// There is no range check here. The cast assumes the item at Index is a button, as the first three
// items always are.
rtl::TIntfRef<INVButton> TNVForm::Button(int Index) { return static_cast<TNVButton*>(items_[Index].Self); }

std::string TNVForm::GetActiveControl() { return CopyText(activeControl_); }

void TNVForm::SetActiveControl(const std::string& Value) { AssignText(activeControl_, Value); }

template <typename I>
rtl::TIntfRef<I> TNVForm::Find(const std::string& Name, TNVItemKind Kind)
{
    // The first item whose name matches decides the answer: if its kind differs, the answer is
    // null, even when a later item of the right kind has the same name.
    for (const TItemRef& item : items_)
        if (IsTextEqual(item.Self->Name(), Name))
            return item.Self->Kind() == Kind ? rtl::QueryIntf<I>(item.Intf.get()) : nullptr;
    return nullptr;
}

rtl::TIntfRef<INVEdit> TNVForm::FindEdit(const std::string& Name) { return Find<INVEdit>(Name, TNVItemKind::Edit); }
rtl::TIntfRef<INVLabel> TNVForm::FindLabel(const std::string& Name) { return Find<INVLabel>(Name, TNVItemKind::Label); }
rtl::TIntfRef<INVButton> TNVForm::FindButton(const std::string& Name)
{
    return Find<INVButton>(Name, TNVItemKind::Button);
}
rtl::TIntfRef<INVCheckBox> TNVForm::FindCheckBox(const std::string& Name)
{
    return Find<INVCheckBox>(Name, TNVItemKind::CheckBox);
}
rtl::TIntfRef<INVImage> TNVForm::FindImage(const std::string& Name) { return Find<INVImage>(Name, TNVItemKind::Image); }

// The page's own handler is called first and receives the page's data; the assistant's handler
// follows and receives its own tag. Each call's exceptions are swallowed, so a failing handler
// does not keep the other from running.
void TNVForm::Fire(uint8_t Action, TNVItem* Item)
{
    // The handlers may release the page, its assistant or the item.
    rtl::TIntfRef<INVForm> self(this);
    rtl::TIntfRef<INVItem> item(Item != nullptr ? Item->Intf() : nullptr);
    if (onAction_ != nullptr) {
        try {
            onAction_(this, Action, item.get(), data_.get());
        } catch (...) {
        }
    }
    // This reference keeps the assistant alive while its handler runs.
    rtl::TIntfRef<INVAssistant> owner(owner_);
    if (owner_ != nullptr && owner_->ActionHandler() != nullptr) {
        try {
            owner_->ActionHandler()(this, Action, item.get(), owner_->ActionHandlerTag());
        } catch (...) {
        }
    }
}

void TNVForm::UpdateContinue()
{
    // Continue is disabled while any input item (index 3 on) reports invalid input; the loop stops
    // at the first invalid one. A page without input items always enables Continue.
    bool valid = true;
    for (size_t i = 3; i < items_.size() && valid; ++i)
        valid = items_[i].Self->IsInputValid();
    items_[0].Self->SetDisabledByForm(!valid);
}

// The gap below an item. An explicit Spacing wins. Otherwise the gap is 0 after the last item and
// 4 after a caption label. When the next item has the same kind, it is 4 between buttons, 6
// between edits and 8 otherwise, so edit then edit gives 6. In caption, check box, caption, check
// box, the first check box gets 8. Everything else gets 12.
int TNVForm::GapAfter(const TNVItem& Item, HDC DC) const
{
    if (Item.Spacing() != 0)
        return Item.Spacing();
    const int index = IndexOf(&Item);
    const int count = static_cast<int>(items_.size());
    if (index < 0 || index >= count - 1)
        return 0;
    auto isCaption = [&](int i) {
        const TNVItem* item = this->Item(i);
        return item != nullptr && item->Kind() == TNVItemKind::Label &&
               static_cast<const TNVLabel*>(item)->IsCaptionLabel(DC);
    };
    if (isCaption(index))
        return 4;
    const TNVItemKind kind = Item.Kind();
    if (this->Item(index + 1)->Kind() == kind)
        return kind == TNVItemKind::Button ? 4 : kind == TNVItemKind::Edit ? 6 : 8;
    if (isCaption(index + 1) && isCaption(index - 1) && index + 2 < count && this->Item(index + 2)->Kind() == kind)
        return 8;
    return 12;
}

// Runs each time a page window is made, and frees the old objects first. A negative height asks
// for that character height in logical units.
void TNVForm::MakeFonts()
{
    FreeFonts();
    formFont_.reset(CreateFontA(-11, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, "Tahoma"));
    buttonFont_.reset(CreateFontA(-15, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, "Arial"));
    headerFont_.reset(CreateFontA(-15, 0, 0, 0, FW_BOLD, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, "Arial"));
    marlettFont_.reset(CreateFontA(-13, 0, 0, 0, FW_NORMAL, 0, 0, 0, SYMBOL_CHARSET, 0, 0, 0, 0, "Marlett"));
    // A system without the font would map another face, whose "a" is a letter.
    if (marlettFont_ && !FontHasFace(marlettFont_.get(), "Marlett"))
        marlettFont_.reset();
    // The coloured and invalid brushes use the same colours EditBrush gives SetBkColor, so an
    // edit's text background matches its fill.
    pageBrush_.reset(CreateSolidBrush(PageColor()));
    coloredBrush_.reset(CreateSolidBrush(RGB(255, 255, 225)));
    invalidBrush_.reset(CreateSolidBrush(RGB(255, 220, 220)));
}

void TNVForm::FreeFonts()
{
    formFont_.reset();
    buttonFont_.reset();
    headerFont_.reset();
    marlettFont_.reset();
    pageBrush_.reset();
    coloredBrush_.reset();
    invalidBrush_.reset();
}

bool TNVForm::Layout(HWND Parent)
{
    // The order matters. The window and fonts come first. The buttons are measured before the
    // width is set. The items are created top-down from y = 40, and CreateWnd receives the running
    // y. Only then can the buttons be placed and the frame sized.
    if (!CreateFormWindow(Parent))
        return false;
    HDC dc = GetDC(wnd_);
    HGDIOBJ oldFont = SelectObject(dc, formFont_.get());
    const int buttonsWidth = CreateDefaultButtons(dc);
    const int headerWidth = TextExtent(dc, headerFont_.get(), message_).cx;
    // Example: three owner-drawn buttons of 85 give 287. A 200-pixel message with three pages
    // gives 200 + 57 + 36 = 293. With MinWidth 0, the floor of 315 wins.
    clientWidth_ = std::max({buttonsWidth + 32, 315, minWidth_, headerWidth + formCount_ * kNumberPitch + 36});
    int y = 40;
    for (size_t i = 3; i < items_.size(); ++i)
        items_[i].Self->CreateWnd(21, y, dc);
    const RECT& continueRect = items_[0].Self->Rect();
    // The client height is the Continue button's height plus the final y plus 33. For example, a
    // 32-high button and y = 200 give 265.
    clientHeight_ = continueRect.bottom - continueRect.top + y + 33;
    SelectObject(dc, oldFont);
    ReleaseDC(wnd_, dc);
    // PlaceDefaultButtons needs clientWidth_ and clientHeight_, so it runs only after both are
    // set.
    PlaceDefaultButtons();

    UpdateContinue();
    FocusFirst();
    RECT frame{0, 0, clientWidth_, clientHeight_};
    // AdjustWindowRectEx turns the client size into the window size for the same styles. The
    // window is then centred on the primary screen.
    AdjustWindowRectEx(&frame, kStyle, FALSE, kExStyle);
    const int width = frame.right - frame.left, height = frame.bottom - frame.top;
    SetWindowPos(wnd_, nullptr, (GetSystemMetrics(SM_CXSCREEN) - width) / 2,
                 (GetSystemMetrics(SM_CYSCREEN) - height) / 2, width, height, SWP_NOZORDER | SWP_NOACTIVATE);

    // Show fires before the window is visible. If the handler closes the page, wnd_ is already
    // null and RunLoop ends at once.
    Fire(kNVActionShow, nullptr);
    if (wnd_ == nullptr)
        return true;  // closed by the handler
    ShowWindow(wnd_, SW_SHOW);
    BringWindowToTop(wnd_);
    SetForegroundWindow(wnd_);
    if (focused_ != nullptr && IsWindow(focused_))
        ::SetFocus(focused_);
    // The timer repeats every timer_ milliseconds. Each tick fires an item action with no item,
    // until the timer is stopped.
    if (timer_ != 0)
        timerId_ = SetTimer(wnd_, kTimerId, static_cast<UINT>(timer_), nullptr);
    return true;
}

// The page's window (of the class "voskNVAssistantWnd", registered by the
// first page) and its fonts; false when there is none.
bool TNVForm::CreateFormWindow(HWND Parent)
{
    const HINSTANCE instance = rtl::ModuleInstance();
    WNDCLASSA wc{};
    wc.style = CS_CLASSDC | CS_PARENTDC;
    wc.lpfnWndProc = FormWndProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorA(nullptr, MAKEINTRESOURCEA(32512) /* IDC_ARROW */);
    // A system colour index plus one is how the class background names a system colour.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
    wc.lpszClassName = kWindowClass;
    RegisterClassA(&wc);  // registered by an earlier page: fine

    MakeFonts();
    // The return value is not kept. wnd_ is checked instead, because FormWndProc attaches the page
    // to the window while it is being created.
    CreateWindowExA(kExStyle, kWindowClass, title_.c_str(), kStyle, 0, 0, 200, 200, Parent, nullptr, instance, this);
    if (wnd_ == nullptr) {
        FreeFonts();
        return false;
    }
    if (HMENU menu = GetSystemMenu(wnd_, FALSE)) {
        // With these commands removed, the fixed-size page cannot be sized, minimised, maximised
        // or restored from its system menu.
        for (UINT command : {SC_SIZE, SC_MINIMIZE, SC_MAXIMIZE, SC_RESTORE})
            DeleteMenu(menu, command, MF_BYCOMMAND);
    }
    return true;
}

// The default buttons (Continue, Skip, Cancel) sized to their captions;
// answers their width together, a hidden one counting as -8.
int TNVForm::CreateDefaultButtons(HDC DC)
{
    // Owner-drawn buttons are at least 85 wide and 32 high; plain ones are at least 75 wide and 23
    // high. Each is 20 pixels wider than its caption. A hidden button counts -8, so two visible
    // 85-wide buttons and one hidden give 162.
    int buttonsWidth = 0;
    for (int i = 0; i < 3; ++i) {
        auto* button = static_cast<TNVButton*>(items_[i].Self);
        const std::string caption = button->GetCaption();
        int width, height;
        if (button->NoOwnerDraw()) {
            width = std::max(static_cast<int>(TextExtent(DC, formFont_.get(), caption).cx) + 20, 75);
            height = 23;
        } else {
            width = std::max(static_cast<int>(TextExtent(DC, buttonFont_.get(), caption).cx) + 20, 85);
            height = 32;
        }
        button->CreateDefault(width, height);
        buttonsWidth += button->Hidden() ? -8 : width;
    }
    return buttonsWidth;
}

// Along the bottom: Cancel on the right, Continue and Skip on the left, or,
// for plain buttons without Skip, Continue beside Cancel.
void TNVForm::PlaceDefaultButtons()
{
    TNVButton* buttons[3];
    for (int i = 0; i < 3; ++i)
        buttons[i] = static_cast<TNVButton*>(items_[i].Self);
    // Each button's bottom sits 9 pixels above the bottom of the client area.
    auto top = [&](const TNVButton* b) { return clientHeight_ - 9 - (b->Rect().bottom - b->Rect().top); };
    // Cancel sits 8 pixels from the right edge.
    const int cancelX = clientWidth_ - 8 - buttons[2]->Width();
    buttons[2]->MoveTo(cancelX, top(buttons[2]));
    // Plain Continue and Cancel with a hidden Skip: Continue goes 8 pixels left of Cancel, and
    // Skip is still moved to the left edge. In every other case Continue starts at x = 8 and Skip
    // starts at Continue's width plus 8.
    if (buttons[0]->NoOwnerDraw() && buttons[2]->NoOwnerDraw() && buttons[1]->Hidden()) {
        buttons[0]->MoveTo(cancelX - 8 - buttons[0]->Width(), top(buttons[0]));
        buttons[1]->MoveTo(8, top(buttons[1]));
    } else {
        buttons[0]->MoveTo(8, top(buttons[0]));
        buttons[1]->MoveTo(buttons[0]->Width() + 8, top(buttons[1]));
    }
}

void TNVForm::FocusFirst()
{
    TNVItem* target = nullptr;
    // The item named by ActiveControl wins if it can take the focus. The loop does not stop, so
    // the last matching item wins.
    if (!activeControl_.empty()) {
        for (const TItemRef& item : items_)
            if (IsTextEqual(item.Self->Name(), activeControl_) && item.Self->Focusable())
                target = item.Self;
    }
    const int count = static_cast<int>(items_.size());
    // Otherwise the search starts at the first input item and wraps round to the default buttons.
    // With five items the order is 3, 4, 0, 1, 2.
    for (int k = 0; k < count && target == nullptr; ++k) {
        TNVItem* item = items_[(3 + k) % count].Self;
        if (item->Focusable())
            target = item;
    }
    if (target != nullptr) {
        focused_ = target->Wnd();
        target->Focus();
    }
}

void TNVForm::MoveFocus(int Step)
{
    const int count = static_cast<int>(items_.size());
    // When the focus is on no item, current is set so the first item tried is index 0 going
    // forward, or the last index going back.
    int current = IndexOf(ItemOf(GetFocus()));
    if (current < 0)
        current = Step > 0 ? count - 1 : 0;
    for (int k = 1; k <= count; ++k) {
        // The double modulo keeps negative steps in range. With five items, current 0 and Step -1,
        // the first candidate is index 4. Because of the wrap, every item is tried once.
        TNVItem* item = items_[((current + Step * k) % count + count) % count].Self;
        if (item->Focusable()) {
            item->Focus();
            return;
        }
    }
}

bool TNVForm::IsOwnWindow(HWND Window) const
{
    return Window != nullptr && wnd_ != nullptr && (Window == wnd_ || IsChild(wnd_, Window));
}

void TNVForm::ItemClicked(TNVItem* Item)
{
    // A disabled control takes no click (a click may have been queued before).
    if (Item->Wnd() != nullptr && !IsWindowEnabled(Item->Wnd()))
        return;
    // The reference keeps the page alive while handlers run.
    rtl::TIntfRef<INVForm> self(this);
    if (Item->Kind() == TNVItemKind::CheckBox) {
        auto* check = static_cast<TNVCheckBox*>(Item);
        // A check box is toggled before Item fires, so the handler sees its new state.
        check->SetChecked(!check->GetChecked());
    }
    Fire(kNVActionItem, Item);
    const int index = IndexOf(Item);
    // A default button ends the page with index + 1: 1 for Continue, 2 for Skip, 3 for Cancel. The
    // check on wnd_ covers a handler that has already closed the window.
    if (index >= 0 && index <= 2 && wnd_ != nullptr)
        EndWith(static_cast<uint8_t>(index + 1));
}

void TNVForm::EndWith(uint8_t Result)
{
    // The timer must stop while the window still exists, since KillTimer needs it.
    StopTimer();
    modalResult_ = Result;
    // Edit texts are copied from their windows only on Continue, and before the window is
    // destroyed; Skip and Cancel keep the earlier values.
    if (Result == kNVResultContinue) {
        for (const TItemRef& item : items_)
            if (item.Self->Kind() == TNVItemKind::Edit)
                static_cast<TNVEdit*>(item.Self)->ReadWindowText();
    }
    Fire(kNVActionClosed, nullptr);
    if (wnd_ != nullptr)
        DestroyWindow(wnd_);
}

void TNVForm::Close()
{
    // The WM_CLOSE goes through CloseRequested, so the page ends as Cancel.
    if (wnd_ != nullptr)
        SendMessageA(wnd_, WM_CLOSE, 0, 0);
}

uint8_t TNVForm::ShowModal(HWND Parent)
{
    // A page whose window already exists answers None instead of showing a second time.
    if (wnd_ != nullptr)
        return kNVResultNone;
    rtl::TIntfRef<INVForm> self(this);
    modalResult_ = kNVResultNone;
    // Exceptions end the page with whatever result was set so far.
    try {
        if (Layout(Parent))
            RunLoop();
    } catch (...) {
    }
    // On every way out the window is destroyed and the fonts freed, so the page can be shown
    // again.
    if (wnd_ != nullptr)
        DestroyWindow(wnd_);
    FreeFonts();
    return modalResult_;
}

void TNVForm::RunLoop()
{
    MSG msg;
    // The loop runs until WM_NCDESTROY clears wnd_.
    while (wnd_ != nullptr) {
        const BOOL got = ::GetMessageA(&msg, nullptr, 0, 0);
        if (got == 0) {
            // WM_QUIT is posted again so the caller's loop also ends. The page keeps its result,
            // None unless one was set.
            PostQuitMessage(static_cast<int>(msg.wParam));  // for the loop outside
            break;
        }
        if (got == -1)
            break;
        // Keys are handled here only for messages to the page or its child controls.
        if (IsOwnWindow(msg.hwnd)) {
            if (msg.message == WM_KEYDOWN && msg.wParam == VK_ESCAPE) {
                TNVItem* cancel = items_[2].Self;
                // Escape clicks Cancel only when it is enabled both as an item and as a window.
                if (cancel->Enabled() && cancel->Wnd() != nullptr && IsWindowEnabled(cancel->Wnd()))
                    ItemClicked(cancel);
                continue;
            }
            if (msg.message == WM_KEYDOWN && msg.wParam == VK_TAB) {
                // Translating the Tab key-down yields a '\t' WM_CHAR, which the next branch turns
                // into a focus move (back with Shift).
                TranslateMessage(&msg);  // handled as the character below
                continue;
            }
            if (msg.message == WM_CHAR && msg.wParam == '\t') {
                MoveFocus(GetKeyState(VK_SHIFT) < 0 ? -1 : 1);
                continue;
            }
            if (msg.message == WM_KEYDOWN && msg.wParam == VK_RETURN) {
                const TNVItem* focused = ItemOf(GetFocus());
                // Enter passes on to a button or a multi-line edit. On any other control it moves
                // the focus to the next item instead of ending the page.
                const bool keepsEnter =
                    focused != nullptr &&
                    (focused->Kind() == TNVItemKind::Button ||
                     (focused->Kind() == TNVItemKind::Edit && static_cast<const TNVEdit*>(focused)->MultiLine()));
                if (!keepsEnter) {
                    MoveFocus(1);
                    continue;
                }
            }
        }
        // Every other message goes through dialog handling first. wnd_ is checked again because a
        // click above may have destroyed the window.
        if (wnd_ == nullptr || !IsDialogMessageA(wnd_, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
}

// The point is in client coordinates. The first clickable image in item order that contains it
// wins, and images without a window are skipped.
TNVImage* TNVForm::ClickableImageAt(POINT Point) const
{
    for (const TItemRef& item : items_) {
        if (item.Self->Kind() != TNVItemKind::Image || item.Self->Wnd() == nullptr)
            continue;
        auto* image = static_cast<TNVImage*>(item.Self);
        if (image->GetClickable() && PtInRect(&image->Rect(), Point))
            return image;
    }
    return nullptr;
}

HBRUSH TNVForm::EditBrush(TNVEdit* Edit, HDC DC)
{
    // Invalid input wins over the coloured look. If a brush could not be made, the system window
    // colour is used instead.
    if (!Edit->GetValid() && invalidBrush_.get()) {
        SetBkColor(DC, RGB(255, 220, 220));
        return invalidBrush_.get();
    }
    if (Edit->GetColored() && coloredBrush_.get()) {
        SetBkColor(DC, RGB(255, 255, 225));
        return coloredBrush_.get();
    }
    SetBkColor(DC, GetSysColor(COLOR_WINDOW));
    return GetSysColorBrush(COLOR_WINDOW);
}

void TNVForm::PaintBackground(HDC DC)
{
    RECT client;
    GetClientRect(wnd_, &client);
    const COLORREF face = GetSysColor(COLOR_BTNFACE);
    const COLORREF page = PageColor();
    const COLORREF accent = GetSysColor(COLOR_HIGHLIGHT);
    // The whole client area takes the page colour first; the band and frame are then drawn over
    // it.
    Fill(DC, client, page);

    // The band behind the buttons.
    const RECT& continueRect = items_[0].Self->Rect();
    // The button band starts 9 pixels above Continue. Its top line is an etched edge of shadow
    // then highlight, one pixel each.
    const int bandTop = std::max(0, static_cast<int>(continueRect.top) - 9);
    Fill(DC, RECT{0, bandTop, client.right, client.bottom}, face);
    Fill(DC, RECT{0, bandTop, client.right, bandTop + 1}, GetSysColor(COLOR_BTNSHADOW));
    Fill(DC, RECT{0, bandTop + 1, client.right, bandTop + 2}, GetSysColor(COLOR_BTNHIGHLIGHT));

    // A frame around the fields.
    const RECT frame{8, 34, client.right - 8, bandTop - 6};
    // The frame runs from y 34 to 6 pixels above the band, and is drawn only when it is more than
    // two pixels high.
    if (frame.bottom > frame.top + 2) {
        const COLORREF line = Mix(face, GetSysColor(COLOR_BTNSHADOW), 60);
        Fill(DC, RECT{frame.left, frame.top, frame.right, frame.top + 1}, line);
        Fill(DC, RECT{frame.left, frame.bottom - 1, frame.right, frame.bottom}, line);
        Fill(DC, RECT{frame.left, frame.top, frame.left + 1, frame.bottom}, line);
        Fill(DC, RECT{frame.right - 1, frame.top, frame.right, frame.bottom}, line);
    }

    // The header: the message with a white outline, a gradient bar below it
    // and the page numbers on the right.
    HGDIOBJ oldFont = SelectObject(DC, headerFont_.get());
    SetBkMode(DC, TRANSPARENT);
    // The right edge leaves room for the page numbers, and DT_END_ELLIPSIS shortens a message that
    // does not fit.
    RECT text{12, 8, client.right - formCount_ * kNumberPitch - 20, 30};
    SetTextColor(DC, RGB(255, 255, 255));
    // The message is drawn four times in white, each shifted one pixel, which gives the outline.
    // The darkened accent colour then goes on top.
    for (const POINT offset : {POINT{-1, 0}, POINT{1, 0}, POINT{0, -1}, POINT{0, 1}}) {
        RECT shifted = text;
        OffsetRect(&shifted, offset.x, offset.y);
        DrawTextA(DC, message_.c_str(), -1, &shifted, DT_LEFT | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
    }
    SetTextColor(DC, Mix(accent, RGB(0, 0, 0), 40));
    DrawTextA(DC, message_.c_str(), -1, &text, DT_LEFT | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
    for (int step = 0; step < 13; ++step)
        Fill(DC, RECT{12 + step * 8, 27, 12 + step * 8 + 8, 29}, Mix(accent, page, step * 100 / 13));
    for (int number = 1; number <= formCount_; ++number) {
        // Example: client width 400 with three pages puts page 1 at x 333 and page 3 at x 371. The
        // current page's box is filled with the accent colour.
        const int left = client.right - 10 - (formCount_ - number + 1) * kNumberPitch;
        RECT box{left, 7, left + kNumberPitch - 2, 7 + kNumberPitch - 2};
        if (number == formNo_) {
            Fill(DC, box, accent);
            SetTextColor(DC, GetSysColor(COLOR_HIGHLIGHTTEXT));
        } else {
            SetTextColor(DC, Mix(face, RGB(0, 0, 0), 35));
        }
        const std::string digits = std::to_string(number);
        DrawTextA(DC, digits.c_str(), -1, &box, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    }
    SelectObject(DC, oldFont);
}

LRESULT TNVForm::WindowProc(UINT Message, WPARAM wParam, LPARAM lParam)
{
    // When no case sets a result, DefWindowProcA handles the message.
    std::optional<LRESULT> result;  // none: the default handling
    switch (Message) {
    case WM_DRAWITEM:
        result = DrawItem(reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
        break;
    case WM_PAINT:
        PaintItems();
        return 0;
    case WM_ERASEBKGND:
        PaintBackground(reinterpret_cast<HDC>(wParam));
        // Answering 1 tells the system the background has been erased.
        return 1;
    case WM_COMMAND:
        // The default handling runs before Command, which may destroy the window.
        DefWindowProcA(wnd_, Message, wParam, lParam);
        Command(HIWORD(wParam), LOWORD(wParam), reinterpret_cast<HWND>(lParam));
        return 0;
    case WM_TIMER:
        // Only this page's timer fires an action; any other timer id gets the default handling.
        if (wParam == kTimerId) {
            Fire(kNVActionItem, nullptr);
            return 0;
        }
        break;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
        result = MouseButton(Message == WM_LBUTTONDOWN, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
        break;
    case WM_SETCURSOR:
        result = HandCursor(LOWORD(lParam));
        break;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
        result = ControlColor(Message, reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam));
        break;
    case WM_ACTIVATE:
        result = Activate(LOWORD(wParam) != WA_INACTIVE);
        break;
    case WM_CLOSE:
        result = CloseRequested();
        break;
    case WM_DESTROY:
        WindowDestroyed();
        break;
    case WM_NCDESTROY: {
        const LRESULT done = DefWindowProcA(wnd_, Message, wParam, lParam);
        // After the default handling, the window no longer leads to this page. Clearing wnd_ ends
        // RunLoop and turns Close, EndWith and StopTimer into no-ops.
        SetWindowLongPtrA(wnd_, GWLP_USERDATA, 0);
        wnd_ = nullptr;
        focused_ = nullptr;
        return done;
    }
    default:
        break;
    }
    return result ? *result : DefWindowProcA(wnd_, Message, wParam, lParam);
}

// An owner-drawn item draws itself.
std::optional<LRESULT> TNVForm::DrawItem(const DRAWITEMSTRUCT* Draw)
{
    // Only this page's own items are drawn here. TRUE tells the system the item has been drawn.
    if (TNVItem* item = Draw != nullptr ? ItemOf(Draw->hwndItem) : nullptr) {
        item->DrawItem(*Draw);
        return TRUE;
    }
    return std::nullopt;
}

void TNVForm::PaintItems()
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(wnd_, &ps);
    if (dc != nullptr) {
        // Items paint in list order, so later items paint over earlier ones. EndPaint runs even
        // when BeginPaint gave no DC.
        for (const TItemRef& item : items_)
            item.Self->Paint(dc);
    }
    EndPaint(wnd_, &ps);
}

// An edit's focus and changes; a click of a button or a check box (Enter
// clicks the default button that has the focus).
void TNVForm::Command(WORD Code, WORD Id, HWND Control)
{
    TNVItem* item = ItemOf(Control);
    if (item != nullptr && item->Kind() == TNVItemKind::Edit) {
        // Edits report their focus and changes. A change fires Item and then re-checks whether
        // Continue may be enabled.
        if (Code == EN_SETFOCUS || Code == EN_KILLFOCUS) {
            static_cast<TNVEdit*>(item)->SetFocused(Code == EN_SETFOCUS);
        } else if (Code == EN_CHANGE) {
            Fire(kNVActionItem, item);
            UpdateContinue();
        }
        return;
    }
    if (Code != BN_CLICKED)
        return;
    // Enter in a dialog-handled window sends IDOK with no control. Only a default button (index 0
    // to 2) that has the focus takes it as a click.
    if (item == nullptr && Id == IDOK) {
        // Enter on a default button.
        item = ItemOf(GetFocus());
        if (item == nullptr || IndexOf(item) > 2)
            return;
    }
    if (item != nullptr && (item->Kind() == TNVItemKind::Button || item->Kind() == TNVItemKind::CheckBox))
        ItemClicked(item);
}

// A clickable image is clicked when the button goes up over the image it
// went down on.
std::optional<LRESULT> TNVForm::MouseButton(bool Down, POINT Point)
{
    // A press on a clickable image records it and shows it pressed. A press elsewhere gets the
    // default handling.
    if (Down) {
        TNVImage* image = ClickableImageAt(Point);
        if (image == nullptr)
            return std::nullopt;
        pressedImage_ = image;
        image->SetPressed(true);
        return 0;
    }
    TNVImage* image = pressedImage_;
    if (image == nullptr)
        return std::nullopt;
    pressedImage_ = nullptr;
    image->SetPressed(false);
    // The release fires Item only over the same image. Either way the pressed state is cleared.
    if (ClickableImageAt(Point) == image)
        Fire(kNVActionItem, image);
    return 0;
}

// The hand over a clickable image.
std::optional<LRESULT> TNVForm::HandCursor(WORD HitTest)
{
    // Only the client area is handled. If the hand cursor cannot be loaded, the default cursor
    // stays. TRUE stops further cursor handling.
    if (HitTest != HTCLIENT)
        return std::nullopt;
    POINT point;
    GetCursorPos(&point);
    ScreenToClient(wnd_, &point);
    if (ClickableImageAt(point) == nullptr)
        return std::nullopt;
    HCURSOR hand = LoadCursorA(nullptr, MAKEINTRESOURCEA(32649) /* IDC_HAND */);
    if (hand == nullptr)
        return std::nullopt;
    SetCursor(hand);
    return TRUE;
}

// An edit's colours by its state; labels on the page's colour.
std::optional<LRESULT> TNVForm::ControlColor(UINT Message, HDC DC, HWND Control)
{
    if (Message == WM_CTLCOLOREDIT) {
        TNVItem* item = ItemOf(Control);
        if (item == nullptr || item->Kind() != TNVItemKind::Edit)
            return std::nullopt;
        return reinterpret_cast<LRESULT>(EditBrush(static_cast<TNVEdit*>(item), DC));
    }
    // WM_CTLCOLORSTATIC comes here, so static controls (labels among them) get the page colour. If
    // the page brush could not be made, the default handling is used.
    if (!pageBrush_.get())
        return std::nullopt;
    SetBkColor(DC, PageColor());
    return reinterpret_cast<LRESULT>(pageBrush_.get());
}

// The control that had the focus gets it back when the page is active again.
std::optional<LRESULT> TNVForm::Activate(bool Active)
{
    // On deactivation the page remembers the focused child, but never the page window itself. On
    // activation it restores that child and answers 0, so the default handling does not move the
    // focus.
    if (!Active) {
        HWND focus = GetFocus();
        if (focus != wnd_ && IsOwnWindow(focus))
            focused_ = focus;
    } else if (focused_ != nullptr && IsWindow(focused_)) {
        ::SetFocus(focused_);
        return 0;
    }
    return std::nullopt;
}

// Closing the window cancels the page.
std::optional<LRESULT> TNVForm::CloseRequested()
{
    StopTimer();
    // Cancel is set before Closed fires. If the handler destroyed the window, this answers 0.
    // Otherwise the default handling of WM_CLOSE destroys it.
    modalResult_ = kNVResultCancel;
    Fire(kNVActionClosed, nullptr);
    if (wnd_ == nullptr)
        return 0;  // the handler took the window down
    return std::nullopt;
}

void TNVForm::WindowDestroyed()
{
    // The timer stops here because KillTimer needs a live window, and the pressed image is
    // forgotten.
    StopTimer();
    pressedImage_ = nullptr;
    for (const TItemRef& item : items_)
        item.Self->WindowGone();
}

void TNVForm::StopTimer()
{
    // timerId_ only marks whether the timer runs; KillTimer always uses the fixed id.
    if (timerId_ != 0) {
        KillTimer(wnd_, kTimerId);
        timerId_ = 0;
    }
}

namespace {

LRESULT CALLBACK FormWndProc(HWND Window, UINT Message, WPARAM wParam, LPARAM lParam) noexcept
{
    try {
        // WM_NCCREATE carries the create parameter, the page. It is stored in the user data and
        // the page is attached to the window. Messages sent before it, or after the user data is
        // cleared, get the default handling.
        if (Message == WM_NCCREATE) {
            auto* form = static_cast<TNVForm*>(reinterpret_cast<CREATESTRUCTA*>(lParam)->lpCreateParams);
            SetWindowLongPtrA(Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
            if (form != nullptr)
                form->Attach(Window);
        }
        auto* form = reinterpret_cast<TNVForm*>(GetWindowLongPtrA(Window, GWLP_USERDATA));
        if (form == nullptr)
            return DefWindowProcA(Window, Message, wParam, lParam);
        // The page lives at least until its window procedure returns.
        rtl::TIntfRef<INVForm> keep(form);
        return form->WindowProc(Message, wParam, lParam);
    } catch (...) {
        return 0;
    }
}

}  // namespace

// --- the assistant -----------------------------------------------------------

TNVAssistant::TNVAssistant(const std::string& Title, IUnknown* Data) : title_(Title), data_(Data) {}

TNVAssistant::~TNVAssistant()
{
    // Each page is detached from the assistant as it goes.
    for (rtl::TIntfRef<TNVForm>& form : forms_)
        form->Detach();
}

void TNVAssistant::AddForm(const std::string& Name, const std::string& Stream, int FormCount)
{
    // Pages are numbered by position from 1. FormCount is the total the header shows.
    forms_.push_back(
        TNVForm::Create(this, FormCount, static_cast<int>(forms_.size()) + 1, data_.get(), Name, Stream, title_));
}

std::string TNVAssistant::GetTitle() { return CopyText(title_); }

void TNVAssistant::SetTitle(const std::string& Value)
{
    try {
        title_ = Value;
        // The new title goes to every page, and shown pages change their caption at once.
        for (rtl::TIntfRef<TNVForm>& form : forms_)
            form->SetTitle(Value);
    } catch (...) {
    }
}

rtl::TIntfRef<INVForm> TNVAssistant::GetForm(int Index)
{
    // An index out of range answers null.
    return Index >= 0 && Index < static_cast<int>(forms_.size()) ? rtl::TIntfRef<INVForm>(forms_[Index].get())
                                                                 : nullptr;
}

rtl::TIntfRef<INVForm> TNVAssistant::FormByName(const std::string& Name)
{
    for (rtl::TIntfRef<TNVForm>& form : forms_)
        if (IsTextEqual(form->GetName(), Name))
            return rtl::TIntfRef<INVForm>(form.get());
    return nullptr;
}

uint8_t TNVAssistant::ShowModal(HWND Parent)
{
    rtl::TIntfRef<INVAssistant> self(this);
    try {
        // The copy's references keep every page alive for the whole sequence.
        const std::vector<rtl::TIntfRef<TNVForm>> forms = forms_;  // a handler may change the list's owner
        // The parent stays disabled for the whole sequence and is enabled again on every way out.
        if (Parent != nullptr)
            EnableWindow(Parent, FALSE);
        // Only the user's answer goes on: a page that ends without one (its
        // window could not be made, the message loop was told to quit, a
        // failure) counts as Cancel, and nothing follows it.
        modalResult_ = kNVResultCancel;
        bool answered = true;
        for (const rtl::TIntfRef<TNVForm>& form : forms) {
            const uint8_t result = form->ShowModal(Parent);
            if (result != kNVResultContinue && result != kNVResultSkip) {
                answered = false;
                break;
            }
        }
        // Continue when every page answered Continue or Skip, even if all were skipped, and also
        // when there are no pages. For example, Continue, Skip, Continue gives Continue; Continue
        // then None gives Cancel.
        if (answered)
            modalResult_ = kNVResultContinue;
    } catch (...) {
        modalResult_ = kNVResultCancel;
    }
    if (Parent != nullptr)
        EnableWindow(Parent, TRUE);
    return modalResult_;
}

// --- loading -----------------------------------------------------------------

rtl::TIntfRef<INVAssistant> LoadAssistant(HMODULE Module, const std::string& Title,
                                          const std::vector<std::string>& PageNames, IUnknown* Data) noexcept
{
    try {
        // Example: page "Contact" is read from the RCDATA resource "TVECONTACT".
        auto resourceName = [](const std::string& page) { return "TVE" + UpCaseStr(page); };
        const char* const rcData = MAKEINTRESOURCEA(10);
        // The module's resource module when it holds the first page, else the
        // module itself.
        HMODULE resources = rtl::FindResourceModule(Module);
        // Only the first page decides which module serves; every page is then read from that
        // module.
        if (resources != Module &&
            (PageNames.empty() || FindResourceA(resources, resourceName(PageNames.front()).c_str(), rcData) == nullptr))
            resources = Module;
        rtl::TIntfRef<TNVAssistant> assistant(new TNVAssistant(Title, Data));
        const int count = static_cast<int>(PageNames.size());
        for (const std::string& name : PageNames)
            assistant->AddForm(name, LoadResourceData(resources, rcData, resourceName(name).c_str()), count);
        // The hook runs only after all pages have been read.
        if (AssistantCreatedHook != nullptr)
            AssistantCreatedHook(assistant.get(), Data);
        return rtl::TIntfRef<INVAssistant>(assistant.get());
    } catch (...) {
        // Any exception during loading answers null.
        return nullptr;
    }
}

void SetAssistantActionHandler(INVAssistant* Assistant, TNVActionHandler Handler, void* Tag) noexcept
{
    // Only this file's assistant class takes the handler; any other implementation is left
    // unchanged.
    if (auto* assistant = dynamic_cast<TNVAssistant*>(Assistant))
        assistant->SetActionHandler(Handler, Tag);
}

TNVActionHandler ResolveActionHandler(const std::string& Name) noexcept
{
    try {
        // These two names answer the global handlers as they are at this moment. A later
        // assignment does not reach pages already read.
        if (IsTextEqual(Name, "voskExcept.HandleContactForm"))
            return ContactFormHandler;
        if (IsTextEqual(Name, "voskExcept.HandleScreenshotForm"))
            return ScreenshotFormHandler;
        const size_t dot = Name.find('.');
        // The name must be unit and routine split by the first dot. "Foo", ".Foo" and "Foo."
        // answer null, and "a.b.c" looks for routine "b.c" in unit "a".
        if (dot == std::string::npos || dot == 0 || dot + 1 >= Name.size())
            return nullptr;
        const TMapFilePtr map = FindModuleMap(nullptr);  // this library's own
        if (!map->Valid())
            return nullptr;
        // The routine by its name, which may leave out the stdcall suffix;
        // among routines of one name (overloads) the one with the handler's
        // calling form.
        const std::string routine = Name.substr(dot + 1);
        // A name that already carries a stdcall suffix matches only that exact name. For example,
        // "Unit.Ignore" also matches "Ignore@16", but "Unit.Ignore@16" matches "Ignore@16" only.
        const bool decorated = StdcallSuffixAt(routine) != std::string::npos;
        const TRuntimeHandlers handlers = RuntimeHandlersOf(*map);
        const uint32_t address = map->FindPublicAddressIf(true, Name.substr(0, dot), [&](const TMfPublic& p) {
            const size_t suffix = decorated ? std::string::npos : StdcallSuffixAt(p.Name);
            const bool named = IsTextEqual(p.Name, routine) ||
                               (suffix != std::string::npos && IsTextEqual(p.Name.substr(0, suffix), routine));
            // Among routines with a matching name, only one that returns as a handler is taken, so
            // an overload with another calling form is passed over.
            return named && ReturnsAsHandler(p.Address, handlers);
        });
        // An address of 0 means no routine matched.
        if (address == 0)
            return nullptr;
        // The 32-bit address from the map becomes the handler pointer.
        return reinterpret_cast<TNVActionHandler>(static_cast<uintptr_t>(address));
    } catch (...) {
        return nullptr;
    }
}

}  // namespace crashreport
