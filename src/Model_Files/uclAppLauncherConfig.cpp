#include "Model_Files/uclAppLauncherConfig.h"

#include <memory>

#include "Model_Files/Boundary.h"
#include "Model_Files/uclUpdate.h"
#include "framework/uclIniFile.h"
#include "framework/ulibFolders.h"
#include "framework/ulibUtils.h"
#include "rtl/FileUtils.h"
#include "rtl/SysUtils.h"
#include "webtransfer/WebTransfer.h"

using rtl::Trim;

namespace {

const char* const kSection = "Configuration";

bool IsHttp(const std::string& Protocol)
{
    return rtl::LowerCase(Protocol).find("http") != std::string::npos;
}

std::string SettingsFileName(const TzrLauncherUpdateContext& Context)
{
    return IncludeBackslash(GetLauncherFolder(Context.ProductCode, Context.RootFolder)) + "Settings_Launcher.ini";
}

}  // namespace

TzrAppLauncherConfig::TzrAppLauncherConfig(TzrLauncherLogProc p_Owner) : Log(std::move(p_Owner)) {}

void TzrAppLauncherConfig::Clear()
{
    MajorVersion.clear();
    MinorVersion.clear();
}

bool TzrAppLauncherConfig::LoadFromIni(const std::string& FileName)
{
    if (!rtl::FileExists(FileName))
        return false;
    try {
        TzrIni ini(FileName);
        ZipFileName = ini.ReadString(kSection, "AppLauncherInstallationZipFileName", "");
        MajorVersion = ini.ReadString(kSection, "AppLauncherMajorVersion", "");
        MinorVersion = ini.ReadString(kSection, "AppLauncherMinorVersion", "");
        return true;
    } catch (const std::exception& e) {
        Log("Following error occured while loading settings from ini file \"" + FileName + "\".", 0);
        Log(e.what(), 0);
        return false;
    }
}

bool TzrAppLauncherConfig::SaveToIni(const std::string& FileName)
{
    try {
        TzrIni ini(FileName);
        ini.WriteString(kSection, "AppLauncherInstallationZipFileName", ZipFileName);
        ini.WriteString(kSection, "AppLauncherMajorVersion", MajorVersion);
        ini.WriteString(kSection, "AppLauncherMinorVersion", MinorVersion);
        return true;
    } catch (const std::exception& e) {
        Log("Following error occured while saving settings to ini file \"" + FileName + "\".", 0);
        Log(e.what(), 0);
        return false;
    }
}

std::string LauncherUpdateFolder(const TzrLauncherUpdateContext& Context)
{
    if (IsHttp(Context.BaseProtocol))
        return Context.ServerUrl + "/autoUpdate/";
    std::string base = Context.ServerUrl;
    if (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + "/autoUpdate/";
}

bool LauncherDownloadFile(const TzrLauncherUpdateContext& Context, const std::string& Url,
                          const std::string& TargetDir, const std::string& TargetFileName)
{
    auto transfer = std::make_unique<webtransfer::TWebTransfer>(nullptr);
    transfer->ShowCompletion = false;
    transfer->ShowOpenFile = false;
    transfer->ShowOpenFolder = false;
    transfer->ShowDialog = true;
    transfer->ShowFileName = true;
    transfer->ShowServer = true;
    transfer->ShowTime = true;
    transfer->OnErrorInfo = [&Context](webtransfer::TWebTransfer*, int, const std::string& info) {
        Context.Log("Unable to download file due to error: " + info, 0);
    };
    const bool keepDialog = transfer->ShowDialog;
    transfer->ShowDialog = false;
    webtransfer::TWebTransferItem* item = transfer->Items().Add();
    item->TargetFilename = TargetFileName;
    const bool http = IsHttp(Context.BaseProtocol);
    // A file-share path cannot carry a query: only HTTP URLs are cache-busted.
    item->URL = http ? boundary::WideToAnsi(AddCacheBuster(boundary::AnsiToWide(Url))) : Url;
    item->TargetDir = TargetDir;
    item->Protocol = http ? webtransfer::TWebTransferProtocol::wpHttp : webtransfer::TWebTransferProtocol::wpFile;
    item->Active = true;
    bool ok = false;
    try {
        transfer->Execute();
        ok = item->Succeeded;
    } catch (const std::exception& e) {
        Context.Log(std::string("Unable to download file due to error: ") + e.what(), 0);
    }
    transfer->ShowDialog = keepDialog;
    if (!ok) {
        Context.Log("Clearing the last update date.", 1);
        try {
            TzrIni ini(Context.UpdateIniPath);
            ini.WriteString("UpdateDate", "LastupdateDate", "");
        } catch (const std::exception& e) {
            Context.Log("Unable to read/write \"" + Context.UpdateIniPath + "\" due to following error: " + e.what(),
                        1);
        }
    }
    return ok;
}

namespace {

bool LauncherUpdateNeeded(const TzrLauncherUpdateContext& Context, TzrAppLauncherConfig& Local,
                          TzrAppLauncherConfig& Server)
{
    Context.Log("Checking local configuration file for Velmora Launcher library.", 1);
    const std::string settings = SettingsFileName(Context);
    bool localLoaded = false;
    if (rtl::FileExists(settings)) {
        Context.Log("Loading configuration for Velmora Launcher library from local ini file : " + settings, 1);
        localLoaded = Local.LoadFromIni(settings);
    } else {
        Context.Log("Configuration file not found at: " + settings, 1);
    }
    Server.Clear();
    const std::string downloads = GetAppDownloadsFolder(Context.ProductCode, Context.RootFolder);
    const std::string url = LauncherUpdateFolder(Context) + "Install.cnf";
    Context.Log("Downloading the installation configuration file for Velmora Launcher library: " + url, 1);
    bool serverLoaded = false;
    if (LauncherDownloadFile(Context, url, downloads, "Install.cnf")) {
        const std::string path = IncludeBackslash(downloads) + "Install.cnf";
        serverLoaded = Server.LoadFromIni(path);
        Context.Log("File is downloaded to \"" + path + "\"", 1);
    }
    if (localLoaded && serverLoaded) {
        const bool needed = Trim(Local.MajorVersion) != Trim(Server.MajorVersion) ||
                            Trim(Local.MinorVersion) != Trim(Server.MinorVersion);
        if (needed)
            Context.Log("New updates are available for Velmora Launcher library.", 1);
        return needed;
    }
    if (serverLoaded)
        return true;
    Context.Log("No new updates are available for Velmora Launcher library.", 1);
    return false;
}

}  // namespace

std::string CheckLauncherUpdate(const TzrLauncherUpdateContext& Context, TzrAppLauncherConfig& Local,
                                TzrAppLauncherConfig& Server)
{
    if (!Context.UpdateCheckDue) {
        Context.Log("Not checking for updates as it was already done once today.\r\n"
                    "Application will now check for updates tomorrow.",
                    1);
        return std::string();
    }
    if (!LauncherUpdateNeeded(Context, Local, Server))
        return std::string();
    if (!IsPlainFileName(Server.ZipFileName)) {
        Context.Log("The file name \"" + Server.ZipFileName +
                        "\" received from the server is not a plain file name. Refusing to download it.",
                    0);
        return std::string();
    }
    const std::string url = LauncherUpdateFolder(Context) + Server.ZipFileName;
    Context.Log("Downloading Velmora Launcher library " + Server.MajorVersion + rtl::FormatSettings().DecimalSeparator +
                    Server.MinorVersion,
                1);
    const std::string downloads = GetAppDownloadsFolder(Context.ProductCode, Context.RootFolder);
    if (!LauncherDownloadFile(Context, url, downloads, Server.ZipFileName))
        return std::string();
    Context.Log("Download was successful.", 1);
    Context.Log("File downloaded at location :" + downloads, 1);
    const std::string settings = SettingsFileName(Context);
    Context.Log("Saving configuration locally to \"" + settings + "\".", 1);
    if (Server.SaveToIni(settings))
        Context.Log("Configuration saved successfully.", 1);
    return IncludeBackslash(downloads) + Server.ZipFileName;
}
