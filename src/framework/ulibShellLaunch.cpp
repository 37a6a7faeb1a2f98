/*
 * Opens a file through ShellExecuteExA. When the shell finds no associated program, it retries
 * through rundll32 with the open-with dialog. Execute merges the shell's two error channels into
 * one code. ShellLaunchFile raises EzrException with the system's message for any error that
 * remains.
 */
#include "framework/ulibShellLaunch.h"

#include <windows.h>
#include <shellapi.h>

#include "framework/uclBaseClasses.h"
#include "rtl/SysUtils.h"

using rtl::Trim;

namespace {

// Runs ShellExecuteExA; answers 0 on success, else the error code. The shell
// reports some failures only through hInstApp (values up to 32).
DWORD Execute(const std::string& file, const std::string& parameters)
{
    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_DOENVSUBST | SEE_MASK_FLAG_NO_UI;
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_SHOW;
    // Cleared first, so a failure that sets no error shows up as GetLastError returning 0.
    SetLastError(0);
    if (ShellExecuteExA(&info))
        return 0;
    const DWORD error = GetLastError();
    const auto inst = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(info.hInstApp));
    // The association errors are checked before GetLastError so that both map to
    // ERROR_NO_ASSOCIATION, which is what triggers the open-with fallback.
    if (inst == SE_ERR_NOASSOC || inst == SE_ERR_ASSOCINCOMPLETE)
        return ERROR_NO_ASSOCIATION;
    if (error != 0)
        return error;
    // With no error code set, an hInstApp from 1 to 32 is passed on as the code, and anything else
    // becomes ERROR_GEN_FAILURE.
    return inst != 0 && inst <= 32 ? inst : ERROR_GEN_FAILURE;
}

[[noreturn]] void Raise(DWORD error) { throw EzrException(rtl::SysErrorMessage(error)); }

}  // namespace

void ShellLaunchFile(const std::string& p_FileName, const std::string& p_Parameters)
{
    const std::string fileName = Trim(p_FileName);
    if (fileName.empty())
        throw EzrException("Unable to launch file with blank filename.");
    const DWORD error = Execute("\"" + fileName + "\"", p_Parameters);
    if (error == 0)
        return;
    if (error != ERROR_NO_ASSOCIATION)
        Raise(error);
    const DWORD openWithError = Execute("rundll32.exe", "shell32.dll,OpenAs_RunDLL \"" + fileName + "\"");
    if (openWithError != 0)
        Raise(openWithError);
}
