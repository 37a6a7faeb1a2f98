#include "crashreport/engine/voskExcept.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "crashreport/engine/voskExceptBugRepFile.h"
#include "crashreport/engine/voskExceptBugReport.h"
#include "crashreport/engine/voskExceptCppHooks.h"
#include "crashreport/engine/voskExceptDialog.h"
#include "crashreport/engine/voskExceptFiles.h"
#include "crashreport/engine/voskExceptForms.h"
#include "crashreport/engine/voskExceptFreeze.h"
#include "crashreport/engine/voskExceptHandlers.h"
#include "crashreport/engine/voskExceptHeap.h"
#include "crashreport/engine/voskExceptHooks.h"
#include "crashreport/engine/voskExceptLoaderLock.h"
#include "crashreport/engine/voskExceptObject.h"
#include "crashreport/engine/voskExceptObjectCheck.h"
#include "crashreport/engine/voskExceptPatches.h"
#include "crashreport/engine/voskExceptPlugins.h"
#include "crashreport/engine/voskExceptSettings.h"
#include "crashreport/engine/voskExceptSystem.h"
#include "crashreport/engine/voskExceptText.h"
#include "crashreport/engine/voskExceptThreadNames.h"
#include "crashreport/engine/voskExceptThreads.h"
#include "crashreport/engine/voskExceptTrace.h"
#include "crashreport/support/voskMapFile.h"
#include "crashreport/support/voskStackTrace.h"
#include "crashreport/support/voskTools.h"
#include "rtl/Handles.h"

namespace crashreport {

namespace {

constexpr int kReserveRegions = 4;
constexpr SIZE_T kReservedSize = 0x400000;  // 4 MB, reserved
constexpr SIZE_T kCommittedSize = 0x80000;  // 512 KB, committed
// How long the unload waits for the handler thread to end. The thread is
// then idle or about to be (a request's work runs on a thread of its own).
constexpr DWORD kHandlerStopWaitMs = 550;

// Address space kept free so that a report can still be made after memory
// ran out: four regions of 4 MB reserved and four of 512 KB committed, all
// without access. Changed under the engine's lock only.
class TMemoryReserve {
public:
    void Make()
    {
        for (int n = 0; n < kReserveRegions; ++n) {
            if (regions_[0][n] == nullptr)
                regions_[0][n] = VirtualAlloc(nullptr, kReservedSize, MEM_RESERVE, PAGE_NOACCESS);
            if (regions_[1][n] == nullptr)
                regions_[1][n] = VirtualAlloc(nullptr, kCommittedSize, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
        }
    }
    void Free()
    {
        for (auto& row : regions_) {
            for (void*& region : row) {
                if (region != nullptr)
                    VirtualFree(region, 0, MEM_RELEASE);
                region = nullptr;
            }
        }
    }
    int Regions() const
    {
        int count = 0;
        for (const auto& row : regions_)
            for (void* region : row)
                count += region != nullptr ? 1 : 0;
        return count;
    }

private:
    void* regions_[2][kReserveRegions] = {};
};

// The engine's process-wide state in this module: one object, made in one
// place at start-up (StartEngine, in its order) and released in one place at
// unload (StopEngine, in the reverse order). Its kernel handles live in the
// handle wrappers; what may change while the engine runs (the handler
// thread's pipe and threads, the memory reserve) changes under Lock, which
// is held only for such short steps, never across a wait.
struct TEngine {
    rtl::CriticalSection Lock;
    LONG Starts = 0;
    HMODULE Module = nullptr;
    bool Enabled = false;
    bool PackageMode = false;
    bool RuntimeHooked = false;  // the executable is this module, or package mode
    bool WebExtension = false;
    bool ThreadNames = false;     // this module attached the thread-name block
    bool HandlerMessage = false;  // the main thread's handler message is registered
    bool HandlerLists = false;
    uint32_t FreezeInterval = 0;
    TIVESettings* Settings = nullptr;  // one reference held while not nil
    TExceptionHistory History = {};
    // The handler thread: the pipe that brings its requests (both ends), the
    // thread and the event that stops it.
    rtl::KernelHandle PipeRead;
    rtl::KernelHandle PipeWrite;
    rtl::KernelHandle Thread;
    TThreadGate* ThreadGate = nullptr;
    rtl::KernelHandle Stop;
    DWORD ThreadId = 0;
    volatile LONG ThreadLeaving = 0;
    // The report watch (ReportWatchProc): its thread and the events that stop
    // and arm it; the raising threads of unhandled exceptions it watches,
    // the exit code of the first, and how many reports have ended.
    rtl::KernelHandle WatchThread;
    TThreadGate* WatchGate = nullptr;
    DWORD WatchThreadId = 0;
    volatile LONG WatchLeaving = 0;
    rtl::KernelHandle WatchStop;
    rtl::KernelHandle WatchArmed;
    volatile LONG Raising = 0;
    volatile LONG RaisingCode = 0;
    volatile LONG ReportsEnded = 0;
    // Where ntdll.dll lies, looked up at start-up: a raising thread takes no
    // loader lock for it (InSystemLockCode).
    uintptr_t SystemBase = 0;
    uintptr_t SystemSize = 0;
    TMemoryReserve Reserve;
};
TEngine g;
std::atomic<const TRuntimeExceptionHooks*> g_RuntimeHooks{nullptr};

void* AdjustForReport(void* Address)
{
    // An EAbort never gets this far: HandleException reports none.
    AdjustExceptionAddress(nullptr, Address);
    return Address;
}

// What HandleException asks of this module's runtime (voskExceptCppHooks).
// The runtime keeps no per-thread exception state that a report would have
// to clear.
const TRuntimeExceptionHooks kRuntimeHooks{&CompleteExceptionInfo, nullptr, &AdjustForReport};

// Marks the threads that are handling a request: a request's worker, or a
// raising thread that handles its own (no handler thread, or the loader lock
// held). An exception raised while that runs (a fault of the report's own
// code reaches the filter again, a handler that reports) is not handled a
// second time on the same thread. A TLS slot of its own, since emulated
// thread_local allocates on first use.
class TRequestThreads {
public:
    TRequestThreads() : slot_(TlsAlloc()) {}
    ~TRequestThreads()
    {
        if (slot_ != TLS_OUT_OF_INDEXES)
            TlsFree(slot_);
    }
    TRequestThreads(const TRequestThreads&) = delete;
    TRequestThreads& operator=(const TRequestThreads&) = delete;

    bool OnThisThread() const { return slot_ != TLS_OUT_OF_INDEXES && TlsGetValue(slot_) != nullptr; }

    // Marks the calling thread while it lives.
    class Scope {
    public:
        explicit Scope(const TRequestThreads& Owner) : slot_(Owner.slot_)
        {
            if (slot_ != TLS_OUT_OF_INDEXES)
                TlsSetValue(slot_, reinterpret_cast<void*>(1));
        }
        ~Scope()
        {
            if (slot_ != TLS_OUT_OF_INDEXES)
                TlsSetValue(slot_, nullptr);
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        DWORD slot_;
    };

private:
    DWORD slot_;
};
TRequestThreads g_RequestThreads;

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

// ProcessException with its C++ exceptions caught: a failure while a
// request is handled ends its handling, and the request still counts as
// done. A hardware fault is no failure to hide: the steps that may meet
// one (reading foreign memory, calling the program's handlers) guard
// themselves, so that everything else keeps its destructors and lock guards.
void ProcessCaught(ExceptionRequest& Request)
{
    try {
        ProcessException(Request);
    } catch (...) {
    }
}

void GetEngineHistory(TExceptionHistory& History) { std::memcpy(History, g.History, sizeof History); }

// The exception object's links into the engine: its dialog (the console's
// text in a console program) and the exception time history.
const TExceptionEngine kExceptionEngine{&ShowEngineDialog, &GetEngineHistory};

// A request's work: on a thread of its own that holds a reference to this
// module while it works (StartModuleThread), so that an unload never has to
// end it; when it is done the requesting thread is woken.
DWORD WINAPI RequestWorkerProc(void* Job)
{
    const std::unique_ptr<ExceptionRequest> request(static_cast<ExceptionRequest*>(Job));
    const TRequestThreads::Scope handling(g_RequestThreads);
    ProcessCaught(*request);
    SetEvent(request->Event);
    PostThreadMessageA(request->ThreadId, 0, 0, 0);
    SetThreadName(GetCurrentThreadId(), "");
    return 0;
}

// Serves one request and waits until it is done, the handler thread is
// stopped or the work wait has passed; false when stopped. A worker left
// behind finishes on its own and answers its request. Without a worker the
// request runs on the handler thread.
bool ServeRequest(ExceptionRequest& Request)
{
    std::unique_ptr<ExceptionRequest> job(new (std::nothrow) ExceptionRequest(Request));
    DWORD id = 0;
    rtl::KernelHandle worker(job ? StartModuleThread(RequestWorkerProc, job.get(), true, &id) : nullptr);
    if (!worker) {
        ProcessCaught(Request);
        SetEvent(Request.Event);
        PostThreadMessageA(Request.ThreadId, 0, 0, 0);
        return true;
    }
    job.release();
    SetThreadName(id, "-");
    SetThreadPriority(worker.get(), THREAD_PRIORITY_HIGHEST);
    ResumeThread(worker.get());
    const TModuleWork work = WaitForModuleWork(worker.get(), g.Stop.get());
    if (work == TModuleWork::Stopped)
        return false;
    if (work == TModuleWork::Overdue)
        OutputDebugStringA("voskExcept: a report is still open; the next request is served beside it");
    return true;
}

// The handler thread: takes one request at a time from the pipe and serves
// it, until a stop record, a broken pipe or the stop event.
DWORD WINAPI HandlerThreadProc(void*)
{
    const TReportingThread reporting;
    for (;;) {
        ExceptionRequest request;
        DWORD read = 0;
        if (!ReadFile(g.PipeRead.get(), &request, sizeof request, &read, nullptr))
            break;
        if (WaitForSingleObject(g.Stop.get(), 0) == WAIT_OBJECT_0)
            break;
        if (read != sizeof request)
            continue;
        if (request.Event == nullptr || !ServeRequest(request))
            break;
    }
    // Stopping may be part of the module's unload, which holds the loader
    // lock while it waits for this thread.
    ExitEngineThread(g.ThreadLeaving, 0);
}

// A report that has not ended within its bound is stuck: its work may wait
// for a lock that the raising thread holds (the heap's, in which it
// faulted). The raising thread can't go on either (the request points into
// its stack), so the program ends, with the exit code the exception gives.
[[noreturn]] void EndStuckProgram(UINT ExitCode)
{
    OutputDebugStringA("voskExcept: a report did not end within its bound; the program ends");
    TerminateProcess(GetCurrentProcess(), ExitCode);
    ExitProcess(ExitCode);  // not reached
}

// A thread that raised an unhandled exception, from its first step into the
// engine until its report is done, is watched by the report watch. It tells
// the watch through plain memory and an event: nothing there can wait.
class TRaisingThread {
public:
    explicit TRaisingThread(UINT ExitCode)
    {
        if (InterlockedIncrement(&g.Raising) == 1)
            InterlockedExchange(&g.RaisingCode, static_cast<LONG>(ExitCode));
        if (HANDLE armed = g.WatchArmed.get())
            SetEvent(armed);
    }
    ~TRaisingThread() { End(); }
    TRaisingThread(const TRaisingThread&) = delete;
    TRaisingThread& operator=(const TRaisingThread&) = delete;
    // Its report is done (before the thread ends, which runs no destructor).
    void End()
    {
        if (!watched_)
            return;
        watched_ = false;
        InterlockedIncrement(&g.ReportsEnded);
        InterlockedDecrement(&g.Raising);
    }

private:
    bool watched_ = true;
};

// While raising threads are watched: when no report has ended for the
// report's work wait (ModuleWorkWait), of which the time a report waits for
// the user or a send in the foreground does not count, the program ends with the first one's exit code,
// wherever they wait: for the handler thread, or on their way to it for a
// lock that a thread holds which waits for them in turn (the loader lock,
// held by a thread that waits for the heap a raising thread faulted in).
// Returns once none is watched, or when stopped.
void WatchRaisingThreads(HANDLE Stop)
{
    constexpr DWORD kSliceMs = 100;
    LONG ended = g.ReportsEnded;
    DWORD counted = 0, last = GetTickCount();
    while (WaitForSingleObject(Stop, kSliceMs) == WAIT_TIMEOUT) {
        if (InterlockedCompareExchange(&g.Raising, 0, 0) == 0) {
            ResetEvent(g.WatchArmed.get());
            if (InterlockedCompareExchange(&g.Raising, 0, 0) == 0)
                return;
            SetEvent(g.WatchArmed.get());  // one came meanwhile
        }
        const DWORD now = GetTickCount();
        const LONG nowEnded = InterlockedCompareExchange(&g.ReportsEnded, 0, 0);
        if (nowEnded != ended)
            counted = 0;
        else if (!InLongWait())
            counted += now - last;
        ended = nowEnded;
        last = now;
        if (counted >= ModuleWorkWait())
            EndStuckProgram(static_cast<UINT>(g.RaisingCode));
    }
}

// The report watch: an engine thread that waits until it is armed, then
// watches the raising threads (WatchRaisingThreads), until it is stopped.
DWORD WINAPI ReportWatchProc(void*)
{
    const TReportingThread reporting;
    const HANDLE waits[] = {g.WatchStop.get(), g.WatchArmed.get()};
    while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1)
        WatchRaisingThreads(waits[0]);
    ExitEngineThread(g.WatchLeaving, 0);
}

void StopReportWatch()
{
    if (!g.WatchThread) {
        g.WatchStop.reset();
        g.WatchArmed.reset();
        return;
    }
    SetEvent(g.WatchStop.get());
    if (WaitForEngineThread(g.WatchThread.get(), g.WatchGate, g.WatchLeaving, kHandlerStopWaitMs)) {
        g.WatchStop.reset();
        g.WatchArmed.reset();
    } else {
        // Left to end by itself, with the events it waits on.
        OutputDebugStringA("voskExcept: the report watch did not stop in time; it is left to end by itself");
        g.WatchStop.release();
        g.WatchArmed.release();
    }
    SetThreadName(g.WatchThreadId, "");
    g.WatchThread.reset();
    g.WatchGate = nullptr;
    g.WatchThreadId = 0;
}

bool StartReportWatch()
{
    g.WatchStop.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    g.WatchArmed.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    g.WatchLeaving = 0;
    if (g.WatchStop && g.WatchArmed)
        g.WatchThread.reset(StartGatedThread(ReportWatchProc, nullptr, &g.WatchThreadId, g.WatchGate));
    if (!g.WatchThread) {
        StopReportWatch();
        return false;
    }
    SetThreadName(g.WatchThreadId, "-");
    ResumeThread(g.WatchThread.get());
    return true;
}

// Saves the reports that ended processes of the program left pending
// (RecoverPendingReports), off the loader lock and past the start-up: on a
// module thread of its own (its work is bounded), which keeps the module
// loaded until it is done: a FreeLibrary meanwhile unloads it then.
DWORD WINAPI RecoverPendingProc(void* Settings)
{
    const TSettingsRef settings = TSettingsRef::Attach(static_cast<TIVESettings*>(Settings));
    try {
        RecoverPendingReports(*settings);
    } catch (...) {
    }
    SetThreadName(GetCurrentThreadId(), "");
    return 0;
}

void StartPendingRecovery(TIVESettings& Settings)
{
    if (!Settings.GetAutoSave() || !PendingReportsWaiting(Settings))
        return;
    TIVESettings* reference = TSettingsRef(&Settings).Detach();
    DWORD id = 0;
    const rtl::KernelHandle thread(StartModuleThread(RecoverPendingProc, reference, true, &id));
    if (!thread) {
        TSettingsRef::Attach(reference);  // its reference goes
        return;
    }
    SetThreadName(id, "-");
    ResumeThread(thread.get());
}

// The program ends normally (ExitProcess, where a return from main and
// exit() end too): the reports' sends in the background get their time
// first, while the threads that run them still live.
void ProcessEnding()
{
    try {
        FinishSendsInBackground();
    } catch (...) {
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
    SetExceptionEngine(nullptr);
    SetRuntimeExceptionHooks(nullptr);
    UnhookProcessEnd();
    UnhookMessageRetrieval();
    StopFreezeWatch();
    g.FreezeInterval = 0;
    UndoPatches();
    RemoveCppRuntimeHooks();
    UnhookThreadCreation();
    StopReportWatch();
    StopHandlerThread();
    RemoveRuntimeHooks();
    RestoreExceptionFilter();
    g.RuntimeHooked = false;
    g.WebExtension = false;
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
    ReleaseReporterHeap();
    g.Enabled = false;
}

// False: the module's file is damaged and the module must not load.
bool StartEngine(HMODULE Module)
{
    SetProgramStartTime(PerformanceCounterMs());
    g.Module = Module;
    g.PackageMode = GetImageProcAddress(Module, "@Voskexcept@initialization$qqrv") != nullptr;
    RegisterAssistantFormHandlers();
    RegisterDefaultPlugins();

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
    g.RuntimeHooked = GetModuleHandleA(nullptr) == Module || g.PackageMode;
    if (!settings->GetEnabled())
        return true;

    // Before any fault: the heap the reports are made in, and where the
    // system's heap, loader and lock code lies.
    CreateReporterHeap();
    if (const HMODULE ntdll = GetModuleHandleA("ntdll.dll")) {
        if (const PIMAGE_NT_HEADERS nt = GetImageNtHeaders(ntdll)) {
            g.SystemBase = reinterpret_cast<uintptr_t>(ntdll);
            g.SystemSize = nt->OptionalHeader.SizeOfImage;
        }
    }
    InitializevoskMapFile();
    SetDisAsmRoutine(&DisassembleCrashSite);
    SetExceptionEngine(&kExceptionEngine);
    InitHandlerLists();
    g.HandlerLists = true;
    g.HandlerMessage = RegisterHandlerMessage() != 0;
    InstallAssistantAccess();
    InstallExceptionFilter(EngineExceptionFilter);
    InstallRuntimeHooks(TEngineEntry{&HandleException, &OnHandlerThread});
    SetRuntimeExceptionHooks(&kRuntimeHooks);
    StartHandlerThread();
    StartReportWatch();
    // In this library thread creation is hooked in its own import table
    // (every module's when the executable carries the reporter).
    HookThreadCreation();
    InstallCppRuntimeHooks(g.RuntimeHooked);
    if (settings->GetCheckFreeze()) {
        g.FreezeInterval = static_cast<uint32_t>(settings->GetFreezeTimeout()) * 1000;
        if (!StartFreezeWatch(g.FreezeInterval, ReportFrozenMainThread))
            g.FreezeInterval = 0;
    }
    HookMessageRetrieval();
    HookProcessEnd(&ProcessEnding);
    AllocateMemoryReserve();
    g.Enabled = true;
    StartPendingRecovery(*settings);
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
    rtl::CriticalSectionLock lock(g.Lock.native());
    if (g.Thread)
        return true;
    if (!CreatePipe(g.PipeRead.put(), g.PipeWrite.put(), nullptr, 0)) {
        g.PipeRead.reset();
        g.PipeWrite.reset();
        return false;
    }
    g.ThreadLeaving = 0;
    g.Stop.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (g.Stop)
        g.Thread.reset(StartGatedThread(HandlerThreadProc, nullptr, &g.ThreadId, g.ThreadGate));
    if (!g.Thread) {
        g.ThreadId = 0;
        g.Stop.reset();
        g.PipeRead.reset();
        g.PipeWrite.reset();
        return false;
    }
    SetThreadName(g.ThreadId, "-");
    SetThreadPriority(g.Thread.get(), THREAD_PRIORITY_HIGHEST);
    ResumeThread(g.Thread.get());
    return true;
}

void StopHandlerThread()
{
    rtl::KernelHandle thread;
    TThreadGate* gate = nullptr;
    DWORD threadId = 0;
    {
        rtl::CriticalSectionLock lock(g.Lock.native());
        if (!g.Thread) {
            g.PipeRead.reset();
            g.PipeWrite.reset();
            return;
        }
        // A paused handler thread is let go first; then it is told to stop
        // and its pipe is closed for writing (a waiting read ends).
        while (static_cast<int>(ResumeThread(g.Thread.get())) > 1) {
        }
        SetEvent(g.Stop.get());
        const ExceptionRequest stop{};
        DWORD written = 0;
        WriteFile(g.PipeWrite.get(), &stop, sizeof stop, &written, nullptr);
        g.PipeWrite.reset();
        thread = std::move(g.Thread);
        gate = std::exchange(g.ThreadGate, nullptr);
        threadId = std::exchange(g.ThreadId, 0);
    }
    if (WaitForEngineThread(thread.get(), gate, g.ThreadLeaving, kHandlerStopWaitMs)) {
        g.PipeRead.reset();
        g.Stop.reset();
    } else {
        // Never ended by force (it might hold a lock that others need): it
        // is left to finish, with the handles it uses.
        OutputDebugStringA("voskExcept: the handler thread did not stop in time; it is left to end by itself");
        g.PipeRead.release();
        g.Stop.release();
    }
    SetThreadName(threadId, "");
}

DWORD HandlerThreadId() { return g.ThreadId; }

bool OnHandlerThread()
{
    const DWORD self = GetCurrentThreadId();
    return (g.ThreadId != 0 && self == g.ThreadId) || g_RequestThreads.OnThisThread();
}

bool WriteExceptionRequest(const ExceptionRequest& Request)
{
    rtl::CriticalSectionLock lock(g.Lock.native());
    DWORD written = 0;
    return g.PipeWrite && WriteFile(g.PipeWrite.get(), &Request, sizeof Request, &written, nullptr) &&
           written == sizeof Request;
}

namespace {

// The exception time history takes the current time in front; the oldest
// entry falls out.
void RecordExceptionTime()
{
    std::memmove(&g.History[1], &g.History[0], sizeof g.History - sizeof g.History[0]);
    g.History[0] = GetUtcSeconds();
}

bool HasUserInterface() { return !g.WebExtension && !IsConsoleProgram(); }

void CallStage(uint8_t Stage, uint8_t Action, bool& Handled, TIVEException& Exception)
{
    CallHandlers(nullptr, Stage, Action, Handled, &Exception);
}

// The dialog, the console's output or the report for a web extension. A
// dialog waits for the user: the report is on the disk before.
void PresentException(TIVEException& Exception, std::string* ReportOut)
{
    if (HasUserInterface()) {
        if (Exception.GetDialogKind() < kDialogNone)
            KeepReportOnDisk(Exception);
        Exception.ShowDialog();
    } else if (Exception.GetDialogKind() < kDialogNone) {
        if (!g.WebExtension)
            Exception.ShowDialog();
        else if (ReportOut != nullptr)
            *ReportOut = Exception.GetBugReport();
    }
}

// How the exception ends: continue, restart or close.
void DecideOutcome(TIVEException& Exception, bool Handled)
{
    const bool canContinue = Exception.GetCanContinue();
    if (canContinue && Exception.GetDialogKind() < kDialogNone && HasUserInterface()) {
        // The dialog has decided already.
        if (!Handled)
            FinishBugReport(Exception, false);
        return;
    }
    const bool closeDue = AutoActionDue(Exception.ReadInt("AutoClose"));
    const bool restartDue = !closeDue && AutoActionDue(Exception.ReadInt("AutoRestart"));
    bool actionHandled = false;
    if (closeDue || (!canContinue && !restartDue)) {
        if (!Exception.Closed())
            CallStage(kStageAction, kActionClose, actionHandled, Exception);
        FinishBugReport(Exception, true);
        // After an abort's report the program's own SIGABRT handler ends
        // the process, on the aborting thread.
        if (ProgramEndsProcess(Exception.GetExceptThreadId()))
            return;
        CloseApplication();
    }
    if (restartDue) {
        CallStage(kStageAction, kActionRestart, actionHandled, Exception);
        FinishBugReport(Exception, true);
        RestartApplication(g.History);
    }
    CallStage(kStageAction, kActionContinue, actionHandled, Exception);
    if (!Handled)
        FinishBugReport(Exception, false);
}

// The calling thread's own frame and stack pointer as they were in the
// caller of HandleException.
__attribute__((always_inline)) inline void CallerRegisters(uint32_t& StackPointer, uint32_t& FramePointer)
{
    auto* frame = static_cast<uint32_t*>(__builtin_frame_address(0));
    FramePointer = frame[0];
    StackPointer = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(frame + 2));
}

// Whether the calling thread's stack has room for the window procedures of
// its messages: not after a stack overflow.
bool StackRoomForMessages()
{
    constexpr uintptr_t kRoom = 0x10000;
    MEMORY_BASIC_INFORMATION mbi{};
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    return VirtualQuery(__builtin_frame_address(0), &mbi, sizeof mbi) == sizeof mbi &&
           here - reinterpret_cast<uintptr_t>(mbi.AllocationBase) > kRoom;
}

// Waits until Done is set, at most the report's work wait
// (ModuleWorkWait), of which the time a report waits for the user or a
// send in the foreground does not count (TLongWait). The main thread dispatches its messages meanwhile (unless its
// stack is nearly used up); when its message loop is told to end (WM_QUIT),
// the quit is posted again for the loop that follows, and the wait goes on
// without dispatching. False when the bound has passed.
bool WaitForReport(HANDLE Done)
{
    constexpr DWORD kSliceMs = 100;
    bool dispatch = GetCurrentThreadId() == MainThreadId() && StackRoomForMessages();
    const DWORD bound = ModuleWorkWait();
    DWORD counted = 0, last = GetTickCount();
    for (;;) {
        const DWORD result = dispatch
                                 ? MsgWaitForMultipleObjectsEx(1, &Done, kSliceMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE)
                                 : WaitForSingleObject(Done, kSliceMs);
        if (result == WAIT_OBJECT_0 || result == WAIT_FAILED)
            return true;
        // The messages that are there, a slice's worth at most: the bound
        // is looked at between them.
        MSG msg;
        for (const DWORD start = GetTickCount();
             dispatch && TicksSince(start) < kSliceMs && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE);) {
            if (msg.message == WM_QUIT) {
                PostQuitMessage(static_cast<int>(msg.wParam));
                dispatch = false;
                break;
            }
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
            if (WaitForSingleObject(Done, 0) == WAIT_OBJECT_0)
                return true;
        }
        const DWORD now = GetTickCount();
        if (!InLongWait())
            counted += now - last;
        last = now;
        if (counted >= bound)
            return false;
    }
}

// Hands the request to the handler thread and waits for it, or runs it here
// when there is no handler thread or no event. A report of a frozen main
// thread that passes its bound is left to finish on its own (its request
// holds nothing of the waiting thread's); any other ends the program with
// EndCode.
void SubmitRequest(ExceptionRequest& Request, UINT EndCode)
{
    if (!LoaderLockOwnedByThisThread())
        Request.Event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    PauseFreezeWatch(true);
    if (Request.Event != nullptr && HandlerThreadId() != 0) {
        // A request that does not get into the pipe whole is lost.
        if (WriteExceptionRequest(Request) && !WaitForReport(Request.Event)) {
            if (Request.Kind != kKindFrozen)
                EndStuckProgram(EndCode);
            // The event stays open for the work that sets it.
            Request.Event = nullptr;
        }
    } else {
        const TRequestThreads::Scope handling(g_RequestThreads);
        ProcessCaught(Request);
    }
    if (Request.Event != nullptr)
        CloseHandle(Request.Event);
    PauseFreezeWatch(false);
}

// The message of a reported exception object says nothing afterwards when
// stage-2 handlers are told of the exceptions the program handles.
void SilenceReportedMessage(void* ExceptObject)
{
    if (ExceptObject == nullptr || !StageHasHandlers(kStageNotification))
        return;
    if (InheritsFromName(ExceptObject, "VoskException") || InheritsFromName(ExceptObject, "Exception"))
        ClearExceptMessage(ExceptObject);
}

// HandleException for the exception of the thread ThreadId (the calling
// thread, or the thread that a helper reports for). True when the request
// was handled and the program is to go on (a close or a restart does not
// return).
bool HandleExceptionOf(DWORD ThreadId, uint8_t Kind, void* ExceptObject, void* ExceptAddress, bool CanContinue,
                       uint32_t StackPointer, uint32_t FramePointer, CONTEXT* Context, uint8_t Source, uint32_t Extra1,
                       uint32_t Extra2, std::string* ReportOut, UINT EndCode)
{
    if (OnHandlerThread() || (GetCurrentThreadId() == MainThreadId() && HandlersRunOnMainThread()))
        return false;
    ReleaseMemoryReserve();
    const TRuntimeExceptionHooks* hooks = g_RuntimeHooks.load();
    void* preStack = nullptr;
    if (hooks != nullptr && hooks->CompleteExceptionInfo != nullptr)
        hooks->CompleteExceptionInfo(ExceptObject, ExceptAddress, Context, preStack);
    if (ExceptObject != nullptr && !IsValidObject(ExceptObject))
        ExceptObject = nullptr;
    const auto clearState = [hooks] {
        if (hooks != nullptr && hooks->ClearThreadExceptionState != nullptr)
            hooks->ClearThreadExceptionState();
    };
    if (ExceptObject != nullptr && InheritsFromName(ExceptObject, "EAbort")) {
        // A silent exception: no report.
        clearState();
        if (!CanContinue)
            CloseApplication();
        AllocateMemoryReserve();
        return true;
    }
    const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ExceptAddress));
    if (Context != nullptr && Context->Eip <= address && address - Context->Eip <= 4) {
        StackPointer = Context->Esp;
        FramePointer = Context->Ebp;
    }

    ExceptionRequest request{};
    request.ThreadId = ThreadId;
    request.Kind = Kind;
    request.ExceptObject = ExceptObject;
    request.ExceptAddress = ExceptAddress;
    request.CanContinue = CanContinue ? 1 : 0;
    request.StackPointer = StackPointer;
    request.FramePointer = FramePointer;
    request.Context = Context;
    request.ReportOut = ReportOut;
    request.Source = Source;
    request.Extra1 = Extra1;
    request.Extra2 = Extra2;
    request.PreStack = preStack;
    SubmitRequest(request, EndCode);

    clearState();
    SilenceReportedMessage(ExceptObject);
    AllocateMemoryReserve();
    return true;
}

bool GuardedHandleExceptionOf(DWORD ThreadId, uint8_t Kind, void* ExceptObject, void* ExceptAddress, bool CanContinue,
                              uint32_t StackPointer, uint32_t FramePointer, CONTEXT* Context, uint8_t Source,
                              uint32_t Extra1, uint32_t Extra2, std::string* ReportOut, UINT EndCode)
{
    // The raising thread may hold the program's heap, broken: what it
    // allocates until its report is done comes from the reporter's. An
    // unhandled exception's thread is watched until then.
    const TReportingThread reporting;
    std::optional<TRaisingThread> raising;
    if (Kind == kKindUnhandled)
        raising.emplace(EndCode);
    try {
        return HandleExceptionOf(ThreadId, Kind, ExceptObject, ExceptAddress, CanContinue, StackPointer, FramePointer,
                                 Context, Source, Extra1, Extra2, ReportOut, EndCode);
    } catch (...) {
        // The engine's failure is not the program's: it goes on.
        return false;
    }
}

}  // namespace

void ProcessException(ExceptionRequest& Request)
{
    DeleteReporterTempFolder();
    const TRuntimeExceptionHooks* hooks = g_RuntimeHooks.load();
    if (hooks != nullptr && hooks->AdjustExceptionAddress != nullptr)
        Request.ExceptAddress = hooks->AdjustExceptionAddress(Request.ExceptAddress);
    const TSettingsRef settings = GetSettingsOfAddress(Request.ExceptAddress);
    TExceptionParams params;
    params.Kind = static_cast<uint8_t>(Request.Kind);
    params.ExceptObject = Request.ExceptObject;
    params.ExceptAddress = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Request.ExceptAddress));
    params.CanContinue = Request.CanContinue != 0;
    params.StackPointer = Request.StackPointer;
    params.FramePointer = Request.FramePointer;
    params.Context = Request.Context;
    params.Source = static_cast<uint8_t>(Request.Source);
    params.Extra1 = Request.Extra1;
    params.Extra2 = Request.Extra2;
    params.PreStack = Request.PreStack;
    params.ThreadId = Request.ThreadId;
    params.Settings = settings.get();
    params.Background = true;
    const rtl::TIntfRef<TIVEException> object = NewException(params);
    TIVEException& exception = *object;

    exception.SetPhase(kPhaseMade);
    bool handled = params.Kind == kKindHandled;
    if (handled)
        CallStage(kStageNotification, 0, handled, exception);
    else
        RecordExceptionTime();
    if (!handled)
        CallStage(kStageException, 0, handled, exception);
    exception.SetPhase(kPhaseCollected);
    const bool pause = params.Kind != kKindFrozen && exception.GetPauseThreads() && g.RuntimeHooked;
    if (!handled && pause)
        PauseOtherThreads(true, exception.GetPauseValue());
    if (!handled) {
        if (exception.GetScreenShotWanted())
            exception.GetScreenShot();
        if (exception.GetBugReportWanted())
            exception.GetBugReportEx(false);
        CallStage(kStageException, 0, handled, exception);
    }
    exception.SetPhase(kPhaseBeforeEnd);
    if (!handled)
        CallStage(kStageException, 0, handled, exception);
    if (!handled || !exception.GetCanContinue()) {
        if (!handled) {
            if (exception.GetAutoSave() || exception.GetAutoSend() || exception.GetAutoClip())
                exception.AddReportReadyProc(&ReportReadyAutoActions, true);
            PresentException(exception, Request.ReportOut);
        }
        DecideOutcome(exception, handled);
    }
    if (pause)
        PauseOtherThreads(false, exception.GetPauseValue());
}

uint32_t HandleException(uint8_t Kind, void* ExceptObject, void* ExceptAddress, bool CanContinue, uint32_t StackPointer,
                         uint32_t FramePointer, CONTEXT* Context, uint8_t Source, uint32_t Extra1, uint32_t Extra2,
                         std::string* ReportOut)
{
    if (StackPointer == 0 || FramePointer == 0) {
        uint32_t sp, fp;
        CallerRegisters(sp, fp);
        StackPointer = StackPointer != 0 ? StackPointer : sp;
        FramePointer = FramePointer != 0 ? FramePointer : fp;
    }
    GuardedHandleExceptionOf(GetCurrentThreadId(), Kind, ExceptObject, ExceptAddress, CanContinue, StackPointer,
                             FramePointer, Context, Source, Extra1, Extra2, ReportOut, kExitClosed);
    return 0;
}

bool AutoActionDue(int32_t Setting)
{
    if (Setting <= 0)
        return false;
    if (Setting == 1)
        return true;
    const int64_t now = GetUtcSeconds();
    for (int64_t time : g.History)
        if (time == 0 || now - time > Setting)
            return false;
    return true;
}

namespace {

// What the dialog asks of the engine.
class TEngineDialogDelegate final : public TExceptionDialogDelegate {
public:
    bool IsConsole() const override { return IsConsoleProgram(); }
    bool ServesWebExtension() const override { return WebExtensionMode(); }
    bool IsAutoActionDue(int32_t Setting) const override { return AutoActionDue(Setting); }
};

}  // namespace

void ShowEngineDialog(TIVEException& Exception)
{
    static constexpr TEngineDialogDelegate kDialogDelegate;
    ShowExceptionDialog(Exception, kDialogDelegate);
}

void SetRuntimeExceptionHooks(const TRuntimeExceptionHooks* Hooks) { g_RuntimeHooks = Hooks; }

void SetWebExtensionMode(bool On) { g.WebExtension = On; }
bool WebExtensionMode() { return g.WebExtension; }

void AllocateMemoryReserve()
{
    rtl::CriticalSectionLock lock(g.Lock.native());
    g.Reserve.Make();
}

void ReleaseMemoryReserve()
{
    rtl::CriticalSectionLock lock(g.Lock.native());
    g.Reserve.Free();
}

int MemoryReserveRegions()
{
    rtl::CriticalSectionLock lock(g.Lock.native());
    return g.Reserve.Regions();
}

namespace {

// True when the exception was reported and the program is to go on.
bool ReportOsExceptionOf(DWORD ThreadId, const EXCEPTION_POINTERS& Pointers, bool CanContinue, uint8_t Source)
{
    const TReportingThread reporting;
    try {
        const std::unique_ptr<EExternal> object = OsExceptionObject(*Pointers.ExceptionRecord);
        CONTEXT* context = Pointers.ContextRecord;
        return GuardedHandleExceptionOf(ThreadId, kKindUnhandled, object.get(),
                                        Pointers.ExceptionRecord->ExceptionAddress, CanContinue,
                                        context != nullptr ? context->Esp : 0, context != nullptr ? context->Ebp : 0,
                                        context, Source, 0, 0, nullptr, Pointers.ExceptionRecord->ExceptionCode);
    } catch (...) {
        return false;
    }
}

// Whether Address lies in the system's heap, loader and lock code
// (ntdll.dll): a thread that faulted there may hold one of its locks, which
// no other thread would get again once that thread ended (a heap's, when
// free() met a block that an overrun broke). The program can't go on
// without it.
bool InSystemLockCode(const void* Address)
{
    const auto at = reinterpret_cast<uintptr_t>(Address);
    return g.SystemSize != 0 && at >= g.SystemBase && at - g.SystemBase < g.SystemSize;
}

// A stack overflow leaves the faulting thread a few kilobytes of stack: a
// helper thread makes the report for it while it waits.
struct TOverflowJob {
    const EXCEPTION_POINTERS* Pointers;
    DWORD ThreadId;
};

DWORD WINAPI ReportOverflow(void* Job)
{
    const TReportingThread reporting;
    const auto& job = *static_cast<const TOverflowJob*>(Job);
    SetThreadName(GetCurrentThreadId(), "-");
    ReportOsExceptionOf(job.ThreadId, *job.Pointers, false, kSourceOsException);
    SetThreadName(GetCurrentThreadId(), "");
    return 0;
}

}  // namespace

void ReportOsException(const EXCEPTION_POINTERS& Pointers, bool CanContinue, uint8_t Source)
{
    ReportOsExceptionOf(GetCurrentThreadId(), Pointers, CanContinue, Source);
}

LONG WINAPI EngineExceptionFilter(EXCEPTION_POINTERS* Pointers)
{
    // An exception nobody handled. On the main thread it ends the program:
    // the report's close (or restart) action ends it first. Any other thread
    // may end alone while the program goes on, as a thread of the runtime
    // does whose routine raised: when the report says continue, the thread
    // ends here (exit code 0).
    if (g.Enabled && Pointers != nullptr && Pointers->ExceptionRecord != nullptr) {
        TRaisingThread raising(Pointers->ExceptionRecord->ExceptionCode);
        if (Pointers->ExceptionRecord->ExceptionCode != EXCEPTION_STACK_OVERFLOW) {
            const bool threadMayEnd = GetCurrentThreadId() != MainThreadId() &&
                                      !InSystemLockCode(Pointers->ExceptionRecord->ExceptionAddress);
            const bool threadEnds =
                ReportOsExceptionOf(GetCurrentThreadId(), *Pointers, threadMayEnd, kSourceOsException) && threadMayEnd;
            raising.End();
            if (threadEnds)
                ExitThread(0);
        } else {
            TOverflowJob job{Pointers, GetCurrentThreadId()};
            if (HANDLE helper = CreateReporterThread(0x40000, ReportOverflow, &job, 0, nullptr)) {
                // The helper's own wait for the report has the bound; this
                // one only backs it up.
                if (!WaitForReport(helper))
                    EndStuckProgram(EXCEPTION_STACK_OVERFLOW);
                CloseHandle(helper);
            }
        }
    }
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

void ReportFrozenMainThread(DWORD MainThreadId)
{
    // The main thread's registers: where it is stuck, and whose settings
    // apply to the report.
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
    bool known = false;
    if (const rtl::KernelHandle thread{OpenThreadById(MainThreadId, THREAD_GET_CONTEXT | THREAD_SUSPEND_RESUME)}) {
        if (SuspendThread(thread.get()) != static_cast<DWORD>(-1)) {
            known = GetThreadContext(thread.get(), &context) != 0;
            ResumeThread(thread.get());
        }
    }
    void* address = known ? reinterpret_cast<void*>(static_cast<uintptr_t>(context.Eip)) : nullptr;
    HandleException(kKindFrozen, nullptr, address, true, known ? context.Esp : 0, known ? context.Ebp : 0, nullptr,
                    kSourceFreezeWatch, 0, 0, nullptr);
}

}  // namespace crashreport
