// The crash reporter's engine: what runs when the module that carries it is
// loaded and unloaded, and the handler thread that exceptions are handed to.
//
// Start-up (InitializevoskExcept, from the module's unit start-up, under the
// loader lock): takes over a restart hand-over, clears the reporter's
// temporary folder, notes the start time and reads this module's settings.
// Without a settings resource that is all: the engine stays passive (no
// shared block, no thread, no hook). With valid settings it attaches the
// process's thread-name block (the first module registers the main thread
// as "main thread"); when they enable the reporter it also installs the
// process's unhandled-exception filter, starts the handler thread (an
// anonymous pipe carries one 56-byte ExceptionRequest at a time) and the
// freeze watch ("CheckFreeze"), and keeps a memory reserve for reports made
// when memory ran out. Any failure on the way leaves the engine passive; the
// only refusal is a module file that fails its checksum ("CheckFileCrc"):
// the user is told and the module does not load.
//
// Unload (FinalizevoskExcept) undoes what start-up did, in reverse, and
// leaves no thread or window of the engine behind.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "crashreport/engine/voskExceptActions.h"

namespace crashreport {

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
// request at a time from its pipe, runs ProcessException, sets the
// request's event and wakes the requesting thread's message loop with an
// empty message (message 0). Stopping sends a stop record and closes the
// pipe, waits a bounded time and ends the thread in any case.
bool StartHandlerThread();
void StopHandlerThread();
// The handler thread's id; 0 while none runs.
DWORD HandlerThreadId();
// Writes the request into the handler thread's pipe; true when all 56 bytes
// went in (the caller may then wait for the request's event).
bool WriteExceptionRequest(const ExceptionRequest& Request);
// Handles one request (on the handler thread, or inline on the raising
// thread when there is none).
void ProcessException(ExceptionRequest& Request);

// The one entry of every exception path (filters, runtime hooks, the freeze
// watch): hands the exception to the handler thread and waits until it has
// been handled. Kind 0 unhandled, 1 frozen main thread, 2 handled by the
// program. A zero stack or frame pointer is replaced by the caller's own.
// ReportOut, when given, receives the whole report text. Always 0.
uint32_t HandleException(uint8_t Kind, void* ExceptObject, void* ExceptAddress, bool CanContinue,
    uint32_t StackPointer, uint32_t FramePointer, CONTEXT* Context, uint8_t Source, uint32_t Extra1,
    uint32_t Extra2, std::string* ReportOut);

// The memory reserve: four regions of 4 MB reserved and four of 512 KB
// committed, all without access, freed so that a report can be made when
// memory ran out and made again afterwards.
void AllocateMemoryReserve();
void ReleaseMemoryReserve();
// The number of reserve regions that exist now (0 to 8).
int MemoryReserveRegions();

// The engine's unhandled-exception filter.
LONG WINAPI EngineExceptionFilter(EXCEPTION_POINTERS* Pointers);
// The freeze watch's report of a frozen main thread.
void ReportFrozenMainThread(DWORD MainThreadId);

}  // namespace crashreport
