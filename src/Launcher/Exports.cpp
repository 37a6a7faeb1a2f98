// The library's exports (undecorated __stdcall names, see Launcher.def). None
// lets a C++ exception out; LaunchFile's failures reach the caller as the
// structured exceptions of the public header.
#include <windows.h>

#include "boundary/Boundary.h"
#include "Model_Files/uclUpgradLauncher.h"
#include "VelmoraLauncher.h"
#include "crashreport/engine/voskExceptTrace.h"
#include "framework/uclBaseClasses.h"
#include "framework/ulibShellLaunch.h"
#include "rtl/SysUtils.h"

extern "C" {

// One new launcher object per call, handed out with one reference. The
// launcher directory stays owned by the caller. A failure to create the
// object leaves *Launcher null.
void __stdcall GetLauncherInterface(IzrLauncher** Launcher, BSTR LauncherDir)
{
    if (Launcher == nullptr)
        return;
    *Launcher = nullptr;
    boundary::GuardVoid("GetLauncherInterface", [&] {
        auto* launcher = new TzrUpgradLauncher(rtl::WideToString(boundary::FromBstr(LauncherDir)));
        launcher->AddRef();
        *Launcher = launcher;
    });
}

// Opens the file through the shell (with the open-with fall-back).
void __stdcall LaunchFile(BSTR FileName)
{
    boundary::PendingRaise pending;
    try {
        ShellLaunchFile(rtl::WideToString(boundary::FromBstr(FileName)), "");
    } catch (const EzrException& e) {
        pending.Set(ZR_EXCEPTION_FRAMEWORK, e.Message());
    } catch (const std::exception& e) {
        pending.Set(ZR_EXCEPTION_GENERAL, e.what());
    } catch (...) {
        pending.Set(ZR_EXCEPTION_GENERAL, "Unknown error.");
    }
    pending.RaiseIfSet();
}

// A report of the running process (see voskExceptTrace.h and the public
// header); always 0.
LONG __stdcall voskTraceProcess(LONG MaxLen) { return crashreport::TraceProcess(MaxLen); }

}  // extern "C"
