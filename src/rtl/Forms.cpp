#include "rtl/Forms.h"

#include <commctrl.h>

#include <algorithm>
#include <exception>

#include "rtl/Exceptions.h"

namespace rtl {

namespace {

constexpr char kFormClass[] = "RtlFormWindow";

void ReportHandlerException(const std::string& text) noexcept
{
    try {
        if (Application().OnException)
            Application().OnException(text);
        else
            OutputDebugStringA(("Unhandled exception in a form: " + text + "\n").c_str());
    } catch (...) {
        OutputDebugStringA("Unhandled exception in the form layer's exception hook\n");
    }
}

void EnsureCommonControls() noexcept
{
    static bool done = false;
    if (done)
        return;
    INITCOMMONCONTROLSEX init{sizeof init, ICC_PROGRESS_CLASS | ICC_ANIMATE_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&init);
    done = true;
}

bool EnsureFormClass()
{
    WNDCLASSEXA existing{};
    existing.cbSize = sizeof existing;
    if (GetClassInfoExA(ModuleInstance(), kFormClass, &existing))
        return true;
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = DefWindowProcA;  // replaced per window in WM_NCCREATE
    wc.hInstance = ModuleInstance();
    wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kFormClass;
    return RegisterClassExA(&wc) != 0;
}

bool IsFormWindow(HWND window) noexcept
{
    char name[64];
    return window != nullptr && GetClassNameA(window, name, sizeof name) > 0 && lstrcmpA(name, kFormClass) == 0;
}

}  // namespace

HINSTANCE ModuleInstance() noexcept
{
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&ModuleInstance), &module);
    return module;
}

TApplication& Application()
{
    static TApplication application;
    return application;
}

void HandleCallbackException() noexcept
{
    try {
        throw;
    } catch (const std::exception& error) {
        ReportHandlerException(error.what());
    } catch (...) {
        ReportHandlerException("unknown exception");
    }
}

void ProcessMessages() noexcept
{
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        HWND root = msg.hwnd != nullptr ? GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
        if (IsFormWindow(root) && IsDialogMessageA(root, &msg))
            continue;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

// --- TFormLink ---------------------------------------------------------------

TFormLink::TFormLink(TForm* form) : form_(form), alive_(form != nullptr ? form->AliveToken() : std::weak_ptr<void>()) {}

// --- TControl ----------------------------------------------------------------

TControl::TControl(TForm& form, const char* windowClass, DWORD style, DWORD exStyle) : TComponent(&form), form_(form)
{
    EnsureCommonControls();
    id_ = form.AddControl(this);
    handle_ = CreateWindowExA(exStyle, windowClass, "", WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, form.Handle(),
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(id_)), ModuleInstance(), nullptr);
    if (handle_ == nullptr) {
        const DWORD error = GetLastError();
        form.RemoveControl(this);
        throw EOSError(std::string("Cannot create control of class ") + windowClass + ": " + SysErrorMessage(error),
                       error);
    }
    if (form.font_ != nullptr)
        SendMessageA(handle_, WM_SETFONT, reinterpret_cast<WPARAM>(form.font_), FALSE);
}

TControl::~TControl()
{
    form_.RemoveControl(this);
    if (handle_ != nullptr && IsWindow(handle_))
        DestroyWindow(handle_);
}

void TControl::SetBounds(int left, int top, int width, int height)
{
    left_ = left;
    top_ = top;
    width_ = width;
    height_ = height;
    SetWindowPos(handle_, nullptr, left, top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

void TControl::SetVisible(bool value)
{
    visible_ = value;
    ShowWindow(handle_, value ? SW_SHOWNA : SW_HIDE);
}

void TControl::SetEnabled(bool value)
{
    enabled_ = value;
    EnableWindow(handle_, value ? TRUE : FALSE);
}

std::string TControl::Caption() const
{
    const int length = GetWindowTextLengthA(handle_);
    std::string text(static_cast<size_t>(length) + 1, '\0');
    const int got = GetWindowTextA(handle_, text.data(), length + 1);
    text.resize(static_cast<size_t>(std::max(got, 0)));
    return text;
}

void TControl::SetCaption(const std::string& text) { SetWindowTextA(handle_, text.c_str()); }

void TControl::SetFocus() { ::SetFocus(handle_); }

// --- TLabel ------------------------------------------------------------------

TLabel::TLabel(TForm& form) : TControl(form, "STATIC", SS_LEFT) {}

void TLabel::SetAutoSize(bool value)
{
    autoSize_ = value;
    AdjustSize();
}

void TLabel::SetCaption(const std::string& text)
{
    TControl::SetCaption(text);
    AdjustSize();
}

void TLabel::AdjustSize()
{
    if (!autoSize_)
        return;
    HDC dc = GetDC(Handle());
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageA(Handle(), WM_GETFONT, 0, 0)));
    RECT rect{0, 0, 0, 0};
    const std::string text = Caption();
    DrawTextA(dc, text.empty() ? " " : text.c_str(), -1, &rect, DT_CALCRECT | DT_SINGLELINE);
    SelectObject(dc, old);
    ReleaseDC(Handle(), dc);
    TControl::SetBounds(Left(), Top(), rect.right - rect.left, rect.bottom - rect.top);
}

// --- TButton -----------------------------------------------------------------

TButton::TButton(TForm& form) : TControl(form, "BUTTON", BS_PUSHBUTTON | WS_TABSTOP) {}

void TButton::SetDefault(bool value)
{
    default_ = value;
    SendMessageA(Handle(), BM_SETSTYLE, value ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON, TRUE);
}

void TButton::Click()
{
    // Set the result first: the handler may close the form.
    if (modalResult_ != mrNone)
        Form().SetModalResult(modalResult_);
    if (OnClick) {
        auto handler = OnClick;  // the handler may replace OnClick
        handler();
    }
}

void TButton::Command(int notifyCode)
{
    if (notifyCode == BN_CLICKED && Enabled())
        Click();
}

// --- TEdit -------------------------------------------------------------------

TEdit::TEdit(TForm& form) : TControl(form, "EDIT", ES_LEFT | ES_AUTOHSCROLL | WS_TABSTOP, WS_EX_CLIENTEDGE) {}

void TEdit::SetPasswordChar(char value)
{
    passwordChar_ = value;
    SendMessageA(Handle(), EM_SETPASSWORDCHAR, static_cast<WPARAM>(static_cast<unsigned char>(value)), 0);
    InvalidateRect(Handle(), nullptr, TRUE);
}

// --- TImage ------------------------------------------------------------------

TImage::TImage(TForm& form) : TControl(form, "STATIC", SS_BITMAP) {}

TImage::~TImage()
{
    if (Handle() != nullptr)
        SendMessageA(Handle(), STM_SETIMAGE, IMAGE_BITMAP, 0);
    if (bitmap_ != nullptr)
        DeleteObject(bitmap_);
}

void TImage::SetBitmap(HBITMAP bitmap)
{
    SendMessageA(Handle(), STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(bitmap));
    if (bitmap_ != nullptr && bitmap_ != bitmap)
        DeleteObject(bitmap_);
    bitmap_ = bitmap;
    BITMAP info{};
    if (autoSize_ && bitmap != nullptr && GetObjectA(bitmap, sizeof info, &info) != 0)
        TControl::SetBounds(Left(), Top(), info.bmWidth, info.bmHeight);
    else
        TControl::SetBounds(Left(), Top(), Width(), Height());
}

bool TImage::LoadFromResource(const char* name)
{
    HANDLE image = LoadImageA(ModuleInstance(), name, IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION);
    if (image == nullptr)
        return false;
    SetBitmap(static_cast<HBITMAP>(image));
    return true;
}

// --- TProgressBar ------------------------------------------------------------

TProgressBar::TProgressBar(TForm& form) : TControl(form, PROGRESS_CLASSA, 0)
{
    SendMessageA(Handle(), PBM_SETRANGE32, 0, 100);
}

void TProgressBar::SetPosition(int value)
{
    position_ = std::clamp(value, min_, max_);
    SendMessageA(Handle(), PBM_SETPOS, static_cast<WPARAM>(position_), 0);
}

void TProgressBar::SetRange(int min, int max)
{
    min_ = min;
    max_ = std::max(min, max);
    SendMessageA(Handle(), PBM_SETRANGE32, static_cast<WPARAM>(min_), max_);
    SetPosition(position_);
}

// --- TAnimate ----------------------------------------------------------------

TAnimate::TAnimate(TForm& form) : TControl(form, ANIMATE_CLASSA, ACS_TRANSPARENT) {}

bool TAnimate::OpenResource(int resourceId) { return OpenModuleResource(ModuleInstance(), resourceId); }

bool TAnimate::OpenModuleResource(HINSTANCE module, int resourceId)
{
    if (active_)
        SendMessageA(Handle(), ACM_STOP, 0, 0);
    open_ = module != nullptr && SendMessageA(Handle(), ACM_OPENA, reinterpret_cast<WPARAM>(module),
                                              reinterpret_cast<LPARAM>(MAKEINTRESOURCEA(resourceId))) != 0;
    if (open_ && active_)
        SendMessageA(Handle(), ACM_PLAY, static_cast<WPARAM>(-1), MAKELPARAM(0, 0xFFFF));
    return open_;
}

void TAnimate::SetActive(bool value)
{
    active_ = value;
    if (!open_)
        return;
    if (value)
        SendMessageA(Handle(), ACM_PLAY, static_cast<WPARAM>(-1), MAKELPARAM(0, 0xFFFF));
    else
        SendMessageA(Handle(), ACM_STOP, 0, 0);
}

// --- TForm -------------------------------------------------------------------

const char* TForm::WindowClassName() noexcept { return kFormClass; }

TForm::TForm(TComponent* owner) : TComponent(owner)
{
    EnsureCommonControls();
    if (!EnsureFormClass())
        RaiseLastOSError();
    handle_ = CreateWindowExA(0, kFormClass, "", WS_POPUP, CW_USEDEFAULT, CW_USEDEFAULT, 300, 200, nullptr, nullptr,
                              ModuleInstance(), nullptr);
    if (handle_ == nullptr)
        RaiseLastOSError();
    SetWindowLongPtrA(handle_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetWindowLongPtrA(handle_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TForm::WindowProc));
    ApplyStyle();
    SetFont("MS Sans Serif", -11);
}

TForm::~TForm()
{
    destroying_ = true;
    alive_.reset();  // links see the form as gone from here on
    // Controls (and whatever else the form owns) go before the window.
    while (ComponentCount() > 0)
        delete Components(ComponentCount() - 1);
    if (handle_ != nullptr) {
        SetWindowLongPtrA(handle_, GWLP_USERDATA, 0);
        DestroyWindow(handle_);
        handle_ = nullptr;
    }
    if (font_ != nullptr)
        DeleteObject(font_);
}

int TForm::AddControl(TControl* control)
{
    controls_.push_back(control);
    return nextId_++;
}

void TForm::RemoveControl(TControl* control) noexcept
{
    controls_.erase(std::remove(controls_.begin(), controls_.end(), control), controls_.end());
}

TControl* TForm::ControlById(int id) const noexcept
{
    for (TControl* control : controls_)
        if (control->Id() == id)
            return control;
    return nullptr;
}

TButton* TForm::DefaultButton() const noexcept
{
    for (TControl* control : controls_)
        if (auto* button = dynamic_cast<TButton*>(control); button != nullptr && button->Default())
            return button;
    return nullptr;
}

TButton* TForm::CancelButton() const noexcept
{
    for (TControl* control : controls_)
        if (auto* button = dynamic_cast<TButton*>(control); button != nullptr && button->Cancel())
            return button;
    return nullptr;
}

std::string TForm::Caption() const
{
    char text[1024];
    const int got = GetWindowTextA(handle_, text, sizeof text);
    return std::string(text, static_cast<size_t>(std::max(got, 0)));
}

void TForm::SetCaption(const std::string& text) { SetWindowTextA(handle_, text.c_str()); }

int TForm::Left() const
{
    RECT rect;
    GetWindowRect(handle_, &rect);
    return rect.left;
}

int TForm::Top() const
{
    RECT rect;
    GetWindowRect(handle_, &rect);
    return rect.top;
}

int TForm::Width() const
{
    RECT rect;
    GetWindowRect(handle_, &rect);
    return rect.right - rect.left;
}

int TForm::Height() const
{
    RECT rect;
    GetWindowRect(handle_, &rect);
    return rect.bottom - rect.top;
}

void TForm::SetWidth(int value) { SetBounds(Left(), Top(), value, Height()); }
void TForm::SetHeight(int value) { SetBounds(Left(), Top(), Width(), value); }

void TForm::SetBounds(int left, int top, int width, int height)
{
    SetWindowPos(handle_, nullptr, left, top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

int TForm::ClientWidth() const
{
    RECT rect;
    GetClientRect(handle_, &rect);
    return rect.right;
}

int TForm::ClientHeight() const
{
    RECT rect;
    GetClientRect(handle_, &rect);
    return rect.bottom;
}

void TForm::SetClientSize(int width, int height)
{
    RECT rect{0, 0, width, height};
    AdjustWindowRectEx(&rect, static_cast<DWORD>(GetWindowLongPtrA(handle_, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongPtrA(handle_, GWL_EXSTYLE)));
    SetBounds(Left(), Top(), rect.right - rect.left, rect.bottom - rect.top);
}

void TForm::SetBorderStyle(TFormBorderStyle value)
{
    borderStyle_ = value;
    ApplyStyle();
}

void TForm::SetBorderIcons(unsigned value)
{
    borderIcons_ = value;
    ApplyStyle();
}

void TForm::SetFormStyle(TFormStyle value)
{
    formStyle_ = value;
    ApplyStyle();
}

void TForm::ApplyStyle()
{
    DWORD style = WS_POPUP | WS_CLIPCHILDREN | (GetWindowLongPtrA(handle_, GWL_STYLE) & WS_VISIBLE);
    DWORD exStyle = WS_EX_CONTROLPARENT;
    if (borderStyle_ != TFormBorderStyle::bsNone) {
        style |= WS_CAPTION;
        if (borderIcons_ & biSystemMenu)
            style |= WS_SYSMENU;
    }
    switch (borderStyle_) {
    case TFormBorderStyle::bsDialog:
        exStyle |= WS_EX_DLGMODALFRAME | WS_EX_WINDOWEDGE;
        break;
    case TFormBorderStyle::bsSizeable:
        style |= WS_THICKFRAME;
        [[fallthrough]];
    case TFormBorderStyle::bsSingle:
        if (borderIcons_ & biSystemMenu) {
            if (borderIcons_ & biMinimize)
                style |= WS_MINIMIZEBOX;
            if (borderIcons_ & biMaximize)
                style |= WS_MAXIMIZEBOX;
        }
        break;
    case TFormBorderStyle::bsNone:
        break;
    }
    if (formStyle_ == TFormStyle::fsStayOnTop)
        exStyle |= WS_EX_TOPMOST;
    SetWindowLongPtrA(handle_, GWL_STYLE, static_cast<LONG_PTR>(style));
    SetWindowLongPtrA(handle_, GWL_EXSTYLE, static_cast<LONG_PTR>(exStyle));
    SetWindowPos(handle_, formStyle_ == TFormStyle::fsStayOnTop ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

void TForm::SetFont(const std::string& face, int height)
{
    HFONT font = CreateFontA(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, face.c_str());
    if (font == nullptr)
        return;
    for (TControl* control : controls_)
        SendMessageA(control->Handle(), WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    if (font_ != nullptr)
        DeleteObject(font_);
    font_ = font;
}

bool TForm::Visible() const { return handle_ != nullptr && IsWindowVisible(handle_); }

void TForm::PlaceOnScreen()
{
    if (position_ != TPosition::poScreenCenter)
        return;
    RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
    const int width = Width(), height = Height();
    SetWindowPos(handle_, nullptr, work.left + (work.right - work.left - width) / 2,
                 work.top + (work.bottom - work.top - height) / 2, 0, 0, SWP_NOZORDER | SWP_NOSIZE | SWP_NOACTIVATE);
}

void TForm::Show()
{
    if (!Visible())
        PlaceOnScreen();
    ShowWindow(handle_, SW_SHOW);
    if (formStyle_ == TFormStyle::fsStayOnTop)
        SetWindowPos(handle_, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    UpdateWindow(handle_);
}

void TForm::Hide() { ShowWindow(handle_, SW_HIDE); }

void TForm::FocusFirstControl()
{
    HWND first = GetNextDlgTabItem(handle_, nullptr, FALSE);
    if (first != nullptr)
        ::SetFocus(first);
}

void TForm::Close()
{
    if (modal_) {
        // The modal loop runs the close protocol when it sees the result.
        modalResult_ = mrCancel;
        return;
    }
    if (OnCloseQuery && !OnCloseQuery())
        return;
    TCloseAction action = TCloseAction::caHide;
    if (OnClose)
        OnClose(action);
    switch (action) {
    case TCloseAction::caNone:
        break;
    case TCloseAction::caHide:
        Hide();
        break;
    case TCloseAction::caMinimize:
        ShowWindow(handle_, SW_MINIMIZE);
        break;
    case TCloseAction::caFree:
        Hide();
        Release();
        break;
    }
}

void TForm::Release()
{
    if (dispatchDepth_ > 0 || modal_) {
        releasePending_ = true;  // freed when the current message (or modal loop) is done
        return;
    }
    delete this;
}

namespace {

struct DisabledWindows {
    HWND except;
    std::vector<HWND> windows;
};

BOOL CALLBACK CollectEnabledWindow(HWND window, LPARAM param)
{
    auto* state = reinterpret_cast<DisabledWindows*>(param);
    if (window != state->except && IsWindowVisible(window) && IsWindowEnabled(window))
        state->windows.push_back(window);
    return TRUE;
}

}  // namespace

int TForm::ShowModal()
{
    if (modal_ || Visible())
        throw EInvalidOperation("Cannot make a visible window modal");
    DisabledWindows disabled{handle_, {}};
    EnumThreadWindows(GetCurrentThreadId(), CollectEnabledWindow, reinterpret_cast<LPARAM>(&disabled));
    for (HWND window : disabled.windows)
        EnableWindow(window, FALSE);
    HWND previousActive = GetActiveWindow();
    // Above a stay-on-top window that it blocks (a progress form, say), the
    // modal form must stay on top as well, or it could hide behind it.
    bool raiseToTop = false;
    for (HWND window : disabled.windows)
        if (GetWindowLongPtrA(window, GWL_EXSTYLE) & WS_EX_TOPMOST)
            raiseToTop = true;
    const bool wasOnTop = formStyle_ == TFormStyle::fsStayOnTop;
    if (raiseToTop && !wasOnTop)
        SetFormStyle(TFormStyle::fsStayOnTop);

    modal_ = true;
    modalResult_ = mrNone;
    Show();
    FocusFirstControl();
    const std::weak_ptr<void> alive = alive_;
    MSG msg;
    for (;;) {
        if (alive.expired())
            break;  // freed by its owner meanwhile
        if (modalResult_ != mrNone) {
            // The close protocol: the form may refuse, or choose to stay.
            if (OnCloseQuery && !OnCloseQuery()) {
                modalResult_ = mrNone;
            } else {
                TCloseAction action = TCloseAction::caHide;
                if (OnClose)
                    OnClose(action);
                if (action == TCloseAction::caNone)
                    modalResult_ = mrNone;
                else {
                    if (action == TCloseAction::caFree)
                        releasePending_ = true;
                    break;
                }
            }
        }
        if (!IsWindow(handle_)) {
            modalResult_ = mrCancel;
            break;
        }
        const BOOL got = GetMessageA(&msg, nullptr, 0, 0);
        if (got == 0) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            modalResult_ = mrCancel;
            break;
        }
        if (got == -1)
            break;
        if (!IsDialogMessageA(handle_, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
    for (HWND window : disabled.windows)
        if (IsWindow(window))
            EnableWindow(window, TRUE);
    if (alive.expired())
        return mrCancel;
    Hide();
    if (raiseToTop && !wasOnTop)
        SetFormStyle(TFormStyle::fsNormal);
    if (previousActive != nullptr && IsWindow(previousActive))
        SetActiveWindow(previousActive);
    modal_ = false;
    const int result = modalResult_;
    if (releasePending_)
        delete this;
    return result;
}

LRESULT CALLBACK TForm::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* form = reinterpret_cast<TForm*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (form == nullptr || form->destroying_)
        return DefWindowProcA(window, message, wParam, lParam);
    LRESULT result = 0;
    // A handler may free the form (through its owner): then nothing of it is touched again.
    const std::weak_ptr<void> alive = form->alive_;
    ++form->dispatchDepth_;
    GuardCallback([&] { result = form->HandleMessage(message, wParam, lParam); });
    if (alive.expired())
        return result;
    --form->dispatchDepth_;
    if (form->dispatchDepth_ == 0 && form->releasePending_ && !form->modal_ && !form->destroying_)
        delete form;
    return result;
}

LRESULT TForm::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    HWND window = handle_;
    switch (message) {
    case WM_COMMAND: {
        const int id = LOWORD(wParam);
        TButton* button = nullptr;
        if (lParam == 0 || id == IDOK || id == IDCANCEL)
            button = id == IDOK ? DefaultButton() : id == IDCANCEL ? CancelButton() : nullptr;
        if (button != nullptr) {
            if (button->Enabled() && button->Visible())
                button->Click();
            return 0;
        }
        if (TControl* control = ControlById(id))
            control->Command(HIWORD(wParam));
        return 0;
    }
    case DM_GETDEFID:
        if (TButton* button = DefaultButton())
            return MAKELRESULT(button->Id(), DC_HASDEFID);
        return 0;
    case WM_CTLCOLORSTATIC: {
        HDC dc = reinterpret_cast<HDC>(wParam);
        SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_CLOSE:
        Close();
        return 0;
    case WM_NCDESTROY:
        handle_ = nullptr;
        break;
    default:
        break;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace rtl
