#include "Model_Files/uclUpgradLauncher.h"

#include <algorithm>

#include "boundary/Boundary.h"
#include "Model_Files/uclAppLauncherConfig.h"
#include "Model_Files/uclArchiveInstall.h"
#include "Model_Files/uclProductFolder.h"
#include "Model_Files/uclUpdate.h"
#include "Model_Files/uclVelmoraLauncher.h"
#include "framework/uclIniFile.h"
#include "framework/uclLogwriter.h"
#include "framework/ulibFolders.h"
#include "framework/ulibUtils.h"
#include "rtl/DateTime.h"
#include "rtl/FileUtils.h"
#include "rtl/IniFiles.h"
#include "rtl/SysUtils.h"
#include "webtransfer/WebTransfer.h"

using rtl::Trim;

namespace {

const char kSection[] = "Configuration";
const char kDefaultLauncherPath[] = "velmoraAppDownloads";

std::string BoolText(bool value) { return value ? "-1" : "0"; }

// The URL in lower case (ASCII letters), but for the user name and password
// in front of the host, which are kept as written.
std::string LowerCaseUrl(const std::string& url)
{
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return rtl::LowerCase(url);
    const size_t start = scheme + 3;
    const size_t end = std::min(url.find('/', start), url.size());
    const size_t at = url.rfind('@', end - 1);
    if (at == std::string::npos || at < start)
        return rtl::LowerCase(url);
    return rtl::LowerCase(url.substr(0, start)) + url.substr(start, at - start) + rtl::LowerCase(url.substr(at));
}

// Removes prefix from text when text starts with it.
bool RemovePrefix(std::string& text, const std::string& prefix)
{
    if (text.compare(0, prefix.size(), prefix) != 0)
        return false;
    text.erase(0, prefix.size());
    return true;
}

void SetResult(BSTR* result, const std::string& text) noexcept
{
    std::wstring wide;
    try {
        wide = rtl::StringToWide(text);
    } catch (...) {
    }
    boundary::SetBstrResult(result, wide);
}

}  // namespace

TzrUpgradLauncher::TzrUpgradLauncher(const std::string& p_LauncherDir)
    : LocalLauncherConfig(std::make_unique<TzrAppLauncherConfig>(this)),
      ServerLauncherConfig(std::make_unique<TzrAppLauncherConfig>(this)),
      LauncherDir(p_LauncherDir)
{
}

TzrUpgradLauncher::~TzrUpgradLauncher()
{
    // The per-product launcher logs while it stops; Initialize may have
    // replaced the log writer since the last Launch.
    if (Launcher)
        Launcher->LogWriter = LogWriter.get();
    Launcher.reset();
    ConfigIni.reset();
    LocalLauncherConfig.reset();
    ServerLauncherConfig.reset();
    LogWriter.reset();
    if (MainForm != nullptr)
        MainForm->Release();
}

// --- Interface methods: each runs its body behind the boundary guard. -----------

bool TzrUpgradLauncher::LogRecorder::operator()(const std::string& line) const
{
    if (!Owner->LogWriter)
        return false;
    Owner->Log(line, llError);
    return true;
}

zrBool __stdcall TzrUpgradLauncher::Launch()
{
    return boundary::Guard(
        "IzrLauncher.Launch", [this]() -> zrBool { return DoLaunch() ? 1 : 0; }, zrBool(0), Recorder());
}

bool TzrUpgradLauncher::DoLaunch()
{
    const TzrBrowserLocationRec location{Hostname, Href, Host, Port, Pathname, rtl::StringToWide(Protocol)};
    if (!Launcher)
        Launcher = std::make_unique<TzrVelmoraLauncher>();
    Launcher->LogWriter = LogWriter.get();
    Launcher->SetMainForm(MainForm);
    Launcher->DisplayName = ProductName;
    Launcher->CheckConfiguration = UpdateCheckDue;
    Launcher->CheckForUpdate = UpdateCheckDue;
    Launcher->CheckConnectionProfile = UpdateCheckDue;
    Launcher->LauncherDir = LauncherDir;
    try {
        // The launch works on the product's folders from its downloads to the
        // start: a second launcher waits meanwhile, and this one for it.
        std::string failure;
        std::unique_ptr<TzrProductLock> hold;
        if (!ProductBusy)
            hold = HoldProduct([this] { Launcher->Notify(ProductWaitingText(ProductName), nlStatus); }, failure);
        if (!failure.empty()) {
            Launcher->Notify("Unable to launch " + ProductName + ". " + failure, nlError);
            return false;
        }
        Launcher->ProductBusy = !hold;
        Launcher->Initialize(ProductCode, ConfigFileName, AppName, ServerUrl, BaseProtocol, RootFolder, location);
        return Launcher->Launch(ProductCode, ShortcutName, CreateAppShortcut);
    } catch (...) {
        Launcher->SetHostTitle();
        return false;
    }
}

void __stdcall TzrUpgradLauncher::SetMainForm(IzrLauncherForm* Form)
{
    boundary::PendingRaise pending;
    if (Form == nullptr) {
        pending.Set(ZR_EXCEPTION_GENERAL, "Main form instatnce found nil.");
    } else {
        Form->AddRef();
        if (MainForm != nullptr)
            MainForm->Release();
        MainForm = Form;
    }
    pending.RaiseIfSet();
}

void __stdcall TzrUpgradLauncher::CheckLauncherUpdate(BSTR* Result)
{
    SetResult(Result, boundary::Guard(
                          "IzrLauncher.CheckLauncherUpdate", [this] { return DoCheckLauncherUpdate(); }, std::string(),
                          Recorder()));
}

void __stdcall TzrUpgradLauncher::GetLogFileName(BSTR* Result)
{
    SetResult(Result,
              boundary::Guard(
                  "IzrLauncher.GetLogFileName", [this] { return DoGetLogFileName(); }, std::string(), Recorder()));
}

zrBool __stdcall TzrUpgradLauncher::Initialize()
{
    return boundary::Guard(
        "IzrLauncher.Initialize", [this]() -> zrBool { return DoInitialize() ? 1 : 0; }, zrBool(0), Recorder());
}

void __stdcall TzrUpgradLauncher::GetSupportMail(BSTR* Result)
{
    SetResult(Result,
              boundary::Guard(
                  "IzrLauncher.GetSupportMail", [this] { return Trim(SupportMail); }, std::string(), Recorder()));
}

void* __stdcall TzrUpgradLauncher::GetSelf() { return this; }

zrBool __stdcall TzrUpgradLauncher::IsUpdateCheckDue()
{
    return boundary::Guard(
        "IzrLauncher.IsUpdateCheckDue", [this]() -> zrBool { return DoIsUpdateCheckDue() ? 1 : 0; },
        zrBool(UpdateCheckDue), Recorder());
}

void __stdcall TzrUpgradLauncher::GetLauncherDllPath(BSTR* Result)
{
    SetResult(Result, boundary::Guard(
                          "IzrLauncher.GetLauncherDllPath", [this] { return DoGetLauncherDllPath(); }, std::string(),
                          Recorder()));
}

void __stdcall TzrUpgradLauncher::GetProductName(BSTR* Result)
{
    SetResult(Result,
              boundary::Guard(
                  "IzrLauncher.GetProductName", [this] { return DoGetProductName(); }, std::string(), Recorder()));
}

const char* __stdcall TzrUpgradLauncher::GetLastErrorMessage()
{
    boundary::GuardVoid(
        "IzrLauncher.GetLastErrorMessage", [this] { lastErrorAnswer_ = LastErrorMessage; }, Recorder());
    return lastErrorAnswer_.c_str();
}

// --- The launcher's work. -------------------------------------------------------

void TzrUpgradLauncher::Log(const std::string& Msg, int Level)
{
    if (!LogWriter)
        return;
    if (!LogWriter->IsInitialized())
        LogWriter->Initialize();
    // Errors name URLs without their cache-busting suffix.
    LogWriter->Log("", webtransfer::HideUrlPasswords(Level == llError ? HideCacheBusters(Msg) : Msg),
                   Level == llError ? lkError : lkInformation);
    LogWriter->Flush();
}

void TzrUpgradLauncher::Status(const std::string& Msg)
{
    if (MainForm != nullptr)
        MainForm->SetStatusText(webtransfer::HideUrlPasswords(Msg).c_str());
    Log(Msg, llInformation);
}

std::string TzrUpgradLauncher::ConfigIniPath() const { return IncludeBackslash(LauncherDir) + "Config.ini"; }

std::string TzrUpgradLauncher::FolderDepthFailure(const std::string& ConfigPath) const
{
    // The deepest files the launcher names itself below the product folder:
    // its log (with a roll-over number), a staged record, a part file.
    const std::string product = GetAppFolder(ProductCode, RootFolder);
    const std::string own[] = {
        product + "\\Launcher\\Logs\\VelmoraLauncher_dll-" + rtl::FormatDateTime("dd mmm yyyy-hhnn-ss", rtl::Now()) +
            "Hrs#99.log",
        LocalSettingsFileName(ProductCode, ProductCode, RootFolder) + ".new",
        product + "\\Downloads\\" + ProductCode + ".cnf.download",
    };
    const std::string* deepest = &own[0];
    for (const std::string& file : own)
        if (file.size() > deepest->size())
            deepest = &file;
    if (deepest->size() < MAX_PATH)
        return std::string();
    return "The folder \"" + product + "\" lies too deep for the files the launcher keeps in it: a path may hold at " +
           "most " + std::to_string(MAX_PATH - 1) + " characters, and \"" + *deepest + "\" holds " +
           std::to_string(deepest->size()) + ". Choose a shorter RootFolder or ProductCode in \"" + ConfigPath + "\".";
}

std::unique_ptr<TzrProductLock> TzrUpgradLauncher::HoldProduct(const std::function<void()>& Waiting,
                                                               std::string& Failure)
{
    Failure.clear();
    auto lock =
        std::make_unique<TzrProductLock>(rtl::StringToWide(GetAppInstallFolder(ProductCode, RootFolder, false)));
    if (lock->Take(Waiting))
        return lock;
    Failure = ProductLockFailureText(*lock, GetLastError());
    return nullptr;
}

bool TzrUpgradLauncher::DoInitialize()
{
    LastErrorMessage.clear();
    const std::string path = ConfigIniPath();
    if (!rtl::FileExists(path)) {
        LastErrorMessage =
            "Unable to start this application.\r\nConfiguration file not found at this location \"" + path + "\".";
        return false;
    }
    const auto loadError = [&](const std::exception& e) {
        LastErrorMessage = "Could not load configuration file \"" + path + "\" due to error \"" + e.what() + "\".";
        return false;
    };

    try {
        ConfigIni = std::make_unique<rtl::TMemIniFile>(path);
        RootFolder = ConfigIni->ReadString(kSection, "RootFolder", "");
        ProductCode = ConfigIni->ReadString(kSection, "ProductCode", "");
        CloudMode = ConfigIni->ReadBool(kSection, "CloudMode", false);
        if (CloudMode) {
            BaseLauncherPath = ConfigIni->ReadString(kSection, "BaseLauncherPath", kDefaultLauncherPath);
            RootFolder = BaseLauncherPath;
        }
        if (Trim(ProductCode).empty())
            throw rtl::Exception("ProductCode not found in config.ini.");
    } catch (const std::exception& e) {
        return loadError(e);
    }
    // Folders that leave no room for the launcher's own files cannot work:
    // said once, before anything is written there.
    LastErrorMessage = FolderDepthFailure(path);
    if (!LastErrorMessage.empty())
        return false;

    try {
        StartLog();
    } catch (const std::exception& e) {
        LastErrorMessage = std::string("Unable to create log file due to error \"") + e.what() + "\".";
    }

    try {
        ReadParameters(path);
    } catch (const std::exception& e) {
        return loadError(e);
    }

    ConfigFileName = ProductCode + ".cnf";
    AppName = ProductCode;
    ServerUrl = !Trim(FullyQualifiedUrl).empty()
                    ? FullyQualifiedUrl
                    : BuildServerUrl(BaseProtocol, BaseWebSiteName, BasePort, BaseLauncherPath);
    ServerUrl = LowerCaseUrl(ServerUrl);
    Log("  Server Url : " + ServerUrl, llInformation);

    GetAppFolder(ProductCode, RootFolder);
    UpdateIniPath = IncludeBackslash(GetLauncherFolder(ProductCode, RootFolder)) + "update.ini";
    return true;
}

void TzrUpgradLauncher::StartLog()
{
    const std::string logFolder = GetLauncherLogsFolder(ProductCode, RootFolder);
    LogWriter.reset();
    LogWriter = std::make_unique<TzrLogFileWriter>(logFolder, "VelmoraLauncher_dll", 0, 2, true, true, "", "");
    LogWriter->SetSuppressExceptions(true);
    LogWriter->GetLogFile()->SetLinePrefixDateFormat("dd-MMM-yy hh:nn:ss AM/PM");
    std::string dir = LauncherDir;
    if (!dir.empty() && dir.back() == '\\')
        dir.pop_back();
    Log("Velmora Launcher is started.", llInformation);
    Log("Version: 3.2", llInformation);
    Log("Build Date:23 May 2019", llInformation);
    Log("Build No:150", llInformation);
    Log("Velmora Launcher Dir: " + dir, llInformation);
    Log("Velmora Launcher Logs Dir: " + logFolder, llInformation);
}

void TzrUpgradLauncher::ReadParameters(const std::string& path)
{
    Log("Reading parameters from \"" + path + "\".", llInformation);
    rtl::TMemIniFile& ini = *ConfigIni;
    BaseProtocol = ini.ReadString(kSection, "BaseProtocol", "");
    ProductCode = ini.ReadString(kSection, "ProductCode", "");
    ProductName = ini.ReadString(kSection, "ProductName", "");
    Pathname = ini.ReadString(kSection, "Pathname", "");
    CreateAppShortcut = ini.ReadBool(kSection, "CreateAppShortcut", false);
    ShortcutName = ini.ReadString(kSection, "ShortcutName", "");
    SupportMail = ini.ReadString(kSection, "SupportMail", "");
    RootFolder = ini.ReadString(kSection, "RootFolder", "");
    BasePort = ini.ReadString(kSection, "BasePort", "");
    BaseWebSiteName = ini.ReadString(kSection, "BaseWebSiteName", "");
    BaseLauncherPath = ini.ReadString(kSection, "BaseLauncherPath", kDefaultLauncherPath);
    FullyQualifiedUrl = ini.ReadString(kSection, "FullyQualifiedUrl", "");
    CloudMode = ini.ReadBool(kSection, "CloudMode", false);
    if (CloudMode)
        RootFolder = BaseLauncherPath;

    Log("Parameters read from ini are :", llInformation);
    Log("  ProductCode : " + ProductCode, llInformation);
    Log("  BaseProtocol : " + BaseProtocol, llInformation);
    Log("  ProductName : " + ProductName, llInformation);
    Log("  Pathname : " + Pathname, llInformation);
    Log("  CreateAppShortcut : " + BoolText(CreateAppShortcut), llInformation);
    Log("  ShortcutName : " + ShortcutName, llInformation);
    Log("  SupportMail : " + SupportMail, llInformation);
    Log("  RootFolder : " + RootFolder, llInformation);
    Log("  BasePort : " + BasePort, llInformation);
    Log("  BaseWebSiteName : " + BaseWebSiteName, llInformation);
    Log("  BaseLauncherPath : " + BaseLauncherPath, llInformation);
    Log("  CloudMode : " + BoolText(CloudMode), llInformation);

    if (Trim(ProductCode).empty())
        throw rtl::Exception("ProductCode not found in config.ini.");
    if (Trim(BaseProtocol).empty())
        throw rtl::Exception("Base Protocol not found in config.ini.");
    if (Trim(BasePort).empty())
        throw rtl::Exception("Base Port not found in config.ini.");
    if (Trim(BaseWebSiteName).empty())
        throw rtl::Exception("Base website name not found in config.ini.");
    if (Trim(BaseLauncherPath).empty())
        throw rtl::Exception("Base launcher path not found in config.ini.");
}

std::string TzrUpgradLauncher::BuildServerUrl(const std::string& BaseProtocol, const std::string& BaseWebSiteName,
                                              const std::string& BasePort, const std::string& BaseLauncherPath)
{
    std::string host = BaseWebSiteName;
    if (!host.empty() && host.back() == '/')
        host.pop_back();
    if (!RemovePrefix(host, "http://") && !RemovePrefix(host, "https://"))
        RemovePrefix(host, "//");
    const std::string port = Trim(BasePort);
    const std::string portPart = (port.empty() || port == "443" || port == "80") ? "" : ":" + BasePort;
    return BaseProtocol + "://" + host + portPart + "/" + SafeFileName(BaseLauncherPath);
}

bool TzrUpgradLauncher::DoIsUpdateCheckDue()
{
    const std::string today = Trim(rtl::FormatDateTime("ddddd", rtl::Date()));
    // The check holds the product while it looks: an install that the last
    // start could not finish (the process ended during it) is undone or
    // completed first; what it was to bring is then still to come, so the
    // day's check is due whatever the date says. So is it while the product
    // is not installed. While another launcher keeps the product past the
    // wait, it is left to that one: nothing is looked at, and no check is due.
    const auto waiting = [this] {
        Log("Another launcher is installing or updating " + ProductCode + ". Waiting until that has finished...",
            llInformation);
    };
    std::string failure;
    const std::unique_ptr<TzrProductLock> hold = HoldProduct(waiting, failure);
    if (!failure.empty()) {
        // Launch tells the person.
        Log(failure, llError);
        UpdateCheckDue = false;
        return UpdateCheckDue;
    }
    const std::unique_ptr<TzrArchiveInstall> install = MakeProductInstall(
        ProductCode, AppName, RootFolder, [this](const std::string& Msg) { Log(Msg, llInformation); });
    install->OnWaiting = waiting;
    const TzrArchiveInstall::TzrRecovery recovery = hold ? install->RecoverInterrupted() : TzrArchiveInstall::rcBusy;
    ProductBusy = recovery == TzrArchiveInstall::rcBusy;
    if (ProductBusy) {
        Log("Another launcher is installing or updating " + ProductCode + "; the update check is left to it.",
            llInformation);
        UpdateCheckDue = false;
        return UpdateCheckDue;
    }
    try {
        PreviousUpdateDate = TzrIni(UpdateIniPath).ReadString("UpdateDate", "LastupdateDate", "");
        WriteUpdateDate(GetAppFolder(ProductCode, RootFolder), UpdateIniPath, today);
    } catch (const std::exception& e) {
        Log("Unable to read/write \"" + UpdateIniPath + "\" due to following error: " + e.what(), llInformation);
    }
    const std::string previous = Trim(PreviousUpdateDate);
    if (!IsProductInstalled(ProductCode, AppName, RootFolder))
        UpdateCheckDue = true;
    else
        UpdateCheckDue = recovery != TzrArchiveInstall::rcNone || previous.empty() || previous != today;
    return UpdateCheckDue;
}

// --- The library's own update. ---------------------------------------------------

namespace {

const char kLauncherSettingsName[] = "Settings_Launcher.ini";
const char kLauncherInstallName[] = "Install.cnf";

}  // namespace

// The protocol test ignores letter case: "HTTP" in Config.ini is as good as
// "http" (the product's own update treats it the same way).
bool TzrUpgradLauncher::IsHttpProtocol() const
{
    return rtl::LowerCase(BaseProtocol).find("http") != std::string::npos;
}

std::string TzrUpgradLauncher::LauncherUpdateFolderUrl() const
{
    if (IsHttpProtocol())
        return ServerUrl + "/autoUpdate/";
    std::string folder = ServerUrl;
    if (!folder.empty() && folder.back() == '/')
        folder.pop_back();
    return folder + "/autoUpdate/";
}

bool TzrUpgradLauncher::DownloadFile(const std::string& Url, const std::string& TargetDir,
                                     const std::string& TargetFileName, bool Archive)
{
    bool ok = false;
    try {
        webtransfer::TWebTransfer transfer;
        const TzrTransferLimits& limits = LaunchTransferLimits();
        transfer.Timeout = limits.Timeout;
        transfer.Deadline = Archive ? limits.ArchiveDeadline : limits.FileDeadline;
        transfer.ShowCompletion = false;
        transfer.ShowOpenFile = false;
        transfer.ShowOpenFolder = false;
        transfer.ShowDialog = true;
        transfer.ShowFileName = true;
        transfer.ShowServer = true;
        transfer.ShowTime = true;
        bool told = false;
        transfer.OnErrorInfo = [&](webtransfer::TWebTransfer* sender, int code, const std::string& text) {
            const std::string reason =
                code == webtransfer::weReadSource ? TransferFailureText(sender->FailureReason, true) : std::string();
            const std::string file = code >= 300 ? " for \"" + sender->CurrentUrl + "\"" : std::string();
            Log("Unable to download file due to error: " + text + file + (reason.empty() ? "" : ". " + reason),
                llError);
            told = true;
        };
        transfer.OnURLNotFound = [&](webtransfer::TWebTransfer* sender, const std::string& url) {
            const std::string reason = TransferFailureText(sender->FailureReason, false);
            Log("Unable to download file from URL \"" + url + "\"." + (reason.empty() ? "" : " " + reason), llError);
            told = true;
        };
        transfer.ShowDialog = false;
        // The transfer writes a new file beside the target, put in place once
        // it came whole.
        TzrDownloadFile target(GetAppFolder(ProductCode, RootFolder), TargetDir, TargetFileName);
        if (!target.Prepare())
            throw rtl::Exception(ProductFileFailureText(target.Path(), GetLastError()));
        webtransfer::TWebTransferItem* item = transfer.Items().Add();
        item->TargetFilename = target.PartName();
        // A file-share path cannot carry a query: only HTTP URLs get the
        // cache-busting suffix.
        const bool http = IsHttpProtocol();
        item->URL = http ? rtl::WideToString(AddCacheBuster(rtl::StringToWide(Url))) : Url;
        item->TargetDir = TargetDir;
        item->Protocol = http ? webtransfer::TWebTransferProtocol::wpHttp : webtransfer::TWebTransferProtocol::wpFile;
        item->Active = true;
        try {
            transfer.Execute();
        } catch (const std::exception& e) {
            throw rtl::Exception(DownloadWriteFailureText(e, item->URL, TargetDir));
        }
        ok = item->Succeeded;
        if (!ok && !told)
            Log("Unable to download file due to error: The server sent nothing for \"" + item->URL + "\".", llError);
        if (ok && !target.PutInPlace()) {
            ok = false;
            throw rtl::Exception(ProductFileFailureText(target.Path(), GetLastError()));
        }
    } catch (const std::exception& e) {
        Log(std::string("Unable to download file due to error: ") + e.what(), llError);
    }
    if (!ok)
        ClearUpdateDate();
    return ok;
}

void TzrUpgradLauncher::ClearUpdateDate()
{
    Log("Clearing the last update date.", llInformation);
    try {
        WriteUpdateDate(GetAppFolder(ProductCode, RootFolder), UpdateIniPath, "");
    } catch (const std::exception& e) {
        Log("Unable to read/write \"" + UpdateIniPath + "\" due to following error: " + e.what(), llInformation);
    }
}

bool TzrUpgradLauncher::IsLauncherUpdateNeeded()
{
    Log("Checking local configuration file for Velmora Launcher library.", llInformation);
    const std::string settings = IncludeBackslash(GetLauncherFolder(ProductCode, RootFolder)) + kLauncherSettingsName;
    bool localLoaded = false;
    if (rtl::FileExists(settings)) {
        Log("Loading configuration for Velmora Launcher library from local ini file : " + settings, llInformation);
        localLoaded = LocalLauncherConfig->LoadFromIni(settings);
    } else {
        Log("Configuration file not found at: " + settings, llInformation);
    }

    ServerLauncherConfig->Clear();
    const std::string downloads = GetAppDownloadsFolder(ProductCode, RootFolder);
    const std::string url = LauncherUpdateFolderUrl() + kLauncherInstallName;
    Status("Asking the server for a new version of the Velmora Launcher library.");
    Log("Downloading the installation configuration file for Velmora Launcher library: " + url, llInformation);
    bool serverLoaded = false;
    if (DownloadFile(url, downloads, kLauncherInstallName)) {
        const std::string file = IncludeBackslash(downloads) + kLauncherInstallName;
        serverLoaded = ServerLauncherConfig->LoadFromIni(file);
        Log("File is downloaded to \"" + file + "\"", llInformation);
    }

    if (!serverLoaded) {
        Log("No new updates are available for Velmora Launcher library.", llInformation);
        return false;
    }
    if (!localLoaded)
        return true;
    const bool differ = Trim(LocalLauncherConfig->MajorVersion) != Trim(ServerLauncherConfig->MajorVersion) ||
                        Trim(LocalLauncherConfig->MinorVersion) != Trim(ServerLauncherConfig->MinorVersion);
    if (differ)
        Log("New updates are available for Velmora Launcher library.", llInformation);
    return differ;
}

std::string TzrUpgradLauncher::DoCheckLauncherUpdate()
{
    if (!UpdateCheckDue) {
        Log("Not checking for updates as it was already done once today.\r\n"
            "Application will now check for updates tomorrow.",
            llInformation);
        return std::string();
    }
    // The check downloads into the product's folders: one launcher at a time.
    std::string failure;
    const std::unique_ptr<TzrProductLock> hold =
        HoldProduct([this] { Status(ProductWaitingText(DoGetProductName())); }, failure);
    if (!hold) {
        Log(failure.empty() ? "Another launcher is installing or updating " + ProductCode +
                                  "; the check for a new version of the library is left to it."
                            : failure,
            failure.empty() ? llInformation : llError);
        return std::string();
    }
    if (!IsLauncherUpdateNeeded())
        return std::string();

    TzrAppLauncherConfig& server = *ServerLauncherConfig;
    const std::string zipName = server.ZipFileName;
    if (!IsPlainFileName(zipName)) {
        Log("The file name \"" + zipName +
                "\" received from the server is not a plain file name. Refusing to download it.",
            llError);
        return std::string();
    }
    const std::string url = LauncherUpdateFolderUrl() + zipName;
    Status("Downloading Velmora Launcher library " + server.MajorVersion + rtl::FormatSettings().DecimalSeparator +
           server.MinorVersion);
    const std::string downloads = GetAppDownloadsFolder(ProductCode, RootFolder);
    if (!DownloadFile(url, downloads, zipName, true))
        return std::string();
    // Only an archive is the library's update: anything else (a proxy's or a
    // portal's page served in its place) is a failed download, neither handed
    // over nor recorded, so the next start tries again.
    const std::string zipFile = IncludeBackslash(downloads) + zipName;
    std::string error;
    if (!IsReadableArchive(zipFile, error)) {
        Log("Unable to download file due to error: " + error, llError);
        rtl::DeleteFile(zipFile);
        ClearUpdateDate();
        return std::string();
    }

    Log("Download was successful.", llInformation);
    Log("File downloaded at location :" + downloads, llInformation);
    const std::string settings = IncludeBackslash(GetLauncherFolder(ProductCode, RootFolder)) + kLauncherSettingsName;
    Log("Saving configuration locally to \"" + settings + "\".", llInformation);
    const TzrProductFolder product(rtl::StringToWide(GetAppFolder(ProductCode, RootFolder)));
    if (product.RewriteFile(rtl::StringToWide(settings),
                            [&](const std::string& NewFile) { return server.SaveToIni(NewFile); })) {
        Log("Configuration saved successfully.", llInformation);
    } else {
        const DWORD error = GetLastError();
        Log("Following error occured while saving settings to ini file \"" + settings + "\".", llError);
        if (error != ERROR_WRITE_FAULT)
            Log(ProductFileFailureText(settings, error), llError);
    }
    return zipFile;
}

std::string TzrUpgradLauncher::DoGetLogFileName() const
{
    if (!LogWriter)
        return std::string();
    const TzrLogFile* file = LogWriter->GetLogFile();
    return IncludeBackslash(file->FileDirectory()) + file->FileName();
}

std::string TzrUpgradLauncher::DoGetLauncherDllPath() const
{
    return IncludeBackslash(GetLauncherFolder(ProductCode, RootFolder)) + "Launcher.dll";
}

std::string TzrUpgradLauncher::DoGetProductName() const
{
    return Trim(ProductName).empty() ? std::string("Velmora App") : ProductName;
}
