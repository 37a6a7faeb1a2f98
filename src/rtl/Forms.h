// The form layer of the class library: top-level forms and their controls,
// built in code on plain Win32 windows (no dialog templates).
//
// Lifecycle and ownership:
// - A TForm is a TComponent. Its owner (any component, or nobody) frees it
//   when the owner is freed; its controls are owned by the form and freed
//   with it. The window handles live exactly as long as the C++ objects.
// - Close() asks OnCloseQuery, then OnClose with a TCloseAction. caHide hides
//   the form; caFree releases it: the form frees itself at once when no
//   message of its own is being handled, otherwise right after that message
//   (through a posted message). Whoever keeps a pointer to a form that may
//   free itself holds a TFormLink and checks it before each use.
// - Show() is modeless; ShowModal() runs a message loop until ModalResult is
//   set (a button with a ModalResult, Close(), the close box) and answers it.
// - Enter clicks the Default button, Escape the Cancel button (modal forms
//   and forms whose messages go through ProcessMessages).
// - Nothing leaves a window procedure: its work runs through GuardCallback,
//   so that a handler that throws is caught at the boundary and reported
//   (through the application's callback guard, see TApplication).
// - Resources (bitmaps, animations) come from the module that holds this code
//   (the DLL when linked into it), see ModuleInstance().
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtl/Component.h"

namespace rtl {

// Modal results.
constexpr int mrNone = 0;
constexpr int mrOk = 1;
constexpr int mrCancel = 2;
constexpr int mrAbort = 3;
constexpr int mrRetry = 4;
constexpr int mrIgnore = 5;
constexpr int mrYes = 6;
constexpr int mrNo = 7;

enum class TCloseAction { caNone, caHide, caFree, caMinimize };
enum class TFormBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog };
enum class TFormStyle { fsNormal, fsStayOnTop };
enum class TPosition { poDesigned, poScreenCenter };

// Border icons, combined as flags.
constexpr unsigned biSystemMenu = 1;
constexpr unsigned biMinimize = 2;
constexpr unsigned biMaximize = 4;

// The module (DLL or executable) this code is linked into.
HINSTANCE ModuleInstance() noexcept;

// Handles every message waiting in the calling thread's queue and returns
// (keyboard navigation of forms included). A WM_QUIT is put back.
void ProcessMessages() noexcept;

// Application-wide hooks of the form layer.
struct TApplication {
    // Called with the exception's text when an event handler threw inside a
    // window procedure. Default: the text goes to OutputDebugString.
    std::function<void(const std::string&)> OnException;
    // Runs the work of a window procedure or another callback of the
    // library; set while the crash reporter runs, which reports whatever
    // escapes the work (a C++ exception or a hardware fault) and answers
    // false then. Nil: C++ exceptions go to OnException.
    using TCallbackGuard = bool (*)(void (*Body)(void*), void* Arg);
    TCallbackGuard CallbackGuard = nullptr;
};
TApplication& Application();

// Inside a catch handler: hands the exception in flight to OnException.
void HandleCallbackException() noexcept;

// Runs body() for a window procedure or another callback of the library:
// nothing escapes it (see TApplication). False when something escaped.
template <typename Body>
bool GuardCallback(Body&& body) noexcept
{
    if (const TApplication::TCallbackGuard guard = Application().CallbackGuard) {
        auto run = [](void* arg) { (*static_cast<Body*>(arg))(); };
        return guard(run, &body);
    }
    try {
        body();
        return true;
    } catch (...) {
        HandleCallbackException();
        return false;
    }
}

class TForm;

// A link to a form that may free itself; Get() answers nullptr once it has.
class TFormLink {
public:
    TFormLink() = default;
    explicit TFormLink(TForm* form);
    TForm* Get() const noexcept { return alive_.expired() ? nullptr : form_; }
    explicit operator bool() const noexcept { return Get() != nullptr; }
    void Reset() noexcept
    {
        form_ = nullptr;
        alive_.reset();
    }

private:
    TForm* form_ = nullptr;
    std::weak_ptr<void> alive_;
};

// A child control of a form: a Win32 child window created at once.
class TControl : public TComponent {
public:
    ~TControl() override;

    HWND Handle() const noexcept { return handle_; }
    TForm& Form() const noexcept { return form_; }
    int Id() const noexcept { return id_; }

    int Left() const noexcept { return left_; }
    int Top() const noexcept { return top_; }
    int Width() const noexcept { return width_; }
    int Height() const noexcept { return height_; }
    void SetLeft(int value) { SetBounds(value, top_, width_, height_); }
    void SetTop(int value) { SetBounds(left_, value, width_, height_); }
    void SetWidth(int value) { SetBounds(left_, top_, value, height_); }
    void SetHeight(int value) { SetBounds(left_, top_, width_, value); }
    virtual void SetBounds(int left, int top, int width, int height);

    bool Visible() const noexcept { return visible_; }
    void SetVisible(bool value);
    bool Enabled() const noexcept { return enabled_; }
    void SetEnabled(bool value);

    // The window text (caption of labels and buttons, text of edits).
    std::string Caption() const;
    virtual void SetCaption(const std::string& text);

    void SetFocus();

protected:
    TControl(TForm& form, const char* windowClass, DWORD style, DWORD exStyle = 0);
    // A WM_COMMAND notification from this control.
    virtual void Command(int /*notifyCode*/) {}
    friend class TForm;

private:
    TForm& form_;
    HWND handle_ = nullptr;
    int id_ = 0;
    int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
    bool visible_ = true, enabled_ = true;
};

class TLabel : public TControl {
public:
    explicit TLabel(TForm& form);
    // With AutoSize (the default) the label takes the size of its text.
    bool AutoSize() const noexcept { return autoSize_; }
    void SetAutoSize(bool value);
    void SetCaption(const std::string& text) override;

private:
    void AdjustSize();
    bool autoSize_ = true;
};

class TButton : public TControl {
public:
    explicit TButton(TForm& form);
    // Enter clicks the default button, Escape the cancel button.
    bool Default() const noexcept { return default_; }
    void SetDefault(bool value);
    bool Cancel() const noexcept { return cancel_; }
    void SetCancel(bool value) { cancel_ = value; }
    // A click sets the form's ModalResult to this value when it is not mrNone.
    int ModalResult() const noexcept { return modalResult_; }
    void SetModalResult(int value) { modalResult_ = value; }
    std::function<void()> OnClick;
    // Does what a click by the user does.
    void Click();

protected:
    void Command(int notifyCode) override;

private:
    bool default_ = false;
    bool cancel_ = false;
    int modalResult_ = mrNone;
};

class TEdit : public TControl {
public:
    explicit TEdit(TForm& form);
    std::string Text() const { return Caption(); }
    void SetText(const std::string& text) { SetCaption(text); }
    char PasswordChar() const noexcept { return passwordChar_; }
    // '\0' shows the text itself.
    void SetPasswordChar(char value);

private:
    char passwordChar_ = '\0';
};

// A picture; the form layer keeps the bitmap and deletes it with the control.
class TImage : public TControl {
public:
    explicit TImage(TForm& form);
    ~TImage() override;
    // Takes ownership of the bitmap. With AutoSize the control takes its size.
    void SetBitmap(HBITMAP bitmap);
    // A bitmap resource of ModuleInstance(); answers false when it is missing.
    bool LoadFromResource(const char* name);
    bool AutoSize() const noexcept { return autoSize_; }
    void SetAutoSize(bool value) { autoSize_ = value; }

private:
    HBITMAP bitmap_ = nullptr;
    bool autoSize_ = false;
};

class TProgressBar : public TControl {
public:
    explicit TProgressBar(TForm& form);
    int Position() const noexcept { return position_; }
    void SetPosition(int value);
    int Min() const noexcept { return min_; }
    int Max() const noexcept { return max_; }
    void SetRange(int min, int max);

private:
    int position_ = 0, min_ = 0, max_ = 100;
};

// An AVI clip player.
class TAnimate : public TControl {
public:
    explicit TAnimate(TForm& form);
    // An "AVI" resource of ModuleInstance() by number; false when it cannot be opened.
    bool OpenResource(int resourceId);
    // A clip of another module (for example a system clip of shell32.dll).
    bool OpenModuleResource(HINSTANCE module, int resourceId);
    bool IsOpen() const noexcept { return open_; }
    bool Active() const noexcept { return active_; }
    void SetActive(bool value);

private:
    bool open_ = false;
    bool active_ = false;
};

class TForm : public TComponent {
public:
    explicit TForm(TComponent* owner);
    ~TForm() override;

    HWND Handle() const noexcept { return handle_; }

    std::string Caption() const;
    void SetCaption(const std::string& text);

    // Outer size and position of the window; controls are placed in the client area.
    int Left() const;
    int Top() const;
    int Width() const;
    int Height() const;
    void SetWidth(int value);
    void SetHeight(int value);
    void SetBounds(int left, int top, int width, int height);
    int ClientWidth() const;
    int ClientHeight() const;
    void SetClientSize(int width, int height);

    TPosition Position() const noexcept { return position_; }
    void SetPosition(TPosition value) { position_ = value; }
    TFormBorderStyle BorderStyle() const noexcept { return borderStyle_; }
    void SetBorderStyle(TFormBorderStyle value);
    unsigned BorderIcons() const noexcept { return borderIcons_; }
    void SetBorderIcons(unsigned value);
    TFormStyle FormStyle() const noexcept { return formStyle_; }
    void SetFormStyle(TFormStyle value);
    // Font of the form's controls (face name and height in the class library's sense).
    void SetFont(const std::string& face, int height);

    bool Visible() const;
    void Show();
    void Hide();
    // Asks OnCloseQuery, then OnClose; see the header comment. The form may be
    // gone when Close returns.
    void Close();
    // Frees the form as soon as no message of its own is being handled.
    void Release();
    int ShowModal();
    bool Modal() const noexcept { return modal_; }
    int ModalResult() const noexcept { return modalResult_; }
    void SetModalResult(int value) { modalResult_ = value; }

    // Answers whether the form may close; default true.
    std::function<bool()> OnCloseQuery;
    // Chooses what Close does; the action starts as caHide (caFree for none of the forms by default).
    std::function<void(TCloseAction&)> OnClose;

    // Liveness token for TFormLink.
    std::weak_ptr<void> AliveToken() const noexcept { return alive_; }

    // The class name of every form window.
    static const char* WindowClassName() noexcept;

private:
    friend class TControl;
    friend class TButton;
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
    int AddControl(TControl* control);
    void RemoveControl(TControl* control) noexcept;
    TControl* ControlById(int id) const noexcept;
    TButton* DefaultButton() const noexcept;
    TButton* CancelButton() const noexcept;
    void ApplyStyle();
    void PlaceOnScreen();
    void FocusFirstControl();

    HWND handle_ = nullptr;
    HFONT font_ = nullptr;
    std::vector<TControl*> controls_;
    int nextId_ = 100;
    TPosition position_ = TPosition::poDesigned;
    TFormBorderStyle borderStyle_ = TFormBorderStyle::bsSizeable;
    unsigned borderIcons_ = biSystemMenu | biMinimize | biMaximize;
    TFormStyle formStyle_ = TFormStyle::fsNormal;
    bool modal_ = false;
    int modalResult_ = mrNone;
    int dispatchDepth_ = 0;
    bool releasePending_ = false;
    bool destroying_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace rtl
