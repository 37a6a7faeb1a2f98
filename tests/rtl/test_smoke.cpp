#include <gtest/gtest.h>
#include <windows.h>

#include "common/TestSupport.h"
#include "rtl/Streams.h"

using namespace testsupport;

namespace {

LRESULT CALLBACK EchoProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_APP + 1)
        return static_cast<LRESULT>(wParam * 2);
    return DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

// The display works: a window is created, found by class and title, and answers a message.
TEST(Display, WindowIsFoundAndAnswersMessages)
{
    WNDCLASSA wc{};
    wc.lpfnWndProc = EchoProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "LauncherSmokeTestWindow";
    ASSERT_NE(RegisterClassA(&wc), 0);
    HWND window = CreateWindowA("LauncherSmokeTestWindow", "Smoke", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                                nullptr, wc.hInstance, nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(FindWindowA("LauncherSmokeTestWindow", "Smoke"), window);
    EXPECT_EQ(SendMessageA(window, WM_APP + 1, 21, 0), 42);
    DestroyWindow(window);
    UnregisterClassA("LauncherSmokeTestWindow", wc.hInstance);
}

TEST(HostTools, RunHostProgramCapturesOutput)
{
    std::string output;
    EXPECT_EQ(RunHost("/usr/bin/python3", {"-c", "print('hi from host')"}, "", &output), 0);
    EXPECT_NE(output.find("hi from host"), std::string::npos) << output;
}

TEST(Streams, FileStreamRoundTripAndErrors)
{
    TempDir dir;
    {
        rtl::TFileStream out(dir / "a.bin", rtl::fmCreate);
        out.WriteBuffer("hello", 5);
    }
    rtl::TFileStream in(dir / "a.bin", rtl::fmOpenRead | rtl::fmShareDenyWrite);
    EXPECT_EQ(in.Size(), 5);
    char buffer[5];
    in.ReadBuffer(buffer, 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_THROW(in.ReadBuffer(buffer, 1), rtl::EReadError);
    EXPECT_THROW(rtl::TFileStream(dir / "missing.bin", rtl::fmOpenRead), rtl::EFOpenError);
}
