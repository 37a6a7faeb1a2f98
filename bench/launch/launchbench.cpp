// Launch benchmark: the library's time for a launch that finds the product up
// to date and the day's update check already done (no network), beside the
// time the shell takes to start the same product directly.
//
// usage: launchbench.exe <launcher folder> <product exe> [runs]
//
// The launcher folder holds Launcher.dll and a Config.ini whose product is
// installed and whose update check already ran today. Each run does what a
// host does (GetLauncherInterface, Initialize, SetMainForm, IsUpdateCheckDue,
// CheckLauncherUpdate) and times Launch alone; then it closes the started
// product and times one ShellExecuteEx of the product as the library makes
// it, and closes it again. The first run of each kind warms caches and is
// left out. Prints the medians, their ratio, and the median over the runs of
// Launch minus the direct start (the library's own share before the shell
// start). Exit code 0 when every run went through.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "VelmoraLauncher.h"

namespace {

// A host window that shows nothing and remembers errors.
class QuietForm final : public IzrLauncherForm {
public:
    HRESULT __stdcall QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr)
            return E_POINTER;
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IzrLauncherForm)) {
            *out = static_cast<IzrLauncherForm*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG __stdcall AddRef() override { return 2; }
    ULONG __stdcall Release() override { return 1; }
    void __stdcall Reserved() override {}
    void __stdcall SetStatusText(const char*) override {}
    void __stdcall ShowError(const char*, const char* Text) override { LastError = Text ? Text : ""; }
    void __stdcall ShowProgress(zrBool Visible) override { Progress = Progress || Visible != 0; }
    void __stdcall SetTitle(const char*, const char*, zrBool) override {}
    void __stdcall SetProgress(WORD) override {}
    void __stdcall SetProgressText(const char*) override {}
    void __stdcall SetCancelHandler(TzrCancelHandler) override {}
    zrBool __stdcall ConfirmUpdate(const char*, const char*, const char*, zrBool, zrBool) override { return 0; }
    void __stdcall GetShortcutTarget(BSTR* Result) override
    {
        wchar_t path[MAX_PATH];
        const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
        if (Result != nullptr) {
            if (*Result != nullptr)
                SysFreeString(*Result);
            *Result = SysAllocStringLen(path, n);
        }
    }

    std::string LastError;
    bool Progress = false;
};

double Seconds()
{
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

BSTR Wide(const std::string& text)
{
    std::wstring wide(text.size(), L'\0');
    const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                                      static_cast<int>(wide.size()));
    return SysAllocStringLen(wide.data(), static_cast<UINT>(n));
}

// The sample product's main window, once it is visible.
HWND WaitForProductWindow(DWORD timeoutMs)
{
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < timeoutMs) {
        HWND window = FindWindowA("VelmoraSampleProduct", nullptr);
        if (window != nullptr && IsWindowVisible(window))
            return window;
        Sleep(10);
    }
    return nullptr;
}

// Closes the started product and waits for its process to end.
bool CloseProduct()
{
    HWND window = WaitForProductWindow(20000);
    if (window == nullptr) {
        std::fprintf(stderr, "the product's window did not appear\n");
        return false;
    }
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
    PostMessageA(window, WM_CLOSE, 0, 0);
    if (process == nullptr)
        return false;
    bool closed = WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
    if (!closed)
        TerminateProcess(process, 1);
    CloseHandle(process);
    return closed;
}

// The start the library makes at the end of a launch, made directly.
bool StartDirectly(const std::string& exe, double& elapsed)
{
    const std::string quoted = "\"" + exe + "\"";
    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_DOENVSUBST | SEE_MASK_FLAG_NO_UI;
    info.lpFile = quoted.c_str();
    info.lpParameters = "";
    info.nShow = SW_SHOW;
    const double start = Seconds();
    const BOOL ok = ShellExecuteExA(&info);
    elapsed = Seconds() - start;
    return ok != FALSE;
}

struct Library {
    HMODULE module = nullptr;
    TGetLauncherInterface getInterface = nullptr;
};

// One launch as a host makes it; answers false (with a message) when the
// launch was not the one measured here.
bool LaunchOnce(const Library& library, const std::string& folder, double& elapsed)
{
    QuietForm form;
    IzrLauncher* launcher = nullptr;
    BSTR dir = Wide(folder);
    library.getInterface(&launcher, dir);
    SysFreeString(dir);
    if (launcher == nullptr) {
        std::fprintf(stderr, "no launcher interface\n");
        return false;
    }
    bool ok = false;
    if (!launcher->Initialize()) {
        std::fprintf(stderr, "Initialize failed: %s\n", launcher->GetLastErrorMessage());
    } else {
        launcher->SetMainForm(&form);
        if (launcher->IsUpdateCheckDue()) {
            std::fprintf(stderr, "the update check is due: prepare the product first (a launch today)\n");
        } else {
            BSTR path = nullptr;
            launcher->CheckLauncherUpdate(&path);
            SysFreeString(path);
            const double start = Seconds();
            ok = launcher->Launch() != 0;
            elapsed = Seconds() - start;
            if (!ok)
                std::fprintf(stderr, "Launch answered false: %s\n", form.LastError.c_str());
            else if (form.Progress) {
                std::fprintf(stderr, "the launch downloaded something\n");
                ok = false;
            }
        }
    }
    launcher->Release();
    return ok;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: launchbench.exe <launcher folder> <product exe> [runs]\n");
        return 2;
    }
    const std::string folder = argv[1];
    const std::string exe = argv[2];
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 15;
    CoInitialize(nullptr);

    Library library;
    library.module = LoadLibraryA((folder + "\\Launcher.dll").c_str());
    if (library.module != nullptr)
        library.getInterface = reinterpret_cast<TGetLauncherInterface>(
            reinterpret_cast<void (*)()>(GetProcAddress(library.module, "GetLauncherInterface")));
    if (library.getInterface == nullptr) {
        std::fprintf(stderr, "cannot load %s\\Launcher.dll\n", folder.c_str());
        return 1;
    }

    std::vector<double> launches, directs, shares;
    for (int i = 0; i <= runs; ++i) {
        double launch = 0, direct = 0;
        if (!LaunchOnce(library, folder, launch) || !CloseProduct())
            return 1;
        if (!StartDirectly(exe, direct)) {
            std::fprintf(stderr, "ShellExecuteEx of %s failed (error %lu)\n", exe.c_str(), GetLastError());
            return 1;
        }
        if (!CloseProduct())
            return 1;
        if (i > 0) {  // the first pair warms caches
            launches.push_back(launch * 1000);
            directs.push_back(direct * 1000);
            shares.push_back((launch - direct) * 1000);
        }
    }
    const double launch = Median(launches), direct = Median(directs);
    std::printf("runs: %d (after one warm-up)\n", runs);
    std::printf("Launch (up to date, checked today):  median %.1f ms  (min %.1f, max %.1f)\n", launch,
                *std::min_element(launches.begin(), launches.end()),
                *std::max_element(launches.begin(), launches.end()));
    std::printf("direct shell start of the product:   median %.1f ms  (min %.1f, max %.1f)\n", direct,
                *std::min_element(directs.begin(), directs.end()), *std::max_element(directs.begin(), directs.end()));
    std::printf(
        "library time before the shell start: median %.1f ms of Launch minus the direct start of the same run"
        " (target < 50 ms)\n",
        Median(shares));
    std::printf("ratio Launch / direct start: %.2f\n", direct > 0 ? launch / direct : 0.0);
    return 0;
}
