/*
 * Loads the built library once per process, looks up its two exports by name, and wraps them in
 * test helpers: a scoped launcher object, temporary launcher and host folders with unique per-user
 * root names, a reader that turns a BSTR result into a string, and a catcher for structured
 * exceptions. Each helper object cleans up in its destructor. The launcher object is released, and
 * the per-user folder that the root name selects under APPDATA is removed. CatchStructured and its
 * vectored handler share a jump buffer and a result record at file scope, so calls must not
 * overlap. The handler records the code and message and jumps back into CatchStructured, which
 * restores the thread's exception registration chain and removes the handler.
 */
#include "Launcher/LauncherDll.h"

#include <stdexcept>

#include "common/TestSupport.h"

namespace launchertest {

HMODULE Library()
{
    // A function-local static is initialized only once, so the load is tried only on the first
    // call. If it fails, module stays nullptr and every later call throws again without retrying.
    static HMODULE module = LoadLibraryA((testsupport::BinaryDir() + "\\src\\Launcher.dll").c_str());
    if (module == nullptr)
        throw std::runtime_error("Launcher.dll not loaded");
    return module;
}

namespace {

template <typename Proc>
Proc Lookup(const char* name)
{
    // GetProcAddress answers a generic function pointer. It is converted first to a plain function
    // pointer and then to Proc, the caller's declared export type, which must match the export's
    // real signature.
    auto proc = reinterpret_cast<Proc>(reinterpret_cast<void (*)()>(GetProcAddress(Library(), name)));
    if (proc == nullptr)
        throw std::runtime_error(std::string(name) + " not exported");
    return proc;
}

}  // namespace

TGetLauncherInterface GetLauncherInterfaceProc() { return Lookup<TGetLauncherInterface>("GetLauncherInterface"); }
TLaunchFile LaunchFileProc() { return Lookup<TLaunchFile>("LaunchFile"); }

Launcher::Launcher(const std::string& launcherDir)
{
    // Each char is widened on its own, so the path reaches the library unchanged only when it is
    // plain ASCII.
    std::wstring wide(launcherDir.begin(), launcherDir.end());
    BSTR dir = SysAllocString(wide.c_str());
    // The directory string is freed as soon as the call returns. launcher_ stays nullptr unless
    // the export fills it in.
    GetLauncherInterfaceProc()(&launcher_, dir);
    SysFreeString(dir);
    // Throwing here means the destructor never runs, so the unconditional Release there always has
    // an object.
    if (launcher_ == nullptr)
        throw std::runtime_error("no launcher interface");
}

Launcher::~Launcher() { launcher_->Release(); }

LauncherFolder::LauncherFolder()
{
    static int counter = 0;
    // The process id plus a per-process counter keeps root names unique across parallel test
    // processes and across folders within one process. For example, the second folder in process
    // 1234 gets "launcher test 1234-2".
    rootFolder_ = "launcher test " + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
}

LauncherFolder::~LauncherFolder()
{
    // A null buffer of size zero only asks whether APPDATA is set. Without APPDATA, SiteFolder
    // would give a path rooted at the current drive, so nothing is removed.
    if (GetEnvironmentVariableA("APPDATA", nullptr, 0) != 0)
        testsupport::RemoveTree(SiteFolder());
}

std::string LauncherFolder::SiteFolder() const
{
    char appData[MAX_PATH] = {};
    GetEnvironmentVariableA("APPDATA", appData, MAX_PATH);
    return std::string(appData) + "\\Velmora Web Apps\\" + rootFolder_;
}

void LauncherFolder::Write(const std::string& lines) const
{
    // Every Config.ini starts with the section header, so callers pass only key=value lines ended
    // with CRLF.
    testsupport::WriteAll(dir_ / "Config.ini", "[Configuration]\r\n" + lines);
}

void LauncherFolder::WriteValid(const std::string& extra) const
{
    // The site name and launcher path are mixed case, and the mail value has spaces around it. The
    // Initialize tests expect the first two lower-cased and joined with the port into the logged
    // server URL, and the mail value trimmed.
    Write(
        "ProductCode=App1\r\nProductName=Sample Product\r\nBaseProtocol=http\r\nBasePort=8080\r\n"
        "BaseWebSiteName=http://Server.Example/\r\nBaseLauncherPath=Velmora Downloads\r\nRootFolder=" +
        rootFolder_ + "\r\nSupportMail=  help@example.com  \r\n" + extra);
}

HostFolder::HostFolder()
{
    // The desktop process starts with the first window of the session; it
    // must not be the host that starts it, or it inherits the host's output
    // pipe and the read never ends.
    DestroyWindow(CreateWindowA("STATIC", "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr));
    const std::string build = testsupport::BinaryDir() + "\\tools\\host\\";
    // The copies overwrite any existing files, so the folder holds the host next to the library,
    // as an installed launcher does.
    CopyFileA((build + "VelmoraLauncherApp.exe").c_str(), (dir_ / "VelmoraLauncherApp.exe").c_str(), FALSE);
    CopyFileA((build + "Launcher.dll").c_str(), (dir_ / "Launcher.dll").c_str(), FALSE);
    static int counter = 0;
    // Same uniqueness scheme as LauncherFolder. The different prefix keeps host roots apart from
    // launcher-folder roots.
    rootFolder_ = "host test " + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
}

HostFolder::~HostFolder()
{
    char appData[MAX_PATH];
    // Removes the per-user folder only when APPDATA is set. The path is built the same way as
    // LauncherFolder::SiteFolder.
    if (GetEnvironmentVariableA("APPDATA", appData, MAX_PATH))
        testsupport::RemoveTree(std::string(appData) + "\\Velmora Web Apps\\" + rootFolder_);
}

int HostFolder::Run(const std::string& options, std::string& output) const
{
    // The child inherits these variables when it is created. Both are deleted after the run (a
    // null value removes a variable), so processes the tests start later see neither.
    SetEnvironmentVariableA("VELMORA_HOST_OPTIONS", options.c_str());
    SetEnvironmentVariableA("VELMORA_HOST_LOG", (dir_ / "host.log").c_str());
    // The executable path is quoted so that a folder path with spaces stays one argument. The host
    // starts in its own folder.
    const int code = testsupport::RunWindows("\"" + (dir_ / "VelmoraLauncherApp.exe") + "\"", dir_.Path(), &output);
    SetEnvironmentVariableA("VELMORA_HOST_OPTIONS", nullptr);
    SetEnvironmentVariableA("VELMORA_HOST_LOG", nullptr);
    return code;
}

std::string LogTextOf(IzrLauncher* launcher)
{
    const std::string name = Text([&](BSTR* r) { launcher->GetLogFileName(r); });
    // An empty log name means there is no log file, so nothing is read.
    return name.empty() ? std::string() : testsupport::ReadAll(name);
}

std::string Text(const std::function<void(BSTR*)>& method)
{
    // A non-null old value must be freed and replaced by the callee.
    BSTR value = SysAllocString(L"old value");
    method(&value);
    std::string text;
    // A callee may answer nullptr, which reads as empty text.
    if (value != nullptr) {
        // SysStringLen counts characters, and embedded zeros are kept. Each UTF-16 unit is
        // narrowed to its low byte, so only ASCII text comes back unchanged.
        for (UINT i = 0; i < SysStringLen(value); ++i)
            text.push_back(static_cast<char>(value[i]));
        SysFreeString(value);
    }
    return text;
}

namespace {

// Buffer for __builtin_setjmp, which needs five pointer-sized slots. It is shared with the handler
// below, as is g_Raised.
void* g_Jump[5];
Raised g_Raised;

LONG CALLBACK CatchOurCodes(EXCEPTION_POINTERS* info)
{
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    // Any other exception code is handed back to the normal search untouched.
    if (record->ExceptionCode != ZR_EXCEPTION_FRAMEWORK && record->ExceptionCode != ZR_EXCEPTION_GENERAL)
        return EXCEPTION_CONTINUE_SEARCH;
    g_Raised.raised = true;
    g_Raised.code = record->ExceptionCode;
    // The first exception parameter, when present and non-zero, is read as a pointer to a C-string
    // message. It is copied before the jump leaves the raising frames.
    if (record->NumberParameters >= 1 && record->ExceptionInformation[0] != 0)
        g_Raised.message = reinterpret_cast<const char*>(record->ExceptionInformation[0]);
    // Jumps straight back to the setjmp in CatchStructured, skipping the raising code's stack and
    // any destructors on it, as the header warns.
    __builtin_longjmp(g_Jump, 1);
}

}  // namespace

Raised CatchStructured(void (*call)(void* data), void* data)
{
    // Reset first, so a call that raises nothing answers raised=false with an empty message.
    g_Raised = Raised{};
    // A non-zero first argument puts this handler ahead of other vectored handlers, and vectored
    // handlers run before frame-based ones.
    void* handler = AddVectoredExceptionHandler(1, CatchOurCodes);
    // FS:0 holds the head of the thread's x86 exception registration chain. It is saved before the
    // call so it can be restored after a jump.
    const DWORD chain = __readfsdword(0);
    // __builtin_setjmp answers 0 on the direct path and 1 when the handler jumps back.
    if (__builtin_setjmp(g_Jump) == 0)
        call(data);
    else
        __writefsdword(0, chain);  // drop the dispatcher's frames
    // The handler is removed on both paths, so it is active only during call.
    RemoveVectoredExceptionHandler(handler);
    return g_Raised;
}

namespace {

struct WindowOfProcess {
    DWORD processId;
    const char* className;
    HWND window;
};

BOOL CALLBACK FindWindowOfProcess(HWND window, LPARAM data)
{
    auto* search = reinterpret_cast<WindowOfProcess*>(data);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    char name[64] = {};
    GetClassNameA(window, name, sizeof name);
    // Both the owning process and the exact class name must match.
    if (pid == search->processId && std::string(name) == search->className) {
        search->window = window;
        // Answering FALSE stops EnumWindows at the first match.
        return FALSE;
    }
    return TRUE;
}

}  // namespace

HWND WaitForProcessWindow(DWORD processId, const char* className)
{
    WindowOfProcess search{processId, className, nullptr};
    // 600 rounds of 50 ms bound the wait at about 30 seconds.
    for (int i = 0; i < 600 && search.window == nullptr; ++i) {
        EnumWindows(FindWindowOfProcess, reinterpret_cast<LPARAM>(&search));
        if (search.window == nullptr)
            Sleep(50);
    }
    return search.window;
}

void MarkInstalled(const std::string& ProductFolder, const std::string& ProductCode)
{
    // CreateDirectoryA leaves an existing folder as it is, so marking the same product twice gives
    // the same files.
    CreateDirectoryA((ProductFolder + "\\App").c_str(), nullptr);
    CreateDirectoryA((ProductFolder + "\\Launcher").c_str(), nullptr);
    testsupport::WriteAll(ProductFolder + "\\App\\Product.exe", "a program");
    // The section is named by the product code and names the executable just written in App. For
    // example, code App1 gives Settings_App1.ini with section [App1].
    testsupport::WriteAll(ProductFolder + "\\Launcher\\Settings_" + ProductCode + ".ini",
                          "[" + ProductCode + "]\r\nExeNameWithExtension=Product.exe\r\n");
}

}  // namespace launchertest
