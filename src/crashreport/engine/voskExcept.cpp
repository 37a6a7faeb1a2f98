#include "crashreport/engine/voskExcept.h"

#include <vector>

#include "crashreport/engine/voskExceptBugReport.h"
#include "crashreport/engine/voskExceptCppHooks.h"
#include "crashreport/engine/voskExceptForms.h"
#include "crashreport/engine/voskExceptFreeze.h"
#include "crashreport/engine/voskExceptHandlers.h"
#include "crashreport/engine/voskExceptHooks.h"
#include "crashreport/engine/voskExceptOS.h"
#include "crashreport/engine/voskExceptPatches.h"
#include "crashreport/engine/voskExceptSettings.h"
#include "crashreport/engine/voskExceptTrace.h"
#include "crashreport/support/voskMapFile.h"
#include "crashreport/support/voskStackTrace.h"
#include "crashreport/support/voskTools.h"

namespace crashreport {

namespace {

constexpr int kReserveRegions = 4;
constexpr SIZE_T kReservedSize = 0x400000;  // 4 MB, reserved
constexpr SIZE_T kCommittedSize = 0x80000;  // 512 KB, committed
constexpr DWORD kStopWaitMs = 550;

// Engine-wide state of this module. Only trivially constructed members: the
// module's start-up fills it by explicit calls.
struct TEngine {
    LONG Starts;
    bool Enabled;
    bool PackageMode;
    bool ThreadNames;     // this module attached the thread-name block
    bool HandlerMessage;  // the main thread's handler message is registered
    bool HandlerLists;
    uint32_t FreezeInterval;
    TIVESettings* Settings;  // one reference held while not nil
    TExceptionHistory History;
    HANDLE PipeRead;
    HANDLE PipeWrite;
    HANDLE Thread;
    DWORD ThreadId;
    volatile LONG ThreadLeaving;
    void* Reserve[2][kReserveRegions];
};
TEngine g;

// The process's first thread (its main thread); the calling thread when the
// threads can't be listed.
DWORD FirstThreadId()
{
    std::vector<DWORD> threads;
    if (EnumProcessThreads(threads) && !threads.empty())
        return threads.front();
    return GetCurrentThreadId();
}

void InternalError(const char* What)
{
    // The engine stays passive; the host goes on without it.
    OutputDebugStringA((std::string("voskExcept: internal error (") + What + ")").c_str());
}

DWORD WINAPI HandlerThreadProc(void*)
{
    for (;;) {
        ExceptionRequest request;
        DWORD read = 0;
        if (!ReadFile(g.PipeRead, &request, sizeof request, &read, nullptr))
            break;
        if (read != sizeof request)
            continue;
        if (request.Event == nullptr)
            break;
        try {
            ProcessException(request);
        } catch (...) {
            // A failure while handling still completes the request.
        }
        SetEvent(request.Event);
        PostThreadMessageA(request.ThreadId, 0, 0, 0);
    }
    // Stopping may be part of the module's unload, which holds the loader
    // lock while it waits for this thread.
    ExitEngineThread(g.ThreadLeaving, 0);
}

void ClosePipe()
{
    for (HANDLE* end : {&g.PipeRead, &g.PipeWrite}) {
        if (*end != nullptr)
            CloseHandle(*end);
        *end = nullptr;
    }
}

void ReleaseSettings()
{
    SetEngineSettings(nullptr);
    TSettingsRef::Attach(g.Settings);  // its reference goes
    g.Settings = nullptr;
}

// Everything that start-up may have set up, undone in reverse; safe to call
// for a start-up that stopped half-way.
void StopEngine()
{
    // The hooks come off in the reverse order of their installation; each
    // removal leaves alone what another module has put in its place since.
    UnhookMessageRetrieval();
    StopFreezeWatch();
    g.FreezeInterval = 0;
    UndoPatches();
    RemoveCppRuntimeHooks();
    UnhookThreadCreation();
    StopHandlerThread();
    RemoveRuntimeHooks();
    RestoreExceptionFilter();
    if (g.HandlerMessage)
        UnregisterHandlerMessage();
    g.HandlerMessage = false;
    if (g.HandlerLists)
        FinalizeHandlerLists();
    g.HandlerLists = false;
    if (g.ThreadNames)
        CloseThreadNameBlock();
    g.ThreadNames = false;
    FinalizeThreadPausing();
    ReleaseMemoryReserve();
    ReleaseSettings();
    // The tracer's and the debug information's caches, also those a trace
    // of a passive engine filled.
    FinalizevoskStackTrace();
    FinalizevoskMapFile();
    SetDisAsmRoutine(nullptr);
    g.Enabled = false;
}

// False: the module's file is damaged and the module must not load.
bool StartEngine(HMODULE Module)
{
    SetProgramStartTime(PerformanceCounterMs());
    g.PackageMode = GetImageProcAddress(Module, "@Voskexcept@initialization$qqrv") != nullptr;
    RegisterAssistantFormHandlers();

    TSettingsRef settings = NewSettings(Module);
    if (settings->IsValid() && settings->GetEnabled() && settings->GetCheckFileCrc()) {
        if (CheckModuleFile(Module, settings.get()))
            return false;
        const HMODULE owner = settings->GetModule();
        if (owner != Module && owner != nullptr && CheckModuleFile(owner, settings.get()))
            return false;
    }
    if (!settings->IsValid()) {
        SetMainThreadId(FirstThreadId());
        return true;
    }

    bool created = false;
    if (!OpenThreadNameBlock(&created)) {
        InternalError("opening global buffer");
        return true;
    }
    g.ThreadNames = true;
    DWORD mainThread = 0;
    if (created) {
        mainThread = FirstThreadId();
        SetThreadName(mainThread, "main thread");
    } else {
        mainThread = OldestNamedThread();
        if (mainThread == 0)
            mainThread = FirstThreadId();
    }
    SetMainThreadId(mainThread);
    g.Settings = TSettingsRef(settings).Detach();
    SetEngineSettings(g.Settings);
    if (!settings->GetEnabled())
        return true;

    InitializevoskMapFile();
    SetDisAsmRoutine(&DisassembleCrashSite);
    InitHandlerLists();
    g.HandlerLists = true;
    g.HandlerMessage = RegisterHandlerMessage() != 0;
    InstallAssistantAccess();
    InstallExceptionFilter(EngineExceptionFilter);
    InstallRuntimeHooks();
    StartHandlerThread();
    // In this library thread creation is hooked in its own import table
    // (every module's when the executable carries the reporter).
    HookThreadCreation();
    InstallCppRuntimeHooks(HooksWholeProcess());
    if (settings->GetCheckFreeze()) {
        g.FreezeInterval = static_cast<uint32_t>(settings->GetFreezeTimeout()) * 1000;
        if (!StartFreezeWatch(g.FreezeInterval, ReportFrozenMainThread))
            g.FreezeInterval = 0;
    }
    HookMessageRetrieval();
    AllocateMemoryReserve();
    g.Enabled = true;
    return true;
}

}  // namespace

bool InitializevoskExcept(HMODULE Module)
{
    if (InterlockedIncrement(&g.Starts) > 1)
        return true;
    try {
        InitExceptionClass();
        TakeRestartHandOver(g.History);
        DeleteReporterTempFolder(true);
        if (StartEngine(Module))
            return true;
        StopEngine();
        FinalizevoskTools();
        InterlockedDecrement(&g.Starts);
        return false;
    } catch (...) {
        InternalError("start-up");
        try {
            StopEngine();
        } catch (...) {
        }
        return true;
    }
}

void FinalizevoskExcept()
{
    if (g.Starts == 0 || InterlockedDecrement(&g.Starts) > 0)
        return;
    try {
        StopEngine();
    } catch (...) {
    }
    FinalizevoskTools();
}

bool EngineEnabled() { return g.Enabled; }
bool PackageMode() { return g.PackageMode; }
TExceptionHistory& ExceptionTimeHistory() { return g.History; }
TIVESettings* ModuleSettings() { return g.Settings; }
uint32_t FreezeInterval() { return g.FreezeInterval; }

bool StartHandlerThread()
{
    if (g.Thread != nullptr)
        return true;
    if (!CreatePipe(&g.PipeRead, &g.PipeWrite, nullptr, 0)) {
        g.PipeRead = g.PipeWrite = nullptr;
        return false;
    }
    g.ThreadLeaving = 0;
    g.Thread = CreateThread(nullptr, 0, HandlerThreadProc, nullptr, CREATE_SUSPENDED, &g.ThreadId);
    if (g.Thread == nullptr) {
        g.ThreadId = 0;
        ClosePipe();
        return false;
    }
    SetThreadName(g.ThreadId, "-");
    SetThreadPriority(g.Thread, THREAD_PRIORITY_HIGHEST);
    ResumeThread(g.Thread);
    return true;
}

void StopHandlerThread()
{
    if (g.Thread == nullptr) {
        ClosePipe();
        return;
    }
    // A paused handler thread is let go first.
    while (static_cast<int>(ResumeThread(g.Thread)) > 1) {
    }
    const ExceptionRequest stop{};
    WriteExceptionRequest(stop);
    CloseHandle(g.PipeWrite);
    g.PipeWrite = nullptr;
    if (!WaitForEngineThread(g.Thread, g.ThreadLeaving, kStopWaitMs))
        TerminateThread(g.Thread, 0);
    CloseHandle(g.Thread);
    g.Thread = nullptr;
    SetThreadName(g.ThreadId, "");
    g.ThreadId = 0;
    ClosePipe();
}

DWORD HandlerThreadId() { return g.ThreadId; }

bool WriteExceptionRequest(const ExceptionRequest& Request)
{
    DWORD written = 0;
    return g.PipeWrite != nullptr && WriteFile(g.PipeWrite, &Request, sizeof Request, &written, nullptr) &&
           written == sizeof Request;
}

void ProcessException(ExceptionRequest&)
{
    // The request has been taken; no report is made from it here.
}

uint32_t HandleException(uint8_t, void*, void*, bool, uint32_t, uint32_t, CONTEXT*, uint8_t, uint32_t, uint32_t,
    std::string*)
{
    // Not wired yet: exceptions are not reported.
    return 0;
}

void AllocateMemoryReserve()
{
    for (int n = 0; n < kReserveRegions; ++n) {
        if (g.Reserve[0][n] == nullptr)
            g.Reserve[0][n] = VirtualAlloc(nullptr, kReservedSize, MEM_RESERVE, PAGE_NOACCESS);
        if (g.Reserve[1][n] == nullptr)
            g.Reserve[1][n] = VirtualAlloc(nullptr, kCommittedSize, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    }
}

void ReleaseMemoryReserve()
{
    for (auto& row : g.Reserve) {
        for (void*& region : row) {
            if (region != nullptr)
                VirtualFree(region, 0, MEM_RELEASE);
            region = nullptr;
        }
    }
}

int MemoryReserveRegions()
{
    int count = 0;
    for (const auto& row : g.Reserve)
        for (void* region : row)
            count += region != nullptr ? 1 : 0;
    return count;
}

LONG WINAPI EngineExceptionFilter(EXCEPTION_POINTERS* Pointers)
{
    if (g.Enabled)
        ReportUnhandledException(Pointers);
    // Exceptions go on to the filter that was in place before, unless its
    // module has been unloaded meanwhile (a module that installed it after
    // this one and went first could not give it back).
    const LPTOP_LEVEL_EXCEPTION_FILTER previous = PreviousExceptionFilter();
    HMODULE owner = nullptr;
    if (previous == nullptr ||
        !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(previous), &owner))
        return EXCEPTION_CONTINUE_SEARCH;
    return previous(Pointers);
}

void ReportFrozenMainThread(DWORD) {}

}  // namespace crashreport
