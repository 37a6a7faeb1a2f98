#include "crashreport/engine/voskExceptHandlers.h"

#include <atomic>

#include "crashreport/engine/voskExceptFreeze.h"
#include "crashreport/engine/voskExceptKinds.h"
#include "crashreport/engine/voskExceptSettings.h"
#include "crashreport/support/voskStrings.h"
#include "crashreport/support/voskTools.h"

namespace crashreport {

namespace {

constexpr LRESULT kAnswer = 777;
constexpr UINT kLivenessTimeoutMs = 1500;
constexpr UINT kRunTimeoutMs = 0x7FFFFFFE;

THandlerLists g_Lists;
CRITICAL_SECTION g_ListSection;
std::atomic<CRITICAL_SECTION*> g_ListLock{nullptr};

std::atomic<DWORD> g_MainThreadId{0};
std::atomic<HWND> g_MainWindow{nullptr};
std::atomic<UINT> g_HandlerMessage{0};
std::atomic<bool> g_RunningOnMainThread{false};

// Copies of one stage's lists, taken under the lock.
struct TStageCopy {
    std::vector<THandlerProcEntry> Procs;
    std::vector<THandlerMethodEntry> Methods;
};

bool CopyStage(uint8_t Stage, TStageCopy& Copy)
{
    CRITICAL_SECTION* lock = g_ListLock.load();
    if (lock == nullptr || Stage > kStageNotification)
        return false;
    EnterCriticalSection(lock);
    try {
        Copy.Procs = g_Lists.Procs[Stage];
        Copy.Methods = g_Lists.Methods[Stage];
    } catch (...) {
        Copy = {};
    }
    LeaveCriticalSection(lock);
    return true;
}

}  // namespace

bool StageHasHandlers(uint8_t Stage)
{
    TStageCopy copy;
    return CopyStage(Stage, copy) && (!copy.Procs.empty() || !copy.Methods.empty());
}

bool HasPhase4ExceptionHandler()
{
    TStageCopy copy;
    if (!CopyStage(kStageException, copy))
        return false;
    for (const auto& e : copy.Procs)
        if (e.Phase == 4)
            return true;
    for (const auto& e : copy.Methods)
        if (e.Phase == 4)
            return true;
    return false;
}

namespace {

// Whether an entry takes part in the request.
bool Wanted(uint8_t Flags, uint8_t Phase, const THandlerRequest& Request, int ExceptionPhase)
{
    if ((Flags != 0) != (Request.Synchronized != 0))
        return false;
    if (Request.SecondPass != 0 && Flags != 2)
        return false;
    return Request.Stage != kStageException || Phase == ExceptionPhase;
}

// Calls one entry; a handler that raises or faults is ignored (what it set
// of its handled flag until then counts).
void CallProc(const THandlerProcEntry& Entry, THandlerRequest& Request, IVEException* Exception)
{
    bool handled = Request.Handled != 0;
    auto call = [&] {
        if (Request.Stage == kStageAction)
            reinterpret_cast<TActionHandlerProc>(Entry.Proc)(Request.Action, Exception, handled);
        else
            reinterpret_cast<TExceptHandlerProc>(Entry.Proc)(Exception, handled);
    };
    Guarded(call);
    Request.Handled = handled ? 1 : 0;
}

void CallMethod(const THandlerMethodEntry& Entry, THandlerRequest& Request, IVEException* Exception)
{
    bool handled = Request.Handled != 0;
    auto call = [&] {
        if (Request.Stage == kStageAction)
            reinterpret_cast<TActionHandlerMethod>(Entry.Code)(Entry.Object, Request.Action, Exception, handled);
        else
            reinterpret_cast<TExceptHandlerMethod>(Entry.Code)(Entry.Object, Exception, handled);
    };
    Guarded(call);
    Request.Handled = handled ? 1 : 0;
}

// Clears the main-thread flag when the run ends.
class TMainThreadRun {
public:
    TMainThreadRun() : onMain_(g_MainThreadId.load() != 0 && GetCurrentThreadId() == g_MainThreadId.load())
    {
        if (onMain_)
            g_RunningOnMainThread = true;
    }
    ~TMainThreadRun()
    {
        if (onMain_)
            g_RunningOnMainThread = false;
    }
    TMainThreadRun(const TMainThreadRun&) = delete;
    TMainThreadRun& operator=(const TMainThreadRun&) = delete;

private:
    bool onMain_;
};

// Sends the handler message to the main thread; true when it answered 777.
bool AskMainThread(WPARAM WParam, LPARAM LParam, UINT TimeoutMs)
{
    DWORD_PTR answer = 0;
    return SendMessageTimeoutA(g_MainWindow.load(), g_HandlerMessage.load(), WParam, LParam, SMTO_NORMAL, TimeoutMs,
                               &answer) != 0 &&
           static_cast<LRESULT>(answer) == kAnswer;
}

const char* AssistantSetting(uint8_t Action)
{
    switch (Action) {
    case kActionSend:
        return "SendAssis";
    case kActionSave:
        return "SaveAssis";
    case kActionPrint:
        return "PrintAssis";
    default:
        return nullptr;
    }
}

}  // namespace

THandlerLists& HandlerLists() { return g_Lists; }

CRITICAL_SECTION* HandlerListLock() { return g_ListLock.load(); }

void InitHandlerLists()
{
    if (g_ListLock.load() != nullptr)
        return;
    InitializeCriticalSection(&g_ListSection);
    g_ListLock = &g_ListSection;
}

void FinalizeHandlerLists()
{
    CRITICAL_SECTION* lock = g_ListLock.exchange(nullptr);
    if (lock == nullptr)
        return;
    EnterCriticalSection(lock);
    for (int stage = 0; stage < 3; ++stage) {
        g_Lists.Procs[stage].clear();
        g_Lists.Methods[stage].clear();
    }
    LeaveCriticalSection(lock);
    DeleteCriticalSection(lock);
}

bool HandlersRunOnMainThread() { return g_RunningOnMainThread.load(); }

bool RunHandlers(THandlerRequest& Request)
{
    TMainThreadRun mainThread;
    TStageCopy copy;
    if (Request.Exception == nullptr || !CopyStage(Request.Stage, copy))
        return false;
    IVEHandlerReport* report = Request.Exception;
    IVEException* exception = report->GetExceptionIntf();
    const int phase = report->GetPhase();
    bool called = false;
    // Stage 0 stops once handled before phase 3, stage 1 as soon as handled,
    // stage 2 never.
    auto stop = [&] {
        if (Request.Stage == kStageException)
            return phase < kPhaseBeforeEnd && Request.Handled != 0;
        return Request.Stage == kStageAction && Request.Handled != 0;
    };
    for (const THandlerMethodEntry& entry : copy.Methods) {
        if (Wanted(entry.Flags, entry.Phase, Request, phase)) {
            CallMethod(entry, Request, exception);
            called = true;
        }
        if (stop())
            break;
    }
    if (Request.Stage == kStageNotification || Request.Handled == 0) {
        for (const THandlerProcEntry& entry : copy.Procs) {
            if (stop())
                break;
            if (Wanted(entry.Flags, entry.Phase, Request, phase)) {
                CallProc(entry, Request, exception);
                called = true;
            }
        }
    }
    // From phase 3 on a handler can't keep the report's later steps away.
    if (Request.Stage != kStageAction && phase >= 3)
        Request.Handled = 0;
    return called;
}

bool NeedsMainThread(uint8_t Stage, const THandlerRequest& Request)
{
    if (Stage != Request.Stage || Request.Exception == nullptr)
        return false;
    TStageCopy copy;
    if (!CopyStage(Stage, copy))
        return false;
    const int phase = Request.Exception->GetPhase();
    auto needs = [&](uint8_t flags, uint8_t entryPhase) {
        return flags != 0 && (Stage != kStageException || entryPhase == phase);
    };
    for (const auto& e : copy.Procs)
        if (needs(e.Flags, e.Phase))
            return true;
    for (const auto& e : copy.Methods)
        if (needs(e.Flags, e.Phase))
            return true;
    return false;
}

void MainThreadHandlerMessage(HWND, UINT, WPARAM WParam, LPARAM LParam, LRESULT& Result)
{
    WaitIfPaused();
    if (WParam == 0 && LParam != 0)
        RunHandlers(*reinterpret_cast<THandlerRequest*>(LParam));
    Result = kAnswer;
}

UINT RegisterHandlerMessage()
{
    g_MainThreadId = MainThreadId() != 0 ? MainThreadId() : GetCurrentThreadId();
    const UINT message = AddMsgHandler(MsgHandler(MainThreadHandlerMessage));
    g_HandlerMessage = message;
    g_MainWindow = message != 0 ? GetMsgHandlerWnd() : nullptr;
    return message;
}

void UnregisterHandlerMessage()
{
    const UINT message = g_HandlerMessage.exchange(0);
    const HWND window = g_MainWindow.exchange(nullptr);
    // The handler sits on the registering thread's window, also when another
    // thread unregisters it.
    if (message != 0 && window != nullptr)
        RemoveMsgHandler(MsgHandler(MainThreadHandlerMessage), message, GetWindowThreadProcessId(window, nullptr));
}

void CallHandlers(HWND Window, uint8_t Stage, uint8_t Action, bool& Handled, IVEHandlerReport* Report)
{
    if (Report == nullptr)
        return;
    // Before the process goes, a report that someone waits for is completed.
    if (Stage == kStageAction && (Action == kActionRestart || Action == kActionClose) &&
        (Report->GetWantsCompleteReport() || (Report->GetHandlersWanted() && HasPhase4ExceptionHandler())))
        Report->CompleteBugReport();

    if (Report->GetHandlersWanted() && StageHasHandlers(Stage)) {
        THandlerRequest request{Stage, Action, Report, static_cast<uint8_t>(Handled ? 1 : 0), 0, 0};
        const bool called = RunHandlers(request);
        HWND mainWindow = g_MainWindow.load();
        if ((request.Handled == 0 || !called) && mainWindow != nullptr && IsWindow(mainWindow) &&
            NeedsMainThread(Stage, request)) {
            request.Synchronized = 1;
            bool answered = false;
            if (Report->GetKind() != 1) {
                // A paused main thread is let go while it is asked.
                TIVESettings* settings = Report->GetSettings();
                const bool resumed =
                    settings != nullptr && settings->ReadBool("PauseThreads") && ResumeMainThreadTemporarily();
                answered = AskMainThread(1, 0, kLivenessTimeoutMs) &&
                           AskMainThread(0, reinterpret_cast<LPARAM>(&request), kRunTimeoutMs);
                if (resumed)
                    RepauseMainThread();
            }
            if (!answered) {
                request.SecondPass = 1;
                RunHandlers(request);
            }
        }
        Handled = request.Handled != 0;
    }

    const char* setting = AssistantSetting(Action);
    TIVESettings* settings = Report->GetSettings();
    if (Stage != kStageAction || Handled || Window == nullptr || setting == nullptr || settings == nullptr)
        return;
    const std::string name = settings->ReadStr(setting);
    if (name.empty())
        return;
    INVAssistant* loaded = nullptr;
    settings->GetAssistant(name, &loaded);
    if (auto assistant = rtl::TIntfRef<INVAssistant>::Attach(loaded)) {
        const bool topMost = (GetWindowLongA(Window, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
        const UINT keep = SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE;
        if (topMost)
            SetWindowPos(Window, HWND_NOTOPMOST, 0, 0, 0, 0, keep);
        const uint8_t result = assistant->ShowModal(Window);
        if (topMost)
            SetWindowPos(Window, HWND_TOPMOST, 0, 0, 0, 0, keep);
        if (result == kNVResultContinue)
            WriteAssistantOutput(assistant.get(), Report);
        else
            Handled = true;  // cancelled: the action does not happen
        settings->StoreAssistantValues(assistant.get());
    }
    if (!Handled)
        CallHandlers(Window, kStageAction, static_cast<uint8_t>(Action + 3), Handled, Report);
}

namespace {

std::vector<TAssistantFormValues> ReadAssistantForms(INVAssistant* Assistant)
{
    std::vector<TAssistantFormValues> forms;
    for (int f = 0; f < Assistant->GetFormCount(); ++f) {
        rtl::TIntfRef<INVForm> form = Assistant->GetForm(f);
        TAssistantFormValues values;
        values.Name = form->GetName();
        values.ModalResult = form->GetModalResult();
        rtl::TIntfRef<INVButton> next = form->GetContinueButton();
        values.ContinueEnabled = next && next->GetEnabled();
        for (int i = 0; i < form->GetItemCount(); ++i) {
            rtl::TIntfRef<INVItem> item = form->GetItem(i);
            if (auto edit = rtl::QueryIntf<INVEdit>(item.get()))
                values.Items.push_back({edit->GetName(), false, edit->GetText(), false});
            else if (auto check = rtl::QueryIntf<INVCheckBox>(item.get()))
                values.Items.push_back({check->GetName(), true, std::string(), check->GetChecked()});
        }
        forms.push_back(std::move(values));
    }
    return forms;
}

void WriteAssistantForms(INVAssistant* Assistant, const std::vector<TAssistantFormValues>& Forms)
{
    for (size_t f = 0; f < Forms.size() && static_cast<int>(f) < Assistant->GetFormCount(); ++f) {
        rtl::TIntfRef<INVForm> form = Assistant->GetForm(static_cast<int>(f));
        for (const TAssistantFormValues::TItem& item : Forms[f].Items) {
            if (item.CheckBox) {
                if (auto check = form->FindCheckBox(item.Name))
                    check->SetChecked(item.Checked);
            } else if (auto edit = form->FindEdit(item.Name)) {
                edit->SetText(item.Text);
            }
        }
        if (Forms[f].ActivateContinue)
            form->SetActiveControl("ContinueBtn");
    }
}

INVAssistant* LoadSettingsAssistant(const std::string& Forms, const std::string& Title, HMODULE Module,
                                    TIVESettings& Settings)
{
    std::vector<std::string> names;
    for (int n = 1; n <= SubStrCount(Forms, '|'); ++n)
        if (std::string name = SubStr(Forms, n, '|'); !name.empty())
            names.push_back(name);
    // An exception object's report is the pages' data; a plain settings
    // object answers no report (and takes no reference then).
    auto report = rtl::QueryIntf<IVEHandlerReport>(static_cast<IVESettingValues*>(&Settings));
    return LoadAssistant(Module, Title, names, report.get()).Detach();
}

const TAssistantAccess kAssistantAccess{ReadAssistantForms, WriteAssistantForms, LoadSettingsAssistant};

}  // namespace

void InstallAssistantAccess() { SetAssistantAccess(&kAssistantAccess); }

void WriteAssistantOutput(INVAssistant* Assistant, IVEHandlerReport* Report)
{
    if (Assistant == nullptr || Report == nullptr)
        return;
    for (int f = 0; f < Assistant->GetFormCount(); ++f) {
        rtl::TIntfRef<INVForm> form = Assistant->GetForm(f);
        if (!form || form->GetModalResult() != kNVResultContinue)
            continue;
        for (int i = 0; i < form->GetItemCount(); ++i) {
            rtl::TIntfRef<INVItem> item = form->GetItem(i);
            if (rtl::TIntfRef<INVEdit> edit = rtl::QueryIntf<INVEdit>(item.get())) {
                const std::string name = edit->GetOutputName(), text = edit->GetText();
                if (name.empty() || text.empty())
                    continue;
                if (edit->GetOutputType() == 1 && edit->GetLines() > 1)
                    Report->SetSectionValue(name, text);
                else
                    Report->SetFieldValue(name, text);
            } else if (rtl::TIntfRef<INVCheckBox> check = rtl::QueryIntf<INVCheckBox>(item.get())) {
                const std::string name = check->GetOutputName();
                if (!name.empty())
                    Report->SetFieldValue(name, check->GetChecked() ? "yes" : "no");
            }
        }
    }
}

}  // namespace crashreport
