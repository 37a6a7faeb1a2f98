// Test access to the real Launcher.dll through the public header only:
// LoadLibrary, GetProcAddress, and a catcher for the structured exceptions
// that the library raises across its boundary; and a bounded wait for a window
// of a started process (the sample host, the sample product).
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "VelmoraLauncher.h"

namespace launchertest {

// Loads build\src\Launcher.dll once per process.
HMODULE Library();
TGetLauncherInterface GetLauncherInterfaceProc();
TLaunchFile LaunchFileProc();

// A launcher object for the folder, released at the end of the scope.
class Launcher {
public:
    explicit Launcher(const std::string& launcherDir);
    ~Launcher();
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;
    IzrLauncher* operator->() const { return launcher_; }
    IzrLauncher* get() const { return launcher_; }

private:
    IzrLauncher* launcher_ = nullptr;
};

// Calls a BSTR-returning method and answers its text (ANSI).
std::string Text(const std::function<void(BSTR*)>& method);

// What a call raised as a structured exception.
struct Raised {
    bool raised = false;
    unsigned long code = 0;
    std::string message;
};
// Runs call and catches a structured exception with one of the public
// header's codes. Nothing of the caller's may need destruction inside call
// after the exception: the catch jumps straight back here.
Raised CatchStructured(void (*call)(void* data), void* data);

// The first top-level window of the process with the class name, waited for
// up to 30 seconds; nullptr when none appears.
HWND WaitForProcessWindow(DWORD processId, const char* className);

}  // namespace launchertest
