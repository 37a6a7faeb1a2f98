// The crash reporter's test hosts: a console and a windowed program that
// load a library carrying the reporter and run the steps of their command
// line in order, on their main thread:
//
//   [--lib PATH] [--out FILE] STEP...
//
// PATH is the library (default: Launcher.dll beside the host); every result
// line goes to FILE (appended) and, for the console host, to its output.
// Steps:
//   load             loads the library: "load=ok", or "load=failed error=N"
//   also PATH        loads another library, as "load" does
//   unload           frees the library loaded last and waits for the
//                    threads that came with it to end: "unload=ok" (or
//                    "unload=ok threads-left=N")
//   state            "state threads=N windows=N threadnames=0|1
//                    settingsblock=0|1 filter=host|other": the process's
//                    threads, its top-level windows, whether the reporter's
//                    shared blocks exist, whether the unhandled-exception
//                    filter is still the one the host installed at start
//   trace N          calls voskTraceProcess(N) of the library loaded last:
//                    "trace=done"
//   squat            takes the name of the reporter's thread-name block with
//                    an object of another kind, so that the reporter cannot
//                    make the block: "squat=ok"
//   wait NAME        sets the event NAME.ready and waits (pumping messages,
//                    at most a minute) for NAME.go: "wait=done" or
//                    "wait=timeout"
// The host ends with exit code 0 after its last step.
#pragma once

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
// the library gave it back.
void InstallHostFilter();

}  // namespace crashhost
