#include "common/DialogDriver.h"

#include <vector>

namespace testsupport {

namespace {

struct Search {
    std::string caption;
    std::string windowClass;
    DWORD process;
    HWND found;
};

bool ClassIs(HWND window, const std::string& windowClass)
{
    if (windowClass.empty())
        return true;
    char name[256];
    return GetClassNameA(window, name, sizeof name) > 0 && lstrcmpiA(name, windowClass.c_str()) == 0;
}

std::string TopLevelCaption(HWND window);

BOOL CALLBACK MatchTopLevel(HWND window, LPARAM param)
{
    auto* search = reinterpret_cast<Search*>(param);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process == search->process && IsWindowVisible(window) && ClassIs(window, search->windowClass) &&
        TopLevelCaption(window) == search->caption) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

// The caption without sending a message (the window's thread may be busy).
std::string TopLevelCaption(HWND window)
{
    wchar_t wide[1024];
    const int n = InternalGetWindowText(window, wide, 1024);
    char text[2048];
    const int got = WideCharToMultiByte(CP_ACP, 0, wide, n, text, sizeof text, nullptr, nullptr);
    return std::string(text, static_cast<size_t>(got > 0 ? got : 0));
}

struct Children {
    std::string windowClass;
    std::vector<HWND> windows;
};

BOOL CALLBACK CollectChild(HWND window, LPARAM param)
{
    auto* children = reinterpret_cast<Children*>(param);
    if (ClassIs(window, children->windowClass))
        children->windows.push_back(window);
    return TRUE;
}

}  // namespace

HWND WaitForWindow(const std::string& caption, const std::string& windowClass, DWORD timeoutMs)
{
    const DWORD start = GetTickCount();
    for (;;) {
        Search search{caption, windowClass, GetCurrentProcessId(), nullptr};
        EnumWindows(MatchTopLevel, reinterpret_cast<LPARAM>(&search));
        if (search.found != nullptr)
            return search.found;
        if (GetTickCount() - start > timeoutMs)
            return nullptr;
        Sleep(20);
    }
}

HWND FindChild(HWND parent, const std::string& windowClass, int index)
{
    Children children{windowClass, {}};
    EnumChildWindows(parent, CollectChild, reinterpret_cast<LPARAM>(&children));
    return index >= 0 && static_cast<size_t>(index) < children.windows.size() ? children.windows[index] : nullptr;
}

HWND FindChildByText(HWND parent, const std::string& windowClass, const std::string& text)
{
    Children children{windowClass, {}};
    EnumChildWindows(parent, CollectChild, reinterpret_cast<LPARAM>(&children));
    for (HWND window : children.windows)
        if (WindowText(window) == text)
            return window;
    return nullptr;
}

std::string WindowText(HWND window)
{
    char text[2048];
    // WM_GETTEXT answers across threads without waiting for the window's owner
    // only for windows of other processes; ours are served by their thread.
    const LRESULT got = SendMessageA(window, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text));
    return std::string(text, static_cast<size_t>(got > 0 ? got : 0));
}

void TypeText(HWND edit, const std::string& text)
{
    SendMessageA(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

void PostClick(HWND button)
{
    PostMessageA(GetParent(button), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED),
                 reinterpret_cast<LPARAM>(button));
}

}  // namespace testsupport
