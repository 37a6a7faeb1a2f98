// Drives windows of the code under test from a watcher thread, as a person
// would: find a top-level window by caption, type into edits (WM_SETTEXT),
// click buttons (a posted WM_COMMAND/BN_CLICKED to the parent, which is what a
// click sends; a cross-thread BM_CLICK does nothing without a window manager).
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <thread>

namespace testsupport {

// Waits (bounded) for a visible top-level window of this process with the
// given caption; nullptr when none appeared. An empty window class matches any.
HWND WaitForWindow(const std::string& caption, const std::string& windowClass = "", DWORD timeoutMs = 10000);

// The index-th (0-based) child of the given class ("Edit", "Button", "Static", ...).
HWND FindChild(HWND parent, const std::string& windowClass, int index = 0);
// The child of the given class with exactly this text.
HWND FindChildByText(HWND parent, const std::string& windowClass, const std::string& text);

std::string WindowText(HWND window);
void TypeText(HWND edit, const std::string& text);
void PostClick(HWND button);

// Runs an action on a thread of its own; joins on destruction.
class Watcher {
public:
    explicit Watcher(std::function<void()> action) : thread_(std::move(action)) {}
    ~Watcher()
    {
        if (thread_.joinable())
            thread_.join();
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

private:
    std::thread thread_;
};

}  // namespace testsupport
