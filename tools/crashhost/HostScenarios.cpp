#include "HostScenarios.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace crashhost {

namespace {

std::string g_OutFile;
bool g_Console = false;
std::string g_Library;
// A library loaded by the steps and the threads that came with it.
struct TLoaded {
    HMODULE Module;
    std::vector<DWORD> Threads;
};
std::vector<TLoaded> g_Loaded;  // newest last
HANDLE g_Squat = nullptr;

std::string HostFolder()
{
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, length);
    return folder.substr(0, folder.find_last_of('\\') + 1);
}

std::string ProcessSuffix()
{
    char text[16];
    std::snprintf(text, sizeof text, "$%lx", GetCurrentProcessId());
    return text;
}

std::vector<DWORD> ThreadIds()
{
    std::vector<DWORD> ids;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return ids;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId())
            ids.push_back(entry.th32ThreadID);
        entry.dwSize = sizeof entry;
    }
    CloseHandle(snapshot);
    return ids;
}

BOOL CALLBACK CountOwnWindow(HWND Window, LPARAM Param)
{
    DWORD process = 0;
    GetWindowThreadProcessId(Window, &process);
    if (process == GetCurrentProcessId())
        ++*reinterpret_cast<int*>(Param);
    return TRUE;
}

int CountWindows()
{
    int count = 0;
    EnumWindows(CountOwnWindow, reinterpret_cast<LPARAM>(&count));
    return count;
}

bool MappingExists(const char* Name)
{
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, (Name + ProcessSuffix()).c_str());
    if (mapping == nullptr)
        return false;
    CloseHandle(mapping);
    return true;
}

LONG WINAPI HostFilter(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }

const char* FilterState()
{
    const LPTOP_LEVEL_EXCEPTION_FILTER current = SetUnhandledExceptionFilter(HostFilter);
    SetUnhandledExceptionFilter(current);
    return current == HostFilter ? "host" : "other";
}

// Waits for Event while the thread's messages go on being dispatched.
bool PumpUntil(HANDLE Event, DWORD TimeoutMs)
{
    const DWORD start = GetTickCount();
    for (;;) {
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed >= TimeoutMs)
            return false;
        const DWORD result = MsgWaitForMultipleObjects(1, &Event, FALSE, TimeoutMs - elapsed, QS_ALLINPUT);
        if (result == WAIT_OBJECT_0)
            return true;
        if (result != WAIT_OBJECT_0 + 1)
            return false;
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                PostQuitMessage(static_cast<int>(msg.wParam));
                return false;
            }
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
}

void Load(const std::string& Library)
{
    const auto before = ThreadIds();
    HMODULE module = LoadLibraryA(Library.c_str());
    if (module == nullptr) {
        Output("load=failed error=" + std::to_string(GetLastError()));
        return;
    }
    TLoaded loaded{module, {}};
    for (DWORD id : ThreadIds())
        if (std::find(before.begin(), before.end(), id) == before.end())
            loaded.Threads.push_back(id);
    g_Loaded.push_back(loaded);
    Output("load=ok");
}

void Unload()
{
    if (g_Loaded.empty()) {
        Output("unload=nothing");
        return;
    }
    const TLoaded loaded = g_Loaded.back();
    g_Loaded.pop_back();
    // The library's threads may still be on their way out when the unload
    // returns (their end waits for the loader): the host waits for them,
    // at most half a minute.
    std::vector<HANDLE> threads;
    for (DWORD id : loaded.Threads)
        if (HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, id))
            threads.push_back(thread);
    FreeLibrary(loaded.Module);
    int left = 0;
    const DWORD start = GetTickCount();
    for (HANDLE thread : threads) {
        const DWORD elapsed = GetTickCount() - start;
        if (WaitForSingleObject(thread, elapsed < 30000 ? 30000 - elapsed : 0) != WAIT_OBJECT_0)
            ++left;
        CloseHandle(thread);
    }
    Output(left == 0 ? "unload=ok" : "unload=ok threads-left=" + std::to_string(left));
}

void State()
{
    Output("state threads=" + std::to_string(ThreadIds().size()) + " windows=" + std::to_string(CountWindows()) +
           " threadnames=" + (MappingExists("voskExceptThreadNameBuf") ? "1" : "0") +
           " settingsblock=" + (MappingExists("voskExceptSettingsBuf") ? "1" : "0") + " filter=" + FilterState());
}

void Trace(int MaxLen)
{
    using TTrace = LONG(__stdcall*)(LONG);
    const auto trace = !g_Loaded.empty() ? reinterpret_cast<TTrace>(reinterpret_cast<void*>(
                                               GetProcAddress(g_Loaded.back().Module, MAKEINTRESOURCEA(1))))
                                         : nullptr;
    if (trace == nullptr) {
        Output("trace=missing");
        return;
    }
    trace(MaxLen);
    Output("trace=done");
}

void Squat()
{
    g_Squat = CreateMutexA(nullptr, FALSE, ("voskExceptThreadNameBuf" + ProcessSuffix()).c_str());
    Output(g_Squat != nullptr ? "squat=ok" : "squat=failed");
}

void Wait(const std::string& Name)
{
    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, (Name + ".ready").c_str());
    HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, (Name + ".go").c_str());
    if (ready == nullptr || go == nullptr) {
        Output("wait=noevents");
    } else {
        SetEvent(ready);
        Output(PumpUntil(go, 60000) ? "wait=done" : "wait=timeout");
    }
    if (ready != nullptr)
        CloseHandle(ready);
    if (go != nullptr)
        CloseHandle(go);
}

}  // namespace

void SetConsoleOutput(bool Console) { g_Console = Console; }

void Output(const std::string& Line)
{
    if (g_Console) {
        std::printf("%s\n", Line.c_str());
        std::fflush(stdout);
    }
    if (g_OutFile.empty())
        return;
    if (FILE* f = std::fopen(g_OutFile.c_str(), "ab")) {
        std::fprintf(f, "%s\r\n", Line.c_str());
        std::fclose(f);
    }
}

std::vector<std::string> ParseCommandLine(int Argc, char** Argv)
{
    g_Library = HostFolder() + "Launcher.dll";
    std::vector<std::string> steps;
    for (int n = 1; n < Argc; ++n) {
        const std::string arg = Argv[n];
        if (arg == "--lib" && n + 1 < Argc)
            g_Library = Argv[++n];
        else if (arg == "--out" && n + 1 < Argc)
            g_OutFile = Argv[++n];
        else
            steps.push_back(arg);
    }
    return steps;
}

bool RunSteps(const std::vector<std::string>& Steps)
{
    for (size_t n = 0; n < Steps.size(); ++n) {
        const std::string& step = Steps[n];
        const bool hasArg = n + 1 < Steps.size();
        if (step == "load")
            Load(g_Library);
        else if (step == "also" && hasArg)
            Load(Steps[++n]);
        else if (step == "unload")
            Unload();
        else if (step == "state")
            State();
        else if (step == "trace" && hasArg)
            Trace(std::atoi(Steps[++n].c_str()));
        else if (step == "squat")
            Squat();
        else if (step == "wait" && hasArg)
            Wait(Steps[++n]);
        else {
            Output("unknown step: " + step);
            return false;
        }
    }
    return true;
}

void InstallHostFilter() { SetUnhandledExceptionFilter(HostFilter); }

}  // namespace crashhost
