// A bounded wait for the window and process tests of this folder.
#pragma once

#include <windows.h>

#include <functional>

// Polls condition until it holds or timeoutMs has passed; answers whether it held.
inline bool WaitFor(const std::function<bool()>& condition, DWORD timeoutMs = 30000)
{
    const DWORD start = GetTickCount();
    while (!condition()) {
        if (GetTickCount() - start > timeoutMs)
            return false;
        Sleep(50);
    }
    return true;
}
