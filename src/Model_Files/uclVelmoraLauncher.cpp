#include "Model_Files/uclVelmoraLauncher.h"

#include <windows.h>
#include <shlobj.h>

#include <utility>

#include "boundary/Boundary.h"
#include "Model_Files/uclCmdLineFunc.h"
#include "Model_Files/uclUpdate.h"
#include "framework/uclLogwriter.h"
#include "framework/ulibCodeSignVerifyAPIMethods.h"
#include "framework/ulibFolders.h"
#include "framework/ulibShellLaunch.h"
#include "framework/ulibUtils.h"
#include "rtl/Exceptions.h"
#include "rtl/FileUtils.h"
#include "rtl/SysUtils.h"
#include "webtransfer/WebTransfer.h"
#include "xml/XmlDoc.h"
#include "xml/XmlStreams.h"

using rtl::Trim;

namespace {

const char* const kHandOffWindow = "ZEMBA";

bool ContainsText(const std::string& text, const std::string& part)
{
    return rtl::LowerCase(text).find(rtl::LowerCase(part)) != std::string::npos;
}

bool IsRunningWindow(HWND window) { return window != nullptr && window != INVALID_WINDOW; }

// The element children of node named Name (compared ignoring case).
std::vector<xml::TXmlNode*> ChildElements(const xml::TXmlNode* node, const std::string& Name)
{
    std::vector<xml::TXmlNode*> result;
    if (node == nullptr)
        return result;
    for (int i = 0; i < node->NodeCount(); ++i) {
        xml::TXmlNode* child = node->Nodes(i);
        const bool element = child->ElementType() == xml::xeNormal || child->ElementType() == xml::xeQuickTag;
        if (element && rtl::SameText(child->Name(), Name))
            result.push_back(child);
    }
    return result;
}

// The process's command-line object (created at library start-up).
TzrCmdLine& CmdLine()
{
    if (zrCmdLine == nullptr)
        throw rtl::Exception("The command-line unit is not initialized.");
    return *zrCmdLine;
}

int IconIndexOf(const xml::TXmlNode* node) { return rtl::StrToIntDef(node->ReadAttributeString("IconIndex"), 1); }

// The values of FileAssociations.xml as 8-bit text in the ANSI code page, the
// form the registry calls and the command line take. A document read as
// UTF-8 or UTF-16 holds UTF-8 text; one that declares UTF-8 in another letter
// case is held as its bytes, which are UTF-8 too (a character reference in it
// gives a single byte: such a value is taken as it is). Other documents hold
// ANSI text already.
class TzrAssociationTexts {
public:
    explicit TzrAssociationTexts(const xml::TXmlDoc& Doc)
        : utf8_(Doc.Utf8Encoded() || rtl::SameText(Trim(Doc.EncodingString()), "UTF-8"))
    {
    }

    std::string Read(const xml::TXmlNode* Node, const std::string& Name)
    {
        const std::string value = Node->ReadAttributeString(Name);
        if (!utf8_ || !xml::IsUtf8Text(value))
            return value;
        bool lost = false;
        std::string text = xml::WideToAnsi(xml::Utf8ToWide(value), &lost);
        lost_ = lost_ || lost;
        return text;
    }

    // Whether a value read since the last call held a character that the
    // ANSI code page lacks (it became "?"); starts anew.
    bool TakeLost() noexcept { return std::exchange(lost_, false); }

private:
    bool utf8_;
    bool lost_ = false;
};

// A document path from the command line as the file system spells it. A UNC
// path is kept as given.
std::string ExpandDocumentPath(const std::string& Path)
{
    if (Path.rfind("\\\\", 0) == 0)
        return Path;
    std::string path = Path;
    if (path.size() > 1 && path.back() == '\\')
        path.pop_back();
    return GetOnDiskPath(rtl::ExpandFileName(path));
}

// A COM interface pointer released on scope exit.
template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr()
    {
        if (p_ != nullptr)
            p_->Release();
    }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    T** operator&() noexcept { return &p_; }
    T* operator->() const noexcept { return p_; }
    T* get() const noexcept { return p_; }

private:
    T* p_ = nullptr;
};

}  // namespace

TzrVelmoraLauncher::TzrVelmoraLauncher() = default;

TzrVelmoraLauncher::~TzrVelmoraLauncher()
{
    try {
        Notify("Velmora Launcher Stopped!.", nlInfo);
    } catch (...) {
    }
    Updates.clear();
    SetMainForm(nullptr);
}

void TzrVelmoraLauncher::SetMainForm(IzrLauncherForm* Form) noexcept
{
    if (Form != nullptr)
        Form->AddRef();
    if (MainForm != nullptr)
        MainForm->Release();
    MainForm = Form;
}

std::string TzrVelmoraLauncher::HostTitle()
{
    return std::string("Velmora Launcher 3") + rtl::FormatSettings().DecimalSeparator + "2";
}

std::string TzrVelmoraLauncher::GetLogFileName() const
{
    if (LogWriter == nullptr || LogWriter->GetLogFile() == nullptr)
        return std::string();
    const TzrLogFile* file = LogWriter->GetLogFile();
    return IncludeBackslash(file->FileDirectory()) + file->FileName();
}

void TzrVelmoraLauncher::SetHostTitle()
{
    if (MainForm != nullptr)
        MainForm->SetTitle(HostTitle().c_str(), DisplayName.c_str(), 1);
}

void TzrVelmoraLauncher::Notify(const std::string& p_Msg, int Level)
{
    if (LogWriter == nullptr)
        return;
    // No password of a URL is ever shown or written; what the user reads
    // names URLs without their cache-busting suffix.
    const std::string Msg = webtransfer::HideUrlPasswords(Level == nlInfo ? p_Msg : HideCacheBusters(p_Msg));
    if (!LogWriter->IsInitialized())
        LogWriter->Initialize();
    if (Level == nlError) {
        Failed = true;
        SetHostTitle();
        if (MainForm != nullptr)
            MainForm->ShowError(GetLogFileName().c_str(), Msg.c_str());
        LogWriter->Log("Error", Msg, lkError);
    } else {
        if (Level == nlStatus && MainForm != nullptr)
            MainForm->SetStatusText(Msg.c_str());
        LogWriter->Log("", Msg, lkInformation);
    }
    LogWriter->Flush();
}

TzrUpdate* TzrVelmoraLauncher::FindUpdate(const std::string& Code) const
{
    for (const auto& entry : Updates)
        if (rtl::SameText(entry.first, Code))
            return entry.second.get();
    return nullptr;
}

// --- Initialize ------------------------------------------------------------------

void TzrVelmoraLauncher::DeriveFromLocation(const TzrBrowserLocationRec& Location, std::string& Url,
                                            std::string& Protocol)
{
    if (ContainsText(rtl::WideToString(Location.Protocol), "http")) {
        Protocol = "http";
        Url.clear();
        if (Location.Href.find(".htm") != std::string::npos) {
            const size_t slash = Location.Href.rfind('/');
            if (slash == std::string::npos)
                Notify("Unable to construct base url. Expected character '/' not found in Location.Href.", nlError);
            else
                Url = Location.Href.substr(0, slash);
        } else {
            Url = Location.Href;
        }
        if (!Url.empty() && Url.back() == '/')
            Url.pop_back();
        return;
    }
    Protocol = "file";
    Url.clear();
    const std::string path = Location.Pathname.size() > 1 ? Location.Pathname.substr(1) : std::string();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        Notify("Unable to construct base url. Expected character '/' not found in Location.Pathname.", nlError);
    } else {
        Url = rtl::StringReplace(UrlDecode(path.substr(0, slash + 1)), "/", "\\", rtl::rfReplaceAll);
    }
    if (!Location.Host.empty())
        Url = "\\\\" + Location.Host + "\\" + Url;
}

void TzrVelmoraLauncher::Initialize(const std::string& p_AppCode, const std::string& ConfigFileName,
                                    const std::string& AppName, const std::string& p_BaseUrl,
                                    const std::string& Protocol, const std::string& p_RootFolder,
                                    const TzrBrowserLocationRec& Location)
{
    if (Busy)
        return;
    // Each launch starts with Initialize: an error of an earlier launch must
    // not make this one fail.
    Failed = false;
    if (TzrUpdate* existing = FindUpdate(p_AppCode)) {
        existing->ProductBusy = false;
        // An App left unsettled may be put right by now.
        if (!existing->Unsettled.empty() && !ProductBusy)
            existing->RecoverInterruptedInstall();
        return;
    }
    BaseUrl = p_BaseUrl;
    RootFolder = p_RootFolder;
    AppCode = p_AppCode;
    Busy = true;
    struct BusyReset {
        bool& busy;
        ~BusyReset() { busy = false; }
    } busyReset{Busy};

    NotifyParameters(ConfigFileName, AppName, Protocol, Location);
    std::string protocol;
    if (Trim(BaseUrl).empty() || Trim(Protocol).empty()) {
        Notify("Parsing URL to identify Base URL and Protocol to connect to Server.", nlInfo);
        DeriveFromLocation(Location, BaseUrl, protocol);
    } else {
        protocol = ContainsText(Protocol, "http") ? "http" : "file";
    }
    if (!rtl::SameText(protocol, "http") && !rtl::SameText(protocol, "file")) {
        Notify("Protocol \"" + protocol + "\" is not supported. It must be either \"http\" or \"file\".", nlError);
        return;
    }
    Notify("  Using BASE URL \"" + BaseUrl + "\" for downloads.", nlInfo);
    Notify("  Using PROTOCOL \"" + protocol + "\" for communication.", nlInfo);

    auto update = std::make_unique<TzrUpdate>(this, AppCode, AppName, ConfigFileName, BaseUrl, protocol, RootFolder);
    TzrUpdate* created = update.get();
    Updates.emplace_back(AppCode, std::move(update));
    if (OnUpdateAdded)
        OnUpdateAdded(this);

    PrepareUpdate(*created);
}

void TzrVelmoraLauncher::NotifyParameters(const std::string& ConfigFileName, const std::string& AppName,
                                          const std::string& Protocol, const TzrBrowserLocationRec& Location)
{
    Notify("Launching " + DisplayName + ", please wait...", nlStatus);
    Notify("Initializing Velmora Launcher with:", nlInfo);
    Notify("  AppCode         :" + AppCode, nlInfo);
    Notify("  AppDisplayName  :" + AppName, nlInfo);
    Notify("  BaseUrl         :" + BaseUrl, nlInfo);
    Notify("  Protocol        :" + Protocol, nlInfo);
    Notify("  RootFolder      :" + RootFolder, nlInfo);
    Notify("  Configuration File Name:" + ConfigFileName, nlInfo);
    Notify("  Browser.Hostname:" + Location.Hostname, nlInfo);
    Notify("  Browser.Href    :" + Location.Href, nlInfo);
    Notify("  Browser.Host    :" + Location.Host, nlInfo);
    Notify("  Browser.Port    :" + Location.Port, nlInfo);
    Notify("  Browser.Pathname:" + Location.Pathname, nlInfo);
    Notify("  Browser.Protocol:" + rtl::WideToString(Location.Protocol), nlInfo);
}

void TzrVelmoraLauncher::PrepareUpdate(TzrUpdate& Update)
{
    // App as a whole version before anything looks at it; while another
    // launcher works on it, nothing here does.
    if (ProductBusy || Update.RecoverInterruptedInstall() == TzrArchiveInstall::rcBusy) {
        Notify("Another launcher works on the folders of " + DisplayName + "; this one leaves them alone.", nlInfo);
        return;
    }
    Update.CheckPreviousInstall();
    // App may hold files of two versions: no check and no install until a
    // start has put it right (Launch says why).
    if (!Update.Unsettled.empty())
        return;
    if (Update.Connect() && Update.IsExeInstalled())
        Notify(DisplayName + " is ready to Launch.", nlStatus);
    else if (Update.IsExeInstalled())
        Notify("Downloading failed.", nlStatus);
    else
        Notify(DisplayName + " is not ready to Launch. Refer log files for more information.", nlInfo);
}

// --- Launch ------------------------------------------------------------------------

void TzrVelmoraLauncher::RegisterAssociations(TzrUpdate& Update)
{
    Notify("Registering Launcher exe for .kvd & .kvddat files in windows registry.", nlInfo);
    const std::string app = IncludeBackslash(Update.GetAppFolder());
    const std::string registration = app + "kvdRegistration.exe";
    // Only the product's own file is renamed: a link under that name would
    // move what it points to.
    const TzrProductFolder product(rtl::StringToWide(GetAppFolder(Update.AppCode, Update.RootFolder)));
    if (rtl::FileExists(registration) && product.Entry(rtl::StringToWide(registration)) == TzrProductFolder::enFile)
        MoveFileExA(registration.c_str(), (app + "kvdRegistration.dat").c_str(), MOVEFILE_REPLACE_EXISTING);
    const std::string xmlFile = app + "FileAssociations.xml";
    if (!rtl::FileExists(xmlFile))
        return;
    xml::TXmlDoc doc;
    doc.LoadFromFile(xmlFile);
    TzrAssociationTexts texts(doc);
    const std::string launcherExe = IncludeBackslash(LauncherDir) + "VelmoraLauncherApp.exe";
    // An entry with a text this computer's code page cannot hold would be
    // registered under another name or command: it is left out.
    const auto keep = [&](const std::string& Name) {
        if (!texts.TakeLost())
            return true;
        Notify("The entry \"" + Name + "\" of \"" + xmlFile +
                   "\" holds a character that this computer's code page lacks; it is not registered.",
               nlInfo);
        return false;
    };
    for (xml::TXmlNode* regApp : ChildElements(doc.Root(), "RegApp")) {
        const std::string exeName = texts.Read(regApp, "ExeName");
        if (Trim(exeName).empty() || !keep(exeName) || !rtl::FileExists(app + exeName))
            continue;
        const std::string iconExe = app + exeName;
        for (xml::TXmlNode* a : ChildElements(regApp, "Association")) {
            const std::string ext = texts.Read(a, "FileExt");
            const std::string classKey = texts.Read(a, "ShortDesc");
            const std::string command = texts.Read(a, "Switch") + texts.Read(a, "Parameter");
            if (keep(ext))
                CmdLine().UpdateFileAssociationAndIcon(ext, classKey, "VelmoraLauncherApp", launcherExe, command,
                                                       iconExe, IconIndexOf(a));
        }
        for (xml::TXmlNode* p : ChildElements(regApp, "Protocol")) {
            const std::string protocol = texts.Read(p, "Protocol");
            const std::string appName = texts.Read(regApp, "AppName");
            const std::string command = texts.Read(p, "Switch") + texts.Read(p, "Parameter");
            if (keep(protocol))
                CmdLine().UpdateProtocolAssociation(protocol, appName, launcherExe, command, iconExe, IconIndexOf(p));
        }
    }
    Notify("Registering Completed.", nlInfo);
}

bool TzrVelmoraLauncher::ReadSwitches(TzrUpdate& Update, std::string& LaunchParams, std::string& HandOff)
{
    LaunchParams.clear();
    HandOff.clear();
    std::string commaText;
    CmdLine().ReadParams(commaText);
    if (CmdLine().Params.Count() == 0)
        return false;
    const std::string app = IncludeBackslash(Update.GetAppFolder());
    const std::string xmlFile = app + "FileAssociations.xml";
    if (!rtl::FileExists(xmlFile))
        return false;
    xml::TXmlDoc doc;
    doc.LoadFromFile(xmlFile);
    TzrAssociationTexts texts(doc);
    xml::TXmlNode* regApp = nullptr;
    for (xml::TXmlNode* candidate : ChildElements(doc.Root(), "RegApp")) {
        const std::string exeName = texts.Read(candidate, "ExeName");
        if (!Trim(exeName).empty() && rtl::FileExists(app + exeName)) {
            regApp = candidate;
            break;
        }
    }
    if (regApp == nullptr)
        return false;
    CmdLine().Key = texts.Read(regApp, "RegPath") + "\\Temp";
    bool found = false;
    for (xml::TXmlNode* a : ChildElements(regApp, "Association")) {
        std::string value;
        if (CmdLine().GetSwitchValue(texts.Read(a, "Switch"), value)) {
            try {
                HandOff = ExpandDocumentPath(value);
            } catch (const std::exception& e) {
                // The launch ends here (False): the user learns why.
                Notify("Unable to open the document \"" + value + "\": " + e.what(), nlError);
                throw;
            }
            found = true;
            break;
        }
    }
    if (!found) {
        for (xml::TXmlNode* p : ChildElements(regApp, "Protocol")) {
            std::string value;
            const std::string sw = texts.Read(p, "Switch");
            if (CmdLine().GetSwitchValue(sw, value)) {
                HandOff = sw + value;
                found = true;
                break;
            }
        }
    }
    if (found)
        LaunchParams = commaText;
    return found;
}

void TzrVelmoraLauncher::CreateShortcut(const std::string& Target, const std::string& Name)
{
    if (Trim(Target).empty()) {
        Notify("Unable to create shortcut. Invalid filepath supplied.", nlInfo);
        return;
    }
    if (Trim(Name).empty()) {
        Notify("Unable to create shortcut. Shortcut name found blank.", nlInfo);
        return;
    }
    ComPtr<IShellLinkA> link;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                reinterpret_cast<void**>(&link))))
        return;
    link->SetPath(Target.c_str());
    ComPtr<IPersistFile> file;
    if (FAILED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))))
        return;
    LPITEMIDLIST idList = nullptr;
    if (FAILED(SHGetSpecialFolderLocation(nullptr, CSIDL_DESKTOP, &idList)) || idList == nullptr)
        return;
    char desktop[MAX_PATH] = {};
    const bool havePath = SHGetPathFromIDListA(idList, desktop) && desktop[0] != '\0';
    CoTaskMemFree(idList);
    if (!havePath)
        return;
    const std::wstring target = rtl::StringToWide(IncludeBackslash(desktop) + Name + ".lnk");
    file->Save(target.c_str(), TRUE);
}

bool TzrVelmoraLauncher::Launch(const std::string& p_AppCode, const std::string& ShortcutName, bool CreateShortcut)
{
    if (Busy)
        return false;
    Busy = true;
    struct BusyReset {
        bool& busy;
        ~BusyReset() { busy = false; }
    } busyReset{Busy};

    TzrUpdate* update = FindUpdate(p_AppCode);
    if (update == nullptr)
        return false;
    if (!ProductBusy && !update->ProductBusy)
        update->CheckAndInstall();
    // An App that holds files of two versions is not started.
    if (!ProductBusy && !update->ProductBusy && !update->Unsettled.empty()) {
        Notify(update->Unsettled, nlError);
        return false;
    }
    // From here on App is read and started: only while no other launcher
    // changes it.
    std::unique_ptr<TzrProductLock> hold;
    if (!ProductBusy && !update->ProductBusy)
        hold = update->HoldProduct();
    if (hold == nullptr) {
        Notify(DisplayName +
                   " is being installed or updated by another launcher. Start it again once that has "
                   "finished.",
               nlError);
        return false;
    }

    Notify("Register launcher exe for .kvd amd .kvddat files in registry.", nlInfo);
    RegisterAssociations(*update);
    Notify("Registeration completed", nlInfo);

    Notify("Reading command line parameters.", nlInfo);
    std::string launchParams;
    std::string handOff;
    ReadSwitches(*update, launchParams, handOff);
    Notify("Reading command line parameters completed.", nlInfo);

    const std::string exe = update->GetExePath();
    Notify("Checking for file exists at location \"" + exe + "\".", nlInfo);
    if (exe.empty() || !rtl::FileExists(exe)) {
        Notify("Unable to launch " + DisplayName + ". File does not exist.", nlError);
        return false;
    }
    Notify("File fount at location \"" + exe + "\".", nlInfo);
    Notify("Checking Exe is already running", nlInfo);
    HWND running = FindVisibleWindowOfExe(exe);
    if (IsRunningWindow(running)) {
        ActivateRunningInstance(running, handOff);
        return false;
    }
    return StartProduct(*update, exe, launchParams, ShortcutName, CreateShortcut);
}

void TzrVelmoraLauncher::ActivateRunningInstance(HWND Window, const std::string& HandOff)
{
    Notify("Found already running instance of exe.", nlInfo);
    Notify("Activating " + DisplayName + ".", nlStatus);
    if (!HandOff.empty()) {
        Notify("Command line parameters found.", nlStatus);
        Notify("Command registry: " + HandOff, nlStatus);
        CmdLine().SetCmdLineToReg(HandOff);
        CmdLine().NotifyRunningInstance(kHandOffWindow);
    } else {
        ShowWindow(Window, SW_SHOWNORMAL);
        BringWindowToTop(Window);
    }
    Notify(DisplayName + " activated.", nlStatus);
}

bool TzrVelmoraLauncher::StartProduct(TzrUpdate& Update, const std::string& Exe, const std::string& LaunchParams,
                                      const std::string& ShortcutName, bool CreateShortcut)
{
    Notify("Launching " + DisplayName + ".", nlStatus);
    if (CreateShortcut && MainForm != nullptr) {
        BSTR target = nullptr;
        MainForm->GetShortcutTarget(&target);
        const std::string targetText = rtl::WideToString(boundary::FromBstr(target));
        SysFreeString(target);
        this->CreateShortcut(targetText, ShortcutName);
    }
    if (!VerifyFileSigner(Exe, kProductSigner)) {
        Notify("Unable to launch " + DisplayName + "." + "\r\n" + "Invalid digital signature found for application \"" +
                   Exe + "\"",
               nlError);
        Failed = true;
        return false;
    }
    ShellLaunchFile(Exe, LaunchParams);
    Notify(DisplayName + " is launched.", nlStatus);
    // Which version runs: after a failed update, the one installed before.
    const TzrConfiguration& installed = *Update.LocalConfig;
    if (installed.Loaded)
        Notify("Running " + DisplayName + " " + installed.MajorVersion + rtl::FormatSettings().DecimalSeparator +
                   installed.MinorVersion + " (build " + installed.BuildNo + ").",
               nlStatus);
    // The product runs: that is what the answer says, also when a step before
    // it (an update, the connection profile) failed and was reported.
    return true;
}
