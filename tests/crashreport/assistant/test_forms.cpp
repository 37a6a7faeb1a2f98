// The engine's contact and screenshot pages: the e-mail check, file stamps,
// contact details remembered in the registry of the Wine prefix, and a
// screenshot edited in the image editor registered for ".bmp" (a recorder
// program of the tests) and read back into the page and the report.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "AssistantTest.h"
#include "TestReport.h"
#include "common/DialogDriver.h"
#include "common/TestSupport.h"
#include "crashreport/engine/voskExceptFiles.h"
#include "crashreport/engine/voskExceptForms.h"
#include "crashreport/engine/voskExceptSystem.h"

using namespace crashreport;
using namespace assistanttest;
using testsupport::FindChild;
using testsupport::FindChildByText;
using testsupport::PostClick;
using testsupport::TypeText;
using testsupport::Watcher;

namespace {

constexpr char kContactKey[] = "Software\\torvik\\ContactForm";

void ForgetContact()
{
    RegDeleteKeyA(HKEY_CURRENT_USER, kContactKey);
    RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\torvik");
}

// A 32-bit BMP file of one colour (blue, green, red).
std::string BmpFile(int Width, int Height, uint8_t B, uint8_t G, uint8_t R)
{
    const uint32_t pixels = static_cast<uint32_t>(Width * Height * 4);
    std::string bytes(54 + pixels, '\0');
    BITMAPFILEHEADER file{0x4D42, 54 + pixels, 0, 0, 54};
    BITMAPINFOHEADER info{40, Width, Height, 1, 32, BI_RGB, pixels, 0, 0, 0, 0};
    std::memcpy(bytes.data(), &file, 14);
    std::memcpy(bytes.data() + 14, &info, 40);
    for (uint32_t i = 54; i < bytes.size(); i += 4) {
        bytes[i] = static_cast<char>(B);
        bytes[i + 1] = static_cast<char>(G);
        bytes[i + 2] = static_cast<char>(R);
    }
    return bytes;
}

// The first pixel of a bitmap as "bb gg rr".
std::string FirstPixel(INVBitmap* Bitmap)
{
    const std::string bmp = Bitmap != nullptr ? Bitmap->AsBmpStr() : std::string();
    if (bmp.size() < 57)
        return "none";
    char text[16];
    wsprintfA(text, "%02x %02x %02x", static_cast<uint8_t>(bmp[54]), static_cast<uint8_t>(bmp[55]),
              static_cast<uint8_t>(bmp[56]));
    return text;
}

// The recorder program as the ".bmp" files' "edit" verb of the prefix (Wine's
// shell reads the machine's classes only; the prefix has no ".bmp" class).
class TEditorRegistration {
public:
    TEditorRegistration() : editor_(testsupport::BinaryDir() + "\\tests\\test_bmp_editor.exe")
    {
        DeleteFileA(Log().c_str());
        WriteRegString(HKEY_CLASSES_ROOT, ".bmp", "", "LauncherTest.Bitmap");
        WriteRegString(HKEY_CLASSES_ROOT, "LauncherTest.Bitmap\\shell\\edit\\command", "",
                       "\"" + editor_ + "\" \"%1\"");
    }
    ~TEditorRegistration()
    {
        RegDeleteTreeA(HKEY_CLASSES_ROOT, ".bmp");
        RegDeleteTreeA(HKEY_CLASSES_ROOT, "LauncherTest.Bitmap");
        DeleteFileA(Log().c_str());
    }
    TEditorRegistration(const TEditorRegistration&) = delete;
    TEditorRegistration& operator=(const TEditorRegistration&) = delete;
    // The files the editor was started for, one a line.
    std::string Log() const { return editor_ + ".log"; }

private:
    std::string editor_;
};

}  // namespace

TEST(ContactForm, EmailAddresses)
{
    const struct {
        const char* Text;
        bool Valid;
    } cases[] = {
        {"john.doe@mail.example.com", true},
        {"a@b.c", true},
        {"o'neil+tag_x-y@sub.example.org", true},
        {".john@example.com", false},  // begins with a dot
        {"john@example.com.", false},  // ends with one
        {"john@.example.com", false},  // dot right after the at sign
        {"john@example", false},       // no dot after it
        {"john@exa@mple.com", false},  // two at signs
        {"@example.com", false},       // at sign first
        {"john doe@example.com", false},
        {" john@example.com", false},
        {"john@example.com ", false},
        {"j\xF6hn@example.com", false},  // a letter outside A-Z
        {"john.example.com", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsValidEmail(c.Text), c.Valid) << "\"" << c.Text << "\"";
}

TEST(ContactForm, FileStamp)
{
    testsupport::TempDir dir;
    const std::string file = dir / "stamp.bin";
    EXPECT_EQ(GetFileStamp(file), 0u);
    testsupport::WriteAll(file, "x");
    SYSTEMTIME local{2024, 5, 1, 6, 7, 8, 11, 0};  // 2024-05-06 07:08:11 local time
    FILETIME localTime, utc;
    ASSERT_TRUE(SystemTimeToFileTime(&local, &localTime));
    ASSERT_TRUE(LocalFileTimeToFileTime(&localTime, &utc));
    {
        HANDLE h = CreateFileA(file.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        SetFileTime(h, nullptr, nullptr, &utc);
        CloseHandle(h);
    }
    const uint32_t date = (2024 - 1980) << 9 | 5 << 5 | 6, time = 7 << 11 | 8 << 5 | 11 / 2;
    EXPECT_EQ(GetFileStamp(file), date << 16 | time);
}

// Typed once and remembered, the contact details are offered on the next run
// and become the report's sender; unticked, they are forgotten.
TEST(ContactForm, RemembersTheContactAndSetsTheSender)
{
    RegisterAssistantFormHandlers();
    ForgetContact();
    rtl::TIntfRef<TTestReport> report(new TTestReport);

    struct {
        bool atFirst = true, invalid = true, valid = false;
    } next;
    rtl::TIntfRef<INVAssistant> first = LoadPages({"ContactForm"}, report.get());
    EXPECT_EQ(first->GetForm(0)->FindEdit("NameEdit")->GetText(), "");
    {
        Watcher watcher([&] {
            if (HWND page = WaitForPage("Report")) {
                HWND button = FindChildByText(page, "Button", "Next >");
                next.atFirst = IsWindowEnabled(button) != 0;
                TypeText(FindChild(page, "Edit", 0), "Jane Roe");
                TypeText(FindChild(page, "Edit", 1), "jane@example");
                next.invalid = IsWindowEnabled(button) != 0;
                TypeText(FindChild(page, "Edit", 1), "jane.roe@example.com");
                next.valid = IsWindowEnabled(button) != 0;
                PostClick(FindChildByText(page, "Button", "Remember me"));
                PostClick(button);
                Eventually([&] { return !IsWindow(page); });
            }
            CloseAllPages();
        });
        EXPECT_EQ(first->ShowModal(nullptr), kNVResultContinue);
    }
    EXPECT_FALSE(next.atFirst);
    EXPECT_FALSE(next.invalid);
    EXPECT_TRUE(next.valid);
    EXPECT_EQ(ReadRegString(HKEY_CURRENT_USER, kContactKey, "RememberName"), "Jane Roe");
    EXPECT_EQ(ReadRegString(HKEY_CURRENT_USER, kContactKey, "RememberEmail"), "jane.roe@example.com");
    EXPECT_EQ(report->GetSettings()->ReadStr("MailFrom"), "Jane Roe <jane.roe@example.com>");

    rtl::TIntfRef<INVAssistant> second = LoadPages({"ContactForm"}, report.get());
    rtl::TIntfRef<INVForm> form = second->GetForm(0);
    EXPECT_EQ(form->FindEdit("NameEdit")->GetText(), "Jane Roe");
    EXPECT_EQ(form->FindEdit("EmailEdit")->GetText(), "jane.roe@example.com");
    EXPECT_TRUE(form->FindCheckBox("MemCheck")->GetChecked());
    bool nextAtOnce = false;
    {
        Watcher watcher([&] {
            if (HWND page = WaitForPage("Report")) {
                nextAtOnce = IsWindowEnabled(FindChildByText(page, "Button", "Next >")) != 0;
                PostClick(FindChildByText(page, "Button", "Remember me"));
                PostClick(FindChildByText(page, "Button", "Next >"));
                Eventually([&] { return !IsWindow(page); });
            }
            CloseAllPages();
        });
        EXPECT_EQ(second->ShowModal(nullptr), kNVResultContinue);
    }
    EXPECT_TRUE(nextAtOnce);
    EXPECT_EQ(ReadRegString(HKEY_CURRENT_USER, kContactKey, "RememberName"), "");
    EXPECT_EQ(ReadRegString(HKEY_CURRENT_USER, kContactKey, "RememberEmail"), "");
    report->GetSettings()->WriteStr("MailFrom", "");
    ForgetContact();
}

// A click on the screenshot opens it in the image editor; once the editor
// has changed the file, the page and the report show the edited picture.
// Unticking "AttachCheck" drops the screenshot from the report.
TEST(ScreenshotForm, EditedInTheImageEditor)
{
    RegisterAssistantFormHandlers();
    TEditorRegistration editor;
    testsupport::TempDir dir;
    testsupport::WriteAll(dir / "shot.bmp", BmpFile(64, 48, 0xC0, 0x20, 0x10));
    rtl::TIntfRef<TTestReport> report(new TTestReport);
    report->ScreenShot = rtl::TIntfRef<INVBitmap>::Attach(LoadBitmapFile(dir / "shot.bmp"));
    ASSERT_TRUE(report->ScreenShot);

    rtl::TIntfRef<INVAssistant> assistant = LoadPages({"ScrShotForm"}, report.get());
    rtl::TIntfRef<INVForm> form = assistant->GetForm(0);
    EXPECT_TRUE(form->FindImage("ScrShotImg")->GetBitmap());
    EXPECT_TRUE(form->FindCheckBox("AttachCheck")->GetChecked());
    std::string tempFolder;
    ASSERT_TRUE(GetReporterTempFolder(tempFolder));
    const std::string tempFile = tempFolder + "screenShot.bmp";
    bool edited = false, fileWhileOpen = false;
    std::string shownWhileOpen;
    {
        Watcher watcher([&] {
            if (HWND page = WaitForPage("Report")) {
                const RECT image = ChildRect(FindChildByText(page, "Static", "ScrShotImg"));
                PostMouseClick(page, POINT{(image.left + image.right) / 2, (image.top + image.bottom) / 2});
                edited = Eventually([&] { return testsupport::FileExists(editor.Log()); }, 30000);
                fileWhileOpen = testsupport::FileExists(tempFile);
                // Two clicks leave the box ticked; the first lets the page
                // see the changed file.
                HWND attach = FindChildByText(page, "Button", "Attach the screenshot");
                PostClick(attach);
                PostClick(attach);
                PostClick(FindChildByText(page, "Button", "Next >"));
                Eventually([&] { return !IsWindow(page); });
            }
            CloseAllPages();
        });
        EXPECT_EQ(assistant->ShowModal(nullptr), kNVResultContinue);
    }
    ASSERT_TRUE(edited);
    EXPECT_TRUE(fileWhileOpen);
    EXPECT_EQ(testsupport::ReadAll(editor.Log()), tempFile + "\r\n");
    EXPECT_EQ(FirstPixel(report->ScreenShot.get()), "00 80 ff");
    EXPECT_EQ(report->ScreenShot->GetWidth(), 64);
    EXPECT_EQ(FirstPixel(form->FindImage("ScrShotImg")->GetBitmap().get()), "00 80 ff");
    EXPECT_FALSE(testsupport::FileExists(tempFile));

    rtl::TIntfRef<INVAssistant> again = LoadPages({"ScrShotForm"}, report.get());
    {
        Watcher watcher([&] {
            if (HWND page = WaitForPage("Report")) {
                PostClick(FindChildByText(page, "Button", "Attach the screenshot"));
                PostClick(FindChildByText(page, "Button", "Next >"));
                Eventually([&] { return !IsWindow(page); });
            }
            CloseAllPages();
        });
        EXPECT_EQ(again->ShowModal(nullptr), kNVResultContinue);
    }
    EXPECT_FALSE(report->ScreenShot);
}
