// The per-user folder tree and the search for a running executable's window,
// with the sample product started as a real process.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>

#include "common/TestSupport.h"
#include "framework/test_folders_wait.h"
#include "framework/ulibFolders.h"

using namespace testsupport;

namespace {

std::string ClassOf(HWND window)
{
    char name[128] = {};
    GetClassNameA(window, name, sizeof name);
    return name;
}

// A started copy of the signed sample product; closed and waited for at the end.
class SampleProcess {
public:
    SampleProcess(const std::string& exe, bool hidden)
    {
        SetEnvironmentVariableA("VELMORA_SAMPLEAPP_HIDDEN", hidden ? "1" : nullptr);
        STARTUPINFOA si{};
        si.cb = sizeof si;
        std::string commandLine = "\"" + exe + "\"";
        const BOOL ok =
            CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_);
        SetEnvironmentVariableA("VELMORA_SAMPLEAPP_HIDDEN", nullptr);
        if (!ok)
            throw std::runtime_error("cannot start " + exe);
        WaitForInputIdle(pi_.hProcess, 30000);
    }
    ~SampleProcess()
    {
        EnumWindows(CloseIfOwned, static_cast<LPARAM>(pi_.dwProcessId));
        if (WaitForSingleObject(pi_.hProcess, 30000) != WAIT_OBJECT_0)
            TerminateProcess(pi_.hProcess, 1);
        CloseHandle(pi_.hThread);
        CloseHandle(pi_.hProcess);
    }
    DWORD Id() const { return pi_.dwProcessId; }

private:
    static BOOL CALLBACK CloseIfOwned(HWND window, LPARAM data)
    {
        DWORD pid = 0;
        GetWindowThreadProcessId(window, &pid);
        if (pid == static_cast<DWORD>(data))
            PostMessageA(window, WM_CLOSE, 0, 0);
        return TRUE;
    }

    PROCESS_INFORMATION pi_{};
};

std::string SignedSample() { return BinaryDir() + "\\tools\\sampleapp\\signed\\SampleApp.exe"; }

}  // namespace

TEST(Folders, TreeUnderWebAppsRoot)
{
    const std::string root = GetWebAppsRootFolder();
    ASSERT_FALSE(root.empty());
    EXPECT_EQ(root.substr(root.size() - 17), "\\Velmora Web Apps");
    EXPECT_TRUE(DirExists(root));

    const std::string site = root + "\\folder test " + std::to_string(GetCurrentProcessId());
    const std::string rootFolder = "folder/test:" + std::to_string(GetCurrentProcessId());
    EXPECT_EQ(GetSiteFolder(rootFolder), site);
    const std::string app = site + "\\App1";
    EXPECT_EQ(GetAppFolder(" App1 ", rootFolder), app);
    EXPECT_EQ(GetAppDownloadsFolder("App1", rootFolder), app + "\\Downloads");
    EXPECT_EQ(GetLauncherLogsFolder("App1", rootFolder), app + "\\Launcher\\Logs");
    EXPECT_EQ(GetLauncherFolder("App1", rootFolder), app + "\\Launcher");
    EXPECT_TRUE(DirExists(app + "\\Downloads"));
    EXPECT_TRUE(DirExists(app + "\\Launcher\\Logs"));

    // The install folder is created only when asked.
    EXPECT_EQ(GetAppInstallFolder("App1", rootFolder, false), app + "\\App");
    EXPECT_FALSE(DirExists(app + "\\App"));
    EXPECT_EQ(GetAppInstallFolder("App1", rootFolder, true), app + "\\App");
    EXPECT_TRUE(DirExists(app + "\\App"));

    EXPECT_EQ(GetAppFolder("  ", rootFolder), "");
    EXPECT_EQ(GetSiteFolder("   "), root);
    RemoveTree(site);
}

TEST(FindVisibleWindowOfExe, FindsTheVisibleWindowNotTheHiddenOne)
{
    TempDir dir;
    const std::string exe = dir / "Finder Sample.exe";
    ASSERT_TRUE(CopyFileA(SignedSample().c_str(), exe.c_str(), FALSE));
    EXPECT_EQ(FindVisibleWindowOfExe(dir / "missing.exe"), INVALID_WINDOW);
    EXPECT_EQ(FindVisibleWindowOfExe(exe), INVALID_WINDOW);  // not running
    {
        SampleProcess sample(exe, false);
        HWND found = INVALID_WINDOW;
        // The path is compared ignoring case.
        std::string upper = exe;
        CharUpperA(upper.data());
        ASSERT_TRUE(WaitFor([&] { return (found = FindVisibleWindowOfExe(upper)) != INVALID_WINDOW; }));
        EXPECT_EQ(ClassOf(found), "VelmoraSampleProduct");
        DWORD pid = 0;
        GetWindowThreadProcessId(found, &pid);
        EXPECT_EQ(pid, sample.Id());
    }
    {
        // Only hidden windows: nothing is found although the process runs.
        SampleProcess sample(exe, true);
        ASSERT_TRUE(WaitFor([&] { return FindWindowA("VelmoraSampleProduct", nullptr) != nullptr; }));
        EXPECT_EQ(FindVisibleWindowOfExe(exe), INVALID_WINDOW);
    }
}
