// Opening files through the shell: quoting, failures and the open-with
// fall-back for a type without an associated program.
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <functional>

#include "common/TestSupport.h"
#include "framework/test_folders_wait.h"
#include "framework/uclBaseClasses.h"
#include "framework/ulibFolders.h"
#include "framework/ulibShellLaunch.h"

using namespace testsupport;

namespace {

std::string SampleExe() { return BinaryDir() + "\\tools\\sampleapp\\signed\\SampleApp.exe"; }

// Waits for a visible window of the executable, then closes its windows until
// none is left.
void CloseWindowsOf(const std::string& exe)
{
    WaitFor([&] { return FindVisibleWindowOfExe(exe) != INVALID_WINDOW; });
    WaitFor([&] {
        HWND window = FindVisibleWindowOfExe(exe);
        if (window == INVALID_WINDOW)
            return true;
        PostMessageA(window, WM_CLOSE, 0, 0);
        return false;
    });
}

std::string MessageOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const EzrException& e) {
        return e.Message();
    }
    return "(no exception)";
}

}  // namespace

TEST(ShellLaunchFile, BlankAndMissingNamesRaise)
{
    EXPECT_EQ(MessageOf([] { ShellLaunchFile("   ", ""); }), "Unable to launch file with blank filename.");
    TempDir dir;
    const std::string text = MessageOf([&] { ShellLaunchFile(dir / "missing.exe", ""); });
    EXPECT_NE(text, "(no exception)");
    EXPECT_FALSE(text.empty());
}

TEST(ShellLaunchFile, NameWithBlanksIsQuoted)
{
    TempDir dir;
    const std::string exe = dir / "Sample App.exe";
    ASSERT_TRUE(CopyFileA(SampleExe().c_str(), exe.c_str(), FALSE));
    ShellLaunchFile("  " + exe + " ", "first second");
    const std::string received = dir / "Sample App.received.txt";
    ASSERT_TRUE(WaitFor([&] { return FileExists(received); }));
    std::string line;
    WaitFor([&] { return (line = ReadAll(received)).find("\r\n") != std::string::npos; });
    EXPECT_NE(line.find("Sample App.exe"), std::string::npos) << line;
    EXPECT_NE(line.find("first second"), std::string::npos) << line;
    CloseWindowsOf(exe);
}

// A document type without an associated program: the shell refuses the
// document itself, and the call ends without an exception because the
// open-with dialog is started instead (under Wine that dialog shows no window,
// so only the outcome of both calls is visible here).
TEST(ShellLaunchFile, TypeWithoutProgramFallsBackToOpenWith)
{
    TempDir dir;
    const std::string document = dir / "my note.velmoranoassoc";
    WriteAll(document, "text");
    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_FLAG_NO_UI;
    const std::string quoted = "\"" + document + "\"";
    info.lpFile = quoted.c_str();
    info.nShow = SW_SHOW;
    ASSERT_FALSE(ShellExecuteExA(&info));
    EXPECT_EQ(MessageOf([&] { ShellLaunchFile(document, ""); }), "(no exception)");
}
