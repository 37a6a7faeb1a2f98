// Registered handlers of the crash reporter and the output of its assistants.
//
// Applications may register handlers in three stages: exception handlers
// (stage 0, called in each phase of an exception's processing; they may mark
// it handled), action handlers (stage 1, called before a report action such
// as send, save, print, continue, restart or close; they may take the action
// over) and notification handlers (stage 2, called after the fact). Each is a
// plain procedure or a method of an object, and runs either on the thread
// that handles the exception (flags 0) or synchronised into the main thread
// (any other flags; flags 2 also lets it run in the handling thread when the
// main thread does not answer). This unit keeps the six lists, calls the
// handlers of a stage, runs the assistants that the settings bind to the
// send, save and print actions, and writes what the user entered in an
// assistant into the report.
//
// The lists are filled by a registration interface of the engine; this unit
// only reads them (tests fill them directly under the lock).
//
// Lifecycle: InitHandlerLists makes the lists' lock at start-up and
// FinalizeHandlerLists clears the lists and deletes it at unload.
// RegisterHandlerMessage runs on the main thread at start-up (which makes
// that thread the one handlers are synchronised into) and
// UnregisterHandlerMessage at shutdown.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crashreport/support/voskNVAssistant.h"
#include "crashreport/support/voskNVBitmap.h"

namespace crashreport {

class TIVESettings;
// The exception object's own interface, handed to registered handlers.
struct IVEException;

// What the handler calls, the assistant output and the built-in assistant
// pages need of a report's exception object. The exception object answers
// it through QueryInterface (it is also the data of the assistants it runs).
struct IVEHandlerReport : public IUnknown {
    // The interface handed to registered handlers.
    virtual IVEException* STDMETHODCALLTYPE GetExceptionIntf() = 0;
    // The exception object's settings (the object itself): read and written
    // by name, its assistants and their kept values.
    virtual TIVESettings* STDMETHODCALLTYPE GetSettings() = 0;
    // 1, 2, 3, or 4 once the dialog has been shown.
    virtual int STDMETHODCALLTYPE GetPhase() = 0;
    // 1: a report of a frozen main thread.
    virtual int STDMETHODCALLTYPE GetKind() = 0;
    virtual bool STDMETHODCALLTYPE GetHandlersWanted() = 0;
    // Whether a report-ready routine wants the complete report.
    virtual bool STDMETHODCALLTYPE GetWantsCompleteReport() = 0;
    // Fetches the bug report text, waiting until it is complete.
    virtual void STDMETHODCALLTYPE CompleteBugReport() = 0;
    // Report header fields and sections; a name already present is replaced.
    virtual void STDMETHODCALLTYPE SetFieldValue(const std::string& Name, const std::string& Value) = 0;
    virtual void STDMETHODCALLTYPE SetSectionValue(const std::string& Name, const std::string& Value) = 0;
    // The report's screenshot (nil: none) and whether it will be attached.
    virtual rtl::TIntfRef<INVBitmap> STDMETHODCALLTYPE GetScreenShot() = 0;
    virtual void STDMETHODCALLTYPE SetScreenShot(INVBitmap* Bitmap) = 0;
    virtual bool STDMETHODCALLTYPE GetScreenShotAttached() = 0;
};

// Stages and the actions of stage 1.
enum : uint8_t { kStageException = 0, kStageAction = 1, kStageNotification = 2 };
enum : uint8_t {
    kActionSend = 0,
    kActionSave = 1,
    kActionPrint = 2,
    kActionAfterSendAssistant = 3,
    kActionAfterSaveAssistant = 4,
    kActionAfterPrintAssistant = 5,
    kActionShowBugReport = 6,
    kActionHelp = 7,
    kActionContinue = 8,
    kActionRestart = 9,
    kActionClose = 10,
};

// Handler routines. Stages 0 and 2: (exception, var handled); stage 1:
// (action, exception, var handled). A method gets its object first.
using TExceptHandlerProc = void (*)(IVEException* Exception, bool& Handled);
using TActionHandlerProc = void (*)(uint8_t Action, IVEException* Exception, bool& Handled);
using TExceptHandlerMethod = void (*)(void* Object, IVEException* Exception, bool& Handled);
using TActionHandlerMethod = void (*)(void* Object, uint8_t Action, IVEException* Exception, bool& Handled);

#pragma pack(push, 1)
// One entry of a procedure list: flags, phase (stage 0 only), the routine
// (of the stage's procedure type).
struct THandlerProcEntry {
    uint8_t Flags;
    uint8_t Phase;
    void* Proc;
};
// One entry of a method list: flags, phase, the code (of the stage's method
// type) and the object.
struct THandlerMethodEntry {
    uint8_t Flags;
    uint8_t Phase;
    void* Code;
    void* Object;
};
// A stage's call, handed to the main thread when it is synchronised.
struct THandlerRequest {
    uint8_t Stage;
    uint8_t Action;
    IVEHandlerReport* Exception;
    uint8_t Handled;
    uint8_t Synchronized;
    uint8_t SecondPass;
};
#pragma pack(pop)

// The six lists, indexed by stage; changed only under HandlerListLock.
struct THandlerLists {
    std::vector<THandlerProcEntry> Procs[3];
    std::vector<THandlerMethodEntry> Methods[3];
};
THandlerLists& HandlerLists();
// The lock of the lists; nil before InitHandlerLists and after
// FinalizeHandlerLists.
CRITICAL_SECTION* HandlerListLock();
void InitHandlerLists();
void FinalizeHandlerLists();

// Runs the handlers of the request's stage (copies of the lists, so that a
// handler may unregister itself). Answers whether at least one was called.
bool RunHandlers(THandlerRequest& Request);
// Whether the stage has a handler that must run in the main thread for the
// request (stage 0: in the exception's phase). False without the lock.
bool NeedsMainThread(uint8_t Stage, const THandlerRequest& Request);
// Whether any handler of the stage is registered.
bool StageHasHandlers(uint8_t Stage);
// Whether a stage-0 handler for phase 4 (after the dialog) is registered.
bool HasPhase4ExceptionHandler();
// Whether RunHandlers is running on the main thread now.
bool HandlersRunOnMainThread();

// The main thread's answer to handler requests, on its hidden message window:
// WParam 0 runs RunHandlers for the request in LParam, any other WParam only
// proves the thread alive; Result 777 in any case.
void MainThreadHandlerMessage(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam, LRESULT& Result);
// Registers it on the calling thread's message window (the main thread's,
// at start-up); answers the message number (0 when it failed).
UINT RegisterHandlerMessage();
void UnregisterHandlerMessage();

// Calls the handlers of a stage for a report: in this thread, then (when
// the report is not handled or nobody was called, and a handler wants it)
// synchronised into the main thread after a liveness check of 1500 ms, or,
// when the main thread does not answer (or is the frozen one), the handlers
// flagged 2 here. For the send, save and print actions not taken over, the
// assistant that the settings name runs modally over Window: completed, its
// values go into the report; cancelled, the action counts as handled; then
// the follow-up action (3, 4, 5) goes to the handlers.
void CallHandlers(HWND Window, uint8_t Stage, uint8_t Action, bool& Handled, IVEHandlerReport* Report);

// Installs the assistant's side of the settings' assistants (reading and
// writing the values of their pages, loading an assistant from the names of
// its pages; an exception object's report becomes the pages' data).
void InstallAssistantAccess();

// Writes the values of every continued page of the assistant into the
// report: an edit with an output name and text as the field of that name
// (or, with output type 1 and more than one line, as the section of that
// name), a check box with an output name as the field of that name, "yes"
// or "no".
void WriteAssistantOutput(INVAssistant* Assistant, IVEHandlerReport* Report);

}  // namespace crashreport

__CRT_UUID_DECL(crashreport::IVEHandlerReport, 0x5D0C2A61, 0x8E1F, 0x4B7A, 0x9C, 0x3E, 0x27, 0x41, 0xB5, 0x6A, 0xD0,
                0x19)
