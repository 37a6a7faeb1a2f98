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
// A library loaded by the steps and the threads the process had before.
struct TLoaded {
    HMODULE Module;
    std::vector<DWORD> ThreadsBefore;
};
std::vector<TLoaded> g_Loaded;  // newest last
HANDLE g_Squat = nullptr;

struct TStep {
    std::string Name;
    int ArgCount;
    TStepProc Proc;
};
std::vector<TStep>& Steps()
{
    static std::vector<TStep> steps;
    return steps;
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

LONG WINAPI HostFilter(EXCEPTION_POINTERS* Pointers)
{
    const DWORD code =
        Pointers != nullptr && Pointers->ExceptionRecord != nullptr ? Pointers->ExceptionRecord->ExceptionCode : 0;
    Output("fault=host-filter code=" + Hex8(code));
    TerminateProcess(GetCurrentProcess(), 42);
    return EXCEPTION_CONTINUE_SEARCH;
}

const char* FilterState()
{
    const LPTOP_LEVEL_EXCEPTION_FILTER current = SetUnhandledExceptionFilter(HostFilter);
    SetUnhandledExceptionFilter(current);
    return current == HostFilter ? "host" : "other";
}

}  // namespace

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

namespace {

void Load(const std::string& Library)
{
    const auto before = ThreadIds();
    HMODULE module = LoadLibraryA(Library.c_str());
    if (module == nullptr) {
        Output("load=failed error=" + std::to_string(GetLastError()));
        return;
    }
    g_Loaded.push_back({module, before});
    Output("load=ok");
}

// Frees the library loaded last; the threads that are new since its load.
std::vector<HANDLE> FreeNewest()
{
    const TLoaded loaded = g_Loaded.back();
    g_Loaded.pop_back();
    std::vector<HANDLE> threads;
    for (DWORD id : ThreadIds())
        if (std::find(loaded.ThreadsBefore.begin(), loaded.ThreadsBefore.end(), id) == loaded.ThreadsBefore.end())
            if (HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, id))
                threads.push_back(thread);
    FreeLibrary(loaded.Module);
    return threads;
}

// The library's threads (those that came with it and those it started
// since, such as the thread that served a report) may still be on their way
// out when the unload returns (their end waits for the loader): the host
// waits for every thread that is new since the load, at most half a minute;
// the steps' own threads have ended by then.
void AwaitUnload(const std::vector<HANDLE>& Threads)
{
    int left = 0;
    const DWORD start = GetTickCount();
    for (HANDLE thread : Threads) {
        const DWORD elapsed = GetTickCount() - start;
        if (WaitForSingleObject(thread, elapsed < 30000 ? 30000 - elapsed : 0) != WAIT_OBJECT_0)
            ++left;
        CloseHandle(thread);
    }
    Output(left == 0 ? "unload=ok" : "unload=ok threads-left=" + std::to_string(left));
}

void Unload()
{
    if (g_Loaded.empty()) {
        Output("unload=nothing");
        return;
    }
    AwaitUnload(FreeNewest());
}

// Loads and frees the library while the host holds the loader lock across
// both: the threads the library starts at its load can't run before it is
// gone again.
void LockedLoadUnload()
{
    using TLock = LONG(WINAPI*)(ULONG Flags, ULONG * Disposition, ULONG_PTR * Cookie);
    using TUnlock = LONG(WINAPI*)(ULONG Flags, ULONG_PTR Cookie);
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    const auto lock = reinterpret_cast<TLock>(reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrLockLoaderLock")));
    const auto unlock =
        reinterpret_cast<TUnlock>(reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrUnlockLoaderLock")));
    ULONG disposition = 0;
    ULONG_PTR cookie = 0;
    if (lock == nullptr || unlock == nullptr || lock(0, &disposition, &cookie) != 0) {
        Output("lock=failed");
        return;
    }
    const size_t before = g_Loaded.size();
    Load(g_Library);
    const bool loaded = g_Loaded.size() > before;
    const std::vector<HANDLE> threads = loaded ? FreeNewest() : std::vector<HANDLE>();
    unlock(0, cookie);
    if (loaded)
        AwaitUnload(threads);
}

void State()
{
    Output("state threads=" + std::to_string(ThreadIds().size()) + " windows=" + std::to_string(CountWindows()) +
           " threadnames=" + (MappingExists("voskExceptThreadNameBuf") ? "1" : "0") +
           " settingsblock=" + (MappingExists("voskExceptSettingsBuf") ? "1" : "0") +
           " restart=" + (MappingExists("voskExceptRestart") ? "1" : "0") + " filter=" + FilterState());
}

void Trace(int MaxLen)
{
    const TTraceProcess trace = TraceExport();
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

const TStepRegistration kSteps[] = {
    {"load", 0, [](const std::vector<std::string>&) { Load(g_Library); }},
    {"also", 1, [](const std::vector<std::string>& Args) { Load(Args[0]); }},
    {"unload", 0, [](const std::vector<std::string>&) { Unload(); }},
    {"lockedload", 0, [](const std::vector<std::string>&) { LockedLoadUnload(); }},
    {"state", 0, [](const std::vector<std::string>&) { State(); }},
    {"trace", 1, [](const std::vector<std::string>& Args) { Trace(std::atoi(Args[0].c_str())); }},
    {"squat", 0, [](const std::vector<std::string>&) { Squat(); }},
    {"wait", 1, [](const std::vector<std::string>& Args) { Wait(Args[0]); }},
};

}  // namespace

TStepRegistration::TStepRegistration(const char* Name, int ArgCount, TStepProc Proc)
{
    Steps().push_back({Name, ArgCount, Proc});
}

std::string HostFolder()
{
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, length);
    return folder.substr(0, folder.find_last_of('\\') + 1);
}

std::string ProcessSuffix() { return HexId(GetCurrentProcessId()); }

std::string HexId(DWORD Value)
{
    char text[16];
    std::snprintf(text, sizeof text, "$%lx", Value);
    return text;
}

std::string Hex8(DWORD Value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08lX", Value);
    return text;
}

HMODULE LoadedLibrary() { return g_Loaded.empty() ? nullptr : g_Loaded.back().Module; }

TTraceProcess TraceExport()
{
    HMODULE library = LoadedLibrary();
    return library != nullptr
               ? reinterpret_cast<TTraceProcess>(reinterpret_cast<void*>(GetProcAddress(library, MAKEINTRESOURCEA(1))))
               : nullptr;
}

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
        else if (arg == "--debugger")
            SetUnhandledExceptionFilter(nullptr);
        else
            steps.push_back(arg);
    }
    return steps;
}

bool RunSteps(const std::vector<std::string>& Arguments)
{
    for (size_t n = 0; n < Arguments.size(); ++n) {
        const auto step =
            std::find_if(Steps().begin(), Steps().end(), [&](const TStep& s) { return s.Name == Arguments[n]; });
        if (step == Steps().end() || n + step->ArgCount >= Arguments.size()) {
            Output("unknown step: " + Arguments[n]);
            return false;
        }
        const std::vector<std::string> args(Arguments.begin() + n + 1, Arguments.begin() + n + 1 + step->ArgCount);
        n += step->ArgCount;
        step->Proc(args);
    }
    return true;
}

void InstallHostFilter() { SetUnhandledExceptionFilter(HostFilter); }

}  // namespace crashhost
