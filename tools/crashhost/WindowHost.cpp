// The windowed test host of the crash reporter (see HostScenarios.h): a main
// window with a message loop; the steps run on the main thread from inside
// that loop, then the window closes and the program ends.
#include <windows.h>

#include <cstdlib>

#include "HostScenarios.h"

namespace {

constexpr UINT kRunSteps = WM_APP + 1;
std::vector<std::string> g_Steps;
int g_ExitCode = 0;

LRESULT CALLBACK MainWindowProc(HWND Window, UINT Message, WPARAM wParam, LPARAM lParam)
{
    switch (Message) {
    case kRunSteps:
        g_ExitCode = crashhost::RunSteps(g_Steps) ? 0 : 100;
        DestroyWindow(Window);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(g_ExitCode);
        return 0;
    default:
        return DefWindowProcA(Window, Message, wParam, lParam);
    }
}

}  // namespace

int WINAPI WinMain(HINSTANCE Instance, HINSTANCE, LPSTR, int)
{
    crashhost::InstallHostFilter();
    g_Steps = crashhost::ParseCommandLine(__argc, __argv);
    WNDCLASSA wc{};
    wc.lpfnWndProc = MainWindowProc;
    wc.hInstance = Instance;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = "CrashHostWindow";
    if (RegisterClassA(&wc) == 0)
        return 101;
    HWND window = CreateWindowExA(0, wc.lpszClassName, "Crash host", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                  400, 200, nullptr, nullptr, Instance, nullptr);
    if (window == nullptr)
        return 101;
    ShowWindow(window, SW_SHOWNORMAL);
    PostMessageA(window, kRunSteps, 0, 0);
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return static_cast<int>(msg.wParam);
}
