// The archiver's default dialogs, shown when no handler is assigned: real
// windows under Xvfb, answered from a watcher thread by window messages.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <thread>

#include "ZipTestSupport.h"
#include "zip/ZADialogs.h"

using namespace zip;
using namespace ziptest;
using testsupport::TempDir;
using testsupport::UnixPathOf;

namespace {

// One dialog expected by the watcher: its caption, an edit text to type
// (password form) and the button to press.
struct Step {
    std::wstring caption;
    std::wstring typed;
    int button;
};

// Answers the dialogs in order; records the text each message dialog showed.
class DialogDriver {
public:
    explicit DialogDriver(std::vector<Step> steps) : steps_(std::move(steps))
    {
        thread_ = std::thread([this] { Run(); });
    }
    ~DialogDriver() { Join(); }
    void Join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    std::vector<std::wstring> texts;
    int answered = 0;

private:
    void Run()
    {
        for (const Step& step : steps_) {
            HWND dialog = nullptr;
            for (int waited = 0; !dialog && waited < 30000; waited += 20) {
                dialog = FindWindowW(L"#32770", step.caption.c_str());
                if (!dialog)
                    Sleep(20);
            }
            if (!dialog)
                return;
            wchar_t text[1024] = {};
            GetDlgItemTextW(dialog, ZAMessageTextId, text, 1024);
            texts.push_back(text);
            if (!step.typed.empty())
                SendDlgItemMessageW(dialog, ZAPasswordEditId, WM_SETTEXT, 0,
                                    reinterpret_cast<LPARAM>(step.typed.c_str()));
            PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(step.button, BN_CLICKED),
                         reinterpret_cast<LPARAM>(GetDlgItem(dialog, step.button)));
            ++answered;
            // Wait until this dialog is gone before looking for the next one.
            for (int waited = 0; IsWindow(dialog) && waited < 30000; waited += 20)
                Sleep(20);
        }
    }
    std::vector<Step> steps_;
    std::thread thread_;
};

class ZipDialogs : public ::testing::Test {
protected:
    void SetUp() override
    {
        src = dir / "src";
        MakeSourceTree(src);
        SetFileAttributesA((src + "\\locked.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    TempDir dir;
    std::string src;
};

const wchar_t* const kFailureText =
    L"Invalid size or check sum of file or unsupported compression format - Native error: 00008. "
    L"File processing error, possibly disk is full";

}  // namespace

TEST_F(ZipDialogs, PasswordFormTakesTheTypedPasswordOrSkips)
{
    const std::string zipPath = dir / "p.zip";
    Host("/usr/bin/zip", {"-q", "-P", "s3cret", UnixPathOf(zipPath), "readme.txt", "NOEXT"}, src);
    TZipArchiver archiver;
    archiver.FileName = W(zipPath);
    archiver.OpenArchive();
    const std::string out = dir / "out";
    archiver.BaseDir = W(out);
    {
        // An empty password answered with OK fails again and the form comes
        // back; then the right one; the archiver keeps it for the next entry.
        DialogDriver driver({{L"Password for \"readme.txt\"", L"", IDOK},
                             {L"Password for \"readme.txt\"", L"s3cret", IDOK}});
        archiver.ExtractFiles(L"*.*");
        driver.Join();
        EXPECT_EQ(driver.answered, 2);
    }
    EXPECT_EQ(archiver.Password(), "s3cret");
    EXPECT_EQ(testsupport::ReadAll(out + "\\NOEXT"), "no extension");

    TZipArchiver cancelled;
    cancelled.FileName = W(zipPath);
    cancelled.OpenArchive();
    cancelled.BaseDir = W(dir / "out2");
    DialogDriver driver({{L"Password for \"readme.txt\"", L"", IDCANCEL},
                         {L"Password for \"NOEXT\"", L"", IDCANCEL}});
    cancelled.ExtractFiles(L"*.*");
    driver.Join();
    EXPECT_EQ(driver.answered, 2);
    EXPECT_TRUE(ReadTree(dir / "out2").empty());
}

TEST_F(ZipDialogs, FailureDialogRetriesIgnoresOrAborts)
{
    const std::string zipPath = dir / "crc.zip";
    Craft("flipcrc", zipPath);
    {
        TZipArchiver archiver;
        archiver.FileName = W(zipPath);
        archiver.OpenArchive();
        archiver.BaseDir = W(dir / "a");
        DialogDriver driver({{L"Warning", L"", mrRetry}, {L"Warning", L"", mrIgnore}});
        EXPECT_NO_THROW(archiver.ExtractFiles(L"*.*"));
        driver.Join();
        EXPECT_EQ(driver.texts, (std::vector<std::wstring>{kFailureText, kFailureText}));
        EXPECT_EQ(ReadTree(dir / "a"), (Tree{{"ok.txt", "fine data"}, {"last.txt", "last"}}));
    }
    TZipArchiver archiver;
    archiver.FileName = W(zipPath);
    archiver.OpenArchive();
    archiver.BaseDir = W(dir / "b");
    DialogDriver driver({{L"Warning", L"", mrAbort}});
    EXPECT_THROW(archiver.ExtractFiles(L"*.*"), EZAException);
    driver.Join();
    EXPECT_EQ(ReadTree(dir / "b"), (Tree{{"ok.txt", "fine data"}}));
}

TEST_F(ZipDialogs, OverwritePromptYesToAllSticks)
{
    const std::string zipPath = dir / "o.zip";
    Host("/usr/bin/zip", {"-q", UnixPathOf(zipPath), "readme.txt", "NOEXT", "empty.dat"}, src);
    const std::string out = dir / "o";
    CreateDirectoryA(out.c_str(), nullptr);
    for (const char* name : {"readme.txt", "NOEXT", "empty.dat"})
        testsupport::WriteAll(out + "\\" + name, "old");
    TZipArchiver archiver;
    archiver.FileName = W(zipPath);
    archiver.OpenArchive();
    archiver.BaseDir = W(out);
    archiver.Options().OverwriteMode = TZAOverwriteMode::omPrompt;
    DialogDriver driver({{L"Confirm", L"", mrNo}, {L"Confirm", L"", mrYesToAll}});
    archiver.ExtractFiles(L"*.*");
    driver.Join();
    ASSERT_EQ(driver.texts.size(), 2u);
    EXPECT_EQ(driver.texts[0], L"Overwrite file \"" + W(out) + L"\\readme.txt\" with \"readme.txt\"");
    EXPECT_EQ(archiver.Options().OverwriteMode, TZAOverwriteMode::omAlways);
    EXPECT_EQ(ReadTree(out), (Tree{{"readme.txt", "old"}, {"NOEXT", "no extension"}, {"empty.dat", ""}}));
}
