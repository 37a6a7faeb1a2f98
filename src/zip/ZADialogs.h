// The archiver's default dialogs: a modal message dialog with a chosen set
// of buttons, and the password form. Both are modal forms closed by their
// buttons, by Escape (the cancelling button) or by the close box.
#pragma once

#include <string>

namespace zip {

// Buttons of the message dialog (combinable) and the modal results.
enum TZAMsgDlgBtn : unsigned {
    mbYes = 0x001,
    mbNo = 0x002,
    mbOK = 0x004,
    mbCancel = 0x008,
    mbAbort = 0x010,
    mbRetry = 0x020,
    mbIgnore = 0x040,
    mbNoToAll = 0x100,
    mbYesToAll = 0x200
};
enum TZAModalResult : int {
    mrNone = 0,
    mrOk = 1,
    mrCancel = 2,
    mrAbort = 3,
    mrRetry = 4,
    mrIgnore = 5,
    mrYes = 6,
    mrNo = 7,
    mrNoToAll = 9,
    mrYesToAll = 10
};
enum class TZAMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation };

// Both are forms of the class library's form layer (window class
// rtl::TForm::WindowClassName()). The message dialog is captioned "Warning",
// "Error", "Information" or "Confirm" by its type and shows its text in a
// label; its buttons carry the captions "&Yes", "&No", "OK", "Cancel",
// "&Abort", "&Retry", "&Ignore", "N&o to All" and "Yes to &All". The password
// form has one edit box and the buttons "OK" and "Cancel".
TZAModalResult ZAMessageDlg(const std::wstring& text, TZAMsgDlgType type, unsigned buttons);

// Shows the password form; true (with the text) on OK, false on Cancel.
bool ZAPasswordDlg(const std::wstring& caption, const std::wstring& prompt, std::string& password);

}  // namespace zip
