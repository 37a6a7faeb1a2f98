// The crash reporter's test hosts: a console and a windowed program that
// load a library carrying the reporter and run the steps of their command
// line in order, on their main thread:
//
//   [--lib PATH] [--out FILE] [--debugger] STEP...
//
// PATH is the library (default: Launcher.dll beside the host; the same code
// without the reporter's settings is passive\Launcher.dll); every result
// line goes to FILE (appended) and, for the console host, to its output.
// --debugger takes the host's own unhandled-exception filter away again, so
// that an exception nobody handles goes to the system's debugger.
// Steps of this file:
//   load             loads the library: "load=ok", or "load=failed error=N"
//   also PATH        loads another library, as "load" does
//   unload           frees the library loaded last and waits for the
//                    threads that are new since its load (those that came
//                    with it and those it started) to end: "unload=ok" (or
//                    "unload=ok threads-left=N")
//   lockedload       "load" and "unload" while the host holds the loader
//                    lock across both, so that no thread the library starts
//                    at its load runs before it is gone: their lines, or
//                    "lock=failed"
//   state            "state threads=N windows=N threadnames=0|1
//                    settingsblock=0|1 restart=0|1 filter=host|other": the
//                    process's threads, its top-level windows, whether the
//                    reporter's shared blocks and a restart hand-over for this
//                    process exist, whether the unhandled-exception filter is
//                    still the one the host installed at start
//   trace N          calls voskTraceProcess(N) of the library loaded last:
//                    "trace=done"
//   squat            takes the name of the reporter's thread-name block with
//                    an object of another kind, so that the reporter cannot
//                    make the block: "squat=ok"
//   wait NAME        sets the event NAME.ready and waits (pumping messages,
//                    at most a minute) for NAME.go: "wait=done" or
//                    "wait=timeout"
// The faults and the other reporter scenarios are steps of FaultScenarios.cpp
// (see there); further files add theirs with a TStepRegistration.
//
// Without --debugger, an exception that reaches the host's own
// unhandled-exception filter (none of the reporter's filters took it) ends
// the host with exit code 42 after the line "fault=host-filter
// code=XXXXXXXX". Otherwise the host ends with exit code 0 after its last
// step (100 for a command line it does not understand).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace crashhost {

// Result lines also go to the standard output.
void SetConsoleOutput(bool Console);
void Output(const std::string& Line);

// Takes the options off the arguments; answers the steps.
std::vector<std::string> ParseCommandLine(int Argc, char** Argv);
// Runs the steps; false when the command line is not understood.
bool RunSteps(const std::vector<std::string>& Steps);

// The filter the host installs at start, so that "state" can tell whether
// the library gave it back, and so that an exception nobody else takes is
// told.
void InstallHostFilter();

// A step: its name, the number of arguments it takes from the command line,
// and what it runs with them.
using TStepProc = void (*)(const std::vector<std::string>& Args);
// A file's steps register themselves with a static object of this type.
struct TStepRegistration {
    TStepRegistration(const char* Name, int ArgCount, TStepProc Proc);
};

// What the steps share.
// The folder of the host's executable, with its trailing backslash.
std::string HostFolder();
// "$" and the process id in lower-case hexadecimal, as the reporter's named
// objects carry it.
std::string ProcessSuffix();
// "$" and Value in lower-case hexadecimal.
std::string HexId(DWORD Value);
// Eight upper-case hexadecimal digits.
std::string Hex8(DWORD Value);
// The library loaded last by the steps; nil when none.
HMODULE LoadedLibrary();
// Its export voskTraceProcess (ordinal 1); nil when none.
using TTraceProcess = LONG(__stdcall*)(LONG MaxLen);
TTraceProcess TraceExport();
// Waits for Event while the thread's messages go on being dispatched; false
// after TimeoutMs or when the loop is told to quit.
bool PumpUntil(HANDLE Event, DWORD TimeoutMs);

}  // namespace crashhost
