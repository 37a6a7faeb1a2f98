#include "crashreport/engine/voskExceptForms.h"

#include <shellapi.h>

#include "crashreport/engine/voskExceptFiles.h"
#include "crashreport/engine/voskExceptHandlers.h"
#include "crashreport/engine/voskExceptMime.h"
#include "crashreport/engine/voskExceptSettings.h"
#include "crashreport/engine/voskExceptSystem.h"
#include "crashreport/support/voskStrings.h"
#include "crashreport/support/voskTools.h"
#include "rtl/Handles.h"

namespace crashreport {

namespace {

constexpr char kContactKey[] = "Software\\torvik\\ContactForm";
constexpr char kScreenshotFile[] = "screenShot.bmp";

rtl::TIntfRef<IVEHandlerReport> ReportOf(void* Exception)
{
    return rtl::QueryIntf<IVEHandlerReport>(static_cast<IUnknown*>(Exception));
}

bool IsItem(INVItem* Item, const char* Name) { return Item != nullptr && IsTextEqual(Item->GetName(), Name); }

// The edit of the screenshot shown by the one screenshot page open.
struct TScreenshotEdit {
    INVForm* Form = nullptr;
    std::string File;
    uint32_t Stamp = 0;
    rtl::KernelHandle Editor;

    void End()
    {
        Editor.reset();
        if (!File.empty())
            DeleteFileA(File.c_str());
        File.clear();
        Stamp = 0;
        Form = nullptr;
    }
};
TScreenshotEdit g_Edit;

// Reads the file back into the page and the report once its stamp changed.
void ReloadWhenChanged(INVForm* Form, IVEHandlerReport* Report)
{
    if (g_Edit.Form != Form || g_Edit.File.empty())
        return;
    const uint32_t stamp = GetFileStamp(g_Edit.File);
    if (stamp == g_Edit.Stamp)
        return;
    g_Edit.Stamp = stamp;
    if (auto edited = rtl::TIntfRef<INVBitmap>::Attach(LoadBitmapFile(g_Edit.File))) {
        if (rtl::TIntfRef<INVImage> image = Form->FindImage("ScrShotImg"))
            image->SetBitmap(edited.get());
        Report->SetScreenShot(edited.get());
    }
}

// Saves the screenshot (the first time) and opens it in the image editor.
void EditScreenshot(INVForm* Form, INVBitmap* Shot)
{
    if (g_Edit.Editor && WaitForSingleObject(g_Edit.Editor.get(), 0) == WAIT_TIMEOUT)
        return;  // the editor still runs
    g_Edit.Editor.reset();
    if (g_Edit.File.empty()) {
        std::string folder;
        if (!GetReporterTempFolder(folder) || !Shot->SaveBmp(folder + kScreenshotFile)) {
            Beep(60, 60);
            return;
        }
        g_Edit.Form = Form;
        g_Edit.File = folder + kScreenshotFile;
        g_Edit.Stamp = GetFileStamp(g_Edit.File);
    }
    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    info.hwnd = Form->GetHandle();
    info.lpVerb = "edit";
    info.lpFile = g_Edit.File.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExA(&info)) {
        Beep(60, 60);
        return;
    }
    g_Edit.Editor.reset(info.hProcess);
}

}  // namespace

bool IsValidEmail(const std::string& Text)
{
    const size_t at = Text.find('@');
    if (at == std::string::npos || at == 0 || Text.find('@', at + 1) != std::string::npos)
        return false;
    if (Text.find('.', at + 1) == std::string::npos || Text[at + 1] == '.')
        return false;
    if (Text.front() == '.' || Text.back() == '.')
        return false;
    for (size_t i = 0; i < Text.size(); ++i) {
        const char c = Text[i];
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\'' ||
                             c == '+' || c == '-' || c == '_' || c == '.' || i == at;
        if (!allowed)
            return false;  // blanks included
    }
    return true;
}

uint32_t GetFileStamp(const std::string& FileName) { return FileDosTime(FileName); }

void NVACTIONCALL HandleContactForm(INVForm* Form, uint8_t Action, INVItem* Item, void* Exception)
{
    try {
        if (Form == nullptr)
            return;
        rtl::TIntfRef<INVEdit> name = Form->FindEdit("NameEdit"), email = Form->FindEdit("EmailEdit");
        rtl::TIntfRef<INVCheckBox> remember = Form->FindCheckBox("MemCheck");
        switch (Action) {
        case kNVActionCreated: {
            const std::string keptName = ReadRegString(HKEY_CURRENT_USER, kContactKey, "RememberName");
            const std::string keptEmail = ReadRegString(HKEY_CURRENT_USER, kContactKey, "RememberEmail");
            if (keptName.empty() && keptEmail.empty())
                break;
            if (name)
                name->SetText(keptName);
            if (email)
                email->SetText(keptEmail);
            if (remember)
                remember->SetChecked(true);
            break;
        }
        case kNVActionItem:
            if (email && IsItem(Item, "EmailEdit"))
                email->SetValid(IsValidEmail(email->GetText()));
            break;
        case kNVActionClosed: {
            if (Form->GetModalResult() != kNVResultContinue)
                break;
            const std::string nameText = name ? name->GetText() : std::string();
            const std::string emailText = email ? email->GetText() : std::string();
            if (remember && remember->GetChecked()) {
                WriteRegString(HKEY_CURRENT_USER, kContactKey, "RememberName", nameText);
                WriteRegString(HKEY_CURRENT_USER, kContactKey, "RememberEmail", emailText);
            } else {
                DeleteRegValue(HKEY_CURRENT_USER, kContactKey, "RememberName");
                DeleteRegValue(HKEY_CURRENT_USER, kContactKey, "RememberEmail");
            }
            rtl::TIntfRef<IVEHandlerReport> report = ReportOf(Exception);
            if (report && !nameText.empty()) {
                if (TIVESettings* settings = report->GetSettings())
                    settings->WriteStr("MailFrom", MailboxText(nameText, emailText));
            }
            break;
        }
        default:
            break;
        }
    } catch (...) {
    }
}

void NVACTIONCALL HandleScreenshotForm(INVForm* Form, uint8_t Action, INVItem* Item, void* Exception)
{
    try {
        rtl::TIntfRef<IVEHandlerReport> report = ReportOf(Exception);
        rtl::TIntfRef<INVBitmap> shot = report ? report->GetScreenShot() : nullptr;
        if (Form == nullptr || !shot)
            return;
        if (Action == kNVActionCreated) {
            if (g_Edit.Form != nullptr)
                g_Edit.End();  // a page before this one never closed
            if (rtl::TIntfRef<INVImage> image = Form->FindImage("ScrShotImg"))
                image->SetBitmap(shot.get());
            if (rtl::TIntfRef<INVCheckBox> attach = Form->FindCheckBox("AttachCheck"))
                attach->SetChecked(report->GetScreenShotAttached());
            return;
        }
        ReloadWhenChanged(Form, report.get());
        if (Action == kNVActionItem && IsItem(Item, "ScrShotImg")) {
            EditScreenshot(Form, report->GetScreenShot().get());
        } else if (Action == kNVActionClosed) {
            if (g_Edit.Form == Form || g_Edit.Form == nullptr)
                g_Edit.End();
            rtl::TIntfRef<INVCheckBox> attach = Form->FindCheckBox("AttachCheck");
            if (attach && !attach->GetChecked())
                report->SetScreenShot(nullptr);
        }
    } catch (...) {
    }
}

void RegisterAssistantFormHandlers()
{
    ContactFormHandler = HandleContactForm;
    ScreenshotFormHandler = HandleScreenshotForm;
}

}  // namespace crashreport
