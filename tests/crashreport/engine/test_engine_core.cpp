// The handler thread, the memory reserve and the way an exception takes
// through HandleException, in this process.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "crashreport/engine/voskExcept.h"
#include "crashreport/engine/voskExceptFreeze.h"
#include "crashreport/engine/voskExceptHandlers.h"
#include "crashreport/engine/voskExceptObject.h"
#include "crashreport/engine/voskExceptSystem.h"
#include "crashreport/engine/voskExceptThreads.h"
#include "rtl/Handles.h"

using namespace crashreport;

TEST(HandlerThread, ServesRequestsOneByOneAndStops)
{
    ASSERT_TRUE(StartHandlerThread());
    const DWORD id = HandlerThreadId();
    ASSERT_NE(id, 0u);
    HANDLE thread = OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, id);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_HIGHEST);

    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);  // this thread's queue
    for (int n = 0; n < 3; ++n) {
        // Requests of exceptions the program handled: nothing to show.
        ExceptionRequest request{};
        request.Event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        request.ThreadId = GetCurrentThreadId();
        request.Kind = kKindHandled;
        request.CanContinue = 1;
        ASSERT_TRUE(WriteExceptionRequest(request));
        EXPECT_EQ(WaitForSingleObject(request.Event, 60000), WAIT_OBJECT_0);
        // The wake-up call of a waiting message loop: message 0, no window.
        ASSERT_GT(GetMessageA(&msg, reinterpret_cast<HWND>(-1), 0, 0), 0);
        EXPECT_EQ(msg.message, 0u);
        CloseHandle(request.Event);
    }

    // Stopping waits until the thread is past its last use of this code;
    // its end follows.
    StopHandlerThread();
    EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(HandlerThreadId(), 0u);
    EXPECT_FALSE(WriteExceptionRequest(ExceptionRequest{}));
    CloseHandle(thread);
}

TEST(MemoryReserve, MadeOnceReleasedWhole)
{
    AllocateMemoryReserve();
    EXPECT_EQ(MemoryReserveRegions(), 8);
    AllocateMemoryReserve();  // made again only where a region is missing
    EXPECT_EQ(MemoryReserveRegions(), 8);
    ReleaseMemoryReserve();
    EXPECT_EQ(MemoryReserveRegions(), 0);
}

namespace {

// What the registered handlers saw: the stage and the report's kind.
std::vector<std::string> g_Calls;

void NoteException(IVEException* Exception, bool&)
{
    g_Calls.push_back("stage 0 kind " + std::to_string(Exception->GetKind()));
}
void NoteAction(uint8_t Action, IVEException*, bool&) { g_Calls.push_back("stage 1 action " + std::to_string(Action)); }
void NoteHandled(IVEException* Exception, bool& Handled)
{
    g_Calls.push_back("stage 2 kind " + std::to_string(Exception->GetKind()) + (Handled ? " handled" : ""));
}
// Handlers that fail: neither their fault nor their C++ exception gets out.
void FaultingHandler(IVEException*, bool&) { *static_cast<volatile int*>(nullptr) = 1; }
void ThrowingHandler(IVEException*, bool&) { throw std::runtime_error("handler failed"); }
void* Here();
// A handler whose own code reports an exception while the report is handled.
void ReportingHandler(IVEException*, bool&)
{
    g_Calls.push_back("reporting");
    rtl::EConvertError nested("nested");
    HandleException(kKindHandled, &nested, Here(), true, 0, 0, nullptr, kSourceHandledException, 0, 0, nullptr);
}

// Registers the handlers for the test's lifetime.
class RegisteredHandlers {
public:
    explicit RegisteredHandlers(std::vector<std::pair<uint8_t, void*>> Handlers)
    {
        InitHandlerLists();
        EnterCriticalSection(HandlerListLock());
        for (const auto& [stage, proc] : Handlers)
            HandlerLists().Procs[stage].push_back({0, 0, proc});
        LeaveCriticalSection(HandlerListLock());
        g_Calls.clear();
    }
    ~RegisteredHandlers() { FinalizeHandlerLists(); }
    RegisteredHandlers(const RegisteredHandlers&) = delete;
    RegisteredHandlers& operator=(const RegisteredHandlers&) = delete;
};

void* Here() { return reinterpret_cast<void*>(&Here); }

// A notification handler that waits until the test lets it go.
HANDLE g_HandlerEntered = nullptr;
HANDLE g_HandlerRelease = nullptr;
void BlockingHandler(IVEException*, bool&)
{
    SetEvent(g_HandlerEntered);
    WaitForSingleObject(g_HandlerRelease, 60000);
}

// A notification handler that waits, on its first call only, until the
// test lets it go.
volatile LONG g_BlockingOnceCalls = 0;
void BlockingOnceHandler(IVEException* Exception, bool& Handled)
{
    if (InterlockedIncrement(&g_BlockingOnceCalls) == 1)
        BlockingHandler(Exception, Handled);
}

ExceptionRequest HandledRequest(HANDLE Done)
{
    ExceptionRequest request{};
    request.Event = Done;
    request.ThreadId = GetCurrentThreadId();
    request.Kind = kKindHandled;
    request.CanContinue = 1;
    return request;
}

}  // namespace

// A report that stays open (a dialog nobody answers, work that never ends)
// keeps the handler thread only for the module work wait: the next request
// is served beside it, and the first still finishes and answers.
TEST(HandlerThread, ARequestStillBusyAfterTheWorkWaitDoesNotHoldTheNext)
{
    RegisteredHandlers handlers({{kStageNotification, reinterpret_cast<void*>(&BlockingOnceHandler)}});
    rtl::KernelHandle entered(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    rtl::KernelHandle release(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    g_HandlerEntered = entered.get();
    g_HandlerRelease = release.get();
    g_BlockingOnceCalls = 0;
    SetModuleWorkWait(200);
    ASSERT_TRUE(StartHandlerThread());

    rtl::KernelHandle firstDone(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    rtl::KernelHandle secondDone(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(WriteExceptionRequest(HandledRequest(firstDone.get())));
    ASSERT_EQ(WaitForSingleObject(entered.get(), 60000), WAIT_OBJECT_0);
    ASSERT_TRUE(WriteExceptionRequest(HandledRequest(secondDone.get())));
    EXPECT_EQ(WaitForSingleObject(secondDone.get(), 60000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(firstDone.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));  // still at work
    EXPECT_EQ(g_BlockingOnceCalls, 2);

    SetEvent(release.get());
    EXPECT_EQ(WaitForSingleObject(firstDone.get(), 60000), WAIT_OBJECT_0);
    StopHandlerThread();
    SetModuleWorkWait(0);
}

// Stopping the handler thread while a request's work is still busy (a
// dialog, a handler of the program) is a signal and a bounded wait: the stop
// returns, the handler thread ends, and the work is not cut short but
// finishes on its own, answering its request.
TEST(HandlerThread, StopLeavesABusyRequestToFinish)
{
    RegisteredHandlers handlers({{kStageNotification, reinterpret_cast<void*>(&BlockingHandler)}});
    rtl::KernelHandle entered(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    rtl::KernelHandle release(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    g_HandlerEntered = entered.get();
    g_HandlerRelease = release.get();
    ASSERT_TRUE(StartHandlerThread());
    rtl::KernelHandle handler(OpenThread(SYNCHRONIZE, FALSE, HandlerThreadId()));
    ASSERT_TRUE(handler);

    rtl::KernelHandle done(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(WriteExceptionRequest(HandledRequest(done.get())));
    ASSERT_EQ(WaitForSingleObject(entered.get(), 60000), WAIT_OBJECT_0);

    StopHandlerThread();
    EXPECT_EQ(WaitForSingleObject(handler.get(), 60000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(done.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));  // still at work
    SetEvent(release.get());
    EXPECT_EQ(WaitForSingleObject(done.get(), 60000), WAIT_OBJECT_0);
}

// An exception the program handles itself reaches the stage-2 handlers
// only, through the handler thread or on the raising thread; the program
// goes on, the message of the reported object says nothing afterwards, and
// the memory reserve is back.
TEST(HandleException, HandledExceptionReachesOnlyTheNotificationHandlers)
{
    RegisteredHandlers handlers({{kStageException, reinterpret_cast<void*>(&NoteException)},
                                 {kStageAction, reinterpret_cast<void*>(&NoteAction)},
                                 {kStageNotification, reinterpret_cast<void*>(&FaultingHandler)},
                                 {kStageNotification, reinterpret_cast<void*>(&ThrowingHandler)},
                                 {kStageNotification, reinterpret_cast<void*>(&NoteHandled)}});
    for (const bool handlerThread : {true, false}) {
        SCOPED_TRACE(handlerThread ? "handler thread" : "inline");
        if (handlerThread) {
            ASSERT_TRUE(StartHandlerThread());
        }
        g_Calls.clear();
        AllocateMemoryReserve();
        rtl::EConvertError error("'x' is not a number");
        HandleException(kKindHandled, &error, Here(), true, 0, 0, nullptr, kSourceHandledException, 0, 0, nullptr);
        EXPECT_EQ(g_Calls, std::vector<std::string>{"stage 2 kind 2 handled"});
        EXPECT_EQ(error.Message(), std::string(1, '\0'));
        EXPECT_EQ(MemoryReserveRegions(), 8);
        StopHandlerThread();
    }
    ReleaseMemoryReserve();
}

// An exception raised while a report is handled (here by a handler of the
// program; a fault of the report's own code takes the same way through the
// filter) is not handled again on that thread: the handling thread does not
// recurse, whether it is the handler thread's worker or the raising thread
// itself.
TEST(HandleException, NotHandledAgainWhileAReportIsHandled)
{
    RegisteredHandlers handlers({{kStageNotification, reinterpret_cast<void*>(&ReportingHandler)}});
    for (const bool handlerThread : {true, false}) {
        SCOPED_TRACE(handlerThread ? "handler thread" : "inline");
        if (handlerThread) {
            ASSERT_TRUE(StartHandlerThread());
        }
        g_Calls.clear();
        rtl::EConvertError error("'x' is not a number");
        HandleException(kKindHandled, &error, Here(), true, 0, 0, nullptr, kSourceHandledException, 0, 0, nullptr);
        EXPECT_EQ(g_Calls, std::vector<std::string>{"reporting"});
        StopHandlerThread();
    }
    ReleaseMemoryReserve();
}

// An abort makes no report, and the reserve freed for the report is made
// again.
TEST(HandleException, AbortIsIgnoredAndTheReserveMadeAgain)
{
    RegisteredHandlers handlers({{kStageException, reinterpret_cast<void*>(&NoteException)},
                                 {kStageNotification, reinterpret_cast<void*>(&NoteHandled)}});
    for (const uint8_t kind : {kKindUnhandled, kKindHandled}) {
        AllocateMemoryReserve();
        rtl::EAbort abort("stop");
        HandleException(kind, &abort, Here(), true, 0, 0, nullptr, kSourceOsException, 0, 0, nullptr);
        EXPECT_TRUE(g_Calls.empty()) << g_Calls.front();
        EXPECT_EQ(abort.Message(), "stop");
        EXPECT_EQ(MemoryReserveRegions(), 8);
    }
    ReleaseMemoryReserve();
}

namespace {

// A main thread whose message loop is told to end while its request is
// handled: the handler has a message of the main thread's window
// dispatched, posts the quit, then gives the main thread a while to come
// back early.
struct TQuitWhileWaiting {
    HWND Window = nullptr;
    DWORD MainThread = 0;
    HANDLE Dispatched = nullptr;  // the window got its message
    HANDLE Returned = nullptr;    // HandleException has returned
    bool ReturnedEarly = false;
    bool Finished = false;
};
TQuitWhileWaiting g_Quit;

LRESULT CALLBACK QuitTestWindow(HWND Window, UINT Message, WPARAM wParam, LPARAM lParam)
{
    if (Message == WM_APP)
        SetEvent(g_Quit.Dispatched);
    return DefWindowProcA(Window, Message, wParam, lParam);
}

void QuitTheMainThread(IVEException*, bool&)
{
    PostMessageA(g_Quit.Window, WM_APP, 0, 0);
    WaitForSingleObject(g_Quit.Dispatched, 60000);
    PostThreadMessageA(g_Quit.MainThread, WM_QUIT, 7, 0);
    g_Quit.ReturnedEarly = WaitForSingleObject(g_Quit.Returned, 1000) == WAIT_OBJECT_0;
    g_Quit.Finished = true;
}

}  // namespace

TEST(HandleException, MainThreadDispatchesAndStillWaitsAfterItsLoopEnds)
{
    RegisteredHandlers handlers({{kStageNotification, reinterpret_cast<void*>(&QuitTheMainThread)}});
    WNDCLASSA wc{};
    wc.lpfnWndProc = QuitTestWindow;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "QuitWhileWaiting";
    RegisterClassA(&wc);
    g_Quit = TQuitWhileWaiting();
    g_Quit.Window =
        CreateWindowExA(0, wc.lpszClassName, "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
    g_Quit.MainThread = GetCurrentThreadId();
    g_Quit.Dispatched = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_Quit.Returned = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const DWORD mainBefore = MainThreadId();
    SetMainThreadId(GetCurrentThreadId());
    ASSERT_TRUE(StartHandlerThread());

    rtl::EConvertError error("handled");
    HandleException(kKindHandled, &error, Here(), true, 0, 0, nullptr, kSourceHandledException, 0, 0, nullptr);
    SetEvent(g_Quit.Returned);
    EXPECT_EQ(WaitForSingleObject(g_Quit.Dispatched, 0), WAIT_OBJECT_0) << "the main thread dispatched";
    EXPECT_TRUE(g_Quit.Finished) << "HandleException returned before its request was done";
    EXPECT_FALSE(g_Quit.ReturnedEarly);
    // The quit is there again for the program's own loop.
    MSG msg;
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 7u);

    StopHandlerThread();
    SetMainThreadId(mainBefore);
    DestroyWindow(g_Quit.Window);
    CloseHandle(g_Quit.Dispatched);
    CloseHandle(g_Quit.Returned);
}

TEST(AutoActions, DueByTheirSettingAndTheExceptionHistory)
{
    TExceptionHistory& history = ExceptionTimeHistory();
    TExceptionHistory saved;
    std::copy(std::begin(history), std::end(history), std::begin(saved));
    const int64_t now = GetUtcSeconds();
    const auto fill = [&](int Count, int64_t Age) {
        for (int n = 0; n < kExceptionHistoryLength; ++n)
            history[n] = n < Count ? now - Age : 0;
    };
    const struct {
        int32_t Setting;
        int Count;    // entries filled
        int64_t Age;  // seconds before now
        bool Due;
    } cases[] = {
        {0, 10, 0, false},  {1, 0, 0, true},    {5, 10, 2, true},
        {5, 9, 2, false},   {5, 10, 60, false}, {5, 10, -30, true},  // an entry later than now counts as within
        {-1, 10, 0, false},
    };
    for (const auto& c : cases) {
        fill(c.Count, c.Age);
        EXPECT_EQ(AutoActionDue(c.Setting), c.Due) << c.Setting << " " << c.Count << " " << c.Age;
    }
    std::copy(std::begin(saved), std::end(saved), std::begin(history));
}
