// The process's threads and the engine's own threads: the ids of all threads
// of the process, opening a thread by its id, the creation of the reporter's
// own threads past its hook, the start and awaited end of an engine thread
// that the module's unload stops, and the start and end of one that may
// outlive the request that started it.
// No routine raises; failure is reported by the result.
#pragma once

#include <windows.h>

#include <vector>

namespace crashreport {

// The ids of all threads of the current process: through the toolhelp
// snapshot when kernel32 offers it, else through the native system process
// list. False when neither way gives a list.
bool EnumProcessThreads(std::vector<DWORD>& ThreadIds);
// The native way on its own (the fallback of EnumProcessThreads).
bool EnumProcessThreadsNative(std::vector<DWORD>& ThreadIds);

// A handle of the thread with the given access, or 0. Uses "OpenThread" of
// kernel32 when it exists, else "NtOpenThread" of ntdll (both looked up once).
HANDLE OpenThreadById(DWORD ThreadId, DWORD Access);
// The ntdll way on its own.
HANDLE OpenThreadByIdNative(DWORD ThreadId, DWORD Access);

// The start of an engine thread that a module's unload must be able to
// stop (the handler thread, the freeze watch). The engine starts them inside
// the module's load, under the loader lock, and a new thread can't run its
// first instruction before it gets that lock in turn: an unload that follows
// at once (it holds the lock) could wait for it in vain, and the thread would
// then start in a module that is gone. So such a thread starts at a gate
// outside the module's image, which lets it into its routine only while the
// gate is open; stopping it shuts a gate it has not passed yet, and the
// thread then ends at the gate (exit code 0) whenever it gets to run.
struct TThreadGate;
// Creates the thread of Routine(Param), suspended, behind a gate of its own,
// past the reporter's hook of thread creation (CreateReporterThread): its
// handle and its gate, both nil when it could not be made.
HANDLE StartGatedThread(LPTHREAD_START_ROUTINE Routine, void* Param, DWORD* ThreadId, TThreadGate*& Gate);

// The end of an engine thread, which a module's unload must be able to wait
// for. A thread's exit waits for the loader lock (for the other modules'
// thread-detach calls), which the unload holds while it waits; so the unload
// waits only until the thread has left this module's code for good: it has
// marked itself as leaving (Leaving) and runs inside the system's ExitThread,
// which returns nowhere. The thread then ends by itself once the unload is
// done, with the loader's own clean-up.
[[noreturn]] void ExitEngineThread(volatile LONG& Leaving, DWORD ExitCode);
// Stops waiting at once when the thread has not passed its gate yet (the
// gate is shut: it will run none of this module's code); otherwise waits up
// to TimeoutMs until Thread has ended or is past that point. False when it
// is still inside this module's code. Gate is nil after: freed when the
// thread is known to be past it; a gate shut in front of a thread, or passed
// by a thread that is still inside, stays allocated for that thread (a
// deliberate leak of two pages: nothing tells when it is done with them).
bool WaitForEngineThread(HANDLE Thread, TThreadGate*& Gate, volatile LONG& Leaving, DWORD TimeoutMs);

// kernel32's CreateThread past the reporter's hook of thread creation: for
// the reporter's own threads (a report's background and send threads, the
// helper of a stack overflow), whose creator is no code of the program and
// whose creation must not wait for a trace of their creator's stack.
HANDLE CreateReporterThread(SIZE_T StackSize, LPTHREAD_START_ROUTINE Start, LPVOID Parameter, DWORD Flags,
                            LPDWORD ThreadId);
// The routine CreateReporterThread calls: the hook of thread creation hands
// in the one it replaced when it is installed, and nil when it is removed
// (then the CreateThread this module imports).
void SetReporterThreadCreation(void* CreateThreadRoutine);

// A thread that may outlive the request that started it (an exception
// object's completion of its report, a send in the background): the program
// may go on meanwhile, end, or free the library. The thread holds a
// reference to this module, so a library freed meanwhile stays loaded until
// the thread is done, and its unload (the engine's stop) follows then; its
// last step, FreeLibraryAndExitThread, never returns into the module. At the
// process's end the system has ended the thread already. Runs
// Routine(Param), suspended at first when Suspended; its handle, nil when
// it could not be started. The thread is the reporter's own: it is created
// past the reporter's hook of thread creation.
HANDLE StartModuleThread(LPTHREAD_START_ROUTINE Routine, void* Param, bool Suspended, DWORD* ThreadId);

// How long an engine thread (the handler thread, the freeze watch) waits for
// the work it gave to a module thread, a report the user may be looking at,
// before it goes on without it: a report that never ends must not keep every
// later one from being made. The work is not cut short; it finishes on its
// own thread, which holds its module reference. A raising thread waits for
// its report's work as long, the time a report waits for the user or a
// send aside (TLongWait; HandleException).
constexpr DWORD kModuleWorkWaitMs = 5 * 60 * 1000;
enum class TModuleWork { Done, Stopped, Overdue };
// Waits until Worker has ended (Done), Stop is set or the wait failed
// (Stopped), or the work wait has passed (Overdue).
TModuleWork WaitForModuleWork(HANDLE Worker, HANDLE Stop);
// The work wait; 0 gives kModuleWorkWaitMs back (for tests).
void SetModuleWorkWait(DWORD TimeoutMs);
DWORD ModuleWorkWait();

// While a report waits for the user (its dialog for an answer) or for a
// send in the foreground (which ends by its own deadline), a thread that
// waits for the report does not count that time against its bound.
class TLongWait {
public:
    TLongWait();
    ~TLongWait();
    TLongWait(const TLongWait&) = delete;
    TLongWait& operator=(const TLongWait&) = delete;
};
// Whether some report waits so now.
bool InLongWait();

}  // namespace crashreport
