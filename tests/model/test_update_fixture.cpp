/*
 * Supplies the recording host window, the server tree and the per-product folders that the update
 * tests drive, plus helpers that start, watch and close processes. RoadFixture::Serve writes a
 * product into ServerRoot, MakeLauncher wires a launcher to Form and Log, and Initialize points it
 * at a URL and protocol for the unique Code and Root. RecordingForm turns each host call into one
 * line in Calls, and the tests then look for those lines with Has and Count. The zip, the link and
 * the corruption helpers run host programs through RunHost on UnixPathOf paths and expect exit
 * code 0.
 */
#include "model/test_update_fixture.h"

#include <algorithm>
#include <stdexcept>

#include "framework/ulibFolders.h"
#include "framework/uclIniFile.h"
#include "Model_Files/uclCmdLineFunc.h"
#include "webtransfer/HttpTestServer.h"

using namespace testsupport;

namespace roadtest {

// Hands out this object for IUnknown and the launcher form interface, taking a reference; any
// other interface gets null and E_NOINTERFACE.
HRESULT __stdcall RecordingForm::QueryInterface(REFIID iid, void** out)
{
    if (iid == IID_IUnknown || iid == IID_IzrLauncherForm) {
        *out = this;
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

// Each error goes both into the ordered Calls and into Errors, which the tests clear on their own;
// the log file name is not recorded.
void __stdcall RecordingForm::ShowError(const char* LogFileName, const char* Text)
{
    Calls.push_back(std::string("ShowError:") + Text);
    Errors.push_back(Text);
    (void)LogFileName;
}

void __stdcall RecordingForm::SetTitle(const char* Title, const char* AppName, zrBool Flag)
{
    Calls.push_back(std::string("SetTitle:") + Title + "|" + AppName + "|" + (Flag ? "1" : "0"));
}

void __stdcall RecordingForm::SetProgress(WORD Percent)
{
    Calls.push_back("SetProgress:" + std::to_string(Percent));
    // The flag is reset before the handler runs, so the cancel fires once even if the handler
    // leads to further progress calls.
    if (CancelOnProgress && Cancel.Code != nullptr) {
        CancelOnProgress = false;
        Cancel.Code(Cancel.Data);
    }
}

// Records the version text and the two flags as 1 or 0, joined by "|", and answers ConfirmAnswer;
// the path and name are not recorded.
zrBool __stdcall RecordingForm::ConfirmUpdate(const char* ExePath, const char* AppName, const char* VersionText,
                                              zrBool NewVersion, zrBool Mandatory)
{
    Calls.push_back(std::string("ConfirmUpdate:") + VersionText + "|" + (NewVersion ? "1" : "0") + "|" +
                    (Mandatory ? "1" : "0"));
    (void)ExePath;
    (void)AppName;
    return ConfirmAnswer ? 1 : 0;
}

void __stdcall RecordingForm::GetShortcutTarget(BSTR* Result)
{
    // Each char is widened to one wide char; the string goes out through SysAllocString as a BSTR.
    const std::wstring wide(ShortcutTarget.begin(), ShortcutTarget.end());
    *Result = SysAllocString(wide.c_str());
}

// Has needs an exact whole-line match, while Count below matches prefixes through rfind(prefix, 0)
// == 0.
bool RecordingForm::Has(const std::string& call) const
{
    return std::find(Calls.begin(), Calls.end(), call) != Calls.end();
}

int RecordingForm::Count(const std::string& prefix) const
{
    return static_cast<int>(
        std::count_if(Calls.begin(), Calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

// Joins the prefix, the process id, a per-process counter and the tick count mod 100000, so "RdP"
// with process id 1234 on the first call at tick 123456789 gives "RdP1234x1x56789".
std::string UniqueName(const std::string& Prefix)
{
    static int counter = 0;
    return Prefix + std::to_string(GetCurrentProcessId()) + "x" + std::to_string(++counter) + "x" +
           std::to_string(GetTickCount() % 100000);
}

void WriteFiller(const std::string& Path)
{
    // Each byte is derived from its index through a multiply and a shift, so the 1500000 bytes
    // vary and stay above one million even when zipped.
    std::string filler(1500000, '\0');
    for (size_t i = 0; i < filler.size(); ++i)
        filler[i] = static_cast<char>((i * 2654435761u) >> 13);
    WriteAll(Path, filler);
}

std::string ServerUrl(const HttpTestServer& Server)
{
    std::string url = Server.Url("");
    // Drops the last character of the URL, which the header describes as the trailing "/".
    url.pop_back();
    return url;
}

std::string SignedSampleApp() { return BinaryDir() + "\\tools\\sampleapp\\signed\\SampleApp.exe"; }
std::string SampleVariant(const std::string& Name) { return BinaryDir() + "\\tools\\sampleapp\\variants\\" + Name; }

bool WaitForFile(const std::string& Path, DWORD TimeoutMs)
{
    const DWORD start = GetTickCount();
    // The unsigned DWORD subtraction keeps the elapsed time right across a tick-count wrap.
    // Polling every 50 ms, the file must exist and hold a newline, so a half-written first line
    // does not count.
    while (GetTickCount() - start < TimeoutMs) {
        if (FileExists(Path) && ReadAll(Path).find('\n') != std::string::npos)
            return true;
        Sleep(50);
    }
    return false;
}

HWND WaitForWindowOf(const std::string& Exe, DWORD TimeoutMs)
{
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < TimeoutMs) {
        HWND window = FindVisibleWindowOfExe(Exe);
        // Both null and INVALID_WINDOW mean that no window was found yet.
        if (window != nullptr && window != INVALID_WINDOW)
            return window;
        Sleep(50);
    }
    return nullptr;
}

std::string AssociationsXml(const std::string& Ext, const std::string& Protocol, const std::string& RegPath)
{
    // The file extension's parameter is quoted through &quot;, the protocol's is not, and the
    // protocol's IconIndex is the text "x".
    return "<?xml version=\"1.0\"?>\r\n<Associations>\r\n"
           "  <RegApp ExeName=\"SampleApp.exe\" AppName=\"Road Sample\" RegPath=\"" +
           RegPath +
           "\">\r\n"
           "    <Association FileExt=\"" +
           Ext + "\" ShortDesc=\"RoadTest.Document" + Ext +
           "\" Switch=\"/open:\" Parameter=\"&quot;%1&quot;\" IconIndex=\"2\"/>\r\n"
           "    <Protocol Protocol=\"" +
           Protocol +
           "\" Switch=\"/url:\" Parameter=\"%1\" IconIndex=\"x\"/>\r\n"
           "  </RegApp>\r\n</Associations>\r\n";
}

std::string RegText(HKEY Root, const std::string& Key, const std::string& Name)
{
    char buffer[1024] = {};
    // One byte less than the buffer is offered, so the zeroed last byte always ends the string.
    // Any failure, including a non-REG_SZ type, gives "<missing>".
    DWORD size = sizeof buffer - 1;
    if (RegGetValueA(Root, Key.c_str(), Name.empty() ? nullptr : Name.c_str(), RRF_RT_REG_SZ, nullptr, buffer, &size) !=
        ERROR_SUCCESS)
        return "<missing>";
    return buffer;
}

void CorruptEntry(const std::string& Zip, const std::string& Name)
{
    std::string output;
    // Python reads the name and extra-field lengths at bytes 26 to 30 of the entry's local header,
    // finds where the entry's data starts after them, and XORs the byte half-way through the
    // compressed data. A non-zero exit throws with the tool's output.
    const int rc =
        RunHost("/usr/bin/python3",
                {"-c",
                 "import struct, sys, zipfile\n"
                 "info = zipfile.ZipFile(sys.argv[1]).getinfo(sys.argv[2])\n"
                 "data = bytearray(open(sys.argv[1], 'rb').read())\n"
                 "names, extra = struct.unpack('<HH', data[info.header_offset + 26:info.header_offset + 30])\n"
                 "start = info.header_offset + 30 + names + extra\n"
                 "data[start + info.compress_size // 2] ^= 0x55\n"
                 "open(sys.argv[1], 'wb').write(data)\n",
                 UnixPathOf(Zip), Name},
                "", &output);
    if (rc != 0)
        throw std::runtime_error("cannot corrupt " + Name + ": " + output);
}

bool UnixLinks::Make(const std::string& Target, const std::string& Link)
{
    // The link is recorded even when ln fails, and RemoveAll's rm -f ignores paths that do not
    // exist.
    links_.push_back(Link);
    return RunHost("/bin/ln", {"-s", UnixPathOf(Target), UnixPathOf(Link)}) == 0;
}

void UnixLinks::RemoveAll()
{
    // rm on a symbolic link removes the link, not its target.
    for (const std::string& link : links_)
        RunHost("/bin/rm", {"-f", UnixPathOf(link)});
    links_.clear();
}

DialogWatch::DialogWatch()
    : thread_([this] {
          while (!stop_) {
              EnumWindows(
                  [](HWND window, LPARAM data) WINAPI -> BOOL {
                      DWORD pid = 0;
                      GetWindowThreadProcessId(window, &pid);
                      if (pid == GetCurrentProcessId() && IsWindowVisible(window)) {
                          char caption[256] = {};
                          GetWindowTextA(window, caption, sizeof caption);
                          reinterpret_cast<DialogWatch*>(data)->seen_.push_back(caption);
                          PostMessageA(window, WM_CLOSE, 0, 0);
                      }
                      return TRUE;
                  },
                  reinterpret_cast<LPARAM>(this));
              Sleep(50);
          }
      })
{
}

// Stopping in the destructor joins the thread before the members it uses are destroyed.
DialogWatch::~DialogWatch() { Stop(); }

std::vector<std::string> DialogWatch::Stop()
{
    // Calling this twice is harmless, since joinable is false after the first join; the join also
    // makes seen_ complete before it is copied out.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    return seen_;
}

// Code and Root are unique to each fixture, so tests never share settings, App folders or server
// file names.
RoadFixture::RoadFixture() : Code(UniqueName("RdP")), Root(UniqueName("roadtest-"))
{
    uclCmdLineFunc_Initialize();
    Log = std::make_unique<TzrLogFileWriter>(Scratch.Path(), "road", 0, 3, true, false, "", "");
}

RoadFixture::~RoadFixture()
{
    // The product is closed first, because a running executable would keep its files in the site
    // folder from being deleted.
    CloseProduct();
    RemoveTree(GetSiteFolder(Root));
}

std::string RoadFixture::ProductFolder() const { return GetAppFolder(Code, Root); }
std::string RoadFixture::AppFolder() const { return ProductFolder() + "\\App"; }
std::string RoadFixture::UpdateIni() const { return GetLauncherFolder(Code, Root) + "\\update.ini"; }
std::string RoadFixture::SettingsIni() const { return GetLauncherFolder(Code, Root) + "\\Settings_" + Code + ".ini"; }

std::string RoadFixture::ReadUpdateDate() const
{
    TzrIni ini(UpdateIni());
    return ini.ReadString("UpdateDate", "LastupdateDate", "<none>");
}

void RoadFixture::WriteUpdateDate(const std::string& Date) const
{
    TzrIni ini(UpdateIni());
    ini.WriteString("UpdateDate", "LastupdateDate", Date);
}

std::string RoadFixture::LogText() const
{
    // The flush comes first so that lines still buffered appear in the text read back.
    Log->Flush();
    const TzrLogFile* file = Log->GetLogFile();
    return ReadAll(file->FileDirectory() + (file->FileDirectory().back() == '\\' ? "" : "\\") + file->FileName());
}

void RoadFixture::CloseProduct() const { CloseProgram(ExePath()); }

void CloseProgram(const std::string& Exe)
{
    // Up to 20 rounds, each closing one window's process: WM_CLOSE, a 5-second wait, then
    // TerminateProcess. The handle is opened before the message so that the process can still be
    // waited on. It returns as soon as no window is left.
    for (int i = 0; i < 20; ++i) {
        HWND window = FindVisibleWindowOfExe(Exe);
        if (window == nullptr || window == INVALID_WINDOW)
            return;
        DWORD pid = 0;
        GetWindowThreadProcessId(window, &pid);
        HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
        PostMessageA(window, WM_CLOSE, 0, 0);
        if (process != nullptr) {
            if (WaitForSingleObject(process, 5000) != WAIT_OBJECT_0)
                TerminateProcess(process, 1);
            CloseHandle(process);
        }
    }
}

std::string RunSampleLauncher(const std::string& HostDir, const std::string& Options, const std::string& RegPath,
                              const std::string& Args)
{
    const std::string log = HostDir + "\\host.log";
    // The old log is deleted so that output from an earlier run is never read.
    DeleteFileA(log.c_str());
    // The variables are set only around CreateProcessA; with a null environment the child inherits
    // them, and they are removed from this process afterwards.
    SetEnvironmentVariableA("VELMORA_HOST_OPTIONS", Options.c_str());
    SetEnvironmentVariableA("VELMORA_HOST_LOG", log.c_str());
    SetEnvironmentVariableA("VELMORA_SAMPLEAPP_REGPATH", RegPath.c_str());
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::string commandLine = "\"" + HostDir + "\\VelmoraLauncherApp.exe\"" + (Args.empty() ? "" : " " + Args);
    const BOOL started =
        CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, HostDir.c_str(), &si, &pi);
    SetEnvironmentVariableA("VELMORA_HOST_OPTIONS", nullptr);
    SetEnvironmentVariableA("VELMORA_HOST_LOG", nullptr);
    SetEnvironmentVariableA("VELMORA_SAMPLEAPP_REGPATH", nullptr);
    if (!started)
        return "<not started>";
    // The wait is at most 120000 ms, two minutes, after which the host is terminated.
    if (WaitForSingleObject(pi.hProcess, 120000) != WAIT_OBJECT_0)
        TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return FileExists(log) ? ReadAll(log) : "<no output>";
}

void RoadFixture::Serve(const ServedProduct& Product)
{
    // Failures of CreateDirectoryA are ignored, so serving again over an existing tree keeps the
    // folders.
    const std::string base = ServerSub.empty() ? ServerRoot.Path() : ServerRoot / ServerSub;
    CreateDirectoryA(base.c_str(), nullptr);
    const std::string apps = base + "\\apps";
    CreateDirectoryA(apps.c_str(), nullptr);
    CreateDirectoryA((apps + "\\ver").c_str(), nullptr);
    // The master file sends the launcher on to the "ver" folder, where Install.cnf names the zip,
    // the version parts, the executable, the profile and the confirm flag.
    WriteAll(apps + "\\" + Code + ".cnf", "[Configuration]\r\nInstallFolder=ver\r\nServerName=test\r\n");
    WriteAll(apps + "\\ver\\Install.cnf",
             "[Configuration]\r\nApplicationInstallationZipFileName=" + Product.ZipName +
                 "\r\nMajorVersion=" + Product.Major + "\r\nMinorVersion=" + Product.Minor +
                 "\r\nBuildNo=" + Product.Build + "\r\nExeNameWithExtension=" + Product.ExeName +
                 "\r\nConnectionProfileFileName=" + Product.ProfileName +
                 "\r\nConfirmBeforeUpdate=" + (Product.ConfirmBeforeUpdate ? "1" : "0") + "\r\n");
    WriteAll(apps + "\\" + Product.ProfileName, Product.ProfileText);
    // The zip: the signed product, a version marker and the associations.
    TempDir content;
    const std::string exeSource = Product.ExeSource.empty() ? SignedSampleApp() : Product.ExeSource;
    // The executable is copied under ExeName, so the zip entry carries that name whatever the
    // source file is called.
    CopyFileA(exeSource.c_str(), (content / Product.ExeName).c_str(), FALSE);
    WriteAll(content / "version.txt", Product.Major + "." + Product.Minor + "." + Product.Build);
    // Info-ZIP with -q for quiet, -0 to store without compression and -j to drop folder paths. The
    // entry order is the executable, version.txt, the associations, then the extras; the
    // extraction tests rely on version.txt following the executable. The server file is always
    // Product.zip, whatever ZipName says.
    std::vector<std::string> args = {"-q",
                                     "-0",
                                     "-j",
                                     UnixPathOf(apps + "\\ver\\Product.zip"),
                                     UnixPathOf(content / Product.ExeName),
                                     UnixPathOf(content / "version.txt")};
    if (!Product.AssociationsXml.empty()) {
        WriteAll(content / "FileAssociations.xml", Product.AssociationsXml);
        args.push_back(UnixPathOf(content / "FileAssociations.xml"));
    }
    for (const std::string& extra : Product.ExtraFiles)
        args.push_back(UnixPathOf(extra));
    // The old zip is removed first, because zip would otherwise add to the existing archive.
    DeleteFileA((apps + "\\ver\\Product.zip").c_str());
    std::string output;
    if (RunHost("/usr/bin/zip", args, "", &output) != 0)
        throw std::runtime_error("zip failed: " + output);
}

std::unique_ptr<TzrVelmoraLauncher> RoadFixture::MakeLauncher()
{
    auto launcher = std::make_unique<TzrVelmoraLauncher>();
    // The launcher gets a pointer to the fixture's log writer and form, and the launcher directory
    // is Scratch.
    launcher->LogWriter = Log.get();
    launcher->SetMainForm(&Form);
    launcher->DisplayName = "Road Product";
    launcher->LauncherDir = Scratch.Path();
    return launcher;
}

void RoadFixture::Initialize(TzrVelmoraLauncher& Launcher, const std::string& BaseUrl, const std::string& Protocol)
{
    // Code serves as the application code, as the stem of the master file name and as the display
    // name, and the browser location is left empty.
    Launcher.Initialize(Code, Code + ".cnf", Code, BaseUrl, Protocol, Root, TzrBrowserLocationRec{});
}

}  // namespace roadtest
