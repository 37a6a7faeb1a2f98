// The library's own update: the version record of the launcher library
// (TzrAppLauncherConfig) and the once-a-day check that downloads a newer
// library zip for the host to install.
//
// Files: the server's Install.cnf in <server URL>/autoUpdate/ (downloaded into
// the product's Downloads folder), and the local record
// <product>\Launcher\Settings_Launcher.ini; section "Configuration", keys
// "AppLauncherInstallationZipFileName", "AppLauncherMajorVersion",
// "AppLauncherMinorVersion".
//
// The launcher object owns two records (local and server) and hands what the
// check reads of it in a TzrLauncherUpdateContext. Everything runs on the
// caller's thread; failures are logged and answered by the results.
#pragma once

#include <functional>
#include <string>

// Writes one log line: level 0 as an Error entry, any other as Information.
using TzrLauncherLogProc = std::function<void(const std::string& Msg, int Level)>;

class TzrAppLauncherConfig {
public:
    explicit TzrAppLauncherConfig(TzrLauncherLogProc p_Owner);
    virtual ~TzrAppLauncherConfig() = default;

    std::string MajorVersion;
    std::string MinorVersion;
    std::string ZipFileName;

    // Empties the two versions.
    void Clear();
    // False for a missing file; absent keys read "". A failure is logged as an
    // error and answers False.
    bool LoadFromIni(const std::string& FileName);
    bool SaveToIni(const std::string& FileName);

private:
    TzrLauncherLogProc Log;
};

// What the self-update reads of the launcher object.
struct TzrLauncherUpdateContext {
    TzrLauncherLogProc Log;
    std::string ServerUrl;
    std::string BaseProtocol;
    std::string ProductCode;
    std::string RootFolder;
    std::string UpdateIniPath;
    bool UpdateCheckDue = true;
};

// <server URL>/autoUpdate/ ("http" in BaseProtocol, in any letter case) or the
// URL without one trailing "/" + "/autoUpdate/".
std::string LauncherUpdateFolder(const TzrLauncherUpdateContext& Context);

// One synchronous transfer with a fresh transfer component (cache-busting
// suffix on HTTP URLs only). A failure clears the update date in update.ini.
bool LauncherDownloadFile(const TzrLauncherUpdateContext& Context, const std::string& Url,
                          const std::string& TargetDir, const std::string& TargetFileName);

// Once a day: compares Local (from Settings_Launcher.ini) with Server (from the
// server's Install.cnf); when they differ, downloads the library zip into
// Downloads, saves Server as Settings_Launcher.ini and answers the zip's path.
// Empty when nothing was downloaded. A zip name that is not a plain file name
// is refused.
std::string CheckLauncherUpdate(const TzrLauncherUpdateContext& Context, TzrAppLauncherConfig& Local,
                                TzrAppLauncherConfig& Server);
