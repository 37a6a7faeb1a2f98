// The archiver's default dialogs: a modal message dialog with a chosen set
// of buttons, and the password form. Both are real windows owned by the
// active window of the calling thread; they are closed by their buttons,
// by Escape (the cancelling button) or by WM_CLOSE.
#pragma once

#include <string>

namespace zip {

// Buttons of the message dialog (combinable) and the modal results.
enum TZAMsgDlgBtn : unsigned {
    mbYes = 0x001, mbNo = 0x002, mbOK = 0x004, mbCancel = 0x008, mbAbort = 0x010,
    mbRetry = 0x020, mbIgnore = 0x040, mbNoToAll = 0x100, mbYesToAll = 0x200
};
enum TZAModalResult : int {
    mrNone = 0, mrOk = 1, mrCancel = 2, mrAbort = 3, mrRetry = 4, mrIgnore = 5, mrYes = 6, mrNo = 7,
    mrNoToAll = 9, mrYesToAll = 10
};
enum class TZAMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation };

// Both are standard dialog windows (class "#32770"). The message dialog is
// captioned "Warning", "Error", "Information" or "Confirm" by its type; its
// text control has id ZAMessageTextId. Each button's control id is its
// modal result. The password form's edit box has id ZAPasswordEditId, its
// buttons IDOK and IDCANCEL.
constexpr int ZAMessageTextId = 100;
constexpr int ZAPasswordEditId = 100;

TZAModalResult ZAMessageDlg(const std::wstring& text, TZAMsgDlgType type, unsigned buttons);

// Shows the password form; true (with the text) on OK, false on Cancel.
bool ZAPasswordDlg(const std::wstring& caption, const std::wstring& prompt, std::string& password);

}  // namespace zip
