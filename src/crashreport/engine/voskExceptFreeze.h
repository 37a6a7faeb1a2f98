// Two mechanisms that concern the other threads of the process while the
// crash reporter works.
//
// The freeze watch ("CheckFreeze") is a thread that keeps asking the main
// thread's message loop to answer: every tenth of the timeout it posts a
// question to the main thread's hidden message window, and the main thread
// answers inside its message loop. Ten unanswered questions in a row raise
// one freeze report; the next report of the same freeze comes after a
// 1.5 times longer wait, and so on. Only one watch runs per process: the
// watch thread takes the freeze mutex of the shared thread-name block and
// keeps it.
//
// Thread pausing ("PauseThreads") stops the main thread and the threads
// that modules carrying the reporter created at their next message-loop
// call (WaitIfPaused, called from the hooked message-loop routines) while a
// report is on screen, and lets them go afterwards.
//
// Lifecycle: StartFreezeWatch (once, on the main thread) to StopFreezeWatch
// (at unload); pausing the watch nests. The pause state is made on first
// use and freed by FinalizeThreadPausing at unload, which first lets every
// waiting thread go. Every event a thread may wait on lives until the state
// that holds it is stopped; no event is closed while a thread waits on it.
#pragma once

#include <windows.h>

#include <cstdint>

namespace crashreport {

// The process's main thread (set by the engine at start-up; the thread that
// starts the freeze watch when none was set).
void SetMainThreadId(DWORD ThreadId);
DWORD MainThreadId();

// Raises the freeze report of a frozen main thread; runs on a thread of its
// own (hidden, holding a reference to this module while it reports), which
// the watch waits for, and may take as long as the report takes.
using TFreezeReportProc = void (*)(DWORD MainThreadId);

// On the main thread, once: registers the answer in the thread's hidden
// message window and starts the watch thread (hidden name "-", highest
// priority), which asks every TimeoutMs / 10 milliseconds. False when the
// watch runs already or can't be set up.
bool StartFreezeWatch(uint32_t TimeoutMs, TFreezeReportProc Report);
// Stops the watch thread (a signal and a bounded wait: the watch waits for
// nothing else, so it ends at once; a report in progress finishes on its
// own thread), removes the answer and the thread's name. No thread is
// ended by force.
void StopFreezeWatch();
// From any thread but the watch thread: Pause stops the questions until as
// many resumes have come; both reset the count of unanswered questions.
void PauseFreezeWatch(bool Pause);
// The message number of the watch's question (wParam 0) and wake-up call
// (wParam 1); 0 while no watch runs.
UINT FreezeQuestionMessage();

// Pause: every thread of the process except the calling one, the main
// thread and ExceptThreadId that a module carrying the reporter created
// (its recorded creator address lies in a module with the resource "EXCEPT"
// of type "VOSK"), and the main thread itself, wait at their next
// WaitIfPaused. Resume lets them all go. Both wake the main thread's
// message loop.
void PauseOtherThreads(bool Pause, DWORD ExceptThreadId);
// Waits while the calling thread is paused; keeps the caller's last error.
void WaitIfPaused();
// Lets the paused main thread go for a while (true when it was paused);
// RepauseMainThread stops it again.
bool ResumeMainThreadTemporarily();
void RepauseMainThread();
// Unit finalization: lets every paused thread go and frees the pause state.
void FinalizeThreadPausing();

}  // namespace crashreport
