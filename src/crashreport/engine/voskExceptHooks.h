// The crash reporter's hooks into the exception paths of this module's
// runtime and of the threads and windows of the library, each of which
// reports what it sees through HandleException (beside the engine's own
// unhandled-exception filter, voskExcept):
//
// - a vectored handler that records the last fault of each thread (its
//   context completes a later report of the same address) and names a thread
//   that a program names with the debuggers' convention (0x406D1388);
// - the runtime's terminate handler: an uncaught C++ exception with its class
//   and message, or an abnormal termination;
// - the runtime's error routines: a pure virtual call and the C runtime's
//   invalid-parameter handler;
// - a guard for window procedures and other callbacks of the library
//   (installed as the class library's callback guard) and for the threads
//   and work items the library starts: a C++ exception or an OS exception
//   that escapes the callback is reported and the callback left;
// - thread creation (CreateThread, QueueUserWorkItem) and message retrieval
//   (GetMessage, PeekMessage) in the library's import table: every thread
//   the library creates starts through one wrapper, which records its
//   creator and reports what escapes the thread; a thread paused while a
//   report is on screen waits in its next message retrieval;
// - the process's end (ExitProcess and the C runtime's exit in every other
//   module's import table): the engine lets the reports' sends in the
//   background end first;
// - the end of a catch block: an exception the program handled is reported
//   to the registered notification handlers (stage 2), when there are any.
//
// - the abort path of the C runtime (voskExceptAbort): an uncaught
//   exception of another C++ runtime of the program, with its class and
//   message, or an abnormal termination.
//
// Lifecycle: InstallRuntimeHooks, HookThreadCreation, HookMessageRetrieval
// and HookProcessEnd at the engine's start-up (in this order, the handler
// thread started between the first two); their removals at unload in
// reverse. A removal leaves alone a hook that someone else has replaced
// since. The hooks report through ReportException to the engine's entry
// point that InstallRuntimeHooks is given, which tests may route elsewhere
// (SetExceptionReporter).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "crashreport/engine/voskExceptKinds.h"

namespace crashreport {

// The text of an object raised that is no exception object of the runtime.
extern const char* const kUnknownExceptionText;

// ---------------------------------------------------------------------------
// Reporting

// HandleException's signature.
using TExceptionReporter = uint32_t (*)(uint8_t Kind, void* ExceptObject, void* ExceptAddress, bool CanContinue,
                                        uint32_t StackPointer, uint32_t FramePointer, CONTEXT* Context, uint8_t Source,
                                        uint32_t Extra1, uint32_t Extra2, std::string* ReportOut);
// What the hooks call in the engine, given when they are installed.
struct TEngineEntry {
    // The one entry of every exception path (HandleException); nil: the
    // hooks report nothing (unless a reporter is set).
    TExceptionReporter HandleException = nullptr;
    // Whether the calling thread is handling a report (no exception it
    // handles is offered to the notification handlers); nil: none is.
    bool (*OnHandlerThread)() = nullptr;
};
// Where the hooks report to instead of the engine's entry; nil: the entry.
void SetExceptionReporter(TExceptionReporter Reporter);
// Reports through the reporter, unless the calling thread is one of the
// engine's own (hidden) threads.
uint32_t ReportException(uint8_t Kind, void* ExceptObject, void* ExceptAddress, bool CanContinue, uint32_t StackPointer,
                         uint32_t FramePointer, CONTEXT* Context, uint8_t Source);

// Runs Body(Arg) so that nothing escapes it: a C++ exception, or an OS
// exception that no frame inside handles, is reported (Source, CanContinue)
// before the body's frames are left (those an OS exception cuts short run no
// destructors). A window that holds the mouse capture gets WM_CANCELMODE
// first. A stack overflow goes on to the unhandled-exception filter, which
// reports it from a thread of its own. False when something escaped.
bool RunReporting(void (*Body)(void*), void* Arg, uint8_t Source, bool CanContinue);
// The class library's callback guard (window procedures and other
// callbacks of the library): RunReporting, the program can continue.
bool GuardCallbackReporting(void (*Body)(void*), void* Arg);

// The context the vectored handler saved for the calling thread's last fault,
// when that fault was at Address; nil otherwise.
CONTEXT* LastFaultContext(const void* Address);

// ---------------------------------------------------------------------------
// Installation

// The vectored handler, the terminate handler, the runtime-error handlers,
// the throw records, the class library's callback guard, the handled
// exception notification and the abort path. RemoveRuntimeHooks takes them
// back in reverse.
void InstallRuntimeHooks(const TEngineEntry& Engine);
void RemoveRuntimeHooks();

// CreateThread and QueueUserWorkItem of kernel32 in the library's import
// table (every module's, when the executable carries the reporter).
void HookThreadCreation();
void UnhookThreadCreation();
bool ThreadHooksInstalled();

// The replacements themselves (kernel32's routines when not hooked): the
// thread or work item starts through the wrapper, which records the creator
// (its thread, the call's address and its call stack) in the thread-name
// table before the thread runs, reports what escapes the routine (source 16;
// the result is then -1, else the routine's own), and removes the thread's
// name record when it ends.
HANDLE WINAPI CreateThreadHook(LPSECURITY_ATTRIBUTES Security, SIZE_T StackSize, LPTHREAD_START_ROUTINE Start,
                               LPVOID Parameter, DWORD Flags, LPDWORD ThreadId);
BOOL WINAPI QueueUserWorkItemHook(LPTHREAD_START_ROUTINE Start, PVOID Context, ULONG Flags);

// GetMessageA/W and PeekMessageA/W of user32 in the same import tables:
// each first lets the pause feature hold the thread.
void HookMessageRetrieval();
void UnhookMessageRetrieval();

// ExitProcess of kernel32 and exit of the C runtime (msvcrt.dll, where a
// return from main ends too) in the import tables of every module loaded
// but the library's own: before the process ends, while its other threads
// still run, Ending runs once (not from inside a loader call), then the
// routine that was called. UnhookProcessEnd puts the routines back where
// the hooks are.
void HookProcessEnd(void (*Ending)());
void UnhookProcessEnd();
// The number of import entries the hook holds (0 when not installed).
int ProcessEndHookEntries();

// The floating-point reset of the runtime, which the runtime's own handlers
// make first; nothing until the engine's start routine has found it
// (SetFpuResetRoutine).
void ResetFpu();
void SetFpuResetRoutine(void (*Routine)());

}  // namespace crashreport
