// The launcher object that the host drives through IzrLauncher: it reads
// Config.ini from the launcher directory, starts the library's log, derives the
// server URL and keeps the once-a-day update date. IsUpdateCheckDue,
// CheckLauncherUpdate and Launch each hold the product's lock
// (TzrProductLock) to their end, so that a second launcher started meanwhile
// waits for this one, for its downloads too.
//
// Lifecycle: created by the export GetLauncherInterface, one per call, and
// handed out with one reference; the host's last Release frees it. Every
// interface method runs to completion on the caller's thread and lets no C++
// exception out: failures become the method's result (and, for Initialize,
// the text of GetLastErrorMessage); SetMainForm with a null form raises the
// structured exception ZR_EXCEPTION_GENERAL of the public header.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "VelmoraLauncher.h"
#include "rtl/Interfaced.h"

namespace rtl {
class TMemIniFile;
}
#include "Model_Files/uclAppLauncherConfig.h"

class TzrLogFileWriter;
class TzrProductLock;
class TzrVelmoraLauncher;

class TzrUpgradLauncher : public rtl::TInterfaced<IzrLauncher>, public TzrAppLauncherConfigLog {
public:
    explicit TzrUpgradLauncher(const std::string& p_LauncherDir);
    ~TzrUpgradLauncher() override;

    // IzrLauncher.
    zrBool __stdcall Launch() override;
    void __stdcall SetMainForm(IzrLauncherForm* Form) override;
    void __stdcall CheckLauncherUpdate(BSTR* Result) override;
    void __stdcall GetLogFileName(BSTR* Result) override;
    zrBool __stdcall Initialize() override;
    void __stdcall GetSupportMail(BSTR* Result) override;
    void* __stdcall GetSelf() override;
    zrBool __stdcall IsUpdateCheckDue() override;
    void __stdcall GetLauncherDllPath(BSTR* Result) override;
    void __stdcall GetProductName(BSTR* Result) override;
    const char* __stdcall GetLastErrorMessage() override;

    // The same operations for callers inside the library (they may raise).
    bool DoInitialize();
    bool DoIsUpdateCheckDue();
    std::string DoGetLogFileName() const;
    std::string DoGetLauncherDllPath() const;
    std::string DoGetProductName() const;
    // The library's own update: the path of the downloaded library zip when
    // the server offers another version and what came is an archive (its
    // directory readable), else "" (see CheckLauncherUpdate).
    std::string DoCheckLauncherUpdate();

    // Fetches one file into TargetDir\TargetFileName, a folder of the
    // product's (a new file renamed into place, see TzrDownloadFile; HTTP
    // with a cache-busting suffix when BaseProtocol names http, else a file
    // copy), with the
    // launch road's transfer limits for an archive or a small file. On
    // failure the day's update date is cleared so that the next start tries
    // again.
    bool DownloadFile(const std::string& Url, const std::string& TargetDir, const std::string& TargetFileName,
                      bool Archive = false);

    // Runs the per-product launcher (created on the first call): Initialize,
    // then Launch. Any exception refreshes the host title and answers False.
    bool DoLaunch();

    // Levels of Log.
    enum TzrLogLevel : int {
        llError = 0,        // an Error entry
        llInformation = 1,  // an Information entry (as any other level)
    };
    // Writes Msg to the log (when it exists) with an empty act type: as an
    // Error entry for llError, as Information for any other level; flushes.
    // Never calls the host window.
    void Log(const std::string& Msg, int Level);
    // TzrAppLauncherConfigLog: Log(Msg, llError).
    void LogError(const std::string& Msg) override { Log(Msg, llError); }
    // A status line of the library's own update: the host window's status
    // text (when a form was handed in) and an Information entry, so that a
    // slow check says what it waits for.
    void Status(const std::string& Msg);

    // The server URL built from its parts (see Initialize).
    static std::string BuildServerUrl(const std::string& BaseProtocol, const std::string& BaseWebSiteName,
                                      const std::string& BasePort, const std::string& BaseLauncherPath);

    // State, in the order of the launcher's data model.
    std::unique_ptr<rtl::TMemIniFile> ConfigIni;
    std::string ProductCode;
    std::string ConfigFileName;
    std::string AppName;
    std::string ProductName;
    std::string ServerUrl;
    std::string BaseProtocol;
    std::string Hostname, Href, Host, Port, Pathname, Protocol;  // browser location; only Pathname is filled
    bool CreateAppShortcut = true;
    std::string ShortcutName;
    std::string SupportMail;
    IzrLauncherForm* MainForm = nullptr;  // counted reference
    std::string BasePort;
    std::string BaseWebSiteName;
    std::string BaseLauncherPath;
    std::string FullyQualifiedUrl;
    std::unique_ptr<TzrAppLauncherConfig> LocalLauncherConfig;
    std::unique_ptr<TzrAppLauncherConfig> ServerLauncherConfig;
    std::unique_ptr<TzrLogFileWriter> LogWriter;
    std::unique_ptr<TzrVelmoraLauncher> Launcher;  // freed first: it logs while it stops
    std::string LauncherDir;
    std::string RootFolder;
    std::string PreviousUpdateDate;
    bool UpdateCheckDue = true;
    std::string LastErrorMessage;
    bool CloudMode = false;
    std::string UpdateIniPath;
    // Another launcher kept the product's folders past the wait when the
    // update check looked (the launch then touches none of them).
    bool ProductBusy = false;

private:
    // Where the boundary guard of the interface methods records what it
    // swallows: the launcher's log (false when there is none yet).
    struct LogRecorder {
        TzrUpgradLauncher* Owner;
        bool operator()(const std::string& line) const;
    };
    LogRecorder Recorder() noexcept { return LogRecorder{this}; }
    std::string ConfigIniPath() const;
    // Why the product's folders lie too deep for the launcher's own files
    // (a sentence naming ConfigPath); empty when they do not.
    std::string FolderDepthFailure(const std::string& ConfigPath) const;
    // The product's lock, taken (Waiting runs when another launcher holds
    // it); null when it stayed taken (Failure empty) or could not be taken
    // (Failure tells why).
    std::unique_ptr<TzrProductLock> HoldProduct(const std::function<void()>& Waiting, std::string& Failure);
    void StartLog();
    void ReadParameters(const std::string& path);
    bool IsHttpProtocol() const;
    std::string LauncherUpdateFolderUrl() const;
    bool IsLauncherUpdateNeeded();
    void ClearUpdateDate();

    // The copy handed out by GetLastErrorMessage.
    std::string lastErrorAnswer_;
};
