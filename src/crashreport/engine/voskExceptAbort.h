// The abort path of the process's C runtime, where the C++ runtimes of the
// program's own modules end: a C++ exception that no handler takes (the
// runtime's search for a handler fails; a GCC runtime, linked into a module
// or as libstdc++-6.dll, then calls its terminate handler, which calls the C
// runtime's abort). The runtime inside the module that carries the reporter
// has a terminate handler the reporter sets; the others are reached here.
//
// InstallAbortHooks puts a hook in place of "abort" of msvcrt.dll in the
// import tables of every module loaded but the reporter's own, and a SIGABRT
// handler into msvcrt.dll (for modules loaded later and for a raise of
// SIGABRT). Either finds, on the calling thread's stack as abort leaves it,
// the exception in flight: the runtime's throw routine was called with the
// thrown object and its type, and nothing has been unwound, so the return
// address of that call (the throw site), the object and its type lie side by
// side. The object's header says that it is a GCC runtime's exception that
// its runtime has taken for handling. Its class and message are read from
// the runtime's type information and the object, through safe reads only
// (the message of a class not derived from runtime_error or logic_error is
// its what(), called under a structured-exception guard). Then the reporter
// given at installation is told, and the runtime's abort goes on (the
// program ends as it would have). A SIGABRT handler that the program set
// before (or in place of ours) runs after the report: the reporter learns
// that it follows (ProgramHandlerFollows) and leaves the end to it. An
// exception the program handles itself never reaches abort: nothing on its
// way is touched.
//
// Lifecycle: installed at the engine's start-up with the runtime hooks,
// removed at unload (the import entries and the handler go back where they
// are still ours). No routine raises.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace crashreport {

// What abort was called with, as far as it could be found.
struct TAbortReport {
    // A C++ exception of a GCC runtime is in flight.
    bool Exception = false;
    std::string TypeName;  // its type, as the runtime names it (mangled)
    std::string Message;   // its message; empty when none could be read
    // Where the report's call stack starts: the throw call and the stack
    // and frame pointers there (the thrower's stack above the call's return
    // address, the thrower's frame); without a throw site the call of abort
    // (or of the SIGABRT handler) and its caller's frame.
    void* Address = nullptr;
    uint32_t StackPointer = 0;
    uint32_t FramePointer = 0;
    // The program has a SIGABRT handler of its own, which runs after the
    // report and ends the process as it chooses.
    bool ProgramHandlerFollows = false;
};
using TAbortReporter = void (*)(const TAbortReport& Report);

void InstallAbortHooks(HMODULE OwnModule, TAbortReporter Reporter);
void RemoveAbortHooks();
// The number of import entries the hook holds (0 when not installed).
int AbortHookEntries();

// The safe readers, also for tests. A thrown object of a GCC runtime that
// its runtime has taken for handling (the header in front of it is such an
// exception's, of the given type when Type is not 0): its type, and its
// message when one can be read.
bool ReadThrownException(uint32_t Object, uint32_t Type, TAbortReport& Report);
// Looks for the exception in flight on the stack from Low up to High:
// first a throw call's return address followed by its object and type,
// else any pointer to such an exception (or its unwinding header).
bool FindExceptionInFlight(uint32_t Low, uint32_t High, TAbortReport& Report);

}  // namespace crashreport
