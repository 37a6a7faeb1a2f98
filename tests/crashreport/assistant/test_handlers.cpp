// Registered handlers by stage: which entries run for a request, when the
// run stops, what becomes of "handled"; synchronisation into the main thread
// with its liveness check; the send, save and print assistants and what they
// write into the report.
#include <gtest/gtest.h>
#include <windows.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AssistantTest.h"
#include "TestReport.h"
#include "common/DialogDriver.h"
#include "crashreport/engine/voskExceptHandlers.h"
#include "rtl/Handles.h"

using namespace crashreport;
using namespace assistanttest;
using testsupport::FindChild;
using testsupport::FindChildByText;
using testsupport::PostClick;
using testsupport::TypeText;
using testsupport::Watcher;

namespace {

// What a handler did when called.
struct TBehaviour {
    const char* Name;
    bool MarkHandled = false;
    bool Raise = false;
};

struct TCall {
    std::string Name;
    int Action;  // -1 outside stage 1
    bool OnMainThread;
    bool RunFlag;
};

std::mutex g_Lock;
std::vector<TCall> g_Calls;
DWORD g_MainThread = 0;
IVEException* g_Expected = nullptr;

void Record(const char* Name, int Action, IVEException* Exception)
{
    std::lock_guard<std::mutex> lock(g_Lock);
    g_Calls.push_back({Name, Action, GetCurrentThreadId() == g_MainThread, HandlersRunOnMainThread()});
    EXPECT_EQ(Exception, g_Expected);
}

void Behave(const TBehaviour& B, bool& Handled)
{
    if (B.MarkHandled)
        Handled = true;
    if (B.Raise)
        throw std::runtime_error(B.Name);
}

void ExceptMethod(void* Object, IVEException* Exception, bool& Handled)
{
    const auto& b = *static_cast<const TBehaviour*>(Object);
    Record(b.Name, -1, Exception);
    Behave(b, Handled);
}

void ActionMethod(void* Object, uint8_t Action, IVEException* Exception, bool& Handled)
{
    const auto& b = *static_cast<const TBehaviour*>(Object);
    Record(b.Name, Action, Exception);
    Behave(b, Handled);
}

void ExceptProc(IVEException* Exception, bool&) { Record("proc", -1, Exception); }
void ActionProc(uint8_t Action, IVEException* Exception, bool&) { Record("proc", Action, Exception); }

THandlerMethodEntry Method(uint8_t Flags, uint8_t Phase, const TBehaviour& B, bool Action = false)
{
    return {Flags, Phase, Action ? reinterpret_cast<void*>(&ActionMethod) : reinterpret_cast<void*>(&ExceptMethod),
            const_cast<TBehaviour*>(&B)};
}

THandlerProcEntry Proc(uint8_t Flags, uint8_t Phase, bool Action = false)
{
    return {Flags, Phase, Action ? reinterpret_cast<void*>(&ActionProc) : reinterpret_cast<void*>(&ExceptProc)};
}

void SetStage(uint8_t Stage, std::vector<THandlerMethodEntry> Methods, std::vector<THandlerProcEntry> Procs)
{
    rtl::CriticalSectionLock lock(*HandlerListLock());
    HandlerLists().Methods[Stage] = std::move(Methods);
    HandlerLists().Procs[Stage] = std::move(Procs);
}

std::vector<std::string> CalledNames()
{
    std::lock_guard<std::mutex> lock(g_Lock);
    std::vector<std::string> names;
    for (const TCall& c : g_Calls)
        names.push_back(c.Name);
    g_Calls.clear();
    return names;
}

std::vector<int> CalledActions()
{
    std::lock_guard<std::mutex> lock(g_Lock);
    std::vector<int> actions;
    for (const TCall& c : g_Calls)
        actions.push_back(c.Action);
    g_Calls.clear();
    return actions;
}

}  // namespace

class Handlers : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitHandlerLists();
        InstallAssistantAccess();
        report_ = rtl::TIntfRef<TTestReport>(new TTestReport);
        g_Expected = report_->Exception();
        g_MainThread = GetCurrentThreadId();
        g_Calls.clear();
    }
    void TearDown() override
    {
        SetAssistantAccess(nullptr);
        FinalizeHandlerLists();
    }

    THandlerRequest Request(uint8_t Stage, uint8_t Action = 0)
    {
        return THandlerRequest{Stage, Action, report_.get(), 0, 0, 0};
    }

    rtl::TIntfRef<TTestReport> report_;
};

// Stage 0: a handler runs only in its phase; marking the exception handled
// stops the run before phase 3 and is undone from phase 3 on.
TEST_F(Handlers, ExceptionStageByPhase)
{
    const TBehaviour inPhase2{"phase 2"}, marks{"marks", true}, after{"after"};
    SetStage(kStageException, {Method(0, 2, inPhase2), Method(0, 3, marks)}, {Proc(0, 3)});
    const struct {
        int Phase;
        std::vector<std::string> Called;
        bool Handled;
    } phases[] = {{1, {}, false}, {2, {"phase 2"}, false}, {3, {"marks"}, false}, {4, {}, false}};
    for (const auto& p : phases) {
        SCOPED_TRACE(p.Phase);
        report_->Phase = p.Phase;
        THandlerRequest request = Request(kStageException);
        EXPECT_EQ(RunHandlers(request), !p.Called.empty());
        EXPECT_EQ(CalledNames(), p.Called);
        EXPECT_EQ(request.Handled != 0, p.Handled);
    }

    // Before phase 3 handled stops the run and stays.
    SetStage(kStageException, {Method(0, 1, marks), Method(0, 1, after)}, {Proc(0, 1)});
    report_->Phase = 1;
    THandlerRequest request = Request(kStageException);
    EXPECT_TRUE(RunHandlers(request));
    EXPECT_EQ(CalledNames(), std::vector<std::string>{"marks"});
    EXPECT_EQ(request.Handled, 1);
}

// Stage 1 stops once the action is taken over; stage 2 calls everyone, a
// handler that raises included; which entries a request takes by flags.
TEST_F(Handlers, ActionAndNotificationStagesAndFlags)
{
    const TBehaviour first{"first"}, marks{"marks", true}, raises{"raises", false, true};
    SetStage(kStageAction, {Method(0, 0, first, true), Method(0, 0, marks, true)}, {Proc(0, 0, true)});
    report_->Phase = 3;
    THandlerRequest action = Request(kStageAction, kActionSave);
    EXPECT_TRUE(RunHandlers(action));
    EXPECT_EQ(CalledNames(), (std::vector<std::string>{"first", "marks"}));
    EXPECT_EQ(action.Handled, 1);

    SetStage(kStageNotification, {Method(0, 0, marks), Method(0, 0, raises)}, {Proc(0, 0)});
    THandlerRequest notification = Request(kStageNotification);
    EXPECT_TRUE(RunHandlers(notification));
    EXPECT_EQ(CalledNames(), (std::vector<std::string>{"marks", "raises", "proc"}));
    EXPECT_EQ(notification.Handled, 0);  // phase 3

    const TBehaviour plain{"plain"}, synced{"synced"}, either{"either"};
    SetStage(kStageNotification, {Method(0, 0, plain), Method(1, 0, synced), Method(2, 0, either)}, {});
    const struct {
        uint8_t Synchronized, SecondPass;
        std::vector<std::string> Called;
    } runs[] = {{0, 0, {"plain"}}, {1, 0, {"synced", "either"}}, {1, 1, {"either"}}};
    for (const auto& r : runs) {
        THandlerRequest request = Request(kStageNotification);
        request.Synchronized = r.Synchronized;
        request.SecondPass = r.SecondPass;
        RunHandlers(request);
        EXPECT_EQ(CalledNames(), r.Called) << int(r.Synchronized) << int(r.SecondPass);
        EXPECT_EQ(NeedsMainThread(kStageNotification, request), true);
    }
    EXPECT_FALSE(NeedsMainThread(kStageAction, Request(kStageNotification)));
}

namespace {

// Runs CallHandlers on a thread of its own, as the engine's handling thread
// does, while the test thread pumps its messages (or doesn't).
bool CallFromWorker(IVEHandlerReport* Report, bool PumpMainThread)
{
    bool handled = false;
    rtl::KernelHandle done(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    std::thread worker([&] {
        CallHandlers(nullptr, kStageNotification, 0, handled, Report);
        SetEvent(done.get());
    });
    if (PumpMainThread) {
        HANDLE wait = done.get();
        while (MsgWaitForMultipleObjects(1, &wait, FALSE, 30000, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) {
            MSG msg;
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageA(&msg);
        }
    }
    worker.join();
    return handled;
}

}  // namespace

// Handlers flagged for the main thread run there while it answers; when it
// doesn't answer within the liveness check, or the report is of a frozen main
// thread, only those flagged 2 run, in the handling thread.
TEST_F(Handlers, SynchronisedIntoTheMainThread)
{
    ASSERT_NE(RegisterHandlerMessage(), 0u);
    const TBehaviour synced{"synced"}, either{"either"};
    SetStage(kStageNotification, {Method(1, 0, synced), Method(2, 0, either)}, {});

    CallFromWorker(report_.get(), true);
    {
        std::lock_guard<std::mutex> lock(g_Lock);
        ASSERT_EQ(g_Calls.size(), 2u);
        for (const TCall& c : g_Calls) {
            EXPECT_TRUE(c.OnMainThread) << c.Name;
            EXPECT_TRUE(c.RunFlag) << c.Name;
        }
    }
    EXPECT_EQ(CalledNames(), (std::vector<std::string>{"synced", "either"}));
    EXPECT_FALSE(HandlersRunOnMainThread());

    CallFromWorker(report_.get(), false);  // the main thread is busy for good
    {
        std::lock_guard<std::mutex> lock(g_Lock);
        ASSERT_EQ(g_Calls.size(), 1u);
        EXPECT_FALSE(g_Calls[0].OnMainThread);
    }
    EXPECT_EQ(CalledNames(), std::vector<std::string>{"either"});

    report_->Kind = 1;  // a frozen main thread is never asked
    CallFromWorker(report_.get(), true);
    EXPECT_EQ(CalledNames(), std::vector<std::string>{"either"});

    // Nobody wants handlers: none runs.
    report_->Kind = 0;
    report_->HandlersWanted = false;
    CallFromWorker(report_.get(), true);
    EXPECT_EQ(CalledNames(), std::vector<std::string>{});
    UnregisterHandlerMessage();
}

namespace {

// A top-most window of the test thread for the assistants to run over.
class TOwner {
public:
    TOwner()
    {
        window_ = CreateWindowExA(WS_EX_TOPMOST, "Static", "Report owner", WS_POPUP | WS_VISIBLE, 0, 0, 100, 50,
                                  nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    }
    ~TOwner() { DestroyWindow(window_); }
    TOwner(const TOwner&) = delete;
    TOwner& operator=(const TOwner&) = delete;
    HWND Get() const { return window_; }
    bool TopMost() const { return (GetWindowLongA(window_, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0; }

private:
    HWND window_;
};

}  // namespace

// The send assistant (named by the settings) runs over a window that is
// top-most before and after; continued, its values go into the report and
// the handlers are offered the follow-up action; the values come back on the
// next run.
TEST_F(Handlers, SendAssistantWritesTheReport)
{
    const TBehaviour recorder{"recorder"};
    SetStage(kStageAction, {Method(0, 0, recorder, true)}, {});
    TOwner owner;
    ASSERT_TRUE(owner.TopMost());
    bool ownerTopMostMeanwhile = true, ownerEnabledMeanwhile = true;
    {
        Watcher watcher([&] {
            if (HWND page = WaitForPage("Send report")) {
                ownerTopMostMeanwhile = owner.TopMost();
                ownerEnabledMeanwhile = IsWindowEnabled(owner.Get()) != 0;
                TypeText(FindChild(page, "Edit", 0), "crash on save");
                PostClick(FindChildByText(page, "Button", "Next >"));
                Eventually([&] { return !IsWindow(page); });
            }
            CloseAllPages();
        });
        bool handled = false;
        CallHandlers(owner.Get(), kStageAction, kActionSend, handled, report_.get());
        EXPECT_FALSE(handled);
    }
    EXPECT_FALSE(ownerTopMostMeanwhile);
    EXPECT_FALSE(ownerEnabledMeanwhile);
    EXPECT_TRUE(owner.TopMost());
    EXPECT_TRUE(IsWindowEnabled(owner.Get()));
    EXPECT_EQ(report_->Fields, (TPairs{{"What", "crash on save"}, {"Copy", "yes"}, {"Public", "no"}}));
    EXPECT_EQ(report_->Sections, (TPairs{{"Notes", "a\r\nb"}}));
    EXPECT_EQ(CalledActions(), (std::vector<int>{kActionSend, kActionAfterSendAssistant}));

    // The next run offers the values entered; cancelled, the send counts as
    // handled, nothing is written and no follow-up comes.
    std::string offered;
    {
        Watcher watcher([&] {
            if (HWND page = WaitForPage("Send report")) {
                offered = testsupport::WindowText(FindChild(page, "Edit", 0));
                TypeText(FindChild(page, "Edit", 0), "never mind");
                PostClick(FindChildByText(page, "Button", "Stop"));
            }
            Eventually([] { return FindWindowA(kPageClass, nullptr) == nullptr; });
            CloseAllPages();
        });
        bool handled = false;
        CallHandlers(owner.Get(), kStageAction, kActionSend, handled, report_.get());
        EXPECT_TRUE(handled);
    }
    EXPECT_EQ(offered, "crash on save");
    EXPECT_EQ(report_->Fields, (TPairs{{"What", "crash on save"}, {"Copy", "yes"}, {"Public", "no"}}));
    EXPECT_EQ(CalledActions(), std::vector<int>{kActionSend});
}

// A page that ends without the user's answer (the thread's message loop is
// told to quit while it is shown) is no consent: the send counts as handled
// (nothing goes out), nothing is written, no follow-up comes, and the quit
// is there again for the program's own loop.
TEST_F(Handlers, AssistantEndedWithoutAnAnswerSendsNothing)
{
    const TBehaviour recorder{"recorder"};
    SetStage(kStageAction, {Method(0, 0, recorder, true)}, {});
    TOwner owner;
    const TPairs fieldsBefore = report_->Fields;
    PostQuitMessage(5);
    bool handled = false;
    CallHandlers(owner.Get(), kStageAction, kActionSend, handled, report_.get());
    EXPECT_TRUE(handled);
    EXPECT_EQ(report_->Fields, fieldsBefore);
    EXPECT_EQ(CalledActions(), std::vector<int>{kActionSend});
    MSG msg;
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 5u);
    CloseAllPages();
}

// A handler that takes the send over keeps the assistant away; a named
// assistant that can't be made still leads to the follow-up action; restart
// and close first complete a report that someone waits for.
TEST_F(Handlers, ActionsWithoutAssistants)
{
    const TBehaviour takesSend{"takes send"}, recorder{"recorder"};
    struct TTakeSend {
        static void Call(void* Object, uint8_t Action, IVEException* Exception, bool& Handled)
        {
            ActionMethod(Object, Action, Exception, Handled);
            Handled = Handled || Action == kActionSend;
        }
    };
    SetStage(kStageAction, {{0, 0, reinterpret_cast<void*>(&TTakeSend::Call), const_cast<TBehaviour*>(&takesSend)}},
             {});
    TOwner owner;
    const struct {
        uint8_t Action;
        bool Handled;
        std::vector<int> Offered;
    } cases[] = {
        {kActionSend, true, {kActionSend}},
        {kActionSave, false, {kActionSave, kActionAfterSaveAssistant}},
        {kActionPrint, false, {kActionPrint}},
        {kActionContinue, false, {kActionContinue}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.Action));
        bool handled = false;
        CallHandlers(owner.Get(), kStageAction, c.Action, handled, report_.get());
        EXPECT_EQ(handled, c.Handled);
        EXPECT_EQ(CalledActions(), c.Offered);
        EXPECT_EQ(FindWindowA(kPageClass, nullptr), nullptr);
    }
    EXPECT_EQ(report_->Completed, 0);

    const struct {
        uint8_t Action;
        bool WantsComplete;
        bool Phase4Handler;
        int Completed;
    } endings[] = {{kActionRestart, true, false, 1},
                   {kActionClose, false, true, 1},
                   {kActionClose, false, false, 0},
                   {kActionContinue, true, false, 0}};
    for (const auto& e : endings) {
        SCOPED_TRACE(int(e.Action));
        rtl::TIntfRef<TTestReport> report(new TTestReport);
        g_Expected = report->Exception();
        report->WantsCompleteReport = e.WantsComplete;
        SetStage(kStageException,
                 e.Phase4Handler ? std::vector<THandlerMethodEntry>{Method(0, 4, recorder)}
                                 : std::vector<THandlerMethodEntry>{},
                 {});
        bool handled = false;
        CallHandlers(nullptr, kStageAction, e.Action, handled, report.get());
        EXPECT_EQ(report->Completed, e.Completed);
        CalledActions();
    }
}
