/*
 * Implements the assistant tests' window helpers: closing this process's page windows, geometry
 * and focus queries, a polling wait, synthesized keyboard and mouse input, page loading from this
 * executable, and a reference-counting probe.
 */
#include "AssistantTest.h"

namespace assistanttest {

namespace {

BOOL CALLBACK CloseIfPage(HWND Window, LPARAM)
{
    DWORD process = 0;
    GetWindowThreadProcessId(Window, &process);
    char name[64];
    // Windows of other processes with the same class are left alone.
    if (process == GetCurrentProcessId() && GetClassNameA(Window, name, sizeof name) > 0 &&
        lstrcmpA(name, kPageClass) == 0)
        PostMessageA(Window, WM_CLOSE, 0, 0);
    // Returning TRUE keeps the enumeration going over every top-level window.
    return TRUE;
}

}  // namespace

void CloseAllPages() { EnumWindows(CloseIfPage, 0); }

RECT ChildRect(HWND Child)
{
    RECT r{};
    GetWindowRect(Child, &r);
    // Both corners are converted from screen coordinates to the parent's client coordinates.
    MapWindowPoints(nullptr, GetParent(Child), reinterpret_cast<POINT*>(&r), 2);
    return r;
}

SIZE ClientSize(HWND Window)
{
    RECT r{};
    GetClientRect(Window, &r);
    return SIZE{r.right - r.left, r.bottom - r.top};
}

HWND FocusOf(HWND Window)
{
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    // cbSize must be set before the call. When the query fails, the result is nullptr.
    return GetGUIThreadInfo(GetWindowThreadProcessId(Window, nullptr), &info) ? info.hwndFocus : nullptr;
}

bool Eventually(const std::function<bool()>& Check, DWORD TimeoutMs)
{
    const DWORD start = GetTickCount();
    while (!Check()) {
        // Unsigned subtraction stays correct when GetTickCount wraps around. Check always runs at
        // least once.
        if (GetTickCount() - start > TimeoutMs)
            return false;
        Sleep(10);
    }
    return true;
}

void PressKey(WORD Key, bool Shift)
{
    std::vector<INPUT> inputs;
    auto key = [&](WORD vk, bool up) {
        INPUT in{};
        in.type = INPUT_KEYBOARD;
        in.ki.wVk = vk;
        in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
        inputs.push_back(in);
    };
    if (Shift)
        key(VK_SHIFT, false);
    key(Key, false);
    key(Key, true);
    if (Shift)
        key(VK_SHIFT, true);
    // The order is Shift down, key down, key up, Shift up, sent in one SendInput call so that
    // other input cannot come between the strokes.
    SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

void PostMouseClick(HWND Window, POINT Point)
{
    const LPARAM at = MAKELPARAM(Point.x, Point.y);
    PostMessageA(Window, WM_LBUTTONDOWN, MK_LBUTTON, at);
    // The clicks are posted, so the function returns before the window has handled them.
    PostMessageA(Window, WM_LBUTTONUP, 0, at);
}

rtl::TIntfRef<crashreport::INVAssistant> LoadPages(const std::vector<std::string>& Names, IUnknown* Data,
                                                   const std::string& Title)
{
    // The executable's own module handle is passed, so pages come from this program's resources.
    return crashreport::LoadAssistant(GetModuleHandleA(nullptr), Title, Names, Data);
}

HRESULT TProbe::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    // Only IUnknown is answered. A successful query adds a reference, as COM requires.
    if (!IsEqualGUID(iid, __uuidof(IUnknown)))
        return E_NOINTERFACE;
    *out = this;
    AddRef();
    return S_OK;
}

}  // namespace assistanttest
