/*
 * Builds the launcher's per-user folder paths and finds a visible window of a given executable.
 * ulibFolders_Initialize must run first to resolve SHGetKnownFolderPath from an already loaded
 * shell32. Until then, or when shell32 lacks that entry, the known-folder getters answer empty and
 * the local app-data getter falls back to SHGetFolderPathA. GetWebAppsRootFolder tries the
 * app-data getters in turn, and each deeper getter joins one name onto its parent and creates the
 * result. FindVisibleWindowOfExe loads psapi at run time and checks each top-level window with
 * CheckWindow.
 */
#include "framework/ulibFolders.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "framework/ulibUtils.h"
#include "rtl/FileUtils.h"
#include "rtl/Handles.h"
#include "rtl/SysUtils.h"

using rtl::ForceDirectories;
using rtl::Trim;

namespace {

using SHGetKnownFolderPathProc = HRESULT(WINAPI*)(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR*);
using IEIsProtectedModeProcessProc = HRESULT(WINAPI*)(BOOL*);

// Set by ulibFolders_Initialize and cleared by ulibFolders_Finalize. While it is null, known
// folders come back empty.
SHGetKnownFolderPathProc g_SHGetKnownFolderPath = nullptr;
// Resolved like the other entry point but not used.
IEIsProtectedModeProcessProc g_IEIsProtectedModeProcess = nullptr;

// GetProcAddress as a plain function pointer, to be cast to the real type.
void (*ProcAddress(HMODULE module, const char* name))()
{
    return reinterpret_cast<void (*)()>(GetProcAddress(module, name));
}

const char kWebAppsFolderName[] = "Velmora Web Apps";

// Any failure gives an empty string. The shell allocates path with the COM allocator, so it is
// freed with CoTaskMemFree whenever a pointer came back, even from a failed call.
std::string KnownFolder(REFKNOWNFOLDERID id)
{
    if (g_SHGetKnownFolderPath == nullptr)
        return std::string();
    PWSTR path = nullptr;
    std::string result;
    if (SUCCEEDED(g_SHGetKnownFolderPath(id, 0, nullptr, &path)) && path != nullptr)
        result = rtl::WideToString(path);
    if (path != nullptr)
        CoTaskMemFree(path);
    return result;
}

std::string ShellFolder(int csidl)
{
    char path[MAX_PATH] = {};
    // An empty path from the shell also counts as failure. The path is then passed through
    // GetOnDiskPath, and any exception from it gives an empty string.
    if (FAILED(SHGetFolderPathA(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path)) || path[0] == '\0')
        return std::string();
    try {
        return GetOnDiskPath(path);
    } catch (...) {
        return std::string();
    }
}

// Parent + "\" + name; a blank parent leaves the name relative.
std::string Join(const std::string& parent, const std::string& name)
{
    if (parent.empty())
        return name;
    return IncludeBackslash(parent) + name;
}

// Creates a non-empty path with all its missing parents and returns the path whatever the outcome;
// an empty path is returned untouched.
std::string Created(const std::string& path)
{
    if (!path.empty())
        ForceDirectories(path);
    return path;
}

}  // namespace

void ulibFolders_Initialize()
{
    // GetModuleHandleA finds only modules that are already loaded, so nothing is loaded here.
    if (HMODULE shell = GetModuleHandleA("shell32.dll"))
        g_SHGetKnownFolderPath = reinterpret_cast<SHGetKnownFolderPathProc>(ProcAddress(shell, "SHGetKnownFolderPath"));
    if (HMODULE ieframe = GetModuleHandleA("ieframe.dll"))
        g_IEIsProtectedModeProcess =
            reinterpret_cast<IEIsProtectedModeProcessProc>(ProcAddress(ieframe, "IEIsProtectedModeProcess"));
}

void ulibFolders_Finalize()
{
    g_SHGetKnownFolderPath = nullptr;
    g_IEIsProtectedModeProcess = nullptr;
}

std::string GetLocalAppDataLowFolder() { return KnownFolder(FOLDERID_LocalAppDataLow); }

std::string GetLocalAppDataFolder()
{
    if (g_SHGetKnownFolderPath != nullptr)
        return KnownFolder(FOLDERID_LocalAppData);
    // CSIDL_FLAG_CREATE asks the shell to create the folder if it is missing.
    return ShellFolder(CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE);
}

std::string GetRoamingAppDataFolder() { return KnownFolder(FOLDERID_RoamingAppData); }

std::string GetAppDataFolder() { return ShellFolder(CSIDL_APPDATA); }

std::string GetWebAppsRootFolder()
{
    using Getter = std::string (*)();
    // Tried in this order, skipping blank folders. The first candidate whose web-apps folder can
    // be created wins. If none can be created, the last path tried is returned, and when every
    // candidate is blank the result is empty.
    const Getter candidates[] = {GetAppDataFolder, GetRoamingAppDataFolder, GetLocalAppDataLowFolder,
                                 GetLocalAppDataFolder};
    std::string last;
    for (Getter getter : candidates) {
        const std::string folder = getter();
        if (Trim(folder).empty())
            continue;
        last = IncludeBackslash(folder) + kWebAppsFolderName;
        if (ForceDirectories(last))
            return last;
    }
    return last;
}

std::string GetSiteFolder(const std::string& RootFolder)
{
    const std::string root = GetWebAppsRootFolder();
    // A blank RootFolder uses the root itself; any other name passes through SafeFileName first.
    if (Trim(RootFolder).empty())
        return root;
    return Created(Join(root, SafeFileName(RootFolder)));
}

std::string GetAppFolder(const std::string& AppCode, const std::string& RootFolder)
{
    // An empty result here makes Join treat the parent as blank, so the getters below come out
    // relative. For example, GetAppDownloadsFolder then creates and returns just Downloads.
    if (Trim(AppCode).empty())
        return std::string();
    return Created(Join(GetSiteFolder(RootFolder), SafeFileName(AppCode)));
}

std::string GetAppDownloadsFolder(const std::string& AppCode, const std::string& RootFolder)
{
    return Created(Join(GetAppFolder(AppCode, RootFolder), "Downloads"));
}

std::string GetAppInstallFolder(const std::string& AppCode, const std::string& RootFolder, bool Create)
{
    const std::string folder = Join(GetAppFolder(AppCode, RootFolder), "App");
    // This is the only getter where creation can be skipped, when Create is false.
    return Create ? Created(folder) : folder;
}

std::string GetLauncherFolder(const std::string& AppCode, const std::string& RootFolder)
{
    return Created(Join(GetAppFolder(AppCode, RootFolder), "Launcher"));
}

std::string GetLauncherLogsFolder(const std::string& AppCode, const std::string& RootFolder)
{
    return Created(Join(GetLauncherFolder(AppCode, RootFolder), "Logs"));
}

namespace {

using GetModuleFileNameExAProc = DWORD(WINAPI*)(HANDLE, HMODULE, LPSTR, DWORD);

// Passed to CheckWindow through LPARAM. found starts as INVALID_WINDOW and holds the matching
// window once the search stops.
struct WindowSearch {
    std::string exePath;
    GetModuleFileNameExAProc getModuleFileNameEx;
    HWND found;
};

BOOL CALLBACK CheckWindow(HWND window, LPARAM data) noexcept
{
    auto* search = reinterpret_cast<WindowSearch*>(data);
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    // A window whose process cannot be opened is skipped, and the enumeration goes on.
    rtl::KernelHandle process(OpenProcess(PROCESS_ALL_ACCESS, FALSE, processId));
    if (!process)
        return TRUE;
    // At most 256 characters are requested, and the extra byte keeps the string terminated.
    char path[257] = {};
    const DWORD n = search->getModuleFileNameEx(process.get(), nullptr, path, 256);
    if (n == 0)
        return TRUE;
    // Returning FALSE stops EnumWindows at the first match.
    if (lstrcmpiA(path, search->exePath.c_str()) == 0 && IsWindowVisible(window)) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

HWND FindVisibleWindowOfExe(const std::string& ExePath)
{
    // A missing file answers INVALID_WINDOW before any window is enumerated.
    if (!rtl::FileExists(ExePath))
        return INVALID_WINDOW;
    // psapi is loaded at run time. Without the library or its entry point, the search answers
    // INVALID_WINDOW.
    rtl::ModuleHandle psapi(LoadLibraryA("psapi.dll"));
    if (!psapi)
        return INVALID_WINDOW;
    auto proc = reinterpret_cast<GetModuleFileNameExAProc>(ProcAddress(psapi.get(), "GetModuleFileNameExA"));
    if (proc == nullptr)
        return INVALID_WINDOW;
    WindowSearch search{ExePath, proc, INVALID_WINDOW};
    EnumWindows(CheckWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
}
