// The sample product receives a later start's command line through its hidden
// hand-off window, as the launcher delivers it.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "Launcher/LauncherDll.h"
#include "Model_Files/uclCmdLineFunc.h"
#include "framework/ulibFolders.h"
#include "common/TestSupport.h"

using namespace testsupport;
using launchertest::WaitForProcessWindow;

TEST(SampleProduct, ReceivesAHandedOverCommandLine)
{
    TempDir dir;
    const std::string exe = dir / "SampleApp.exe";
    ASSERT_TRUE(CopyFileA((BinaryDir() + "\\tools\\sampleapp\\signed\\SampleApp.exe").c_str(), exe.c_str(), FALSE));
    const std::string regPath = "Software\\VelmoraTest\\handoff-" + std::to_string(GetCurrentProcessId());

    SetEnvironmentVariableA("VELMORA_SAMPLEAPP_REGPATH", regPath.c_str());
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::string commandLine = "\"" + exe + "\" first";
    const BOOL started =
        CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    SetEnvironmentVariableA("VELMORA_SAMPLEAPP_REGPATH", nullptr);
    ASSERT_TRUE(started);

    const HWND handOff = WaitForProcessWindow(pi.dwProcessId, "ZEMBA");
    const HWND main = WaitForProcessWindow(pi.dwProcessId, "VelmoraSampleProduct");
    EXPECT_NE(handOff, nullptr);
    EXPECT_FALSE(handOff != nullptr && IsWindowVisible(handOff));
    if (handOff != nullptr) {
        TzrCmdLine sender;
        sender.Key = regPath + "\\Temp";
        sender.SetCmdLineToReg("/open:\"C:\\some folder\\a.velmsample\"");
        SendMessageA(handOff, ZR_WM_QUERYBUSY, 0, 0);
        SendMessageA(handOff, ZR_WM_CMDLINE, 0, 0);
        std::string received;
        const std::string expected = "handed: /open:\"C:\\some folder\\a.velmsample\"\r\n";
        for (int i = 0; i < 600 && received.find(expected) == std::string::npos; ++i) {
            Sleep(50);
            received = ReadAll(dir / "SampleApp.received.txt");
        }
        EXPECT_NE(received.find(" first\r\n"), std::string::npos) << received;
        EXPECT_NE(received.find(expected), std::string::npos) << received;
    }

    if (main != nullptr)
        PostMessageA(main, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(pi.hProcess, 30000) != WAIT_OBJECT_0)
        TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    RegDeleteTreeA(HKEY_CURRENT_USER, regPath.c_str());
    RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\VelmoraTest");  // only when no other run's key is left
}

// The export LaunchFile opens a file through the shell: here the product under
// a name with blanks, which starts and records its command line.
TEST(SampleProduct, StartedThroughLaunchFile)
{
    TempDir dir;
    const std::string exe = dir / "Sample Product.exe";
    ASSERT_TRUE(CopyFileA((BinaryDir() + "\\tools\\sampleapp\\signed\\SampleApp.exe").c_str(), exe.c_str(), FALSE));
    const std::wstring wide(exe.begin(), exe.end());
    BSTR name = SysAllocString(wide.c_str());
    launchertest::LaunchFileProc()(name);
    SysFreeString(name);
    const std::string received = dir / "Sample Product.received.txt";
    std::string text;
    for (int i = 0; i < 600 && text.find("\r\n") == std::string::npos; ++i) {
        Sleep(50);
        if (FileExists(received))
            text = ReadAll(received);
    }
    EXPECT_NE(text.find("Sample Product.exe"), std::string::npos) << text;
    // Close it: the visible window of this very executable.
    for (int i = 0; i < 600; ++i) {
        const HWND window = FindVisibleWindowOfExe(exe);
        if (window == INVALID_WINDOW)
            break;
        PostMessageA(window, WM_CLOSE, 0, 0);
        Sleep(50);
    }
}
