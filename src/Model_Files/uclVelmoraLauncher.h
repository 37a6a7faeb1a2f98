// The per-product launcher: it creates the product's TzrUpdate, checks the
// server, installs updates, registers the product's document extensions and
// URL protocol from App\FileAssociations.xml, reads the command line, and
// then hands the command line to a running instance of the product, brings
// that instance to the front, or starts the product after checking its
// signer. It is the notification hub of the workflow: every message goes to
// the log, status lines (level 2) and errors (level 1) also to the host window.
//
// Lifecycle: created by the launcher object on its first Launch and kept for
// its lifetime; owns one TzrUpdate per product code. Initialize and Launch
// guard themselves with Busy, cleared on every way out; exceptions raised
// inside pass to the caller.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Model_Files/uclUpdate.h"
#include "VelmoraLauncher.h"

class TzrLogFileWriter;

struct TzrBrowserLocationRec {
    std::string Hostname;
    std::string Href;
    std::string Host;
    std::string Port;
    std::string Pathname;
    std::wstring Protocol;
};

class TzrVelmoraLauncher : public TzrUpdateOwner {
public:
    TzrVelmoraLauncher();
    virtual ~TzrVelmoraLauncher();
    TzrVelmoraLauncher(const TzrVelmoraLauncher&) = delete;
    TzrVelmoraLauncher& operator=(const TzrVelmoraLauncher&) = delete;

    std::vector<std::pair<std::string, std::unique_ptr<TzrUpdate>>> Updates;  // keyed by product code
    bool Busy = false;
    TzrLogFileWriter* LogWriter = nullptr;  // not owned
    std::function<void(TzrVelmoraLauncher* Sender)> OnUpdateAdded;
    std::string DisplayName;
    std::string BaseUrl;
    bool Failed = false;
    std::string RootFolder;
    std::string AppCode;
    bool CheckConfiguration = true;
    bool CheckForUpdate = true;
    bool CheckConnectionProfile = true;
    std::string LauncherDir;
    // Another launcher kept the product's folders past the wait (found by
    // the launcher object's update check): the launch touches none of them.
    bool ProductBusy = false;

    // The host window (counted reference, may be null).
    IzrLauncherForm* GetMainForm() const noexcept override { return MainForm; }
    void SetMainForm(IzrLauncherForm* Form) noexcept;

    // TzrUpdateOwner: the display name and the daily flags above.
    const std::string& GetDisplayName() const noexcept override { return DisplayName; }
    bool IsConfigurationCheckDue() const noexcept override { return CheckConfiguration; }
    bool IsUpdateCheckDue() const noexcept override { return CheckForUpdate; }
    bool IsConnectionProfileDue() const noexcept override { return CheckConnectionProfile; }

    // Level 1: Failed, host title, ShowError, log entry "Error"; level 2:
    // SetStatusText and an Information entry; others: Information entry.
    void Notify(const std::string& Msg, int Level) override;
    void SetHostTitle() override;
    void Initialize(const std::string& p_AppCode, const std::string& ConfigFileName, const std::string& AppName,
                    const std::string& p_BaseUrl, const std::string& Protocol, const std::string& p_RootFolder,
                    const TzrBrowserLocationRec& Location);
    // True exactly when the product was started (an error notified on the
    // way, such as a failed update, does not change that); False when it was
    // not, also when a running instance got the command line or the front.
    bool Launch(const std::string& p_AppCode, const std::string& ShortcutName, bool CreateShortcut);

    // The TzrUpdate of a product code, or null.
    TzrUpdate* FindUpdate(const std::string& Code) const;
    // The full path of the current log file ("" without a log).
    std::string GetLogFileName() const;
    // "Velmora Launcher 3" + decimal separator + "2".
    static std::string HostTitle();

private:
    IzrLauncherForm* MainForm = nullptr;

    void DeriveFromLocation(const TzrBrowserLocationRec& Location, std::string& Url, std::string& Protocol);
    // Initialize's steps: the parameter lines, and the new product's
    // previous install and server check.
    void NotifyParameters(const std::string& ConfigFileName, const std::string& AppName, const std::string& Protocol,
                          const TzrBrowserLocationRec& Location);
    void PrepareUpdate(TzrUpdate& Update);
    void RegisterAssociations(TzrUpdate& Update);
    bool ReadSwitches(TzrUpdate& Update, std::string& LaunchParams, std::string& HandOff);
    void CreateShortcut(const std::string& Target, const std::string& Name);
    // Launch's last steps: a running instance gets the hand-off text or the
    // front; otherwise the product starts (shortcut, signer, shell), True
    // when it did.
    void ActivateRunningInstance(HWND Window, const std::string& HandOff);
    bool StartProduct(TzrUpdate& Update, const std::string& Exe, const std::string& LaunchParams,
                      const std::string& ShortcutName, bool CreateShortcut);
};
