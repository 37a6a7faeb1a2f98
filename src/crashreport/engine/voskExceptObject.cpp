// The send unit needs the sockets header before the Windows one.
#include <winsock2.h>

#include "crashreport/engine/voskExceptObject.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>

#include "crashreport/engine/voskExceptBugRepFile.h"
#include "crashreport/engine/voskExceptLoaderLock.h"
#include "crashreport/engine/voskExceptModules.h"
#include "crashreport/engine/voskExceptSend.h"
#include "crashreport/engine/voskExceptText.h"
#include "crashreport/engine/voskExceptThreadNames.h"
#include "crashreport/engine/voskExceptThreads.h"
#include "crashreport/support/voskStrings.h"

namespace crashreport {

namespace {

std::atomic<const TExceptionEngine*> g_Engine{nullptr};

// The engine-wide lock of every object's report-ready callbacks.
CRITICAL_SECTION& CallbackSection()
{
    static rtl::CriticalSection section;
    return section.native();
}

struct TReadyEntry {
    TReportReadyProc Proc = nullptr;
    TReportReadyMethod Code = nullptr;
    void* Data = nullptr;
    bool WantsComplete = false;
};

// The lists of every object, by object (kept outside the objects so that
// the engine-wide lock guards them all).
struct TReadyLists {
    std::vector<std::pair<const TIVEException*, std::vector<TReadyEntry>>> Objects;
    std::vector<TReadyEntry>* Find(const TIVEException* Object, bool Create)
    {
        for (auto& [object, entries] : Objects)
            if (object == Object)
                return &entries;
        if (!Create)
            return nullptr;
        Objects.emplace_back(Object, std::vector<TReadyEntry>());
        return &Objects.back().second;
    }
    void Forget(const TIVEException* Object)
    {
        std::erase_if(Objects, [&](const auto& P) { return P.first == Object; });
    }
};

TReadyLists& ReadyLists()
{
    static TReadyLists lists;
    return lists;
}

// The frame pointer of the routine that called the caller.
__attribute__((noinline)) uint32_t CallersFramePointer()
{
    return *static_cast<const uint32_t*>(__builtin_frame_address(0));
}

void RestoreArrowCursor() { SetCursor(LoadCursorA(nullptr, MAKEINTRESOURCEA(32512))); }

struct TFindDialog {
    DWORD ProcessId;
    HWND Found;
};

BOOL CALLBACK FindDialogProc(HWND Window, LPARAM Param)
{
    auto* find = reinterpret_cast<TFindDialog*>(Param);
    DWORD process = 0;
    GetWindowThreadProcessId(Window, &process);
    char name[64] = {};
    if (process == find->ProcessId && GetClassNameA(Window, name, sizeof name) > 0 &&
        std::strcmp(name, kDialogWindowClass) == 0) {
        find->Found = Window;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

void SetExceptionEngine(const TExceptionEngine* Engine) { g_Engine = Engine; }

// ---------------------------------------------------------------------------
// Making the object

TIVEException::TIVEException(const TExceptionParams& Params)
    : TIVESettings(
          Params.Settings != nullptr
              ? *Params.Settings
              : *GetSettingsOfAddress(reinterpret_cast<const void*>(static_cast<uintptr_t>(Params.ExceptAddress))),
          TIVESettings::TCopyRecords{}),
      kind_(Params.Kind),
      canContinuePossible_(Params.CanContinue),
      canContinue_(Params.CanContinue),
      exceptObject_(Params.ExceptObject),
      exceptType_(Params.ExceptType),
      exceptAddress_(Params.ExceptAddress),
      threadId_(Params.ThreadId != 0 ? Params.ThreadId : GetCurrentThreadId()),
      stackPointer_(Params.StackPointer),
      framePointer_(Params.FramePointer),
      source_(Params.Source),
      extra1_(Params.Extra1),
      extra2_(Params.Extra2),
      preStack_(Params.PreStack),
      background_(Params.Background),
      hiddenThreadId_(Params.HiddenThreadId)
{
    GetLocalTime(&created_);
    if (framePointer_ == 0)
        framePointer_ = CallersFramePointer();
    if (stackPointer_ == 0)
        stackPointer_ = framePointer_;
    if (Params.Context != nullptr) {
        // The integer, control and segment part: everything before the
        // extended registers.
        std::memcpy(&context_, Params.Context, offsetof(CONTEXT, ExtendedRegisters));
        hasContext_ = true;
    }
    if (exceptObject_ != nullptr || exceptType_ != nullptr) {
        className_ = GetExceptClassName(exceptObject_, exceptType_);
        message_ = crashreport::GetExceptMessage(exceptObject_, exceptType_);
    } else {
        className_ = message_ = "Unknown";
    }
    if (IProgressAlert* progress = NewProgressAlert(ReadStr("PlWaitTitle"), ReporterModule(), "VEIPLWAIT"))
        progress_ = rtl::TIntfRef<IProgressAlert>::Attach(progress);
    ApplyClassGroup();
    screenShotAttached_ = screenShotWanted_;
    header_ = NewFields(true, "", nullptr, this);
    sections_ = NewFields(true, "", nullptr, this);
}

TIVEException::~TIVEException()
{
    for (IVEFields* list : {header_.get(), sections_.get()})
        if (auto ex = rtl::QueryIntf<IVEFieldsEx>(list))
            ex->ClearOwner();
    {
        rtl::CriticalSectionLock lock(CallbackSection());
        ReadyLists().Forget(this);
    }
    if (bgThread_ != nullptr)
        CloseHandle(bgThread_);
}

void* TIVEException::GetInterface(REFIID iid)
{
    if (IsEqualGUID(iid, __uuidof(IVEException)))
        return static_cast<IVEException*>(this);
    if (IsEqualGUID(iid, __uuidof(IVEExceptionEx)))
        return static_cast<IVEExceptionEx*>(this);
    if (IsEqualGUID(iid, __uuidof(IVEHandlerReport)))
        return static_cast<IVEHandlerReport*>(this);
    return TIVESettings::GetInterface(iid);
}

void TIVEException::ApplyClassGroup()
{
    // The first group that names the class or one of its ancestors.
    std::string group = "Gn";
    for (const char* candidate : {"F1", "F2"}) {
        const std::string classes = ReadStr(std::string(candidate) + "Classes");
        for (int n = 1, count = SubStrCount(classes, ','); n <= count && group == "Gn"; ++n) {
            const std::string name = TrimmedStr(SubStr(classes, n, ','));
            if (!name.empty() && InheritsFromName(exceptObject_, name, exceptType_))
                group = candidate;
        }
        if (group != "Gn")
            break;
    }
    reportWanted_ = !ReadBool(group + "NoBugRep");
    screenShotWanted_ = !ReadBool(group + "NoScrShot") && ReadInt("ScrShotDepth") > 0;
    if (ReadBool(group + "NoSuspend"))
        WriteBool("PauseThreads", false);
    handlersWanted_ = !ReadBool(group + "NoHandlers");
    dialogKind_ = ReadInt(group + "ShowCfg");
    assistantName_ = ReadStr(group + "Assis");
}

void TIVEException::Start()
{
    TBugReportInput input;
    input.Settings = this;
    input.Exception = this;
    input.Kind = kind_;
    input.Created = created_;
    input.ClassName = className_;
    input.Message = message_;
    input.ThreadId = threadId_;
    input.HiddenThreadId = hiddenThreadId_;
    input.ExceptAddress = exceptAddress_;
    input.StackPointer = stackPointer_;
    input.FramePointer = framePointer_;
    input.Context = hasContext_ ? &context_ : nullptr;
    input.PreStack = preStack_;
    data_.Collect(input, *header_, *sections_);
    preStack_ = nullptr;

    if (progress_) {
        const std::string text = ReadStr("PlWaitText");
        for (size_t n = 0; n <= data_.ThreadCount(); ++n)
            progress_->AddArea(text, 1);
    }
    if (!background_ || !reportWanted_ || LoaderLockOwnedByThisThread())
        return;
    AddRef();  // the thread's own reference
    DWORD id = 0;
    // The completion may outlive the request, even the program's use of the
    // library: the thread keeps the library loaded while it runs.
    bgThread_ = StartModuleThread(&BackgroundProc, this, true, &id);
    if (bgThread_ == nullptr) {
        Release();
        return;
    }
    SetThreadName(id, "-");
    SetThreadPriority(bgThread_, THREAD_PRIORITY_ABOVE_NORMAL);
    ResumeThread(bgThread_);
}

rtl::TIntfRef<TIVEException> NewException(const TExceptionParams& Params)
{
    rtl::TIntfRef<TIVEException> exception(new TIVEException(Params));
    exception->Start();
    return exception;
}

// ---------------------------------------------------------------------------
// The report

DWORD WINAPI TIVEException::BackgroundProc(void* Self)
{
    auto* self = static_cast<TIVEException*>(Self);
    try {
        self->ComputeSections(false);
    } catch (...) {
    }
    SetThreadName(GetCurrentThreadId(), "");
    self->Release();
    return 0;
}

void TIVEException::ComputeSections(bool ShowProgress)
{
    IProgressAlert* progress = progress_.get();
    const bool shown = ShowProgress && progress != nullptr && progress->Show(nullptr, true);
    uint32_t crc[3];
    data_.Complete(*header_, *sections_, &abort_, progress, crc);
    if (shown)
        progress->Close();
    {
        rtl::CriticalSectionLock lock(lock_.native());
        std::memcpy(crc_, crc, sizeof crc_);
        complete_ = true;
    }
    TellReportReady();
}

void TIVEException::FinishSections()
{
    if (complete_)
        return;
    if (bgThread_ != nullptr) {
        if (WaitForSingleObject(bgThread_, 0) != WAIT_TIMEOUT)
            return;
        if (!LoaderLockOwnedByThisThread()) {
            SetThreadPriority(bgThread_, THREAD_PRIORITY_HIGHEST);
            // One waiting thread shows the progress window and keeps it alive.
            if (ReadBool("PlWaitBox") && progress_ && InterlockedExchange(&progressShown_, 1) == 0) {
                const bool shown = progress_->Show(nullptr, true);
                while (WaitForSingleObject(bgThread_, 50) == WAIT_TIMEOUT)
                    progress_->ProcessMessages();
                if (shown)
                    progress_->Close();
                InterlockedExchange(&progressShown_, 0);
                return;
            }
        }
        WaitForSingleObject(bgThread_, INFINITE);
        return;
    }
    rtl::CriticalSectionLock lock(completeLock_.native());
    if (!complete_)
        ComputeSections(ReadBool("PlWaitBox") && !LoaderLockOwnedByThisThread());
}

std::string TIVEException::GetBugReportEx(bool Wait)
{
    try {
        if (Wait)
            FinishSections();
        uint64_t counter;
        {
            rtl::CriticalSectionLock lock(lock_.native());
            if (!reportWanted_)
                return {};
            if (hasUserText_)
                return userText_;
            if (hasCache_)
                return cache_;
            counter = changeCount_;
        }
        const TFieldPairs fields = FieldsSnapshot(*header_);
        const TFieldPairs sections = FieldsSnapshot(*sections_);
        std::string text = RenderBugReport(fields, sections);
        rtl::CriticalSectionLock lock(lock_.native());
        if (counter == changeCount_) {
            cache_ = text;
            hasCache_ = true;
        }
        return text;
    } catch (...) {
        return {};
    }
}

void TIVEException::SetBugReport(const std::string& Text)
{
    {
        rtl::CriticalSectionLock lock(lock_.native());
        userText_ = Text;
        hasUserText_ = true;
        ++changeCount_;
    }
    TellReportReady();
}

void TIVEException::SetBugReportWanted(bool Value)
{
    rtl::CriticalSectionLock lock(lock_.native());
    reportWanted_ = Value;
    hasCache_ = false;
    ++changeCount_;
}

uint32_t TIVEException::GetCallstackCrc(int Index)
{
    rtl::CriticalSectionLock lock(lock_.native());
    return Index >= 0 && Index < 3 ? crc_[Index] : 0;
}

void TIVEException::FieldsBusy(bool Busy)
{
    if (Busy)
        BeginBusy();
    else
        EndBusy();
}

void TIVEException::FieldsChanged()
{
    rtl::CriticalSectionLock lock(lock_.native());
    ++changeCount_;
    hasCache_ = false;
}

void TIVEException::SetFieldValue(const std::string& Name, const std::string& Value) { header_->SetValue(Name, Value); }

void TIVEException::SetSectionValue(const std::string& Name, const std::string& Value)
{
    sections_->SetValue(Name, Value);
}

// ---------------------------------------------------------------------------
// Report-ready callbacks

void TIVEException::TellReportReady()
{
    std::vector<TReadyEntry> entries;
    {
        rtl::CriticalSectionLock lock(CallbackSection());
        if (const auto* list = ReadyLists().Find(this, false))
            entries = *list;
    }
    if (entries.empty())
        return;
    const bool complete = complete_ || hasUserText_;
    const std::string text = GetBugReportEx(false);
    for (const TReadyEntry& e : entries) {
        try {
            if (e.Proc != nullptr)
                e.Proc(complete, text, this);
            else
                e.Code(e.Data, complete, text, this);
        } catch (...) {
        }
    }
}

void TIVEException::AddReportReadyProc(TReportReadyProc Proc, bool WantsComplete)
{
    if (Proc == nullptr)
        return;
    {
        rtl::CriticalSectionLock lock(CallbackSection());
        std::vector<TReadyEntry>& list = *ReadyLists().Find(this, true);
        for (TReadyEntry& e : list)
            if (e.Proc == Proc) {
                e.WantsComplete = WantsComplete;
                return;
            }
        list.push_back({Proc, nullptr, nullptr, WantsComplete});
    }
    try {
        Proc(complete_ || hasUserText_, GetBugReportEx(false), this);
    } catch (...) {
    }
}

void TIVEException::AddReportReadyMethod(TReportReadyMethod Code, void* Data, bool WantsComplete)
{
    if (Code == nullptr)
        return;
    {
        rtl::CriticalSectionLock lock(CallbackSection());
        std::vector<TReadyEntry>& list = *ReadyLists().Find(this, true);
        for (TReadyEntry& e : list)
            if (e.Code == Code && e.Data == Data) {
                e.WantsComplete = WantsComplete;
                return;
            }
        list.push_back({nullptr, Code, Data, WantsComplete});
    }
    try {
        Code(Data, complete_ || hasUserText_, GetBugReportEx(false), this);
    } catch (...) {
    }
}

void TIVEException::RemoveReportReadyProc(TReportReadyProc Proc)
{
    rtl::CriticalSectionLock lock(CallbackSection());
    if (auto* list = ReadyLists().Find(this, false))
        std::erase_if(*list, [&](const TReadyEntry& e) { return e.Proc == Proc && Proc != nullptr; });
}

void TIVEException::RemoveReportReadyMethod(TReportReadyMethod Code, void* Data)
{
    rtl::CriticalSectionLock lock(CallbackSection());
    if (auto* list = ReadyLists().Find(this, false))
        std::erase_if(*list, [&](const TReadyEntry& e) { return e.Code == Code && Code != nullptr && e.Data == Data; });
}

bool TIVEException::GetReportReadyPending()
{
    if (complete_)
        return false;
    rtl::CriticalSectionLock lock(CallbackSection());
    const auto* list = ReadyLists().Find(this, false);
    return list != nullptr &&
           std::any_of(list->begin(), list->end(), [](const TReadyEntry& e) { return e.WantsComplete; });
}

bool TIVEException::HasReportReadyCallbacks()
{
    rtl::CriticalSectionLock lock(CallbackSection());
    const auto* list = ReadyLists().Find(this, false);
    return list != nullptr && !list->empty();
}

// ---------------------------------------------------------------------------
// State

int TIVEException::GetPhase()
{
    rtl::CriticalSectionLock lock(lock_.native());
    return phase_;
}

void TIVEException::SetPhase(int Phase)
{
    rtl::CriticalSectionLock lock(lock_.native());
    phase_ = Phase == kPhaseBeforeEnd && dialogShown_ ? kPhaseDialogShown : Phase;
}

bool TIVEException::FirstReportReady() { return InterlockedIncrement(&firstReportReady_) == 0; }
bool TIVEException::FirstAutoSave() { return InterlockedIncrement(&firstAutoSave_) == 0; }

std::string TIVEException::GetAssistantName()
{
    rtl::CriticalSectionLock lock(lock_.native());
    return assistantName_;
}

void TIVEException::SetAssistantName(const std::string& Value)
{
    rtl::CriticalSectionLock lock(lock_.native());
    assistantName_ = Value;
}

rtl::TIntfRef<INVBitmap> TIVEException::GetScreenShot()
{
    rtl::CriticalSectionLock lock(shotLock_.native());
    if (!screenShot_ && screenShotWanted_) {
        screenShot_ = rtl::TIntfRef<INVBitmap>::Attach(CaptureScreen(ReadBool("ScrShotAppOnly")));
        if (!screenShot_)
            screenShotWanted_ = false;
    }
    return screenShot_;
}

void TIVEException::SetScreenShot(INVBitmap* Bitmap)
{
    rtl::CriticalSectionLock lock(shotLock_.native());
    screenShot_ = Bitmap;
}

void TIVEException::BeginBusy() { InterlockedIncrement(&busy_); }

void TIVEException::EndBusy()
{
    if (InterlockedDecrement(&busy_) == 0 && InterlockedExchange(&closePending_, 0) != 0)
        Close(closeWindow_);
}

// ---------------------------------------------------------------------------
// Dialog and actions

HWND TIVEException::DialogWindow(HWND Window)
{
    if (Window != nullptr)
        return Window;
    TFindDialog find{GetCurrentProcessId(), nullptr};
    EnumWindows(&FindDialogProc, reinterpret_cast<LPARAM>(&find));
    return find.Found;
}

void TIVEException::ShowDialog()
{
    const TExceptionEngine* engine = g_Engine;
    {
        rtl::CriticalSectionLock lock(lock_.native());
        dialogShown_ = true;
        if (phase_ == kPhaseBeforeEnd)
            phase_ = kPhaseDialogShown;
    }
    if (engine != nullptr && engine->ShowDialog != nullptr) {
        try {
            engine->ShowDialog(*this);
        } catch (...) {
        }
    }
}

void TIVEException::ShowFullReport(HWND Window)
{
    if (HWND dialog = DialogWindow(Window))
        PostMessageA(dialog, kDialogShowFullReport, 0, 0);
}

bool TIVEException::StageOneHandled(HWND Window, uint8_t Action)
{
    bool handled = false;
    try {
        CallHandlers(Window, kStageAction, Action, handled, this);
    } catch (...) {
    }
    return handled;
}

void TIVEException::Send(HWND Window)
{
    Window = DialogWindow(Window);
    if (!StageOneHandled(Window, kActionSend)) {
        TSendRequest request;
        rtl::TIntfRef<INVBitmap> shot;
        if (screenShotAttached_)
            shot = GetScreenShot();
        request.BugReport = GetBugReport();
        request.Screenshot = shot.get();
        request.ParentWindow = Window;
        request.Settings = TSettingsRef(this);
        request.ReportInFile = saved_;
        request.OnSent = [this] { SetSent(true); };
        SendReport(request, GetSendInBackgr(), 0);
    }
    RestoreArrowCursor();
}

void TIVEException::SetSent(bool Value)
{
    sent_ = Value;
    // A report sent is not saved with "AutoSaveIfNotSent": its copy goes.
    try {
        if (Value && ReadBool("AutoSaveIfNotSent"))
            pending_.Remove();
    } catch (...) {
    }
}

namespace {

// The sends in the background that run, one entry (and one reference to its
// report) each, so that the program's end can wait for them.
class TBackgroundSends {
public:
    TBackgroundSends() : idle_(CreateEventA(nullptr, TRUE, TRUE, nullptr)) {}
    void Add(TIVEException* Object)
    {
        Object->AddRef();
        rtl::CriticalSectionLock lock(lock_.native());
        objects_.push_back(Object);
        if (idle_)
            ResetEvent(idle_.get());
    }
    void Remove(TIVEException* Object)
    {
        {
            rtl::CriticalSectionLock lock(lock_.native());
            const auto at = std::find(objects_.begin(), objects_.end(), Object);
            if (at == objects_.end())
                return;
            objects_.erase(at);
            if (objects_.empty() && idle_)
                SetEvent(idle_.get());
        }
        Object->Release();
    }
    // True once none runs, within TimeoutMs.
    bool WaitIdle(DWORD TimeoutMs)
    {
        if (idle_)
            return WaitForSingleObject(idle_.get(), TimeoutMs) == WAIT_OBJECT_0;
        rtl::CriticalSectionLock lock(lock_.native());
        return objects_.empty();
    }
    std::vector<rtl::TIntfRef<TIVEException>> Running()
    {
        rtl::CriticalSectionLock lock(lock_.native());
        return {objects_.begin(), objects_.end()};
    }

private:
    rtl::CriticalSection lock_;
    std::vector<TIVEException*> objects_;
    rtl::KernelHandle idle_;  // set while none runs
};

TBackgroundSends& BackgroundSends()
{
    static TBackgroundSends sends;
    return sends;
}

void CloseReport(TIVEException& Exception);

}  // namespace

bool TIVEException::SendReport(const TSendRequest& Request, bool Background, DWORD PreviousWaitMs)
{
    if (PreviousWaitMs > 0)
        WaitForSend(PreviousWaitMs);
    TSendRequest request = Request;
    if (Background) {
        {
            rtl::CriticalSectionLock lock(sendLock_.native());
            ++sendsRunning_;
        }
        BackgroundSends().Add(this);
        request.OnEnded = [this] { BackgroundSendEnded(); };
    }
    HANDLE started = nullptr;
    const bool result = SendBugReport(request, Background, &started);
    if (started != nullptr) {
        rtl::KernelHandle thread(started);
        rtl::CriticalSectionLock lock(sendLock_.native());
        sendThread_ = std::move(thread);
        ++sendCount_;
    } else if (Background) {
        BackgroundSendEnded();  // it ran on this thread, or not at all
    }
    return result;
}

void TIVEException::BackgroundSendEnded()
{
    bool close = false;
    {
        rtl::CriticalSectionLock lock(sendLock_.native());
        if (sendsRunning_ > 0)
            --sendsRunning_;
        close = sendsRunning_ == 0 && closeAfterSends_;
        if (close)
            closeAfterSends_ = false;
    }
    // Closed before the send counts as ended: the program's end waits for both.
    if (close)
        CloseReport(*this);
    BackgroundSends().Remove(this);
}

bool TIVEException::CloseAfterSends()
{
    {
        rtl::CriticalSectionLock lock(sendLock_.native());
        if (sendsRunning_ == 0)
            return false;
    }
    // What is on its way is on the disk meanwhile: a program killed before
    // the send has ended loses no report.
    if (ReadBool("AutoSave") && GetBugReportWanted()) {
        pending_.Prepare(*this);
        pending_.Write(GetBugReport());
    }
    rtl::CriticalSectionLock lock(sendLock_.native());
    closeAfterSends_ = sendsRunning_ > 0;
    return closeAfterSends_;
}

void TIVEException::CloseWithoutSends()
{
    bool close = false;
    {
        rtl::CriticalSectionLock lock(sendLock_.native());
        close = closeAfterSends_;
        closeAfterSends_ = false;
    }
    if (close)
        CloseReport(*this);
}

bool TIVEException::WaitForSend(DWORD TimeoutMs)
{
    const TDeadline deadline(TimeoutMs);
    for (;;) {
        // The wait is on a copy of the handle, so the lock is not held
        // while waiting and the kept handle is closed only here.
        rtl::KernelHandle copy;
        uint32_t count = 0;
        {
            rtl::CriticalSectionLock lock(sendLock_.native());
            if (!sendThread_)
                return true;
            if (!DuplicateHandle(GetCurrentProcess(), sendThread_.get(), GetCurrentProcess(), copy.put(), SYNCHRONIZE,
                                 FALSE, 0))
                return false;
            count = sendCount_;
        }
        if (WaitForSingleObject(copy.get(), deadline.Remaining()) != WAIT_OBJECT_0)
            return false;
        rtl::CriticalSectionLock lock(sendLock_.native());
        if (sendCount_ == count)
            sendThread_.reset();
    }
}

void TIVEException::Save(HWND Window)
{
    Window = DialogWindow(Window);
    if (!StageOneHandled(Window, kActionSave))
        SaveBugReport("", GetBugReport(), Window, *this, false);
    RestoreArrowCursor();
}

void TIVEException::Print(HWND Window)
{
    Window = DialogWindow(Window);
    if (!StageOneHandled(Window, kActionPrint))
        PrintBugReport(GetBugReport(), Window, this);
    RestoreArrowCursor();
}

void TIVEException::Continue(HWND Window)
{
    Window = DialogWindow(Window);
    StageOneHandled(Window, kActionContinue);
    if (Window != nullptr)
        SendMessageA(Window, kDialogClose, 0, 0);
}

void TIVEException::Restart(HWND Window)
{
    Window = DialogWindow(Window);
    if (StageOneHandled(Window, kActionRestart))
        return;
    if (Window != nullptr)
        SendMessageA(Window, kDialogClose, 0, 0);
    FinishBugReport(*this, true);
    TExceptionHistory history{};
    const TExceptionEngine* engine = g_Engine;
    if (engine != nullptr && engine->GetHistory != nullptr)
        engine->GetHistory(history);
    RestartApplication(history);
}

void TIVEException::Close(HWND Window)
{
    // A report that is busy closes when it is no longer.
    if (busy_ > 0) {
        closeWindow_ = Window;
        InterlockedExchange(&closePending_, 1);
        if (busy_ > 0 || InterlockedExchange(&closePending_, 0) == 0)
            return;
    }
    Window = DialogWindow(Window);
    if (StageOneHandled(Window, kActionClose))
        return;
    if (Window != nullptr)
        SendMessageA(Window, kDialogClose, 0, 0);
    // The program's own SIGABRT handler ends the process: the report is
    // finished when its handling ends, and the aborting thread goes on.
    if (ProgramEndsProcess(threadId_)) {
        closed_ = true;
        return;
    }
    FinishBugReport(*this, true);
    CloseApplication();
}

// ---------------------------------------------------------------------------
// Closing steps

namespace {

void WritePendingReport(void* Pending, bool, const std::string& BugReport, IVEException*)
{
    static_cast<TPendingReport*>(Pending)->Write(BugReport);
}

}  // namespace

namespace {

// The automatic save of a report not sent, then its pending copy: gone when
// the report was saved, else written for a later start.
void CloseReport(TIVEException& Exception)
{
    const bool saved = AutoSaveBugReport(Exception, true);
    Exception.RemoveReportReadyMethod(&WritePendingReport, &Exception.PendingReport());
    if (saved) {
        Exception.PendingReport().Remove();
    } else {
        // A report that could not be saved is kept as a pending copy (also
        // in a program that showed no dialog): a later start saves it.
        Exception.PendingReport().Prepare(Exception);
        Exception.PendingReport().Write(Exception.GetBugReport());
    }
}

}  // namespace

void FinishBugReport(TIVEException& Exception, bool WaitForSend)
{
    if (Exception.HasReportReadyCallbacks() || (Exception.GetHandlersWanted() && HasPhase4ExceptionHandler()))
        Exception.GetBugReport();
    // Closing waits for a send in the background only so long: a peer that
    // holds the send must not keep the failed program alive. A report that
    // goes on (the program continues) is closed by its send in the
    // background once it has ended, as a send in the foreground closes it:
    // a report delivered is not saved, and what was delivered leaves the
    // bug-report file.
    if (WaitForSend)
        Exception.WaitForSend(GetDeliveryLimits().FinishSendWaitMs);
    else if (Exception.CloseAfterSends())
        return;
    CloseReport(Exception);
}

void FinishSendsInBackground()
{
    if (BackgroundSends().WaitIdle(GetDeliveryLimits().FinishSendWaitMs))
        return;
    for (const rtl::TIntfRef<TIVEException>& object : BackgroundSends().Running())
        object->CloseWithoutSends();
}

bool AutoSaveBugReport(TIVEException& Exception, bool NotSentOnly)
{
    if (!Exception.ReadBool("AutoSave"))
        return true;
    if (Exception.ReadBool("AutoSaveIfNotSent") && !(NotSentOnly && !Exception.GetSent()))
        return true;
    if (!Exception.FirstAutoSave())
        return true;
    bool handled = false;
    CallHandlers(nullptr, kStageAction, kActionSave, handled, &Exception);
    return handled || SaveBugReport("", Exception.GetBugReport(), nullptr, Exception, true);
}

void KeepReportOnDisk(TIVEException& Exception)
{
    if (!Exception.ReadBool("AutoSave") || !Exception.GetBugReportWanted())
        return;
    Exception.PendingReport().Prepare(Exception);
    // Told at once with the report as it stands, and again when it is complete.
    Exception.AddReportReadyMethod(&WritePendingReport, &Exception.PendingReport(), false);
}

void ReportReadyAutoActions(bool Complete, const std::string& BugReport, IVEException* Exception)
{
    auto object = rtl::QueryIntf<IVEHandlerReport>(Exception);
    auto ex = rtl::QueryIntf<IVEExceptionEx>(Exception);
    if (!Complete || !object || !ex || !ex->FirstReportReady())
        return;
    TIVESettings& settings = *object->GetSettings();
    if (settings.ReadBool("AutoSend")) {
        bool handled = false;
        CallHandlers(nullptr, kStageAction, kActionSend, handled, object.get());
        if (!handled) {
            rtl::TIntfRef<INVBitmap> shot;
            if (Exception->GetScreenShotAttached())
                shot = Exception->GetScreenShot();
            TSendRequest request;
            request.BugReport = BugReport;
            request.Screenshot = shot.get();
            request.Silent = true;
            request.Settings = TSettingsRef(&settings);
            request.ReportInFile = ex->GetSaved();
            IVEExceptionEx* flags = ex.get();
            request.OnSent = [flags] { flags->SetSent(true); };
            ex->SendReport(request, settings.ReadBool("SendInBackgr"), GetDeliveryLimits().FinishSendWaitMs);
        }
    }
    if (settings.ReadBool("AutoClip"))
        CopyTextToClipboard(BugReport);
    else
        Exception->RemoveReportReadyProc(&ReportReadyAutoActions);
}

}  // namespace crashreport
