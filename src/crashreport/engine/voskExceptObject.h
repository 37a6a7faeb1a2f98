// The exception object: everything known about one exception (or one report
// of a frozen program, or of the process in its current state), its bug
// report, its screenshot, the callbacks waiting for the complete report, and
// the actions that the dialog and the registered handlers run on it.
//
// TIVEException derives from TIVESettings: it holds its own copy of the
// settings of the module the exception concerns, refined by the exception
// class's group ("F1...", "F2..." or "Gn..."), so that what handlers and
// the group change stays with this one report. Handlers receive it as
// IVEException (the settings accessors followed by its own operations) and
// IVEExceptionEx; the handler calls, the assistant pages and the contact and
// screenshot forms reach it as IVEHandlerReport.
//
// Lifecycle (what the engine does with one exception):
// - On the thread that handles the exception (the engine's handler thread,
//   or the raising thread when there is none), fill TExceptionParams from
//   the exception record and context and call NewException. It copies the
//   settings, applies the class group, collects the report's header and
//   what its sections need of this moment (every thread's registers and a
//   fast trace of its stack, the faulting thread's stack words), and, with
//   Background set and the calling thread outside the loader lock, starts the background thread
//   that completes the slow sections. Without it the sections are completed
//   by the first caller that asks for the complete report.
// - GetBugReport()/GetBugReportEx(true) wait for the complete report;
//   GetBugReportEx(false) answers at once, with placeholders for what is not
//   computed yet. AbortBugReport stops the completion early; the report is
//   then shorter but well formed. Completion tells the report-ready
//   callbacks.
// - The actions (Send, Save, Print, Continue, Restart, Close) first offer
//   themselves to the stage-1 handlers. Restart and Close end the process.
// - The object lives while an interface reference holds it; the background
//   thread and a background send hold one of their own while they run.
//
// What the engine sets up once, at start-up, for the objects: the debug
// information's lookups (InitializevoskMapFile), the thread-name block with
// the main thread registered (OpenThreadNameBlock, SetThreadName,
// SetMainThreadId), its start time (SetProgramStartTime), the disassembly
// routine (SetDisAsmRoutine(&DisassembleCrashSite)) and its own links
// (SetExceptionEngine: the dialog, the exception history). Its handler
// thread carries the hidden name "-" and makes the objects with Background
// set; a report of the process names its calling thread in HiddenThreadId
// instead of renaming it. For "AutoSend"/"AutoClip" it registers
// ReportReadyAutoActions with the object; FinishBugReport closes each one.
//
// Threads: any thread may use the object. The report text, the section list
// and the change counter are guarded by the object's critical section, the
// callback lists by one engine-wide critical section. Nothing raises out of
// an interface method.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include "crashreport/engine/voskExceptActions.h"
#include "crashreport/engine/voskExceptBugRepFile.h"
#include "crashreport/engine/voskExceptBugReport.h"
#include "crashreport/engine/voskExceptFields.h"
#include "crashreport/engine/voskExceptHandlers.h"
#include "crashreport/engine/voskExceptKinds.h"
#include "crashreport/engine/voskExceptSettings.h"
#include "crashreport/support/voskNVBitmap.h"
#include "crashreport/support/voskNVPrgrAlert.h"

namespace crashreport {

struct IVEException;
struct TSendRequest;

// Told when the report is ready: Complete, the report text, the exception.
using TReportReadyProc = void (*)(bool Complete, const std::string& BugReport, IVEException* Exception);
using TReportReadyMethod = void (*)(void* Data, bool Complete, const std::string& BugReport, IVEException* Exception);

// Messages to the exception dialog: show the full report, close.
constexpr UINT kDialogShowFullReport = 1802;
constexpr UINT kDialogClose = 1803;
// The window class of the exception dialog.
constexpr const char* kDialogWindowClass = "voskExceptWndClass";

// The settings accessors of IVESettings, then the exception's own.
struct IVEException : public IVESettings {
    // 1 to 4 (4: phase 3 after the dialog was shown).
    virtual int STDMETHODCALLTYPE GetPhase() = 0;
    virtual bool STDMETHODCALLTYPE GetCanContinue() = 0;
    // True only when the program can go on after this exception.
    virtual void STDMETHODCALLTYPE SetCanContinue(bool Value) = 0;
    // 0 exception, 1 frozen main thread or process report, 2 handled exception.
    virtual int STDMETHODCALLTYPE GetKind() = 0;
    virtual void* STDMETHODCALLTYPE GetExceptObject() = 0;
    virtual std::string STDMETHODCALLTYPE GetExceptClass() = 0;
    virtual std::string STDMETHODCALLTYPE GetExceptMessage() = 0;
    virtual uint32_t STDMETHODCALLTYPE GetExceptAddress() = 0;
    virtual DWORD STDMETHODCALLTYPE GetExceptThreadId() = 0;
    // Index 0 to 2; 0 elsewhere and before the report is complete.
    virtual uint32_t STDMETHODCALLTYPE GetCallstackCrc(int Index) = 0;
    // Nil without one.
    virtual const CONTEXT* STDMETHODCALLTYPE GetContext() = 0;
    virtual uint8_t STDMETHODCALLTYPE GetSource() = 0;
    virtual uint32_t STDMETHODCALLTYPE GetExtra1() = 0;
    virtual uint32_t STDMETHODCALLTYPE GetExtra2() = 0;
    virtual rtl::TIntfRef<IVEFields> STDMETHODCALLTYPE GetHeaderFields() = 0;
    virtual rtl::TIntfRef<IVEFields> STDMETHODCALLTYPE GetSections() = 0;
    // The complete report text (waits for completion).
    virtual std::string STDMETHODCALLTYPE GetBugReport() = 0;
    // The given text stands for the report from now on; the report-ready
    // callbacks are told.
    virtual void STDMETHODCALLTYPE SetBugReport(const std::string& Text) = 0;
    virtual std::string STDMETHODCALLTYPE GetBugReportEx(bool Wait) = 0;
    // Made on first use when wanted; none clears the wanted flag.
    virtual rtl::TIntfRef<INVBitmap> STDMETHODCALLTYPE GetScreenShot() = 0;
    virtual void STDMETHODCALLTYPE SetScreenShot(INVBitmap* Bitmap) = 0;
    // Busy keeps a close action waiting until the last EndBusy.
    virtual void STDMETHODCALLTYPE BeginBusy() = 0;
    virtual void STDMETHODCALLTYPE EndBusy() = 0;
    // An entry already present only takes the new flag; a new one is told
    // at once (complete flag, current text). WantsComplete: someone must
    // wait for the complete report before the process goes.
    virtual void STDMETHODCALLTYPE AddReportReadyProc(TReportReadyProc Proc, bool WantsComplete) = 0;
    virtual void STDMETHODCALLTYPE AddReportReadyMethod(TReportReadyMethod Code, void* Data, bool WantsComplete) = 0;
    virtual void STDMETHODCALLTYPE RemoveReportReadyProc(TReportReadyProc Proc) = 0;
    virtual void STDMETHODCALLTYPE RemoveReportReadyMethod(TReportReadyMethod Code, void* Data) = 0;
    // What the exception class's group decided (and handlers may change).
    virtual bool STDMETHODCALLTYPE GetBugReportWanted() = 0;
    virtual void STDMETHODCALLTYPE SetBugReportWanted(bool Value) = 0;
    virtual bool STDMETHODCALLTYPE GetScreenShotWanted() = 0;
    virtual void STDMETHODCALLTYPE SetScreenShotWanted(bool Value) = 0;
    virtual bool STDMETHODCALLTYPE GetHandlersWanted() = 0;
    virtual void STDMETHODCALLTYPE SetHandlersWanted(bool Value) = 0;
    virtual bool STDMETHODCALLTYPE GetScreenShotAttached() = 0;
    virtual void STDMETHODCALLTYPE SetScreenShotAttached(bool Value) = 0;
    virtual int STDMETHODCALLTYPE GetDialogKind() = 0;
    virtual void STDMETHODCALLTYPE SetDialogKind(int Value) = 0;
    virtual std::string STDMETHODCALLTYPE GetAssistantName() = 0;
    virtual void STDMETHODCALLTYPE SetAssistantName(const std::string& Value) = 0;
    // Runs the exception dialog (through the engine's dialog routine).
    virtual void STDMETHODCALLTYPE ShowDialog() = 0;
    // Posts the dialog's "show the full report" message (to Window, or to
    // this process's exception dialog).
    virtual void STDMETHODCALLTYPE ShowFullReport(HWND Window) = 0;
    // The actions; Window 0 is this process's exception dialog.
    virtual void STDMETHODCALLTYPE Send(HWND Window) = 0;
    virtual void STDMETHODCALLTYPE Save(HWND Window) = 0;
    virtual void STDMETHODCALLTYPE Print(HWND Window) = 0;
    virtual void STDMETHODCALLTYPE Continue(HWND Window) = 0;
    virtual void STDMETHODCALLTYPE Restart(HWND Window) = 0;
    virtual void STDMETHODCALLTYPE Close(HWND Window) = 0;
};

struct IVEExceptionEx : public IUnknown {
    // Report-ready callbacks that want the complete report and have not
    // been told it yet.
    virtual bool STDMETHODCALLTYPE GetReportReadyPending() = 0;
    // The value handed to thread pausing: the exception's thread.
    virtual uint32_t STDMETHODCALLTYPE GetPauseValue() = 0;
    // 3 becomes 4 when the dialog was shown already.
    virtual void STDMETHODCALLTYPE SetPhase(int Phase) = 0;
    // The report went out (set by the send's OnSent).
    virtual bool STDMETHODCALLTYPE GetSent() = 0;
    virtual void STDMETHODCALLTYPE SetSent(bool Value) = 0;
    // The report was saved silently into the bug-report file.
    virtual bool STDMETHODCALLTYPE GetSaved() = 0;
    virtual void STDMETHODCALLTYPE SetSaved(bool Value) = 0;
    // True on the first call only: the automatic actions of a complete
    // report, and the automatic save.
    virtual bool STDMETHODCALLTYPE FirstReportReady() = 0;
    virtual bool STDMETHODCALLTYPE FirstAutoSave() = 0;
    // Sends the report (SendBugReport); a send thread started for it in the
    // background is kept by the object, in place of an earlier one. A
    // previous send of the object is waited for first, at most
    // PreviousWaitMs. The answer is SendBugReport's.
    virtual bool STDMETHODCALLTYPE SendReport(const TSendRequest& Request, bool Background, DWORD PreviousWaitMs) = 0;
    // Waits until the object's send thread has ended, at most TimeoutMs;
    // true when no send thread of the object runs any more.
    virtual bool STDMETHODCALLTYPE WaitForSend(DWORD TimeoutMs) = 0;
};

}  // namespace crashreport

__CRT_UUID_DECL(crashreport::IVEException, 0x5EE7E49B, 0x571F, 0x4504, 0xB9, 0xE6, 0x1E, 0xEF, 0x65, 0x87, 0xC5, 0x1F)
__CRT_UUID_DECL(crashreport::IVEExceptionEx, 0x0BCABCF1, 0xB70F, 0x4952, 0xB9, 0x07, 0xA1, 0x29, 0xA9, 0xBD, 0x19, 0xFD)

namespace crashreport {

// What the engine knows of one exception.
struct TExceptionParams {
    uint8_t Kind = 0;                            // 0, 1 or 2 as IVEException::GetKind
    const void* ExceptObject = nullptr;          // the raised object, or nil
    const std::type_info* ExceptType = nullptr;  // its C++ type when known (else read from the object)
    uint32_t ExceptAddress = 0;                  // already adjusted
    bool CanContinue = false;
    uint32_t StackPointer = 0;         // at the exception; 0: the caller's
    uint32_t FramePointer = 0;         // at the exception; 0: the caller's
    const CONTEXT* Context = nullptr;  // the faulting thread's context (copied), or nil
    uint8_t Source = 0;
    uint32_t Extra1 = 0, Extra2 = 0;
    const void* PreStack = nullptr;  // candidates recorded at a C++ throw (copied), or nil
    DWORD ThreadId = 0;              // the exception's thread; 0: the calling one
    // The settings of the module the exception concerns (copied); nil: the
    // settings of the exception address (GetSettingsOfAddress). What the
    // report collects ("ListThreads", "CpuRegs", "StackDump", "ShowDisAsm",
    // the trace settings, "Plugins") is read while the object is made: a
    // caller that wants other values passes a copy (CopySettings) with them.
    TIVESettings* Settings = nullptr;
    // Complete the slow sections on a thread of their own (the engine's
    // handler thread sets it).
    bool Background = false;
    // A thread left out of the report (the caller of a process report), so
    // that nobody has to rename it to hide it.
    DWORD HiddenThreadId = 0;
};

class TIVEException;

// What the exception object needs of the engine, set at its start-up.
struct TExceptionEngine {
    // Shows the exception dialog (or the assistant) for the report; nil: none.
    void (*ShowDialog)(TIVEException& Exception) = nullptr;
    // The exception time history a restart hands on; nil: an empty history.
    void (*GetHistory)(TExceptionHistory& History) = nullptr;
};
void SetExceptionEngine(const TExceptionEngine* Engine);

#define VE_FORWARD_GET(Kind, Name) \
    VE_TYPE_##Kind STDMETHODCALLTYPE Get##Name() override { return TIVESettings::Get##Name(); }
#define VE_FORWARD_SET(Kind, Name) \
    void STDMETHODCALLTYPE Set##Name(VE_PARAM_##Kind Value) override { TIVESettings::Set##Name(Value); }

class TIVEException final : public TIVESettings,
                            public IVEException,
                            public IVEExceptionEx,
                            public IVEHandlerReport,
                            private TFieldsOwner {
public:
    // Use NewException: the report is collected once a reference holds the
    // object.
    explicit TIVEException(const TExceptionParams& Params);
    ~TIVEException() override;

    // IUnknown (one count for every interface)
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return TIVESettings::QueryInterface(iid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return TIVESettings::AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return TIVESettings::Release(); }

    // IVESettings, answered by the settings copy
    HMODULE STDMETHODCALLTYPE GetModule() override { return TIVESettings::GetModule(); }
    VE_SETTINGS_ACTIONS(VE_FORWARD_GET, VE_FORWARD_SET)
    rtl::TIntfRef<IVEFields> STDMETHODCALLTYPE GetAddFields() override { return TIVESettings::GetAddFields(); }
    VE_SETTINGS_ATTACH(VE_FORWARD_GET, VE_FORWARD_SET)
    rtl::TIntfRef<IVEAttachments> STDMETHODCALLTYPE GetAddAttachs() override { return TIVESettings::GetAddAttachs(); }
    VE_SETTINGS_REPORT(VE_FORWARD_GET, VE_FORWARD_SET)
    bool STDMETHODCALLTYPE GetPluginEnabled(const std::string& Name) override
    {
        return TIVESettings::GetPluginEnabled(Name);
    }
    void STDMETHODCALLTYPE SetPluginEnabled(const std::string& Name, bool Enabled) override
    {
        TIVESettings::SetPluginEnabled(Name, Enabled);
    }
    std::string STDMETHODCALLTYPE GetVersion() override { return TIVESettings::GetVersion(); }
    bool STDMETHODCALLTYPE GetAssistant(const std::string& Name, INVAssistant** Assistant) override
    {
        return TIVESettings::GetAssistant(Name, Assistant);
    }
    VE_SETTINGS_TEXTS(VE_FORWARD_GET, VE_FORWARD_SET)

    // IVEException
    int STDMETHODCALLTYPE GetPhase() override;
    bool STDMETHODCALLTYPE GetCanContinue() override { return canContinue_; }
    void STDMETHODCALLTYPE SetCanContinue(bool Value) override { canContinue_ = Value && canContinuePossible_; }
    int STDMETHODCALLTYPE GetKind() override { return kind_; }
    void* STDMETHODCALLTYPE GetExceptObject() override { return const_cast<void*>(exceptObject_); }
    std::string STDMETHODCALLTYPE GetExceptClass() override { return className_; }
    std::string STDMETHODCALLTYPE GetExceptMessage() override { return message_; }
    uint32_t STDMETHODCALLTYPE GetExceptAddress() override { return exceptAddress_; }
    DWORD STDMETHODCALLTYPE GetExceptThreadId() override { return threadId_; }
    uint32_t STDMETHODCALLTYPE GetCallstackCrc(int Index) override;
    const CONTEXT* STDMETHODCALLTYPE GetContext() override { return hasContext_ ? &context_ : nullptr; }
    uint8_t STDMETHODCALLTYPE GetSource() override { return source_; }
    uint32_t STDMETHODCALLTYPE GetExtra1() override { return extra1_; }
    uint32_t STDMETHODCALLTYPE GetExtra2() override { return extra2_; }
    rtl::TIntfRef<IVEFields> STDMETHODCALLTYPE GetHeaderFields() override { return header_; }
    rtl::TIntfRef<IVEFields> STDMETHODCALLTYPE GetSections() override { return sections_; }
    std::string STDMETHODCALLTYPE GetBugReport() override { return GetBugReportEx(true); }
    void STDMETHODCALLTYPE SetBugReport(const std::string& Text) override;
    std::string STDMETHODCALLTYPE GetBugReportEx(bool Wait) override;
    rtl::TIntfRef<INVBitmap> STDMETHODCALLTYPE GetScreenShot() override;
    void STDMETHODCALLTYPE SetScreenShot(INVBitmap* Bitmap) override;
    void STDMETHODCALLTYPE BeginBusy() override;
    void STDMETHODCALLTYPE EndBusy() override;
    void STDMETHODCALLTYPE AddReportReadyProc(TReportReadyProc Proc, bool WantsComplete) override;
    void STDMETHODCALLTYPE AddReportReadyMethod(TReportReadyMethod Code, void* Data, bool WantsComplete) override;
    void STDMETHODCALLTYPE RemoveReportReadyProc(TReportReadyProc Proc) override;
    void STDMETHODCALLTYPE RemoveReportReadyMethod(TReportReadyMethod Code, void* Data) override;
    bool STDMETHODCALLTYPE GetBugReportWanted() override { return reportWanted_; }
    void STDMETHODCALLTYPE SetBugReportWanted(bool Value) override;
    bool STDMETHODCALLTYPE GetScreenShotWanted() override { return screenShotWanted_; }
    void STDMETHODCALLTYPE SetScreenShotWanted(bool Value) override { screenShotWanted_ = Value; }
    bool STDMETHODCALLTYPE GetHandlersWanted() override { return handlersWanted_; }
    void STDMETHODCALLTYPE SetHandlersWanted(bool Value) override { handlersWanted_ = Value; }
    bool STDMETHODCALLTYPE GetScreenShotAttached() override { return screenShotAttached_; }
    void STDMETHODCALLTYPE SetScreenShotAttached(bool Value) override { screenShotAttached_ = Value; }
    int STDMETHODCALLTYPE GetDialogKind() override { return dialogKind_; }
    void STDMETHODCALLTYPE SetDialogKind(int Value) override { dialogKind_ = Value; }
    std::string STDMETHODCALLTYPE GetAssistantName() override;
    void STDMETHODCALLTYPE SetAssistantName(const std::string& Value) override;
    void STDMETHODCALLTYPE ShowDialog() override;
    void STDMETHODCALLTYPE ShowFullReport(HWND Window) override;
    void STDMETHODCALLTYPE Send(HWND Window) override;
    void STDMETHODCALLTYPE Save(HWND Window) override;
    void STDMETHODCALLTYPE Print(HWND Window) override;
    void STDMETHODCALLTYPE Continue(HWND Window) override;
    void STDMETHODCALLTYPE Restart(HWND Window) override;
    void STDMETHODCALLTYPE Close(HWND Window) override;
    // Whether Close ran its close handlers and left the end of the process
    // to the program (ProgramEndsProcess).
    bool Closed() const { return closed_; }

    // IVEExceptionEx
    bool STDMETHODCALLTYPE GetReportReadyPending() override;
    uint32_t STDMETHODCALLTYPE GetPauseValue() override { return threadId_; }
    void STDMETHODCALLTYPE SetPhase(int Phase) override;
    bool STDMETHODCALLTYPE GetSent() override { return sent_; }
    void STDMETHODCALLTYPE SetSent(bool Value) override;
    bool STDMETHODCALLTYPE GetSaved() override { return saved_; }
    void STDMETHODCALLTYPE SetSaved(bool Value) override { saved_ = Value; }
    bool STDMETHODCALLTYPE FirstReportReady() override;
    bool STDMETHODCALLTYPE FirstAutoSave() override;
    bool STDMETHODCALLTYPE SendReport(const TSendRequest& Request, bool Background, DWORD PreviousWaitMs) override;
    bool STDMETHODCALLTYPE WaitForSend(DWORD TimeoutMs) override;

    // The report's copy on the disk while its dialog is up (KeepReportOnDisk).
    TPendingReport& PendingReport() { return pending_; }

    // The closing steps left to the report's sends in the background
    // (FinishBugReport without waiting for them): true when one runs; the
    // last of them to end closes the report then, as a send in the
    // foreground does before it closes it (the automatic save of a report
    // not sent, then its pending copy), and the report stays on the disk as
    // a pending copy meanwhile. False: none runs, the caller closes it.
    bool CloseAfterSends();
    // The program ends before the sends did: the closing steps left to them
    // are taken now, with the report as one not sent.
    void CloseWithoutSends();

    // IVEHandlerReport
    IVEException* STDMETHODCALLTYPE GetExceptionIntf() override { return this; }
    TIVESettings* STDMETHODCALLTYPE GetSettings() override { return this; }
    bool STDMETHODCALLTYPE GetWantsCompleteReport() override { return GetReportReadyPending(); }
    void STDMETHODCALLTYPE CompleteBugReport() override { GetBugReportEx(true); }
    void STDMETHODCALLTYPE SetFieldValue(const std::string& Name, const std::string& Value) override;
    void STDMETHODCALLTYPE SetSectionValue(const std::string& Name, const std::string& Value) override;

    // Stops the completion of the slow sections at its next check; what is
    // not computed by then is left out of the report.
    void AbortBugReport() { abort_ = 1; }
    // Whether the slow sections are complete.
    bool IsComplete() const { return complete_; }
    // Whether report-ready callbacks are registered (of either kind).
    bool HasReportReadyCallbacks();

    // Collects the report and starts its completion (NewException).
    void Start();

protected:
    bool ScreenshotWanted() override { return screenShotWanted_; }
    void BugReportSavedSilently() override { saved_ = true; }
    void* GetInterface(REFIID iid) override;

private:
    // TFieldsOwner
    void FieldsBusy(bool Busy) override;
    void FieldsChanged() override;

    void ApplyClassGroup();
    void FinishSections();
    void ComputeSections(bool ShowProgress);
    static DWORD WINAPI BackgroundProc(void* Self);
    void TellReportReady();
    HWND DialogWindow(HWND Window);
    bool StageOneHandled(HWND Window, uint8_t Action);

    // from the request
    uint8_t kind_;
    int phase_ = 1;
    bool canContinuePossible_, canContinue_;
    const void* exceptObject_;
    const std::type_info* exceptType_;
    uint32_t exceptAddress_;
    DWORD threadId_;
    uint32_t stackPointer_, framePointer_;
    CONTEXT context_{};
    bool hasContext_ = false;
    uint8_t source_;
    uint32_t extra1_, extra2_;
    const void* preStack_;
    bool background_;
    DWORD hiddenThreadId_;
    std::string className_, message_;
    SYSTEMTIME created_{};

    // the report
    rtl::CriticalSection lock_;          // text, counter, flags below
    rtl::CriticalSection completeLock_;  // one completion on a calling thread at a time
    rtl::TIntfRef<IVEFields> header_, sections_;
    TBugReportData data_;
    uint64_t changeCount_ = 0;
    std::string cache_;
    bool hasCache_ = false;
    bool hasUserText_ = false;
    std::string userText_;
    uint32_t crc_[3] = {0, 0, 0};
    volatile bool complete_ = false;
    volatile uint8_t abort_ = 0;
    HANDLE bgThread_ = nullptr;
    rtl::TIntfRef<IProgressAlert> progress_;
    LONG progressShown_ = 0;

    // from the class group
    volatile bool reportWanted_ = true, screenShotWanted_ = false, handlersWanted_ = true;
    volatile bool screenShotAttached_ = false;
    volatile int dialogKind_ = 0;
    std::string assistantName_;

    rtl::CriticalSection shotLock_;
    rtl::TIntfRef<INVBitmap> screenShot_;
    volatile LONG busy_ = 0;
    volatile LONG closePending_ = 0;
    HWND closeWindow_ = nullptr;
    volatile bool closed_ = false;
    bool dialogShown_ = false;
    volatile bool sent_ = false, saved_ = false;
    TPendingReport pending_;
    volatile LONG firstReportReady_ = -1, firstAutoSave_ = -1;

    // The send thread of the report's latest background send, and how many
    // have been kept: a wait knows whether the one it waited for is still
    // the one kept. The sends in the background that run, and whether the
    // last of them closes the report.
    rtl::CriticalSection sendLock_;
    rtl::KernelHandle sendThread_;
    uint32_t sendCount_ = 0;
    uint32_t sendsRunning_ = 0;
    bool closeAfterSends_ = false;

    void BackgroundSendEnded();
};

// Makes the exception object and collects its report (see the lifecycle
// above); the caller owns the one reference.
rtl::TIntfRef<TIVEException> NewException(const TExceptionParams& Params);

// The closing steps of one exception: fetch the complete report when
// report-ready callbacks are registered or a stage-0 handler of phase 4
// waits for it; with WaitForSend wait for the object's send thread to end,
// at most the delivery limits' finish wait (a report still on its way then
// counts as not sent), without it leave the rest to a send in the
// background that runs (CloseAfterSends); the automatic save (of a report
// not sent); then the report's pending copy goes, or, when the save failed,
// the complete report is kept as a pending copy (made now in a program that
// showed no dialog) for a later start to save.
void FinishBugReport(TIVEException& Exception, bool WaitForSend);
// At the program's end: waits until the reports' sends in the background
// have ended, at most the delivery limits' finish wait; the closing steps
// of the reports left to sends that have not ended by then are taken at
// once (CloseWithoutSends).
void FinishSendsInBackground();
// "AutoSave": appends the report to the bug-report file once per object
// (with "AutoSaveIfNotSent" only with NotSentOnly and a report not sent),
// unless a stage-1 handler takes the save over. False only when a save was
// made and failed.
bool AutoSaveBugReport(TIVEException& Exception, bool NotSentOnly);
// Before a dialog waits for the user: with "AutoSave", the report goes to
// the disk as a pending copy (TPendingReport), rewritten once the report is
// complete, so that a program that ends meanwhile (killed, say) loses no
// report: its next start saves it. FinishBugReport, or a send with
// "AutoSaveIfNotSent", removes the copy.
void KeepReportOnDisk(TIVEException& Exception);
// The engine's report-ready routine for "AutoSend" and "AutoClip": on the
// complete report, once per object, sends it (silently; in the background
// as "SendInBackgr" says, after a previous send of the object or the finish
// wait), then puts it on the clipboard with "AutoClip", else removes itself.
void ReportReadyAutoActions(bool Complete, const std::string& BugReport, IVEException* Exception);

}  // namespace crashreport
