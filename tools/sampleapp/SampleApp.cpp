// The sample product: a small Win32 program with a visible main window. Once
// its windows exist it appends the command line it received to
// "<exe name>.received.txt" beside itself, so that tests and the demo see that
// it ran and with what.
//
// It receives the command lines of later starts as the product does: a hidden
// hand-off window "ZEMBA" (created before the main window, so window searches
// meet a hidden window of the process first) takes the values that a launcher
// leaves under HKEY_CURRENT_USER\<RegPath>\Temp; each is appended to the same
// file as "handed: <command line>". RegPath is "Software\Velmora\SampleProduct"
// (the RegApp entry of the FileAssociations.xml shipped beside it), or the
// value of VELMORA_SAMPLEAPP_REGPATH.
//
// With VELMORA_SAMPLEAPP_HIDDEN=1 its main window stays hidden too. It runs
// until its main window is closed.
#include <windows.h>

#include <string>

#include "Model_Files/uclCmdLineFunc.h"

namespace {

// A marker in the image's data, patched by the build to make a tampered copy.
extern "C" __attribute__((used)) const char g_SampleMarker[] = "VELMORA-SAMPLE-PRODUCT-MARKER";

LRESULT CALLBACK MainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(window, &ps);
        const char text[] = "Velmora sample product is running.";
        TextOutA(dc, 12, 12, text, static_cast<int>(sizeof text - 1));
        EndPaint(window, &ps);
        return 0;
    }
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

void AppendReceived(const std::string& text);

void RecordCommandLine() { AppendReceived(GetCommandLineA()); }

std::string EnvOr(const char* name, const char* fallback)
{
    char value[1024];
    const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
    return n == 0 || n >= sizeof value ? std::string(fallback) : std::string(value, n);
}

// The hidden hand-off window; what it receives goes to the received file.
void StartHandOffReceiver()
{
    try {
        zrCmdLine->Key = EnvOr("VELMORA_SAMPLEAPP_REGPATH", "Software\\Velmora\\SampleProduct") + "\\Temp";
        zrCmdLine->OnCommandLine = [](const std::string& commandLine) { AppendReceived("handed: " + commandLine); };
        zrCmdLine->CreateHandOffWindow("ZEMBA");
    } catch (...) {
        // Without the receiver the product still runs; later starts open new instances.
    }
}

void AppendReceived(const std::string& text)
{
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return;
    std::string target(path, n);
    const size_t dot = target.find_last_of('.');
    if (dot != std::string::npos && dot > target.find_last_of('\\'))
        target.erase(dot);
    target += ".received.txt";
    HANDLE file = CreateFileA(target.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    const std::string line = text + "\r\n";
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show)
{
    WNDCLASSA wc{};
    wc.lpfnWndProc = MainProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = "VelmoraSampleProduct";
    RegisterClassA(&wc);
    uclCmdLineFunc_Initialize();
    StartHandOffReceiver();
    HWND main = CreateWindowA("VelmoraSampleProduct", "Velmora Sample Product", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                              CW_USEDEFAULT, 420, 160, nullptr, nullptr, instance, nullptr);
    if (main == nullptr) {
        uclCmdLineFunc_Finalize();
        return 1;
    }
    char hiddenOption[8] = {};
    const bool keepHidden = GetEnvironmentVariableA("VELMORA_SAMPLEAPP_HIDDEN", hiddenOption, sizeof hiddenOption) &&
                            hiddenOption[0] == '1';
    if (!keepHidden) {
        ShowWindow(main, show == SW_HIDE ? SW_SHOWNORMAL : show);
        UpdateWindow(main);
    }
    // Recorded once the windows exist, so a reader of the file finds them.
    RecordCommandLine();

    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    uclCmdLineFunc_Finalize();
    return 0;
}
