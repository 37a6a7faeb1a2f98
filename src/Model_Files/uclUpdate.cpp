#include "Model_Files/uclUpdate.h"

#include <windows.h>

#include <cmath>

#include "Model_Files/Boundary.h"
#include "Model_Files/uclVelmoraLauncher.h"
#include "framework/ulibFolders.h"
#include "framework/ulibUtils.h"
#include "webtransfer/WebTransfer.h"
#include "zip/ZipArchiver.h"

#include "framework/uclBaseClasses.h"
#include "framework/uclIniFile.h"
#include "rtl/FileUtils.h"
#include "rtl/StringList.h"
#include "rtl/SysUtils.h"

using rtl::Trim;

TzrConfiguration::TzrConfiguration(TzrConfigurationOwner* p_Owner) : Owner(p_Owner)
{
    ZR_ASSERT_PARAM(p_Owner, "Owner", "Model_Files\\uclUpdate");
}

void TzrConfiguration::Clear()
{
    ApplicationInstallationZipFileName.clear();
    MajorVersion.clear();
    MinorVersion.clear();
    BuildNo.clear();
    Description.clear();
    ConnectionProfileFileName.clear();
    InstallFolder.clear();
    ServerName.clear();
    UpdateMandatory = true;
    ConfirmBeforeUpdate = false;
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
    Notify("Loading configuration from ini file..", 0);
    if (!rtl::FileExists(FileName)) {
        Notify("Configuration file not found at: " + FileName, 0);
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
            Notify("Section \"" + SectionName + "\" does not exists in configuration file.", 0);
            return false;
        }
        auto text = [&](const char* key, std::string& field) {
            if (ini.ValueExists(SectionName, key))
                field = ini.ReadString(SectionName, key, field);
        };
        auto flag = [&](const char* key, bool& field, bool unparsed) {
            if (ini.ValueExists(SectionName, key))
                field = ini.ReadBool(SectionName, key, unparsed);
        };
        text("ApplicationInstallationZipFileName", ApplicationInstallationZipFileName);
        text("MajorVersion", MajorVersion);
        text("MinorVersion", MinorVersion);
        text("BuildNo", BuildNo);
        text("Description", Description);
        flag("UpdateMandatory", UpdateMandatory, true);
        flag("ConfirmBeforeUpdate", ConfirmBeforeUpdate, false);
        text("ConnectionProfileFileName", ConnectionProfileFileName);
        text("ExeNameWithExtension", ExeNameWithExtension);
        text("ConfirmationMessage", ConfirmationMessage);
        text("ServerName", ServerName);
        text("InstallFolder", InstallFolder);
        return true;
    } catch (const std::exception& e) {
        Notify("Following error occured while loading settings from ini file \"" + FileName + "\".", 1);
        Notify(e.what(), 1);
        return false;
    }
}

bool TzrConfiguration::SaveToIni(const std::string& FileName, const std::string& SectionName)
{
    Notify("Saving configuration to ini file...", 0);
    try {
        zrCheckStringParam(FileName, "IniFileName");
        zrCheckStringParam(SectionName, "SectionName");
        TzrIni ini(FileName);
        ini.WriteString(SectionName, "ApplicationInstallationZipFileName", ApplicationInstallationZipFileName);
        ini.WriteString(SectionName, "MajorVersion", MajorVersion);
        ini.WriteString(SectionName, "MinorVersion", MinorVersion);
        ini.WriteString(SectionName, "BuildNo", BuildNo);
        ini.WriteString(SectionName, "Description", Description);
        ini.WriteBool(SectionName, "UpdateMandatory", UpdateMandatory);
        ini.WriteBool(SectionName, "ConfirmBeforeUpdate", ConfirmBeforeUpdate);
        ini.WriteString(SectionName, "ConnectionProfileFileName", ConnectionProfileFileName);
        ini.WriteString(SectionName, "ExeNameWithExtension", ExeNameWithExtension);
        ini.WriteString(SectionName, "ConfirmationMessage", ConfirmationMessage);
        ini.WriteString(SectionName, "InstallFolder", InstallFolder);
        ini.WriteString(SectionName, "ServerName", ServerName);
        return true;
    } catch (const std::exception& e) {
        Notify("Following error occured while saving settings to ini file \"" + FileName + "\".", 1);
        Notify(e.what(), 1);
        return false;
    }
}

void TzrConfiguration::LogParameters()
{
    auto yesNo = [](bool value) { return std::string(value ? "True" : "False"); };
    Notify("Configuration Parameters:", 0);
    Notify("  ExeName              :" + ExeNameWithExtension, 0);
    Notify("  InstallFolder        :" + InstallFolder, 0);
    Notify("  ZipFileName          :" + ApplicationInstallationZipFileName, 0);
    Notify("  Servername           :" + ServerName, 0);
    Notify("  MajorVersion         :" + MajorVersion, 0);
    Notify("  MinorVersion         :" + MinorVersion, 0);
    Notify("  BuildNo              :" + BuildNo, 0);
    Notify("  Description          :" + Description, 0);
    Notify("  UpdateMandatory      :" + yesNo(UpdateMandatory), 0);
    Notify("  ConfirmBeforeUpdate  :" + yesNo(ConfirmBeforeUpdate), 0);
    Notify("  ConnectionProfileName:" + ConnectionProfileFileName, 0);
    Notify("  ConfirmationMsg      :" + ConfirmationMessage, 0);
}

// ---------------------------------------------------------------------------
// TzrUpdate

namespace {

void __stdcall CancelThunk(void* Data)
{
    static_cast<TzrUpdate*>(Data)->CancelDownload();
}

std::string VersionText(const TzrConfiguration& Config)
{
    return Config.MajorVersion + rtl::FormatSettings().DecimalSeparator + Config.MinorVersion;
}

}  // namespace

bool IsPlainFileName(const std::string& Name)
{
    if (Trim(Name).empty() || Name == "." || Name == "..")
        return false;
    return Name.find_first_of("\\/:") == std::string::npos;
}

TzrUpdate::TzrUpdate(TzrVelmoraLauncher* p_Owner, const std::string& p_AppCode, const std::string& p_AppName,
                     const std::string& p_UpdateInfFileName, const std::string& p_Url,
                     const std::string& p_Protocol, const std::string& p_RootFolder)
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
    WebTransfer->OnCopyProgress = [this](webtransfer::TWebTransfer* sender, int index, uint32_t size,
                                         uint32_t total) { CopyProgress(sender, index, size, total); };
    ServerConfig = std::make_unique<TzrConfiguration>(this);
    LocalConfig = std::make_unique<TzrConfiguration>(this);
    if (IzrLauncherForm* form = Owner->GetMainForm())
        form->SetCancelHandler(TzrCancelHandler{&CancelThunk, this});
}

TzrUpdate::~TzrUpdate() = default;

void TzrUpdate::Notify(const std::string& p_Msg, int p_Level)
{
    Owner->Notify(p_Msg, p_Level);
}

std::string TzrUpdate::GetAppsUrl() const
{
    if (Protocol == "http")
        return Url + "/apps/";
    std::string base = Url;
    if (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + "/apps/";
}

std::string TzrUpdate::GetDownloadsFolder() const
{
    return GetAppDownloadsFolder(AppCode, RootFolder);
}

std::string TzrUpdate::GetAppFolder() const
{
    return GetAppInstallFolder(AppCode, RootFolder, false);
}

std::string TzrUpdate::GetLocalSettingsFileName() const
{
    return IncludeBackslash(GetLauncherFolder(AppCode, RootFolder)) + "Settings_" + SafeFileName(AppName) + ".ini";
}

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

void TzrUpdate::CancelDownload() noexcept
{
    WebTransfer->CancelCopy();
}

// --- Transfer ----------------------------------------------------------------

void TzrUpdate::ClearUpdateDate()
{
    Notify("Clearing the last update date.", 0);
    const std::string path = GetUpdateIniFileName();
    try {
        TzrIni ini(path);
        ini.WriteString("UpdateDate", "LastupdateDate", "");
    } catch (const std::exception& e) {
        Notify("Unable to read/write \"" + path + "\" due to following error: " + e.what(), 0);
    }
}

bool TzrUpdate::DownloadFile(const std::string& p_Url, const std::string& p_TargetDir,
                             const std::string& p_TargetFileName)
{
    const bool keepDialog = WebTransfer->ShowDialog;
    WebTransfer->ShowDialog = false;
    WebTransfer->Items().Clear();
    webtransfer::TWebTransferItem* item = WebTransfer->Items().Add();
    item->TargetFilename = p_TargetFileName;
    const bool http = Protocol == "http";
    // A file-share path cannot carry a query: only HTTP URLs get the
    // cache-busting suffix.
    item->URL = http ? boundary::WideToAnsi(AddCacheBuster(boundary::AnsiToWide(p_Url))) : p_Url;
    Notify("Web URL: " + item->URL, 0);
    item->TargetDir = p_TargetDir;
    item->Protocol = http ? webtransfer::TWebTransferProtocol::wpHttp : webtransfer::TWebTransferProtocol::wpFile;
    item->Active = true;
    bool ok = false;
    try {
        WebTransfer->Execute();
        ok = item->Succeeded;
    } catch (const std::exception& e) {
        Notify(std::string("Unable to download file due to error: ") + e.what(), 1);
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
    Notify("Unable to connect to the server.", 1);
}

void TzrUpdate::CopyErrorInfo(webtransfer::TWebTransfer*, int, const std::string& ErrorInfo)
{
    Notify("Unable to download file due to error: " + ErrorInfo, 1);
    if (Protocol == "http")
        Notify("Most likely cause: The appropriate MIME map is not enabled for \".ini\" and \".zip\". Verify that "
               "the MIME map is enabled or add the MIME map for the Web site.",
               0);
}

void TzrUpdate::URLNotFound(webtransfer::TWebTransfer*, const std::string& p_Url)
{
    Notify("Unable to download file from URL \"" + p_Url + "\".", 1);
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
    Notify("Checking if " + Owner->DisplayName + " was previously installed.", 2);
    LoadLocalConfig();
    if (LocalConfig->Loaded) {
        Notify("Previous installation found for:", 0);
        Notify("  AppCode:" + AppCode, 0);
        Notify("  ExeName:" + LocalConfig->ExeNameWithExtension, 0);
        Notify("  MajorVersion:" + LocalConfig->MajorVersion, 0);
        Notify("  MinorVersion:" + LocalConfig->MinorVersion, 0);
        Notify("  BuildNo:" + LocalConfig->BuildNo, 0);
    } else {
        Notify("No application is installed on this computer.", 2);
    }
    ServerConfig->Clear();
}

bool TzrUpdate::Connect()
{
    if (Trim(Url).empty()) {
        Notify("Unable to connect to the server. Base URL not found.", 0);
        return false;
    }
    Notify("Connecting to Server.", 2);
    LoadServerConfiguration(*ServerConfig, GetAppsUrl(), UpdateInfFileName);
    const bool result = ServerConfig->Loaded;
    Notify(result ? "Connected to server." : "Could not connect to server.", 2);
    return result;
}

bool TzrUpdate::LoadServerConfiguration(TzrConfiguration& Config, const std::string& BaseUrl,
                                        const std::string& FileName)
{
    if (!Owner->CheckConfiguration) {
        Notify("Not checking for updates as it was already done once today.\r\n"
               "Application will now check for updates tomorrow.",
               0);
        Config.Loaded = true;
        return true;
    }
    Notify("Verifying base url and configuration file..", 0);
    if (Trim(BaseUrl).empty())
        throw rtl::Exception("Base URL not found.");
    if (Trim(FileName).empty())
        throw rtl::Exception("Base configuration file not found.");
    Config.Loaded = false;
    Config.Clear();
    const std::string downloads = GetDownloadsFolder();
    bool ok = false;
    if (CheckServerFileName(FileName)) {
        const std::string url = BaseUrl + FileName;
        Notify("Downloading the master configuration file \"" + url + "\"...", 0);
        if (DownloadFile(url, downloads, FileName)) {
            const std::string path = IncludeBackslash(downloads) + FileName;
            Notify("File has been downloaded to \"" + path + "\"", 0);
            ok = Config.LoadFromIni(path, "Configuration");
        }
    }
    if (ok) {
        ok = false;
        const std::string folder = Config.GetInstallFolderPath();
        if (!Trim(folder).empty()) {
            const std::string url = BaseUrl + folder + "Install.cnf";
            Notify("Downloading the installation configuration file \"" + url + "\"...", 0);
            if (DownloadFile(url, downloads, "Install.cnf")) {
                const std::string path = IncludeBackslash(downloads) + "Install.cnf";
                Notify("File is downloaded to \"" + path + "\"", 0);
                ok = Config.LoadFromIni(path, "Configuration");
            }
        }
    }
    if (ok) {
        Config.LogParameters();
        Notify("Configuration has been loaded successfully from the ini file.", 0);
        Config.Loaded = true;
        return true;
    }
    Notify("Configuration loading failed.", 1);
    Config.Clear();
    Config.Loaded = false;
    return false;
}

bool TzrUpdate::CheckServerFileName(const std::string& Name)
{
    if (IsPlainFileName(Name))
        return true;
    Notify("The file name \"" + Name + "\" received from the server is not a plain file name. Refusing to download it.",
           1);
    return false;
}

// --- Install -------------------------------------------------------------------

bool TzrUpdate::ConfirmInstall()
{
    IzrLauncherForm* form = Owner->GetMainForm();
    const std::string exe = GetExePath();
    if (ServerConfig->ConfirmBeforeUpdate && IsExeInstalled()) {
        Notify("Newer version found.", 2);
        bool answer = false;
        if (form != nullptr)
            answer = form->ConfirmUpdate(exe.c_str(), Owner->DisplayName.c_str(), VersionText(*ServerConfig).c_str(),
                                         1, ServerConfig->UpdateMandatory ? 1 : 0) != 0;
        if (!answer) {
            Notify("Update rejected by the user.", 0);
            return false;
        }
    }
    HWND running = FindVisibleWindowOfExe(exe);
    if (running != INVALID_WINDOW && running != nullptr && form != nullptr)
        return form->ConfirmUpdate(exe.c_str(), Owner->DisplayName.c_str(), "", 0,
                                   ServerConfig->UpdateMandatory ? 1 : 0) != 0;
    return true;
}

void TzrUpdate::ExtractArchive(const std::string& ZipFile, const std::string& Folder)
{
    auto archiver = std::make_unique<zip::TZipArchiver>(nullptr);
    archiver->FileName = boundary::AnsiToWide(ZipFile);
    // A product is installed from a whole archive only: a damaged one (a
    // download cut short) fails here instead of being rebuilt from what is
    // left of it.
    archiver->RecoverDamaged = false;
    Notify("Opening archive: " + ZipFile, 0);
    archiver->OpenArchive();
    Notify("Extracting to folder: " + Folder, 0);
    archiver->BaseDir = boundary::AnsiToWide(Folder);
    archiver->ExtractFiles(L"*.*", 0x28BF, L"");
    Notify("Closing archive.", 0);
    archiver->CloseArchive();
}

bool TzrUpdate::DownloadAndInstall()
{
    if (IsExeInstalled())
        Notify("Checking for updates.", 2);
    const TzrConfiguration& server = *ServerConfig;
    const TzrConfiguration& local = *LocalConfig;
    const bool needed = Trim(server.MajorVersion) != Trim(local.MajorVersion) ||
                        Trim(server.MinorVersion) != Trim(local.MinorVersion) ||
                        Trim(server.BuildNo) != Trim(local.BuildNo) || !IsExeInstalled();
    if (!needed) {
        Notify("No new updates are available.", 2);
        return true;
    }
    if (!server.IsValid()) {
        Notify("Unable to update " + Owner->DisplayName +
                   ". Incorrect configuration settings has been recieved from the server.",
               2);
        return true;
    }
    if (!ConfirmInstall())
        return true;

    Owner->SetHostTitle();
    Notify("Downloading " + Owner->DisplayName + " " + VersionText(server), 2);
    const std::string zipName = server.ApplicationInstallationZipFileName;
    if (!CheckServerFileName(zipName))
        return false;
    const std::string url = GetAppsUrl() + server.GetInstallFolderPath() + zipName;
    Notify("Downloading file:" + url, 0);
    const std::string downloads = GetDownloadsFolder();
    IzrLauncherForm* form = Owner->GetMainForm();
    if (form != nullptr)
        form->ShowProgress(1);
    const bool downloaded = DownloadFile(url, downloads, zipName);
    if (form != nullptr)
        form->ShowProgress(0);
    if (!downloaded)
        return false;
    const std::string zipFile = IncludeBackslash(downloads) + zipName;
    if (!rtl::FileExists(zipFile)) {
        Notify("Error: Unable to access file \"" + zipFile + "\".", 2);
        return false;
    }
    Notify("File downloaded at location :" + zipFile, 0);
    Notify("Download was successful.", 2);
    const std::string folder = GetAppInstallFolder(AppCode, RootFolder, true);
    if (!rtl::DirectoryExists(folder)) {
        Notify("Error: Unable to create folder \"" + folder + "\".", 2);
        return false;
    }
    Notify("Installing " + Owner->DisplayName + ".", 2);
    try {
        ExtractArchive(zipFile, folder);
        Notify(Owner->DisplayName + " has been installed successfully.", 2);
        const std::string settings = GetLocalSettingsFileName();
        Notify("Saving configuration locally to \"" + settings + "\".", 0);
        if (ServerConfig->SaveToIni(settings, AppCode))
            Notify("Configuration saved successfully.", 0);
    } catch (const std::exception& e) {
        Notify("Following error occured while extracting file \"" + zipFile + " \".", 1);
        Notify(e.what(), 1);
        // A broken install must be retried at the next start, not tomorrow.
        ClearUpdateDate();
    }
    return true;
}

void TzrUpdate::CheckAndInstall()
{
    if (!ServerConfig->Loaded)
        return;
    if (!Owner->CheckForUpdate) {
        Notify("Not checking updates for " + AppName +
                   " as it was already done once today.\r\nApplication will now check for updates tomorrow.",
               0);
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

void TzrUpdate::CopyConnectionProfile()
{
    const std::string name = ServerConfig->ConnectionProfileFileName;
    if (!Owner->CheckConnectionProfile) {
        Notify("Update check for \"" + name +
                   "\" on server is skipped.\r\nWe perform this operation only once in a day and it is already "
                   "performed for today.",
               0);
        return;
    }
    Notify("Downloading connection profile...", 0);
    if (Trim(name).empty()) {
        Notify("Connection Profile filename is empty. Downloading skipped.", 0);
        return;
    }
    if (!CheckServerFileName(name))
        return;
    const std::string url = GetAppsUrl() + name;
    Notify("Downloading Connection Profile: " + url, 0);
    const std::string downloads = GetDownloadsFolder();
    if (!DownloadFile(url, downloads, name))
        return;
    const std::string path = IncludeBackslash(downloads) + name;
    if (!rtl::FileExists(path)) {
        Notify("Connection Profile not found at location: " + path, 1);
        return;
    }
    Notify("Connection Profile has been downloaded to: " + path, 0);
    Notify("Saving connection profile to the application directory..", 0);
    try {
        const std::string target = IncludeBackslash(GetAppFolder()) + "DefaultConnectionSettings.ini";
        Notify("Saving to: \"" + target + "\".", 0);
        if (!CopyFileA(path.c_str(), target.c_str(), FALSE))
            rtl::RaiseLastOSError();
        Notify("Connection Profile has been saved to \"" + target + "\".", 0);
    } catch (const std::exception& e) {
        Notify(std::string("Exception occured: ") + e.what(), 1);
        throw rtl::Exception(e.what());
    }
}
