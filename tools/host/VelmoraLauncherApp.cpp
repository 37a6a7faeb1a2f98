// The sample host of Launcher.dll. It does what a launcher executable does:
// loads Launcher.dll from its own folder, initialises COM, asks for the
// launcher interface with its own folder as the launcher directory, calls
// Initialize, hands over its window through SetMainForm, optionally runs the
// daily update check and the library update check, then Launch. Its window
// shows the title, status lines, errors and download progress.
//
// Every call the library makes into the host window is written as one line to
// standard output and, when VELMORA_HOST_LOG names a file, appended to that
// file. The last line gives Initialize's and Launch's results (and, after a
// failed Initialize, the text of GetLastErrorMessage).
//
// Test options come from VELMORA_HOST_OPTIONS (see docs/tools.md), because the
// command line belongs to the person or shell that started the host.
// A library update that CheckLauncherUpdate downloaded is installed at the
// host's next start, before it loads the library (LibraryUpdate.h).
// After Launch the host closes by itself; after a failure it keeps its window
// with the error until it is closed, unless its window is hidden. The exit
// code is 0 when Launch answered true, else 1.
#include <windows.h>
#include <commctrl.h>
#include <oleauto.h>

#include <cstdio>
#include <string>
#include <vector>

#include "LibraryUpdate.h"
#include "VelmoraLauncher.h"

namespace {

// --- Options ---------------------------------------------------------------------

struct Options {
    int confirm = -1;  // -1: ask the person (yes when hidden), 0: no, 1: yes
    bool cancelOnProgress = false;
    bool skipUpdateCheck = false;
    bool skipLauncherUpdate = false;
    bool skipMainForm = false;
    bool skipLaunch = false;
    bool hidden = false;
};

std::string Env(const char* name)
{
    char buffer[4096];
    const DWORD n = GetEnvironmentVariableA(name, buffer, sizeof buffer);
    return n == 0 || n >= sizeof buffer ? std::string() : std::string(buffer, n);
}

Options ReadOptions()
{
    Options options;
    std::string text = Env("VELMORA_HOST_OPTIONS");
    for (char& c : text)
        if (c == ',' || c == ';')
            c = ' ';
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find(' ', pos) == std::string::npos ? text.size() : text.find(' ', pos);
        const std::string token = text.substr(pos, end - pos);
        pos = end + 1;
        if (token == "confirm=yes")
            options.confirm = 1;
        else if (token == "confirm=no")
            options.confirm = 0;
        else if (token == "cancel")
            options.cancelOnProgress = true;
        else if (token == "no-update-check")
            options.skipUpdateCheck = true;
        else if (token == "no-launcher-update")
            options.skipLauncherUpdate = true;
        else if (token == "no-form")
            options.skipMainForm = true;
        else if (token == "no-launch")
            options.skipLaunch = true;
        else if (token == "hidden")
            options.hidden = true;
    }
    return options;
}

// --- Output ----------------------------------------------------------------------

std::string g_LogFile;

void Emit(const std::string& line)
{
    const std::string text = line + "\r\n";
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD written = 0;
    if (out != nullptr && out != INVALID_HANDLE_VALUE)
        WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    if (!g_LogFile.empty()) {
        HANDLE file = CreateFileA(g_LogFile.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
            CloseHandle(file);
        }
    }
}

// A text argument in double quotes with C-style escapes (\\, \", \r, \n,
// \t), so that every call stays on one line and reads back unambiguously.
std::string Quote(const char* text)
{
    if (text == nullptr)
        return "null";
    std::string out = "\"";
    for (const char* p = text; *p; ++p) {
        switch (*p) {
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            out += *p;
        }
    }
    return out + "\"";
}

std::string Quote(const std::string& text) { return Quote(text.c_str()); }

std::string FromBstr(BSTR text)
{
    if (text == nullptr)
        return std::string();
    const int length = static_cast<int>(SysStringLen(text));
    const int size = WideCharToMultiByte(CP_ACP, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

BSTR ToBstr(const std::string& text)
{
    const int size = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

std::string ModuleFolder()
{
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, n);
    return folder.substr(0, folder.find_last_of('\\'));
}

// --- The window ------------------------------------------------------------------

enum : int { IdStatus = 100, IdErrors, IdProgress, IdProgressText, IdCancel };
constexpr UINT WM_APP_START = WM_APP + 1;

struct Controls {
    HWND window = nullptr, status = nullptr, errors = nullptr, progress = nullptr, progressText = nullptr,
         cancel = nullptr;
};
Controls g_Ui;
Options g_Options;
int g_ExitCode = 1;

class HostForm final : public IzrLauncherForm {
public:
    HRESULT __stdcall QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr)
            return E_POINTER;
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IzrLauncherForm)) {
            *out = static_cast<IzrLauncherForm*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG __stdcall AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    ULONG __stdcall Release() override { return static_cast<ULONG>(InterlockedDecrement(&refs_)); }

    void __stdcall Reserved() override { Emit("Reserved()"); }
    void __stdcall SetStatusText(const char* Text) override
    {
        Emit("SetStatusText(" + Quote(Text) + ")");
        SetWindowTextA(g_Ui.status, Text ? Text : "");
    }
    void __stdcall ShowError(const char* LogFileName, const char* Text) override
    {
        Emit("ShowError(" + Quote(LogFileName) + ", " + Quote(Text) + ")");
        AppendError(std::string(Text ? Text : "") + "\r\n(log: " + (LogFileName ? LogFileName : "") + ")");
    }
    void __stdcall ShowProgress(zrBool Visible) override
    {
        Emit("ShowProgress(" + std::to_string(Visible) + ")");
        const int show = Visible ? SW_SHOW : SW_HIDE;
        ShowWindow(g_Ui.progress, show);
        ShowWindow(g_Ui.progressText, show);
        ShowWindow(g_Ui.cancel, show);
        progressCalls_ = 0;
    }
    void __stdcall SetTitle(const char* Title, const char* AppName, zrBool Flag) override
    {
        Emit("SetTitle(" + Quote(Title) + ", " + Quote(AppName) + ", " + std::to_string(Flag) + ")");
        SetWindowTextA(g_Ui.window, (std::string(Title ? Title : "") + " - " + (AppName ? AppName : "")).c_str());
    }
    void __stdcall SetProgress(WORD Percent) override
    {
        Emit("SetProgress(" + std::to_string(Percent) + ")");
        SendMessageA(g_Ui.progress, PBM_SETPOS, Percent, 0);
        if (g_Options.cancelOnProgress && ++progressCalls_ == 1)
            Cancel();
    }
    void __stdcall SetProgressText(const char* Text) override
    {
        Emit("SetProgressText(" + Quote(Text) + ")");
        SetWindowTextA(g_Ui.progressText, Text ? Text : "");
    }
    void __stdcall SetCancelHandler(TzrCancelHandler Handler) override
    {
        Emit(std::string("SetCancelHandler(") + (Handler.Code ? "set" : "null") + ")");
        cancel_ = Handler;
    }
    zrBool __stdcall ConfirmUpdate(const char* ExePath, const char* AppName, const char* VersionText, zrBool NewVersion,
                                   zrBool Mandatory) override
    {
        zrBool answer = 1;
        if (g_Options.confirm >= 0) {
            answer = static_cast<zrBool>(g_Options.confirm);
        } else if (!g_Options.hidden) {
            const std::string question =
                NewVersion ? "A new version " + std::string(VersionText ? VersionText : "") + " of " +
                                 (AppName ? AppName : "") + " is available. Install it now?"
                           : std::string(AppName ? AppName : "") + " is running. Close it and update now?";
            answer = MessageBoxA(g_Ui.window, question.c_str(), "Update", MB_YESNO | MB_ICONQUESTION) == IDYES;
        }
        Emit("ConfirmUpdate(" + Quote(ExePath) + ", " + Quote(AppName) + ", " + Quote(VersionText) + ", " +
             std::to_string(NewVersion) + ", " + std::to_string(Mandatory) + ") -> " + std::to_string(answer));
        return answer;
    }
    void __stdcall GetShortcutTarget(BSTR* Result) override
    {
        char path[MAX_PATH];
        const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
        const std::string target(path, n);
        Emit("GetShortcutTarget() -> " + Quote(target));
        if (Result == nullptr)
            return;
        if (*Result != nullptr)
            SysFreeString(*Result);
        *Result = ToBstr(target);
    }

    // The person (or the test option) cancels the running download.
    void Cancel()
    {
        if (cancel_.Code != nullptr) {
            Emit("Host: cancel");
            cancel_.Code(cancel_.Data);
        }
    }

    static void AppendError(const std::string& text)
    {
        const int length = GetWindowTextLengthA(g_Ui.errors);
        SendMessageA(g_Ui.errors, EM_SETSEL, length, length);
        SendMessageA(g_Ui.errors, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>((text + "\r\n").c_str()));
    }

private:
    LONG refs_ = 1;
    TzrCancelHandler cancel_{nullptr, nullptr};
    int progressCalls_ = 0;
};

HostForm g_Form;

// Takes the library update that CheckLauncherUpdate downloaded out of its zip
// now, to be put in place at the next start (LibraryUpdate.h).
void StageUpdate(const std::string& zip, const std::string& folder)
{
    std::string error;
    if (hostupdate::StageLibraryUpdate(zip, folder, error))
        Emit("Host: library update staged: it is installed at the next start");
    else
        Emit("Host: the library update cannot be installed: " + error);
}

// Runs the launcher the way a launcher executable does; answers the exit code.
int RunLauncher()
{
    const std::string folder = ModuleFolder();
    // A library update staged by an earlier run goes in place before the
    // library is loaded: a loaded library cannot be replaced.
    for (const hostupdate::TInstalled& file : hostupdate::InstallStagedLibrary(folder)) {
        if (file.Refused)
            Emit("Host: the library update is refused: " + file.Error + "; " + Quote(file.File) + " stays");
        else if (file.Error.empty())
            Emit("Host: library update installed: " + Quote(file.File));
        else
            Emit("Host: the library update stays staged: " + Quote(file.File) + " cannot be replaced: " + file.Error);
    }
    HMODULE library = LoadLibraryA((folder + "\\Launcher.dll").c_str());
    if (library == nullptr) {
        Emit("Result: Launcher.dll not loaded (error " + std::to_string(GetLastError()) + ")");
        return 1;
    }
    auto getInterface = reinterpret_cast<TGetLauncherInterface>(
        reinterpret_cast<void (*)()>(GetProcAddress(library, "GetLauncherInterface")));
    if (getInterface == nullptr) {
        Emit("Result: GetLauncherInterface not exported");
        return 1;
    }
    IzrLauncher* launcher = nullptr;
    BSTR dir = ToBstr(folder);
    getInterface(&launcher, dir);
    SysFreeString(dir);
    if (launcher == nullptr) {
        Emit("Result: no launcher interface");
        return 1;
    }

    int code = 1;
    const bool initialized = launcher->Initialize() != 0;
    if (!initialized) {
        const std::string message = launcher->GetLastErrorMessage();
        HostForm::AppendError(message);
        Emit("Result: Initialize=0 Launch=skipped LastErrorMessage=" + Quote(message));
    } else {
        BSTR text = nullptr;
        launcher->GetProductName(&text);
        const std::string productName = FromBstr(text);
        SetWindowTextA(g_Ui.window, productName.c_str());
        if (!g_Options.skipMainForm)
            launcher->SetMainForm(&g_Form);
        if (!g_Options.skipUpdateCheck) {
            const bool due = launcher->IsUpdateCheckDue() != 0;
            Emit("Host: IsUpdateCheckDue -> " + std::to_string(due));
            if (!g_Options.skipLauncherUpdate) {
                launcher->CheckLauncherUpdate(&text);
                const std::string zip = FromBstr(text);
                Emit("Host: CheckLauncherUpdate -> " + Quote(zip));
                if (!zip.empty())
                    StageUpdate(zip, folder);
            }
        }
        launcher->GetLogFileName(&text);
        Emit("Host: GetLogFileName -> " + Quote(FromBstr(text)));
        SysFreeString(text);
        bool launched = false;
        if (!g_Options.skipLaunch)
            launched = launcher->Launch() != 0;
        code = launched ? 0 : 1;
        Emit(std::string("Result: Initialize=1 Launch=") +
             (g_Options.skipLaunch ? "skipped" : std::to_string(launched)));
    }
    launcher->Release();
    // The library stays loaded: the host's window may still hold what it showed.
    return code;
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_APP_START:
        g_ExitCode = RunLauncher();
        if (g_ExitCode == 0 || g_Options.hidden)
            DestroyWindow(window);
        return 0;
    case WM_COMMAND:
        if (LOWORD(wParam) == IdCancel && HIWORD(wParam) == BN_CLICKED)
            g_Form.Cancel();
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

HWND Child(const char* cls, const char* text, DWORD style, int x, int y, int w, int h, int id)
{
    return CreateWindowExA(0, cls, text, WS_CHILD | style, x, y, w, h, g_Ui.window,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleA(nullptr), nullptr);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show)
{
    g_Options = ReadOptions();
    g_LogFile = Env("VELMORA_HOST_LOG");
    CoInitialize(nullptr);
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&icc);

    WNDCLASSA wc{};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = "VelmoraLauncherAppWindow";
    RegisterClassA(&wc);
    g_Ui.window = CreateWindowA(wc.lpszClassName, "Velmora Launcher", WS_OVERLAPPEDWINDOW & ~WS_MAXIMIZEBOX,
                                CW_USEDEFAULT, CW_USEDEFAULT, 520, 300, nullptr, nullptr, instance, nullptr);
    if (g_Ui.window == nullptr)
        return 1;
    g_Ui.status = Child("STATIC", "Starting...", WS_VISIBLE, 12, 12, 480, 20, IdStatus);
    g_Ui.errors =
        Child("EDIT", "", WS_VISIBLE | WS_BORDER | WS_VSCROLL | ES_MULTILINE | ES_READONLY, 12, 40, 480, 130, IdErrors);
    g_Ui.progress = Child(PROGRESS_CLASSA, "", 0, 12, 182, 480, 18, IdProgress);
    g_Ui.progressText = Child("STATIC", "", 0, 12, 206, 300, 20, IdProgressText);
    g_Ui.cancel = Child("BUTTON", "Cancel", BS_PUSHBUTTON, 412, 206, 80, 24, IdCancel);
    SendMessageA(g_Ui.progress, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
    if (!g_Options.hidden) {
        ShowWindow(g_Ui.window, show == SW_HIDE ? SW_SHOWNORMAL : show);
        UpdateWindow(g_Ui.window);
    }
    PostMessageA(g_Ui.window, WM_APP_START, 0, 0);

    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    CoUninitialize();
    return g_ExitCode;
}
