#include "zip/ZADialogs.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "zip/ZAUSystem.h"

namespace zip {

namespace {

// Builds an in-memory dialog template (units: dialog units of the font).
class DialogTemplate {
public:
    DialogTemplate(const std::wstring& caption, short cx, short cy)
    {
        Align();
        const DWORD style = DS_MODALFRAME | DS_SETFONT | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU;
        AddDword(style);
        AddDword(0);  // extended style
        countIndex_ = data_.size();
        AddWord(0);  // item count
        AddWord(0);
        AddWord(0);
        AddWord(static_cast<WORD>(cx));
        AddWord(static_cast<WORD>(cy));
        AddWord(0);  // no menu
        AddWord(0);  // default class
        AddString(caption);
        AddWord(8);
        AddString(L"MS Shell Dlg");
    }

    void AddItem(WORD atom, const std::wstring& text, DWORD style, short x, short y, short cx, short cy, WORD id)
    {
        Align();
        AddDword(style | WS_CHILD | WS_VISIBLE);
        AddDword(0);
        AddWord(static_cast<WORD>(x));
        AddWord(static_cast<WORD>(y));
        AddWord(static_cast<WORD>(cx));
        AddWord(static_cast<WORD>(cy));
        AddWord(id);
        AddWord(0xFFFF);
        AddWord(atom);
        AddString(text);
        AddWord(0);  // no creation data
        ++data_[countIndex_];
    }

    const DLGTEMPLATE* Get() const { return reinterpret_cast<const DLGTEMPLATE*>(data_.data()); }

private:
    void Align()
    {
        if (data_.size() % 2)
            data_.push_back(0);
    }
    void AddWord(WORD w) { data_.push_back(w); }
    void AddDword(DWORD d)
    {
        AddWord(LOWORD(d));
        AddWord(HIWORD(d));
    }
    void AddString(const std::wstring& s)
    {
        data_.insert(data_.end(), s.begin(), s.end());
        data_.push_back(0);
    }

    std::vector<WORD> data_;
    size_t countIndex_ = 0;
};

constexpr WORD kButton = 0x0080;
constexpr WORD kEdit = 0x0081;
constexpr WORD kStatic = 0x0082;

struct ButtonInfo {
    unsigned flag;
    int result;
    const wchar_t* caption;
};

const ButtonInfo kButtons[] = {
    {mbYes, mrYes, L"&Yes"},          {mbNo, mrNo, L"&No"},           {mbOK, mrOk, L"OK"},
    {mbCancel, mrCancel, L"Cancel"},  {mbAbort, mrAbort, L"&Abort"},  {mbRetry, mrRetry, L"&Retry"},
    {mbIgnore, mrIgnore, L"&Ignore"}, {mbNoToAll, mrNoToAll, L"N&o to All"},
    {mbYesToAll, mrYesToAll, L"Yes to &All"},
};

INT_PTR CALLBACK MessageProc(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
    case WM_INITDIALOG:
        ::MessageBeep(MB_ICONWARNING);
        return TRUE;
    case WM_COMMAND:
        if (HIWORD(wParam) == BN_CLICKED || LOWORD(wParam) == IDCANCEL) {
            ::EndDialog(dialog, LOWORD(wParam));
            return TRUE;
        }
        break;
    default:
        break;
    }
    return FALSE;
}

struct PasswordState {
    std::string* password;
};

INT_PTR CALLBACK PasswordProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG:
        ::SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        ::SendDlgItemMessageW(dialog, ZAPasswordEditId, EM_LIMITTEXT, 255, 0);
        ::SendDlgItemMessageW(dialog, ZAPasswordEditId, EM_SETPASSWORDCHAR, L'*', 0);
        ::SetDlgItemTextW(dialog, ZAPasswordEditId, L"");
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
            auto* state = reinterpret_cast<PasswordState*>(::GetWindowLongPtrW(dialog, DWLP_USER));
            wchar_t text[256] = {};
            ::GetDlgItemTextW(dialog, ZAPasswordEditId, text, 256);
            *state->password = WideStringToStringEx(text, 0);
            ::EndDialog(dialog, IDOK);
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            ::EndDialog(dialog, IDCANCEL);
            return TRUE;
        }
        break;
    default:
        break;
    }
    return FALSE;
}

const wchar_t* CaptionOf(TZAMsgDlgType type)
{
    switch (type) {
    case TZAMsgDlgType::mtWarning: return L"Warning";
    case TZAMsgDlgType::mtError: return L"Error";
    case TZAMsgDlgType::mtInformation: return L"Information";
    default: return L"Confirm";
    }
}

}  // namespace

TZAModalResult ZAMessageDlg(const std::wstring& text, TZAMsgDlgType type, unsigned buttons)
{
    std::vector<const ButtonInfo*> shown;
    for (const ButtonInfo& b : kButtons)
        if (buttons & b.flag)
            shown.push_back(&b);
    const short buttonWidth = 50, buttonHeight = 14, gap = 4, margin = 8;
    const int rowWidth = static_cast<int>(shown.size()) * (buttonWidth + gap) - gap;
    // About four dialog units per character, at most 300 units wide.
    int longest = 0, lines = 1, run = 0;
    for (wchar_t c : text) {
        if (c == L'\n') {
            ++lines;
            run = 0;
        } else if (c != L'\r') {
            longest = std::max(longest, ++run);
        }
    }
    const int textWidth = std::clamp(longest * 4, 120, 300);
    lines += (longest * 4) / 300;
    const int width = std::max(textWidth, rowWidth) + 2 * margin;
    const int textHeight = lines * 10;
    const int height = margin + textHeight + margin + buttonHeight + margin;

    DialogTemplate tpl(CaptionOf(type), static_cast<short>(width), static_cast<short>(height));
    tpl.AddItem(kStatic, text, SS_LEFT, margin, margin, static_cast<short>(width - 2 * margin),
                static_cast<short>(textHeight), ZAMessageTextId);
    short x = static_cast<short>((width - rowWidth) / 2);
    bool first = true;
    for (const ButtonInfo* b : shown) {
        tpl.AddItem(kButton, b->caption, WS_TABSTOP | (first ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON), x,
                    static_cast<short>(height - margin - buttonHeight), buttonWidth, buttonHeight,
                    static_cast<WORD>(b->result));
        first = false;
        x = static_cast<short>(x + buttonWidth + gap);
    }
    const INT_PTR result =
        ::DialogBoxIndirectParamW(::GetModuleHandleW(nullptr), tpl.Get(), ::GetActiveWindow(), MessageProc, 0);
    return result <= 0 ? mrCancel : static_cast<TZAModalResult>(result);
}

bool ZAPasswordDlg(const std::wstring& caption, const std::wstring& prompt, std::string& password)
{
    DialogTemplate tpl(caption, 180, 63);
    tpl.AddItem(kStatic, prompt, SS_LEFT, 8, 8, 164, 10, 101);
    tpl.AddItem(kEdit, L"", WS_BORDER | WS_TABSTOP | ES_PASSWORD | ES_AUTOHSCROLL, 8, 19, 164, 12,
                ZAPasswordEditId);
    tpl.AddItem(kButton, L"OK", WS_TABSTOP | BS_DEFPUSHBUTTON, 38, 41, 50, 14, IDOK);
    tpl.AddItem(kButton, L"Cancel", WS_TABSTOP | BS_PUSHBUTTON, 92, 41, 50, 14, IDCANCEL);
    std::string text;
    PasswordState state{&text};
    const INT_PTR result = ::DialogBoxIndirectParamW(::GetModuleHandleW(nullptr), tpl.Get(), ::GetActiveWindow(),
                                                     PasswordProc, reinterpret_cast<LPARAM>(&state));
    if (result != IDOK)
        return false;
    password = text;
    return true;
}

}  // namespace zip
