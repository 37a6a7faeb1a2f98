// One product's install configuration and, later in this unit, the update
// workflow that owns it.
#pragma once

#include <string>

// Limits of every transfer of the launch road (the product's files and the
// library's own update), in seconds: a server that says nothing for Timeout
// seconds (while connecting, sending or receiving) ends the transfer as a
// failed one; a configuration file or connection profile may take
// FileDeadline seconds in all, an archive ArchiveDeadline seconds.
struct TzrTransferLimits {
    int Timeout;
    int FileDeadline;
    int ArchiveDeadline;
};
constexpr TzrTransferLimits kLaunchTransferLimits{30, 120, 7200};
// The limits in force: kLaunchTransferLimits unless a test changed them.
const TzrTransferLimits& LaunchTransferLimits() noexcept;
// For tests only (they cannot wait for the real limits): other limits for
// this process.
void SetLaunchTransferLimitsForTests(const TzrTransferLimits& Limits) noexcept;

// Levels of the launcher workflow's notifications.
enum TzrNotifyLevel : int {
    nlInfo = 0,    // an Information entry in the log only
    nlError = 1,   // the host's ShowError, an Error entry, the launch counts as failed
    nlStatus = 2,  // the host's status line and an Information entry
};

// What a configuration needs of its owner (the product's update object):
// notifications by level (TzrNotifyLevel) and the protocol text of the
// server ("http" or "file").
class TzrConfigurationOwner {
public:
    virtual void Notify(const std::string& p_Msg, int p_Level) = 0;
    virtual std::string GetProtocol() const = 0;

protected:
    ~TzrConfigurationOwner() = default;
};

// The install configuration of one product: which zip to fetch, its version,
// the executable, and whether to ask before updating. Read from the server's
// .cnf files (loading several files into one object merges them, the later
// file winning key by key) and from the local settings copy; written to that
// copy after an install. Booleans are stored as "1"/"0".
class TzrConfiguration {
public:
    // A null owner fails the assertion "Parameter p_Owner found nil.".
    explicit TzrConfiguration(TzrConfigurationOwner* p_Owner);
    virtual ~TzrConfiguration() = default;

    std::string BuildNo;
    std::string ConfirmationMessage;
    bool ConfirmBeforeUpdate = false;
    bool Loaded = false;
    std::string ConnectionProfileFileName;
    std::string Description;
    std::string ExeNameWithExtension;
    std::string InstallFolder;
    std::string MajorVersion;
    std::string MinorVersion;
    TzrConfigurationOwner* Owner;
    std::string ServerName;
    bool UpdateMandatory = true;
    std::string ApplicationInstallationZipFileName;

    // Empties the version, file and folder fields; UpdateMandatory := True,
    // ConfirmBeforeUpdate := False. ExeNameWithExtension and
    // ConfirmationMessage keep their values.
    void Clear();
    // Trimmed MajorVersion, MinorVersion and zip name all non-blank.
    bool IsValid() const;
    // The trimmed InstallFolder as a relative URL ("a/b/") under "http", else
    // as a folder path with a trailing backslash; blank stays blank.
    std::string GetInstallFolderPath() const;
    // Reads every key present in SectionName (found ignoring case); absent keys
    // leave their fields unchanged. False (with a notification) when the file
    // or the section is missing or reading fails.
    bool LoadFromIni(const std::string& FileName, const std::string& SectionName);
    bool SaveToIni(const std::string& FileName, const std::string& SectionName);
    // Notifies every field at level nlInfo.
    void LogParameters();

private:
    void Notify(const std::string& msg, int level) { Owner->Notify(msg, level); }
};

// ---------------------------------------------------------------------------
// The update workflow of one product.
//
// TzrUpdate brings one product up to date: at most once a day it fetches the
// product's configuration from the server (<ProductCode>.cnf below the apps
// URL, then Install.cnf from the install folder that file names), compares the
// offered version with the locally saved one, asks the host where required,
// downloads the product zip, installs it into the product's App folder (staged
// and checked whole first: see uclArchiveInstall), saves the new
// configuration locally and copies the connection profile. Every transfer
// has the limits of LaunchTransferLimits().
//
// Files (per-user folders of ulibFolders, for AppCode and RootFolder):
//   <product>\Downloads\            every downloaded file, under its server name
//   <product>\Launcher\Settings_<SafeFileName(AppName)>.ini   section AppCode
//   <product>\Launcher\update.ini   "UpdateDate"/"LastupdateDate"
//   <product>\App\                  the extracted product, DefaultConnectionSettings.ini
//   <product>\App.new\, App.old\    an install's staging folder and the replaced files,
//   <product>\App.incomplete       and its journal, there only while the install runs
//   <product>\App.lock             the product's lock (see uclProductFolder)
//
// Only one process works on the product's folders at a time: the recovery,
// the install, the copy of the connection profile and the start (from
// registering the associations to the shell start) each hold the product's
// lock, waiting at most ProductLockWait() for another launcher that holds it
// (the launcher object holds it around the whole launch, downloads
// included: these holds then share its hold).
// When it stays taken, the product counts as busy (ProductBusy) and the
// launch touches none of its folders. A new version is installed only when
// its zip holds the program its configuration names, and that program
// carries the signature the launch checks (kProductSigner).
//
// Server-supplied file names (the zip and the connection profile) must be
// plain file names: a name with a path separator, a drive colon or ".." is
// refused with an error, so nothing is ever written outside Downloads.
//
// Lifecycle: created by TzrVelmoraLauncher::Initialize, one per product code,
// and kept until the launcher is freed. All work runs on the host's thread;
// the host's cancel handler (CancelDownload) may be called from the message
// pump of a running transfer.

#include <functional>
#include <memory>

#include "Model_Files/uclArchiveInstall.h"
#include "Model_Files/uclProductFolder.h"

struct IzrLauncherForm;
namespace webtransfer {
class TWebTransfer;
}

// What the update workflow needs of its owner (the per-product launcher,
// TzrVelmoraLauncher): the notification hub, the host window (may be null),
// the product's display name, the host's title, and the three daily flags.
class TzrUpdateOwner {
public:
    // Level 1 an error, 2 a status line, others log only (TzrNotifyLevel).
    virtual void Notify(const std::string& p_Msg, int p_Level) = 0;
    virtual void SetHostTitle() = 0;
    virtual IzrLauncherForm* GetMainForm() const noexcept = 0;
    virtual const std::string& GetDisplayName() const noexcept = 0;
    // Whether today's checks are due: the server's configuration, the
    // update, the connection profile.
    virtual bool IsConfigurationCheckDue() const noexcept = 0;
    virtual bool IsUpdateCheckDue() const noexcept = 0;
    virtual bool IsConnectionProfileDue() const noexcept = 0;

protected:
    ~TzrUpdateOwner() = default;
};

// The signer whose signature the product's executable must carry.
constexpr const char kProductSigner[] = "Marquellon Corporation";

// <product>\Launcher\Settings_<SafeFileName(AppName)>.ini: the record of the
// installed version.
std::string LocalSettingsFileName(const std::string& AppCode, const std::string& AppName,
                                  const std::string& RootFolder);
// Whether the product is installed: its record names an executable that
// exists in App.
bool IsProductInstalled(const std::string& AppCode, const std::string& AppName, const std::string& RootFolder);
// The install of the product's App folder as the launch road makes it: its
// record is the local settings file, its lines go to Notify.
std::unique_ptr<TzrArchiveInstall> MakeProductInstall(const std::string& AppCode, const std::string& AppName,
                                                      const std::string& RootFolder, TzrArchiveInstall::TNotify Notify);

class TzrUpdate : public TzrConfigurationOwner {
public:
    // A null owner or a blank AppCode, UpdateInfFileName, Url or Protocol
    // raises "Parameter p_<Name> found nil." (in that order).
    TzrUpdate(TzrUpdateOwner* p_Owner, const std::string& p_AppCode, const std::string& p_AppName,
              const std::string& p_UpdateInfFileName, const std::string& p_Url, const std::string& p_Protocol,
              const std::string& p_RootFolder);
    virtual ~TzrUpdate();
    TzrUpdate(const TzrUpdate&) = delete;
    TzrUpdate& operator=(const TzrUpdate&) = delete;

    std::string AppCode;
    std::string AppName;  // AppCode when given blank
    std::unique_ptr<TzrConfiguration> LocalConfig;
    TzrUpdateOwner* Owner;
    std::string Protocol;
    std::unique_ptr<TzrConfiguration> ServerConfig;
    std::string UpdateInfFileName;
    std::string Url;
    std::string RootFolder;
    std::unique_ptr<webtransfer::TWebTransfer> WebTransfer;

    // TzrConfigurationOwner: forwarded to the owner (1 error, 2 status line,
    // others log only).
    void Notify(const std::string& p_Msg, int p_Level) override;
    std::string GetProtocol() const override { return Protocol; }

    // Loads the locally saved configuration and notifies what it found.
    void CheckPreviousInstall();
    // Loads the server configuration (once a day); True when it is loaded.
    bool Connect();
    bool IsExeInstalled();
    // Compares, confirms, downloads, extracts and saves; then reloads the
    // local configuration and copies the connection profile. A failed copy of
    // the profile raises.
    void CheckAndInstall();
    // Puts App back as it was when an install ended half-way (the process
    // ended while it ran), or completes one that ended after its commit, and
    // clears leftovers beside App; see uclArchiveInstall. rcBusy (and
    // ProductBusy) when another launcher kept the product's folders; rcFailed
    // (and Unsettled) when App may hold files of two versions.
    TzrArchiveInstall::TzrRecovery RecoverInterruptedInstall();
    // Why App may hold files of two versions, as the sentence the person
    // reads (an install cut short that could not be undone, by the last
    // recovery or by a failed install's own undo); empty when it holds one.
    // Such an App is neither checked, installed nor started.
    std::string Unsettled;
    // The product's lock, taken (waiting for another launcher as the
    // install does); null, with ProductBusy set, when it stayed taken.
    std::unique_ptr<TzrProductLock> HoldProduct();
    // Another launcher kept the product's folders past the wait.
    bool ProductBusy = false;
    // Tests only: the OnStep of this product's installs.
    std::function<void()> OnInstallStep;
    // <App folder>\<LocalConfig.ExeNameWithExtension>; empty without a name.
    std::string GetExePath();
    // One synchronous transfer of Url into TargetDir\TargetFileName (a
    // folder of the product's: a new file renamed into place, see
    // TzrDownloadFile), with the deadline of an archive or of a small file. A
    // failure clears the update date so that the next start checks again.
    bool DownloadFile(const std::string& p_Url, const std::string& p_TargetDir, const std::string& p_TargetFileName,
                      bool p_Archive = false);
    void CancelDownload() noexcept;

    // Transfer event handlers.
    void CopyProgress(webtransfer::TWebTransfer* Sender, int FileIndex, uint32_t Size, uint32_t TotalSize);
    void ConnectError(webtransfer::TWebTransfer* Sender);
    void CopyErrorInfo(webtransfer::TWebTransfer* Sender, int ErrorCode, const std::string& ErrorInfo);
    void URLNotFound(webtransfer::TWebTransfer* Sender, const std::string& p_Url);

    // Paths and URLs of this product.
    std::string GetAppsUrl() const;
    std::string GetDownloadsFolder() const;
    std::string GetAppFolder() const;
    std::string GetLocalSettingsFileName() const;
    std::string GetUpdateIniFileName() const;

private:
    bool LoadServerConfiguration(TzrConfiguration& Config, const std::string& BaseUrl, const std::string& FileName);
    // Downloads one configuration file of the server and loads it into
    // Config; a file that came but could not be loaded leaves its URL in
    // Unreadable.
    bool LoadServerFile(TzrConfiguration& Config, const std::string& Url, const std::string& FileName,
                        const std::string& DownloadedText, std::string& Unreadable);
    bool ConfirmInstall();
    // Whether the server's version differs from the installed one, or the
    // executable is missing.
    bool UpdateNeeded();
    // An install of App as this product makes it (record, status while it
    // waits for the lock).
    std::unique_ptr<TzrArchiveInstall> MakeInstall();
    // The status while another launcher holds the product.
    void NotifyWaiting();
    // Raises when the unpacked version has no program where its
    // configuration names it, or one without the signature.
    void CheckStagedProgram(const std::string& Staging);
    // False when the install steps stopped early (the connection profile is
    // then not copied).
    bool DownloadAndInstall();
    // Installs the downloaded zip into App; false when App cannot be made.
    bool InstallArchive(const std::string& ZipFile);
    // Sets Unsettled from what Install's recovery or undo could not put
    // back (its Obstacle).
    void NoteUnsettled(const TzrArchiveInstall& Install);
    void SaveInstalledConfiguration(const std::string& StagedRecord);
    void LoadLocalConfig();
    void CopyConnectionProfile();
    // Copies Source into the product folder as Target, a new file.
    void CopyIntoProduct(const std::string& Source, const std::string& Target);
    void ClearUpdateDate();
    // True for a plain file name; else an error is notified and False answered.
    bool CheckServerFileName(const std::string& Name);

    int transferErrors_ = 0;          // errors the transfer events notified, counted
    bool downloadCancelled_ = false;  // the last DownloadFile ended at the host's cancel
};

// Why a transfer of the road failed (the transfer component's
// FailureReason), as a sentence for a person; DuringBody: the failure came
// while the file's body was read. Empty when the system gave no reason.
std::string TransferFailureText(unsigned long Reason, bool DuringBody);

// A download's failure that the transfer raised while it wrote the file
// into Folder, as a sentence for a person (a full disk says so).
std::string DownloadWriteFailureText(const std::exception& Error, const std::string& Url, const std::string& Folder);

// Writes Date as the date of the day's check into update.ini at Path, a
// file of the product folder ProductFolder, as a new file renamed into
// place (TzrProductFolder::RewriteFile); raises when it cannot.
void WriteUpdateDate(const std::string& ProductFolder, const std::string& Path, const std::string& Date);

// The status while another launcher holds the product DisplayName.
std::string ProductWaitingText(const std::string& DisplayName);

// True when Name is a plain file name (not blank, no "\", "/" or ":", not "."
// or ".."): a name the server may choose for a file in Downloads.
bool IsPlainFileName(const std::string& Name);
