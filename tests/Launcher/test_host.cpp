// The sample host drives the real library in its own process, through the
// public header only; its output lines are the calls it made and received.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "Launcher/LauncherDll.h"
#include "common/TestSupport.h"

using namespace testsupport;
using launchertest::HostFolder;

namespace {

// The host's way of quoting a text argument.
std::string Quoted(const std::string& text)
{
    // Escapes CR, LF, tab, quote and backslash with a backslash and wraps the text in quotes. For
    // example, CR LF becomes the four characters \r\n.
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            out += c;
        }
    }
    return out + "\"";
}

std::string LastLine(const std::string& text)
{
    std::string trimmed = text;
    // Trailing CR and LF are dropped first, so the final line ending does not yield an empty last
    // line.
    while (!trimmed.empty() && (trimmed.back() == '\r' || trimmed.back() == '\n'))
        trimmed.pop_back();
    // With no newline left, find_last_of answers npos, and npos + 1 wraps to 0, so the whole text
    // counts as the last line.
    return trimmed.substr(trimmed.find_last_of('\n') + 1);
}

}  // namespace

TEST(SampleHost, FailedInitializeEndsWithTheLastErrorMessage)
{
    HostFolder host;
    std::string output;
    // No Config.ini is written, so Initialize fails, Launch is skipped and the host exits with 1.
    EXPECT_EQ(host.Run("hidden", output), 1);
    EXPECT_EQ(LastLine(output), "Result: Initialize=0 Launch=skipped LastErrorMessage=" +
                                    Quoted("Unable to start this application.\r\nConfiguration file not found at "
                                           "this location \"" +
                                           host.Path() + "\\Config.ini\"."))
        << output;
    // The same lines also went to the file that VELMORA_HOST_LOG names.
    EXPECT_EQ(ReadAll(host / "host.log"), output);
}

TEST(SampleHost, DrivesTheLibraryInTheHostOrder)
{
    HostFolder host;
    // A minimal configuration that uses the host folder's unique root name, so its per-user
    // folders are removed with the folder.
    WriteAll(host / "Config.ini",
             "[Configuration]\r\nProductCode=App1\r\nBaseProtocol=http\r\nBasePort=80\r\n"
             "BaseWebSiteName=127.0.0.1\r\nRootFolder=" +
                 host.RootFolder() + "\r\n");
    std::string output;
    EXPECT_EQ(host.Run("hidden", output), 1);  // Launch answers False
    const size_t due = output.find("Host: IsUpdateCheckDue -> 1\r\n");
    const size_t update = output.find("Host: CheckLauncherUpdate -> \"\"\r\n");
    // Backslashes appear doubled because the host quotes the log name. Only the start of the
    // per-user path is checked.
    const size_t log = output.find("Host: GetLogFileName -> \"C:\\\\users\\\\");
    EXPECT_NE(due, std::string::npos) << output;
    // npos is the largest size_t, so these comparisons also fail when a later line is missing.
    // They pin the order: due check, then library update check, then log name.
    EXPECT_LT(due, update) << output;
    EXPECT_LT(update, log) << output;
    EXPECT_EQ(LastLine(output), "Result: Initialize=1 Launch=0") << output;

    output.clear();
    // These options skip the update check and Launch, so no IsUpdateCheckDue line appears.
    EXPECT_EQ(host.Run("hidden no-update-check no-launch", output), 1);
    EXPECT_EQ(output.find("IsUpdateCheckDue"), std::string::npos) << output;
    EXPECT_EQ(LastLine(output), "Result: Initialize=1 Launch=skipped") << output;
}

// With its window shown, the host keeps the window with the error after a
// failure until the person closes it.
TEST(SampleHost, KeepsItsWindowWithTheErrorAfterAFailure)
{
    HostFolder host;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::string commandLine = "\"" + (host / "VelmoraLauncherApp.exe") + "\"";
    // Started directly, without the options variable that Run always clears afterwards, so the
    // host runs with its window shown. No handles are inherited.
    ASSERT_TRUE(CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, host.Path().c_str(),
                               &si, &pi));
    const HWND window = launchertest::WaitForProcessWindow(pi.dwProcessId, "VelmoraLauncherAppWindow");
    std::string errors;
    for (int i = 0; i < 600 && window != nullptr && errors.empty(); ++i) {
        char text[1024] = {};
        // Control 101 of the host window holds the error text. It is polled every 50 ms for up to
        // 30 seconds until it is not empty.
        SendMessageA(GetDlgItem(window, 101), WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text));
        errors = text;
        if (errors.empty())
            Sleep(50);
    }
    EXPECT_TRUE(window != nullptr && IsWindowVisible(window));
    EXPECT_NE(errors.find("Configuration file not found at this location"), std::string::npos) << errors;
    // Still there: it waits for the person.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    if (window != nullptr)
        PostMessageA(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 1u);
    // Kills the host only if it outlived the 30-second wait, so it does not linger into later
    // tests.
    if (WaitForSingleObject(pi.hProcess, 0) != WAIT_OBJECT_0)
        TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}
