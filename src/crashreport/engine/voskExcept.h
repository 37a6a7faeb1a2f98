// The crash reporter's engine: what runs when the module that carries it is
// loaded and unloaded, and the handler thread that exceptions are handed to.
//
// Start-up (InitializevoskExcept, from the module's unit start-up, under the
// loader lock): takes over a restart hand-over, clears the reporter's
// temporary folder, notes the start time and reads this module's settings.
// Without a settings resource that is all: the engine stays passive (no
// shared block, no thread, no hook). With valid settings it attaches the
// process's thread-name block (the first module registers the main thread
// as "main thread"); when they enable the reporter it also makes the
// reporter's own heap (voskExceptHeap: the engine's threads allocate there,
// never from the program's heap), installs the
// process's unhandled-exception filter, starts the handler thread (an
// anonymous pipe carries one 56-byte ExceptionRequest at a time), the
// report watch (below, HandleException) and the
// freeze watch ("CheckFreeze"), keeps a memory reserve for reports made
// when memory ran out, and, with "AutoSave", when ended processes of the
// program left reports pending for the bug-report file of these settings,
// starts a thread that saves them (RecoverPendingReports): off the loader
// lock, once the start-up is done. The program's normal end (a return from
// main, exit(), ExitProcess) waits for the reports' sends in the background
// first (HookProcessEnd, FinishSendsInBackground). Any failure on the way leaves the engine passive; the
// only refusal is a module file that fails its checksum ("CheckFileCrc"):
// the user is told and the module does not load.
//
// Every exception path (the unhandled-exception filter, the freeze watch,
// the runtime hooks) ends in HandleException, which hands the exception to
// the handler thread; there ProcessException makes the exception object
// with its report, runs the registered handlers, the dialog and the
// automatic actions, and continues, restarts or closes the program.
//
// Unload (FinalizevoskExcept) undoes what start-up did, in reverse, and
// leaves no thread or window of the engine behind.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "crashreport/engine/voskExceptActions.h"
#include "crashreport/engine/voskExceptKinds.h"
#include "crashreport/engine/voskExceptOsExceptions.h"
#include "rtl/Exceptions.h"

namespace crashreport {

class TIVEException;
class TIVESettings;

#pragma pack(push, 4)
// One exception on its way to the handler thread. Byte values occupy the low
// byte of their 32-bit field.
struct ExceptionRequest {
    HANDLE Event;        // manual reset, set when handled; nil in the stop record
    DWORD ThreadId;      // the raising thread
    uint32_t Kind;       // 0 unhandled, 1 frozen main thread, 2 handled by the program
    void* ExceptObject;  // the exception object, or nil
    void* ExceptAddress;
    uint32_t CanContinue;  // the program can go on afterwards
    uint32_t StackPointer;
    uint32_t FramePointer;
    CONTEXT* Context;        // the thread's processor context, or nil
    std::string* ReportOut;  // receives the whole report text, or nil
    uint32_t Source;         // which hook reported it
    uint32_t Extra1;
    uint32_t Extra2;
    void* PreStack;  // stack candidates of a C++ throw, or nil
};
#pragma pack(pop)
static_assert(sizeof(ExceptionRequest) == 56);

// Module start-up and unload. A second start-up call without an unload in
// between does nothing. False: the module must not load (its file is damaged;
// the user has been told).
bool InitializevoskExcept(HMODULE Module);
void FinalizevoskExcept();

// Whether the reporter started enabled (and has not been stopped).
bool EngineEnabled();
// Whether the engine lives in a runtime package of the application.
bool PackageMode();
// The times of the last exceptions (newest first), handed on across a restart.
TExceptionHistory& ExceptionTimeHistory();
// The settings object of the engine's own module (nil while passive).
TIVESettings* ModuleSettings();
// The freeze watch's interval ("FreezeTimeout" in milliseconds) taken at
// start-up; 0 when the watch does not run.
uint32_t FreezeInterval();

// The handler thread: highest priority, hidden from reports. It reads one
// request at a time from its pipe and has it served by a thread of its own
// (hidden too), which holds a reference to this module while it runs
// ProcessException, sets the request's event and wakes the requesting
// thread's message loop with an empty message (message 0); the handler
// thread waits for that worker before it reads the next request, at most
// the module work wait (a report still open then is served beside). Stopping
// sets its stop event, sends a stop record and closes the pipe, and waits
// a bounded time: the handler thread is then idle or about to be, and a
// worker that is still busy is left to finish (its module reference keeps
// the code it runs loaded). No thread is ended by force.
bool StartHandlerThread();
void StopHandlerThread();
// The handler thread's id; 0 while none runs.
DWORD HandlerThreadId();
// Whether the calling thread is the handler thread or is handling a request
// (a request's worker, or a raising thread that handles its own).
bool OnHandlerThread();
// Writes the request into the handler thread's pipe; true when all 56 bytes
// went in (the caller may then wait for the request's event).
bool WriteExceptionRequest(const ExceptionRequest& Request);
// Handles one request (on the handler thread, or inline on the raising
// thread when there is none): the exception object and its report; kind 2
// goes to the stage-2 handlers only; otherwise the stage-0 handlers in
// phases 1 to 3, the automatic save, send and clipboard, the dialog (a
// console program's too, which writes to the console), and then continue,
// restart or close: a continuable exception of a program with a user
// interface as the dialog decided, otherwise by "AutoClose" and
// "AutoRestart" (AutoActionDue).
void ProcessException(ExceptionRequest& Request);

// The one entry of every exception path (filters, runtime hooks, the freeze
// watch): hands the exception to the handler thread and waits until it has
// been handled. Kind 0 unhandled, 1 frozen main thread, 2 handled by the
// program. A zero stack or frame pointer is replaced by the caller's own.
// ReportOut, when given, receives the whole report text (web-extension
// mode). Always 0.
//
// In order: nothing on the handler thread, nor on the main thread while it
// runs the engine's own handler calls; the memory reserve is freed; an
// object that is not a plausible object is dropped; an EAbort (or derived)
// makes no report (a program that cannot go on is closed); otherwise one
// request goes into the handler thread's pipe and the caller waits for it
// (the main thread dispatching its messages meanwhile; should its message
// loop end, it still waits, since the request points into its stack). The
// wait has a bound: the report's work wait (ModuleWorkWait), of which the
// time a report waits for the user or a send in the foreground (which has
// its own deadline) does not count. A report not done by
// then is stuck (its work may wait for a lock the caller holds: the heap's
// it faulted in), and the program ends with the exception's exit code (its
// code for an operating-system exception, else 1); a report of a frozen
// main thread is left to finish instead. The thread of an unhandled
// exception (kind 0) is also watched from its first step on by the report
// watch, an engine thread that ends the program the same way when no
// report has ended for that long, wherever the thread waits (on its way to
// the handler thread too: for the loader lock, say, held by a thread that
// waits for the heap the raising thread faulted in). Until its report is
// done the caller allocates from the reporter's heap (voskExceptHeap). With
// no handler thread, or while the calling thread owns the loader lock, the request is run
// on the calling thread. The freeze watch is paused meanwhile. Afterwards,
// when stage-2 handlers are registered, the message of a reported
// VoskException or Exception becomes a single NUL, and the memory reserve
// is made again (also after an EAbort). Nothing raises out of it.
uint32_t HandleException(uint8_t Kind, void* ExceptObject, void* ExceptAddress, bool CanContinue, uint32_t StackPointer,
                         uint32_t FramePointer, CONTEXT* Context, uint8_t Source, uint32_t Extra1, uint32_t Extra2,
                         std::string* ReportOut);
// What the runtime hooks add to an exception's way, set by them at start-up
// (each member may be nil; nil as a whole: nothing to add).
struct TRuntimeExceptionHooks {
    // Completes what the caller of HandleException gave, before anything
    // else: the object and address of the thread's current runtime
    // exception where they are missing, the thrown object, throw address
    // and pre-stack of a C++ exception, the context saved for this very
    // exception.
    void (*CompleteExceptionInfo)(void*& ExceptObject, void*& ExceptAddress, CONTEXT*& Context,
                                  void*& PreStack) = nullptr;
    // Clears what the runtime keeps of the thread's current exception, once
    // HandleException is done with it (also after an EAbort).
    void (*ClearThreadExceptionState)() = nullptr;
    // The address the report gives for an exception (on the handler
    // thread, before the report is made).
    void* (*AdjustExceptionAddress)(void* ExceptAddress) = nullptr;
};
void SetRuntimeExceptionHooks(const TRuntimeExceptionHooks* Hooks);

// HandleException for an operating-system exception (kind 0): the record
// becomes an object of its class (EAccessViolation, EDivByZero, ...), the
// context gives the registers.
void ReportOsException(const EXCEPTION_POINTERS& Pointers, bool CanContinue, uint8_t Source);

// Whether an automatic action whose setting ("AutoClose", "AutoRestart") is
// Setting is due now: 0 never, 1 always, n >= 2 when the last ten
// exceptions all came within the last n seconds.
bool AutoActionDue(int32_t Setting);
// The engine's dialog routine (TExceptionEngine::ShowDialog): the exception
// dialog (ShowExceptionDialog) with the engine's state as its delegate.
void ShowEngineDialog(TIVEException& Exception);
// Web-extension mode: the report text goes back to the extension's request
// (ReportOut) instead of a dialog. Set by the runtime hooks that find the
// extension's entry.
void SetWebExtensionMode(bool On);
bool WebExtensionMode();

// The memory reserve: four regions of 4 MB reserved and four of 512 KB
// committed, all without access, freed so that a report can be made when
// memory ran out and made again afterwards; changed under the engine's
// lock (any thread may raise an exception).
void AllocateMemoryReserve();
void ReleaseMemoryReserve();
// The number of reserve regions that exist now (0 to 8).
int MemoryReserveRegions();

// The engine's unhandled-exception filter. A thread other than the main one
// may end alone after its report, unless it faulted inside the system's
// heap, loader and lock code (ntdll.dll), where it may hold a lock that no
// other thread would get again: the program can't go on then.
LONG WINAPI EngineExceptionFilter(EXCEPTION_POINTERS* Pointers);
// The freeze watch's report of a frozen main thread.
void ReportFrozenMainThread(DWORD MainThreadId);

}  // namespace crashreport
