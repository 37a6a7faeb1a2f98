// The launcher's per-user folder tree and the search for a running product's
// window.
//
//   <web-apps root>   = <user app-data folder>\Velmora Web Apps
//   <site folder>     = <web-apps root>\<SafeFileName(RootFolder)>   (the root when RootFolder is blank)
//   <product folder>  = <site folder>\<SafeFileName(AppCode)>
//     Downloads, App, Launcher, Launcher\Logs
//
// Every getter answers its path without a trailing backslash and creates the
// folder with all missing parents (the App folder only when asked). Without any
// app-data folder the tree starts at relative paths.
#pragma once

#include <windows.h>

#include <string>

// Known folders; each is empty on failure.
std::string GetLocalAppDataLowFolder();
std::string GetLocalAppDataFolder();
std::string GetRoamingAppDataFolder();
std::string GetAppDataFolder();

std::string GetWebAppsRootFolder();
std::string GetSiteFolder(const std::string& RootFolder);
// Empty when AppCode is blank.
std::string GetAppFolder(const std::string& AppCode, const std::string& RootFolder);
std::string GetAppDownloadsFolder(const std::string& AppCode, const std::string& RootFolder);
std::string GetAppInstallFolder(const std::string& AppCode, const std::string& RootFolder, bool Create);
std::string GetLauncherFolder(const std::string& AppCode, const std::string& RootFolder);
std::string GetLauncherLogsFolder(const std::string& AppCode, const std::string& RootFolder);

// The first visible top-level window whose process runs the executable
// ExePath (compared ignoring case); INVALID_WINDOW when the file does not exist
// or no such window is found.
inline const HWND INVALID_WINDOW = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1));
HWND FindVisibleWindowOfExe(const std::string& ExePath);

// Unit start-up: resolves the shell's optional entry points. Runs at library
// load, under the loader lock: it only looks up modules already loaded.
void ulibFolders_Initialize();
void ulibFolders_Finalize();
