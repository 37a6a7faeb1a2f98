#include "crashreport/engine/voskExceptFreeze.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "crashreport/engine/voskExceptHeap.h"
#include "crashreport/engine/voskExceptThreadNames.h"
#include "crashreport/engine/voskExceptThreads.h"
#include "crashreport/support/voskTools.h"
#include "rtl/Handles.h"

namespace crashreport {

namespace {

constexpr WPARAM kQuestion = 0, kWakeUp = 1;
constexpr UINT_PTR kAnswer = 777;  // wParam, lParam and result of an answer
constexpr int kMissesForReport = 10;
// How long stopping the watch waits for its thread: it waits for nothing
// but its stop event meanwhile, so it ends at once.
constexpr DWORD kWatchStopWaitMs = 5000;

volatile DWORD g_MainThreadId = 0;

// The watch. Window, Message, Thread, Gate, ThreadId, Timeout, Report and the two
// events are set by StartFreezeWatch before the thread starts and cleared by
// StopFreezeWatch after it has ended; PauseCount and the pause event's state
// change under Lock.
struct TWatch {
    rtl::CriticalSection Lock;
    HWND Window = nullptr;
    UINT Message = 0;
    rtl::KernelHandle Thread;
    TThreadGate* Gate = nullptr;
    DWORD ThreadId = 0;
    DWORD MainThreadId = 0;
    uint32_t Timeout = 0;
    TFreezeReportProc Report = nullptr;
    rtl::KernelHandle Running;  // manual-reset: set while not paused
    rtl::KernelHandle Stop;     // manual-reset: set to end the thread
    LONG PauseCount = -1;
    volatile LONG Misses = 0;
    volatile LONG Leaving = 0;  // the thread is past its last use of this code
};
TWatch& Watch()
{
    static TWatch watch;
    return watch;
}

void AnswerFreezeQuestion(HWND, UINT, WPARAM wParam, LPARAM, LRESULT& Result)
{
    const HWND target = reinterpret_cast<HWND>(wParam);
    if (wParam > kWakeUp && IsWindow(target))
        PostMessageA(target, 0, kAnswer, kAnswer);
    else
        PostThreadMessageA(Watch().ThreadId, 0, kAnswer, kAnswer);
    Result = kAnswer;
}

// One freeze report, made on a thread of its own that holds a reference to
// this module while it reports (StartModuleThread): a report may take as
// long as the user looks at it, and the watch stays free to stop meanwhile.
struct TReportJob {
    TFreezeReportProc Report;
    DWORD MainThreadId;
};

DWORD WINAPI ReportWorkerProc(void* Job)
{
    const std::unique_ptr<TReportJob> job(static_cast<TReportJob*>(Job));
    try {
        job->Report(job->MainThreadId);
    } catch (...) {
        // A failed report is the report's loss, not the watch's.
    }
    SetThreadName(GetCurrentThreadId(), "");
    return 0;
}

// Raises the report and waits until it is done, the watch is stopped or the
// work wait has passed; false when stopped. Without a thread for it the report is made here.
bool RaiseReport(TWatch& W)
{
    std::unique_ptr<TReportJob> job(new (std::nothrow) TReportJob{W.Report, W.MainThreadId});
    DWORD id = 0;
    rtl::KernelHandle worker(job ? StartModuleThread(ReportWorkerProc, job.get(), true, &id) : nullptr);
    if (!worker) {
        try {
            W.Report(W.MainThreadId);
        } catch (...) {
        }
        return true;
    }
    job.release();
    SetThreadName(id, "-");
    SetThreadPriority(worker.get(), THREAD_PRIORITY_HIGHEST);
    ResumeThread(worker.get());
    // A report still open after the work wait is left to finish; the watch
    // goes on (the report pauses it while it is shown).
    return WaitForModuleWork(worker.get(), W.Stop.get()) != TModuleWork::Stopped;
}

DWORD WatchLoop()
{
    TWatch& w = Watch();
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the queue that answers come to
    // The one watch of the process holds the freeze mutex for its lifetime.
    HANDLE mutex = ThreadNameFreezeMutex();
    if (mutex != nullptr) {
        const HANDLE waits[] = {w.Stop.get(), mutex};
        const DWORD result = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (result != WAIT_OBJECT_0 + 1 && result != WAIT_ABANDONED_0 + 1)
            return 0;
    }
    const uint32_t firstInterval = std::max<uint32_t>(w.Timeout / 10, 1);
    uint32_t interval = firstInterval;
    for (;;) {
        const HANDLE waits[] = {w.Stop.get(), w.Running.get()};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1)
            break;
        PostMessageA(w.Window, w.Message, kQuestion, 0);
        if (WaitForSingleObject(w.Stop.get(), interval) != WAIT_TIMEOUT)
            break;
        bool answered = false;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
            if (msg.hwnd == nullptr && msg.message == 0 && msg.wParam == kAnswer &&
                static_cast<UINT_PTR>(msg.lParam) == kAnswer)
                answered = true;
        if (answered) {
            InterlockedExchange(&w.Misses, 0);
            interval = firstInterval;
        } else if (InterlockedIncrement(&w.Misses) >= kMissesForReport) {
            if (!RaiseReport(w))
                break;
            InterlockedExchange(&w.Misses, 0);
            interval += interval / 2;  // later reports of one long freeze come further apart
        }
    }
    if (mutex != nullptr)
        ReleaseMutex(mutex);
    return 0;
}

// The watch ends only when it is stopped, which may be the module's unload.
DWORD WINAPI WatchThread(void*)
{
    const TReportingThread reporting;
    ExitEngineThread(Watch().Leaving, WatchLoop());
}

// Pause state. The events are manual-reset and, once made, live until
// FinalizeThreadPausing; a waiter waits on its own duplicate of the handle.
struct TPause {
    rtl::CriticalSection Lock;
    std::vector<DWORD> Paused;
    rtl::KernelHandle MainEvent;
    rtl::KernelHandle OtherEvent;
};
TPause& Pause()
{
    static TPause pause;
    return pause;
}

bool CarriesReporter(uint32_t Address)
{
    HMODULE module = nullptr;
    std::string name;
    return Address != 0 && FindModuleOfAddress(reinterpret_cast<const void*>(Address), module, name) &&
           FindResourceA(module, "EXCEPT", "VOSK") != nullptr;
}

void WakeMainThread()
{
    TWatch& w = Watch();
    if (w.Window != nullptr && w.Message != 0)
        PostMessageA(w.Window, w.Message, kWakeUp, 0);
}

void ResetOrMake(rtl::KernelHandle& Event)
{
    if (!Event)
        Event.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    else
        ResetEvent(Event.get());
}

}  // namespace

void SetMainThreadId(DWORD ThreadId) { g_MainThreadId = ThreadId; }
DWORD MainThreadId() { return g_MainThreadId; }

bool StartFreezeWatch(uint32_t TimeoutMs, TFreezeReportProc Report)
{
    TWatch& w = Watch();
    if (w.Thread || Report == nullptr)
        return false;
    w.Window = GetMsgHandlerWnd();
    if (w.Window == nullptr)
        return false;
    w.Message = AddMsgHandler(MsgHandler(AnswerFreezeQuestion));
    if (w.Message == 0) {
        w.Window = nullptr;
        return false;
    }
    w.MainThreadId = GetCurrentThreadId();
    if (g_MainThreadId == 0)
        g_MainThreadId = w.MainThreadId;
    w.Timeout = TimeoutMs;
    w.Report = Report;
    w.PauseCount = -1;
    w.Misses = 0;
    w.Leaving = 0;
    w.Running.reset(CreateEventA(nullptr, TRUE, TRUE, nullptr));
    w.Stop.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (w.Running && w.Stop)
        w.Thread.reset(StartGatedThread(WatchThread, nullptr, &w.ThreadId, w.Gate));
    if (!w.Thread) {
        StopFreezeWatch();
        return false;
    }
    SetThreadName(w.ThreadId, "-");
    SetThreadPriority(w.Thread.get(), THREAD_PRIORITY_HIGHEST);
    ResumeThread(w.Thread.get());
    return true;
}

void StopFreezeWatch()
{
    TWatch& w = Watch();
    bool ended = true;
    if (w.Thread) {
        SetEvent(w.Stop.get());
        // A watch that has not run yet stops at its gate. Otherwise it waits
        // only for its events (a report runs on a thread of its own), so it
        // ends at once; should it not, it is left to end by itself with the
        // events it uses, never ended by force.
        ended = WaitForEngineThread(w.Thread.get(), w.Gate, w.Leaving, kWatchStopWaitMs);
        if (!ended)
            OutputDebugStringA("voskExcept: the freeze watch did not stop in time; it is left to end by itself");
        w.Thread.reset();
        SetThreadName(w.ThreadId, "");
    }
    if (w.Message != 0)
        RemoveMsgHandler(MsgHandler(AnswerFreezeQuestion), w.Message, w.MainThreadId);
    rtl::CriticalSectionLock lock(w.Lock.native());
    if (ended) {
        w.Running.reset();
        w.Stop.reset();
    } else {
        w.Running.release();
        w.Stop.release();
    }
    w.ThreadId = 0;
    w.Window = nullptr;
    w.Message = 0;
    w.PauseCount = -1;
}

void PauseFreezeWatch(bool Pause)
{
    TWatch& w = Watch();
    rtl::CriticalSectionLock lock(w.Lock.native());
    if (!w.Running || GetCurrentThreadId() == w.ThreadId)
        return;
    InterlockedExchange(&w.Misses, 0);
    if (Pause) {
        if (++w.PauseCount == 0)
            ResetEvent(w.Running.get());
    } else if (w.PauseCount >= 0 && --w.PauseCount < 0) {
        SetEvent(w.Running.get());
    }
}

UINT FreezeQuestionMessage() { return Watch().Message; }

void PauseOtherThreads(bool Pause, DWORD ExceptThreadId)
{
    TPause& p = ::crashreport::Pause();
    {
        rtl::CriticalSectionLock lock(p.Lock.native());
        if (Pause) {
            p.Paused.clear();
            ResetOrMake(p.MainEvent);
            ResetOrMake(p.OtherEvent);
            std::vector<DWORD> threads;
            EnumProcessThreads(threads);
            const DWORD self = GetCurrentThreadId();
            for (DWORD id : threads) {
                if (id == self || id == g_MainThreadId || id == ExceptThreadId)
                    continue;
                uint32_t creatorAddress = 0;
                std::string name;
                DWORD creatorThread = 0;
                GetThreadDisplayName(id, true, creatorAddress, name, creatorThread);
                if (CarriesReporter(creatorAddress))
                    p.Paused.push_back(id);
            }
        } else {
            for (const rtl::KernelHandle* event : {&p.MainEvent, &p.OtherEvent})
                if (*event)
                    SetEvent(event->get());
        }
    }
    WakeMainThread();
}

void WaitIfPaused()
{
    const DWORD lastError = GetLastError();
    TPause& p = Pause();
    {
        rtl::KernelHandle wait;
        {
            rtl::CriticalSectionLock lock(p.Lock.native());
            const DWORD self = GetCurrentThreadId();
            HANDLE event = nullptr;
            if (self == g_MainThreadId)
                event = p.MainEvent.get();
            else if (std::find(p.Paused.begin(), p.Paused.end(), self) != p.Paused.end())
                event = p.OtherEvent.get();
            if (event != nullptr && WaitForSingleObject(event, 0) == WAIT_TIMEOUT)
                DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), wait.put(), SYNCHRONIZE, FALSE, 0);
        }
        if (wait)
            WaitForSingleObject(wait.get(), INFINITE);
    }
    SetLastError(lastError);
}

bool ResumeMainThreadTemporarily()
{
    TPause& p = Pause();
    rtl::CriticalSectionLock lock(p.Lock.native());
    if (!p.MainEvent || WaitForSingleObject(p.MainEvent.get(), 0) == WAIT_OBJECT_0)
        return false;
    SetEvent(p.MainEvent.get());
    return true;
}

void RepauseMainThread()
{
    {
        TPause& p = Pause();
        rtl::CriticalSectionLock lock(p.Lock.native());
        if (p.MainEvent)
            ResetEvent(p.MainEvent.get());
    }
    WakeMainThread();
}

void FinalizeThreadPausing()
{
    TPause& p = Pause();
    rtl::CriticalSectionLock lock(p.Lock.native());
    // Every waiter is let go before the events close; a waiter waits on
    // its own duplicate of the handle.
    for (rtl::KernelHandle* event : {&p.MainEvent, &p.OtherEvent}) {
        if (*event)
            SetEvent(event->get());
        event->reset();
    }
    p.Paused.clear();
}

}  // namespace crashreport
