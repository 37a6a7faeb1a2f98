// The version record of the launcher library itself: which library version is
// installed locally (Launcher\Settings_Launcher.ini) and which one the server
// offers (autoUpdate/Install.cnf), with the name of the library's zip.
//
// Both files are Windows ini text, section "Configuration", keys
// "AppLauncherMajorVersion", "AppLauncherMinorVersion" and
// "AppLauncherInstallationZipFileName".
//
// Lifecycle: owned by the launcher object (TzrUpgradLauncher), which it logs
// through (TzrAppLauncherConfigLog). Loading and saving never raise: a
// failure is logged as Error entries (what failed, then the message) and
// answered False.
#pragma once

#include <string>

// Where a version record tells what failed: its owner's log.
class TzrAppLauncherConfigLog {
public:
    // Writes Msg as an Error entry.
    virtual void LogError(const std::string& Msg) = 0;

protected:
    ~TzrAppLauncherConfigLog() = default;
};

class TzrAppLauncherConfig {
public:
    // A null owner fails the assertion "Parameter p_Owner found nil.".
    explicit TzrAppLauncherConfig(TzrAppLauncherConfigLog* p_Owner);
    virtual ~TzrAppLauncherConfig() = default;
    TzrAppLauncherConfig(const TzrAppLauncherConfig&) = delete;
    TzrAppLauncherConfig& operator=(const TzrAppLauncherConfig&) = delete;

    std::string MajorVersion;
    std::string MinorVersion;
    std::string ZipFileName;

    // Empties the two versions (the zip name stays).
    void Clear();
    // False when the file does not exist or holds no section "Configuration"
    // (logged); otherwise reads the three keys (absent keys read as "").
    bool LoadFromIni(const std::string& FileName);
    // Writes the zip name, then the major and the minor version.
    bool SaveToIni(const std::string& FileName);

private:
    TzrAppLauncherConfigLog* Owner;
};
