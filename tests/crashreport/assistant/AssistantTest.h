// Helpers of the assistant tests: finding and driving pages from a watcher
// thread, real keyboard input, and the pages built into this executable
// (pages.txt).
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "common/DialogDriver.h"
#include "crashreport/support/voskNVAssistant.h"

namespace assistanttest {

inline constexpr char kPageClass[] = "voskNVAssistantWnd";

// A page window of this process with the given caption (bounded wait).
inline HWND WaitForPage(const std::string& Caption) { return testsupport::WaitForWindow(Caption, kPageClass); }

// Closes every page window still open (posted WM_CLOSE), so that a failed
// step of a watcher never leaves a modal loop running.
void CloseAllPages();

// The child's rectangle in its parent's client coordinates.
RECT ChildRect(HWND Child);
// The client size of a window.
SIZE ClientSize(HWND Window);

// The window that has the keyboard focus in the thread of Window.
HWND FocusOf(HWND Window);
// Waits (bounded) until Check holds.
bool Eventually(const std::function<bool()>& Check, DWORD TimeoutMs = 10000);

// Real key strokes through the system's input queue (to the foreground
// window), with Shift held when asked.
void PressKey(WORD Key, bool Shift = false);

// A left click at a point in the client area of Window (posted).
void PostMouseClick(HWND Window, POINT Point);

// Loads pages of this executable.
rtl::TIntfRef<crashreport::INVAssistant> LoadPages(const std::vector<std::string>& Names, IUnknown* Data = nullptr,
                                                   const std::string& Title = "Report");

// An IUnknown that counts its references, to see when the assistant lets go.
class TProbe : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(InterlockedDecrement(&refs_)); }
    LONG Refs() const { return refs_; }

private:
    LONG refs_ = 1;
};

}  // namespace assistanttest
