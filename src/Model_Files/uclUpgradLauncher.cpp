#include "Model_Files/uclUpgradLauncher.h"

#include "Model_Files/Boundary.h"
#include "framework/uclIniFile.h"
#include "framework/uclLogwriter.h"
#include "framework/ulibFolders.h"
#include "framework/ulibUtils.h"
#include "rtl/DateTime.h"
#include "rtl/FileUtils.h"
#include "rtl/IniFiles.h"
#include "rtl/SysUtils.h"

using rtl::Trim;

namespace {

const char kSection[] = "Configuration";
const char kDefaultLauncherPath[] = "velmoraAppDownloads";

std::string BoolText(bool value) { return value ? "-1" : "0"; }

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
        wide = boundary::AnsiToWide(text);
    } catch (...) {
    }
    boundary::SetBstrResult(result, wide);
}

}  // namespace

TzrUpgradLauncher::TzrUpgradLauncher(const std::string& p_LauncherDir) : LauncherDir(p_LauncherDir) {}

TzrUpgradLauncher::~TzrUpgradLauncher()
{
    ConfigIni.reset();
    LogWriter.reset();
    if (MainForm != nullptr)
        MainForm->Release();
}

// --- Interface methods: each runs its body behind the boundary guard. -----------

zrBool __stdcall TzrUpgradLauncher::Launch()
{
    return boundary::Guard(
        [this]() -> zrBool {
            Log("Launching the application is not available in this version of the library.", 1);
            return 0;
        },
        zrBool(0));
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
    const std::string path = boundary::Guard(
        [this]() -> std::string {
            if (!UpdateCheckDue) {
                Log("Not checking for updates as it was already done once today.\r\n"
                    "Application will now check for updates tomorrow.",
                    1);
                return std::string();
            }
            Log("Checking for a newer Velmora Launcher library is not available in this version of the library.", 1);
            return std::string();
        },
        std::string());
    SetResult(Result, path);
}

void __stdcall TzrUpgradLauncher::GetLogFileName(BSTR* Result)
{
    SetResult(Result, boundary::Guard([this] { return DoGetLogFileName(); }, std::string()));
}

zrBool __stdcall TzrUpgradLauncher::Initialize()
{
    return boundary::Guard([this]() -> zrBool { return DoInitialize() ? 1 : 0; }, zrBool(0));
}

void __stdcall TzrUpgradLauncher::GetSupportMail(BSTR* Result)
{
    SetResult(Result, boundary::Guard([this] { return Trim(SupportMail); }, std::string()));
}

void* __stdcall TzrUpgradLauncher::GetSelf() { return this; }

zrBool __stdcall TzrUpgradLauncher::IsUpdateCheckDue()
{
    return boundary::Guard([this]() -> zrBool { return DoIsUpdateCheckDue() ? 1 : 0; }, zrBool(UpdateCheckDue));
}

void __stdcall TzrUpgradLauncher::GetLauncherDllPath(BSTR* Result)
{
    SetResult(Result, boundary::Guard([this] { return DoGetLauncherDllPath(); }, std::string()));
}

void __stdcall TzrUpgradLauncher::GetProductName(BSTR* Result)
{
    SetResult(Result, boundary::Guard([this] { return DoGetProductName(); }, std::string()));
}

const char* __stdcall TzrUpgradLauncher::GetLastErrorMessage()
{
    boundary::GuardVoid([this] { lastErrorAnswer_ = LastErrorMessage; });
    return lastErrorAnswer_.c_str();
}

// --- The launcher's work. -------------------------------------------------------

void TzrUpgradLauncher::Log(const std::string& Msg, int Level)
{
    if (!LogWriter)
        return;
    if (!LogWriter->IsInitialized())
        LogWriter->Initialize();
    LogWriter->Log("", Msg, Level == 0 ? 0 : 3);
    LogWriter->Flush();
}

std::string TzrUpgradLauncher::ConfigIniPath() const { return IncludeBackslash(LauncherDir) + "Config.ini"; }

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
    ServerUrl = rtl::LowerCase(ServerUrl);
    Log("  Server Url : " + ServerUrl, 1);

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
    Log("Velmora Launcher is started.", 1);
    Log("Version: 3.2", 1);
    Log("Build Date:23 May 2019", 1);
    Log("Build No:150", 1);
    Log("Velmora Launcher Dir: " + dir, 1);
    Log("Velmora Launcher Logs Dir: " + logFolder, 1);
}

void TzrUpgradLauncher::ReadParameters(const std::string& path)
{
    Log("Reading parameters from \"" + path + "\".", 1);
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

    Log("Parameters read from ini are :", 1);
    Log("  ProductCode : " + ProductCode, 1);
    Log("  BaseProtocol : " + BaseProtocol, 1);
    Log("  ProductName : " + ProductName, 1);
    Log("  Pathname : " + Pathname, 1);
    Log("  CreateAppShortcut : " + BoolText(CreateAppShortcut), 1);
    Log("  ShortcutName : " + ShortcutName, 1);
    Log("  SupportMail : " + SupportMail, 1);
    Log("  RootFolder : " + RootFolder, 1);
    Log("  BasePort : " + BasePort, 1);
    Log("  BaseWebSiteName : " + BaseWebSiteName, 1);
    Log("  BaseLauncherPath : " + BaseLauncherPath, 1);
    Log("  CloudMode : " + BoolText(CloudMode), 1);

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
    try {
        TzrIni ini(UpdateIniPath);
        PreviousUpdateDate = ini.ReadString("UpdateDate", "LastupdateDate", "");
        ini.WriteString("UpdateDate", "LastupdateDate", today);
    } catch (const std::exception& e) {
        Log("Unable to read/write \"" + UpdateIniPath + "\" due to following error: " + e.what(), 1);
    }
    if (rtl::DirectoryExists(GetAppInstallFolder(ProductCode, RootFolder, false))) {
        const std::string previous = Trim(PreviousUpdateDate);
        UpdateCheckDue = previous.empty() || previous != today;
    }
    return UpdateCheckDue;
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
