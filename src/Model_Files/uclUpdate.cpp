#include "Model_Files/uclUpdate.h"

#include <windows.h>
#include <wininet.h>

#include <cmath>

#include "Model_Files/uclArchiveInstall.h"
#include "VelmoraLauncher.h"
#include "framework/ulibCodeSignVerifyAPIMethods.h"
#include "framework/ulibFolders.h"
#include "framework/ulibUtils.h"
#include "webtransfer/WebTransfer.h"

#include "framework/uclBaseClasses.h"
#include "framework/uclIniFile.h"
#include "rtl/FileUtils.h"
#include "rtl/StringList.h"
#include "rtl/SysUtils.h"

using rtl::Trim;

namespace {

// The configuration's ini keys and fields, in the order SaveToIni writes
// them (that order shows in a new settings file). A flag's Default is its
// value after Clear and what a value that does not parse reads as; Clear
// empties the text fields marked Cleared.
struct TzrConfigurationField {
    const char* Key;
    std::string TzrConfiguration::*Text;
    bool TzrConfiguration::*Flag;
    bool Default;
    bool Cleared;
};

const TzrConfigurationField kConfigurationFields[] = {
    {"ApplicationInstallationZipFileName", &TzrConfiguration::ApplicationInstallationZipFileName, nullptr, false, true},
    {"MajorVersion", &TzrConfiguration::MajorVersion, nullptr, false, true},
    {"MinorVersion", &TzrConfiguration::MinorVersion, nullptr, false, true},
    {"BuildNo", &TzrConfiguration::BuildNo, nullptr, false, true},
    {"Description", &TzrConfiguration::Description, nullptr, false, true},
    {"UpdateMandatory", nullptr, &TzrConfiguration::UpdateMandatory, true, true},
    {"ConfirmBeforeUpdate", nullptr, &TzrConfiguration::ConfirmBeforeUpdate, false, true},
    {"ConnectionProfileFileName", &TzrConfiguration::ConnectionProfileFileName, nullptr, false, true},
    {"ExeNameWithExtension", &TzrConfiguration::ExeNameWithExtension, nullptr, false, false},
    {"ConfirmationMessage", &TzrConfiguration::ConfirmationMessage, nullptr, false, false},
    {"InstallFolder", &TzrConfiguration::InstallFolder, nullptr, false, true},
    {"ServerName", &TzrConfiguration::ServerName, nullptr, false, true},
};

}  // namespace

TzrConfiguration::TzrConfiguration(TzrConfigurationOwner* p_Owner) : Owner(p_Owner)
{
    ZR_ASSERT_PARAM(p_Owner, "Owner", "Model_Files\\uclUpdate");
}

void TzrConfiguration::Clear()
{
    for (const TzrConfigurationField& field : kConfigurationFields) {
        if (field.Flag != nullptr)
            this->*field.Flag = field.Default;
        else if (field.Cleared)
            (this->*field.Text).clear();
    }
}

bool TzrConfiguration::IsValid() const
{
    return !Trim(MajorVersion).empty() && !Trim(MinorVersion).empty() &&
           !Trim(ApplicationInstallationZipFileName).empty();
}

std::string TzrConfiguration::GetInstallFolderPath() const
{
    std::string folder = Trim(InstallFolder);
    if (folder.empty())
        return folder;
    if (rtl::SameText(Owner->GetProtocol(), "http"))
        return rtl::StringReplace(folder, "\\", "/", rtl::rfReplaceAll) + "/";
    folder = rtl::StringReplace(folder, "/", "\\", rtl::rfReplaceAll);
    return rtl::IncludeTrailingPathDelimiter(folder);
}

bool TzrConfiguration::LoadFromIni(const std::string& FileName, const std::string& SectionName)
{
    Notify("Loading configuration from ini file..", nlInfo);
    if (!rtl::FileExists(FileName)) {
        Notify("Configuration file not found at: " + FileName, nlInfo);
        return false;
    }
    try {
        TzrIni ini(FileName);
        rtl::TStringList sections;
        ini.ReadSections(sections);
        bool found = false;
        for (int i = 0; i < sections.Count() && !found; ++i)
            found = rtl::SameText(sections[i], SectionName);
        if (!found) {
            Notify("Section \"" + SectionName + "\" does not exists in configuration file.", nlInfo);
            return false;
        }
        for (const TzrConfigurationField& field : kConfigurationFields) {
            if (!ini.ValueExists(SectionName, field.Key))
                continue;
            if (field.Flag != nullptr)
                this->*field.Flag = ini.ReadBool(SectionName, field.Key, field.Default);
            else
                this->*field.Text = ini.ReadString(SectionName, field.Key, this->*field.Text);
        }
        return true;
    } catch (const std::exception& e) {
        Notify("Following error occured while loading settings from ini file \"" + FileName + "\".", nlError);
        Notify(e.what(), nlError);
        return false;
    }
}

bool TzrConfiguration::SaveToIni(const std::string& FileName, const std::string& SectionName)
{
    Notify("Saving configuration to ini file...", nlInfo);
    try {
        zrCheckStringParam(FileName, "IniFileName");
        zrCheckStringParam(SectionName, "SectionName");
        TzrIni ini(FileName);
        for (const TzrConfigurationField& field : kConfigurationFields) {
            if (field.Flag != nullptr)
                ini.WriteBool(SectionName, field.Key, this->*field.Flag);
            else
                ini.WriteString(SectionName, field.Key, this->*field.Text);
        }
        return true;
    } catch (const std::exception& e) {
        Notify("Following error occured while saving settings to ini file \"" + FileName + "\".", nlError);
        Notify(e.what(), nlError);
        return false;
    }
}

void TzrConfiguration::LogParameters()
{
    auto yesNo = [](bool value) { return std::string(value ? "True" : "False"); };
    Notify("Configuration Parameters:", nlInfo);
    Notify("  ExeName              :" + ExeNameWithExtension, nlInfo);
    Notify("  InstallFolder        :" + InstallFolder, nlInfo);
    Notify("  ZipFileName          :" + ApplicationInstallationZipFileName, nlInfo);
    Notify("  Servername           :" + ServerName, nlInfo);
    Notify("  MajorVersion         :" + MajorVersion, nlInfo);
    Notify("  MinorVersion         :" + MinorVersion, nlInfo);
    Notify("  BuildNo              :" + BuildNo, nlInfo);
    Notify("  Description          :" + Description, nlInfo);
    Notify("  UpdateMandatory      :" + yesNo(UpdateMandatory), nlInfo);
    Notify("  ConfirmBeforeUpdate  :" + yesNo(ConfirmBeforeUpdate), nlInfo);
    Notify("  ConnectionProfileName:" + ConnectionProfileFileName, nlInfo);
    Notify("  ConfirmationMsg      :" + ConfirmationMessage, nlInfo);
}

// ---------------------------------------------------------------------------
// TzrUpdate

namespace {

void __stdcall CancelThunk(void* Data) { static_cast<TzrUpdate*>(Data)->CancelDownload(); }

std::string VersionText(const TzrConfiguration& Config)
{
    return Config.MajorVersion + rtl::FormatSettings().DecimalSeparator + Config.MinorVersion;
}

// A new version refused before it replaced anything (its program missing,
// or without the signature); the text is the sentence the person reads.
class EzrBadBuild : public rtl::Exception {
public:
    using Exception::Exception;
    const char* ClassName() const noexcept override { return "EzrBadBuild"; }
};

}  // namespace

namespace {

TzrTransferLimits transferLimits = kLaunchTransferLimits;

}  // namespace

const TzrTransferLimits& LaunchTransferLimits() noexcept { return transferLimits; }

void SetLaunchTransferLimitsForTests(const TzrTransferLimits& Limits) noexcept { transferLimits = Limits; }

std::string TransferFailureText(unsigned long Reason, bool DuringBody)
{
    switch (Reason) {
    case 0:
        return std::string();
    case ERROR_INTERNET_TIMEOUT:
        return DuringBody ? "The server sent the file too slowly." : "The server did not answer in time.";
    case ERROR_INTERNET_CANNOT_CONNECT:
        return "The server cannot be reached.";
    case ERROR_INTERNET_NAME_NOT_RESOLVED:
        return "The server's name is not known.";
    case ERROR_INTERNET_CONNECTION_ABORTED:
    case ERROR_INTERNET_CONNECTION_RESET:
    case ERROR_HTTP_INVALID_SERVER_RESPONSE:
        return DuringBody ? "The server closed the connection before the whole file came."
                          : "The server closed the connection without answering.";
    default:
        return Trim(webtransfer::WinInetErrorText(Reason));
    }
}

std::string DownloadWriteFailureText(const std::exception& Error, const std::string& Url, const std::string& Folder)
{
    const auto* io = dynamic_cast<const rtl::EInOutError*>(&Error);
    if (io != nullptr && (io->ErrorCode() == ERROR_DISK_FULL || io->ErrorCode() == ERROR_HANDLE_DISK_FULL))
        return "There is not enough space on the disk to download \"" + Url + "\" into \"" + Folder +
               "\". Free some space and start again.";
    return Error.what();
}

void WriteUpdateDate(const std::string& ProductFolder, const std::string& Path, const std::string& Date)
{
    const TzrProductFolder folder(rtl::StringToWide(ProductFolder));
    if (!folder.RewriteFile(rtl::StringToWide(Path), [&](const std::string& NewFile) {
            TzrIni(NewFile).WriteString("UpdateDate", "LastupdateDate", Date);
            return true;
        }))
        throw rtl::Exception(ProductFileFailureText(Path, GetLastError()));
}

std::string ProductWaitingText(const std::string& DisplayName)
{
    return DisplayName + " is being installed or updated by another launcher. Waiting until that has finished...";
}

bool IsPlainFileName(const std::string& Name)
{
    if (Trim(Name).empty() || Name == "." || Name == "..")
        return false;
    return Name.find_first_of("\\/:") == std::string::npos;
}

TzrUpdate::TzrUpdate(TzrUpdateOwner* p_Owner, const std::string& p_AppCode, const std::string& p_AppName,
                     const std::string& p_UpdateInfFileName, const std::string& p_Url, const std::string& p_Protocol,
                     const std::string& p_RootFolder)
    : Owner(p_Owner)
{
    if (p_Owner == nullptr)
        throw rtl::Exception(zrParamNilText("Owner"));
    zrCheckStringParam(p_AppCode, "AppCode");
    zrCheckStringParam(p_UpdateInfFileName, "UpdateInfFileName");
    zrCheckStringParam(p_Url, "Url");
    zrCheckStringParam(p_Protocol, "Protocol");
    AppCode = p_AppCode;
    AppName = Trim(p_AppName).empty() ? p_AppCode : p_AppName;
    UpdateInfFileName = p_UpdateInfFileName;
    Url = p_Url;
    Protocol = p_Protocol;
    RootFolder = p_RootFolder;

    WebTransfer = std::make_unique<webtransfer::TWebTransfer>(nullptr);
    WebTransfer->ShowCompletion = false;
    WebTransfer->ShowOpenFile = false;
    WebTransfer->ShowOpenFolder = false;
    WebTransfer->ShowDialog = true;
    WebTransfer->ShowFileName = true;
    WebTransfer->ShowServer = true;
    WebTransfer->ShowTime = true;
    WebTransfer->OnConnectError = [this](webtransfer::TWebTransfer* sender) { ConnectError(sender); };
    WebTransfer->OnError = [](webtransfer::TWebTransfer*, int) {};
    WebTransfer->OnErrorInfo = [this](webtransfer::TWebTransfer* sender, int code, const std::string& info) {
        CopyErrorInfo(sender, code, info);
    };
    WebTransfer->OnURLNotFound = [this](webtransfer::TWebTransfer* sender, const std::string& url) {
        URLNotFound(sender, url);
    };
    WebTransfer->OnCopyDone = [](webtransfer::TWebTransfer*) {};
    WebTransfer->OnCopyProgress = [this](webtransfer::TWebTransfer* sender, int index, uint32_t size, uint32_t total) {
        CopyProgress(sender, index, size, total);
    };
    ServerConfig = std::make_unique<TzrConfiguration>(this);
    LocalConfig = std::make_unique<TzrConfiguration>(this);
    if (IzrLauncherForm* form = Owner->GetMainForm())
        form->SetCancelHandler(TzrCancelHandler{&CancelThunk, this});
}

TzrUpdate::~TzrUpdate() = default;

void TzrUpdate::Notify(const std::string& p_Msg, int p_Level) { Owner->Notify(p_Msg, p_Level); }

std::string TzrUpdate::GetAppsUrl() const
{
    if (Protocol == "http")
        return Url + "/apps/";
    std::string base = Url;
    if (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + "/apps/";
}

std::string TzrUpdate::GetDownloadsFolder() const { return GetAppDownloadsFolder(AppCode, RootFolder); }

std::string TzrUpdate::GetAppFolder() const { return GetAppInstallFolder(AppCode, RootFolder, false); }

std::string LocalSettingsFileName(const std::string& AppCode, const std::string& AppName, const std::string& RootFolder)
{
    return IncludeBackslash(GetLauncherFolder(AppCode, RootFolder)) + "Settings_" + SafeFileName(AppName) + ".ini";
}

bool IsProductInstalled(const std::string& AppCode, const std::string& AppName, const std::string& RootFolder)
{
    const std::string settings = LocalSettingsFileName(AppCode, AppName, RootFolder);
    if (!rtl::FileExists(settings))
        return false;
    try {
        const std::string exe = Trim(TzrIni(settings).ReadString(AppCode, "ExeNameWithExtension", ""));
        return !exe.empty() && rtl::FileExists(IncludeBackslash(GetAppInstallFolder(AppCode, RootFolder, false)) + exe);
    } catch (const std::exception&) {
        return false;
    }
}

std::unique_ptr<TzrArchiveInstall> MakeProductInstall(const std::string& AppCode, const std::string& AppName,
                                                      const std::string& RootFolder, TzrArchiveInstall::TNotify Notify)
{
    auto install =
        std::make_unique<TzrArchiveInstall>(GetAppInstallFolder(AppCode, RootFolder, false), std::move(Notify));
    install->RecordFile = LocalSettingsFileName(AppCode, AppName, RootFolder);
    return install;
}

std::string TzrUpdate::GetLocalSettingsFileName() const { return LocalSettingsFileName(AppCode, AppName, RootFolder); }

std::string TzrUpdate::GetUpdateIniFileName() const
{
    return IncludeBackslash(GetLauncherFolder(AppCode, RootFolder)) + "update.ini";
}

std::string TzrUpdate::GetExePath()
{
    if (LocalConfig->ExeNameWithExtension.empty())
        return std::string();
    return IncludeBackslash(GetAppFolder()) + LocalConfig->ExeNameWithExtension;
}

bool TzrUpdate::IsExeInstalled()
{
    const std::string exe = GetExePath();
    return !exe.empty() && rtl::FileExists(exe);
}

void TzrUpdate::CancelDownload() noexcept { WebTransfer->CancelCopy(); }

// --- Transfer ----------------------------------------------------------------

void TzrUpdate::ClearUpdateDate()
{
    Notify("Clearing the last update date.", nlInfo);
    const std::string path = GetUpdateIniFileName();
    try {
        WriteUpdateDate(::GetAppFolder(AppCode, RootFolder), path, "");
    } catch (const std::exception& e) {
        Notify("Unable to read/write \"" + path + "\" due to following error: " + e.what(), nlInfo);
    }
}

bool TzrUpdate::DownloadFile(const std::string& p_Url, const std::string& p_TargetDir,
                             const std::string& p_TargetFileName, bool p_Archive)
{
    downloadCancelled_ = false;
    // The transfer writes a new file beside the target, put in place once
    // it came whole.
    TzrDownloadFile target(::GetAppFolder(AppCode, RootFolder), p_TargetDir, p_TargetFileName);
    const bool keepDialog = WebTransfer->ShowDialog;
    WebTransfer->ShowDialog = false;
    const TzrTransferLimits& limits = LaunchTransferLimits();
    WebTransfer->Timeout = limits.Timeout;
    WebTransfer->Deadline = p_Archive ? limits.ArchiveDeadline : limits.FileDeadline;
    WebTransfer->Items().Clear();
    webtransfer::TWebTransferItem* item = WebTransfer->Items().Add();
    item->TargetFilename = target.PartName();
    const bool http = Protocol == "http";
    // A file-share path cannot carry a query: only HTTP URLs get the
    // cache-busting suffix.
    item->URL = http ? rtl::WideToString(AddCacheBuster(rtl::StringToWide(p_Url))) : p_Url;
    Notify("Web URL: " + item->URL, nlInfo);
    item->TargetDir = p_TargetDir;
    item->Protocol = http ? webtransfer::TWebTransferProtocol::wpHttp : webtransfer::TWebTransferProtocol::wpFile;
    item->Active = true;
    bool ok = false;
    const int errorsBefore = transferErrors_;
    try {
        if (!target.Prepare())
            throw rtl::Exception(ProductFileFailureText(target.Path(), GetLastError()));
        WebTransfer->Execute();
        ok = item->Succeeded;
        downloadCancelled_ = item->Cancelled;
        // A failure no event told of: an answer without a body.
        if (!ok && transferErrors_ == errorsBefore && !item->Cancelled)
            Notify("Unable to download file due to error: The server sent nothing for \"" + item->URL + "\".", nlError);
        if (ok && !target.PutInPlace()) {
            ok = false;
            throw rtl::Exception(ProductFileFailureText(target.Path(), GetLastError()));
        }
    } catch (const std::exception& e) {
        Notify("Unable to download file due to error: " + DownloadWriteFailureText(e, item->URL, p_TargetDir), nlError);
    }
    WebTransfer->ShowDialog = keepDialog;
    if (!ok)
        ClearUpdateDate();
    return ok;
}

void TzrUpdate::CopyProgress(webtransfer::TWebTransfer*, int, uint32_t Size, uint32_t TotalSize)
{
    const double done = Size;
    const double total = TotalSize;
    IzrLauncherForm* form = Owner->GetMainForm();
    if (total / 1000000.0 > 1.0 && form != nullptr) {
        const double percent = done / 1000000.0 * 100.0 / (total / 1000000.0);
        form->SetProgress(static_cast<WORD>(std::lround(percent)));
        const std::string text = webtransfer::FormatByteCount(Size) + " of " + webtransfer::FormatByteCount(TotalSize);
        form->SetProgressText(text.c_str());
    }
}

void TzrUpdate::ConnectError(webtransfer::TWebTransfer*)
{
    ++transferErrors_;
    Notify("Unable to connect to the server.", nlError);
}

void TzrUpdate::CopyErrorInfo(webtransfer::TWebTransfer* Sender, int ErrorCode, const std::string& ErrorInfo)
{
    ++transferErrors_;
    const std::string reason =
        ErrorCode == webtransfer::weReadSource ? TransferFailureText(Sender->FailureReason, true) : std::string();
    // An HTTP status names no file: the URL is added.
    const std::string file = ErrorCode >= 300 ? " for \"" + Sender->CurrentUrl + "\"" : std::string();
    Notify("Unable to download file due to error: " + ErrorInfo + file + (reason.empty() ? "" : ". " + reason),
           nlError);
    if (Protocol == "http")
        Notify(
            "Most likely cause: The appropriate MIME map is not enabled for \".ini\" and \".zip\". Verify that "
            "the MIME map is enabled or add the MIME map for the Web site.",
            nlInfo);
}

void TzrUpdate::URLNotFound(webtransfer::TWebTransfer* Sender, const std::string& p_Url)
{
    ++transferErrors_;
    const std::string reason = TransferFailureText(Sender->FailureReason, false);
    Notify("Unable to download file from URL \"" + p_Url + "\"." + (reason.empty() ? "" : " " + reason), nlError);
}

// --- Configuration -------------------------------------------------------------

void TzrUpdate::LoadLocalConfig()
{
    LocalConfig->Clear();
    const std::string file = GetLocalSettingsFileName();
    LocalConfig->Loaded = rtl::FileExists(file) && LocalConfig->LoadFromIni(file, AppCode);
}

void TzrUpdate::CheckPreviousInstall()
{
    Notify("Checking if " + Owner->GetDisplayName() + " was previously installed.", nlStatus);
    LoadLocalConfig();
    if (LocalConfig->Loaded) {
        Notify("Previous installation found for:", nlInfo);
        Notify("  AppCode:" + AppCode, nlInfo);
        Notify("  ExeName:" + LocalConfig->ExeNameWithExtension, nlInfo);
        Notify("  MajorVersion:" + LocalConfig->MajorVersion, nlInfo);
        Notify("  MinorVersion:" + LocalConfig->MinorVersion, nlInfo);
        Notify("  BuildNo:" + LocalConfig->BuildNo, nlInfo);
    } else {
        Notify("No application is installed on this computer.", nlStatus);
    }
    ServerConfig->Clear();
}

bool TzrUpdate::Connect()
{
    if (Trim(Url).empty()) {
        Notify("Unable to connect to the server. Base URL not found.", nlInfo);
        return false;
    }
    Notify("Connecting to Server.", nlStatus);
    LoadServerConfiguration(*ServerConfig, GetAppsUrl(), UpdateInfFileName);
    const bool result = ServerConfig->Loaded;
    Notify(result ? "Connected to server." : "Could not connect to server.", nlStatus);
    return result;
}

bool TzrUpdate::LoadServerConfiguration(TzrConfiguration& Config, const std::string& BaseUrl,
                                        const std::string& FileName)
{
    if (!Owner->IsConfigurationCheckDue()) {
        Notify(
            "Not checking for updates as it was already done once today.\r\n"
            "Application will now check for updates tomorrow.",
            nlInfo);
        Config.Loaded = true;
        return true;
    }
    Notify("Verifying base url and configuration file..", nlInfo);
    if (Trim(BaseUrl).empty())
        throw rtl::Exception("Base URL not found.");
    if (Trim(FileName).empty())
        throw rtl::Exception("Base configuration file not found.");
    Config.Loaded = false;
    Config.Clear();
    // The master file, then Install.cnf from the install folder it names.
    std::string unreadable;
    bool ok = false;
    if (CheckServerFileName(FileName)) {
        const std::string url = BaseUrl + FileName;
        Notify("Downloading the master configuration file \"" + url + "\"...", nlInfo);
        ok = LoadServerFile(Config, url, FileName, "File has been downloaded to \"", unreadable);
    }
    const std::string folder = ok ? Config.GetInstallFolderPath() : std::string();
    ok = ok && !Trim(folder).empty();
    if (ok) {
        const std::string url = BaseUrl + folder + "Install.cnf";
        Notify("Downloading the installation configuration file \"" + url + "\"...", nlInfo);
        ok = LoadServerFile(Config, url, "Install.cnf", "File is downloaded to \"", unreadable);
    }
    if (ok) {
        Config.LogParameters();
        Notify("Configuration has been loaded successfully from the ini file.", nlInfo);
        Config.Loaded = true;
        return true;
    }
    // A cancel is the person's choice, no error.
    if (downloadCancelled_)
        Notify("Loading the configuration was cancelled.", nlStatus);
    else
        Notify("Configuration loading failed." +
                   (unreadable.empty() ? ""
                                       : " The file \"" + unreadable + "\" received from the server is not readable."),
               nlError);
    Config.Clear();
    Config.Loaded = false;
    return false;
}

bool TzrUpdate::LoadServerFile(TzrConfiguration& Config, const std::string& Url, const std::string& FileName,
                               const std::string& DownloadedText, std::string& Unreadable)
{
    const std::string downloads = GetDownloadsFolder();
    if (!DownloadFile(Url, downloads, FileName))
        return false;
    const std::string path = IncludeBackslash(downloads) + FileName;
    Notify(DownloadedText + path + "\"", nlInfo);
    if (Config.LoadFromIni(path, "Configuration"))
        return true;
    Unreadable = Url;
    return false;
}

bool TzrUpdate::CheckServerFileName(const std::string& Name)
{
    if (IsPlainFileName(Name))
        return true;
    Notify("The file name \"" + Name + "\" received from the server is not a plain file name. Refusing to download it.",
           nlError);
    return false;
}

// --- Install -------------------------------------------------------------------

bool TzrUpdate::ConfirmInstall()
{
    IzrLauncherForm* form = Owner->GetMainForm();
    const std::string exe = GetExePath();
    if (ServerConfig->ConfirmBeforeUpdate && IsExeInstalled()) {
        Notify("Newer version found.", nlStatus);
        bool answer = false;
        if (form != nullptr)
            answer =
                form->ConfirmUpdate(exe.c_str(), Owner->GetDisplayName().c_str(), VersionText(*ServerConfig).c_str(), 1,
                                    ServerConfig->UpdateMandatory ? 1 : 0) != 0;
        if (!answer) {
            Notify("Update rejected by the user.", nlInfo);
            return false;
        }
    }
    HWND running = FindVisibleWindowOfExe(exe);
    if (running != INVALID_WINDOW && running != nullptr && form != nullptr)
        return form->ConfirmUpdate(exe.c_str(), Owner->GetDisplayName().c_str(), "", 0,
                                   ServerConfig->UpdateMandatory ? 1 : 0) != 0;
    return true;
}

std::unique_ptr<TzrArchiveInstall> TzrUpdate::MakeInstall()
{
    auto install =
        MakeProductInstall(AppCode, AppName, RootFolder, [this](const std::string& Msg) { Notify(Msg, nlInfo); });
    install->OnWaiting = [this] { NotifyWaiting(); };
    install->OnStep = OnInstallStep;
    return install;
}

void TzrUpdate::NotifyWaiting() { Notify(ProductWaitingText(Owner->GetDisplayName()), nlStatus); }

std::unique_ptr<TzrProductLock> TzrUpdate::HoldProduct()
{
    auto lock = std::make_unique<TzrProductLock>(rtl::StringToWide(GetAppFolder()));
    if (lock->Take([this] { NotifyWaiting(); }))
        return lock;
    ProductBusy = true;
    return nullptr;
}

void TzrUpdate::CheckStagedProgram(const std::string& Staging)
{
    // A version that could not start is refused like one that must not: its
    // program named, in the zip where App will hold it, and signed.
    const std::string name = Trim(ServerConfig->ExeNameWithExtension);
    const std::string exe = IncludeBackslash(Staging) + name;
    std::string why;
    if (name.empty())
        why = "its configuration names no program (ExeNameWithExtension is empty).";
    else if (!rtl::FileExists(exe))
        why = "its zip does not hold its program \"" + name + "\".";
    else if (!VerifyFileSigner(exe, kProductSigner))
        why = "its program \"" + name + "\" does not carry a valid digital signature of " + kProductSigner + ".";
    else
        return;
    throw EzrBadBuild("The new version " + VersionText(*ServerConfig) + " of " + Owner->GetDisplayName() +
                      " was not installed: " + why + (IsExeInstalled() ? " The version installed before stays." : ""));
}

bool TzrUpdate::InstallArchive(const std::string& ZipFile)
{
    // Staged beside App and checked whole (its program and signature too)
    // before it replaces anything; a failure raises with App as it was. App
    // is made once the install's journal has begun, and the settings record
    // the new version together with the install's commit.
    const std::string folder = GetAppFolder();
    std::unique_ptr<TzrArchiveInstall> install = MakeInstall();
    try {
        if (!install->Begin()) {
            Notify("Error: Unable to create folder \"" + folder + "\".", nlStatus);
            return false;
        }
    } catch (const EzrProductBusy&) {
        ProductBusy = true;
        throw;
    } catch (...) {
        NoteUnsettled(*install);
        throw;
    }
    // Holding the product now: another launcher may have installed this very
    // version while this one downloaded it.
    LoadLocalConfig();
    if (!UpdateNeeded()) {
        Notify("No new updates are available.", nlStatus);
        return true;
    }
    Notify("Installing " + Owner->GetDisplayName() + ".", nlStatus);
    install->CheckStaged = [this](const std::string& Staging) { CheckStagedProgram(Staging); };
    install->WriteRecord = [this](const std::string& StagedRecord) { SaveInstalledConfiguration(StagedRecord); };
    try {
        install->Install(ZipFile,
                         [this] { Notify(Owner->GetDisplayName() + " has been installed successfully.", nlStatus); });
    } catch (...) {
        NoteUnsettled(*install);
        throw;
    }
    return true;
}

void TzrUpdate::NoteUnsettled(const TzrArchiveInstall& Install)
{
    Unsettled = Install.Obstacle().empty() ? std::string()
                                           : Owner->GetDisplayName() + " was not started: " + Install.Obstacle() +
                                                 " The next start tries again.";
}

void TzrUpdate::SaveInstalledConfiguration(const std::string& StagedRecord)
{
    Notify("Saving configuration locally to \"" + GetLocalSettingsFileName() + "\".", nlInfo);
    if (!ServerConfig->SaveToIni(StagedRecord, AppCode))
        throw rtl::Exception("Unable to save the configuration to \"" + GetLocalSettingsFileName() + "\".");
    Notify("Configuration saved successfully.", nlInfo);
}

TzrArchiveInstall::TzrRecovery TzrUpdate::RecoverInterruptedInstall()
{
    const std::unique_ptr<TzrArchiveInstall> install = MakeInstall();
    const TzrArchiveInstall::TzrRecovery recovery = install->RecoverInterrupted();
    if (recovery == TzrArchiveInstall::rcBusy)
        ProductBusy = true;
    else
        NoteUnsettled(*install);
    return recovery;
}

bool TzrUpdate::UpdateNeeded()
{
    const TzrConfiguration& server = *ServerConfig;
    const TzrConfiguration& local = *LocalConfig;
    return Trim(server.MajorVersion) != Trim(local.MajorVersion) ||
           Trim(server.MinorVersion) != Trim(local.MinorVersion) || Trim(server.BuildNo) != Trim(local.BuildNo) ||
           !IsExeInstalled();
}

bool TzrUpdate::DownloadAndInstall()
{
    if (IsExeInstalled())
        Notify("Checking for updates.", nlStatus);
    const TzrConfiguration& server = *ServerConfig;
    if (!UpdateNeeded()) {
        Notify("No new updates are available.", nlStatus);
        return true;
    }
    if (!server.IsValid()) {
        Notify("Unable to update " + Owner->GetDisplayName() +
                   ". Incorrect configuration settings has been recieved from the server.",
               nlStatus);
        return true;
    }
    if (!ConfirmInstall())
        return true;

    Owner->SetHostTitle();
    Notify("Downloading " + Owner->GetDisplayName() + " " + VersionText(server), nlStatus);
    const std::string zipName = server.ApplicationInstallationZipFileName;
    if (!CheckServerFileName(zipName))
        return false;
    const std::string url = GetAppsUrl() + server.GetInstallFolderPath() + zipName;
    Notify("Downloading file:" + url, nlInfo);
    const std::string downloads = GetDownloadsFolder();
    IzrLauncherForm* form = Owner->GetMainForm();
    if (form != nullptr)
        form->ShowProgress(1);
    const bool downloaded = DownloadFile(url, downloads, zipName, true);
    if (form != nullptr)
        form->ShowProgress(0);
    if (!downloaded)
        return false;
    const std::string zipFile = IncludeBackslash(downloads) + zipName;
    if (!rtl::FileExists(zipFile)) {
        Notify("Error: Unable to access file \"" + zipFile + "\".", nlStatus);
        return false;
    }
    Notify("File downloaded at location :" + zipFile, nlInfo);
    Notify("Download was successful.", nlStatus);
    try {
        if (!InstallArchive(zipFile))
            return false;
    } catch (const EzrProductBusy&) {
        // Another launcher works on the product: it is left to that one.
        return false;
    } catch (const EzrBadBuild& e) {
        Notify(e.what(), nlError);
        ClearUpdateDate();
    } catch (const std::exception& e) {
        Notify("Following error occured while extracting file \"" + zipFile + " \".", nlError);
        Notify(e.what(), nlError);
        // A broken install must be retried at the next start, not tomorrow.
        ClearUpdateDate();
    }
    return true;
}

void TzrUpdate::CheckAndInstall()
{
    if (!ServerConfig->Loaded)
        return;
    if (!Owner->IsUpdateCheckDue()) {
        Notify("Not checking updates for " + AppName +
                   " as it was already done once today.\r\nApplication will now check for updates tomorrow.",
               nlInfo);
        return;
    }
    bool completed = false;
    try {
        completed = DownloadAndInstall();
    } catch (...) {
        LoadLocalConfig();
        throw;
    }
    LoadLocalConfig();
    if (completed)
        CopyConnectionProfile();
}

void TzrUpdate::CopyIntoProduct(const std::string& Source, const std::string& Target)
{
    // A new file in place of what had the name: never written through a
    // link or into a file with another name.
    const TzrProductFolder folder(rtl::StringToWide(::GetAppFolder(AppCode, RootFolder)));
    const std::wstring target = rtl::StringToWide(Target);
    DWORD error = ERROR_SUCCESS;
    switch (folder.Entry(target)) {
    case TzrProductFolder::enMissing:
        break;
    case TzrProductFolder::enFile:
        if (!folder.Delete(target))
            error = GetLastError();
        break;
    case TzrProductFolder::enFolder:
        error = ERROR_ALREADY_EXISTS;
        break;
    case TzrProductFolder::enLink:
        if (!folder.RemoveLink(target))
            error = ERROR_CANT_ACCESS_FILE;
        break;
    }
    if (error == ERROR_SUCCESS && folder.Entry(target) != TzrProductFolder::enMissing)
        error = ERROR_CANT_ACCESS_FILE;
    if (error != ERROR_SUCCESS)
        throw rtl::Exception("Unable to replace \"" + Target + "\": " + rtl::SysErrorMessage(error));
    if (!CopyFileW(rtl::StringToWide(Source).c_str(), target.c_str(), TRUE))
        rtl::RaiseLastOSError();
}

void TzrUpdate::CopyConnectionProfile()
{
    const std::string name = ServerConfig->ConnectionProfileFileName;
    if (!Owner->IsConnectionProfileDue()) {
        Notify("Update check for \"" + name +
                   "\" on server is skipped.\r\nWe perform this operation only once in a day and it is already "
                   "performed for today.",
               nlInfo);
        return;
    }
    Notify("Downloading connection profile...", nlInfo);
    if (Trim(name).empty()) {
        Notify("Connection Profile filename is empty. Downloading skipped.", nlInfo);
        return;
    }
    if (!CheckServerFileName(name))
        return;
    const std::string url = GetAppsUrl() + name;
    Notify("Downloading Connection Profile: " + url, nlInfo);
    const std::string downloads = GetDownloadsFolder();
    if (!DownloadFile(url, downloads, name))
        return;
    const std::string path = IncludeBackslash(downloads) + name;
    if (!rtl::FileExists(path)) {
        Notify("Connection Profile not found at location: " + path, nlError);
        return;
    }
    Notify("Connection Profile has been downloaded to: " + path, nlInfo);
    Notify("Saving connection profile to the application directory..", nlInfo);
    // The copy goes into App: while another launcher holds the product, it
    // is left to that one.
    const std::unique_ptr<TzrProductLock> hold = HoldProduct();
    if (!hold)
        return;
    try {
        const std::string target = IncludeBackslash(GetAppFolder()) + "DefaultConnectionSettings.ini";
        Notify("Saving to: \"" + target + "\".", nlInfo);
        CopyIntoProduct(path, target);
        Notify("Connection Profile has been saved to \"" + target + "\".", nlInfo);
    } catch (const std::exception& e) {
        Notify(std::string("Exception occured: ") + e.what(), nlError);
        throw rtl::Exception(e.what());
    }
}
