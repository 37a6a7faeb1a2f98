// Test access to the real Launcher.dll through the public header only:
// LoadLibrary, GetProcAddress, and a catcher for the structured exceptions
// that the library raises across its boundary; and a bounded wait for a window
// of a started process (the sample host, the sample product).
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "VelmoraLauncher.h"
#include "common/TestSupport.h"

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

// A launcher directory with a Config.ini, and a unique RootFolder whose
// per-user folders are removed at the end.
class LauncherFolder {
public:
    LauncherFolder();
    ~LauncherFolder();
    LauncherFolder(const LauncherFolder&) = delete;
    LauncherFolder& operator=(const LauncherFolder&) = delete;
    const std::string& RootFolder() const { return rootFolder_; }
    std::string Dir() const { return dir_.Path(); }
    // <APPDATA>\Velmora Web Apps\<RootFolder>
    std::string SiteFolder() const;
    // Config.ini: section "Configuration" with the given lines.
    void Write(const std::string& lines) const;
    // A valid configuration (product App1) with the given lines added.
    void WriteValid(const std::string& extra = "") const;

private:
    testsupport::TempDir dir_;
    std::string rootFolder_;
};

// The text of the launcher's current log file ("" without one).
std::string LogTextOf(IzrLauncher* launcher);

// A folder holding the sample host and the library, as an installed launcher
// has, and a unique RootFolder for the host's Config.ini whose per-user
// folders are removed at the end.
class HostFolder {
public:
    HostFolder();
    ~HostFolder();
    HostFolder(const HostFolder&) = delete;
    HostFolder& operator=(const HostFolder&) = delete;
    std::string Path() const { return dir_.Path(); }
    std::string operator/(const std::string& name) const { return dir_ / name; }
    const std::string& RootFolder() const { return rootFolder_; }

    // Runs the host with the options (VELMORA_HOST_OPTIONS); answers its exit
    // code and output.
    int Run(const std::string& options, std::string& output) const;

private:
    testsupport::TempDir dir_;
    std::string rootFolder_;
};

// Makes the product ProductCode in ProductFolder count as installed: its
// record (the local settings) names an executable that exists in App.
void MarkInstalled(const std::string& ProductFolder, const std::string& ProductCode);

// The first top-level window of the process with the class name, waited for
// up to 30 seconds; nullptr when none appears.
HWND WaitForProcessWindow(DWORD processId, const char* className);

}  // namespace launchertest
