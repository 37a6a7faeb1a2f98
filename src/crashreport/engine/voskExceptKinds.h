// The engine's named values that several units share: what an exception
// report is about (its kind), which path reported it (its source), how far
// its handling has come (its phase), which dialog it shows (its class
// group's "ShowCfg"), and the exit codes with which the reporter ends a
// program.
#pragma once

#include <windows.h>

#include <cstdint>

namespace crashreport {

// Kinds of an exception request and its report (IVEException::GetKind).
enum : uint8_t {
    kKindUnhandled = 0,  // an exception the program does not handle
    kKindFrozen = 1,     // the freeze watch's report of a frozen main thread (or a process report)
    kKindHandled = 2,    // an exception the program handles; stage-2 handlers only
};

// Which path reported an exception (the request's Source).
enum : uint8_t {
    kSourceFreezeWatch = 1,
    kSourceCppTermination = 2,
    kSourceShowException = 3,
    kSourceAppShowException = 4,
    kSourceAppHandleException = 5,
    kSourceExceptionHook1 = 6,
    kSourceExceptionHook2 = 7,
    kSourceSynchronize = 10,
    kSourceRuntimeError = 11,
    kSourceRuntimeThread = 13,
    kSourceOsException = 14,
    kSourceHandledException = 15,
    kSourceHookedThread = 16,
};

// Phases of an exception object's handling (IVEException::GetPhase); the
// stage-0 handlers are called in each.
enum : int {
    kPhaseMade = 1,         // the object and its report's first part are made
    kPhaseCollected = 2,    // the other threads paused, the screenshot and report taken
    kPhaseBeforeEnd = 3,    // before the dialog and the automatic actions
    kPhaseDialogShown = 4,  // phase 3 once the dialog has been shown
};

// Dialogs of an exception (IVEException::GetDialogKind).
enum : int {
    kDialogBox = 0,        // the exception box with its buttons
    kDialogAssistant = 1,  // the class group's report assistant (else the box)
    kDialogOkDetails = 2,  // the box with OK and Details
    kDialogOk = 3,         // the box with OK
    kDialogNone = 4,       // no dialog (and above)
};

// Exit codes of a program that the reporter ends.
constexpr UINT kExitClosed = 1;     // the close action, or a damaged program file
constexpr UINT kExitRestarted = 2;  // the restart action, after starting the new instance

}  // namespace crashreport
