// The archiver's default dialogs, shown when no handler is assigned: real
// windows under Xvfb, answered from a watcher thread by window messages.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <memory>

#include "ZipTestSupport.h"
#include "common/DialogDriver.h"
#include "zip/ZADialogs.h"

using namespace zip;
using namespace ziptest;
using testsupport::TempDir;
using testsupport::UnixPathOf;

namespace {

// One dialog expected by the watcher: its caption, a text to type into its
// edit box (password form) and the caption of the button to press.
struct Step {
    std::string caption;
    std::string typed;
    std::string button;
};

// Answers the dialogs in order from a watcher thread; records the text each
// one showed in its label.
class DialogDriver {
public:
    explicit DialogDriver(std::vector<Step> steps)
        : steps_(std::move(steps)), watcher_(std::make_unique<testsupport::Watcher>([this] { Run(); }))
    {
    }
    // Waits for the watcher to finish its steps.
    void Join() { watcher_.reset(); }
    std::vector<std::string> texts;
    std::atomic<int> answered{0};

private:
    void Run()
    {
        using namespace testsupport;
        for (const Step& step : steps_) {
            HWND dialog = WaitForWindow(step.caption, "", 30000);
            if (!dialog)
                return;
            texts.push_back(WindowText(FindChild(dialog, "Static", 0)));
            if (!step.typed.empty())
                TypeText(FindChild(dialog, "Edit", 0), step.typed);
            PostClick(FindChildByText(dialog, "Button", step.button));
            ++answered;
            // The next dialog may carry the same caption: wait for this one to go.
            for (int waited = 0; IsWindow(dialog) && waited < 30000; waited += 20)
                Sleep(20);
        }
    }
    std::vector<Step> steps_;
    std::unique_ptr<testsupport::Watcher> watcher_;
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

const char* const kFailureText =
    "Invalid size or check sum of file or unsupported compression format - Native error: 00008. "
    "File processing error, possibly disk is full";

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
        DialogDriver driver(
            {{"Password for \"readme.txt\"", "", "OK"}, {"Password for \"readme.txt\"", "s3cret", "OK"}});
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
    DialogDriver driver({{"Password for \"readme.txt\"", "", "Cancel"}, {"Password for \"NOEXT\"", "", "Cancel"}});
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
        DialogDriver driver({{"Warning", "", "&Retry"}, {"Warning", "", "&Ignore"}});
        EXPECT_NO_THROW(archiver.ExtractFiles(L"*.*"));
        driver.Join();
        EXPECT_EQ(driver.texts, (std::vector<std::string>{kFailureText, kFailureText}));
        EXPECT_EQ(ReadTree(dir / "a"), (Tree{{"ok.txt", "fine data"}, {"last.txt", "last"}}));
    }
    TZipArchiver archiver;
    archiver.FileName = W(zipPath);
    archiver.OpenArchive();
    archiver.BaseDir = W(dir / "b");
    DialogDriver driver({{"Warning", "", "&Abort"}});
    EXPECT_THROW(archiver.ExtractFiles(L"*.*"), EZAException);
    driver.Join();
    EXPECT_EQ(driver.answered, 1);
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
    DialogDriver driver({{"Confirm", "", "&No"}, {"Confirm", "", "Yes to &All"}});
    archiver.ExtractFiles(L"*.*");
    driver.Join();
    ASSERT_EQ(driver.texts.size(), 2u);
    EXPECT_EQ(driver.texts[0], "Overwrite file \"" + out + "\\readme.txt\" with \"readme.txt\"");
    EXPECT_EQ(archiver.Options().OverwriteMode, TZAOverwriteMode::omAlways);
    EXPECT_EQ(ReadTree(out), (Tree{{"readme.txt", "old"}, {"NOEXT", "no extension"}, {"empty.dat", ""}}));
}

TEST_F(ZipDialogs, VolumeRequestsAskOnlyForSpannedSets)
{
    const std::wstring missing = W(dir / "missing.z01");
    TZipArchiver archiver;
    // A plain set: no dialog, a missing volume cancels. The requests name
    // the volume files after the archive's FileName.
    bool cancel = false;
    std::wstring name;
    archiver.FileName = missing;
    archiver.DoOnRequestLastVolume(name, cancel);
    EXPECT_TRUE(cancel);
    archiver.FileName = W(src + "\\readme.txt");
    archiver.DoOnRequestMiddleVolume(1, name, cancel);
    EXPECT_FALSE(cancel);

    // A spanned set asks for the disk, then again while the file is missing.
    archiver.FileName = missing;
    archiver.SetSpanningMode(TZASpanningMode::smSpanning);
    archiver.SpanningOptions().VolumeSize = TZAVolumeSize::vs1_44MB;
    DialogDriver driver({{"Confirm", "", "OK"}, {"Confirm", "", "Cancel"}, {"Confirm", "", "OK"}});
    name = missing;
    archiver.DoOnRequestLastVolume(name, cancel);
    EXPECT_TRUE(cancel);
    archiver.DoOnRequestMiddleVolume(2, name, cancel);
    EXPECT_FALSE(cancel);
    driver.Join();
    EXPECT_EQ(driver.texts, (std::vector<std::string>{"Please insert the last disk",
                                                      "File '" + dir / "missing.z01" +
                                                          "' not found on inserted disk. Please insert last disk "
                                                          "with required file",
                                                      "Please insert disk #3"}));
}
