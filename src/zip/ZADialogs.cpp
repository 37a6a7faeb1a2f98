/*
 * Builds the archiver's default modal dialogs at run time from form-layer controls rather than
 * dialog resources. Every size is given in dialog units and turned into pixels from the average
 * character size of one fixed font, so the layouts grow with that font. The message dialog creates
 * one button per requested flag in table order, makes the first one the default and picks a
 * cancelling button. The password form uses a fixed layout. Both block in ShowModal and turn the
 * closing result into the function's return value.
 */
#include "zip/ZADialogs.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "rtl/Forms.h"
#include "zip/ZAUSystem.h"

namespace zip {

namespace {

constexpr const char* kFontFace = "MS Sans Serif";
constexpr int kFontHeight = -11;

// Average character size of the forms' font: the width of the 52 letters
// "A" to "Z" and "a" to "z" divided by 52, and the line height.
SIZE BaseUnits()
{
    // Fallback sizes, kept when either measuring call fails.
    SIZE units{6, 13};
    HDC dc = ::GetDC(nullptr);
    HFONT font =
        ::CreateFontA(kFontHeight, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                      CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, kFontFace);
    // The previous font is kept so that it can be put back into the screen DC before the created
    // font is deleted.
    HGDIOBJ old = ::SelectObject(dc, font);
    const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    SIZE extent{};
    TEXTMETRICA metrics{};
    if (::GetTextExtentPoint32A(dc, letters, 52, &extent) && ::GetTextMetricsA(dc, &metrics)) {
        // extent.cx / 26 is twice the average width, and adding one before halving rounds it to
        // the nearest pixel: 312 px gives 12, then 6.
        units.cx = (extent.cx / 26 + 1) / 2;
        units.cy = metrics.tmHeight;
    }
    ::SelectObject(dc, old);
    ::DeleteObject(font);
    ::ReleaseDC(nullptr, dc);
    return units;
}

// Dialog units to pixels.
struct Dlu {
    // Measured once, when each dialog builds its Dlu.
    SIZE base = BaseUnits();
    // A horizontal unit is a quarter of the average width and a vertical one an eighth of the line
    // height. MulDiv rounds, so with base {6, 13} 50 units are 75 px and 14 vertical units are 23
    // px.
    int X(int units) const { return ::MulDiv(units, base.cx, 4); }
    int Y(int units) const { return ::MulDiv(units, base.cy, 8); }
};

// Links a button flag to the modal result its button returns and to its caption. Table order is
// also the left-to-right order of the shown buttons.
struct ButtonInfo {
    unsigned flag;
    int result;
    const char* caption;
};

const ButtonInfo kButtons[] = {
    {mbYes, mrYes, "&Yes"},
    {mbNo, mrNo, "&No"},
    {mbOK, mrOk, "OK"},
    {mbCancel, mrCancel, "Cancel"},
    {mbAbort, mrAbort, "&Abort"},
    {mbRetry, mrRetry, "&Retry"},
    {mbIgnore, mrIgnore, "&Ignore"},
    {mbNoToAll, mrNoToAll, "N&o to All"},
    {mbYesToAll, mrYesToAll, "Yes to &All"},
};

const char* CaptionOf(TZAMsgDlgType type)
{
    switch (type) {
    case TZAMsgDlgType::mtWarning:
        return "Warning";
    case TZAMsgDlgType::mtError:
        return "Error";
    case TZAMsgDlgType::mtInformation:
        return "Information";
    default:
        return "Confirm";
    }
}

std::string Ansi(const std::wstring& text) { return WideStringToStringEx(text, 0); }

// A centred modal dialog form in the dialogs' font.
std::unique_ptr<rtl::TForm> NewDialogForm(const std::string& caption)
{
    auto form = std::make_unique<rtl::TForm>(nullptr);
    form->SetBorderStyle(rtl::TFormBorderStyle::bsDialog);
    form->SetBorderIcons(rtl::biSystemMenu);
    form->SetPosition(rtl::TPosition::poScreenCenter);
    form->SetFont(kFontFace, kFontHeight);
    form->SetCaption(caption);
    return form;
}

}  // namespace

TZAModalResult ZAMessageDlg(const std::wstring& text, TZAMsgDlgType type, unsigned buttons)
{
    const Dlu dlu;
    auto form = NewDialogForm(CaptionOf(type));

    const int margin = dlu.X(8), gap = dlu.X(4);
    const int buttonWidth = dlu.X(50), buttonHeight = dlu.Y(14);
    auto* label = new rtl::TLabel(*form);
    label->SetCaption(Ansi(text));
    label->SetLeft(margin);
    label->SetTop(dlu.Y(8));

    std::vector<rtl::TButton*> shown;
    for (const ButtonInfo& info : kButtons) {
        if (!(buttons & info.flag))
            continue;
        auto* button = new rtl::TButton(*form);
        button->SetCaption(info.caption);
        button->SetModalResult(info.result);
        // Only the first created button, in table order, becomes the default button.
        button->SetDefault(shown.empty());
        shown.push_back(button);
    }
    // Escape: Cancel, else No, else OK (when the dialog has one of them).
    for (unsigned flag : {mbCancel, mbNo, mbOK}) {
        // Looks for a shown button whose modal result is the one the table pairs with this flag.
        auto it = std::find_if(shown.begin(), shown.end(), [&](rtl::TButton* b) {
            return std::any_of(std::begin(kButtons), std::end(kButtons),
                               [&](const ButtonInfo& i) { return i.flag == flag && i.result == b->ModalResult(); });
        });
        if (it != shown.end()) {
            (*it)->SetCancel(true);
            break;
        }
    }
    // Width of the button row, with gaps only between buttons: two 75 px buttons with a 6 px gap
    // take 2 * 81 - 6 = 156 px.
    const int rowWidth = static_cast<int>(shown.size()) * (buttonWidth + gap) - gap;
    const int clientWidth = std::max(label->Width(), rowWidth) + 2 * margin;
    const int buttonTop = label->Top() + label->Height() + dlu.Y(12);
    // Centres the row in a client area that is at least as wide as the label plus both margins.
    int left = (clientWidth - rowWidth) / 2;
    for (rtl::TButton* button : shown) {
        button->SetBounds(left, buttonTop, buttonWidth, buttonHeight);
        left += buttonWidth + gap;
    }
    form->SetClientSize(clientWidth, buttonTop + buttonHeight + dlu.Y(8));
    ::MessageBeep(type == TZAMsgDlgType::mtError ? MB_ICONERROR : MB_ICONWARNING);
    const int result = form->ShowModal();
    // A dialog that closes without a button result reports mrCancel.
    return result == rtl::mrNone ? mrCancel : static_cast<TZAModalResult>(result);
}

bool ZAPasswordDlg(const std::wstring& caption, const std::wstring& prompt, std::string& password)
{
    const Dlu dlu;
    auto form = NewDialogForm(Ansi(caption));
    form->SetClientSize(dlu.X(180), dlu.Y(63));

    auto* label = new rtl::TLabel(*form);
    label->SetCaption(Ansi(prompt));
    label->SetLeft(dlu.X(8));
    label->SetTop(dlu.Y(8));
    auto* edit = new rtl::TEdit(*form);
    edit->SetBounds(dlu.X(8), dlu.Y(19), dlu.X(164), dlu.Y(12));
    edit->SetPasswordChar('*');
    ::SendMessageA(edit->Handle(), EM_LIMITTEXT, 255, 0);
    // The edit starts empty and does not show the caller's current password.
    edit->SetText("");
    auto* ok = new rtl::TButton(*form);
    ok->SetCaption("OK");
    ok->SetBounds(dlu.X(38), dlu.Y(41), dlu.X(50), dlu.Y(14));
    ok->SetModalResult(rtl::mrOk);
    ok->SetDefault(true);
    auto* cancel = new rtl::TButton(*form);
    cancel->SetCaption("Cancel");
    cancel->SetBounds(dlu.X(92), dlu.Y(41), dlu.X(50), dlu.Y(14));
    cancel->SetModalResult(rtl::mrCancel);
    cancel->SetCancel(true);
    if (form->ShowModal() != rtl::mrOk)
        return false;
    // The caller's password is written only here, so Cancel leaves it unchanged.
    password = edit->Text();
    return true;
}

}  // namespace zip
